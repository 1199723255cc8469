// Aliases shared between threads: resolvers and copying readers run while writers create, delete,
// update and swap in the same probe runs. Built under ThreadSanitizer with the other
// *_concurrency_test files.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/alias.h"

namespace alias_concurrency_test {

namespace {

struct MgrDel {
  void operator()(QZ_AliasManager* m) const { alias_manager_destroy(m); }
};
using Mgr = std::unique_ptr<QZ_AliasManager, MgrDel>;

TEST(AliasConcurrency, ReadersSeeStableAliasesWhileWritersChurn) {
  Mgr m(alias_manager_create());
  // Stable aliases are never deleted: a delete of a churn alias that shares their probe run may
  // move them, yet every lookup must still find them. "pair_a"/"pair_b" are only swapped, so
  // each always points at one of the two collections.
  constexpr int kStable = 40;
  for (int i = 0; i < kStable; ++i)
    ASSERT_EQ(alias_create(m.get(), ("stable" + std::to_string(i)).c_str(),
                           ("coll" + std::to_string(i)).c_str()),
              0);
  ASSERT_EQ(alias_create(m.get(), "pair_a", "left"), 0);
  ASSERT_EQ(alias_create(m.get(), "pair_b", "right"), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int round = 0; round < 300; ++round) {
        for (int k = 0; k < 100; ++k) {
          std::string a = "churn" + std::to_string(w) + "_" + std::to_string(k);
          if (alias_create(m.get(), a.c_str(), "tmp") != 0) failures.fetch_add(1);
        }
        for (int k = 0; k < 100; k += 3) {
          std::string a = "churn" + std::to_string(w) + "_" + std::to_string(k);
          if (alias_update(m.get(), a.c_str(), "moved") != 0) failures.fetch_add(1);
        }
        for (int k = 0; k < 100; ++k) {
          std::string a = "churn" + std::to_string(w) + "_" + std::to_string(k);
          if (alias_delete(m.get(), a.c_str()) != 0) failures.fetch_add(1);
        }
        if (alias_swap(m.get(), "pair_a", "pair_b") != 0) failures.fetch_add(1);
      }
    });
  }
  // Resolvers only test the pointer for null: its bytes may be rewritten by the next writer.
  threads.emplace_back([&] {
    while (!stop.load()) {
      for (int i = 0; i < kStable; ++i) {
        if (!alias_resolve(m.get(), ("stable" + std::to_string(i)).c_str())) failures.fetch_add(1);
        if (!alias_exists(m.get(), ("stable" + std::to_string(i)).c_str())) failures.fetch_add(1);
      }
    }
  });
  // Copying readers check contents and see whole names, never a half-swapped pair.
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        for (int i = 0; i < kStable; ++i) {
          QZ_AliasInfo info;
          if (alias_get_info(m.get(), ("stable" + std::to_string(i)).c_str(), &info) != 0) {
            failures.fetch_add(1);
            continue;
          }
          if (std::string(info.collection_name) != "coll" + std::to_string(i))
            failures.fetch_add(1);
          std::free(info.alias_name);
          std::free(info.collection_name);
        }
        QZ_AliasInfo* list = nullptr;
        size_t n = 0;
        if (alias_list(m.get(), &list, &n) != 0) failures.fetch_add(1);
        int pair_sides = 0;
        for (size_t i = 0; i < n; ++i) {
          std::string c = list[i].collection_name;
          if (std::strncmp(list[i].alias_name, "pair_", 5) != 0) continue;
          pair_sides += c == "left" ? 1 : c == "right" ? 2 : 100;
        }
        if (pair_sides != 3) failures.fetch_add(1);
        if (n < kStable + 2) failures.fetch_add(1);
        alias_free_list(list, n);
      }
    });
  }
  threads[0].join();
  threads[1].join();
  stop.store(true);
  for (size_t t = 2; t < threads.size(); ++t) threads[t].join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(alias_count(m.get()), static_cast<size_t>(kStable + 2));
  for (int i = 0; i < kStable; ++i) {
    const char* c = alias_resolve(m.get(), ("stable" + std::to_string(i)).c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::string(c), "coll" + std::to_string(i));
  }
  // 600 swaps in all: back where they started.
  EXPECT_STREQ(alias_resolve(m.get(), "pair_a"), "left");
}

}  // namespace

}  // namespace alias_concurrency_test
