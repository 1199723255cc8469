// The shard manager behind the opaque QZ_ShardManager, for its sources and tests.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "admin/shard.h"
#include "core/periodic.hpp"
#include "core/rw_lock.hpp"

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
  // At most kMaxShards, dense, in order of addition.
  std::vector<qz::shard::Shard> shards QZ_GUARDED_BY(rwlock);
  std::vector<qz::shard::RingPoint> ring QZ_GUARDED_BY(rwlock);  // sorted by hash
  bool rebalancing QZ_GUARDED_BY(rwlock) = false;
  double rebalance_progress QZ_GUARDED_BY(rwlock) = 0.0;
  qz::WallClock clock = qz::wall_seconds_now;  // the add time; tests replace it before use
  mutable qz::SharedMutex rwlock;
};

namespace qz::shard {

// The shard with this id in the manager's table, or null.
template <class M>
std::conditional_t<std::is_const_v<M>, const Shard*, Shard*> find_locked(M* m, uint32_t id)
    QZ_REQUIRES_SHARED(m->rwlock) {
  for (auto& s : m->shards)
    if (s.shard_id == id) return &s;
  return nullptr;
}

}  // namespace qz::shard
