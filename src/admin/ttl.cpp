// TTL manager: expiry times by row number in 1024 buckets, and the cleanup that deletes expired
// rows from a database without holding the manager's lock while the database works.
#include "admin/ttl.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "core/capi.hpp"
#include "core/periodic.hpp"
#include "core/thread_safety.hpp"
#include "storage/database_face.hpp"

namespace {

// The row number modulo 1024 picks the bucket, so rows 5 and 1029 share bucket 5 and are told
// apart by the stored row.
constexpr size_t kTtlBuckets = 1024;

struct TtlEntry {
  uint64_t row;
  uint64_t expire_at;
};

}  // namespace

struct QZ_TTLManager {
  QZ_TTLConfig config{};
  mutable qz::Mutex mutex;
  // Each bucket holds its newest entry last; scans walk it from the back (newest first).
  std::vector<TtlEntry> buckets[kTtlBuckets] QZ_GUARDED_BY(mutex);
  // Equals the sum of all bucket sizes, so whatever adds or removes an entry must adjust it under
  // the same lock.
  uint64_t entry_count QZ_GUARDED_BY(mutex) = 0;
  uint64_t total_expired QZ_GUARDED_BY(mutex) = 0;
  uint64_t last_cleanup_time QZ_GUARDED_BY(mutex) = 0;
  // Where the next cleanup's scan starts: just after this row in this bucket.
  bool has_cursor QZ_GUARDED_BY(mutex) = false;
  size_t cursor_bucket QZ_GUARDED_BY(mutex) = 0;
  uint64_t cursor_row QZ_GUARDED_BY(mutex) = 0;
  qz::PeriodicThread worker;
};

namespace {

// The caller must hold the mutex, and the reference must not be used after it is released.
std::vector<TtlEntry>& ttl_bucket_of(QZ_TTLManager* m, uint64_t row) {
  return m->buckets[row % kTtlBuckets];
}
const std::vector<TtlEntry>& ttl_bucket_of(const QZ_TTLManager* m, uint64_t row) {
  return m->buckets[row % kTtlBuckets];
}

// The result points into a bucket, so it is valid only while the caller keeps holding the mutex.
const TtlEntry* find(const QZ_TTLManager* m, uint64_t row) {
  for (const TtlEntry& e : ttl_bucket_of(m, row))
    if (e.row == row) return &e;
  return nullptr;
}

// True when the row had an entry.
bool erase(QZ_TTLManager* m, uint64_t row) QZ_REQUIRES(m->mutex) {
  std::vector<TtlEntry>& b = ttl_bucket_of(m, row);
  for (auto it = b.begin(); it != b.end(); ++it)
    if (it->row == row) {
      // Erasing in place keeps the order of the other entries, which the scan from newest to
      // oldest depends on. Swapping in the last entry would break it.
      b.erase(it);
      --m->entry_count;
      return true;
    }
  return false;
}

int remove_entry(QZ_TTLManager* m, uint64_t row) {
  qz::MutexLock l(m->mutex);
  return erase(m, row) ? 0 : -1;
}

int set_absolute(QZ_TTLManager* m, uint64_t row, uint64_t expire_at) {
  // Zero means "no expiry", so it removes the entry and is never stored; readers can then use 0
  // for "none". The branch comes before the lock because remove_entry takes the mutex itself.
  // Removing a row that has no entry returns -1.
  if (expire_at == 0) return remove_entry(m, row);
  qz::MutexLock l(m->mutex);
  for (TtlEntry& e : ttl_bucket_of(m, row))
    if (e.row == row) {
      // An existing entry is updated in place, keeping its position and leaving the count
      // unchanged.
      e.expire_at = expire_at;
      return 0;
    }
  ttl_bucket_of(m, row).push_back({row, expire_at});
  ++m->entry_count;
  return 0;
}

int set_relative(QZ_TTLManager* m, uint64_t row, uint64_t ttl) {
  if (ttl == 0) return remove_entry(m, row);
  const uint64_t now = qz::wall_seconds_now();
  // The comparison is arranged so that it cannot overflow. A ttl too large to add to the present
  // time is capped at UINT64_MAX instead of wrapping to a moment in the past.
  const uint64_t at = ttl > UINT64_MAX - now ? UINT64_MAX : now + ttl;
  return set_absolute(m, row, at);
}

// Up to `max` expired rows, in scan order from just after the cursor round to it.
std::vector<uint64_t> collect(QZ_TTLManager* m, uint64_t now, uint64_t max) QZ_REQUIRES(m->mutex) {
  std::vector<uint64_t> out;
  // Reserving the smaller of the two bounds keeps a very large configured maximum from asking for
  // memory the entries could never fill.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(max, m->entry_count)));
  size_t first = 0, start_pos = 0;  // position k in a bucket is entry size-1-k
  // Starting after the last collected row keeps rows that cannot be deleted from filling every
  // batch. If the maximum is 1000 and 1000 such rows come first, the next cleanup begins behind
  // them. When the cursor's row is gone, start_pos stays 0 and its bucket is scanned from the
  // newest entry.
  if (m->has_cursor) {
    first = m->cursor_bucket;
    const std::vector<TtlEntry>& b = m->buckets[first];
    // In a bucket of 3 entries, position 0 is index 2. If the cursor's row is at index 1, that is
    // position 1 and the scan resumes at position 2, the oldest entry.
    for (size_t k = 0; k < b.size(); ++k)
      if (b[b.size() - 1 - k].row == m->cursor_row) {
        start_pos = k + 1;
        break;
      }
  }
  size_t last_bucket = 0;
  auto scan = [&](size_t bi, size_t from, size_t to) {
    const std::vector<TtlEntry>& b = m->buckets[bi];
    to = std::min(to, b.size());
    for (size_t k = from; k < to && out.size() < max; ++k) {
      const TtlEntry& e = b[b.size() - 1 - k];
      if (now >= e.expire_at) {
        out.push_back(e.row);
        last_bucket = bi;
      }
    }
  };
  scan(first, start_pos, SIZE_MAX);
  // The modulo wraps round the table: from bucket 1023, step 1 goes to bucket 0. Starting at 1
  // leaves out the first bucket, whose remaining part comes last.
  for (size_t i = 1; i < kTtlBuckets && out.size() < max; ++i)
    scan((first + i) % kTtlBuckets, 0, SIZE_MAX);
  // This completes the circle with the positions skipped at the start, including the cursor's own
  // row, so every entry is looked at once if the maximum is not reached.
  if (out.size() < max) scan(first, 0, start_pos);
  // When nothing has expired, the old cursor stays as it was.
  if (!out.empty()) {
    m->has_cursor = true;
    m->cursor_bucket = last_bucket;
    m->cursor_row = out.back();
  }
  return out;
}

// Whether the database holds the row as deleted (only a row store can say).
bool already_deleted(const QZ_Database* db, uint64_t row) {
  bool deleted = false;
  qz::db::read_rows(db, [&](const qz::db::Rows& rows) {
    const QZ_SoAStorage* s = rows.store;
    // The bound is tested before the flag is read, and a database without a row store reports
    // false.
    deleted = s && row < s->count && s->deleted[row];
  });
  return deleted;
}

// The mutex is held to collect and again for each bookkeeping step, but not during database calls,
// so other callers can use the manager while rows are deleted.
int cleanup(QZ_TTLManager* m, QZ_Database* db) {
  uint64_t now;
  std::vector<uint64_t> rows;
  {
    qz::MutexLock l(m->mutex);
    now = qz::wall_seconds_now();
    rows = collect(m, now, m->config.max_expired_per_cleanup);
  }
  for (uint64_t row : rows) {
    // Where size_t is narrower than 64 bits, the range test stops a large row number from being
    // cut down to a different, valid index.
    const bool deleted =
        row <= SIZE_MAX && db_delete_vector_by_index(db, static_cast<size_t>(row)) == 0;
    // A row deleted earlier by someone else makes the delete fail, yet its entry is of no more
    // use. Asking the database tells this case from a real failure, whose entry must stay.
    const bool gone = !deleted && already_deleted(db, row);
    if (!deleted && !gone) continue;  // kept: the next cleanup tries again
    qz::MutexLock l(m->mutex);
    // The entry is dropped in both cases, but only a row deleted by this cleanup adds to the
    // total.
    if (erase(m, row) && deleted) ++m->total_expired;
  }
  {
    qz::MutexLock l(m->mutex);
    m->last_cleanup_time = now;
  }
  // The size is capped before the cast so that a huge batch cannot turn into a negative number,
  // which callers would take for an error.
  return static_cast<int>(std::min<size_t>(rows.size(), INT_MAX));
}

}  // namespace

extern "C" {

QZ_API void ttl_config_init(QZ_TTLConfig* config) {
  if (!config) return;
  config->default_ttl_seconds = 0;
  config->cleanup_interval_seconds = 60;
  config->lazy_expiration = 1;
  config->max_expired_per_cleanup = 1000;
}

QZ_API QZ_TTLManager* ttl_create(const QZ_TTLConfig* config) {
  return qz::guarded<QZ_TTLManager*>(nullptr, [&]() -> QZ_TTLManager* {
    auto* m = new (std::nothrow) QZ_TTLManager;
    if (!m) return nullptr;
    if (config)
      m->config = *config;
    else
      ttl_config_init(&m->config);
    return m;
  });
}

QZ_API void ttl_destroy(QZ_TTLManager* mgr) {
  if (!mgr) return;
  // The background job uses the manager through a raw pointer, so the worker is stopped before the
  // memory goes away.
  mgr->worker.stop();
  delete mgr;
}

QZ_API int ttl_set(QZ_TTLManager* mgr, uint64_t vector_index, uint64_t ttl_seconds) {
  return qz::guarded(-1, [&] {
    if (!mgr) return -1;
    return set_relative(mgr, vector_index, ttl_seconds);
  });
}

QZ_API int ttl_set_absolute(QZ_TTLManager* mgr, uint64_t vector_index, uint64_t expire_at_unix) {
  return qz::guarded(-1, [&] {
    if (!mgr) return -1;
    return set_absolute(mgr, vector_index, expire_at_unix);
  });
}

QZ_API int ttl_remove(QZ_TTLManager* mgr, uint64_t vector_index) {
  if (!mgr) return -1;
  return remove_entry(mgr, vector_index);
}

QZ_API int ttl_get(const QZ_TTLManager* mgr, uint64_t vector_index, uint64_t* expire_at) {
  if (!mgr || !expire_at) return -1;
  qz::MutexLock l(mgr->mutex);
  // An expiry of 0 reports that the row has no entry; the call itself still succeeds.
  const TtlEntry* e = find(mgr, vector_index);
  *expire_at = e ? e->expire_at : 0;
  return 0;
}

QZ_API int ttl_is_expired(const QZ_TTLManager* mgr, uint64_t vector_index) {
  if (!mgr) return -1;
  qz::MutexLock l(mgr->mutex);
  const TtlEntry* e = find(mgr, vector_index);
  // A row counts as expired from the very second it names, the same test the cleanup uses. With
  // expiry 100 it is live at 99 and expired at 100.
  return e && qz::wall_seconds_now() >= e->expire_at ? 1 : 0;
}

QZ_API int ttl_get_remaining(const QZ_TTLManager* mgr, uint64_t vector_index,
                             uint64_t* remaining_seconds) {
  if (!mgr || !remaining_seconds) return -1;
  qz::MutexLock l(mgr->mutex);
  const TtlEntry* e = find(mgr, vector_index);
  // Zero is reported both for a row without an entry and for one already expired; ttl_is_expired
  // tells them apart.
  const uint64_t now = qz::wall_seconds_now();
  *remaining_seconds = e && e->expire_at > now ? e->expire_at - now : 0;
  return 0;
}

QZ_API int ttl_set_bulk(QZ_TTLManager* mgr, const uint64_t* indices, size_t count,
                        uint64_t ttl_seconds) {
  return qz::guarded(-1, [&] {
    if (!mgr || !indices || count == 0) return -1;
    int ok = 0;
    // Each row is locked and set on its own, so other callers may get in between. With a ttl of 0
    // the entries are removed, and rows that had none are not counted.
    for (size_t i = 0; i < count; ++i)
      if (set_relative(mgr, indices[i], ttl_seconds) == 0 && ok < INT_MAX) ++ok;
    return ok;
  });
}

QZ_API int ttl_get_expiring_before(const QZ_TTLManager* mgr, uint64_t before_unix,
                                   uint64_t* indices, size_t max_indices) {
  if (!mgr || !indices || max_indices == 0) return -1;
  // The count is returned as an int, so the limit is capped to fit.
  const size_t max = std::min<size_t>(max_indices, INT_MAX);
  qz::MutexLock l(mgr->mutex);
  size_t n = 0;
  for (size_t b = 0; b < kTtlBuckets && n < max; ++b) {
    const std::vector<TtlEntry>& v = mgr->buckets[b];
    // The comparison is strict: an entry expiring at 100 is not listed for a limit of 100. Results
    // come in bucket order, not sorted by time.
    for (auto it = v.rbegin(); it != v.rend() && n < max; ++it)
      if (it->expire_at < before_unix) indices[n++] = it->row;
  }
  return static_cast<int>(n);
}

QZ_API int ttl_cleanup_expired(QZ_TTLManager* mgr, QZ_Database* db) {
  return qz::guarded(-1, [&] {
    if (!mgr || !db) return -1;
    return cleanup(mgr, db);
  });
}

QZ_API int ttl_start_background_cleanup(QZ_TTLManager* mgr, QZ_Database* db) {
  return qz::guarded(-1, [&] {
    if (!mgr || !db) return -1;
    const auto every = qz::PeriodicThread::seconds(mgr->config.cleanup_interval_seconds);
    // The job keeps raw pointers to both objects, so the database must stay alive until the
    // background cleanup has been stopped.
    auto r =
        mgr->worker.start(every, [mgr, db] { qz::guarded(0, [&] { return cleanup(mgr, db); }); });
    return r == qz::PeriodicThread::Started::started ? 0 : -1;
  });
}

QZ_API void ttl_stop_background_cleanup(QZ_TTLManager* mgr) {
  if (mgr) mgr->worker.stop();
}

QZ_API int ttl_is_background_cleanup_running(const QZ_TTLManager* mgr) {
  if (!mgr) return -1;
  return mgr->worker.running() ? 1 : 0;
}

QZ_API int ttl_get_stats(const QZ_TTLManager* mgr, QZ_TTLStats* stats) {
  if (!mgr || !stats) return -1;
  qz::MutexLock l(mgr->mutex);
  // Zero can mark "none found yet" because no entry stores it. The minimum includes expired
  // entries not yet cleaned up, so the reported time may lie in the past, and finding it visits
  // every entry under the lock.
  uint64_t next = 0;
  for (const auto& b : mgr->buckets)
    for (const TtlEntry& e : b)
      if (next == 0 || e.expire_at < next) next = e.expire_at;
  stats->total_vectors_with_ttl = mgr->entry_count;
  stats->total_expired = mgr->total_expired;
  stats->next_expiration_time = next;
  stats->last_cleanup_time = mgr->last_cleanup_time;
  return 0;
}

}  // extern "C"
