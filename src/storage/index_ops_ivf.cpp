// IVF-Flat and IVF-SQ8 adapters: both keep their own copies of the vectors (no row store), need
// training before inserts, filter by key/value inside their searches, and take the per-query
// probe count. Hit ids are the entry ids, which follow the database's numbering of inserts.
#include <cstdint>

#include "index/ivfflat.hpp"
#include "index/ivfsq8.hpp"
#include "storage/index_ops.hpp"

namespace qz::db {
namespace {

// One pair of casts serves both index types: T is named at the call, and the constness of the
// pointer picks the overload, so a const operation cannot obtain a mutable index. Nothing checks
// the type at run time, so an index must only reach the functions of its own table.
template <class T>
const T* as(const void* p) {
  return static_cast<const T*>(p);
}
template <class T>
T* as(void* p) {
  return static_cast<T*>(p);
}

namespace ivfflat_ops {

using I = QZ_IVFFlatIndex;

size_t entry_bytes(const void* index) { return ivf::ivfflat_entry_bytes(as<I>(index)); }

// The store parameter is left unnamed because the index holds its own vectors; whatever the caller
// passes there is ignored.
void* create(size_t dimension, const void* config, QZ_SoAStorage*) {
  return ivfflat_create(dimension, static_cast<const QZ_IVFFlatConfig*>(config));
}
void destroy(void* index) { ivfflat_destroy(as<I>(index)); }
int train(void* index, const float* data, size_t count) {
  return ivfflat_train(as<I>(index), data, count);
}
int is_trained(const void* index) { return ivfflat_is_trained(as<I>(index)); }
// ivfflat_insert reports only success or failure, so the id is found by asking for the next number
// first. Asking after the insert would give the number of the following entry. The two calls must
// therefore not be separated by another insert into the same index. On failure *id is left as it
// was.
int insert(void* index, QZ_Vector* v, size_t* id) {
  const size_t next = ivf::ivfflat_next_id(as<I>(index));
  if (ivfflat_insert(as<I>(index), v) != 0) return -1;
  *id = next;
  return 0;
}
// Unlike insert, this reports no ids, only how many rows were taken, through `taken`.
int insert_rows(void* index, const float* rows, size_t count, size_t dimension, size_t* taken) {
  return ivf::ivfflat_insert_rows(as<I>(index), rows, count, dimension, taken);
}
int search(const void* index, const QZ_Vector* q, QZ_SearchResult* res, const SearchParams& p) {
  const I* ix = as<I>(index);
  // A missing filter becomes no_filter(), so filtered and unfiltered queries share the one call
  // below.
  const index_detail::RowFilter& f = p.filter ? *p.filter : index_detail::no_filter();
  // widen_probes receives the probe count resolved from p.nprobe, the number of lists, and a
  // callback that runs one search at a given probe count. The callback writes into the same `res`
  // on each run, so results of an earlier run must not be relied on after a later one. It captures
  // by reference and is valid only during this call.
  return widen_probes(p, res, ivf::ivfflat_probes(ix, p.nprobe), ivf::ivfflat_lists(ix),
                      [&](size_t nprobe) {
                        return ivf::ivfflat_search_nprobe(ix, q, p.k, res, p.distance, f, nprobe);
                      });
}
int range_search(const void* index, const QZ_Vector* q, QZ_SearchResult* res,
                 const RangeParams& p) {
  // The final 0 sits where search passes its probe count: range queries hand over no count of
  // their own, and they do not go through widen_probes.
  return ivf::ivfflat_range_nprobe(as<I>(index), q, p.radius, res, p.max_results, p.distance,
                                   p.filter ? *p.filter : index_detail::no_filter(), 0);
}
int del(void* index, size_t id) { return ivfflat_delete(as<I>(index), id); }
int update(void* index, size_t id, const float* data, size_t dimension) {
  return ivfflat_update(as<I>(index), id, data, dimension);
}
size_t count(const void* index) { return ivfflat_count(as<I>(index)); }
int save(const void* index, FILE* out, uint32_t version) {
  return ivfflat_save(as<I>(index), out, version);
}
// Only the dimension and version are used; the config and header_count that LoadArgs also carries,
// and which other adapters read, play no part here.
int load(void** out, FILE* in, const LoadArgs& a) {
  return ivfflat_load(out, in, a.dimension, a.version);
}
// Compacts from the old index's own entries, as there is no row store to read them from, so the
// store argument is ignored.
void* rebuild(const void* old, QZ_SoAStorage*) { return ivf::ivfflat_compacted(as<I>(old)); }
// `ctx` is passed along with `fn` unread, so its meaning is a matter between the caller and its
// callback.
void for_each_metadata(const void* index, void (*fn)(void*, size_t, const QZ_Metadata*),
                       void* ctx) {
  ivf::ivfflat_for_each_metadata(as<I>(index), fn, ctx);
}
QZ_Vector* copy_entry(const void* index, size_t id) {
  return ivf::ivfflat_copy_entry(as<I>(index), id);
}

// The only standalone table of the two types here. It carries a train step because vectors cannot
// be inserted before training; the third create argument is ignored.
const StandaloneOps kStandalone{
    .label = "IVF-Flat",
    .create = [](size_t dim, const void* c, size_t) -> void* {
      return ivfflat_create(dim, static_cast<const QZ_IVFFlatConfig*>(c));
    },
    .train = [](void* i, const float* d, size_t n) { return ivfflat_train(as<I>(i), d, n); },
    .insert = [](void* i, QZ_Vector* v) { return ivfflat_insert(as<I>(i), v); },
    .destroy = destroy,
};

}  // namespace ivfflat_ops

namespace ivfsq8_ops {

using I = QZ_IVFSQ8Index;

size_t entry_bytes(const void* index) { return ivf::ivfsq8_entry_bytes(as<I>(index)); }

// As with IVF-Flat, the store argument is ignored.
void* create(size_t dimension, const void* config, QZ_SoAStorage*) {
  return ivfsq8_create(dimension, static_cast<const QZ_IVFSQ8Config*>(config));
}
void destroy(void* index) { ivfsq8_destroy(as<I>(index)); }
int train(void* index, const float* data, size_t count) {
  return ivfsq8_train(as<I>(index), data, count);
}
int is_trained(const void* index) { return ivfsq8_is_trained(as<I>(index)); }
int insert(void* index, QZ_Vector* v, size_t* id) {
  // Taken before the insert for the same reason as in ivfflat_ops: if the next number is 12, the
  // new entry is 12, while a later query would answer 13.
  const size_t next = ivf::ivfsq8_next_id(as<I>(index));
  if (ivfsq8_insert(as<I>(index), v) != 0) return -1;
  *id = next;
  return 0;
}
int insert_rows(void* index, const float* rows, size_t count, size_t dimension, size_t* taken) {
  return ivf::ivfsq8_insert_rows(as<I>(index), rows, count, dimension, taken);
}
int search(const void* index, const QZ_Vector* q, QZ_SearchResult* res, const SearchParams& p) {
  const I* ix = as<I>(index);
  const index_detail::RowFilter& f = p.filter ? *p.filter : index_detail::no_filter();
  // Same scheme as the IVF-Flat search: starting probes, list count, and a callback that repeats
  // the search into `res` at the given probe count.
  return widen_probes(p, res, ivf::ivfsq8_probes(ix, p.nprobe), ivf::ivfsq8_lists(ix),
                      [&](size_t nprobe) {
                        return ivf::ivfsq8_search_nprobe(ix, q, p.k, res, p.distance, f, nprobe);
                      });
}
int range_search(const void* index, const QZ_Vector* q, QZ_SearchResult* res,
                 const RangeParams& p) {
  // The trailing 0 again stands in the probe count's place, with no widening; the filter is
  // applied inside the index, as kFilterInRange promises.
  return ivf::ivfsq8_range_nprobe(as<I>(index), q, p.radius, res, p.max_results, p.distance,
                                  p.filter ? *p.filter : index_detail::no_filter(), 0);
}
int del(void* index, size_t id) { return ivfsq8_delete(as<I>(index), id); }
int update(void* index, size_t id, const float* data, size_t dimension) {
  return ivfsq8_update(as<I>(index), id, data, dimension);
}
size_t count(const void* index) { return ivfsq8_count(as<I>(index)); }
int save(const void* index, FILE* out, uint32_t version) {
  return ivfsq8_save(as<I>(index), out, version);
}
int load(void** out, FILE* in, const LoadArgs& a) {
  return ivfsq8_load(out, in, a.dimension, a.version);
}
// The compacted index is built from `old` alone, which is taken as const and not destroyed here.
void* rebuild(const void* old, QZ_SoAStorage*) { return ivf::ivfsq8_compacted(as<I>(old)); }
void for_each_metadata(const void* index, void (*fn)(void*, size_t, const QZ_Metadata*),
                       void* ctx) {
  ivf::ivfsq8_for_each_metadata(as<I>(index), fn, ctx);
}
QZ_Vector* copy_entry(const void* index, size_t id) {
  return ivf::ivfsq8_copy_entry(as<I>(index), id);
}

}  // namespace ivfsq8_ops

// Shared by both tables, so a change here alters how the database treats both types. kUsesRowStore
// is absent because the vectors live in the index. kFilterInRange is what separates these from
// IVF-PQ, whose range hits the database filters itself; it may stay only while both range searches
// pass the filter on.
constexpr unsigned kIvfFlags =
    kNeedsTraining | kFilterInSearch | kFilterInRange | kHitPairsLastFirst;

}  // namespace

// Operations tied to a row store, such as append and take_store, are not set. The entries must
// keep the declaration order of IndexOps.
const IndexOps kIvfFlatOps = {
    .type = QZ_INDEX_TYPE_IVFFLAT,
    .name = "ivfflat",
    .flags = kIvfFlags,
    .create = ivfflat_ops::create,
    .destroy = ivfflat_ops::destroy,
    .train = ivfflat_ops::train,
    .is_trained = ivfflat_ops::is_trained,
    .insert = ivfflat_ops::insert,
    .insert_rows = ivfflat_ops::insert_rows,
    .search = ivfflat_ops::search,
    .range_search = ivfflat_ops::range_search,
    .del = ivfflat_ops::del,
    .update = ivfflat_ops::update,
    .count = ivfflat_ops::count,
    .entry_bytes = ivfflat_ops::entry_bytes,
    .save = ivfflat_ops::save,
    .load = ivfflat_ops::load,
    .rebuild = ivfflat_ops::rebuild,
    .for_each_metadata = ivfflat_ops::for_each_metadata,
    .copy_entry = ivfflat_ops::copy_entry,
    .standalone = &ivfflat_ops::kStandalone,
};

// Matches the IVF-Flat table entry for entry except that no standalone table is set. An operation
// added to one type usually needs its counterpart here, because the shared flags describe both
// alike.
const IndexOps kIvfSq8Ops = {
    .type = QZ_INDEX_TYPE_IVFSQ8,
    .name = "ivfsq8",
    .flags = kIvfFlags,
    .create = ivfsq8_ops::create,
    .destroy = ivfsq8_ops::destroy,
    .train = ivfsq8_ops::train,
    .is_trained = ivfsq8_ops::is_trained,
    .insert = ivfsq8_ops::insert,
    .insert_rows = ivfsq8_ops::insert_rows,
    .search = ivfsq8_ops::search,
    .range_search = ivfsq8_ops::range_search,
    .del = ivfsq8_ops::del,
    .update = ivfsq8_ops::update,
    .count = ivfsq8_ops::count,
    .entry_bytes = ivfsq8_ops::entry_bytes,
    .save = ivfsq8_ops::save,
    .load = ivfsq8_ops::load,
    .rebuild = ivfsq8_ops::rebuild,
    .for_each_metadata = ivfsq8_ops::for_each_metadata,
    .copy_entry = ivfsq8_ops::copy_entry,
};

}  // namespace qz::db
