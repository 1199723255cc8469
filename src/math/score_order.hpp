// Helpers shared by the re-ranking modules: score order with NaN last, fetch sizes bounded by
// what the database holds.
#pragma once

#include <cmath>
#include <cstddef>

namespace qz::math {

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

}  // namespace qz::math
