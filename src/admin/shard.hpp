// The shard manager behind the opaque QZ_ShardManager, for its sources and tests.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include "admin/shard.h"
#include "core/periodic.hpp"

namespace qz::shard {

constexpr size_t kMaxShards = 256;

struct Shard {
  uint32_t shard_id = 0;
  std::string node_address;
  int state = QZ_SHARD_ACTIVE;  // stored as given, unchecked
  uint64_t vector_count = 0;
  uint64_t capacity = 0;
  uint32_t replica_count = 0;
  uint64_t last_heartbeat = 0;
  QZ_Database* local_db = nullptr;  // borrowed
};

struct RingPoint {
  uint32_t hash;
  uint32_t shard_id;
};

// The ring point hash of virtual node `v` of `shard_id`: FNV-1a over the u64 (id << 32 | v) in
// little-endian order.
uint32_t point_hash(uint32_t shard_id, uint32_t v);
uint32_t id_hash(uint64_t vector_id);

}  // namespace qz::shard

struct QZ_ShardManager {
  QZ_ShardConfig config{};
  std::vector<qz::shard::Shard> shards;   // at most kMaxShards, dense, in order of addition
  std::vector<qz::shard::RingPoint> ring;  // sorted by hash
  bool rebalancing = false;
  double rebalance_progress = 0.0;
  qz::WallClock clock = qz::wall_seconds_now;  // the add time; tests replace it before use
  mutable std::shared_mutex rwlock;
};

namespace qz::shard {

// The shard with this id in the manager's table, or null. Either lock held.
template <class M>
auto find_locked(M* m, uint32_t id) -> decltype(&m->shards[0]) {
  for (auto& s : m->shards)
    if (s.shard_id == id) return &s;
  return nullptr;
}

}  // namespace qz::shard
