/*
 * Checks the replication manager one behaviour at a time: roles and terms, the replica table,
 * appends, commits and waits, and the choice of database for a read. Tests build managers through
 * a shared fixture that supplies in-memory state, a controllable clock and four follower
 * databases. Most drive the manager by direct calls with its tick thread stopped, which lets them
 * write replica positions straight into the table to create lag. The two that start the thread
 * wait for counted rounds instead of sleeping.
 */
#include "admin/replication.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "admin/admin_test_util.hpp"
#include "admin/replication.hpp"

namespace replication_test {

namespace {

using qz_test::admin_db;
using qz_test::AdminDb;
using qz_test::FakeClock;

struct MgrDel {
  void operator()(QZ_ReplicationManager* m) const { replication_destroy(m); }
};
using Mgr = std::unique_ptr<QZ_ReplicationManager, MgrDel>;

// Managers are locals of the test bodies, so they are destroyed before the clock and databases
// here, which they refer to by pointer. That keeps the captured this in make() valid for a
// manager's whole life.
class Replication : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the tests use the databases without
  // checking them again.
  void SetUp() override {
    db_ = admin_db();
    ASSERT_TRUE(db_);
    for (auto& f : followers_) {
      f = admin_db();
      ASSERT_TRUE(f);
    }
  }
  // Without a leader address the manager begins as leader at term 1; with one it begins as
  // follower. The manager is not started, so a test that wants ticks calls replication_start
  // itself.
  Mgr make(const char* leader_address = nullptr, uint32_t interval_ms = 100) {
    QZ_ReplicationConfig c;
    replication_config_init(&c);
    c.node_id = "self";
    c.leader_address = leader_address;
    c.sync_interval_ms = interval_ms;
    Mgr m(replication_create(db_.get(), &c));
    // Set before any start, so the tick thread does not run while the clock function is being
    // replaced.
    if (m) m->clock = [this] { return clock_.read(); };
    return m;
  }
  // Adds r0 to r(n-1) without databases, so they fill table slots but give no votes and receive no
  // reads. A failed ASSERT leaves this helper and not the calling test.
  void add(QZ_ReplicationManager* m, int n) {
    for (int i = 0; i < n; ++i) {
      const std::string id = "r" + std::to_string(i);
      ASSERT_EQ(replication_add_follower(m, id.c_str(), ("10.0.0." + std::to_string(i)).c_str()),
                0);
    }
  }
  uint64_t term(QZ_ReplicationManager* m) {
    QZ_ReplicationStats s;
    EXPECT_EQ(replication_get_stats(m, &s), 0);
    // Copied out before the stats are freed, so the caller has nothing to release.
    const uint64_t t = s.term;
    replication_free_stats(&s);
    return t;
  }
  FakeClock clock_;
  AdminDb db_;
  AdminDb followers_[4];
};

TEST_F(Replication, CreateDefaultsAndInitialRole) {
  QZ_ReplicationConfig c;
  replication_config_init(&c);
  EXPECT_EQ(c.node_id, nullptr);
  EXPECT_STREQ(c.listen_address, "0.0.0.0:7001");
  EXPECT_EQ(c.leader_address, nullptr);
  EXPECT_EQ(c.sync_interval_ms, 100u);
  EXPECT_EQ(c.election_timeout_ms, 3000u);
  EXPECT_EQ(c.heartbeat_interval_ms, 500u);
  EXPECT_EQ(c.max_lag_entries, 10000u);

  EXPECT_EQ(replication_create(nullptr, &c), nullptr);
  Mgr anon(replication_create(db_.get(), nullptr));
  ASSERT_TRUE(anon);
  // rfind with start 0 can match only at the beginning, so this tests for the prefix of a
  // generated id.
  EXPECT_EQ(anon->node_id.rfind("repl-", 0), 0u);
  EXPECT_LE(anon->node_id.size(), 63u);
  EXPECT_EQ(anon->config.sync_interval_ms, 100u);

  Mgr leader = make();
  QZ_ReplicationStats s;
  ASSERT_EQ(replication_get_stats(leader.get(), &s), 0);
  EXPECT_EQ(s.role, QZ_REPL_LEADER);
  EXPECT_EQ(s.term, 1u);
  EXPECT_STREQ(s.leader_id, "self");
  replication_free_stats(&s);
  // Freeing also clears the pointer, which lets the same struct be filled again below.
  EXPECT_EQ(s.leader_id, nullptr);
  EXPECT_EQ(replication_is_healthy(leader.get()), 1);

  Mgr follower = make("10.1.1.1:7001");
  ASSERT_EQ(replication_get_stats(follower.get(), &s), 0);
  EXPECT_EQ(s.role, QZ_REPL_FOLLOWER);
  EXPECT_EQ(s.leader_id, nullptr);
  replication_free_stats(&s);
  EXPECT_EQ(replication_is_healthy(follower.get()), 0);

  // Zero fields are kept as given.
  c.sync_interval_ms = 0;
  Mgr zero(replication_create(db_.get(), &c));
  EXPECT_EQ(zero->config.sync_interval_ms, 0u);
}

TEST_F(Replication, StepDownAndLeadershipByReplicaCount) {
  Mgr m = make();
  ASSERT_EQ(replication_step_down(m.get()), 0);
  EXPECT_EQ(replication_get_role(m.get()), QZ_REPL_FOLLOWER);
  // Only a leader can step down, so the second call is refused and the role stays follower.
  EXPECT_EQ(replication_step_down(m.get()), -1);
  EXPECT_EQ(replication_is_healthy(m.get()), 0);
  // No replicas: won at once, term raised by one.
  ASSERT_EQ(replication_request_leadership(m.get()), 0);
  EXPECT_EQ(replication_get_role(m.get()), QZ_REPL_LEADER);
  // The step-down left the term at 1; the won request made it 2.
  EXPECT_EQ(term(m.get()), 2u);

  // Votes needed over n replicas: floor((n+1)/2)+1 counting itself.
  struct Case {
    // A registered follower database counts as a vote. With 2 replicas 2 votes are needed, so one
    // registration is enough. With 3 replicas it takes floor(4/2)+1 = 3, so one registration gives
    // 2 votes and loses while two win. With 4 it is floor(5/2)+1 = 3 again, met by two.
    int replicas, registered;
    bool wins;
  } cases[] = {{2, 0, false}, {2, 1, true}, {3, 1, false}, {3, 2, true}, {4, 2, true}};
  for (const Case& k : cases) {
    Mgr c = make();
    add(c.get(), k.replicas);
    for (int i = 0; i < k.registered; ++i)
      ASSERT_EQ(replication_register_follower_db(c.get(), ("r" + std::to_string(i)).c_str(),
                                                 followers_[i].get()),
                0);
    const int rc = replication_request_leadership(c.get());
    EXPECT_EQ(rc, k.wins ? 0 : -1) << k.replicas << " replicas, " << k.registered;
    // A leader that asks again and loses ends up candidate.
    EXPECT_EQ(replication_get_role(c.get()), k.wins ? QZ_REPL_LEADER : QZ_REPL_CANDIDATE);
    // The term goes from 1 to 2 whether the request is won or lost.
    EXPECT_EQ(term(c.get()), 2u);
    EXPECT_EQ(replication_is_healthy(c.get()), 1);
    if (!k.wins) {
      EXPECT_EQ(replication_leader_append_wal(c.get(), 5, 50), -1);
    }
  }
}

TEST_F(Replication, RunningThreadPromotesCandidateOnceVotesAreThere) {
  Mgr m = make(nullptr, 1);
  add(m.get(), 2);
  // Two replicas without databases leave only the manager's own vote against the 2 needed, so it
  // stays a candidate for the ticks to work on.
  ASSERT_EQ(replication_request_leadership(m.get()), -1);
  ASSERT_EQ(replication_start(m.get()), 0);
  EXPECT_EQ(replication_start(m.get()), -1);
  // Ticks without votes change nothing.
  ASSERT_TRUE(m->thread.wait_rounds(m->thread.rounds() + 2, std::chrono::minutes(1)));
  EXPECT_EQ(replication_get_role(m.get()), QZ_REPL_CANDIDATE);
  // Brings the votes to the 2 needed. No new request is made, so the promotion checked below must
  // come from the tick.
  ASSERT_EQ(replication_register_follower_db(m.get(), "r1", followers_[1].get()), 0);
  // One round may already have begun before the registration; the next full one sees it.
  ASSERT_TRUE(m->thread.wait_rounds(m->thread.rounds() + 2, std::chrono::minutes(1)));
  EXPECT_EQ(replication_get_role(m.get()), QZ_REPL_LEADER);
  EXPECT_EQ(term(m.get()), 2u);  // the tick does not raise the term
  QZ_ReplicationStats s;
  ASSERT_EQ(replication_get_stats(m.get(), &s), 0);
  EXPECT_STREQ(s.leader_id, "self");
  replication_free_stats(&s);
  EXPECT_EQ(replication_stop(m.get()), 0);
  // Stopping a stopped manager succeeds, unlike starting a running one, which answers -1.
  EXPECT_EQ(replication_stop(m.get()), 0);
  // A stopped manager starts again.
  EXPECT_EQ(replication_start(m.get()), 0);
  EXPECT_EQ(replication_stop(m.get()), 0);
}

TEST_F(Replication, LeaderTickStampsHeartbeats) {
  Mgr m = make(nullptr, 0);  // a zero interval still waits between rounds
  add(m.get(), 1);
  // Set before the start, so the rounds waited for below stamp this value and the heartbeat can be
  // compared exactly.
  clock_.now = 5000000;
  ASSERT_EQ(replication_start(m.get()), 0);
  ASSERT_TRUE(m->thread.wait_rounds(m->thread.rounds() + 2, std::chrono::minutes(1)));
  ASSERT_EQ(replication_stop(m.get()), 0);
  QZ_ReplicaInfo* list = nullptr;
  size_t n = 0;
  ASSERT_EQ(replication_list_replicas(m.get(), &list, &n), 0);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(list[0].last_heartbeat, 5000000u);
  replication_free_replicas(list, n);
}

TEST_F(Replication, ReplicaTableAddRemoveAndFollowerDbs) {
  Mgr m = make();
  EXPECT_EQ(replication_add_follower(m.get(), nullptr, "a"), -1);
  EXPECT_EQ(replication_add_follower(m.get(), "x", nullptr), -1);
  // r0 to r15 fill all 16 slots of the table.
  add(m.get(), 16);
  EXPECT_EQ(replication_add_follower(m.get(), "r16", "addr"), -1);  // full
  // Frees a slot first, so the refusal of the second "r3" comes from the duplicate id and not from
  // a full table.
  ASSERT_EQ(replication_remove_follower(m.get(), "r15"), 0);
  EXPECT_EQ(replication_add_follower(m.get(), "r3", "again"), -1);  // duplicate
  EXPECT_EQ(replication_remove_follower(m.get(), "nope"), -1);
  EXPECT_EQ(replication_register_follower_db(m.get(), "nope", followers_[0].get()), -1);
  EXPECT_EQ(replication_register_follower_db(m.get(), "r1", nullptr), -1);

  ASSERT_EQ(replication_register_follower_db(m.get(), "r1", followers_[1].get()), 0);
  ASSERT_EQ(replication_register_follower_db(m.get(), "r2", followers_[2].get()), 0);
  // Removing the first entry shifts every later one, the case where a database could end up beside
  // the wrong id.
  ASSERT_EQ(replication_remove_follower(m.get(), "r0"), 0);
  // The remaining replicas keep their databases after moving down a slot.
  ASSERT_EQ(m->replicas[0].node_id, "r1");
  EXPECT_EQ(m->replicas[0].follower_db, followers_[1].get());
  EXPECT_EQ(m->replicas[1].follower_db, followers_[2].get());
  EXPECT_EQ(m->replicas[2].follower_db, nullptr);

  QZ_ReplicaInfo* list = nullptr;
  size_t n = 0;
  ASSERT_EQ(replication_list_replicas(m.get(), &list, &n), 0);
  // 16 added, less r15 and r0.
  ASSERT_EQ(n, 14u);
  EXPECT_STREQ(list[0].node_id, "r1");
  EXPECT_STREQ(list[0].address, "10.0.0.1");
  EXPECT_EQ(list[0].role, QZ_REPL_FOLLOWER);
  EXPECT_EQ(list[0].state, QZ_REPL_STREAMING);
  replication_free_replicas(list, n);

  Mgr empty = make();
  // Starts from a pointer that is not null, so the check below proves that the call writes null
  // for an empty table and does not just leave the argument alone.
  list = reinterpret_cast<QZ_ReplicaInfo*>(&n);
  ASSERT_EQ(replication_list_replicas(empty.get(), &list, &n), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(replication_list_replicas(empty.get(), nullptr, &n), -1);
}

TEST_F(Replication, AppendsCatchUpLagAndStats) {
  Mgr m = make();
  EXPECT_EQ(replication_get_lag(m.get()), 0);
  ASSERT_EQ(replication_leader_append_wal(m.get(), 10, 400), 0);
  add(m.get(), 2);  // enter at the current position
  ASSERT_EQ(replication_leader_append_wal(m.get(), 5, 100), 0);
  EXPECT_EQ(replication_get_lag(m.get()), 0);
  QZ_ReplicationStats s;
  ASSERT_EQ(replication_get_stats(m.get(), &s), 0);
  // 10 + 5 entries and 400 + 100 bytes; the replicas joining in between change neither sum.
  EXPECT_EQ(s.wal_position, 15u);
  EXPECT_EQ(s.bytes_replicated, 500u);
  // Appending does not commit. The commit position moves in a successful replication_sync_commit,
  // as the next test shows.
  EXPECT_EQ(s.commit_position, 0u);
  EXPECT_EQ(s.follower_count, 2u);
  replication_free_stats(&s);

  // Lag shows once a replica falls behind (only through the table: the module never does that).
  m->replicas[1].last_wal_position = 4;
  // The leader is at 15 and this replica at 4, so 11 behind; the other replica is level and adds
  // nothing.
  EXPECT_EQ(replication_get_lag(m.get()), 11);
  QZ_ReplicaInfo* list = nullptr;
  size_t n = 0;
  ASSERT_EQ(replication_list_replicas(m.get(), &list, &n), 0);
  EXPECT_EQ(list[1].lag_entries, 11u);
  EXPECT_EQ(list[1].last_wal_position, 4u);
  replication_free_replicas(list, n);

  // Positions never wrap.
  ASSERT_EQ(replication_leader_append_wal(m.get(), UINT64_MAX, UINT64_MAX), 0);
  ASSERT_EQ(replication_get_stats(m.get(), &s), 0);
  // Both sums stop at the maximum. Wrapping would have given 14 for the position (15 + UINT64_MAX)
  // and 499 for the bytes.
  EXPECT_EQ(s.wal_position, UINT64_MAX);
  EXPECT_EQ(s.bytes_replicated, UINT64_MAX);
  replication_free_stats(&s);

  ASSERT_EQ(replication_step_down(m.get()), 0);
  EXPECT_EQ(replication_leader_append_wal(m.get(), 1, 1), -1);
  EXPECT_EQ(replication_get_lag(nullptr), -1);
}

TEST_F(Replication, SyncCommitAndWaitSync) {
  Mgr m = make();
  ASSERT_EQ(replication_leader_append_wal(m.get(), 7, 70), 0);
  // No replicas: commits at once, even with a zero timeout.
  ASSERT_EQ(replication_sync_commit(m.get(), 0), 0);
  QZ_ReplicationStats s;
  ASSERT_EQ(replication_get_stats(m.get(), &s), 0);
  EXPECT_EQ(s.commit_position, 7u);
  replication_free_stats(&s);

  add(m.get(), 3);
  ASSERT_EQ(replication_leader_append_wal(m.get(), 3, 30), 0);
  EXPECT_EQ(replication_sync_commit(m.get(), 0), -1);  // deadline before the first look
  // The second argument is the lag allowed, not a position to reach. No replica is anywhere near
  // 100 behind, so the failure comes from the zero timeout alone.
  EXPECT_EQ(replication_wait_sync(m.get(), 100, 0), -1);
  // The embedded replicas catch up, so a short timeout is enough.
  EXPECT_EQ(replication_sync_commit(m.get(), 5000), 0);
  ASSERT_EQ(replication_get_stats(m.get(), &s), 0);
  // 7 + 3: the commit takes in everything appended so far.
  EXPECT_EQ(s.commit_position, 10u);
  replication_free_stats(&s);
  EXPECT_EQ(replication_wait_sync(m.get(), 0, 5000), 0);

  // A follower never catches up its table: a lagging replica times out as the clock moves.
  Mgr f = make("leader:1");
  add(f.get(), 1);
  // The replica was added at position 0, so moving the manager to 9 by hand puts it 9 entries
  // behind.
  f->wal_position = 9;
  // From here the fake clock advances, so the timeout can run out; with a clock standing still the
  // failing wait below would have no end.
  clock_.step = 1;
  EXPECT_EQ(replication_wait_sync(f.get(), 3, 1500), -1);
  // A lag of 9 is within a bound of 9, while the bound of 3 above could not be met.
  EXPECT_EQ(replication_wait_sync(f.get(), 9, 1500), 0);
  EXPECT_EQ(replication_sync_commit(f.get(), 1000), -1);  // not leader
}

TEST_F(Replication, RoutingPolicies) {
  Mgr m = make();
  EXPECT_EQ(replication_route_read(nullptr), nullptr);
  EXPECT_EQ(replication_get_read_policy(m.get()), QZ_READ_LEADER_ONLY);
  // Values outside the enum are refused on both sides, so a negative one must not slip through an
  // upper bound check.
  EXPECT_EQ(replication_set_read_policy(m.get(), static_cast<QZ_ReadPolicy>(4)), -1);
  EXPECT_EQ(replication_set_read_policy(m.get(), static_cast<QZ_ReadPolicy>(-1)), -1);
  ASSERT_EQ(replication_set_read_policy(m.get(), QZ_READ_ROUND_ROBIN), 0);
  EXPECT_EQ(replication_route_read(m.get()), db_.get());  // no replicas
  add(m.get(), 4);
  EXPECT_EQ(replication_route_read(m.get()), db_.get());  // no follower databases
  // r1 is left out on purpose of the numbering: the position among eligible followers then differs
  // from the slot in the table.
  for (int i : {0, 2, 3})
    ASSERT_EQ(replication_register_follower_db(m.get(), ("r" + std::to_string(i)).c_str(),
                                               followers_[i].get()),
              0);
  QZ_Database* f0 = followers_[0].get();
  QZ_Database* f2 = followers_[2].get();
  QZ_Database* f3 = followers_[3].get();
  std::vector<QZ_Database*> got;
  for (int i = 0; i < 4; ++i) got.push_back(replication_route_read(m.get()));
  // The read counter modulo the 3 eligible followers gives 0, 1, 2, 0, and r1 is passed over.
  EXPECT_EQ(got, (std::vector<QZ_Database*>{f0, f2, f3, f0}));
  ASSERT_EQ(replication_set_read_policy(m.get(), QZ_READ_ROUND_ROBIN), 0);  // resets
  // Without the reset the counter would stand at 4, and 4 % 3 = 1 would choose f2.
  EXPECT_EQ(replication_route_read(m.get()), f0);

  ASSERT_EQ(replication_set_read_policy(m.get(), QZ_READ_LEADER_ONLY), 0);
  EXPECT_EQ(replication_route_read(m.get()), db_.get());

  // Least lag, first in table order on ties; with a bound the laggards drop out.
  ASSERT_EQ(replication_leader_append_wal(m.get(), 100, 0), 0);
  // The leader is at 100, so f0 is 60 behind and f2 and f3 are 10 behind each. r1 has no lag at
  // all but still no database, so least lag must not choose it.
  m->replicas[0].last_wal_position = 40;
  m->replicas[2].last_wal_position = 90;
  m->replicas[3].last_wal_position = 90;
  ASSERT_EQ(replication_set_read_policy(m.get(), QZ_READ_LEAST_LAG), 0);
  EXPECT_EQ(replication_route_read(m.get()), f2);
  ASSERT_EQ(replication_set_max_read_lag(m.get(), 60), 0);
  // Setting the policy again puts the counter back to 0, so the next read takes the first eligible
  // follower.
  ASSERT_EQ(replication_set_read_policy(m.get(), QZ_READ_ROUND_ROBIN), 0);
  EXPECT_EQ(replication_route_read(m.get()), f0);  // lag 60 is within the bound
  // Drops f0 and leaves f2 and f3. The read above moved the counter to 1, so 1 % 2 gives f3 and
  // then 2 % 2 gives f2.
  ASSERT_EQ(replication_set_max_read_lag(m.get(), 20), 0);
  // The counter runs on over the smaller set: position 1, then 2.
  EXPECT_EQ(replication_route_read(m.get()), f3);
  EXPECT_EQ(replication_route_read(m.get()), f2);
  ASSERT_EQ(replication_set_max_read_lag(m.get(), 5), 0);
  EXPECT_EQ(replication_route_read(m.get()), db_.get());  // every one beyond the bound
  // Zero means no bound, which brings f0 back despite its lag of 60; the random case below needs
  // all three.
  ASSERT_EQ(replication_set_max_read_lag(m.get(), 0), 0);

  // Random: one follower per wall-clock second, chosen by the seeded multiply.
  ASSERT_EQ(replication_set_read_policy(m.get(), QZ_READ_RANDOM), 0);
  QZ_Database* eligible[] = {f0, f2, f3};
  for (uint64_t sec : {1000000ull, 1000001ull, 1000002ull, 77ull}) {
    clock_.now = sec;
    // The multiplier leaves remainder 1 when divided by 3, and these products fit in 64 bits, so
    // the index equals sec % 3: 1000000 gives 1 (f2), 1000001 gives 2 (f3), 1000002 gives 0 (f0)
    // and 77 gives 2 (f3).
    QZ_Database* want = eligible[(sec * 0x9E3779B1ull) % 3];
    // Repeated reads within one second must agree, so the choice may depend on the clock but not
    // on the number of calls.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(replication_route_read(m.get()), want) << sec;
  }
}

TEST_F(Replication, NullArguments) {
  EXPECT_EQ(replication_start(nullptr), -1);
  EXPECT_EQ(replication_stop(nullptr), -1);
  EXPECT_EQ(replication_get_role(nullptr), -1);
  EXPECT_EQ(replication_step_down(nullptr), -1);
  EXPECT_EQ(replication_request_leadership(nullptr), -1);
  EXPECT_EQ(replication_sync_commit(nullptr, 1), -1);
  EXPECT_EQ(replication_wait_sync(nullptr, 1, 1), -1);
  EXPECT_EQ(replication_get_stats(nullptr, nullptr), -1);
  EXPECT_EQ(replication_is_healthy(nullptr), -1);
  EXPECT_EQ(replication_get_read_policy(nullptr), -1);
  EXPECT_EQ(replication_set_max_read_lag(nullptr, 1), -1);
  EXPECT_EQ(replication_leader_append_wal(nullptr, 1, 1), -1);
  // The calls from here on return nothing to check; the test passes if they accept null without
  // crashing, even with a replica count of 3.
  replication_destroy(nullptr);
  replication_free_stats(nullptr);
  replication_free_replicas(nullptr, 3);
  replication_config_init(nullptr);
}

}  // namespace

}  // namespace replication_test
