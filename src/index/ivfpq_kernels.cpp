// IVF-PQ's distance kernels. Every sum adds its terms one by one in index order with separate
// single-precision multiplies and adds, so the AVX-512 and AVX2 paths give the portable loops'
// results bit for bit; the vector paths work across independent sums (rows, codewords, entries)
// or only vectorise the products of one sum. The path follows the CPU feature word, which this
// module fetches once and keeps.
#include <atomic>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/cpu.h"
#include "index/ivfpq.hpp"

namespace qz::ivfpq {

namespace {

std::atomic<uint32_t> g_cached{0};  // 0: not fetched yet
std::atomic<int> g_forced{-1};

Path detected_path() noexcept {
  const uint32_t f = cpu_features();
  if (f & QZ_CPU_FEATURE_AVX512F) return Path::Avx512;
  if (f & QZ_CPU_FEATURE_AVX2) return Path::Avx2;
  return Path::Scalar;
}

// ---- portable loops (the reference) ----

float l2sq_scalar(const float* a, const float* b, size_t dim) noexcept {
  float acc = 0.0f;
  for (size_t i = 0; i < dim; ++i) {
    const float d = a[i] - b[i];
    acc += d * d;
  }
  return acc;
}

float dot_scalar(const float* a, const float* b, size_t dim) noexcept {
  float acc = 0.0f;
  for (size_t i = 0; i < dim; ++i) acc += a[i] * b[i];
  return acc;
}

template <bool L2>
void rows_scalar(const float* q, const float* const* rows, size_t n, size_t dim,
                 float* out) noexcept {
  for (size_t i = 0; i < n; ++i)
    out[i] = L2 ? l2sq_scalar(q, rows[i], dim) : dot_scalar(q, rows[i], dim);
}

template <bool L2>
void lut_scalar(const float* r, const float* cbT, size_t subdim, size_t kpad, float* out) noexcept {
  for (size_t c = 0; c < kpad; ++c) {
    float acc = 0.0f;
    for (size_t d = 0; d < subdim; ++d) {
      const float w = cbT[d * kpad + c];
      if constexpr (L2) {
        const float df = r[d] - w;
        acc += df * df;
      } else {
        acc += r[d] * w;
      }
    }
    out[c] = acc;
  }
}

void scan_scalar(const float* T, size_t ksub, const ivf::Blocked<uint8_t>& codes,
                 float* out) noexcept {
  const size_t m = codes.width(), nb = codes.blocks();
  for (size_t b = 0; b < nb; ++b) {
    const uint8_t* blk = codes.block(b);
    float acc[ivf::kLanes] = {};
    for (size_t j = 0; j < m; ++j) {
      const float* t = T + j * ksub;
      const uint8_t* col = blk + j * ivf::kLanes;
      for (size_t l = 0; l < ivf::kLanes; ++l) acc[l] += t[col[l]];
    }
    std::memcpy(out + b * ivf::kLanes, acc, sizeof(acc));
  }
}

#if defined(__x86_64__)

#define QZ_AVX512 __attribute__((target("avx512f")))
#define QZ_AVX2 __attribute__((target("avx2")))
#define QZ_ALWAYS_INLINE __attribute__((always_inline)) inline

// GCC 12's AVX-512 headers pass an undefined register as the unused source of several
// intrinsics, which -O2 reports as uninitialised use once they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// One sum, products vectorised, additions in index order.
template <bool L2>
QZ_AVX512 float pair_avx512(const float* a, const float* b, size_t dim) noexcept {
  float acc = 0.0f;
  size_t i = 0;
  alignas(64) float t[16];
  for (; i + 16 <= dim; i += 16) {
    const __m512 x = _mm512_loadu_ps(a + i), y = _mm512_loadu_ps(b + i);
    __m512 p;
    if constexpr (L2) {
      const __m512 d = _mm512_sub_ps(x, y);
      p = _mm512_mul_ps(d, d);
    } else {
      p = _mm512_mul_ps(x, y);
    }
    _mm512_store_ps(t, p);
    for (int l = 0; l < 16; ++l) acc += t[l];
  }
  for (; i < dim; ++i) {
    if constexpr (L2) {
      const float d = a[i] - b[i];
      acc += d * d;
    } else {
      acc += a[i] * b[i];
    }
  }
  return acc;
}

template <bool L2>
QZ_AVX2 float pair_avx2(const float* a, const float* b, size_t dim) noexcept {
  float acc = 0.0f;
  size_t i = 0;
  alignas(32) float t[8];
  for (; i + 8 <= dim; i += 8) {
    const __m256 x = _mm256_loadu_ps(a + i), y = _mm256_loadu_ps(b + i);
    __m256 p;
    if constexpr (L2) {
      const __m256 d = _mm256_sub_ps(x, y);
      p = _mm256_mul_ps(d, d);
    } else {
      p = _mm256_mul_ps(x, y);
    }
    _mm256_store_ps(t, p);
    for (int l = 0; l < 8; ++l) acc += t[l];
  }
  for (; i < dim; ++i) {
    if constexpr (L2) {
      const float d = a[i] - b[i];
      acc += d * d;
    } else {
      acc += a[i] * b[i];
    }
  }
  return acc;
}

// Eight rows at a time, one lane each: eight floats of each row are loaded and transposed in
// registers, then added dimension by dimension, so every lane sums its row in index order.
// Plain loads and shuffles: vector gathers were the slower choice where this was measured. The
// AVX-512 path uses the same code.
template <bool L2>
QZ_AVX2 void rows_avx2(const float* q, const float* const* rows, size_t n, size_t dim,
                       float* out) noexcept {
  const size_t dv = dim / 8 * 8;
  for (size_t i = 0; i < n; i += 8) {
    const size_t g = n - i < 8 ? n - i : 8;
    const float* r[8];
    for (size_t l = 0; l < 8; ++l) r[l] = rows[i + (l < g ? l : g - 1)];
    // The rows are scattered over the lists: fetch the next group while this one is summed.
    for (size_t l = i + 8; l < n && l < i + 16; ++l)
      for (size_t b = 0; b < dim * sizeof(float); b += 64)
        _mm_prefetch(reinterpret_cast<const char*>(rows[l]) + b, _MM_HINT_T0);
    __m256 acc = _mm256_setzero_ps();
    for (size_t d = 0; d < dv; d += 8) {
      const __m256 r0 = _mm256_loadu_ps(r[0] + d), r1 = _mm256_loadu_ps(r[1] + d);
      const __m256 r2 = _mm256_loadu_ps(r[2] + d), r3 = _mm256_loadu_ps(r[3] + d);
      const __m256 r4 = _mm256_loadu_ps(r[4] + d), r5 = _mm256_loadu_ps(r[5] + d);
      const __m256 r6 = _mm256_loadu_ps(r[6] + d), r7 = _mm256_loadu_ps(r[7] + d);
      const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
      const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
      const __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
      const __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
      const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
      const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
      const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
      const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
      const __m256 col[8] = {
          _mm256_permute2f128_ps(u0, u4, 0x20), _mm256_permute2f128_ps(u1, u5, 0x20),
          _mm256_permute2f128_ps(u2, u6, 0x20), _mm256_permute2f128_ps(u3, u7, 0x20),
          _mm256_permute2f128_ps(u0, u4, 0x31), _mm256_permute2f128_ps(u1, u5, 0x31),
          _mm256_permute2f128_ps(u2, u6, 0x31), _mm256_permute2f128_ps(u3, u7, 0x31)};
      for (int k = 0; k < 8; ++k) {
        const __m256 qd = _mm256_set1_ps(q[d + static_cast<size_t>(k)]);
        if constexpr (L2) {
          const __m256 df = _mm256_sub_ps(qd, col[k]);
          acc = _mm256_add_ps(acc, _mm256_mul_ps(df, df));
        } else {
          acc = _mm256_add_ps(acc, _mm256_mul_ps(qd, col[k]));
        }
      }
    }
    alignas(32) float res[8];
    _mm256_store_ps(res, acc);
    for (size_t l = 0; l < g; ++l) {
      float a = res[l];
      for (size_t d = dv; d < dim; ++d) {
        if constexpr (L2) {
          const float df = q[d] - r[l][d];
          a += df * df;
        } else {
          a += q[d] * r[l][d];
        }
      }
      out[i + l] = a;
    }
  }
}

// Codeword blocks four at a time: each lane still adds its dimensions in order, but four
// independent chains hide the latency of the additions.
template <bool L2>
QZ_AVX512 QZ_ALWAYS_INLINE __m512 lut_term512(__m512 acc, __m512 rd, const float* w) noexcept {
  const __m512 x = _mm512_loadu_ps(w);
  if constexpr (L2) {
    const __m512 df = _mm512_sub_ps(rd, x);
    return _mm512_add_ps(acc, _mm512_mul_ps(df, df));
  } else {
    return _mm512_add_ps(acc, _mm512_mul_ps(rd, x));
  }
}

template <bool L2>
QZ_AVX512 void lut_avx512(const float* r, const float* cbT, size_t subdim, size_t kpad,
                          float* out) noexcept {
  size_t c = 0;
  for (; c + 64 <= kpad; c += 64) {
    __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (size_t d = 0; d < subdim; ++d) {
      const float* w = cbT + d * kpad + c;
      const __m512 rd = _mm512_set1_ps(r[d]);
      a0 = lut_term512<L2>(a0, rd, w);
      a1 = lut_term512<L2>(a1, rd, w + 16);
      a2 = lut_term512<L2>(a2, rd, w + 32);
      a3 = lut_term512<L2>(a3, rd, w + 48);
    }
    _mm512_storeu_ps(out + c, a0);
    _mm512_storeu_ps(out + c + 16, a1);
    _mm512_storeu_ps(out + c + 32, a2);
    _mm512_storeu_ps(out + c + 48, a3);
  }
  for (; c < kpad; c += 16) {
    __m512 acc = _mm512_setzero_ps();
    for (size_t d = 0; d < subdim; ++d)
      acc = lut_term512<L2>(acc, _mm512_set1_ps(r[d]), cbT + d * kpad + c);
    _mm512_storeu_ps(out + c, acc);
  }
}

template <bool L2>
QZ_AVX2 QZ_ALWAYS_INLINE __m256 lut_term256(__m256 acc, __m256 rd, const float* w) noexcept {
  const __m256 x = _mm256_loadu_ps(w);
  if constexpr (L2) {
    const __m256 df = _mm256_sub_ps(rd, x);
    return _mm256_add_ps(acc, _mm256_mul_ps(df, df));
  } else {
    return _mm256_add_ps(acc, _mm256_mul_ps(rd, x));
  }
}

template <bool L2>
QZ_AVX2 void lut_avx2(const float* r, const float* cbT, size_t subdim, size_t kpad,
                      float* out) noexcept {
  size_t c = 0;
  for (; c + 32 <= kpad; c += 32) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (size_t d = 0; d < subdim; ++d) {
      const float* w = cbT + d * kpad + c;
      const __m256 rd = _mm256_set1_ps(r[d]);
      a0 = lut_term256<L2>(a0, rd, w);
      a1 = lut_term256<L2>(a1, rd, w + 8);
      a2 = lut_term256<L2>(a2, rd, w + 16);
      a3 = lut_term256<L2>(a3, rd, w + 24);
    }
    _mm256_storeu_ps(out + c, a0);
    _mm256_storeu_ps(out + c + 8, a1);
    _mm256_storeu_ps(out + c + 16, a2);
    _mm256_storeu_ps(out + c + 24, a3);
  }
  for (; c < kpad; c += 8) {
    __m256 acc = _mm256_setzero_ps();
    for (size_t d = 0; d < subdim; ++d)
      acc = lut_term256<L2>(acc, _mm256_set1_ps(r[d]), cbT + d * kpad + c);
    _mm256_storeu_ps(out + c, acc);
  }
}

#pragma GCC diagnostic pop

#endif  // __x86_64__

}  // namespace

uint32_t cpu_features() noexcept {
  uint32_t f = g_cached.load(std::memory_order_relaxed);
  if (f == 0) {
    f = cpu_detect_features();
    g_cached.store(f, std::memory_order_relaxed);  // concurrent first uses store the same value
  }
  return f;
}

bool path_supported(Path p) noexcept {
#if defined(__x86_64__)
  const uint32_t f = cpu_features();
  switch (p) {
    case Path::Scalar:
      return true;
    case Path::Avx2:
      return (f & QZ_CPU_FEATURE_AVX2) != 0;
    case Path::Avx512:
      return (f & QZ_CPU_FEATURE_AVX512F) != 0;
  }
  return false;
#else
  return p == Path::Scalar;
#endif
}

Path active_path() noexcept {
  const int forced = g_forced.load(std::memory_order_relaxed);
  if (forced >= 0) return static_cast<Path>(forced);
#if defined(__x86_64__)
  return detected_path();
#else
  return Path::Scalar;
#endif
}

bool force_path(Path p) noexcept {
  if (!path_supported(p)) return false;
  g_forced.store(static_cast<int>(p), std::memory_order_relaxed);
  return true;
}

void reset_path() noexcept { g_forced.store(-1, std::memory_order_relaxed); }

float l2sq(const float* a, const float* b, size_t dim) noexcept {
#if defined(__x86_64__)
  switch (active_path()) {
    case Path::Avx512:
      return pair_avx512<true>(a, b, dim);
    case Path::Avx2:
      return pair_avx2<true>(a, b, dim);
    case Path::Scalar:
      break;
  }
#endif
  return l2sq_scalar(a, b, dim);
}

float dot(const float* a, const float* b, size_t dim) noexcept {
#if defined(__x86_64__)
  switch (active_path()) {
    case Path::Avx512:
      return pair_avx512<false>(a, b, dim);
    case Path::Avx2:
      return pair_avx2<false>(a, b, dim);
    case Path::Scalar:
      break;
  }
#endif
  return dot_scalar(a, b, dim);
}

void l2sq_rows(const float* q, const float* const* rows, size_t n, size_t dim,
               float* out) noexcept {
  if (n == 0) return;
#if defined(__x86_64__)
  switch (active_path()) {
    case Path::Avx512:  // same code: its lanes need no more than AVX2
    case Path::Avx2:
      return rows_avx2<true>(q, rows, n, dim, out);
    case Path::Scalar:
      break;
  }
#endif
  rows_scalar<true>(q, rows, n, dim, out);
}

void dot_rows(const float* q, const float* const* rows, size_t n, size_t dim, float* out) noexcept {
  if (n == 0) return;
#if defined(__x86_64__)
  switch (active_path()) {
    case Path::Avx512:
    case Path::Avx2:
      return rows_avx2<false>(q, rows, n, dim, out);
    case Path::Scalar:
      break;
  }
#endif
  rows_scalar<false>(q, rows, n, dim, out);
}

void lut_l2(const float* r, const float* cbT, size_t subdim, size_t kpad, float* out) noexcept {
#if defined(__x86_64__)
  switch (active_path()) {
    case Path::Avx512:
      return lut_avx512<true>(r, cbT, subdim, kpad, out);
    case Path::Avx2:
      return lut_avx2<true>(r, cbT, subdim, kpad, out);
    case Path::Scalar:
      break;
  }
#endif
  lut_scalar<true>(r, cbT, subdim, kpad, out);
}

void lut_dot(const float* r, const float* cbT, size_t subdim, size_t kpad, float* out) noexcept {
#if defined(__x86_64__)
  switch (active_path()) {
    case Path::Avx512:
      return lut_avx512<false>(r, cbT, subdim, kpad, out);
    case Path::Avx2:
      return lut_avx2<false>(r, cbT, subdim, kpad, out);
    case Path::Scalar:
      break;
  }
#endif
  lut_scalar<false>(r, cbT, subdim, kpad, out);
}

// One loop for every path: the lookups are loads at data-dependent addresses, which the vector
// gathers did no faster than plain loads (slower on the AMD EPYC the benchmark ran on), and the
// sixteen lanes of a block already give sixteen independent sums.
void scan_codes(const float* T, size_t ksub, const ivf::Blocked<uint8_t>& codes,
                float* out) noexcept {
  scan_scalar(T, ksub, codes, out);
}

}  // namespace qz::ivfpq
