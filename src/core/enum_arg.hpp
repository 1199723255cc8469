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

[[nodiscard]] inline bool valid_distance(const QZ_DistanceType& t) noexcept {
  return enum_in_range(t, QZ_DISTANCE_HAMMING);
}

[[nodiscard]] inline bool valid_index_type(const QZ_IndexType& t) noexcept {
  return enum_in_range(t, QZ_INDEX_TYPE_IVFTURBOQUANT);
}

}  // namespace qz
