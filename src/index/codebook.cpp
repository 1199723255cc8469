#include "index/codebook.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/io.hpp"
#include "index/codebook_detail.hpp"

namespace {

constexpr uint32_t kVersion = 1;
constexpr char kMagic[4] = {'Q', 'Z', 'C', 'B'};

bool valid_shape(size_t dimension, size_t m, unsigned nbits) noexcept {
  return dimension != 0 && m != 0 && nbits >= 1 && nbits <= 8 && dimension % m == 0;
}

// Squared Euclidean distance, one accumulator in component order: every score of this module
// (encode, training assignment, asymmetric distance) must agree bit for bit.
inline float subvec_dist_sq(const float* a, const float* b, size_t n) noexcept {
  float s = 0.0f;
  for (size_t k = 0; k < n; ++k) {
    float d = a[k] - b[k];
    s += d * d;
  }
  return s;
}

// Index of the nearest of `ksub` centroids; ties go to the lower number.
inline uint32_t nearest(const float* x, const float* cents, size_t ksub, size_t dsub) noexcept {
  float best = FLT_MAX;
  uint32_t idx = 0;
  for (size_t c = 0; c < ksub; ++c) {
    float d = subvec_dist_sq(x, cents + c * dsub, dsub);
    if (d < best) {
      best = d;
      idx = static_cast<uint32_t>(c);
    }
  }
  return idx;
}

// Training assignment over a transposed copy of the centroids (component-major), so the inner
// loop runs across centroids and vectorises; each centroid's sum still adds its components in
// order, so the distances equal subvec_dist_sq exactly.
void assign_all(const float* buf, size_t count, size_t dsub, size_t ksub, const float* cents,
                std::vector<float>& transposed, std::vector<float>& dist, uint32_t* assign) {
  for (size_t c = 0; c < ksub; ++c)
    for (size_t k = 0; k < dsub; ++k) transposed[k * ksub + c] = cents[c * dsub + k];
  for (size_t i = 0; i < count; ++i) {
    const float* x = buf + i * dsub;
    std::fill(dist.begin(), dist.end(), 0.0f);
    for (size_t k = 0; k < dsub; ++k) {
      const float xk = x[k];
      const float* row = transposed.data() + k * ksub;
      for (size_t c = 0; c < ksub; ++c) {
        float d = xk - row[c];
        dist[c] += d * d;
      }
    }
    float best = FLT_MAX;
    uint32_t idx = 0;
    for (size_t c = 0; c < ksub; ++c) {
      if (dist[c] < best) {
        best = dist[c];
        idx = static_cast<uint32_t>(c);
      }
    }
    assign[i] = idx;
  }
}

bool codes_in_range(const QZ_Codebook* cb, const uint8_t* codes) noexcept {
  if (cb->ksub >= 256) return true;
  for (size_t s = 0; s < cb->m; ++s)
    if (codes[s] >= cb->ksub) return false;
  return true;
}

}  // namespace

extern "C" {

QZ_API QZ_Codebook* codebook_create(size_t dimension, size_t m, uint8_t nbits) {
  if (!valid_shape(dimension, m, nbits)) return nullptr;
  size_t ksub = size_t(1) << nbits;
  size_t floats, bytes;
  if (!qz::checked_mul(ksub, dimension, &floats) ||
      !qz::checked_mul(floats, sizeof(float), &bytes))
    return nullptr;
  auto* cb = static_cast<QZ_Codebook*>(std::malloc(sizeof(QZ_Codebook)));
  if (!cb) return nullptr;
  cb->centroids = static_cast<float*>(std::calloc(floats, sizeof(float)));
  if (!cb->centroids) {
    std::free(cb);
    return nullptr;
  }
  cb->dimension = dimension;
  cb->m = m;
  cb->ksub = ksub;
  cb->nbits = nbits;
  cb->dsub = dimension / m;
  cb->trained = 0;
  return cb;
}

QZ_API void codebook_destroy(QZ_Codebook* codebook) {
  if (!codebook) return;
  std::free(codebook->centroids);
  std::free(codebook);
}

QZ_API int codebook_train(QZ_Codebook* cb, const float* data, size_t count, size_t train_iters) {
  return qz::guarded(-1, [&]() -> int {
    if (!cb || !data || count == 0 || train_iters == 0) return -1;
    // Permutation entries, assignments and member counts are 32-bit.
    if (count > UINT32_MAX) return -1;
    const size_t m = cb->m, ksub = cb->ksub, dsub = cb->dsub, dim = cb->dimension;
    size_t nbuf;
    if (!qz::checked_mul(count, dsub, &nbuf)) return -1;
    std::vector<float> buf(nbuf);

    uint32_t state = qz::codebook_detail::training_seed(m, count);

    // Once the subvector buffer exists, a shortage of memory no longer fails the call: the
    // subspaces keep the centroids they have reached.
    std::vector<uint32_t> perm;
    bool have_perm = true;
    try {
      perm.resize(count);
    } catch (const std::bad_alloc&) {
      have_perm = false;
    }
    std::vector<uint32_t> assign, members;
    std::vector<float> sums, transposed, dist;
    bool have_kmeans = have_perm;
    if (have_kmeans) {
      try {
        assign.resize(count);
        members.resize(ksub);
        sums.resize(ksub * dsub);
        transposed.resize(ksub * dsub);
        dist.resize(ksub);
      } catch (const std::bad_alloc&) {
        have_kmeans = false;
      }
    }

    for (size_t s = 0; s < m; ++s) {
      for (size_t i = 0; i < count; ++i)
        std::memcpy(&buf[i * dsub], data + i * dim + s * dsub, dsub * sizeof(float));
      if (!have_perm) continue;
      float* cents = cb->centroids + s * ksub * dsub;

      // Seeded partial Fisher-Yates: the first min(count, ksub) entries pick distinct rows.
      std::iota(perm.begin(), perm.end(), 0u);
      const size_t seeded = std::min(count, ksub);
      for (size_t j = 0; j < seeded; ++j) {
        uint32_t r = qz::codebook_detail::xorshift32(state);
        size_t k = j + r % static_cast<uint32_t>(count - j);
        std::swap(perm[j], perm[k]);
        std::memcpy(cents + j * dsub, &buf[size_t(perm[j]) * dsub], dsub * sizeof(float));
      }
      if (seeded < ksub)
        std::fill(cents + seeded * dsub, cents + ksub * dsub, 0.0f);
      if (!have_kmeans) continue;

      for (size_t it = 0; it < train_iters; ++it) {
        assign_all(buf.data(), count, dsub, ksub, cents, transposed, dist, assign.data());
        std::fill(sums.begin(), sums.end(), 0.0f);
        std::fill(members.begin(), members.end(), 0u);
        for (size_t i = 0; i < count; ++i) {
          float* sum = &sums[size_t(assign[i]) * dsub];
          const float* x = &buf[i * dsub];
          for (size_t k = 0; k < dsub; ++k) sum[k] += x[k];
          ++members[assign[i]];
        }
        for (size_t c = 0; c < ksub; ++c) {
          float* cent = cents + c * dsub;
          if (members[c] > 0) {
            const float inv = 1.0f / static_cast<float>(members[c]);
            for (size_t k = 0; k < dsub; ++k) cent[k] = sums[c * dsub + k] * inv;
          } else {
            // An empty centroid restarts from a random training row.
            uint32_t r = qz::codebook_detail::xorshift32(state);
            size_t row = r % static_cast<uint32_t>(count);
            std::memcpy(cent, &buf[row * dsub], dsub * sizeof(float));
          }
        }
      }
    }
    cb->trained = 1;
    return 0;
  });
}

QZ_API int codebook_encode(const QZ_Codebook* cb, const float* vector, uint8_t* codes) {
  if (!cb || !vector || !codes || !cb->trained) return -1;
  for (size_t s = 0; s < cb->m; ++s)
    codes[s] = static_cast<uint8_t>(nearest(vector + s * cb->dsub,
                                            cb->centroids + s * cb->ksub * cb->dsub, cb->ksub,
                                            cb->dsub));
  return 0;
}

QZ_API int codebook_decode(const QZ_Codebook* cb, const uint8_t* codes, float* output) {
  if (!cb || !codes || !output || !cb->trained) return -1;
  if (!codes_in_range(cb, codes)) return -1;
  for (size_t s = 0; s < cb->m; ++s)
    std::memcpy(output + s * cb->dsub, cb->centroids + (s * cb->ksub + codes[s]) * cb->dsub,
                cb->dsub * sizeof(float));
  return 0;
}

QZ_API float codebook_distance_adc(const QZ_Codebook* cb, const float* query,
                                   const uint8_t* codes) {
  if (!cb || !query || !codes || !cb->trained) return -1.0f;
  if (!codes_in_range(cb, codes)) return -1.0f;
  // Only the m selected table entries matter, so compute just those: the same subspace
  // distances summed in the same order give the same value as a full table.
  float sum = 0.0f;
  for (size_t s = 0; s < cb->m; ++s)
    sum += subvec_dist_sq(query + s * cb->dsub,
                          cb->centroids + (s * cb->ksub + codes[s]) * cb->dsub, cb->dsub);
  return std::sqrt(sum);
}

QZ_API QZ_Codebook* codebook_copy(const QZ_Codebook* cb) {
  if (!cb) return nullptr;
  QZ_Codebook* out = codebook_create(cb->dimension, cb->m, cb->nbits);
  if (!out) return nullptr;
  std::memcpy(out->centroids, cb->centroids, cb->ksub * cb->dimension * sizeof(float));
  out->trained = cb->trained;
  return out;
}

QZ_API int codebook_save_fp(const QZ_Codebook* cb, FILE* out) {
  if (!cb || !out) return -1;
  if (cb->dimension > UINT32_MAX || cb->m > UINT32_MAX) return -1;
  qz::Writer w(out);
  w.bytes(kMagic, sizeof kMagic);
  w.u32(kVersion);
  w.u32(static_cast<uint32_t>(cb->dimension));
  w.u32(static_cast<uint32_t>(cb->m));
  w.u8(cb->nbits);
  w.u32(static_cast<uint32_t>(cb->trained));
  w.floats(cb->centroids, cb->m * cb->ksub * cb->dsub);
  return w.ok() ? 0 : -1;
}

QZ_API QZ_Codebook* codebook_load_fp(FILE* in) {
  return qz::guarded<QZ_Codebook*>(nullptr, [&]() -> QZ_Codebook* {
    if (!in) return nullptr;
    qz::Reader r(in);
    char magic[4];
    uint32_t version, dimension, m, trained;
    uint8_t nbits;
    if (!r.bytes(magic, 4) || std::memcmp(magic, kMagic, 4) != 0) return nullptr;
    if (!r.u32(version) || version != kVersion) return nullptr;
    if (!r.u32(dimension) || !r.u32(m) || !r.u8(nbits) || !r.u32(trained)) return nullptr;
    if (!valid_shape(dimension, m, nbits)) return nullptr;
    // The centroids are read before the codebook is made, so a header naming more floats than
    // the input holds never sizes an allocation.
    size_t floats;
    if (!qz::checked_mul(size_t(1) << nbits, size_t(dimension), &floats)) return nullptr;
    std::vector<float> cents;
    if (!qz::codebook_detail::read_float_array(r, floats, cents)) return nullptr;
    QZ_Codebook* cb = codebook_create(dimension, m, nbits);
    if (!cb) return nullptr;
    std::memcpy(cb->centroids, cents.data(), floats * sizeof(float));
    cb->trained = static_cast<int>(trained);
    return cb;
  });
}

QZ_API int codebook_save(const QZ_Codebook* cb, const char* filepath) {
  return qz::guarded(-1, [&]() -> int {
    if (!cb || !filepath) return -1;
    qz::AtomicFile file(filepath);
    if (!file.file()) return -1;
    if (codebook_save_fp(cb, file.file()) != 0) return -1;
    return file.commit() ? 0 : -1;
  });
}

QZ_API QZ_Codebook* codebook_load(const char* filepath) {
  if (!filepath) return nullptr;
  FILE* f = std::fopen(filepath, "rb");
  if (!f) return nullptr;
  QZ_Codebook* cb = codebook_load_fp(f);
  std::fclose(f);
  return cb;
}

}  // extern "C"
