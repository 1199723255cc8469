/* Batch k-NN engine: an accelerator-style interface for brute-force search. A context is made
 * from a device configuration; vector blocks are loaded from arrays or from a database; the
 * engine computes full distance matrices, batched k-nearest-neighbour and radius-limited
 * searches, batch insertion into a database, a simple IVF-PQ training step and statistics.
 * No accelerator is used: no device is reported, every block lives in host memory and every call
 * runs on the calling thread. The configuration's device, stream, batch and memory settings are
 * kept in the context and change nothing.
 *
 * Contexts and blocks carry no lock: use one context and its blocks from one thread at a time.
 * The calls that read or write a database take that database's own locks. Nothing is printed. */
#ifndef QZ_SPECIALIZED_GPU_H
#define QZ_SPECIALIZED_GPU_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"
#include "../storage/database.h"

QZ_EXTERN_C_BEGIN

typedef struct QZ_GPUMemoryConfig {
  size_t initial_size;
  size_t max_size;
  int allow_growth;
} QZ_GPUMemoryConfig;

/* Kept in the context; no field changes a result. */
typedef struct QZ_GPUConfig {
  int device_id;                /* default -1 */
  size_t max_vectors_per_batch; /* default 65536 */
  size_t max_query_batch_size;  /* default 1024 */
  int enable_tensor_cores;      /* default 1 */
  int enable_async_transfers;   /* default 1 */
  int stream_count;             /* default 4 */
  QZ_GPUMemoryConfig memory;    /* default 256 MiB initial, 2 GiB maximum, growth allowed */
} QZ_GPUConfig;

typedef struct QZ_GPUDeviceInfo {
  int device_id;
  char name[256];
  size_t total_memory;
  size_t free_memory;
  int compute_capability_major;
  int compute_capability_minor;
  int multiprocessor_count;
  int max_threads_per_block;
  int warp_size;
} QZ_GPUDeviceInfo;

/* Any value outside 0..3 is computed as QZ_GPU_EUCLIDEAN. In 32-bit floats, for query q, row v:
 * Euclidean sqrt(sum (q_i - v_i)^2); cosine 1 - (q . v) / (|v| |q|), or 1 when either norm is 0;
 * dot product -(q . v); Manhattan sum |q_i - v_i|. Each sum adds its terms in index order, so a
 * score equals the library's `distance` of (query, row) under the same metric bit for bit. */
typedef enum QZ_GPUDistanceMetric {
  QZ_GPU_EUCLIDEAN = 0,
  QZ_GPU_COSINE = 1,
  QZ_GPU_DOT_PRODUCT = 2,
  QZ_GPU_MANHATTAN = 3
} QZ_GPUDistanceMetric;

typedef struct QZ_GPUSearchParams {
  QZ_GPUDistanceMetric metric;
  size_t k;
  float radius;              /* when > 0, a hit must not be farther than it */
  int use_precomputed_norms; /* kept; the distances do not depend on it */
} QZ_GPUSearchParams;

/* Only the three counters change; the times and memory figures stay 0. */
typedef struct QZ_GPUStats {
  uint64_t total_searches;
  uint64_t total_vectors_processed;
  uint64_t total_distance_computations;
  double total_gpu_time_ms;
  double total_transfer_time_ms;
  double avg_search_time_ms;
  size_t peak_memory_usage;
  size_t current_memory_usage;
} QZ_GPUStats;

/* Opaque. A context: made by gpu_create, released by gpu_destroy. */
typedef struct QZ_GPUContext QZ_GPUContext;
/* Opaque. A vector block in host memory; it borrows its context, which must outlive it. */
typedef struct QZ_GPUIndex QZ_GPUIndex;

/* Fills the defaults listed on QZ_GPUConfig; null is ignored. */
QZ_API void gpu_config_init(QZ_GPUConfig* config);
/* 0: no accelerator device is available. */
QZ_API int gpu_available(void);
/* 0 devices. */
QZ_API int gpu_device_count(void);
/* 0 with *info zeroed, device_id -1 and name "CPU Fallback (No CUDA)" (device_id is ignored);
 * -1 for a null record. */
QZ_API int gpu_get_device_info(int device_id, QZ_GPUDeviceInfo* info);

/* A new context holding a copy of *config (null: the defaults) and zero statistics; null on
 * allocation failure. Release with gpu_destroy. */
QZ_API QZ_GPUContext* gpu_create(const QZ_GPUConfig* config);
/* Frees the context (not its blocks); null is ignored. */
QZ_API void gpu_destroy(QZ_GPUContext* ctx);
/* 0 (there is nothing to wait for); -1 for null. */
QZ_API int gpu_synchronize(QZ_GPUContext* ctx);
/* "No error" for a context (the engine records no error); "Invalid context" for null. The string
 * is static or owned by the context. */
QZ_API const char* gpu_get_error(const QZ_GPUContext* ctx);

/* A block holding a copy of `count` rows of `dimension` floats and their L2 norms, with room for
 * exactly `count` rows. Null for a null or zero argument or allocation failure (a size that does
 * not fit counts as one). Release with gpu_index_destroy. */
QZ_API QZ_GPUIndex* gpu_index_create(QZ_GPUContext* ctx, const float* vectors, size_t count,
                                     size_t dimension);
/* A block of all database_count rows of `db` (deleted rows included), copied under the
 * database's read lock; a row the database holds no floats for is all zeros. Null for a null
 * argument, an empty database, dimension 0 or allocation failure. */
QZ_API QZ_GPUIndex* gpu_index_from_db(QZ_GPUContext* ctx, const QZ_Database* db);
/* Appends `count` rows of the block's dimension and their norms; when room runs out it grows to
 * the larger of twice itself and the new row count. 0; -1 for a null or zero argument or
 * allocation failure (the block is then unchanged). */
QZ_API int gpu_index_add(QZ_GPUIndex* index, const float* vectors, size_t count);
/* Sets each named row and its norm to zero; rows keep their places and the row count is
 * unchanged; indices not below the row count are ignored. 0; -1 for a null or zero argument. */
QZ_API int gpu_index_remove(QZ_GPUIndex* index, const size_t* indices, size_t count);
/* Overwrites row indices[i] with row i of `vectors` and recomputes its norm, for i below `count`;
 * indices not below the row count are skipped with their rows. 0; -1 for a null or zero
 * argument. */
QZ_API int gpu_index_update(QZ_GPUIndex* index, const size_t* indices, const float* vectors,
                            size_t count);
/* 0 with the requested figures (each output may be null): the row count, the dimension and the
 * bytes held, rows allocated x (dimension + 1) x 4; -1 for a null block. */
QZ_API int gpu_index_info(const QZ_GPUIndex* index, size_t* count, size_t* dimension,
                          size_t* memory_usage);
/* Frees the block's copies and the block (not its context); null is ignored. */
QZ_API void gpu_index_destroy(QZ_GPUIndex* index);

/* distances[q * num_vectors + v] = the distance of query q to row v. 0, and num_queries x
 * num_vectors is added to total_distance_computations; -1 for a null argument, a zero count or
 * dimension, or a matrix size that does not fit. */
QZ_API int gpu_compute_distances(QZ_GPUContext* ctx, const float* queries, size_t num_queries,
                                 const float* database, size_t num_vectors, size_t dimension,
                                 QZ_GPUDistanceMetric metric, float* distances);
/* gpu_compute_distances against the block's rows (its context's statistics). */
QZ_API int gpu_index_compute_distances(QZ_GPUIndex* index, const float* queries, size_t num_queries,
                                       QZ_GPUDistanceMetric metric, float* distances);

/* Exhaustive k-NN. For query q, slots q*k .. q*k + k - 1 of `indices` and `distances` hold the
 * nearest rows ascending by distance, equal distances keeping the earlier row first; rows
 * farther than a positive radius are left out, and an unfilled slot holds (SIZE_MAX, FLT_MAX).
 * 0, adding num_queries to total_searches and num_queries x num_vectors to
 * total_vectors_processed; -1 for a null argument, a zero count or dimension, k of 0 or above
 * num_vectors, or a result size that does not fit. */
QZ_API int gpu_knn_search(QZ_GPUContext* ctx, const float* queries, size_t num_queries,
                          const float* database, size_t num_vectors, size_t dimension,
                          const QZ_GPUSearchParams* params, size_t* indices, float* distances);
/* gpu_knn_search against the block's rows. */
QZ_API int gpu_index_knn_search(QZ_GPUIndex* index, const float* queries, size_t num_queries,
                                const QZ_GPUSearchParams* params, size_t* indices,
                                float* distances);
/* One query against the block: the number of filled slots (index not SIZE_MAX); -1 when the
 * search fails. */
QZ_API int gpu_index_search(QZ_GPUIndex* index, const float* query,
                            const QZ_GPUSearchParams* params, size_t* indices, float* distances);

/* Adds `count` rows of the database's dimension one by one with db_add_vector. 0 when all were
 * added; -1 at the first failure (earlier rows stay added) or for a null or zero argument. */
QZ_API int gpu_batch_add(QZ_GPUContext* ctx, QZ_Database* db, const float* vectors, size_t count);
/* Copies all rows of `db` as gpu_index_from_db does and runs gpu_knn_search with the Euclidean
 * metric and no radius; its result. -1 for a null or zero argument or an empty database. */
QZ_API int gpu_batch_search(QZ_GPUContext* ctx, const QZ_Database* db, const float* queries,
                            size_t num_queries, size_t k, size_t* indices, float* distances);

/* Simple IVF-PQ training. Centroid j starts as a copy of vector j x s with stride
 * s = num_vectors / num_centroids (1 when there are fewer vectors than centroids; centroids past
 * the last vector keep the caller's values); ten Lloyd rounds follow (each vector goes to its
 * nearest centroid by Euclidean distance, ties to the lower centroid; a centroid that received
 * vectors becomes their mean). Codebook m of `codebooks` holds c = 2^(bits mod 32) codes of
 * d = dimension / num_subquantizers floats starting at m x c x d; code r, for r below the smaller
 * of c and num_vectors, is a copy of components m x d .. m x d + d - 1 of vector r; other codes
 * are not written. 0; -1 for a null or zero argument, a codebook size that does not fit, or
 * allocation failure. */
QZ_API int gpu_train_ivfpq(QZ_GPUContext* ctx, const float* vectors, size_t num_vectors,
                           size_t dimension, size_t num_centroids, size_t num_subquantizers,
                           size_t bits_per_subquantizer, float* centroids, float* codebooks);

/* 0 with a copy of the statistics (avg_search_time_ms = total_gpu_time_ms / total_searches
 * when there were searches); -1 for a null argument. */
QZ_API int gpu_get_stats(const QZ_GPUContext* ctx, QZ_GPUStats* stats);
/* 0 after zeroing the statistics; -1 for null. */
QZ_API int gpu_reset_stats(QZ_GPUContext* ctx);

QZ_EXTERN_C_END

#endif /* QZ_SPECIALIZED_GPU_H */
