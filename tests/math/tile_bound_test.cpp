// The tile bound never rules out a pair that could enter a top k: for every pair whose exact
// distance (the bits a search reports: Euclidean, cosine, dot product) is at or below its
// query's limit, the pair is listed. Data
// chosen to strain the bound: a large common offset, norms many orders apart, values whose
// squares leave the normal range, values whose roundings all lean one way, ties and exact copies,
// integer pixels, widths off the 32-value tile steps, rows and queries it cannot bound (NaN,
// infinity, beyond its range).
#include "math/tile_bound.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "math/kernels.hpp"

namespace tile_bound_test {

namespace {

using qz::kernels::BoundPair;
using qz::kernels::TileBound;

struct Shape {
  const char* name;
  size_t dim, rows, queries;
};

void PrintTo(const Shape& s, std::ostream* os) { *os << s.name << " dim " << s.dim; }
using Case = std::tuple<Shape, QZ_DistanceType>;
void PrintTo(const Case& c, std::ostream* os) {
  PrintTo(std::get<0>(c), os);
  *os << " distance " << std::get<1>(c);
}

// Rows then queries, rows + queries vectors of dim floats, drawn for the shape.
std::vector<float> draw(const Shape& s) {
  std::mt19937 rng(static_cast<uint32_t>(s.dim * 7919 + s.rows));
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<int> pixel(0, 255);
  const size_t total = s.rows + s.queries;
  std::vector<float> v(total * s.dim);
  const std::string name = s.name;
  for (size_t r = 0; r < total; ++r) {
    float* x = v.data() + r * s.dim;
    const float scale = std::pow(10.0f, static_cast<float>(r % 10) - 3.0f);  // 1e-3 .. 1e6
    for (size_t i = 0; i < s.dim; ++i) {
      if (name == "offset")
        x[i] = 1000.0f + 0.01f * normal(rng);
      else if (name == "scales")
        x[i] = scale * normal(rng);
      else if (name == "tiny")
        x[i] = 1e-22f * normal(rng);
      else if (name == "pixels")
        x[i] = static_cast<float>(pixel(rng) < 128 ? 0 : pixel(rng));
      else
        x[i] = normal(rng);
    }
  }
  if (name == "copies") {
    // Every row one of five, every query one of the rows: distances of exactly 0 and many ties.
    for (size_t r = 5; r < s.rows; ++r)
      std::copy_n(v.data() + (r % 5) * s.dim, s.dim, v.data() + r * s.dim);
    for (size_t q = 0; q < s.queries; ++q)
      std::copy_n(v.data() + (q % s.rows) * s.dim, s.dim, v.data() + (s.rows + q) * s.dim);
  }
  if (name == "rounding") {
    // Every value just short of a bfloat16 halfway point, so each copy rounds the same way and the
    // errors of a product add up instead of cancelling; rows share most signs with a base, and the
    // queries come as pairs q, -q, so their mean (the centre) is 0 and leaves the values as drawn.
    std::uniform_int_distribution<int> coin(0, 1), pos(0, static_cast<int>(s.dim) - 1);
    std::vector<float> base(s.dim);
    for (float& b : base) b = coin(rng) ? 1.0f : -1.0f;
    for (size_t r = 0; r < total; ++r) {
      float* x = v.data() + r * s.dim;
      const size_t q = r - s.rows;
      if (r >= s.rows && q % 2 == 1) {
        for (size_t i = 0; i < s.dim; ++i) x[i] = -x[i - s.dim];
        continue;
      }
      for (size_t i = 0; i < s.dim; ++i)
        x[i] = base[i] * (1.0f + 0x1p-8f - 0x1p-18f * static_cast<float>(1 + pixel(rng) % 32));
      for (size_t f = r % 5; f > 0; --f) x[pos(rng)] *= -1.0f;
    }
  }
  if (name == "unbounded") {
    const float inf = std::numeric_limits<float>::infinity();
    v[3 * s.dim] = std::nanf("");
    v[5 * s.dim + 1] = inf;
    v[8 * s.dim] = 3e37f;  // finite, beyond the bound's range
    v[(s.rows + 1) * s.dim] = std::nanf("");
    v[(s.rows + 2) * s.dim + s.dim - 1] = -inf;
    v[(s.rows + 4) * s.dim] = 1e35f;
  }
  return v;
}

class TileBoundShapes : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (!qz::kernels::tiles_active()) GTEST_SKIP() << "no matrix tiles on this CPU";
  }
};

// For each query, limits taken from the exact distances themselves: the k-th smallest, the
// smallest, and just below a random row's, so pairs sit exactly at the limit. Every pair at or
// below is listed, each query's rows ascending.
TEST_P(TileBoundShapes, ListsEveryPairThatCouldEnter) {
  const Shape& s = std::get<0>(GetParam());
  const QZ_DistanceType type = std::get<1>(GetParam());
  const std::vector<float> v = draw(s);
  const float* rows = v.data();
  const float* qs = v.data() + s.rows * s.dim;
  std::vector<float> exact(s.queries * s.rows);
  for (size_t q = 0; q < s.queries; ++q)
    for (size_t j = 0; j < s.rows; ++j)
      exact[q * s.rows + j] = qz::kernels::ordered(type, qs + q * s.dim, rows + j * s.dim, s.dim);

  TileBound bound;
  bound.reserve(s.queries, s.dim, s.rows);
  bound.prepare(qs, s.dim, s.queries, type);
  std::vector<BoundPair> pairs(s.rows * s.queries);
  std::mt19937 rng(1);
  size_t listed_total = 0, below_total = 0;
  for (int round = 0; round < 4; ++round) {
    std::vector<float> limits(s.queries);
    for (size_t q = 0; q < s.queries; ++q) {
      std::vector<float> d(exact.begin() + q * s.rows, exact.begin() + (q + 1) * s.rows);
      std::sort(d.begin(), d.end(), [](float a, float b) {  // NaN last
        return !std::isnan(a) && (std::isnan(b) || a < b);
      });
      const float pick = exact[q * s.rows + rng() % s.rows];
      limits[q] = round == 0   ? d[std::min<size_t>(9, s.rows - 1)]
                  : round == 1 ? d[0]
                  : round == 2 ? std::nextafter(pick, -INFINITY)
                               : pick;
    }
    const size_t c =
        bound.candidates(rows, s.dim, s.rows, limits.data(), pairs.data(), pairs.size());
    ASSERT_NE(c, SIZE_MAX);
    std::vector<std::vector<size_t>> listed(s.queries);
    for (size_t t = 0; t < c; ++t) {
      ASSERT_LT(pairs[t].query, s.queries);
      ASSERT_LT(pairs[t].row, s.rows);
      std::vector<size_t>& l = listed[pairs[t].query];
      if (!l.empty()) {
        ASSERT_LT(l.back(), pairs[t].row) << "rows out of order";
      }
      l.push_back(pairs[t].row);
    }
    listed_total += c;
    for (size_t q = 0; q < s.queries; ++q) {
      for (size_t j = 0; j < s.rows; ++j) {
        const float d = exact[q * s.rows + j];
        if (!(d <= limits[q]) && !std::isnan(d)) continue;
        ++below_total;
        ASSERT_TRUE(std::binary_search(listed[q].begin(), listed[q].end(), j))
            << "round " << round << " query " << q << " row " << j << " distance " << d << " limit "
            << limits[q];
      }
    }
  }
  // On data it can separate, the bound rules out most of the pairs above the limits (its point).
  const std::string name = s.name;
  if ((name == "gaussian" && s.dim > 1) || name == "pixels") {
    EXPECT_LT(listed_total - below_total, (4 * s.rows * s.queries - below_total) / 2);
  }
}

constexpr Shape kShapes[] = {
    {"gaussian", 128, 300, 40}, {"gaussian", 1, 100, 17},  {"gaussian", 31, 97, 6},
    {"gaussian", 32, 64, 33},   {"gaussian", 33, 65, 16},  {"offset", 37, 200, 20},
    {"scales", 24, 300, 30},    {"tiny", 16, 120, 18},     {"pixels", 784, 120, 20},
    {"copies", 33, 90, 25},     {"unbounded", 20, 70, 12}, {"rounding", 48, 120, 20},
    {"rounding", 200, 64, 16},
};

INSTANTIATE_TEST_SUITE_P(Cases, TileBoundShapes,
                         ::testing::Combine(::testing::ValuesIn(kShapes),
                                            ::testing::Values(QZ_DISTANCE_EUCLIDEAN,
                                                              QZ_DISTANCE_COSINE,
                                                              QZ_DISTANCE_DOT_PRODUCT)));

// A NaN limit (a top k not yet full) passes every pair, and the cap stops the listing.
TEST(TileBound, ANanLimitPassesEveryPairUpToTheCap) {
  if (!qz::kernels::tiles_active()) GTEST_SKIP() << "no matrix tiles on this CPU";
  const Shape s{"gaussian", 40, 50, 20};
  const std::vector<float> v = draw(s);
  TileBound bound;
  bound.reserve(s.queries, s.dim, s.rows);
  bound.prepare(v.data() + s.rows * s.dim, s.dim, s.queries, QZ_DISTANCE_EUCLIDEAN);
  std::vector<float> limits(s.queries, std::nanf(""));
  std::vector<BoundPair> pairs(s.rows * s.queries);
  EXPECT_EQ(bound.candidates(v.data(), s.dim, s.rows, limits.data(), pairs.data(), pairs.size()),
            s.rows * s.queries);
  EXPECT_EQ(bound.candidates(v.data(), s.dim, s.rows, limits.data(), pairs.data(), 999), SIZE_MAX);
}

}  // namespace

}  // namespace tile_bound_test
