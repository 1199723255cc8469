// Threads sharing a cluster while its heartbeat thread runs: node queries, listings, stats and
// health beside the heartbeats, the shard manager filled through the cluster meanwhile, and stops
// and starts beside all of it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "admin/cluster.h"
#include "admin/cluster.hpp"

namespace cluster_concurrency_test {

namespace {

struct ClusterDel {
  void operator()(QZ_Cluster* c) const { cluster_destroy(c); }
};

TEST(ClusterConcurrency, NodeQueriesBesideHeartbeats) {
  QZ_ClusterConfig cfg;
  cluster_config_init(&cfg);
  cfg.node_id = "local";
  cfg.seed_nodes = "a:1,b:2,c:3";
  // Asks for heartbeat rounds with no pause between them, so they overlap the queries as often as
  // possible.
  cfg.heartbeat_interval_ms = 0;
  std::unique_ptr<QZ_Cluster, ClusterDel> c(cluster_create(&cfg));
  ASSERT_TRUE(c);
  // Started before the other threads exist, so the three seeds are already in the table and each
  // listing must show four nodes.
  ASSERT_EQ(cluster_start(c.get()), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    QZ_ShardManager* m = cluster_get_shard_manager(c.get());
    for (uint32_t id = 0; id < 200; ++id)
      if (shard_add(m, id, "x") != 0) ++errors;
    // Restarting must not add the seeds again or drop them, or the readers would see a count other
    // than 4.
    for (int i = 0; i < 10; ++i) {
      cluster_stop(c.get());
      cluster_start(c.get());
    }
    // Set last, so the readers cover both the filling and all ten restarts.
    stop = true;
  });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      while (!stop.load()) {
        QZ_NodeInfo info;
        if (cluster_get_local_node(c.get(), &info) != 0) ++errors;
        cluster_free_node_info(&info);
        QZ_NodeInfo* list = nullptr;
        size_t n = 0;
        if (cluster_list_nodes(c.get(), &list, &n) != 0 || n != 4) ++errors;
        cluster_free_node_list(list, n);
        // Shards are still being added, so any total up to 200 is right here; the exact figure is
        // checked after the joins.
        QZ_ClusterStats s;
        if (cluster_get_stats(c.get(), &s) != 0 || s.total_nodes != 4 || s.total_shards > 200)
          ++errors;
        // Zero only means not healthy, which is expected here; a negative result is the error.
        if (cluster_is_healthy(c.get()) < 0) ++errors;
      }
    });
  threads.emplace_back([&] {
    if (cluster_wait_ready(c.get(), 60000) != 0) ++errors;
  });
  for (auto& t : threads) t.join();
  // The last restart must have left a live heartbeat thread, so its round count has to keep
  // rising.
  ASSERT_TRUE(c->thread.wait_rounds(c->thread.rounds() + 2, std::chrono::minutes(1)));
  EXPECT_EQ(errors.load(), 0);
  QZ_ClusterStats s;
  ASSERT_EQ(cluster_get_stats(c.get(), &s), 0);
  EXPECT_EQ(s.total_shards, 200u);
}

}  // namespace

}  // namespace cluster_concurrency_test
