// MMR re-ranking: the two ends of lambda and its clamping, the running maximum against the naive
// definition on random sets, NaN distances, argument checks, and mmr_search's fetch sizes.
#include "search/mmr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "search/distance.h"
#include "storage/database.h"
#include "storage/database_test_util.hpp"

namespace mmr_test {

namespace {

// Turns a distance into a similarity where larger is closer. Cosine distances 0 to 2 map to 1 to
// 0, dot-product distances go through a logistic curve, and the others use 1 / (1 + d) with
// negative d treated as 0.
float similarity(float d, int type) {
  if (type == QZ_DISTANCE_COSINE) return (2.0f - d) / 2.0f;
  if (type == QZ_DISTANCE_DOT_PRODUCT) return static_cast<float>(1.0 / (1.0 + std::exp(double{d})));
  return 1.0f / (1.0f + (d < 0.0f ? 0.0f : d));
}

// The definition, literally: every pick compares each remaining candidate with every earlier pick.
std::vector<QZ_MMRResult> naive(const std::vector<float>& vecs, size_t dim,
                                const std::vector<size_t>& ids, const std::vector<float>& dists,
                                size_t k, float lambda, int type) {
  const size_t n = ids.size();
  std::vector<float> rel(n);
  for (size_t j = 0; j < n; ++j) rel[j] = similarity(dists[j], type);
  float lo = *std::min_element(rel.begin(), rel.end());
  float hi = *std::max_element(rel.begin(), rel.end());
  // Relevance is scaled so that the nearest candidate gets 1 and the farthest 0. A single
  // candidate, or a spread too small to divide by, gives 1 for all.
  for (float& r : rel)
    r = (n == 1 || double(hi) - double(lo) < 1e-12) ? 1.0f : (r - lo) / (hi - lo);
  // A repeated id resolves to the vector of its first occurrence. Picks carry only ids, so this
  // rule decides which vector later candidates are compared with.
  auto vec_of = [&](size_t id) {
    for (size_t j = 0; j < n; ++j)
      if (ids[j] == id) return vecs.data() + j * dim;
    return static_cast<const float*>(nullptr);
  };
  std::vector<QZ_MMRResult> out;
  std::vector<bool> taken(n, false);
  while (out.size() < std::min(k, n)) {
    size_t best = n;
    float best_v = 0, best_red = 0;
    for (size_t j = 0; j < n; ++j) {
      if (taken[j]) continue;
      // Redundancy starts at 0, so the first pick, with nothing to compare against, reports a
      // diversity of 1.
      float red = 0;
      for (const QZ_MMRResult& p : out) {
        QZ_Vector a{dim, const_cast<float*>(vec_of(p.index)), nullptr};
        QZ_Vector b{dim, const_cast<float*>(vecs.data() + j * dim), nullptr};
        const float s = similarity(distance(&a, &b, static_cast<QZ_DistanceType>(type)), type);
        if (s > red) red = s;
      }
      const float v = lambda * rel[j] - (1.0f - lambda) * red;
      // The strict comparison keeps the earliest candidate on a tie; mmr_rerank must break ties
      // the same way for the results to match.
      if (best == n || v > best_v) {
        best = j;
        best_v = v;
        best_red = red;
      }
    }
    taken[best] = true;
    out.push_back({ids[best], best_v, rel[best], 1.0f - best_red});
  }
  return out;
}

struct Set {
  size_t dim;
  std::vector<float> vecs;
  std::vector<size_t> ids;
  std::vector<float> dists;
  std::vector<float> query;
};

Set random_set(size_t n, size_t dim, unsigned seed, int type) {
  Set s{dim, qz_test::random_rows(n, dim, seed), {}, {}, qz_test::random_rows(1, dim, seed + 99)};
  QZ_Vector q{dim, s.query.data(), nullptr};
  for (size_t j = 0; j < n; ++j) {
    // Ids start at 1000, so code that returns a position in place of an id is caught.
    s.ids.push_back(1000 + j);
    QZ_Vector v{dim, s.vecs.data() + j * dim, nullptr};
    s.dists.push_back(distance(&q, &v, static_cast<QZ_DistanceType>(type)));
  }
  return s;
}

std::vector<QZ_MMRResult> run(const Set& s, size_t k, const QZ_MMRConfig* cfg) {
  // The buffer has k slots even when fewer candidates exist; it is then cut to the returned count.
  // The max keeps a -1 from turning into an enormous size.
  std::vector<QZ_MMRResult> r(k);
  const int n = mmr_rerank(s.query.data(), s.dim, s.vecs.data(), s.ids.data(), s.dists.data(),
                           s.ids.size(), k, cfg, r.data());
  EXPECT_GE(n, 0);
  r.resize(static_cast<size_t>(std::max(n, 0)));
  return r;
}

void expect_same(const std::vector<QZ_MMRResult>& a, const std::vector<QZ_MMRResult>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].index, b[i].index) << i;
    // Scores are compared by their bytes, so the running maximum has to do the same float
    // arithmetic as naive(), not just reach a close value.
    EXPECT_EQ(std::memcmp(&a[i].score, &b[i].score, sizeof(float)), 0) << i;
    EXPECT_EQ(a[i].relevance, b[i].relevance) << i;
    EXPECT_EQ(a[i].diversity, b[i].diversity) << i;
  }
}

TEST(MMR, RunningMaximumEqualsTheNaiveDefinition) {
  for (int type : {QZ_DISTANCE_COSINE, QZ_DISTANCE_DOT_PRODUCT, QZ_DISTANCE_EUCLIDEAN,
                   QZ_DISTANCE_MANHATTAN}) {
    for (unsigned seed : {1u, 2u, 3u}) {
      const Set s = random_set(60, 9, seed, type);
      for (float lambda : {0.0f, 0.3f, 0.7f, 1.0f}) {
        const QZ_MMRConfig cfg{lambda, type};
        // k covers a single pick, a part, the whole set of 60, and 80, where both sides must stop
        // at 60.
        for (size_t k : {size_t{1}, size_t{10}, size_t{60}, size_t{80}}) {
          SCOPED_TRACE(testing::Message() << "type " << type << " seed " << seed << " lambda "
                                          << lambda << " k " << k);
          expect_same(run(s, k, &cfg), naive(s.vecs, s.dim, s.ids, s.dists, k, lambda, type));
        }
      }
    }
  }
}

TEST(MMR, LambdaEndsAndClamping) {
  const Set s = random_set(25, 4, 7, QZ_DISTANCE_COSINE);
  // lambda 1: order of increasing distance, diversity still reported.
  const QZ_MMRConfig one{1.0f, QZ_DISTANCE_COSINE};
  const auto r1 = run(s, 25, &one);
  ASSERT_EQ(r1.size(), 25u);
  std::vector<size_t> by_distance(25);
  for (size_t j = 0; j < 25; ++j) by_distance[j] = j;
  // A stable sort leaves equal distances in candidate order, the same tie rule the picks follow.
  std::stable_sort(by_distance.begin(), by_distance.end(),
                   [&](size_t a, size_t b) { return s.dists[a] < s.dists[b]; });
  for (size_t i = 0; i < 25; ++i) EXPECT_EQ(r1[i].index, 1000 + by_distance[i]);
  EXPECT_FLOAT_EQ(r1[0].relevance, 1.0f);
  EXPECT_FLOAT_EQ(r1[0].diversity, 1.0f);
  // Redundancy has no weight at lambda 1, but it must still be computed for this field.
  EXPECT_LT(r1[1].diversity, 1.0f);
  // lambda 0: the first candidate first (every value ties at 0), then the least similar.
  const QZ_MMRConfig zero{0.0f, QZ_DISTANCE_COSINE};
  const auto r0 = run(s, 5, &zero);
  EXPECT_EQ(r0[0].index, 1000u);
  EXPECT_EQ(r0[0].score, 0.0f);
  // With lambda 0 the score is minus the redundancy, and diversity is 1 minus it, so the two
  // differ by exactly 1.
  for (size_t i = 1; i < r0.size(); ++i) EXPECT_FLOAT_EQ(r0[i].score, r0[i].diversity - 1.0f);

  const QZ_MMRConfig above{1.5f, QZ_DISTANCE_COSINE}, below{-2.0f, QZ_DISTANCE_COSINE};
  // Lambda is clamped to the range 0 to 1, so 1.5 acts as 1 and -2 as 0.
  expect_same(run(s, 10, &above), run(s, 10, &one));
  expect_same(run(s, 10, &below), run(s, 10, &zero));
  // No configuration: lambda 0.7 under cosine.
  QZ_MMRConfig def;
  mmr_config_init(&def);
  EXPECT_FLOAT_EQ(def.lambda, 0.7f);
  EXPECT_EQ(def.distance_type, QZ_DISTANCE_COSINE);
  expect_same(run(s, 10, nullptr), run(s, 10, &def));
  mmr_config_init(nullptr);
}

TEST(MMR, SmallSetsEqualDistancesAndDuplicateIds) {
  const float q[] = {1, 0};
  // Three two-dimensional vectors: {1, 0}, {0, 1} and {1, 0.1}. The last is nearly parallel to the
  // first.
  const float v[] = {1, 0, 0, 1, 1, 0.1f};
  const size_t ids[] = {5, 6, 5};
  const float d[] = {0.4f, 0.4f, 0.4f};
  QZ_MMRResult r[4];
  const QZ_MMRConfig cfg{0.6f, QZ_DISTANCE_COSINE};
  ASSERT_EQ(mmr_rerank(q, 2, v, ids, d, 1, 3, &cfg, r), 1);
  EXPECT_EQ(r[0].index, 5u);
  EXPECT_FLOAT_EQ(r[0].relevance, 1.0f);
  // 0.6 * 1 - 0.4 * 0 = 0.6, as a first pick has no redundancy.
  EXPECT_FLOAT_EQ(r[0].score, 0.6f);
  // k above the count: each once. Equal distances: relevance 1 for all. The third candidate
  // repeats id 5, so against the first pick it is compared through the first vector {1, 0}.
  ASSERT_EQ(mmr_rerank(q, 2, v, ids, d, 3, 4, &cfg, r), 3);
  for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(r[i].relevance, 1.0f);
  // All three tie at first, so the earliest wins. Next, id 6 has similarity 0.5 to it and scores
  // 0.6 - 0.4 * 0.5 = 0.4, while the third candidate, at similarity near 0.998, scores about 0.2.
  EXPECT_EQ(r[0].index, 5u);
  EXPECT_EQ(r[1].index, 6u);  // orthogonal to {1, 0}: least redundant
  EXPECT_EQ(r[2].index, 5u);
}

TEST(MMR, NaNDistancesNeverBeatNumbers) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Set s = random_set(6, 3, 11, QZ_DISTANCE_EUCLIDEAN);
  std::vector<float> d = s.dists;
  // Position 0 is the hard place for a NaN: if the first candidate simply became the best so far,
  // no number would compare greater and it would be picked first.
  d[0] = nan;
  d[3] = nan;
  QZ_MMRResult r[6];
  const QZ_MMRConfig cfg{0.7f, QZ_DISTANCE_EUCLIDEAN};
  ASSERT_EQ(mmr_rerank(s.query.data(), 3, s.vecs.data(), s.ids.data(), d.data(), 6, 6, &cfg, r), 6);
  std::set<size_t> seen;
  for (int i = 0; i < 6; ++i) seen.insert(r[i].index);
  // Six different ids show that each candidate is picked once, even when its score cannot be
  // compared.
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_EQ(r[4].index, 1000u);  // the NaN ones last, earliest first
  EXPECT_EQ(r[5].index, 1003u);
  EXPECT_TRUE(std::isnan(r[5].relevance));
  // All NaN: the picks come back in candidate order, min(k, count) of them.
  std::vector<float> all(6, nan);
  ASSERT_EQ(mmr_rerank(s.query.data(), 3, s.vecs.data(), s.ids.data(), all.data(), 6, 4, &cfg, r),
            4);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(r[i].index, 1000 + i);
}

TEST(MMR, ArgumentChecks) {
  const float q[] = {1};
  const float v[] = {1};
  const size_t ids[] = {0};
  const float d[] = {0};
  QZ_MMRResult r[1];
  // Each call spoils one argument of the valid call at the end, which also shows that a null
  // configuration is accepted.
  EXPECT_EQ(mmr_rerank(nullptr, 1, v, ids, d, 1, 1, nullptr, r), -1);
  EXPECT_EQ(mmr_rerank(q, 1, nullptr, ids, d, 1, 1, nullptr, r), -1);
  EXPECT_EQ(mmr_rerank(q, 1, v, nullptr, d, 1, 1, nullptr, r), -1);
  EXPECT_EQ(mmr_rerank(q, 1, v, ids, nullptr, 1, 1, nullptr, r), -1);
  EXPECT_EQ(mmr_rerank(q, 1, v, ids, d, 1, 1, nullptr, nullptr), -1);
  EXPECT_EQ(mmr_rerank(q, 0, v, ids, d, 1, 1, nullptr, r), -1);
  EXPECT_EQ(mmr_rerank(q, 1, v, ids, d, 0, 1, nullptr, r), -1);
  EXPECT_EQ(mmr_rerank(q, 1, v, ids, d, 1, 0, nullptr, r), -1);
  EXPECT_EQ(mmr_rerank(q, 1, v, ids, d, 1, 1, nullptr, r), 1);
}

TEST(MMRSearch, FetchSizesAndChecks) {
  // Rows on a line: row i at distance i from the query 0 (euclidean).
  qz_test::Db db = qz_test::open_db(1, QZ_INDEX_TYPE_FLAT);
  for (int i = 0; i < 40; ++i) {
    const float v = static_cast<float>(i);
    ASSERT_EQ(db_add_vector(db.get(), &v, 1), 0);
  }
  const float q = 0.0f;
  // Lambda 0 ignores relevance, so the picks reveal how far the fetch reached: row 0 wins the
  // opening tie, then the farthest fetched row follows.
  const QZ_MMRConfig diverse{0.0f, QZ_DISTANCE_EUCLIDEAN};
  QZ_MMRResult r[8];
  // oversample 3, k 4: twelve rows fetched, the most diverse of them picked, row 11 among them.
  ASSERT_EQ(mmr_search(db.get(), &q, 1, 4, 3, &diverse, r), 4);
  std::set<size_t> picked;
  for (int i = 0; i < 4; ++i) picked.insert(r[i].index);
  // The set is ordered, so its last element is the highest row picked. 3 * 4 = 12 rows means rows
  // 0 to 11.
  EXPECT_EQ(*picked.rbegin(), 11u);
  // oversample 0: exactly four rows, only reordered.
  ASSERT_EQ(mmr_search(db.get(), &q, 1, 4, 0, &diverse, r), 4);
  picked.clear();
  for (int i = 0; i < 4; ++i) picked.insert(r[i].index);
  EXPECT_EQ(picked, (std::set<size_t>{0, 1, 2, 3}));
  // A huge oversample is bounded by the rows held.
  ASSERT_EQ(mmr_search(db.get(), &q, 1, 2, SIZE_MAX, &diverse, r), 2);
  // With all 40 rows fetched, row 39 is the least similar to row 0, at 1/40. The product of k and
  // SIZE_MAX must not wrap, or fewer rows would be fetched.
  EXPECT_EQ(r[1].index, 39u);

  EXPECT_EQ(mmr_search(db.get(), &q, 2, 4, 0, nullptr, r), -1);  // dimension
  EXPECT_EQ(mmr_search(db.get(), &q, 0, 4, 0, nullptr, r), -1);
  EXPECT_EQ(mmr_search(db.get(), &q, 1, 0, 0, nullptr, r), -1);
  EXPECT_EQ(mmr_search(nullptr, &q, 1, 4, 0, nullptr, r), -1);
  EXPECT_EQ(mmr_search(db.get(), nullptr, 1, 4, 0, nullptr, r), -1);
  EXPECT_EQ(mmr_search(db.get(), &q, 1, 4, 0, nullptr, nullptr), -1);
  const QZ_MMRConfig bad_type{0.5f, 9};
  EXPECT_EQ(mmr_search(db.get(), &q, 1, 4, 0, &bad_type, r), -1);
  qz_test::Db empty = qz_test::open_db(1, QZ_INDEX_TYPE_FLAT);
  // An empty database is a valid search with no results, so the answer is 0 and not -1.
  EXPECT_EQ(mmr_search(empty.get(), &q, 1, 4, 0, nullptr, r), 0);
}

}  // namespace

}  // namespace mmr_test
