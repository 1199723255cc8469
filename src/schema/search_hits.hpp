// The hit slots of a search, owned: zeroed records the search fills, whose vector copies are
// released with the slots however the caller leaves, unless handed on with take().
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "core/types.h"
#include "schema/vector.h"

namespace qz {

class SearchHits {
 public:
  SearchHits() = default;
  // `slots` zeroed slots. Throws std::bad_alloc.
  explicit SearchHits(size_t slots) : r_(slots) {}
  SearchHits(const SearchHits&) = delete;
  SearchHits& operator=(const SearchHits&) = delete;
  SearchHits(SearchHits&& o) noexcept : r_(std::exchange(o.r_, {})), n_(std::exchange(o.n_, 0)) {}
  SearchHits& operator=(SearchHits&& o) noexcept {
    if (this != &o) {
      release();
      r_ = std::exchange(o.r_, {});
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~SearchHits() { release(); }

  // Releases the copies the slots hold, then `slots` zeroed slots in the same buffer when it has
  // the room. Throws std::bad_alloc, and then holds no slots.
  void assign(size_t slots) {
    clear();
    r_.resize(slots);
  }
  // Releases every copy and drops the slots; the buffer stays for the next assign.
  void clear() noexcept {
    release();
    r_.clear();
    n_ = 0;
  }

  QZ_SearchResult* data() noexcept { return r_.data(); }
  size_t slots() const noexcept { return r_.size(); }
  bool empty() const noexcept { return r_.empty(); }
  size_t capacity() const noexcept { return r_.capacity(); }

  // Records the answer of the search into the slots: min(n, slots()) hits, none when it failed
  // (n < 0).
  void found(int n) noexcept { n_ = n < 0 ? 0 : std::min(static_cast<size_t>(n), r_.size()); }
  // The hits recorded by found(), the first of the slots.
  size_t size() const noexcept { return n_; }

  // Slot i (i < slots()).
  QZ_SearchResult& operator[](size_t i) noexcept { return r_[i]; }
  const QZ_SearchResult& operator[](size_t i) const noexcept { return r_[i]; }

  // Slot i's record, whose vector copy now belongs to the caller: the slot keeps none.
  QZ_SearchResult take(size_t i) noexcept {
    const QZ_SearchResult hit = r_[i];
    r_[i].vector = nullptr;
    return hit;
  }

 private:
  void release() noexcept { qz_search_results_free(r_.data(), r_.size()); }

  std::vector<QZ_SearchResult> r_;
  size_t n_ = 0;
};

}  // namespace qz
