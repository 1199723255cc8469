// PQ adapter: the PQ index keeps its own copies of the vectors (no row store); hit ids are entry
// positions, handed out in insertion order.
#include "index/hits.hpp"
#include "index/pq.hpp"
#include "storage/index_ops.hpp"

namespace qz::db {
namespace {

namespace pq_ops {

const QZ_PQIndex* cast(const void* p) { return static_cast<const QZ_PQIndex*>(p); }
QZ_PQIndex* cast(void* p) { return static_cast<QZ_PQIndex*>(p); }

void* create(size_t dimension, const void* config, QZ_SoAStorage* /*store*/) {
  // A null configuration gives the database's defaults, which are the index's own: m 8, nbits 8,
  // train_iters 15.
  return pq_create(dimension, static_cast<const QZ_PQConfig*>(config));
}

void destroy(void* index) { pq_destroy(cast(index)); }

int train(void* index, const float* data, size_t count) {
  return pq_train(cast(index), data, count);
}

int is_trained(const void* index) { return pq_is_trained(cast(index)); }

int insert(void* index, QZ_Vector* v, size_t* id) {
  QZ_PQIndex* p = cast(index);
  const size_t pos = p->entry_count();  // pq_insert appends exactly this position
  if (pq_insert(p, v) != 0) return -1;
  *id = pos;
  return 0;
}

int search(const void* index, const QZ_Vector* q, QZ_SearchResult* res, const SearchParams& p) {
  return qz::pq_search_filtered(cast(index), q, p.k, res, p.distance,
                                p.filter ? *p.filter : index_detail::no_filter());
}

int range_search(const void* index, const QZ_Vector* q, QZ_SearchResult* res,
                 const RangeParams& p) {
  return qz::pq_range_filtered(cast(index), q, p.radius, res, p.max_results, p.distance,
                               p.filter ? *p.filter : index_detail::no_filter());
}

int del(void* index, size_t id) { return pq_delete(cast(index), id); }

int update(void* index, size_t id, const float* data, size_t dimension) {
  return pq_update(cast(index), id, data, dimension);
}

size_t count(const void* index) { return pq_count(cast(index)); }
// Every entry's codes and floats (the index keeps both), metadata pointer, flag and number.
size_t entry_bytes(const void* index) {
  const QZ_PQIndex* p = cast(index);
  return p->entry_count() *
         (p->m + p->dimension * sizeof(float) + sizeof(QZ_Metadata*) + 1 + sizeof(size_t));
}

int save(const void* index, FILE* out, uint32_t version) {
  return pq_save(cast(index), out, version);
}

int load(void** out, FILE* in, const LoadArgs& a) {
  return pq_load(out, in, a.dimension, a.version);
}

// Hit ids are entry positions, so the position is the number the database knows.
void for_each_metadata(const void* index, void (*fn)(void*, size_t, const QZ_Metadata*),
                       void* ctx) {
  const QZ_PQIndex* p = cast(index);
  for (size_t i = 0; i < p->entry_count(); ++i)
    if (!p->deleted[i]) fn(ctx, i, p->metadata[i]);
}

QZ_Vector* copy_entry(const void* index, size_t id) {
  const QZ_PQIndex* p = cast(index);
  if (id >= p->entry_count() || p->deleted[id]) return nullptr;
  return qz::index_detail::copy_row_set_pairs(p->dimension, p->entry_data(id), p->metadata[id]);
}

const StandaloneOps kStandalone{
    .label = "PQ",
    .create = [](size_t dim, const void* c, size_t) -> void* {
      return pq_create(dim, static_cast<const QZ_PQConfig*>(c));
    },
    .train = [](void* i, const float* d, size_t n) { return pq_train(cast(i), d, n); },
    .insert = [](void* i, QZ_Vector* v) { return pq_insert(cast(i), v); },
    .destroy = destroy,
};

}  // namespace pq_ops

}  // namespace

const IndexOps kPQOps = {
    .type = QZ_INDEX_TYPE_PQ,
    .name = "pq",
    .flags = kNeedsTraining | kFilterInSearch | kFilterInRange | kHitPairsLastFirst,
    .create = pq_ops::create,
    .destroy = pq_ops::destroy,
    .train = pq_ops::train,
    .is_trained = pq_ops::is_trained,
    .insert = pq_ops::insert,
    .search = pq_ops::search,
    .range_search = pq_ops::range_search,
    .del = pq_ops::del,
    .update = pq_ops::update,
    .count = pq_ops::count,
    .entry_bytes = pq_ops::entry_bytes,
    .save = pq_ops::save,
    .load = pq_ops::load,
    // no rebuild: without a row store, compaction leaves the entries as they are
    .for_each_metadata = pq_ops::for_each_metadata,
    .copy_entry = pq_ops::copy_entry,
    .standalone = &pq_ops::kStandalone,
};

}  // namespace qz::db
