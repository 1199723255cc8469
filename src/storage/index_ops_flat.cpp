// Flat adapter: the flat index over the database's row store (every query scans all rows).
#include <cstdint>

#include "core/checked.hpp"
#include "index/flat.hpp"
#include "schema/soa_storage.hpp"
#include "storage/index_ops.hpp"

namespace qz::db {
namespace {

namespace flat_ops {

// The table hands every index around as void*, and these overloads restore the type. static_cast
// checks nothing, so the pointer must be one that flat_create or flat_load produced.
const QZ_FlatIndex* cast(const void* p) { return static_cast<const QZ_FlatIndex*>(p); }
QZ_FlatIndex* cast(void* p) { return static_cast<QZ_FlatIndex*>(p); }

// flat_create itself accepts a null store, as kStandalone below relies on, so the refusal has to
// happen here.
void* create(size_t dimension, const void* config, QZ_SoAStorage* store) {
  if (!store) return nullptr;  // the database always hands its store over
  return flat_create(dimension, static_cast<const QZ_FlatConfig*>(config), store);
}

void destroy(void* index) { flat_destroy(cast(index)); }

int insert(void* index, QZ_Vector* v, size_t* id) {
  QZ_FlatIndex* f = cast(index);
  // Read before the insert, because the insert raises count: with 5 rows stored (0 to 4), the new
  // one is row 5.
  size_t row = f->storage->count;  // flat_insert appends exactly this row
  if (flat_insert(f, v) != 0) return -1;
  *id = row;
  return 0;
}

// Room for `count` more rows at once, at the capacity that adding them one by one would reach
// (the capacity doubled as often as needed), so the store and its memory figure end as they
// would, with one growth in place of several.
int reserve(void* index, size_t count) {
  QZ_SoAStorage* s = cast(index)->storage;
  size_t need;
  // A wrapped sum would look small and pass the capacity test below as if the rows already fitted.
  if (!qz::checked_add(s->count, count, &need)) return -1;
  size_t cap = s->capacity;
  // Zero capacity leaves early as well, since doubling zero would loop forever; that case reports
  // success with nothing reserved.
  if (need <= cap || cap == 0) return 0;
  // With 90 rows, capacity 100 and 250 more to come, need is 340 and cap goes 100, 200, 400.
  while (cap < need) {
    // Past half of SIZE_MAX the doubling would wrap round to a smaller number.
    if (cap > SIZE_MAX / 2) return -1;
    cap *= 2;
  }
  return qz::soa::reserve_rows(s, cap) ? 0 : -1;
}

// Writes to the store directly instead of through flat_insert. soa_storage_add is given no length,
// so the dimension has to be compared here first.
int append(void* index, const float* data, size_t dimension, QZ_Metadata* list, size_t* id) {
  QZ_FlatIndex* f = cast(index);
  if (!data || dimension != f->dimension) return -1;
  const size_t row = soa_storage_add(f->storage, data, list);
  // SIZE_MAX marks a failed add, so it is tested before *id is written and a failure leaves the
  // caller's id untouched.
  if (row == SIZE_MAX) return -1;
  *id = row;
  return 0;
}

// The callee takes a filter object, not a pointer, so a null p.filter is replaced by no_filter().
int search(const void* index, const QZ_Vector* q, QZ_SearchResult* res, const SearchParams& p) {
  return qz::flat_search_filtered(cast(index), q, p.k, res, p.distance,
                                  p.filter ? *p.filter : index_detail::no_filter());
}

// Only k and the distance are taken from p; a filter set there has no effect on a batch, so
// filtered queries go through search.
int search_batch(const void* index, const float* queries, size_t nq, QZ_SearchResult* res,
                 const SearchParams& p) {
  return qz::flat_search_batch(cast(index), queries, nq, p.k, res, p.distance);
}

int range_search(const void* index, const QZ_Vector* q, QZ_SearchResult* res,
                 const RangeParams& p) {
  return qz::flat_range_filtered(cast(index), q, p.radius, res, p.max_results, p.distance,
                                 p.filter ? *p.filter : index_detail::no_filter());
}

int del(void* index, size_t id) { return flat_delete(cast(index), id); }

int update(void* index, size_t id, const float* data, size_t dimension) {
  return flat_update(cast(index), id, data, dimension);
}

size_t count(const void* index) { return flat_count(cast(index)); }

int save(const void* index, FILE* out, uint32_t version) {
  return flat_save(cast(index), out, version);
}

int load(void** out, FILE* in, const LoadArgs& a) {
  return flat_load(out, in, a.dimension, a.version);
}

QZ_SoAStorage* take_store(void* index) { return qz::flat_take_storage(cast(index)); }

// Dimension and configuration come from the old index and the rows from `store`; the old index is
// not destroyed here.
void* rebuild(const void* old, QZ_SoAStorage* store) {
  const QZ_FlatIndex* f = cast(old);
  return flat_create(f->dimension, &f->config, store);
}

// Here the index gets a null store, unlike create above, and the third create argument is ignored.
const StandaloneOps kStandalone{
    .label = "Flat",
    .create = [](size_t dim, const void* c, size_t) -> void* {
      return flat_create(dim, static_cast<const QZ_FlatConfig*>(c), nullptr);
    },
    .insert = [](void* i, QZ_Vector* v) { return flat_insert(cast(i), v); },
    .destroy = destroy,
};

}  // namespace flat_ops

}  // namespace

// Designated initializers must follow the order in which IndexOps declares its members. The
// training entries are not set, in line with the absence of kNeedsTraining in the flags.
const IndexOps kFlatOps = {
    .type = QZ_INDEX_TYPE_FLAT,
    .name = "flat",
    .flags =
        kUsesRowStore | kMarksRowDeleted | kFilterInSearch | kFilterInRange | kHitPairsLastFirst,
    .create = flat_ops::create,
    .destroy = flat_ops::destroy,
    .insert = flat_ops::insert,
    .reserve = flat_ops::reserve,
    .append = flat_ops::append,
    .search = flat_ops::search,
    .search_batch = flat_ops::search_batch,
    .range_search = flat_ops::range_search,
    .del = flat_ops::del,
    .update = flat_ops::update,
    .count = flat_ops::count,
    .save = flat_ops::save,
    .load = flat_ops::load,
    .take_store = flat_ops::take_store,
    .rebuild = flat_ops::rebuild,
    .standalone = &flat_ops::kStandalone,
};

}  // namespace qz::db
