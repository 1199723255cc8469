/* Read consistency: whether a replica may answer a read under a consistency level, and
 * read-your-writes sessions. The host measures a replica's lag and log position itself and asks
 * consistency_check before it lets that replica answer; a check that answers 0 sends the read to
 * the leader. A manager keeps up to 1024 sessions, each a token that the host hands to a client
 * with the highest write position recorded for it; the 1025th session evicts the oldest.
 *
 * A manager holds no database, starts no thread and prints nothing. All its operations may be
 * called from several threads at once. */
#ifndef QZ_SEARCH_CONSISTENCY_H
#define QZ_SEARCH_CONSISTENCY_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

typedef enum QZ_ConsistencyLevel {
  QZ_CONSISTENCY_STRONG = 0,            /* only the leader answers */
  QZ_CONSISTENCY_EVENTUAL = 1,          /* any replica answers */
  QZ_CONSISTENCY_BOUNDED_STALENESS = 2, /* a replica lagging at most max_staleness_ms answers */
  QZ_CONSISTENCY_SESSION = 3            /* a replica that has the session's writes answers */
} QZ_ConsistencyLevel;

/* What one read asks for. `max_staleness_ms` is read by the bounded level, `session_token` by the
 * session level. */
typedef struct QZ_ConsistencyConfig {
  QZ_ConsistencyLevel level;
  uint64_t max_staleness_ms;
  uint64_t session_token;
} QZ_ConsistencyConfig;

/* Opaque manager handle. */
typedef struct QZ_ConsistencyManager QZ_ConsistencyManager;

/* A new manager with no sessions whose default level is `default_level`, stored as given (no
 * range check), or null out of memory. Release with consistency_destroy. */
QZ_API QZ_ConsistencyManager* consistency_create(QZ_ConsistencyLevel default_level);

/* Frees the manager; nothing for null. */
QZ_API void consistency_destroy(QZ_ConsistencyManager* manager);

/* Sets the default level. 0; -1 for a null manager or a level outside 0 to 3. */
QZ_API int consistency_set_default(QZ_ConsistencyManager* manager, QZ_ConsistencyLevel level);

/* The default level; QZ_CONSISTENCY_STRONG for a null manager. The default is only stored and
 * returned: consistency_check always uses the level of the configuration it is given. */
QZ_API QZ_ConsistencyLevel consistency_get_default(const QZ_ConsistencyManager* manager);

/* 1 when a replica that lags `replica_lag_ms` behind the leader and has applied the log up to
 * `replica_position` may answer a read under `config`, 0 when it may not, -1 for a null manager
 * or a level outside 0 to 3. Strong: 0. Eventual: 1. Bounded staleness: 1 when the lag is at
 * most max_staleness_ms. Session: token 0 (no session) answers 1; a token in the table answers 1
 * when no write is recorded for it or the replica's position is at least the recorded one; a
 * token not in the table (never issued, or evicted) answers 0, since its writes are unknown. */
QZ_API int consistency_check(QZ_ConsistencyManager* manager, QZ_ConsistencyConfig config,
                             uint64_t replica_lag_ms, uint64_t replica_position);

/* A new session token (1, 2, 3, ..., unique across threads) with no write recorded; when 1024
 * sessions are held, the oldest is dropped. 0 for a null manager or out of memory. */
QZ_API uint64_t consistency_new_session(QZ_ConsistencyManager* manager);

/* Records a write at `write_position` for the session: its position rises to it when larger and
 * never falls. 0; -1 for a null manager, token 0 or a token not in the table. */
QZ_API int consistency_update_session(QZ_ConsistencyManager* manager, uint64_t token,
                                      uint64_t write_position);

/* The session's recorded write position; 0 for a null manager, token 0, a token not in the table
 * or a session with no write recorded. */
QZ_API uint64_t consistency_get_session_position(QZ_ConsistencyManager* manager, uint64_t token);

/* Sets every field of *config to 0 (level QZ_CONSISTENCY_STRONG); nothing for null. */
QZ_API void consistency_config_init(QZ_ConsistencyConfig* config);

/* Configurations by level: {STRONG, 0, 0}, {EVENTUAL, 0, 0}, {BOUNDED_STALENESS, max_staleness_ms,
 * 0} and {SESSION, 0, token}. */
QZ_API QZ_ConsistencyConfig consistency_strong(void);
QZ_API QZ_ConsistencyConfig consistency_eventual(void);
QZ_API QZ_ConsistencyConfig consistency_bounded(uint64_t max_staleness_ms);
QZ_API QZ_ConsistencyConfig consistency_session(uint64_t token);

QZ_EXTERN_C_END

#endif
