// The LSH index: seeded random-projection planes, bucket hashing, the row operations, and the
// section of the database file. Searches live in lsh_search.cpp.
#include "index/lsh.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/io.hpp"
#include "index/section_pairs.hpp"
#include "schema/vector.h"

// Hashes each vector into one bucket per table, so that vectors lying close together tend to share
// buckets. make_index draws the planes for creation, loading and rebuilding alike. Every bucket
// number then comes from hash_all, which reads the transposed copy of the planes, so that copy has
// to be renewed whenever the planes change. Vectors, metadata and deleted flags sit in a row store
// that the index owns or borrows, while the tables hold only row numbers and can be rebuilt from
// it. The destructor frees the store only when it is owned; a borrowed one must outlive the index.
QZ_LSHIndex::~QZ_LSHIndex() {
  if (owns_storage) soa_storage_destroy(storage);
}

namespace qz::lsh_detail {

namespace {

// ---- the plane generator ----

inline uint64_t xorshift64(uint64_t& s) noexcept {
  // A zero state would stay zero for good; with_defaults replaces a seed of 0, so make_index
  // starts from a nonzero one.
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

// The result lies above 0 for a nonzero state and can reach exactly 1, because the largest 64-bit
// values round up to 2^64 as floats.
inline float uniform_random(uint64_t& s) noexcept {
  return static_cast<float>(xorshift64(s)) * 0x1p-64f;
}

// Box-Muller in single precision, cosine branch only.
inline float gaussian_random(uint64_t& s) noexcept {
  // The two draws are separate statements so that their order is fixed; each normal value uses up
  // exactly two steps of the generator.
  const float u1 = uniform_random(s);
  const float u2 = uniform_random(s);
  // The floor on u1 keeps the logarithm finite and caps the result's magnitude near 6.44, the
  // square root of -2 ln(1e-9).
  const float r = -2.0f * std::log(std::max(u1, 1e-9f));
  return std::sqrt(r) * std::cos(6.2831855f * u2);
}

// ---- projections: one accumulator per plane, terms in component order ----

#define QZ_LSH_PROJECT_BODY                                    \
  for (size_t p = 0; p < planes; ++p) out[p] = 0.0f;           \
  for (size_t i = 0; i < dim; ++i) {                           \
    const float vi = v[i];                                     \
    const float* row = pt + i * planes;                        \
    for (size_t p = 0; p < planes; ++p) out[p] += row[p] * vi; \
  }

// pt holds the coefficients of all planes for one component side by side, so the inner loop
// updates independent accumulators and can be vectorized without a horizontal sum.
__attribute__((target("avx512f"))) void project_avx512(const float* pt, const float* v, size_t dim,
                                                       size_t planes, float* out) noexcept {
  QZ_LSH_PROJECT_BODY
}
__attribute__((target("avx2"))) void project_avx2(const float* pt, const float* v, size_t dim,
                                                  size_t planes, float* out) noexcept {
  QZ_LSH_PROJECT_BODY
}
void project_generic(const float* pt, const float* v, size_t dim, size_t planes,
                     float* out) noexcept {
  QZ_LSH_PROJECT_BODY
}
#undef QZ_LSH_PROJECT_BODY

using ProjectFn = void (*)(const float*, const float*, size_t, size_t, float*) noexcept;

ProjectFn pick() noexcept {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return project_avx512;
  if (__builtin_cpu_supports("avx2")) return project_avx2;
  return project_generic;
}

// floor(x) as a signed 32-bit number; out of range and NaN give INT32_MIN, as the x86
// conversion instruction does, instead of undefined behaviour.
inline int32_t floor_to_i32(float x) noexcept {
  const float f = std::floor(x);
  // The negated test also catches NaN. The upper bound is exclusive because 2^31 is a float but
  // not an int32_t.
  if (!(f >= -2147483648.0f && f < 2147483648.0f)) return INT32_MIN;
  return static_cast<int32_t>(f);
}

// Coefficient i of plane p moves from p * dim + i to i * np + p: with 2 planes of 3 components,
// the first coefficient of plane 1 goes from slot 3 to slot 1. The copy is built aside and swapped
// in, so a failed allocation leaves the old one whole.
void transpose_planes(QZ_LSHIndex& index) {
  const size_t np = index.num_planes(), dim = index.dimension;
  std::vector<float> t(index.planes.size());
  for (size_t p = 0; p < np; ++p)
    for (size_t i = 0; i < dim; ++i) t[i * np + p] = index.planes[p * dim + i];
  index.planes_t.swap(t);
}

// Rows must be below 2^32, since the number is narrowed here. Nothing checks for a row already
// listed, so adding one twice lists it twice.
void bucket_add(QZ_LSHIndex& index, size_t row, const uint32_t* buckets) {
  for (size_t t = 0; t < index.config.num_tables; ++t)
    index.tables[t][buckets[t]].push_back(static_cast<uint32_t>(row));
}

// Lists every live row of the store in its buckets.
void hash_rows(QZ_LSHIndex& index) {
  const QZ_SoAStorage* s = index.storage;
  std::vector<uint32_t> buckets(index.config.num_tables);
  std::vector<float> proj(index.num_planes());
  for (size_t r = 0; r < s->count; ++r) {
    if (s->deleted[r]) continue;
    hash_all(index, s->data + r * index.dimension, buckets.data(), proj.data());
    bucket_add(index, r, buckets.data());
  }
}

QZ_LSHConfig with_defaults(const QZ_LSHConfig* config) noexcept {
  // The defaults apply field by field, so a caller may leave single fields at zero. The negated
  // width test turns NaN, as well as zero and negative widths, into 4.
  QZ_LSHConfig c = config ? *config : QZ_LSHConfig{8, 4, 42, 4.0f};
  if (c.num_tables == 0) c.num_tables = 8;
  if (c.num_hash_bits == 0) c.num_hash_bits = 4;
  if (c.seed == 0) c.seed = 42;
  if (!(c.bucket_width > 0.0f)) c.bucket_width = 4.0f;
  return c;
}

// A new index with its planes drawn; over `store` when given, else over a store of its own of
// `capacity` rows. Null for an invalid shape; throws std::bad_alloc.
QZ_LSHIndex* make_index(size_t dimension, const QZ_LSHConfig* config, QZ_SoAStorage* store,
                        size_t capacity) {
  if (dimension == 0) return nullptr;
  if (store && store->dimension != dimension) return nullptr;
  const QZ_LSHConfig c = with_defaults(config);
  size_t np, nfloats;
  if (!checked_mul(c.num_tables, c.num_hash_bits, &np) || !checked_mul(np, dimension, &nfloats))
    return nullptr;
  std::unique_ptr<QZ_LSHIndex> index(new QZ_LSHIndex());
  index->dimension = dimension;
  index->config = c;
  // A projection on a plane of standard normals spreads with the vector's length, which grows as
  // the square root of the dimension for components of a given size. The cells widen to match:
  // width 4 at dimension 64 becomes 32.
  index->effective_bucket_width = c.bucket_width * std::sqrt(static_cast<float>(dimension));
  index->planes.resize(nfloats);
  index->offsets.resize(np);
  index->tables.resize(c.num_tables);
  uint64_t state = c.seed;
  // The draw order is part of what a seed means: all components of a plane, then its offset, plane
  // after plane. Reordering the draws would give other planes for the same seed.
  for (size_t p = 0; p < np; ++p) {
    float* plane = index->planes.data() + p * dimension;
    for (size_t i = 0; i < dimension; ++i) plane[i] = gaussian_random(state);
    index->offsets[p] = uniform_random(state) * index->effective_bucket_width;
  }
  transpose_planes(*index);
  // Rows already in a given store are not listed here; rebuild_over does that once the final
  // planes are in place.
  if (store) {
    index->storage = store;
    index->owns_storage = 0;
  } else {
    index->storage = soa_storage_create(dimension, capacity);
    if (!index->storage) throw std::bad_alloc();
    index->owns_storage = 1;
  }
  return index.release();
}

}  // namespace

void hash_all(const QZ_LSHIndex& index, const float* v, uint32_t* buckets, float* proj) noexcept {
  static const ProjectFn project = pick();
  const size_t np = index.num_planes(), bits = index.config.num_hash_bits;
  project(index.planes_t.data(), v, index.dimension, np, proj);
  const float w = index.effective_bucket_width;
  // Table t uses planes t * bits to t * bits + bits - 1, so with 4 bits, table 2 uses planes 8 to
  // 11.
  for (size_t t = 0; t < index.config.num_tables; ++t) {
    uint32_t h = 0;
    for (size_t b = 0; b < bits; ++b) {
      const size_t p = t * bits + b;
      // The offset shifts the cell borders: with w = 32 and offset 3, a projection of 30 gives 33
      // / 32 and cell 1, and one of -5 gives -2 / 32 and cell -1. Truncating instead of flooring
      // would merge the two cells around zero.
      const float x = (proj[p] + index.offsets[p]) / w;
      // Negative cells wrap modulo 2^32, and the multiplication makes the order of the cells
      // count: cells 1 then 2 give 0x9E3779B3 before the reduction to a bucket.
      h = h * 0x9E3779B1u + static_cast<uint32_t>(floor_to_i32(x));
    }
    buckets[t] = h % kNumBuckets;
  }
}

QZ_LSHIndex* rebuild_over(const QZ_LSHIndex& old, QZ_SoAStorage* store) {
  if (!store || store->dimension != old.dimension) return nullptr;
  std::unique_ptr<QZ_LSHIndex> index(make_index(old.dimension, &old.config, store, 0));
  if (!index) return nullptr;
  // Loaded planes may differ from freshly drawn ones: carry them over as they are.
  index->effective_bucket_width = old.effective_bucket_width;
  // Both layouts are copied together and before hash_rows, which would otherwise list the rows
  // under the freshly drawn planes.
  index->planes = old.planes;
  index->planes_t = old.planes_t;
  index->offsets = old.offsets;
  hash_rows(*index);
  return index.release();
}

}  // namespace qz::lsh_detail

namespace qz::lsh {

namespace {

using qz::lsh_detail::hash_all;

int insert(QZ_LSHIndex* index, QZ_Vector* vector) {
  if (!index || !vector || !vector->data || vector->dimension != index->dimension) return -1;
  if (index->storage->count >= UINT32_MAX) return -1;  // buckets hold 32-bit row numbers
  // Hashing comes before the store is touched, so a failed allocation here adds no row and leaves
  // the vector as it was.
  std::vector<uint32_t> buckets(index->config.num_tables);
  std::vector<float> proj(index->num_planes());
  hash_all(*index, vector->data, buckets.data(), proj.data());
  QZ_Metadata* list = vector->metadata;
  // The list is detached so that it has one owner at a time: it goes back to the vector if the add
  // fails, and vector_destroy finds none after success. The vector itself is consumed only on
  // success.
  vector->metadata = nullptr;
  const size_t row = soa_storage_add(index->storage, vector->data, list);
  if (row == SIZE_MAX) {
    vector->metadata = list;
    return -1;
  }
  // From here the list belongs to the row; a bucket that cannot grow leaves the row listed in
  // the tables already done.
  for (size_t t = 0; t < index->config.num_tables; ++t)
    index->tables[t][buckets[t]].push_back(static_cast<uint32_t>(row));
  vector_destroy(vector);
  return 0;
}

int update(QZ_LSHIndex* index, size_t row, const float* data, size_t dimension) {
  if (!index || !data || dimension != index->dimension) return -1;
  QZ_SoAStorage* s = index->storage;
  if (row >= s->count || s->deleted[row]) return -1;
  const size_t nt = index->config.num_tables;
  std::vector<uint32_t> old_b(nt), new_b(nt);
  std::vector<float> proj(index->num_planes());
  // Old buckets are not recorded anywhere, so they are recomputed from the stored data, which must
  // happen before that data is overwritten.
  hash_all(*index, s->data + row * index->dimension, old_b.data(), proj.data());
  hash_all(*index, data, new_b.data(), proj.data());
  const auto r32 = static_cast<uint32_t>(row);
  for (size_t t = 0; t < nt; ++t) {
    // find is used because indexing would create an empty bucket. A missing bucket is tolerated,
    // since an insert cut short can leave a row out of some tables.
    auto it = index->tables[t].find(old_b[t]);
    if (it == index->tables[t].end()) continue;
    auto& rows = it->second;
    rows.erase(std::remove(rows.begin(), rows.end(), r32), rows.end());
    if (rows.empty()) index->tables[t].erase(it);
  }
  if (soa_storage_update_data(s, row, data) != 0) return -1;
  // A row whose bucket did not change was removed above too, so it ends up listed once, now at the
  // end of the bucket.
  for (size_t t = 0; t < nt; ++t) index->tables[t][new_b[t]].push_back(r32);
  return 0;
}

int save(const QZ_LSHIndex* index, FILE* out) {
  if (!index || !out) return -1;
  const QZ_SoAStorage* s = index->storage;
  const size_t dim = index->dimension;
  qz::Writer w(out);
  w.u64(index->config.num_tables);
  w.u64(index->config.num_hash_bits);
  w.u64(index->config.seed);
  w.f32(index->config.bucket_width);
  w.f32(index->effective_bucket_width);
  w.floats(index->offsets.data(), index->offsets.size());
  w.floats(index->planes.data(), index->planes.size());
  w.u64(s->count);
  // Deleted rows are written with their flag so that row numbers survive a reload. The buckets are
  // not written; load hashes the live rows again.
  for (size_t r = 0; r < s->count && w.ok(); ++r) {
    w.floats(s->data + r * dim, dim);
    qz::write_metadata_pairs(w, s->metadata[r]);
    w.u32(s->deleted[r] ? 1u : 0u);
  }
  return w.ok() ? 0 : -1;
}

int load(void** index_ptr, FILE* in, size_t dimension) {
  if (!index_ptr || !in || dimension == 0) return -1;
  qz::Reader r(in);
  QZ_LSHConfig c{};
  uint64_t tables, bits, seed;
  if (!r.u64(tables) || !r.u64(bits) || !r.u64(seed) || !r.f32(c.bucket_width)) return -1;
  if (tables > SIZE_MAX || bits > SIZE_MAX) return -1;
  c.num_tables = static_cast<size_t>(tables);
  c.num_hash_bits = static_cast<size_t>(bits);
  c.seed = seed;
  const QZ_LSHConfig applied = qz::lsh_detail::with_defaults(&c);
  // The width, the offsets and the planes are all stored: they must be there before the planes
  // (and the tables, one per num_hash_bits planes) are allocated.
  size_t np, plane_bytes;
  // Each plane needs its floats and one offset: at dimension 128, 32 planes take 32 * 516 = 16512
  // bytes, and the effective width adds 4. The subtraction relies on r.count having accepted the
  // planes first.
  if (!qz::checked_mul(applied.num_tables, applied.num_hash_bits, &np) ||
      !qz::checked_mul(dimension, sizeof(float), &plane_bytes) ||
      !qz::checked_add(plane_bytes, sizeof(float), &plane_bytes) || !r.count(np, plane_bytes) ||
      r.remaining() - np * plane_bytes < sizeof(float))
    return -1;
  // The store starts small and grows with the rows actually read.
  std::unique_ptr<QZ_LSHIndex> index(qz::lsh_detail::make_index(dimension, &c, nullptr, 1));
  if (!index) return -1;
  if (!r.f32(index->effective_bucket_width) ||
      !r.floats(index->offsets.data(), index->offsets.size()) ||
      !r.floats(index->planes.data(), index->planes.size()))
    return -1;
  // make_index transposed the planes it drew, so the copy must be renewed from the stored ones
  // before any row is hashed.
  qz::lsh_detail::transpose_planes(*index);

  uint64_t n;
  size_t row_bytes;
  if (!r.u64(n) || !qz::checked_mul(dimension, sizeof(float), &row_bytes) ||
      !qz::checked_add(row_bytes, size_t{8}, &row_bytes) || !r.count(n, row_bytes) ||
      n > UINT32_MAX)
    return -1;
  std::vector<float> buf(dimension);
  std::vector<uint32_t> buckets(applied.num_tables);
  std::vector<float> proj(np);
  QZ_SoAStorage* s = index->storage;
  for (uint64_t i = 0; i < n; ++i) {
    QZ_Metadata* list = nullptr;
    uint32_t flag;
    if (!r.floats(buf.data(), dimension) || !qz::index_detail::read_pairs_in_order(r, &list))
      return -1;
    // Until soa_storage_add accepts the row, the metadata list belongs to this loop, which frees
    // it on either failure.
    if (!r.u32(flag)) {
      metadata_free(list);
      return -1;
    }
    const size_t row = soa_storage_add(s, buf.data(), list);
    if (row == SIZE_MAX) {
      metadata_free(list);
      return -1;
    }
    // A deleted row still takes its place in the store, keeping later row numbers unchanged, but
    // enters no bucket.
    if (flag != 0) {
      soa_storage_mark_deleted(s, row);
      continue;
    }
    hash_all(*index, buf.data(), buckets.data(), proj.data());
    qz::lsh_detail::bucket_add(*index, row, buckets.data());
  }
  *index_ptr = index.release();
  return 0;
}

}  // namespace

}  // namespace qz::lsh

extern "C" {

QZ_API QZ_LSHIndex* lsh_create(size_t dimension, const QZ_LSHConfig* config,
                               QZ_SoAStorage* soa_storage) {
  return qz::guarded(static_cast<QZ_LSHIndex*>(nullptr), [&] {
    return qz::lsh_detail::make_index(dimension, config, soa_storage, 1024);
  });
}

QZ_API int lsh_insert(QZ_LSHIndex* index, QZ_Vector* vector) {
  return qz::guarded(-1, [&] { return qz::lsh::insert(index, vector); });
}

// Only the store's flag changes: the buckets keep the row number, so whoever walks them must check
// the flag.
QZ_API int lsh_delete(QZ_LSHIndex* index, size_t vector_index) {
  if (!index) return -1;
  return soa_storage_mark_deleted(index->storage, vector_index);
}

QZ_API int lsh_update(QZ_LSHIndex* index, size_t vector_index, const float* new_data,
                      size_t dimension) {
  return qz::guarded(-1, [&] { return qz::lsh::update(index, vector_index, new_data, dimension); });
}

// Deleted rows are included, as they keep their place in the store.
QZ_API size_t lsh_count(const QZ_LSHIndex* index) { return index ? index->storage->count : 0; }

QZ_API int lsh_save(const QZ_LSHIndex* index, FILE* out, uint32_t /*version*/) {
  return qz::guarded(-1, [&] { return qz::lsh::save(index, out); });
}

QZ_API int lsh_load(void** index_ptr, FILE* in, size_t dimension, uint32_t /*version*/) {
  return qz::guarded(-1, [&] { return qz::lsh::load(index_ptr, in, dimension); });
}

QZ_API void lsh_destroy(QZ_LSHIndex* index) { delete index; }

}  // extern "C"
