/* TTL: expiry times for database rows, named by row number (the number db_add_vector gave
 * them), and the deletion of expired rows with db_delete_vector_by_index, on demand or from a
 * background thread that wakes every `cleanup_interval_seconds`. Times are whole seconds of the
 * wall clock since the Unix epoch.
 *
 * The manager keeps no link to a database except the one its background thread borrows, which
 * must stay open until the thread is stopped. Row numbers are not updated when a database
 * renumbers its rows (a vacuum or a compaction): entries then name the rows that now carry those
 * numbers. Nothing prints. */
#ifndef QZ_ADMIN_TTL_H
#define QZ_ADMIN_TTL_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"
#include "../storage/database.h"

QZ_EXTERN_C_BEGIN

/* Caller-owned; defaults from ttl_config_init. `default_ttl_seconds` and `lazy_expiration` are
 * carried along and consulted by no operation. */
typedef struct QZ_TTLConfig {
  uint64_t default_ttl_seconds;      /* 0 */
  uint64_t cleanup_interval_seconds; /* 60 */
  int lazy_expiration;               /* 1 */
  uint64_t max_expired_per_cleanup;  /* 1000: the most rows one cleanup collects */
} QZ_TTLConfig;

typedef struct QZ_TTLStats {
  uint64_t total_vectors_with_ttl;
  uint64_t total_expired;        /* rows deleted by cleanups */
  uint64_t next_expiration_time; /* the earliest expiry, 0 when there is none */
  uint64_t last_cleanup_time;
} QZ_TTLStats;

typedef struct QZ_TTLManager QZ_TTLManager;

/* Fills the defaults; null is ignored. */
QZ_API void ttl_config_init(QZ_TTLConfig* config);
/* A manager with a copy of `config` (null: the defaults); null when out of memory. */
QZ_API QZ_TTLManager* ttl_create(const QZ_TTLConfig* config);
/* Stops the background thread and frees the manager; null is ignored. */
QZ_API void ttl_destroy(QZ_TTLManager* mgr);

/* Expiry in now + ttl_seconds (saturating at the largest u64: never expires). A ttl_seconds of
 * 0 removes the row's TTL as ttl_remove does. 0, or -1 (null manager, out of memory, or a
 * removal of a TTL the row does not have). */
QZ_API int ttl_set(QZ_TTLManager* mgr, uint64_t vector_index, uint64_t ttl_seconds);
/* Replaces or adds the row's expiry; an expire_at_unix of 0 removes it as ttl_remove does. 0,
 * or -1 as ttl_set. */
QZ_API int ttl_set_absolute(QZ_TTLManager* mgr, uint64_t vector_index, uint64_t expire_at_unix);
/* 0, or -1 when the row has no TTL or for a null manager. */
QZ_API int ttl_remove(QZ_TTLManager* mgr, uint64_t vector_index);
/* 0, storing the row's expiry (0 when it has none); -1 for null arguments. */
QZ_API int ttl_get(const QZ_TTLManager* mgr, uint64_t vector_index, uint64_t* expire_at);
/* 1 when the row has a TTL and now >= its expiry, 0 otherwise, -1 for a null manager. */
QZ_API int ttl_is_expired(const QZ_TTLManager* mgr, uint64_t vector_index);
/* 0, storing expiry - now (0 when expired or without TTL); -1 for null arguments. */
QZ_API int ttl_get_remaining(const QZ_TTLManager* mgr, uint64_t vector_index,
                             uint64_t* remaining_seconds);
/* ttl_set for each row: the number that succeeded; -1 for null arguments or a count of 0. */
QZ_API int ttl_set_bulk(QZ_TTLManager* mgr, const uint64_t* indices, size_t count,
                        uint64_t ttl_seconds);
/* Writes the rows whose expiry is strictly earlier than before_unix, at most max_indices, in
 * the manager's scan order (bucket by bucket of row number modulo 1024, newest entry first);
 * the number written, or -1 for null arguments or a maximum of 0. */
QZ_API int ttl_get_expiring_before(const QZ_TTLManager* mgr, uint64_t before_unix,
                                   uint64_t* indices, size_t max_indices);
/* Collects up to max_expired_per_cleanup expired rows, starting after the last row the previous
 * cleanup collected (so rows whose delete keeps failing cannot hold back the others), and deletes
 * each with db_delete_vector_by_index without holding the manager's lock. A deleted row loses its
 * entry and counts in total_expired; a row the database already holds as deleted loses its entry
 * without counting; any other failed delete (a row the database does not hold) keeps its entry.
 * The number of rows collected, deleted or not; -1 for null arguments or out of memory. */
QZ_API int ttl_cleanup_expired(QZ_TTLManager* mgr, QZ_Database* db);
/* Starts the thread that runs a cleanup of `db` every cleanup_interval_seconds: 0, or -1 when it
 * runs already, cannot be started, or for null arguments. */
QZ_API int ttl_start_background_cleanup(QZ_TTLManager* mgr, QZ_Database* db);
/* Stops and joins the thread (a cleanup in progress finishes first); nothing when none runs. */
QZ_API void ttl_stop_background_cleanup(QZ_TTLManager* mgr);
/* 1 while the thread runs, 0 otherwise, -1 for a null manager. */
QZ_API int ttl_is_background_cleanup_running(const QZ_TTLManager* mgr);
/* 0, or -1 for null arguments. */
QZ_API int ttl_get_stats(const QZ_TTLManager* mgr, QZ_TTLStats* stats);

QZ_EXTERN_C_END

#endif
