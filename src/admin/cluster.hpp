// The cluster behind the opaque QZ_Cluster, for its sources and tests.
//
// Lock order: lifecycle (start, stop, destroy), then rwlock, then the shard manager's lock;
// state_mutex only after rwlock has been released. The heartbeat thread takes rwlock for writing
// for each whole round.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "admin/cluster.h"
#include "core/periodic.hpp"
#include "core/rw_lock.hpp"

namespace qz::cluster {

constexpr size_t kMaxNodes = 64;

struct Node {
  std::string node_id;
  std::optional<std::string> address;
  int role = QZ_NODE_DATA;  // as configured, unchecked
  int state = QZ_NODE_JOINING;
  std::vector<uint32_t> shard_ids;  // never filled by this module
  uint64_t last_heartbeat = 0;
  double load = 0.0;
};

struct ShardManagerDel {
  void operator()(QZ_ShardManager* m) const { shard_manager_destroy(m); }
};

}  // namespace qz::cluster

struct QZ_Cluster {
  QZ_ClusterConfig config{};
  std::string local_node_id;
  std::unique_ptr<QZ_ShardManager, qz::cluster::ShardManagerDel> shard_mgr;
  std::vector<qz::cluster::Node> nodes;  // at most kMaxNodes, the local node first
  bool heartbeat_running = false;        // under rwlock

  // Every wall-clock read (heartbeats); tests replace it before use.
  qz::WallClock clock = qz::wall_seconds_now;

  mutable qz::SharedMutex rwlock;
  std::mutex lifecycle;
  std::mutex state_mutex;
  std::condition_variable ready_cond;
  bool is_ready = false;  // under state_mutex
  qz::PeriodicThread thread;
};
