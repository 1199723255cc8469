// The one place where index types are tied to their operation tables. A type without a line
// here cannot be opened.
#include "storage/index_ops.hpp"

namespace qz::db {

namespace {

constexpr size_t kTypeCount = 10;

const IndexOps* const kRegistry[kTypeCount] = {
    /* QZ_INDEX_TYPE_KDTREE         */ &kKdTreeOps,
    /* QZ_INDEX_TYPE_HNSW           */ &kHnswOps,
    /* QZ_INDEX_TYPE_IVFPQ          */ &kIVFPQOps,
    /* QZ_INDEX_TYPE_SPARSE         */ &kSparseOps,
    /* QZ_INDEX_TYPE_FLAT           */ &kFlatOps,
    /* QZ_INDEX_TYPE_IVFFLAT        */ &kIvfFlatOps,
    /* QZ_INDEX_TYPE_PQ             */ &kPQOps,
    /* QZ_INDEX_TYPE_LSH            */ &kLSHOps,
    /* QZ_INDEX_TYPE_IVFSQ8         */ &kIvfSq8Ops,
    /* QZ_INDEX_TYPE_IVFTURBOQUANT  */ &kIvfTurboQuantOps,
};

}  // namespace

const IndexOps* index_ops_for(uint32_t type) noexcept {
  return type < kTypeCount ? kRegistry[type] : nullptr;
}

}  // namespace qz::db
