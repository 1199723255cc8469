// Filtered searches that score exactly the rows that pass: the hits (ids, order, distances bit for
// bit) must be the brute force of distance() over the passing live rows, ties by row number, on
// every metric and on dimensions off the lane width; and HNSW must pick that scan by its own
// breadth where the walk is wide.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/random_rows.hpp"
#include "index/hnsw.h"
#include "index/index_test_util.hpp"
#include "math/kernels.hpp"
#include "search/distance.h"
#include "storage/database.h"

namespace filtered_scan_test {

using namespace qz_test;

namespace {

// The database handle of a case (storage's test helpers clash with index's in one unit).
struct DbClose {
  void operator()(QZ_Database* db) const noexcept { db_close(db); }
};
using Db = std::unique_ptr<QZ_Database, DbClose>;
Db open_db(size_t dim, QZ_IndexType type) { return Db(db_open(nullptr, dim, type)); }

constexpr size_t kSets = 40;  // set j (1..kSets) holds j rows

uint32_t bits_of(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// distance() for every type, but HNSW's Euclidean hits carry the square: that sum before its
// root.
float reference(QZ_IndexType type, QZ_DistanceType t, const float* q, const float* x, size_t dim) {
  if (type == QZ_INDEX_TYPE_HNSW && t == QZ_DISTANCE_EUCLIDEAN)
    return qz::kernels::euclidean_squared(q, x, dim);
  QZ_Vector qv{dim, const_cast<float*>(q), nullptr};
  QZ_Vector xv{dim, const_cast<float*>(x), nullptr};
  return distance(&qv, &xv, t);
}

// The min(k, live passing) nearest of `members`, ties by row number.
std::vector<std::pair<float, size_t>> brute(const std::vector<float>& rows, size_t dim,
                                            const float* q, const std::vector<size_t>& members,
                                            const std::vector<bool>& dead, size_t k,
                                            QZ_IndexType type, QZ_DistanceType t) {
  std::vector<std::pair<float, size_t>> all;
  for (size_t r : members)
    if (!dead[r]) all.emplace_back(reference(type, t, q, rows.data() + r * dim, dim), r);
  std::sort(all.begin(), all.end());
  if (all.size() > k) all.resize(k);
  return all;
}

struct Case {
  QZ_IndexType type;
  QZ_DistanceType metric;
  size_t dim;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << (c.type == QZ_INDEX_TYPE_FLAT ? "flat" : "hnsw") << " metric " << c.metric << " dim "
      << c.dim;
}

class FilteredScan : public ::testing::TestWithParam<Case> {};

// Random coordinates, so that a sum in another order shows in the low bits, and every fifth row
// a copy of an earlier one, so that equal distances meet the tie rule; sets of 1..40 rows
// scattered over the table, a few of their rows deleted.
TEST_P(FilteredScan, PassingRowsScoredAsBruteForce) {
  const Case c = GetParam();
  const size_t n = kSets * (kSets + 1) / 2;
  std::mt19937 gen(7u + static_cast<unsigned>(c.dim));
  std::uniform_real_distribution<float> coord(-1.0f, 1.0f);
  std::vector<float> rows(n * c.dim);
  for (float& x : rows) x = coord(gen);
  for (size_t r = 1; r < n; r += 5) {  // every fifth row repeats another row
    const size_t src = gen() % r;
    std::copy_n(rows.begin() + static_cast<std::ptrdiff_t>(src * c.dim), c.dim,
                rows.begin() + static_cast<std::ptrdiff_t>(r * c.dim));
  }
  std::vector<size_t> perm(n);
  for (size_t i = 0; i < n; ++i) perm[i] = i;
  std::shuffle(perm.begin(), perm.end(), gen);
  std::vector<std::vector<size_t>> sets(kSets + 1);
  std::vector<size_t> set_of(n);
  for (size_t j = 1, p = 0; j <= kSets; ++j)
    for (size_t m = 0; m < j; ++m, ++p) {
      set_of[perm[p]] = j;
      sets[j].push_back(perm[p]);
    }

  Db db;
  if (c.type == QZ_INDEX_TYPE_HNSW) {
    QZ_HNSWConfig cfg{};
    cfg.distance_type = c.metric;
    db.reset(db_open_with_hnsw_config(nullptr, c.dim, c.type, &cfg));
  } else {
    db = open_db(c.dim, c.type);
  }
  ASSERT_TRUE(db);
  for (size_t r = 0; r < n; ++r) {
    const std::string v = std::to_string(set_of[r]);
    const char* key = "set";
    const char* val = v.c_str();
    ASSERT_EQ(
        db_add_vector_with_rich_metadata(db.get(), rows.data() + r * c.dim, c.dim, &key, &val, 1),
        0);
  }
  std::vector<bool> dead(n, false);
  for (size_t j = 9; j <= kSets; j += 10) {  // one row of a few sets, at the front of the list
    const size_t r = *std::min_element(sets[j].begin(), sets[j].end());
    ASSERT_EQ(db_delete_vector_by_index(db.get(), r), 0);
    dead[r] = true;
  }

  for (size_t qi = 0; qi < 3; ++qi) {
    // Queries are rows of the table (exact matches and their duplicates) and one fresh point.
    std::vector<float> q(c.dim);
    if (qi < 2)
      std::copy_n(rows.begin() + static_cast<std::ptrdiff_t>(perm[qi * 17] * c.dim), c.dim,
                  q.begin());
    else
      for (float& x : q) x = coord(gen);
    for (size_t j = 1; j <= kSets; ++j) {
      const std::string v = std::to_string(j);
      for (size_t k : {size_t{1}, size_t{10}, size_t{50}}) {
        const auto want = brute(rows, c.dim, q.data(), sets[j], dead, k, c.type, c.metric);
        Hits hits(k);
        const int rc =
            db_search_filtered(db.get(), q.data(), k, hits.data(), c.metric, "set", v.c_str());
        ASSERT_GE(rc, 0);
        const size_t got = static_cast<size_t>(rc);
        ASSERT_EQ(got, want.size()) << "set " << j << " k " << k << " query " << qi;
        for (size_t i = 0; i < got; ++i) {
          EXPECT_EQ(hits[i].id, want[i].second) << "set " << j << " k " << k << " hit " << i;
          EXPECT_EQ(bits_of(hits[i].distance), bits_of(want[i].first))
              << "set " << j << " k " << k << " hit " << i;
        }
      }
    }
  }
}

std::vector<Case> all_cases() {
  std::vector<Case> cs;
  for (QZ_IndexType t : {QZ_INDEX_TYPE_FLAT, QZ_INDEX_TYPE_HNSW})
    for (QZ_DistanceType m : {QZ_DISTANCE_EUCLIDEAN, QZ_DISTANCE_COSINE, QZ_DISTANCE_DOT_PRODUCT,
                              QZ_DISTANCE_MANHATTAN})
      for (size_t d : {size_t{1}, size_t{7}, size_t{33}, size_t{784}}) cs.push_back({t, m, d});
  return cs;
}

INSTANTIATE_TEST_SUITE_P(Types, FilteredScan, ::testing::ValuesIn(all_cases()));

// Between the planner's bound (sqrt(36 max(k, 16) rows), 1,314 of 3,000 at k 10) and HNSW's own
// at a wide walk (sqrt(14.4 max(efSearch, k) rows), 4,157 at efSearch 400), HNSW scores the
// passing rows exactly: a sparse graph, whose filtered walk misses some of the nearest, then
// still gives the brute-force top k.
TEST(FilteredScanBreadth, WideWalkScoresThePassingRows) {
  constexpr size_t kDim = 16, kRows = 3000, kK = 10;
  const std::vector<float> rows = random_rows(kRows, kDim, 11);
  QZ_HNSWConfig cfg{};
  cfg.M = 2;
  cfg.efConstruction = 4;
  cfg.efSearch = 400;
  Db db(db_open_with_hnsw_config(nullptr, kDim, QZ_INDEX_TYPE_HNSW, &cfg));
  ASSERT_TRUE(db);
  std::vector<size_t> members;
  for (size_t r = 0; r < kRows; ++r) {
    const bool in = r % 3 != 0;  // 2,000 pass
    if (in) members.push_back(r);
    const char* key = "in";
    const char* val = in ? "y" : "n";
    ASSERT_EQ(
        db_add_vector_with_rich_metadata(db.get(), rows.data() + r * kDim, kDim, &key, &val, 1), 0);
  }
  const std::vector<bool> dead(kRows, false);
  const std::vector<float> queries = random_rows(40, kDim, 12);
  for (size_t qi = 0; qi < 40; ++qi) {
    const float* q = queries.data() + qi * kDim;
    const auto want =
        brute(rows, kDim, q, members, dead, kK, QZ_INDEX_TYPE_HNSW, QZ_DISTANCE_EUCLIDEAN);
    Hits hits(kK);
    ASSERT_EQ(db_search_filtered(db.get(), q, kK, hits.data(), QZ_DISTANCE_EUCLIDEAN, "in", "y"),
              static_cast<int>(kK));
    for (size_t i = 0; i < kK; ++i) {
      ASSERT_TRUE(hits[i].vector) << "query " << qi << " hit " << i;
      EXPECT_EQ(hits[i].id, want[i].second) << "query " << qi << " hit " << i;
      EXPECT_EQ(bits_of(hits[i].distance), bits_of(want[i].first))
          << "query " << qi << " hit " << i;
    }
  }
}

}  // namespace

}  // namespace filtered_scan_test
