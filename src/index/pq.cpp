// The PQ index: creation, k-means training of the per-subspace codebooks, encoding, and the
// entry operations. Searches live in pq_search.cpp, the section in pq_io.cpp.
#include "index/pq.hpp"

#include <algorithm>
#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "schema/vector.h"

QZ_PQIndex::~QZ_PQIndex() {
  for (QZ_Metadata* list : metadata) metadata_free(list);
}

namespace qz::pq_detail {

namespace {

// Centroids per block: enough accumulators to fill the vector registers, few enough to stay
// in them across the component loop.
constexpr size_t kBlock = 64;

#define QZ_PQ_DISTANCES_BODY                                           \
  size_t c0 = 0;                                                       \
  for (; c0 + kBlock <= ksub; c0 += kBlock) {                          \
    float acc[kBlock];                                                 \
    for (size_t c = 0; c < kBlock; ++c) acc[c] = 0.0f;                 \
    for (size_t j = 0; j < dsub; ++j) {                                \
      const float xj = x[j];                                           \
      const float* row = cbt + j * ksub + c0;                          \
      for (size_t c = 0; c < kBlock; ++c) {                            \
        const float t = xj - row[c];                                   \
        acc[c] += t * t;                                               \
      }                                                                \
    }                                                                  \
    for (size_t c = 0; c < kBlock; ++c) out[c0 + c] = acc[c];          \
  }                                                                    \
  for (size_t c = c0; c < ksub; ++c) out[c] = 0.0f;                    \
  for (size_t j = 0; j < dsub && c0 < ksub; ++j) {                     \
    const float xj = x[j];                                             \
    const float* row = cbt + j * ksub;                                 \
    for (size_t c = c0; c < ksub; ++c) {                               \
      const float t = xj - row[c];                                     \
      out[c] += t * t;                                                 \
    }                                                                  \
  }

// Each lane adds its terms in component order whatever the vector width, so every variant
// gives the same bits.
__attribute__((target("avx512f"))) void distances_avx512(const float* x, const float* cbt,
                                                         size_t dsub, size_t ksub,
                                                         float* out) noexcept {
  QZ_PQ_DISTANCES_BODY
}
__attribute__((target("avx2"))) void distances_avx2(const float* x, const float* cbt, size_t dsub,
                                                    size_t ksub, float* out) noexcept {
  QZ_PQ_DISTANCES_BODY
}
void distances_generic(const float* x, const float* cbt, size_t dsub, size_t ksub,
                       float* out) noexcept {
  QZ_PQ_DISTANCES_BODY
}
#undef QZ_PQ_DISTANCES_BODY

using DistFn = void (*)(const float*, const float*, size_t, size_t, float*) noexcept;

DistFn pick() noexcept {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return distances_avx512;
  if (__builtin_cpu_supports("avx2")) return distances_avx2;
  return distances_generic;
}

}  // namespace

void subspace_distances(const float* x, const float* cbt, size_t dsub, size_t ksub,
                        float* out) noexcept {
  static const DistFn fn = pick();
  fn(x, cbt, dsub, ksub, out);
}

uint8_t nearest_centroid(const float* x, const float* cbt, size_t dsub, size_t ksub,
                         float* scratch) noexcept {
  subspace_distances(x, cbt, dsub, ksub, scratch);
  size_t best = 0;
  float best_d = FLT_MAX;
  for (size_t c = 0; c < ksub; ++c)
    if (scratch[c] < best_d) {
      best_d = scratch[c];
      best = c;
    }
  return static_cast<uint8_t>(best);
}

void encode(const QZ_PQIndex& index, const float* v, uint8_t* codes, float* scratch) noexcept {
  const size_t sub = index.ksub * index.dsub;
  for (size_t s = 0; s < index.m; ++s)
    codes[s] = nearest_centroid(v + s * index.dsub, index.codebooks_t.data() + s * sub,
                                index.dsub, index.ksub, scratch);
}

namespace {

}  // namespace

void transpose_codebooks_of(const float* cb, size_t ksub, size_t dsub, float* cbt) noexcept {
  for (size_t c = 0; c < ksub; ++c)
    for (size_t j = 0; j < dsub; ++j) cbt[j * ksub + c] = cb[c * dsub + j];
}

void transpose_codebooks(QZ_PQIndex& index) {
  std::vector<float> t(index.codebooks.size());
  const size_t sub = index.ksub * index.dsub;
  for (size_t s = 0; s < index.m; ++s)
    transpose_codebooks_of(index.codebooks.data() + s * sub, index.ksub, index.dsub,
                       t.data() + s * sub);
  index.codebooks_t.swap(t);
}

QZ_PQIndex* make_index(size_t dimension, size_t m, uint8_t nbits, size_t train_iters) {
  if (dimension == 0 || m == 0 || nbits == 0 || nbits > 8 || dimension % m != 0) return nullptr;
  auto* index = new QZ_PQIndex();
  index->dimension = dimension;
  index->m = m;
  index->nbits = nbits;
  index->ksub = size_t{1} << nbits;
  index->dsub = dimension / m;
  index->train_iters = train_iters;
  try {
    size_t n;
    if (!checked_mul(index->ksub, dimension, &n)) throw std::bad_alloc();
    index->codebooks.assign(n, 0.0f);
    index->codebooks_t.assign(n, 0.0f);
  } catch (...) {
    delete index;
    throw;
  }
  return index;
}

}  // namespace qz::pq_detail

namespace {

using qz::pq_detail::encode;
using qz::pq_detail::nearest_centroid;

// k-means over the subvectors of one subspace, gathered into `buf` (count x dsub); writes the
// ksub x dsub centroids to `cb`.
void train_subspace(const float* buf, size_t count, size_t ksub, size_t dsub, size_t iters,
                    float* cb, std::vector<float>& cbt, std::vector<uint32_t>& assign,
                    std::vector<float>& sums, std::vector<uint32_t>& members,
                    std::vector<float>& scratch) {
  std::memset(cb, 0, ksub * dsub * sizeof(float));
  if (count >= ksub) {
    for (size_t c = 0; c < ksub; ++c) {
      // c * count fits: count fits in memory as count x dsub floats and c < 256.
      const size_t row = c * count / ksub;
      std::memcpy(cb + c * dsub, buf + row * dsub, dsub * sizeof(float));
    }
  } else {
    // Fewer rows than centroids: one row each, so no two centroids start on the same point.
    for (size_t c = 0; c < count; ++c)
      std::memcpy(cb + c * dsub, buf + c * dsub, dsub * sizeof(float));
  }
  for (size_t it = 0; it < iters; ++it) {
    qz::pq_detail::transpose_codebooks_of(cb, ksub, dsub, cbt.data());
    for (size_t i = 0; i < count; ++i)
      assign[i] = nearest_centroid(buf + i * dsub, cbt.data(), dsub, ksub, scratch.data());
    std::fill(sums.begin(), sums.end(), 0.0f);
    std::fill(members.begin(), members.end(), 0u);
    for (size_t i = 0; i < count; ++i) {
      float* sum = sums.data() + size_t{assign[i]} * dsub;
      const float* x = buf + i * dsub;
      for (size_t j = 0; j < dsub; ++j) sum[j] += x[j];
      ++members[assign[i]];
    }
    for (size_t c = 0; c < ksub; ++c) {
      if (members[c] == 0) continue;
      const float n = static_cast<float>(members[c]);
      for (size_t j = 0; j < dsub; ++j) cb[c * dsub + j] = sums[c * dsub + j] / n;
    }
  }
}

int train(QZ_PQIndex* index, const float* data, size_t count) {
  if (!index || !data || count == 0) return -1;
  const size_t dim = index->dimension, dsub = index->dsub, ksub = index->ksub;
  size_t buf_len;
  if (!qz::checked_mul(count, dsub, &buf_len)) return -1;
  // Everything is sized up front so that a failed allocation leaves the index as it was.
  std::vector<float> buf(buf_len);
  std::vector<uint32_t> assign(count);
  std::vector<float> cb(index->codebooks.size());
  std::vector<float> cbt(ksub * dsub), sums(ksub * dsub), scratch(ksub);
  std::vector<uint32_t> members(ksub);
  std::vector<uint8_t> codes(index->codes.size());

  for (size_t s = 0; s < index->m; ++s) {
    for (size_t i = 0; i < count; ++i)
      std::memcpy(buf.data() + i * dsub, data + i * dim + s * dsub, dsub * sizeof(float));
    train_subspace(buf.data(), count, ksub, dsub, index->train_iters,
                   cb.data() + s * ksub * dsub, cbt, assign, sums, members, scratch);
  }
  std::vector<float> old_cb;
  old_cb.swap(index->codebooks);
  index->codebooks.swap(cb);
  try {
    qz::pq_detail::transpose_codebooks(*index);
  } catch (...) {
    index->codebooks.swap(old_cb);
    throw;
  }
  // Codes name centroids of the codebooks they were made with: re-encode what is stored.
  for (size_t i = 0; i < index->entry_count(); ++i)
    encode(*index, index->entry_data(i), codes.data() + i * index->m, scratch.data());
  index->codes.swap(codes);
  index->trained = 1;
  return 0;
}

int insert(QZ_PQIndex* index, QZ_Vector* vector) {
  if (!index || !vector || !vector->data || !index->trained ||
      vector->dimension != index->dimension)
    return -1;
  const size_t n = index->entry_count();
  if (n >= UINT32_MAX) return -1;  // positions and ids are stored as u32
  std::vector<float> scratch(index->ksub);
  // Room in every array first, so the appends below cannot fail half way.
  const size_t cap = n < 128 ? 128 : 2 * n;
  auto room = [&](auto& v, size_t per) {
    if (v.capacity() < (n + 1) * per) v.reserve(cap * per);
  };
  room(index->codes, index->m);
  room(index->raw, index->dimension);
  room(index->metadata, 1);
  room(index->ids, 1);
  room(index->deleted, 1);
  index->codes.resize((n + 1) * index->m);
  encode(*index, vector->data, index->codes.data() + n * index->m, scratch.data());
  index->raw.insert(index->raw.end(), vector->data, vector->data + index->dimension);
  index->metadata.push_back(vector->metadata);
  index->ids.push_back(n);
  index->deleted.push_back(0);
  vector->metadata = nullptr;
  vector_destroy(vector);
  return 0;
}

}  // namespace

extern "C" {

QZ_API QZ_PQIndex* pq_create(size_t dimension, const QZ_PQConfig* config) {
  return qz::guarded(static_cast<QZ_PQIndex*>(nullptr), [&] {
    QZ_PQConfig c = config ? *config : QZ_PQConfig{8, 8, 15};
    return qz::pq_detail::make_index(dimension, c.m, c.nbits, c.train_iters);
  });
}

QZ_API int pq_train(QZ_PQIndex* index, const float* data, size_t count) {
  return qz::guarded(-1, [&] { return train(index, data, count); });
}

QZ_API int pq_is_trained(const QZ_PQIndex* index) { return index && index->trained ? 1 : 0; }

QZ_API int pq_insert(QZ_PQIndex* index, QZ_Vector* vector) {
  return qz::guarded(-1, [&] { return insert(index, vector); });
}

QZ_API int pq_delete(QZ_PQIndex* index, size_t entry_index) {
  if (!index || entry_index >= index->entry_count()) return -1;
  index->deleted[entry_index] = 1;
  return 0;
}

QZ_API int pq_update(QZ_PQIndex* index, size_t entry_index, const float* new_data,
                     size_t dimension) {
  return qz::guarded(-1, [&] {
    if (!index || !new_data || !index->trained || dimension != index->dimension ||
        entry_index >= index->entry_count() || index->deleted[entry_index])
      return -1;
    std::vector<float> scratch(index->ksub);
    encode(*index, new_data, index->codes.data() + entry_index * index->m, scratch.data());
    std::memcpy(index->raw.data() + entry_index * index->dimension, new_data,
                index->dimension * sizeof(float));
    return 0;
  });
}

QZ_API size_t pq_count(const QZ_PQIndex* index) {
  if (!index) return 0;
  size_t live = 0;
  for (uint8_t d : index->deleted) live += d == 0;
  return live;
}

QZ_API void pq_destroy(QZ_PQIndex* index) { delete index; }

}  // extern "C"
