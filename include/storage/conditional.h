/* Conditional updates: optimistic concurrency over one database. A manager keeps a version for
 * every row it has changed and changes a row's vector, one metadata pair or its deleted mark
 * only when a list of conditions on the row holds.
 *
 * A change goes through the database's own logged row changes under its write lock, so the
 * index, the metadata index and the log see it and a reopen replays it; the log's fsync runs
 * after the lock is released. A database whose index kind keeps no row store answers
 * QZ_COND_NOT_FOUND for every row.
 *
 * Versions start at 0, rise by 1 with every change made through the manager (the database's
 * own operations do not raise them) and live in memory only: a new manager starts again at 0,
 * and when compaction or vacuum renumbers the rows the versions stay with the old numbers.
 *
 * Threads: every operation takes the database's write lock (cond_get_version its read lock), so
 * conditional operations exclude one another and every database write; a batch holds the lock
 * for all its items. The manager borrows the database: create it after the database and destroy
 * it first. Nothing prints. */
#ifndef QZ_STORAGE_CONDITIONAL_H
#define QZ_STORAGE_CONDITIONAL_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"
#include "../storage/database.h"

QZ_EXTERN_C_BEGIN

typedef enum QZ_ConditionType {
  QZ_COND_VERSION_EQ = 0,          /* the row's version equals `version` */
  QZ_COND_VERSION_LT = 1,          /* the row's version is below `version` */
  QZ_COND_METADATA_EQ = 2,         /* the first pair keyed `field_name` has value `field_value` */
  QZ_COND_METADATA_EXISTS = 3,     /* a pair keyed `field_name` exists with a value */
  QZ_COND_METADATA_NOT_EXISTS = 4, /* no such pair, or its value is null */
  QZ_COND_NOT_DELETED = 5          /* the row is not marked deleted */
} QZ_ConditionType;

/* One condition; `type` is a QZ_ConditionType value (any other value never holds). */
typedef struct QZ_Condition {
  int type;
  const char* field_name;  /* the metadata key of the metadata conditions */
  const char* field_value; /* for QZ_COND_METADATA_EQ (exact, case-sensitive) */
  uint64_t version;        /* for the version conditions */
} QZ_Condition;

/* A failing version condition answers QZ_COND_CONFLICT, any other failing condition, a refused
 * change or a bad argument QZ_COND_FAILED, a row beyond the database's rows QZ_COND_NOT_FOUND. */
typedef enum QZ_ConditionalResult {
  QZ_COND_OK = 0,
  QZ_COND_FAILED = -1,
  QZ_COND_NOT_FOUND = -2,
  QZ_COND_CONFLICT = -3
} QZ_ConditionalResult;

typedef struct QZ_CondManager QZ_CondManager;

/* A manager over `db` (borrowed), or null for a null database or no memory. */
QZ_API QZ_CondManager* cond_create(QZ_Database* db);
/* Frees the manager and its versions; null is accepted. */
QZ_API void cond_destroy(QZ_CondManager* manager);

/* Each single-row operation checks the conditions in array order (the first that does not hold
 * gives the answer; none: unconditional), then makes its change and raises the row's version.
 * A failed condition or a refused change leaves the row and its version as they were. When
 * the change is applied but its log record cannot be made durable, the answer is
 * QZ_COND_FAILED and the version is raised all the same (the change is in effect). */

/* Overwrites the row's vector (dimension must be the database's). A deleted row, or a vector
 * holding a NaN or an infinity, refuses. */
QZ_API int cond_update_vector(QZ_CondManager* manager, size_t row, const float* values,
                              size_t dimension, const QZ_Condition* conditions, size_t count);
/* Sets one metadata pair: the first pair with `key` takes the new value and keeps its place,
 * or the pair goes to the front of the row's list. A deleted row refuses. */
QZ_API int cond_update_metadata(QZ_CondManager* manager, size_t row, const char* key,
                                const char* value, const QZ_Condition* conditions, size_t count);
/* Deletes the row (it keeps its number); an already deleted row succeeds again (nothing is
 * logged) and its version rises. */
QZ_API int cond_delete(QZ_CondManager* manager, size_t row, const QZ_Condition* conditions,
                       size_t count);
/* The row's version; 0 for a null manager or a row never changed through it. */
QZ_API uint64_t cond_get_version(const QZ_CondManager* manager, size_t row);

/* cond_update_vector for every item i under one hold of the write lock: rows[i], values[i]
 * (the database's dimension), conditions[i] with condition_counts[i] entries; the item's
 * QZ_ConditionalResult goes to results[i]. Answers the number of items that gave QZ_COND_OK,
 * or -1 for a null argument, batch size 0, or when the log records of the applied items could
 * not be made durable (results then still say what was applied). */
QZ_API int cond_batch_update(QZ_CondManager* manager, const size_t* rows,
                             const float* const* values, const QZ_Condition* const* conditions,
                             const size_t* condition_counts, size_t batch_size, int* results);
/* cond_update_vector with the single condition version == expected_version. */
QZ_API int cond_migrate_embedding(QZ_CondManager* manager, size_t row, const float* values,
                                  size_t dimension, uint64_t expected_version);

QZ_EXTERN_C_END

#endif
