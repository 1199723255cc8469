/* The learned-sparse index: documents as sparse token-weight vectors over a fixed vocabulary,
 * numbered by insertion (from 0), deleted by tombstone, ranked for a query by the dot product of
 * the weights and saved to a "QZ_LSPA" file. No tie to a database.
 *
 * A document's score is the sum, in query-entry order, of query weight * document weight over
 * the tokens it shares with the query (a repeated query token counts again), added as floats
 * starting from 0. A document qualifies when it is not deleted and its score is at least
 * min_score. The best k qualifying documents come back highest score first, equal scores by
 * ascending document id. WAND (with block skipping) and the exhaustive accumulator return the
 * same documents with bit-identical scores; use_wand picks one.
 *
 * Entries whose token id is not below vocab_size, or whose weight is not positive or not finite,
 * are skipped at insert yet count in the document's entry count. Query entries outside the
 * vocabulary, on an empty list or with a non-finite weight take no part.
 *
 * Threads: searches, statistics, ls_count and saving share the read lock; insert and delete take
 * the write lock. Destroying must not overlap any other call. Nothing prints. */
#ifndef QZ_MULTIMODAL_LEARNED_SPARSE_H
#define QZ_MULTIMODAL_LEARNED_SPARSE_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

typedef struct QZ_LearnedSparseConfig {
  size_t vocab_size;      /* 30522 */
  size_t max_nonzeros;    /* 256: the most entries one document may have */
  int use_wand;           /* 1 */
  size_t wand_block_size; /* 128 postings per skipping block */
} QZ_LearnedSparseConfig;

typedef struct QZ_LSSparseEntry {
  uint32_t token_id;
  float weight;
} QZ_LSSparseEntry;

typedef struct QZ_LearnedSparseResult {
  size_t doc_index;
  float score;
} QZ_LearnedSparseResult;

typedef struct QZ_LearnedSparseStats {
  size_t doc_count;      /* active documents */
  size_t total_postings; /* postings stored, deleted documents' included */
  double avg_doc_length; /* entry counts of active documents / active documents; 0 with none */
  size_t vocab_used;     /* posting lists that are not empty */
} QZ_LearnedSparseStats;

typedef struct QZ_LearnedSparseIndex QZ_LearnedSparseIndex;

/* Writes the defaults; null is ignored. */
QZ_API void ls_config_init(QZ_LearnedSparseConfig* config);

/* A new empty index; null `config` takes the defaults, and a zero vocab_size, max_nonzeros or
 * wand_block_size takes its default. Null when out of memory. Release with ls_destroy. */
QZ_API QZ_LearnedSparseIndex* ls_create(const QZ_LearnedSparseConfig* config);

/* Frees the index; null is accepted. */
QZ_API void ls_destroy(QZ_LearnedSparseIndex* idx);

/* Adds a document of `count` entries; its id (the insertion number), or -1 for null arguments,
 * count 0 or above max_nonzeros, or out of memory (index unchanged). */
QZ_API int64_t ls_insert(QZ_LearnedSparseIndex* idx, const QZ_LSSparseEntry* entries, size_t count);

/* Marks the document deleted; ids are never reused. 0, or -1 for a null index, an id never
 * inserted or one deleted already. */
QZ_API int ls_delete(QZ_LearnedSparseIndex* idx, size_t doc_id);

/* ls_search_with_threshold with min_score 0. */
QZ_API int ls_search(QZ_LearnedSparseIndex* idx, const QZ_LSSparseEntry* query, size_t query_count,
                     size_t k, QZ_LearnedSparseResult* results);

/* The at most k best qualifying documents into the caller's `results` (k slots). Their number;
 * 0 with no active document; -1 for null arguments, query_count 0, k 0 or out of memory. */
QZ_API int ls_search_with_threshold(QZ_LearnedSparseIndex* idx, const QZ_LSSparseEntry* query,
                                    size_t query_count, float min_score, size_t k,
                                    QZ_LearnedSparseResult* results);

/* Fills *stats. 0, or -1 for null arguments. */
QZ_API int ls_get_stats(QZ_LearnedSparseIndex* idx, QZ_LearnedSparseStats* stats);

/* Active documents; 0 for null. */
QZ_API size_t ls_count(QZ_LearnedSparseIndex* idx);

/* Writes the index to `path` atomically ("<path>.tmp" filled, synced and renamed over it), so a
 * failed save leaves the old file as it was. 0, or -1 for null arguments or a failed write. */
QZ_API int ls_save(const QZ_LearnedSparseIndex* idx, const char* path);

/* An index read from `path`: numbering, deletion marks, postings and configuration as saved.
 * Null for a null path, a missing file, another magic or version, a vocab_size above 2^32, a
 * count beyond what the file holds, a token id outside the vocabulary, a posting whose document
 * is out of range or out of order or whose weight is not positive and finite, a short file, or
 * out of memory. Release with ls_destroy. */
QZ_API QZ_LearnedSparseIndex* ls_load(const char* path);

QZ_EXTERN_C_END

#endif
