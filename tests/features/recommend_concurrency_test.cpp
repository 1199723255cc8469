// Recommendations by row number while other threads insert into the same database (growing its
// row store past its first capacity, so rows move) and rewrite example rows in place; grouped and
// thresholded searches run beside them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "features/recommend.h"
#include "search/group_search.h"
#include "search/score_threshold.h"
#include "storage/database.h"
#include "storage/database_test_util.hpp"

namespace recommend_concurrency_test {

namespace {

constexpr size_t kDim = 8;
constexpr size_t kInitial = 64;
// The writers add 1400 rows to the first 64, which makes 1464.
constexpr int kWriters = 2;
constexpr int kInsertsEach = 700;  // together past the row store's first 1024 rows

TEST(RecommendConcurrency, ByIdBesideInsertsAndUpdates) {
  qz_test::Db db(db_open(nullptr, kDim, QZ_INDEX_TYPE_FLAT));
  ASSERT_NE(db, nullptr);
  const std::vector<float> seed = qz_test::random_rows(kInitial, kDim, 5);
  for (size_t i = 0; i < kInitial; ++i)
    ASSERT_EQ(db_add_vector_with_metadata(db.get(), &seed[i * kDim], kDim, "shard",
                                          std::to_string(i % 4).c_str()),
              0);

  // Counts the updating thread too, hence the extra one. Readers stop on this value, so each of
  // these threads must lower it once when done.
  std::atomic<int> writers_left{kWriters + 1};
  // Threads add to this counter and the main thread checks it once after the join.
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop variable changes while the thread runs; the same
    // holds for r below.
    pool.emplace_back([&, w] {
      const std::vector<float> rows = qz_test::random_rows(kInsertsEach, kDim, 100 + w);
      for (int i = 0; i < kInsertsEach; ++i)
        if (db_add_vector_with_metadata(db.get(), &rows[i * kDim], kDim, "shard",
                                        std::to_string(i % 4).c_str()) != 0)
          failures.fetch_add(1);
      writers_left.fetch_sub(1);
    });
  }
  // Rewrites the example rows the readers copy.
  pool.emplace_back([&] {
    // Touches rows 0 to 7, the range from which readers take their first positive example.
    for (int i = 0; i < 400; ++i) {
      std::vector<float> v(kDim, static_cast<float>(1 + i % 3));
      if (db_update_vector(db.get(), static_cast<size_t>(i % 8), v.data(), kDim) != 0)
        failures.fetch_add(1);
    }
    writers_left.fetch_sub(1);
  });

  constexpr int kReaders = 2;
  std::atomic<int> recommendations{0};
  for (int r = 0; r < kReaders; ++r) {
    pool.emplace_back([&, r] {
      QZ_RecommendConfig cfg;
      recommend_config_init(&cfg);
      std::vector<QZ_RecommendResult> out(10);
      int round = 0;
      // At least a few rounds, then as long as the writers run.
      while (round < 20 || writers_left.load() > 0) {
        // Examples lie in 0 to 7, at 20 and in 30 to 59, so they are distinct and below the 64
        // rows present from the start.
        const size_t pos[] = {static_cast<size_t>((round + r) % 8), 20};
        const size_t neg[] = {static_cast<size_t>(30 + round % 30)};
        const int n = recommend_by_id(db.get(), pos, 2, neg, 1, out.size(), &cfg, out.data());
        // Leaving out three examples still leaves 61 rows or more, so a full list of ten is due in
        // each round.
        if (n != static_cast<int>(out.size())) failures.fetch_add(1);
        for (int i = 0; i < std::max(n, 0); ++i) {
          // The count is read after the search and the test deletes nothing, so a returned row
          // must be below it.
          const size_t row = out[i].index;
          if (row == pos[0] || row == pos[1] || row == neg[0] || row >= database_count(db.get()))
            failures.fetch_add(1);
        }
        recommendations.fetch_add(1);
        ++round;
      }
    });
  }
  pool.emplace_back([&] {
    QZ_GroupSearchConfig g;
    group_search_config_init(&g);
    g.group_by = "shard";
    std::vector<QZ_ThresholdResult> t(16);
    int round = 0;
    while (round < 20 || writers_left.load() > 0) {
      QZ_GroupedResult res{};
      // Initial and inserted rows share the labels 0 to 3, so there are four groups at whatever
      // moment the search runs.
      if (group_search(db.get(), &seed[0], kDim, &g, &res) != 0 || res.group_count != 4)
        failures.fetch_add(1);
      group_search_free_result(&res);
      // How many rows pass the threshold depends on timing, so a negative result alone is a
      // failure.
      if (db_search_with_threshold(db.get(), &seed[kDim], t.size(), QZ_DISTANCE_EUCLIDEAN, 1.0f,
                                   t.data()) < 0)
        failures.fetch_add(1);
      ++round;
    }
  });
  // The joins come before the checks, so the totals below are final.
  for (auto& th : pool) th.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(recommendations.load(), kReaders * 20);
  // Updates add no rows, so the total is 64 + 2 x 700 = 1464.
  EXPECT_EQ(database_count(db.get()), kInitial + kWriters * kInsertsEach);
}

}  // namespace

}  // namespace recommend_concurrency_test
