// Pair finding while other threads add and delete memories: every row is copied under the
// database's read lock before its search, so a row store that grows (and moves) or loses rows
// meanwhile is never read unlocked or through a stale pointer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/consolidation.h"
#include "agent/memory_test_util.hpp"

namespace consolidation_concurrency_test {

using namespace qz_test;

namespace {

constexpr size_t kDim = 8;

TEST(ConsolidationConcurrency, PairFindingBesideAddsAndDeletes) {
  Db db = open_db(kDim, QZ_INDEX_TYPE_FLAT);
  Layer layer(memory_layer_create(db.get(), nullptr));
  const std::vector<float> rows = random_rows(1400, kDim, 11);
  auto row = [&](size_t i) {
    return std::vector<float>(rows.begin() + i * kDim, rows.begin() + (i + 1) * kDim);
  };
  for (size_t i = 0; i < 100; ++i) add(layer.get(), "seed", row(i));

  std::atomic<bool> done{false};
  // Past the row store's first 1024 rows, so its arrays are moved while the walks run.
  std::thread writer([&] {
    for (size_t i = 100; i < 1400; ++i) {
      add(layer.get(), "more", row(i));
      if (i % 7 == 0) memory_delete(layer.get(), ("mem_" + std::to_string(i / 2)).c_str());
    }
    done = true;
  });
  std::thread linker([&] {
    for (int i = 0; i < 200 && !done; ++i)
      memory_consolidate(layer.get(), 0.9999, QZ_CONSOLIDATION_LINK);
  });
  std::vector<QZ_MemoryPair> pairs(64);
  int passes = 0;
  for (; passes < 50 && (!done || passes == 0); ++passes) {
    size_t n = 0;
    ASSERT_EQ(memory_find_similar(layer.get(), 0.5, pairs.data(), pairs.size(), &n), 0);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_NE(pairs[i].memory_id_1, nullptr);
      ASSERT_NE(pairs[i].memory_id_2, nullptr);
      EXPECT_STRNE(pairs[i].memory_id_1, pairs[i].memory_id_2);
      EXPECT_GE(pairs[i].similarity, 0.5f);
    }
    memory_pairs_free(pairs.data(), n);
  }
  writer.join();
  linker.join();
  EXPECT_GT(passes, 0);
}

}  // namespace

}  // namespace consolidation_concurrency_test
