// CRC-32 as zlib computes it (reflected polynomial 0xEDB88320, initial and final value all ones).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qz {

// Continues a CRC: crc32_update(0, p, n) is zlib's crc32(0, p, n), and
// crc32_update(crc32_update(0, a, n), b, m) is the CRC of a followed by b.
uint32_t crc32_update(uint32_t crc, const void* data, size_t size) noexcept;

inline uint32_t crc32(const void* data, size_t size) noexcept {
  return crc32_update(0, data, size);
}

}  // namespace qz
