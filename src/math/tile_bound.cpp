// The tile bound of tile_bound.hpp.
//
// Euclidean. For a query q and a row x, both centred on one point c (y = x - c, z = q - c, so
// the distance D = |y - z|^2 = |y|^2 + |z|^2 - 2 y.z), the tiles give G ~ 2 y.z from bfloat16
// copies of y and 2z, and plain float sums give the squared norms. Every rounding on the way is
// bounded:
//   float norms:   |ny - |y|^2| <= a1 |y|^2 (+ underflow), a1 = (dim + 8) u
//   tile product:  |G - 2 y.z|  <= cb |y| |z| (+ flushed tiny values),
//                  cb = 2 (2b + b^2 + gK (1+b)^2)
// with u = 2^-24, b the bfloat16 rounding (2^-8) plus the centring's, gK = K u / (1 - K u) for
// the K padded dimensions the tiles accumulate. The exact kernel's own sum s (whose square root is
// the distance a search reports) is at least D (1 - (dim + 2) u). So when
//   G < ny + nz - a1 (|y|^2 + |z|^2) - cb |y| |z| - slack - T2,
// with T2 the largest sum whose square root can be at or below the limit, s is above it and the
// pair cannot enter the top k.
//
// Cosine. Rows and queries are scaled to unit length first (each value within a relative e of
// x / |x|), so G ~ cos(q, x) within cb/2 + 2e; the exact score 1 - cos is off 1 - cos(q, x) by
// at most (2 dim + 12) u. A pair passes while G >= 1 - limit - (those margins).
//
// Dot product (the score is -q.x): G ~ q.x within cb/2 |q| |x|, the exact sum within
// gamma_dim |q| |x|, so a pair passes while G >= -limit - (cb/2 + gamma_dim) |q| |x|.
//
// Each test splits into a row term R, a query term S and a product of a row and a query factor,
// each rounded away from skipping, so one compare per pair decides; a NaN on either side (an
// unbounded row or query, a top k not yet full) lets the pair through.
#include "math/tile_bound.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "core/cpu.h"
#include "core/cpu.hpp"
#include "math/kernels.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#include <sys/syscall.h>
#include <unistd.h>
#define QZ_TILES 1
#endif

namespace qz::kernels {
namespace {

constexpr double kU = 0x1p-24;  // float's unit roundoff
constexpr double kBf = 0x1p-8;  // bfloat16's
// Norms above this are not bounded (every later sum stays far from overflow below it).
constexpr double kMaxNorm = 0x1p100;
// Cosine: squared norms below this are not bounded (their float sums may lose the tiny squares).
constexpr double kMinNorm = 0x1p-60;

std::atomic<bool> g_tiles_off{false};
std::atomic<size_t> g_thinned{0};

#ifdef QZ_TILES
// The operating system hands the tile state to a process only on request (Linux 5.16 on).
bool tiles_granted() noexcept {
  static const bool granted = [] {
    if (!(cpu_extra_features() & kCpuAmxBf16)) return false;
    constexpr long kReqXcompPerm = 0x1023, kXfeatureTileData = 18;
    return syscall(SYS_arch_prctl, kReqXcompPerm, kXfeatureTileData) == 0;
  }();
  return granted;
}
#else
bool tiles_granted() noexcept { return false; }
#endif

// Round to nearest even, as the tiles expect their inputs; a NaN may come out as any NaN or
// infinity, which only an unbounded row or query holds.
inline uint16_t to_bf16(float f) noexcept {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return static_cast<uint16_t>((b + 0x7FFFu + ((b >> 16) & 1u)) >> 16);
}

// A value rounded down for the skip test: a relative margin wider than the float rounding that
// follows, so the float compare never skips a pair the exact test would keep.
inline float lowered(double v) noexcept {
  return static_cast<float>(v - std::fabs(v) * (16 * kU) - 0x1p-140);
}

}  // namespace

bool tiles_active() noexcept {
  return !g_tiles_off.load(std::memory_order_relaxed) && active_path() == Path::Avx512 &&
         tiles_granted();
}

size_t tile_blocks_thinned() noexcept { return g_thinned.load(std::memory_order_relaxed); }

bool force_tiles(bool on) noexcept {
  if (on && !tiles_granted()) return false;
  g_tiles_off.store(!on, std::memory_order_relaxed);
  return true;
}

void TileBound::reserve(size_t nq, size_t dim, size_t rows) {
  dim_ = dim;
  padded_ = (dim + 31) / 32 * 32;
  max_rows_ = (rows + 31) / 32 * 32;
  const size_t lanes = (nq + 31) / 32 * 32;  // whole pairs of groups
  centre_.assign(dim, 0.0f);
  sum_.assign(dim, 0.0);
  queries_.assign(lanes * padded_, 0);
  qslack_.assign(lanes, 0.0);
  cr_.assign(lanes, 0.0f);
  s_.assign(lanes, 0.0f);
  rows_.assign(max_rows_ * padded_, 0);
  rterm_.assign(max_rows_, 0.0f);
  rroot_.assign(max_rows_, 0.0f);
}

void TileBound::prepare(const float* queries, size_t stride, size_t nq,
                        QZ_DistanceType type) noexcept {
  const size_t dim = dim_;
  type_ = type;
  nq_ = nq;
  groups_ = (nq + 15) / 16;

  // Euclidean's centre: the queries' mean, over the finite ones (any finite point keeps the
  // bound). The angle and the dot product are not the same about another point: no centre.
  std::fill(centre_.begin(), centre_.end(), 0.0f);
  if (type == QZ_DISTANCE_EUCLIDEAN) {
    std::fill(sum_.begin(), sum_.end(), 0.0);
    size_t finite = 0;
    for (size_t q = 0; q < nq; ++q) {
      const float* v = queries + q * stride;
      bool ok = true;
      for (size_t i = 0; i < dim && ok; ++i) ok = std::isfinite(v[i]);
      if (!ok) continue;
      ++finite;
      for (size_t i = 0; i < dim; ++i) sum_[i] += v[i];
    }
    for (size_t i = 0; i < dim; ++i) {
      const float m = finite ? static_cast<float>(sum_[i] / static_cast<double>(finite)) : 0.0f;
      centre_[i] = std::isfinite(m) ? m : 0.0f;
    }
  }

  const double n = static_cast<double>(dim), k = static_cast<double>(padded_);
  const double b = kBf * (1 + kU) + kU, gk = k * kU / (1 - k * kU);
  const double gn = n * kU / (1 - n * kU);
  a1_ = (n + 8) * kU * 1.01;
  slack_ = k * 0x1p-118 + n * 0x1p-146;
  const double cb = (2 * b + b * b + gk * (1 + b) * (1 + b)) * 1.01;  // one product's
  // Cosine: a value scaled to unit length by the float norm, within this of x_i / |x|.
  const double unit = a1_ / 2 + 4 * kU;
  const double cos_margin = cb * (1 + unit) * (1 + unit) + 2.02 * unit + (2 * n + 12) * kU * 1.01;

  std::fill(queries_.begin(), queries_.end(), uint16_t{0});
  for (size_t q = 0; q < nq; ++q) {
    const float* v = queries + q * stride;
    uint16_t* out = queries_.data() + (q / 16) * padded_ * 16 + (q % 16) * 2;
    qslack_[q] = std::nan("");  // every pair of an unbounded query passes
    cr_[q] = 0.0f;
    double norm = 0;
    for (size_t i = 0; i < dim; ++i) {
      const float z = v[i] - centre_[i];
      norm += static_cast<double>(z) * z;
    }
    if (type == QZ_DISTANCE_COSINE) {
      // A zero query scores every row 1, a tiny or huge one is not bounded: all pass.
      if (!(norm >= kMinNorm && norm <= kMaxNorm)) continue;
      const float inv = static_cast<float>(1 / std::sqrt(norm));
      for (size_t i = 0; i < dim; ++i) out[(i / 2) * 32 + (i & 1)] = to_bf16(v[i] * inv);
      qslack_[q] = 1 - cos_margin - 0x1p-40;
      continue;
    }
    for (size_t i = 0; i < dim; ++i) {
      const float z = v[i] - centre_[i];
      out[(i / 2) * 32 + (i & 1)] = to_bf16(type == QZ_DISTANCE_EUCLIDEAN ? z + z : z);
    }
    if (!(norm <= kMaxNorm)) continue;
    const double bound = norm * (1 + a1_) + n * 0x1p-149;  // >= |z|^2
    const double root = std::sqrt(bound) * (1 + 2 * kU);
    if (type == QZ_DISTANCE_EUCLIDEAN) {
      cr_[q] = static_cast<float>(2 * cb * root * (1 + 16 * kU));
      qslack_[q] = norm - a1_ * bound - slack_ * (0.5 + root);
    } else {
      cr_[q] = static_cast<float>((cb + gn * 1.01) * root * (1 + 16 * kU));
      qslack_[q] = -slack_ * (0.5 + root);
    }
  }
}

#ifdef QZ_TILES

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

struct alignas(64) TileConfig {
  uint8_t palette = 1, start_row = 0;
  uint8_t reserved[14] = {};
  uint16_t colsb[16] = {};
  uint8_t rows[16] = {};
};

// Writes row x as bfloat16 values (x - c) * scale (out, padded values) and returns the float
// squared norm of x - c.
__attribute__((target("avx512f"))) float centre_row(const float* x, const float* c, float scale,
                                                    size_t dim, size_t padded,
                                                    uint16_t* out) noexcept {
  __m512 acc = _mm512_setzero_ps();
  const __m512 sv = _mm512_set1_ps(scale);
  const __m512i round = _mm512_set1_epi32(0x7FFF), one = _mm512_set1_epi32(1);
  for (size_t i = 0; i < padded; i += 16) {
    const __mmask16 m = i + 16 <= dim
                            ? __mmask16(0xFFFF)
                            : (i >= dim ? __mmask16(0) : __mmask16((1u << (dim - i)) - 1u));
    const __m512 y =
        _mm512_sub_ps(_mm512_maskz_loadu_ps(m, x + i), _mm512_maskz_loadu_ps(m, c + i));
    acc = _mm512_fmadd_ps(y, y, acc);
    const __m512i bits = _mm512_castps_si512(_mm512_mul_ps(y, sv));
    const __m512i lsb = _mm512_and_si512(_mm512_srli_epi32(bits, 16), one);
    const __m512i r = _mm512_srli_epi32(_mm512_add_epi32(_mm512_add_epi32(bits, round), lsb), 16);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm512_cvtepi32_epi16(r));
  }
  return _mm512_reduce_add_ps(acc);
}

}  // namespace

__attribute__((target("amx-tile,amx-bf16,avx512f"))) size_t TileBound::candidates(
    const float* rows, size_t stride, size_t n, const float* limits, BoundPair* out, size_t cap) {
  const double dn = static_cast<double>(dim_);
  const double a1 = a1_, slack = slack_;
  if (n > max_rows_) return SIZE_MAX;
  // The query terms against the current limits (NaN for a NaN limit, so every pair passes). For
  // Euclidean the limit becomes T2, the largest exact sum whose square root can be at or below it.
  const bool euclid = type_ == QZ_DISTANCE_EUCLIDEAN, cosine = type_ == QZ_DISTANCE_COSINE;
  for (size_t q = 0; q < nq_; ++q) {
    const double l = limits[q];
    const double t =
        euclid ? (l * l * (1 + 4 * kU) + 2 * dn * 0x1p-149) / (1 - (dn + 2) * kU * 1.01) : l;
    s_[q] = lowered(qslack_[q] - t);
  }
  const float* c = centre_.data();
  for (size_t j = 0; j < n; ++j) {
    const float* x = rows + j * stride;
    uint16_t* bf = rows_.data() + j * padded_;
    const double norm = centre_row(x, c, 1.0f, dim_, padded_, bf);
    rterm_[j] = std::nanf("");  // every pair of an unbounded row passes
    rroot_[j] = 0.0f;
    if (cosine) {
      if (!(norm >= kMinNorm && norm <= kMaxNorm)) continue;
      centre_row(x, c, static_cast<float>(1 / std::sqrt(norm)), dim_, padded_, bf);
      rterm_[j] = 0.0f;
      continue;
    }
    if (!(norm <= kMaxNorm)) continue;
    const double bound = norm * (1 + a1) + dn * 0x1p-149;
    const double root = std::sqrt(bound) * (1 + 2 * kU);
    rterm_[j] = lowered((euclid ? norm - a1 * bound : 0.0) - slack * (0.5 + root));
    rroot_[j] = static_cast<float>(root * (1 + 2 * kU));
  }
  const size_t padded_rows = (n + 31) / 32 * 32;
  std::fill(rows_.begin() + n * padded_, rows_.begin() + padded_rows * padded_, uint16_t{0});

  TileConfig cfg;
  for (int t = 0; t < 8; ++t) {
    cfg.rows[t] = 16;
    cfg.colsb[t] = 64;
  }
  _tile_loadconfig(&cfg);
  alignas(64) float acc[4][16][16];
  const size_t row_bytes = padded_ * 2, steps = padded_ / 32, group = padded_ * 16;
  size_t count = 0;
  for (size_t g = 0; g < groups_; g += 2) {
    const uint16_t* q0 = queries_.data() + g * group;
    const uint16_t* q1 = q0 + group;
    for (size_t r0 = 0; r0 < padded_rows; r0 += 32) {
      const uint16_t* a0 = rows_.data() + r0 * padded_;
      const uint16_t* a1p = a0 + 16 * padded_;
      _tile_zero(0);
      _tile_zero(1);
      _tile_zero(2);
      _tile_zero(3);
      for (size_t s = 0; s < steps; ++s) {
        _tile_loadd(4, a0 + s * 32, row_bytes);
        _tile_loadd(5, a1p + s * 32, row_bytes);
        _tile_loadd(6, q0 + s * 512, 64);
        _tile_loadd(7, q1 + s * 512, 64);
        _tile_dpbf16ps(0, 4, 6);
        _tile_dpbf16ps(1, 4, 7);
        _tile_dpbf16ps(2, 5, 6);
        _tile_dpbf16ps(3, 5, 7);
      }
      _tile_stored(0, acc[0], 64);
      _tile_stored(1, acc[1], 64);
      _tile_stored(2, acc[2], 64);
      _tile_stored(3, acc[3], 64);
      const size_t rows_here = std::min<size_t>(32, n - r0);
      for (size_t h = 0; h < 2 && g + h < groups_; ++h) {
        const size_t first = (g + h) * 16;
        const size_t lanes = std::min<size_t>(16, nq_ - first);
        const __mmask16 valid = static_cast<__mmask16>((1u << lanes) - 1u);
        const __m512 sv = _mm512_loadu_ps(s_.data() + first);
        const __m512 crv = _mm512_loadu_ps(cr_.data() + first);
        for (size_t r = 0; r < rows_here; ++r) {
          const size_t j = r0 + r;
          const __m512 t = _mm512_fnmadd_ps(crv, _mm512_set1_ps(rroot_[j]),
                                            _mm512_add_ps(sv, _mm512_set1_ps(rterm_[j])));
          const __m512 dot = _mm512_load_ps(acc[(r / 16) * 2 + h][r % 16]);
          unsigned pass = _mm512_mask_cmp_ps_mask(valid, dot, t, _CMP_NLT_UQ);
          while (pass) {
            if (count == cap) {
              _tile_release();
              return SIZE_MAX;
            }
            const unsigned l = static_cast<unsigned>(__builtin_ctz(pass));
            pass &= pass - 1;
            out[count++] = {static_cast<uint16_t>(first + l), static_cast<uint16_t>(j)};
          }
        }
      }
    }
  }
  _tile_release();
  g_thinned.fetch_add(1, std::memory_order_relaxed);
  return count;
}

#pragma GCC diagnostic pop

#else

size_t TileBound::candidates(const float*, size_t, size_t, const float*, BoundPair*, size_t) {
  return SIZE_MAX;
}

#endif

}  // namespace qz::kernels
