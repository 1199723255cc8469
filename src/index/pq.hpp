// The PQ index record and the pieces its search, training and section code share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "index/pq.h"
#include "index/row_filter.hpp"

struct QZ_PQIndex {
  size_t dimension = 0;  // never 0
  size_t m = 0;
  uint8_t nbits = 0;
  size_t ksub = 0;  // 2^nbits
  size_t dsub = 0;  // dimension / m
  size_t train_iters = 0;
  uint32_t trained = 0;  // 0 until trained; a loaded index keeps the stored value

  // m x ksub x dsub floats: centroid c of subspace s at (s * ksub + c) * dsub.
  std::vector<float> codebooks;
  // The same centroids per subspace component-major (dsub x ksub), so one query subvector is
  // scored against every centroid of its subspace with one SIMD lane per centroid. Rebuilt
  // whenever the codebooks change.
  std::vector<float> codebooks_t;

  // Entries by position, structure of arrays so the code scan reads one contiguous block.
  std::vector<uint8_t> codes;          // entry_count x m
  std::vector<float> raw;              // entry_count x dimension
  std::vector<QZ_Metadata*> metadata;  // owned lists
  std::vector<uint8_t> deleted;        // 1 once deleted
  std::vector<size_t> ids;             // position at insertion (kept as stored after a load)

  QZ_PQIndex() = default;
  QZ_PQIndex(const QZ_PQIndex&) = delete;
  QZ_PQIndex& operator=(const QZ_PQIndex&) = delete;
  ~QZ_PQIndex();

  size_t entry_count() const noexcept { return deleted.size(); }
  const float* entry_data(size_t i) const noexcept { return raw.data() + i * dimension; }
  const uint8_t* entry_codes(size_t i) const noexcept { return codes.data() + i * m; }
};

namespace qz::pq_detail {

// out[c] = sum over j < dsub, in ascending j, of (x[j] - centroid c [j])^2 in one float
// accumulator per centroid: bit-identical to the plain loop. `cbt` is one subspace of
// codebooks_t.
void subspace_distances(const float* x, const float* cbt, size_t dsub, size_t ksub,
                        float* out) noexcept;

// The nearest centroid of one subvector: the first strictly smallest distance, starting from
// centroid 0 at the largest finite float. `scratch` holds ksub floats.
uint8_t nearest_centroid(const float* x, const float* cbt, size_t dsub, size_t ksub,
                         float* scratch) noexcept;

// Writes the m codes of a vector. `scratch` holds ksub floats.
void encode(const QZ_PQIndex& index, const float* v, uint8_t* codes, float* scratch) noexcept;

// Writes one subspace's ksub x dsub centroids component-major into cbt (dsub x ksub).
void transpose_codebooks_of(const float* cb, size_t ksub, size_t dsub, float* cbt) noexcept;

// Rebuilds codebooks_t from codebooks (may throw std::bad_alloc; then nothing changed).
void transpose_codebooks(QZ_PQIndex& index);

// A new untrained index, or null for an invalid shape; throws std::bad_alloc.
QZ_PQIndex* make_index(size_t dimension, size_t m, uint8_t nbits, size_t train_iters);

}  // namespace qz::pq_detail

namespace qz {

// pq_search and pq_range_search with any filter shape (index/row_filter.hpp). The k-nearest
// search tests the filter inside its scan of every entry, so it returns min(k, passing entries).
int pq_search_filtered(const QZ_PQIndex* index, const QZ_Vector* query, size_t k,
                       QZ_SearchResult* results, QZ_DistanceType distance_type,
                       const index_detail::RowFilter& filter);
int pq_range_filtered(const QZ_PQIndex* index, const QZ_Vector* query, float radius,
                      QZ_SearchResult* results, size_t max_results, QZ_DistanceType distance_type,
                      const index_detail::RowFilter& filter);

}  // namespace qz
