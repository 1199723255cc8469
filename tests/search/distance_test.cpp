/*
 * Checks the distance functions against exact floats: known vector pairs, pairs that cannot be
 * compared, and a sum whose result depends on order. Vectors are passed as records that borrow the
 * storage of local std::vectors, so those must outlive the calls. Comparison is by equality
 * without tolerance, so a result that is merely close fails.
 */
#include "search/distance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace distance_test {

namespace {

QZ_Vector view(std::vector<float>& v) { return QZ_Vector{v.size(), v.data(), nullptr}; }

struct Case {
  const char* name;
  std::vector<float> a, b;
  QZ_DistanceType type;
  float want;
};

TEST(Distance, KernelTable) {
  // Dot products come back negated, so smaller means nearer: 1*3 + 2*4 = 11 gives -11. Hamming
  // counts the positions where just one side is above zero; (0,-1,2) and (-3,0,5) are both
  // positive only in the last place, hence 0.
  const Case cases[] = {
      {"dot (1,2).(3,4)", {1, 2}, {3, 4}, QZ_DISTANCE_DOT_PRODUCT, -11.0f},
      {"manhattan (1,2)-(3,4)", {1, 2}, {3, 4}, QZ_DISTANCE_MANHATTAN, 4.0f},
      {"euclidean (1,2)-(3,4)", {1, 2}, {3, 4}, QZ_DISTANCE_EUCLIDEAN, std::sqrt(8.0f)},
      {"cosine of two zero vectors", {0, 0, 0}, {0, 0, 0}, QZ_DISTANCE_COSINE, 1.0f},
      {"cosine of zero and non-zero", {0, 0}, {1, 2}, QZ_DISTANCE_COSINE, 1.0f},
      {"cosine of parallel vectors",
       {1, 2},
       {2, 4},
       QZ_DISTANCE_COSINE,
       1.0f - 10.0f / (std::sqrt(20.0f) * std::sqrt(5.0f))},
      {"hamming: zero, negative, positive",
       {0.0f, -1.0f, 2.0f},
       {-3.0f, 0.0f, 5.0f},
       QZ_DISTANCE_HAMMING,
       0.0f},
      {"hamming (1) vs (0)", {1.0f}, {0.0f}, QZ_DISTANCE_HAMMING, 1.0f},
      {"hamming NaN counts as not positive", {NAN, 1.0f}, {0.0f, 1.0f}, QZ_DISTANCE_HAMMING, 0.0f},
  };
  for (const auto& c : cases) {
    // The table is const and view() takes a mutable reference, so each case works on copies.
    auto a = c.a, b = c.b;
    QZ_Vector va = view(a), vb = view(b);
    EXPECT_EQ(distance(&va, &vb, c.type), c.want) << c.name;
  }
}

TEST(Distance, InvalidPairsGiveErrorValues) {
  std::vector<float> a3 = {1, 2, 3}, a4 = {1, 2, 3, 4};
  // vnull has a dimension but no data, vzero has data but no dimension, so each is refused for a
  // single reason.
  QZ_Vector v3 = view(a3), v4 = view(a4), vnull{3, nullptr, nullptr}, vzero{0, a3.data(), nullptr};
  for (int t = 0; t <= 4; ++t) {
    float want = t == QZ_DISTANCE_COSINE ? -2.0f : -1.0f;
    auto type = static_cast<QZ_DistanceType>(t);
    EXPECT_EQ(distance(&v3, &v4, type), want) << "unequal dimensions, type " << t;
    EXPECT_EQ(distance(&v3, &vnull, type), want) << "null data, type " << t;
    EXPECT_EQ(distance(&vzero, &vzero, type), want) << "dimension 0, type " << t;
    EXPECT_EQ(distance(nullptr, &v3, type), -1.0f) << "null vector, type " << t;
  }
  EXPECT_EQ(distance(&v3, &v3, static_cast<QZ_DistanceType>(5)), -1.0f);
  // Called directly, the cosine function answers -2 for null vectors, while distance() above
  // answers -1 for a null vector under cosine too.
  EXPECT_EQ(distance_cosine(nullptr, nullptr), -2.0f);
  EXPECT_EQ(distance_euclidean(nullptr, nullptr), -1.0f);
}

TEST(Distance, SummationOrderIsKept) {
  // In index order: 1e8 + 1 + 1 + 1 rounds back to 1e8 each time, -1e8 cancels it, then +3... the
  // running sum reaches exactly 3, so the score is exactly -3. Any reassociation gives another
  // value.
  std::vector<float> a = {1e8f, 1, 1, 1, -1e8f, 1, 1, 1}, ones(8, 1.0f);
  QZ_Vector va = view(a), vb = view(ones);
  EXPECT_EQ(distance(&va, &vb, QZ_DISTANCE_DOT_PRODUCT), -3.0f);
  EXPECT_EQ(distance_dot_product(&va, &vb), -3.0f);
}

}  // namespace

}  // namespace distance_test
