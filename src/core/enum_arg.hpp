// Enumerations that arrive from C callers. A C caller may store any int in an enumeration
// parameter or record field, and loading a value the C++ enumeration cannot hold is undefined,
// so the bits are read first and checked before the value is used as the enumeration.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/types.h"

namespace qz {

// The raw 32-bit value of an enumeration object, read without loading it as the enumeration.
// Take the object by reference (a parameter or a record field), never a copy of it.
template <class E>
[[nodiscard]] inline uint32_t raw_enum(const E& e) noexcept {
  static_assert(std::is_enum_v<E> && sizeof(E) == sizeof(uint32_t));
  uint32_t v;
  std::memcpy(&v, &e, sizeof v);
  return v;
}

// True when the enumeration object holds a value from 0 to `last` (negative values fail);
// after that it may be read as the enumeration.
template <class E>
[[nodiscard]] inline bool enum_in_range(const E& e, E last) noexcept {
  return raw_enum(e) <= static_cast<uint32_t>(last);
}

// The one check of a distance type: true when the raw 32-bit value (a caller's int, a field off
// the wire or a file, the bits of an enumeration object) is one of QZ_DistanceType's values. A
// negative int is far above them once read as 32 unsigned bits.
[[nodiscard]] constexpr bool valid_distance_raw(uint32_t raw) noexcept {
  return raw <= static_cast<uint32_t>(QZ_DISTANCE_HAMMING);
}
[[nodiscard]] constexpr bool valid_distance_raw(int raw) noexcept {
  return valid_distance_raw(static_cast<uint32_t>(raw));
}
// Anything else would be truncated (a wider integer) or loaded (an enumeration, whose object
// goes to valid_distance below instead).
template <class T>
bool valid_distance_raw(T) = delete;

[[nodiscard]] inline bool valid_distance(const QZ_DistanceType& t) noexcept {
  return valid_distance_raw(raw_enum(t));
}

}  // namespace qz
