/* The full-text index: an in-memory inverted index over texts filed under caller-chosen document
 * ids, language-aware (stemming and stop words of multimodal/stemmer.h), keeping every word's
 * positions for phrase queries, ranked by BM25 with k1 = 1.2 and b = 0.75, and saved to a
 * "QZ_FT01" file. It touches no database.
 *
 * Scores. With N documents, a term's document frequency df, a document's term frequency tf and
 * length dl (tokens after stop-word removal), and avgdl = total document length / N:
 *   idf   = ln((N - df + 0.5) / (df + 0.5) + 1), in double, carried as a float
 *   term  = idf * (2.2 * tf / ((dl / avgdl * 0.75 + 0.25) * 1.2 + tf)), rounded to float
 * and a document's score is the float sum of its term scores in query order (distinct query
 * words, first seen). Exhaustive scoring and block-max WAND give the same documents with
 * bit-identical scores; among equal scores either may keep a different document.
 *
 * Posting lists are kept in increasing document id whatever the order of adds.
 *
 * Threads: searches, phrase searches, ft_doc_count and saving share the read lock; adds and
 * removals take the write lock; texts are tokenized outside it. Destroying must not overlap any
 * other call. Nothing prints. */
#ifndef QZ_MULTIMODAL_FULLTEXT_H
#define QZ_MULTIMODAL_FULLTEXT_H

#include <stddef.h>

#include "../core/export.h"
#include "../multimodal/stemmer.h"

QZ_EXTERN_C_BEGIN

/* No field is validated. */
typedef struct QZ_FTConfig {
  QZ_FTLanguage language;  /* default QZ_LANG_ENGLISH */
  int enable_stemming;     /* default 1 */
  int enable_phrase_match; /* default 1: keep positions, allow phrase search */
  int use_blockmax_wand;   /* default 1; 0 scores every posting of the query's words */
  size_t block_size;       /* default 128: postings per block of the cached score maxima */
} QZ_FTConfig;

typedef struct QZ_FTIndex QZ_FTIndex;

typedef struct QZ_FTResult {
  size_t doc_id;
  float score;
  size_t* match_positions; /* phrase start positions (malloc'd), null for ranked search */
  size_t match_count;
} QZ_FTResult;

/* Writes the defaults; null is ignored. */
QZ_API void ft_config_init(QZ_FTConfig* config);

/* A new empty index with a copy of `config` (null: the defaults), or null out of memory.
 * Release it with ft_destroy. */
QZ_API QZ_FTIndex* ft_create(const QZ_FTConfig* config);

/* Frees the index and everything it holds; null is accepted. */
QZ_API void ft_destroy(QZ_FTIndex* idx);

/* Indexes the NUL-terminated `text` under `doc_id`. Re-adding an indexed id replaces its length
 * by the new token count and adds the new occurrences (positions counted from 0 again) to its
 * old postings. 0, or -1 for a null argument, doc_id SIZE_MAX (the file's end marker), a
 * tokenizing failure or a document record that cannot be created (the index is then unchanged). */
QZ_API int ft_add_document(QZ_FTIndex* idx, size_t doc_id, const char* text);

/* Removes the document and its postings. 0, or -1 when it is not indexed or idx is null. */
QZ_API int ft_remove_document(QZ_FTIndex* idx, size_t doc_id);

/* Writes up to `limit` of the best documents for `query` into `results` (caller's array of at
 * least `limit`), in descending score, with null match positions; returns their number. 0 for a
 * query without tokens or an empty index; -1 for a null argument, limit 0 or out of memory. */
QZ_API int ft_search(QZ_FTIndex* idx, const char* query, size_t limit, QZ_FTResult* results);

/* Documents that hold the phrase's words (stop words dropped) at consecutive positions: the
 * first `limit` found in the posting list of the phrase's rarest word (increasing id), each with
 * its score (every phrase word counted, repeats again) and its match start positions, sorted by
 * score, highest first, equal scores in list order. Returns their number (0 for a phrase without
 * tokens or with a word not indexed), or -1 for a null argument, limit 0, an index created with
 * phrase matching off, or out of memory. Release the positions with ft_free_results. */
QZ_API int ft_search_phrase(QZ_FTIndex* idx, const char* phrase, size_t limit,
                            QZ_FTResult* results);

/* Frees the match positions of `count` results and sets them to null and 0; null is accepted. */
QZ_API void ft_free_results(QZ_FTResult* results, size_t count);

/* The number of indexed documents; 0 for null. */
QZ_API size_t ft_doc_count(QZ_FTIndex* idx);

/* Writes the index to `path` atomically ("<path>.tmp", then a rename). 0, or -1 for a null
 * argument or a failed write (the file at `path` is then untouched). */
QZ_API int ft_save(const QZ_FTIndex* idx, const char* path);

/* An index read from a file written by ft_save, or null when the file cannot be opened, its
 * header is short or wrong, or memory runs out creating it. A record cut short ends the load:
 * the index keeps what was read whole before it. Release it with ft_destroy. */
QZ_API QZ_FTIndex* ft_load(const char* path);

QZ_EXTERN_C_END

#endif
