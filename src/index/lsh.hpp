// The LSH index record, for the database (which takes over the row store of a loaded index) and
// for compaction (which rebuilds the buckets over renumbered rows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "index/lsh.h"
#include "index/row_filter.hpp"

namespace qz::lsh_detail {

inline constexpr uint32_t kNumBuckets = 65536;

// One table: bucket number to the row numbers listed there, in insertion order. Only buckets
// that hold rows take memory, so a table costs nothing until rows land in it.
using Table = std::unordered_map<uint32_t, std::vector<uint32_t>>;

}  // namespace qz::lsh_detail

struct QZ_LSHIndex {
  size_t dimension = 0;                 // never 0
  QZ_LSHConfig config{};                // defaults applied
  float effective_bucket_width = 0.0f;  // bucket_width * sqrt(dimension)
  QZ_SoAStorage* storage = nullptr;
  int owns_storage = 0;  // 1: created here and destroyed with the index

  std::vector<float> planes;    // num_planes x dimension; plane p = t * num_hash_bits + b
  std::vector<float> planes_t;  // dimension x num_planes: one SIMD lane per plane when hashing
  std::vector<float> offsets;   // one per plane
  std::vector<qz::lsh_detail::Table> tables;

  QZ_LSHIndex() = default;
  QZ_LSHIndex(const QZ_LSHIndex&) = delete;
  QZ_LSHIndex& operator=(const QZ_LSHIndex&) = delete;
  ~QZ_LSHIndex();

  size_t num_planes() const noexcept { return config.num_tables * config.num_hash_bits; }
};

namespace qz::lsh_detail {

// Hands the index's row store to the caller, who releases it from then on; the index keeps
// addressing it. Null for a null index.
inline QZ_SoAStorage* take_storage(QZ_LSHIndex* index) noexcept {
  if (!index) return nullptr;
  index->owns_storage = 0;
  return index->storage;
}

// A fresh index with the same configuration, planes, offsets and width as `old`, over `store`
// (borrowed; same dimension), with every live row of the store hashed into its buckets, as a
// load does. For compaction, whose rebuilt store numbers the rows anew. Null for a store of
// another dimension; throws std::bad_alloc.
QZ_LSHIndex* rebuild_over(const QZ_LSHIndex& old, QZ_SoAStorage* store);

}  // namespace qz::lsh_detail

namespace qz::lsh_detail {

// The bucket of `v` in every table (num_tables numbers into `buckets`). Each projection is the
// plane's dot product with the vector summed in float in index order, so a stored vector and an
// identical query always land in the same buckets. `proj` holds num_planes floats.
void hash_all(const QZ_LSHIndex& index, const float* v, uint32_t* buckets, float* proj) noexcept;

}  // namespace qz::lsh_detail

namespace qz {

// lsh_search and lsh_range_search with any filter shape (index/row_filter.hpp). A filtered
// k-nearest search whose bucket candidates hold fewer than min(k, passing rows), or whose filter
// asks for it (scan_matches), scores every live row that passes instead.
int lsh_search_filtered(const QZ_LSHIndex* index, const QZ_Vector* query, size_t k,
                        QZ_SearchResult* results, QZ_DistanceType distance_type,
                        const index_detail::RowFilter& filter);
int lsh_range_filtered(const QZ_LSHIndex* index, const QZ_Vector* query, float radius,
                       QZ_SearchResult* results, size_t max_results, QZ_DistanceType distance_type,
                       const index_detail::RowFilter& filter);

}  // namespace qz
