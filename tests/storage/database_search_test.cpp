// k-nearest, batch, filtered, filter-expression and range searches, per-query parameters, the
// exact-search settings and scrolling.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "index/ivfpq.h"
#include "storage/database_ivf.h"
#include "storage/database_ivfturboquant.h"
#include "storage/database_test_util.hpp"

namespace database_search_test {

using namespace qz_test;

namespace {

// Each test starts from a fresh database of 300 rows whose number equals their insertion index i,
// so tests work out from i alone which rows a filter, a delete or a ranking should give. The rows
// also stay in rows_ as the reference for the brute-force rankings.
class DatabaseSearch : public ::testing::TestWithParam<QZ_IndexType> {
 protected:
  static constexpr size_t kDim = 8;
  // Expected counts in the tests are written out for 300 rows: 150 odd ones, ten per "tens" value,
  // and 200 left after every third is deleted. Changing this means working those out again.
  static constexpr size_t kRows = 300;

  // A fatal failure here makes gtest skip the test body, so no test runs on a half-filled
  // database.
  void SetUp() override {
    db_ = open_db(kDim, GetParam());
    ASSERT_TRUE(db_);
    rows_ = random_rows(kRows, kDim, 42);
    for (size_t i = 0; i < kRows; ++i) {
      // Row 47 becomes parity "odd" and tens "4". The tens values run from "0" to "29", each
      // shared by ten consecutive rows.
      std::string parity = i % 2 ? "odd" : "even";
      std::string tens = std::to_string(i / 10);
      const char* k[] = {"parity", "tens"};
      const char* v[] = {parity.c_str(), tens.c_str()};
      ASSERT_EQ(db_add_vector_with_rich_metadata(db_.get(), rows_.data() + i * kDim, kDim, k, v, 2),
                0);
    }
  }

  const float* row(size_t i) const { return rows_.data() + i * kDim; }

  Db db_;
  std::vector<float> rows_;
};

}  // namespace

TEST_P(DatabaseSearch, KnnMatchesBruteForceUnderEveryDistance) {
  const std::vector<float> queries = random_rows(5, kDim, 99);
  // Walks the distance types by value, so each enumerator from Euclidean to Manhattan is covered
  // as long as the numbering has no gaps.
  for (int t = QZ_DISTANCE_EUCLIDEAN; t <= QZ_DISTANCE_MANHATTAN; ++t) {
    auto type = static_cast<QZ_DistanceType>(t);
    for (size_t qi = 0; qi < 5; ++qi) {
      const float* q = queries.data() + qi * kDim;
      auto want = brute_knn(rows_, kDim, q, 10, type);
      for (int force : {0, 1}) {
        db_set_force_exact_search(db_.get(), force);
        db_set_exact_search_threshold(db_.get(), 0);  // the tree unless forced
        Hits hits(10);
        ASSERT_EQ(db_search(db_.get(), q, 10, hits.data(), type), 10);
        for (size_t i = 0; i < 10; ++i) {
          // Distances are compared by rank, not row numbers, so rows tied at one distance may come
          // in either order. The equality is exact, so the index has to compute the same floats as
          // the brute force.
          EXPECT_EQ(hits[i].distance, want[i].first) << t << " " << i;
          ASSERT_NE(hits[i].vector, nullptr);
          // Ties the returned vector to the reported number: a hit carrying another row's data
          // would differ in its first component.
          EXPECT_EQ(hits[i].vector->data[0], row(hits[i].id)[0]);
        }
      }
    }
  }
}

TEST_P(DatabaseSearch, ArgumentErrorsAndQueryCounting) {
  Hits hits(4);
  EXPECT_EQ(db_search(nullptr, row(0), 4, hits.data(), QZ_DISTANCE_EUCLIDEAN), -1);
  EXPECT_EQ(db_search(db_.get(), nullptr, 4, hits.data(), QZ_DISTANCE_EUCLIDEAN), -1);
  EXPECT_EQ(db_search(db_.get(), row(0), 0, hits.data(), QZ_DISTANCE_EUCLIDEAN), -1);
  EXPECT_EQ(db_range_search(db_.get(), row(0), -1.0f, hits.data(), 4, QZ_DISTANCE_EUCLIDEAN), -1);
  EXPECT_EQ(db_range_search(db_.get(), row(0), 1.0f, hits.data(), 0, QZ_DISTANCE_EUCLIDEAN), -1);
  // The expression ends after the operator with no value, so it fails to parse, and the call
  // returns -1 rather than 0 hits.
  EXPECT_EQ(db_search_with_filter_expr(db_.get(), row(0), 4, hits.data(), QZ_DISTANCE_EUCLIDEAN,
                                       "parity =="),
            -1);
  // A sparse query is refused on these dense databases; here its arrays are null and empty as
  // well.
  EXPECT_EQ(db_search_sparse(db_.get(), nullptr, nullptr, 0, 4, hits.data(), QZ_DISTANCE_EUCLIDEAN),
            -1);
  QZ_DBStats st;
  db_get_stats(db_.get(), &st);
  EXPECT_EQ(st.total_queries, 0u);  // refused arguments and an unparsable expression count nothing
  // The first valid call in the test. Row 0 is its own nearest neighbour at distance 0, and the
  // counter then moves from 0 to 1.
  ASSERT_EQ(db_search(db_.get(), row(0), 4, hits.data(), QZ_DISTANCE_EUCLIDEAN), 4);
  EXPECT_EQ(hits[0].id, 0u);
  EXPECT_EQ(hits[0].distance, 0.0f);
  db_get_stats(db_.get(), &st);
  EXPECT_EQ(st.total_queries, 1u);
}

TEST_P(DatabaseSearch, FilteredKeepsOnlyThePair) {
  Hits hits(20);
  int n = db_search_filtered(db_.get(), row(3), 20, hits.data(), QZ_DISTANCE_EUCLIDEAN, "parity",
                             "odd");
  ASSERT_EQ(n, 20);
  // Marking the even rows dead makes the brute force rank the odd ones alone. The filter must
  // therefore give the 20 nearest among the matches, not the matches among the 20 nearest rows.
  std::vector<bool> dead(kRows);
  for (size_t i = 0; i < kRows; i += 2) dead[i] = true;
  auto want = brute_knn(rows_, kDim, row(3), 20, QZ_DISTANCE_EUCLIDEAN, dead);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(hits[i].id % 2, 1u);
    EXPECT_EQ(hits[i].distance, want[i].first);
  }
  // Only rows 40 to 49 carry tens "4", so a request for 20 returns 10: the result is the number
  // found, not k.
  Hits few(20);
  EXPECT_EQ(
      db_search_filtered(db_.get(), row(3), 20, few.data(), QZ_DISTANCE_EUCLIDEAN, "tens", "4"),
      10);
  // Only one half of the pair: no filter.
  Hits all(5);
  EXPECT_EQ(
      db_search_filtered(db_.get(), row(3), 5, all.data(), QZ_DISTANCE_EUCLIDEAN, "tens", nullptr),
      5);
}

TEST_P(DatabaseSearch, FilterExpressionCandidateWindow) {
  // Rank the rows by distance to row 0; tag exactly one row at a chosen rank, then see that a
  // search for k = 2 finds it, inside the first 8 candidates or past them.
  auto order = brute_knn(rows_, kDim, row(0), kRows, QZ_DISTANCE_EUCLIDEAN);
  const char* k[] = {"pick"};
  const char* v[] = {"yes"};
  // The order is zero-based and starts with row 0 itself at distance 0, so order[7] is the eighth
  // candidate, the last of the first 8, and order[8] is the ninth.
  size_t inside = order[7].second, outside = order[8].second;
  ASSERT_EQ(db_update_vector_metadata(db_.get(), inside, k, v, 1), 0);
  Hits hits(2);
  ASSERT_EQ(db_search_with_filter_expr(db_.get(), row(0), 2, hits.data(), QZ_DISTANCE_EUCLIDEAN,
                                       "pick == yes"),
            1);
  EXPECT_EQ(hits[0].id, inside);
  const char* none[] = {"parity"};
  const char* even[] = {"even"};
  // An update replaces all of the row's pairs. Writing only parity drops "pick" here, which is why
  // the next search expects one match and not two.
  ASSERT_EQ(db_update_vector_metadata(db_.get(), inside, none, even, 1), 0);
  ASSERT_EQ(db_update_vector_metadata(db_.get(), outside, k, v, 1), 0);
  // Past the first candidates too: the only matching row is found wherever it ranks.
  Hits miss(2);
  ASSERT_EQ(db_search_with_filter_expr(db_.get(), row(0), 2, miss.data(), QZ_DISTANCE_EUCLIDEAN,
                                       "pick == yes"),
            1);
  EXPECT_EQ(miss[0].id, outside);
  // Compound expressions; at most k kept, in distance order.
  Hits many(5);
  // The two retagged rows cannot match: one now has only parity "even", the other only "pick".
  // Whatever matches still has its original tags, so an odd number below 100 follows from the
  // expression.
  int n = db_search_with_filter_expr(db_.get(), row(0), 5, many.data(), QZ_DISTANCE_EUCLIDEAN,
                                     "parity == odd AND tens < 10");
  ASSERT_GE(n, 1);
  ASSERT_LE(n, 5);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(many[i].id % 2, 1u);
    EXPECT_LT(many[i].id, 100u);
    if (i) {
      EXPECT_LE(many[i - 1].distance, many[i].distance);
    }
  }
}

TEST(DatabaseSearchSmall, FilterExpressionClearsTheSlotsOnEveryAnswer) {
  Db dense = open_db(2, QZ_INDEX_TYPE_FLAT);
  Db sparse = open_db(2, QZ_INDEX_TYPE_SPARSE);
  const float x[2] = {1, 2};
  ASSERT_EQ(db_add_vector_with_metadata(dense.get(), x, 2, "a", "1"), 0);
  struct Case {
    QZ_Database* db;
    const char* expr;
    int want;
  };
  // The first two expressions do not parse (no value, no closing bracket), the third is refused
  // because the database is sparse, and the last is valid but matches nothing, as the only row has
  // a = 1. Errors and an empty answer must both leave zeroed slots.
  for (const Case& c : {Case{dense.get(), "a ==", -1}, Case{dense.get(), "(a == 1", -1},
                        Case{sparse.get(), "a == 1", -1}, Case{dense.get(), "a == 2", 0}}) {
    Hits hits(3);
    for (size_t i = 0; i < 3; ++i) {
      hits[i].distance = 7.0f;  // what a stale hit would show
      hits[i].id = 99;
      hits[i].is_sparse = 1;
    }
    EXPECT_EQ(db_search_with_filter_expr(c.db, x, 3, hits.data(), QZ_DISTANCE_EUCLIDEAN, c.expr),
              c.want)
        << c.expr;
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(hits[i].distance, 0.0f) << c.expr << i;
      EXPECT_EQ(hits[i].id, 0u) << c.expr << i;
      EXPECT_EQ(hits[i].is_sparse, 0) << c.expr << i;
    }
  }
}

TEST(DatabaseSearchSmall, FilterExpressionWindowIsCappedByCount) {
  // k 5 on 12 vectors: the window is all 12, so the farthest row is still found.
  Db db = open_db(1, QZ_INDEX_TYPE_FLAT);
  // Row i sits at i on a single axis and the query at 0, so rows rank in insertion order and the
  // only match, row 11, comes twelfth, well past k = 5.
  for (int i = 0; i < 12; ++i) {
    float x = static_cast<float>(i);
    ASSERT_EQ(db_add_vector_with_metadata(db.get(), &x, 1, "far", i == 11 ? "1" : "0"), 0);
  }
  float q = 0.0f;
  Hits hits(5);
  ASSERT_EQ(
      db_search_with_filter_expr(db.get(), &q, 5, hits.data(), QZ_DISTANCE_EUCLIDEAN, "far == 1"),
      1);
  EXPECT_EQ(hits[0].id, 11u);
}

TEST_P(DatabaseSearch, BatchFillsSlotsPerQuery) {
  std::vector<float> qs;
  for (size_t i : {5, 17, 250}) qs.insert(qs.end(), row(i), row(i) + kDim);
  // Three queries of four hits share one array, with query j starting at slot j * 4. Slots 0, 4
  // and 8 therefore hold each query's best hit, which is the stored row it was copied from.
  Hits hits(12);
  ASSERT_EQ(db_search_batch(db_.get(), qs.data(), 3, 4, hits.data(), QZ_DISTANCE_EUCLIDEAN), 12);
  EXPECT_EQ(hits[0].id, 5u);
  EXPECT_EQ(hits[4].id, 17u);
  EXPECT_EQ(hits[8].id, 250u);
  QZ_DBStats st;
  db_get_stats(db_.get(), &st);
  // The whole batch counts as one query, not as three.
  EXPECT_EQ(st.total_queries, 1u);
  // Fewer hits than k still reports qcount * k; empty slots keep what the caller put there.
  Db small = open_db(kDim, GetParam());
  ASSERT_EQ(db_add_vector(small.get(), row(0), kDim), 0);
  Hits few(12);
  ASSERT_EQ(db_search_batch(small.get(), qs.data(), 3, 4, few.data(), QZ_DISTANCE_EUCLIDEAN), 12);
  // With a single stored row each query fills just its first slot: 0 and 4 hold a hit while 1
  // stays empty. Callers have to look at the vector pointer, since the return value of 12 does not
  // tell how many hits there are.
  EXPECT_NE(few[0].vector, nullptr);
  EXPECT_EQ(few[1].vector, nullptr);
  EXPECT_NE(few[4].vector, nullptr);
  EXPECT_EQ(db_search_batch(small.get(), qs.data(), 0, 4, few.data(), QZ_DISTANCE_EUCLIDEAN), -1);
}

TEST_P(DatabaseSearch, RangeSearchAndFilteredRange) {
  const float radius = 1.2f;
  std::vector<size_t> want, want_odd;
  auto all = brute_knn(rows_, kDim, row(9), kRows, QZ_DISTANCE_EUCLIDEAN);
  for (auto& [d, id] : all)
    if (d <= radius) {
      // The radius is inclusive, and this list holds the plain distances that the range search has
      // to agree with.
      want.push_back(id);
      if (id % 2) want_odd.push_back(id);
    }
  // Makes sure the radius catches enough rows for the checks below to mean something; the capped
  // search needs more than 2 matches.
  ASSERT_GT(want.size(), 3u);
  Hits hits(kRows);
  int n = db_range_search(db_.get(), row(9), radius, hits.data(), kRows, QZ_DISTANCE_EUCLIDEAN);
  ASSERT_EQ(n, static_cast<int>(want.size()));
  std::vector<size_t> got;
  for (int i = 0; i < n; ++i) got.push_back(hits[i].id);
  // Both lists are sorted by number because only the set of rows is compared, not the order in
  // which the range search returns them.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  Hits odd(kRows);
  n = db_range_search_filtered(db_.get(), row(9), radius, odd.data(), kRows, QZ_DISTANCE_EUCLIDEAN,
                               "parity", "odd");
  EXPECT_EQ(n, static_cast<int>(want_odd.size()));
  Hits capped(2);
  EXPECT_EQ(db_range_search(db_.get(), row(9), radius, capped.data(), 2, QZ_DISTANCE_EUCLIDEAN), 2);
  QZ_DBStats st;
  db_get_stats(db_.get(), &st);
  // The plain, filtered and capped calls each add one to the range counter, and none of them
  // touches the k-nearest counter.
  EXPECT_EQ(st.total_range_queries, 3u);
  EXPECT_EQ(st.total_queries, 0u);
}

TEST_P(DatabaseSearch, ParamsAndIvfpqOptionsFallBackToPlainSearch) {
  QZ_SearchParams params{64, 8, 100};
  Hits a(5), b(5), c(5);
  // Neither the per-query parameters nor the IVF-PQ options may change the answer on these index
  // types: all three calls must name the same rows in the same order.
  ASSERT_EQ(db_search_with_params(db_.get(), row(1), 5, a.data(), QZ_DISTANCE_COSINE, &params), 5);
  ASSERT_EQ(db_search_with_params(db_.get(), row(1), 5, b.data(), QZ_DISTANCE_COSINE, nullptr), 5);
  ASSERT_EQ(db_search_ivfpq_opts(db_.get(), row(1), 5, c.data(), QZ_DISTANCE_COSINE, 3, 9), 5);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(a[i].id, b[i].id);
    EXPECT_EQ(a[i].id, c[i].id);
  }
}

TEST_P(DatabaseSearch, DeletedRowsLeaveSearchesAndScroll) {
  for (size_t i = 0; i < kRows; i += 3) ASSERT_EQ(db_delete_vector_by_index(db_.get(), i), 0);
  std::vector<bool> dead(kRows);
  for (size_t i = 0; i < kRows; i += 3) dead[i] = true;
  auto want = brute_knn(rows_, kDim, row(0), 7, QZ_DISTANCE_EUCLIDEAN, dead);
  // A threshold of 0 keeps the tree in use, while 1000 lies above the 300 rows, so deletes are
  // checked on both sides of the setting. The query is row 0, itself deleted, so the nearest hit
  // has to be another row.
  for (size_t threshold : {size_t{0}, size_t{1000}}) {
    db_set_exact_search_threshold(db_.get(), threshold);
    Hits hits(7);
    ASSERT_EQ(db_search(db_.get(), row(0), 7, hits.data(), QZ_DISTANCE_EUCLIDEAN), 7);
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(hits[i].id, want[i].second) << threshold;
  }
  std::vector<QZ_ScrollResult> page(kRows);
  ASSERT_EQ(db_scroll(db_.get(), 0, kRows, page.data()), 200);
  // Rows 0 and 3 are deleted, so the page starts 1, 2, 4: entries keep their row numbers and
  // deleted rows are passed over.
  EXPECT_EQ(page[0].index, 1u);
  EXPECT_EQ(page[1].index, 2u);
  EXPECT_EQ(page[2].index, 4u);
  EXPECT_EQ(page[0].dimension, kDim);
  // This compares addresses: the entry points at the same memory that database_get_vector returns
  // for row 1.
  EXPECT_EQ(page[0].data, database_get_vector(db_.get(), 1));
  // The offset counts live rows, not row numbers: skipping 198 of 200 leaves two, the last being
  // row 299. Counted by row number, 198 would leave enough rows to fill the page of 10.
  ASSERT_EQ(db_scroll(db_.get(), 198, 10, page.data()), 2);
  EXPECT_EQ(page[1].index, kRows - 1);
  EXPECT_EQ(db_scroll(db_.get(), 500, 10, page.data()), 0);
  EXPECT_EQ(db_scroll(db_.get(), 0, 0, page.data()), -1);
}

// Rows in the query's direction or a hair off it: 1 - cos rounds to just below 0 for some of them,
// and those are the nearest rows, which every dense type must answer as the flat search does.
namespace {

constexpr size_t kAlongDim = 8;
constexpr size_t kAlongRows = 40;

std::vector<float> rows_along(const float* dir) {
  std::vector<float> rows(kAlongRows * kAlongDim);
  for (size_t i = 0; i < kAlongRows; ++i) {
    // Rows 0 to 19 are the direction scaled by 1.00 to 1.19, which cosine ignores. Rows 20 to 39
    // repeat those scales with one axis stretched by 1.001 to 1.020; row 25 has scale 1.05 and
    // axis 1 stretched by 1.006.
    const float scale = 1.0f + 0.01f * static_cast<float>(i % 20);
    for (size_t d = 0; d < kAlongDim; ++d) rows[i * kAlongDim + d] = scale * dir[d];
    if (i >= 20) rows[i * kAlongDim + i % kAlongDim] *= 1.0f + 1e-3f * static_cast<float>(i - 19);
  }
  return rows;
}

struct AlongKind {
  const char* name;
  QZ_IndexType type;
  bool exact_scores;  // scores by the distance function itself, bit for bit the flat ones
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of AlongKind.
// Failures then show the name instead of the raw bytes.
void PrintTo(const AlongKind& k, std::ostream* os) { *os << k.name; }

// Every list probed, every candidate re-ranked: any hit missing is the score rule's doing.
Db open_along(const AlongKind& k) {
  switch (k.type) {
    case QZ_INDEX_TYPE_IVFFLAT: {
      // The values are positional, so they depend on the member order of the config struct; the
      // same holds for the next two cases.
      QZ_IVFFlatConfig c{4, 4, 15, 0};
      return Db(db_open_with_ivfflat_config(nullptr, kAlongDim, k.type, &c));
    }
    case QZ_INDEX_TYPE_IVFSQ8: {
      QZ_IVFSQ8Config c{4, 4, 15, 0, 0, 200};
      return Db(db_open_with_ivfsq8_config(nullptr, kAlongDim, k.type, &c));
    }
    case QZ_INDEX_TYPE_IVFTURBOQUANT: {
      QZ_IVFTurboQuantConfig c{4, 4, 15, 0, 200, {8, 2, 42, 1, QZ_TURBOQUANT_ROTATION_AUTO}};
      return Db(db_open_with_ivfturboquant_config(nullptr, kAlongDim, k.type, &c));
    }
    case QZ_INDEX_TYPE_IVFPQ: {
      QZ_IVFPQConfig c{};
      c.nlist = 4;
      c.nbits = 4;
      c.nprobe = 4;
      return Db(db_open_with_ivfpq_config(nullptr, kAlongDim, k.type, &c));
    }
    default:
      return open_db(kAlongDim, k.type);
  }
}

class NearestUnderCosine : public ::testing::TestWithParam<AlongKind> {};

}  // namespace

// The same rows go into a flat database and the tested one in the same order, so their numbers
// agree. Each search then asks for all 40 rows, and a row dropped because its score fell below 0
// shows up as missing.
TEST_P(NearestUnderCosine, RowsRoundedBelowZeroStayHits) {
  const AlongKind& kind = GetParam();
  const float dir[kAlongDim] = {3, 3, 3, 3, 3, 3, 3, 3};
  const std::vector<float> rows = rows_along(dir);
  Db flat = open_db(kAlongDim, QZ_INDEX_TYPE_FLAT);
  Db db = open_along(kind);
  ASSERT_TRUE(flat && db);
  // Training comes before the first insert, on the same 40 rows, and has to return 0 for kinds
  // that need none as well.
  ASSERT_EQ(train_for_type(db.get(), kind.type, rows.data(), kAlongRows, kAlongDim), 0);
  for (size_t i = 0; i < kAlongRows; ++i) {
    ASSERT_EQ(db_add_vector_with_metadata(flat.get(), rows.data() + i * kAlongDim, kAlongDim,
                                          "side", "a"),
              0);
    ASSERT_EQ(
        db_add_vector_with_metadata(db.get(), rows.data() + i * kAlongDim, kAlongDim, "side", "a"),
        0);
  }
  db_set_exact_search_threshold(db.get(), 0);  // the KD-tree walks its tree

  // The query itself and a stored row's own vector ("more like this").
  size_t self = kAlongRows;
  // Stops at the first row whose cosine distance to itself is below 0; kAlongRows stands for "none
  // found". Without such a row the second query would not exercise the rounding, so the assert
  // below fails the test.
  for (size_t i = 0; i < kAlongRows && self == kAlongRows; ++i) {
    QZ_Vector r{kAlongDim, const_cast<float*>(rows.data() + i * kAlongDim), nullptr};
    if (distance(&r, &r, QZ_DISTANCE_COSINE) < 0.0f) self = i;
  }
  ASSERT_LT(self, kAlongRows) << "no row scores itself below 0";
  for (const float* q : {dir, rows.data() + self * kAlongDim}) {
    auto want = brute_knn(rows, kAlongDim, q, kAlongRows, QZ_DISTANCE_COSINE);
    ASSERT_LT(want[0].first, 0.0f);  // the fixture holds the rounding case
    Hits ref(kAlongRows);
    ASSERT_EQ(db_search(flat.get(), q, kAlongRows, ref.data(), QZ_DISTANCE_COSINE),
              static_cast<int>(kAlongRows));
    std::vector<float> flat_score(kAlongRows);
    // Scores are stored by row number, not rank, because nearly equal rows may come in another
    // order from the tested index.
    for (size_t i = 0; i < kAlongRows; ++i) flat_score[ref[i].id] = ref[i].distance;

    // A fatal assert in here leaves only the lambda, so after a failed check the remaining
    // searches still run.
    auto check = [&](const char* what, Hits& hits, int n) {
      ASSERT_EQ(n, static_cast<int>(kAlongRows)) << what;
      std::vector<bool> seen(kAlongRows);
      for (size_t i = 0; i < kAlongRows; ++i) {
        // Guards the two indexed accesses that follow against a number outside the 40 rows.
        ASSERT_LT(hits[i].id, kAlongRows) << what;
        seen[hits[i].id] = true;
        if (kind.exact_scores) {
          EXPECT_EQ(hits[i].distance, flat_score[hits[i].id]) << what << i;
        }
      }
      // With exactly 40 hits and every row seen, no row can appear twice either.
      EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](bool b) { return b; })) << what;
      // Compares pointers to tell which query is running; only the second one is row self.
      if (q != dir) {
        EXPECT_TRUE(seen[self]) << what;
      }
    };
    Hits plain(kAlongRows), pair(kAlongRows), expr(kAlongRows), range(kAlongRows);
    // The search runs while the arguments are evaluated and the hits are passed by reference, so
    // the lambda sees the filled slots.
    check("plain", plain, db_search(db.get(), q, kAlongRows, plain.data(), QZ_DISTANCE_COSINE));
    check(
        "pair", pair,
        db_search_filtered(db.get(), q, kAlongRows, pair.data(), QZ_DISTANCE_COSINE, "side", "a"));
    check("expr", expr,
          db_search_with_filter_expr(db.get(), q, kAlongRows, expr.data(), QZ_DISTANCE_COSINE,
                                     "side == a"));
    // Every row lies within 0.5 of the query; the range search keeps the rounded ones too.
    int n = db_range_search(db.get(), q, 0.5f, range.data(), kAlongRows, QZ_DISTANCE_COSINE);
    // For IVF-PQ the range search is run but its answer is not compared; every other kind must
    // return all 40 rows.
    if (kind.type != QZ_INDEX_TYPE_IVFPQ) check("range", range, n);
  }
}

INSTANTIATE_TEST_SUITE_P(
    DenseTypes, NearestUnderCosine,
    ::testing::Values(AlongKind{"flat", QZ_INDEX_TYPE_FLAT, true},
                      AlongKind{"kdtree", QZ_INDEX_TYPE_KDTREE, true},
                      AlongKind{"hnsw", QZ_INDEX_TYPE_HNSW, false},
                      AlongKind{"ivfflat", QZ_INDEX_TYPE_IVFFLAT, true},
                      AlongKind{"ivfsq8", QZ_INDEX_TYPE_IVFSQ8, true},
                      AlongKind{"ivfturboquant", QZ_INDEX_TYPE_IVFTURBOQUANT, true},
                      AlongKind{"ivfpq", QZ_INDEX_TYPE_IVFPQ, false},
                      AlongKind{"pq", QZ_INDEX_TYPE_PQ, true},
                      AlongKind{"lsh", QZ_INDEX_TYPE_LSH, true}),
    [](const ::testing::TestParamInfo<AlongKind>& p) { return std::string(p.param.name); });

// Only types that answer exactly belong here, because the tests demand the brute-force distances,
// counts and, in places, row numbers.
INSTANTIATE_TEST_SUITE_P(Types, DatabaseSearch,
                         ::testing::Values(QZ_INDEX_TYPE_KDTREE, QZ_INDEX_TYPE_FLAT),
                         [](const ::testing::TestParamInfo<QZ_IndexType>& p) {
                           // A third type would also be named "Flat", and gtest rejects duplicate
                           // names, so extend this along with the list above.
                           return p.param == QZ_INDEX_TYPE_KDTREE ? "KdTree" : "Flat";
                         });

}  // namespace database_search_test
