// The bounded top-k: the k best of the items offered one by one, under one order, in a binary
// heap whose root is the worst item kept. The one implementation behind every "keep the k best"
// of the library (exhaustive and tree searches, the IVF and PQ candidate and probe heaps, the
// multi-vector, late-interaction, learned-sparse, named-vector and embedded searches, SQL's ORDER
// BY with LIMIT). Where those differ (larger or smaller better, ties, NaN, equals at the
// boundary) the difference is a named rule of ByScore, so each keeps its exact order.
//
// The heap steps are fixed, because for an order with unbroken ties (equal scores and no tie
// key) they decide which equal items stay and in which order they come out:
//   offer, not full: append, then sift up while the parent comes strictly before the item;
//   offer, full:     replace the root only when the item displaces it, then sift down: at each
//                    step the child that the node (or the left child) strictly comes before
//                    moves up, the left child tested first;
//   pop_worst:       take the root, move the last item to the root, sift down;
//   sorted:          pop_worst repeatedly into the freed tail, so the items end best first.
// One caller (full-text ranked search) fixed its ties under the standard library's steps
// instead, which Steps::kPopPush names: a full heap takes a candidate as std::pop_heap (the
// root's hole sinks to a leaf along the child the other does not come before, the right one
// tested first, and the last item rises from there) then std::push_heap of the candidate.
// With a strict total order (a tie key, NaN ranked) none of this shows: the kept set and the
// sorted output are then unique.
//
// Storage is reserved once; offering never allocates while the reservation holds. Nothing here
// locks or knows an index type.
#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace qz::topk {

// Which scores are better.
enum class Better : uint8_t { kSmaller, kLarger };

// Where a NaN score ranks.
enum class Nan : uint8_t {
  // After every number, whichever scores are better; NaNs are equal to each other, so the tie
  // key orders them. The library's rule for scores that may be NaN.
  kLast,
  // As the float comparisons have it: false both ways against anything, so a NaN stays where
  // the heap steps leave it and, at the root, refuses every later candidate. For the heaps
  // whose order is fixed as plain comparisons on the score (the IVF, PQ and exhaustive
  // searches; most of their callers drop NaN before offering).
  kCompared,
};

// Whether a candidate equal to the worst kept item enters a full heap.
enum class Boundary : uint8_t {
  // When it comes before the worst in the whole order, the tie key included.
  kOrder,
  // Only when its score alone is better: an equal score never displaces the worst, so of equals
  // at the boundary the one offered first stays, whatever their tie keys. The kept items still
  // leave in the whole order.
  kStrictScore,
};

// How a full heap takes in a candidate (see the top of the file).
enum class Steps : uint8_t { kSiftDown, kPopPush };

// No tie key: equal scores are unordered.
inline constexpr std::nullptr_t kNoTie = nullptr;

// Orders items of type T by the float member `Score` under rules B and N, then (unless Tie is
// kNoTie) by the member `Tie`, lower first. operator()(a, b): a is better than b.
template <class T, auto Score, Better B, Nan N, auto Tie = kNoTie, Boundary D = Boundary::kOrder>
struct ByScore {
  // Score x is strictly better than score y.
  static bool score_before(float x, float y) noexcept {
    if constexpr (B == Better::kSmaller) {
      if (x < y) return true;
      if (y < x) return false;
    } else {
      if (x > y) return true;
      if (y > x) return false;
    }
    if constexpr (N == Nan::kLast) {
      if (!(x == y)) return std::isnan(y) && !std::isnan(x);  // unordered: one or both NaN
    }
    return false;
  }

  bool operator()(const T& a, const T& b) const noexcept {
    const float x = a.*Score, y = b.*Score;
    if (score_before(x, y)) return true;
    if constexpr (std::is_same_v<decltype(Tie), std::nullptr_t>) {
      return false;
    } else {
      if (score_before(y, x)) return false;
      // Equal scores, or (kLast) two NaNs; a NaN as compared ties nothing.
      if constexpr (N == Nan::kCompared) {
        if (!(x == y)) return false;
      }
      return a.*Tie < b.*Tie;
    }
  }

  bool displaces(const T& candidate, const T& worst) const noexcept {
    if constexpr (D == Boundary::kStrictScore) {
      return score_before(candidate.*Score, worst.*Score);
    } else {
      return (*this)(candidate, worst);
    }
  }
};

// An order may say when a candidate displaces the worst item; without that, when it comes
// before it.
template <class Order, class T>
concept HasBoundary = requires(const Order& o, const T& a) {
  { o.displaces(a, a) } -> std::convertible_to<bool>;
};

// The k best items under Order, a callable before(a, b) that is a strict order on T (a strict
// weak order is enough when equal items may leave in any order the steps give).
template <class T, class Order, Steps S = Steps::kSiftDown>
class TopK {
 public:
  using Item = T;

  // `capacity` is k (0 keeps nothing); `reserve_hint` bounds the memory taken up front, at
  // most what can be offered.
  explicit TopK(size_t capacity, size_t reserve_hint = SIZE_MAX, Order order = Order{})
      : cap_(capacity), order_(std::move(order)) {
    heap_.reserve(capacity < reserve_hint ? capacity : reserve_hint);
  }

  size_t size() const noexcept { return heap_.size(); }
  bool empty() const noexcept { return heap_.empty(); }
  bool full() const noexcept { return heap_.size() >= cap_; }
  // The worst item kept; only when not empty.
  const T& worst() const noexcept { return heap_.front(); }
  // The items kept, in heap order.
  const std::vector<T>& items() const noexcept { return heap_; }

  // Would offer(it) keep it? Lets callers skip the work for a candidate that cannot enter.
  bool admits(const T& it) const noexcept {
    return heap_.size() < cap_ || (cap_ != 0 && displaces(it, heap_.front()));
  }

  void offer(const T& it) {
    if (heap_.size() < cap_) {
      heap_.push_back(it);  // within the reserved room unless the hint was below the need
      sift_up(heap_.size() - 1);
    } else if (cap_ != 0 && displaces(it, heap_.front())) {
      if constexpr (S == Steps::kPopPush) {
        pop_push(it);
      } else {
        heap_.front() = it;
        sift_down(0, heap_.size());
      }
    }
  }

  // Removes and returns the worst item; only when not empty.
  T pop_worst() noexcept {
    T top = std::move(heap_.front());
    if (heap_.size() > 1) heap_.front() = std::move(heap_.back());
    heap_.pop_back();
    if (!heap_.empty()) sift_down(0, heap_.size());
    return top;
  }

  // Empties the heap, keeping its reservation, for the next run of offers.
  void clear() noexcept { heap_.clear(); }

  // Leaves the items best first and returns them; offer nothing afterwards (until clear()).
  std::vector<T>& sorted() noexcept {
    for (size_t n = heap_.size(); n > 1; --n) {
      std::swap(heap_[0], heap_[n - 1]);
      sift_down(0, n - 1);
    }
    return heap_;
  }

 private:
  bool before(const T& a, const T& b) const noexcept { return order_(a, b); }
  bool displaces(const T& c, const T& w) const noexcept {
    if constexpr (HasBoundary<Order, T>) {
      return order_.displaces(c, w);
    } else {
      return order_(c, w);
    }
  }
  void sift_up(size_t i) noexcept {
    while (i > 0) {
      const size_t p = (i - 1) / 2;
      if (!before(heap_[p], heap_[i])) break;
      std::swap(heap_[p], heap_[i]);
      i = p;
    }
  }
  void sift_down(size_t i, size_t n) noexcept {
    for (;;) {
      const size_t l = 2 * i + 1, r = l + 1;
      size_t big = i;
      if (l < n && before(heap_[big], heap_[l])) big = l;
      if (r < n && before(heap_[big], heap_[r])) big = r;
      if (big == i) return;
      std::swap(heap_[i], heap_[big]);
      i = big;
    }
  }

  // std::pop_heap, the freed last slot given `it`, then std::push_heap.
  void pop_push(const T& it) noexcept {
    const size_t len = heap_.size() - 1;  // the heap the pop leaves
    T last = std::move(heap_[len]);
    size_t hole = 0, child = 0;
    while (len > 2 && child < (len - 1) / 2) {
      child = 2 * (child + 1);
      if (before(heap_[child], heap_[child - 1])) --child;
      heap_[hole] = std::move(heap_[child]);
      hole = child;
    }
    if ((len & 1) == 0 && len >= 2 && child == (len - 2) / 2) {
      child = 2 * (child + 1);
      heap_[hole] = std::move(heap_[child - 1]);
      hole = child - 1;
    }
    if (len > 0) rise(hole, std::move(last));
    rise(len, it);
  }
  // Moves parents down while they come before `v`, then puts v in the hole.
  void rise(size_t hole, T v) noexcept {
    while (hole > 0) {
      const size_t p = (hole - 1) / 2;
      if (!before(heap_[p], v)) break;
      heap_[hole] = std::move(heap_[p]);
      hole = p;
    }
    heap_[hole] = std::move(v);
  }

  size_t cap_;
  [[no_unique_address]] Order order_;
  std::vector<T> heap_;
};

}  // namespace qz::topk
