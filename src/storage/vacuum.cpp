// Vacuum manager: the database's own compaction with the vacuum's trigger and pause, and the
// statistics of its passes.
#include "storage/vacuum.h"

#include <chrono>
#include <mutex>
#include <new>
#include <thread>

#include "core/capi.hpp"
#include "core/clock.hpp"
#include "core/periodic.hpp"
#include "storage/database_face.hpp"

// Compacts a database once deleted rows reach a threshold, on request or from a periodic worker,
// and keeps statistics of the passes. Both routes go through pass, which tests the trigger, marks
// the state as running, compacts without holding the mutex and then records the outcome. A pass
// that is not due returns 0 and leaves the statistics alone. The database is borrowed:
// vacuum_destroy frees the manager only.
struct QZ_VacuumManager {
  QZ_Database* db = nullptr;
  QZ_VacuumConfig config{};
  mutable std::mutex mutex;  // guards stats
  QZ_VacuumStats stats{};
  qz::PeriodicThread worker;
};

namespace {

uint64_t epoch_ms() { return qz::wall_ns() / 1000000u; }

// Either threshold is enough: with the defaults, 100 deleted rows at ratio 0.01 trigger by count,
// and 5 at ratio 0.125 trigger by ratio. A threshold of 0 makes the test true even with nothing
// deleted.
bool triggered(const QZ_VacuumConfig& c, size_t deleted, double ratio) {
  return deleted >= c.min_deleted_count || ratio >= c.min_fragmentation_ratio;
}

// Deleted rows and their ratio, under the database's read lock.
size_t deleted_now(const QZ_Database* db, double* ratio) {
  size_t deleted = 0;
  qz::db::read_rows(db, [&](const qz::db::Rows& rows) { deleted = rows.deleted(ratio); });
  return deleted;
}

// The trigger test of a pass.
bool due(const QZ_VacuumManager* m, double* ratio) {
  const size_t deleted = deleted_now(m->db, ratio);
  return triggered(m->config, deleted, *ratio);
}

int pass(QZ_VacuumManager* m) {
  double before = 0.0;
  if (!due(m, &before)) return 0;
  {
    // Held for this block alone, so vacuum_get_state can answer during the compaction.
    std::lock_guard<std::mutex> l(m->mutex);
    m->stats.state = QZ_VACUUM_RUNNING;
    m->stats.fragmentation_before = before;
    m->stats.started_at = epoch_ms();
  }
  qz::db::CompactPass p;
  const QZ_VacuumConfig c = m->config;
  // Hands the compaction the same thresholds, because the counts may change once due has released
  // the read lock.
  p.due = [&c](size_t deleted, double ratio) { return triggered(c, deleted, ratio); };
  uint64_t walked = 0;
  if (c.priority == 0) {
    p.after_row = [&walked, &c] {
      // With a batch_size of 1000, the 1000th row sleeps and the count restarts at 0.
      if (++walked < c.batch_size) return;
      walked = 0;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    };
  }
  const uint64_t t0 = qz::monotonic_ns();
  int rc;
  try {
    rc = qz::db::compact_pass(m->db, p);
  } catch (...) {
    // An exception becomes a failed pass, so the code below still runs and the state does not stay
    // at running.
    rc = -1;
  }
  const uint64_t ms = (qz::monotonic_ns() - t0) / 1000000u;
  std::lock_guard<std::mutex> l(m->mutex);
  QZ_VacuumStats& s = m->stats;
  s.state = rc == 0 ? QZ_VACUUM_COMPLETED : QZ_VACUUM_FAILED;
  // Depends on the renumbering, not on rc. 50 dropped rows of dimension 128 add 50 * 128 * 4 =
  // 25600 bytes, while vectors_compacted grows by p.live.
  if (p.renumbered) {
    s.vectors_compacted += p.live;
    s.bytes_reclaimed +=
        static_cast<uint64_t>(p.dropped) * database_dimension(m->db) * sizeof(float);
  }
  if (rc == 0 && p.has_store) s.fragmentation_after = p.ratio_after;
  s.completed_at = epoch_ms();
  s.duration_ms = ms;
  ++s.total_runs;
  return rc;
}

}  // namespace

extern "C" {

QZ_API void vacuum_config_init(QZ_VacuumConfig* config) {
  if (!config) return;
  config->min_deleted_count = 100;
  config->min_fragmentation_ratio = 0.1;
  config->batch_size = 1000;
  config->priority = 0;
  config->interval_sec = 600;
}

QZ_API QZ_VacuumManager* vacuum_create(QZ_Database* db, const QZ_VacuumConfig* config) {
  return qz::guarded<QZ_VacuumManager*>(nullptr, [&]() -> QZ_VacuumManager* {
    if (!db) return nullptr;
    auto* m = new (std::nothrow) QZ_VacuumManager;
    if (!m) return nullptr;
    m->db = db;
    if (config)
      m->config = *config;
    else
      vacuum_config_init(&m->config);
    // Zero would make the pause in pass fire after each row.
    if (m->config.batch_size == 0) m->config.batch_size = 1000;
    m->stats.state = QZ_VACUUM_IDLE;
    return m;
  });
}

QZ_API int vacuum_run(QZ_VacuumManager* mgr) {
  return qz::guarded(-1, [&] {
    if (!mgr || !mgr->db) return -1;
    return pass(mgr);
  });
}

QZ_API int vacuum_start_auto(QZ_VacuumManager* mgr) {
  return qz::guarded(-1, [&] {
    if (!mgr || !mgr->db) return -1;
    auto r = mgr->worker.start(qz::PeriodicThread::seconds(mgr->config.interval_sec),
                               [mgr] { qz::guarded(0, [&] { return pass(mgr); }); });
    return r == qz::PeriodicThread::Started::failed ? -1 : 0;
  });
}

QZ_API int vacuum_stop_auto(QZ_VacuumManager* mgr) {
  if (!mgr) return -1;
  mgr->worker.stop();
  return 0;
}

QZ_API void vacuum_destroy(QZ_VacuumManager* mgr) {
  if (!mgr) return;
  // The worker's job holds this raw pointer, so it is stopped before the delete.
  mgr->worker.stop();
  delete mgr;
}

QZ_API double vacuum_get_fragmentation(const QZ_VacuumManager* mgr) {
  if (!mgr || !mgr->db) return 0.0;
  double ratio = 0.0;
  // Measured from the database now, not taken from the last pass's statistics.
  deleted_now(mgr->db, &ratio);
  return ratio;
}

QZ_API int vacuum_get_stats(const QZ_VacuumManager* mgr, QZ_VacuumStats* stats) {
  if (!mgr || !stats) return -1;
  std::lock_guard<std::mutex> l(mgr->mutex);
  *stats = mgr->stats;
  return 0;
}

QZ_API QZ_VacuumState vacuum_get_state(const QZ_VacuumManager* mgr) {
  if (!mgr) return QZ_VACUUM_IDLE;
  std::lock_guard<std::mutex> l(mgr->mutex);
  return mgr->stats.state;
}

}  // extern "C"
