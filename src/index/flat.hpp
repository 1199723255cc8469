// The flat index record, for the database, which takes over the row store of a loaded index.
#pragma once

#include <cstddef>

#include "index/flat.h"
#include "index/row_filter.hpp"

struct QZ_FlatIndex {
  size_t dimension;  // never 0
  QZ_FlatConfig config;
  QZ_SoAStorage* storage;  // the rows
  int owns_storage;        // 1: created here and destroyed with the index; 0: borrowed
};

namespace qz {

// Hands the index's row store to the caller, who releases it from then on; the index keeps
// addressing it. Null for a null index.
inline QZ_SoAStorage* flat_take_storage(QZ_FlatIndex* index) noexcept {
  if (!index) return nullptr;
  index->owns_storage = 0;
  return index->storage;
}

// flat_search and flat_range_search with any filter shape (see index/row_filter.hpp); with the
// passing rows listed, only those rows are scored.
int flat_search_filtered(const QZ_FlatIndex* index, const QZ_Vector* query, size_t k,
                         QZ_SearchResult* results, QZ_DistanceType distance_type,
                         const index_detail::RowFilter& filter);
int flat_range_filtered(const QZ_FlatIndex* index, const QZ_Vector* query, float radius,
                        QZ_SearchResult* results, size_t max_results, QZ_DistanceType distance_type,
                        const index_detail::RowFilter& filter);

// The k nearest of each of nq queries (query q at queries + q * dimension, its slots at
// results + q * k), each exactly as flat_search_filtered without a filter answers it alone: the
// same hits, scores bit for bit, ties and copies. The rows are scored a block at a time against
// the queries packed into SIMD lanes. Returns 0 (every query answered, an empty index writing
// nothing), or -1 with no slot written when its scratch cannot be had (errno ENOMEM).
int flat_search_batch(const QZ_FlatIndex* index, const float* queries, size_t nq, size_t k,
                      QZ_SearchResult* results, QZ_DistanceType distance_type);

}  // namespace qz
