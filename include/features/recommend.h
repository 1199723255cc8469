/* Recommendation: examples turned into a query and searched in a database. More like these and
 * less like those, from positive and negative example vectors or from stored rows named by their
 * row numbers, and discovery along the direction from a context vector towards a target.
 *
 * Query: q = positive_weight x (mean of the positives) - negative_weight x (mean of the
 * negatives), computed in floats; discovery uses q = target - context. q is then scaled to unit
 * length, unless its sum of squares (in double precision) is below 1e-30, when it is searched as
 * it is.
 *
 * No state: each operation reads the database through its public operations (which take its
 * locks) and runs one search. Results are written best first into the caller's array of k;
 * on -1 the array may hold partial contents. Nothing prints. */
#ifndef QZ_FEATURES_RECOMMEND_H
#define QZ_FEATURES_RECOMMEND_H

#include <stddef.h>

#include "../core/export.h"
#include "../core/types.h"
#include "../storage/database.h"

QZ_EXTERN_C_BEGIN

/* A null configuration means the defaults of recommend_config_init. */
typedef struct QZ_RecommendConfig {
  float positive_weight; /* 1.0: weight of the positives' mean */
  float negative_weight; /* 0.5: weight of the negatives' mean */
  int distance_type;     /* QZ_DISTANCE_COSINE: the metric of the search */
  size_t oversample;     /* 2: how many times more candidates than needed are searched */
  int exclude_input;     /* 1: recommend_by_id leaves the example rows out of its results */
} QZ_RecommendConfig;

/* One recommendation. */
typedef struct QZ_RecommendResult {
  size_t index; /* the row number of the recommended vector */
  float score;  /* the hit's distance under the configured metric; smaller is nearer */
} QZ_RecommendResult;

/* Fills the record with the defaults above; null is ignored. */
QZ_API void recommend_config_init(QZ_RecommendConfig* config);

/* Recommends from `positive_count` positive vectors and, when `negative_vectors` is non-null and
 * `negative_count` non-zero, negative ones (each array row after row, `dimension` floats a row).
 * Searches k x oversample candidates (k when that is smaller). The number of results written
 * (0 to k), or -1 for a null database, positive array or results, k or positive_count 0, a
 * dimension of 0 or other than the database's, a distance type outside QZ_DistanceType, memory
 * exhausted or a failed search. */
QZ_API int recommend_by_vector(const QZ_Database* db, const float* positive_vectors,
                               size_t positive_count, const float* negative_vectors,
                               size_t negative_count, size_t dimension, size_t k,
                               const QZ_RecommendConfig* config, QZ_RecommendResult* results);

/* As recommend_by_vector, with the examples read from the database's rows `positive_ids` and
 * `negative_ids` (row numbers; negatives used when the array is non-null and the count non-zero).
 * The rows are copied under the database's read lock, so writers may run meanwhile; a deleted row
 * still counts as an example. With exclude_input on, no example row appears in the results and
 * oversample x (k + number of example ids) candidates are searched; else oversample x k; at
 * least k. -1 as recommend_by_vector, and for a database of dimension 0, a database without a
 * row store, or an example row number not below the database's count. */
QZ_API int recommend_by_id(const QZ_Database* db, const size_t* positive_ids, size_t positive_count,
                           const size_t* negative_ids, size_t negative_count, size_t k,
                           const QZ_RecommendConfig* config, QZ_RecommendResult* results);

/* Searches along target - context (each `dimension` floats), scaled to unit length as above;
 * the weights and exclude_input play no part. -1 for a null database, target, context or
 * results, k 0, a dimension of 0 or other than the database's, a distance type outside
 * QZ_DistanceType, memory exhausted or a failed search. */
QZ_API int recommend_discover(const QZ_Database* db, const float* target, const float* context,
                              size_t dimension, size_t k, const QZ_RecommendConfig* config,
                              QZ_RecommendResult* results);

QZ_EXTERN_C_END

#endif
