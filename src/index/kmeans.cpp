#include "index/kmeans.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>
#include <numeric>
#include <stdexcept>

namespace qz::kmeans {

namespace {

// Centroids per block: enough accumulators to fill the vector registers, few enough to stay
// in them across the component loop.
constexpr size_t kBlock = 64;

#define QZ_KMEANS_DISTANCES_BODY                                       \
  size_t c0 = 0;                                                       \
  for (; c0 + kBlock <= k; c0 += kBlock) {                             \
    float acc[kBlock];                                                 \
    for (size_t c = 0; c < kBlock; ++c) acc[c] = 0.0f;                 \
    for (size_t j = 0; j < dim; ++j) {                                 \
      const float xj = x[j];                                           \
      const float* row = ct + j * k + c0;                              \
      for (size_t c = 0; c < kBlock; ++c) {                            \
        const float t = xj - row[c];                                   \
        acc[c] += t * t;                                               \
      }                                                                \
    }                                                                  \
    for (size_t c = 0; c < kBlock; ++c) out[c0 + c] = acc[c];          \
  }                                                                    \
  for (size_t c = c0; c < k; ++c) out[c] = 0.0f;                       \
  for (size_t j = 0; j < dim && c0 < k; ++j) {                         \
    const float xj = x[j];                                             \
    const float* row = ct + j * k;                                     \
    for (size_t c = c0; c < k; ++c) {                                  \
      const float t = xj - row[c];                                     \
      out[c] += t * t;                                                 \
    }                                                                  \
  }

// Each lane adds its terms in component order whatever the vector width, so every variant
// gives the same bits.
__attribute__((target("avx512f"))) void distances_avx512(const float* x, const float* ct,
                                                         size_t dim, size_t k,
                                                         float* out) noexcept {
  QZ_KMEANS_DISTANCES_BODY
}
__attribute__((target("avx2"))) void distances_avx2(const float* x, const float* ct, size_t dim,
                                                    size_t k, float* out) noexcept {
  QZ_KMEANS_DISTANCES_BODY
}
void distances_generic(const float* x, const float* ct, size_t dim, size_t k,
                       float* out) noexcept {
  QZ_KMEANS_DISTANCES_BODY
}
#undef QZ_KMEANS_DISTANCES_BODY

using DistFn = void (*)(const float*, const float*, size_t, size_t, float*) noexcept;

DistFn pick() noexcept {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return distances_avx512;
  if (__builtin_cpu_supports("avx2")) return distances_avx2;
  return distances_generic;
}

constexpr size_t kNoCluster = SIZE_MAX;

size_t place(const float* s, size_t k, Placement rule) noexcept {
  size_t best;
  float bd;
  size_t c = 0;
  switch (rule) {
    case Placement::kFromFirst:
      best = 0;
      bd = s[0];
      c = 1;
      break;
    case Placement::kBelowMax:
      best = 0;
      bd = FLT_MAX;
      break;
    case Placement::kFiniteOnly:
    default:
      best = kNoCluster;
      bd = INFINITY;
      break;
  }
  for (; c < k; ++c)
    if (s[c] < bd) {
      bd = s[c];
      best = c;
    }
  return best;
}

void copy_row(const float* rows, size_t r, size_t dim, float* to) noexcept {
  std::memcpy(to, rows + r * dim, dim * sizeof(float));
}

uint32_t index_bound(size_t n) {
  if (n > UINT32_MAX) throw std::length_error("k-means: too many rows for 32-bit draws");
  return static_cast<uint32_t>(n);
}

void seed(const float* rows, size_t count, size_t dim, size_t k, const Rules& r, float* cent,
          Scratch& s) {
  const size_t have = std::min(count, k);
  switch (r.seeding) {
    case Seeding::kFirstRows:
      for (size_t c = 0; c < have; ++c) copy_row(rows, c, dim, cent + c * dim);
      return;
    case Seeding::kSpreadOnce:
      if (count < k) {
        for (size_t c = 0; c < count; ++c) copy_row(rows, c, dim, cent + c * dim);
        std::fill(cent + count * dim, cent + k * dim, 0.0f);
        return;
      }
      [[fallthrough]];
    case Seeding::kSpread:
      for (size_t c = 0; c < k; ++c) {
        // floor(c * count / k), split so the product cannot overflow: count = q * k + r.
        const size_t row = c * (count / k) + (c * (count % k)) / k;
        copy_row(rows, row, dim, cent + c * dim);
      }
      return;
    case Seeding::kStride: {
      const size_t stride = count < k ? 1 : count / k;
      for (size_t c = 0; c < k && c * stride < count; ++c)
        copy_row(rows, c * stride, dim, cent + c * dim);
      return;
    }
    case Seeding::kShuffled: {
      const uint32_t n = index_bound(count);
      s.order.resize(count);
      std::iota(s.order.begin(), s.order.end(), 0u);
      for (size_t c = 0; c < have; ++c) {
        const uint32_t d = r.draw(*r.state);
        const size_t j = c + d % (n - static_cast<uint32_t>(c));
        std::swap(s.order[c], s.order[j]);
        copy_row(rows, s.order[c], dim, cent + c * dim);
      }
      std::fill(cent + have * dim, cent + k * dim, 0.0f);
      return;
    }
  }
}

}  // namespace

void squared_distances(const float* x, const float* ct, size_t dim, size_t k, float* out) noexcept {
  static const DistFn fn = pick();
  fn(x, ct, dim, k, out);
}

void transpose(const float* centroids, size_t k, size_t dim, float* ct) noexcept {
  for (size_t c = 0; c < k; ++c)
    for (size_t j = 0; j < dim; ++j) ct[j * k + c] = centroids[c * dim + j];
}

void train(const float* rows, size_t count, size_t dim, size_t k, const Rules& r, float* cent,
           Scratch& s) {
  if (k == 0) return;
  size_t floats;
  if (__builtin_mul_overflow(k, dim, &floats)) throw std::bad_alloc();
  seed(rows, count, dim, k, r, cent, s);
  if (r.rounds == 0) return;
  const uint32_t n = r.empty == EmptyCluster::kRandomRow ? index_bound(count) : 0;
  s.assign.resize(count);
  s.members.resize(k);
  s.sums.resize(floats);
  s.transposed.resize(floats);
  s.scores.resize(k);
  for (size_t round = 0; round < r.rounds; ++round) {
    transpose(cent, k, dim, s.transposed.data());
    for (size_t i = 0; i < count; ++i) {
      squared_distances(rows + i * dim, s.transposed.data(), dim, k, s.scores.data());
      if (r.score == Score::kRooted)
        for (float& v : s.scores) v = std::sqrt(v);
      s.assign[i] = place(s.scores.data(), k, r.placement);
    }
    std::fill(s.sums.begin(), s.sums.end(), 0.0f);
    std::fill(s.members.begin(), s.members.end(), size_t{0});
    for (size_t i = 0; i < count; ++i) {
      const size_t a = s.assign[i];
      if (a == kNoCluster) continue;
      float* sum = s.sums.data() + a * dim;
      const float* x = rows + i * dim;
      for (size_t j = 0; j < dim; ++j) sum[j] += x[j];
      ++s.members[a];
    }
    for (size_t c = 0; c < k; ++c) {
      float* to = cent + c * dim;
      const float* sum = s.sums.data() + c * dim;
      if (s.members[c] == 0) {
        if (r.empty == EmptyCluster::kRandomRow) copy_row(rows, r.draw(*r.state) % n, dim, to);
        continue;
      }
      const float m = static_cast<float>(s.members[c]);
      if (r.mean == Mean::kReciprocal) {
        const float inv = 1.0f / m;
        for (size_t j = 0; j < dim; ++j) to[j] = sum[j] * inv;
      } else {
        for (size_t j = 0; j < dim; ++j) to[j] = sum[j] / m;
      }
    }
  }
}

}  // namespace qz::kmeans
