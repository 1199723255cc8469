/* Time travel: an ordered log of single-vector changes (insert, update, delete) that the caller
 * records as they happen, each with a version number and a wall-clock time, from which the
 * vector stored at a row number can be reconstructed as it was at a version or a time. A
 * garbage collection drops old records, keeping the newest ones. The log is saved to a file.
 *
 * Versions come from a counter that starts at 1 and grows by one per record, across
 * collections, saves and loads. Times are wall-clock microseconds since the Unix epoch.
 *
 * A query answers from the records still in the log: a forward pass over all the row's records
 * (an insert or update whose new vector has the asked dimension makes it current; a delete makes
 * the row absent), then a backward pass undoing the row's records newer than the asked version
 * (an insert makes the row absent; an update or delete whose old vector has the asked dimension
 * makes that vector current). Records dropped by a collection are no longer seen.
 *
 * File, little-endian, packed: "QZTT", u32 version 1, u64 max_versions, u64 max_storage_mb,
 * i32 auto_gc, u64 gc_keep_count, u64 next_version, u64 current_vector_count, u64 record count,
 * then per record u64 version_id, u64 timestamp, i32 type, u64 index, u64 dimension, u64
 * vector_count, byte has_old, byte has_new, the old vector's floats when has_old, the new
 * vector's floats when has_new.
 *
 * Threads: each manager has a read-write lock; every call may come from any thread, except
 * tt_destroy, which must be the last call on the manager. Nothing prints. */
#ifndef QZ_STORAGE_TIME_TRAVEL_H
#define QZ_STORAGE_TIME_TRAVEL_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

typedef struct QZ_TimeTravelManager QZ_TimeTravelManager;

typedef struct QZ_TimeTravelConfig {
  uint64_t max_versions; /* records beyond which a collection drops; 0: no limit (default 1000) */
  uint64_t
      max_storage_mb; /* estimated MiB beyond which a collection drops; 0: no limit (default 512) */
  int auto_gc;        /* non-zero: collect after every recorded change (default 1) */
  uint64_t gc_keep_count; /* newest records a collection keeps (default 100) */
} QZ_TimeTravelConfig;

typedef enum TT_ChangeType {
  TT_CHANGE_INSERT = 0,
  TT_CHANGE_UPDATE = 1,
  TT_CHANGE_DELETE = 2
} TT_ChangeType;

/* Listing record, filled by tt_list_versions. */
typedef struct QZ_VersionEntry {
  uint64_t version_id;
  uint64_t timestamp;
  uint64_t vector_count; /* the manager's running vector count after that change */
  char description[128]; /* "insert at index 5 (dim=4)"; zero-filled */
} QZ_VersionEntry;

/* Fills the defaults above; null is ignored. */
QZ_API void tt_config_init(QZ_TimeTravelConfig* config);
/* A manager with an empty log and a copy of `config` (null: the defaults). Null when memory
 * runs out. Release with tt_destroy. */
QZ_API QZ_TimeTravelManager* tt_create(const QZ_TimeTravelConfig* config);
/* Frees the log and the manager; null is ignored. */
QZ_API void tt_destroy(QZ_TimeTravelManager* mgr);

/* Record a change at row `index` with copies of the given vectors of `dimension` floats: the
 * inserted vector; the vectors before and after an update; the vector being deleted. An insert
 * adds one to the running vector count, a delete takes one off while it is positive. Each
 * returns the record's version, or 0 (nothing recorded) for a null manager or vector, a zero
 * dimension, versions spent (the last one handed out was 2^64 - 1) or out of memory. With
 * auto_gc set a collection follows. */
QZ_API uint64_t tt_record_insert(QZ_TimeTravelManager* mgr, size_t index, const float* vector,
                                 size_t dimension);
QZ_API uint64_t tt_record_update(QZ_TimeTravelManager* mgr, size_t index, const float* old_vector,
                                 const float* new_vector, size_t dimension);
QZ_API uint64_t tt_record_delete(QZ_TimeTravelManager* mgr, size_t index, const float* vector,
                                 size_t dimension);

/* The vector row `index` held at `version_id`, as described above: 1 with `dimension` floats
 * copied into `output`; 0 when the row was not present (output untouched); -1 for a null
 * manager or output, a zero dimension, version 0 or an empty log. */
QZ_API int tt_query_at_version(QZ_TimeTravelManager* mgr, uint64_t version_id, size_t index,
                               float* output, size_t dimension);
/* As tt_query_at_version at the version of the last record (in log order) whose timestamp is
 * not later than `timestamp`; 0 when there is none. The lock is released between finding the
 * version and answering for it, so a change recorded in between can be seen. */
QZ_API int tt_query_at_timestamp(QZ_TimeTravelManager* mgr, uint64_t timestamp, size_t index,
                                 float* output, size_t dimension);
/* The running vector count recorded with that version; 0 when no record has it. */
QZ_API uint64_t tt_count_at_version(QZ_TimeTravelManager* mgr, uint64_t version_id);
/* The newest record's version; 0 when the log is empty or the manager null. */
QZ_API uint64_t tt_current_version(QZ_TimeTravelManager* mgr);
/* Describes the oldest min(records, max_count) records into `out`: the number written, or -1
 * for null arguments or a max_count of 0. */
QZ_API int tt_list_versions(QZ_TimeTravelManager* mgr, QZ_VersionEntry* out, size_t max_count);
/* Collects now: when the log holds more than gc_keep_count records and is over a limit (more
 * records than a non-zero max_versions, or an estimated size of 64 bytes per record plus 4 *
 * dimension bytes per stored vector above a non-zero max_storage_mb MiB), the oldest records
 * beyond the newest gc_keep_count are dropped. The number dropped, or -1 for a null manager. */
QZ_API int tt_gc(QZ_TimeTravelManager* mgr);

/* Saves the configuration, counters and log to `path`, replacing it only when the whole file
 * is durably written ("<path>.tmp" renamed over it): 0, or -1 (the old file as it was). */
QZ_API int tt_save(QZ_TimeTravelManager* mgr, const char* path);
/* A manager read from a file written by tt_save, or null for a null path, an unreadable file,
 * a short read, other magic, a version other than 1, a vector beyond the file's end or whose
 * byte size overflows, a has_old or has_new byte other than 0 or 1, record versions that do not
 * rise strictly, or out of memory. Its next version is above the last record's. */
QZ_API QZ_TimeTravelManager* tt_load(const char* path);

QZ_EXTERN_C_END

#endif
