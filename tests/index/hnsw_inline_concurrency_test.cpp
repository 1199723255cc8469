// Quantized HNSW under threads: searches and inserts during a background rebuild, refusal of a
// second rebuild, and destroy while a rebuild still runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "core/random_rows.hpp"
#include "index/hnsw_inline.h"
#include "index/hnsw_inline.hpp"

namespace hnsw_inline_concurrency_test {

namespace {

using qz_test::gaussian_rows;

constexpr size_t kDim = 16;

QZ_HNSWInlineIndex* built(size_t n, uint32_t seed, const std::vector<float>& rows) {
  std::srand(seed);
  QZ_HNSWInlineIndex* ix = hnsw_inline_create(kDim, n + 1000, 8, 40, nullptr);
  if (!ix) return nullptr;
  for (size_t i = 0; i < n; ++i)
    if (hnsw_inline_insert(ix, &rows[i * kDim], i) != 0) return ix;
  return ix;
}

TEST(HnswInlineConcurrency, SearchesAndInsertsRunDuringABackgroundRebuild) {
  const size_t n = 3000, extra = 300;
  std::vector<float> rows = gaussian_rows(n + extra, kDim, 1);
  QZ_HNSWInlineIndex* ix = built(n, 1, rows);
  ASSERT_NE(ix, nullptr);
  QZ_HNSWRebuildConfig cfg{0.8f, 64, 1};
  ASSERT_EQ(hnsw_inline_rebuild(ix, &cfg), 0);

  std::atomic<bool> done{false};
  std::atomic<size_t> bad{0}, searches{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      std::vector<float> q = gaussian_rows(50, kDim, 100 + t);
      size_t labels[10];
      float dists[10];
      // Bounded and paced: the lock may favour readers, and the rebuild must get its turns.
      for (size_t i = 0; i < 300 && !(done.load() && i >= 50); ++i) {
        int got = hnsw_inline_search(ix, &q[(i % 50) * kDim], 10, 40, labels, dists);
        if (got <= 0) ++bad;
        for (int j = 0; j < got; ++j) {
          if (labels[j] >= n + extra) ++bad;
          if (j && dists[j - 1] > dists[j]) ++bad;
        }
        ++searches;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  std::thread writer([&] {
    for (size_t i = n; i < n + extra; ++i)
      if (hnsw_inline_insert(ix, &rows[i * kDim], i) != 0) ++bad;
  });
  QZ_HNSWRebuildStats st{};
  size_t last = 0;
  for (;;) {
    ASSERT_EQ(hnsw_inline_rebuild_status(ix, &st), 0);
    EXPECT_GE(st.nodes_processed, last);  // progress only moves forward
    last = st.nodes_processed;
    if (st.completed) break;
    std::this_thread::yield();
  }
  writer.join();
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_GE(st.nodes_processed, n);
  EXPECT_EQ(hnsw_inline_count(ix), n + extra);
  hnsw_inline_destroy(ix);
}

TEST(HnswInlineConcurrency, ASecondRebuildIsRefusedWhileOneRuns) {
  const size_t n = 2000;
  std::vector<float> rows = gaussian_rows(n, kDim, 2);
  QZ_HNSWInlineIndex* ix = built(n, 2, rows);
  ASSERT_NE(ix, nullptr);
  // The second requests are made while the test holds the index's read lock, so the running
  // rebuild cannot take its next batch and finish in between; a refusal does not wait for the
  // lock. Should the rebuild end before the lock is had (a very busy machine), it starts again.
  QZ_HNSWRebuildConfig cfg{0.8f, 1, 1};
  QZ_HNSWRebuildConfig fg{0.8f, 1, 0};
  bool seen_running = false;
  for (int attempt = 0; attempt < 100 && !seen_running; ++attempt) {
    ASSERT_EQ(hnsw_inline_rebuild(ix, &cfg), 0);
    std::shared_lock<std::shared_mutex> hold(ix->rwlock);
    if (!ix->rebuild_running.load()) continue;
    seen_running = true;
    EXPECT_EQ(hnsw_inline_rebuild(ix, &cfg), -1);
    EXPECT_EQ(hnsw_inline_rebuild(ix, &fg), -1);
  }
  ASSERT_TRUE(seen_running);
  QZ_HNSWRebuildStats st{};
  do {
    ASSERT_EQ(hnsw_inline_rebuild_status(ix, &st), 0);
    std::this_thread::yield();
  } while (!st.completed);
  EXPECT_EQ(st.nodes_processed, n);
  // Once finished, a new rebuild may start (the old thread is reaped) and resets the counters.
  QZ_HNSWRebuildConfig again{0.8f, 500, 1};
  ASSERT_EQ(hnsw_inline_rebuild(ix, &again), 0);
  hnsw_inline_destroy(ix);
}

TEST(HnswInlineConcurrency, DestroyWaitsForARunningRebuild) {
  const size_t n = 1500;
  std::vector<float> rows = gaussian_rows(n, kDim, 3);
  QZ_HNSWInlineIndex* ix = built(n, 3, rows);
  ASSERT_NE(ix, nullptr);
  QZ_HNSWRebuildConfig cfg{0.8f, 10, 1};
  ASSERT_EQ(hnsw_inline_rebuild(ix, &cfg), 0);
  hnsw_inline_destroy(ix);  // the sanitizers catch any use of released memory
}

}  // namespace

}  // namespace hnsw_inline_concurrency_test
