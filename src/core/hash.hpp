// String hashes that several tables share. Their values decide bucket order, and bucket order
// is visible in saved files and listings, so each is fixed bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qz {

// djb2 over a 32-bit unsigned value: start 5381, then hash * 33 + c for each byte. Tables differ
// in whether a byte counts as a signed char (bytes >= 0x80 then add a negative number) or as an
// unsigned one, so each caller says which.
enum class Djb2Bytes { kSigned, kUnsigned };

constexpr uint32_t djb2(std::string_view s, Djb2Bytes bytes) noexcept {
  uint32_t h = 5381;
  for (char c : s) {
    const uint32_t add =
        bytes == Djb2Bytes::kSigned
            ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)))
            : static_cast<uint32_t>(static_cast<unsigned char>(c));
    h = h * 33u + add;
  }
  return h;
}

// FNV-1a with the published offset bases and primes.
constexpr uint32_t fnv1a_32(std::string_view s) noexcept {
  uint32_t h = 0x811C9DC5u;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x01000193u;
  }
  return h;
}

constexpr uint64_t fnv1a_64(std::string_view s) noexcept {
  uint64_t h = 0xCBF29CE484222325ull;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x00000100000001B3ull;
  }
  return h;
}

}  // namespace qz
