/* Thresholded search: the hits whose distance does not exceed a threshold, and the threshold
 * test on its own for result lists the caller already holds.
 *
 * The threshold always bounds the distance as the database reports it, smaller being nearer:
 * for cosine it bounds 1 - cosine, for the dot product the negated dot product (a threshold of
 * -0.8 keeps hits whose dot product is at least 0.8). No state, no lock of its own; nothing
 * prints. */
#ifndef QZ_SEARCH_SCORE_THRESHOLD_H
#define QZ_SEARCH_SCORE_THRESHOLD_H

#include <stddef.h>

#include "../core/export.h"
#include "../core/types.h"
#include "../storage/database.h"

QZ_EXTERN_C_BEGIN

typedef struct QZ_ThresholdResult {
  size_t index; /* the hit's 0-based position in the database's result list */
  float distance;
} QZ_ThresholdResult;

/* 1 when distance <= threshold, else 0 (also 0 when either is not a number). The distance type
 * plays no part. */
QZ_API int threshold_passes(float distance, float threshold, int distance_type);

/* Moves the entries that pass threshold_passes to the front of `results`, keeping their order,
 * and returns how many passed; the entries after them are left unspecified. 0 for a null array
 * or count 0. */
QZ_API size_t threshold_filter(QZ_ThresholdResult* results, size_t count, float threshold,
                               int distance_type);

/* Searches `db` for the k nearest neighbours of `query_data` (the database's dimension) under
 * `distance_type` and writes {position in the hit list, distance} of each hit within
 * `score_threshold` into `results` (the caller's array of at least k), in ascending distance.
 * The number written (0 to k), or -1 for a null argument, k 0, a distance type outside
 * QZ_DistanceType, a failed search (a query holding a NaN or an infinity among them) or memory
 * exhausted. */
QZ_API int db_search_with_threshold(const QZ_Database* db, const float* query_data, size_t k,
                                    int distance_type, float score_threshold,
                                    QZ_ThresholdResult* results);

QZ_EXTERN_C_END

#endif
