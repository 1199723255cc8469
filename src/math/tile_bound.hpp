// A cheap test that a pair cannot enter a query's top k, for the exhaustive batch searches under
// the Euclidean, cosine and dot-product distances. The CPU's matrix tiles (AMX) take the dot
// products of queries and rows (centred for Euclidean, unit length for cosine) in bfloat16, far
// faster than the bit-exact kernels can score the pairs; a proven error bound then turns each dot
// product into a lower bound on the pair's exact score. A pair whose bound is above the query's
// current k-th distance is skipped; every other pair is scored exactly, so the answers are those of
// the exact scan, bit for bit. The bound holds for every finite input; a row or query it cannot
// bound (not finite, or too large) always passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/types.h"

namespace qz::kernels {

// Whether the tiles are in use: the CPU has them, the operating system grants them to the process,
// the AVX-512 path is active and no test switched them off.
bool tiles_active() noexcept;
// Tests switch the tiles off (false) or back on (true; refused when the CPU lacks them).
bool force_tiles(bool on) noexcept;
// Blocks the bound has thinned in this process, so a test can tell that its scan went through it.
size_t tile_blocks_thinned() noexcept;

// Whether the bound serves distance `type`.
inline bool tiles_bound(QZ_DistanceType type) noexcept {
  return type == QZ_DISTANCE_EUCLIDEAN || type == QZ_DISTANCE_COSINE ||
         type == QZ_DISTANCE_DOT_PRODUCT;
}

// A pair that may enter its query's top k: query and row within the slice and block.
struct BoundPair {
  uint16_t query;
  uint16_t row;
};

// The bounds of one slice of queries. Rows are taken a block at a time (at most kMaxRows, a
// multiple of 32), and candidates() lists the block's pairs whose exact distance may be at or
// below the query's limit.
class TileBound {
 public:
  static constexpr size_t kMaxRows = 1024;
  static constexpr size_t kMaxQueries = 1024;

  // Whether the copies of nq queries and blocks of `rows` rows of dim floats stay within the
  // bound's memory budget (16 MiB a call): very wide rows go without the bound.
  static bool fits(size_t nq, size_t dim, size_t rows) noexcept {
    constexpr size_t kBudget = size_t{16} << 20;
    const size_t padded = (dim + 31) / 32 * 32, lines = (nq + 31) / 32 * 32 + (rows + 31) / 32 * 32;
    return padded <= kBudget / 2 / lines;
  }
  // Takes the room for slices of up to nq <= kMaxQueries queries of dim floats against blocks of
  // up to rows <= kMaxRows rows. Throws bad_alloc; nothing after it allocates.
  void reserve(size_t nq, size_t dim, size_t rows);
  // Prepares nq queries (at most what reserve() took) of dim floats, stride floats apart, for
  // distance `type` (tiles_bound(type)).
  void prepare(const float* queries, size_t stride, size_t nq, QZ_DistanceType type) noexcept;
  // Lists, rows ascending for each query, the pairs of rows [0, n) (n <= kMaxRows, row j at
  // rows + j * stride) whose distance may be at or below limits[q] (a NaN limit passes
  // every pair). Stops and returns SIZE_MAX once more than `cap` pairs pass; otherwise returns
  // their number, written to `out` (room for cap). Needs tiles_active() and n <= the reserved
  // rows.
  size_t candidates(const float* rows, size_t stride, size_t n, const float* limits, BoundPair* out,
                    size_t cap);

 private:
  QZ_DistanceType type_ = QZ_DISTANCE_EUCLIDEAN;
  size_t dim_ = 0, padded_ = 0, nq_ = 0, groups_ = 0, max_rows_ = 0;
  std::vector<float> centre_;
  std::vector<double> sum_;
  std::vector<uint16_t> queries_;  // tile layout (Euclidean: centred and doubled)
  double a1_ = 0, slack_ = 0;      // the norms' relative error, the underflow allowance
  std::vector<double> qslack_;     // each query's part of the skip test but its limit
  std::vector<uint16_t> rows_;     // the block's rows as the queries are, padded_ values each
  std::vector<float> rterm_, rroot_, s_, cr_;
};

}  // namespace qz::kernels
