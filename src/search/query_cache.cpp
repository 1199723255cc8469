// The query result cache. Entries live in one recency list (most recent first); a hash map finds
// them by key hash, and under LFU an ordered map keyed by (use count, last touch) names the victim
// in logarithmic time, the same entry that a scan from the least recent end for the smallest count
// would find. One mutex per cache covers every operation.
#include "search/query_cache.hpp"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/enum_arg.hpp"
#include "core/hash.hpp"

namespace qz::cache {
namespace {

// Keeps copies of search results under a key made of the query's bytes, k and the distance type.
// The public functions check arguments and build the key, then take the mutex and work through the
// _locked helpers. The list owns the entries while both maps hold iterators into it, so adding or
// removing an entry must update all of them and the memory total together. Lookups return
// malloc'ed copies, so a later eviction cannot touch a result already handed out; the caller
// releases it with cache_free_result.
uint64_t fnv(const void* p, size_t n) noexcept {
  return fnv1a_64(std::string_view(static_cast<const char*>(p), n));
}

// FNV-1a 64 over k (8 bytes, little-endian), over the distance type (4 bytes, little-endian) and
// over the query's bytes, taken separately and combined by XOR.
uint64_t key_hash(const float* query, size_t query_bytes, uint64_t k, int distance_type) noexcept {
  unsigned char kb[8], db[4];
  // Shifting fixes the byte order whatever the host uses: k = 258 gives the bytes 2, 1 and then
  // zeros.
  for (int i = 0; i < 8; ++i) kb[i] = static_cast<unsigned char>(k >> (8 * i));
  const auto d = static_cast<uint32_t>(distance_type);
  for (int i = 0; i < 4; ++i) db[i] = static_cast<unsigned char>(d >> (8 * i));
  return fnv(kb, sizeof kb) ^ fnv(db, sizeof db) ^ fnv(query, query_bytes);
}

// Borrows the caller's query pointer, so a key is valid only for the duration of the call that
// built it.
struct Key {
  uint64_t hash;
  const float* query;
  size_t dimension;
  uint64_t k;
  int distance_type;
};

// Equal hashes do not prove equal keys, so every part is compared. The size test must come before
// memcmp, which would otherwise read past the shorter query. The comparison is bitwise, so 0.0 and
// -0.0 are different queries.
bool matches(const CacheEntry& e, const Key& key) noexcept {
  return e.key_hash == key.hash && e.query.size() == key.dimension && e.k == key.k &&
         e.distance_type == key.distance_type &&
         std::memcmp(e.query.data(), key.query, key.dimension * sizeof(float)) == 0;
}

// The key of a query, or false when its byte length does not fit a size_t.
bool make_key(const float* query, size_t dimension, size_t k, int distance_type,
              Key* key) noexcept {
  size_t bytes;
  if (!checked_mul(dimension, sizeof(float), &bytes)) return false;
  *key = Key{key_hash(query, bytes, k, distance_type), query, dimension, k, distance_type};
  return true;
}

// Everything below expects cache->mutex held.

EntryList::iterator find_locked(QZ_Cache* c, const Key& key) {
  // Several entries may share a hash, so the whole range is searched; the end of the list means
  // not found.
  auto [lo, hi] = c->by_hash.equal_range(key.hash);
  for (auto i = lo; i != hi; ++i)
    if (matches(*i->second, key)) return i->second;
  return c->recency.end();
}

void erase_from_hash_locked(QZ_Cache* c, EntryList::iterator it) noexcept {
  auto [lo, hi] = c->by_hash.equal_range(it->key_hash);
  for (auto i = lo; i != hi; ++i) {
    // Compares iterators so that just this entry goes, not another with the same hash.
    if (i->second == it) {
      c->by_hash.erase(i);
      return;
    }
  }
}

// The list node goes last, because the map removals still read its hash, use count and touch.
void unlink_locked(QZ_Cache* c, EntryList::iterator it) {
  erase_from_hash_locked(c, it);
  if (c->lfu) c->by_use.erase({it->access_count, it->touch});
  c->current_memory -= it->memory_size;
  c->recency.erase(it);
}

// Requires a non-empty cache. LRU takes the back of the list; LFU takes the smallest pair, so (1,
// 7) goes before (2, 3), and between equal counts the older touch goes first.
void evict_one_locked(QZ_Cache* c) {
  const EntryList::iterator victim =
      c->lfu ? c->by_use.begin()->second : std::prev(c->recency.end());
  unlink_locked(c, victim);
  ++c->evictions;
}

// Adds one invalidation per dropped entry and restarts the mutation count.
void drop_all_locked(QZ_Cache* c) {
  c->invalidations += c->recency.size();
  c->by_use.clear();
  c->by_hash.clear();
  c->recency.clear();
  c->current_memory = 0;
  c->mutation_count = 0;
}

// Moves the entry to the front with a new touch, and under LFU re-keys it with `uses`. Throws
// only before changing anything (the LFU node is re-inserted through extract, which keeps it).
void touch_locked(QZ_Cache* c, EntryList::iterator it, uint64_t uses) {
  const uint64_t touch = c->next_touch++;
  if (c->lfu) {
    // The node must be looked up under the old count and touch, so this comes before the fields
    // are updated.
    auto node = c->by_use.extract({it->access_count, it->touch});
    node.key() = {uses, touch};
    c->by_use.insert(std::move(node));
  }
  it->access_count = uses;
  it->touch = touch;
  // splice relinks the node without invalidating the iterators stored in the maps.
  c->recency.splice(c->recency.begin(), c->recency, it);
}

bool over_memory(uint64_t current, uint64_t m, uint64_t max) noexcept {
  uint64_t sum;
  // A sum that overflows counts as over the limit.
  return !checked_add(current, m, &sum) || sum > max;
}

template <class T>
T* copy_out(const std::vector<T>& v) {
  // Null stands for an empty vector as well as for a failed allocation, so callers must check the
  // size to tell them apart.
  if (v.empty()) return nullptr;
  auto* p = static_cast<T*>(std::malloc(v.size() * sizeof(T)));
  if (p) std::memcpy(p, v.data(), v.size() * sizeof(T));
  return p;
}

}  // namespace
}  // namespace qz::cache

using qz::cache::CacheEntry;
using qz::cache::EntryList;

QZ_API void cache_config_init(QZ_CacheConfig* config) {
  if (!config) return;
  config->max_entries = 1024;
  config->max_memory_bytes = uint64_t{64} << 20;
  config->ttl_seconds = 60;
  config->invalidate_after_mutations = 0;
  config->policy = QZ_CACHE_LRU;
}

QZ_API QZ_Cache* cache_create(const QZ_CacheConfig* config) {
  return qz::guarded<QZ_Cache*>(nullptr, [&] {
    auto cache = std::make_unique<QZ_Cache>();
    if (config) {
      // Copied as raw bytes, since the policy may hold a value outside its enumeration; anything
      // other than LFU behaves as LRU.
      std::memcpy(&cache->config, config, sizeof cache->config);
    } else {
      cache_config_init(&cache->config);
    }
    cache->lfu = qz::raw_enum(cache->config.policy) == QZ_CACHE_LFU;
    return cache.release();
  });
}

QZ_API void cache_destroy(QZ_Cache* cache) { delete cache; }

// Returns 1 for a hit, 0 for a miss and -1 on error. A miss leaves result unwritten.
QZ_API int cache_lookup(QZ_Cache* cache, const float* query_data, size_t dimension, size_t k,
                        int distance_type, QZ_CachedResult* result) {
  if (!cache || !query_data || !result || dimension == 0 || k == 0) return -1;
  qz::cache::Key key;
  if (!qz::cache::make_key(query_data, dimension, k, distance_type, &key)) return -1;
  return qz::guarded(-1, [&] {
    std::lock_guard<std::mutex> lock(cache->mutex);
    const EntryList::iterator it = qz::cache::find_locked(cache, key);
    if (it == cache->recency.end()) {
      ++cache->misses;
      return 0;
    }
    const uint64_t now = cache->clock();
    const uint64_t ttl = cache->config.ttl_seconds;
    // Age counts from storing, so hits do not prolong an entry's life: with a limit of 60, an
    // entry stored at 100 is served at 160 and dropped at 161. The first comparison protects the
    // unsigned subtraction if the clock goes back, and a limit of 0 turns expiry off.
    if (ttl != 0 && now > it->created_at && now - it->created_at > ttl) {
      qz::cache::unlink_locked(cache, it);
      ++cache->invalidations;
      ++cache->misses;
      return 0;
    }
    // Copied before the entry is touched, so a failed allocation changes neither its position nor
    // the hit count.
    uint64_t* indices = qz::cache::copy_out(it->indices);
    float* distances = qz::cache::copy_out(it->distances);
    if (!it->indices.empty() && (!indices || !distances)) {
      std::free(indices);
      std::free(distances);
      *result = QZ_CachedResult{};
      return -1;
    }
    qz::cache::touch_locked(cache, it, it->access_count + 1);
    it->last_access = now;
    ++cache->hits;
    *result = QZ_CachedResult{indices, distances, it->indices.size()};
    return 1;
  });
}

// Stores a copy of the result, replacing an entry with the same key. A count of 0 is accepted and
// caches an empty result.
QZ_API int cache_store(QZ_Cache* cache, const float* query_data, size_t dimension, size_t k,
                       int distance_type, const uint64_t* indices, const float* distances,
                       size_t count) {
  if (!cache || !query_data || dimension == 0) return -1;
  if (count != 0 && (!indices || !distances)) return -1;
  qz::cache::Key key;
  if (!qz::cache::make_key(query_data, dimension, k, distance_type, &key)) return -1;
  // That is 12 bytes per hit, 4 per query component and a fixed 120: 10 hits at dimension 128
  // count as 752 bytes.
  uint64_t m;  // (3 * count + dimension + 30) * 4
  if (!qz::checked_mul<uint64_t>(count, 3, &m) || !qz::checked_add<uint64_t>(m, dimension, &m) ||
      !qz::checked_add<uint64_t>(m, 30, &m) || !qz::checked_mul<uint64_t>(m, 4, &m))
    return -1;
  return qz::guarded(-1, [&] {
    // The copies are made before the lock is taken; a failure leaves the cache as it was.
    CacheEntry e;
    e.key_hash = key.hash;
    e.query.assign(query_data, query_data + dimension);
    e.k = k;
    e.distance_type = distance_type;
    e.indices.assign(indices, indices + count);
    e.distances.assign(distances, distances + count);
    e.memory_size = m;

    std::lock_guard<std::mutex> lock(cache->mutex);
    while (!cache->recency.empty() && cache->recency.size() >= cache->config.max_entries)
      qz::cache::evict_one_locked(cache);
    // Evicts until the new entry fits or nothing is left; an entry larger than the limit itself is
    // still stored, alone.
    while (!cache->recency.empty() &&
           qz::cache::over_memory(cache->current_memory, m, cache->config.max_memory_bytes))
      qz::cache::evict_one_locked(cache);
    // Looked up after the evictions, since they may already have removed the old entry and left an
    // earlier iterator dangling.
    const EntryList::iterator old = qz::cache::find_locked(cache, key);
    if (old != cache->recency.end()) qz::cache::unlink_locked(cache, old);

    e.created_at = e.last_access = cache->clock();
    e.touch = cache->next_touch++;
    cache->recency.push_front(std::move(e));
    const EntryList::iterator it = cache->recency.begin();
    // If a map insertion throws, the steps are undone in reverse order, with the hash entry
    // removed while the list node it refers to still exists.
    try {
      cache->by_hash.emplace(key.hash, it);
      try {
        if (cache->lfu) cache->by_use.emplace(std::make_pair(it->access_count, it->touch), it);
      } catch (...) {
        qz::cache::erase_from_hash_locked(cache, it);
        throw;
      }
    } catch (...) {
      cache->recency.pop_front();
      throw;
    }
    // Added once nothing further can throw, so the rollback need not correct it.
    cache->current_memory += m;
    return 0;
  });
}

QZ_API void cache_notify_mutation(QZ_Cache* cache) {
  if (!cache) return;
  qz::guarded_void([&] {
    std::lock_guard<std::mutex> lock(cache->mutex);
    ++cache->mutation_count;
    const uint64_t limit = cache->config.invalidate_after_mutations;
    // With a limit of 3, the third notification empties the cache and counting starts again; a
    // limit of 0 disables this.
    if (limit != 0 && cache->mutation_count >= limit) qz::cache::drop_all_locked(cache);
  });
}

QZ_API void cache_invalidate_all(QZ_Cache* cache) {
  if (!cache) return;
  qz::guarded_void([&] {
    std::lock_guard<std::mutex> lock(cache->mutex);
    qz::cache::drop_all_locked(cache);
  });
}

QZ_API void cache_free_result(QZ_CachedResult* result) {
  if (!result) return;
  std::free(result->indices);
  std::free(result->distances);
  *result = QZ_CachedResult{};
}

QZ_API int cache_get_stats(QZ_Cache* cache, QZ_CacheStats* stats) {
  if (!cache || !stats) return -1;
  return qz::guarded(-1, [&] {
    std::lock_guard<std::mutex> lock(cache->mutex);
    stats->hits = cache->hits;
    stats->misses = cache->misses;
    stats->evictions = cache->evictions;
    stats->invalidations = cache->invalidations;
    stats->current_entries = cache->recency.size();
    stats->current_memory = cache->current_memory;
    // Three hits and one miss give a rate of 0.75; with no lookups the rate is 0 instead of a
    // division by zero.
    const uint64_t asked = cache->hits + cache->misses;
    stats->hit_rate =
        asked == 0 ? 0.0 : static_cast<double>(cache->hits) / static_cast<double>(asked);
    return 0;
  });
}

// Clears the four counters, leaving the entries, their memory total and the mutation count alone.
QZ_API void cache_reset_stats(QZ_Cache* cache) {
  if (!cache) return;
  qz::guarded_void([&] {
    std::lock_guard<std::mutex> lock(cache->mutex);
    cache->hits = cache->misses = cache->evictions = cache->invalidations = 0;
  });
}
