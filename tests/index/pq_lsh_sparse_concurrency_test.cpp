// PQ, LSH and sparse searches running side by side on one index give the hits a lone search
// gives: their scratch (lookup tables, seen marks, score arrays) belongs to each search.
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "core/random_rows.hpp"
#include "index/lsh.h"
#include "index/pq.h"
#include "index/sparse_index.h"
#include "schema/vector.h"
#include "storage/sparse_vector.h"

namespace pq_lsh_sparse_concurrency_test {

namespace {

using qz_test::gaussian_rows;

// kRounds is the number of distinct queries, not of repeats; each thread goes through them three
// times.
constexpr size_t kDim = 16, kRows = 3000, kThreads = 4, kRounds = 30;

// Runs `search(query number, ids out)` alone and then from several threads at once; every
// concurrent answer must equal the lone one.
template <class Search>
void agree(Search&& search) {
  // The lone answers are finished before any thread starts, and the threads only read them.
  std::vector<std::vector<size_t>> want(kRounds);
  for (size_t q = 0; q < kRounds; ++q) search(q, want[q]);
  // One counter per thread, so no lock is needed; they are read only after the joins.
  std::vector<int> bad(kThreads, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (size_t rep = 0; rep < 3; ++rep)
        for (size_t q = 0; q < kRounds; ++q) {
          std::vector<size_t> got;
          // Starting at query t keeps threads on different queries, so scratch shared by mistake
          // would mix up their results. For example, thread 3 at q = 29 runs query 2.
          search((q + t) % kRounds, got);
          if (got != want[(q + t) % kRounds]) ++bad[t];
        }
    });
  for (auto& th : threads) th.join();
  for (int b : bad) EXPECT_EQ(b, 0);
}

std::vector<size_t> ids(QZ_SearchResult* r, int n) {
  std::vector<size_t> out;
  for (int i = 0; i < n; ++i) out.push_back(r[i].id);
  // The ids are copied out before the results are freed. A failed search gives -1, which would
  // become a huge size_t, so it is clamped to 0.
  qz_search_results_free(r, static_cast<size_t>(n > 0 ? n : 0));
  return out;
}

TEST(IndexConcurrency, ParallelPQSearches) {
  std::vector<float> data = gaussian_rows(kRows, kDim, 1);
  std::vector<float> queries = gaussian_rows(kRounds, kDim, 2);
  QZ_PQConfig c{4, 6, 4};
  QZ_PQIndex* p = pq_create(kDim, &c);
  // Training has to come first, because an untrained index refuses inserts.
  ASSERT_EQ(pq_train(p, data.data(), kRows), 0);
  for (size_t i = 0; i < kRows; ++i)
    ASSERT_EQ(pq_insert(p, vector_create_from_data(kDim, &data[i * kDim])), 0);
  agree([&](size_t q, std::vector<size_t>& out) {
    QZ_Vector v{kDim, &queries[q * kDim], nullptr};
    QZ_SearchResult r[10];
    out = ids(r, pq_search(p, &v, 10, r, QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr));
    QZ_SearchResult rr[20];
    auto more =
        ids(rr, pq_range_search(p, &v, 4.0f, rr, 20, QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr));
    // Top hits and range hits go into one list, so a single comparison covers both searches and
    // their order.
    out.insert(out.end(), more.begin(), more.end());
  });
  pq_destroy(p);
}

TEST(IndexConcurrency, ParallelLSHSearches) {
  std::vector<float> data = gaussian_rows(kRows, kDim, 3);
  std::vector<float> queries = gaussian_rows(kRounds, kDim, 4);
  QZ_LSHConfig c{6, 4, 7, 1.0f};
  QZ_LSHIndex* l = lsh_create(kDim, &c, nullptr);
  for (size_t i = 0; i < kRows; ++i)
    ASSERT_EQ(lsh_insert(l, vector_create_from_data(kDim, &data[i * kDim])), 0);
  // The range search stops at 20 hits taken in candidate order, so the answers agree only if that
  // order is the same in every thread.
  agree([&](size_t q, std::vector<size_t>& out) {
    QZ_Vector v{kDim, &queries[q * kDim], nullptr};
    QZ_SearchResult r[10];
    out = ids(r, lsh_search(l, &v, 10, r, QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr));
    QZ_SearchResult rr[20];
    auto more =
        ids(rr, lsh_range_search(l, &v, 5.0f, rr, 20, QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr));
    out.insert(out.end(), more.begin(), more.end());
  });
  lsh_destroy(l);
}

TEST(IndexConcurrency, ParallelSparseSearches) {
  const size_t dim = 200;
  std::mt19937 rng(5);
  QZ_SparseIndex* s = sparse_index_create(dim);
  for (size_t d = 0; d < kRows; ++d) {
    uint32_t idx[5];
    float val[5];
    for (int i = 0; i < 5; ++i) {
      idx[i] = static_cast<uint32_t>(rng() % dim);
      // Values are whole numbers from 1 to 4 and the query weights are 0.5, 1 and 2, so scores are
      // exact and often tie. The order among ties must therefore be stable too.
      val[i] = 1.0f + static_cast<float>(rng() % 4);
    }
    ASSERT_EQ(sparse_index_add(s, sparse_vector_create(dim, idx, val, 5)), 0);
  }
  agree([&](size_t q, std::vector<size_t>& out) {
    // Query 1 uses dimensions 1, 7 and 13, and query 29 wraps round to 29, 3 and 177. Query 0
    // names dimension 0 three times.
    uint32_t idx[3] = {static_cast<uint32_t>(q), static_cast<uint32_t>(q * 7 % dim),
                       static_cast<uint32_t>(q * 13 % dim)};
    float val[3] = {1.0f, 0.5f, 2.0f};
    QZ_SparseVector* v = sparse_vector_create(dim, idx, val, 3);
    QZ_SearchResult r[10];
    int n = sparse_index_search(s, v, 10, r, QZ_DISTANCE_DOT_PRODUCT);
    out.clear();
    for (int i = 0; i < n; ++i) out.push_back(r[i].id);
    // The query vector stays with the caller and is destroyed on each call, unlike the documents,
    // which were handed to the index.
    sparse_vector_destroy(v);
  });
  sparse_index_destroy(s);
}

}  // namespace

}  // namespace pq_lsh_sparse_concurrency_test
