// Cluster membership: the node table, seed parsing, heartbeats and readiness, in memory only.
#include "admin/cluster.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/c_array.hpp"
#include "core/capi.hpp"
#include "core/io.hpp"
#include "core/node_id.hpp"
#include "core/rw_lock.hpp"

namespace {

using Cluster = QZ_Cluster;
using qz::ReadLock;
using qz::WriteLock;
using qz::cluster::Node;

// The caller holds rwlock and must not keep the pointer after releasing it. The template yields a
// const Node* for a const cluster, so read-only callers cannot change a node; null means the id is
// unknown.
template <class C>
auto find_node_locked(C* c, std::string_view id) -> decltype(&c->nodes[0]) {
  for (auto& n : c->nodes)
    if (n.node_id == id) return &n;
  return nullptr;
}

// Needs rwlock held for writing.
void set_local_state_locked(Cluster* c, int state) {
  if (Node* n = find_node_locked(c, c->local_node_id)) n->state = state;
}

bool is_blank(char ch) { return ch == ' ' || ch == '\t'; }

// "seed-" and at most 122 characters of the address, with ':' and '.' turned into '_'.
std::string seed_id(std::string_view address) {
  std::string id = "seed-";
  id.append(address.substr(0, 122));
  std::replace_if(
      id.begin() + 5, id.end(), [](char ch) { return ch == ':' || ch == '.'; }, '_');
  return id;
}

// Takes a comma-separated list and ignores blanks around items and empty items, so "a:1, ,b:2"
// adds two nodes. Ids decide what is a duplicate: "a.b" and "a:b" both give "seed-a_b" and the
// first one wins. This also keeps a restart from adding the same seeds again. New nodes keep the
// default joining state.
void add_seeds_locked(Cluster* c, std::string_view list) {
  const uint64_t now = c->clock();
  size_t at = 0;
  // The <= also visits the text after the last comma; at then becomes size + 1 and the loop ends.
  while (at <= list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string_view::npos) end = list.size();
    std::string_view piece = list.substr(at, end - at);
    // Advanced before any continue below, so a skipped item cannot be visited twice.
    at = end + 1;
    while (!piece.empty() && is_blank(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && is_blank(piece.back())) piece.remove_suffix(1);
    if (piece.empty() || c->nodes.size() >= qz::cluster::kMaxNodes) continue;
    try {
      std::string id = seed_id(piece);
      if (find_node_locked(c, id)) continue;
      Node n;
      n.node_id = std::move(id);
      n.address = std::string(piece);
      n.role = QZ_NODE_DATA;
      n.last_heartbeat = now;
      c->nodes.push_back(std::move(n));
    } catch (...) {
      // A seed that cannot be copied is left out.
    }
  }
}

void heartbeat(Cluster* c) {
  WriteLock w(c->rwlock);
  const uint64_t now = c->clock();
  // The clock counts whole seconds, so the timeout is rounded down to them: 5000 ms gives 5, and a
  // node is declared dead once its last heartbeat is 6 seconds old.
  const uint64_t timeout_s = c->config.failure_timeout_ms / 1000;
  for (Node& n : c->nodes)
    if (n.state == QZ_NODE_ACTIVE && now - n.last_heartbeat > timeout_s) n.state = QZ_NODE_DEAD;
  if (Node* local = find_node_locked(c, c->local_node_id)) local->last_heartbeat = now;
}

// A caller's copy of one node; throws std::bad_alloc, leaving nothing allocated.
void fill_node_info(const Node& n, QZ_NodeInfo* out) {
  // Built in a local so the caller's struct is written only after every copy succeeded. Starting
  // from zero lets the cleanup free pointers that were not set yet.
  QZ_NodeInfo info{};
  try {
    info.node_id = qz::dup_cstr(n.node_id.c_str());
    info.address = n.address ? qz::dup_cstr(n.address->c_str()) : nullptr;
    if (!n.shard_ids.empty()) {
      // Must come from malloc, because cluster_free_node_info releases it with free.
      info.shard_ids = static_cast<uint32_t*>(std::malloc(n.shard_ids.size() * sizeof(uint32_t)));
      if (!info.shard_ids) throw std::bad_alloc();
      std::memcpy(info.shard_ids, n.shard_ids.data(), n.shard_ids.size() * sizeof(uint32_t));
      info.shard_count = n.shard_ids.size();
    }
  } catch (...) {
    cluster_free_node_info(&info);
    throw;
  }
  // The role is kept as configured, unchecked, so it travels as the raw number.
  std::memcpy(&info.role, &n.role, sizeof info.role);
  std::memcpy(&info.state, &n.state, sizeof info.state);
  info.last_heartbeat = n.last_heartbeat;
  info.load = n.load;
  *out = info;
}

}  // namespace

extern "C" {

QZ_API void cluster_config_init(QZ_ClusterConfig* config) {
  if (!config) return;
  config->node_id = nullptr;
  config->listen_address = "0.0.0.0:7000";
  config->seed_nodes = nullptr;
  config->role = QZ_NODE_DATA;
  config->heartbeat_interval_ms = 1000;
  config->failure_timeout_ms = 5000;
}

QZ_API QZ_Cluster* cluster_create(const QZ_ClusterConfig* config) {
  return qz::guarded(static_cast<Cluster*>(nullptr), [&]() -> Cluster* {
    auto c = std::make_unique<Cluster>();
    // Only the struct is copied, so its strings still belong to the caller. The id and address are
    // duplicated below, but seed_nodes is read at each cluster_start and must stay alive until
    // then.
    if (config)
      c->config = *config;
    else
      cluster_config_init(&c->config);
    if (c->config.node_id) {
      c->local_node_id = c->config.node_id;
    } else {
      c->local_node_id = qz::time_pid_id("node", c->clock());
    }
    c->shard_mgr.reset(shard_manager_create(nullptr));
    if (!c->shard_mgr) return nullptr;
    // Reserving the full limit means that adding seeds later does not move the existing nodes.
    c->nodes.reserve(qz::cluster::kMaxNodes);
    Node local;
    local.node_id = c->local_node_id;
    if (c->config.listen_address) local.address = std::string(c->config.listen_address);
    std::memcpy(&local.role, &c->config.role, sizeof local.role);
    local.last_heartbeat = c->clock();
    // Added first, which keeps the local node at the front of the table. It stays in the joining
    // state until cluster_start.
    c->nodes.push_back(std::move(local));
    return c.release();
  });
}

QZ_API int cluster_start(QZ_Cluster* cluster) {
  if (!cluster) return -1;
  return qz::guarded(-1, [&] {
    // Held for the whole call, so a stop cannot slip in between the steps where rwlock is
    // released.
    std::lock_guard<std::mutex> life(cluster->lifecycle);
    {
      WriteLock w(cluster->rwlock);
      // A second start without a stop in between fails and changes nothing.
      if (cluster->heartbeat_running) return -1;
      cluster->heartbeat_running = true;
      set_local_state_locked(cluster, QZ_NODE_ACTIVE);
      if (cluster->config.seed_nodes) add_seeds_locked(cluster, cluster->config.seed_nodes);
    }
    // An interval of 0 sleeps one millisecond, so the heartbeat never spins.
    const auto every =
        std::chrono::milliseconds(std::max<uint32_t>(cluster->config.heartbeat_interval_ms, 1));
    // Started with rwlock released, since each heartbeat round takes it for writing. The callback
    // holds a bare pointer, so the thread must be stopped before the cluster is freed.
    if (cluster->thread.start(every, [cluster] { heartbeat(cluster); }) !=
        qz::PeriodicThread::Started::started) {
      WriteLock w(cluster->rwlock);
      cluster->heartbeat_running = false;
      return -1;
    }
    {
      // Setting the flag under state_mutex keeps a waiter from testing it, missing the
      // notification and then sleeping.
      std::lock_guard<std::mutex> l(cluster->state_mutex);
      cluster->is_ready = true;
    }
    cluster->ready_cond.notify_all();
    return 0;
  });
}

QZ_API int cluster_stop(QZ_Cluster* cluster) {
  if (!cluster) return -1;
  std::lock_guard<std::mutex> life(cluster->lifecycle);
  {
    ReadLock r(cluster->rwlock);
    // Stopping a cluster that is not running succeeds, which lets cluster_destroy call this
    // unconditionally.
    if (!cluster->heartbeat_running) return 0;
  }
  // Each round takes the write lock, so the join happens with no lock of ours held.
  cluster->thread.stop();
  WriteLock w(cluster->rwlock);
  cluster->heartbeat_running = false;
  // Set after the join, when no heartbeat round can run any more. A later cluster_start makes the
  // node active again.
  set_local_state_locked(cluster, QZ_NODE_LEAVING);
  return 0;
}

QZ_API void cluster_destroy(QZ_Cluster* cluster) {
  if (!cluster) return;
  // The heartbeat thread must have ended before the members it uses are destroyed.
  cluster_stop(cluster);
  delete cluster;
}

// The strings and shard ids are copied under the read lock, so the result stays valid when the
// table changes; the caller releases it with cluster_free_node_info. An unknown id and a failed
// allocation both return -1.
QZ_API int cluster_get_node(const QZ_Cluster* cluster, const char* node_id, QZ_NodeInfo* info) {
  if (!cluster || !node_id || !info) return -1;
  return qz::guarded(-1, [&] {
    ReadLock r(cluster->rwlock);
    const Node* n = find_node_locked(cluster, node_id);
    if (!n) return -1;
    fill_node_info(*n, info);
    return 0;
  });
}

QZ_API int cluster_get_local_node(const QZ_Cluster* cluster, QZ_NodeInfo* info) {
  if (!cluster) return -1;
  // The local id is not changed after creation, so it is read without the lock.
  return cluster_get_node(cluster, cluster->local_node_id.c_str(), info);
}

QZ_API int cluster_list_nodes(const QZ_Cluster* cluster, QZ_NodeInfo** nodes, size_t* count) {
  if (!cluster || !nodes || !count) return -1;
  return qz::guarded(-1, [&] {
    ReadLock r(cluster->rwlock);
    return qz::copy_out_array(cluster->nodes, nodes, count, fill_node_info, cluster_free_node_list);
  });
}

QZ_API void cluster_free_node_info(QZ_NodeInfo* info) {
  if (!info) return;
  std::free(info->node_id);
  std::free(info->address);
  std::free(info->shard_ids);
  // Zeroing turns a repeated call into frees of null pointers, which do nothing.
  std::memset(static_cast<void*>(info), 0, sizeof *info);
}

QZ_API void cluster_free_node_list(QZ_NodeInfo* nodes, size_t count) {
  if (!nodes) return;
  for (size_t i = 0; i < count; ++i) cluster_free_node_info(&nodes[i]);
  std::free(nodes);
}

QZ_API int cluster_get_stats(const QZ_Cluster* cluster, QZ_ClusterStats* stats) {
  if (!cluster || !stats) return -1;
  ReadLock r(cluster->rwlock);
  QZ_ClusterStats s{};
  s.total_nodes = cluster->nodes.size();
  double load = 0;
  for (const Node& n : cluster->nodes) {
    if (n.state == QZ_NODE_ACTIVE) ++s.active_nodes;
    load += n.load;
  }
  // The average covers all nodes, not only the active ones.
  s.avg_load = s.total_nodes ? load / static_cast<double>(s.total_nodes) : 0.0;
  QZ_ShardInfo* shards = nullptr;
  size_t count = 0;
  // If the shards cannot be listed, their totals stay 0 and the call still succeeds.
  if (shard_list(cluster->shard_mgr.get(), &shards, &count) == 0) {
    s.total_shards = count;
    for (size_t i = 0; i < count; ++i) s.total_vectors += shards[i].vector_count;
    shard_free_list(shards, count);
  }
  *stats = s;
  return 0;
}

QZ_API QZ_ShardManager* cluster_get_shard_manager(QZ_Cluster* cluster) {
  return cluster ? cluster->shard_mgr.get() : nullptr;
}

QZ_API int cluster_is_healthy(const QZ_Cluster* cluster) {
  if (!cluster) return -1;
  ReadLock r(cluster->rwlock);
  const size_t n = cluster->nodes.size();
  const auto active =
      static_cast<size_t>(std::count_if(cluster->nodes.begin(), cluster->nodes.end(),
                                        [](const Node& x) { return x.state == QZ_NODE_ACTIVE; }));
  // Rounds half of the nodes up: 1 needs 1, 3 need 2 and 4 need 2. Joining seeds count in the
  // total, so one active node with two joining seeds gives 0.
  return active >= (n + 1) / 2 ? 1 : 0;
}

QZ_API int cluster_wait_ready(QZ_Cluster* cluster, uint32_t timeout_ms) {
  if (!cluster) return -1;
  return qz::guarded(-1, [&] {
    std::unique_lock<std::mutex> l(cluster->state_mutex);
    // The predicate covers spurious wakeups and a cluster that became ready before the wait. A
    // timeout of 0 only tests the flag.
    return cluster->ready_cond.wait_for(l, std::chrono::milliseconds(timeout_ms),
                                        [&] { return cluster->is_ready; })
               ? 0
               : -1;
  });
}

}  // extern "C"
