// Expression searches that the planner narrows to the rows of a pair the expression requires must
// return what evaluating the expression on every live row's list returns: on flat, KD-tree, HNSW
// and LSH, over rows with a key given twice, rows whose metadata was replaced (also with a key
// given twice) and deleted rows, for lone equalities, AND chains with numeric comparisons, and
// OR and NOT forms that cannot be narrowed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "search/filter.h"
#include "storage/database_test_util.hpp"

namespace database_filter_expr_plan_test {

using namespace qz_test;

namespace {

constexpr size_t kDim = 8;
constexpr size_t kRows = 3000;

struct Kind {
  const char* name;
  QZ_IndexType type;
  bool exact;  // the unforced search is exhaustive
};
const Kind kKinds[] = {{"flat", QZ_INDEX_TYPE_FLAT, true},
                       {"kdtree", QZ_INDEX_TYPE_KDTREE, true},
                       {"hnsw", QZ_INDEX_TYPE_HNSW, false},
                       {"lsh", QZ_INDEX_TYPE_LSH, false}};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

// Row i: tag "common" for three rows in four (above the count where the planner lists the
// matches at k 10), else "rare" every 100th row, else "odd"; grp "x" or "y"; n = i % 100.
// Every 7th row gives tag twice ("a", then the row's tag): the row keeps the last value.
// Every 9th row then has its metadata replaced, every 18th with tag given twice ("b" last).
// Every 13th row is deleted, some of them after their metadata was replaced.
std::string tag_of(size_t i) { return i % 4 != 3 ? "common" : i % 100 == 3 ? "rare" : "odd"; }

Db build(const Kind& kind, const std::vector<float>& rows) {
  Db db = open_db(kDim, kind.type);
  if (!db) return db;
  for (size_t i = 0; i < kRows; ++i) {
    const std::string tag = tag_of(i), grp = i % 3 == 0 ? "x" : "y", n = std::to_string(i % 100);
    std::vector<const char*> keys, values;
    if (i % 7 == 0) {
      keys.push_back("tag");
      values.push_back("a");
    }
    keys.insert(keys.end(), {"tag", "grp", "n"});
    values.insert(values.end(), {tag.c_str(), grp.c_str(), n.c_str()});
    if (db_add_vector_with_rich_metadata(db.get(), rows.data() + i * kDim, kDim, keys.data(),
                                         values.data(), keys.size()) != 0)
      return Db();
  }
  for (size_t i = 0; i < kRows; i += 9) {
    const std::string n = std::to_string((i * 7) % 100);
    const char* keys2[] = {"tag", "n", "tag"};
    const char* values2[] = {"rare", n.c_str(), "b"};
    const char* keys1[] = {"n", "tag", "grp"};
    const char* values1[] = {n.c_str(), "rare", "x"};
    const bool twice = i % 18 == 0;
    if (db_update_vector_metadata(db.get(), i, twice ? keys2 : keys1, twice ? values2 : values1,
                                  3) != 0)
      return Db();
  }
  for (size_t i = 0; i < kRows; i += 13)
    if (db_delete_vector_by_index(db.get(), i) != 0) return Db();
  return db;
}

// The live rows the expression accepts, read from the rows' own lists.
std::vector<bool> accepted_rows(const QZ_Database* db, const QZ_Filter* f) {
  std::vector<bool> ok(kRows, false);
  std::vector<QZ_ScrollResult> live(kRows);
  const int n = db_scroll(db, 0, kRows, live.data());
  for (int i = 0; i < n; ++i) {
    QZ_Vector view{kDim, const_cast<float*>(live[i].data), live[i].metadata};
    ok[live[i].index] = filter_eval(f, &view) == 1;
  }
  return ok;
}

const char* const kExprs[] = {
    "tag == 'rare'",
    "tag == 'a'",  // given first on every 7th row, never kept
    "tag == 'b'",  // only the replaced lists that gave tag twice
    "tag == 'common'",
    "tag == 'missing'",
    "tag == 'rare' AND n < 40",
    "n >= 10 AND tag == 'common' AND grp == 'x'",
    "tag == 'common' AND n < 5",
    "tag == 'common' AND n >= 0",
    "grp == 'x' AND (tag == 'odd' AND n > 90)",
    "tag == 'a' AND tag == 'odd'",
    "tag == 'rare' OR n == 3",
    "tag == 'b' OR tag == 'a'",
    "NOT tag == 'common'",
    "NOT (tag == 'common' AND n < 50)",
    "tag != 'odd' AND n < 20",
    "tag PREFIX 'ra' AND grp == 'y'",
};

struct FilterFree {
  void operator()(QZ_Filter* f) const { filter_destroy(f); }
};
using FilterPtr = std::unique_ptr<QZ_Filter, FilterFree>;

class FilterExprPlan : public ::testing::TestWithParam<Kind> {};

}  // namespace

// Every expression, with the search forced exhaustive (every type then owes the exact filtered
// top k) and as the type plans it (exhaustive types still owe it; the others owe min(k, matches)
// hits, each one accepted), at a k below and above the count where the planner lists matches.
TEST_P(FilterExprPlan, HitsEqualTheExpressionReadOnEveryLiveRow) {
  const Kind& kind = GetParam();
  const std::vector<float> rows = random_rows(kRows, kDim, 21);
  const std::vector<float> queries = random_rows(6, kDim, 22);
  Db db = build(kind, rows);
  ASSERT_TRUE(db) << kind.name;
  for (const char* text : kExprs) {
    FilterPtr f(filter_parse(text));
    ASSERT_TRUE(f) << text;
    const std::vector<bool> ok = accepted_rows(db.get(), f.get());
    const size_t matches = static_cast<size_t>(std::count(ok.begin(), ok.end(), true));
    std::vector<bool> dead(kRows);
    for (size_t i = 0; i < kRows; ++i) dead[i] = !ok[i];
    for (int forced = 1; forced >= 0; --forced) {
      db_set_force_exact_search(db.get(), forced);
      for (size_t k : {size_t{10}, size_t{700}}) {
        for (size_t qi = 0; qi < 6; ++qi) {
          SCOPED_TRACE(std::string(text) + " k=" + std::to_string(k) +
                       " forced=" + std::to_string(forced) + " query " + std::to_string(qi));
          const float* q = queries.data() + qi * kDim;
          Hits hits(k);
          const int n =
              db_search_with_filter_expr(db.get(), q, k, hits.data(), QZ_DISTANCE_EUCLIDEAN, text);
          ASSERT_EQ(n, static_cast<int>(std::min(k, matches)));
          for (int i = 0; i < n; ++i) {
            ASSERT_LT(hits[i].id, kRows);
            EXPECT_TRUE(ok[hits[i].id]) << "row " << hits[i].id;
            ASSERT_NE(hits[i].vector, nullptr);
            EXPECT_EQ(filter_eval(f.get(), hits[i].vector), 1) << "copy of row " << hits[i].id;
            if (i > 0) {
              EXPECT_LE(hits[i - 1].distance, hits[i].distance);
            }
          }
          // LSH's search does not take the exhaustive switch: its candidates stay approximate.
          if (kind.type == QZ_INDEX_TYPE_LSH || (!forced && !kind.exact)) continue;
          // The exact filtered top k: each hit's own distance (recomputed, as the types report
          // the distance on different scales) is the brute force's at its place, so only rows at
          // equal distances may trade places.
          const auto want = brute_knn(rows, kDim, q, k, QZ_DISTANCE_EUCLIDEAN, dead);
          ASSERT_EQ(want.size(), static_cast<size_t>(n));
          QZ_Vector qv{kDim, const_cast<float*>(q), nullptr};
          for (int i = 0; i < n; ++i) {
            QZ_Vector rv{kDim, const_cast<float*>(rows.data() + hits[i].id * kDim), nullptr};
            const float d = distance(&qv, &rv, QZ_DISTANCE_EUCLIDEAN);
            EXPECT_NEAR(d, want[i].first, 1e-5f * (1.0f + want[i].first))
                << "hit " << i << ": row " << hits[i].id << " in place of " << want[i].second;
          }
        }
      }
    }
  }
}

// A key given twice keeps its last value in the row's list, its index entry and its hits' copies,
// so the expression and the pair search agree on it.
TEST_P(FilterExprPlan, AKeyGivenTwiceReadsItsLastValueInEveryForm) {
  const Kind& kind = GetParam();
  const std::vector<float> rows = random_rows(kRows, kDim, 31);
  Db db = build(kind, rows);
  ASSERT_TRUE(db) << kind.name;
  const float* q = rows.data() + 7 * kDim;  // row 7 gave tag "a", then "odd"
  for (const char* value : {"a", "odd", "b"}) {
    SCOPED_TRACE(value);
    const std::string text = std::string("tag == '") + value + "'";
    Hits by_pair(50), by_expr(50);
    const int np =
        db_search_filtered(db.get(), q, 50, by_pair.data(), QZ_DISTANCE_EUCLIDEAN, "tag", value);
    const int ne = db_search_with_filter_expr(db.get(), q, 50, by_expr.data(),
                                              QZ_DISTANCE_EUCLIDEAN, text.c_str());
    ASSERT_GE(np, 0);
    if (kind.exact) {
      ASSERT_EQ(ne, np);
      for (int i = 0; i < np; ++i) EXPECT_EQ(by_expr[i].id, by_pair[i].id) << "hit " << i;
    }
    for (int i = 0; i < ne; ++i) {
      ASSERT_NE(by_expr[i].vector, nullptr);
      EXPECT_STREQ(vector_get_metadata(by_expr[i].vector, "tag"), value);
    }
    if (std::string(value) == "a") {
      EXPECT_EQ(ne, 0);
    }
    if (std::string(value) == "odd") {
      ASSERT_GT(ne, 0);
      EXPECT_EQ(by_expr[0].id, 7u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Types, FilterExprPlan, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& i) { return i.param.name; });

}  // namespace database_filter_expr_plan_test
