// Recommendation: the query built from examples (read back through dot-product scores against
// the unit axes), discovery, search sizes with and without exclusion, exclusion of repeated and
// deleted example rows, and every refusal.
#include "features/recommend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include "storage/database.h"
#include "storage/database_test_util.hpp"

namespace recommend_test {

namespace {

using qz_test::Db;

QZ_RecommendConfig cfg_with(float pw, float nw, int type, size_t oversample, int exclude) {
  return QZ_RecommendConfig{pw, nw, type, oversample, exclude};
}

QZ_RecommendConfig dot_config() {
  QZ_RecommendConfig c;
  recommend_config_init(&c);
  c.distance_type = QZ_DISTANCE_DOT_PRODUCT;
  return c;
}

// A 2-dimensional database holding the unit axes (rows 0 and 1): under the dot product each
// row's score is minus one component of the query, so the query is read back exactly.
Db axes() {
  Db db(db_open(nullptr, 2, QZ_INDEX_TYPE_FLAT));
  const float e[2][2] = {{1, 0}, {0, 1}};
  for (const auto& v : e) EXPECT_EQ(db_add_vector(db.get(), v, 2), 0);
  return db;
}

// The query as the scores show it: {-score of row 0, -score of row 1}.
std::vector<float> query_of(const QZ_RecommendResult* r, int n) {
  std::vector<float> q(2, NAN);
  for (int i = 0; i < n; ++i) q[r[i].index] = -r[i].score;
  return q;
}

std::vector<size_t> rows_of(const std::vector<QZ_RecommendResult>& r, int n) {
  std::vector<size_t> out;
  for (int i = 0; i < n; ++i) out.push_back(r[i].index);
  return out;
}

TEST(RecommendConfig, Defaults) {
  QZ_RecommendConfig c;
  recommend_config_init(&c);
  EXPECT_EQ(c.positive_weight, 1.0f);
  EXPECT_EQ(c.negative_weight, 0.5f);
  EXPECT_EQ(c.distance_type, QZ_DISTANCE_COSINE);
  EXPECT_EQ(c.oversample, 2u);
  EXPECT_EQ(c.exclude_input, 1);
  recommend_config_init(nullptr);
}

TEST(RecommendQuery, FromExampleVectors) {
  Db db = axes();
  const float h = static_cast<float>(0.5 * (1.0 / std::sqrt(0.5)));  // (0.5, 0.5) made unit
  struct Case {
    const char* what;
    std::vector<float> pos, neg;
    float pw, nw;
    std::vector<float> want;
  } cases[] = {
      {"one positive is scaled to unit length", {3, 4}, {}, 1.0f, 0.5f, {0.6f, 0.8f}},
      {"two positives: their mean, normalised", {1, 0, 0, 1}, {}, 1.0f, 0.5f, {h, h}},
      {"(1,0) less half of (1,0) is (0.5,0), then (1,0)", {1, 0}, {1, 0}, 1.0f, 0.5f, {1, 0}},
      {"equal weights cancel to zero, searched as it is", {1, 1}, {1, 1}, 1.0f, 1.0f, {0, 0}},
      {"a near-zero query is left as it is", {1e-16f, 0}, {}, 1.0f, 0.5f, {1e-16f, 0}},
      {"negative mean over its count",
       {2, 0},
       {0, 1, 0, 3},
       1.0f,
       1.0f,
       {static_cast<float>(2 / std::sqrt(8.0)), static_cast<float>(-2 / std::sqrt(8.0))}},
  };
  for (const Case& c : cases) {
    QZ_RecommendConfig cfg = dot_config();
    cfg.positive_weight = c.pw;
    cfg.negative_weight = c.nw;
    QZ_RecommendResult r[2];
    const int n = recommend_by_vector(db.get(), c.pos.data(), c.pos.size() / 2,
                                      c.neg.empty() ? nullptr : c.neg.data(), c.neg.size() / 2, 2,
                                      2, &cfg, r);
    ASSERT_EQ(n, 2) << c.what;
    std::vector<float> q = query_of(r, n);
    EXPECT_FLOAT_EQ(q[0], c.want[0]) << c.what;
    EXPECT_FLOAT_EQ(q[1], c.want[1]) << c.what;
    // Results come best first.
    EXPECT_LE(r[0].score, r[1].score) << c.what;
  }
  // Negatives are used only when both the array and the count are given.
  const float pos[2] = {1, 0}, neg[2] = {0, 1};
  QZ_RecommendConfig cfg = dot_config();
  QZ_RecommendResult r[2];
  ASSERT_EQ(recommend_by_vector(db.get(), pos, 1, neg, 0, 2, 2, &cfg, r), 2);
  EXPECT_EQ(query_of(r, 2), (std::vector<float>{1, 0}));
  ASSERT_EQ(recommend_by_vector(db.get(), pos, 1, nullptr, 1, 2, 2, &cfg, r), 2);
  EXPECT_EQ(query_of(r, 2), (std::vector<float>{1, 0}));
}

TEST(RecommendQuery, ByIdMatchesByVectorOverTheSameRows) {
  Db db(db_open(nullptr, 3, QZ_INDEX_TYPE_FLAT));
  const std::vector<float> rows = qz_test::random_rows(60, 3, 11);
  for (size_t i = 0; i < 60; ++i) ASSERT_EQ(db_add_vector(db.get(), &rows[i * 3], 3), 0);
  ASSERT_EQ(db_delete_vector_by_index(db.get(), 7), 0);  // a deleted row still counts as example
  const size_t pos_ids[] = {3, 7, 12}, neg_ids[] = {40, 7};
  std::vector<float> pos, neg;
  for (size_t id : pos_ids) pos.insert(pos.end(), &rows[id * 3], &rows[id * 3] + 3);
  for (size_t id : neg_ids) neg.insert(neg.end(), &rows[id * 3], &rows[id * 3] + 3);
  for (int type = QZ_DISTANCE_EUCLIDEAN; type <= QZ_DISTANCE_MANHATTAN; ++type) {
    QZ_RecommendConfig cfg = cfg_with(0.8f, 0.3f, type, 2, 0);
    std::vector<QZ_RecommendResult> a(10), b(10);
    const int na = recommend_by_id(db.get(), pos_ids, 3, neg_ids, 2, 10, &cfg, a.data());
    const int nb =
        recommend_by_vector(db.get(), pos.data(), 3, neg.data(), 2, 3, 10, &cfg, b.data());
    ASSERT_EQ(na, 10) << type;
    ASSERT_EQ(nb, 10) << type;
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(a[i].index, b[i].index) << type << " " << i;
      EXPECT_EQ(a[i].score, b[i].score) << type << " " << i;
      EXPECT_NE(a[i].index, 7u);  // deleted rows are never hits
    }
  }
}

TEST(RecommendDiscover, AlongTargetMinusContext) {
  Db db = axes();
  QZ_RecommendConfig cfg = dot_config();
  cfg.positive_weight = 7;  // weights play no part
  cfg.negative_weight = 7;
  QZ_RecommendResult r[2];
  const float target[2] = {1, 2}, context[2] = {1, 0};
  ASSERT_EQ(recommend_discover(db.get(), target, context, 2, 2, &cfg, r), 2);
  EXPECT_EQ(query_of(r, 2), (std::vector<float>{0, 1}));
  EXPECT_EQ(r[0].index, 1u);
  // Target equal to context: the zero vector is searched as it is.
  ASSERT_EQ(recommend_discover(db.get(), target, target, 2, 2, &cfg, r), 2);
  EXPECT_EQ(query_of(r, 2), (std::vector<float>{0, 0}));
  // A null configuration is the defaults: cosine, so the row along the direction scores 0.
  ASSERT_EQ(recommend_discover(db.get(), target, context, 2, 1, nullptr, r), 1);
  EXPECT_EQ(r[0].index, 1u);
  EXPECT_FLOAT_EQ(r[0].score, 0.0f);
}

// Rows (1, 0.1 i) for i = 0..9: under the Euclidean distance from row 0 made unit, i.e. (1, 0),
// the hit list is row 0, 1, 2, ... in order.
Db ladder() {
  Db db(db_open(nullptr, 2, QZ_INDEX_TYPE_FLAT));
  for (int i = 0; i < 10; ++i) {
    const float v[2] = {1.0f, 0.1f * static_cast<float>(i)};
    EXPECT_EQ(db_add_vector(db.get(), v, 2), 0);
  }
  return db;
}

TEST(RecommendSearchSize, OversampleAndExclusion) {
  Db db = ladder();
  const size_t row0[] = {0};
  struct Case {
    size_t oversample;
    int exclude;
    std::vector<size_t> want;
  } cases[] = {
      {2, 1, {1, 2}},  // 2 x (2 + 1) candidates: room for leaving row 0 out
      {1, 1, {1, 2}},  // 1 x (2 + 1) still leaves two
      {0, 1, {1}},     // 0 x ...: at least k = 2 candidates, row 0 among them
      {0, 0, {0, 1}}, {SIZE_MAX, 1, {1, 2}},  // a size too large to hold fetches every row
  };
  for (const Case& c : cases) {
    QZ_RecommendConfig cfg = cfg_with(1, 0.5f, QZ_DISTANCE_EUCLIDEAN, c.oversample, c.exclude);
    std::vector<QZ_RecommendResult> r(2);
    const int n = recommend_by_id(db.get(), row0, 1, nullptr, 0, 2, &cfg, r.data());
    ASSERT_GE(n, 0) << c.oversample;
    EXPECT_EQ(rows_of(r, n), c.want) << c.oversample << " exclude " << c.exclude;
  }
  // By vector the size is k x oversample, at least k: oversample 0 still answers k.
  const float q[2] = {1, 0};
  for (size_t oversample : {size_t{0}, size_t{1}, size_t{3}, SIZE_MAX}) {
    QZ_RecommendConfig cfg = cfg_with(1, 0.5f, QZ_DISTANCE_EUCLIDEAN, oversample, 1);
    std::vector<QZ_RecommendResult> r(3);
    const int n = recommend_by_vector(db.get(), q, 1, nullptr, 0, 2, 3, &cfg, r.data());
    EXPECT_EQ(rows_of(r, n), (std::vector<size_t>{0, 1, 2})) << oversample;
  }
  // k beyond the rows: every row once.
  QZ_RecommendConfig cfg = cfg_with(1, 0.5f, QZ_DISTANCE_EUCLIDEAN, 2, 0);
  std::vector<QZ_RecommendResult> all(25);
  EXPECT_EQ(recommend_by_vector(db.get(), q, 1, nullptr, 0, 2, 25, &cfg, all.data()), 10);
}

TEST(RecommendExclusion, RepeatedAndDeletedExampleRows) {
  Db db = ladder();
  QZ_RecommendConfig cfg = cfg_with(1, 0.5f, QZ_DISTANCE_EUCLIDEAN, 2, 1);
  // Rows 3 and 4 as positives (3 repeated): neither is ever returned, k results still are.
  const size_t pos[] = {3, 4, 3};
  std::vector<QZ_RecommendResult> r(4);
  int n = recommend_by_id(db.get(), pos, 3, nullptr, 0, 4, &cfg, r.data());
  ASSERT_EQ(n, 4);
  for (size_t row : rows_of(r, n)) {
    EXPECT_NE(row, 3u);
    EXPECT_NE(row, 4u);
  }
  // Negative rows are left out too: rows 3, 4 and 9 never come back, all seven others do.
  const size_t neg[] = {9, 9};
  std::vector<QZ_RecommendResult> wide(10);
  n = recommend_by_id(db.get(), pos, 3, neg, 2, 10, &cfg, wide.data());
  std::vector<size_t> got = rows_of(wide, n);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<size_t>{0, 1, 2, 5, 6, 7, 8}));

  // A deleted example row still gives its floats and is still left out.
  ASSERT_EQ(db_delete_vector_by_index(db.get(), 0), 0);
  const size_t dead[] = {0};
  n = recommend_by_id(db.get(), dead, 1, nullptr, 0, 2, &cfg, r.data());
  EXPECT_EQ(rows_of(r, n), (std::vector<size_t>{1, 2}));
}

TEST(Recommend, EveryRefusal) {
  Db db = axes();
  Db empty3(db_open(nullptr, 3, QZ_INDEX_TYPE_FLAT));
  // IVF-Flat keeps its own copies: no row store to read examples from.
  Db own_copies(db_open(nullptr, 2, QZ_INDEX_TYPE_IVFFLAT));
  const float v[2] = {1, 0};
  const size_t ids[] = {0}, bad_ids[] = {2}, neg_bad[] = {0, 5};
  QZ_RecommendConfig bad_type;
  recommend_config_init(&bad_type);
  bad_type.distance_type = 5;
  QZ_RecommendConfig neg_type = bad_type;
  neg_type.distance_type = -1;
  QZ_RecommendResult r[2];
  const QZ_Database* d = db.get();
  struct Case {
    const char* what;
    int rc;
  } cases[] = {
      {"vector: null db", recommend_by_vector(nullptr, v, 1, nullptr, 0, 2, 2, nullptr, r)},
      {"vector: null positives", recommend_by_vector(d, nullptr, 1, nullptr, 0, 2, 2, nullptr, r)},
      {"vector: null results", recommend_by_vector(d, v, 1, nullptr, 0, 2, 2, nullptr, nullptr)},
      {"vector: k 0", recommend_by_vector(d, v, 1, nullptr, 0, 2, 0, nullptr, r)},
      {"vector: no positives", recommend_by_vector(d, v, 0, nullptr, 0, 2, 2, nullptr, r)},
      {"vector: dimension 0", recommend_by_vector(d, v, 1, nullptr, 0, 0, 2, nullptr, r)},
      {"vector: other dimension", recommend_by_vector(d, v, 1, nullptr, 0, 1, 2, nullptr, r)},
      {"vector: distance type 5", recommend_by_vector(d, v, 1, nullptr, 0, 2, 2, &bad_type, r)},
      {"vector: distance type -1", recommend_by_vector(d, v, 1, nullptr, 0, 2, 2, &neg_type, r)},
      {"vector: rows x dimension overflows",
       recommend_by_vector(d, v, SIZE_MAX / 2 + 1, nullptr, 0, 2, 2, nullptr, r)},
      {"id: null db", recommend_by_id(nullptr, ids, 1, nullptr, 0, 2, nullptr, r)},
      {"id: null positives", recommend_by_id(d, nullptr, 1, nullptr, 0, 2, nullptr, r)},
      {"id: null results", recommend_by_id(d, ids, 1, nullptr, 0, 2, nullptr, nullptr)},
      {"id: k 0", recommend_by_id(d, ids, 1, nullptr, 0, 0, nullptr, r)},
      {"id: no positives", recommend_by_id(d, ids, 0, nullptr, 0, 2, nullptr, r)},
      {"id: row at the count", recommend_by_id(d, bad_ids, 1, nullptr, 0, 2, nullptr, r)},
      {"id: negative row past the count", recommend_by_id(d, ids, 1, neg_bad, 2, 2, nullptr, r)},
      {"id: empty database", recommend_by_id(empty3.get(), ids, 1, nullptr, 0, 2, nullptr, r)},
      {"id: no row store", recommend_by_id(own_copies.get(), ids, 1, nullptr, 0, 2, nullptr, r)},
      {"id: distance type 5", recommend_by_id(d, ids, 1, nullptr, 0, 2, &bad_type, r)},
      {"discover: null db", recommend_discover(nullptr, v, v, 2, 2, nullptr, r)},
      {"discover: null target", recommend_discover(d, nullptr, v, 2, 2, nullptr, r)},
      {"discover: null context", recommend_discover(d, v, nullptr, 2, 2, nullptr, r)},
      {"discover: null results", recommend_discover(d, v, v, 2, 2, nullptr, nullptr)},
      {"discover: k 0", recommend_discover(d, v, v, 2, 0, nullptr, r)},
      {"discover: dimension 0", recommend_discover(d, v, v, 0, 2, nullptr, r)},
      {"discover: other dimension", recommend_discover(d, v, v, 3, 2, nullptr, r)},
      {"discover: distance type 5", recommend_discover(d, v, v, 2, 2, &bad_type, r)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rc, -1) << c.what;

  // A search the database refuses (a sparse database answers no dense search).
  Db sparse(db_open(nullptr, 2, QZ_INDEX_TYPE_SPARSE));
  ASSERT_NE(sparse, nullptr);
  EXPECT_EQ(recommend_by_vector(sparse.get(), v, 1, nullptr, 0, 2, 2, nullptr, r), -1);
  EXPECT_EQ(recommend_discover(sparse.get(), v, v, 2, 2, nullptr, r), -1);
}

}  // namespace

}  // namespace recommend_test
