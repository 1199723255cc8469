// The batch kernels must equal distance() bit for bit on every dispatch path the CPU offers.
#include "math/kernels.hpp"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "search/distance.h"

namespace kernels_test {

namespace {

using qz::kernels::Path;

uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

class KernelPaths : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    if (!qz::kernels::path_supported(GetParam())) GTEST_SKIP() << "CPU lacks this path";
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
  // blocks; 400 and 785 make 32-row blocks too long to prefetch in memory order.
  for (size_t dim :
       {1u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 15u, 16u, 17u, 32u, 100u, 128u, 131u, 400u, 785u}) {
    for (size_t n : {1u, 5u, 8u, 13u, 16u, 17u, 31u, 32u, 33u, 40u, 67u, 96u, 101u}) {
      std::vector<float> rows(n * dim), q(dim);
      for (auto& x : rows) x = g(rng) * 10.0f;
      for (auto& x : q) x = g(rng) * 10.0f;
      if (n > 3)
        std::memset(rows.data() + 2 * dim, 0, dim * sizeof(float));  // a zero row for cosine
      // The same rows again with a gap after each, for a stride wider than the dimension.
      const size_t wide = dim + 3;
      std::vector<float> gapped(n * wide, -7.0f);
      for (size_t j = 0; j < n; ++j)
        std::memcpy(&gapped[j * wide], &rows[j * dim], dim * sizeof(float));
      QZ_Vector qv{dim, q.data(), nullptr};
      for (int t = 0; t <= 4; ++t) {
        auto type = static_cast<QZ_DistanceType>(t);
        std::vector<float> out(n), out_ids(n), out_wide(n);
        qz::kernels::score_rows(type, q.data(), rows.data(), dim, n, dim, out.data());
        qz::kernels::score_rows(type, q.data(), gapped.data(), wide, n, dim, out_wide.data());
        std::vector<uint32_t> ids(n);
        for (size_t j = 0; j < n; ++j) ids[j] = static_cast<uint32_t>(n - 1 - j);
        qz::kernels::score_ids(type, q.data(), rows.data(), ids.data(), n, dim, out_ids.data());
        for (size_t j = 0; j < n; ++j) {
          QZ_Vector rv{dim, rows.data() + j * dim, nullptr};
          float want = distance(&qv, &rv, type);
          ASSERT_EQ(bits(out[j]), bits(want))
              << "type " << t << " dim " << dim << " n " << n << " row " << j;
          ASSERT_EQ(bits(out_ids[n - 1 - j]), bits(want));
          ASSERT_EQ(bits(out_wide[j]), bits(want));
        }
      }
    }
  }
}

// Long rows are read a cache line at a time, the first floats up to a line boundary apart when
// all rows share their alignment: rows at every offset from a line, a power-of-two width among
// them, against the pair kernels.
TEST_P(KernelPaths, LongRowsAtEveryAlignment) {
  std::mt19937 rng(77);
  std::normal_distribution<float> g(0.0f, 1.0f);
  for (size_t dim : {192u, 256u, 263u, 1024u}) {
    for (size_t offset : {0u, 1u, 4u, 12u}) {
      const size_t n = 40;
      std::vector<float> buf(n * dim + 16 + 16);
      // A 64-byte boundary inside the buffer, then `offset` floats past it.
      const uintptr_t at = reinterpret_cast<uintptr_t>(buf.data());
      float* rows = buf.data() + ((64 - at % 64) % 64) / sizeof(float) + offset;
      for (size_t i = 0; i < n * dim; ++i) rows[i] = g(rng);
      std::vector<float> q(dim);
      for (auto& x : q) x = g(rng);
      QZ_Vector qv{dim, q.data(), nullptr};
      for (int t = 0; t <= 4; ++t) {
        const auto type = static_cast<QZ_DistanceType>(t);
        for (size_t count : {16u, 17u, 40u}) {
          std::vector<float> out(count);
          qz::kernels::score_rows(type, q.data(), rows, dim, count, dim, out.data());
          for (size_t j = 0; j < count; ++j) {
            QZ_Vector rv{dim, rows + j * dim, nullptr};
            ASSERT_EQ(bits(out[j]), bits(distance(&qv, &rv, type)))
                << "type " << t << " dim " << dim << " offset " << offset << " n " << count
                << " row " << j;
          }
        }
      }
    }
  }
}

// Expected bits of a score; every NaN counts as one value (which NaN the hardware propagates is
// not part of a score).
uint32_t canon(float f) { return std::isnan(f) ? 0x7FC00000u : bits(f); }

// Rows or queries with the awkward values: zeros of both signs, infinities, NaN, a denormal.
void put_specials(float* v, size_t dim, int kind) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float pick[][4] = {{0.0f, -0.0f, 0.0f, -0.0f},   // a zero vector (cosine's rule)
                           {inf, 1.0f, -2.0f, 0.5f},     // one infinity
                           {nan, 3.0f, -1.0f, 2.0f},     // one NaN
                           {-inf, inf, 1e-40f, -0.0f}};  // inf - inf, a denormal
  for (size_t i = 0; i < dim; ++i) v[i] = pick[kind][i % 4];
}

TEST_P(KernelPaths, PackedQueriesEqualDistanceBitForBit) {
  std::mt19937 rng(99);
  std::normal_distribution<float> g(0.0f, 1.0f);
  // (dimension, queries, rows): query counts around the 16-lane groups and the two-group tiles,
  // row counts around the 8-row tiles and the row chunks (64 rows; 8 for long rows).
  struct Shape {
    size_t dim, nq, n;
  } shapes[] = {{1, 1, 1},  {3, 17, 9},  {8, 16, 8},  {17, 33, 65},  {100, 5, 130}, {129, 47, 64},
                {7, 64, 7}, {16, 70, 1}, {2, 32, 17}, {785, 20, 19}, {33, 48, 100}};
  for (const Shape& sh : shapes) {
    const size_t dim = sh.dim, nq = sh.nq, n = sh.n;
    const size_t stride = dim + 2, qstride = dim + 1, out_stride = nq + 3;  // gaps everywhere
    std::vector<float> rows(n * stride, -5.0f), queries(nq * qstride, -6.0f);
    for (size_t j = 0; j < n; ++j)
      for (size_t i = 0; i < dim; ++i) rows[j * stride + i] = g(rng) * 10.0f;
    for (size_t q = 0; q < nq; ++q)
      for (size_t i = 0; i < dim; ++i) queries[q * qstride + i] = g(rng) * 10.0f;
    // Rows 1..4 special, row 5 a copy of row 0 (equal scores); queries 1..4 special.
    for (int kind = 0; kind < 4; ++kind) {
      if (static_cast<size_t>(kind) + 1 < n) put_specials(&rows[(kind + 1) * stride], dim, kind);
      if (static_cast<size_t>(kind) + 1 < nq)
        put_specials(&queries[(kind + 1) * qstride], dim, kind);
    }
    if (n > 5) std::memcpy(&rows[5 * stride], &rows[0], dim * sizeof(float));

    std::vector<float> packed(qz::kernels::packed_queries_floats(nq, dim));
    qz::kernels::pack_queries(queries.data(), qstride, nq, dim, packed.data());
    // The layout itself: lane l of a group's row i is dimension i of query l (zero past the last
    // query), and the row after the dimensions holds each query's ordered squared norm.
    for (size_t grp = 0; grp * 16 < nq; ++grp) {
      const float* p = packed.data() + grp * (dim + 1) * 16;
      for (size_t l = 0; l < 16; ++l) {
        const size_t q = grp * 16 + l;
        float norm = 0.0f;
        for (size_t i = 0; i < dim; ++i) {
          const float x = q < nq ? queries[q * qstride + i] : 0.0f;
          norm += x * x;
          ASSERT_EQ(bits(p[i * 16 + l]), bits(x)) << "dim " << dim << " query " << q << " at " << i;
        }
        ASSERT_EQ(canon(p[dim * 16 + l]), canon(norm)) << "dim " << dim << " query " << q;
      }
    }
    for (int t = 0; t <= 4; ++t) {
      const auto type = static_cast<QZ_DistanceType>(t);
      std::vector<float> out(n * out_stride, 42.0f);
      qz::kernels::score_packed(type, packed.data(), nq, dim, rows.data(), stride, n, out.data(),
                                out_stride);
      for (size_t j = 0; j < n; ++j) {
        QZ_Vector rv{dim, rows.data() + j * stride, nullptr};
        for (size_t q = 0; q < nq; ++q) {
          QZ_Vector qv{dim, queries.data() + q * qstride, nullptr};
          ASSERT_EQ(canon(out[j * out_stride + q]), canon(distance(&qv, &rv, type)))
              << "type " << t << " dim " << dim << " nq " << nq << " n " << n << " row " << j
              << " query " << q;
        }
        for (size_t q = nq; q < out_stride; ++q) ASSERT_EQ(out[j * out_stride + q], 42.0f);
      }
    }
    // The squared form is the plain ordered sum, and its square root the Euclidean distance.
    std::vector<float> squared(n * out_stride, 42.0f);
    qz::kernels::score_packed_squared(packed.data(), nq, dim, rows.data(), stride, n,
                                      squared.data(), out_stride);
    for (size_t j = 0; j < n; ++j) {
      QZ_Vector rv{dim, rows.data() + j * stride, nullptr};
      for (size_t q = 0; q < nq; ++q) {
        const float* a = queries.data() + q * qstride;
        const float* b = rows.data() + j * stride;
        float sum = 0.0f;
        for (size_t i = 0; i < dim; ++i) {
          const float d = a[i] - b[i];
          sum += d * d;
        }
        const float got = squared[j * out_stride + q];
        QZ_Vector qv{dim, queries.data() + q * qstride, nullptr};
        ASSERT_EQ(canon(got), canon(sum))
            << "dim " << dim << " nq " << nq << " row " << j << " query " << q;
        ASSERT_EQ(canon(std::sqrt(got)), canon(distance(&qv, &rv, QZ_DISTANCE_EUCLIDEAN)));
      }
      for (size_t q = nq; q < out_stride; ++q) ASSERT_EQ(squared[j * out_stride + q], 42.0f);
    }

    std::vector<float> out(n * out_stride);
    qz::kernels::score_packed(static_cast<QZ_DistanceType>(5), packed.data(), nq, dim, rows.data(),
                              stride, n, out.data(), out_stride);
    EXPECT_EQ(out[(n - 1) * out_stride + nq - 1], -1.0f);
  }
}

TEST_P(KernelPaths, SelectBelowIsThePlainTestInOrder) {
  std::mt19937 rng(5);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 33u, 100u}) {
    std::vector<float> v(n), lim(n);
    for (size_t i = 0; i < n; ++i) {
      v[i] = static_cast<float>(rng() % 5);
      lim[i] = static_cast<float>(rng() % 5);  // equal values are frequent: not below
      if (rng() % 7 == 0) v[i] = nan;
      if (rng() % 7 == 0) lim[i] = nan;
    }
    std::vector<size_t> want, got(n + 1, 777);
    for (size_t i = 0; i < n; ++i)
      if (!(v[i] >= lim[i])) want.push_back(i);
    const size_t c = qz::kernels::select_below(v.data(), lim.data(), n, got.data());
    got.resize(c);
    EXPECT_EQ(got, want) << "n " << n;
  }
}

TEST_P(KernelPaths, UnorderedKernelsAreClose) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (size_t dim : {1u, 5u, 16u, 33u, 128u, 769u}) {
    std::vector<float> a(dim), b(dim);
    for (size_t i = 0; i < dim; ++i) a[i] = u(rng), b[i] = u(rng);
    double l2 = 0, ip = 0;
    for (size_t i = 0; i < dim; ++i)
      l2 += double(a[i] - b[i]) * (a[i] - b[i]), ip += double(a[i]) * b[i];
    EXPECT_NEAR(qz::kernels::l2_squared(a.data(), b.data(), dim), l2, 1e-4 * (1 + l2));
    EXPECT_NEAR(qz::kernels::inner_product(a.data(), b.data(), dim), ip, 1e-4 * (1 + std::abs(ip)));
  }
}

// The quiet form skips squares too small to change their lane's sum: its sums must be the plain
// kernel's bit for bit, above all where a lane's sum is still small when the tiny squares come
// (a sum of 2^-120 does change by 2^-128) and for values at the edges of the normal range.
TEST_P(KernelPaths, QuietSquaresKeepTheUnorderedSums) {
  const auto plain = qz::kernels::l2_squared_kernel();
  const auto quiet = qz::kernels::l2_squared_quiet_kernel();
  std::mt19937 rng(2027);
  std::uniform_real_distribution<float> mant(1.0f, 2.0f);
  std::uniform_int_distribution<int> expo(-149, 4), coin(0, 9);
  const float inf = std::numeric_limits<float>::infinity();
  // Each row: the first `lead` floats differ by `lead_d`, the rest by `rest_d`.
  struct Shape {
    const char* name;
    size_t lead;
    float lead_d, rest_d;
  };
  const Shape shapes[] = {
      {"small sums, then tiny squares", 128, 0x1p-60f, 0x1p-64f},
      {"small sums, then squares at the normal edge", 128, 0x1p-51f, 0x1.fffffep-64f},
      // Lane sums of 2^-104 to 2^-101 on every path, which squares just under 2^-127 change.
      {"sums below the threshold, then tiny squares", 128, 0x1p-53f, 0x1.fffffep-64f},
      {"large sums, then tiny squares", 64, 1.0f, 0x1p-70f},
      {"tiny squares throughout", 0, 0.0f, 0x1p-66f},
      {"denormal differences", 0, 0.0f, 0x1p-140f},
      {"zeros, then tiny squares", 96, 0.0f, 0x1p-65f},
  };
  for (size_t dim : {1u, 7u, 8u, 15u, 16u, 17u, 31u, 32u, 33u, 100u, 200u, 784u, 785u}) {
    std::vector<float> a(dim), b(dim);
    auto check = [&](const std::string& what) {
      const float want = plain(a.data(), b.data(), dim), got = quiet(a.data(), b.data(), dim);
      EXPECT_EQ(bits(got), bits(want)) << what << ", dim " << dim << ": " << got << " vs " << want;
    };
    for (const Shape& sh : shapes) {
      for (size_t i = 0; i < dim; ++i) {
        a[i] = i < sh.lead ? sh.lead_d : sh.rest_d;
        b[i] = i % 3 == 0 ? 0.0f : -0.0f;
      }
      check(sh.name);
    }
    // Random values over the whole range of exponents, a tenth of them zero.
    for (int trial = 0; trial < 200; ++trial) {
      for (size_t i = 0; i < dim; ++i) {
        auto draw = [&] {
          if (coin(rng) == 0) return 0.0f;
          const float v = std::ldexp(mant(rng), expo(rng));
          return coin(rng) < 5 ? -v : v;
        };
        a[i] = draw();
        b[i] = coin(rng) < 3 ? a[i] * 0.5f : draw();
      }
      check("random");
    }
    // A NaN or an infinity anywhere gives what the plain kernel gives.
    for (size_t at : {size_t{0}, dim / 2, dim - 1}) {
      for (size_t i = 0; i < dim; ++i) a[i] = 0x1p-70f, b[i] = 0.0f;
      a[at] = inf;
      check("infinity");
      a[at] = std::numeric_limits<float>::quiet_NaN();
      check("NaN");
    }
  }
}

// The ordered batch kernels skip tiny squares the same way in each lane's in-order sum: rows of
// the shapes above, each batch size reaching the 8- and 16-row blocks and both padded tails.
TEST_P(KernelPaths, OrderedSumsOfTinySquaresEqualDistance) {
  std::mt19937 rng(2028);
  std::uniform_real_distribution<float> mant(1.0f, 2.0f);
  std::uniform_int_distribution<int> expo(-149, 2), coin(0, 9);
  for (size_t dim : {4u, 9u, 16u, 33u, 200u, 784u}) {
    for (size_t n : {1u, 5u, 8u, 11u, 16u, 21u, 27u}) {
      std::vector<float> rows(n * dim), q(dim);
      for (size_t j = 0; j < n; ++j)
        for (size_t i = 0; i < dim; ++i) {
          float& x = rows[j * dim + i];
          switch (j % 4) {
            case 0:
              x = i < 64 ? 0x1p-60f : 0x1p-64f;
              break;  // small sums, then tiny squares
            case 1:
              x = i < 4 ? 0x1p-53f : 0x1.fffffep-64f;
              break;  // a sum of 2^-104
            case 2:
              x = i < 8 ? 1.0f : 0x1p-70f;
              break;  // large sums, then tiny squares
            default:
              x = coin(rng) == 0 ? 0.0f : std::ldexp(mant(rng), expo(rng));
          }
        }
      for (size_t i = 0; i < dim; ++i)
        q[i] = n % 2 || coin(rng) < 7 ? 0.0f : std::ldexp(mant(rng), expo(rng));
      std::vector<size_t> ids(n);
      for (size_t j = 0; j < n; ++j) ids[j] = n - 1 - j;
      std::vector<float> out(n);
      qz::kernels::score_ids(QZ_DISTANCE_EUCLIDEAN, q.data(), rows.data(), ids.data(), n, dim,
                             out.data());
      for (size_t j = 0; j < n; ++j) {
        const float want = qz::kernels::euclidean(q.data(), &rows[ids[j] * dim], dim);
        EXPECT_EQ(bits(out[j]), bits(want)) << "dim " << dim << " n " << n << " row " << ids[j];
      }
    }
  }
}

// The watch reports tiny squares and leaves the thread's flags as the work alone would.
TEST(KernelTinyWatch, ReportsTinySquaresAndKeepsTheFlags) {
  volatile float tiny = 0x1.2345p-70f, one = 1.5f;  // tiny * tiny: inexact, below the normal range
  std::feclearexcept(FE_ALL_EXCEPT);
  unsigned saved = qz::kernels::tiny_watch_begin();
  volatile float r = one * one;
  EXPECT_FALSE(qz::kernels::tiny_watch_end(saved));
  EXPECT_FALSE(std::fetestexcept(FE_UNDERFLOW));
  saved = qz::kernels::tiny_watch_begin();
  r = tiny * tiny * one;
  const bool seen = qz::kernels::tiny_watch_end(saved);
#if defined(__x86_64__)
  EXPECT_TRUE(seen);
  EXPECT_TRUE(std::fetestexcept(FE_UNDERFLOW));  // raised by the work, kept after the watch
#else
  EXPECT_FALSE(seen);
#endif
  // Flags the caller had before the watch stay raised.
  std::feraiseexcept(FE_UNDERFLOW);
  saved = qz::kernels::tiny_watch_begin();
  r = one * one;
  EXPECT_FALSE(qz::kernels::tiny_watch_end(saved));
  EXPECT_TRUE(std::fetestexcept(FE_UNDERFLOW));
  std::feclearexcept(FE_ALL_EXCEPT);
  (void)r;
}

INSTANTIATE_TEST_SUITE_P(AllPaths, KernelPaths,
                         ::testing::Values(Path::Scalar, Path::Avx2, Path::Avx512),
                         [](const auto& p) {
                           switch (p.param) {
                             case Path::Scalar:
                               return std::string("Scalar");
                             case Path::Avx2:
                               return std::string("Avx2");
                             default:
                               return std::string("Avx512");
                           }
                         });

}  // namespace

}  // namespace kernels_test
