// The scan of the batch k-nearest searches: many packed queries (kernels.hpp's score_packed)
// against rows taken a block at a time, each block scored against every query at once, so each
// loaded row serves all of them. Every pair's score is ordered() bit for bit; the caller decides
// which pairs it keeps, seeing each query's rows in ascending order.
#pragma once

#include <algorithm>
#include <cstddef>

#include "core/types.h"
#include "math/kernels.hpp"

namespace qz::kernels {

// Rows scored per packed call: their scores for every query (rows x queries floats) are handed
// out before the next rows are scored, so that buffer stays in cache; a multiple of 64, the row
// chunk of the packed kernels.
inline size_t packed_block_rows(size_t nq) noexcept {
  const size_t rows = (size_t{256} << 10) / (nq * sizeof(float));
  return std::clamp<size_t>(rows / 64 * 64, 64, 1024);
}

// Scores rows [0, n) (row j at rows + j * stride) against the nq packed queries, `block` rows at a
// time into `scores` (room for block x nq floats), and calls visit(q, j, score) for each pair
// whose score is not at or above limits[q] (below it, or either is NaN), rows ascending and, for
// one row, queries ascending. visit may lower limits[q] as it goes (a NaN limit passes every
// score): a query's current k-th distance, so a pair its top-k would refuse costs one compare.
// `below` has room for nq positions. Nothing is allocated.
template <class Visit>
void scan_packed_rows(QZ_DistanceType type, const float* packed, size_t nq, size_t dim,
                      const float* rows, size_t stride, size_t n, size_t block, float* scores,
                      float* limits, size_t* below, Visit&& visit) {
  for (size_t first = 0; first < n; first += block) {
    const size_t m = std::min(block, n - first);
    score_packed(type, packed, nq, dim, rows + first * stride, stride, m, scores, nq);
    for (size_t j = 0; j < m; ++j) {
      const float* s = scores + j * nq;
      const size_t c = select_below(s, limits, nq, below);
      for (size_t t = 0; t < c; ++t) visit(below[t], first + j, s[below[t]]);
    }
  }
}

}  // namespace qz::kernels
