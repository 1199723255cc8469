// IVF-TurboQuant adapter: the index keeps its own copies of the vectors (no row store), needs
// training before inserts, filters by key/value inside its searches and takes the per-query
// probe count. Hit ids are the entry ids, which follow the database's numbering of inserts.
#include <cstdint>

#include "index/ivfturboquant.hpp"
#include "storage/index_ops.hpp"

namespace qz::db {
namespace {

namespace ivfturboquant_ops {

using I = QZ_IVFTurboQuantIndex;

// Overload resolution picks by the constness of the void pointer, so the read-only operations
// below cannot get a mutable index by accident.
const I* as(const void* p) { return static_cast<const I*>(p); }
I* as(void* p) { return static_cast<I*>(p); }

// The row store argument is ignored because the entries live inside the index. A null config is
// passed on unchanged.
void* create(size_t dimension, const void* config, QZ_SoAStorage*) {
  return ivfturboquant_create(dimension, static_cast<const QZ_IVFTurboQuantConfig*>(config));
}
void destroy(void* index) { ivfturboquant_destroy(as(index)); }
int train(void* index, const float* data, size_t count) {
  return ivfturboquant_train(as(index), data, count);
}
int is_trained(const void* index) { return ivfturboquant_is_trained(as(index)); }
int insert(void* index, QZ_Vector* v, size_t* id) {
  // Read before the insert, because this is the id the new entry will take; afterwards the counter
  // would no longer name it. With 7 as the next id, a successful insert reports 7, and a refused
  // one returns -1 with *id untouched.
  const size_t next = ivf::ivfturboquant_next_id(as(index));
  if (ivfturboquant_insert(as(index), v) != 0) return -1;
  *id = next;
  return 0;
}
int search(const void* index, const QZ_Vector* q, QZ_SearchResult* res, const SearchParams& p) {
  const I* ix = as(index);
  // A null filter is replaced by no_filter(), so the index gets a reference either way.
  const index_detail::RowFilter& f = p.filter ? *p.filter : index_detail::no_filter();
  // The starting probe count is worked out from the query's nprobe, and the list count goes along
  // with it. The lambda reruns the same query into the same res with whatever count it is given;
  // it captures locals by reference, so it must not outlive this call.
  return widen_probes(p, res, ivf::ivfturboquant_probes(ix, p.nprobe), ivf::ivfturboquant_lists(ix),
                      [&](size_t nprobe) {
                        return ivf::ivfturboquant_search_nprobe(ix, q, p.k, res, p.distance, f,
                                                                nprobe);
                      });
}
int range_search(const void* index, const QZ_Vector* q, QZ_SearchResult* res,
                 const RangeParams& p) {
  // One pass with no widening: the probe argument is fixed at 0, so range queries carry no probe
  // count of their own.
  return ivf::ivfturboquant_range_nprobe(as(index), q, p.radius, res, p.max_results, p.distance,
                                         p.filter ? *p.filter : index_detail::no_filter(), 0);
}
int del(void* index, size_t id) { return ivfturboquant_delete(as(index), id); }
int update(void* index, size_t id, const float* data, size_t dimension) {
  return ivfturboquant_update(as(index), id, data, dimension);
}
size_t count(const void* index) { return ivfturboquant_count(as(index)); }
size_t entry_bytes(const void* index) { return ivf::ivfturboquant_entry_bytes(as(index)); }
int save(const void* index, FILE* out, uint32_t version) {
  return ivfturboquant_save(as(index), out, version);
}
int load(void** out, FILE* in, const LoadArgs& a) {
  return ivfturboquant_load(out, in, a.dimension, a.version);
}
// Works from the old index alone. That index is taken as const and not destroyed here, so
// disposing of it stays with the caller.
void* rebuild(const void* old, QZ_SoAStorage*) { return ivf::ivfturboquant_compacted(as(old)); }
QZ_Vector* copy_entry(const void* index, size_t id) {
  return ivf::ivfturboquant_copy_entry(as(index), id);
}
void for_each_metadata(const void* index, void (*fn)(void*, size_t, const QZ_Metadata*),
                       void* ctx) {
  ivf::ivfturboquant_for_each_metadata(as(index), fn, ctx);
}

}  // namespace ivfturboquant_ops

}  // namespace

// Designated initializers must keep the order in which IndexOps declares its fields. Operations
// not named here, such as search_batch, load_order and take_store, keep their defaults. The
// registry finds this table by position, so its slot must match the value of .type.
const IndexOps kIvfTurboQuantOps = {
    .type = QZ_INDEX_TYPE_IVFTURBOQUANT,
    .name = "ivfturboquant",
    .flags = kNeedsTraining | kFilterInSearch | kFilterInRange | kHitPairsLastFirst,
    .create = ivfturboquant_ops::create,
    .destroy = ivfturboquant_ops::destroy,
    .train = ivfturboquant_ops::train,
    .is_trained = ivfturboquant_ops::is_trained,
    .insert = ivfturboquant_ops::insert,
    .search = ivfturboquant_ops::search,
    .range_search = ivfturboquant_ops::range_search,
    .del = ivfturboquant_ops::del,
    .update = ivfturboquant_ops::update,
    .count = ivfturboquant_ops::count,
    .entry_bytes = ivfturboquant_ops::entry_bytes,
    .save = ivfturboquant_ops::save,
    .load = ivfturboquant_ops::load,
    .rebuild = ivfturboquant_ops::rebuild,
    .for_each_metadata = ivfturboquant_ops::for_each_metadata,
    .copy_entry = ivfturboquant_ops::copy_entry,
};

}  // namespace qz::db
