/* Maximal marginal relevance: picks k results from a candidate set so that each pick weighs its
 * relevance to the query against its similarity to the picks already made.
 *
 * Similarity of a distance d: (2 - d) / 2 under cosine, 1 / (1 + e^d) under the dot product,
 * 1 / (1 + max(d, 0)) under every other type. Relevance is the similarity of a candidate's
 * distance to the query, min-max normalised over the candidates (all 1 when there is one
 * candidate or the values differ by less than 1e-12). Each pick takes the candidate with the
 * highest lambda * relevance - (1 - lambda) * redundancy, redundancy being its largest
 * similarity to an earlier pick (0 before the first); the earliest candidate wins a tie, a NaN
 * value never beats a number, and when every remaining value is NaN the earliest remaining
 * candidate is picked.
 *
 * No state and no locks of its own; a configuration may be shared between threads. Nothing
 * prints. */
#ifndef QZ_SEARCH_MMR_H
#define QZ_SEARCH_MMR_H

#include <stddef.h>

#include "../core/export.h"
#include "../core/types.h"

QZ_EXTERN_C_BEGIN

typedef struct QZ_MMRConfig {
  float lambda;      /* relevance against diversity, clamped to 0..1 when used; 0.7 */
  int distance_type; /* a QZ_DistanceType; QZ_DISTANCE_COSINE */
} QZ_MMRConfig;

typedef struct QZ_MMRResult {
  size_t index;    /* the candidate's id (for mmr_search the database row number) */
  float score;     /* the MMR value at the time of the pick */
  float relevance; /* the candidate's normalised relevance */
  float diversity; /* 1 minus its largest similarity to the earlier picks; 1 for the first */
} QZ_MMRResult;

/* Writes the defaults; null is ignored. */
QZ_API void mmr_config_init(QZ_MMRConfig* config);

/* Re-ranks `candidate_count` candidates: vectors of `dimension` floats one after another in
 * `candidates`, ids in `candidate_indices`, distances to the query (under the configured type)
 * in `candidate_distances`. A pick's vector for later comparisons is that of the first
 * candidate carrying its id. `config` null takes the defaults. Writes min(k, count) picks into
 * `results` (at least that many slots) in pick order and returns their number; -1 when a pointer
 * argument other than `config` is null, dimension, candidate_count or k is 0, or out of memory,
 * with nothing written. */
QZ_API int mmr_rerank(const float* query, size_t dimension, const float* candidates,
                      const size_t* candidate_indices, const float* candidate_distances,
                      size_t candidate_count, size_t k, const QZ_MMRConfig* config,
                      QZ_MMRResult* results);

/* Searches the database `db` (a const QZ_Database*) for (oversample, or 1 when 0) * k nearest
 * neighbours, at least k and at most the database's count, under the configured distance type,
 * and re-ranks the hits that carry a vector (ids: row numbers) with mmr_rerank. The number of
 * picks; 0 when the search finds nothing usable; -1 for null `db`, `query` or `results`,
 * dimension or k 0, a dimension other than the database's, a distance type outside
 * QZ_DistanceType, a failed search (a query holding a NaN or an infinity among them) or out of
 * memory. */
QZ_API int mmr_search(const void* db, const float* query, size_t dimension, size_t k,
                      size_t oversample, const QZ_MMRConfig* config, QZ_MMRResult* results);

QZ_EXTERN_C_END

#endif
