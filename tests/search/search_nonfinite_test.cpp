// The searches built on the database refuse a query holding a NaN or an infinity as a failed
// search, since the database refuses it; none answers with distances that are not numbers.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "search/group_search.h"
#include "search/mmr.h"
#include "search/phased_ranking.h"
#include "search/ranking.h"
#include "search/score_threshold.h"
#include "storage/database_test_util.hpp"

namespace search_nonfinite_test {

namespace {

// Five searches with different signatures are wrapped in lambdas that take only a query and return
// the result code, so one loop can treat them alike. Each gets three queries spoiled in one
// component and must return -1, then the same query unspoiled, which must succeed. They share one
// database, whose query counter is read at the end, so the number of calls in the loop matters to
// the last check.
constexpr size_t kSnDim = 3;

// The rows differ only in their first component, and the author alternates between b and a, which
// gives the grouped search two groups of three.
qz_test::Db sn_db() {
  qz_test::Db db = qz_test::open_db(kSnDim, QZ_INDEX_TYPE_FLAT);
  for (int i = 0; i < 6; ++i) {
    const float v[kSnDim] = {static_cast<float>(i), 1.0f, -1.0f};
    EXPECT_EQ(db_add_vector_with_metadata(db.get(), v, kSnDim, "author", i % 2 ? "a" : "b"), 0);
  }
  return db;
}

}  // namespace

TEST(SearchLayerNonFinite, EverySearchOverADatabaseRefusesTheQuery) {
  qz_test::Db db = sn_db();
  ASSERT_TRUE(db);
  // A constant expression ignores the vector score, so a NaN distance would not show in the
  // ranking; the refusal has to come from the search.
  QZ_RankExpr* expr = rank_expr_parse("1");
  ASSERT_NE(expr, nullptr);
  using Search = std::function<int(const float*)>;
  // The lambdas capture the database and the expression by reference, so they must not be called
  // after the expression is destroyed below.
  const struct {
    const char* name;
    Search call;
  } searches[] = {
      {"group_search",
       [&](const float* q) {
         QZ_GroupSearchConfig c;
         group_search_config_init(&c);
         c.group_by = "author";
         // Zeroed first because the free below runs whether or not the search filled it.
         QZ_GroupedResult r{};
         const int rc = group_search(db.get(), q, kSnDim, &c, &r);
         group_search_free_result(&r);
         return rc;
       }},
      {"mmr_search",
       [&](const float* q) {
         const QZ_MMRConfig cfg{0.5f, QZ_DISTANCE_EUCLIDEAN};
         QZ_MMRResult r[4];
         return mmr_search(db.get(), q, kSnDim, 4, 2, &cfg, r);
       }},
      {"rank_search",
       [&](const float* q) {
         QZ_RankedResult r[4];
         return rank_search(db.get(), q, kSnDim, 4, 0, QZ_DISTANCE_EUCLIDEAN, expr, nullptr, 0, r);
       }},
      {"db_search_with_threshold",
       [&](const float* q) {
         QZ_ThresholdResult r[4];
         return db_search_with_threshold(db.get(), q, 4, QZ_DISTANCE_EUCLIDEAN, 1e30f, r);
       }},
      {"pipeline_execute",
       [&](const float* q) {
         std::unique_ptr<QZ_Pipeline, void (*)(QZ_Pipeline*)> p(pipeline_create(db.get()),
                                                                pipeline_destroy);
         QZ_PhaseConfig ann{};
         ann.type = QZ_PHASE_ANN;
         ann.params.ann.distance_type = QZ_DISTANCE_EUCLIDEAN;
         QZ_PhaseConfig mmr{};
         mmr.type = QZ_PHASE_RERANK_MMR;
         mmr.params.mmr.lambda = 0.5f;
         // A setup failure returns -2; with -1 it would look like the expected refusal and the
         // test would pass without running the search.
         if (pipeline_add_phase(p.get(), &ann) < 0 || pipeline_add_phase(p.get(), &mmr) < 0)
           return -2;
         QZ_PhasedResult r[4];
         return pipeline_execute(p.get(), q, kSnDim, 4, r);
       }},
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The bad value stands first, last and in the middle, so checking only one component would not
  // be enough.
  const struct {
    const char* name;
    size_t at;
    float value;
  } bads[] = {{"NaN first", 0, nan}, {"+inf last", kSnDim - 1, inf}, {"-inf", 1, -inf}};
  for (const auto& s : searches) {
    for (const auto& b : bads) {
      SCOPED_TRACE(std::string(s.name) + " / " + b.name);
      // Rebuilt for each case, so exactly one component is bad.
      float q[kSnDim] = {0.5f, 1.0f, -1.0f};
      q[b.at] = b.value;
      EXPECT_EQ(s.call(q), -1);
    }
    const float q[kSnDim] = {0.5f, 1.0f, -1.0f};
    // Shows that the -1 above comes from the value and not from a broken setup.
    EXPECT_GE(s.call(q), 0) << s.name;
  }
  rank_expr_destroy(expr);
  QZ_DBStats st{};
  db_get_stats(db.get(), &st);
  // Of 20 calls the 15 refused ones leave the counter alone, and each of the five searches adds
  // exactly one.
  EXPECT_EQ(st.total_queries, 5u);  // the finite queries only
}

}  // namespace search_nonfinite_test
