// The property graph's tables, shared by the store and the walks. Every member function of
// QZ_GraphDB expects the caller to hold the graph's lock (shared for the const ones).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <shared_mutex>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <utility>
#include <vector>

#include "features/property_graph.h"

namespace qz::pg {

// An id counter at this value has no id left to hand out.
inline constexpr uint64_t kIdsSpent = UINT64_MAX;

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

  // Calls f(id, value) for every entry, in slot order.
  template <class F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_)
      if (s.used) f(s.key, s.val);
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

// Id to record for the graph's own records. Ids handed out by the graph come in order, so an
// array over [0, bound) holds them with one pointer each and appends as they grow; ids beyond
// the bound (a loaded file may use any) go to a table. The array grows only over ids near its
// end and to at most 16 slots per record (plus 1024), so sparse ids cannot blow it up; when it
// grows over ids that the table holds, those move into it. A plain structure: no lock.
template <class T>
class RecordIndex {
 public:
  RecordIndex() = default;
  RecordIndex(const RecordIndex&) = delete;
  RecordIndex& operator=(const RecordIndex&) = delete;
  ~RecordIndex() { std::free(dense_); }

  bool init() noexcept { return rest_.init(16); }
  size_t size() const noexcept { return count_; }

  T* find(uint64_t id) const noexcept {
    if (id < dense_size_) return dense_[static_cast<size_t>(id)];
    if (rest_.size() == 0) return nullptr;
    T* const* p = rest_.find(id);
    return p ? *p : nullptr;
  }
  [[gnu::always_inline]] void prefetch(uint64_t id) const noexcept {
    if (id < dense_size_) {
      __builtin_prefetch(&dense_[static_cast<size_t>(id)]);
    } else {
      rest_.prefetch(id);
    }
  }

  // Room for `id`, which must not be in the index, so that insert(id, ...) cannot fail; false
  // when out of memory (the index is then unchanged but for spare room).
  bool reserve(uint64_t id) noexcept {
    if (id < dense_size_) return true;
    const uint64_t limit = saturating_mul(count_ + 1, 16) + 1024;
    const uint64_t near = saturating_mul(dense_size_, 2) + 1024;
    if (id < limit && id <= near && grow(static_cast<size_t>(id) + 1, limit)) return true;
    return rest_.reserve_one();
  }
  // Adds a record under an id that reserve(id) made room for.
  void insert(uint64_t id, T* v) noexcept {
    if (id < dense_size_) {
      dense_[static_cast<size_t>(id)] = v;
    } else {
      rest_.insert(id, v);
      rest_min_ = std::min(rest_min_, id);
    }
    ++count_;
  }
  void erase(uint64_t id) noexcept {
    if (id < dense_size_) {
      if (!dense_[static_cast<size_t>(id)]) return;
      dense_[static_cast<size_t>(id)] = nullptr;
    } else if (!rest_.erase(id)) {
      return;
    }
    --count_;
  }

 private:
  static uint64_t saturating_mul(uint64_t a, uint64_t b) noexcept {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) || r > UINT64_MAX - 1024 ? UINT64_MAX - 1024 : r;
  }

  // Extends the array over at least [0, need), at least doubling its capacity so that appends
  // and the ids moved over from the table cost O(n log n) in all; false when out of memory
  // (nothing changed). realloc lets a large array grow in place, without copying it.
  bool grow(size_t need, uint64_t limit) noexcept {
    const bool takes_from_rest = rest_.size() != 0 && rest_min_ < need;
    if (need > dense_cap_ || takes_from_rest) {
      const size_t cap = static_cast<size_t>(
          std::max<uint64_t>(need, std::min<uint64_t>(saturating_mul(dense_cap_, 2), limit)));
      if (cap > SIZE_MAX / sizeof(T*)) return false;
      if (cap > dense_cap_) {
        auto* grown = static_cast<T**>(std::realloc(dense_, cap * sizeof(T*)));
        if (!grown) return false;
        dense_ = grown;
        dense_cap_ = cap;
      }
      // Taking ids over from the table, the array covers its whole capacity at once, so that
      // each id moves once per doubling.
      if (takes_from_rest) need = dense_cap_;
    }
    std::vector<uint64_t> moved;
    const bool adopt = rest_.size() != 0 && rest_min_ < need;
    if (adopt) {
      try {
        moved.reserve(rest_.size());
      } catch (const std::bad_alloc&) {
        return false;
      }
    }
    std::fill(dense_ + dense_size_, dense_ + need, nullptr);
    dense_size_ = need;
    if (adopt) take_from_rest(moved);
    return true;
  }

  // Moves the table's ids below the array's end into the array; `moved` has room for them all.
  void take_from_rest(std::vector<uint64_t>& moved) noexcept {
    uint64_t least = UINT64_MAX;
    rest_.for_each([&](uint64_t id, T* v) noexcept {
      if (id < dense_size_) {
        dense_[static_cast<size_t>(id)] = v;
        moved.push_back(id);
      } else {
        least = std::min(least, id);
      }
    });
    for (uint64_t id : moved) rest_.erase(id);
    rest_min_ = least;
  }

  T** dense_ = nullptr;
  size_t dense_size_ = 0, dense_cap_ = 0;
  IdTable<T*> rest_;
  uint64_t rest_min_ = UINT64_MAX;
  size_t count_ = 0;
};

// Chain nodes of the two tables; doubly linked so that a removal needs no chain walk. A label
// that fits lives in the record itself.
inline constexpr size_t kInlineLabel = 16;

// Laid out so that the fields an edge's add touches at each end (the arrays, their counts and
// capacities, the weights) share one cache line: `node` starts 32 bytes into a 64-byte-aligned
// record, which puts out_edges .. in_cap and out_weights in its second line.
struct alignas(64) NodeEntry {
  NodeEntry* next = nullptr;
  NodeEntry* prev = nullptr;
  char label_buf[kInlineLabel] = {};
  QZ_GraphNode node{};
  // The weight of each out-array entry's edge, kept in step with the array (same capacity, same
  // swaps), so that weighted walks need no trip to the edge table. Edge weights never change.
  // It points into the out-array's own block, just past its capacity of entries.
  float* out_weights = nullptr;
};
static_assert(offsetof(NodeEntry, node) + offsetof(QZ_GraphNode, out_edges) == 64);
static_assert(offsetof(NodeEntry, out_weights) + sizeof(float*) <= 128);

struct EdgeEntry {
  QZ_GraphEdge edge{};
  EdgeEntry* next = nullptr;
  EdgeEntry* prev = nullptr;
  char label_buf[kInlineLabel] = {};
};

// Records carved from chunks the graph owns, so that an add costs no allocation of its own and
// destroying a graph frees chunks rather than each record; removed records are kept on a free
// list (through `next`) for later adds. A record is constructed when taken, so that its memory
// is written once, while it is being filled. Addresses never move. A plain structure: no lock.
template <class T>
class RecordPool {
 public:
  RecordPool() = default;
  RecordPool(const RecordPool&) = delete;
  RecordPool& operator=(const RecordPool&) = delete;
  ~RecordPool() {
    static_assert(std::is_trivially_destructible_v<T>);
    for (T* c : chunks_) ::operator delete (c, std::align_val_t{alignof(T)});
  }

  // A fresh record, or null when out of memory.
  T* take() noexcept {
    if (free_) {
      T* r = free_;
      free_ = r->next;
      r->next = nullptr;
      return r;
    }
    if (used_ == chunk_size_) {
      const size_t size = chunk_size_of(chunks_.size());
      try {
        chunks_.reserve(chunks_.size() + 1);
      } catch (const std::bad_alloc&) {
        return nullptr;
      }
      void* chunk = ::operator new (size * sizeof(T), std::align_val_t{alignof(T)}, std::nothrow);
      if (!chunk) return nullptr;
      chunks_.push_back(static_cast<T*>(chunk));
      chunk_size_ = size;
      used_ = 0;
    }
    T* r = chunks_.back() + used_++;
    // Records are handed out in address order: start fetching the lines of one a few ahead,
    // which a later add writes (the stores would otherwise each wait for their line).
    if (used_ + 4 <= chunk_size_) {
      __builtin_prefetch(r + 4, 1);
      __builtin_prefetch(reinterpret_cast<const char*>(r + 4) + 64, 1);
    }
    return clear(r);
  }
  // Returns a record whose own allocations were released.
  void give(T* r) noexcept {
    clear(r);
    r->next = free_;
    free_ = r;
  }
  // Calls f(T&) for every record ever handed out, those given back included (they hold only
  // their defaults and the free-list link), in chunk order.
  template <class F>
  void for_each(F&& f) {
    for (size_t c = 0; c < chunks_.size(); ++c) {
      const size_t n = c + 1 == chunks_.size() ? used_ : chunk_size_of(c);
      for (size_t i = 0; i < n; ++i) f(chunks_[c][i]);
    }
  }

 private:
  // Small first, so that a small graph stays small; then about 64 KiB, so that chunks come
  // from the allocator's heap rather than mappings of their own.
  // All fields zero, as the records' own initialisers leave them: written with plain stores
  // (value-initialising the record becomes a slow string instruction for so few bytes).
  static T* clear(T* r) noexcept {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) % 8 == 0 && sizeof(T) >= 16);
#if defined(__SSE2__)
    char* c = reinterpret_cast<char*>(r);
    const __m128i zero = _mm_setzero_si128();
    for (size_t i = 0; i + 16 <= sizeof(T); i += 16)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(c + i), zero);
    if (sizeof(T) % 16 != 0) _mm_storeu_si128(reinterpret_cast<__m128i*>(c + sizeof(T) - 16), zero);
#else
    std::memset(static_cast<void*>(r), 0, sizeof(T));
#endif
    return r;
  }
  static size_t chunk_size_of(size_t c) noexcept {
    const size_t most = std::max<size_t>(1, 65536 / sizeof(T));
    return std::min(size_t{16} << std::min<size_t>(c, 16), most);
  }

  std::vector<T*> chunks_;
  size_t chunk_size_ = 0, used_ = 0;
  T* free_ = nullptr;
};

// The chain of an id: djb2 over the id's eight bytes from the lowest, on 64 bits, modulo the
// bucket count. It decides table order, which listings, saves and analytics expose.
uint64_t hash_u64(uint64_t id, size_t bucket_count) noexcept;

}  // namespace qz::pg

struct QZ_GraphDB {
  std::vector<qz::pg::NodeEntry*> node_buckets;
  size_t node_count = 0;
  // The next id to hand out, above every id held; it stops at kIdsSpent, which is never handed
  // out (a loaded graph may hold it), so a counter that would wrap refuses adds instead.
  uint64_t next_node_id = 1;
  std::vector<qz::pg::EdgeEntry*> edge_buckets;
  size_t edge_count = 0;
  uint64_t next_edge_id = 1;  // as next_node_id
  int enforce_referential_integrity = 1;
  mutable std::shared_mutex rwlock;
  // Lookups by id go through these rather than the chains, whose order they do not change.
  qz::pg::RecordIndex<qz::pg::NodeEntry> node_index;
  qz::pg::RecordIndex<qz::pg::EdgeEntry> edge_index;
  qz::pg::RecordPool<qz::pg::NodeEntry> node_pool;
  qz::pg::RecordPool<qz::pg::EdgeEntry> edge_pool;

  QZ_GraphDB(size_t node_buckets, size_t edge_buckets, int integrity);
  ~QZ_GraphDB();
  QZ_GraphDB(const QZ_GraphDB&) = delete;
  QZ_GraphDB& operator=(const QZ_GraphDB&) = delete;

  const qz::pg::NodeEntry* find_entry(uint64_t id) const noexcept { return node_index.find(id); }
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
    const qz::pg::EdgeEntry* e = edge_index.find(id);
    return e ? &e->edge : nullptr;
  }
  QZ_GraphEdge* find_edge(uint64_t id) noexcept {
    return const_cast<QZ_GraphEdge*>(std::as_const(*this).find_edge(id));
  }

  // Link a complete record at the head of its chain and into the index; false (nothing linked)
  // when the index cannot grow.
  bool link_node(qz::pg::NodeEntry* n) noexcept;
  bool link_edge(qz::pg::EdgeEntry* e) noexcept;
  // Appends the edge to the out-array of its source `s` and the in-array of its target `t`
  // (the records of its ends, null for an end that is no node); an array that cannot grow
  // misses the entry.
  void attach_edge(const QZ_GraphEdge& e, qz::pg::NodeEntry* s, qz::pg::NodeEntry* t) noexcept;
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
