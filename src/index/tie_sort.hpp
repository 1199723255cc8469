// Orders hits exactly as a plain selection sort on their distance would (for each position from
// the first, the first strictly smallest of the rest is swapped into it), which fixes where equal
// distances land. When every distance is distinct and none is NaN that order is simply the sorted
// order, so the quadratic pass runs only when ties or NaN make the swap pattern observable.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace qz::index_detail {

// Sorts the first `prefix` positions of `items` (the rest may be left in any order).
template <class T, class Key>
void selection_order(std::vector<T>& items, size_t prefix, Key key) {
  const size_t n = items.size();
  if (prefix > n) prefix = n;
  if (n < 2 || prefix == 0) return;
  bool plain = true;
  for (const T& it : items)
    if (std::isnan(key(it))) {
      plain = false;
      break;
    }
  if (plain) {
    std::vector<T> sorted(items);
    std::sort(sorted.begin(), sorted.end(),
              [&](const T& a, const T& b) { return key(a) < key(b); });
    for (size_t i = 1; i < n && plain; ++i)
      if (!(key(sorted[i - 1]) < key(sorted[i]))) plain = false;
    if (plain) {
      items.swap(sorted);
      return;
    }
  }
  for (size_t i = 0; i < prefix; ++i) {
    size_t best = i;
    for (size_t j = i + 1; j < n; ++j)
      if (key(items[j]) < key(items[best])) best = j;
    if (best != i) std::swap(items[i], items[best]);
  }
}

}  // namespace qz::index_detail
