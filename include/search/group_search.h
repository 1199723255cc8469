/* Grouped search: one k-nearest search of a database with oversampling, its hits bucketed by the
 * value of one metadata key, and the best groups returned with their nearest hits (one result
 * per product, per author, per file).
 *
 * No state and no lock of its own: the database takes its read lock inside its search. Nothing
 * prints. */
#ifndef QZ_SEARCH_GROUP_SEARCH_H
#define QZ_SEARCH_GROUP_SEARCH_H

#include <stddef.h>

#include "../core/export.h"
#include "../core/types.h"
#include "../storage/database.h"

QZ_EXTERN_C_BEGIN

/* Zero fields take their defaults. */
typedef struct QZ_GroupSearchConfig {
  const char* group_by;  /* metadata key to group by (borrowed, required) */
  size_t group_limit;    /* most groups returned; 0 means 10 */
  size_t hits_per_group; /* most hits per group; 0 means 3 */
  int distance_type;     /* a QZ_DistanceType; QZ_DISTANCE_EUCLIDEAN (0) by default */
  size_t oversample;     /* hits fetched; 0 means 4 x group_limit x hits_per_group */
} QZ_GroupSearchConfig;

/* One hit of a group. */
typedef struct QZ_GroupHit {
  size_t index;   /* the hit's 0-based position in the database's result list for the query */
  float distance; /* as the database reports it; smaller is nearer */
} QZ_GroupHit;

typedef struct QZ_SearchGroup {
  char* group_value; /* owned copy of the metadata value */
  QZ_GroupHit* hits; /* owned, nearest first */
  size_t hit_count;
} QZ_SearchGroup;

/* Release with group_search_free_result. */
typedef struct QZ_GroupedResult {
  QZ_SearchGroup* groups; /* owned, best group (nearest best hit) first */
  size_t group_count;
  size_t total_hits; /* how many hits the database search returned */
} QZ_GroupedResult;

/* Writes the defaults (group_by null, 10, 3, Euclidean, 0); null is ignored. */
QZ_API void group_search_config_init(QZ_GroupSearchConfig* config);

/* Searches `db` for the configured number of nearest neighbours of `query` (`dimension` floats,
 * which must equal the database's dimension) and groups the hits by the first value of the key
 * `group_by` in each hit's metadata (exact comparison). Hits without the key, or whose first
 * pair for it has no value, count in total_hits only. Buckets are ordered by their nearest hit,
 * each bucket's hits nearest first; the first group_limit buckets are returned with at most
 * hits_per_group hits each. `config` is only read.
 * 0 with `result` filled (no groups when no hit carries the key), or -1 for a null argument, a
 * null group_by, a dimension of 0 or other than the database's, a distance type outside
 * QZ_DistanceType, a failed search (a query holding a NaN or an infinity among them) or memory
 * exhausted. `result` is zeroed once the arguments
 * pass; on -1 after that it holds nothing that needs freeing. */
QZ_API int group_search(const QZ_Database* db, const float* query, size_t dimension,
                        const QZ_GroupSearchConfig* config, QZ_GroupedResult* result);

/* Frees every group's value and hits and the group array, then zeroes the record; null is
 * accepted, and so is a record already freed. */
QZ_API void group_search_free_result(QZ_GroupedResult* result);

QZ_EXTERN_C_END

#endif
