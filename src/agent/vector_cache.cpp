/*
 * Stores float vectors by text, linking each entry into two structures at once: a bucket chain
 * that finds it and a recency list that picks what to evict. Both lookups go through hit_locked,
 * which counts the result and refreshes recency; put searches the same chains but leaves the hit
 * and miss counters alone. Code that adds or removes an entry must keep both structures and size_
 * in step. The public operations lock mu_, and the helpers rely on that.
 */
#include "agent/vector_cache.hpp"

#include <memory>

#include "core/clock.hpp"
#include "core/hash.hpp"

namespace qz::model {

VectorCache::VectorCache(size_t buckets, size_t capacity)
    : buckets_(buckets, nullptr), capacity_(capacity) {}

VectorCache::~VectorCache() { clear_locked(); }

size_t VectorCache::bucket_of(std::string_view text) const {
  // The table must have at least one bucket, or this divides by zero.
  return djb2(text, Djb2Bytes::kSigned) % buckets_.size();
}

VectorCache::Entry* VectorCache::find_locked(std::string_view text, size_t bucket) const {
  // Different texts can share a chain, so the full key is compared.
  for (Entry* e = buckets_[bucket]; e != nullptr; e = e->next)
    if (e->key == text) return e;
  return nullptr;
}

void VectorCache::unlink_lru(Entry* e) {
  (e->prev_lru ? e->prev_lru->next_lru : lru_head_) = e->next_lru;
  (e->next_lru ? e->next_lru->prev_lru : lru_tail_) = e->prev_lru;
  e->prev_lru = e->next_lru = nullptr;
}

// Expects an entry that is in no list. The first entry becomes both head and tail.
void VectorCache::push_front_lru(Entry* e) {
  e->prev_lru = nullptr;
  e->next_lru = lru_head_;
  if (lru_head_ != nullptr) lru_head_->prev_lru = e;
  lru_head_ = e;
  if (lru_tail_ == nullptr) lru_tail_ = e;
}

VectorCache::Entry* VectorCache::hit_locked(std::string_view text) {
  Entry* e = find_locked(text, bucket_of(text));
  if (e == nullptr) {
    ++misses_;
    return nullptr;
  }
  unlink_lru(e);
  push_front_lru(e);
  ++e->access_count;
  ++hits_;
  return e;
}

const float* VectorCache::get(std::string_view text, size_t* dim) {
  std::lock_guard lock(mu_);
  Entry* e = hit_locked(text);
  if (e == nullptr) return nullptr;
  *dim = e->embedding.size();
  return e->embedding.data();
}

bool VectorCache::get_copy(std::string_view text, std::vector<float>* out) {
  std::lock_guard lock(mu_);
  Entry* e = hit_locked(text);
  if (e == nullptr) return false;
  *out = e->embedding;
  return true;
}

void VectorCache::evict_tail_locked() {
  Entry* victim = lru_tail_;
  if (victim == nullptr) return;
  unlink_lru(victim);
  // Walks the links rather than the entries, so removing the chain's head needs no special case.
  // The key is read before the delete.
  Entry** link = &buckets_[bucket_of(victim->key)];
  while (*link != victim) link = &(*link)->next;
  *link = victim->next;
  delete victim;
  --size_;
}

void VectorCache::put(std::string_view text, const float* data, size_t dim) {
  std::lock_guard lock(mu_);
  const size_t b = bucket_of(text);
  if (Entry* e = find_locked(text, b)) {
    if (e->embedding.size() != dim) {
      std::vector<float> fresh(data, data + dim);  // allocated before the old one goes
      e->embedding.swap(fresh);
    } else {
      std::copy(data, data + dim, e->embedding.begin());
    }
    unlink_lru(e);
    push_front_lru(e);
    ++e->access_count;
    return;
  }
  // Evicting before the insert keeps size_ within the capacity: with capacity 2 and two entries,
  // the older goes and the new one makes two again.
  if (capacity_ != 0 && size_ >= capacity_) evict_tail_locked();
  auto e = std::make_unique<Entry>();
  e->key.assign(text);
  e->embedding.assign(data, data + dim);
  e->timestamp = qz::wall_time_now();
  // Everything that allocates is done by now; an earlier throw frees the entry before any link
  // points to it.
  Entry* raw = e.release();
  raw->next = buckets_[b];
  buckets_[b] = raw;
  push_front_lru(raw);
  ++size_;
}

void VectorCache::clear_locked() {
  // The chains alone reach every entry, so the recency pointers can simply be reset afterwards.
  for (Entry*& head : buckets_) {
    while (head != nullptr) {
      Entry* next = head->next;
      delete head;
      head = next;
    }
  }
  lru_head_ = lru_tail_ = nullptr;
  size_ = 0;
}

void VectorCache::clear(bool reset_counters) {
  std::lock_guard lock(mu_);
  clear_locked();
  if (reset_counters) hits_ = misses_ = 0;
}

void VectorCache::stats(size_t* size, uint64_t* hits, uint64_t* misses) const {
  std::lock_guard lock(mu_);
  if (size != nullptr) *size = size_;
  if (hits != nullptr) *hits = hits_;
  if (misses != nullptr) *misses = misses_;
}

}  // namespace qz::model
