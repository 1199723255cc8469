// Searches share the index without sharing scratch: eight searching threads and one inserting
// thread, the insert serialised against the searches by a reader-writer lock as a database does.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "index/hnsw.h"
#include "index/hnsw_index.hpp"
#include "schema/vector.h"

namespace hnsw_concurrency_test {

namespace {

// The main thread loads 1500 rows with a "p" pair, then adds 300 more and deletes a few while the
// readers run. Readers take the lock shared and the main thread takes it exclusively. Failures
// inside the readers are tallied in atomics and asserted only after the join.
TEST(HnswConcurrency, EightSearchersBesideOneInserter) {
  const size_t dim = 16, initial = 1500, extra = 300;
  std::mt19937 rng(3);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> data((initial + extra) * dim);
  for (float& x : data) x = nd(rng);
  QZ_HNSWConfig cfg{};
  cfg.M = 8;
  cfg.efConstruction = 64;
  cfg.use_acorn = 1;
  void* h = qz_hnsw_create(dim, &cfg, nullptr);
  ASSERT_NE(h, nullptr);
  for (size_t i = 0; i < initial; ++i) {
    QZ_Vector* v = vector_create_from_data(dim, &data[i * dim]);
    vector_set_metadata(v, "p", i % 2 ? "odd" : "even");
    ASSERT_EQ(qz_hnsw_insert(h, v), 0);
  }

  std::shared_mutex lock;
  std::atomic<bool> done{false};
  std::atomic<bool> writer_waiting{false};  // readers step aside so the writer is not starved
  std::atomic<size_t> searches{0}, bad{0}, cosine_runs{0}, self_found{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      std::vector<QZ_SearchResult> res(10);
      size_t qi = size_t(t);
      // qi starts at t and steps by 8, so a reader makes at least five searches (t, t + 8, up to t
      // + 32) even when done is already set.
      while (!done.load() || qi < size_t(t) + 40) {
        const float* q = &data[(qi % initial) * dim];
        // The view borrows the floats in place. They are not written once the readers start, so
        // reading them needs no lock.
        QZ_Vector view{dim, const_cast<float*>(q), nullptr};
        int n;
        while (writer_waiting.load()) std::this_thread::yield();
        {
          // Only the search needs the lock. The checks below read this thread's own res and can
          // run after it is released.
          std::shared_lock<std::shared_mutex> g(lock);
          if (t % 2)
            n = qz_hnsw_search(h, &view, 10, res.data(), QZ_DISTANCE_EUCLIDEAN, "p", "odd");
          else
            n = qz::hnsw::search_with_ef(h, &view, 10, res.data(), QZ_DISTANCE_COSINE, nullptr,
                                         nullptr, 20 + 10 * size_t(t));
        }
        if (n < 1) bad.fetch_add(1);
        for (int i = 1; i < n; ++i)
          if (res[i].distance < res[i - 1].distance || res[i].id >= initial + extra)
            bad.fetch_add(1);
        // Even t keeps qi even, also after the wrap at 1500, so these readers query even rows
        // only, each stored in the index at cosine distance 0 from its query.
        if (t % 2 == 0 && n > 0) {
          cosine_runs.fetch_add(1);
          if (res[0].id == qi % initial) self_found.fetch_add(1);
        }
        // A negative n must not reach the size_t cast, where it would become a huge length.
        qz_search_results_free(res.data(), size_t(n > 0 ? n : 0));
        searches.fetch_add(1);
        qi += 8;
      }
    });
  }
  for (size_t i = initial; i < initial + extra; ++i) {
    // The flag is only a hint: a reader already past its check may still take the lock first.
    // Exclusion comes from the mutex, which this iteration holds through the delete as well.
    writer_waiting.store(true);
    std::unique_lock<std::shared_mutex> g(lock);
    writer_waiting.store(false);
    ASSERT_EQ(qz_hnsw_insert_raw(h, &data[i * dim], dim), 0);
    // Six deletes, at i = 1500, 1550 and so on to 1750, remove rows 1, 51, 101, 151, 201 and 251.
    // All are odd, so no cosine reader loses the row it looks for.
    if (i % 50 == 0) {
      ASSERT_EQ(qz_hnsw_delete(h, i - initial + 1), 0);
    }
  }
  done.store(true);
  for (auto& th : readers) th.join();
  EXPECT_GT(searches.load(), 8u * 40);
  EXPECT_EQ(bad.load(), 0u);
  // The fifth allowed to miss is for the approximate walk, not for the deletes.
  EXPECT_GE(self_found.load(), cosine_runs.load() * 8 / 10);
  // Deleted rows still count, so the total is 1800 despite the six deletes.
  EXPECT_EQ(qz_hnsw_count(h), initial + extra);
  qz_hnsw_destroy(h);
}

// Deletes beside searches, the delete serialised against them as a database does: the deletes'
// repairs wait (a few at a time are done by the inserts between them), and no search, filtered,
// ranged or plain, ever returns a row deleted before it began.
TEST(HnswConcurrency, SearchesBesideDeletesWhoseRepairsWait) {
  const size_t dim = 16, initial = 2000, extra = 100;
  std::mt19937 rng(5);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> data((initial + extra) * dim);
  for (float& x : data) x = nd(rng);
  QZ_HNSWConfig cfg{};
  cfg.M = 8;
  cfg.efConstruction = 64;
  void* h = qz_hnsw_create(dim, &cfg, nullptr);
  ASSERT_NE(h, nullptr);
  auto* ix = static_cast<qz::hnsw::Index*>(h);
  for (size_t i = 0; i < initial; ++i) {
    QZ_Vector* v = vector_create_from_data(dim, &data[i * dim]);
    vector_set_metadata(v, "p", i % 2 ? "odd" : "even");
    ASSERT_EQ(qz_hnsw_insert(h, v), 0);
  }
  std::vector<size_t> order(initial);
  for (size_t i = 0; i < initial; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  // Half of the initial rows go, in random order. The 1000 left keep ten live hits available to
  // every kind of search.
  order.resize(initial / 2);

  std::shared_mutex lock;
  std::vector<uint8_t> gone(initial + extra, 0);  // written only under the exclusive lock
  std::atomic<bool> done{false};
  std::atomic<bool> writer_waiting{false};
  std::atomic<size_t> searches{0}, bad{0}, short_results{0}, max_waiting{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&, t] {
      std::vector<QZ_SearchResult> res(10);
      size_t qi = size_t(t);
      while (!done.load() || qi < size_t(t) + 30) {
        QZ_Vector view{dim, &data[(qi % initial) * dim], nullptr};
        while (writer_waiting.load()) std::this_thread::yield();
        // Held to the end of the iteration, unlike in the test above, because the checks read gone
        // and the index's deleted flags, which the writer changes.
        std::shared_lock<std::shared_mutex> g(lock);
        int n;
        // Two readers run each kind of search. The range radius of 1e9 takes in every row, so that
        // search should fill its ten slots too.
        if (t % 3 == 0)
          n = qz_hnsw_search(h, &view, 10, res.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr);
        else if (t % 3 == 1)
          n = qz_hnsw_search(h, &view, 10, res.data(), QZ_DISTANCE_EUCLIDEAN, "p", "odd");
        else
          n = qz_hnsw_range_search(h, &view, 1e9f, res.data(), 10, QZ_DISTANCE_EUCLIDEAN, nullptr,
                                   nullptr);
        if (n != 10) short_results.fetch_add(1);
        for (int i = 0; i < n; ++i)
          if (gone[res[i].id] || ix->is_deleted(res[i].id)) bad.fetch_add(1);
        qz_search_results_free(res.data(), size_t(n > 0 ? n : 0));
        searches.fetch_add(1);
        qi += 6;
      }
    });
  }
  size_t inserted = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    writer_waiting.store(true);
    std::unique_lock<std::shared_mutex> g(lock);
    writer_waiting.store(false);
    ASSERT_EQ(qz_hnsw_delete(h, order[k]), 0);
    // Set under the same exclusive hold as the delete, so a reader never sees one without the
    // other.
    gone[order[k]] = 1;
    // Every tenth delete is followed by an insert, 100 over the 1000 deletes, which uses up
    // exactly the extra rows in data.
    if (k % 10 == 9) {
      ASSERT_EQ(qz_hnsw_insert_raw(h, &data[(initial + inserted++) * dim], dim), 0);
    }
    // A separate load and store is enough because only this thread writes the maximum.
    max_waiting.store(std::max(max_waiting.load(), ix->unrepaired()));
  }
  done.store(true);
  for (auto& th : readers) th.join();
  EXPECT_GT(searches.load(), 6u * 30);
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_EQ(short_results.load(), 0u);
  // If no repair had ever waited, the searches would not have met an unrepaired node and the test
  // would show nothing.
  EXPECT_GT(max_waiting.load(), 0u);
  EXPECT_LE(max_waiting.load(), ix->repair_threshold() + 1);
  qz_hnsw_destroy(h);
}

}  // namespace

}  // namespace hnsw_concurrency_test
