// The batch kernels must equal distance() bit for bit on every dispatch path the CPU offers.
#include "search/kernels.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "search/distance.h"

namespace {

using qz::kernels::Path;

// Comparing the bits is stricter than comparing floats: it tells -0 from +0, and it lets identical
// NaNs match.
uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

class KernelPaths : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    // A skip here leaves out the test body, but GoogleTest still runs TearDown, which is why that
    // method asks again whether the path is supported.
    if (!qz::kernels::path_supported(GetParam())) GTEST_SKIP() << "CPU lacks this path";
    // The active path is shared state outside the fixture; without putting it back, later tests
    // would run on the forced path.
    saved_ = qz::kernels::active_path();
    ASSERT_TRUE(qz::kernels::force_path(GetParam()));
  }
  void TearDown() override {
    if (qz::kernels::path_supported(GetParam())) qz::kernels::force_path(saved_);
  }
  Path saved_ = Path::Scalar;
};

TEST_P(KernelPaths, BatchEqualsDistanceBitForBit) {
  std::mt19937 rng(12345);
  std::normal_distribution<float> g(0.0f, 1.0f);
  // Dimensions around the 4- and 8-float step edges and row counts around the 8-, 16- and 32-row
  // blocks.
  for (size_t dim : {1u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 15u, 16u, 17u, 32u, 100u, 128u, 131u}) {
    for (size_t n : {1u, 5u, 8u, 13u, 16u, 17u, 31u, 32u, 33u, 40u, 67u, 96u, 101u}) {
      std::vector<float> rows(n * dim), q(dim);
      for (auto& x : rows) x = g(rng) * 10.0f;
      for (auto& x : q) x = g(rng) * 10.0f;
      // Row 2 becomes all zeros, the case where cosine has no norm to divide by.
      if (n > 3) std::memset(rows.data() + 2 * dim, 0, dim * sizeof(float));  // a zero row for cosine
      // The same rows again with a gap after each, for a stride wider than the dimension.
      const size_t wide = dim + 3;
      // The gaps hold -7, so a kernel that reads past dim or steps by the wrong stride gets a
      // different score.
      std::vector<float> gapped(n * wide, -7.0f);
      for (size_t j = 0; j < n; ++j) std::memcpy(&gapped[j * wide], &rows[j * dim], dim * sizeof(float));
      QZ_Vector qv{dim, q.data(), nullptr};
      for (int t = 0; t <= 4; ++t) {
        auto type = static_cast<QZ_DistanceType>(t);
        std::vector<float> out(n), out_ids(n), out_wide(n);
        qz::kernels::score_rows(type, q.data(), rows.data(), dim, n, dim, out.data());
        qz::kernels::score_rows(type, q.data(), gapped.data(), wide, n, dim, out_wide.data());
        std::vector<uint32_t> ids(n);
        // Ids run backwards, so row j is scored into slot n-1-j. With n = 5, row 1 lands in slot
        // 3. A kernel that ignored the ids would fail.
        for (size_t j = 0; j < n; ++j) ids[j] = static_cast<uint32_t>(n - 1 - j);
        qz::kernels::score_ids(type, q.data(), rows.data(), ids.data(), n, dim, out_ids.data());
        for (size_t j = 0; j < n; ++j) {
          QZ_Vector rv{dim, rows.data() + j * dim, nullptr};
          float want = distance(&qv, &rv, type);
          ASSERT_EQ(bits(out[j]), bits(want)) << "type " << t << " dim " << dim << " n " << n << " row " << j;
          ASSERT_EQ(bits(out_ids[n - 1 - j]), bits(want));
          ASSERT_EQ(bits(out_wide[j]), bits(want));
        }
      }
    }
  }
}

// These kernels promise no summation order, so they are held to a double-precision sum within a
// tolerance that grows with the result.
TEST_P(KernelPaths, UnorderedKernelsAreClose) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (size_t dim : {1u, 5u, 16u, 33u, 128u, 769u}) {
    std::vector<float> a(dim), b(dim);
    for (size_t i = 0; i < dim; ++i) a[i] = u(rng), b[i] = u(rng);
    double l2 = 0, ip = 0;
    for (size_t i = 0; i < dim; ++i) l2 += double(a[i] - b[i]) * (a[i] - b[i]), ip += double(a[i]) * b[i];
    EXPECT_NEAR(qz::kernels::l2_squared(a.data(), b.data(), dim), l2, 1e-4 * (1 + l2));
    EXPECT_NEAR(qz::kernels::inner_product(a.data(), b.data(), dim), ip, 1e-4 * (1 + std::abs(ip)));
  }
}

INSTANTIATE_TEST_SUITE_P(AllPaths, KernelPaths, ::testing::Values(Path::Scalar, Path::Avx2, Path::Avx512),
                         [](const auto& p) {
                           // The returned text becomes part of the test name, so it must be unique
                           // and free of punctuation.
                           switch (p.param) {
                             case Path::Scalar: return std::string("Scalar");
                             case Path::Avx2: return std::string("Avx2");
                             default: return std::string("Avx512");
                           }
                         });

}  // namespace
