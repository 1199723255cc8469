// Conditional updates from many threads: version-equal compare-and-set increments on shared rows
// lose no update, and each row's final version equals its number of successes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "storage/conditional.h"
#include "storage/database.hpp"
#include "storage/database_test_util.hpp"

namespace cond_update_concurrency_test {

namespace {

constexpr size_t kDim = 2;
constexpr size_t kRows = 3;
constexpr int kThreads = 4;
constexpr int kAttempts = 150;

TEST(CondUpdateConcurrency, CompareAndSetIncrementsLoseNoUpdate) {
  qz_test::Db db = qz_test::open_db(kDim, QZ_INDEX_TYPE_KDTREE);
  ASSERT_NE(db, nullptr);
  for (size_t i = 0; i < kRows; ++i) {
    const float v[kDim] = {0, float(i)};
    ASSERT_EQ(db_add_vector(db.get(), v, kDim), 0);
  }
  QZ_CondManager* m = cond_create(db.get());
  ASSERT_NE(m, nullptr);
  std::vector<std::atomic<int>> successes(kRows);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int a = 0; a < kAttempts; ++a) {
        const size_t row = static_cast<size_t>(a + t) % kRows;
        const uint64_t seen = cond_get_version(m, row);
        // The vector carries the count it moves to, so a lost update would show in it.
        const float next[kDim] = {float(seen + 1), float(row)};
        const int rc = cond_migrate_embedding(m, row, next, kDim, seen);
        if (rc == QZ_COND_OK)
          successes[row].fetch_add(1);
        else if (rc != QZ_COND_CONFLICT)
          wrong.fetch_add(1);
        // Readers beside the writers.
        qz_test::Hits hits(1);
        if (db_search(db.get(), next, 1, hits.data(), QZ_DISTANCE_EUCLIDEAN) != 1)
          wrong.fetch_add(1);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  int total = 0;
  for (size_t row = 0; row < kRows; ++row) {
    const int n = successes[row].load();
    total += n;
    EXPECT_EQ(cond_get_version(m, row), static_cast<uint64_t>(n)) << row;
    EXPECT_EQ(db->soa_storage->data[row * kDim], static_cast<float>(n)) << row;
  }
  EXPECT_GT(total, 0);
  cond_destroy(m);
}

}  // namespace

}  // namespace cond_update_concurrency_test
