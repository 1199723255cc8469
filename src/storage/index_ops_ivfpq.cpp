// IVF-PQ adapter: the index keeps its own copies of the vectors (no row store) and its own locks;
// hit ids are its entry numbers. Its k-nearest search takes the filter, over entry numbers, and
// widens its probes as the other IVF types do; its range search takes none, so the database
// filters those hits (no kFilterInRange).
#include <cstdlib>

#include "core/capi.hpp"
#include "core/enum_arg.hpp"
#include "index/ivfpq.h"
#include "index/ivfpq.hpp"
#include "storage/database.hpp"
#include "storage/index_ops.hpp"

namespace qz::db {
namespace {

namespace ivfpq_ops {

// The database's own choice when no configuration is given.
constexpr QZ_IVFPQConfig kDatabaseDefaults = {64, 8, 8, 4, 15, 0, 0, 0, {0, 0}, 0.0f};

void* create(size_t dimension, const void* config, QZ_SoAStorage* /*store*/) {
  const auto* c = static_cast<const QZ_IVFPQConfig*>(config);
  return qz_ivfpq_create(dimension, c ? c : &kDatabaseDefaults);
}

void destroy(void* index) { qz_ivfpq_destroy(index); }

int train(void* index, const float* data, size_t count) {
  return qz_ivfpq_train(index, data, count);
}

int is_trained(const void* index) { return qz_ivfpq_is_trained(index); }

int insert(void* index, QZ_Vector* v, size_t* id) {
  return qz::ivfpq::insert_numbered(index, v, id);
}

// With a filter: the passing entries scored exactly when the filter lists so few that this
// beats probing (scan_matches), else the filtered search over widening probes.
int search(const void* index, const QZ_Vector* q, QZ_SearchResult* res, const SearchParams& p) {
  const index_detail::RowFilter* f = p.filter;
  if (!f || !f->active() || !index)
    return qz_ivfpq_search(index, q, p.k, res, p.distance, p.nprobe, p.rerank_top);
  if (!qz::valid_distance(p.distance)) return -1;
  const auto& idx = *static_cast<const qz::ivfpq::Index*>(index);
  return qz::guarded(-1, [&] {
    if (f->scan_matches && f->ids)
      return qz::ivfpq::search_listed(idx, q, p.k, res, p.distance, f->ids, f->nids);
    return widen_probes(p, res, qz::ivfpq::probes(idx, p.nprobe), qz::ivfpq::lists(idx),
                        [&](size_t nprobe) {
                          qz::ivfpq::SearchOptions o;
                          o.nprobe = nprobe;
                          o.rerank = p.rerank_top;
                          o.filter = f;
                          return qz::ivfpq::search(idx, q, p.k, res, p.distance, o);
                        });
  });
}

int range_search(const void* index, const QZ_Vector* q, QZ_SearchResult* res,
                 const RangeParams& p) {
  return qz_ivfpq_range_search(index, q, p.radius, res, p.max_results, p.distance);
}

int del(void* index, size_t id) { return qz_ivfpq_delete(index, id); }

int update(void* index, size_t id, const float* data, size_t dimension) {
  return qz_ivfpq_update(index, id, data, dimension);
}

size_t count(const void* index) { return qz_ivfpq_count(index); }
size_t entry_bytes(const void* index) { return qz::ivfpq::entry_bytes(index); }

int save(const void* index, FILE* out, uint32_t version) {
  return qz_ivfpq_save(index, out, version);
}

int load(void** out, FILE* in, const LoadArgs& a) {
  if (qz_ivfpq_load(out, in, a.dimension, a.version) != 0) return -1;
  // Numbers handed out and deleted before the save are not in the section; the database's own
  // count covers them, so the next insert gets the number the log recorded for it.
  qz::ivfpq::raise_count(*out, static_cast<size_t>(a.header_count));
  return 0;
}

// Compaction: the live entries renumbered 0..n-1 in number order, trained state kept (there is
// no row store to rebuild from).
void* rebuild(const void* old, QZ_SoAStorage* /*store*/) { return qz::ivfpq::compacted(old); }

void for_each_metadata(const void* index, void (*fn)(void*, size_t, const QZ_Metadata*),
                       void* ctx) {
  qz::ivfpq::for_each_metadata(index, fn, ctx);
}
QZ_Vector* copy_entry(const void* index, size_t id) { return qz::ivfpq::copy_entry(index, id); }

}  // namespace ivfpq_ops

}  // namespace

const IndexOps kIVFPQOps = {
    .type = QZ_INDEX_TYPE_IVFPQ,
    .name = "ivfpq",
    .flags = kNeedsTraining | kFilterInSearch | kHitPairsLastFirst,
    .create = ivfpq_ops::create,
    .destroy = ivfpq_ops::destroy,
    .train = ivfpq_ops::train,
    .is_trained = ivfpq_ops::is_trained,
    .insert = ivfpq_ops::insert,
    .search = ivfpq_ops::search,
    .range_search = ivfpq_ops::range_search,
    .del = ivfpq_ops::del,
    .update = ivfpq_ops::update,
    .count = ivfpq_ops::count,
    .entry_bytes = ivfpq_ops::entry_bytes,
    .save = ivfpq_ops::save,
    .load = ivfpq_ops::load,
    .rebuild = ivfpq_ops::rebuild,
    .for_each_metadata = ivfpq_ops::for_each_metadata,
    .copy_entry = ivfpq_ops::copy_entry,
};

}  // namespace qz::db

extern "C" {

QZ_API QZ_Database* db_open_with_ivfpq_config(const char* filepath, size_t dimension,
                                              QZ_IndexType index_type,
                                              const QZ_IVFPQConfig* config) {
  // Compared raw: the caller's value may lie outside QZ_IndexType.
  if (qz::raw_enum(index_type) != QZ_INDEX_TYPE_IVFPQ)
    return qz::db::open_raw(filepath, dimension, qz::raw_enum(index_type));
  const void* cfg =
      config ? static_cast<const void*>(config) : &qz::db::ivfpq_ops::kDatabaseDefaults;
  return qz::db::open_guarded(
      [&] { return qz::db::open_configured(filepath, dimension, index_type, cfg); });
}

}  // extern "C"
