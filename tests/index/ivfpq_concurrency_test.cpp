// IVF-PQ under concurrent use: inserts into different lists beside searches, numbers handed out
// once each, searches of the same lists in parallel, and writers that exclude searches.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "index/ivfpq.h"
#include "index/ivfpq.hpp"
#include "ivf_test_util.hpp"
#include "schema/vector.h"

namespace ivfpq_concurrency_test {

namespace {

// Drives one shared IVF-PQ index from several threads and then checks its contents once they have
// joined. Each test trains an index on clustered rows, with inserts, searches, deletes, updates or
// a retraining following, since inserts and searches are refused before training. Where writes run
// beside readers, the readers loop on an atomic flag that the main thread sets after the last
// write. The handle owns the index and outlives the threads, which use its raw pointer.
struct IndexCloser {
  void operator()(void* p) const { qz_ivfpq_destroy(p); }
};
using Handle = std::unique_ptr<void, IndexCloser>;

constexpr size_t kDim = 16;

// Returns a trained index that holds no entries yet. Six bits give 64 codewords, so n must be at
// least 64. The checks use EXPECT because a fatal ASSERT returns no value and needs a void
// function.
Handle trained(const std::vector<float>& rows, size_t n) {
  QZ_IVFPQConfig c{};
  c.nlist = 8;
  c.m = 4;
  c.nbits = 6;
  c.train_iters = 6;
  Handle h(qz_ivfpq_create(kDim, &c));
  EXPECT_EQ(qz_ivfpq_train(h.get(), rows.data(), n), 0);
  return h;
}

// First hit of a search probing every list.
size_t nearest(const void* idx, const float* q) {
  QZ_Vector qv{kDim, const_cast<float*>(q), nullptr};
  QZ_SearchResult r[1] = {};
  int n = qz_ivfpq_search(idx, &qv, 1, r, QZ_DISTANCE_EUCLIDEAN, 8, 0);
  // SIZE_MAX marks a miss or a failed search; inserts never hand it out, so it cannot match a real
  // number.
  size_t id = n == 1 ? r[0].id : SIZE_MAX;
  qz_search_results_free(r, n > 0 ? 1 : 0);
  return id;
}

TEST(IvfpqConcurrency, InsertsIntoDifferentListsBesideSearches) {
  const size_t per_thread = 150, threads = 4;
  std::vector<float> train_rows = ivftest::clustered(400, kDim, 8, 21);
  Handle h = trained(train_rows, 400);
  // Each writer inserts rows near one training row of its own, so writers mostly meet
  // different lists.
  std::vector<std::vector<float>> batches(threads);
  for (size_t t = 0; t < threads; ++t) {
    std::vector<float> b =
        ivftest::clustered(per_thread, kDim, 1, static_cast<uint32_t>(100 + t), 0.05f);
    for (size_t i = 0; i < per_thread; ++i)
      for (size_t d = 0; d < kDim; ++d) b[i * kDim + d] += train_rows[t * 97 * kDim + d];
    batches[t] = std::move(b);
  }
  // Sized before the threads start, so each writer appends to its own inner vector without a lock.
  std::vector<std::vector<size_t>> ids(threads);
  std::atomic<bool> done{false};
  std::atomic<size_t> searches{0};
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (size_t i = 0; i < per_thread; ++i) {
        QZ_Vector* v = vector_create_from_data(kDim, batches[t].data() + i * kDim);
        // A successful insert takes over v, so the writer does not destroy it.
        size_t id = SIZE_MAX;
        ASSERT_EQ(qz::ivfpq::insert_numbered(h.get(), v, &id), 0);
        ids[t].push_back(id);
      }
    });
  // One reader scores by cosine, which reads each entry's reconstruction length as inserts
  // append it.
  std::vector<std::thread> readers;
  for (size_t r = 0; r < 2; ++r)
    readers.emplace_back([&, r] {
      QZ_SearchResult res[10] = {};
      size_t i = r;
      const QZ_DistanceType type = r == 0 ? QZ_DISTANCE_EUCLIDEAN : QZ_DISTANCE_COSINE;
      while (!done.load()) {
        QZ_Vector q{kDim, train_rows.data() + (i++ % 400) * kDim, nullptr};
        int n = qz_ivfpq_search(h.get(), &q, 10, res, type, 4, 0);
        // Zero hits is valid here, because a reader may search before the first insert lands.
        ASSERT_GE(n, 0);
        for (int j = 1; j < n; ++j) ASSERT_LE(res[j - 1].distance, res[j].distance);
        qz_search_results_free(res, static_cast<size_t>(n));
        searches.fetch_add(1);
      }
    });
  for (auto& t : pool) t.join();
  // The flag must be set before the readers are joined, or they would loop forever.
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_GT(searches.load(), 0u);

  EXPECT_EQ(qz_ivfpq_count(h.get()), threads * per_thread);
  std::set<size_t> all;
  for (auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), threads * per_thread);  // every number handed out once
  // With 600 distinct numbers, a largest of 599 means exactly 0 to 599 were used, without gaps.
  EXPECT_EQ(*all.rbegin(), threads * per_thread - 1);
  for (size_t t = 0; t < threads; ++t)
    for (size_t i = 0; i < per_thread; i += 10)
      EXPECT_EQ(nearest(h.get(), batches[t].data() + i * kDim), ids[t][i]);
}

TEST(IvfpqConcurrency, SearchesOfTheSameListsRunTogether) {
  std::vector<float> rows = ivftest::clustered(500, kDim, 8, 5);
  Handle h = trained(rows, 500);
  for (size_t i = 0; i < 500; ++i)
    ASSERT_EQ(qz_ivfpq_insert(h.get(), vector_create_from_data(kDim, rows.data() + i * kDim)), 0);
  const float* q = rows.data() + 42 * kDim;
  auto answer = [&] {
    QZ_Vector qv{kDim, const_cast<float*>(q), nullptr};
    QZ_SearchResult r[20] = {};
    // Re-ranking 30 candidates covers all 20 hits. Each call has its own result array, so threads
    // share just the index and the query.
    int n = qz_ivfpq_search(h.get(), &qv, 20, r, QZ_DISTANCE_EUCLIDEAN, 2, 30);
    std::vector<std::pair<size_t, float>> out;
    for (int i = 0; i < n; ++i) out.emplace_back(r[i].id, r[i].distance);
    // A failed search yields an empty list, which counts as a mismatch.
    qz_search_results_free(r, n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  };
  const auto expected = answer();
  ASSERT_EQ(expected.size(), 20u);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < 6; ++t)
    pool.emplace_back([&] {
      for (int i = 0; i < 60; ++i)
        if (answer() != expected) mismatches.fetch_add(1);
    });
  for (auto& t : pool) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Entries split by number modulo 3: remainder 0 is deleted, 1 is updated and 2 stays untouched for
// the final check.
TEST(IvfpqConcurrency, DeletesUpdatesAndRetrainingBesideSearches) {
  std::vector<float> rows = ivftest::clustered(400, kDim, 8, 8);
  Handle h = trained(rows, 400);
  // Inserting from one thread makes each entry's number equal its row index, which the later calls
  // rely on.
  for (size_t i = 0; i < 400; ++i)
    ASSERT_EQ(qz_ivfpq_insert(h.get(), vector_create_from_data(kDim, rows.data() + i * kDim)), 0);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    size_t i = 0;
    while (!done.load()) {
      QZ_Vector q{kDim, rows.data() + (i++ % 400) * kDim, nullptr};
      QZ_SearchResult r[5] = {};
      int n = qz_ivfpq_search(h.get(), &q, 5, r, QZ_DISTANCE_EUCLIDEAN, 8, 0);
      ASSERT_GE(n, 0);
      qz_search_results_free(r, static_cast<size_t>(n));
      QZ_SearchResult rr[5] = {};
      n = qz_ivfpq_range_search(h.get(), &q, 0.5f, rr, 5, QZ_DISTANCE_EUCLIDEAN);
      ASSERT_GE(n, 0);
      qz_search_results_free(rr, static_cast<size_t>(n));
    }
  });
  for (size_t i = 0; i < 400; i += 3) ASSERT_EQ(qz_ivfpq_delete(h.get(), i), 0);
  for (size_t i = 1; i < 400; i += 3) {
    std::vector<float> moved(rows.begin() + static_cast<long>(((i * 7) % 400) * kDim),
                             rows.begin() + static_cast<long>(((i * 7) % 400 + 1) * kDim));
    // The shift keeps moved copies off the original rows. Entry 115 takes row 805 % 400 = 5, which
    // untouched entry 5 still holds; unshifted, both would tie at distance 0, but now the copy
    // lies at squared distance about 16 * 0.25 = 4.
    for (float& x : moved) x += 0.5f;
    ASSERT_EQ(qz_ivfpq_update(h.get(), i, moved.data(), kDim), 0);
  }
  // Retraining on rows 100 to 399 re-encodes the stored entries under new centroids while keeping
  // their numbers.
  ASSERT_EQ(qz_ivfpq_train(h.get(), rows.data() + 100 * kDim, 300), 0);
  done.store(true);
  reader.join();
  for (size_t i = 2; i < 400; i += 3) EXPECT_EQ(nearest(h.get(), rows.data() + i * kDim), i);
}

}  // namespace

}  // namespace ivfpq_concurrency_test
