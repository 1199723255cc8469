/* The late-interaction index: documents as bags of token embeddings, ranked for a bag of query
 * tokens by MaxSim (for each query token its best dot product with any document token, summed in
 * query order; larger is better). When the index holds more live documents than the candidate
 * pool and k is below the pool, a first stage keeps the pool's worth of documents whose mean
 * embeddings have the largest dot product with the query's mean, and only those are scored.
 *
 * Documents are numbered from 0 in the order they were added; a deleted document keeps its number
 * (numbers are never reused) until the index is saved and loaded, which renumbers the live ones
 * in order. One read-write lock per index: adds and deletes write, everything else reads, so
 * searches run in parallel. Nothing prints. */
#ifndef QZ_MULTIMODAL_LATE_INTERACTION_H
#define QZ_MULTIMODAL_LATE_INTERACTION_H

#include <stddef.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

/* Zero fields take the defaults of late_interaction_config_init when an index is created.
 * `max_query_tokens` is kept and saved; search does not enforce it. */
typedef struct QZ_LateInteractionConfig {
  size_t token_dimension;  /* 128 */
  size_t max_doc_tokens;   /* 512 */
  size_t max_query_tokens; /* 32 */
  size_t candidate_pool;   /* 1000 */
} QZ_LateInteractionConfig;

typedef struct QZ_LateInteractionResult {
  size_t doc_index;
  float score;
} QZ_LateInteractionResult;

/* `memory_bytes` is an estimate: the document table's capacity in records, the token pool's
 * capacity in floats, the handle, and one mean embedding per live document. */
typedef struct QZ_LateInteractionStats {
  size_t total_documents;
  size_t total_tokens_stored;
  size_t memory_bytes;
} QZ_LateInteractionStats;

typedef struct QZ_LateInteractionIndex QZ_LateInteractionIndex;

/* Fills the defaults (null is ignored). */
QZ_API void late_interaction_config_init(QZ_LateInteractionConfig* config);

/* A new empty index (configuration copied, may be null); null when a size derived from the
 * configuration overflows, or out of memory. Release with late_interaction_destroy. */
QZ_API QZ_LateInteractionIndex* late_interaction_create(const QZ_LateInteractionConfig* config);

QZ_API void late_interaction_destroy(QZ_LateInteractionIndex* index);

/* Adds `num_tokens` × token_dimension floats (copied) as the next document number. 0; -1 for a
 * null argument, num_tokens 0 or above max_doc_tokens, or out of memory. */
QZ_API int late_interaction_add_doc(QZ_LateInteractionIndex* index, const float* token_embeddings,
                                    size_t num_tokens);

/* 0 after marking the document deleted; -1 for a null index, a number never given, or a document
 * already deleted. */
QZ_API int late_interaction_delete(QZ_LateInteractionIndex* index, size_t doc_index);

/* Writes min(k, candidates) results into `results` (room for k), best first; equal scores keep
 * the lower document number, also for the last place (and for the first stage's pool). Returns
 * the number written; 0 when no document is live; -1 for a null argument, num_query_tokens 0,
 * k 0 or out of memory. */
QZ_API int late_interaction_search(QZ_LateInteractionIndex* index, const float* query_tokens,
                                   size_t num_query_tokens, size_t k,
                                   QZ_LateInteractionResult* results);

/* 0 with the record filled; -1 for a null argument. */
QZ_API int late_interaction_get_stats(QZ_LateInteractionIndex* index,
                                      QZ_LateInteractionStats* stats);

/* Live documents; 0 for null. */
QZ_API size_t late_interaction_count(QZ_LateInteractionIndex* index);

/* Replaces the file atomically (a temporary "<path>.tmp", fsync, rename): "QZ_LINT", u32 version
 * 1, u64 token_dimension, max_doc_tokens, max_query_tokens, candidate_pool, u32 live document
 * count, then per live document in number order u32 token count and its floats, little-endian.
 * 0; -1 for a null argument, a file that cannot be written, or a count that does not fit its
 * field (the old file then stays as it was). */
QZ_API int late_interaction_save(QZ_LateInteractionIndex* index, const char* path);

/* A new index with the file's configuration and live documents, numbered from 0; null for a
 * missing, short or damaged file, a document the index would refuse, or out of memory. */
QZ_API QZ_LateInteractionIndex* late_interaction_load(const char* path);

QZ_EXTERN_C_END

#endif /* QZ_MULTIMODAL_LATE_INTERACTION_H */
