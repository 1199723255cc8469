// Batch scoring of lane-blocked rows. Each of the kLanes lanes of a block carries one row and
// adds its terms in dimension order with the same single-precision operations as the ordered
// kernels, so every lane's result equals distance() bit for bit; the vector paths work across
// lanes only. No FMA: multiplies and adds stay separate roundings.
#include <algorithm>
#include <cmath>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/enum_arg.hpp"
#include "index/ivf_common.hpp"
#include "math/kernels.hpp"

namespace qz::ivf {
namespace {

#define QZ_ALWAYS_INLINE __attribute__((always_inline)) inline

// Score kinds: the five distance types, plus the unrooted squared sum that places vectors.
enum Kind : int { kEuc = 0, kCos = 1, kDot = 2, kMan = 3, kHam = 4, kL2sq = 5 };

template <int K>
QZ_ALWAYS_INLINE float finish(float acc, float acc2, uint32_t cnt, float qn) noexcept {
  if constexpr (K == kEuc) {
    return std::sqrt(acc);
  } else if constexpr (K == kCos) {
    float na = std::sqrt(qn), nb = std::sqrt(acc2);
    if (na == 0.0f || nb == 0.0f) return 1.0f;
    return 1.0f - acc / (nb * na);
  } else if constexpr (K == kDot) {
    return -acc;
  } else if constexpr (K == kHam) {
    return static_cast<float>(cnt);
  } else {
    return acc;  // Manhattan, squared sum
  }
}

template <int K>
QZ_ALWAYS_INLINE void term(float qd, float x, float& acc, float& acc2, uint32_t& cnt) noexcept {
  if constexpr (K == kEuc || K == kL2sq) {
    float df = qd - x;
    acc += df * df;
  } else if constexpr (K == kCos) {
    acc += qd * x;
    acc2 += x * x;
  } else if constexpr (K == kDot) {
    acc += qd * x;
  } else if constexpr (K == kMan) {
    acc += std::fabs(qd - x);
  } else {
    cnt += static_cast<uint32_t>((qd > 0.0f) != (x > 0.0f));
  }
}

template <int K>
QZ_ALWAYS_INLINE void float_block(const float* q, const float* blk, size_t dim, float qn,
                                  float* out) noexcept {
  float acc[kLanes] = {}, acc2[kLanes] = {};
  uint32_t cnt[kLanes] = {};
  for (size_t d = 0; d < dim; ++d) {
    const float qd = q[d];
    const float* col = blk + d * kLanes;
    for (size_t l = 0; l < kLanes; ++l) term<K>(qd, col[l], acc[l], acc2[l], cnt[l]);
  }
  for (size_t l = 0; l < kLanes; ++l) out[l] = finish<K>(acc[l], acc2[l], cnt[l], qn);
}

// Decoding of one 8-bit code: code / 255 rounded to float. Through double this equals the
// single-precision division for every one of the 256 codes (checked by the tests), and it
// vectorises without a divide.
QZ_ALWAYS_INLINE float code_ratio(uint8_t c) noexcept {
  return static_cast<float>(static_cast<double>(c) * (1.0 / 255.0));
}

template <int K, bool PerDim>
QZ_ALWAYS_INLINE void sq8_block(const float* q, const uint8_t* blk, size_t dim, const float* lo,
                                const float* range, float qn, float* out) noexcept {
  float acc[kLanes] = {}, acc2[kLanes] = {};
  uint32_t cnt[kLanes] = {};
  for (size_t d = 0; d < dim; ++d) {
    const float qd = q[d];
    const float l0 = PerDim ? lo[d] : lo[0];
    const float r0 = PerDim ? range[d] : range[0];
    const uint8_t* col = blk + d * kLanes;
    for (size_t l = 0; l < kLanes; ++l) {
      float x = code_ratio(col[l]) * r0 + l0;
      term<K>(qd, x, acc[l], acc2[l], cnt[l]);
    }
  }
  for (size_t l = 0; l < kLanes; ++l) out[l] = finish<K>(acc[l], acc2[l], cnt[l], qn);
}

float query_norm_sq(const float* q, size_t dim) noexcept {
  float s = 0.0f;
  for (size_t i = 0; i < dim; ++i) s += q[i] * q[i];
  return s;
}

// Plain loops: the scalar path, and the reference the SIMD paths must equal.
template <int K>
void floats_generic(const float* q, const Blocked<float>& rows, float qn, float* out) noexcept {
  const size_t nb = rows.blocks(), dim = rows.width();
  for (size_t b = 0; b < nb; ++b) float_block<K>(q, rows.block(b), dim, qn, out + b * kLanes);
}

template <int K, bool PerDim>
void codes_generic(const float* q, const Blocked<uint8_t>& codes, const float* lo,
                   const float* range, float qn, float* out) noexcept {
  const size_t nb = codes.blocks(), dim = codes.width();
  for (size_t b = 0; b < nb; ++b)
    sq8_block<K, PerDim>(q, codes.block(b), dim, lo, range, qn, out + b * kLanes);
}

// Rows per tile of the batch pick, and the most centroids a row may keep for the ordered sums
// before it takes the scan instead.
constexpr size_t kPickRows = 12;
constexpr size_t kPickMost = 16;

// The ordered squared sums of the np pairs (a[k], b[k]) of dim floats, eight at a time as
// independent chains: each the scan's own sum (difference, square, add, in dimension order).
void ordered_l2sq_pairs(const float* const* a, const float* const* b, size_t np, size_t dim,
                        float* out) noexcept {
  for (size_t k0 = 0; k0 < np; k0 += 8) {
    const float* pa[8];
    const float* pb[8];
    for (size_t k = 0; k < 8; ++k) {
      const size_t at = std::min(k0 + k, np - 1);
      pa[k] = a[at];
      pb[k] = b[at];
    }
    float s[8] = {};
    for (size_t d = 0; d < dim; ++d) {
#pragma GCC unroll 8
      for (size_t k = 0; k < 8; ++k) {
        const float t = pa[k][d] - pb[k][d];
        s[k] += t * t;
      }
    }
    for (size_t k = 0; k < 8 && k0 + k < np; ++k) out[k0 + k] = s[k];
  }
}

#if defined(__x86_64__)

// GCC 12's AVX-512 headers pass an undefined register as the unused source of several
// intrinsics, which -O2 reports as uninitialised use once they are inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Explicit vector loops: one column of a block is one contiguous run of kLanes values, so each
// dimension costs one load and the type's few lane-wise operations, nothing crosses lanes.
#define QZ_AVX512 __attribute__((target("avx512f")))
#define QZ_AVX2 __attribute__((target("avx2")))

template <int K>
QZ_AVX512 inline void term512(float qs, __m512 x, __m512& acc, __m512& acc2,
                              __m512i& cnt) noexcept {
  const __m512 qd = _mm512_set1_ps(qs);
  if constexpr (K == kEuc || K == kL2sq) {
    __m512 df = _mm512_sub_ps(qd, x);
    acc = _mm512_add_ps(acc, _mm512_mul_ps(df, df));
  } else if constexpr (K == kCos) {
    acc = _mm512_add_ps(acc, _mm512_mul_ps(qd, x));
    acc2 = _mm512_add_ps(acc2, _mm512_mul_ps(x, x));
  } else if constexpr (K == kDot) {
    acc = _mm512_add_ps(acc, _mm512_mul_ps(qd, x));
  } else if constexpr (K == kMan) {
    __m512 df = _mm512_sub_ps(qd, x);
    acc = _mm512_add_ps(acc, _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(df),
                                                                  _mm512_set1_epi32(0x7FFFFFFF))));
  } else {
    __mmask16 m = _mm512_cmp_ps_mask(x, _mm512_setzero_ps(), _CMP_GT_OQ);
    if (qs > 0.0f) m = static_cast<__mmask16>(~m);
    cnt = _mm512_mask_add_epi32(cnt, m, cnt, _mm512_set1_epi32(1));
  }
}

template <int K>
QZ_AVX512 inline void finish512(__m512 acc, __m512 acc2, __m512i cnt, float qn,
                                float* out) noexcept {
  alignas(64) float a[kLanes], a2[kLanes];
  alignas(64) uint32_t c[kLanes];
  _mm512_store_ps(a, acc);
  _mm512_store_ps(a2, acc2);
  _mm512_store_si512(c, cnt);
  for (size_t l = 0; l < kLanes; ++l) out[l] = finish<K>(a[l], a2[l], c[l], qn);
}

// G consecutive blocks at once. One block alone is a chain of dependent adds (each waits for
// the previous one's latency); G independent chains keep the adder busy. Each lane of each block
// still adds its own terms in dimension order.
template <int K, size_t G>
QZ_AVX512 QZ_ALWAYS_INLINE void float_blocks512(const float* q, const float* blk, size_t dim,
                                                float qn, float* out) noexcept {
  const size_t bstride = dim * kLanes;
  __m512 acc[G], acc2[G];
  __m512i cnt[G];
  for (size_t g = 0; g < G; ++g) {
    acc[g] = _mm512_setzero_ps();
    acc2[g] = _mm512_setzero_ps();
    cnt[g] = _mm512_setzero_si512();
  }
  for (size_t d = 0; d < dim; ++d)
#pragma GCC unroll 8
    for (size_t g = 0; g < G; ++g)
      term512<K>(q[d], _mm512_loadu_ps(blk + g * bstride + d * kLanes), acc[g], acc2[g], cnt[g]);
  for (size_t g = 0; g < G; ++g) finish512<K>(acc[g], acc2[g], cnt[g], qn, out + g * kLanes);
}

// The squared sums over dimensions [from, to) of G consecutive blocks from block b, into out.
template <size_t G>
QZ_AVX512 QZ_ALWAYS_INLINE void float_blocks512_range(const float* q, const Blocked<float>& rows,
                                                      size_t b, size_t from, size_t to,
                                                      float* out) noexcept {
  const float* blk = rows.block(b);
  const size_t bstride = rows.width() * kLanes;
  __m512 acc[G];
  for (size_t g = 0; g < G; ++g) acc[g] = _mm512_setzero_ps();
  for (size_t d = from; d < to; ++d) {
    const __m512 qd = _mm512_set1_ps(q[d]);
#pragma GCC unroll 4
    for (size_t g = 0; g < G; ++g) {
      const __m512 df = _mm512_sub_ps(qd, _mm512_loadu_ps(blk + g * bstride + d * kLanes));
      acc[g] = _mm512_add_ps(acc[g], _mm512_mul_ps(df, df));
    }
  }
  for (size_t g = 0; g < G; ++g) _mm512_storeu_ps(out + g * kLanes, acc[g]);
}

template <int K>
QZ_AVX512 void floats_avx512(const float* q, const Blocked<float>& rows, float qn,
                             float* out) noexcept {
  const size_t nb = rows.blocks(), dim = rows.width();
  size_t b = 0;
  for (; b + 4 <= nb; b += 4) float_blocks512<K, 4>(q, rows.block(b), dim, qn, out + b * kLanes);
  for (; b < nb; ++b) float_blocks512<K, 1>(q, rows.block(b), dim, qn, out + b * kLanes);
}

// The nearest of the first n rows by the squared sum (see nearest_l2sq_blocked). The sums of the
// first 16 dimensions of every block come first (into `part`); the block holding the least of
// them is then finished first, so that a near row is known early. The other blocks continue
// four at a time, 16 dimensions a step, each at its own dimension; a block whose 16 partial sums
// can no longer beat the best row so far is left and the next block takes its place. The terms
// are never negative, so a partial sum only grows (rounding included): a block is left when
// every sum is above the best distance, or reaches it while every row of the block has a higher
// number than the best one (a tie goes to the lower number). Finished rows are compared by the
// plain scan's rule (strictly nearer, or as near with a lower number), so the choice is the
// scan's whatever order blocks finish in.
QZ_AVX512 size_t nearest_avx512(const float* q, const Blocked<float>& rows, size_t n,
                                bool finite_only, float* part) noexcept {
  const size_t nb = rows.blocks(), dim = rows.width();
  const size_t head = dim < 16 ? dim : 16;
  size_t b = 0;
  for (; b + 4 <= nb; b += 4) float_blocks512_range<4>(q, rows, b, 0, head, part + b * kLanes);
  for (; b < nb; ++b) float_blocks512_range<1>(q, rows, b, 0, head, part + b * kLanes);

  size_t best = finite_only ? SIZE_MAX : 0;
  float best_d = INFINITY;
  alignas(64) float out[kLanes];
  // Finishes block blk from dimension `from`, partial sums in `acc`, and takes its rows.
  auto finish_block = [&](size_t blk, __m512 acc, size_t from) QZ_AVX512 {
    const float* bp = rows.block(blk);
    for (size_t d = from; d < dim; ++d) {
      const __m512 df = _mm512_sub_ps(_mm512_set1_ps(q[d]), _mm512_loadu_ps(bp + d * kLanes));
      acc = _mm512_add_ps(acc, _mm512_mul_ps(df, df));
    }
    _mm512_store_ps(out, acc);
    const size_t first = blk * kLanes, last = std::min(n, first + kLanes);
    for (size_t c = first; c < last; ++c) {
      const float v = out[c - first];
      if (v < best_d || (v == best_d && best != SIZE_MAX && c < best)) {
        best_d = v;
        best = c;
      }
    }
  };
  size_t done0 = SIZE_MAX, done1 = SIZE_MAX;  // blocks finished before the pool
  if (!finite_only) {
    // Row 0 starts the plain scan.
    finish_block(0, _mm512_loadu_ps(part), head);
    best_d = out[0];
    best = 0;
    if (best_d != best_d) return 0;  // no row is below NaN: the scan keeps row 0
    for (size_t c = 1; c < n && c < kLanes; ++c)
      if (out[c] < best_d) {
        best_d = out[c];
        best = c;
      }
    done0 = 0;
  }
  {
    size_t lead = SIZE_MAX;
    float least = INFINITY;
    for (size_t c = 0; c < n; ++c)
      if (part[c] < least) {
        least = part[c];
        lead = c / kLanes;
      }
    if (lead != SIZE_MAX && lead != done0) {
      finish_block(lead, _mm512_loadu_ps(part + lead * kLanes), head);
      done1 = lead;
    }
  }
  constexpr size_t kSlots = 4;
  __m512 acc[kSlots];
  size_t blk_of[kSlots], at[kSlots];
  size_t active = 0, next = 0;
  // The next block for the pool, or false when none is left.
  auto take = [&](size_t k) QZ_AVX512 {
    while (next < nb && (next == done0 || next == done1)) ++next;
    if (next >= nb) return false;
    acc[k] = _mm512_loadu_ps(part + next * kLanes);
    blk_of[k] = next++;
    at[k] = head;
    return true;
  };
  while (active < kSlots && take(active)) ++active;
  while (active > 0) {
    for (size_t k = active; k-- > 0;) {
      bool left = at[k] >= dim;
      if (left) {
        finish_block(blk_of[k], acc[k], dim);
      } else {
        const __m512 bd = _mm512_set1_ps(best_d);
        left = _mm512_cmp_ps_mask(acc[k], bd, _CMP_GT_OQ) == 0xFFFF ||
               (best != SIZE_MAX && blk_of[k] * kLanes > best &&
                _mm512_cmp_ps_mask(acc[k], bd, _CMP_GE_OQ) == 0xFFFF);
      }
      if (!left || take(k)) continue;
      --active;
      acc[k] = acc[active];
      blk_of[k] = blk_of[active];
      at[k] = at[active];
    }
    if (active == 0) break;
    bool full = active == kSlots;
    for (size_t k = 0; k < active; ++k) full = full && at[k] + 16 <= dim;
    if (full) {
      const float* p[kSlots];
      const float* qp[kSlots];
      for (size_t k = 0; k < kSlots; ++k) {
        p[k] = rows.block(blk_of[k]) + at[k] * kLanes;
        qp[k] = q + at[k];
      }
      for (size_t d = 0; d < 16; ++d) {
#pragma GCC unroll 4
        for (size_t k = 0; k < kSlots; ++k) {
          const __m512 df =
              _mm512_sub_ps(_mm512_set1_ps(qp[k][d]), _mm512_loadu_ps(p[k] + d * kLanes));
          acc[k] = _mm512_add_ps(acc[k], _mm512_mul_ps(df, df));
        }
      }
      for (size_t k = 0; k < kSlots; ++k) at[k] += 16;
    } else {
      for (size_t k = 0; k < active; ++k) {
        const float* blk = rows.block(blk_of[k]);
        const size_t end = dim - at[k] < 16 ? dim : at[k] + 16;
        __m512 a = acc[k];
        for (size_t d = at[k]; d < end; ++d) {
          const __m512 df = _mm512_sub_ps(_mm512_set1_ps(q[d]), _mm512_loadu_ps(blk + d * kLanes));
          a = _mm512_add_ps(a, _mm512_mul_ps(df, df));
        }
        acc[k] = a;
        at[k] = end;
      }
    }
  }
  return best;
}

// ---- the batch pick (nearest_l2sq_rows) ----
//
// A tile of kPickRows rows is scored against every centroid by norm - 2 dot (fused multiply-adds,
// in no fixed order), a stand-in for the squared distance up to the row's own norm. The real
// squared distance T of row x and centroid c, the stand-in A (plus |x|^2) and the ordered sum S
// that decides (nearest_l2sq_blocked's) all lie within a few dim ulps of M = (|x| + max |c|)^2:
// with u = 2^-24 and n = dim, |A + |x|^2 - T| <= (2n + 2) u M and |S - T| <= (n + 3) u M, plus
// far less than 2^-100 from underflow, as long as nothing overflows (components at most 2^40).
// So a centroid whose A exceeds the least A by more than (6n + 10) u M + 2^-99 has an ordered
// sum strictly above another centroid's and cannot be picked, not even on a tie. The margin
// used, (8n + 32) u M + 2^-99, also covers the rounding of the bound itself. What remains (one
// centroid nearly always) is decided by the ordered sums under the scan's rule, so every row
// gets the centroid the scan gives it. Rows with a component past 2^40 or not finite, and rows
// left with more than kPickMost centroids, take the scan itself.

// One tile of rows against G consecutive centroid blocks from `blk`: out[r * stride + lane] =
// sq[lane] - 2 dot(row r, centroid), the tile dimension-major (tile[d * kPickRows + r]).
template <size_t G>
QZ_AVX512 QZ_ALWAYS_INLINE void pick_blocks512(const float* tile, const float* blk, size_t dim,
                                               const float* sq, float* out,
                                               size_t stride) noexcept {
  const size_t bstride = dim * kLanes;
  __m512 acc[kPickRows][G];
  for (size_t r = 0; r < kPickRows; ++r)
    for (size_t g = 0; g < G; ++g) acc[r][g] = _mm512_setzero_ps();
  for (size_t d = 0; d < dim; ++d) {
    __m512 c[G];
    for (size_t g = 0; g < G; ++g) c[g] = _mm512_loadu_ps(blk + g * bstride + d * kLanes);
    const float* t = tile + d * kPickRows;
#pragma GCC unroll 12
    for (size_t r = 0; r < kPickRows; ++r) {
      const __m512 x = _mm512_set1_ps(t[r]);
      for (size_t g = 0; g < G; ++g) acc[r][g] = _mm512_fmadd_ps(x, c[g], acc[r][g]);
    }
  }
  const __m512 m2 = _mm512_set1_ps(-2.0f);
  for (size_t r = 0; r < kPickRows; ++r)
    for (size_t g = 0; g < G; ++g)
      _mm512_storeu_ps(out + r * stride + g * kLanes,
                       _mm512_fmadd_ps(acc[r][g], m2, _mm512_loadu_ps(sq + g * kLanes)));
}

QZ_AVX512 void pick_scores512(const float* tile, const Blocked<float>& cents, const float* sq,
                              float* out) noexcept {
  const size_t nb = cents.blocks(), dim = cents.width(), stride = cents.padded();
  size_t b = 0;
  for (; b + 2 <= nb; b += 2)
    pick_blocks512<2>(tile, cents.block(b), dim, sq + b * kLanes, out + b * kLanes, stride);
  if (b < nb)
    pick_blocks512<1>(tile, cents.block(b), dim, sq + b * kLanes, out + b * kLanes, stride);
}

// Squared norm of a row (float lanes, any order) and whether every component is finite with
// magnitude at most 2^40.
QZ_AVX512 bool row_facts512(const float* x, size_t dim, float* norm_sq) noexcept {
  const __m512 cap = _mm512_set1_ps(0x1p40f);
  __m512 s = _mm512_setzero_ps();
  bool ok = true;
  size_t d = 0;
  for (; d + kLanes <= dim; d += kLanes) {
    const __m512 v = _mm512_loadu_ps(x + d);
    ok = ok && _mm512_cmp_ps_mask(_mm512_abs_ps(v), cap, _CMP_LE_OQ) == 0xFFFF;
    s = _mm512_fmadd_ps(v, v, s);
  }
  if (d < dim) {
    const __mmask16 m = static_cast<__mmask16>((1u << (dim - d)) - 1u);
    const __m512 v = _mm512_maskz_loadu_ps(m, x + d);
    ok = ok && _mm512_mask_cmp_ps_mask(m, _mm512_abs_ps(v), cap, _CMP_LE_OQ) == m;
    s = _mm512_fmadd_ps(v, v, s);
  }
  *norm_sq = _mm512_reduce_add_ps(s);
  return ok;
}

// The batch pick over AVX-512; `scratch` as nearest_rows_scratch says.
QZ_AVX512 void nearest_rows512(const float* rows, size_t n, const Blocked<float>& cents,
                               size_t nlist, const float* cent_rows, const PickNorms& norms,
                               uint32_t* out, float* scratch) noexcept {
  const size_t dim = cents.width(), stride = cents.padded();
  float* scores = scratch;                    // kPickRows x stride
  float* tile = scores + kPickRows * stride;  // dim x kPickRows
  float* scan = tile + dim * kPickRows;       // stride: the scan's own scratch
  const double grow = 1.0 + static_cast<double>(dim + 2) * 0x1p-23;  // float norm to a bound
  const double rel = static_cast<double>(8 * dim + 32) * 0x1p-24;
  const float* pa[kPickRows * kPickMost];
  const float* pb[kPickRows * kPickMost];
  float sums[kPickRows * kPickMost];
  uint32_t cand[kPickRows * kPickMost];
  for (size_t i0 = 0; i0 < n; i0 += kPickRows) {
    const size_t m = std::min(kPickRows, n - i0);
    if (m < kPickFewest) {  // a tile costs as much whatever it holds: scan a short tail
      for (size_t i = i0; i < n; ++i)
        out[i] = static_cast<uint32_t>(nearest_avx512(rows + i * dim, cents, nlist, false, scan));
      break;
    }
    bool ok[kPickRows];
    double margin[kPickRows];
    bool any = false;
    for (size_t r = 0; r < kPickRows; ++r) {
      const float* x = r < m ? rows + (i0 + r) * dim : nullptr;
      float nsq = 0.0f;
      ok[r] = x && row_facts512(x, dim, &nsq);
      if (!ok[r]) {
        for (size_t d = 0; d < dim; ++d) tile[d * kPickRows + r] = 0.0f;
        continue;
      }
      any = true;
      for (size_t d = 0; d < dim; ++d) tile[d * kPickRows + r] = x[d];
      const double reach = std::sqrt(static_cast<double>(nsq) * grow) + 0x1p-60 + norms.max;
      margin[r] = rel * (reach * reach * (1.0 + 0x1p-20)) + 0x1p-99;
    }
    if (any) pick_scores512(tile, cents, norms.sq.data(), scores);
    size_t np = 0;
    size_t first[kPickRows], count[kPickRows];
    for (size_t r = 0; r < m; ++r) {
      const float* x = rows + (i0 + r) * dim;
      count[r] = 0;
      if (!ok[r]) {
        out[i0 + r] = static_cast<uint32_t>(nearest_avx512(x, cents, nlist, false, scan));
        continue;
      }
      const float* a = scores + r * stride;
      __m512 least = _mm512_set1_ps(INFINITY);
      for (size_t c = 0; c < nlist; c += kLanes) {
        const __mmask16 live = nlist - c >= kLanes
                                   ? static_cast<__mmask16>(0xFFFF)
                                   : static_cast<__mmask16>((1u << (nlist - c)) - 1u);
        least = _mm512_mask_min_ps(least, live, least, _mm512_loadu_ps(a + c));
      }
      const double low = static_cast<double>(_mm512_reduce_min_ps(least));
      const float thr = std::nextafter(static_cast<float>(low + margin[r]), INFINITY);
      const __m512 tv = _mm512_set1_ps(thr);
      size_t k = 0;
      bool many = false;
      for (size_t c = 0; c < nlist && !many; c += kLanes) {
        const __mmask16 live = nlist - c >= kLanes
                                   ? static_cast<__mmask16>(0xFFFF)
                                   : static_cast<__mmask16>((1u << (nlist - c)) - 1u);
        uint32_t near = _mm512_mask_cmp_ps_mask(live, _mm512_loadu_ps(a + c), tv, _CMP_LE_OQ);
        for (; near != 0; near &= near - 1) {
          if (k == kPickMost) {
            many = true;
            break;
          }
          cand[np + k++] = static_cast<uint32_t>(c + static_cast<size_t>(__builtin_ctz(near)));
        }
      }
      if (many) {
        out[i0 + r] = static_cast<uint32_t>(nearest_avx512(x, cents, nlist, false, scan));
      } else if (k == 1) {
        out[i0 + r] = cand[np];
      } else {
        for (size_t j = 0; j < k; ++j) {
          pa[np + j] = x;
          pb[np + j] = cent_rows + size_t{cand[np + j]} * dim;
        }
        first[r] = np;
        count[r] = k;
        np += k;
      }
    }
    if (np == 0) continue;
    ordered_l2sq_pairs(pa, pb, np, dim, sums);
    for (size_t r = 0; r < m; ++r) {
      if (count[r] == 0) continue;
      size_t best = first[r];
      for (size_t j = first[r] + 1; j < first[r] + count[r]; ++j)
        if (sums[j] < sums[best]) best = j;  // candidates ascend: a tie keeps the lower one
      out[i0 + r] = cand[best];
    }
  }
}

// Sixteen codes to their ratios code / 255: widened to double, multiplied, rounded to float.
QZ_AVX512 inline __m512 ratios512(const uint8_t* p) noexcept {
  const __m512d inv = _mm512_set1_pd(1.0 / 255.0);
  __m512i i32 = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  __m256 lo = _mm512_cvtpd_ps(_mm512_mul_pd(_mm512_cvtepi32_pd(_mm512_castsi512_si256(i32)), inv));
  __m256 hi =
      _mm512_cvtpd_ps(_mm512_mul_pd(_mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(i32, 1)), inv));
  return _mm512_castpd_ps(
      _mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(lo)), _mm256_castps_pd(hi), 1));
}

// G consecutive blocks at once, for the reason float_blocks512 gives.
template <int K, bool PerDim, size_t G>
QZ_AVX512 QZ_ALWAYS_INLINE void code_blocks512(const float* q, const uint8_t* blk, size_t dim,
                                               const float* lo, const float* range, float qn,
                                               float* out) noexcept {
  const size_t bstride = dim * kLanes;
  const __m512 glo = _mm512_set1_ps(lo[0]), grange = _mm512_set1_ps(range[0]);
  __m512 acc[G], acc2[G];
  __m512i cnt[G];
  for (size_t g = 0; g < G; ++g) {
    acc[g] = _mm512_setzero_ps();
    acc2[g] = _mm512_setzero_ps();
    cnt[g] = _mm512_setzero_si512();
  }
  for (size_t d = 0; d < dim; ++d) {
    const __m512 l0 = PerDim ? _mm512_set1_ps(lo[d]) : glo;
    const __m512 r0 = PerDim ? _mm512_set1_ps(range[d]) : grange;
#pragma GCC unroll 4
    for (size_t g = 0; g < G; ++g) {
      __m512 x = _mm512_add_ps(_mm512_mul_ps(ratios512(blk + g * bstride + d * kLanes), r0), l0);
      term512<K>(q[d], x, acc[g], acc2[g], cnt[g]);
    }
  }
  for (size_t g = 0; g < G; ++g) finish512<K>(acc[g], acc2[g], cnt[g], qn, out + g * kLanes);
}

template <int K, bool PerDim>
QZ_AVX512 void codes_avx512(const float* q, const Blocked<uint8_t>& codes, const float* lo,
                            const float* range, float qn, float* out) noexcept {
  const size_t nb = codes.blocks(), dim = codes.width();
  size_t b = 0;
  for (; b + 2 <= nb; b += 2)
    code_blocks512<K, PerDim, 2>(q, codes.block(b), dim, lo, range, qn, out + b * kLanes);
  for (; b < nb; ++b)
    code_blocks512<K, PerDim, 1>(q, codes.block(b), dim, lo, range, qn, out + b * kLanes);
}

template <int K>
QZ_AVX2 inline void term256(float qs, __m256 x, __m256& acc, __m256& acc2, __m256i& cnt) noexcept {
  const __m256 qd = _mm256_set1_ps(qs);
  if constexpr (K == kEuc || K == kL2sq) {
    __m256 df = _mm256_sub_ps(qd, x);
    acc = _mm256_add_ps(acc, _mm256_mul_ps(df, df));
  } else if constexpr (K == kCos) {
    acc = _mm256_add_ps(acc, _mm256_mul_ps(qd, x));
    acc2 = _mm256_add_ps(acc2, _mm256_mul_ps(x, x));
  } else if constexpr (K == kDot) {
    acc = _mm256_add_ps(acc, _mm256_mul_ps(qd, x));
  } else if constexpr (K == kMan) {
    __m256 df = _mm256_sub_ps(qd, x);
    acc = _mm256_add_ps(acc, _mm256_and_ps(df, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF))));
  } else {
    __m256 m = _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_GT_OQ);
    if (qs > 0.0f) m = _mm256_xor_ps(m, _mm256_castsi256_ps(_mm256_set1_epi32(-1)));
    cnt = _mm256_sub_epi32(cnt, _mm256_castps_si256(m));  // a set lane is -1
  }
}

template <int K>
QZ_AVX2 inline void finish256(const __m256 acc[2], const __m256 acc2[2], const __m256i cnt[2],
                              float qn, float* out) noexcept {
  alignas(32) float a[kLanes], a2[kLanes];
  alignas(32) uint32_t c[kLanes];
  for (int h = 0; h < 2; ++h) {
    _mm256_store_ps(a + 8 * h, acc[h]);
    _mm256_store_ps(a2 + 8 * h, acc2[h]);
    _mm256_store_si256(reinterpret_cast<__m256i*>(c + 8 * h), cnt[h]);
  }
  for (size_t l = 0; l < kLanes; ++l) out[l] = finish<K>(a[l], a2[l], c[l], qn);
}

template <int K>
QZ_AVX2 void floats_avx2(const float* q, const Blocked<float>& rows, float qn,
                         float* out) noexcept {
  const size_t nb = rows.blocks(), dim = rows.width();
  size_t b = 0;
  // Two blocks at once: four independent chains of adds (see float_blocks512).
  for (; b + 2 <= nb; b += 2) {
    const float* blk = rows.block(b);
    const float* blk2 = rows.block(b + 1);
    __m256 acc[4], acc2[4];
    __m256i cnt[4];
    for (int h = 0; h < 4; ++h) {
      acc[h] = acc2[h] = _mm256_setzero_ps();
      cnt[h] = _mm256_setzero_si256();
    }
    for (size_t d = 0; d < dim; ++d) {
      const float* col = blk + d * kLanes;
      const float* col2 = blk2 + d * kLanes;
      term256<K>(q[d], _mm256_loadu_ps(col), acc[0], acc2[0], cnt[0]);
      term256<K>(q[d], _mm256_loadu_ps(col + 8), acc[1], acc2[1], cnt[1]);
      term256<K>(q[d], _mm256_loadu_ps(col2), acc[2], acc2[2], cnt[2]);
      term256<K>(q[d], _mm256_loadu_ps(col2 + 8), acc[3], acc2[3], cnt[3]);
    }
    finish256<K>(acc, acc2, cnt, qn, out + b * kLanes);
    finish256<K>(acc + 2, acc2 + 2, cnt + 2, qn, out + (b + 1) * kLanes);
  }
  for (; b < nb; ++b) {
    const float* blk = rows.block(b);
    __m256 acc[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()}, acc2[2] = {acc[0], acc[0]};
    __m256i cnt[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
    for (size_t d = 0; d < dim; ++d) {
      const float* col = blk + d * kLanes;
      term256<K>(q[d], _mm256_loadu_ps(col), acc[0], acc2[0], cnt[0]);
      term256<K>(q[d], _mm256_loadu_ps(col + 8), acc[1], acc2[1], cnt[1]);
    }
    finish256<K>(acc, acc2, cnt, qn, out + b * kLanes);
  }
}

QZ_AVX2 inline __m256 ratios256(const uint8_t* p) noexcept {
  const __m256d inv = _mm256_set1_pd(1.0 / 255.0);
  __m256i i32 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  __m128 lo = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(i32)), inv));
  __m128 hi =
      _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(i32, 1)), inv));
  return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
}

template <int K, bool PerDim>
QZ_AVX2 void codes_avx2(const float* q, const Blocked<uint8_t>& codes, const float* lo,
                        const float* range, float qn, float* out) noexcept {
  const size_t nb = codes.blocks(), dim = codes.width();
  const __m256 glo = _mm256_set1_ps(lo[0]), grange = _mm256_set1_ps(range[0]);
  for (size_t b = 0; b < nb; ++b) {
    const uint8_t* blk = codes.block(b);
    __m256 acc[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()}, acc2[2] = {acc[0], acc[0]};
    __m256i cnt[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
    for (size_t d = 0; d < dim; ++d) {
      const __m256 l0 = PerDim ? _mm256_set1_ps(lo[d]) : glo;
      const __m256 r0 = PerDim ? _mm256_set1_ps(range[d]) : grange;
      const uint8_t* col = blk + d * kLanes;
      for (int h = 0; h < 2; ++h) {
        __m256 x = _mm256_add_ps(_mm256_mul_ps(ratios256(col + 8 * h), r0), l0);
        term256<K>(q[d], x, acc[h], acc2[h], cnt[h]);
      }
    }
    finish256<K>(acc, acc2, cnt, qn, out + b * kLanes);
  }
}

#pragma GCC diagnostic pop

#endif

template <int K>
void floats_dispatch(const float* q, const Blocked<float>& rows, float qn, float* out) noexcept {
#if defined(__x86_64__)
  switch (kernels::active_path()) {
    case kernels::Path::Avx512:
      return floats_avx512<K>(q, rows, qn, out);
    case kernels::Path::Avx2:
      return floats_avx2<K>(q, rows, qn, out);
    default:
      break;
  }
#endif
  floats_generic<K>(q, rows, qn, out);
}

template <int K, bool PerDim>
void codes_dispatch(const float* q, const Blocked<uint8_t>& codes, const Sq8Bounds& b, float qn,
                    float* out) noexcept {
  const float* lo = b.lo.data();
  const float* range = b.range.data();
#if defined(__x86_64__)
  switch (kernels::active_path()) {
    case kernels::Path::Avx512:
      return codes_avx512<K, PerDim>(q, codes, lo, range, qn, out);
    case kernels::Path::Avx2:
      return codes_avx2<K, PerDim>(q, codes, lo, range, qn, out);
    default:
      break;
  }
#endif
  codes_generic<K, PerDim>(q, codes, lo, range, qn, out);
}

template <bool PerDim>
void codes_by_type(QZ_DistanceType type, const float* q, const Blocked<uint8_t>& codes,
                   const Sq8Bounds& b, float qn, float* out) noexcept {
  switch (type) {
    case QZ_DISTANCE_EUCLIDEAN:
      return codes_dispatch<kEuc, PerDim>(q, codes, b, qn, out);
    case QZ_DISTANCE_COSINE:
      return codes_dispatch<kCos, PerDim>(q, codes, b, qn, out);
    case QZ_DISTANCE_DOT_PRODUCT:
      return codes_dispatch<kDot, PerDim>(q, codes, b, qn, out);
    case QZ_DISTANCE_MANHATTAN:
      return codes_dispatch<kMan, PerDim>(q, codes, b, qn, out);
    case QZ_DISTANCE_HAMMING:
      return codes_dispatch<kHam, PerDim>(q, codes, b, qn, out);
  }
}

void fill_failed(float* out, size_t n) noexcept {
  for (size_t i = 0; i < n; ++i) out[i] = -1.0f;  // what distance() gives for an unknown type
}

}  // namespace

void score_blocked(QZ_DistanceType type, const float* q, const Blocked<float>& rows,
                   float* out) noexcept {
  if (rows.size() == 0) return;
  const size_t dim = rows.width();
  switch (type) {
    case QZ_DISTANCE_EUCLIDEAN:
      return floats_dispatch<kEuc>(q, rows, 0.0f, out);
    case QZ_DISTANCE_COSINE:
      return floats_dispatch<kCos>(q, rows, query_norm_sq(q, dim), out);
    case QZ_DISTANCE_DOT_PRODUCT:
      return floats_dispatch<kDot>(q, rows, 0.0f, out);
    case QZ_DISTANCE_MANHATTAN:
      return floats_dispatch<kMan>(q, rows, 0.0f, out);
    case QZ_DISTANCE_HAMMING:
      return floats_dispatch<kHam>(q, rows, 0.0f, out);
  }
  fill_failed(out, rows.padded());
}

void l2sq_blocked(const float* q, const Blocked<float>& rows, float* out) noexcept {
  if (rows.size() == 0) return;
  floats_dispatch<kL2sq>(q, rows, 0.0f, out);
}

size_t nearest_l2sq_blocked(const float* q, const Blocked<float>& rows, size_t n, bool finite_only,
                            float* scratch) noexcept {
#if defined(__x86_64__)
  if (kernels::active_path() == kernels::Path::Avx512 && rows.size() > 0)
    return nearest_avx512(q, rows, n, finite_only, scratch);
#endif
  l2sq_blocked(q, rows, scratch);
  size_t best = finite_only ? SIZE_MAX : 0;
  float best_d = finite_only ? INFINITY : (n ? scratch[0] : 0.0f);
  for (size_t c = finite_only ? 0 : 1; c < n; ++c)
    if (scratch[c] < best_d) {
      best_d = scratch[c];
      best = c;
    }
  return best;
}

PickNorms pick_norms(const float* cent_rows, size_t nlist, size_t dim) {
  PickNorms p;
  p.sq.assign((nlist + kLanes - 1) / kLanes * kLanes, 0.0f);
  p.bounded = true;
  double most = 0.0;
  for (size_t c = 0; c < nlist; ++c) {
    double s = 0.0;
    for (size_t d = 0; d < dim; ++d) {
      const float v = cent_rows[c * dim + d];
      if (!(std::fabs(v) <= 0x1p40f)) p.bounded = false;
      s += static_cast<double>(v) * v;
    }
    p.sq[c] = static_cast<float>(s);
    most = std::max(most, s);
  }
  p.max = std::sqrt(most) * (1.0 + 0x1p-40);
  return p;
}

size_t nearest_rows_scratch(const Blocked<float>& cents) noexcept {
  return (kPickRows + 1) * cents.padded() + cents.width() * kPickRows;
}

bool nearest_l2sq_rows(const float* rows, size_t n, const Blocked<float>& cents, size_t nlist,
                       const float* cent_rows, const PickNorms& norms, uint32_t* out,
                       float* scratch) noexcept {
#if defined(__x86_64__)
  // Past 2^16 dimensions the rounding bounds above would need more room than the margin has.
  if (kernels::active_path() == kernels::Path::Avx512 && norms.bounded && nlist > 0 &&
      cents.size() >= nlist && norms.sq.size() >= cents.padded() && cents.width() <= (1u << 16)) {
    nearest_rows512(rows, n, cents, nlist, cent_rows, norms, out, scratch);
    return true;
  }
#endif
  (void)rows, (void)n, (void)cents, (void)nlist, (void)cent_rows, (void)norms, (void)out,
      (void)scratch;
  return false;
}

void score_sq8_blocked(QZ_DistanceType type, const float* q, const Blocked<uint8_t>& codes,
                       const Sq8Bounds& bounds, float* out) noexcept {
  if (codes.size() == 0) return;
  if (!qz::valid_distance(type) || bounds.lo.empty() || bounds.range.empty()) {
    fill_failed(out, codes.padded());
    return;
  }
  const float qn = type == QZ_DISTANCE_COSINE ? query_norm_sq(q, codes.width()) : 0.0f;
  if (bounds.per_dim)
    codes_by_type<true>(type, q, codes, bounds, qn, out);
  else
    codes_by_type<false>(type, q, codes, bounds, qn, out);
}

}  // namespace qz::ivf
