// Replication bookkeeping: roles, terms, replica positions and read routing, in memory only.
#include "admin/replication.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include "core/c_array.hpp"
#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/io.hpp"
#include "core/node_id.hpp"
#include "core/rw_lock.hpp"

namespace {

using ReplicationManager = QZ_ReplicationManager;
using qz::ReadLock;
using qz::WriteLock;

// Pause between checks in the two waiting calls, replication_sync_commit and
// replication_wait_sync. Both sleep with no lock held, so the tick and other writers can move
// positions in between.
constexpr auto kPoll = std::chrono::milliseconds(10);

// Every replica holds the leader's log the moment the bookkeeping is touched.
void catch_up_locked(ReplicationManager* m) QZ_REQUIRES(m->rwlock) {
  for (auto& r : m->replicas)
    if (r.connected) r.last_wal_position = m->wal_position;
}

// Itself plus each replica with a registered follower database, against a majority of the
// replicas + 1 nodes.
bool wins_vote_locked(const ReplicationManager* m) QZ_REQUIRES_SHARED(m->rwlock) {
  // With 2 replicas there are 3 nodes and 2 votes are needed, so one registered follower database
  // is enough; with 3 replicas the threshold is 3 votes. With no replicas the node's own vote
  // already wins.
  const size_t n = m->replicas.size();
  size_t votes = 1;
  for (const auto& r : m->replicas)
    if (r.follower_db) ++votes;
  return votes >= (n + 1) / 2 + 1;
}

// Leaves the term alone: both callers reach this only after a candidacy that already raised it.
// Connected replicas are brought level in the same locked step, so no reader sees a new leader
// with stale positions.
void become_leader_locked(ReplicationManager* m) QZ_REQUIRES(m->rwlock) {
  m->role = QZ_REPL_LEADER;
  m->leader_id = m->node_id;
  catch_up_locked(m);
}

// The replica's lag behind the leader's log, 0 when it is ahead.
uint64_t lag_of(const ReplicationManager* m, const qz::repl::Replica& r)
    QZ_REQUIRES_SHARED(m->rwlock) {
  // Comparing first avoids unsigned wraparound: position 7 against a log at 5 would otherwise give
  // a huge lag instead of 0.
  return r.last_wal_position >= m->wal_position ? 0 : m->wal_position - r.last_wal_position;
}

// Returns a pointer into the replicas vector, so it holds only while the caller keeps the lock; an
// erase shifts the elements behind it. The id must not be null, as it is compared as a C string.
qz::repl::Replica* find_replica_locked(ReplicationManager* m, const char* node_id)
    QZ_REQUIRES_SHARED(m->rwlock) {
  for (auto& r : m->replicas)
    if (r.node_id == node_id) return &r;
  return nullptr;
}

// Seconds of the election timeout, 3 when the setting is below one second.
uint64_t election_timeout_seconds(const ReplicationManager* m) {
  // Whole seconds, because heartbeats are recorded in seconds: 1500 ms becomes 1, while 999 ms
  // would round to 0 and takes the fallback of 3 instead.
  return m->config.election_timeout_ms < 1000 ? 3 : m->config.election_timeout_ms / 1000;
}

// One step of the role state machine, run by the periodic thread that replication_start launches.
// Each call makes at most one role change, so a follower that turns candidate has its votes
// counted on the next tick at the earliest.
void tick(ReplicationManager* m) {
  WriteLock w(m->rwlock);
  const uint64_t now = m->clock();
  switch (m->role) {
    case QZ_REPL_LEADER:
      // Positions and heartbeats are set here from the manager's own counters and clock, not from
      // anything a replica sends.
      catch_up_locked(m);
      for (auto& r : m->replicas)
        if (r.connected) r.last_heartbeat = now;
      break;
    case QZ_REPL_CANDIDATE:
      // A candidate that lacks votes simply stays one and is counted again every tick, so
      // registering another follower database later can still complete the election.
      if (wins_vote_locked(m)) become_leader_locked(m);
      break;
    default: {
      // A follower whose leader's heartbeat lapsed stands for election. No operation records a
      // follower's leader id yet, so this waits for a host that does.
      if (!m->leader_id) break;
      qz::repl::Replica* leader = find_replica_locked(m, m->leader_id->c_str());
      // A heartbeat of 0 means none was recorded. One at or after now also ends the check, which
      // keeps the subtraction below from wrapping if the clock steps back.
      if (!leader || leader->last_heartbeat == 0 || leader->last_heartbeat >= now) break;
      // The lapse must exceed the timeout: with 3 seconds and a last heartbeat at 100, time 103
      // still waits and 104 starts the candidacy.
      if (now - leader->last_heartbeat <= election_timeout_seconds(m)) break;
      m->term = qz::saturating_add<uint64_t>(m->term, 1);
      m->role = QZ_REPL_CANDIDATE;
      m->leader_id.reset();
      m->voted_for = m->node_id;
      break;
    }
  }
}

// Milliseconds-resolution deadline of a wait that began at `start` seconds.
uint64_t deadline_ms(uint64_t start, uint32_t timeout_ms) {
  // Saturation turns an overflowing sum into the largest value instead of a small, already expired
  // one.
  return qz::saturating_add<uint64_t>(qz::saturating_mul<uint64_t>(start, 1000), timeout_ms);
}

// The clock counts whole seconds, so short waits stretch to the next tick of it: a wait begun at
// second 100 with 50 ms has deadline 100050 and passes when the clock reads 101. A timeout of 0
// has passed at the first check.
bool passed(const ReplicationManager* m, uint64_t deadline) {
  return qz::saturating_mul<uint64_t>(m->clock(), 1000) >= deadline;
}

// Copies the enum's bytes into an int, so a C caller's out-of-range value can be range-checked
// without first being read as an enum.
int raw_policy(QZ_ReadPolicy p) {
  int v;
  static_assert(sizeof p == sizeof v);
  std::memcpy(&v, &p, sizeof v);
  return v;
}

}  // namespace

extern "C" {

// Defaults describe a leader: with no leader address replication_create picks that role, and with
// no node id it generates one.
QZ_API void replication_config_init(QZ_ReplicationConfig* config) {
  if (!config) return;
  config->node_id = nullptr;
  config->listen_address = "0.0.0.0:7001";
  config->leader_address = nullptr;
  config->sync_interval_ms = 100;
  config->election_timeout_ms = 3000;
  config->heartbeat_interval_ms = 500;
  config->max_lag_entries = 10000;
}

// Builds a manager without starting its thread. The database is borrowed and must outlive the
// manager. Returns null for a null database or when construction fails inside the guard.
QZ_API QZ_ReplicationManager* replication_create(QZ_Database* db,
                                                 const QZ_ReplicationConfig* config) {
  if (!db) return nullptr;
  return qz::guarded(static_cast<ReplicationManager*>(nullptr), [&] {
    auto m = std::make_unique<ReplicationManager>();
    m->rwlock.assume_held();  // not shared yet
    // The struct copy takes pointers as they are. The node id is copied into a string below, and
    // after this function only the numeric settings are read from config.
    if (config)
      m->config = *config;
    else
      replication_config_init(&m->config);
    m->db = db;
    if (m->config.node_id) {
      m->node_id = m->config.node_id;
    } else {
      m->node_id = qz::time_pid_id("repl", m->clock());
    }
    if (m->config.leader_address) {
      // A follower begins with no leader id, so the tick holds no election for it and
      // replication_is_healthy reports 0.
      m->role = QZ_REPL_FOLLOWER;
    } else {
      m->role = QZ_REPL_LEADER;
      m->leader_id = m->node_id;
    }
    // Room for the maximum up front means adding a follower never reallocates the vector.
    m->replicas.reserve(qz::repl::kMaxReplicas);
    return m.release();
  });
}

QZ_API int replication_start(QZ_ReplicationManager* mgr) {
  if (!mgr) return -1;
  return qz::guarded(-1, [&] {
    std::lock_guard<std::mutex> life(mgr->lifecycle);
    {
      // The write lock is dropped before the thread starts because the tick needs it too;
      // lifecycle stays held, so a concurrent stop cannot slip in between the flag and the thread.
      WriteLock w(mgr->rwlock);
      if (mgr->running) return -1;
      mgr->running = true;
    }
    // An interval of 0 sleeps one millisecond, so the tick never spins.
    const auto every =
        std::chrono::milliseconds(std::max<uint32_t>(mgr->config.sync_interval_ms, 1));
    if (mgr->thread.start(every, [mgr] { tick(mgr); }) != qz::PeriodicThread::Started::started) {
      WriteLock w(mgr->rwlock);
      mgr->running = false;
      return -1;
    }
    return 0;
  });
}

// Holding lifecycle across the join keeps a new start from overlapping the old thread. Returns 0
// for a manager that was not running as well.
QZ_API int replication_stop(QZ_ReplicationManager* mgr) {
  if (!mgr) return -1;
  std::lock_guard<std::mutex> life(mgr->lifecycle);
  // The tick takes the write lock, so the join happens with no lock of ours held.
  mgr->thread.stop();
  WriteLock w(mgr->rwlock);
  mgr->running = false;
  return 0;
}

// Stopping first joins the tick thread, which uses the manager through a raw pointer. The caller
// must make sure no other call is in progress or follows.
QZ_API void replication_destroy(QZ_ReplicationManager* mgr) {
  if (!mgr) return;
  replication_stop(mgr);
  delete mgr;
}

QZ_API int replication_get_role(const QZ_ReplicationManager* mgr) {
  if (!mgr) return -1;
  ReadLock r(mgr->rwlock);
  return mgr->role;
}

// Term and vote stay as they are. With the leader id cleared the tick starts no election, so the
// node leads again only through replication_request_leadership.
QZ_API int replication_step_down(QZ_ReplicationManager* mgr) {
  if (!mgr) return -1;
  WriteLock w(mgr->rwlock);
  if (mgr->role != QZ_REPL_LEADER) return -1;
  mgr->role = QZ_REPL_FOLLOWER;
  mgr->leader_id.reset();
  return 0;
}

// Runs a whole election in one call: new term, vote for itself, count. The current role is not
// consulted, so a sitting leader also takes a new term and must win again. On a lost vote the node
// remains a candidate and the tick keeps recounting.
QZ_API int replication_request_leadership(QZ_ReplicationManager* mgr) {
  if (!mgr) return -1;
  return qz::guarded(-1, [&] {
    std::lock_guard<std::mutex> election(mgr->election_mutex);
    WriteLock w(mgr->rwlock);
    mgr->term = qz::saturating_add<uint64_t>(mgr->term, 1);
    mgr->role = QZ_REPL_CANDIDATE;
    mgr->voted_for = mgr->node_id;
    if (!wins_vote_locked(mgr)) return -1;
    become_leader_locked(mgr);
    return 0;
  });
}

QZ_API int replication_add_follower(QZ_ReplicationManager* mgr, const char* node_id,
                                    const char* address) {
  if (!mgr || !node_id || !address) return -1;
  return qz::guarded(-1, [&] {
    WriteLock w(mgr->rwlock);
    // Refuses a duplicate id as well as a replica beyond the maximum, so lookups by id have a
    // single match.
    if (mgr->replicas.size() >= qz::repl::kMaxReplicas || find_replica_locked(mgr, node_id))
      return -1;
    qz::repl::Replica r;
    r.node_id = node_id;
    r.address = address;
    // A new replica starts level with the log and with a fresh heartbeat, so it shows no lag from
    // the outset.
    r.last_wal_position = mgr->wal_position;
    r.last_heartbeat = mgr->clock();
    mgr->replicas.push_back(std::move(r));
    return 0;
  });
}

QZ_API int replication_remove_follower(QZ_ReplicationManager* mgr, const char* node_id) {
  if (!mgr || !node_id) return -1;
  WriteLock w(mgr->rwlock);
  auto it = std::find_if(mgr->replicas.begin(), mgr->replicas.end(),
                         [&](const qz::repl::Replica& r) { return r.node_id == node_id; });
  if (it == mgr->replicas.end()) return -1;
  // Later replicas move down one place, preserving order. The follower database is borrowed and is
  // not closed here; the round-robin counter needs no change since it is reduced modulo the
  // eligible count.
  mgr->replicas.erase(it);
  return 0;
}

// Hands out a snapshot with its own copies of the strings, so it stays valid after replicas
// change. The caller releases it with replication_free_replicas, passing the same count.
QZ_API int replication_list_replicas(const QZ_ReplicationManager* mgr, QZ_ReplicaInfo** replicas,
                                     size_t* count) {
  if (!mgr || !replicas || !count) return -1;
  return qz::guarded(-1, [&] {
    ReadLock r(mgr->rwlock);
    return qz::copy_out_array(
        mgr->replicas, replicas, count,
        [&](const qz::repl::Replica& e, QZ_ReplicaInfo* out) {
          mgr->rwlock.assume_held_shared();  // called inside copy_out_array, under r
          out->node_id = qz::dup_cstr(e.node_id.c_str());
          out->address = qz::dup_cstr(e.address.c_str());
          out->role = QZ_REPL_FOLLOWER;
          out->state = static_cast<QZ_ReplicationState>(e.state);
          out->last_wal_position = e.last_wal_position;
          out->lag_entries = lag_of(mgr, e);
          out->last_heartbeat = e.last_heartbeat;
        },
        replication_free_replicas);
  });
}

QZ_API void replication_free_replicas(QZ_ReplicaInfo* replicas, size_t count) {
  if (!replicas) return;
  for (size_t i = 0; i < count; ++i) {
    std::free(replicas[i].node_id);
    std::free(replicas[i].address);
  }
  std::free(replicas);
}

// Advances the commit position to the log position seen at entry once enough replicas hold it.
// Only a leader may call it; with no replicas it commits at once.
QZ_API int replication_sync_commit(QZ_ReplicationManager* mgr, uint32_t timeout_ms) {
  if (!mgr) return -1;
  return qz::guarded(-1, [&] {
    uint64_t target;
    size_t n;
    {
      WriteLock w(mgr->rwlock);
      if (mgr->role != QZ_REPL_LEADER) return -1;
      catch_up_locked(mgr);
      // The target and the replica count are fixed here, so entries appended or replicas added
      // during the wait do not raise the bar.
      target = mgr->wal_position;
      n = mgr->replicas.size();
    }
    if (n > 0) {
      const uint64_t deadline = deadline_ms(mgr->clock(), timeout_ms);
      // A majority of the replicas themselves, the leader not counted: 1 of 1, 2 of 2, 2 of 3, 3
      // of 4.
      const size_t needed = std::min(n, n / 2 + 1);
      for (;;) {
        if (passed(mgr, deadline)) return -1;
        {
          ReadLock r(mgr->rwlock);
          size_t acks = 0;
          for (const auto& e : mgr->replicas)
            if (e.connected && e.last_wal_position >= target) ++acks;
          if (!mgr->replicas.empty() && acks >= needed) break;
        }
        std::this_thread::sleep_for(kPoll);
      }
    }
    WriteLock w(mgr->rwlock);
    // Taking the maximum keeps the position from moving backwards when a concurrent commit with a
    // later target finished first.
    mgr->commit_position = std::max(mgr->commit_position, target);
    return 0;
  });
}

// The worst lag over all replicas, disconnected ones included, and 0 when there are none. The
// result is capped at the signed maximum so a huge lag cannot turn negative and be taken for the
// -1 error.
QZ_API int64_t replication_get_lag(const QZ_ReplicationManager* mgr) {
  if (!mgr) return -1;
  ReadLock r(mgr->rwlock);
  uint64_t worst = 0;
  for (const auto& e : mgr->replicas) worst = std::max(worst, lag_of(mgr, e));
  return static_cast<int64_t>(
      std::min<uint64_t>(worst, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
}

// Waits until no connected replica lags by more than max_lag; disconnected ones are ignored and an
// empty list passes. The lag is measured afresh each round against the current log, unlike the
// fixed target in replication_sync_commit.
QZ_API int replication_wait_sync(QZ_ReplicationManager* mgr, size_t max_lag, uint32_t timeout_ms) {
  if (!mgr) return -1;
  return qz::guarded(-1, [&] {
    {
      WriteLock w(mgr->rwlock);
      if (mgr->role == QZ_REPL_LEADER) catch_up_locked(mgr);
    }
    const uint64_t deadline = deadline_ms(mgr->clock(), timeout_ms);
    for (;;) {
      if (passed(mgr, deadline)) return -1;
      {
        ReadLock r(mgr->rwlock);
        const bool in_sync =
            std::none_of(mgr->replicas.begin(), mgr->replicas.end(),
                         [&](const qz::repl::Replica& e) QZ_REQUIRES_SHARED(mgr->rwlock) {
                           return e.connected && lag_of(mgr, e) > static_cast<uint64_t>(max_lag);
                         });
        if (in_sync) return 0;
      }
      std::this_thread::sleep_for(kPoll);
    }
  });
}

// The leader id is a copy the caller releases with replication_free_stats. Earlier contents of the
// struct are overwritten without being freed, so release them before reusing it.
QZ_API int replication_get_stats(const QZ_ReplicationManager* mgr, QZ_ReplicationStats* stats) {
  if (!mgr || !stats) return -1;
  return qz::guarded(-1, [&] {
    ReadLock r(mgr->rwlock);
    QZ_ReplicationStats s{};
    s.leader_id = mgr->leader_id ? qz::dup_cstr(mgr->leader_id->c_str()) : nullptr;
    s.role = static_cast<QZ_ReplicationRole>(mgr->role);
    s.term = mgr->term;
    s.follower_count = mgr->replicas.size();
    s.wal_position = mgr->wal_position;
    s.commit_position = mgr->commit_position;
    s.bytes_replicated = mgr->bytes_replicated;
    *stats = s;
    return 0;
  });
}

// Clearing the struct leaves a null leader id, so a second call on it does nothing harmful.
QZ_API void replication_free_stats(QZ_ReplicationStats* stats) {
  if (!stats) return;
  std::free(stats->leader_id);
  *stats = QZ_ReplicationStats{};
}

QZ_API int replication_is_healthy(const QZ_ReplicationManager* mgr) {
  if (!mgr) return -1;
  ReadLock r(mgr->rwlock);
  switch (mgr->role) {
    case QZ_REPL_LEADER: {
      const size_t n = mgr->replicas.size();
      if (n == 0) return 1;
      const auto streaming = static_cast<size_t>(
          std::count_if(mgr->replicas.begin(), mgr->replicas.end(),
                        [](const auto& e) { return e.connected && e.state == QZ_REPL_STREAMING; }));
      // The leader plus half the replicas, rounded up, forms a majority of all nodes: with 4
      // replicas, 2 streaming ones and the leader make 3 of 5.
      return streaming >= (n + 1) / 2 ? 1 : 0;
    }
    case QZ_REPL_FOLLOWER:
      return mgr->leader_id ? 1 : 0;
    default:
      return 1;
  }
}

QZ_API int replication_set_read_policy(QZ_ReplicationManager* mgr, QZ_ReadPolicy policy) {
  const int p = raw_policy(policy);
  // The range check relies on the leader-only and random policies being the lowest and highest
  // enum values; a policy added outside them would be rejected.
  if (!mgr || p < QZ_READ_LEADER_ONLY || p > QZ_READ_RANDOM) return -1;
  WriteLock w(mgr->rwlock);
  mgr->read_policy = p;
  mgr->round_robin_next = 0;
  return 0;
}

QZ_API int replication_get_read_policy(const QZ_ReplicationManager* mgr) {
  if (!mgr) return -1;
  ReadLock r(mgr->rwlock);
  return mgr->read_policy;
}

QZ_API int replication_set_max_read_lag(QZ_ReplicationManager* mgr, uint64_t max_lag) {
  if (!mgr) return -1;
  WriteLock w(mgr->rwlock);
  // A limit of 0 switches the lag filter in replication_route_read off rather than demanding zero
  // lag.
  mgr->max_read_lag = max_lag;
  return 0;
}

// Besides making the replica eligible for reads, this gives the node one more vote in elections.
// The database is borrowed, must outlive its use here, and replaces any registered before.
QZ_API int replication_register_follower_db(QZ_ReplicationManager* mgr, const char* node_id,
                                            QZ_Database* db) {
  if (!mgr || !node_id || !db) return -1;
  WriteLock w(mgr->rwlock);
  qz::repl::Replica* r = find_replica_locked(mgr, node_id);
  if (!r) return -1;
  r->follower_db = db;
  return 0;
}

QZ_API QZ_Database* replication_route_read(QZ_ReplicationManager* mgr) {
  if (!mgr) return nullptr;
  // A write lock although this is a read path, because round robin advances its counter.
  WriteLock w(mgr->rwlock);
  if (mgr->read_policy == QZ_READ_LEADER_ONLY || mgr->replicas.empty()) return mgr->db;
  // At most 16 replicas: the eligible set fits on the stack.
  std::array<const qz::repl::Replica*, qz::repl::kMaxReplicas> eligible{};
  size_t n = 0;
  for (const auto& e : mgr->replicas) {
    // A replica without a registered database is skipped, so the pick below never yields null from
    // the eligible set.
    if (!e.connected || e.state != QZ_REPL_STREAMING || !e.follower_db) continue;
    if (mgr->max_read_lag != 0 && lag_of(mgr, e) > mgr->max_read_lag) continue;
    eligible[n++] = &e;
  }
  // Reads fall back to the manager's own database when every replica is filtered out.
  if (n == 0) return mgr->db;
  const qz::repl::Replica* pick = eligible[0];
  switch (mgr->read_policy) {
    case QZ_READ_ROUND_ROBIN:
      // The counter runs freely and is reduced at use, so it stays in range as the eligible set
      // changes: counter 4 with 3 eligible picks index 1.
      pick = eligible[mgr->round_robin_next % n];
      ++mgr->round_robin_next;
      break;
    case QZ_READ_LEAST_LAG:
      // The strict comparison leaves ties with the replica that was added first.
      for (size_t i = 1; i < n; ++i)
        if (lag_of(mgr, *eligible[i]) < lag_of(mgr, *pick)) pick = eligible[i];
      break;
    default:
      // The choice depends on the clock's second alone, so reads within one second go to the same
      // replica while the eligible set is unchanged.
      pick = eligible[(mgr->clock() * 0x9E3779B1ull) % n];
      break;
  }
  return pick->follower_db;
}

// Takes counts only, no log data. Both totals stop at their maximum instead of wrapping, which
// would make positions run backwards, and connected replicas are moved to the new position before
// the lock is released.
QZ_API int replication_leader_append_wal(QZ_ReplicationManager* mgr, uint64_t entries,
                                         uint64_t bytes) {
  if (!mgr) return -1;
  WriteLock w(mgr->rwlock);
  if (mgr->role != QZ_REPL_LEADER) return -1;
  mgr->bytes_replicated = qz::saturating_add(mgr->bytes_replicated, bytes);
  mgr->wal_position = qz::saturating_add(mgr->wal_position, entries);
  catch_up_locked(mgr);
  return 0;
}

}  // extern "C"
