// The test that a run of floats holds only finite numbers, for the entries that refuse NaN and
// infinities: a database must not hold a vector its own JSON export cannot write (the JSON
// writer gives null for them), and a query holding one has no meaningful distance.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace qz {

// True when none of the n floats is a NaN or an infinity. Reads the bit patterns (exponent all
// ones means not finite), so the answer is the same under any floating-point mode. Every query
// passes through here, so sixteen floats go a step in four-lane integer vectors (plain SSE2 on
// x86-64, whose lanes have no unsigned maximum for the compiler to vectorise a scalar loop with).
inline bool all_finite(const float* v, size_t n) noexcept {
  typedef uint32_t U4 __attribute__((vector_size(16)));
  typedef uint32_t U4Read __attribute__((vector_size(16), aligned(4), may_alias));
  constexpr uint32_t kExp = 0x7F800000u;  // all ones here: an infinity or a NaN
  const U4 exp = {kExp, kExp, kExp, kExp};
  U4 bad = {0, 0, 0, 0};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const U4Read* lanes = reinterpret_cast<const U4Read*>(v + i);
    for (int j = 0; j < 4; ++j) bad |= (U4)((lanes[j] & exp) == exp);
  }
  uint32_t any = bad[0] | bad[1] | bad[2] | bad[3];
  for (; i < n; ++i) any |= (std::bit_cast<uint32_t>(v[i]) & kExp) == kExp;
  return any == 0;
}

}  // namespace qz
