// The one place where index types are tied to their operation tables, and so the one place that
// knows which values of QZ_IndexType there are: one line per value, in the value's order. A type
// without a line here cannot be opened.
#include <iterator>

#include "storage/index_ops.hpp"

namespace qz::db {

namespace {

// A slot may be null when the type's module is not part of this build: the type stays known
// (its opens are refused) rather than becoming a value outside the enumeration.
const IndexOps* const kRegistry[] = {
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

constexpr uint32_t kTypeCount = static_cast<uint32_t>(std::size(kRegistry));

// A value added to the public enumeration without its line here (or the reverse) stops the build.
static_assert(kTypeCount == static_cast<uint32_t>(QZ_INDEX_TYPE_IVFTURBOQUANT) + 1);

}  // namespace

uint32_t index_type_count() noexcept { return kTypeCount; }

bool index_type_known(uint32_t type) noexcept { return type < kTypeCount; }

const IndexOps* index_ops_for(uint32_t type) noexcept {
  return index_type_known(type) ? kRegistry[type] : nullptr;
}

}  // namespace qz::db
