// The text-to-vector cache of the embedding service and the auto-embedder: a fixed table of
// djb2 chains (signed bytes, hash modulo the table size) and a doubly linked recency list, so a
// hit, a put and an eviction each touch a handful of links. One mutex guards everything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qz::model {

class VectorCache {
 public:
  // `buckets` chains (fixed), at most `capacity` entries (0 = unbounded).
  VectorCache(size_t buckets, size_t capacity);
  ~VectorCache();
  VectorCache(const VectorCache&) = delete;
  VectorCache& operator=(const VectorCache&) = delete;

  // A hit moves the entry to the head of the recency list, raises its access count and the hit
  // counter, and returns a pointer to the cached floats (valid until the entry is replaced,
  // evicted or cleared) with their number; a miss raises the miss counter and returns null.
  const float* get(std::string_view text, size_t* dim);
  // As get, copying the vector into *out under the mutex. True on a hit.
  bool get_copy(std::string_view text, std::vector<float>* out);
  // Replaces or adds the entry (evicting the recency tail first when a new text meets a full
  // cache). Throws std::bad_alloc, leaving a replaced entry as it was.
  void put(std::string_view text, const float* data, size_t dim);
  // Removes every entry; with `reset_counters` the hit and miss counters too.
  void clear(bool reset_counters);
  void stats(size_t* size, uint64_t* hits, uint64_t* misses) const;

 private:
  struct Entry {
    std::string key;
    std::vector<float> embedding;
    time_t timestamp = 0;
    uint64_t access_count = 1;
    Entry* next = nullptr;  // bucket chain
    Entry* prev_lru = nullptr;
    Entry* next_lru = nullptr;
  };

  size_t bucket_of(std::string_view text) const;
  Entry* find_locked(std::string_view text, size_t bucket) const;
  Entry* hit_locked(std::string_view text);
  void unlink_lru(Entry* e);
  void push_front_lru(Entry* e);
  void evict_tail_locked();
  void clear_locked();

  mutable std::mutex mu_;
  std::vector<Entry*> buckets_;
  size_t capacity_;
  size_t size_ = 0;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
  Entry* lru_head_ = nullptr;  // most recently used
  Entry* lru_tail_ = nullptr;
};

}  // namespace qz::model
