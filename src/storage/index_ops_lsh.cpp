// LSH adapter: the LSH index over the database's row store; the row number is the hit id.
#include "index/lsh.hpp"
#include "storage/index_ops.hpp"

namespace qz::db {
namespace {

namespace lsh_ops {

const QZ_LSHIndex* cast(const void* p) { return static_cast<const QZ_LSHIndex*>(p); }
QZ_LSHIndex* cast(void* p) { return static_cast<QZ_LSHIndex*>(p); }

// What the database passes when it chooses: 8 tables of 16 projections, seed 42, and the index's
// own bucket width (0 means 4.0).
constexpr QZ_LSHConfig kDatabaseDefaults{8, 16, 42, 0.0f};

void* create(size_t dimension, const void* config, QZ_SoAStorage* store) {
  if (!store) return nullptr;  // the database always hands its store over
  const auto* c = static_cast<const QZ_LSHConfig*>(config);
  return lsh_create(dimension, c ? c : &kDatabaseDefaults, store);
}

void destroy(void* index) { lsh_destroy(cast(index)); }

int insert(void* index, QZ_Vector* v, size_t* id) {
  QZ_LSHIndex* l = cast(index);
  const size_t row = l->storage->count;  // lsh_insert appends exactly this row
  if (lsh_insert(l, v) != 0) {
    // A bucket that could not grow leaves the row in the store, holding the vector's list:
    // it must not come back as a live row.
    if (l->storage->count > row) soa_storage_mark_deleted(l->storage, row);
    return -1;
  }
  *id = row;
  return 0;
}

int search(const void* index, const QZ_Vector* q, QZ_SearchResult* res, const SearchParams& p) {
  return qz::lsh_search_filtered(cast(index), q, p.k, res, p.distance,
                                 p.filter ? *p.filter : index_detail::no_filter());
}

int range_search(const void* index, const QZ_Vector* q, QZ_SearchResult* res,
                 const RangeParams& p) {
  return qz::lsh_range_filtered(cast(index), q, p.radius, res, p.max_results, p.distance,
                                p.filter ? *p.filter : index_detail::no_filter());
}

int del(void* index, size_t id) { return lsh_delete(cast(index), id); }

int update(void* index, size_t id, const float* data, size_t dimension) {
  return lsh_update(cast(index), id, data, dimension);
}

size_t count(const void* index) { return lsh_count(cast(index)); }

// Besides the rows (the row store's): each row's number in one bucket of every table, and every
// bucket's map node (next pointer, key and row list, 48 bytes as the allocator rounds them), its
// slot in the bucket array and its row list's allocation header.
size_t entry_bytes(const void* index) {
  const QZ_LSHIndex* l = cast(index);
  size_t buckets = 0;
  for (const auto& t : l->tables) buckets += t.size();
  return l->storage->count * l->tables.size() * sizeof(uint32_t) +
         buckets * (48 + sizeof(void*) + 16);
}

int save(const void* index, FILE* out, uint32_t version) {
  return lsh_save(cast(index), out, version);
}

int load(void** out, FILE* in, const LoadArgs& a) {
  return lsh_load(out, in, a.dimension, a.version);
}

QZ_SoAStorage* take_store(void* index) { return qz::lsh_detail::take_storage(cast(index)); }

// Compaction renumbers the rows: the buckets are hashed afresh over the new store with the same
// configuration and planes, as a load does.
void* rebuild(const void* old, QZ_SoAStorage* store) {
  try {
    return qz::lsh_detail::rebuild_over(*cast(old), store);
  } catch (...) {
    return nullptr;
  }
}

const StandaloneOps kStandalone{
    .label = "LSH",
    .create = [](size_t dim, const void* c, size_t) -> void* {
      return lsh_create(dim, static_cast<const QZ_LSHConfig*>(c), nullptr);
    },
    .insert = [](void* i, QZ_Vector* v) { return lsh_insert(cast(i), v); },
    .destroy = destroy,
};

}  // namespace lsh_ops

}  // namespace

const IndexOps kLSHOps = {
    .type = QZ_INDEX_TYPE_LSH,
    .name = "lsh",
    .flags = kUsesRowStore | kMarksRowDeleted | kFilterInSearch | kFilterInRange,
    .create = lsh_ops::create,
    .destroy = lsh_ops::destroy,
    .insert = lsh_ops::insert,
    .search = lsh_ops::search,
    .range_search = lsh_ops::range_search,
    .del = lsh_ops::del,
    .update = lsh_ops::update,
    .count = lsh_ops::count,
    .entry_bytes = lsh_ops::entry_bytes,
    .save = lsh_ops::save,
    .load = lsh_ops::load,
    .take_store = lsh_ops::take_store,
    .rebuild = lsh_ops::rebuild,
    .standalone = &lsh_ops::kStandalone,
};

}  // namespace qz::db
