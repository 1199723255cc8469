// The query result cache's handle, shared with its tests so they can move its clock.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/periodic.hpp"
#include "search/query_cache.h"

namespace qz::cache {

struct CacheEntry {
  uint64_t key_hash = 0;
  std::vector<float> query;  // its size is the dimension
  uint64_t k = 0;
  int distance_type = 0;
  std::vector<uint64_t> indices;
  std::vector<float> distances;
  uint64_t created_at = 0;
  uint64_t last_access = 0;
  uint64_t access_count = 1;
  uint64_t memory_size = 0;
  // Rises each time the entry moves to the front of the recency list, so a smaller value is a
  // less recent use: the LFU order breaks ties by it exactly as a scan from the old end would.
  uint64_t touch = 0;
};

using EntryList = std::list<CacheEntry>;

}  // namespace qz::cache

struct QZ_Cache {
  QZ_CacheConfig config{};  // policy is not read from here: see lfu
  bool lfu = false;
  qz::WallClock clock = qz::wall_seconds_now;  // tests replace it before use

  std::mutex mutex;              // guards everything below
  qz::cache::EntryList recency;  // most recently used first
  std::unordered_multimap<uint64_t, qz::cache::EntryList::iterator> by_hash;
  // Only under LFU: (access_count, touch) -> entry; its first element is the victim.
  std::map<std::pair<uint64_t, uint64_t>, qz::cache::EntryList::iterator> by_use;
  uint64_t next_touch = 0;
  uint64_t hits = 0, misses = 0, evictions = 0, invalidations = 0;
  uint64_t current_memory = 0;
  uint64_t mutation_count = 0;
};
