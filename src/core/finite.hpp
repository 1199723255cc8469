// The test that a run of floats holds only finite numbers, for the entries that refuse NaN and
// infinities: a database must not hold a vector its own JSON export cannot write (the JSON
// writer gives null for them), and a query holding one has no meaningful distance.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace qz {

// True when none of the n floats is a NaN or an infinity. Reads the bit patterns (exponent all
// ones means not finite), so the answer is the same under any floating-point mode; blocks are
// tested without branches, so the compiler scores several lanes at once, and only a block's
// end decides.
inline bool all_finite(const float* v, size_t n) noexcept {
  constexpr uint32_t kAbs = 0x7FFFFFFFu;
  constexpr uint32_t kInf = 0x7F800000u;  // the smallest magnitude pattern that is not finite
  constexpr size_t kBlock = 16;
  size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    uint32_t top = 0;
    for (size_t j = 0; j < kBlock; ++j) {
      const uint32_t a = std::bit_cast<uint32_t>(v[i + j]) & kAbs;
      top = a > top ? a : top;
    }
    if (top >= kInf) return false;
  }
  uint32_t top = 0;
  for (; i < n; ++i) {
    const uint32_t a = std::bit_cast<uint32_t>(v[i]) & kAbs;
    top = a > top ? a : top;
  }
  return top < kInf;
}

}  // namespace qz
