// Overflow-checked size arithmetic: every size derived from a count goes through these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace qz {

// a * b into *out; false (and *out untouched) when the product does not fit.
template <class T>
[[nodiscard]] inline bool checked_mul(T a, T b, T* out) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return false;
  *out = r;
  return true;
}

template <class T>
[[nodiscard]] inline bool checked_add(T a, T b, T* out) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return false;
  *out = r;
  return true;
}

// a + b, or the largest value of T when the sum does not fit: for counters that must not wrap.
template <class T>
[[nodiscard]] inline T saturating_add(T a, T b) {
  static_assert(std::is_unsigned_v<T>);
  T r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<T>::max() : r;
}

// a * b, or the largest value of T when the product does not fit.
template <class T>
[[nodiscard]] inline T saturating_mul(T a, T b) {
  static_assert(std::is_unsigned_v<T>);
  T r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<T>::max() : r;
}

// a * b * c, all-or-nothing.
[[nodiscard]] inline bool checked_mul3(size_t a, size_t b, size_t c, size_t* out) {
  size_t ab;
  return checked_mul(a, b, &ab) && checked_mul(ab, c, out);
}

// A count of results as the int that operations returning "the number written, or -1" give:
// counts past INT32_MAX (never -1) are reported as INT32_MAX.
[[nodiscard]] inline int count_as_int(size_t n) noexcept {
  return n > size_t{INT32_MAX} ? INT32_MAX : static_cast<int>(n);
}

}  // namespace qz
