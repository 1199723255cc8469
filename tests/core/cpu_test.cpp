#include "core/cpu.h"

#include <gtest/gtest.h>

namespace cpu_test {

TEST(Cpu, FeatureWordIsStableAndConsistent) {
  uint32_t w = cpu_detect_features();
  EXPECT_EQ(cpu_detect_features(), w);
  EXPECT_NE(w, 0xFFFFFFFFu);
  EXPECT_EQ(cpu_has_feature(QZ_CPU_FEATURE_NONE), 0);
  // AVX-512F and AVX2 need the operating system's AVX state, so AVX comes with them.
  if (cpu_has_feature(QZ_CPU_FEATURE_AVX2)) {
    EXPECT_EQ(cpu_has_feature(QZ_CPU_FEATURE_AVX), 1);
  }
  if (cpu_has_feature(QZ_CPU_FEATURE_AVX512F)) {
    EXPECT_EQ(cpu_has_feature(QZ_CPU_FEATURE_AVX), 1);
  }
#if defined(__x86_64__)
  EXPECT_EQ(cpu_has_feature(QZ_CPU_FEATURE_SSE2), 1);  // every x86-64 has SSE2
#endif
}

}  // namespace cpu_test
