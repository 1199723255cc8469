// The PQ index: creation, k-means training of the per-subspace codebooks, encoding, and the
// entry operations. Searches live in pq_search.cpp, the section in pq_io.cpp.
#include "index/pq.hpp"

#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "index/kmeans.hpp"
#include "schema/vector.h"

// Deleting an entry only marks it, so the lists of deleted entries are still held here and are
// freed with the live ones.
QZ_PQIndex::~QZ_PQIndex() {
  for (QZ_Metadata* list : metadata) metadata_free(list);
}

namespace qz::pq_detail {

// Forwards to the k-means kernel so that encoding measures distance with the same routine family
// that works on the transposed centroid layout.
void subspace_distances(const float* x, const float* cbt, size_t dsub, size_t ksub,
                        float* out) noexcept {
  qz::kmeans::squared_distances(x, cbt, dsub, ksub, out);
}

// The strict comparison gives ties to the lowest centroid number. A NaN distance compares false,
// so if no distance is below FLT_MAX the answer stays centroid 0.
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
  // The cast loses nothing: make_index caps nbits at 8, so ksub is at most 256 and best at most
  // 255.
  return static_cast<uint8_t>(best);
}

// Each subspace is coded on its own, from its slice of the vector and its block of codebooks_t.
// With dsub 16 and ksub 256, subspace 2 reads v[32..47] and the block starting at float 2 * 4096 =
// 8192. The codes are only meaningful if codebooks_t is in step with codebooks.
void encode(const QZ_PQIndex& index, const float* v, uint8_t* codes, float* scratch) noexcept {
  const size_t sub = index.ksub * index.dsub;
  for (size_t s = 0; s < index.m; ++s)
    codes[s] = nearest_centroid(v + s * index.dsub, index.codebooks_t.data() + s * sub, index.dsub,
                                index.ksub, scratch);
}

void transpose_codebooks_of(const float* cb, size_t ksub, size_t dsub, float* cbt) noexcept {
  qz::kmeans::transpose(cb, ksub, dsub, cbt);
}

// Fills a separate array and swaps it in last; the allocation is the only step that can throw, so
// a failure leaves the old codebooks_t in place.
void transpose_codebooks(QZ_PQIndex& index) {
  std::vector<float> t(index.codebooks.size());
  const size_t sub = index.ksub * index.dsub;
  for (size_t s = 0; s < index.m; ++s)
    transpose_codebooks_of(index.codebooks.data() + s * sub, index.ksub, index.dsub,
                           t.data() + s * sub);
  index.codebooks_t.swap(t);
}

QZ_PQIndex* make_index(size_t dimension, size_t m, uint8_t nbits, size_t train_iters) {
  // dimension must split evenly into m parts, and a code must fit one byte, hence the limit of 8
  // bits.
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
    // m * ksub * dsub equals ksub * dimension, since dsub is dimension / m. For dimension 128, m 8
    // and nbits 8 that is 256 * 128 = 32768 floats. An overflowing product is reported like a
    // failed allocation.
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

}  // namespace

namespace qz::pq {

namespace {

// Trains each subspace separately on its slice of the count input vectors, then replaces the
// codebooks and re-encodes the stored entries, deleted ones included. Every array is allocated
// before the index is touched, apart from the one inside transpose_codebooks, whose failure is
// rolled back.
int train(QZ_PQIndex* index, const float* data, size_t count) {
  if (!index || !data || count == 0) return -1;
  const size_t dim = index->dimension, dsub = index->dsub, ksub = index->ksub;
  size_t buf_len;
  if (!qz::checked_mul(count, dsub, &buf_len)) return -1;
  // Training writes a copy, swapped in only once complete, so a failed allocation leaves the
  // index as it was.
  std::vector<float> buf(buf_len);
  std::vector<float> cb(index->codebooks.size());
  std::vector<float> scratch(ksub);
  std::vector<uint8_t> codes(index->codes.size());

  // Seeds spread over the training order; an empty centroid keeps its place.
  qz::kmeans::Rules rules;
  rules.seeding = qz::kmeans::Seeding::kSpreadOnce;
  rules.placement = qz::kmeans::Placement::kBelowMax;  // as nearest_centroid encodes
  rules.rounds = index->train_iters;
  qz::kmeans::Scratch work;
  for (size_t s = 0; s < index->m; ++s) {
    // Packs subspace s of every training vector into a dense block. With dim 8 and dsub 4, vector
    // 3 in subspace 1 copies floats 28..31 of data to buf[12..15].
    for (size_t i = 0; i < count; ++i)
      std::memcpy(buf.data() + i * dsub, data + i * dim + s * dsub, dsub * sizeof(float));
    qz::kmeans::train(buf.data(), count, dsub, ksub, rules, cb.data() + s * ksub * dsub, work);
  }
  // transpose_codebooks reads index->codebooks, so the new ones must be installed first; old_cb
  // keeps the previous ones for the rollback.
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
  // Nothing after the transpose can throw, so codes and codebooks change together.
  index->codes.swap(codes);
  index->trained = 1;
  return 0;
}

// Takes over the vector on success: its metadata list moves into the index and the rest is
// destroyed. On failure the vector is untouched and still belongs to the caller.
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
  // The index now owns the list, so it is detached before vector_destroy to keep it from being
  // freed with the vector.
  vector->metadata = nullptr;
  vector_destroy(vector);
  return 0;
}

}  // namespace

}  // namespace qz::pq

extern "C" {

QZ_API QZ_PQIndex* pq_create(size_t dimension, const QZ_PQConfig* config) {
  return qz::guarded(static_cast<QZ_PQIndex*>(nullptr), [&] {
    // A null config selects these defaults, which pass through the same shape checks as a caller's
    // values.
    QZ_PQConfig c = config ? *config : QZ_PQConfig{8, 8, 15};
    return qz::pq_detail::make_index(dimension, c.m, c.nbits, c.train_iters);
  });
}

QZ_API int pq_train(QZ_PQIndex* index, const float* data, size_t count) {
  return qz::guarded(-1, [&] { return qz::pq::train(index, data, count); });
}

QZ_API int pq_is_trained(const QZ_PQIndex* index) { return index && index->trained ? 1 : 0; }

QZ_API int pq_insert(QZ_PQIndex* index, QZ_Vector* vector) {
  return qz::guarded(-1, [&] { return qz::pq::insert(index, vector); });
}

// The entry keeps its position, codes, floats and metadata, so later positions do not shift.
// Deleting it again also returns 0.
QZ_API int pq_delete(QZ_PQIndex* index, size_t entry_index) {
  if (!index || entry_index >= index->entry_count()) return -1;
  index->deleted[entry_index] = 1;
  return 0;
}

// Replaces the codes and floats together; id and metadata stay. Scratch is allocated before either
// is written, so a failed allocation leaves the entry unchanged. Deleted entries are refused.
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

// Counts by scanning the flags, so the cost grows with entry_count, which also includes deleted
// entries.
QZ_API size_t pq_count(const QZ_PQIndex* index) {
  if (!index) return 0;
  size_t live = 0;
  for (uint8_t d : index->deleted) live += d == 0;
  return live;
}

QZ_API void pq_destroy(QZ_PQIndex* index) { delete index; }

}  // extern "C"
