// Searches of one IVF-TurboQuant index from several threads at once (as under a database's read
// lock): each prepares its own query and keeps its heaps to itself, so every thread gets the
// answer a lone search gives, whatever its probe count.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "index/ivf_test_util.hpp"
#include "index/ivfturboquant.h"
#include "index/ivfturboquant.hpp"

namespace {

using namespace ivftest;

TEST(IvfTurboQuantConcurrency, ParallelSearchesAgreeWithLoneOnes) {
  const size_t dim = 16, n = 600, nq = 20;
  std::vector<float> rows = clustered(n, dim, 8, 51);
  std::vector<float> queries = clustered(nq, dim, 8, 52);
  QZ_IVFTurboQuantConfig c{8, 2, 5, 0, 15, {8, 4, 42, 1, QZ_TURBOQUANT_ROTATION_AUTO}};
  QZ_IVFTurboQuantIndex* idx = ivfturboquant_create(dim, &c);
  ASSERT_EQ(ivfturboquant_train(idx, rows.data(), n), 0);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(ivfturboquant_insert(idx, vec(rows.data() + i * dim, dim, {{"k", "v"}})), 0);
  auto search = [&](size_t i) {
    QZ_Vector qv{dim, queries.data() + i * dim, nullptr};
    Results r(30);  // beyond the re-rank depth: estimates and exact scores mixed
    int got = qz::ivf::ivfturboquant_search_nprobe(idx, &qv, 30, r.data(), QZ_DISTANCE_EUCLIDEAN, "k", "v", i % 3 + 1);
    std::vector<uint64_t> out;
    for (int j = 0; j < got; ++j) {
      uint32_t b;
      std::memcpy(&b, &r[j].distance, 4);
      out.push_back((uint64_t{r[j].id} << 32) | b);
    }
    return out;
  };
  std::vector<std::vector<uint64_t>> want(nq);
  for (size_t i = 0; i < nq; ++i) want[i] = search(i);
  std::vector<std::thread> threads;
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round)
        for (size_t i = 0; i < nq; ++i)
          if (search(i) != want[i]) ++bad[t];
    });
  for (auto& th : threads) th.join();
  for (int b : bad) EXPECT_EQ(b, 0);
  ivfturboquant_destroy(idx);
}

}  // namespace
