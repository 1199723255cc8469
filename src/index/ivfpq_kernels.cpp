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
void rows_scalar(const float* q, const float* const* rows, size_t n, size_t dim, float* out) noexcept {
  for (size_t i = 0; i < n; ++i) out[i] = L2 ? l2sq_scalar(q, rows[i], dim) : dot_scalar(q, rows[i], dim);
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

void scan_scalar(const float* T, size_t ksub, const ivf::Blocked<uint8_t>& codes, float* out) noexcept {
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

// Eight rows at a time, one lane each: per dimension one gather of the eight rows' values.
// Offsets are taken from the first row, so rows in different allocations work.
template <bool L2>
QZ_AVX512 void rows_avx512(const float* q, const float* const* rows, size_t n, size_t dim,
                           float* out) noexcept {
  for (size_t i = 0; i < n; i += 8) {
    const size_t g = n - i < 8 ? n - i : 8;
    const char* base = reinterpret_cast<const char*>(rows[i]);
    alignas(64) int64_t off[8];
    for (size_t l = 0; l < 8; ++l) {
      const float* r = rows[i + (l < g ? l : g - 1)];
      off[l] = static_cast<int64_t>(reinterpret_cast<uintptr_t>(r) - reinterpret_cast<uintptr_t>(base));
    }
    __m512i vo = _mm512_load_si512(off);
    const __m512i step = _mm512_set1_epi64(static_cast<int64_t>(sizeof(float)));
    __m256 acc = _mm256_setzero_ps();
    for (size_t d = 0; d < dim; ++d) {
      const __m256 x = _mm512_i64gather_ps(vo, base, 1);
      const __m256 qd = _mm256_set1_ps(q[d]);
      if constexpr (L2) {
        const __m256 df = _mm256_sub_ps(qd, x);
        acc = _mm256_add_ps(acc, _mm256_mul_ps(df, df));
      } else {
        acc = _mm256_add_ps(acc, _mm256_mul_ps(qd, x));
      }
      vo = _mm512_add_epi64(vo, step);
    }
    alignas(32) float res[8];
    _mm256_store_ps(res, acc);
    for (size_t l = 0; l < g; ++l) out[i + l] = res[l];
  }
}

template <bool L2>
QZ_AVX2 void rows_avx2(const float* q, const float* const* rows, size_t n, size_t dim,
                       float* out) noexcept {
  for (size_t i = 0; i < n; i += 8) {
    const size_t g = n - i < 8 ? n - i : 8;
    const char* base = reinterpret_cast<const char*>(rows[i]);
    alignas(32) int64_t off[8];
    for (size_t l = 0; l < 8; ++l) {
      const float* r = rows[i + (l < g ? l : g - 1)];
      off[l] = static_cast<int64_t>(reinterpret_cast<uintptr_t>(r) - reinterpret_cast<uintptr_t>(base));
    }
    __m256i lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(off));
    __m256i hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(off + 4));
    const __m256i step = _mm256_set1_epi64x(static_cast<int64_t>(sizeof(float)));
    __m256 acc = _mm256_setzero_ps();
    for (size_t d = 0; d < dim; ++d) {
      const __m128 xl = _mm256_i64gather_ps(reinterpret_cast<const float*>(base), lo, 1);
      const __m128 xh = _mm256_i64gather_ps(reinterpret_cast<const float*>(base), hi, 1);
      const __m256 x = _mm256_set_m128(xh, xl);
      const __m256 qd = _mm256_set1_ps(q[d]);
      if constexpr (L2) {
        const __m256 df = _mm256_sub_ps(qd, x);
        acc = _mm256_add_ps(acc, _mm256_mul_ps(df, df));
      } else {
        acc = _mm256_add_ps(acc, _mm256_mul_ps(qd, x));
      }
      lo = _mm256_add_epi64(lo, step);
      hi = _mm256_add_epi64(hi, step);
    }
    alignas(32) float res[8];
    _mm256_store_ps(res, acc);
    for (size_t l = 0; l < g; ++l) out[i + l] = res[l];
  }
}

template <bool L2>
QZ_AVX512 void lut_avx512(const float* r, const float* cbT, size_t subdim, size_t kpad,
                          float* out) noexcept {
  for (size_t c = 0; c < kpad; c += 16) {
    __m512 acc = _mm512_setzero_ps();
    for (size_t d = 0; d < subdim; ++d) {
      const __m512 w = _mm512_loadu_ps(cbT + d * kpad + c);
      const __m512 rd = _mm512_set1_ps(r[d]);
      if constexpr (L2) {
        const __m512 df = _mm512_sub_ps(rd, w);
        acc = _mm512_add_ps(acc, _mm512_mul_ps(df, df));
      } else {
        acc = _mm512_add_ps(acc, _mm512_mul_ps(rd, w));
      }
    }
    _mm512_storeu_ps(out + c, acc);
  }
}

template <bool L2>
QZ_AVX2 void lut_avx2(const float* r, const float* cbT, size_t subdim, size_t kpad,
                      float* out) noexcept {
  for (size_t c = 0; c < kpad; c += 8) {
    __m256 acc = _mm256_setzero_ps();
    for (size_t d = 0; d < subdim; ++d) {
      const __m256 w = _mm256_loadu_ps(cbT + d * kpad + c);
      const __m256 rd = _mm256_set1_ps(r[d]);
      if constexpr (L2) {
        const __m256 df = _mm256_sub_ps(rd, w);
        acc = _mm256_add_ps(acc, _mm256_mul_ps(df, df));
      } else {
        acc = _mm256_add_ps(acc, _mm256_mul_ps(rd, w));
      }
    }
    _mm256_storeu_ps(out + c, acc);
  }
}

QZ_AVX512 void scan_avx512(const float* T, size_t ksub, const ivf::Blocked<uint8_t>& codes,
                           float* out) noexcept {
  const size_t m = codes.width(), nb = codes.blocks();
  for (size_t b = 0; b < nb; ++b) {
    const uint8_t* blk = codes.block(b);
    __m512 acc = _mm512_setzero_ps();
    for (size_t j = 0; j < m; ++j) {
      const __m128i c8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + j * ivf::kLanes));
      const __m512i idx = _mm512_cvtepu8_epi32(c8);
      acc = _mm512_add_ps(acc, _mm512_i32gather_ps(idx, T + j * ksub, 4));
    }
    _mm512_storeu_ps(out + b * ivf::kLanes, acc);
  }
}

QZ_AVX2 void scan_avx2(const float* T, size_t ksub, const ivf::Blocked<uint8_t>& codes,
                       float* out) noexcept {
  const size_t m = codes.width(), nb = codes.blocks();
  for (size_t b = 0; b < nb; ++b) {
    const uint8_t* blk = codes.block(b);
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    for (size_t j = 0; j < m; ++j) {
      const uint8_t* col = blk + j * ivf::kLanes;
      const __m256i i0 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(col)));
      const __m256i i1 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(col + 8)));
      const float* t = T + j * ksub;
      a0 = _mm256_add_ps(a0, _mm256_i32gather_ps(t, i0, 4));
      a1 = _mm256_add_ps(a1, _mm256_i32gather_ps(t, i1, 4));
    }
    _mm256_storeu_ps(out + b * ivf::kLanes, a0);
    _mm256_storeu_ps(out + b * ivf::kLanes + 8, a1);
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
    case Path::Scalar: return true;
    case Path::Avx2: return (f & QZ_CPU_FEATURE_AVX2) != 0;
    case Path::Avx512: return (f & QZ_CPU_FEATURE_AVX512F) != 0;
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
    case Path::Avx512: return pair_avx512<true>(a, b, dim);
    case Path::Avx2: return pair_avx2<true>(a, b, dim);
    case Path::Scalar: break;
  }
#endif
  return l2sq_scalar(a, b, dim);
}

float dot(const float* a, const float* b, size_t dim) noexcept {
#if defined(__x86_64__)
  switch (active_path()) {
    case Path::Avx512: return pair_avx512<false>(a, b, dim);
    case Path::Avx2: return pair_avx2<false>(a, b, dim);
    case Path::Scalar: break;
  }
#endif
  return dot_scalar(a, b, dim);
}

void l2sq_rows(const float* q, const float* const* rows, size_t n, size_t dim, float* out) noexcept {
  if (n == 0) return;
#if defined(__x86_64__)
  switch (active_path()) {
    case Path::Avx512: return rows_avx512<true>(q, rows, n, dim, out);
    case Path::Avx2: return rows_avx2<true>(q, rows, n, dim, out);
    case Path::Scalar: break;
  }
#endif
  rows_scalar<true>(q, rows, n, dim, out);
}

void dot_rows(const float* q, const float* const* rows, size_t n, size_t dim, float* out) noexcept {
  if (n == 0) return;
#if defined(__x86_64__)
  switch (active_path()) {
    case Path::Avx512: return rows_avx512<false>(q, rows, n, dim, out);
    case Path::Avx2: return rows_avx2<false>(q, rows, n, dim, out);
    case Path::Scalar: break;
  }
#endif
  rows_scalar<false>(q, rows, n, dim, out);
}

void lut_l2(const float* r, const float* cbT, size_t subdim, size_t kpad, float* out) noexcept {
#if defined(__x86_64__)
  switch (active_path()) {
    case Path::Avx512: return lut_avx512<true>(r, cbT, subdim, kpad, out);
    case Path::Avx2: return lut_avx2<true>(r, cbT, subdim, kpad, out);
    case Path::Scalar: break;
  }
#endif
  lut_scalar<true>(r, cbT, subdim, kpad, out);
}

void lut_dot(const float* r, const float* cbT, size_t subdim, size_t kpad, float* out) noexcept {
#if defined(__x86_64__)
  switch (active_path()) {
    case Path::Avx512: return lut_avx512<false>(r, cbT, subdim, kpad, out);
    case Path::Avx2: return lut_avx2<false>(r, cbT, subdim, kpad, out);
    case Path::Scalar: break;
  }
#endif
  lut_scalar<false>(r, cbT, subdim, kpad, out);
}

void scan_codes(const float* T, size_t ksub, const ivf::Blocked<uint8_t>& codes, float* out) noexcept {
#if defined(__x86_64__)
  switch (active_path()) {
    case Path::Avx512: return scan_avx512(T, ksub, codes, out);
    case Path::Avx2: return scan_avx2(T, ksub, codes, out);
    case Path::Scalar: break;
  }
#endif
  scan_scalar(T, ksub, codes, out);
}

}  // namespace qz::ivfpq
