// One memory layer shared by threads that add, link and search at once: every id is handed out
// once, and every link that was made is present on both sides.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/memory_layer.h"
#include "agent/memory_test_util.hpp"

namespace memory_layer_concurrency_test {

using namespace qz_test;

namespace {
// Puts one memory layer under load in two overlapping phases and checks the result once the
// threads have ended. Four threads add memories while two search; after the adders are joined,
// three more threads create links while the searches go on. Every thread shares the layer without
// a lock in the test, so any locking has to come from the layer itself. The ids gathered by the
// adders are the input for the linkers and for the final check.
constexpr size_t kDim = 8;
}

TEST(MemoryLayerConcurrency, AddsLinksAndSearchesShareOneLayer) {
  Db db = open_db(kDim, QZ_INDEX_TYPE_HNSW);
  ASSERT_TRUE(db);
  Layer layer(memory_layer_create(db.get(), nullptr));
  constexpr int kAdders = 4, kPerAdder = 40;
  // Sized before the threads start. Each adder appends only to its own inner vector, and nobody
  // else reads it until the adders are joined, so no lock is needed.
  std::vector<std::vector<std::string>> ids(kAdders);
  std::vector<std::thread> threads;
  for (int t = 0; t < kAdders; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerAdder; ++i)
        ids[t].push_back(add(layer.get(), "memory text",
                             vec(kDim, static_cast<float>(t), static_cast<float>(i) * 0.01f)));
    });
  std::atomic<bool> stop{false};
  std::atomic<int> searches{0};
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      const std::vector<float> q(kDim, 0.5f);
      // The second condition keeps the searchers going until four searches have been made in
      // total, even if stop is set early.
      while (!stop.load() || searches.load() < 4) {
        MemResults res(5);
        const int n = memory_search(layer.get(), q.data(), 5, res.data(), QZ_DISTANCE_EUCLIDEAN);
        EXPECT_GE(n, 0);
        for (int i = 0; i < n; ++i) EXPECT_EQ(std::strncmp(res[i].memory_id, "mem_", 4), 0);
        ++searches;
      }
    });
  // The adders are the first entries in the vector, so this joins them alone and leaves the
  // searchers running for the link phase.
  for (int t = 0; t < kAdders; ++t) threads[t].join();
  std::set<std::string> all;
  for (const auto& v : ids)
    for (const auto& id : v) {
      EXPECT_FALSE(id.empty());
      // Inserting fails for an id that is already in the set, which catches one handed out twice.
      EXPECT_TRUE(all.insert(id).second) << id;
    }
  ASSERT_EQ(all.size(), static_cast<size_t>(kAdders * kPerAdder));

  // Linkers work on overlapping memories: a chain per thread over the first adder's ids, plus
  // links into the same hub, so two threads change the same memory.
  std::vector<std::thread> linkers;
  for (int t = 1; t < kAdders; ++t)
    linkers.emplace_back([&, t] {
      // i takes 0, 3, up to 36, which is 13 rounds; the three linkers together point 39 links at
      // the hub.
      for (int i = 0; i + 1 < kPerAdder; i += 3) {
        EXPECT_EQ(memory_link_create(layer.get(), ids[t][i].c_str(), ids[t][i + 1].c_str(),
                                     QZ_LINK_SUPPORTS, 0.8f, nullptr),
                  0);
        EXPECT_EQ(memory_link_create(layer.get(), ids[t][i].c_str(), ids[0][0].c_str(),
                                     QZ_LINK_EXTENDS, 0.5f, "hub"),
                  0);
      }
    });
  for (auto& l : linkers) l.join();
  // Must follow the join of the linkers, or the searches would not be sure to overlap with the
  // linking.
  stop = true;
  for (size_t t = kAdders; t < threads.size(); ++t) threads[t].join();

  auto has_link = [&](const std::string& from, const std::string& to) {
    // Leaves ample room for the hub, which gathers 39 links from the loops above.
    std::vector<QZ_MemoryLink> links(256);
    const int n = memory_link_get(layer.get(), from.c_str(), links.data(), links.size());
    bool found = false;
    // Has no early exit on a match, because the strings of every returned link must be freed. A
    // negative count skips the loop and reads as not found.
    for (int i = 0; i < n; ++i) {
      found |= to == links[i].target_memory_id;
      std::free(links[i].target_memory_id);
      std::free(links[i].reason);
    }
    return found;
  };
  for (int t = 1; t < kAdders; ++t)
    for (int i = 0; i + 1 < kPerAdder; i += 3) {
      EXPECT_TRUE(has_link(ids[t][i], ids[t][i + 1]));
      EXPECT_TRUE(has_link(ids[t][i + 1], ids[t][i]));
      EXPECT_TRUE(has_link(ids[t][i], ids[0][0]));
      EXPECT_TRUE(has_link(ids[0][0], ids[t][i]));
    }
}

}  // namespace memory_layer_concurrency_test
