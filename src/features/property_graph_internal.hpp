// The property graph's tables, shared by the store and the walks. Every member function of
// QZ_GraphDB expects the caller to hold the graph's lock (shared for the const ones).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "features/property_graph.h"

namespace qz::pg {

// Open addressing with linear probing from a multiplicative hash of the id (the top bits of
// id * 2^64/phi over a power-of-two capacity, so no division and no clustering of ids that share
// their low bits). Before an insertion that would take the load past 0.7 the table doubles; when
// that allocation fails the insertion does not happen. Any id, 0 included, is a valid key. A
// plain structure: no lock.
template <class V>
class IdTable {
 public:
  struct Slot {
    uint64_t key;
    V val;
    bool used;
  };

  // Room for at least `capacity` slots (rounded up to a power of two); false when it cannot be
  // allocated.
  bool init(size_t capacity) noexcept {
    size_t cap = 16;
    while (cap < capacity) {
      if (cap > SIZE_MAX / 2) return false;
      cap *= 2;
    }
    return rebuild(cap);
  }
  size_t size() const noexcept { return count_; }
  size_t capacity() const noexcept { return slots_.size(); }

  // Makes room for one more entry; false when the table cannot grow.
  bool reserve_one() noexcept {
    if (slots_.empty()) return init(16);
    if ((count_ + 1) * 10 <= slots_.size() * 7) return true;
    if (slots_.size() > SIZE_MAX / 2) return false;
    return rebuild(slots_.size() * 2);
  }

  // 1 when added, 0 when the id was there already (its value untouched), -1 when there was no
  // room. `at` receives the entry's value slot (for 1 and 0).
  int insert(uint64_t id, const V& v, V** at = nullptr) noexcept {
    if (V* p = find(id)) {
      if (at) *at = p;
      return 0;
    }
    if (!reserve_one()) return -1;
    size_t i = home(id);
    while (slots_[i].used) i = next(i);
    slots_[i] = Slot{id, v, true};
    ++count_;
    if (at) *at = &slots_[i].val;
    return 1;
  }

  V* find(uint64_t id) noexcept { return const_cast<V*>(std::as_const(*this).find(id)); }
  const V* find(uint64_t id) const noexcept {
    if (slots_.empty()) return nullptr;
    for (size_t i = home(id); slots_[i].used; i = next(i))
      if (slots_[i].key == id) return &slots_[i].val;
    return nullptr;
  }
  bool contains(uint64_t id) const noexcept { return find(id) != nullptr; }
  // Always inlined: GCC takes an out-of-line function that only prefetches for a pure one and
  // drops its calls.
  [[gnu::always_inline]] void prefetch(uint64_t id) const noexcept {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home(id)]);
  }

  // Removes the id, shifting back the entries of its probe run so no tombstone is needed.
  bool erase(uint64_t id) noexcept {
    if (slots_.empty()) return false;
    size_t i = home(id);
    while (slots_[i].used && slots_[i].key != id) i = next(i);
    if (!slots_[i].used) return false;
    for (size_t j = next(i);; j = next(j)) {
      if (!slots_[j].used) break;
      const size_t h = home(slots_[j].key);
      // The entry at j may fill the hole at i unless its home lies cyclically in (i, j].
      const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i].used = false;
    --count_;
    return true;
  }

 private:
  size_t home(uint64_t id) const noexcept {
    return static_cast<size_t>((id * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  size_t next(size_t i) const noexcept { return (i + 1) & (slots_.size() - 1); }

  bool rebuild(size_t capacity) noexcept {
    std::vector<Slot> fresh;
    try {
      fresh.assign(capacity, Slot{0, V{}, false});
    } catch (const std::bad_alloc&) {
      return false;
    }
    fresh.swap(slots_);
    shift_ = 64;
    for (size_t c = capacity; c > 1; c >>= 1) --shift_;
    count_ = 0;
    for (const Slot& s : fresh) {
      if (!s.used) continue;
      size_t i = home(s.key);
      while (slots_[i].used) i = next(i);
      slots_[i] = s;
      ++count_;
    }
    return true;
  }

  std::vector<Slot> slots_;
  size_t count_ = 0;
  unsigned shift_ = 64;  // 64 - log2(capacity)
};

struct Empty {};
using IdSet = IdTable<Empty>;

// Chain nodes of the two tables; doubly linked so that a removal needs no chain walk.
struct NodeEntry {
  QZ_GraphNode node{};
  // The weight of each out-array entry's edge, kept in step with the array (same capacity, same
  // swaps), so that weighted walks need no trip to the edge table. Edge weights never change.
  float* out_weights = nullptr;
  NodeEntry* next = nullptr;
  NodeEntry* prev = nullptr;
};

struct EdgeEntry {
  QZ_GraphEdge edge{};
  EdgeEntry* next = nullptr;
  EdgeEntry* prev = nullptr;
};

// The chain of an id: djb2 over the id's eight bytes from the lowest, on 64 bits, modulo the
// bucket count. It decides table order, which listings, saves and analytics expose.
uint64_t hash_u64(uint64_t id, size_t bucket_count) noexcept;

}  // namespace qz::pg

struct QZ_GraphDB {
  std::vector<qz::pg::NodeEntry*> node_buckets;
  size_t node_count = 0;
  uint64_t next_node_id = 1;
  std::vector<qz::pg::EdgeEntry*> edge_buckets;
  size_t edge_count = 0;
  uint64_t next_edge_id = 1;
  int enforce_referential_integrity = 1;
  mutable std::shared_mutex rwlock;
  // Lookups by id go through these rather than the chains, whose order they do not change.
  qz::pg::IdTable<qz::pg::NodeEntry*> node_index;
  qz::pg::IdTable<qz::pg::EdgeEntry*> edge_index;

  QZ_GraphDB(size_t node_buckets, size_t edge_buckets, int integrity);
  ~QZ_GraphDB();
  QZ_GraphDB(const QZ_GraphDB&) = delete;
  QZ_GraphDB& operator=(const QZ_GraphDB&) = delete;

  const qz::pg::NodeEntry* find_entry(uint64_t id) const noexcept {
    const auto* e = node_index.find(id);
    return e ? *e : nullptr;
  }
  qz::pg::NodeEntry* find_entry(uint64_t id) noexcept {
    return const_cast<qz::pg::NodeEntry*>(std::as_const(*this).find_entry(id));
  }
  // Starts loading what a lookup of `id` will touch: the index slot when `stage` is 0, the node
  // record at 1 (the slot should be cached by then), its arrays at 2.
  [[gnu::always_inline]] void prefetch_node(uint64_t id, int stage) const noexcept {
    if (stage == 0) {
      node_index.prefetch(id);
      return;
    }
    const qz::pg::NodeEntry* e = find_entry(id);
    if (!e) return;
    if (stage == 1) {
      __builtin_prefetch(e);
      __builtin_prefetch(reinterpret_cast<const char*>(e) + 64);
    } else {
      __builtin_prefetch(e->node.out_edges);
      __builtin_prefetch(e->node.in_edges);
    }
  }
  const QZ_GraphNode* find_node(uint64_t id) const noexcept {
    const qz::pg::NodeEntry* e = find_entry(id);
    return e ? &e->node : nullptr;
  }
  QZ_GraphNode* find_node(uint64_t id) noexcept {
    return const_cast<QZ_GraphNode*>(std::as_const(*this).find_node(id));
  }
  const QZ_GraphEdge* find_edge(uint64_t id) const noexcept {
    const auto* e = edge_index.find(id);
    return e ? &(*e)->edge : nullptr;
  }
  QZ_GraphEdge* find_edge(uint64_t id) noexcept {
    return const_cast<QZ_GraphEdge*>(std::as_const(*this).find_edge(id));
  }

  // Link a complete record at the head of its chain and into the index; false (nothing linked)
  // when the index cannot grow.
  bool link_node(qz::pg::NodeEntry* n) noexcept;
  bool link_edge(qz::pg::EdgeEntry* e) noexcept;
  // Appends the edge to the out-array of its source and the in-array of its target where those
  // are nodes; an array that cannot grow misses the entry.
  void attach_edge(const QZ_GraphEdge& e) noexcept;
  int remove_edge_internal(uint64_t edge_id) noexcept;
  int remove_node_internal(uint64_t node_id) noexcept;

  // Calls f(const QZ_GraphNode&) for every node in table order: slot by slot, each chain from
  // its head.
  template <class F>
  void for_each_node(F&& f) const {
    for (const qz::pg::NodeEntry* head : node_buckets)
      for (const qz::pg::NodeEntry* n = head; n; n = n->next) f(n->node);
  }
  template <class F>
  void for_each_edge(F&& f) const {
    for (const qz::pg::EdgeEntry* head : edge_buckets)
      for (const qz::pg::EdgeEntry* e = head; e; e = e->next) f(e->edge);
  }
};
