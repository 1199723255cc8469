// Batch k-NN engine over host memory. Scores come from the ordered batch kernels, so every
// distance equals distance() of (query, row) bit for bit. From eight queries on, the queries are
// packed into SIMD lanes and each block of rows is scored against all of them at once; fewer go
// one at a time against blocks of rows that stay in cache. Either way each query's slots see its
// rows in ascending order, so the slot order is that of a row-by-row insertion.
#include "specialized/gpu.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/enum_arg.hpp"
#include "index/kmeans.hpp"
#include "math/kernels.hpp"
#include "math/packed_scan.hpp"
#include "storage/database_face.hpp"
#include "storage/soa_storage.h"

struct QZ_GPUContext {
  QZ_GPUConfig config{};
  int device_id = -1;
  int cuda_available = 0;
  QZ_GPUStats stats{};
  char last_error[256] = {};
};

struct QZ_GPUIndex {
  QZ_GPUContext* ctx = nullptr;      // borrowed
  std::unique_ptr<float[]> vectors;  // capacity x dimension, the first count rows in use
  std::unique_ptr<float[]> norms;    // capacity
  float* d_vectors = nullptr;        // no device copy exists
  float* d_norms = nullptr;
  size_t count = 0;
  size_t capacity = 0;
  size_t dimension = 0;
  size_t memory_usage = 0;
};

namespace {

constexpr size_t kNoIndex = SIZE_MAX;

QZ_DistanceType kernel_metric(uint32_t raw) noexcept {
  switch (raw) {
    case QZ_GPU_COSINE:
      return QZ_DISTANCE_COSINE;
    case QZ_GPU_DOT_PRODUCT:
      return QZ_DISTANCE_DOT_PRODUCT;
    case QZ_GPU_MANHATTAN:
      return QZ_DISTANCE_MANHATTAN;
    default:
      return QZ_DISTANCE_EUCLIDEAN;  // every other value, as documented
  }
}

float l2_norm(const float* v, size_t dim) noexcept {
  float s = 0.0f;
  for (size_t i = 0; i < dim; ++i) s += v[i] * v[i];
  return std::sqrt(s);
}

// Bytes a block of `rows` rows holds; false when it does not fit.
bool block_bytes(size_t rows, size_t dim, size_t* out) {
  size_t per_row;
  return qz::checked_add(dim, size_t{1}, &per_row) &&
         qz::checked_mul3(rows, per_row, sizeof(float), out);
}

// An empty block with room for `rows` rows; null when a size does not fit (bad_alloc escapes).
std::unique_ptr<QZ_GPUIndex> new_block(QZ_GPUContext* ctx, size_t rows, size_t dim) {
  size_t floats, bytes;
  if (!qz::checked_mul(rows, dim, &floats) || !block_bytes(rows, dim, &bytes)) return nullptr;
  auto b = std::make_unique<QZ_GPUIndex>();
  b->ctx = ctx;
  b->vectors = std::make_unique<float[]>(floats);
  b->norms = std::make_unique<float[]>(rows);
  b->capacity = rows;
  b->dimension = dim;
  b->memory_usage = bytes;
  return b;
}

void set_rows(QZ_GPUIndex* b, size_t first, const float* rows, size_t n) noexcept {
  const size_t d = b->dimension;
  std::memcpy(b->vectors.get() + first * d, rows, n * d * sizeof(float));
  for (size_t i = 0; i < n; ++i) b->norms[first + i] = l2_norm(rows + i * d, d);
}

// Every row of `db` under its read lock: database_count rows, a row without floats in the row
// store left at zero. Empty when the database is empty or has dimension 0.
std::vector<float> copy_database(const QZ_Database* db, size_t* rows, size_t* dim) {
  std::vector<float> out;
  qz::db::read_rows_long(db, [&](const qz::db::Rows& held) {
    const size_t n = held.count;
    const size_t d = held.dimension;
    *rows = n;
    *dim = d;
    if (n == 0 || d == 0) return;
    size_t floats;
    if (!qz::checked_mul(n, d, &floats)) throw std::bad_alloc();
    out.assign(floats, 0.0f);
    const QZ_SoAStorage* s = held.store;
    if (s && s->dimension == d) {
      const size_t have = std::min(n, s->count);
      std::memcpy(out.data(), s->data, have * d * sizeof(float));
    }
  });
  return out;
}

// Rows per scan block: about 256 KiB of row data, so a block stays in cache across the queries.
size_t rows_per_block(size_t dim) noexcept {
  return std::max<size_t>(16, (size_t{256} << 10) / (dim * sizeof(float)));
}

// From this many queries on, the queries are packed into SIMD lanes and every row is scored
// against a whole group of them at once (score_packed); fewer would leave most lanes empty, and
// go one query at a time with the rows in the lanes instead.
constexpr size_t kPackedQueries = 8;

// Offers (dist, row) to one query's k slots, kept ascending; a row passes a filled slot only
// when strictly nearer, so equal distances keep the earlier row first. `filled` counts the slots
// in use.
inline void offer(size_t* idx, float* dist, size_t k, size_t& filled, float d,
                  size_t row) noexcept {
  size_t pos;
  if (filled < k) {
    pos = filled++;
  } else {
    if (!(d < dist[k - 1])) return;
    pos = k - 1;
  }
  while (pos > 0 && d < dist[pos - 1]) {
    dist[pos] = dist[pos - 1];
    idx[pos] = idx[pos - 1];
    --pos;
  }
  dist[pos] = d;
  idx[pos] = row;
}

// The packed queries of a batch, or empty below kPackedQueries. Throws bad_alloc when the buffer
// cannot be had.
std::vector<float> pack(const float* queries, size_t nq, size_t dim) {
  if (nq < kPackedQueries) return {};
  size_t groups = (nq + qz::kernels::kQueryLanes - 1) / qz::kernels::kQueryLanes, floats;
  if (!qz::checked_mul3(groups, dim + 1, qz::kernels::kQueryLanes, &floats)) throw std::bad_alloc();
  std::vector<float> packed(floats);
  qz::kernels::pack_queries(queries, dim, nq, dim, packed.data());
  return packed;
}

// Every query's k slots from rows [0, nv), row by row in ascending order for each query.
// `limit[q]` stands for the k-th slot's distance once the slots are full and is NaN before, so
// a row whose score is not below it (and neither is NaN) can be passed over without the offer,
// which would refuse it: the offer sees exactly the rows it would act on, in the same order.
void scan_packed(QZ_DistanceType type, const std::vector<float>& packed, size_t nq,
                 const float* rows, size_t nv, size_t dim, size_t k, bool limited, float radius,
                 size_t* indices, float* distances) {
  std::vector<size_t> filled(nq, 0);
  const size_t block = std::min(nv, qz::kernels::packed_block_rows(nq));
  std::vector<float> scores(block * nq);
  std::vector<float> limit(nq, std::nanf(""));
  std::vector<size_t> below(nq);
  qz::kernels::scan_packed_rows(type, packed.data(), nq, dim, rows, dim, nv, block, scores.data(),
                                limit.data(), below.data(), [&](size_t q, size_t row, float d) {
                                  if (limited && d > radius) return;
                                  float* qd = distances + q * k;
                                  offer(indices + q * k, qd, k, filled[q], d, row);
                                  if (filled[q] == k) limit[q] = qd[k - 1];
                                });
}

// The same, one query at a time with the rows in the SIMD lanes (for fewer than kPackedQueries).
void scan_single(QZ_DistanceType type, const float* queries, size_t nq, const float* rows,
                 size_t nv, size_t dim, size_t k, bool limited, float radius, size_t* indices,
                 float* distances) {
  std::vector<size_t> filled(nq, 0);
  const size_t block = std::min(nv, rows_per_block(dim));
  std::vector<float> scores(block);
  for (size_t first = 0; first < nv; first += block) {
    const size_t n = std::min(block, nv - first);
    const float* base = rows + first * dim;
    for (size_t q = 0; q < nq; ++q) {
      qz::kernels::score_rows(type, queries + q * dim, base, dim, n, dim, scores.data());
      size_t* qi = indices + q * k;
      float* qd = distances + q * k;
      size_t f = filled[q];
      for (size_t j = 0; j < n; ++j) {
        const float d = scores[j];
        if (limited && d > radius) continue;
        offer(qi, qd, k, f, d, first + j);
      }
      filled[q] = f;
    }
  }
}

// Queries are taken this many at a time (a multiple of the packed group), which bounds the
// packed copy and the block of scores whatever the batch.
constexpr size_t kQuerySlice = 1024;

int gpu_knn(QZ_GPUContext* ctx, const float* queries, size_t nq, const float* rows, size_t nv,
            size_t dim, const QZ_GPUSearchParams* params, size_t* indices, float* distances) {
  if (!ctx || !queries || !rows || !params || !indices || !distances) return -1;
  if (nq == 0 || nv == 0 || dim == 0) return -1;
  const size_t k = params->k;
  if (k == 0 || k > nv) return -1;
  size_t slots, qfloats;
  if (!qz::checked_mul(nq, k, &slots) || !qz::checked_mul(nq, dim, &qfloats)) return -1;
  const QZ_DistanceType type = kernel_metric(qz::raw_enum(params->metric));
  const float radius = params->radius;
  const bool limited = radius > 0.0f;

  std::fill(indices, indices + slots, kNoIndex);
  std::fill(distances, distances + slots, FLT_MAX);
  for (size_t q0 = 0; q0 < nq; q0 += kQuerySlice) {
    const size_t m = std::min(kQuerySlice, nq - q0);
    const float* qs = queries + q0 * dim;
    const std::vector<float> packed = pack(qs, m, dim);
    if (!packed.empty())
      scan_packed(type, packed, m, rows, nv, dim, k, limited, radius, indices + q0 * k,
                  distances + q0 * k);
    else
      scan_single(type, qs, m, rows, nv, dim, k, limited, radius, indices + q0 * k,
                  distances + q0 * k);
  }
  QZ_GPUStats& s = ctx->stats;
  s.total_searches = qz::saturating_add<uint64_t>(s.total_searches, nq);
  s.total_vectors_processed =
      qz::saturating_add<uint64_t>(s.total_vectors_processed, qz::saturating_mul<uint64_t>(nq, nv));
  return 0;
}

int distance_matrix(QZ_GPUContext* ctx, const float* queries, size_t nq, const float* rows,
                    size_t nv, size_t dim, uint32_t metric, float* out) {
  if (!ctx || !queries || !rows || !out || nq == 0 || nv == 0 || dim == 0) return -1;
  size_t cells, qfloats;
  if (!qz::checked_mul(nq, nv, &cells) || !qz::checked_mul(nq, dim, &qfloats)) return -1;
  const QZ_DistanceType type = kernel_metric(metric);
  for (size_t q0 = 0; q0 < nq; q0 += kQuerySlice) {
    const size_t m = std::min(kQuerySlice, nq - q0);
    const float* qs = queries + q0 * dim;
    float* slice_out = out + q0 * nv;
    const std::vector<float> packed = pack(qs, m, dim);
    if (packed.empty()) {
      for (size_t q = 0; q < m; ++q)
        qz::kernels::score_rows(type, qs + q * dim, rows, dim, nv, dim, slice_out + q * nv);
      continue;
    }
    // Scored a block of rows at a time (row-major by row), then copied out row-major by query.
    const size_t block = std::min(nv, qz::kernels::packed_block_rows(m));
    std::vector<float> scores(block * m);
    for (size_t first = 0; first < nv; first += block) {
      const size_t n = std::min(block, nv - first);
      qz::kernels::score_packed(type, packed.data(), m, dim, rows + first * dim, dim, n,
                                scores.data(), m);
      for (size_t q = 0; q < m; ++q) {
        float* o = slice_out + q * nv + first;
        for (size_t j = 0; j < n; ++j) o[j] = scores[j * m + q];
      }
    }
  }
  ctx->stats.total_distance_computations = qz::saturating_add<uint64_t>(
      ctx->stats.total_distance_computations, static_cast<uint64_t>(cells));
  return 0;
}

constexpr int kLloydRounds = 10;

}  // namespace

extern "C" {

QZ_API void gpu_config_init(QZ_GPUConfig* config) {
  if (!config) return;
  *config = QZ_GPUConfig{};
  config->device_id = -1;
  config->max_vectors_per_batch = 65536;
  config->max_query_batch_size = 1024;
  config->enable_tensor_cores = 1;
  config->enable_async_transfers = 1;
  config->stream_count = 4;
  config->memory.initial_size = 268435456;
  config->memory.max_size = 2147483648u;
  config->memory.allow_growth = 1;
}

QZ_API int gpu_available(void) { return 0; }

QZ_API int gpu_device_count(void) { return 0; }

QZ_API int gpu_get_device_info(int /*device_id*/, QZ_GPUDeviceInfo* info) {
  if (!info) return -1;
  std::memset(info, 0, sizeof *info);
  info->device_id = -1;
  static const char kName[] = "CPU Fallback (No CUDA)";
  std::memcpy(info->name, kName, sizeof kName);
  return 0;
}

QZ_API QZ_GPUContext* gpu_create(const QZ_GPUConfig* config) {
  return qz::guarded<QZ_GPUContext*>(nullptr, [&] {
    auto ctx = std::make_unique<QZ_GPUContext>();
    if (config)
      ctx->config = *config;
    else
      gpu_config_init(&ctx->config);
    return ctx.release();
  });
}

QZ_API void gpu_destroy(QZ_GPUContext* ctx) { delete ctx; }

QZ_API int gpu_synchronize(QZ_GPUContext* ctx) { return ctx ? 0 : -1; }

QZ_API const char* gpu_get_error(const QZ_GPUContext* ctx) {
  if (!ctx) return "Invalid context";
  return ctx->last_error[0] ? ctx->last_error : "No error";
}

QZ_API QZ_GPUIndex* gpu_index_create(QZ_GPUContext* ctx, const float* vectors, size_t count,
                                     size_t dimension) {
  if (!ctx || !vectors || count == 0 || dimension == 0) return nullptr;
  return qz::guarded<QZ_GPUIndex*>(nullptr, [&]() -> QZ_GPUIndex* {
    auto b = new_block(ctx, count, dimension);
    if (!b) return nullptr;
    set_rows(b.get(), 0, vectors, count);
    b->count = count;
    return b.release();
  });
}

QZ_API QZ_GPUIndex* gpu_index_from_db(QZ_GPUContext* ctx, const QZ_Database* db) {
  if (!ctx || !db) return nullptr;
  return qz::guarded<QZ_GPUIndex*>(nullptr, [&]() -> QZ_GPUIndex* {
    size_t n, d;
    std::vector<float> rows = copy_database(db, &n, &d);
    if (rows.empty()) return nullptr;
    auto b = new_block(ctx, n, d);
    if (!b) return nullptr;
    set_rows(b.get(), 0, rows.data(), n);
    b->count = n;
    return b.release();
  });
}

QZ_API int gpu_index_add(QZ_GPUIndex* index, const float* vectors, size_t count) {
  if (!index || !vectors || count == 0) return -1;
  return qz::guarded(-1, [&] {
    size_t need;
    if (!qz::checked_add(index->count, count, &need)) return -1;
    if (need > index->capacity) {
      const size_t doubled = qz::saturating_mul<size_t>(index->capacity, 2);
      const size_t cap = std::max(doubled, need);
      size_t floats, bytes;
      if (!qz::checked_mul(cap, index->dimension, &floats) ||
          !block_bytes(cap, index->dimension, &bytes))
        return -1;
      auto v = std::make_unique<float[]>(floats);
      auto nr = std::make_unique<float[]>(cap);
      std::memcpy(v.get(), index->vectors.get(), index->count * index->dimension * sizeof(float));
      std::memcpy(nr.get(), index->norms.get(), index->count * sizeof(float));
      index->vectors = std::move(v);
      index->norms = std::move(nr);
      index->capacity = cap;
      index->memory_usage = bytes;
    }
    set_rows(index, index->count, vectors, count);
    index->count = need;
    return 0;
  });
}

QZ_API int gpu_index_remove(QZ_GPUIndex* index, const size_t* indices, size_t count) {
  if (!index || !indices || count == 0) return -1;
  const size_t d = index->dimension;
  for (size_t i = 0; i < count; ++i) {
    const size_t r = indices[i];
    if (r >= index->count) continue;
    std::fill_n(index->vectors.get() + r * d, d, 0.0f);
    index->norms[r] = 0.0f;
  }
  return 0;
}

QZ_API int gpu_index_update(QZ_GPUIndex* index, const size_t* indices, const float* vectors,
                            size_t count) {
  if (!index || !indices || !vectors || count == 0) return -1;
  for (size_t i = 0; i < count; ++i) {
    const size_t r = indices[i];
    if (r >= index->count) continue;
    set_rows(index, r, vectors + i * index->dimension, 1);
  }
  return 0;
}

QZ_API int gpu_index_info(const QZ_GPUIndex* index, size_t* count, size_t* dimension,
                          size_t* memory_usage) {
  if (!index) return -1;
  if (count) *count = index->count;
  if (dimension) *dimension = index->dimension;
  if (memory_usage) *memory_usage = index->memory_usage;
  return 0;
}

QZ_API void gpu_index_destroy(QZ_GPUIndex* index) { delete index; }

QZ_API int gpu_compute_distances(QZ_GPUContext* ctx, const float* queries, size_t num_queries,
                                 const float* database, size_t num_vectors, size_t dimension,
                                 QZ_GPUDistanceMetric metric, float* distances) {
  return distance_matrix(ctx, queries, num_queries, database, num_vectors, dimension,
                         qz::raw_enum(metric), distances);
}

QZ_API int gpu_index_compute_distances(QZ_GPUIndex* index, const float* queries, size_t num_queries,
                                       QZ_GPUDistanceMetric metric, float* distances) {
  if (!index) return -1;
  return distance_matrix(index->ctx, queries, num_queries, index->vectors.get(), index->count,
                         index->dimension, qz::raw_enum(metric), distances);
}

QZ_API int gpu_knn_search(QZ_GPUContext* ctx, const float* queries, size_t num_queries,
                          const float* database, size_t num_vectors, size_t dimension,
                          const QZ_GPUSearchParams* params, size_t* indices, float* distances) {
  return qz::guarded(-1, [&] {
    return gpu_knn(ctx, queries, num_queries, database, num_vectors, dimension, params, indices,
                   distances);
  });
}

QZ_API int gpu_index_knn_search(QZ_GPUIndex* index, const float* queries, size_t num_queries,
                                const QZ_GPUSearchParams* params, size_t* indices,
                                float* distances) {
  if (!index) return -1;
  return gpu_knn_search(index->ctx, queries, num_queries, index->vectors.get(), index->count,
                        index->dimension, params, indices, distances);
}

QZ_API int gpu_index_search(QZ_GPUIndex* index, const float* query,
                            const QZ_GPUSearchParams* params, size_t* indices, float* distances) {
  if (gpu_index_knn_search(index, query, 1, params, indices, distances) != 0) return -1;
  int filled = 0;
  for (size_t i = 0; i < params->k; ++i) filled += indices[i] != kNoIndex;
  return filled;
}

QZ_API int gpu_batch_add(QZ_GPUContext* ctx, QZ_Database* db, const float* vectors, size_t count) {
  if (!ctx || !db || !vectors || count == 0) return -1;
  const size_t d = database_dimension(db);
  if (d == 0) return -1;
  for (size_t i = 0; i < count; ++i)
    if (db_add_vector(db, vectors + i * d, d) != 0) return -1;
  return 0;
}

QZ_API int gpu_batch_search(QZ_GPUContext* ctx, const QZ_Database* db, const float* queries,
                            size_t num_queries, size_t k, size_t* indices, float* distances) {
  if (!ctx || !db || !queries || num_queries == 0 || k == 0 || !indices || !distances) return -1;
  return qz::guarded(-1, [&] {
    size_t n, d;
    std::vector<float> rows = copy_database(db, &n, &d);
    if (rows.empty()) return -1;
    QZ_GPUSearchParams p{};
    p.metric = QZ_GPU_EUCLIDEAN;
    p.k = k;
    p.radius = 0.0f;
    p.use_precomputed_norms = 1;
    return gpu_knn(ctx, queries, num_queries, rows.data(), n, d, &p, indices, distances);
  });
}

QZ_API int gpu_train_ivfpq(QZ_GPUContext* ctx, const float* vectors, size_t num_vectors,
                           size_t dimension, size_t num_centroids, size_t num_subquantizers,
                           size_t bits_per_subquantizer, float* centroids, float* codebooks) {
  if (!ctx || !vectors || !centroids || !codebooks || num_vectors == 0 || dimension == 0 ||
      num_centroids == 0 || num_subquantizers == 0 || bits_per_subquantizer == 0)
    return -1;
  const uint64_t codes = uint64_t{1} << (bits_per_subquantizer % 32);
  const size_t sub = dimension / num_subquantizers;
  size_t vfloats, cfloats, book_floats;
  if (!qz::checked_mul(num_vectors, dimension, &vfloats) ||
      !qz::checked_mul(num_centroids, dimension, &cfloats) ||
      !qz::checked_mul3(num_subquantizers, static_cast<size_t>(codes), sub, &book_floats))
    return -1;
  return qz::guarded(-1, [&] {
    // Seeds: a strided sample of the vectors. Rows go to the nearest centroid by Euclidean
    // distance (ties to the lower one); an empty cluster keeps its centroid.
    qz::kmeans::Rules rules;
    rules.seeding = qz::kmeans::Seeding::kStride;
    rules.placement = qz::kmeans::Placement::kBelowMax;
    rules.score = qz::kmeans::Score::kRooted;
    rules.rounds = kLloydRounds;
    qz::kmeans::Scratch work;
    qz::kmeans::train(vectors, num_vectors, dimension, num_centroids, rules, centroids, work);

    // Codebooks copied from the leading vectors, one sub-vector per code.
    if (sub > 0) {
      const size_t filled = static_cast<size_t>(std::min<uint64_t>(codes, num_vectors));
      for (size_t m = 0; m < num_subquantizers; ++m) {
        float* book = codebooks + m * static_cast<size_t>(codes) * sub;
        for (size_t r = 0; r < filled; ++r)
          std::memcpy(book + r * sub, vectors + r * dimension + m * sub, sub * sizeof(float));
      }
    }
    return 0;
  });
}

QZ_API int gpu_get_stats(const QZ_GPUContext* ctx, QZ_GPUStats* stats) {
  if (!ctx || !stats) return -1;
  *stats = ctx->stats;
  stats->avg_search_time_ms =
      stats->total_searches > 0
          ? stats->total_gpu_time_ms / static_cast<double>(stats->total_searches)
          : 0.0;
  return 0;
}

QZ_API int gpu_reset_stats(QZ_GPUContext* ctx) {
  if (!ctx) return -1;
  ctx->stats = QZ_GPUStats{};
  return 0;
}

}  // extern "C"
