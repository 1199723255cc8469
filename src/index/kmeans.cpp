#include "index/kmeans.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>
#include <numeric>
#include <stdexcept>

#include "math/kernels.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#define QZ_X86 1
#endif

namespace qz::kmeans {

namespace {

// Centroids per block: enough accumulators to fill the vector registers, few enough to stay
// in them across the component loop.
constexpr size_t kBlock = 64;

#define QZ_KMEANS_DISTANCES_BODY                              \
  size_t c0 = 0;                                              \
  for (; c0 + kBlock <= k; c0 += kBlock) {                    \
    float acc[kBlock];                                        \
    for (size_t c = 0; c < kBlock; ++c) acc[c] = 0.0f;        \
    for (size_t j = 0; j < dim; ++j) {                        \
      const float xj = x[j];                                  \
      const float* row = ct + j * k + c0;                     \
      for (size_t c = 0; c < kBlock; ++c) {                   \
        const float t = xj - row[c];                          \
        acc[c] += t * t;                                      \
      }                                                       \
    }                                                         \
    for (size_t c = 0; c < kBlock; ++c) out[c0 + c] = acc[c]; \
  }                                                           \
  for (size_t c = c0; c < k; ++c) out[c] = 0.0f;              \
  for (size_t j = 0; j < dim && c0 < k; ++j) {                \
    const float xj = x[j];                                    \
    const float* row = ct + j * k;                            \
    for (size_t c = c0; c < k; ++c) {                         \
      const float t = xj - row[c];                            \
      out[c] += t * t;                                        \
    }                                                         \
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
void distances_generic(const float* x, const float* ct, size_t dim, size_t k, float* out) noexcept {
  QZ_KMEANS_DISTANCES_BODY
}
#undef QZ_KMEANS_DISTANCES_BODY

constexpr size_t kNoCluster = SIZE_MAX;
constexpr uint32_t kNone = UINT32_MAX;  // kNoCluster within a slice

// The assignment scores rows against centroids with the packed kernels, one of two ways round.
// Mostly the rows are packed, kSlice at a time, and scored against kCentroidBlock per call; a
// row's best so far then advances over the centroids in order, sixteen rows per vector. Packing
// costs per row what a row's scores cost per centroid, so with rows long beside the number of
// centroids the centroids are packed once a round instead, and each row's k scores are placed on
// their own. (Crossover measured on AVX-512 over 4-1024 dims and 16-1024 centroids.)
constexpr size_t kSlice = 256;
constexpr size_t kCentroidBlock = 64;

bool pack_centroids(size_t dim, size_t k) noexcept { return dim / 2 >= k; }

size_t padded(size_t rows) noexcept { return (rows + 15) / 16 * 16; }

// Rows per call when the centroids are packed: their scores stay within 64 KiB.
size_t rows_per_call(size_t k) noexcept {
  return std::clamp<size_t>((size_t{16} << 10) / k, 8, 64);
}

// Rows i < m (m a multiple of 16) follow their best so far, bd[i] at centroid best[i], over the
// centroids base + j for j from j0 to n, in order; s holds the scores centroid-major
// (s[j * stride + i]). Only a strictly lower score replaces the best, so ties keep the lower
// centroid and a NaN never wins.
void advance_generic(const float* s, size_t stride, size_t j0, size_t n, size_t m, uint32_t base,
                     float* bd, uint32_t* best) noexcept {
  for (size_t j = j0; j < n; ++j) {
    const float* sj = s + j * stride;
    const uint32_t c = base + static_cast<uint32_t>(j);
    for (size_t i = 0; i < m; ++i)
      if (sj[i] < bd[i]) {
        bd[i] = sj[i];
        best[i] = c;
      }
  }
}

#ifdef QZ_X86
// The vector forms keep V vectors of rows' bests in registers across all the centroids.
template <int V>
__attribute__((target("avx512f"))) void advance_rows_avx512(const float* s, size_t stride,
                                                            size_t j0, size_t n, uint32_t base,
                                                            float* bd, uint32_t* best) noexcept {
  __m512 b[V];
  __m512i w[V];
  for (int v = 0; v < V; ++v) {
    b[v] = _mm512_loadu_ps(bd + 16 * v);
    w[v] = _mm512_loadu_si512(best + 16 * v);
  }
  for (size_t j = j0; j < n; ++j) {
    const float* sj = s + j * stride;
    const __m512i c = _mm512_set1_epi32(static_cast<int>(base + static_cast<uint32_t>(j)));
    for (int v = 0; v < V; ++v) {
      const __m512 x = _mm512_loadu_ps(sj + 16 * v);
      const __mmask16 lower = _mm512_cmp_ps_mask(x, b[v], _CMP_LT_OQ);
      b[v] = _mm512_mask_mov_ps(b[v], lower, x);
      w[v] = _mm512_mask_mov_epi32(w[v], lower, c);
    }
  }
  for (int v = 0; v < V; ++v) {
    _mm512_storeu_ps(bd + 16 * v, b[v]);
    _mm512_storeu_si512(best + 16 * v, w[v]);
  }
}

__attribute__((target("avx512f"))) void advance_avx512(const float* s, size_t stride, size_t j0,
                                                       size_t n, size_t m, uint32_t base, float* bd,
                                                       uint32_t* best) noexcept {
  size_t i = 0;
  for (; i + 64 <= m; i += 64) advance_rows_avx512<4>(s + i, stride, j0, n, base, bd + i, best + i);
  for (; i < m; i += 16) advance_rows_avx512<1>(s + i, stride, j0, n, base, bd + i, best + i);
}

template <int V>
__attribute__((target("avx2"))) void advance_rows_avx2(const float* s, size_t stride, size_t j0,
                                                       size_t n, uint32_t base, float* bd,
                                                       uint32_t* best) noexcept {
  __m256 b[V], w[V];  // w: the centroid numbers, carried as float bits for the blend
  for (int v = 0; v < V; ++v) {
    b[v] = _mm256_loadu_ps(bd + 8 * v);
    w[v] = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(best + 8 * v)));
  }
  for (size_t j = j0; j < n; ++j) {
    const float* sj = s + j * stride;
    const __m256 c =
        _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(base + static_cast<uint32_t>(j))));
    for (int v = 0; v < V; ++v) {
      const __m256 x = _mm256_loadu_ps(sj + 8 * v);
      const __m256 lower = _mm256_cmp_ps(x, b[v], _CMP_LT_OQ);
      b[v] = _mm256_blendv_ps(b[v], x, lower);
      w[v] = _mm256_blendv_ps(w[v], c, lower);
    }
  }
  for (int v = 0; v < V; ++v) {
    _mm256_storeu_ps(bd + 8 * v, b[v]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(best + 8 * v), _mm256_castps_si256(w[v]));
  }
}

__attribute__((target("avx2"))) void advance_avx2(const float* s, size_t stride, size_t j0,
                                                  size_t n, size_t m, uint32_t base, float* bd,
                                                  uint32_t* best) noexcept {
  size_t i = 0;
  for (; i + 32 <= m; i += 32) advance_rows_avx2<4>(s + i, stride, j0, n, base, bd + i, best + i);
  for (; i < m; i += 8) advance_rows_avx2<1>(s + i, stride, j0, n, base, bd + i, best + i);
}
#endif  // QZ_X86

// The form for the kernels' path in use (which tests may force).
void advance(const float* s, size_t stride, size_t j0, size_t n, size_t m, uint32_t base, float* bd,
             uint32_t* best) noexcept {
#ifdef QZ_X86
  switch (qz::kernels::active_path()) {
    case qz::kernels::Path::Avx512:
      return advance_avx512(s, stride, j0, n, m, base, bd, best);
    case qz::kernels::Path::Avx2:
      return advance_avx2(s, stride, j0, n, m, base, bd, best);
    case qz::kernels::Path::Scalar:
      break;
  }
#endif
  advance_generic(s, stride, j0, n, m, base, bd, best);
}

// The scores of the packed queries against n rows, by the run's score.
void score(Score rule, const float* packed, size_t nq, size_t dim, const float* rows, size_t n,
           float* out, size_t out_stride) noexcept {
  if (rule == Score::kRooted)
    qz::kernels::score_packed(QZ_DISTANCE_EUCLIDEAN, packed, nq, dim, rows, dim, n, out,
                              out_stride);
  else
    qz::kernels::score_packed_squared(packed, nq, dim, rows, dim, n, out, out_stride);
}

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

// assign[i] for every row, from its scores against the round's centroids.
void assign_rows(const float* rows, size_t count, size_t dim, size_t k, const Rules& r,
                 const float* cent, Scratch& s) noexcept {
  if (pack_centroids(dim, k)) {
    qz::kernels::pack_queries(cent, dim, k, dim, s.packed.data());
    const size_t t = rows_per_call(k);
    for (size_t r0 = 0; r0 < count; r0 += t) {
      const size_t m = std::min(t, count - r0);
      score(r.score, s.packed.data(), k, dim, rows + r0 * dim, m, s.scores.data(), k);
      for (size_t i = 0; i < m; ++i)
        s.assign[r0 + i] = place(s.scores.data() + i * k, k, r.placement);
    }
    return;
  }
  float* bd = s.best_score.data();
  uint32_t* best = s.best.data();
  for (size_t r0 = 0; r0 < count; r0 += kSlice) {
    const size_t m = std::min(kSlice, count - r0);
    // A whole number of vectors per centroid; the lanes past m are never read back.
    const size_t stride = padded(m);
    qz::kernels::pack_queries(rows + r0 * dim, dim, m, dim, s.packed.data());
    for (size_t c0 = 0; c0 < k; c0 += kCentroidBlock) {
      const size_t n = std::min(kCentroidBlock, k - c0);
      const float* sc = s.scores.data();
      score(r.score, s.packed.data(), m, dim, cent + c0 * dim, n, s.scores.data(), stride);
      size_t j0 = 0;
      if (c0 == 0) {
        // The start of each rule's walk, as place() sets it.
        switch (r.placement) {
          case Placement::kFromFirst:
            std::copy(sc, sc + m, bd);
            std::fill(best, best + m, 0u);
            j0 = 1;
            break;
          case Placement::kBelowMax:
            std::fill(bd, bd + m, FLT_MAX);
            std::fill(best, best + m, 0u);
            break;
          case Placement::kFiniteOnly:
          default:
            std::fill(bd, bd + m, INFINITY);
            std::fill(best, best + m, kNone);
            break;
        }
      }
      advance(sc, stride, j0, n, stride, static_cast<uint32_t>(c0), bd, best);
    }
    for (size_t i = 0; i < m; ++i) s.assign[r0 + i] = best[i] == kNone ? kNoCluster : best[i];
  }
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
  // The kernels' path in use, as the assignment's forms follow it (tests may force it).
#ifdef QZ_X86
  switch (qz::kernels::active_path()) {
    case qz::kernels::Path::Avx512:
      return distances_avx512(x, ct, dim, k, out);
    case qz::kernels::Path::Avx2:
      return distances_avx2(x, ct, dim, k, out);
    case qz::kernels::Path::Scalar:
      break;
  }
#endif
  distances_generic(x, ct, dim, k, out);
}

void transpose(const float* centroids, size_t k, size_t dim, float* ct) noexcept {
  for (size_t c = 0; c < k; ++c)
    for (size_t j = 0; j < dim; ++j) ct[j * k + c] = centroids[c * dim + j];
}

void prepare(Scratch& s, size_t count, size_t dim, size_t k) {
  const bool by_centroids = pack_centroids(dim, k);
  const size_t slice = padded(std::min(count, kSlice));
  const size_t queries = by_centroids ? k : slice;
  const size_t groups = queries / qz::kernels::kQueryLanes + 1;
  size_t floats, group_floats, packed, scores;
  if (__builtin_mul_overflow(k, dim, &floats) || dim == SIZE_MAX ||
      __builtin_mul_overflow(dim + 1, qz::kernels::kQueryLanes, &group_floats) ||
      __builtin_mul_overflow(groups, group_floats, &packed) ||
      __builtin_mul_overflow(by_centroids ? rows_per_call(k) : kCentroidBlock, queries, &scores))
    throw std::bad_alloc();
  s.assign.resize(count);
  s.members.resize(k);
  s.sums.resize(floats);
  s.packed.resize(packed);
  s.scores.resize(scores);
  s.best_score.resize(slice);
  s.best.resize(slice);
}

void train(const float* rows, size_t count, size_t dim, size_t k, const Rules& r, float* cent,
           Scratch& s) {
  if (k == 0) return;
  size_t floats;
  if (__builtin_mul_overflow(k, dim, &floats)) throw std::bad_alloc();
  seed(rows, count, dim, k, r, cent, s);
  if (r.rounds == 0) return;
  if (k > kNone) throw std::length_error("k-means: too many centroids");
  const uint32_t n = r.empty == EmptyCluster::kRandomRow ? index_bound(count) : 0;
  prepare(s, count, dim, k);
  for (size_t round = 0; round < r.rounds; ++round) {
    assign_rows(rows, count, dim, k, r, cent, s);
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
