/* Shards and rebalancing: a table of up to 256 shards, each with the address of the node that
 * holds it, a state and a vector count, and the answer to which shard a vector id or a byte key
 * belongs: by a consistent-hash ring of virtual nodes (32-bit FNV-1a), or, for vector ids under
 * QZ_SHARD_HASH, by a plain modulo. A local database can be attached to a shard; a rebalance then
 * moves rows, synchronously on the calling thread, from over-loaded to under-loaded active shards
 * between their attached databases. Nothing is sent: addresses are stored only.
 *
 * The manager borrows the attached databases. One read-write lock guards the table, the ring and
 * the rebalance state, so a manager may be shared between threads; a rebalance releases it while
 * it moves rows, and the caller does not add, remove or re-attach shards meanwhile. Times are
 * wall-clock seconds. Nothing prints. */
#ifndef QZ_ADMIN_SHARD_H
#define QZ_ADMIN_SHARD_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"
#include "../storage/database.h"

QZ_EXTERN_C_BEGIN

/* QZ_SHARD_RANGE places vector ids on the ring exactly as QZ_SHARD_CONSISTENT does. */
typedef enum QZ_ShardStrategy {
  QZ_SHARD_HASH = 0,
  QZ_SHARD_RANGE = 1,
  QZ_SHARD_CONSISTENT = 2
} QZ_ShardStrategy;

/* Offline shards have no place on the ring; only active shards take part in a rebalance. */
typedef enum QZ_ShardState {
  QZ_SHARD_ACTIVE = 0,
  QZ_SHARD_READONLY = 1,
  QZ_SHARD_MIGRATING = 2,
  QZ_SHARD_OFFLINE = 3
} QZ_ShardState;

typedef struct QZ_ShardConfig {
  uint32_t shard_count;        /* the divisor of QZ_SHARD_HASH, not a number of shards; 8 */
  uint32_t virtual_nodes;      /* ring points per shard; 150 */
  QZ_ShardStrategy strategy;   /* QZ_SHARD_CONSISTENT */
  uint32_t replication_factor; /* copied into each new shard's replica count; 1 */
} QZ_ShardConfig;

/* A copy of one shard for the caller. node_address is an owned copy: release it with free(), or
 * the whole list with shard_free_list. */
typedef struct QZ_ShardInfo {
  uint32_t shard_id;
  char* node_address;
  QZ_ShardState state;
  uint64_t vector_count;
  uint64_t capacity; /* 0; no operation sets it */
  uint32_t replica_count;
  uint64_t last_heartbeat; /* wall-clock seconds of the add */
} QZ_ShardInfo;

typedef struct QZ_ShardManager QZ_ShardManager;

/* Fills the defaults above; null ignored. */
QZ_API void shard_config_init(QZ_ShardConfig* config);

/* A manager with a copy of `config` (the defaults when null), no shards and an empty ring; null
 * out of memory. Release with shard_manager_destroy. */
QZ_API QZ_ShardManager* shard_manager_create(const QZ_ShardConfig* config);
/* Frees the table and the ring; attached databases are not touched. Null ignored. */
QZ_API void shard_manager_destroy(QZ_ShardManager* mgr);

/* Appends an active shard (address copied) with no vectors and no database, and rebuilds the
 * ring. 0, or -1 for a null manager or address, an id already present or a full table (256). */
QZ_API int shard_add(QZ_ShardManager* mgr, uint32_t shard_id, const char* node_address);
/* Removes the shard (the later ones keep their order) and rebuilds the ring. 0, or -1 for null or
 * an id not present. */
QZ_API int shard_remove(QZ_ShardManager* mgr, uint32_t shard_id);

/* Under QZ_SHARD_HASH the vector id modulo the configured shard_count, whether or not such a
 * shard exists (-1 when shard_count is 0); otherwise the ring's shard for the FNV-1a hash of the
 * id's 8 little-endian bytes: the first point at or above the hash, wrapping past the last point,
 * and shard 0 for an empty ring. Ids above INT_MAX come back converted to int. -1 for null. */
QZ_API int shard_for_vector(const QZ_ShardManager* mgr, uint64_t vector_id);
/* The ring's shard for the FNV-1a hash of `key_len` bytes at `key`, under every strategy. -1 for
 * a null manager or key. */
QZ_API int shard_for_key(const QZ_ShardManager* mgr, const void* key, size_t key_len);

/* Fills `info` with a copy of the shard. 0, or -1 for a null argument, an id not present or out
 * of memory. */
QZ_API int shard_get_info(const QZ_ShardManager* mgr, uint32_t shard_id, QZ_ShardInfo* info);
/* Stores the shard count in *count and, when it is not 0, a new array of copies in table order
 * in *shards (null for none). Release with shard_free_list. -1 for a null argument or out of
 * memory. */
QZ_API int shard_list(const QZ_ShardManager* mgr, QZ_ShardInfo** shards, size_t* count);
/* Frees each copy's address and the array; null ignored. */
QZ_API void shard_free_list(QZ_ShardInfo* shards, size_t count);
/* Stores the state (not range-checked) and rebuilds the ring. 0, or -1 for null or an id not
 * present. */
QZ_API int shard_set_state(QZ_ShardManager* mgr, uint32_t shard_id, QZ_ShardState state);

/* Moves rows from active shards holding more than the average plus a tolerance (a tenth of the
 * average, at least 10) to active shards holding less than the average minus it, between their
 * attached databases, until each over-loaded shard is within the tolerance or no receiver can take
 * more. A source gives its rows from the top down, starting below its recorded vector count, and
 * passes over deleted rows; each live row's floats and metadata are copied out under the source's
 * read lock, added to the receiver, then deleted from the source, so no row moves twice. Pairs
 * where either shard has no database, the dimensions differ or both hold the same database are
 * passed over; a failed read or add ends that pair. Progress goes from 0 to 1.0. 0 when done,
 * -1 for null, while a rebalance is flagged as running, or out of memory. */
QZ_API int shard_rebalance_start(QZ_ShardManager* mgr);
/* The rebalancing flag (1 or 0) with the progress in *progress; -1 for a null argument. */
QZ_API int shard_rebalance_status(const QZ_ShardManager* mgr, double* progress);
/* Clears the rebalancing flag (a running rebalance still runs to its end): 0, -1 for null. */
QZ_API int shard_rebalance_cancel(QZ_ShardManager* mgr);
/* Attaches `db` (borrowed) to the shard and sets its vector count to database_count(db). 0, or
 * -1 for null arguments or an id not present. */
QZ_API int shard_attach_local(QZ_ShardManager* mgr, uint32_t shard_id, QZ_Database* db);
/* The attached database, or null (also for null or an id not present). */
QZ_API QZ_Database* shard_get_local_db(const QZ_ShardManager* mgr, uint32_t shard_id);

QZ_EXTERN_C_END

#endif
