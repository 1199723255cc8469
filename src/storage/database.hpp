// The database handle behind the opaque QZ_Database, for the database's own sources only
// (database_*.cpp and index_ops_*.cpp, and the internal headers database_*.hpp they share).
// Every other module goes through database_face.hpp.
//
// Lock order inside one database (take them only in this order, never the other way):
//   1. gate (exclusive: every writer and compaction; shared: the long readers)
//   2. rwlock (read or write)
//   3. save_mutex (one writer of "<file>.tmp" at a time), then wal_mutex; or
//      observability_mutex or resource_mutex (observability before resource)
//   4. the log handle's own mutex (taken alone by a writer syncing its record after the write
//      lock and the gate are released, or inside wal_mutex by whatever truncates, cuts or closes
//      the log)
// The gate keeps writers out of the read lock's queue while something holds the rows for long:
// rwlock prefers writers, so a writer queued there would hold up every search behind it. So a
// writer takes the gate before the write lock, and a long reader (a save, the JSON export, a
// backup, compaction's build) takes it shared (compaction exclusive) before the read lock: a
// writer then waits for it at the gate, while searches, which take only the read lock, go on.
// Whoever holds the gate finds no writer in rwlock's queue, so it waits there only for searches
// to finish. Nothing holding rwlock takes the gate. Compaction holds the gate throughout: it
// builds under the read lock beside searches, with every writer held at the gate, and takes the
// write lock only to swap in what it built.
// A single insert into an index that plans its inserts (IndexOps::prepare_insert) does the same
// on a small scale (GatedWriteGuard): its plan is made under the read lock with the gate held,
// and the write lock is taken only to log and apply it, or, where the index keeps its searches
// whole through the commit (IndexOps::commits_beside_searches), rwlock's hold beside searches,
// which keeps out every reader but the searches that hold rwlock as searchers (RwLock).
// An index's own locks come inside rwlock. Other modules hold the database's locks only inside
// the face's read_rows, read_rows_long and write_rows (and the C interface's calls, which take
// them themselves): their own locks come before both, and they take none of the database's while
// they are held. Writers write their log record under wal_mutex while they hold the write lock,
// so the log's order is the order in which changes were applied; the fsync runs after the lock
// and the gate are released, through the log's group sync, so concurrent writers share it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/periodic.hpp"
#include "core/thread_safety.hpp"
#include "multimodal/metadata_index.h"
#include "storage/database.h"
#include "storage/database_face.hpp"
#include "storage/database_hold.hpp"
#include "storage/index_ops.hpp"
#include "storage/soa_storage.h"
#include "storage/wal.h"
#include "storage/wal.hpp"

namespace qz::db {

// A read-write lock that prefers writers: once a writer waits, new readers queue behind it, so a
// steady search load cannot starve inserts. A reader that meets a writer spins for a few tens of
// microseconds (about a planned insert's commit) before it sleeps. Not recursive: a thread
// holding the read lock must not take it again.
//
// Besides, the searches of an index that keeps them whole beside a commit
// (IndexOps::commits_beside_searches) hold it as searchers (lock_search): only the write lock
// keeps them out, not the commit's hold (lock_beside_searches), which keeps out every other
// reader and writer. For the lock analysis a searcher holds the lock shared and a commit holds
// it exclusively: what a commit changes beside searches, the index keeps whole for them.
class QZ_CAPABILITY("mutex") RwLock {
 public:
  RwLock();
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;
  void lock_shared() noexcept QZ_ACQUIRE_SHARED() QZ_NO_THREAD_SAFETY_ANALYSIS;
  bool try_lock_shared() noexcept QZ_TRY_ACQUIRE_SHARED(true) QZ_NO_THREAD_SAFETY_ANALYSIS;
  void unlock_shared() noexcept QZ_RELEASE_SHARED() QZ_NO_THREAD_SAFETY_ANALYSIS;
  void lock() noexcept QZ_ACQUIRE() QZ_NO_THREAD_SAFETY_ANALYSIS;
  void unlock() noexcept QZ_RELEASE() QZ_NO_THREAD_SAFETY_ANALYSIS;
  void lock_search() noexcept QZ_ACQUIRE_SHARED() QZ_NO_THREAD_SAFETY_ANALYSIS;
  void unlock_search() noexcept QZ_RELEASE_SHARED() QZ_NO_THREAD_SAFETY_ANALYSIS;
  void lock_beside_searches() noexcept QZ_ACQUIRE() QZ_NO_THREAD_SAFETY_ANALYSIS;
  void unlock_beside_searches() noexcept QZ_RELEASE() QZ_NO_THREAD_SAFETY_ANALYSIS;
  // From lock_beside_searches' hold to lock()'s: the searchers wait too, and those inside
  // finish. Released by unlock().
  void hold_searches_off() noexcept;
  // Nothing at run time: tells the analysis the write lock is held where it cannot see it taken,
  // in the functions write_rows runs under it and on a handle no other thread can reach yet.
  void assume_held() const noexcept QZ_ASSERT_CAPABILITY(this) {}

 private:
  pthread_rwlock_t lock_;
  // The searchers' side: those inside, and whether the write lock keeps new ones out.
  std::atomic<uint64_t> searching_{0};
  std::atomic<uint32_t> closed_{0};
};

// The read lock of a search or a short read.
using ReadGuard = qz::SharedHold<RwLock>;

// A search's hold: as a searcher where the index keeps its searches whole beside a commit
// (`beside`, RwLock above), else the read lock.
class QZ_SCOPED_CAPABILITY SearchGuard {
 public:
  SearchGuard(RwLock& l, bool beside) noexcept QZ_ACQUIRE_SHARED(l) : l_(l), beside_(beside) {
    if (beside_)
      l_.lock_search();
    else
      l_.lock_shared();
  }
  ~SearchGuard() QZ_RELEASE() {
    if (beside_)
      l_.unlock_search();
    else
      l_.unlock_shared();
  }
  SearchGuard(const SearchGuard&) = delete;
  SearchGuard& operator=(const SearchGuard&) = delete;

 private:
  RwLock& l_;
  bool beside_;
};

// A writer's hold: the gate, then the write lock; released early, both together, before the
// fsync of a logged write.
class QZ_SCOPED_CAPABILITY WriteGuard {
 public:
  WriteGuard(RwLock& gate, RwLock& l) noexcept QZ_ACQUIRE(gate, l) : gate_(gate), l_(l) {
    gate_.lock();
    l_.lock();
  }
  ~WriteGuard() QZ_RELEASE() { release(); }
  void release() noexcept QZ_RELEASE() QZ_NO_THREAD_SAFETY_ANALYSIS {
    if (held_) {
      l_.unlock();
      gate_.unlock();
    }
    held_ = false;
  }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;

 private:
  RwLock& gate_;
  RwLock& l_;
  bool held_ = true;
};

// A writer that does the costly part of its change beside searches: the gate, then the read
// lock while it works the change out (no other writer can come between, searches go on), then
// upgrade() trades the read lock for the write lock to apply it. Released as WriteGuard is.
class QZ_SCOPED_CAPABILITY GatedWriteGuard {
 public:
  GatedWriteGuard(RwLock& gate, RwLock& l) noexcept QZ_ACQUIRE(gate) QZ_ACQUIRE_SHARED(l)
      : gate_(gate), l_(l) {
    gate_.lock();
    l_.lock_shared();
  }
  ~GatedWriteGuard() QZ_RELEASE() { release(); }
  // `l` is the lock given at construction. Nothing changes while neither is held: every writer
  // holds the gate.
  void upgrade([[maybe_unused]] RwLock& l) noexcept QZ_RELEASE_SHARED(l)
      QZ_ACQUIRE(l) QZ_NO_THREAD_SAFETY_ANALYSIS {
    l_.unlock_shared();
    l_.lock();
    writing_ = kWriting;
  }
  // upgrade() for a commit the index may keep whole for searches beside it: they go on, until
  // hold_searches_off() (the commit cannot keep them whole after all) makes it upgrade()'s hold.
  void upgrade_beside_searches([[maybe_unused]] RwLock& l) noexcept QZ_RELEASE_SHARED(l)
      QZ_ACQUIRE(l) QZ_NO_THREAD_SAFETY_ANALYSIS {
    l_.unlock_shared();
    l_.lock_beside_searches();
    writing_ = kBesideSearches;
  }
  void hold_searches_off() noexcept {
    if (writing_ != kBesideSearches) return;
    l_.hold_searches_off();
    writing_ = kWriting;
  }
  void release() noexcept QZ_RELEASE() QZ_NO_THREAD_SAFETY_ANALYSIS {
    if (held_) {
      if (writing_ == kWriting)
        l_.unlock();
      else if (writing_ == kBesideSearches)
        l_.unlock_beside_searches();
      else
        l_.unlock_shared();
      gate_.unlock();
    }
    held_ = false;
  }
  GatedWriteGuard(const GatedWriteGuard&) = delete;
  GatedWriteGuard& operator=(const GatedWriteGuard&) = delete;

 private:
  static constexpr int kReading = 0, kWriting = 1, kBesideSearches = 2;
  RwLock& gate_;
  RwLock& l_;
  bool held_ = true;
  int writing_ = kReading;
};

// A long reader's hold: the gate shared, then the read lock, so writers wait for it at the gate.
class QZ_SCOPED_CAPABILITY LongReadGuard {
 public:
  LongReadGuard(RwLock& gate, RwLock& l) noexcept QZ_ACQUIRE_SHARED(gate, l) : gate_(gate), l_(l) {
    gate_.lock_shared();
    l_.lock_shared();
  }
  ~LongReadGuard() QZ_RELEASE() {
    l_.unlock_shared();
    gate_.unlock_shared();
  }
  LongReadGuard(const LongReadGuard&) = delete;
  LongReadGuard& operator=(const LongReadGuard&) = delete;

 private:
  RwLock& gate_;
  RwLock& l_;
};

// A histogram in the handle: empty (no buckets) until its first sample.
struct Histogram {
  std::vector<uint64_t> buckets;
  std::vector<double> bounds;
  uint64_t total_samples = 0;
  uint64_t sum_latency_us = 0;
};

// Row numbers as a reload of the database's own file followed by the replay of its log gives
// them. A KD-tree file reloads its rows in pre-order, so after the own file is written the rows in
// memory and the rows a reopen would build no longer share numbers; the delete and update records
// appended from then on carry the reloaded number. Identity until a renumbering save.
struct RowMap {
  bool identity = true;
  std::vector<size_t> file_row;  // rows below mem_base: the reloaded number (SIZE_MAX: not saved)
  size_t mem_base = 0;           // the first row number given after the save ...
  size_t file_base = 0;          // ... and the number a reload gives that row

  size_t operator()(size_t row) const noexcept {
    if (identity) return row;
    if (row < mem_base) return file_row[row];
    return file_base + (row - mem_base);
  }
};

inline constexpr size_t kHistogramBuckets = 8;

// The search histogram: every search records into it, so it takes no lock. Reads by the stats
// are a snapshot of each counter (samples of searches still recording may show in one counter
// before another). Reported as empty until its first sample, like Histogram.
struct AtomicHistogram {
  std::atomic<uint64_t> buckets[kHistogramBuckets] = {};
  std::atomic<uint64_t> total_samples{0};
  std::atomic<uint64_t> sum_latency_us{0};
};
inline constexpr size_t kDefaultExactThreshold = 1000;

}  // namespace qz::db

struct QZ_Database {
  size_t dimension = 0;
  // Held as the caller's raw value: a handle without index may carry one outside QZ_IndexType.
  uint32_t index_type = QZ_INDEX_TYPE_KDTREE;
  // The type's operation table (null for a value outside QZ_IndexType: a handle without index).
  const qz::db::IndexOps* ops = nullptr;
  void* index = nullptr;  // the adapter's index object; null while absent
  std::string filepath;   // empty: no database file
  std::string wal_path;   // empty: no log path
  QZ_WAL* wal = nullptr;
  QZ_MMap* mmap = nullptr;  // the mapping of a memory-mapped database, kept until close
  // What keeps other handles off the own file while this one is open (an open by path only);
  // its file lock moves to a save's new file under save_mutex.
  qz::db::FileHold hold;
  int wal_replaying = 0;  // 1 while the log is replayed: writes then append nothing
  // Set when the own file could not be put in place after its log was emptied (a reopen rolls
  // the finished "<file>.tmp" forward), or when the log could not record a row number an index
  // used up: appends are then refused until a save succeeds.
  std::atomic<bool> log_blocked{false};
  mutable qz::Mutex save_mutex;  // see the lock order above
  // Written under the gate and the write lock, or under the gate shared with save_mutex.
  mutable qz::db::RowMap reload_map;

  // See the lock order above. Both prefer writers: a steady stream of long readers cannot
  // starve a writer at the gate either.
  mutable qz::db::RwLock gate;
  mutable qz::db::RwLock rwlock;
  qz::Mutex wal_mutex;

  // Guarded by rwlock for writes; atomic so the limit check and the accessors may read it.
  std::atomic<size_t> count{0};
  std::atomic<size_t> exact_search_threshold{qz::db::kDefaultExactThreshold};
  std::atomic<int> force_exact_search{0};
  std::atomic<int> cosine_normalized{0};
  QZ_SoAStorage* soa_storage = nullptr;  // owned; types with kUsesRowStore only
  QZ_MetadataIndex* metadata_index = nullptr;

  // Counters in the order of QZ_DBStats; searches raise theirs under the read lock.
  std::atomic<uint64_t> total_inserts{0};
  mutable std::atomic<uint64_t> total_queries{0};
  mutable std::atomic<uint64_t> total_range_queries{0};
  std::atomic<uint64_t> total_wal_records{0};

  // Background compaction (driven by the compaction module); never running after an open. Its
  // mutex is taken alone: the passes run outside it.
  qz::PeriodicThread compaction{qz::PeriodicThread::seconds(300)};
  std::atomic<size_t> wal_compaction_threshold{10485760};
  std::atomic<double> deleted_ratio_threshold{0.1};

  // Resource limits.
  mutable qz::Mutex resource_mutex;
  QZ_ResourceLimits resource_limits QZ_GUARDED_BY(resource_mutex){0, 0, 0};
  mutable size_t current_memory_bytes QZ_GUARDED_BY(resource_mutex) = 0;
  size_t current_concurrent_ops QZ_GUARDED_BY(resource_mutex) = 0;

  // Latency, rates and recall.
  mutable qz::Mutex observability_mutex;
  qz::db::Histogram insert_latency_hist QZ_GUARDED_BY(observability_mutex);
  // The search side is lock-free (every search records into it): see AtomicHistogram.
  qz::db::AtomicHistogram search_latency_hist;
  std::atomic<uint64_t> last_qps_update_time_us{0};
  mutable uint64_t last_ips_update_time_us QZ_GUARDED_BY(observability_mutex) = 0;
  mutable uint64_t first_insert_time_us QZ_GUARDED_BY(observability_mutex) = 0;
  std::atomic<uint64_t> query_count_since_update{0};
  uint64_t insert_count_since_update QZ_GUARDED_BY(observability_mutex) = 0;
  std::atomic<double> current_qps{0.0};
  mutable double current_ips QZ_GUARDED_BY(observability_mutex) = 0.0;
  QZ_RecallMetrics recall_metrics QZ_GUARDED_BY(observability_mutex){0, 0.0, 0.0, 0.0};

  bool has_flag(unsigned f) const noexcept { return ops && (ops->flags & f) != 0; }
};

namespace qz::db {

// A handle with every field at its value after open and, for types with a row store, an empty
// row store with room for `row_capacity` rows (0: the store's default); no index yet. Null for
// dimension 0 or out of memory. Types outside QZ_IndexType give a handle without ops; types whose
// module is absent give null.
QZ_Database* new_handle(size_t dimension, uint32_t type, size_t row_capacity = 0);
// db_open with the index type as the caller's raw value: without a path, a value outside
// QZ_IndexType gives a handle without an index; with a path it gives null.
QZ_Database* open_raw(const char* filepath, size_t dimension, uint32_t type) noexcept;
// Creates the handle's index with `config` (null: the type's defaults); -1 when it cannot be made.
int create_index(QZ_Database* db, const void* config);
// Releases everything the handle owns and the handle (stops compaction, closes the log, then
// releases the hold on the file).
void destroy_handle(QZ_Database* db) noexcept;
// The configuration opens: a new in-memory handle whose index is made from `config` (null: the
// type's defaults); with a path, open_file_database. Null with errno set (EINVAL for dimension 0
// without a path or a configuration the index refuses, ENOMEM), or open_file_database's.
// Throws std::bad_alloc.
QZ_Database* open_configured(const char* filepath, size_t dimension, QZ_IndexType type,
                             const void* config);

// Every failing open answers null with errno saying why (storage/database.h lists the codes):
// each failure sets it where it is found, and open_failure is the short form.
inline QZ_Database* open_failure(int code) noexcept {
  errno = code;
  return nullptr;
}
// qz::guarded for the opens: an exception gives null with errno ENOMEM (std::bad_alloc, the one
// the opens throw) or EIO (anything else), set after the unwinding has released what was made.
template <class F>
QZ_Database* open_guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  } catch (...) {
    errno = EIO;
  }
  return nullptr;
}
// The errno of a replay that failed the open.
int replay_errno(qz::wal::ReplayStatus status) noexcept;

// Opens a database on `filepath` (non-null), shared by db_open and the configuration variants.
// The handle first takes the hold on the file (database_hold.hpp): while another handle holds
// the same database under any spelling, the open gives null. Then an existing file is loaded
// (its index and settings come from the file; `config` only stands in for settings its section
// has no room for, LoadArgs::config) and its log opened and replayed; a missing file gives an
// empty database whose index is made with `config` (null: the type's defaults), after an
// existing log has been replayed into it. The log stays attached either way, so every
// acknowledged write of the first session survives a crash too. Dimension 0 takes the file's;
// with a missing file it gives null. Null with errno set on any failure, a log that cannot be
// opened included.
QZ_Database* open_file_database(const char* filepath, size_t dimension, QZ_IndexType type,
                                const void* config);

// Recomputes the memory estimate into current_memory_bytes and returns it; takes resource_mutex.
// `unapplied_log_bytes`: records already in the log whose changes are not applied yet (a batch
// written ahead of its rows), left out so each row is measured as its single insert would be.
size_t update_memory_usage(const QZ_Database* db, uint64_t unapplied_log_bytes = 0) noexcept
    QZ_REQUIRES_SHARED(db->rwlock) QZ_EXCLUDES(db->resource_mutex);
// Deleted rows of the row store and their ratio (0 without a store or rows).
size_t deleted_rows(const QZ_Database* db, double* ratio) noexcept QZ_REQUIRES_SHARED(db->rwlock);
// The rows as read_rows and write_rows hand them out.
Rows rows_of(const QZ_Database* db) noexcept QZ_REQUIRES_SHARED(db->rwlock);

}  // namespace qz::db
