// Resource limits and the memory estimate, latency histograms, insert and query rates, recall
// figures, detailed statistics, health, and the accessors other modules read a database through.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "core/capi.hpp"
#include "storage/database.hpp"
#include "storage/wal.hpp"

using qz::db::ReadGuard;

namespace qz::db {

namespace {

// Estimates store memory from its shape: every stored row costs 4 bytes per dimension plus 76,
// every reserved row 12 more. With dimension 128, count 1000, capacity 1024 and fixed 712 that is
// 588000 + 12288 + 712 = 601000. The pointer is not checked, so callers test it first.
size_t store_bytes(const QZ_SoAStorage* s, size_t fixed) noexcept {
  return (s->dimension * 4 + 76) * s->count + s->capacity * 12 + fixed;
}

// Size of the file at `path`, 0 when it cannot be measured or is empty.
size_t file_size(const std::string& path) noexcept {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || st.st_size <= 0) return 0;
  return static_cast<size_t>(st.st_size);
}

// Bucket i gets the upper bound 10^(i+1): 10, 100, 1000 and so on. bucket_of walks the same series
// on its own, so the two must change together. The vectors allocate and may throw, which both
// callers catch.
void init_histogram(Histogram& h) {
  h.buckets.assign(kHistogramBuckets, 0);
  h.bounds.resize(kHistogramBuckets);
  double b = 1.0;
  for (size_t i = 0; i < kHistogramBuckets; ++i) {
    b *= 10.0;
    h.bounds[i] = b;
  }
  h.total_samples = 0;
  h.sum_latency_us = 0;
}

// Copies a histogram into a caller-owned record; a failed copy leaves its sample figures at 0.
void copy_histogram(const Histogram& h, QZ_LatencyHistogram* out) noexcept {
  if (h.buckets.empty()) return;
  const size_t n = h.buckets.size();
  out->buckets = static_cast<uint64_t*>(std::malloc(n * sizeof(uint64_t)));
  out->bucket_boundaries = static_cast<double*>(std::malloc(n * sizeof(double)));
  // If just one allocation succeeded, its pointer stays in the record for db_free_detailed_stats
  // to release, while bucket_count keeps its earlier value.
  if (!out->buckets || !out->bucket_boundaries) return;
  std::memcpy(out->buckets, h.buckets.data(), n * sizeof(uint64_t));
  std::memcpy(out->bucket_boundaries, h.bounds.data(), n * sizeof(double));
  out->bucket_count = n;
  out->total_samples = h.total_samples;
  out->sum_latency_us = h.sum_latency_us;
}

void copy_histogram(const AtomicHistogram& h, QZ_LatencyHistogram* out) noexcept {
  // The acquire load pairs with the release increment in record_search, so the buckets read below
  // hold at least the samples counted here. Searches still running may add a few more.
  const uint64_t samples = h.total_samples.load(std::memory_order_acquire);
  if (samples == 0) return;
  Histogram snapshot;
  try {
    init_histogram(snapshot);
  } catch (...) {
    return;
  }
  for (size_t i = 0; i < kHistogramBuckets; ++i)
    snapshot.buckets[i] = h.buckets[i].load(std::memory_order_relaxed);
  snapshot.total_samples = samples;
  snapshot.sum_latency_us = h.sum_latency_us.load(std::memory_order_relaxed);
  copy_histogram(snapshot, out);
}

// The bucket of a sample: the first bound it does not exceed; above 10000000 the last.
size_t bucket_of(uint64_t latency_us) noexcept {
  // Bounds are inclusive: 10 falls in bucket 0 and 11 in bucket 1.
  if (latency_us > 10000000) return kHistogramBuckets - 1;
  double bound = 10.0;
  for (size_t i = 0; i < kHistogramBuckets; ++i, bound *= 10.0)
    if (static_cast<double>(latency_us) <= bound) return i;
  return kHistogramBuckets - 1;
}

// A search's sample and the query rate, with atomics only: searches run side by side under the
// read lock and must not queue on a mutex to be counted.
void record_search(QZ_Database* db, uint64_t latency_us) noexcept {
  AtomicHistogram& h = db->search_latency_hist;
  h.buckets[bucket_of(latency_us)].fetch_add(1, std::memory_order_relaxed);
  h.sum_latency_us.fetch_add(latency_us, std::memory_order_relaxed);
  // The total goes up last, with release order, so a reader that sees this sample in the total
  // also sees it in its bucket and in the sum.
  h.total_samples.fetch_add(1, std::memory_order_release);
  const uint64_t now = now_us();
  db->query_count_since_update.fetch_add(1, std::memory_order_relaxed);
  uint64_t last = db->last_qps_update_time_us.load(std::memory_order_relaxed);
  // The first search only opens the window. It is already counted, so it belongs to the rate
  // computed when that window closes.
  if (last == 0) {
    db->last_qps_update_time_us.compare_exchange_strong(last, now);
    return;
  }
  // Another thread may have moved the start past this thread's clock reading; clamping to 0 keeps
  // the unsigned difference from wrapping.
  const uint64_t e = now > last ? now - last : 0;
  // One search closes the window: the one that moves its start on.
  if (e > 999999 && db->last_qps_update_time_us.compare_exchange_strong(last, now)) {
    // Reading and clearing in one atomic step loses no search counted meanwhile. 500 searches over
    // 2000000 microseconds give 250 per second.
    const uint64_t n = db->query_count_since_update.exchange(0, std::memory_order_relaxed);
    db->current_qps.store(static_cast<double>(n) / (static_cast<double>(e) / 1e6));
  }
}

int health_from_ratio(double ratio) noexcept { return ratio > 0.5 ? -2 : ratio > 0.2 ? -1 : 0; }

}  // namespace

// Recomputes the estimate from current state and stores it as well as returning it. Callers here
// hold the database's read lock. It takes resource_mutex itself, so that mutex must be free on
// entry.
size_t update_memory_usage(const QZ_Database* db, uint64_t unapplied_log_bytes) noexcept {
  size_t total = db->soa_storage ? store_bytes(db->soa_storage, 712) : 664;
  // An index that can report its own size is asked for it; otherwise a fixed cost per vector
  // stands in.
  const size_t n = db->count.load();
  if (db->ops && db->ops->entry_bytes)
    total += db->index ? db->ops->entry_bytes(db->index) : 0;
  else if (db->ops)
    total += n * db->ops->estimate_bytes_per_vector;
  if (db->metadata_index) total += n * 100;
  // The attached log's size as its appends report it: no file is opened per insert.
  if (db->wal && !db->wal_path.empty()) {
    // Log bytes the caller declares unapplied are left out, stopping at 0: an end of 4096 with
    // 5000 unapplied adds nothing.
    const uint64_t end = qz::wal::end_offset(db->wal);
    total += static_cast<size_t>(end > unapplied_log_bytes ? end - unapplied_log_bytes : 0);
  }
  qz::MutexLock l(db->resource_mutex);
  db->current_memory_bytes = total;
  return total;
}

size_t Rows::deleted(double* ratio) const noexcept {
  *ratio = 0.0;
  const QZ_SoAStorage* s = store;
  // An empty store leaves the ratio at 0, which also avoids dividing by zero.
  if (!s || s->count == 0) return 0;
  size_t d = 0;
  // Scans one flag per row, so the cost grows with the store. 3 flagged rows out of 10 give a
  // ratio of 0.3.
  for (size_t i = 0; i < s->count; ++i) d += s->deleted[i] != 0;
  *ratio = static_cast<double>(d) / static_cast<double>(s->count);
  return d;
}

size_t deleted_rows(const QZ_Database* db, double* ratio) noexcept {
  Rows rows;
  rows.store = db->soa_storage;
  return rows.deleted(ratio);
}

}  // namespace qz::db

extern "C" {

QZ_API int db_set_resource_limits(QZ_Database* db, const QZ_ResourceLimits* limits) {
  return qz::guarded(-1, [&] {
    if (!db || !limits) return -1;
    ReadGuard g(db->rwlock);
    {
      // The inner scope releases resource_mutex before update_memory_usage locks it again. Limits
      // below current usage are accepted here; db_health_check reports the excess.
      qz::MutexLock l(db->resource_mutex);
      db->resource_limits = *limits;
    }
    qz::db::update_memory_usage(db);
    return 0;
  });
}

QZ_API void db_get_resource_limits(const QZ_Database* db, QZ_ResourceLimits* limits) {
  if (!db || !limits) return;
  qz::MutexLock l(db->resource_mutex);
  *limits = db->resource_limits;
}

QZ_API size_t db_get_memory_usage(const QZ_Database* db) {
  if (!db) return 0;
  ReadGuard g(db->rwlock);
  // Computed afresh on each call rather than read from the stored figure.
  return qz::db::update_memory_usage(db);
}

QZ_API size_t db_get_concurrent_operations(const QZ_Database* db) {
  if (!db) return 0;
  qz::MutexLock l(db->resource_mutex);
  return db->current_concurrent_ops;
}

QZ_API void db_record_latency(QZ_Database* db, uint64_t latency_us, int is_insert) {
  qz::guarded_void([&] {
    if (!db) return;
    if (!is_insert) {
      qz::db::record_search(db, latency_us);
      return;
    }
    qz::MutexLock l(db->observability_mutex);
    qz::db::Histogram& h = db->insert_latency_hist;
    // The insert histogram is allocated on the first insert sample. If that fails, the rate
    // figures below are still updated and the next insert tries again.
    if (h.buckets.empty()) {
      try {
        qz::db::init_histogram(h);
      } catch (...) {
        // Allocation may have failed after the buckets were sized but before the bounds were, so
        // the reset keeps a half-built histogram from looking ready.
        h = qz::db::Histogram{};  // stays unallocated; this sample is not entered
      }
    }
    if (!h.buckets.empty()) {
      ++h.total_samples;
      h.sum_latency_us += latency_us;
      ++h.buckets[qz::db::bucket_of(latency_us)];
    }
    const uint64_t now = qz::db::now_us();
    ++db->insert_count_since_update;
    if (db->first_insert_time_us == 0) db->first_insert_time_us = now;
    if (db->last_ips_update_time_us == 0) {
      db->last_ips_update_time_us = now;
      // With no earlier timestamp to measure from, the window is taken as 100 microseconds, so a
      // single insert reads as 10000 per second.
      db->current_ips = static_cast<double>(db->insert_count_since_update) / 1e-4;
    } else {
      uint64_t e = now - db->last_ips_update_time_us;
      // The 100 microsecond floor avoids division by zero and tempers bursts: 5 inserts within 20
      // microseconds read as 50000 per second, not 250000.
      uint64_t span = e < 100 ? 100 : e;
      db->current_ips =
          static_cast<double>(db->insert_count_since_update) / (static_cast<double>(span) / 1e6);
      // After a full second the count restarts, while current_ips keeps the rate of the window
      // just closed.
      if (e > 999999) {
        db->insert_count_since_update = 0;
        db->last_ips_update_time_us = now;
      }
    }
  });
}

QZ_API void db_record_recall(QZ_Database* db, double recall) {
  // Written as a negated range test so that NaN, which fails every comparison, is rejected too.
  if (!db || !(recall >= 0.0 && recall <= 1.0)) return;
  qz::MutexLock l(db->observability_mutex);
  QZ_RecallMetrics& r = db->recall_metrics;
  const double t = static_cast<double>(r.total_queries);
  // Running mean without stored samples: two queries averaging 0.8 followed by 0.5 give (1.6 +
  // 0.5) / 3 = 0.7.
  r.avg_recall = (t * r.avg_recall + recall) / (t + 1.0);
  if (r.total_queries == 0) {
    r.min_recall = r.max_recall = recall;
  } else {
    if (recall < r.min_recall) r.min_recall = recall;
    if (recall > r.max_recall) r.max_recall = recall;
  }
  ++r.total_queries;
}

// Fills a caller-owned record whose histogram arrays are heap copies, to be released with
// db_free_detailed_stats. Locks are taken in the order rwlock, observability_mutex, then
// resource_mutex inside update_memory_usage.
QZ_API int db_get_detailed_stats(const QZ_Database* db, QZ_DetailedStats* out) {
  return qz::guarded(-1, [&] {
    if (!db || !out) return -1;
    // Clearing comes first because the histogram copies may return early and leave their fields
    // untouched. It also overwrites array pointers from an earlier call, so those must be freed
    // beforehand.
    std::memset(out, 0, sizeof(*out));
    ReadGuard g(db->rwlock);
    qz::MutexLock l(db->observability_mutex);
    out->basic_stats.total_inserts = db->total_inserts.load();
    out->basic_stats.total_queries = db->total_queries.load();
    out->basic_stats.total_range_queries = db->total_range_queries.load();
    out->basic_stats.total_wal_records = db->total_wal_records.load();
    qz::db::copy_histogram(db->insert_latency_hist, &out->insert_latency);
    qz::db::copy_histogram(db->search_latency_hist, &out->search_latency);

    const uint64_t now = qz::db::now_us();
    const uint64_t last_qps = db->last_qps_update_time_us.load();
    if (last_qps != 0) {
      const uint64_t since = db->query_count_since_update.load();
      uint64_t age = now > last_qps ? now - last_qps : 0;
      // A window younger than five seconds with searches in it gives a live rate: 30 searches at
      // an age of 2 seconds read as 15 per second. Otherwise the last closed window's rate is
      // reported.
      if (age <= 4999999 && since != 0)
        out->queries_per_second =
            static_cast<double>(since) / (static_cast<double>(age == 0 ? 1 : age) / 1e6);
      else
        out->queries_per_second = db->current_qps.load();
    }

    const uint64_t inserts = out->basic_stats.total_inserts;
    double ips = 0.0;
    // The preferred figure is the average since the first recorded insert: 1000 inserts over 4
    // seconds give 250. The later branches fall back to the open window, then the stored rate,
    // then the window's start time.
    if (inserts != 0 && db->first_insert_time_us != 0) {
      uint64_t e = now > db->first_insert_time_us ? now - db->first_insert_time_us : 0;
      ips = e > 0 ? static_cast<double>(inserts) / (static_cast<double>(e) / 1e6)
                  : static_cast<double>(inserts) / 1e-3;
      db->current_ips = ips;
    } else if (db->last_ips_update_time_us != 0 && db->insert_count_since_update != 0) {
      uint64_t e = now > db->last_ips_update_time_us ? now - db->last_ips_update_time_us : 0;
      ips = static_cast<double>(db->insert_count_since_update) /
            (static_cast<double>(e < 100 ? 100 : e) / 1e6);
      db->current_ips = ips;
    } else if (db->current_ips > 0.0) {
      ips = db->current_ips;
    } else if (inserts != 0 && db->last_ips_update_time_us != 0 &&
               now != db->last_ips_update_time_us) {
      uint64_t e = now > db->last_ips_update_time_us ? now - db->last_ips_update_time_us
                                                     : db->last_ips_update_time_us - now;
      ips = static_cast<double>(inserts) / (static_cast<double>(e) / 1e6);
      db->current_ips = ips;
      // Adopting the window start as the first insert time lets the next call use the average in
      // the first branch.
      db->first_insert_time_us = db->last_ips_update_time_us;
    }
    out->inserts_per_second = ips;
    out->last_qps_update_time = last_qps;

    out->memory.total_bytes = qz::db::update_memory_usage(db);
    const size_t n = db->count.load();
    // The parts need not add up to total_bytes: the fixed overhead here is 48 instead of 712, the
    // per-vector index cost is a separate figure, and the log is measured on disk.
    if (db->soa_storage) out->memory.soa_storage_bytes = qz::db::store_bytes(db->soa_storage, 48);
    if (db->ops && db->ops->entry_bytes)
      out->memory.index_bytes = db->index ? db->ops->entry_bytes(db->index) : 0;
    else if (db->ops)
      out->memory.index_bytes = n * db->ops->stats_bytes_per_vector;
    if (db->metadata_index) out->memory.metadata_index_bytes = n * 100;
    out->memory.wal_bytes = qz::db::file_size(db->wal_path);

    out->recall = db->recall_metrics;
    double ratio;
    out->deleted_vector_count = qz::db::deleted_rows(db, &ratio);
    out->deleted_ratio = ratio;
    out->health_status = qz::db::health_from_ratio(ratio);
    return 0;
  });
}

// Frees the arrays but not the record itself. Clearing the pointers makes a second call harmless;
// bucket_count is left as it was, so check the pointers before reading buckets.
QZ_API void db_free_detailed_stats(QZ_DetailedStats* stats) {
  if (!stats) return;
  for (QZ_LatencyHistogram* h : {&stats->insert_latency, &stats->search_latency}) {
    std::free(h->buckets);
    std::free(h->bucket_boundaries);
    h->buckets = nullptr;
    h->bucket_boundaries = nullptr;
  }
}

QZ_API int db_health_check(const QZ_Database* db) {
  return qz::guarded(-2, [&] {
    if (!db) return -2;
    ReadGuard g(db->rwlock);
    double ratio;
    qz::db::deleted_rows(db, &ratio);
    int health = qz::db::health_from_ratio(ratio);
    QZ_ResourceLimits lim;
    {
      // The limits are copied out so the mutex is free again when update_memory_usage needs it
      // below.
      qz::MutexLock l(db->resource_mutex);
      lim = db->resource_limits;
    }
    // A limit of 0 means unlimited, and usage exactly at the limit still passes.
    if (lim.max_memory_bytes != 0 && lim.max_memory_bytes < qz::db::update_memory_usage(db))
      health = -1;
    if (lim.max_vectors != 0 && lim.max_vectors < db->count.load()) health = -1;
    return health;
  });
}

QZ_API size_t database_count(const QZ_Database* db) { return db ? db->count.load() : 0; }

QZ_API size_t database_dimension(const QZ_Database* db) { return db ? db->dimension : 0; }

// Returns a pointer into the store, not a copy, and the read lock covers only this lookup.
// Deletion flags are not consulted, so a deleted row is returned like any other.
QZ_API const float* database_get_vector(const QZ_Database* db, size_t index) {
  if (!db) return nullptr;
  ReadGuard g(db->rwlock);
  const QZ_SoAStorage* s = db->soa_storage;
  if (!s || index >= db->count.load() || index >= s->count) return nullptr;
  // Rows lie back to back, so row 3 at dimension 128 starts at float 384.
  return s->data + index * s->dimension;
}

}  // extern "C"
