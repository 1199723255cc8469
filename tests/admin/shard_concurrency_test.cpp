// Threads sharing a shard manager: lookups, listings and info while other threads change the
// membership and states, and a rebalance beside lookups, status queries and writes to the
// databases it moves rows between. Every lookup names a shard that was in the table or 0, and
// every row ends up in exactly one database.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin_test_util.hpp"
#include "admin/shard.h"

namespace shard_concurrency_test {

namespace {

struct MgrDel {
  void operator()(QZ_ShardManager* m) const { shard_manager_destroy(m); }
};

// One churn thread sets the length of the run, and the lookup and listing threads loop until it
// raises stop. Failures are counted in an atomic and checked after the join.
TEST(ShardConcurrency, LookupsDuringMembershipChanges) {
  std::unique_ptr<QZ_ShardManager, MgrDel> m(shard_manager_create(nullptr));
  ASSERT_TRUE(m);
  for (uint32_t id = 1; id <= 4; ++id) ASSERT_EQ(shard_add(m.get(), id, "stable"), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // churn shards 10..13 while 1..4 stay
    for (int round = 0; round < 150; ++round) {
      // Round 5 uses id 11, for example. A round removes its id before the next one starts, so at
      // most one extra shard is in the table at a time.
      const uint32_t id = 10 + static_cast<uint32_t>(round % 4);
      if (shard_add(m.get(), id, "churn") != 0) ++errors;
      if (shard_set_state(m.get(), id, QZ_SHARD_OFFLINE) != 0) ++errors;
      if (shard_set_state(m.get(), id, QZ_SHARD_READONLY) != 0) ++errors;
      if (shard_remove(m.get(), id) != 0) ++errors;
    }
    stop = true;
  });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      // The two lookup threads start at 0 and 1000003, so they ask for different ids.
      uint64_t i = static_cast<uint64_t>(t) * 1000003;
      while (!stop.load()) {
        const int a = shard_for_vector(m.get(), i++);
        const std::string key = "k" + std::to_string(i);
        const int b = shard_for_key(m.get(), key.data(), key.size());
        // Shards 1 to 4 stay on the ring throughout, so an answer of 0, meaning no shard, is an
        // error here too.
        for (int s : {a, b})
          if (!((s >= 1 && s <= 4) || (s >= 10 && s <= 13))) ++errors;
      }
    });
  threads.emplace_back([&] {
    while (!stop.load()) {
      QZ_ShardInfo* list = nullptr;
      size_t n = 0;
      // The four fixed shards plus at most one churned shard give 4 or 5 rows.
      if (shard_list(m.get(), &list, &n) != 0 || n < 4 || n > 5) ++errors;
      shard_free_list(list, n);
      QZ_ShardInfo info;
      // Shard 2 is not churned, so its info must be found in each pass. The caller frees the
      // address.
      if (shard_get_info(m.get(), 2, &info) != 0) ++errors;
      std::free(info.node_address);
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  QZ_ShardInfo* list = nullptr;
  size_t n = 0;
  ASSERT_EQ(shard_list(m.get(), &list, &n), 0);
  EXPECT_EQ(n, 4u);
  shard_free_list(list, n);
}

TEST(ShardConcurrency, RebalanceBesideLookupsAndDatabaseWrites) {
  // Declared before the manager, so both databases are destroyed after the manager that points to
  // them.
  qz_test::AdminDb src = qz_test::admin_db(), dst = qz_test::admin_db();
  for (int r = 0; r < 400; ++r) {
    const float v[2] = {static_cast<float>(r), 0};
    ASSERT_EQ(db_add_vector(src.get(), v, 2), 0);
  }
  std::unique_ptr<QZ_ShardManager, MgrDel> m(shard_manager_create(nullptr));
  ASSERT_EQ(shard_add(m.get(), 1, "a"), 0);
  ASSERT_EQ(shard_add(m.get(), 2, "b"), 0);
  ASSERT_EQ(shard_attach_local(m.get(), 1, src.get()), 0);
  ASSERT_EQ(shard_attach_local(m.get(), 2, dst.get()), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    // The call returns after the rows have moved, so stop ends the status loop when the work is
    // done.
    if (shard_rebalance_start(m.get()) != 0) ++errors;
    stop = true;
  });
  threads.emplace_back([&] {
    while (!stop.load()) {
      double p = -1;
      // Both 0 (idle) and 1 (running) are valid answers, since the poll may come before, during or
      // after the move.
      if (shard_rebalance_status(m.get(), &p) < 0 || p < 0 || p > 1) ++errors;
      const int s = shard_for_key(m.get(), "x", 1);
      if (s != 1 && s != 2) ++errors;
      if (!shard_get_local_db(m.get(), 1)) ++errors;
    }
  });
  // The host keeps writing: new rows land above the recorded count and stay where they are.
  threads.emplace_back([&] {
    for (int r = 400; r < 450; ++r) {
      const float v[2] = {static_cast<float>(r), 0};
      if (db_add_vector(src.get(), v, 2) != 0) ++errors;
      const float w[2] = {static_cast<float>(1000 + r), 0};
      if (db_add_vector(dst.get(), w, 2) != 0) ++errors;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  double progress = 0;
  EXPECT_EQ(shard_rebalance_status(m.get(), &progress), 0);
  EXPECT_EQ(progress, 1.0);

  std::multiset<float> seen;
  // A multiset keeps duplicates, so a row left live in both databases would be counted twice. The
  // total is 400 + 50 + 50 = 500.
  for (QZ_Database* db : {src.get(), dst.get()}) {
    // The count includes deleted rows, so it bounds the live rows that the scroll returns.
    std::vector<QZ_ScrollResult> rows(database_count(db) + 1);
    const int n = db_scroll(db, 0, rows.size(), rows.data());
    for (int i = 0; i < n; ++i) seen.insert(rows[i].data[0]);
  }
  ASSERT_EQ(seen.size(), 500u);
  for (int r = 0; r < 450; ++r) EXPECT_EQ(seen.count(static_cast<float>(r)), 1u) << r;
}

}  // namespace

}  // namespace shard_concurrency_test
