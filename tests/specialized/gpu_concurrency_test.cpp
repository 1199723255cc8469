// The database loaders copy rows under the database's read lock: a block made while other
// threads insert holds a consistent prefix of the rows, and a batch search sees whole rows.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "specialized/gpu.h"
#include "storage/database.h"

namespace gpu_concurrency_test {

namespace {

TEST(GpuConcurrency, CopiesADatabaseWhileOthersInsert) {
  constexpr size_t kDim = 8;
  constexpr int kWriters = 2, kPerWriter = 400;
  QZ_Database* db = db_open(nullptr, kDim, QZ_INDEX_TYPE_FLAT);
  ASSERT_NE(db, nullptr);
  QZ_GPUContext* ctx = gpu_create(nullptr);
  ASSERT_NE(ctx, nullptr);
  // Every row is all one value, so a torn copy would show as a row of mixed values.
  std::vector<float> seed(kDim, 1.0f);
  ASSERT_EQ(db_add_vector(db, seed.data(), kDim), 0);

  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      while (!go.load()) std::this_thread::yield();
      std::vector<float> row(kDim, static_cast<float>(w + 2));
      for (int i = 0; i < kPerWriter; ++i) db_add_vector(db, row.data(), kDim);
    });
  go.store(true);
  QZ_GPUContext* search_ctx = gpu_create(nullptr);  // one context per thread: no shared state
  std::thread searcher([&] {
    std::vector<float> q(kDim, 0.0f);
    size_t idx[1];
    float dist[1];
    for (int i = 0; i < 50; ++i)
      EXPECT_EQ(gpu_batch_search(search_ctx, db, q.data(), 1, 1, idx, dist), 0);
  });
  size_t last = 0;
  for (int round = 0; round < 50; ++round) {
    QZ_GPUIndex* b = gpu_index_from_db(ctx, db);
    ASSERT_NE(b, nullptr);
    size_t n = 0;
    ASSERT_EQ(gpu_index_info(b, &n, nullptr, nullptr), 0);
    EXPECT_GE(n, last);
    last = n;
    // Manhattan distance to the zero query is dimension x value for a whole row.
    std::vector<float> q(kDim, 0.0f), out(n);
    ASSERT_EQ(gpu_index_compute_distances(b, q.data(), 1, QZ_GPU_MANHATTAN, out.data()), 0);
    for (size_t r = 0; r < n; ++r) {
      const float per = out[r] / kDim;
      EXPECT_TRUE(per == 1.0f || per == 2.0f || per == 3.0f) << r << ": " << out[r];
    }
    gpu_index_destroy(b);
  }
  for (auto& t : writers) t.join();
  searcher.join();
  EXPECT_EQ(database_count(db), size_t{1 + kWriters * kPerWriter});
  gpu_destroy(search_ctx);
  gpu_destroy(ctx);
  db_close(db);
}

}  // namespace

}  // namespace gpu_concurrency_test
