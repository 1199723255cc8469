/* Vacuum: reclaims the rows a database has marked deleted. A pass rebuilds the database's row
 * store without them (the remaining rows renumbered from 0 in their old order, each with its
 * metadata), rebuilds the index and the metadata index over the new numbering, and, for a
 * database with a file and a log, writes a snapshot of the file and empties the log. It runs on
 * demand or from a background thread that wakes every `interval_sec` seconds, and only when
 * enough rows are deleted.
 *
 * The manager borrows the database: the database must outlive it (and its thread). Row numbers
 * held elsewhere (TTL entries, hits kept by the caller) name the old rows after a pass. During a
 * pass the database is locked against readers and writers. Nothing prints. */
#ifndef QZ_STORAGE_VACUUM_H
#define QZ_STORAGE_VACUUM_H

#include <stdint.h>

#include "../core/export.h"
#include "../storage/database.h"

QZ_EXTERN_C_BEGIN

/* Caller-owned; defaults from vacuum_config_init. A pass runs when at least `min_deleted_count`
 * rows are deleted or the deleted share reaches `min_fragmentation_ratio`. At `priority` 0 a pass
 * pauses 100 microseconds after every `batch_size` rows (0 in the record given to vacuum_create
 * becomes 1000), holding the database's lock; any other priority never pauses. */
typedef struct QZ_VacuumConfig {
  uint64_t min_deleted_count;     /* 100 */
  double min_fragmentation_ratio; /* 0.1 */
  uint64_t batch_size;            /* 1000 */
  int priority;                   /* 0 */
  uint64_t interval_sec;          /* 600: seconds between the background thread's checks */
} QZ_VacuumConfig;

typedef enum QZ_VacuumState {
  QZ_VACUUM_IDLE = 0,
  QZ_VACUUM_RUNNING = 1,
  QZ_VACUUM_COMPLETED = 2,
  QZ_VACUUM_FAILED = 3
} QZ_VacuumState;

/* Totals over all passes, and the figures of the last pass. Times: started_at and completed_at
 * in wall-clock milliseconds since the Unix epoch; duration_ms monotonic, the time the pass
 * waited for the database's writer gate, built beside searches and swapped under the write
 * lock. */
typedef struct QZ_VacuumStats {
  QZ_VacuumState state;        /* IDLE until the first pass */
  uint64_t vectors_compacted;  /* live rows copied into new row stores */
  uint64_t bytes_reclaimed;    /* deleted rows dropped x dimension x 4 */
  double fragmentation_before; /* measured when the last pass started */
  double fragmentation_after;  /* after it (0 when it found no deleted row) */
  uint64_t started_at;
  uint64_t completed_at;
  uint64_t duration_ms;
  uint64_t total_runs; /* passes that got past the trigger test */
} QZ_VacuumStats;

typedef struct QZ_VacuumManager QZ_VacuumManager;

/* Fills the defaults; null is ignored. */
QZ_API void vacuum_config_init(QZ_VacuumConfig* config);
/* A manager of `db` with a copy of `config` (null: the defaults), statistics zeroed. Null for a
 * null database or out of memory. */
QZ_API QZ_VacuumManager* vacuum_create(QZ_Database* db, const QZ_VacuumConfig* config);
/* One pass now on the caller's thread: 0 (done, or not needed: the statistics then stay as
 * they were), -1 for a null manager or when the pass could not build what it needs (state
 * FAILED; the database stays as it was). A pass over a database without a row store ends
 * COMPLETED and changes nothing. */
QZ_API int vacuum_run(QZ_VacuumManager* mgr);
/* Starts the background thread unless it runs already: 0, or -1 when it cannot be started or
 * for a null manager. A start after a stop starts a new thread. */
QZ_API int vacuum_start_auto(QZ_VacuumManager* mgr);
/* Stops the thread and joins it (a pass in progress finishes first); 0 also when none runs,
 * -1 for a null manager. */
QZ_API int vacuum_stop_auto(QZ_VacuumManager* mgr);
/* Stops the thread and frees the manager (not the database); null is ignored. */
QZ_API void vacuum_destroy(QZ_VacuumManager* mgr);
/* Deleted rows of the database's row store / its rows, read under the database's read lock; 0
 * without a row store or rows, or for a null manager. */
QZ_API double vacuum_get_fragmentation(const QZ_VacuumManager* mgr);
/* Copies the statistics: 0, or -1 for null arguments. */
QZ_API int vacuum_get_stats(const QZ_VacuumManager* mgr, QZ_VacuumStats* stats);
/* The state of the statistics; IDLE for a null manager. */
QZ_API QZ_VacuumState vacuum_get_state(const QZ_VacuumManager* mgr);

QZ_EXTERN_C_END

#endif
