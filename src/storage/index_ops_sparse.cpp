// Sparse adapter: the sparse inverted index keeps the sparse vectors themselves (no row store);
// hit ids are document numbers. Dense inserts and searches are refused by the database (kSparse)
// and, should one reach here, by the stubs below.
#include "index/sparse_index.h"
#include "storage/index_ops.hpp"

namespace qz::db {
namespace {

namespace sparse_ops {

const QZ_SparseIndex* cast(const void* p) { return static_cast<const QZ_SparseIndex*>(p); }
QZ_SparseIndex* cast(void* p) { return static_cast<QZ_SparseIndex*>(p); }

void* create(size_t dimension, const void* /*config*/, QZ_SoAStorage* /*store*/) {
  return sparse_index_create(dimension);
}

void destroy(void* index) { sparse_index_destroy(cast(index)); }

int refuse_insert(void*, QZ_Vector*, size_t*) { return -1; }
int refuse_search(const void*, const QZ_Vector*, QZ_SearchResult*, const SearchParams&) {
  return -1;
}
int refuse_range(const void*, const QZ_Vector*, QZ_SearchResult*, const RangeParams&) { return -1; }

int del(void* index, size_t id) { return sparse_index_delete(cast(index), id); }

// The database's count of a sparse database is its own (and the file header's); the index has
// no separate one to offer.
size_t count(const void*) { return 0; }

int save(const void* index, FILE* out, uint32_t version) {
  return sparse_index_save(cast(index), out, version);
}

int load(void** out, FILE* in, const LoadArgs& a) {
  if (a.header_count > SIZE_MAX) return -1;
  QZ_SparseIndex* index = nullptr;
  int rc =
      sparse_index_load(&index, in, a.dimension, static_cast<size_t>(a.header_count), a.version);
  if (rc == 0) *out = index;
  return rc;
}

int insert_sparse(void* index, QZ_SparseVector* v) { return sparse_index_add(cast(index), v); }

int search_sparse(const void* index, const QZ_SparseVector* q, size_t k, QZ_SearchResult* res,
                  QZ_DistanceType distance) {
  return sparse_index_search(cast(index), q, k, res, distance);
}

}  // namespace sparse_ops

}  // namespace

const IndexOps kSparseOps = {
    .type = QZ_INDEX_TYPE_SPARSE,
    .name = "sparse",
    .flags = kSparse | kCountFromHeader,
    .create = sparse_ops::create,
    .destroy = sparse_ops::destroy,
    .insert = sparse_ops::refuse_insert,
    .search = sparse_ops::refuse_search,
    .range_search = sparse_ops::refuse_range,
    .del = sparse_ops::del,
    // no update: the database never updates a sparse document
    .count = sparse_ops::count,
    .save = sparse_ops::save,
    .load = sparse_ops::load,
    .insert_sparse = sparse_ops::insert_sparse,
    .search_sparse = sparse_ops::search_sparse,
};

}  // namespace qz::db
