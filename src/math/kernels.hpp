// Distance kernels on raw float arrays.
//
// Ordered kernels give results bit-identical to distance(): each sum is one float accumulator
// adding terms in ascending index order. The batch forms score one query against many rows with
// one SIMD lane per row (vertical SIMD), so every lane still adds in index order.
//
// Unordered kernels (l2_squared, inner_product) leave the summation order free and use the
// fastest reduction; use them only for scores whose value the system does not fix.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/types.h"

namespace qz::kernels {

// The answers of a distance that cannot be scored: kScoreFailed from every kernel below for a type
// outside 0..4 (and from distance() for a null vector or an invalid pair), kCosinePairFailed from
// distance() for an invalid pair under cosine. No valid score but a dot product can equal either
// (a cosine score lies in [0, 2] up to rounding, which may put it just below 0), so a search tests
// for these values, not for a negative score.
inline constexpr float kScoreFailed = -1.0f;
inline constexpr float kCosinePairFailed = -2.0f;

// ---- ordered single pair; `a` is the first argument of distance(), dim > 0 ----
float euclidean(const float* a, const float* b, size_t dim) noexcept;
// euclidean's sum before its square root (squared Euclidean distance, in index order).
float euclidean_squared(const float* a, const float* b, size_t dim) noexcept;
float cosine(const float* a, const float* b, size_t dim) noexcept;
float dot_product(const float* a, const float* b, size_t dim) noexcept;  // negated inner product
float manhattan(const float* a, const float* b, size_t dim) noexcept;
float hamming(const float* a, const float* b, size_t dim) noexcept;
// The kernel for `type`; kScoreFailed for a type outside 0..4.
float ordered(QZ_DistanceType type, const float* a, const float* b, size_t dim) noexcept;

// ---- ordered batch: out[j] == ordered(type, query, row j, dim) bit for bit ----
// Rows j at rows + j * stride (stride in floats, >= dim).
void score_rows(QZ_DistanceType type, const float* query, const float* rows, size_t stride,
                size_t n, size_t dim, float* out) noexcept;
// Rows j at rows[j].
void score_ptrs(QZ_DistanceType type, const float* query, const float* const* rows, size_t n,
                size_t dim, float* out) noexcept;
// Rows j at base + ids[j] * dim.
void score_ids(QZ_DistanceType type, const float* query, const float* base, const uint32_t* ids,
               size_t n, size_t dim, float* out) noexcept;
void score_ids(QZ_DistanceType type, const float* query, const float* base, const size_t* ids,
               size_t n, size_t dim, float* out) noexcept;

// ---- unordered, fastest reduction ----
float l2_squared(const float* a, const float* b, size_t dim) noexcept;
float inner_product(const float* a, const float* b, size_t dim) noexcept;
// The same two kernels of the path in use, for a loop that calls one many times (fetched once,
// a call is then one indirect jump).
using PairKernel = float (*)(const float*, const float*, size_t) noexcept;
PairKernel l2_squared_kernel() noexcept;
PairKernel inner_product_kernel() noexcept;
// l2_squared_kernel's sums bit for bit, without the slow path many CPUs take for a square below
// the normal range: a square too small to change its lane's sum is not computed. A few more
// operations a step, so for scans of rows that may hold tiny values (a scan of scattered rows
// waits on memory anyway).
PairKernel l2_squared_quiet_kernel() noexcept;
// Whether squares below the normal range (or tiny inputs) came up between the two calls, as the
// CPU records them (x86: its underflow and denormal flags; elsewhere never): for choosing between
// the two kernels above from a few rows' scores. begin() clears the flags and returns what they
// were; end() puts them back, with any raised meanwhile, so the thread's flags read as without
// the watch.
unsigned tiny_watch_begin() noexcept;
bool tiny_watch_end(unsigned saved) noexcept;

// The SIMD path in use. Chosen once from the CPU feature word; tests may force a narrower one
// (forcing a path the CPU lacks is refused and returns false).
enum class Path { Scalar = 0, Avx2 = 1, Avx512 = 2 };
Path active_path() noexcept;
bool force_path(Path p) noexcept;
bool path_supported(Path p) noexcept;

}  // namespace qz::kernels

namespace qz::kernels {

// ---- ordered, many queries against many rows ----
// The queries are packed once into groups of kQueryLanes, dimension-major inside a group, so
// that one SIMD lane holds one query; each float of a row is then broadcast against a whole
// group, and each loaded group vector serves several rows. Every (query, row) pair keeps one
// accumulator that adds the dimensions in index order, so a score equals ordered() bit for bit.
inline constexpr size_t kQueryLanes = 16;

// Floats a packed buffer of nq queries takes: (dim + 1) x kQueryLanes per group of queries (the
// extra row holds each query's squared norm). The caller checks that the product fits.
inline size_t packed_queries_floats(size_t nq, size_t dim) noexcept {
  return (nq + kQueryLanes - 1) / kQueryLanes * (dim + 1) * kQueryLanes;
}
// Packs queries q < nq at queries + q * stride (stride in floats, >= dim); the lanes past nq in
// the last group are zero.
void pack_queries(const float* queries, size_t stride, size_t nq, size_t dim,
                  float* packed) noexcept;
// out[j * out_stride + q] == ordered(type, query q, row j, dim) bit for bit, for q < nq and
// j < n, rows j at rows + j * stride (out_stride >= nq). kScoreFailed for a type outside 0..4.
void score_packed(QZ_DistanceType type, const float* packed, size_t nq, size_t dim,
                  const float* rows, size_t stride, size_t n, float* out,
                  size_t out_stride) noexcept;
// As score_packed, for the Euclidean sum before its square root: out[j * out_stride + q] is the
// sum over i < dim, in ascending i, of (query q [i] - row j [i])^2 in one float accumulator, so
// its square root is ordered(QZ_DISTANCE_EUCLIDEAN, ...) bit for bit.
void score_packed_squared(const float* packed, size_t nq, size_t dim, const float* rows,
                          size_t stride, size_t n, float* out, size_t out_stride) noexcept;

// The positions i < n, ascending, at which !(values[i] >= limits[i]): below the limit, or either
// is NaN. Writes them to `at` (room for n) and returns their number. For passing a row of
// scores against every query's current k-th distance in one sweep.
size_t select_below(const float* values, const float* limits, size_t n, size_t* at) noexcept;

}  // namespace qz::kernels
