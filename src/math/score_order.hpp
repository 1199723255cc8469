// Helpers shared by the re-ranking modules: score order with NaN last, fetch sizes bounded by what the database holds, and hit slots that release their copies.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "core/types.h"
#include "schema/vector.h"

namespace qz::rank {

// Highest score first, every NaN after every number (NaNs tie with each other), so sorting
// scores that expressions or callbacks produced stays a strict weak order.
inline bool score_before(double a, double b) noexcept {
  if (std::isnan(a)) return false;
  return std::isnan(b) || a > b;
}

// `wanted` hit slots (SIZE_MAX when the caller's product overflowed), never more than the
// database's `rows`.
inline size_t bounded_fetch(size_t wanted, size_t rows) noexcept {
  return wanted < rows ? wanted : rows;
}

// Hit slots whose vector copies are released however the search's caller leaves.
struct HitList {
  std::vector<QZ_SearchResult> r;
  ~HitList() { qz_search_results_free(r.data(), r.size()); }
};

}  // namespace qz::rank
