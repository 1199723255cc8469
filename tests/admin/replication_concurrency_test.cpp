// Threads sharing a replication manager while its tick thread runs: appends, reads routed across
// follower databases, stats and lag queries, and leadership changes. Every read answers a
// database the manager knows, positions only grow, and appends add up exactly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin_test_util.hpp"
#include "admin/replication.h"
#include "admin/replication.hpp"

namespace replication_concurrency_test {

namespace {

// Each test declares its manager after the databases, so on any exit, a failed ASSERT included,
// this deleter runs while the databases the manager points to still exist.
struct MgrDel {
  void operator()(QZ_ReplicationManager* m) const { replication_destroy(m); }
};

TEST(ReplicationConcurrency, AppendsRoutingAndStatsBesideTheTickThread) {
  qz_test::AdminDb own = qz_test::admin_db();
  qz_test::AdminDb followers[3] = {qz_test::admin_db(), qz_test::admin_db(), qz_test::admin_db()};
  QZ_ReplicationConfig c;
  replication_config_init(&c);
  c.node_id = "leader";
  c.sync_interval_ms = 0;
  std::unique_ptr<QZ_ReplicationManager, MgrDel> m(replication_create(own.get(), &c));
  ASSERT_TRUE(m);
  for (int i = 0; i < 3; ++i) {
    const std::string id = "f" + std::to_string(i);
    ASSERT_EQ(replication_add_follower(m.get(), id.c_str(), "127.0.0.1:1"), 0);
    ASSERT_EQ(replication_register_follower_db(m.get(), id.c_str(), followers[i].get()), 0);
  }
  // All three followers have a database and no lag, so round robin should answer one of them on
  // every read. The routing thread therefore counts the leader's own database as an error too.
  ASSERT_EQ(replication_set_read_policy(m.get(), QZ_READ_ROUND_ROBIN), 0);
  ASSERT_EQ(replication_start(m.get()), 0);

  constexpr int kAppenders = 2, kAppends = 400;
  // done is the stop signal for the two reading threads. errors gathers failures from every thread
  // and is checked once, after the joins.
  std::atomic<int> done{0}, errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kAppenders; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kAppends; ++i)
        if (replication_leader_append_wal(m.get(), 1, 10) != 0) ++errors;
      // Counted after the whole loop, and a failed append does not leave that loop, so the readers
      // end even when appends go wrong.
      ++done;
    });
  threads.emplace_back([&] {
    while (done.load() < kAppenders) {
      QZ_Database* d = replication_route_read(m.get());
      if (d != followers[0].get() && d != followers[1].get() && d != followers[2].get()) ++errors;
    }
  });
  threads.emplace_back([&] {
    uint64_t last = 0;
    while (done.load() < kAppenders) {
      QZ_ReplicationStats s;
      // An equal position is fine, since no append may have landed between two looks; a smaller
      // one would mean the position went back.
      if (replication_get_stats(m.get(), &s) != 0 || s.wal_position < last) ++errors;
      last = s.wal_position;
      replication_free_stats(&s);
      if (replication_get_lag(m.get()) != 0) ++errors;  // embedded replicas never lag
      QZ_ReplicaInfo* list = nullptr;
      size_t n = 0;
      if (replication_list_replicas(m.get(), &list, &n) != 0 || n != 3) ++errors;
      replication_free_replicas(list, n);
    }
  });
  for (auto& t : threads) t.join();
  // The tick keeps running through all of it.
  ASSERT_TRUE(m->thread.wait_rounds(m->thread.rounds() + 2, std::chrono::minutes(1)));
  EXPECT_EQ(errors.load(), 0);
  QZ_ReplicationStats s;
  ASSERT_EQ(replication_get_stats(m.get(), &s), 0);
  // 2 threads times 400 appends of one entry make 800, and at 10 bytes each 8000. A lost update
  // between the appenders would leave either sum short.
  EXPECT_EQ(s.wal_position, static_cast<uint64_t>(kAppenders * kAppends));
  EXPECT_EQ(s.bytes_replicated, static_cast<uint64_t>(kAppenders * kAppends * 10));
  replication_free_stats(&s);
  EXPECT_EQ(replication_sync_commit(m.get(), 60000), 0);
  EXPECT_EQ(replication_stop(m.get()), 0);
}

TEST(ReplicationConcurrency, ElectionsAndStepDownsBesideTicks) {
  qz_test::AdminDb own = qz_test::admin_db();
  qz_test::AdminDb follower = qz_test::admin_db();
  QZ_ReplicationConfig c;
  replication_config_init(&c);
  c.node_id = "n";
  c.sync_interval_ms = 0;
  std::unique_ptr<QZ_ReplicationManager, MgrDel> m(replication_create(own.get(), &c));
  ASSERT_TRUE(m);
  ASSERT_EQ(replication_add_follower(m.get(), "a", "x"), 0);
  ASSERT_EQ(replication_add_follower(m.get(), "b", "y"), 0);
  // Two replicas need floor(3/2)+1 = 2 votes: the manager's own and the one from "a". "b" stays
  // without a database and gives none.
  ASSERT_EQ(replication_register_follower_db(m.get(), "a", follower.get()), 0);
  ASSERT_EQ(replication_start(m.get()), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        replication_request_leadership(m.get());  // always won: one of two followers registered
        // The result is ignored because another thread may have stepped down first, and a manager
        // that is not leader answers -1.
        replication_step_down(m.get());
        replication_is_healthy(m.get());
      }
    });
  // Starts and stops race with nothing else that joins the thread.
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      replication_stop(m.get());
      // The last start leaves the tick thread running, so the checks below and the destruction
      // happen with it started.
      replication_start(m.get());
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(replication_request_leadership(m.get()), 0);
  QZ_ReplicationStats s;
  ASSERT_EQ(replication_get_stats(m.get(), &s), 0);
  // The term starts at 1, each of the 600 requests raises it by one whatever the role was, and the
  // last request above adds one: 602. Step-downs, ticks and restarts must add nothing.
  EXPECT_EQ(s.term, 1u + 3 * 200 + 1);
  replication_free_stats(&s);
}

}  // namespace

}  // namespace replication_concurrency_test
