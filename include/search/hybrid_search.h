/* Hybrid search: one query with a vector part, a text part or both, answered by a k-nearest-
 * neighbour search on a database and a BM25 search on a BM25 index, fused into one ranked list.
 * The searcher borrows both and owns neither; a document's BM25 document id is the database row
 * number of its vector, so both sides share one key space.
 *
 * Each side is asked for F hits: prefetch_k, or 3 * k when it is 0, raised to k when smaller
 * (never more than the side can return). A vector hit's similarity is 1 / (1 + e^distance) under
 * the dot product (monotone over every distance) and 1 / (1 + distance) under the other types.
 * Fusion:
 *   QZ_FUSION_LINEAR        vector_weight * norm(similarity) + text_weight * norm(bm25 score),
 *                           each min-max normalised over its side's hits (0.5 when a side's
 *                           scores are all equal), a side the document is absent from giving 0;
 *   QZ_FUSION_RRF           1 / (vector_rank + rrf_k) + 1 / (text_rank + rrf_k);
 *   QZ_FUSION_WEIGHTED_RRF  vector_weight / (vector_rank + rrf_k) + text_weight / (text_rank +
 *                           rrf_k); in both RRF forms a side with rank 0 (absent) adds nothing;
 *   any other fusion type gives every result 0.
 * Results come highest fused score first; equal scores in no defined order.
 *
 * Threads: a searcher's mutex serialises its searches and configuration changes; it is taken
 * before the database's and the BM25 index's read locks. Destroy the searcher before what it
 * borrows. Nothing prints. */
#ifndef QZ_SEARCH_HYBRID_SEARCH_H
#define QZ_SEARCH_HYBRID_SEARCH_H

#include <stddef.h>

#include "../core/export.h"
#include "../core/types.h"
#include "../multimodal/bm25.h"
#include "../storage/database.h"

QZ_EXTERN_C_BEGIN

typedef enum QZ_FusionType {
  QZ_FUSION_LINEAR = 0,
  QZ_FUSION_RRF = 1,
  QZ_FUSION_WEIGHTED_RRF = 2
} QZ_FusionType;

typedef struct QZ_HybridConfig {
  QZ_FusionType fusion_type;     /* QZ_FUSION_LINEAR */
  double vector_weight;          /* 0.5 */
  double text_weight;            /* 0.5 */
  double rrf_k;                  /* 60.0 */
  QZ_DistanceType distance_type; /* QZ_DISTANCE_COSINE */
  size_t prefetch_k;             /* 0: three times the requested k */
} QZ_HybridConfig;

typedef struct QZ_HybridSearcher QZ_HybridSearcher;

typedef struct QZ_HybridResult {
  size_t vector_index;   /* the key: row number of a vector hit, doc id of a text hit */
  double combined_score; /* the fused score */
  double vector_score;   /* the raw similarity; 0 when not a vector hit */
  double text_score;     /* the raw BM25 score; 0 when not a text hit */
  size_t vector_rank;    /* 1-based among the vector hits; 0 when absent */
  size_t text_rank;      /* 1-based among the text hits; 0 when absent */
} QZ_HybridResult;

typedef struct QZ_HybridStats {
  size_t vector_candidates; /* F when a query vector was given, else 0 */
  size_t text_candidates;   /* F when a text was given, else 0 */
  size_t unique_candidates; /* distinct keys over both sides */
  double vector_search_time_ms;
  double text_search_time_ms;
  double fusion_time_ms;
  double total_time_ms;
} QZ_HybridStats;

/* Writes the defaults; null is ignored. */
QZ_API void hybrid_config_init(QZ_HybridConfig* config);

/* A searcher over the borrowed `db` and `bm25`, with a copy of `config`
 * (the defaults when null). Null when db or bm25 is null or out of memory. Release with
 * hybrid_destroy. */
QZ_API QZ_HybridSearcher* hybrid_create(const QZ_Database* db, QZ_BM25Index* bm25,
                                        const QZ_HybridConfig* config);

/* Frees the searcher, never what it borrows; null is accepted. */
QZ_API void hybrid_destroy(QZ_HybridSearcher* searcher);

/* Searches with `query_vector` (the database's dimension, or null) and the NUL-terminated
 * `query_text` (or null), writing at most k results into the caller's `results`, and fills
 * `stats` when not null. The number written; -1 for a null searcher or results, k 0, both
 * queries null, or out of memory. A side that fails or finds nothing adds nothing (a query vector
 * holding a NaN or an infinity fails the vector side, which the database refuses). */
QZ_API int hybrid_search_with_stats(QZ_HybridSearcher* searcher, const float* query_vector,
                                    const char* query_text, size_t k, QZ_HybridResult* results,
                                    QZ_HybridStats* stats);

/* hybrid_search_with_stats without statistics. */
QZ_API int hybrid_search(QZ_HybridSearcher* searcher, const float* query_vector,
                         const char* query_text, size_t k, QZ_HybridResult* results);

/* hybrid_search with no text. */
QZ_API int hybrid_search_vector_only(QZ_HybridSearcher* searcher, const float* query_vector,
                                     size_t k, QZ_HybridResult* results);

/* hybrid_search with no vector. */
QZ_API int hybrid_search_text_only(QZ_HybridSearcher* searcher, const char* query_text, size_t k,
                                   QZ_HybridResult* results);

/* Replaces the whole configuration, unchecked. 0, or -1 for a null argument. */
QZ_API int hybrid_set_config(QZ_HybridSearcher* searcher, const QZ_HybridConfig* config);

/* Copies the configuration out. 0, or -1 for a null argument. */
QZ_API int hybrid_get_config(QZ_HybridSearcher* searcher, QZ_HybridConfig* config);

/* Stores each weight divided by their sum. 0, or -1 (weights unchanged) for a null searcher, a
 * negative weight or a sum not above 0. */
QZ_API int hybrid_set_weights(QZ_HybridSearcher* searcher, double vector_weight,
                              double text_weight);

/* vector_weight * vector_score + text_weight * text_score. */
QZ_API double hybrid_linear_fusion(double vector_score, double text_score, double vector_weight,
                                   double text_weight);

/* 1 / (vector_rank + k) when vector_rank is not 0, plus 1 / (text_rank + k) when text_rank is
 * not 0. */
QZ_API double hybrid_rrf_fusion(size_t vector_rank, size_t text_rank, double k);

/* (score - min_score) / (max_score - min_score), or 0.5 when min_score is not below max_score. */
QZ_API double hybrid_normalize_score(double score, double min_score, double max_score);

QZ_EXTERN_C_END

#endif
