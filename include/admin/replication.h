/* Replication bookkeeping: the replication state of one database kept in process memory. A
 * manager holds the node's role and election term, up to 16 replicas with their log positions,
 * the leader's log and commit positions, follower databases the host registers for the replicas,
 * and a read policy that picks the database that should answer a read. Nothing is sent or
 * dialled: addresses are stored only. Replicas are embedded followers in the same process and
 * count as caught up whenever the leader's bookkeeping is touched; the host fills the follower
 * databases itself and reports every append to the leader's log.
 *
 * The manager borrows its database and the follower databases and never calls into them. One
 * read-write lock guards all of its state, so a manager may be shared between threads; the waits
 * release it between polls. Times are wall-clock seconds. Nothing prints. */
#ifndef QZ_ADMIN_REPLICATION_H
#define QZ_ADMIN_REPLICATION_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"
#include "../storage/database.h"

QZ_EXTERN_C_BEGIN

typedef enum QZ_ReplicationRole {
  QZ_REPL_LEADER = 0,
  QZ_REPL_FOLLOWER = 1,
  QZ_REPL_CANDIDATE = 2
} QZ_ReplicationRole;

/* A replica enters the table streaming; no operation changes its state afterwards. */
typedef enum QZ_ReplicationState {
  QZ_REPL_SYNCING = 0,
  QZ_REPL_STREAMING = 1,
  QZ_REPL_LAGGING = 2,
  QZ_REPL_DISCONNECTED = 3
} QZ_ReplicationState;

typedef enum QZ_ReadPolicy {
  QZ_READ_LEADER_ONLY = 0,
  QZ_READ_ROUND_ROBIN = 1,
  QZ_READ_LEAST_LAG = 2,
  QZ_READ_RANDOM = 3
} QZ_ReadPolicy;

/* The strings are referenced, not copied (the node id is copied into the manager), and must stay
 * valid for the manager's life. listen_address, heartbeat_interval_ms and max_lag_entries are
 * carried for the host; leader_address only decides the initial role. */
typedef struct QZ_ReplicationConfig {
  const char* node_id;            /* null: "repl-<seconds in hex>-<pid>" */
  const char* listen_address;     /* default "0.0.0.0:7001" */
  const char* leader_address;     /* null: start as leader, else as follower */
  uint32_t sync_interval_ms;      /* the thread's tick; default 100 (0 ticks every millisecond) */
  uint32_t election_timeout_ms;   /* default 3000 */
  uint32_t heartbeat_interval_ms; /* default 500 */
  size_t max_lag_entries;         /* default 10000 */
} QZ_ReplicationConfig;

/* A copy of one replica for the caller; node_id and address are owned copies (null when absent). */
typedef struct QZ_ReplicaInfo {
  char* node_id;
  char* address;
  QZ_ReplicationRole role; /* always QZ_REPL_FOLLOWER */
  QZ_ReplicationState state;
  uint64_t last_wal_position;
  uint64_t lag_entries;    /* the leader's log position minus last_wal_position */
  uint64_t last_heartbeat; /* wall-clock seconds */
} QZ_ReplicaInfo;

typedef struct QZ_ReplicationStats {
  QZ_ReplicationRole role;
  uint64_t term;
  char* leader_id; /* owned copy; null when no leader is known */
  size_t follower_count;
  uint64_t wal_position;
  uint64_t commit_position;
  uint64_t bytes_replicated;
} QZ_ReplicationStats;

typedef struct QZ_ReplicationManager QZ_ReplicationManager;

/* Fills the defaults above; null ignored. */
QZ_API void replication_config_init(QZ_ReplicationConfig* config);

/* A manager for `db` (borrowed, required), configured by a copy of `config` kept as given (zero
 * fields stay zero), or by the defaults when it is null. Term 1; leader with its own node id as
 * leader id when no leader address is given, else follower with no leader id. Null for a null
 * database or out of memory. Release with replication_destroy. */
QZ_API QZ_ReplicationManager* replication_create(QZ_Database* db,
                                                 const QZ_ReplicationConfig* config);
/* Starts the tick thread: every sync interval a leader catches its replicas up and stamps their
 * heartbeats, and a candidate with enough votes becomes leader. 0, or -1 for null, when already
 * running or when the thread cannot be started. */
QZ_API int replication_start(QZ_ReplicationManager* mgr);
/* Stops and joins the tick thread. 0 (also when not running), -1 for null. */
QZ_API int replication_stop(QZ_ReplicationManager* mgr);
/* Stops the thread and frees the manager; the databases are not touched. Null ignored. */
QZ_API void replication_destroy(QZ_ReplicationManager* mgr);

/* The role, or -1 for null. */
QZ_API int replication_get_role(const QZ_ReplicationManager* mgr);
/* A leader becomes follower and forgets its leader id: 0; -1 for any other role or null. */
QZ_API int replication_step_down(QZ_ReplicationManager* mgr);
/* Raises the term, becomes candidate voting for itself, then counts the votes: itself plus each
 * replica with a registered follower database. With a majority of the replicas + 1 nodes it
 * becomes leader (0); else it stays candidate (-1, also for null). Requests run one at a time. */
QZ_API int replication_request_leadership(QZ_ReplicationManager* mgr);

/* Appends a replica (both strings copied) at the leader's log position, streaming, connected,
 * with no follower database. -1 for a null argument, a full table (16) or a node id present. */
QZ_API int replication_add_follower(QZ_ReplicationManager* mgr, const char* node_id,
                                    const char* address);
/* Removes the replica; the later ones move down one place with their follower databases. 0, or
 * -1 for null arguments or a node id not present. */
QZ_API int replication_remove_follower(QZ_ReplicationManager* mgr, const char* node_id);
/* Stores the replica count in *count and, when it is not 0, a new array of copies in table order
 * in *replicas (null for none). Release with replication_free_replicas. -1 for a null argument
 * or out of memory. */
QZ_API int replication_list_replicas(const QZ_ReplicationManager* mgr, QZ_ReplicaInfo** replicas,
                                     size_t* count);
/* Frees each copy's strings and the array; null ignored. */
QZ_API void replication_free_replicas(QZ_ReplicaInfo* replicas, size_t count);

/* Leader only: catches the replicas up, then waits (10 ms polls, the lock released between them)
 * until a majority of them, min(n, n/2 + 1), hold the log position, and raises the commit
 * position to it. With no replicas that is at once. -1 for null, a manager that is not leader, or
 * when `timeout_ms` passes first (a timeout of 0 with replicas fails at once). */
QZ_API int replication_sync_commit(QZ_ReplicationManager* mgr, uint32_t timeout_ms);
/* The largest replica lag in log entries (0 with no replicas), or -1 for null. */
QZ_API int64_t replication_get_lag(const QZ_ReplicationManager* mgr);
/* On a leader catches the replicas up first; then waits (10 ms polls) until no connected replica
 * lags by more than `max_lag`. 0, or -1 for null or when `timeout_ms` passes; the deadline is
 * tested before the first look, so a timeout of 0 always fails. */
QZ_API int replication_wait_sync(QZ_ReplicationManager* mgr, size_t max_lag, uint32_t timeout_ms);
/* Fills `stats` (leader_id a new copy or null; release with replication_free_stats). 0, or -1 for
 * a null argument or out of memory. */
QZ_API int replication_get_stats(const QZ_ReplicationManager* mgr, QZ_ReplicationStats* stats);
/* Frees the leader id copy and zeroes the record; null ignored. */
QZ_API void replication_free_stats(QZ_ReplicationStats* stats);
/* 1 or 0, -1 for null: a leader is healthy with no replicas or at least half of them (rounded
 * up) connected and streaming; a follower when it knows a leader id; a candidate always. */
QZ_API int replication_is_healthy(const QZ_ReplicationManager* mgr);

/* Sets the read policy and resets the round-robin position. 0, or -1 for null or a value that is
 * not a QZ_ReadPolicy. */
QZ_API int replication_set_read_policy(QZ_ReplicationManager* mgr, QZ_ReadPolicy policy);
/* The read policy, or -1 for null. */
QZ_API int replication_get_read_policy(const QZ_ReplicationManager* mgr);
/* The largest lag, in entries, of a replica that may answer reads; 0 means no bound. 0, or -1 for
 * null. */
QZ_API int replication_set_max_read_lag(QZ_ReplicationManager* mgr, uint64_t max_lag);
/* Attaches (or replaces) the follower database (borrowed) of the replica with that node id. 0, or
 * -1 for a null argument or a node id not in the table. */
QZ_API int replication_register_follower_db(QZ_ReplicationManager* mgr, const char* node_id,
                                            QZ_Database* db);
/* The database that should answer a read: the manager's own under QZ_READ_LEADER_ONLY or when no
 * replica is eligible (connected, streaming, with a follower database, within the read-lag bound);
 * else one eligible follower database by the policy: round-robin in table order, least lag (the
 * first on ties), or the one at (wall-clock seconds * 0x9E3779B1) mod the eligible count. Null
 * only for a null manager. */
QZ_API QZ_Database* replication_route_read(QZ_ReplicationManager* mgr);
/* Leader only: the host appended `entries` entries of `bytes` bytes to the leader's log. Adds them
 * to the log position and the bytes replicated (both stop at the largest value) and catches the
 * replicas up. 0, or -1 for null or a manager that is not leader (nothing changes). */
QZ_API int replication_leader_append_wal(QZ_ReplicationManager* mgr, uint64_t entries,
                                         uint64_t bytes);

QZ_EXTERN_C_END

#endif
