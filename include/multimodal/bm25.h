/* The BM25 index: an in-memory inverted index over short texts, each filed under a document id
 * the caller chooses, ranked by Okapi BM25 and saved to a "QZ_BM25" file. It tokenizes with a
 * tokenizer of its own (multimodal/tokenizer.h). It touches no database.
 *
 * Scores. With N documents, a term's document frequency df, a document's term frequency tf and
 * length dl (tokens), and avgdl = total document length / N, all as doubles:
 *   idf   = ln((N - df + 0.5) / (df + 0.5) + 1)
 *   score = ((1 + k1) * tf) / ((dl / avgdl * b + (1 - b)) * k1 + tf) * idf
 * summed, in query order, over the query's terms that the document holds.
 *
 * Document ids are any size_t but SIZE_MAX, which the file reserves; terms are non-empty.
 *
 * Threads: searches, scoring, statistics, document-frequency and membership queries and saving
 * share the index's read lock; adds and removals take its write lock, and texts are tokenized
 * before the lock is taken. bm25_update_document takes the lock twice, so a reader in between
 * sees the document absent. Destroying must not overlap any other call. Nothing prints. */
#ifndef QZ_MULTIMODAL_BM25_H
#define QZ_MULTIMODAL_BM25_H

#include <stddef.h>

#include "../core/export.h"
#include "../multimodal/tokenizer.h"

QZ_EXTERN_C_BEGIN

/* No field is validated. */
typedef struct QZ_BM25Config {
  double k1;                    /* default 1.2 */
  double b;                     /* default 0.75 */
  QZ_TokenizerConfig tokenizer; /* default: tokenizer_config_init */
} QZ_BM25Config;

typedef struct QZ_BM25Index QZ_BM25Index;

typedef struct QZ_BM25Result {
  size_t doc_id;
  double score;
} QZ_BM25Result;

typedef struct QZ_BM25Stats {
  size_t total_documents;
  size_t total_terms;         /* distinct terms ever seen; removals never lower it */
  size_t total_postings;      /* sum of the terms' document frequencies */
  double avg_document_length; /* 0 for an empty index */
  size_t memory_bytes;        /* an estimate of the index's memory */
} QZ_BM25Stats;

/* Writes the defaults; null is ignored. */
QZ_API void bm25_config_init(QZ_BM25Config* config);

/* A new empty index with a copy of `config` (the defaults when null); null when out of memory.
 * Release with bm25_destroy. */
QZ_API QZ_BM25Index* bm25_create(const QZ_BM25Config* config);

/* Frees the index; null is accepted. */
QZ_API void bm25_destroy(QZ_BM25Index* index);

/* Tokenizes the NUL-terminated `text` and files it under `doc_id`; a text without tokens gives a
 * document of length 0. Adding under an id already indexed sets its length to the new token count
 * and adds the new term frequencies to its postings; postings of terms the new text lacks stay
 * (use bm25_update_document to replace a document). 0, or -1 for a null index or text, doc_id
 * SIZE_MAX, or out of memory while tokenizing or creating the document (index unchanged). */
QZ_API int bm25_add_document(QZ_BM25Index* index, size_t doc_id, const char* text);

/* As bm25_add_document with pre-split terms, untouched by the tokenizer: each occurrence adds 1
 * to its term's frequency, and the document length becomes `term_count`. Empty and null strings
 * are skipped (they still count in the length). -1 for a null index or array, term_count 0, or
 * doc_id SIZE_MAX. */
QZ_API int bm25_add_document_terms(QZ_BM25Index* index, size_t doc_id, const char** terms,
                                   size_t term_count);

/* Removes the document and its postings; its terms stay counted in total_terms. -1 when the id
 * is not indexed or the index is null. */
QZ_API int bm25_remove_document(QZ_BM25Index* index, size_t doc_id);

/* Removes the document (a missing id is no error), then adds `text`; returns what the add
 * returns. */
QZ_API int bm25_update_document(QZ_BM25Index* index, size_t doc_id, const char* text);

/* The at most `k` best documents for the query's distinct tokens, highest score first (equal
 * scores by ascending doc_id), into the caller's `results` of at least k entries. Only documents
 * with a score above 0 are returned. Number written; 0 for an empty index; -1 for null arguments,
 * k 0, a query without tokens, or out of memory. */
QZ_API int bm25_search(QZ_BM25Index* index, const char* query, size_t k, QZ_BM25Result* results);

/* The same ranking over `terms` as given, without tokenizing (a repeated term counts again). -1
 * for null arguments, term_count 0 or k 0. */
QZ_API int bm25_search_terms(QZ_BM25Index* index, const char** terms, size_t term_count, size_t k,
                             QZ_BM25Result* results);

/* The score of one document for the query's distinct tokens into *score. 0 with *score 0 when the
 * document is not indexed or the query has no tokens; -1 for null arguments or out of memory. */
QZ_API int bm25_score_document(QZ_BM25Index* index, size_t doc_id, const char* query,
                               double* score);

/* Fills *stats. -1 for null arguments. */
QZ_API int bm25_get_stats(QZ_BM25Index* index, QZ_BM25Stats* stats);

/* The posting count of `term` exactly as stored (no tokenizing); 0 when absent or for null
 * arguments. */
QZ_API size_t bm25_get_doc_freq(QZ_BM25Index* index, const char* term);

/* 1 when `doc_id` is indexed, else 0 (0 for a null index). */
QZ_API int bm25_has_document(QZ_BM25Index* index, size_t doc_id);

/* Writes the index to `filepath` atomically: a temporary file beside it is filled, synced and
 * renamed over it, so a failed save leaves the old file as it was. The tokenizer settings are not
 * stored. 0, or -1 for null arguments or any failed write. */
QZ_API int bm25_save(const QZ_BM25Index* index, const char* filepath);

/* An index read from `filepath`, with k1 and b from the file and the default tokenizer settings;
 * null for a null path, a missing file, another magic or version, a damaged file, or out of
 * memory. A file that ends at a record boundary gives what was read up to there. Release with
 * bm25_destroy. */
QZ_API QZ_BM25Index* bm25_load(const char* filepath);

QZ_EXTERN_C_END

#endif
