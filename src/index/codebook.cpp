#include "index/codebook.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/file_header.hpp"
#include "core/io.hpp"
#include "index/kmeans.hpp"
#include "quant/codebook_detail.hpp"

namespace {

constexpr qz::FileHeader kCodebookHeader{qz::Magic("QZCB"), 1};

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
  if (!qz::checked_mul(ksub, dimension, &floats) || !qz::checked_mul(floats, sizeof(float), &bytes))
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
    // The shuffle and the re-seeding draws pick rows in 32 bits.
    if (count > UINT32_MAX) return -1;
    const size_t m = cb->m, ksub = cb->ksub, dsub = cb->dsub, dim = cb->dimension;
    size_t nbuf;
    if (!qz::checked_mul(count, dsub, &nbuf)) return -1;
    std::vector<float> buf(nbuf);

    uint32_t state = qz::codebook_detail::training_seed(m, count);

    // Once the subvector buffer exists, a shortage of memory no longer fails the call: the
    // subspaces keep the centroids they have reached (no shuffle buffer: the centroids they
    // had; no k-means buffers: their seeds).
    qz::kmeans::Scratch work;
    bool have_perm = true;
    try {
      work.order.resize(count);
    } catch (const std::bad_alloc&) {
      have_perm = false;
    }
    bool have_kmeans = have_perm;
    if (have_kmeans) {
      try {
        qz::kmeans::prepare(work, count, dsub, ksub);
      } catch (const std::bad_alloc&) {
        have_kmeans = false;
      }
    }

    // Seeded from a shuffle of the rows; an empty centroid restarts from a random row. One
    // stream of draws runs through every subspace in turn.
    qz::kmeans::Rules rules;
    rules.seeding = qz::kmeans::Seeding::kShuffled;
    rules.empty = qz::kmeans::EmptyCluster::kRandomRow;
    rules.placement = qz::kmeans::Placement::kBelowMax;
    rules.mean = qz::kmeans::Mean::kReciprocal;
    rules.rounds = have_kmeans ? train_iters : 0;
    rules.draw = qz::codebook_detail::xorshift32;
    rules.state = &state;
    for (size_t s = 0; s < m; ++s) {
      for (size_t i = 0; i < count; ++i)
        std::memcpy(&buf[i * dsub], data + i * dim + s * dsub, dsub * sizeof(float));
      if (!have_perm) continue;
      qz::kmeans::train(buf.data(), count, dsub, ksub, rules, cb->centroids + s * ksub * dsub,
                        work);
    }
    cb->trained = 1;
    return 0;
  });
}

QZ_API int codebook_encode(const QZ_Codebook* cb, const float* vector, uint8_t* codes) {
  if (!cb || !vector || !codes || !cb->trained) return -1;
  for (size_t s = 0; s < cb->m; ++s)
    codes[s] = static_cast<uint8_t>(nearest(
        vector + s * cb->dsub, cb->centroids + s * cb->ksub * cb->dsub, cb->ksub, cb->dsub));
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
  kCodebookHeader.write(w);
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
    uint32_t dimension, m, trained;
    uint8_t nbits;
    if (!kCodebookHeader.read(r)) return nullptr;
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
  FILE* f = qz::open_stream(filepath, "rb");
  if (!f) return nullptr;
  QZ_Codebook* cb = codebook_load_fp(f);
  std::fclose(f);
  return cb;
}

}  // extern "C"
