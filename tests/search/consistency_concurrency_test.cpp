// Read-consistency sessions shared between threads: new sessions, updates, checks and the default
// level from several threads at once; tokens stay unique and positions only rise. Built under
// ThreadSanitizer with the other *_concurrency_test files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "search/consistency.h"

namespace consistency_concurrency_test {

namespace {

struct MgrDel {
  void operator()(QZ_ConsistencyManager* m) const { consistency_destroy(m); }
};
using Mgr = std::unique_ptr<QZ_ConsistencyManager, MgrDel>;

TEST(ConsistencyConcurrency, TokensUniqueAndPositionsRiseAcrossThreads) {
  Mgr m(consistency_create(QZ_CONSISTENCY_EVENTUAL));
  constexpr int kThreads = 4;
  constexpr int kSessionsEach = 600;  // 2400 in all: the table evicts while others work
  std::vector<std::vector<uint64_t>> issued(kThreads);
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kSessionsEach; ++i) {
        uint64_t token = consistency_new_session(m.get());
        if (token == 0) failures.fetch_add(1);
        issued[t].push_back(token);
        // Writes at rising, then falling positions: the recorded one never falls, unless the
        // session has been evicted meanwhile (then every call answers as for an unknown token).
        uint64_t high = 0;
        for (uint64_t p : {uint64_t{5}, uint64_t{9}, uint64_t{3}, uint64_t{9}, uint64_t{7}}) {
          if (consistency_update_session(m.get(), token, p) != 0) break;
          high = std::max(high, p);
          uint64_t now = consistency_get_session_position(m.get(), token);
          if (now != high && now != 0) failures.fetch_add(1);
        }
        int at_high = consistency_check(m.get(), consistency_session(token), 0, 9);
        int below = consistency_check(m.get(), consistency_session(token), 0, 8);
        if (at_high < 0 || below < 0) failures.fetch_add(1);
        if (below == 1 && high == 9) failures.fetch_add(1);
      }
    });
  }
  // The default level flips while sessions come and go; readers only see valid levels.
  std::thread flipper([&] {
    int i = 0;
    while (!stop.load()) {
      QZ_ConsistencyLevel l = i++ % 2 ? QZ_CONSISTENCY_SESSION : QZ_CONSISTENCY_STRONG;
      if (consistency_set_default(m.get(), l) != 0) failures.fetch_add(1);
    }
  });
  std::thread reader([&] {
    while (!stop.load()) {
      QZ_ConsistencyLevel l = consistency_get_default(m.get());
      if (l != QZ_CONSISTENCY_SESSION && l != QZ_CONSISTENCY_STRONG && l != QZ_CONSISTENCY_EVENTUAL)
        failures.fetch_add(1);
    }
  });
  for (std::thread& w : workers) w.join();
  stop.store(true);
  flipper.join();
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  std::vector<uint64_t> all;
  for (const auto& v : issued) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t{kThreads * kSessionsEach});
  EXPECT_TRUE(std::adjacent_find(all.begin(), all.end()) == all.end());
  EXPECT_EQ(all.front(), 1u);
  EXPECT_EQ(all.back(), uint64_t{kThreads * kSessionsEach});
  // After the storm, the table holds exactly the 1024 most recent sessions.
  int held = 0;
  for (uint64_t t = 1; t <= all.back(); ++t) held += consistency_update_session(m.get(), t, 1) == 0;
  EXPECT_EQ(held, 1024);
}

}  // namespace

}  // namespace consistency_concurrency_test
