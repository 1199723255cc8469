// The shard table and its consistent-hash ring.
#include "admin/shard.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/c_array.hpp"
#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/hash.hpp"
#include "core/io.hpp"
#include "core/rw_lock.hpp"

namespace qz::shard {

namespace {

// The bytes are laid out lowest first by shifting, not by copying the integer's memory, so the
// hash is the same on big-endian and little-endian hosts. For x = 0x0102 the hashed bytes are 02
// 01 and then six zeros.
uint32_t hash_u64_le(uint64_t x) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((x >> (8 * i)) & 0xFF);
  return fnv1a_32(std::string_view(bytes, sizeof bytes));
}

}  // namespace

uint32_t point_hash(uint32_t shard_id, uint32_t v) {
  // The id fills the high 32 bits and the virtual node the low 32, so two different pairs never
  // hash the same input: shard 1, node 2 gives 0x0000000100000002.
  return hash_u64_le((static_cast<uint64_t>(shard_id) << 32) | v);
}

uint32_t id_hash(uint64_t vector_id) { return hash_u64_le(vector_id); }

}  // namespace qz::shard

namespace {

using ShardManager = QZ_ShardManager;
using qz::ReadLock;
using qz::WriteLock;
using qz::shard::find_locked;
using qz::shard::Shard;

// Rebuilt in full after every change of membership or state. A ring whose size overflows or
// cannot be allocated stays empty, so lookups answer shard 0 until the next rebuild.
void rebuild_ring_locked(ShardManager* m) noexcept QZ_REQUIRES(m->rwlock) {
  // Swapping with an empty vector also releases the old storage. Doing it first means that a
  // return or an exception below leaves an empty ring, not a stale one that still names removed
  // shards.
  std::vector<qz::shard::RingPoint>().swap(m->ring);
  size_t points = 0;
  if (m->shards.empty() ||
      !qz::checked_mul(m->shards.size(), static_cast<size_t>(m->config.virtual_nodes), &points))
    return;
  try {
    // Built in a local vector and moved in once sorted, so a half-filled ring is never visible.
    // With 8 shards and 150 virtual nodes it reserves 1200 points; offline shards then leave part
    // of that unused.
    std::vector<qz::shard::RingPoint> ring;
    ring.reserve(points);
    for (const Shard& s : m->shards) {
      // Offline is the one state that takes a shard out of the ring. The points of the other
      // shards keep their hashes, so only keys that fell to the offline shard move.
      if (s.state == QZ_SHARD_OFFLINE) continue;
      for (uint32_t v = 0; v < m->config.virtual_nodes; ++v)
        ring.push_back({qz::shard::point_hash(s.shard_id, v), s.shard_id});
    }
    // Equal hashes keep table order, then virtual-node order.
    std::stable_sort(ring.begin(), ring.end(),
                     [](const auto& a, const auto& b) { return a.hash < b.hash; });
    m->ring = std::move(ring);
  } catch (...) {
  }
}

// A key belongs to the first point whose hash is not below its own, wrapping past the top to the
// lowest point. With points at 100, 500 and 900, hash 500 goes to 500, 501 to 900 and 901 to 100.
int ring_lookup_locked(const ShardManager* m, uint32_t h) QZ_REQUIRES_SHARED(m->rwlock) {
  if (m->ring.empty()) return 0;
  auto it = std::lower_bound(m->ring.begin(), m->ring.end(), h,
                             [](const qz::shard::RingPoint& p, uint32_t x) { return p.hash < x; });
  if (it == m->ring.end()) it = m->ring.begin();
  return static_cast<int>(it->shard_id);
}

// A C caller can pass a number outside the enumerators, so the bytes are copied rather than the
// value converted; the assertion keeps the two sizes equal.
int raw_state(QZ_ShardState s) {
  int v;
  static_assert(sizeof s == sizeof v);
  std::memcpy(&v, &s, sizeof v);
  return v;
}

// A caller's copy of one shard; throws std::bad_alloc.
void fill_shard_info(const Shard& s, QZ_ShardInfo* out) {
  // Filled locally and assigned at the end: if duplicating the address throws, the caller's struct
  // is untouched and nothing has been allocated that could leak.
  QZ_ShardInfo info{};
  info.node_address = qz::dup_cstr(s.node_address.c_str());
  info.shard_id = s.shard_id;
  // The state is stored unchecked, so it travels as the raw number it was given.
  std::memcpy(&info.state, &s.state, sizeof info.state);
  info.vector_count = s.vector_count;
  info.capacity = s.capacity;
  info.replica_count = s.replica_count;
  info.last_heartbeat = s.last_heartbeat;
  *out = info;
}

}  // namespace

extern "C" {

QZ_API void shard_config_init(QZ_ShardConfig* config) {
  if (!config) return;
  config->shard_count = 8;
  config->virtual_nodes = 150;
  config->strategy = QZ_SHARD_CONSISTENT;
  config->replication_factor = 1;
}

QZ_API QZ_ShardManager* shard_manager_create(const QZ_ShardConfig* config) {
  return qz::guarded(static_cast<ShardManager*>(nullptr), [&] {
    auto m = std::make_unique<ShardManager>();
    if (config)
      m->config = *config;
    else
      shard_config_init(&m->config);
    m->rwlock.assume_held();  // not shared yet
    // Room for the whole table up front: shard_add refuses to exceed kMaxShards, so its push_back
    // does not reallocate.
    m->shards.reserve(qz::shard::kMaxShards);
    return m.release();
  });
}

// Attached databases are borrowed, so they stay open and remain their owner's to close.
QZ_API void shard_manager_destroy(QZ_ShardManager* mgr) { delete mgr; }

QZ_API int shard_add(QZ_ShardManager* mgr, uint32_t shard_id, const char* node_address) {
  if (!mgr || !node_address) return -1;
  return qz::guarded(-1, [&] {
    WriteLock w(mgr->rwlock);
    // A full table and a duplicate id both give -1 and change nothing.
    if (mgr->shards.size() >= qz::shard::kMaxShards || find_locked(mgr, shard_id)) return -1;
    Shard s;
    s.shard_id = shard_id;
    s.node_address = node_address;
    s.replica_count = mgr->config.replication_factor;
    s.last_heartbeat = mgr->clock();
    mgr->shards.push_back(std::move(s));
    // The rebuild cannot throw, so the shard counts as added even when the ring could not be
    // built.
    rebuild_ring_locked(mgr);
    return 0;
  });
}

QZ_API int shard_remove(QZ_ShardManager* mgr, uint32_t shard_id) {
  if (!mgr) return -1;
  WriteLock w(mgr->rwlock);
  auto it = std::find_if(mgr->shards.begin(), mgr->shards.end(),
                         [&](const Shard& s) { return s.shard_id == shard_id; });
  if (it == mgr->shards.end()) return -1;
  // Erasing shifts the later entries down, so a Shard pointer from find_locked must not be kept
  // beyond the lock.
  mgr->shards.erase(it);
  rebuild_ring_locked(mgr);
  return 0;
}

QZ_API int shard_for_vector(const QZ_ShardManager* mgr, uint64_t vector_id) {
  if (!mgr) return -1;
  ReadLock r(mgr->rwlock);
  int strategy;
  std::memcpy(&strategy, &mgr->config.strategy, sizeof strategy);
  // The hash strategy takes the id modulo the configured shard_count and consults neither the
  // table nor the ring: vector 21 with a count of 8 gives 5. Other strategy values fall through to
  // the ring.
  if (strategy == QZ_SHARD_HASH) {
    if (mgr->config.shard_count == 0) return -1;
    return static_cast<int>(static_cast<uint32_t>(vector_id % mgr->config.shard_count));
  }
  return ring_lookup_locked(mgr, qz::shard::id_hash(vector_id));
}

QZ_API int shard_for_key(const QZ_ShardManager* mgr, const void* key, size_t key_len) {
  if (!mgr || !key) return -1;
  // Hashed before the lock is taken, since it needs nothing from the manager. Unlike
  // shard_for_vector, this lookup uses the ring whatever the strategy.
  const uint32_t h = qz::fnv1a_32(std::string_view(static_cast<const char*>(key), key_len));
  ReadLock r(mgr->rwlock);
  return ring_lookup_locked(mgr, h);
}

QZ_API int shard_get_info(const QZ_ShardManager* mgr, uint32_t shard_id, QZ_ShardInfo* info) {
  if (!mgr || !info) return -1;
  return qz::guarded(-1, [&] {
    ReadLock r(mgr->rwlock);
    const Shard* s = find_locked(mgr, shard_id);
    if (!s) return -1;
    // The address inside the result is a copy that the caller must free, as shard_free_list does
    // for a list.
    fill_shard_info(*s, info);
    return 0;
  });
}

QZ_API int shard_list(const QZ_ShardManager* mgr, QZ_ShardInfo** shards, size_t* count) {
  if (!mgr || !shards || !count) return -1;
  return qz::guarded(-1, [&] {
    ReadLock r(mgr->rwlock);
    return qz::copy_out_array(mgr->shards, shards, count, fill_shard_info, shard_free_list);
  });
}

QZ_API void shard_free_list(QZ_ShardInfo* shards, size_t count) {
  if (!shards) return;
  for (size_t i = 0; i < count; ++i) std::free(shards[i].node_address);
  std::free(shards);
}

QZ_API int shard_set_state(QZ_ShardManager* mgr, uint32_t shard_id, QZ_ShardState state) {
  if (!mgr) return -1;
  WriteLock w(mgr->rwlock);
  Shard* s = find_locked(mgr, shard_id);
  if (!s) return -1;
  s->state = raw_state(state);
  // Needed because a move to or from offline changes which shards own points.
  rebuild_ring_locked(mgr);
  return 0;
}

QZ_API int shard_rebalance_status(const QZ_ShardManager* mgr, double* progress) {
  if (!mgr || !progress) return -1;
  ReadLock r(mgr->rwlock);
  *progress = mgr->rebalance_progress;
  // Returns 1 while a rebalance runs and 0 otherwise. The progress value outlives the run and is
  // reset when the next one starts.
  return mgr->rebalancing ? 1 : 0;
}

QZ_API int shard_rebalance_cancel(QZ_ShardManager* mgr) {
  if (!mgr) return -1;
  WriteLock w(mgr->rwlock);
  mgr->rebalancing = false;
  return 0;
}

QZ_API int shard_attach_local(QZ_ShardManager* mgr, uint32_t shard_id, QZ_Database* db) {
  if (!mgr || !db) return -1;
  // Read before our lock: the database is never called with the manager's lock held.
  const size_t count = database_count(db);
  WriteLock w(mgr->rwlock);
  Shard* s = find_locked(mgr, shard_id);
  if (!s) return -1;
  s->local_db = db;
  // A snapshot, not a live count: rebalancing takes it as the upper bound of the rows to move.
  s->vector_count = count;
  return 0;
}

QZ_API QZ_Database* shard_get_local_db(const QZ_ShardManager* mgr, uint32_t shard_id) {
  if (!mgr) return nullptr;
  ReadLock r(mgr->rwlock);
  const Shard* s = find_locked(mgr, shard_id);
  return s ? s->local_db : nullptr;
}

}  // extern "C"
