// The finite-floats test: every length around the block size, every position of one bad value,
// and the finite extremes it must let through.
#include "core/finite.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace finite_test {

namespace {

float finite_test_bits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

}  // namespace

TEST(AllFinite, OneBadValueAnywhereInAnyLength) {
  const float bads[] = {
      std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
      std::numeric_limits<float>::infinity(),  -std::numeric_limits<float>::infinity(),
      finite_test_bits(0x7F800001u),  // signalling NaN, smallest payload
      finite_test_bits(0xFFFFFFFFu),  // negative NaN, every payload bit
  };
  for (size_t n = 0; n <= 50; ++n) {
    // Finite extremes in every slot: the largest magnitudes, denormals, zeros.
    std::vector<float> v(n);
    const float fine[] = {FLT_MAX,
                          -FLT_MAX,
                          std::numeric_limits<float>::denorm_min(),
                          -0.0f,
                          0.0f,
                          FLT_MIN,
                          finite_test_bits(0x7F7FFFFFu),
                          finite_test_bits(0xFF7FFFFFu)};
    for (size_t i = 0; i < n; ++i) v[i] = fine[i % (sizeof fine / sizeof fine[0])];
    EXPECT_TRUE(qz::all_finite(v.data(), n)) << n;
    for (size_t at = 0; at < n; ++at) {
      for (float bad : bads) {
        const float keep = v[at];
        v[at] = bad;
        EXPECT_FALSE(qz::all_finite(v.data(), n)) << "n " << n << " at " << at;
        v[at] = keep;
      }
    }
  }
  EXPECT_TRUE(qz::all_finite(nullptr, 0));
}

}  // namespace finite_test
