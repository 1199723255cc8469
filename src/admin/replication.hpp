// The replication manager behind the opaque QZ_ReplicationManager, for its sources and tests.
//
// Lock order: lifecycle (start, stop, destroy), then election_mutex, then rwlock. The tick
// thread takes rwlock for writing for each whole tick.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "admin/replication.h"
#include "core/periodic.hpp"
#include "core/rw_lock.hpp"

namespace qz::repl {

constexpr size_t kMaxReplicas = 16;

struct Replica {
  std::string node_id;
  std::string address;
  int state = QZ_REPL_STREAMING;
  uint64_t last_wal_position = 0;
  uint64_t last_heartbeat = 0;
  bool connected = true;
  QZ_Database* follower_db = nullptr;  // borrowed; travels with its replica
};

}  // namespace qz::repl

struct QZ_ReplicationManager {
  QZ_ReplicationConfig config{};
  QZ_Database* db = nullptr;
  std::string node_id;
  int role QZ_GUARDED_BY(rwlock) = QZ_REPL_LEADER;
  uint64_t term QZ_GUARDED_BY(rwlock) = 1;
  std::optional<std::string> leader_id QZ_GUARDED_BY(rwlock);
  std::optional<std::string> voted_for QZ_GUARDED_BY(rwlock);
  // At most kMaxReplicas, dense, in order of addition.
  std::vector<qz::repl::Replica> replicas QZ_GUARDED_BY(rwlock);
  uint64_t wal_position QZ_GUARDED_BY(rwlock) = 0;
  uint64_t commit_position QZ_GUARDED_BY(rwlock) = 0;
  uint64_t bytes_replicated QZ_GUARDED_BY(rwlock) = 0;
  int read_policy QZ_GUARDED_BY(rwlock) = QZ_READ_LEADER_ONLY;
  uint64_t max_read_lag QZ_GUARDED_BY(rwlock) = 0;
  size_t round_robin_next QZ_GUARDED_BY(rwlock) = 0;
  bool running QZ_GUARDED_BY(rwlock) = false;

  // Every wall-clock read (heartbeats, deadlines, random routing); tests replace it before use.
  qz::WallClock clock = qz::wall_seconds_now;

  mutable qz::SharedMutex rwlock;
  std::mutex election_mutex;
  std::mutex lifecycle;
  qz::PeriodicThread thread;
};
