// Filtered k-nearest and range searches on every dense index type: a key/value pair and the same
// condition as an expression, from every row matching down to a single row and none, must give
// min(k, matching live rows) hits, nearest first, every hit matching; the exhaustive types give
// exactly the brute-force filtered top k, the approximate ones a recall of at least 0.95 against
// it (types whose unfiltered search is below that: no worse than it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index/hnsw.h"
#include "search/distance.h"
#include "storage/database_test_util.hpp"

namespace database_filtered_search_test {

using namespace qz_test;

namespace {

constexpr size_t kDim = 16;
constexpr size_t kRows = 2000;
constexpr size_t kK = 10;
constexpr size_t kQueries = 20;

// Keys and the rows that carry them with "y" (every other row carries "n"): 100%, 50%, 10%, 1%,
// 0.1% of the rows and a single row.
struct Selectivity {
  const char* key;
  size_t modulus;  // row i matches when i % modulus == residue (modulus 0: only row `residue`)
  size_t residue;
};
const Selectivity kSelectivities[] = {{"all", 1, 0},  {"s50", 2, 1},     {"s10", 10, 3},
                                      {"s1", 100, 7}, {"s01", 1000, 11}, {"one", 0, 1234}};

bool row_matches(const Selectivity& s, size_t i) {
  return s.modulus == 0 ? i == s.residue : i % s.modulus == s.residue;
}

// Rows deleted before searching: some of them match every key.
bool deleted_row(size_t i) { return i % 97 == 3 || i == 1011; }

// Points around 32 centres, so that the approximate indexes meet the structure they are built
// for.
std::vector<float> mixture_rows(size_t n, unsigned seed, size_t dim = kDim) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> centre(0.0f, 1.0f), spread(0.0f, 0.25f);
  std::vector<float> centres(32 * dim);
  for (float& x : centres) x = centre(gen);
  std::uniform_int_distribution<size_t> pick(0, 31);
  std::vector<float> v(n * dim);
  for (size_t i = 0; i < n; ++i) {
    const size_t c = pick(gen);
    for (size_t d = 0; d < dim; ++d) v[i * dim + d] = centres[c * dim + d] + spread(gen);
  }
  return v;
}

struct Kind {
  const char* name;
  QZ_IndexType type;
  bool exact;
  int acorn;  // HNSW only
};

const Kind kKinds[] = {
    {"flat", QZ_INDEX_TYPE_FLAT, true, 0},
    {"kdtree", QZ_INDEX_TYPE_KDTREE, true, 0},
    {"hnsw", QZ_INDEX_TYPE_HNSW, false, 0},
    {"hnsw_acorn", QZ_INDEX_TYPE_HNSW, false, 1},
    {"ivfflat", QZ_INDEX_TYPE_IVFFLAT, false, 0},
    {"ivfsq8", QZ_INDEX_TYPE_IVFSQ8, false, 0},
    {"ivfturboquant", QZ_INDEX_TYPE_IVFTURBOQUANT, false, 0},
    {"ivfpq", QZ_INDEX_TYPE_IVFPQ, false, 0},
    {"pq", QZ_INDEX_TYPE_PQ, false, 0},
    {"lsh", QZ_INDEX_TYPE_LSH, false, 0},
};

// Names the type in test output instead of the record's bytes.
void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

Db open_kind(const Kind& k, const std::vector<float>& rows) {
  Db db;
  if (k.type == QZ_INDEX_TYPE_HNSW) {
    QZ_HNSWConfig c{};
    c.use_acorn = k.acorn;
    db.reset(db_open_with_hnsw_config(nullptr, kDim, k.type, &c));
  } else {
    db = open_db(kDim, k.type);
  }
  if (!db) return db;
  if (train_for_type(db.get(), k.type, rows.data(), kRows, kDim) != 0) return Db();
  std::vector<std::string> values(std::size(kSelectivities));
  std::vector<const char*> keys, vals;
  for (size_t i = 0; i < kRows; ++i) {
    keys.clear();
    vals.clear();
    for (size_t s = 0; s < std::size(kSelectivities); ++s) {
      keys.push_back(kSelectivities[s].key);
      vals.push_back(row_matches(kSelectivities[s], i) ? "y" : "n");
    }
    if (db_add_vector_with_rich_metadata(db.get(), rows.data() + i * kDim, kDim, keys.data(),
                                         vals.data(), keys.size()) != 0)
      return Db();
  }
  for (size_t i = 0; i < kRows; ++i)
    if (deleted_row(i) && db_delete_vector_by_index(db.get(), i) != 0) return Db();
  return db;
}

// The brute-force filtered top k: distance(), ties by row number.
std::vector<std::pair<float, size_t>> want_knn(const std::vector<float>& rows, const float* q,
                                               const Selectivity& s, size_t k) {
  std::vector<bool> dead(kRows);
  for (size_t i = 0; i < kRows; ++i) dead[i] = deleted_row(i) || !row_matches(s, i);
  return brute_knn(rows, kDim, q, k, QZ_DISTANCE_EUCLIDEAN, dead);
}

size_t live_matches(const Selectivity& s) {
  size_t n = 0;
  for (size_t i = 0; i < kRows; ++i) n += row_matches(s, i) && !deleted_row(i);
  return n;
}

bool hit_has(const QZ_SearchResult& r, const char* key) {
  if (!r.vector) return false;
  const char* v = vector_get_metadata(r.vector, key);
  return v && std::string(v) == "y";
}

class FilteredSearch : public ::testing::TestWithParam<Kind> {
 protected:
  static void SetUpTestSuite() {
    rows_ = new std::vector<float>(mixture_rows(kRows, 7));
    queries_ = new std::vector<float>(mixture_rows(kQueries, 8));
  }
  static void TearDownTestSuite() {
    delete rows_;
    delete queries_;
    rows_ = queries_ = nullptr;
  }
  const float* query(size_t i) const { return queries_->data() + i * kDim; }

  static std::vector<float>* rows_;
  static std::vector<float>* queries_;
};

std::vector<float>* FilteredSearch::rows_ = nullptr;
std::vector<float>* FilteredSearch::queries_ = nullptr;

}  // namespace

// Both filter forms at every selectivity: the hit count, that every hit matches and is live and
// that hits come nearest first; exact types equal the brute force, approximate ones reach the
// recall bound.
TEST_P(FilteredSearch, ReturnsTheNearestMatchingRowsAtEverySelectivity) {
  const Kind& kind = GetParam();
  Db db = open_kind(kind, *rows_);
  ASSERT_TRUE(db) << kind.name;
  // The recall bound: 0.95, or for a type whose unfiltered search stays below that at its
  // defaults (IVF-PQ, LSH), that recall less 0.05.
  size_t plain_found = 0;
  const Selectivity every{"all", 1, 0};
  for (size_t qi = 0; qi < kQueries; ++qi) {
    Hits hits(kK);
    const int n = db_search(db.get(), query(qi), kK, hits.data(), QZ_DISTANCE_EUCLIDEAN);
    ASSERT_GE(n, 0);
    std::set<size_t> want_ids;
    for (const auto& w : want_knn(*rows_, query(qi), every, kK)) want_ids.insert(w.second);
    for (int i = 0; i < n; ++i) plain_found += want_ids.count(hits[i].id);
  }
  const double bound =
      std::min(0.95, static_cast<double>(plain_found) / static_cast<double>(kQueries * kK) - 0.05);
  for (const Selectivity& s : kSelectivities) {
    const size_t due = std::min(kK, live_matches(s));
    const std::string expr = std::string(s.key) + " == 'y'";
    for (int form = 0; form < 2; ++form) {
      size_t found = 0, wanted = 0;
      for (size_t qi = 0; qi < kQueries; ++qi) {
        const float* q = query(qi);
        Hits hits(kK);
        const int n = form == 0 ? db_search_filtered(db.get(), q, kK, hits.data(),
                                                     QZ_DISTANCE_EUCLIDEAN, s.key, "y")
                                : db_search_with_filter_expr(db.get(), q, kK, hits.data(),
                                                             QZ_DISTANCE_EUCLIDEAN, expr.c_str());
        const std::string where = std::string(kind.name) + " " + s.key +
                                  (form ? " expr" : " pair") + " q" + std::to_string(qi);
        ASSERT_EQ(n, static_cast<int>(due)) << where;
        const auto want = want_knn(*rows_, q, s, kK);
        std::set<size_t> want_ids;
        for (const auto& w : want) want_ids.insert(w.second);
        for (int i = 0; i < n; ++i) {
          EXPECT_TRUE(hit_has(hits[i], s.key)) << where << " hit " << i;
          EXPECT_FALSE(deleted_row(hits[i].id)) << where << " hit " << i;
          if (i > 0) {
            EXPECT_LE(hits[i - 1].distance, hits[i].distance) << where;
          }
          if (kind.exact) {
            EXPECT_EQ(hits[i].id, want[i].second) << where << " hit " << i;
            EXPECT_EQ(hits[i].distance, want[i].first) << where << " hit " << i;
          }
          found += want_ids.count(hits[i].id);
        }
        wanted += want.size();
      }
      EXPECT_GE(static_cast<double>(found), bound * static_cast<double>(wanted))
          << kind.name << " " << s.key << (form ? " expr" : " pair");
    }
  }
  // A pair no row holds, and an expression nothing passes: no hits, slots cleared.
  Hits none(kK);
  EXPECT_EQ(db_search_filtered(db.get(), query(0), kK, none.data(), QZ_DISTANCE_EUCLIDEAN, "s10",
                               "absent"),
            0);
  EXPECT_EQ(db_search_with_filter_expr(db.get(), query(0), kK, none.data(), QZ_DISTANCE_EUCLIDEAN,
                                       "s10 == 'absent'"),
            0);
  EXPECT_EQ(none[0].vector, nullptr);
}

// A filtered range search: on exhaustive types every matching live row within the radius; on the
// others at least the matching rows the unfiltered range search finds, all of them matching.
TEST_P(FilteredSearch, RangeSearchKeepsEveryMatchingRowItReaches) {
  const Kind& kind = GetParam();
  Db db = open_kind(kind, *rows_);
  ASSERT_TRUE(db) << kind.name;
  for (const Selectivity& s : kSelectivities) {
    for (size_t qi = 0; qi < 5; ++qi) {
      const float* q = query(qi);
      // A radius holding about 40 rows of all.
      const auto near = brute_knn(*rows_, kDim, q, 40, QZ_DISTANCE_EUCLIDEAN);
      const float radius = near.back().first;
      const size_t cap = kRows;
      Hits got(cap), plain(cap);
      const int n = db_range_search_filtered(db.get(), q, radius, got.data(), cap,
                                             QZ_DISTANCE_EUCLIDEAN, s.key, "y");
      ASSERT_GE(n, 0);
      std::set<size_t> ids;
      for (int i = 0; i < n; ++i) {
        EXPECT_TRUE(hit_has(got[i], s.key)) << kind.name << " " << s.key;
        EXPECT_LE(got[i].distance, radius);
        ids.insert(got[i].id);
      }
      if (kind.exact) {
        const auto all = want_knn(*rows_, q, s, kRows);
        size_t within = 0;
        for (const auto& w : all) within += w.first <= radius;
        EXPECT_EQ(static_cast<size_t>(n), within) << kind.name << " " << s.key;
      }
      if (kind.type == QZ_INDEX_TYPE_HNSW || kind.exact) {
        const int m =
            db_range_search(db.get(), q, radius, plain.data(), cap, QZ_DISTANCE_EUCLIDEAN);
        ASSERT_GE(m, 0);
        for (int i = 0; i < m; ++i) {
          if (hit_has(plain[i], s.key)) {
            EXPECT_TRUE(ids.count(plain[i].id))
                << kind.name << " " << s.key << " row " << plain[i].id;
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Types, FilteredSearch, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& i) {
                           return std::string(i.param.name);
                         });

// The exhaustive switch of a KD-tree (few rows, or forced) keeps its tie rule under a filter:
// equal distances come in the order of the unfiltered exhaustive search.
TEST(FilteredSearchExact, KdTreeExhaustiveSearchKeepsTheUnfilteredTieOrder) {
  Db db = open_db(2, QZ_INDEX_TYPE_KDTREE);
  ASSERT_TRUE(db);
  // Rows on the unit circle around the query, so all at one distance.
  for (size_t i = 0; i < 24; ++i) {
    const float v[2] = {i % 3 == 0 ? 1.0f : (i % 3 == 1 ? -1.0f : 0.0f), i % 3 == 2 ? 1.0f : 0.0f};
    const char* k[] = {"tag"};
    const char* val[] = {i % 2 ? "odd" : "even"};
    ASSERT_EQ(db_add_vector_with_rich_metadata(db.get(), v, 2, k, val, 1), 0);
  }
  db_set_force_exact_search(db.get(), 1);
  const float q[2] = {0.0f, 0.0f};
  Hits all(24), even(24);
  ASSERT_EQ(db_search(db.get(), q, 24, all.data(), QZ_DISTANCE_EUCLIDEAN), 24);
  ASSERT_EQ(db_search_filtered(db.get(), q, 12, even.data(), QZ_DISTANCE_EUCLIDEAN, "tag", "even"),
            12);
  std::vector<size_t> order;
  for (size_t i = 0; i < 24; ++i)
    if (all[i].id % 2 == 0) order.push_back(all[i].id);
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(even[i].id, order[i]) << i;
}

// An expression requiring a pair on HNSW, around the plan's bounds (efSearch 160, 4000 rows; the
// rest of the expression passes 9 rows in 10): a pair on 1000 rows lists the accepted rows, one
// on 1800 (above the 1518 of the listing) scans the pair's rows and reads the rest of the
// expression only on rows that would enter the k nearest, one on 3900 (above the scan's 3036)
// walks the graph. Each gives the exact filtered top k, and no hit the rest refuses.
TEST(FilteredSearchExact, HnswExpressionAroundTheScanBounds) {
  constexpr size_t n = 4000, dim = 8;
  QZ_HNSWConfig cfg{};
  cfg.M = 16;
  cfg.efConstruction = 200;
  cfg.efSearch = 160;
  cfg.distance_type = QZ_DISTANCE_EUCLIDEAN;
  Db db(db_open_with_hnsw_config(nullptr, dim, QZ_INDEX_TYPE_HNSW, &cfg));
  ASSERT_TRUE(db);
  std::mt19937 gen(77);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> rows(n * dim);
  for (float& x : rows) x = g(gen);
  // Shares drawn per row, so the planner's evenly spaced sample meets no pattern.
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> draw(n), draw_grp(n);
  for (size_t i = 0; i < n; ++i) draw[i] = u(gen), draw_grp[i] = u(gen);
  auto holds = [&](const char* key, size_t i) {
    if (std::string(key) == "few") return draw[i] < 0.25;  // about 1000 rows
    if (std::string(key) == "mid") return draw[i] < 0.45;  // about 1800
    return draw[i] < 0.975;                                // "wide": about 3900
  };
  auto refused = [&](size_t i) { return draw_grp[i] < 0.1; };  // grp x: a tenth
  for (size_t i = 0; i < n; ++i) {
    const char* keys[] = {"few", "mid", "wide", "grp"};
    const char* vals[] = {holds("few", i) ? "y" : "n", holds("mid", i) ? "y" : "n",
                          holds("wide", i) ? "y" : "n", refused(i) ? "x" : "z"};
    ASSERT_EQ(db_add_vector_with_rich_metadata(db.get(), &rows[i * dim], dim, keys, vals, 4), 0);
  }
  for (const char* key : {"few", "mid", "wide"}) {
    const std::string expr = std::string(key) + " == 'y' AND grp != 'x'";
    for (size_t qi = 0; qi < 10; ++qi) {
      std::vector<float> q(dim);
      for (float& x : q) x = g(gen);
      std::vector<std::pair<float, size_t>> want;
      for (size_t i = 0; i < n; ++i)
        if (holds(key, i) && !refused(i)) {
          float d = 0;
          for (size_t j = 0; j < dim; ++j)
            d += (q[j] - rows[i * dim + j]) * (q[j] - rows[i * dim + j]);
          want.push_back({d, i});
        }
      std::sort(want.begin(), want.end());
      Hits got(kK);
      ASSERT_EQ(db_search_with_filter_expr(db.get(), q.data(), kK, got.data(),
                                           QZ_DISTANCE_EUCLIDEAN, expr.c_str()),
                static_cast<int>(kK));
      for (size_t r = 0; r < kK; ++r) {
        EXPECT_FALSE(refused(got[r].id)) << expr << " hit " << got[r].id;
        EXPECT_EQ(got[r].id, want[r].second) << expr << " query " << qi << " rank " << r;
      }
    }
  }
}

// IVF-PQ filters inside its search, over probes widened by the share that passes: with half or
// a fifth of 20,000 rows passing (above the listing bound) its recall against the exact
// filtered top k reaches 0.95. Filtering the hits of its unfiltered search gave 0.93 and 0.91.
TEST(FilteredSearchRecall, IvfPqKeepsItsRecallWhenManyRowsPass) {
  constexpr size_t n = 20000, dim = 32, queries = 100;
  const auto rows = mixture_rows(n, 7, dim), qs = mixture_rows(queries, 8, dim);
  Db db = open_db(dim, QZ_INDEX_TYPE_IVFPQ);
  ASSERT_TRUE(db);
  ASSERT_EQ(train_for_type(db.get(), QZ_INDEX_TYPE_IVFPQ, rows.data(), n, dim), 0);
  const struct {
    const char* key;
    size_t modulus;
  } shares[] = {{"half", 2}, {"fifth", 5}};
  for (size_t i = 0; i < n; ++i) {
    const char* keys[] = {shares[0].key, shares[1].key};
    const char* vals[] = {i % 2 == 1 ? "y" : "n", i % 5 == 1 ? "y" : "n"};
    ASSERT_EQ(db_add_vector_with_rich_metadata(db.get(), &rows[i * dim], dim, keys, vals, 2), 0);
  }
  for (const auto& s : shares) {
    std::vector<bool> refused(n);
    for (size_t i = 0; i < n; ++i) refused[i] = i % s.modulus != 1;
    size_t found = 0;
    for (size_t qi = 0; qi < queries; ++qi) {
      const float* q = &qs[qi * dim];
      std::set<size_t> want;
      for (const auto& w : brute_knn(rows, dim, q, kK, QZ_DISTANCE_EUCLIDEAN, refused))
        want.insert(w.second);
      Hits hits(kK);
      ASSERT_EQ(db_search_filtered(db.get(), q, kK, hits.data(), QZ_DISTANCE_EUCLIDEAN, s.key, "y"),
                static_cast<int>(kK));
      for (size_t h = 0; h < kK; ++h) {
        EXPECT_FALSE(refused[hits[h].id]) << s.key << " hit " << hits[h].id;
        found += want.count(hits[h].id);
      }
    }
    EXPECT_GE(static_cast<double>(found), 0.95 * static_cast<double>(queries * kK)) << s.key;
  }
}

}  // namespace database_filtered_search_test
