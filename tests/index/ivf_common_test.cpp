#include "index/ivf_common.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "math/kernels.hpp"
#include "quant/scalar_quant.hpp"
#include "storage/scalar_quant.h"

namespace ivf_common_test {

namespace {

using namespace qz::ivf;
using qz::kernels::Path;

std::vector<Path> paths() {
  std::vector<Path> out;
  for (Path p : {Path::Scalar, Path::Avx2, Path::Avx512})
    if (qz::kernels::path_supported(p)) out.push_back(p);
  return out;
}

struct PathGuard {
  Path saved = qz::kernels::active_path();
  ~PathGuard() { qz::kernels::force_path(saved); }
};

// Every lane of the blocked kernels equals the ordered single-pair kernel bit for bit, on every
// instruction-set path, for every type, odd dimensions and partial blocks included; values
// include zeros, negatives and exact ties of the sign test.
TEST(IvfKernels, BlockedScoresMatchOrderedKernelsBitForBit) {
  PathGuard guard;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  for (size_t dim : {1u, 3u, 8u, 17u, 128u}) {
    for (size_t n : {1u, 15u, 16u, 37u, 64u, 83u}) {
      Blocked<float> rows(dim);
      std::vector<float> flat(n * dim);
      for (size_t i = 0; i < n * dim; ++i) flat[i] = (i % 11 == 0) ? 0.0f : u(rng);
      for (size_t i = 0; i < n; ++i) rows.push_back(flat.data() + i * dim);
      std::vector<float> q(dim);
      for (float& x : q) x = u(rng);
      for (Path p : paths()) {
        ASSERT_TRUE(qz::kernels::force_path(p));
        std::vector<float> out(rows.padded());
        for (int t = 0; t <= 4; ++t) {
          auto type = static_cast<QZ_DistanceType>(t);
          score_blocked(type, q.data(), rows, out.data());
          for (size_t i = 0; i < n; ++i) {
            float want = qz::kernels::ordered(type, q.data(), flat.data() + i * dim, dim);
            ASSERT_EQ(std::memcmp(&out[i], &want, 4), 0)
                << "dim " << dim << " row " << i << " type " << t << " path " << int(p);
          }
        }
        l2sq_blocked(q.data(), rows, out.data());
        for (size_t i = 0; i < n; ++i) {
          float s = 0.0f;
          for (size_t d = 0; d < dim; ++d) {
            float df = q[d] - flat[i * dim + d];
            s += df * df;
          }
          ASSERT_EQ(std::memcmp(&out[i], &s, 4), 0);
        }
      }
    }
  }
}

// The code kernel gives scalar_quant_distance's value for codes covering all 256 byte values,
// with global and per-dimension bounds, on every path.
// The nearest row chosen by the kernel (which may stop summing rows that cannot win) is the one
// a plain scan of the ordered squared sums chooses, on every path: ties go to the lower number,
// NaN never wins (unless row 0 is NaN: the scan then keeps row 0), and with finite_only a row
// must be below +infinity. Cases put the winner in every position of a group of blocks.
TEST(IvfKernels, NearestRowIsThePlainScansChoice) {
  PathGuard guard;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  struct Case {
    const char* what;
    size_t n, dim;
    int special;  // 0 random, 1 duplicated winner, 2 NaN row 0, 3 all rows infinite, 4 NaN rows
  };
  const Case cases[] = {
      {"random", 150, 128, 0},  {"random odd dim", 77, 17, 0}, {"one block", 9, 40, 0},
      {"tie", 130, 33, 1},      {"NaN first", 70, 20, 2},      {"all infinite", 90, 16, 3},
      {"NaN rows", 200, 64, 4}, {"dim 1", 66, 1, 0},
  };
  for (const Case& c : cases) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<float> flat(c.n * c.dim);
      for (float& x : flat) x = u(rng);
      std::vector<float> q(c.dim);
      for (float& x : q) x = u(rng);
      const size_t win = rng() % c.n;
      if (c.special == 1) {
        // Two rows equal to the query's neighbour: the lower number must win.
        const size_t other = rng() % c.n;
        for (size_t j = 0; j < c.dim; ++j)
          flat[win * c.dim + j] = flat[other * c.dim + j] = q[j] + 0.01f;
      } else {
        for (size_t j = 0; j < c.dim; ++j) flat[win * c.dim + j] = q[j] + 0.001f * u(rng);
      }
      if (c.special == 2) flat[0] = nan;
      if (c.special == 3)
        for (size_t i = 0; i < c.n; ++i) flat[i * c.dim] = inf;
      if (c.special == 4)
        for (size_t i = 0; i < c.n; i += 3) flat[i * c.dim + c.dim / 2] = nan;
      Blocked<float> rows(c.dim);
      for (size_t i = 0; i < c.n; ++i) rows.push_back(flat.data() + i * c.dim);
      for (bool finite : {false, true}) {
        size_t want = finite ? SIZE_MAX : 0;
        float best = inf;
        for (size_t i = 0; i < c.n; ++i) {
          float s = 0.0f;
          for (size_t j = 0; j < c.dim; ++j) {
            const float d = q[j] - flat[i * c.dim + j];
            s += d * d;
          }
          if (!finite && i == 0) {
            best = s;
          } else if (s < best) {
            best = s;
            want = i;
          }
        }
        for (Path p : paths()) {
          ASSERT_TRUE(qz::kernels::force_path(p));
          std::vector<float> scratch(rows.padded());
          EXPECT_EQ(nearest_l2sq_blocked(q.data(), rows, c.n, finite, scratch.data()), want)
              << c.what << " trial " << trial << " finite " << finite << " path " << int(p);
        }
      }
    }
  }
}

// The batch pick (rows scored in tiles, most centroids ruled out by a bound) gives every row the
// centroid the one-row pick gives it, on every path. Cases: clustered rows; rows exactly halfway
// between two centroids (values on a coarse grid, so both ordered sums are exact and equal and
// the lower number must win), and halfway between two close centroids off the grid, where only
// rounding tells the two apart; data far from the
// origin (the bound keeps many centroids); tiny and huge components, NaN and infinities (such
// rows are picked one by one); centroids past the bound (the whole batch is); row counts and
// list counts that leave partial tiles and blocks.
TEST(IvfKernels, BatchPickIsTheOneRowPick) {
  PathGuard guard;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    size_t nlist, dim, n;
    int kind;  // 0 clustered, 1 midpoints on a grid, 2 midpoints off it, 3 offset, 4 tiny,
               // 5 odd rows, 6 huge centroid
  };
  const Case cases[] = {
      {"clustered", 70, 40, 301, 0},       {"clustered dim 128", 33, 128, 50, 0},
      {"midpoints", 40, 24, 150, 1},       {"near midpoints", 40, 24, 150, 2},
      {"far from origin", 50, 32, 100, 3}, {"tiny", 20, 16, 60, 4},
      {"odd rows", 30, 20, 97, 5},         {"huge centroid", 18, 12, 40, 6},
      {"one list", 1, 9, 13, 0},           {"dim 1", 17, 1, 40, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937 rng(static_cast<uint32_t>(c.nlist * 131 + c.dim));
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::uniform_int_distribution<int> grid(-16, 16);
    std::vector<float> cent(c.nlist * c.dim), rows(c.n * c.dim);
    const bool on_grid = c.kind == 1, paired = c.kind == 1 || c.kind == 2;
    for (float& x : cent) x = on_grid ? static_cast<float>(grid(rng)) / 4.0f : g(rng);
    if (c.kind == 3)
      for (float& x : cent) x += 1000.0f;
    if (c.kind == 4)
      for (float& x : cent) x *= 1e-30f;
    if (c.kind == 6) cent[5 * c.dim + 1] = 0x1p41f;
    // Centroid nlist - 1 - j is centroid j moved a little (a quarter along a few axes on the
    // grid), so the midpoint of the two is nearer to both than to any other (the pairs span
    // blocks). Off the grid the two sums differ by rounding alone, and the stand-in scores by
    // other rounding: what the bound's margin is for.
    auto partner = [&](size_t j) { return c.nlist - 1 - j; };
    if (paired)
      for (size_t j = 0; j < c.nlist / 2; ++j) {
        float* q = cent.data() + partner(j) * c.dim;
        std::copy(cent.begin() + j * c.dim, cent.begin() + (j + 1) * c.dim, q);
        if (on_grid)
          for (int t = 0; t < 3; ++t) q[rng() % c.dim] += (rng() & 1) ? 0.25f : -0.25f;
        else
          for (size_t d = 0; d < c.dim; ++d) q[d] += 0.05f * g(rng);
      }
    for (size_t i = 0; i < c.n; ++i) {
      float* r = rows.data() + i * c.dim;
      const size_t j = rng() % c.nlist;
      const float* a = cent.data() + j * c.dim;
      const float* b = cent.data() + (paired && i % 4 != 0 ? partner(j) : rng() % c.nlist) * c.dim;
      for (size_t d = 0; d < c.dim; ++d) {
        if (paired)
          r[d] = (a[d] + b[d]) / 2.0f;  // on the grid exact: eighths of small integers
        else if (c.kind == 4)
          r[d] = a[d] + 1e-31f * g(rng);
        else
          r[d] = a[d] + 0.3f * g(rng);
      }
      if (c.kind == 5) {
        const float odd[] = {nan, inf, -inf, 0x1p41f, 1e-42f};
        if (i % 3 == 0) r[rng() % c.dim] = odd[(i / 3) % 5];
      }
    }
    if (c.kind == 1) {  // the case holds what it claims: many rows tie at their least sum
      size_t tied = 0;
      for (size_t i = 0; i < c.n; ++i) {
        std::vector<float> sums(c.nlist);
        for (size_t l = 0; l < c.nlist; ++l) {
          float s = 0.0f;
          for (size_t d = 0; d < c.dim; ++d) {
            const float t = rows[i * c.dim + d] - cent[l * c.dim + d];
            s += t * t;
          }
          sums[l] = s;
        }
        const float least = *std::min_element(sums.begin(), sums.end());
        tied += std::count(sums.begin(), sums.end(), least) > 1;
      }
      EXPECT_GT(tied, c.n / 2);
    }
    Centroids cs(c.nlist, c.dim);
    cs.assign(cent);
    for (Path p : paths()) {
      ASSERT_TRUE(qz::kernels::force_path(p));
      std::vector<uint32_t> got(c.n, UINT32_MAX);
      cs.nearest_rows(rows.data(), c.n, got.data());
      std::vector<float> scratch(cs.scratch_size());
      for (size_t i = 0; i < c.n; ++i)
        ASSERT_EQ(got[i], cs.nearest(rows.data() + i * c.dim, scratch.data()))
            << "row " << i << " path " << int(p);
    }
  }
}

TEST(IvfKernels, Sq8CodeScoresMatchScalarQuantDistance) {
  PathGuard guard;
  const size_t dim = 256;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  for (int per : {0, 1}) {
    std::vector<float> train(40 * dim);
    for (float& x : train) x = u(rng);
    QZ_ScalarQuantConfig cfg{8, per};
    QZ_ScalarQuantVector* range = scalar_quantize_train(train.data(), 40, dim, &cfg);
    ASSERT_NE(range, nullptr);
    Sq8Bounds b;
    const size_t nb = per ? dim : 1;
    b.per_dim = per != 0;
    for (size_t i = 0; i < nb; ++i) {
      b.lo.push_back(range->min_vals[i]);
      b.range.push_back(range->max_vals[i] - range->min_vals[i]);
    }
    Blocked<uint8_t> codes(dim);
    std::vector<std::vector<uint8_t>> raw;
    for (size_t r = 0; r < 19; ++r) {
      std::vector<uint8_t> c(dim);
      for (size_t d = 0; d < dim; ++d) c[d] = static_cast<uint8_t>((d + r * 37) & 0xFF);
      codes.push_back(c.data());
      raw.push_back(c);
    }
    std::vector<float> q(dim);
    for (float& x : q) x = u(rng);
    for (Path p : paths()) {
      ASSERT_TRUE(qz::kernels::force_path(p));
      std::vector<float> out(codes.padded());
      for (int t = 0; t <= 4; ++t) {
        score_sq8_blocked(static_cast<QZ_DistanceType>(t), q.data(), codes, b, out.data());
        for (size_t r = 0; r < raw.size(); ++r) {
          QZ_ScalarQuantVector v = *range;
          v.quantized = raw[r].data();
          float want = scalar_quant_distance(q.data(), &v, t);
          ASSERT_EQ(std::memcmp(&out[r], &want, 4), 0) << "per " << per << " type " << t;
        }
      }
    }
    scalar_quant_vector_destroy(range);
  }
}

// The probe order of a plain array max-heap on float comparisons (push: append, sift up while
// strictly greater than the parent; when full, replace a strictly greater root and sift down, the
// larger child by strictly greater, left first; then pop into the list from its end). A NaN
// score compares false both ways, so it stays wherever the steps leave it.
std::vector<uint32_t> plain_heap_probes(const std::vector<float>& scores, size_t p) {
  std::vector<std::pair<float, uint32_t>> h;
  auto sift_down = [&h](size_t i) {
    for (;;) {
      size_t l = 2 * i + 1, r = l + 1, big = i;
      if (l < h.size() && h[l].first > h[big].first) big = l;
      if (r < h.size() && h[r].first > h[big].first) big = r;
      if (big == i) return;
      std::swap(h[i], h[big]);
      i = big;
    }
  };
  for (uint32_t c = 0; c < scores.size(); ++c) {
    if (h.size() < p) {
      h.push_back({scores[c], c});
      for (size_t i = h.size() - 1; i > 0 && h[i].first > h[(i - 1) / 2].first; i = (i - 1) / 2)
        std::swap(h[i], h[(i - 1) / 2]);
    } else if (h[0].first > scores[c]) {
      h[0] = {scores[c], c};
      sift_down(0);
    }
  }
  std::vector<uint32_t> out(h.size());
  for (size_t i = h.size(); i-- > 0;) {
    out[i] = h[0].second;
    h[0] = h.back();
    h.pop_back();
    sift_down(0);
  }
  return out;
}

// Probes follow that heap exactly, for equal scores and for centroids whose score is NaN (one
// made from a NaN training row) alike.
TEST(IvfProbes, OrderOfTiesAndNaNScoresIsThePlainHeaps) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float values[] = {0.0f, 1.0f, -1.0f, 2.0f, nan};  // scores 0, 1, 1, 4, NaN from q = 0
  std::mt19937 rng(5);
  std::vector<uint32_t> got;
  for (int round = 0; round < 300; ++round) {
    const size_t nlist = 1 + rng() % 24;
    std::vector<float> rows(nlist);
    for (float& x : rows) x = values[rng() % 5];
    Centroids c(nlist, 1);
    c.assign(rows);
    std::vector<float> scores(nlist);
    for (size_t i = 0; i < nlist; ++i) scores[i] = rows[i] * rows[i];
    const float q = 0.0f;
    for (size_t p = 1; p <= nlist; ++p) {
      c.probes(&q, p, got);
      ASSERT_EQ(got, plain_heap_probes(scores, p)) << "round " << round << " p " << p;
    }
  }
}

// The heap keeps the earlier of equal candidates at the boundary, and the selection puts the
// earliest of equal scores first, exactly as a plain selection with swaps does.
TEST(IvfHeap, TieRulesAndSelectionMatchPlainSelection) {
  MaxHeap h(2);
  h.push({1.0f, 10, 0, 0});
  h.push({2.0f, 11, 0, 0});
  h.push({2.0f, 12, 0, 0});  // equal to the worst: does not displace it
  h.push({0.5f, 13, 0, 0});
  EXPECT_EQ(h.pop().id, 10u);
  EXPECT_EQ(h.pop().id, 13u);

  std::mt19937 rng(11);
  std::uniform_int_distribution<int> small(0, 5);
  for (int round = 0; round < 200; ++round) {
    size_t n = 1 + rng() % 40, m = rng() % (n + 2);
    std::vector<HeapItem> a(n);
    for (size_t i = 0; i < n; ++i) a[i] = {static_cast<float>(small(rng)), i, 0, 0};
    std::vector<HeapItem> b = a;
    for (size_t i = 0; i < std::min(m, n); ++i) {
      size_t best = i;
      for (size_t j = i + 1; j < n; ++j)
        if (b[j].dist < b[best].dist) best = j;
      std::swap(b[i], b[best]);
    }
    select_smallest(a, m);
    for (size_t i = 0; i < std::min(m, n); ++i) ASSERT_EQ(a[i].id, b[i].id) << round;
  }
}

TEST(IvfKmeans, EmptyClusterKeepsItsCentroid) {
  // Seeds 5 and 5 tie; the lower centroid wins every vector, so centroid 1 receives none.
  const float data[] = {5.0f, 5.0f, 5.0f, 9.0f};
  std::vector<float> c = kmeans(data, 4, 1, 2, 1);
  EXPECT_FLOAT_EQ(c[0], 6.0f);
  EXPECT_FLOAT_EQ(c[1], 5.0f);  // not the origin
}

TEST(IvfBlocked, EraseKeepsOrderAndZeroesPadding) {
  Blocked<float> b(2);
  for (int i = 0; i < 20; ++i) {
    float r[2] = {float(i), float(-i)};
    b.push_back(r);
  }
  b.erase(3);
  b.erase(0);
  ASSERT_EQ(b.size(), 18u);
  float r[2];
  b.get(0, r);
  EXPECT_EQ(r[0], 1.0f);
  b.get(2, r);
  EXPECT_EQ(r[0], 4.0f);
  b.get(17, r);
  EXPECT_EQ(r[1], -19.0f);
  EXPECT_EQ(b.elem(18 % kLanes + kLanes, 0), 0.0f);  // vacated lane of the last block
}

}  // namespace

}  // namespace ivf_common_test
