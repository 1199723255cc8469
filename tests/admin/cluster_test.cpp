/*
 * Drives a cluster handle through its C interface, from configuration and seed parsing to start,
 * stop, heartbeats and shard totals. Most tests build the handle with make, which can swap the
 * clock before cluster_start sets the heartbeat thread going. Starting makes the local node active
 * and enters the seeds, which stay in the joining state. Queries fill structures that must be
 * handed back to the matching free function, so the helpers copy what they need first. Tests that
 * depend on time move a FakeClock and wait for heartbeat rounds instead of sleeping.
 */
#include "admin/cluster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "admin/admin_test_util.hpp"
#include "admin/cluster.hpp"

namespace cluster_test {

namespace {

struct ClusterDel {
  void operator()(QZ_Cluster* c) const { cluster_destroy(c); }
};
using Cluster = std::unique_ptr<QZ_Cluster, ClusterDel>;

Cluster make(const char* seeds, uint32_t interval_ms = 1000, uint32_t timeout_ms = 5000,
             qz_test::FakeClock* clock = nullptr) {
  QZ_ClusterConfig c;
  cluster_config_init(&c);
  c.node_id = "local";
  c.seed_nodes = seeds;
  c.heartbeat_interval_ms = interval_ms;
  c.failure_timeout_ms = timeout_ms;
  Cluster cl(cluster_create(&c));
  // The cluster keeps only a pointer to the clock, so a test must declare its clock before the
  // cluster to have it outlive the heartbeat thread. Swapping here is in time, as that thread
  // starts with cluster_start.
  if (cl && clock) cl->clock = [clock] { return clock->read(); };
  return cl;
}

// Returns (id, address) pairs in table order. The strings are copied before the list is freed, and
// a null address becomes "(null)" because a std::string cannot be built from a null pointer.
std::vector<std::pair<std::string, std::string>> nodes_of(QZ_Cluster* c) {
  QZ_NodeInfo* list = nullptr;
  size_t n = 0;
  EXPECT_EQ(cluster_list_nodes(c, &list, &n), 0);
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < n; ++i)
    out.emplace_back(list[i].node_id, list[i].address ? list[i].address : "(null)");
  cluster_free_node_list(list, n);
  return out;
}

// Reads the state before the structure is freed, so callers have nothing to release.
int local_state(QZ_Cluster* c) {
  QZ_NodeInfo info;
  EXPECT_EQ(cluster_get_local_node(c, &info), 0);
  const int s = info.state;
  cluster_free_node_info(&info);
  return s;
}

TEST(Cluster, DefaultsAndTheLocalNode) {
  QZ_ClusterConfig c;
  cluster_config_init(&c);
  EXPECT_EQ(c.node_id, nullptr);
  EXPECT_STREQ(c.listen_address, "0.0.0.0:7000");
  EXPECT_EQ(c.seed_nodes, nullptr);
  EXPECT_EQ(c.role, QZ_NODE_DATA);
  EXPECT_EQ(c.heartbeat_interval_ms, 1000u);
  EXPECT_EQ(c.failure_timeout_ms, 5000u);

  Cluster anon(cluster_create(nullptr));
  ASSERT_TRUE(anon);
  // rfind with position 0 looks only at the start, so this tests for the prefix "node-"; the rest
  // of the made-up id is left open.
  EXPECT_EQ(anon->local_node_id.rfind("node-", 0), 0u);
  EXPECT_LE(anon->local_node_id.size(), 63u);
  QZ_NodeInfo info;
  ASSERT_EQ(cluster_get_local_node(anon.get(), &info), 0);
  EXPECT_EQ(info.node_id, anon->local_node_id);
  EXPECT_STREQ(info.address, "0.0.0.0:7000");
  EXPECT_EQ(info.role, QZ_NODE_DATA);
  EXPECT_EQ(info.state, QZ_NODE_JOINING);
  EXPECT_EQ(info.shard_ids, nullptr);
  EXPECT_EQ(info.shard_count, 0u);
  EXPECT_EQ(info.load, 0.0);
  cluster_free_node_info(&info);
  // Freeing also clears the pointer, so the same structure can be filled again below.
  EXPECT_EQ(info.node_id, nullptr);

  // An explicit null address is kept as null and not replaced by the default.
  c.listen_address = nullptr;
  c.role = QZ_NODE_QUERY;
  c.node_id = "me";
  Cluster bare(cluster_create(&c));
  ASSERT_EQ(cluster_get_node(bare.get(), "me", &info), 0);
  EXPECT_EQ(info.address, nullptr);
  EXPECT_EQ(info.role, QZ_NODE_QUERY);
  cluster_free_node_info(&info);
  EXPECT_EQ(cluster_get_node(bare.get(), "other", &info), -1);
  EXPECT_EQ(cluster_get_node(bare.get(), nullptr, &info), -1);

  QZ_ClusterStats s;
  ASSERT_EQ(cluster_get_stats(bare.get(), &s), 0);
  EXPECT_EQ(s.total_nodes, 1u);
  // A node that was never started is still joining, so it counts in the total but not as active.
  EXPECT_EQ(s.active_nodes, 0u);
  EXPECT_EQ(s.total_shards, 0u);
  EXPECT_EQ(s.total_vectors, 0u);
  EXPECT_EQ(s.avg_load, 0.0);
}

TEST(Cluster, SeedParsing) {
  // Longer than an id can be: the id stops at 127 characters, 5 for "seed-" and 122 of the name,
  // while the address keeps all 200.
  const std::string long_piece(200, 'h');
  std::string many;
  for (int i = 0; i < 70; ++i) many += "n" + std::to_string(i) + ",";
  using Nodes = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string seeds;
    Nodes want;  // after the local node
  } cases[] = {
      {" a:1 ,b.c:2,, a:1", {{"seed-a_1", "a:1"}, {"seed-b_c_2", "b.c:2"}}},
      {"\t x y \t", {{"seed-x y", "x y"}}},
      {"", {}},
      {" , ,\t,", {}},
      // Ids collide once ':' and '.' become '_'.
      {"h.e:80,h_e_80", {{"seed-h_e_80", "h.e:80"}}},
      {long_piece, {{"seed-" + long_piece.substr(0, 122), long_piece}}},
  };
  // Pieces are split at commas, trimmed of spaces and tabs, and dropped when empty. " a:1 ,b.c:2,,
  // a:1" gives two seeds, as the last piece repeats an id. A space inside a piece stays.
  for (const Case& k : cases) {
    Cluster c = make(k.seeds.c_str());
    ASSERT_EQ(cluster_start(c.get()), 0);
    Nodes got = nodes_of(c.get());
    ASSERT_FALSE(got.empty());
    // The local node comes first; it is removed so that the table lists only seeds.
    EXPECT_EQ(got.front().first, "local");
    got.erase(got.begin());
    EXPECT_EQ(got, k.want) << '"' << k.seeds << '"';
  }
  Cluster none = make(nullptr);
  ASSERT_EQ(cluster_start(none.get()), 0);
  EXPECT_EQ(nodes_of(none.get()).size(), 1u);

  // The table holds 64 nodes: the local one and the first 63 seeds.
  Cluster full = make(many.c_str());
  ASSERT_EQ(cluster_start(full.get()), 0);
  const auto got = nodes_of(full.get());
  ASSERT_EQ(got.size(), 64u);
  // Names run from n0 to n69, and the 63 free places end at n62. The last seven are left out while
  // the start still succeeds.
  EXPECT_EQ(got.back().first, "seed-n62");
  QZ_NodeInfo info;
  ASSERT_EQ(cluster_get_node(full.get(), "seed-n0", &info), 0);
  EXPECT_EQ(info.state, QZ_NODE_JOINING);
  EXPECT_EQ(info.role, QZ_NODE_DATA);
  cluster_free_node_info(&info);
}

TEST(Cluster, StartStopRestartAndHealth) {
  struct Case {
    const char* seeds;
    // Only the local node becomes active. One active node of two is enough to be healthy, one of
    // three is not.
    int healthy;
  } cases[] = {{nullptr, 1}, {"a:1", 1}, {"a:1,b:2", 0}, {"a,b,c", 0}};
  for (const Case& k : cases) {
    Cluster c = make(k.seeds);
    EXPECT_EQ(cluster_is_healthy(c.get()), 0);  // never started
    ASSERT_EQ(cluster_start(c.get()), 0);
    EXPECT_EQ(cluster_is_healthy(c.get()), k.healthy) << (k.seeds ? k.seeds : "none");
    ASSERT_EQ(cluster_stop(c.get()), 0);
    EXPECT_EQ(cluster_is_healthy(c.get()), 0);
  }

  Cluster c = make("a:1, b:2");
  EXPECT_EQ(cluster_stop(c.get()), 0);  // not running
  // Stopping an idle cluster succeeds but does not touch the node's state.
  EXPECT_EQ(local_state(c.get()), QZ_NODE_JOINING);
  ASSERT_EQ(cluster_start(c.get()), 0);
  // A second start is refused, while a start after a stop is accepted.
  EXPECT_EQ(cluster_start(c.get()), -1);
  EXPECT_EQ(local_state(c.get()), QZ_NODE_ACTIVE);
  ASSERT_EQ(cluster_stop(c.get()), 0);
  EXPECT_EQ(local_state(c.get()), QZ_NODE_LEAVING);
  ASSERT_EQ(cluster_start(c.get()), 0);
  EXPECT_EQ(local_state(c.get()), QZ_NODE_ACTIVE);
  EXPECT_EQ(nodes_of(c.get()).size(), 3u);  // no seed added twice
  QZ_ClusterStats s;
  ASSERT_EQ(cluster_get_stats(c.get(), &s), 0);
  EXPECT_EQ(s.total_nodes, 3u);
  EXPECT_EQ(s.active_nodes, 1u);
}

TEST(Cluster, Readiness) {
  Cluster c = make(nullptr);
  EXPECT_EQ(cluster_wait_ready(c.get(), 0), -1);
  EXPECT_EQ(cluster_wait_ready(c.get(), 20), -1);
  ASSERT_EQ(cluster_start(c.get()), 0);
  EXPECT_EQ(cluster_wait_ready(c.get(), 0), 0);
  ASSERT_EQ(cluster_stop(c.get()), 0);
  // Readiness, once reached, outlasts a stop, unlike health, which falls back to 0.
  EXPECT_EQ(cluster_wait_ready(c.get(), 0), 0);
  EXPECT_EQ(cluster_wait_ready(nullptr, 0), -1);
}

TEST(Cluster, HeartbeatsKeepTheLocalNodeOrLetItLapse) {
  // A still clock: each round refreshes the heartbeat and the node stays active.
  qz_test::FakeClock still;
  Cluster alive = make(nullptr, 0, 5000, &still);
  ASSERT_EQ(cluster_start(alive.get()), 0);
  const uint64_t later = still.now.load() + 3;
  // The heartbeat thread is already running and may read the clock at this moment; the field is
  // atomic, so the jump is seen whole.
  still.now = later;
  // Two rounds, because the one under way may have read the clock before the jump. The second must
  // have seen the new time.
  ASSERT_TRUE(alive->thread.wait_rounds(alive->thread.rounds() + 2, std::chrono::minutes(1)));
  QZ_NodeInfo info;
  ASSERT_EQ(cluster_get_local_node(alive.get(), &info), 0);
  EXPECT_EQ(info.state, QZ_NODE_ACTIVE);
  EXPECT_EQ(info.last_heartbeat, later);
  cluster_free_node_info(&info);

  // Two seconds pass per round against a one-second timeout: the local node is marked dead.
  qz_test::FakeClock fast;
  fast.step = 2;
  // 1999 ms counts as one whole second. Every clock read adds 2, so even two reads in a row lie
  // further apart than the timeout allows.
  Cluster lapsed = make("a:1", 0, 1999, &fast);
  ASSERT_EQ(cluster_start(lapsed.get()), 0);
  ASSERT_TRUE(lapsed->thread.wait_rounds(lapsed->thread.rounds() + 2, std::chrono::minutes(1)));
  EXPECT_EQ(local_state(lapsed.get()), QZ_NODE_DEAD);
  ASSERT_EQ(cluster_get_node(lapsed.get(), "seed-a_1", &info), 0);
  EXPECT_EQ(info.state, QZ_NODE_JOINING);  // seeds never become active, so never dead
  cluster_free_node_info(&info);
  EXPECT_EQ(cluster_is_healthy(lapsed.get()), 0);
}

TEST(Cluster, OwnsAShardManager) {
  Cluster c = make(nullptr);
  // The manager belongs to the cluster, so the test never frees it.
  QZ_ShardManager* m = cluster_get_shard_manager(c.get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(cluster_get_shard_manager(nullptr), nullptr);
  qz_test::AdminDb db = qz_test::admin_db();
  const float v[2] = {1, 2};
  for (int i = 0; i < 5; ++i) ASSERT_EQ(db_add_vector(db.get(), v, 2), 0);
  ASSERT_EQ(shard_add(m, 1, "a"), 0);
  ASSERT_EQ(shard_add(m, 2, "b"), 0);
  ASSERT_EQ(shard_attach_local(m, 2, db.get()), 0);
  QZ_ClusterStats s;
  ASSERT_EQ(cluster_get_stats(c.get(), &s), 0);
  EXPECT_EQ(s.total_shards, 2u);
  // Shard 1 has no database attached and adds nothing; the five vectors all come from shard 2.
  EXPECT_EQ(s.total_vectors, 5u);
}

TEST(Cluster, NullArguments) {
  EXPECT_EQ(cluster_start(nullptr), -1);
  EXPECT_EQ(cluster_stop(nullptr), -1);
  // A null handle gives -1, apart from the 0 that means not healthy.
  EXPECT_EQ(cluster_is_healthy(nullptr), -1);
  EXPECT_EQ(cluster_get_stats(nullptr, nullptr), -1);
  EXPECT_EQ(cluster_get_local_node(nullptr, nullptr), -1);
  size_t n = 0;
  EXPECT_EQ(cluster_list_nodes(nullptr, nullptr, &n), -1);
  cluster_destroy(nullptr);
  cluster_free_node_info(nullptr);
  // The count says 2, but a null list must not be walked.
  cluster_free_node_list(nullptr, 2);
  cluster_config_init(nullptr);
}

}  // namespace

}  // namespace cluster_test
