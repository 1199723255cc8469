#include "math/kernels.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "core/cpu.h"
#include "core/enum_arg.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#define QZ_X86 1
#endif

namespace qz::kernels {

// ---------------------------------------------------------------------------------------------
// Ordered single-pair kernels. One accumulator, terms in index order; the 4-way unroll only
// saves loop overhead, it does not reassociate.

float euclidean(const float* a, const float* b, size_t dim) noexcept {
  return std::sqrt(euclidean_squared(a, b, dim));
}

float euclidean_squared(const float* a, const float* b, size_t dim) noexcept {
  float s = 0.0f;
  size_t i = 0;
  for (; i + 4 <= dim; i += 4) {
    float d0 = a[i] - b[i], d1 = a[i + 1] - b[i + 1], d2 = a[i + 2] - b[i + 2],
          d3 = a[i + 3] - b[i + 3];
    s += d0 * d0;
    s += d1 * d1;
    s += d2 * d2;
    s += d3 * d3;
  }
  for (; i < dim; ++i) {
    float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

float cosine(const float* a, const float* b, size_t dim) noexcept {
  // Three independent sums in one pass: each accumulator still sees its terms in index order.
  float dot = 0.0f, sa = 0.0f, sb = 0.0f;
  for (size_t i = 0; i < dim; ++i) {
    dot += a[i] * b[i];
    sa += a[i] * a[i];
    sb += b[i] * b[i];
  }
  float na = std::sqrt(sa), nb = std::sqrt(sb);
  if (na == 0.0f || nb == 0.0f) return 1.0f;
  return 1.0f - dot / (nb * na);
}

float dot_product(const float* a, const float* b, size_t dim) noexcept {
  float s = 0.0f;
  size_t i = 0;
  for (; i + 4 <= dim; i += 4) {
    s += a[i] * b[i];
    s += a[i + 1] * b[i + 1];
    s += a[i + 2] * b[i + 2];
    s += a[i + 3] * b[i + 3];
  }
  for (; i < dim; ++i) s += a[i] * b[i];
  return -s;
}

float manhattan(const float* a, const float* b, size_t dim) noexcept {
  float s = 0.0f;
  size_t i = 0;
  for (; i + 4 <= dim; i += 4) {
    s += std::fabs(a[i] - b[i]);
    s += std::fabs(a[i + 1] - b[i + 1]);
    s += std::fabs(a[i + 2] - b[i + 2]);
    s += std::fabs(a[i + 3] - b[i + 3]);
  }
  for (; i < dim; ++i) s += std::fabs(a[i] - b[i]);
  return s;
}

float hamming(const float* a, const float* b, size_t dim) noexcept {
  size_t n = 0;
  for (size_t i = 0; i < dim; ++i) n += (a[i] > 0.0f) != (b[i] > 0.0f);
  return static_cast<float>(n);
}

float ordered(QZ_DistanceType type, const float* a, const float* b, size_t dim) noexcept {
  switch (type) {
    case QZ_DISTANCE_EUCLIDEAN:
      return euclidean(a, b, dim);
    case QZ_DISTANCE_COSINE:
      return cosine(a, b, dim);
    case QZ_DISTANCE_DOT_PRODUCT:
      return dot_product(a, b, dim);
    case QZ_DISTANCE_MANHATTAN:
      return manhattan(a, b, dim);
    case QZ_DISTANCE_HAMMING:
      return hamming(a, b, dim);
  }
  return kScoreFailed;
}

namespace {

// Per-lane accumulator state of a block, finished in scalar code for the tail dimensions so
// that each lane's sum continues in index order.
struct LaneTail {
  static float finish(QZ_DistanceType type, const float* q, const float* r, size_t from, size_t dim,
                      float acc, float acc2, float qnorm_sq) noexcept {
    switch (type) {
      case QZ_DISTANCE_EUCLIDEAN:
        for (size_t i = from; i < dim; ++i) {
          float d = q[i] - r[i];
          acc += d * d;
        }
        return std::sqrt(acc);
      case QZ_DISTANCE_COSINE: {
        for (size_t i = from; i < dim; ++i) {
          acc += q[i] * r[i];
          acc2 += r[i] * r[i];
        }
        float na = std::sqrt(qnorm_sq), nb = std::sqrt(acc2);
        if (na == 0.0f || nb == 0.0f) return 1.0f;
        return 1.0f - acc / (nb * na);
      }
      case QZ_DISTANCE_DOT_PRODUCT:
        for (size_t i = from; i < dim; ++i) acc += q[i] * r[i];
        return -acc;
      case QZ_DISTANCE_MANHATTAN:
        for (size_t i = from; i < dim; ++i) acc += std::fabs(q[i] - r[i]);
        return acc;
      case QZ_DISTANCE_HAMMING: {
        // acc carries the count so far (exact as a float for any realistic dimension).
        size_t n = static_cast<size_t>(acc);
        for (size_t i = from; i < dim; ++i) n += (q[i] > 0.0f) != (r[i] > 0.0f);
        return static_cast<float>(n);
      }
    }
    return kScoreFailed;
  }
};

float query_norm_sq(const float* q, size_t dim) noexcept {
  float s = 0.0f;
  for (size_t i = 0; i < dim; ++i) s += q[i] * q[i];
  return s;
}

using PtrsFn = void (*)(const float*, const float* const*, size_t, size_t, float*) noexcept;
using RowsFn = void (*)(const float*, const float*, size_t, size_t, size_t, float*) noexcept;

constexpr size_t kChunk = 64;  // pointer blocks built on the stack, no allocation

// Strided rows scored through a pointer kernel, a stack block of pointers at a time.
void rows_by_ptrs(PtrsFn fn, const float* q, const float* rows, size_t stride, size_t n, size_t dim,
                  float* out) noexcept {
  const float* ptrs[kChunk];
  for (size_t j = 0; j < n; j += kChunk) {
    size_t m = n - j < kChunk ? n - j : kChunk;
    for (size_t k = 0; k < m; ++k) ptrs[k] = rows + (j + k) * stride;
    fn(q, ptrs, m, dim, out + j);
  }
}

void block_scalar(QZ_DistanceType type, const float* q, const float* const* rows, size_t n,
                  size_t dim, float* out) noexcept {
  for (size_t j = 0; j < n; ++j) out[j] = ordered(type, q, rows[j], dim);
}

#ifdef QZ_X86

// GCC 12's AVX-512 headers pass an undefined register as the unused source of several
// intrinsics, which -O2 reports as uninitialised use once they are inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#define QZ_TARGET_AVX2 __attribute__((target("avx2")))
#define QZ_TARGET_AVX512 __attribute__((target("avx512f")))

// Quiet squares. Many CPUs take a slow path (a microcode assist of a hundred cycles or more) for
// a product below the normal range, and rows of tiny values, such as images with faded ink, meet
// it on most steps. Such a square is under 2^-126, and a sum of at least 2^-100 does not change by
// adding it under round-to-nearest (half its last place is at least 2^-125): in the lanes where
// both hold the square is taken as 0, which leaves the sum as it was, bit for bit; every other
// lane multiplies as usual. A lane's sum only grows (each term is a square or 0), so the test may
// read it a step late, which keeps it off the chain of additions.
constexpr float kQuietSquare = 0x1p-63f;  // |d| below this: d * d is below 2^-126
constexpr float kQuietSum = 0x1p-100f;    // a sum at least this absorbs such a square

QZ_TARGET_AVX2 inline __m256 quiet_square_avx2(__m256 d, __m256 sum_large) noexcept {
  const __m256 mag = _mm256_and_ps(d, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF)));
  const __m256 tiny = _mm256_cmp_ps(mag, _mm256_set1_ps(kQuietSquare), _CMP_LT_OQ);
  d = _mm256_andnot_ps(_mm256_and_ps(tiny, sum_large), d);
  return _mm256_mul_ps(d, d);
}

QZ_TARGET_AVX2 inline __m256 sum_large_avx2(__m256 s) noexcept {
  return _mm256_cmp_ps(s, _mm256_set1_ps(kQuietSum), _CMP_GE_OQ);
}

QZ_TARGET_AVX512 inline __m512 quiet_square_avx512(__m512 d, __mmask16 sum_large) noexcept {
  const __mmask16 tiny =
      _mm512_cmp_ps_mask(_mm512_abs_ps(d), _mm512_set1_ps(kQuietSquare), _CMP_LT_OQ);
  return _mm512_maskz_mul_ps(static_cast<__mmask16>(~(tiny & sum_large)), d, d);
}

QZ_TARGET_AVX512 inline __mmask16 sum_large_avx512(__m512 s) noexcept {
  return _mm512_cmp_ps_mask(s, _mm512_set1_ps(kQuietSum), _CMP_GE_OQ);
}

// 8x8 transpose: on return o[k] lane j holds r[j][k].
QZ_TARGET_AVX2 inline void transpose8(const __m256 r[8], __m256 o[8]) noexcept {
  __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  o[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  o[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  o[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  o[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  o[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  o[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  o[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  o[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Dimensions i..i+7 of eight rows, one row a lane: t[k] lane j holds rows[j][i + k]. The rows'
// lines two steps on are fetched meanwhile.
QZ_TARGET_AVX2 inline void columns8(const float* const* rows, size_t i, size_t dim,
                                    __m256 t[8]) noexcept {
  __m256 r[8];
  for (int j = 0; j < 8; ++j) r[j] = _mm256_loadu_ps(rows[j] + i);
  if (i + 16 <= dim)
    for (int j = 0; j < 8; ++j)
      _mm_prefetch(reinterpret_cast<const char*>(rows[j] + i + 16), _MM_HINT_T0);
  transpose8(r, t);
}

// Eight rows at once, one lane per row (with Quiet, Euclidean sums take quiet squares).
template <QZ_DistanceType T, bool Quiet = false>
QZ_TARGET_AVX2 void block8_avx2(const float* q, const float* const* rows, size_t dim, float qn,
                                float* out) noexcept {
  __m256 acc = _mm256_setzero_ps(), acc2 = _mm256_setzero_ps();
  __m256i cnt = _mm256_setzero_si256();
  const __m256 zero = _mm256_setzero_ps();
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  constexpr bool quiet = Quiet && T == QZ_DISTANCE_EUCLIDEAN;
  __m256 large = zero;  // quiet: lanes whose sum was large a step ago
  size_t i = 0;
  for (; i + 8 <= dim; i += 8) {
    __m256 t[8];
    columns8(rows, i, dim, t);
    const __m256 large_now = quiet ? sum_large_avx2(acc) : zero;
    for (int k = 0; k < 8; ++k) {
      __m256 qk = _mm256_set1_ps(q[i + k]);
      if constexpr (quiet) {
        acc = _mm256_add_ps(acc, quiet_square_avx2(_mm256_sub_ps(qk, t[k]), large));
      } else if constexpr (T == QZ_DISTANCE_EUCLIDEAN) {
        __m256 d = _mm256_sub_ps(qk, t[k]);
        acc = _mm256_add_ps(acc, _mm256_mul_ps(d, d));
      } else if constexpr (T == QZ_DISTANCE_COSINE) {
        acc = _mm256_add_ps(acc, _mm256_mul_ps(qk, t[k]));
        acc2 = _mm256_add_ps(acc2, _mm256_mul_ps(t[k], t[k]));
      } else if constexpr (T == QZ_DISTANCE_DOT_PRODUCT) {
        acc = _mm256_add_ps(acc, _mm256_mul_ps(qk, t[k]));
      } else if constexpr (T == QZ_DISTANCE_MANHATTAN) {
        acc = _mm256_add_ps(acc, _mm256_and_ps(_mm256_sub_ps(qk, t[k]), abs_mask));
      } else {
        __m256 diff = _mm256_xor_ps(_mm256_cmp_ps(qk, zero, _CMP_GT_OQ),
                                    _mm256_cmp_ps(t[k], zero, _CMP_GT_OQ));
        cnt = _mm256_sub_epi32(cnt, _mm256_castps_si256(diff));
      }
    }
    if constexpr (quiet) large = large_now;
  }
  alignas(32) float a1[8], a2[8];
  alignas(32) int32_t c[8];
  _mm256_store_ps(a1, acc);
  _mm256_store_ps(a2, acc2);
  _mm256_store_si256(reinterpret_cast<__m256i*>(c), cnt);
  for (int j = 0; j < 8; ++j) {
    float first = (T == QZ_DISTANCE_HAMMING) ? static_cast<float>(c[j]) : a1[j];
    out[j] = LaneTail::finish(T, q, rows[j], i, dim, first, a2[j], qn);
  }
}

// Eight rows as block8_avx2<QZ_DISTANCE_EUCLIDEAN, true> computes them, the test of each quiet
// square taken in a mask register: two operations a term fewer than with AVX2's compares, which
// leaves the chain of additions as the block's only limit.
QZ_TARGET_AVX512 void block8_quiet_avx512(const float* q, const float* const* rows, size_t dim,
                                          float qn, float* out) noexcept {
  __m256 acc = _mm256_setzero_ps();
  __mmask16 large = 0;  // lanes whose sum was large a step ago
  size_t i = 0;
  for (; i + 8 <= dim; i += 8) {
    __m256 t[8];
    columns8(rows, i, dim, t);
    // The upper eight lanes are zero: they raise no flag and stay out of every result.
    const __mmask16 large_now = sum_large_avx512(_mm512_zextps256_ps512(acc));
    for (int k = 0; k < 8; ++k) {
      const __m512 d = _mm512_zextps256_ps512(_mm256_sub_ps(_mm256_set1_ps(q[i + k]), t[k]));
      acc = _mm256_add_ps(acc, _mm512_castps512_ps256(quiet_square_avx512(d, large)));
    }
    large = large_now;
  }
  alignas(32) float a1[8];
  _mm256_store_ps(a1, acc);
  for (int j = 0; j < 8; ++j)
    out[j] = LaneTail::finish(QZ_DISTANCE_EUCLIDEAN, q, rows[j], i, dim, a1[j], 0.0f, qn);
}

// AVX-512 blocks of 16 rows, one lane per row, four dimensions per step. Register r[p] of a
// block holds four floats of each of rows p, p+4, p+8 and p+12 (one 128-bit lane each, put there
// by broadcast loads, which need no shuffle unit); a 4x4 transpose inside every 128-bit lane then
// leaves dimension i+k of row e in lane e of t[k], and each lane adds its terms in index order.
// With Quiet, Euclidean sums take quiet squares (see above).
template <QZ_DistanceType T, bool Quiet = false>
struct Lanes16 {
  __m512 acc, acc2;
  __m512i cnt;
  __mmask16 large;  // Quiet: lanes whose sum was large a step ago

  QZ_TARGET_AVX512 void clear() noexcept {
    acc = _mm512_setzero_ps();
    acc2 = _mm512_setzero_ps();
    cnt = _mm512_setzero_si512();
    large = 0;
  }

  // Loads rows p, p+4, p+8, p+12 at row(p) .. row(p+12), then adds dimensions i..i+3.
  template <class Row>
  QZ_TARGET_AVX512 void step(const float* q, Row row) noexcept {
    __m512 r[4];
#pragma GCC unroll 4
    for (int p = 0; p < 4; ++p) {
      __m512 v = _mm512_broadcast_f32x4(_mm_loadu_ps(row(p)));
      v = _mm512_mask_broadcast_f32x4(v, 0x00F0, _mm_loadu_ps(row(p + 4)));
      v = _mm512_mask_broadcast_f32x4(v, 0x0F00, _mm_loadu_ps(row(p + 8)));
      r[p] = _mm512_mask_broadcast_f32x4(v, 0xF000, _mm_loadu_ps(row(p + 12)));
    }
    step_regs(q, r);
  }

  // Adds dimensions i..i+3 from r[p], whose 128-bit lane m holds them for row p + 4m.
  QZ_TARGET_AVX512 inline __attribute__((always_inline)) void step_regs(
      const float* q, const __m512 r[4]) noexcept {
    const __m512d t0 = _mm512_castps_pd(_mm512_unpacklo_ps(r[0], r[1]));
    const __m512d t1 = _mm512_castps_pd(_mm512_unpackhi_ps(r[0], r[1]));
    const __m512d t2 = _mm512_castps_pd(_mm512_unpacklo_ps(r[2], r[3]));
    const __m512d t3 = _mm512_castps_pd(_mm512_unpackhi_ps(r[2], r[3]));
    const __m512 t[4] = {
        _mm512_castpd_ps(_mm512_unpacklo_pd(t0, t2)), _mm512_castpd_ps(_mm512_unpackhi_pd(t0, t2)),
        _mm512_castpd_ps(_mm512_unpacklo_pd(t1, t3)), _mm512_castpd_ps(_mm512_unpackhi_pd(t1, t3))};
    constexpr bool quiet = Quiet && T == QZ_DISTANCE_EUCLIDEAN;
    const __mmask16 large_now = quiet ? sum_large_avx512(acc) : __mmask16{0};
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      const __m512 qk = _mm512_set1_ps(q[k]);
      if constexpr (quiet) {
        acc = _mm512_add_ps(acc, quiet_square_avx512(_mm512_sub_ps(qk, t[k]), large));
      } else if constexpr (T == QZ_DISTANCE_EUCLIDEAN) {
        __m512 d = _mm512_sub_ps(qk, t[k]);
        acc = _mm512_add_ps(acc, _mm512_mul_ps(d, d));
      } else if constexpr (T == QZ_DISTANCE_COSINE) {
        acc = _mm512_add_ps(acc, _mm512_mul_ps(qk, t[k]));
        acc2 = _mm512_add_ps(acc2, _mm512_mul_ps(t[k], t[k]));
      } else if constexpr (T == QZ_DISTANCE_DOT_PRODUCT) {
        acc = _mm512_add_ps(acc, _mm512_mul_ps(qk, t[k]));
      } else if constexpr (T == QZ_DISTANCE_MANHATTAN) {
        __m512 d = _mm512_sub_ps(qk, t[k]);
        acc = _mm512_add_ps(acc, _mm512_castsi512_ps(_mm512_and_si512(
                                     _mm512_castps_si512(d), _mm512_set1_epi32(0x7FFFFFFF))));
      } else {
        const __m512 zero = _mm512_setzero_ps();
        __mmask16 m =
            _mm512_cmp_ps_mask(qk, zero, _CMP_GT_OQ) ^ _mm512_cmp_ps_mask(t[k], zero, _CMP_GT_OQ);
        cnt = _mm512_mask_add_epi32(cnt, m, cnt, _mm512_set1_epi32(1));
      }
    }
    if constexpr (quiet) large = large_now;
  }

  // Every lane's score once all dimensions are summed, as LaneTail::finish computes it.
  QZ_TARGET_AVX512 __m512 final_scores(float qn) const noexcept {
    if constexpr (T == QZ_DISTANCE_EUCLIDEAN) {
      return _mm512_sqrt_ps(acc);
    } else if constexpr (T == QZ_DISTANCE_COSINE) {
      const __m512 na = _mm512_set1_ps(std::sqrt(qn));
      const __m512 nb = _mm512_sqrt_ps(acc2);
      const __m512 one = _mm512_set1_ps(1.0f), zero = _mm512_setzero_ps();
      const __m512 score = _mm512_sub_ps(one, _mm512_div_ps(acc, _mm512_mul_ps(nb, na)));
      const __mmask16 degenerate =
          _mm512_cmp_ps_mask(na, zero, _CMP_EQ_OQ) | _mm512_cmp_ps_mask(nb, zero, _CMP_EQ_OQ);
      return _mm512_mask_blend_ps(degenerate, score, one);
    } else if constexpr (T == QZ_DISTANCE_DOT_PRODUCT) {
      return _mm512_castsi512_ps(
          _mm512_xor_si512(_mm512_castps_si512(acc), _mm512_set1_epi32(INT32_MIN)));  // exact -acc
    } else if constexpr (T == QZ_DISTANCE_MANHATTAN) {
      return acc;
    } else {
      return _mm512_cvtepi32_ps(cnt);
    }
  }

  // Finishes dimensions from..dim of lane j in scalar order; row(j) is lane j's row start.
  template <class Row>
  QZ_TARGET_AVX512 void finish(const float* q, Row row, size_t from, size_t dim, float qn,
                               float* out) const noexcept {
    if (from == dim) {
      // No tail: the same final operations as the scalar finish, one IEEE operation per lane.
      _mm512_storeu_ps(out, final_scores(qn));
      return;
    }
    alignas(64) float a1[16], a2[16];
    alignas(64) int32_t c[16];
    _mm512_store_ps(a1, acc);
    _mm512_store_ps(a2, acc2);
    _mm512_store_si512(c, cnt);
    for (int j = 0; j < 16; ++j) {
      float first = (T == QZ_DISTANCE_HAMMING) ? static_cast<float>(c[j]) : a1[j];
      out[j] = LaneTail::finish(T, q, row(j), from, dim, first, a2[j], qn);
    }
  }
};

// Sixteen rows given by pointers.
template <QZ_DistanceType T, bool Quiet = false>
QZ_TARGET_AVX512 void block16_avx512(const float* q, const float* const* rows, size_t dim, float qn,
                                     float* out) noexcept {
  Lanes16<T, Quiet> l;
  l.clear();
  size_t i = 0;
  for (; i + 4 <= dim; i += 4) {
    // One prefetch per row and cache line, two lines ahead: sixteen interleaved streams that
    // advance 16 bytes a step are more than the hardware prefetcher follows in time.
    if ((i & 15) == 0 && i + 32 < dim)
      for (int j = 0; j < 16; ++j)
        _mm_prefetch(reinterpret_cast<const char*>(rows[j] + i + 32), _MM_HINT_T0);
    l.step(q + i, [&](int j) { return rows[j] + i; });
  }
  l.finish(
      q, [&](int j) { return rows[j]; }, i, dim, qn, out);
}

// 32 rows at `base`, `stride` floats apart: two interleaved blocks, so one block's in-order sums
// wait on the adder while the other loads and shuffles. Row addresses come from eight pointers and
// two byte strides; the next block's region is prefetched in order meanwhile, since the rows lie
// in one run of memory that the interleaved reads would otherwise meet cold.
template <QZ_DistanceType T>
QZ_TARGET_AVX512 void block32_rows_avx512(const float* q, const float* base, size_t stride,
                                          size_t dim, float qn, float* out) noexcept {
  const size_t sb = stride * sizeof(float);
  const size_t s4 = 4 * sb, s12 = 12 * sb;
  const char* c[8];
  for (int p = 0; p < 4; ++p) {
    c[p] = reinterpret_cast<const char*>(base) + p * sb;
    c[p + 4] = c[p] + 16 * sb;
  }
  const size_t block_bytes = 32 * sb;
  const size_t steps = dim / 4 ? dim / 4 : 1;
  const size_t lines_per_step = (block_bytes / 64 + steps - 1) / steps;
  uintptr_t pf = reinterpret_cast<uintptr_t>(base) + block_bytes;  // never dereferenced
  Lanes16<T> a, b;
  a.clear();
  b.clear();
  size_t i = 0;
  for (; i + 4 <= dim; i += 4) {
    for (size_t k = 0; k < lines_per_step; ++k, pf += 64)
      _mm_prefetch(reinterpret_cast<const char*>(pf), _MM_HINT_T0);
    a.step(q + i, [&](int j) {
      const char* at = c[j & 3] + (j >= 8 ? 2 * s4 : 0);
      return reinterpret_cast<const float*>((j & 4) ? at + (j >= 12 ? s12 - 2 * s4 : s4) : at);
    });
    b.step(q + i, [&](int j) {
      const char* at = c[4 + (j & 3)] + (j >= 8 ? 2 * s4 : 0);
      return reinterpret_cast<const float*>((j & 4) ? at + (j >= 12 ? s12 - 2 * s4 : s4) : at);
    });
    for (auto& p : c) p += 16;
  }
  a.finish(
      q, [&](int j) { return base + j * stride; }, i, dim, qn, out);
  b.finish(
      q, [&](int j) { return base + (16 + j) * stride; }, i, dim, qn, out + 16);
}

// 16 long rows at `base`, `stride` floats apart, read a whole 64-byte line of every row at a
// time: each line is loaded once, then transposed in registers (128-bit lanes across four rows,
// then the 4x4 step within each lane), so no line has to stay in the first-level cache between
// steps. Reading 4 floats of 32 rows a step instead needs each line four times, and rows a power
// of two bytes apart all fall in one cache set, which evicts them in between. Each row prefetches
// the line kRowAhead lines past its reads; the last kRowAhead lines fetch the next block's row
// starts. When the rows share their alignment, the first floats up to a line boundary go through
// the 4-float step, so that the line loads are aligned.
constexpr size_t kRowAhead = 8;

template <QZ_DistanceType T>
QZ_TARGET_AVX512 void block16_lines_avx512(const float* q, const float* base, size_t stride,
                                           size_t dim, float qn, float* out) noexcept {
  const size_t sb = stride * sizeof(float);
  const char* const first = reinterpret_cast<const char*>(base);
  Lanes16<T> l;
  l.clear();
  size_t i = 0;
  const uintptr_t misalign = reinterpret_cast<uintptr_t>(first) & 63;
  if (misalign % 16 == 0 && sb % 64 == 0) {
    const size_t head = std::min(dim, ((64 - misalign) & 63) / sizeof(float));
    for (; i + 4 <= head; i += 4) l.step(q + i, [&](int j) { return base + j * stride + i; });
  }
  const size_t ahead = 16 * kRowAhead;
  const size_t tail = dim > ahead ? dim - ahead : 0;
  for (; i + 16 <= dim; i += 16) {
    const char* pf = i < tail ? first + i * sizeof(float) + kRowAhead * 64
                              : first + 16 * sb + (i - tail) * sizeof(float);
    for (int j = 0; j < 16; ++j) _mm_prefetch(pf + j * sb, _MM_HINT_T0);
    // r[k][p], lane m: floats i+4k .. i+4k+3 of row p + 4m.
    __m512 r[4][4];
#pragma GCC unroll 4
    for (int p = 0; p < 4; ++p) {
      const float* row = base + p * stride + i;
      const __m512 a = _mm512_loadu_ps(row), b = _mm512_loadu_ps(row + 4 * stride);
      const __m512 c = _mm512_loadu_ps(row + 8 * stride), d = _mm512_loadu_ps(row + 12 * stride);
      const __m512 ab_lo = _mm512_shuffle_f32x4(a, b, 0x44),
                   ab_hi = _mm512_shuffle_f32x4(a, b, 0xEE);
      const __m512 cd_lo = _mm512_shuffle_f32x4(c, d, 0x44),
                   cd_hi = _mm512_shuffle_f32x4(c, d, 0xEE);
      r[0][p] = _mm512_shuffle_f32x4(ab_lo, cd_lo, 0x88);
      r[1][p] = _mm512_shuffle_f32x4(ab_lo, cd_lo, 0xDD);
      r[2][p] = _mm512_shuffle_f32x4(ab_hi, cd_hi, 0x88);
      r[3][p] = _mm512_shuffle_f32x4(ab_hi, cd_hi, 0xDD);
    }
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) l.step_regs(q + i + 4 * k, r[k]);
  }
  for (; i + 4 <= dim; i += 4) l.step(q + i, [&](int j) { return base + j * stride + i; });
  l.finish(
      q, [&](int j) { return base + j * stride; }, i, dim, qn, out);
}

// The last rows of a call, fewer than a block, scored by one block padded with its first row:
// a block costs one chain of in-order additions over the dimensions however many of its lanes
// are real, so one padded block beats scoring the few rows one by one.
template <int W, class Block>
void padded_block(Block block, const float* q, const float* const* rows, size_t rest, size_t dim,
                  float qn, float* out) noexcept {
  const float* pad[W];
  float tmp[W];
  for (size_t k = 0; k < W; ++k) pad[k] = rows[k < rest ? k : 0];
  block(q, pad, dim, qn, tmp);
  std::memcpy(out, tmp, rest * sizeof(float));
}

// Which blocks of a Euclidean call take quiet squares: those after a block of this call raised
// the CPU's underflow or denormal flags, and all of them for some calls after one that did on
// the same thread (quiet squares hide most of what raises them, so the flags alone cannot say
// when the tiny values are gone). Rows of ordinary values would pay the quiet squares' extra
// operations (a tenth more time) for nothing; rows of tiny values pay their slow path only
// until the flags show.
class QuietRun {
 public:
  QuietRun() noexcept : saved_(tiny_watch_begin()), quiet_(hint() > 0) {}
  ~QuietRun() {
    unsigned& h = hint();
    if (tiny_watch_end(saved_))
      h = kQuietCalls;
    else if (h > 0)
      --h;
  }
  QuietRun(const QuietRun&) = delete;
  QuietRun& operator=(const QuietRun&) = delete;

  bool quiet() noexcept {
    if (!quiet_) quiet_ = tiny_seen();
    return quiet_;
  }

 private:
  static constexpr unsigned kQuietCalls = 64;
  // Calls left to run quiet from the start.
  static unsigned& hint() noexcept {
    thread_local unsigned calls = 0;
    return calls;
  }
  static bool tiny_seen() noexcept {
#ifdef QZ_X86
    return (_mm_getcsr() & (_MM_EXCEPT_UNDERFLOW | _MM_EXCEPT_DENORM)) != 0;
#else
    return false;
#endif
  }
  unsigned saved_;
  bool quiet_;
};

template <QZ_DistanceType T>
void ptrs_avx2(const float* q, const float* const* rows, size_t n, size_t dim,
               float* out) noexcept {
  float qn = T == QZ_DISTANCE_COSINE ? query_norm_sq(q, dim) : 0.0f;
  if constexpr (T == QZ_DISTANCE_EUCLIDEAN) {
    QuietRun run;
    size_t j = 0;
    for (; j + 8 <= n; j += 8) {
      if (run.quiet())
        block8_avx2<T, true>(q, rows + j, dim, qn, out + j);
      else
        block8_avx2<T>(q, rows + j, dim, qn, out + j);
    }
    if (j < n)
      padded_block<8>(run.quiet() ? block8_avx2<T, true> : block8_avx2<T>, q, rows + j, n - j, dim,
                      qn, out + j);
  } else {
    size_t j = 0;
    for (; j + 8 <= n; j += 8) block8_avx2<T>(q, rows + j, dim, qn, out + j);
    if (j < n) padded_block<8>(block8_avx2<T>, q, rows + j, n - j, dim, qn, out + j);
  }
}

// A tail of more than 8 rows takes one padded 16-row block, of at most 8 one 8-row block.
template <QZ_DistanceType T>
void ptrs_avx512(const float* q, const float* const* rows, size_t n, size_t dim,
                 float* out) noexcept {
  float qn = T == QZ_DISTANCE_COSINE ? query_norm_sq(q, dim) : 0.0f;
  size_t j = 0;
  if constexpr (T == QZ_DISTANCE_EUCLIDEAN) {
    QuietRun run;
    for (; j + 16 <= n; j += 16) {
      if (run.quiet())
        block16_avx512<T, true>(q, rows + j, dim, qn, out + j);
      else
        block16_avx512<T>(q, rows + j, dim, qn, out + j);
    }
    if (n - j > 8)
      padded_block<16>(run.quiet() ? block16_avx512<T, true> : block16_avx512<T>, q, rows + j,
                       n - j, dim, qn, out + j);
    else if (j < n)
      padded_block<8>(run.quiet() ? block8_quiet_avx512 : block8_avx2<T>, q, rows + j, n - j, dim,
                      qn, out + j);
  } else {
    for (; j + 16 <= n; j += 16) block16_avx512<T>(q, rows + j, dim, qn, out + j);
    if (n - j > 8)
      padded_block<16>(block16_avx512<T>, q, rows + j, n - j, dim, qn, out + j);
    else if (j < n)
      padded_block<8>(block8_avx2<T>, q, rows + j, n - j, dim, qn, out + j);
  }
}

// From this many floats a row on, rows are read a line at a time (block16_lines_avx512): the 32
// rows of block32_rows_avx512 then span more than the first-level cache holds between steps.
constexpr size_t kLongRow = 192;

template <QZ_DistanceType T>
void rows_avx512(const float* q, const float* rows, size_t stride, size_t n, size_t dim,
                 float* out) noexcept {
  float qn = T == QZ_DISTANCE_COSINE ? query_norm_sq(q, dim) : 0.0f;
  size_t j = 0;
  if (dim >= kLongRow)
    for (; j + 16 <= n; j += 16)
      block16_lines_avx512<T>(q, rows + j * stride, stride, dim, qn, out + j);
  else
    for (; j + 32 <= n; j += 32)
      block32_rows_avx512<T>(q, rows + j * stride, stride, dim, qn, out + j);
  if (j < n) rows_by_ptrs(ptrs_avx512<T>, q, rows + j * stride, stride, n - j, dim, out + j);
}

QZ_TARGET_AVX2 float l2sq_avx2(const float* a, const float* b, size_t dim) noexcept {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= dim; i += 16) {
    __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8));
    s0 = _mm256_add_ps(s0, _mm256_mul_ps(d0, d0));
    s1 = _mm256_add_ps(s1, _mm256_mul_ps(d1, d1));
  }
  for (; i + 8 <= dim; i += 8) {
    __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    s0 = _mm256_add_ps(s0, _mm256_mul_ps(d, d));
  }
  s0 = _mm256_add_ps(s0, s1);
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(s0), _mm256_extractf128_ps(s0, 1));
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  h = _mm_add_ss(h, _mm_movehdup_ps(h));
  float s = _mm_cvtss_f32(h);
  for (; i < dim; ++i) {
    float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

QZ_TARGET_AVX2 float ip_avx2(const float* a, const float* b, size_t dim) noexcept {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= dim; i += 16) {
    s0 = _mm256_add_ps(s0, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
    s1 = _mm256_add_ps(s1, _mm256_mul_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8)));
  }
  for (; i + 8 <= dim; i += 8)
    s0 = _mm256_add_ps(s0, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
  s0 = _mm256_add_ps(s0, s1);
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(s0), _mm256_extractf128_ps(s0, 1));
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  h = _mm_add_ss(h, _mm_movehdup_ps(h));
  float s = _mm_cvtss_f32(h);
  for (; i < dim; ++i) s += a[i] * b[i];
  return s;
}

QZ_TARGET_AVX512 float l2sq_avx512(const float* a, const float* b, size_t dim) noexcept {
  __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= dim; i += 32) {
    __m512 d0 = _mm512_sub_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i));
    __m512 d1 = _mm512_sub_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16));
    s0 = _mm512_add_ps(s0, _mm512_mul_ps(d0, d0));
    s1 = _mm512_add_ps(s1, _mm512_mul_ps(d1, d1));
  }
  for (; i + 16 <= dim; i += 16) {
    __m512 d = _mm512_sub_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i));
    s0 = _mm512_add_ps(s0, _mm512_mul_ps(d, d));
  }
  if (i < dim) {
    __mmask16 m = static_cast<__mmask16>((1u << (dim - i)) - 1u);
    __m512 d = _mm512_sub_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i));
    s1 = _mm512_add_ps(s1, _mm512_mul_ps(d, d));
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(s0, s1));
}

QZ_TARGET_AVX2 float l2sq_quiet_avx2(const float* a, const float* b, size_t dim) noexcept {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  __m256 k0 = _mm256_setzero_ps(), k1 = _mm256_setzero_ps();  // lanes large a step ago
  size_t i = 0;
  for (; i + 16 <= dim; i += 16) {
    __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8));
    const __m256 n0 = sum_large_avx2(s0), n1 = sum_large_avx2(s1);
    s0 = _mm256_add_ps(s0, quiet_square_avx2(d0, k0));
    s1 = _mm256_add_ps(s1, quiet_square_avx2(d1, k1));
    k0 = n0;
    k1 = n1;
  }
  for (; i + 8 <= dim; i += 8) {
    __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    s0 = _mm256_add_ps(s0, quiet_square_avx2(d, k0));
  }
  s0 = _mm256_add_ps(s0, s1);
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(s0), _mm256_extractf128_ps(s0, 1));
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  h = _mm_add_ss(h, _mm_movehdup_ps(h));
  float s = _mm_cvtss_f32(h);
  for (; i < dim; ++i) {
    float d = a[i] - b[i];
    if (std::fabs(d) < kQuietSquare && s >= kQuietSum) continue;
    s += d * d;
  }
  return s;
}

QZ_TARGET_AVX512 float l2sq_quiet_avx512(const float* a, const float* b, size_t dim) noexcept {
  __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
  __mmask16 k0 = 0, k1 = 0;  // lanes large a step ago
  size_t i = 0;
  for (; i + 32 <= dim; i += 32) {
    __m512 d0 = _mm512_sub_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i));
    __m512 d1 = _mm512_sub_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16));
    const __mmask16 n0 = sum_large_avx512(s0), n1 = sum_large_avx512(s1);
    s0 = _mm512_add_ps(s0, quiet_square_avx512(d0, k0));
    s1 = _mm512_add_ps(s1, quiet_square_avx512(d1, k1));
    k0 = n0;
    k1 = n1;
  }
  for (; i + 16 <= dim; i += 16) {
    __m512 d = _mm512_sub_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i));
    s0 = _mm512_add_ps(s0, quiet_square_avx512(d, k0));
  }
  if (i < dim) {
    __mmask16 m = static_cast<__mmask16>((1u << (dim - i)) - 1u);
    __m512 d = _mm512_sub_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i));
    s1 = _mm512_add_ps(s1, quiet_square_avx512(d, k1));
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(s0, s1));
}

QZ_TARGET_AVX512 float ip_avx512(const float* a, const float* b, size_t dim) noexcept {
  __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= dim; i += 32) {
    s0 = _mm512_add_ps(s0, _mm512_mul_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i)));
    s1 = _mm512_add_ps(s1, _mm512_mul_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16)));
  }
  for (; i + 16 <= dim; i += 16)
    s0 = _mm512_add_ps(s0, _mm512_mul_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i)));
  if (i < dim) {
    __mmask16 m = static_cast<__mmask16>((1u << (dim - i)) - 1u);
    s1 = _mm512_add_ps(
        s1, _mm512_mul_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i)));
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(s0, s1));
}

#pragma GCC diagnostic pop
#endif  // QZ_X86

float l2sq_scalar(const float* a, const float* b, size_t dim) noexcept {
  // Four accumulators: the order is free here and this lets the compiler vectorise.
  float s[4] = {0, 0, 0, 0};
  size_t i = 0;
  for (; i + 4 <= dim; i += 4)
    for (int k = 0; k < 4; ++k) {
      float d = a[i + k] - b[i + k];
      s[k] += d * d;
    }
  float r = (s[0] + s[1]) + (s[2] + s[3]);
  for (; i < dim; ++i) {
    float d = a[i] - b[i];
    r += d * d;
  }
  return r;
}

float ip_scalar(const float* a, const float* b, size_t dim) noexcept {
  float s[4] = {0, 0, 0, 0};
  size_t i = 0;
  for (; i + 4 <= dim; i += 4)
    for (int k = 0; k < 4; ++k) s[k] += a[i + k] * b[i + k];
  float r = (s[0] + s[1]) + (s[2] + s[3]);
  for (; i < dim; ++i) r += a[i] * b[i];
  return r;
}

using PairFn = float (*)(const float*, const float*, size_t) noexcept;

struct Table {
  PtrsFn ptrs[5];
  PairFn l2sq;
  PairFn ip;
  RowsFn rows[5];     // null: rows go through ptrs in pointer blocks
  PairFn l2sq_quiet;  // l2sq's sums without the slow path for tiny squares
};

template <QZ_DistanceType T>
void ptrs_scalar(const float* q, const float* const* rows, size_t n, size_t dim,
                 float* out) noexcept {
  block_scalar(T, q, rows, n, dim, out);
}

const Table kScalar = {{ptrs_scalar<QZ_DISTANCE_EUCLIDEAN>, ptrs_scalar<QZ_DISTANCE_COSINE>,
                        ptrs_scalar<QZ_DISTANCE_DOT_PRODUCT>, ptrs_scalar<QZ_DISTANCE_MANHATTAN>,
                        ptrs_scalar<QZ_DISTANCE_HAMMING>},
                       l2sq_scalar,
                       ip_scalar,
                       {},
                       l2sq_scalar};
#ifdef QZ_X86
const Table kAvx2 = {{ptrs_avx2<QZ_DISTANCE_EUCLIDEAN>, ptrs_avx2<QZ_DISTANCE_COSINE>,
                      ptrs_avx2<QZ_DISTANCE_DOT_PRODUCT>, ptrs_avx2<QZ_DISTANCE_MANHATTAN>,
                      ptrs_avx2<QZ_DISTANCE_HAMMING>},
                     l2sq_avx2,
                     ip_avx2,
                     {},
                     l2sq_quiet_avx2};
const Table kAvx512 = {{ptrs_avx512<QZ_DISTANCE_EUCLIDEAN>, ptrs_avx512<QZ_DISTANCE_COSINE>,
                        ptrs_avx512<QZ_DISTANCE_DOT_PRODUCT>, ptrs_avx512<QZ_DISTANCE_MANHATTAN>,
                        ptrs_avx512<QZ_DISTANCE_HAMMING>},
                       l2sq_avx512,
                       ip_avx512,
                       {rows_avx512<QZ_DISTANCE_EUCLIDEAN>, rows_avx512<QZ_DISTANCE_COSINE>,
                        rows_avx512<QZ_DISTANCE_DOT_PRODUCT>, rows_avx512<QZ_DISTANCE_MANHATTAN>,
                        rows_avx512<QZ_DISTANCE_HAMMING>},
                       l2sq_quiet_avx512};
#endif

Path best_path() noexcept {
  if (cpu_has_feature(QZ_CPU_FEATURE_AVX512F) && cpu_has_feature(QZ_CPU_FEATURE_AVX2))
    return Path::Avx512;
  if (cpu_has_feature(QZ_CPU_FEATURE_AVX2)) return Path::Avx2;
  return Path::Scalar;
}

const Table* table_for(Path p) noexcept {
#ifdef QZ_X86
  if (p == Path::Avx512) return &kAvx512;
  if (p == Path::Avx2) return &kAvx2;
#endif
  (void)p;
  return &kScalar;
}

std::atomic<const Table*> g_table{nullptr};
std::atomic<int> g_path{-1};

const Table& table() noexcept {
  const Table* t = g_table.load(std::memory_order_acquire);
  if (t) return *t;
  Path p = best_path();
  g_path.store(static_cast<int>(p), std::memory_order_relaxed);
  t = table_for(p);
  g_table.store(t, std::memory_order_release);
  return *t;
}

}  // namespace

bool path_supported(Path p) noexcept {
  switch (p) {
    case Path::Scalar:
      return true;
#ifdef QZ_X86
    case Path::Avx2:
      return cpu_has_feature(QZ_CPU_FEATURE_AVX2);
    case Path::Avx512:
      return cpu_has_feature(QZ_CPU_FEATURE_AVX512F) && cpu_has_feature(QZ_CPU_FEATURE_AVX2);
#else
    default:
      return false;
#endif
  }
  return false;
}

Path active_path() noexcept {
  table();
  return static_cast<Path>(g_path.load(std::memory_order_relaxed));
}

bool force_path(Path p) noexcept {
  if (!path_supported(p)) return false;
  g_path.store(static_cast<int>(p), std::memory_order_relaxed);
  g_table.store(table_for(p), std::memory_order_release);
  return true;
}

void score_ptrs(QZ_DistanceType type, const float* query, const float* const* rows, size_t n,
                size_t dim, float* out) noexcept {
  if (!qz::valid_distance(type)) {
    for (size_t j = 0; j < n; ++j) out[j] = kScoreFailed;
    return;
  }
  table().ptrs[type](query, rows, n, dim, out);
}

void score_rows(QZ_DistanceType type, const float* query, const float* rows, size_t stride,
                size_t n, size_t dim, float* out) noexcept {
  if (!qz::valid_distance(type)) {
    for (size_t j = 0; j < n; ++j) out[j] = kScoreFailed;
    return;
  }
  const Table& t = table();
  if (t.rows[type])
    t.rows[type](query, rows, stride, n, dim, out);
  else
    rows_by_ptrs(t.ptrs[type], query, rows, stride, n, dim, out);
}

template <class Id>
static void score_ids_impl(QZ_DistanceType type, const float* query, const float* base,
                           const Id* ids, size_t n, size_t dim, float* out) noexcept {
  const float* ptrs[kChunk];
  for (size_t j = 0; j < n; j += kChunk) {
    size_t m = n - j < kChunk ? n - j : kChunk;
    for (size_t k = 0; k < m; ++k) ptrs[k] = base + static_cast<size_t>(ids[j + k]) * dim;
    score_ptrs(type, query, ptrs, m, dim, out + j);
  }
}

void score_ids(QZ_DistanceType type, const float* query, const float* base, const uint32_t* ids,
               size_t n, size_t dim, float* out) noexcept {
  score_ids_impl(type, query, base, ids, n, dim, out);
}

void score_ids(QZ_DistanceType type, const float* query, const float* base, const size_t* ids,
               size_t n, size_t dim, float* out) noexcept {
  score_ids_impl(type, query, base, ids, n, dim, out);
}

float l2_squared(const float* a, const float* b, size_t dim) noexcept {
  return table().l2sq(a, b, dim);
}
float inner_product(const float* a, const float* b, size_t dim) noexcept {
  return table().ip(a, b, dim);
}
PairKernel l2_squared_kernel() noexcept { return table().l2sq; }
PairKernel l2_squared_quiet_kernel() noexcept { return table().l2sq_quiet; }

#ifdef QZ_X86
namespace {
constexpr unsigned kTinyFlags = _MM_EXCEPT_UNDERFLOW | _MM_EXCEPT_DENORM;
}  // namespace

unsigned tiny_watch_begin() noexcept {
  const unsigned saved = _mm_getcsr();
  _mm_setcsr(saved & ~kTinyFlags);
  return saved;
}

bool tiny_watch_end(unsigned saved) noexcept {
  const unsigned seen = _mm_getcsr() & kTinyFlags;
  _mm_setcsr(saved | seen);
  return seen != 0;
}
#else
unsigned tiny_watch_begin() noexcept { return 0; }
bool tiny_watch_end(unsigned) noexcept { return false; }
#endif
PairKernel inner_product_kernel() noexcept { return table().ip; }

}  // namespace qz::kernels
