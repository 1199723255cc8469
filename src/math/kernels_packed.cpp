// Many queries against many rows, bit-exact: the packed-query kernels of kernels.hpp.
//
// A group holds sixteen queries dimension-major (lane l of row i is dimension i of query l), so
// a row's float i, broadcast, meets all sixteen queries' dimension i in one instruction. A tile
// scores several rows against one group, so every group vector loaded serves all the tile's
// rows; each (row, lane) pair has its own accumulator adding its terms in index order, as the
// plain loop does. Rows are scored in chunks small enough to stay in the first-level cache while
// every group passes over them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/cpu.h"
#include "core/enum_arg.hpp"
#include "math/kernels.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#define QZ_X86 1
#endif

namespace qz::kernels {
namespace {

constexpr size_t kLanes = kQueryLanes;

// A sixth score beside the five distance types, reached only through score_packed_squared: the
// Euclidean sum before its square root. It shares every kernel body with Euclidean.
constexpr auto kSquaredEuclidean = static_cast<QZ_DistanceType>(5);
template <QZ_DistanceType T>
constexpr bool kSumsSquares = T == QZ_DISTANCE_EUCLIDEAN || T == kSquaredEuclidean;

size_t group_floats(size_t dim) noexcept { return (dim + 1) * kLanes; }

// Rows per chunk: the chunk is read once per group, so it should stay in a 32 KiB share of the
// first-level cache; a whole number of tiles, at most 64 rows.
size_t chunk_rows(size_t dim, size_t tile) noexcept {
  size_t rows = dim ? (size_t{32} << 10) / (dim * sizeof(float)) : 64;
  rows = std::min<size_t>(64, rows) / tile * tile;
  return std::max(rows, tile);
}

// The closing step of a lane, as the pair kernels end: acc is the sum (Hamming: the count), qn and
// rn the squared norms of query and row (cosine only).
template <QZ_DistanceType T>
inline float close_lane(float acc, float qn, float rn) noexcept {
  if constexpr (T == QZ_DISTANCE_EUCLIDEAN) {
    return std::sqrt(acc);
  } else if constexpr (T == QZ_DISTANCE_COSINE) {
    float na = std::sqrt(qn), nb = std::sqrt(rn);
    if (na == 0.0f || nb == 0.0f) return 1.0f;
    return 1.0f - acc / (nb * na);
  } else if constexpr (T == QZ_DISTANCE_DOT_PRODUCT) {
    return -acc;
  } else {
    return acc;  // squared Euclidean, Manhattan, and Hamming's count already converted
  }
}

template <QZ_DistanceType T>
void packed_scalar(const float* packed, size_t nq, size_t dim, const float* rows, size_t stride,
                   size_t n, float* out, size_t out_stride) noexcept {
  const size_t groups = (nq + kLanes - 1) / kLanes;
  for (size_t j = 0; j < n; ++j) {
    const float* r = rows + j * stride;
    float rn = 0.0f;
    if constexpr (T == QZ_DISTANCE_COSINE)
      for (size_t i = 0; i < dim; ++i) rn += r[i] * r[i];
    for (size_t g = 0; g < groups; ++g) {
      const float* p = packed + g * group_floats(dim);
      // One accumulator per lane; the lane loop runs across independent sums, so a compiler that
      // vectorises it keeps every sum's order.
      float acc[kLanes] = {};
      uint32_t cnt[kLanes] = {};
      for (size_t i = 0; i < dim; ++i) {
        const float x = r[i];
        const float* qi = p + i * kLanes;
        for (size_t l = 0; l < kLanes; ++l) {
          if constexpr (kSumsSquares<T>) {
            float d = qi[l] - x;
            acc[l] += d * d;
          } else if constexpr (T == QZ_DISTANCE_COSINE || T == QZ_DISTANCE_DOT_PRODUCT) {
            acc[l] += qi[l] * x;
          } else if constexpr (T == QZ_DISTANCE_MANHATTAN) {
            acc[l] += std::fabs(qi[l] - x);
          } else {
            cnt[l] += (qi[l] > 0.0f) != (x > 0.0f);
          }
        }
      }
      const size_t lanes = std::min(kLanes, nq - g * kLanes);
      float* o = out + j * out_stride + g * kLanes;
      for (size_t l = 0; l < lanes; ++l) {
        const float a = T == QZ_DISTANCE_HAMMING ? static_cast<float>(cnt[l]) : acc[l];
        o[l] = close_lane<T>(a, p[dim * kLanes + l], rn);
      }
    }
  }
}

#ifdef QZ_X86

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#define QZ_TARGET_AVX2 __attribute__((target("avx2")))
#define QZ_TARGET_AVX2_FMA __attribute__((target("avx2,fma")))
#define QZ_TARGET_AVX512 __attribute__((target("avx512f")))

// A squared term costs three operations: the difference, its square and the sum. Where adds and
// multiplies run on separate units (AMD's cores; AVX2 on Intel's newer ones), subtractions and
// sums would queue on the adders while the multipliers idle, so every other difference is taken
// on the multiply-add units as x * 1 - q: the product is x exactly, so its one rounding is the
// subtraction's, and (-d)^2 == d^2 bit for bit.

// R rows (row[0..R), of which the first `valid` are real) against G consecutive groups from p,
// gf floats apart; the last group's lanes in use are `lanes`, the others are full. With kNorms
// the rows' squared norms are summed too (cosine, first group of a chunk) and written to
// rn[0..R); otherwise rn holds them. Row r's scores for group h go to out + r * out_stride + 16h.
// A broadcast row float serves all G groups.
template <QZ_DistanceType T, int R, int G, bool kNorms>
QZ_TARGET_AVX512 void tile_avx512(const float* p, size_t gf, size_t dim, const float* const* row,
                                  float* rn, __mmask16 lanes, size_t valid, float* out,
                                  size_t out_stride) noexcept {
  __m512 acc[R][G], acc2[R];
  __m512i cnt[R][G];
  for (int r = 0; r < R; ++r) {
    acc2[r] = _mm512_setzero_ps();
    for (int h = 0; h < G; ++h) {
      acc[r][h] = _mm512_setzero_ps();
      cnt[r][h] = _mm512_setzero_si512();
    }
  }
  const __m512 zero = _mm512_setzero_ps();
  const __m512i one = _mm512_set1_epi32(1);
  const __m512i abs_mask = _mm512_set1_epi32(0x7FFFFFFF);
  [[maybe_unused]] const __m512 one_f = _mm512_set1_ps(1.0f);
  for (size_t i = 0; i < dim; ++i) {
    __m512 qv[G];
    __mmask16 qpos[G];
    for (int h = 0; h < G; ++h) {
      qv[h] = _mm512_loadu_ps(p + h * gf + i * kLanes);
      qpos[h] = 0;
      if constexpr (T == QZ_DISTANCE_HAMMING) qpos[h] = _mm512_cmp_ps_mask(qv[h], zero, _CMP_GT_OQ);
    }
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      const __m512 rb = _mm512_set1_ps(row[r][i]);
      [[maybe_unused]] __mmask16 rpos = 0;
      if constexpr (T == QZ_DISTANCE_HAMMING) rpos = _mm512_cmp_ps_mask(rb, zero, _CMP_GT_OQ);
      if constexpr (T == QZ_DISTANCE_COSINE && kNorms)
        acc2[r] = _mm512_add_ps(acc2[r], _mm512_mul_ps(rb, rb));
#pragma GCC unroll 4
      for (int h = 0; h < G; ++h) {
        if constexpr (kSumsSquares<T>) {
          // Every other difference on the multiply-add units (see above).
          const __m512 d =
              (r + h) & 1 ? _mm512_fmsub_ps(rb, one_f, qv[h]) : _mm512_sub_ps(qv[h], rb);
          acc[r][h] = _mm512_add_ps(acc[r][h], _mm512_mul_ps(d, d));
        } else if constexpr (T == QZ_DISTANCE_COSINE || T == QZ_DISTANCE_DOT_PRODUCT) {
          acc[r][h] = _mm512_add_ps(acc[r][h], _mm512_mul_ps(qv[h], rb));
        } else if constexpr (T == QZ_DISTANCE_MANHATTAN) {
          const __m512i d = _mm512_castps_si512(_mm512_sub_ps(qv[h], rb));
          acc[r][h] = _mm512_add_ps(acc[r][h], _mm512_castsi512_ps(_mm512_and_si512(d, abs_mask)));
        } else {
          cnt[r][h] = _mm512_mask_add_epi32(cnt[r][h], qpos[h] ^ rpos, cnt[r][h], one);
        }
      }
    }
  }
  if constexpr (T == QZ_DISTANCE_COSINE && kNorms)
    for (int r = 0; r < R; ++r) rn[r] = _mm512_cvtss_f32(acc2[r]);  // every lane holds it
  for (int h = 0; h < G; ++h) {
    [[maybe_unused]] __m512 na = zero;
    if constexpr (T == QZ_DISTANCE_COSINE)
      na = _mm512_sqrt_ps(_mm512_loadu_ps(p + h * gf + dim * kLanes));
    const __mmask16 store = h == G - 1 ? lanes : static_cast<__mmask16>(0xFFFF);
    for (int r = 0; r < R; ++r) {
      if (static_cast<size_t>(r) >= valid) break;
      __m512 s;
      if constexpr (T == QZ_DISTANCE_EUCLIDEAN) {
        s = _mm512_sqrt_ps(acc[r][h]);
      } else if constexpr (T == kSquaredEuclidean) {
        s = acc[r][h];
      } else if constexpr (T == QZ_DISTANCE_COSINE) {
        const __m512 nb = _mm512_set1_ps(std::sqrt(rn[r]));
        s = _mm512_sub_ps(one_f, _mm512_div_ps(acc[r][h], _mm512_mul_ps(nb, na)));
        const __mmask16 degenerate =
            _mm512_cmp_ps_mask(na, zero, _CMP_EQ_OQ) | _mm512_cmp_ps_mask(nb, zero, _CMP_EQ_OQ);
        s = _mm512_mask_blend_ps(degenerate, s, one_f);
      } else if constexpr (T == QZ_DISTANCE_DOT_PRODUCT) {
        s = _mm512_castsi512_ps(
            _mm512_xor_si512(_mm512_castps_si512(acc[r][h]), _mm512_set1_epi32(INT32_MIN)));
      } else if constexpr (T == QZ_DISTANCE_MANHATTAN) {
        s = acc[r][h];
      } else {
        s = _mm512_cvtepi32_ps(cnt[r][h]);
      }
      _mm512_mask_storeu_ps(out + r * out_stride + h * kLanes, store, s);
    }
  }
}

// AVX2: a group is two 8-lane halves. kFma takes the second half's differences on the
// multiply-add units (a CPU with AVX2 may lack FMA; -ffp-contract=off keeps the compiler from
// using FMA for anything else, so the other instantiation runs without it).
template <QZ_DistanceType T, int R, bool kNorms, bool kFma>
QZ_TARGET_AVX2_FMA void tile_avx2(const float* p, size_t dim, const float* const* row, float* rn,
                                  size_t lanes, size_t valid, float* out,
                                  size_t out_stride) noexcept {
  __m256 acc[R][2], acc2[R];
  __m256i cnt[R][2];
  for (int r = 0; r < R; ++r) {
    acc[r][0] = acc[r][1] = acc2[r] = _mm256_setzero_ps();
    cnt[r][0] = cnt[r][1] = _mm256_setzero_si256();
  }
  const __m256 zero = _mm256_setzero_ps();
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  const __m256 one_f = _mm256_set1_ps(1.0f);
  for (size_t i = 0; i < dim; ++i) {
    const __m256 q0 = _mm256_loadu_ps(p + i * kLanes), q1 = _mm256_loadu_ps(p + i * kLanes + 8);
    __m256 qp0 = zero, qp1 = zero;
    if constexpr (T == QZ_DISTANCE_HAMMING) {
      qp0 = _mm256_cmp_ps(q0, zero, _CMP_GT_OQ);
      qp1 = _mm256_cmp_ps(q1, zero, _CMP_GT_OQ);
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m256 rb = _mm256_broadcast_ss(row[r] + i);
      if constexpr (kSumsSquares<T>) {
        const __m256 d0 = _mm256_sub_ps(q0, rb);
        const __m256 d1 = kFma ? _mm256_fmsub_ps(rb, one_f, q1) : _mm256_sub_ps(q1, rb);
        acc[r][0] = _mm256_add_ps(acc[r][0], _mm256_mul_ps(d0, d0));
        acc[r][1] = _mm256_add_ps(acc[r][1], _mm256_mul_ps(d1, d1));
      } else if constexpr (T == QZ_DISTANCE_COSINE || T == QZ_DISTANCE_DOT_PRODUCT) {
        acc[r][0] = _mm256_add_ps(acc[r][0], _mm256_mul_ps(q0, rb));
        acc[r][1] = _mm256_add_ps(acc[r][1], _mm256_mul_ps(q1, rb));
        if constexpr (T == QZ_DISTANCE_COSINE && kNorms)
          acc2[r] = _mm256_add_ps(acc2[r], _mm256_mul_ps(rb, rb));
      } else if constexpr (T == QZ_DISTANCE_MANHATTAN) {
        acc[r][0] = _mm256_add_ps(acc[r][0], _mm256_and_ps(_mm256_sub_ps(q0, rb), abs_mask));
        acc[r][1] = _mm256_add_ps(acc[r][1], _mm256_and_ps(_mm256_sub_ps(q1, rb), abs_mask));
      } else {
        const __m256 rp = _mm256_cmp_ps(rb, zero, _CMP_GT_OQ);
        cnt[r][0] = _mm256_sub_epi32(cnt[r][0], _mm256_castps_si256(_mm256_xor_ps(qp0, rp)));
        cnt[r][1] = _mm256_sub_epi32(cnt[r][1], _mm256_castps_si256(_mm256_xor_ps(qp1, rp)));
      }
    }
  }
  if constexpr (T == QZ_DISTANCE_COSINE && kNorms)
    for (int r = 0; r < R; ++r) rn[r] = _mm256_cvtss_f32(acc2[r]);
  __m256 na[2] = {zero, zero};
  if constexpr (T == QZ_DISTANCE_COSINE) {
    na[0] = _mm256_sqrt_ps(_mm256_loadu_ps(p + dim * kLanes));
    na[1] = _mm256_sqrt_ps(_mm256_loadu_ps(p + dim * kLanes + 8));
  }
  for (int r = 0; r < R; ++r) {
    if (static_cast<size_t>(r) >= valid) break;
    alignas(32) float s[kLanes];
    for (int h = 0; h < 2; ++h) {
      __m256 v;
      if constexpr (T == QZ_DISTANCE_EUCLIDEAN) {
        v = _mm256_sqrt_ps(acc[r][h]);
      } else if constexpr (T == kSquaredEuclidean) {
        v = acc[r][h];
      } else if constexpr (T == QZ_DISTANCE_COSINE) {
        const __m256 nb = _mm256_set1_ps(std::sqrt(rn[r]));
        v = _mm256_sub_ps(one_f, _mm256_div_ps(acc[r][h], _mm256_mul_ps(nb, na[h])));
        const __m256 degenerate = _mm256_or_ps(_mm256_cmp_ps(na[h], zero, _CMP_EQ_OQ),
                                               _mm256_cmp_ps(nb, zero, _CMP_EQ_OQ));
        v = _mm256_blendv_ps(v, one_f, degenerate);
      } else if constexpr (T == QZ_DISTANCE_DOT_PRODUCT) {
        v = _mm256_xor_ps(acc[r][h], _mm256_castsi256_ps(_mm256_set1_epi32(INT32_MIN)));
      } else if constexpr (T == QZ_DISTANCE_MANHATTAN) {
        v = acc[r][h];
      } else {
        v = _mm256_cvtepi32_ps(cnt[r][h]);
      }
      _mm256_store_ps(s + 8 * h, v);
    }
    std::memcpy(out + r * out_stride, s, lanes * sizeof(float));
  }
}

// The chunk and tile loops, shared by both SIMD widths: tile(p, width, row, rn, first, lanes,
// valid, o) scores R rows against `width` groups (G, or 1 for the odd one out at the end).
template <int R, int G, class Tile>
inline void run_tiles(Tile tile, const float* packed, size_t nq, size_t dim, const float* rows,
                      size_t stride, size_t n, float* out, size_t out_stride) noexcept {
  const size_t groups = (nq + kLanes - 1) / kLanes;
  const size_t gf = group_floats(dim);
  const size_t last_lanes = nq - (groups - 1) * kLanes;
  const size_t chunk = chunk_rows(dim, R);
  float rn[64];  // the chunk's squared row norms (cosine)
  for (size_t j0 = 0; j0 < n; j0 += chunk) {
    const size_t m = std::min(chunk, n - j0);
    for (size_t g = 0; g < groups;) {
      const int width = g + G <= groups ? G : 1;
      const size_t lanes = g + width == groups ? last_lanes : kLanes;
      for (size_t j = 0; j < m; j += R) {
        const size_t valid = std::min<size_t>(R, m - j);
        const float* row[R];
        for (int t = 0; t < R; ++t)
          row[t] = rows + (j0 + j + std::min<size_t>(static_cast<size_t>(t), valid - 1)) * stride;
        tile(packed + g * gf, width, row, rn + j, g == 0, lanes, valid,
             out + (j0 + j) * out_stride + g * kLanes);
      }
      g += static_cast<size_t>(width);
    }
  }
}

template <QZ_DistanceType T, int R, int G>
void packed_avx512(const float* packed, size_t nq, size_t dim, const float* rows, size_t stride,
                   size_t n, float* out, size_t out_stride) noexcept {
  const size_t gf = group_floats(dim);
  auto tile = [&](const float* p, int width, const float* const* row, float* rn, bool first,
                  size_t lanes, size_t valid, float* o) {
    const auto mask = static_cast<__mmask16>((1u << lanes) - 1u);
    if (T == QZ_DISTANCE_COSINE && first) {
      if (width == G)
        tile_avx512<T, R, G, true>(p, gf, dim, row, rn, mask, valid, o, out_stride);
      else
        tile_avx512<T, R, 1, true>(p, gf, dim, row, rn, mask, valid, o, out_stride);
    } else if (width == G) {
      tile_avx512<T, R, G, false>(p, gf, dim, row, rn, mask, valid, o, out_stride);
    } else {
      tile_avx512<T, R, 1, false>(p, gf, dim, row, rn, mask, valid, o, out_stride);
    }
  };
  run_tiles<R, G>(tile, packed, nq, dim, rows, stride, n, out, out_stride);
}

template <QZ_DistanceType T, bool kFma>
void packed_avx2(const float* packed, size_t nq, size_t dim, const float* rows, size_t stride,
                 size_t n, float* out, size_t out_stride) noexcept {
  constexpr int R = 4;
  auto tile = [&](const float* p, int, const float* const* row, float* rn, bool first, size_t lanes,
                  size_t valid, float* o) {
    if (T == QZ_DISTANCE_COSINE && first)
      tile_avx2<T, R, true, kFma>(p, dim, row, rn, lanes, valid, o, out_stride);
    else
      tile_avx2<T, R, false, kFma>(p, dim, row, rn, lanes, valid, o, out_stride);
  };
  run_tiles<R, 1>(tile, packed, nq, dim, rows, stride, n, out, out_stride);
}

QZ_TARGET_AVX512 size_t select_below_avx512(const float* values, const float* limits, size_t n,
                                            size_t* at) noexcept {
  size_t c = 0, i = 0;
  for (; i + 16 <= n; i += 16) {
    unsigned m =
        _mm512_cmp_ps_mask(_mm512_loadu_ps(values + i), _mm512_loadu_ps(limits + i), _CMP_NGE_UQ);
    for (; m; m &= m - 1) at[c++] = i + static_cast<size_t>(__builtin_ctz(m));
  }
  for (; i < n; ++i)
    if (!(values[i] >= limits[i])) at[c++] = i;
  return c;
}

QZ_TARGET_AVX2 size_t select_below_avx2(const float* values, const float* limits, size_t n,
                                        size_t* at) noexcept {
  size_t c = 0, i = 0;
  for (; i + 8 <= n; i += 8) {
    unsigned m = static_cast<unsigned>(_mm256_movemask_ps(
        _mm256_cmp_ps(_mm256_loadu_ps(values + i), _mm256_loadu_ps(limits + i), _CMP_NGE_UQ)));
    for (; m; m &= m - 1) at[c++] = i + static_cast<size_t>(__builtin_ctz(m));
  }
  for (; i < n; ++i)
    if (!(values[i] >= limits[i])) at[c++] = i;
  return c;
}

// pack_queries' group by 16 x 16 transposes in registers: each query's next 16 floats are one
// load (masked past the dimension, so nothing beyond a query is read), and each packed row one
// store. The norms add the stored rows in index order, one lane per query, as the scalar form.
QZ_TARGET_AVX512 void pack_group_avx512(const float* first, size_t stride, size_t lanes, size_t dim,
                                        float* p) noexcept {
  __m512 norm = _mm512_setzero_ps();
  for (size_t i0 = 0; i0 < dim; i0 += 16) {
    const size_t width = std::min<size_t>(16, dim - i0);
    const auto mask = static_cast<__mmask16>((1u << width) - 1u);
    __m512 r[16], t[16];
    for (size_t l = 0; l < 16; ++l)
      r[l] = l < lanes ? _mm512_maskz_loadu_ps(mask, first + l * stride + i0) : _mm512_setzero_ps();
    // Pairs of queries interleaved by float, then by float pair: u[4m + c] holds, in 128-bit
    // lane L, dimension 4L + c of queries 4m .. 4m + 3.
    for (int k = 0; k < 8; ++k) {
      t[2 * k] = _mm512_unpacklo_ps(r[2 * k], r[2 * k + 1]);
      t[2 * k + 1] = _mm512_unpackhi_ps(r[2 * k], r[2 * k + 1]);
    }
    for (int m = 0; m < 4; ++m) {
      const __m512d a = _mm512_castps_pd(t[4 * m]), b = _mm512_castps_pd(t[4 * m + 1]);
      const __m512d c = _mm512_castps_pd(t[4 * m + 2]), d = _mm512_castps_pd(t[4 * m + 3]);
      r[4 * m] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, c));
      r[4 * m + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, c));
      r[4 * m + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(b, d));
      r[4 * m + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(b, d));
    }
    // Then the 128-bit lanes: dimension 4L + c gathers lane L of u[c], u[4 + c], u[8 + c],
    // u[12 + c].
    for (int c = 0; c < 4; ++c) {
      const __m512 lo01 = _mm512_shuffle_f32x4(r[c], r[4 + c], 0x44);
      const __m512 hi01 = _mm512_shuffle_f32x4(r[c], r[4 + c], 0xEE);
      const __m512 lo23 = _mm512_shuffle_f32x4(r[8 + c], r[12 + c], 0x44);
      const __m512 hi23 = _mm512_shuffle_f32x4(r[8 + c], r[12 + c], 0xEE);
      t[c] = _mm512_shuffle_f32x4(lo01, lo23, 0x88);
      t[4 + c] = _mm512_shuffle_f32x4(lo01, lo23, 0xDD);
      t[8 + c] = _mm512_shuffle_f32x4(hi01, hi23, 0x88);
      t[12 + c] = _mm512_shuffle_f32x4(hi01, hi23, 0xDD);
    }
    for (size_t j = 0; j < width; ++j) {
      _mm512_storeu_ps(p + (i0 + j) * kLanes, t[j]);
      norm = _mm512_add_ps(norm, _mm512_mul_ps(t[j], t[j]));
    }
  }
  _mm512_storeu_ps(p + dim * kLanes, norm);
}

// The same with 8 x 8 transposes, one per half of the group.
QZ_TARGET_AVX2 void pack_group_avx2(const float* first, size_t stride, size_t lanes, size_t dim,
                                    float* p) noexcept {
  for (size_t half = 0; half < 2; ++half) {
    const size_t here = lanes > half * 8 ? std::min<size_t>(8, lanes - half * 8) : 0;
    const float* src = here ? first + half * 8 * stride : first;
    float* out = p + half * 8;
    __m256 norm = _mm256_setzero_ps();
    for (size_t i0 = 0; i0 < dim; i0 += 8) {
      const size_t width = std::min<size_t>(8, dim - i0);
      const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(width)),
                                              _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
      __m256 r[8], t[8];
      for (size_t l = 0; l < 8; ++l)
        r[l] = l < here ? _mm256_maskload_ps(src + l * stride + i0, mask) : _mm256_setzero_ps();
      for (int k = 0; k < 4; ++k) {
        t[2 * k] = _mm256_unpacklo_ps(r[2 * k], r[2 * k + 1]);
        t[2 * k + 1] = _mm256_unpackhi_ps(r[2 * k], r[2 * k + 1]);
      }
      // u[4m + c] holds, in 128-bit lane L, dimension 4L + c of queries 4m .. 4m + 3.
      for (int m = 0; m < 2; ++m) {
        const __m256d a = _mm256_castps_pd(t[4 * m]), b = _mm256_castps_pd(t[4 * m + 1]);
        const __m256d c = _mm256_castps_pd(t[4 * m + 2]), d = _mm256_castps_pd(t[4 * m + 3]);
        r[4 * m] = _mm256_castpd_ps(_mm256_unpacklo_pd(a, c));
        r[4 * m + 1] = _mm256_castpd_ps(_mm256_unpackhi_pd(a, c));
        r[4 * m + 2] = _mm256_castpd_ps(_mm256_unpacklo_pd(b, d));
        r[4 * m + 3] = _mm256_castpd_ps(_mm256_unpackhi_pd(b, d));
      }
      for (int c = 0; c < 4; ++c) {
        t[c] = _mm256_permute2f128_ps(r[c], r[4 + c], 0x20);
        t[4 + c] = _mm256_permute2f128_ps(r[c], r[4 + c], 0x31);
      }
      for (size_t j = 0; j < width; ++j) {
        _mm256_storeu_ps(out + (i0 + j) * kLanes, t[j]);
        norm = _mm256_add_ps(norm, _mm256_mul_ps(t[j], t[j]));
      }
    }
    _mm256_storeu_ps(out + dim * kLanes, norm);
  }
}

#pragma GCC diagnostic pop
#endif  // QZ_X86

size_t select_below_scalar(const float* values, const float* limits, size_t n,
                           size_t* at) noexcept {
  size_t c = 0;
  for (size_t i = 0; i < n; ++i)
    if (!(values[i] >= limits[i])) at[c++] = i;
  return c;
}

using PackedFn = void (*)(const float*, size_t, size_t, const float*, size_t, size_t, float*,
                          size_t) noexcept;

// Indexed by type; entry 5 is the squared Euclidean sum.
const PackedFn kPackedScalar[6] = {
    packed_scalar<QZ_DISTANCE_EUCLIDEAN>,   packed_scalar<QZ_DISTANCE_COSINE>,
    packed_scalar<QZ_DISTANCE_DOT_PRODUCT>, packed_scalar<QZ_DISTANCE_MANHATTAN>,
    packed_scalar<QZ_DISTANCE_HAMMING>,     packed_scalar<kSquaredEuclidean>};
#ifdef QZ_X86
// Only the squared sums use FMA: the other types share the tables' entries.
const PackedFn kPackedAvx2[6] = {
    packed_avx2<QZ_DISTANCE_EUCLIDEAN, false>,   packed_avx2<QZ_DISTANCE_COSINE, false>,
    packed_avx2<QZ_DISTANCE_DOT_PRODUCT, false>, packed_avx2<QZ_DISTANCE_MANHATTAN, false>,
    packed_avx2<QZ_DISTANCE_HAMMING, false>,     packed_avx2<kSquaredEuclidean, false>};
const PackedFn kPackedAvx2Fma[6] = {
    packed_avx2<QZ_DISTANCE_EUCLIDEAN, true>,    packed_avx2<QZ_DISTANCE_COSINE, false>,
    packed_avx2<QZ_DISTANCE_DOT_PRODUCT, false>, packed_avx2<QZ_DISTANCE_MANHATTAN, false>,
    packed_avx2<QZ_DISTANCE_HAMMING, false>,     packed_avx2<kSquaredEuclidean, true>};
// Eight rows against two groups (32 queries) per tile: 16 accumulators, and each broadcast row
// float serves both groups.
constexpr int kR = 8, kG = 2;
const PackedFn kPackedAvx512[6] = {
    packed_avx512<QZ_DISTANCE_EUCLIDEAN, kR, kG>,   packed_avx512<QZ_DISTANCE_COSINE, kR, kG>,
    packed_avx512<QZ_DISTANCE_DOT_PRODUCT, kR, kG>, packed_avx512<QZ_DISTANCE_MANHATTAN, kR, kG>,
    packed_avx512<QZ_DISTANCE_HAMMING, kR, kG>,     packed_avx512<kSquaredEuclidean, kR, kG>};
#endif

// One group of pack_queries: `lanes` queries from `first`, `stride` floats apart.
void pack_group_scalar(const float* first, size_t stride, size_t lanes, size_t dim,
                       float* p) noexcept {
  for (size_t i = 0; i < dim; ++i) {
    float* pi = p + i * kLanes;
    for (size_t l = 0; l < lanes; ++l) pi[l] = first[l * stride + i];
    for (size_t l = lanes; l < kLanes; ++l) pi[l] = 0.0f;
  }
  // Each lane's squared norm in index order, as cosine() sums it.
  float norm[kLanes] = {};
  for (size_t i = 0; i < dim; ++i) {
    const float* pi = p + i * kLanes;
    for (size_t l = 0; l < kLanes; ++l) norm[l] += pi[l] * pi[l];
  }
  std::memcpy(p + dim * kLanes, norm, sizeof norm);
}

// The table of the path in use.
const PackedFn* packed_kernels() noexcept {
#ifdef QZ_X86
  switch (active_path()) {
    case Path::Avx512:
      return kPackedAvx512;
    case Path::Avx2:
      return cpu_has_feature(QZ_CPU_FEATURE_FMA) ? kPackedAvx2Fma : kPackedAvx2;
    case Path::Scalar:
      break;
  }
#endif
  return kPackedScalar;
}

}  // namespace

void pack_queries(const float* queries, size_t stride, size_t nq, size_t dim,
                  float* packed) noexcept {
  const size_t groups = (nq + kLanes - 1) / kLanes;
  [[maybe_unused]] const Path path = active_path();
  for (size_t g = 0; g < groups; ++g) {
    float* p = packed + g * group_floats(dim);
    const float* first = queries + g * kLanes * stride;
    const size_t lanes = std::min(kLanes, nq - g * kLanes);
#ifdef QZ_X86
    if (path == Path::Avx512) {
      pack_group_avx512(first, stride, lanes, dim, p);
      continue;
    }
    if (path == Path::Avx2) {
      pack_group_avx2(first, stride, lanes, dim, p);
      continue;
    }
#endif
    pack_group_scalar(first, stride, lanes, dim, p);
  }
}

void score_packed(QZ_DistanceType type, const float* packed, size_t nq, size_t dim,
                  const float* rows, size_t stride, size_t n, float* out,
                  size_t out_stride) noexcept {
  if (!qz::valid_distance(type)) {
    for (size_t j = 0; j < n; ++j)
      for (size_t q = 0; q < nq; ++q) out[j * out_stride + q] = kScoreFailed;
    return;
  }
  if (nq == 0 || n == 0) return;
  packed_kernels()[type](packed, nq, dim, rows, stride, n, out, out_stride);
}

void score_packed_squared(const float* packed, size_t nq, size_t dim, const float* rows,
                          size_t stride, size_t n, float* out, size_t out_stride) noexcept {
  if (nq == 0 || n == 0) return;
  packed_kernels()[kSquaredEuclidean](packed, nq, dim, rows, stride, n, out, out_stride);
}

size_t select_below(const float* values, const float* limits, size_t n, size_t* at) noexcept {
#ifdef QZ_X86
  switch (active_path()) {
    case Path::Avx512:
      return select_below_avx512(values, limits, n, at);
    case Path::Avx2:
      return select_below_avx2(values, limits, n, at);
    case Path::Scalar:
      break;
  }
#endif
  return select_below_scalar(values, limits, n, at);
}

}  // namespace qz::kernels
