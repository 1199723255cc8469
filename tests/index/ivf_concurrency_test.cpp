// Searches of one IVF-Flat or IVF-SQ8 index from several threads at once (as under a database's
// read lock): each keeps its scratch to itself and gets the same answer as a lone search.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "index/ivf_test_util.hpp"
#include "index/ivfflat.h"
#include "index/ivfflat.hpp"
#include "index/ivfsq8.h"
#include "index/ivfsq8.hpp"

namespace ivf_concurrency_test {

namespace {

using namespace ivftest;

// Lone answers are taken first on the calling thread; then four threads repeat every query five
// times. Id lists are compared with ==, so the order of the hits counts too. The probe count
// cycles 1, 2, 3 with the query number.
template <class Search>
void check_parallel(Search&& search, const std::vector<float>& queries, size_t dim) {
  const size_t nq = queries.size() / dim;
  std::vector<std::vector<size_t>> want(nq);
  for (size_t i = 0; i < nq; ++i) want[i] = search(queries.data() + i * dim, i % 3 + 1);
  std::vector<std::thread> threads;
  // One counter per thread: no two threads write the same element, and the vector keeps its size
  // while they run.
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round)
        for (size_t i = 0; i < nq; ++i)
          if (search(queries.data() + i * dim, i % 3 + 1) != want[i]) ++bad[t];
    });
  // The joins must come before the counters are read, since nothing else orders the threads'
  // writes against this read.
  for (auto& th : threads) th.join();
  for (int b : bad) EXPECT_EQ(b, 0);
}

TEST(IvfConcurrency, ParallelSearchesAgreeWithLoneOnes) {
  const size_t dim = 16, n = 600;
  std::vector<float> rows = clustered(n, dim, 8, 51);
  std::vector<float> queries = clustered(20, dim, 8, 52);
  QZ_IVFFlatConfig fc{8, 2, 5, 0};
  QZ_IVFFlatIndex* flat = ivfflat_create(dim, &fc);
  QZ_IVFSQ8Config sc{8, 2, 5, 0, 1, 20};
  QZ_IVFSQ8Index* sq = ivfsq8_create(dim, &sc);
  ASSERT_EQ(ivfflat_train(flat, rows.data(), n), 0);
  ASSERT_EQ(ivfsq8_train(sq, rows.data(), n), 0);
  for (size_t i = 0; i < n; ++i) {
    // A return of 0 hands the new vector to the index. Only the flat entries carry k=v, because
    // only the flat search below filters.
    ASSERT_EQ(ivfflat_insert(flat, vec(rows.data() + i * dim, dim, {{"k", "v"}})), 0);
    ASSERT_EQ(ivfsq8_insert(sq, vec(rows.data() + i * dim, dim)), 0);
  }
  check_parallel(
      [&](const float* q, size_t nprobe) {
        QZ_Vector qv{dim, const_cast<float*>(q), nullptr};
        Results r(10);
        // Every entry matches the filter, so the filter code runs in all threads without removing
        // hits. The last argument overrides the configured 2 probes.
        int got = qz::ivf::ivfflat_search_nprobe(flat, &qv, 10, r.data(), QZ_DISTANCE_EUCLIDEAN,
                                                 "k", "v", nprobe);
        std::vector<size_t> ids;
        for (int i = 0; i < got; ++i) ids.push_back(r[i].id);
        return ids;
      },
      queries, dim);
  check_parallel(
      [&](const float* q, size_t nprobe) {
        QZ_Vector qv{dim, const_cast<float*>(q), nullptr};
        Results r(10);
        int got = qz::ivf::ivfsq8_search_nprobe(sq, &qv, 10, r.data(), QZ_DISTANCE_COSINE, nullptr,
                                                nullptr, nprobe);
        std::vector<size_t> ids;
        for (int i = 0; i < got; ++i) ids.push_back(r[i].id);
        return ids;
      },
      queries, dim);
  ivfflat_destroy(flat);
  ivfsq8_destroy(sq);
}

}  // namespace

}  // namespace ivf_concurrency_test
