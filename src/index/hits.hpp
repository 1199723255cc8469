// Shared pieces of the exhaustive and tree searches: the rule for which scores count, the
// key/value filter, a bounded top-k heap with a total order on ties, and hit copies.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/types.h"

namespace qz::index_detail {

// A score the search may keep. NaN never is: it compares false both ways, so one such row could
// otherwise sit at the boundary of a result and block every later candidate. A negative score is
// how distance() reports a failed comparison, except under dot product, where it is a valid
// (negated inner product) value.
inline bool usable_score(float d, QZ_DistanceType type) noexcept {
  if (std::isnan(d)) return false;
  return !(d < 0.0f) || type == QZ_DISTANCE_DOT_PRODUCT;
}

inline bool filter_active(const char* key, const char* value) noexcept { return key && value; }

// True when one pair of the list equals both key and value, byte for byte.
inline bool metadata_matches(const QZ_Metadata* list, const char* key, const char* value) noexcept {
  for (const QZ_Metadata* m = list; m; m = m->next)
    if (m->key && m->value && std::strcmp(m->key, key) == 0 && std::strcmp(m->value, value) == 0)
      return true;
  return false;
}

// The k best candidates by (distance, tie), smallest first; `tie` orders equal distances (scan
// position or row number), so which of several equal candidates stays at the boundary is fixed.
// Storage is reserved once; offering a candidate never allocates.
class TopK {
 public:
  struct Item {
    float dist;
    uint64_t tie;
    size_t id;
  };

  // `capacity` is k; `reserve_hint` bounds the memory taken up front (the candidates available).
  TopK(size_t capacity, size_t reserve_hint) : cap_(capacity) {
    heap_.reserve(capacity < reserve_hint ? capacity : reserve_hint);
  }

  size_t size() const noexcept { return heap_.size(); }
  bool full() const noexcept { return heap_.size() >= cap_; }
  // Distance of the worst item held; only meaningful when full().
  float worst() const noexcept { return heap_.front().dist; }

  // Would (d, tie) enter? Lets callers skip work for candidates that cannot.
  bool admits(float d, uint64_t tie) const noexcept {
    return !full() || less({d, tie, 0}, heap_.front());
  }

  void offer(float d, uint64_t tie, size_t id) {
    Item it{d, tie, id};
    if (!full()) {
      heap_.push_back(it);  // within the reserved room unless capacity exceeded the hint
      sift_up(heap_.size() - 1);
    } else if (less(it, heap_.front())) {
      heap_.front() = it;
      sift_down(0);
    }
  }

  // Leaves the items in ascending (distance, tie) order and returns them.
  std::vector<Item>& sorted() {
    // Heap sort in place: repeatedly move the largest to the end.
    for (size_t n = heap_.size(); n > 1; --n) {
      std::swap(heap_[0], heap_[n - 1]);
      sift_down_n(0, n - 1);
    }
    return heap_;
  }

 private:
  static bool less(const Item& a, const Item& b) noexcept {
    return a.dist < b.dist || (a.dist == b.dist && a.tie < b.tie);
  }
  void sift_up(size_t i) noexcept {
    while (i > 0) {
      size_t p = (i - 1) / 2;
      if (!less(heap_[p], heap_[i])) break;
      std::swap(heap_[p], heap_[i]);
      i = p;
    }
  }
  void sift_down(size_t i) noexcept { sift_down_n(i, heap_.size()); }
  void sift_down_n(size_t i, size_t n) noexcept {
    for (;;) {
      size_t l = 2 * i + 1, r = l + 1, big = i;
      if (l < n && less(heap_[big], heap_[l])) big = l;
      if (r < n && less(heap_[big], heap_[r])) big = r;
      if (big == i) return;
      std::swap(heap_[i], heap_[big]);
      i = big;
    }
  }

  size_t cap_;
  std::vector<Item> heap_;
};

// A caller-owned copy of a row: its floats and its metadata list in the same order, null keys and
// values kept as null. Null when any allocation fails (nothing is left allocated).
QZ_Vector* copy_row_keep_order(size_t dim, const float* data, const QZ_Metadata* list) noexcept;

// A caller-owned copy of a row: its floats, then each pair with both key and value present set
// with vector_set_metadata in list order. Null when any allocation fails.
QZ_Vector* copy_row_set_pairs(size_t dim, const float* data, const QZ_Metadata* list) noexcept;

// Fills one hit record (vector copy made by the caller).
inline void fill_hit(QZ_SearchResult& r, QZ_Vector* v, float d, size_t id) noexcept {
  r.vector = v;
  r.sparse_vector = nullptr;
  r.is_sparse = 0;
  r.distance = d;
  r.id = id;
}

// Candidates scored per batch: large enough to keep the SIMD lanes busy, small enough for the stack.
inline constexpr size_t kScoreBatch = 256;

}  // namespace qz::index_detail
