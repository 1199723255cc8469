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

namespace ivfturboquant_concurrency_test {

namespace {

using namespace ivftest;

TEST(IvfTurboQuantConcurrency, ParallelSearchesAgreeWithLoneOnes) {
  const size_t dim = 16, n = 600, nq = 20;
  std::vector<float> rows = clustered(n, dim, 8, 51);
  std::vector<float> queries = clustered(nq, dim, 8, 52);
  QZ_IVFTurboQuantConfig c{8, 2, 5, 0, 15, {8, 4, 42, 1, QZ_TURBOQUANT_ROTATION_AUTO}};
  QZ_IVFTurboQuantIndex* idx = ivfturboquant_create(dim, &c);
  ASSERT_EQ(ivfturboquant_train(idx, rows.data(), n), 0);
  for (size_t i = 0; i < n; ++i)
    ASSERT_EQ(ivfturboquant_insert(idx, vec(rows.data() + i * dim, dim, {{"k", "v"}})), 0);
  auto search = [&](size_t i) {
    QZ_Vector qv{dim, queries.data() + i * dim, nullptr};
    Results r(30);  // beyond the re-rank depth: estimates and exact scores mixed
    int got = qz::ivf::ivfturboquant_search_nprobe(idx, &qv, 30, r.data(), QZ_DISTANCE_EUCLIDEAN,
                                                   "k", "v", i % 3 + 1);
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

// A load spreads the code rebuild over several threads: each writes only its own entries' bytes.
TEST(IvfTurboQuantConcurrency, ParallelCodeRebuildAtLoadMatchesTheSavedIndex) {
  const size_t dim = 12, n = 9000;  // dense rotation, enough entries for several workers
  std::vector<float> rows = clustered(n, dim, 8, 61);
  QZ_IVFTurboQuantConfig c{8, 8, 3, 0, 0, {8, 3, 42, 1, QZ_TURBOQUANT_ROTATION_AUTO}};
  QZ_IVFTurboQuantIndex* idx = ivfturboquant_create(dim, &c);
  ASSERT_EQ(ivfturboquant_train(idx, rows.data(), n), 0);
  for (size_t i = 0; i < n; ++i)
    ASSERT_EQ(ivfturboquant_insert(idx, vec(rows.data() + i * dim, dim)), 0);
  std::vector<unsigned char> bytes =
      section_bytes([&](FILE* f) { return ivfturboquant_save(idx, f, 4); });
  FILE* f = stream_of(bytes, bytes.size());
  void* out = nullptr;
  ASSERT_EQ(ivfturboquant_load(&out, f, dim, 4), 0);
  std::fclose(f);
  auto* back = static_cast<QZ_IVFTurboQuantIndex*>(out);
  for (size_t l = 0; l < 8; ++l) {
    const qz::ivf::InvList& a = idx->core.lists.list(l);
    const qz::ivf::InvList& b = back->core.lists.list(l);
    ASSERT_EQ(a.size(), b.size());
    std::vector<uint8_t> ca(idx->layout.bytes()), cb(idx->layout.bytes());
    for (size_t p = 0; p < a.size(); ++p) {
      a.codes.get(p, ca.data());
      b.codes.get(p, cb.data());
      ASSERT_EQ(ca, cb) << "list " << l << " entry " << p;
    }
  }
  ivfturboquant_destroy(back);
  ivfturboquant_destroy(idx);
}

}  // namespace

}  // namespace ivfturboquant_concurrency_test
