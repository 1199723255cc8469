// Small string hashes that several tables address their slots with. Their values are part of
// what callers observe (slot order, placement), so each stays exactly the published function.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qz {

// FNV-1a over the bytes, each taken unsigned, in the width of the basis and prime.
template <class T>
inline T fnv1a(const void* data, size_t n, T basis, T prime) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
  T h = basis;
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= prime;
  }
  return h;
}

// 32-bit FNV-1a: offset basis 0x811c9dc5, prime 16777619.
inline uint32_t fnv1a32(const void* data, size_t n) noexcept {
  return fnv1a<uint32_t>(data, n, 0x811c9dc5u, 16777619u);
}

// 64-bit FNV-1a: offset basis 0xcbf29ce484222325, prime 0x100000001b3.
inline uint64_t fnv1a64(const void* data, size_t n) noexcept {
  return fnv1a<uint64_t>(data, n, 0xcbf29ce484222325ull, 0x100000001b3ull);
}

// djb2: h = 5381, then h = h * 33 + byte modulo 2^32, each byte taken unsigned.
inline uint32_t djb2(const void* data, size_t n) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
  uint32_t h = 5381u;
  for (size_t i = 0; i < n; ++i) h = h * 33u + p[i];
  return h;
}

// djb2 where each byte counts as a signed char, as tables built over plain `char` sums do:
// bytes from 0x80 up add a negative number (modulo 2^32).
inline uint32_t djb2_signed(const void* data, size_t n) noexcept {
  const auto* p = static_cast<const signed char*>(data);
  uint32_t h = 5381u;
  for (size_t i = 0; i < n; ++i) h = h * 33u + static_cast<uint32_t>(static_cast<int32_t>(p[i]));
  return h;
}

}  // namespace qz
