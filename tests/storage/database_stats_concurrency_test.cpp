// Searches record their statistics side by side, without a lock: none may be lost.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "storage/database_test_util.hpp"

namespace database_stats_concurrency_test {

using namespace qz_test;

// Eight threads search one flat database while another reads its statistics; after the joins, the
// query counter, the sample total and the bucket sum must each equal the searches made.
TEST(DatabaseStatsConcurrency, ParallelSearchesLoseNoSample) {
  constexpr size_t kDim = 8, kRows = 64;
  constexpr int kThreads = 8, kEach = 150;
  Db db = open_db(kDim, QZ_INDEX_TYPE_FLAT);
  ASSERT_TRUE(db);
  const std::vector<float> rows = random_rows(kRows, kDim, 7);
  ASSERT_EQ(db_add_vectors(db.get(), rows.data(), kRows, kDim), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it; db and rows are shared by reference and outlive the
    // joins.
    threads.emplace_back([&, t] {
      Hits hits(3);
      for (int i = 0; i < kEach; ++i) {
        // Threads start at different rows: t = 1, i = 0 gives 150 % 64 = row 22.
        const float* q = rows.data() + ((t * kEach + i) % kRows) * kDim;
        db_search(db.get(), q, 3, hits.data(), QZ_DISTANCE_EUCLIDEAN);
        qz_search_results_free(hits.data(), 3);
      }
    });
  }
  // Readers of the statistics run beside the searches.
  std::thread reader([&] {
    for (int i = 0; i < 50; ++i) {
      QZ_DetailedStats st;
      if (db_get_detailed_stats(db.get(), &st) == 0) db_free_detailed_stats(&st);
    }
  });
  // Totals are exact only once every search has finished.
  for (auto& th : threads) th.join();
  reader.join();

  // 8 * 150 = 1200.
  constexpr uint64_t kSearches = uint64_t(kThreads) * kEach;
  QZ_DetailedStats st;
  ASSERT_EQ(db_get_detailed_stats(db.get(), &st), 0);
  EXPECT_EQ(st.basic_stats.total_queries, kSearches);
  EXPECT_EQ(st.search_latency.total_samples, kSearches);
  // Fatal on mismatch, since the code below reads buckets up to index 7.
  ASSERT_EQ(st.search_latency.bucket_count, 8u);
  // Summing the buckets catches an increment lost in one bucket even when the total is right.
  uint64_t in_buckets = 0;
  for (size_t b = 0; b < st.search_latency.bucket_count; ++b)
    in_buckets += st.search_latency.buckets[b];
  EXPECT_EQ(in_buckets, kSearches);
  EXPECT_EQ(st.search_latency.bucket_boundaries[0], 10.0);
  EXPECT_EQ(st.search_latency.bucket_boundaries[7], 100000000.0);
  db_free_detailed_stats(&st);
}

}  // namespace database_stats_concurrency_test
