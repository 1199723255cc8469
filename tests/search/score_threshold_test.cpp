// Threshold test and filter, and thresholded search over a real in-memory database under the
// Euclidean, cosine and dot-product distances.
#include "search/score_threshold.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "storage/database.h"
#include "storage/database_test_util.hpp"

namespace score_threshold_test {

namespace {

using qz_test::Db;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

TEST(ThresholdPasses, Table) {
  struct Case {
    float distance, threshold;
    int want;
  } cases[] = {
      {0.5f, 0.5f, 1},  // at the threshold passes
      {std::nextafter(0.5f, 1.0f), 0.5f, 0},
      {-0.9f, -0.8f, 1},  // negated dot products
      {-0.7f, -0.8f, 0},
      {kNaN, 1.0f, 0},  // NaN never passes
      {0.0f, kNaN, 0},
      {kNaN, kNaN, 0},
      {1e30f, kInf, 1},
      {-kInf, -1e30f, 1},
  };
  for (const Case& c : cases)
    for (int type = -1; type <= 5; ++type)  // the type plays no part
      EXPECT_EQ(threshold_passes(c.distance, c.threshold, type), c.want)
          << c.distance << " <= " << c.threshold << " type " << type;
}

TEST(ThresholdFilter, KeepsPassingEntriesInOrder) {
  std::vector<QZ_ThresholdResult> r = {{0, 0.2f}, {1, 0.9f}, {2, 0.4f}};
  ASSERT_EQ(threshold_filter(r.data(), r.size(), 0.5f, QZ_DISTANCE_EUCLIDEAN), 2u);
  EXPECT_EQ(r[0].index, 0u);
  EXPECT_EQ(r[0].distance, 0.2f);
  EXPECT_EQ(r[1].index, 2u);
  EXPECT_EQ(r[1].distance, 0.4f);

  std::vector<QZ_ThresholdResult> n = {{7, kNaN}, {8, 0.1f}, {9, 0.6f}, {10, 0.3f}};
  ASSERT_EQ(threshold_filter(n.data(), n.size(), 0.5f, QZ_DISTANCE_COSINE), 2u);
  EXPECT_EQ(n[0].index, 8u);
  EXPECT_EQ(n[1].index, 10u);

  EXPECT_EQ(threshold_filter(nullptr, 3, 0.5f, 0), 0u);
  EXPECT_EQ(threshold_filter(r.data(), 0, 0.5f, 0), 0u);
}

TEST(SearchWithThreshold, EuclideanCutAndPositions) {
  Db db(db_open(nullptr, 1, QZ_INDEX_TYPE_FLAT));
  const float xs[] = {0.4f, -0.1f, 0.3f, 0.2f, 0.9f};  // hit list: 0.1, 0.2, 0.3, 0.4, 0.9
  for (float x : xs) ASSERT_EQ(db_add_vector(db.get(), &x, 1), 0);
  const float q = 0.0f;
  std::vector<QZ_ThresholdResult> r(10);
  // A threshold exactly at a distance keeps that hit.
  ASSERT_EQ(db_search_with_threshold(db.get(), &q, 10, QZ_DISTANCE_EUCLIDEAN, 0.3f, r.data()), 3);
  EXPECT_EQ(r[0].index, 0u);
  EXPECT_EQ(r[0].distance, 0.1f);
  EXPECT_EQ(r[1].index, 1u);
  EXPECT_EQ(r[2].index, 2u);
  EXPECT_EQ(r[2].distance, 0.3f);
  // Below the nearest distance: nothing.
  EXPECT_EQ(db_search_with_threshold(db.get(), &q, 10, QZ_DISTANCE_EUCLIDEAN, 0.05f, r.data()), 0);
  // k bounds the search, the threshold only cuts.
  EXPECT_EQ(db_search_with_threshold(db.get(), &q, 2, QZ_DISTANCE_EUCLIDEAN, 10.0f, r.data()), 2);
  EXPECT_EQ(db_search_with_threshold(db.get(), &q, 10, QZ_DISTANCE_EUCLIDEAN, kNaN, r.data()), 0);

  Db empty(db_open(nullptr, 1, QZ_INDEX_TYPE_FLAT));
  EXPECT_EQ(db_search_with_threshold(empty.get(), &q, 10, QZ_DISTANCE_EUCLIDEAN, 1.0f, r.data()),
            0);
}

TEST(SearchWithThreshold, DotProductAndCosineBoundTheReportedDistance) {
  Db db(db_open(nullptr, 2, QZ_INDEX_TYPE_FLAT));
  const float rows[][2] = {{0.5f, 0.0f}, {0.9f, 0.0f}, {0.85f, 0.0f}, {0.0f, 1.0f}};
  for (const auto& v : rows) ASSERT_EQ(db_add_vector(db.get(), v, 2), 0);
  const float q[2] = {1.0f, 0.0f};
  std::vector<QZ_ThresholdResult> r(4);
  // Dot products 0.9 and 0.85 reach 0.8: distances -0.9 and -0.85 are at most -0.8.
  ASSERT_EQ(db_search_with_threshold(db.get(), q, 4, QZ_DISTANCE_DOT_PRODUCT, -0.8f, r.data()), 2);
  EXPECT_EQ(r[0].index, 0u);
  EXPECT_FLOAT_EQ(r[0].distance, -0.9f);
  EXPECT_EQ(r[1].index, 1u);
  EXPECT_FLOAT_EQ(r[1].distance, -0.85f);
  // Cosine bounds 1 - cosine: the three rows along q are at 0, the orthogonal one at 1.
  EXPECT_EQ(db_search_with_threshold(db.get(), q, 4, QZ_DISTANCE_COSINE, 0.5f, r.data()), 3);
  EXPECT_EQ(db_search_with_threshold(db.get(), q, 4, QZ_DISTANCE_COSINE, 1.0f, r.data()), 4);
}

TEST(SearchWithThreshold, ArgumentChecks) {
  Db db(db_open(nullptr, 1, QZ_INDEX_TYPE_FLAT));
  const float x = 1.0f;
  ASSERT_EQ(db_add_vector(db.get(), &x, 1), 0);
  std::vector<QZ_ThresholdResult> r(1);
  EXPECT_EQ(db_search_with_threshold(nullptr, &x, 1, 0, 1.0f, r.data()), -1);
  EXPECT_EQ(db_search_with_threshold(db.get(), nullptr, 1, 0, 1.0f, r.data()), -1);
  EXPECT_EQ(db_search_with_threshold(db.get(), &x, 1, 0, 1.0f, nullptr), -1);
  EXPECT_EQ(db_search_with_threshold(db.get(), &x, 0, 0, 1.0f, r.data()), -1);
  EXPECT_EQ(db_search_with_threshold(db.get(), &x, 1, 5, 1.0f, r.data()), -1);
  EXPECT_EQ(db_search_with_threshold(db.get(), &x, 1, -1, 1.0f, r.data()), -1);
  // A sparse database cannot answer a dense search.
  Db sparse(db_open(nullptr, 1, QZ_INDEX_TYPE_SPARSE));
  EXPECT_EQ(db_search_with_threshold(sparse.get(), &x, 1, 0, 1.0f, r.data()), -1);
}

}  // namespace

}  // namespace score_threshold_test
