// A value-sorted array of (value, owner number) entries for the secondary indexes, with inserts
// batched: new entries wait in a pending list and are merged in one pass before the array is read,
// so a bulk load costs O(n log n) instead of moving every later entry per insert. The merged
// order is the one that inserting each entry at the lower bound of its value would give: values
// ascending, and among equal values the latest insert first.
//
// Plain structure without a lock; its owner decides when merge() may run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace qz {

template <class V>
struct SortedEntry {
  V value;
  size_t owner;
};

// `Less` orders two values (a strict weak order over every value that is ever inserted).
template <class V, class Less = std::less<V>>
class SortedBatch {
 public:
  using Entry = SortedEntry<V>;

  void insert(V value, size_t owner) { pending_.push_back(Entry{std::move(value), owner}); }

  // Puts the pending entries into place. Costs O(p log p + n) for p pending entries.
  void merge() {
    if (pending_.empty()) return;
    auto by_value = [](const Entry& a, const Entry& b) { return Less{}(a.value, b.value); };
    if (pending_.size() == 1) {
      // The common interleaved case: one insert between reads.
      auto at = std::lower_bound(sorted_.begin(), sorted_.end(), pending_.front(), by_value);
      sorted_.insert(at, std::move(pending_.front()));
      pending_.clear();
      return;
    }
    // Newest first among equal values: reverse, then a stable sort keeps that order for ties, and
    // std::merge takes ties from its first range (the newer entries) first.
    std::reverse(pending_.begin(), pending_.end());
    std::stable_sort(pending_.begin(), pending_.end(), by_value);
    std::vector<Entry> out;
    out.reserve(sorted_.size() + pending_.size());
    std::merge(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()),
               std::make_move_iterator(sorted_.begin()), std::make_move_iterator(sorted_.end()),
               std::back_inserter(out), by_value);
    sorted_.swap(out);
    pending_.clear();
  }

  // Removes every entry of `owner`, keeping the order of the rest; the number removed. Needs no
  // merge: the pending list keeps its own order and is merged later as before.
  size_t remove_owner(size_t owner) {
    auto drop = [owner](const Entry& e) { return e.owner == owner; };
    const size_t before = size();
    sorted_.erase(std::remove_if(sorted_.begin(), sorted_.end(), drop), sorted_.end());
    pending_.erase(std::remove_if(pending_.begin(), pending_.end(), drop), pending_.end());
    return before - size();
  }

  // Appends an entry that a loader has checked to sort at or after the last one.
  void append_sorted(V value, size_t owner) { sorted_.push_back(Entry{std::move(value), owner}); }

  bool has_pending() const noexcept { return !pending_.empty(); }
  size_t size() const noexcept { return sorted_.size() + pending_.size(); }
  // The merged entries; valid only when nothing is pending.
  const std::vector<Entry>& sorted() const noexcept { return sorted_; }

  // First entry whose value is not less than v, and first whose value is greater (merged only).
  size_t lower_bound(const V& v) const {
    auto it = std::lower_bound(sorted_.begin(), sorted_.end(), v,
                               [](const Entry& e, const V& x) { return Less{}(e.value, x); });
    return static_cast<size_t>(it - sorted_.begin());
  }
  size_t upper_bound(const V& v) const {
    auto it = std::upper_bound(sorted_.begin(), sorted_.end(), v,
                               [](const V& x, const Entry& e) { return Less{}(x, e.value); });
    return static_cast<size_t>(it - sorted_.begin());
  }

 private:
  std::vector<Entry> sorted_;
  std::vector<Entry> pending_;
};

// Boolean entries: every false entry before every true one, each group in insertion order.
class BoolEntries {
 public:
  void insert(bool value, size_t owner) { (value ? true_ : false_).push_back(owner); }
  size_t remove_owner(size_t owner) {
    const size_t before = size();
    for (std::vector<size_t>* v : {&false_, &true_})
      v->erase(std::remove(v->begin(), v->end(), owner), v->end());
    return before - size();
  }
  size_t size() const noexcept { return false_.size() + true_.size(); }
  const std::vector<size_t>& falses() const noexcept { return false_; }
  const std::vector<size_t>& trues() const noexcept { return true_; }

 private:
  std::vector<size_t> false_;
  std::vector<size_t> true_;
};

}  // namespace qz
