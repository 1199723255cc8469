// Oversampled searches: a search that picks its results among its hits afterwards (a filter
// applied to the hits, grouping, re-ranking) asks for kOversampleFactor times as many hits as it
// returns, so that enough of them survive the pick.
#pragma once

#include <algorithm>
#include <cstddef>

#include "core/checked.hpp"
#include "core/types.h"
#include "schema/search_hits.hpp"
#include "schema/vector.h"

namespace qz::math {

inline constexpr size_t kOversampleFactor = 4;

// The hits to ask for `n` results: n times the factor, or SIZE_MAX when that does not fit (every
// caller bounds the fetch by the database's count, which no overflowing product is below).
inline size_t oversampled(size_t n) noexcept { return qz::saturating_mul(n, kOversampleFactor); }

// A search for `k` results whose hits are filtered afterwards. `search(slots, m)` writes the m
// nearest hits (the number found, or -1) for m = oversampled(k) bounded by `rows`, the database's
// count; then the first k hits that `accept(hit vector)` takes (1) are moved to `out` in hit
// order, and the copies of all others are released. The number moved; 0 without any search when
// m is 0; -1 when the search failed or `accept` did (answered -1), and then `out` holds nothing.
// `out` has room for min(k, rows) hits. Throws std::bad_alloc.
template <class Search, class Accept>
int oversampled_search(size_t k, size_t rows, QZ_SearchResult* out, Search&& search,
                       Accept&& accept) {
  const size_t fetch = std::min(oversampled(k), rows);
  if (fetch == 0) return 0;
  qz::SearchHits scratch(fetch);  // zeroed slots whose copies go with it
  const int n = search(scratch.data(), fetch);
  if (n <= 0) return n;
  const size_t got = std::min(static_cast<size_t>(n), fetch);
  size_t kept = 0;
  for (size_t i = 0; i < got && kept < k; ++i) {
    const int verdict = accept(static_cast<const QZ_Vector*>(scratch[i].vector));
    if (verdict < 0) {
      // A failed search leaves no hit behind.
      qz_search_results_free(out, kept);
      return -1;
    }
    if (verdict == 1) out[kept++] = scratch.take(i);
  }
  return static_cast<int>(kept);
}

}  // namespace qz::math
