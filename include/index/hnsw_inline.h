/* Quantized HNSW: a standalone Euclidean k-nearest-neighbour index that a host uses on its own.
 *
 * The graph is walked with scalar-quantized codes (8 or 4 bits per component, scaled by
 * per-dimension minimum and maximum values that widen as vectors arrive) and the final
 * candidates are re-ranked with exact squared distances on float copies that the index keeps.
 * A rebuild re-selects every node's layer-0 neighbours, in the caller's thread or on a
 * background thread, batch by batch, and reports its progress.
 *
 * Every operation takes the index's own read-write lock, so inserts, searches, saves and a
 * background rebuild may run from several threads; only hnsw_inline_destroy must not run while
 * other threads use the index. Node levels are drawn from a generator of the index's own,
 * seeded the same for every index (a loaded one starts afresh), so the same inserts in the same
 * order draw the same levels; the C library's rand() is neither read nor seeded. */
#ifndef QZ_INDEX_HNSW_INLINE_H
#define QZ_INDEX_HNSW_INLINE_H

#include <stddef.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

/* Creation settings; a null pointer means all defaults. */
typedef struct QZ_HNSWInlineConfig {
  int quant_bits;           /* 8 or 4; any other value means 8 */
  int enable_prefetch;      /* non-zero prefetches neighbour codes during graph walks */
  size_t prefetch_distance; /* list positions ahead to prefetch; 0 means 2 */
} QZ_HNSWInlineConfig;

/* Rebuild settings; a null pointer means all defaults. */
typedef struct QZ_HNSWRebuildConfig {
  float connectivity_ratio; /* accepted in (0, 1], otherwise 0.8; not consulted */
  size_t batch_size;        /* nodes per batch (each batch holds the write lock); 0 means 1000 */
  int background;           /* non-zero runs the rebuild on its own thread */
} QZ_HNSWRebuildConfig;

/* Progress of the last rebuild. */
typedef struct QZ_HNSWRebuildStats {
  size_t nodes_processed;
  size_t edges_added;   /* layer-0 neighbours newly selected */
  size_t edges_removed; /* layer-0 neighbours dropped */
  double elapsed_ms;    /* monotonic clock */
  int completed;        /* 1 once the rebuild has finished */
} QZ_HNSWRebuildStats;

typedef struct QZ_HNSWInlineIndex QZ_HNSWInlineIndex;

/* A new empty index, or null when dimension, max_elements or M is 0, when M is too large to
 * size its lists (above 2^24), or on allocation failure. ef_construction 0 means 200.
 * max_elements is a hard limit on the number of vectors. Release with hnsw_inline_destroy. */
QZ_API QZ_HNSWInlineIndex* hnsw_inline_create(size_t dimension, size_t max_elements, size_t M,
                                              size_t ef_construction,
                                              const QZ_HNSWInlineConfig* config);

/* Waits for a background rebuild still running, then releases the index. Null is ignored. */
QZ_API void hnsw_inline_destroy(QZ_HNSWInlineIndex* index);

/* Adds `vector` (dimension floats, copied) under the caller's `label`. 0, or -1 for a null
 * index or vector, a full index (max_elements reached) or allocation failure. A refused
 * vector may still have widened the quantization range. */
QZ_API int hnsw_inline_insert(QZ_HNSWInlineIndex* index, const float* vector, size_t label);

/* The up to k nearest vectors to `query` by Euclidean distance, nearest first: their labels
 * into `labels` and their exact squared distances into `distances` (both caller-allocated,
 * k entries). The walk keeps max(k, ef_search) candidates. Returns the number written, 0 for
 * an empty index, or -1 for a null argument or k 0. */
QZ_API int hnsw_inline_search(const QZ_HNSWInlineIndex* index, const float* query, size_t k,
                              size_t ef_search, size_t* labels, float* distances);

/* Re-selects every node's layer-0 neighbours (including nodes inserted while it runs).
 * In the foreground it returns when done; with `background` it starts a thread and returns
 * at once. 0, or -1 for a null index, while another rebuild runs, or when the thread cannot
 * be started. Rebuilding an empty index completes at once. */
QZ_API int hnsw_inline_rebuild(QZ_HNSWInlineIndex* index, const QZ_HNSWRebuildConfig* config);

/* Copies the statistics of the current or last rebuild into *out. 0, or -1 for a null
 * argument. */
QZ_API int hnsw_inline_rebuild_status(const QZ_HNSWInlineIndex* index, QZ_HNSWRebuildStats* out);

/* Number of vectors; 0 for a null index. */
QZ_API size_t hnsw_inline_count(const QZ_HNSWInlineIndex* index);

/* Writes the index to `path`, replacing an existing file only once the new one is complete.
 * 0, or -1 for a null argument or an I/O failure (the old file then stays as it was). */
QZ_API int hnsw_inline_save(const QZ_HNSWInlineIndex* index, const char* path);

/* A new index read from `path` (prefetching off), or null for a null path, a file that cannot
 * be opened, or a damaged or inconsistent file. */
QZ_API QZ_HNSWInlineIndex* hnsw_inline_load(const char* path);

QZ_EXTERN_C_END

#endif
