/* Cluster membership: this process's view of a cluster. A cluster handle holds its own node, up
 * to 63 further nodes named by a comma-separated list of seed addresses, the state of each node,
 * and a shard manager of its own for the host to fill. A heartbeat thread refreshes the local
 * node's heartbeat and marks active nodes dead whose heartbeat is too old. Nothing is sent or
 * received: addresses are stored only, and the other nodes' heartbeats are never refreshed, so
 * seed nodes stay joining.
 *
 * One read-write lock guards the node table and the run flags, so a cluster may be shared
 * between threads; readiness has its own mutex. The cluster's lock is taken before its shard
 * manager's. Times are wall-clock seconds. Nothing prints. */
#ifndef QZ_ADMIN_CLUSTER_H
#define QZ_ADMIN_CLUSTER_H

#include <stddef.h>
#include <stdint.h>

#include "../admin/shard.h"
#include "../core/export.h"

QZ_EXTERN_C_BEGIN

typedef enum QZ_NodeRole {
  QZ_NODE_COORDINATOR = 0,
  QZ_NODE_DATA = 1,
  QZ_NODE_QUERY = 2
} QZ_NodeRole;

typedef enum QZ_NodeState {
  QZ_NODE_JOINING = 0,
  QZ_NODE_ACTIVE = 1,
  QZ_NODE_LEAVING = 2,
  QZ_NODE_DEAD = 3
} QZ_NodeState;

/* The strings are referenced, not copied: seed_nodes must stay valid until cluster_start. */
typedef struct QZ_ClusterConfig {
  const char* node_id;            /* null: "node-<seconds in hex>-<pid>" */
  const char* listen_address;     /* the local node's address; default "0.0.0.0:7000" */
  const char* seed_nodes;         /* comma-separated addresses, may be null */
  QZ_NodeRole role;               /* the local node's role; QZ_NODE_DATA */
  uint32_t heartbeat_interval_ms; /* default 1000 (0 beats every millisecond) */
  uint32_t failure_timeout_ms;    /* default 5000; counted in whole seconds */
} QZ_ClusterConfig;

/* A copy of one node for the caller; release with cluster_free_node_info. No operation assigns
 * shards or a load to a node, so shard_ids is null, shard_count 0 and load 0. */
typedef struct QZ_NodeInfo {
  char* node_id;
  char* address; /* null when the node has none */
  QZ_NodeRole role;
  QZ_NodeState state;
  uint32_t* shard_ids;
  size_t shard_count;
  uint64_t last_heartbeat; /* wall-clock seconds */
  double load;
} QZ_NodeInfo;

typedef struct QZ_ClusterStats {
  size_t total_nodes;
  size_t active_nodes;
  size_t total_shards;    /* of the cluster's shard manager */
  uint64_t total_vectors; /* the sum of its shards' vector counts */
  double avg_load;
} QZ_ClusterStats;

typedef struct QZ_Cluster QZ_Cluster;

/* Fills the defaults above; null ignored. */
QZ_API void cluster_config_init(QZ_ClusterConfig* config);

/* A cluster configured by a copy of `config` kept as given (zero fields stay zero), or by the
 * defaults when it is null, holding the local node (joining, heartbeat now) and a shard manager
 * with the default shard configuration and no shards. Null out of memory. Release with
 * cluster_destroy. */
QZ_API QZ_Cluster* cluster_create(const QZ_ClusterConfig* config);
/* Makes the local node active, adds the seed nodes not yet in the table, and starts the heartbeat
 * thread; the cluster is ready from then on. Seeds: each comma-separated piece, trimmed of blanks
 * and tabs, empty ones skipped, becomes node "seed-<piece, at most 122 characters>" with every
 * ':' and '.' turned into '_', address the trimmed piece, role data, joining; a piece whose id is
 * present, and every piece once 64 nodes are held, is skipped. 0, or -1 for null, when already
 * running or when the thread cannot be started (the node and seeds then stay). */
QZ_API int cluster_start(QZ_Cluster* cluster);
/* Stops and joins the heartbeat thread and marks the local node leaving. 0 (also when not
 * running), -1 for null. The cluster stays ready. */
QZ_API int cluster_stop(QZ_Cluster* cluster);
/* Stops the thread and frees the nodes and the shard manager. Null ignored. */
QZ_API void cluster_destroy(QZ_Cluster* cluster);

/* Fills `info` with a copy of the first node with that id. 0, or -1 for a null argument, an id
 * not in the table or out of memory. */
QZ_API int cluster_get_node(const QZ_Cluster* cluster, const char* node_id, QZ_NodeInfo* info);
/* As cluster_get_node for the local node. */
QZ_API int cluster_get_local_node(const QZ_Cluster* cluster, QZ_NodeInfo* info);
/* Stores the node count in *count and, when it is not 0, a new array of copies in table order
 * (the local node first) in *nodes. Release with cluster_free_node_list. -1 for a null argument
 * or out of memory. */
QZ_API int cluster_list_nodes(const QZ_Cluster* cluster, QZ_NodeInfo** nodes, size_t* count);
/* Frees the record's strings and shard ids and zeroes it; null ignored. */
QZ_API void cluster_free_node_info(QZ_NodeInfo* info);
/* Frees every record and the array; null ignored. */
QZ_API void cluster_free_node_list(QZ_NodeInfo* nodes, size_t count);
/* Fills `stats`; the shard fields stay 0 when the shard manager's list fails. 0, or -1 for a null
 * argument. */
QZ_API int cluster_get_stats(const QZ_Cluster* cluster, QZ_ClusterStats* stats);
/* The cluster's own shard manager (borrowed: freed with the cluster), or null for null. */
QZ_API QZ_ShardManager* cluster_get_shard_manager(QZ_Cluster* cluster);
/* 1 when at least half of the nodes (rounded up) are active, else 0; -1 for null. */
QZ_API int cluster_is_healthy(const QZ_Cluster* cluster);
/* Waits up to `timeout_ms` for the first successful start: 0 once ready, -1 on timeout or for
 * null. */
QZ_API int cluster_wait_ready(QZ_Cluster* cluster, uint32_t timeout_ms);

QZ_EXTERN_C_END

#endif
