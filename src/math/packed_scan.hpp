// The scan of the batch k-nearest searches: many packed queries (kernels.hpp's score_packed)
// against rows taken a block at a time, each block scored against every query at once, so each
// loaded row serves all of them. Every pair's score is ordered() bit for bit; the caller decides
// which pairs it keeps, seeing each query's rows in ascending order.
#pragma once

#include <algorithm>
#include <cstddef>

#include "core/types.h"
#include "math/kernels.hpp"
#include "math/tile_bound.hpp"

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

// Room for the pairs scan_bounded_rows scores one by one in a block of `rows` rows against nq
// queries: past this share a block goes through the packed kernel instead, which scores a pair
// far faster than a lone pair's sum can be taken (one accumulator, each add waiting on the last).
inline size_t bounded_pairs(size_t rows, size_t nq) noexcept {
  return std::max<size_t>(rows * nq / 32, 64);
}

// How often scan_bounded_rows tries the bound: after a block it could not thin, the next `skip`
// blocks go straight to the packed kernel, twice as many after each further miss (thresholds are
// loose while the top k fill, and rows the bound cannot separate then cost only a few tries).
// One per slice of queries, kept across the calls that scan its rows.
struct BoundBackoff {
  size_t skip = 0, wait = 0;
};

// scan_packed_rows under a distance the tile bound serves, each block first thinned by the bound
// (prepared for these queries and `type`, unpacked at queries + q * dim): the pairs it cannot
// rule out are scored one by one, bit for bit as the packed kernel scores them, and visited if
// below their limit. A block it cannot thin to `cap` pairs (a top k not yet full, rows packed too
// closely) goes through the packed kernel, as may a few after it. Each query sees its rows
// ascending; across queries the order is free. `pairs` has room for cap.
template <class Visit>
void scan_bounded_rows(QZ_DistanceType type, TileBound& bound, BoundBackoff& backoff,
                       const float* queries, const float* packed, size_t nq, size_t dim,
                       const float* rows, size_t stride, size_t n, size_t block, float* scores,
                       float* limits, size_t* below, BoundPair* pairs, size_t cap, Visit&& visit) {
  for (size_t first = 0; first < n; first += block) {
    const size_t m = std::min(block, n - first);
    const float* r = rows + first * stride;
    // While a top k is not full, its NaN limit lets every pair through: not worth a try.
    const bool filling = std::any_of(limits, limits + nq, [](float l) { return l != l; });
    if (!filling && backoff.wait == 0) {
      const size_t c = bound.candidates(r, stride, m, limits, pairs, cap);
      if (c != SIZE_MAX) {
        backoff.skip = 0;
        for (size_t t = 0; t < c; ++t) {
          const size_t q = pairs[t].query, j = pairs[t].row;
          const float d = ordered(type, queries + q * dim, r + j * stride, dim);
          if (!(d >= limits[q])) visit(q, first + j, d);
        }
        continue;
      }
      backoff.skip = std::min<size_t>(backoff.skip ? 2 * backoff.skip : 1, 64);
      backoff.wait = backoff.skip;
    } else if (!filling) {
      --backoff.wait;
    }
    scan_packed_rows(type, packed, nq, dim, r, stride, m, m, scores, limits, below,
                     [&](size_t q, size_t j, float d) { visit(q, first + j, d); });
  }
}

}  // namespace qz::kernels
