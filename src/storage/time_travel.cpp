// The time-travel log. Besides the log itself the manager keeps, per row, the sequence numbers
// of that row's records, so a query reads only the row's own records instead of the whole log,
// and a running size estimate, so a collection after every change costs nothing until it drops.
#include "storage/time_travel.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/clock.hpp"
#include "core/file_header.hpp"
#include "core/file_io.hpp"
#include "core/io.hpp"
#include "storage/lifecycle_common.hpp"

namespace {

// Logs each insert, update and delete of a row with the vectors before and after it, and answers
// what a row held at an earlier version or time. A change is appended to the log and to its row's
// list of sequence numbers, and collection takes records off the front of both. A query finds the
// row's first record newer than the version asked for and reads the old vector there, falling back
// to the row's latest state. Appending and collecting need the manager's lock held exclusively,
// queries share it, and version numbers must rise along the log because the searches are binary.
constexpr qz::FileHeader kTimeTravelHeader{qz::Magic("QZTT"), 1};
// The fixed part of a stored record, the least one takes in a file.
constexpr size_t kRecordHeaderBytes = 46;
// The size estimate's charge per record, besides its vectors.
constexpr uint64_t kRecordOverhead = 64;

struct Record {
  uint64_t version_id = 0;
  uint64_t timestamp = 0;
  int32_t type = 0;  // raw: a loaded file may carry any value, which no query acts on
  uint64_t index = 0;
  uint64_t dimension = 0;
  uint64_t vector_count = 0;
  // A set flag means the matching vector holds `dimension` floats; the file stores no separate
  // length, so both writing and reading rely on this.
  bool has_old = false, has_new = false;
  std::vector<float> old_data, new_data;

  // The dimension must match the one asked for, because the query copies that many floats out of
  // the stored vector. A record of another dimension is passed over.
  bool sets_new(size_t dim) const {
    return (type == TT_CHANGE_INSERT || type == TT_CHANGE_UPDATE) && has_new && dimension == dim;
  }
  bool restores_old(size_t dim) const {
    return (type == TT_CHANGE_UPDATE || type == TT_CHANGE_DELETE) && has_old && dimension == dim;
  }
  // An update of dimension 128 counts 64 + 2 * 512 = 1088 bytes, an insert of the same dimension
  // 64 + 512 = 576. The sums saturate instead of wrapping, so a huge record can never look small.
  uint64_t estimated_bytes() const {
    const uint64_t vector_bytes = qz::saturating_mul<uint64_t>(dimension, sizeof(float));
    return qz::saturating_add(
        kRecordOverhead, qz::saturating_mul<uint64_t>(vector_bytes, uint64_t{has_old} + has_new));
  }
};

// Sequence numbers (log position + sequence of the log's first record) of one row's records,
// oldest first; the first `head` are already dropped.
struct RowRecords {
  std::vector<uint64_t> seqs;
  size_t head = 0;
};

}  // namespace

// Three figures are derived from the log and must change with it: the row lists, the size estimate
// and the count of time descents. append_locked and drop_front_locked are the two places that add
// or remove records, and they keep all three in step.
struct QZ_TimeTravelManager {
  QZ_TimeTravelConfig config{};
  mutable std::shared_mutex lock;
  // Everything below is guarded by `lock`.
  std::deque<Record> log;  // versions rise strictly
  uint64_t first_seq = 0;  // sequence number of log.front()
  std::unordered_map<uint64_t, RowRecords> rows;
  uint64_t next_version = 1;  // 0: spent
  uint64_t current_vector_count = 0;
  uint64_t estimate = 0;  // saturating; recounted after a drop when saturated
  size_t descents = 0;    // neighbouring records whose time falls (the wall clock stepped back)

  // Sequence numbers stay fixed while log positions shift: after 901 drops first_seq is 901, and
  // sequence 950 is found at position 49. The record must still be in the log.
  const Record& at_seq(uint64_t seq) const { return log[static_cast<size_t>(seq - first_seq)]; }

  // Appends with the row index and running figures kept; throws with nothing changed.
  void append_locked(Record&& rec) {
    const uint64_t seq = first_seq + log.size();
    // The key is copied here, before the record is moved from. If a later step throws, a row list
    // created by this call is erased again, since a list without live records would break the rule
    // that each row present has at least one.
    auto [it, inserted] = rows.try_emplace(rec.index);
    try {
      it->second.seqs.push_back(seq);
      try {
        log.push_back(std::move(rec));
      } catch (...) {
        // The log did not take the record, so its number must leave the row list too, or at_seq
        // would later read past the end of the log.
        it->second.seqs.pop_back();
        throw;
      }
    } catch (...) {
      if (inserted) rows.erase(it);
      throw;
    }
    const Record& r = log.back();
    // Counts the new neighbouring pair only. While the total is zero, times never fall along the
    // log and version_at_time_locked may search it by halves.
    if (log.size() > 1 && log[log.size() - 2].timestamp > r.timestamp) ++descents;
    estimate = qz::saturating_add(estimate, r.estimated_bytes());
  }

  void drop_front_locked() {
    const Record& r = log.front();
    // The pair made by the front record and its successor disappears with the front, so a descent
    // counted for it is taken back. This has to be done before the pop.
    if (log.size() > 1 && r.timestamp > log[1].timestamp) --descents;
    auto it = rows.find(r.index);
    RowRecords& row = it->second;
    // The front of the log is the oldest record overall and so also its row's oldest live one,
    // which is why advancing head drops the right number. A row with nothing left loses its list.
    if (++row.head == row.seqs.size()) {
      rows.erase(it);
    } else if (row.head > 16 && row.head * 2 > row.seqs.size()) {
      // Dropped numbers are cut away only when they are more than half the list, so the moves stay
      // cheap on average. With 40 numbers, head 20 leaves the list alone and head 21 trims it to
      // 19.
      row.seqs.erase(row.seqs.begin(), row.seqs.begin() + static_cast<std::ptrdiff_t>(row.head));
      row.head = 0;
    }
    // A saturated estimate has lost the true sum, so nothing can be subtracted from it;
    // collect_locked counts it afresh after the drops.
    if (estimate != UINT64_MAX) estimate -= r.estimated_bytes();
    log.pop_front();
    // Must go up with every pop, as the numbers kept in the row lists are turned into positions by
    // subtracting it.
    ++first_seq;
  }

  bool over_limit_locked() const {
    const QZ_TimeTravelConfig& c = config;
    // Zero turns either limit off, and a log exactly at a limit is not over it.
    if (c.max_versions != 0 && log.size() > c.max_versions) return true;
    uint64_t limit;
    // A limit too large to count in bytes is one no estimate can pass.
    return c.max_storage_mb != 0 &&
           qz::checked_mul<uint64_t>(c.max_storage_mb, uint64_t{1} << 20, &limit) &&
           estimate > limit;
  }

  size_t collect_locked() {
    // The first test also keeps the subtraction below from wrapping. It wins over the limits: a
    // log no longer than gc_keep_count is left whole however many bytes it takes.
    if (log.size() <= config.gc_keep_count || !over_limit_locked()) return 0;
    // Goes all the way down to the keep count and not just under the limit, so collections are
    // rare. With the defaults, the 1001st record sets off a drop of 901 and leaves 100.
    const size_t drop = log.size() - static_cast<size_t>(config.gc_keep_count);
    // Noted before the drops, which leave a saturated estimate untouched.
    const bool recount = estimate == UINT64_MAX;
    for (size_t i = 0; i < drop; ++i) drop_front_locked();
    if (recount) {
      estimate = 0;
      for (const Record& r : log) estimate = qz::saturating_add(estimate, r.estimated_bytes());
    }
    return drop;
  }

  // The answer of a query at `version` for row `index`: the vector it held, or null.
  const float* find_locked(uint64_t version, uint64_t index, size_t dim) const {
    // Take a row inserted as A at version 1, updated to B at 4 and deleted at 6. Version 3 finds
    // the update as the first newer record and returns its old vector A; version 5 finds the
    // delete and returns B; version 6 has nothing newer, and the last loop meets the delete and
    // returns null. If version 1 is later collected, A can still be read from the update. The
    // pointer returned is into the log and is good only while the lock is held.
    auto it = rows.find(index);
    if (it == rows.end()) return nullptr;
    const std::vector<uint64_t>& seqs = it->second.seqs;
    const auto first = seqs.begin() + static_cast<std::ptrdiff_t>(it->second.head);
    // Undoing the records newer than `version`, newest first, leaves the state that the oldest
    // of them able to set one sets; when none can, the state after the whole log stands.
    auto newer = std::partition_point(first, seqs.end(),
                                      [&](uint64_t s) { return at_seq(s).version_id <= version; });
    for (auto s = newer; s != seqs.end(); ++s) {
      const Record& r = at_seq(*s);
      // The oldest deciding record after the version is an insert, so the row did not exist at
      // that version.
      if (r.type == TT_CHANGE_INSERT) return nullptr;
      if (r.restores_old(dim)) return r.old_data.data();
    }
    // The state after the whole log: the newest record that sets one.
    for (auto s = seqs.end(); s != first;) {
      const Record& r = at_seq(*--s);
      if (r.type == TT_CHANGE_DELETE) return nullptr;
      if (r.sets_new(dim)) return r.new_data.data();
    }
    return nullptr;
  }

  // The version of the last record whose time is not later than `timestamp`, or 0.
  uint64_t version_at_time_locked(uint64_t timestamp) const {
    if (descents == 0) {
      // upper_bound gives the first record later than the timestamp, so the one before it is the
      // answer, and among equal times the last one wins. When the first record is already later
      // there is no answer, and 0 says so.
      auto it = std::upper_bound(log.begin(), log.end(), timestamp,
                                 [](uint64_t t, const Record& r) { return t < r.timestamp; });
      return it == log.begin() ? 0 : std::prev(it)->version_id;
    }
    // With a time that falls somewhere the log is not sorted by time, so it is walked from the
    // newest record back.
    for (auto it = log.rbegin(); it != log.rend(); ++it)
      if (it->timestamp <= timestamp) return it->version_id;
    return 0;
  }
};

namespace {

uint64_t record_change(QZ_TimeTravelManager* mgr, int32_t type, size_t index,
                       const float* old_vector, const float* new_vector, size_t dimension) {
  size_t floats = 0;
  if (!mgr || dimension == 0 || !qz::lifecycle::float_count(1, dimension, &floats)) return 0;
  return qz::guarded<uint64_t>(0, [&]() -> uint64_t {
    // The vectors are copied before the lock is taken, so a large copy does not hold up queries or
    // other writers.
    Record rec;
    rec.type = type;
    rec.index = index;
    rec.dimension = dimension;
    if (old_vector) {
      rec.has_old = true;
      rec.old_data.assign(old_vector, old_vector + floats);
    }
    if (new_vector) {
      rec.has_new = true;
      rec.new_data.assign(new_vector, new_vector + floats);
    }
    std::unique_lock<std::shared_mutex> hold(mgr->lock);
    // The counter wraps to 0 after the highest version has been handed out. From then on changes
    // are refused, as reusing numbers would break the rising order.
    if (mgr->next_version == 0) return 0;
    uint64_t count = mgr->current_vector_count;
    if (type == TT_CHANGE_INSERT) count = qz::saturating_add<uint64_t>(count, 1);
    // A delete recorded while the count is zero leaves it at zero instead of wrapping.
    if (type == TT_CHANGE_DELETE && count > 0) --count;
    // Version and time are taken under the exclusive lock, so versions follow log order whichever
    // thread records first.
    rec.version_id = mgr->next_version;
    rec.timestamp = qz::wall_us();
    rec.vector_count = count;
    mgr->append_locked(std::move(rec));
    // The count and the version counter move only after the append has succeeded, so an exception
    // uses up no version and leaves the manager as it was.
    mgr->current_vector_count = count;
    const uint64_t version = mgr->next_version++;
    if (mgr->config.auto_gc) mgr->collect_locked();
    return version;
  });
}

const char* type_name(int32_t type) {
  switch (type) {
    case TT_CHANGE_INSERT:
      return "insert";
    case TT_CHANGE_UPDATE:
      return "update";
    case TT_CHANGE_DELETE:
      return "delete";
    default:
      return "unknown";
  }
}

bool read_tt_record(qz::Reader& r, Record& rec) {
  uint8_t has_old = 0, has_new = 0;
  if (!r.u64(rec.version_id) || !r.u64(rec.timestamp) || !r.i32(rec.type) || !r.u64(rec.index) ||
      !r.u64(rec.dimension) || !r.u64(rec.vector_count) || !r.u8(has_old) || !r.u8(has_new))
    return false;
  // Only 0 and 1 are accepted, as each flag decides whether a vector follows in the file.
  if (has_old > 1 || has_new > 1) return false;
  rec.has_old = has_old;
  rec.has_new = has_new;
  size_t floats = 0;
  if (!qz::lifecycle::float_count(1, rec.dimension, &floats)) return false;
  if (rec.has_old && !qz::lifecycle::read_floats(r, floats, rec.old_data)) return false;
  if (rec.has_new && !qz::lifecycle::read_floats(r, floats, rec.new_data)) return false;
  return true;
}

// The order and widths must match read_tt_record: the fixed fields take 8 + 8 + 4 + 8 + 8 + 8 + 1
// + 1 = 46 bytes, which is kRecordHeaderBytes.
void write_record(qz::Writer& w, const Record& rec) {
  w.u64(rec.version_id);
  w.u64(rec.timestamp);
  w.i32(rec.type);
  w.u64(rec.index);
  w.u64(rec.dimension);
  w.u64(rec.vector_count);
  w.u8(rec.has_old);
  w.u8(rec.has_new);
  if (rec.has_old) w.floats(rec.old_data.data(), rec.old_data.size());
  if (rec.has_new) w.floats(rec.new_data.data(), rec.new_data.size());
}

}  // namespace

QZ_API void tt_config_init(QZ_TimeTravelConfig* config) {
  if (!config) return;
  config->max_versions = 1000;
  config->max_storage_mb = 512;
  config->auto_gc = 1;
  config->gc_keep_count = 100;
}

QZ_API QZ_TimeTravelManager* tt_create(const QZ_TimeTravelConfig* config) {
  return qz::guarded<QZ_TimeTravelManager*>(nullptr, [&] {
    auto* mgr = new QZ_TimeTravelManager();
    if (config) {
      mgr->config = *config;
    } else {
      tt_config_init(&mgr->config);
    }
    return mgr;
  });
}

QZ_API void tt_destroy(QZ_TimeTravelManager* mgr) { delete mgr; }

QZ_API uint64_t tt_record_insert(QZ_TimeTravelManager* mgr, size_t index, const float* vector,
                                 size_t dimension) {
  if (!vector) return 0;
  return record_change(mgr, TT_CHANGE_INSERT, index, nullptr, vector, dimension);
}

QZ_API uint64_t tt_record_update(QZ_TimeTravelManager* mgr, size_t index, const float* old_vector,
                                 const float* new_vector, size_t dimension) {
  if (!old_vector || !new_vector) return 0;
  return record_change(mgr, TT_CHANGE_UPDATE, index, old_vector, new_vector, dimension);
}

QZ_API uint64_t tt_record_delete(QZ_TimeTravelManager* mgr, size_t index, const float* vector,
                                 size_t dimension) {
  if (!vector) return 0;
  return record_change(mgr, TT_CHANGE_DELETE, index, vector, nullptr, dimension);
}

QZ_API int tt_query_at_version(QZ_TimeTravelManager* mgr, uint64_t version_id, size_t index,
                               float* output, size_t dimension) {
  if (!mgr || !output || dimension == 0) return -1;
  return qz::guarded(-1, [&] {
    std::shared_lock<std::shared_mutex> hold(mgr->lock);
    // An empty log is an error here, while a row with no vector at that version gives 0 and a
    // copied vector gives 1. Version 0 is refused because it stands for "no version".
    if (version_id == 0 || mgr->log.empty()) return -1;
    const float* v = mgr->find_locked(version_id, index, dimension);
    if (!v) return 0;
    // Done with the shared lock still held, since v points into a record that a collection could
    // drop.
    std::memcpy(output, v, dimension * sizeof(float));
    return 1;
  });
}

QZ_API int tt_query_at_timestamp(QZ_TimeTravelManager* mgr, uint64_t timestamp, size_t index,
                                 float* output, size_t dimension) {
  if (!mgr || !output || dimension == 0) return -1;
  uint64_t version = 0;
  {
    std::shared_lock<std::shared_mutex> hold(mgr->lock);
    version = mgr->version_at_time_locked(timestamp);
  }
  if (version == 0) return 0;
  // The lock is released first because tt_query_at_version takes it again, and a thread must not
  // lock a std::shared_mutex it already holds. Changes recorded in between do no harm: they have
  // higher versions and are undone by the query.
  return tt_query_at_version(mgr, version, index, output, dimension);
}

QZ_API uint64_t tt_count_at_version(QZ_TimeTravelManager* mgr, uint64_t version_id) {
  if (!mgr) return 0;
  std::shared_lock<std::shared_mutex> hold(mgr->lock);
  auto it = std::lower_bound(mgr->log.begin(), mgr->log.end(), version_id,
                             [](const Record& r, uint64_t v) { return r.version_id < v; });
  // Needs an exact match: a collected or never issued version gives 0, whereas a query at such a
  // version still looks for an answer.
  return it != mgr->log.end() && it->version_id == version_id ? it->vector_count : 0;
}

QZ_API uint64_t tt_current_version(QZ_TimeTravelManager* mgr) {
  if (!mgr) return 0;
  std::shared_lock<std::shared_mutex> hold(mgr->lock);
  // Reads the log and not the counter, so it gives 0 when a collection has emptied the log.
  return mgr->log.empty() ? 0 : mgr->log.back().version_id;
}

QZ_API int tt_list_versions(QZ_TimeTravelManager* mgr, QZ_VersionEntry* out, size_t max_count) {
  if (!mgr || !out || max_count == 0) return -1;
  std::shared_lock<std::shared_mutex> hold(mgr->lock);
  // Entries come oldest first, so a short array misses the newest ones. The INT_MAX bound keeps
  // the returned count inside an int.
  const size_t n = std::min({mgr->log.size(), max_count, size_t{INT_MAX}});
  for (size_t i = 0; i < n; ++i) {
    const Record& r = mgr->log[i];
    QZ_VersionEntry& e = out[i];
    e.version_id = r.version_id;
    e.timestamp = r.timestamp;
    e.vector_count = r.vector_count;
    // Clears the bytes behind the text as well; snprintf cuts a text that is too long and still
    // ends it with a NUL.
    std::memset(e.description, 0, sizeof e.description);
    std::snprintf(e.description, sizeof e.description, "%s at index %zu (dim=%zu)",
                  type_name(r.type), static_cast<size_t>(r.index),
                  static_cast<size_t>(r.dimension));
  }
  return static_cast<int>(n);
}

QZ_API int tt_gc(QZ_TimeTravelManager* mgr) {
  if (!mgr) return -1;
  std::unique_lock<std::shared_mutex> hold(mgr->lock);
  return static_cast<int>(std::min<size_t>(mgr->collect_locked(), INT_MAX));
}

QZ_API int tt_save(QZ_TimeTravelManager* mgr, const char* path) {
  if (!mgr || !path) return -1;
  return qz::guarded(-1, [&] {
    qz::AtomicFile file(path);
    if (!file.file()) return -1;
    {
      // One shared lock spans the settings, the counters and all records, so the file shows a
      // single moment. It is released before the commit, which then holds up no writer.
      std::shared_lock<std::shared_mutex> hold(mgr->lock);
      const QZ_TimeTravelConfig& c = mgr->config;
      qz::Writer w(file.file());
      kTimeTravelHeader.write(w);
      w.u64(c.max_versions);
      w.u64(c.max_storage_mb);
      w.i32(c.auto_gc);
      w.u64(c.gc_keep_count);
      w.u64(mgr->next_version);
      w.u64(mgr->current_vector_count);
      w.u64(mgr->log.size());
      for (const Record& r : mgr->log) write_record(w, r);
      if (!w.ok()) return -1;
    }
    return file.commit() ? 0 : -1;
  });
}

QZ_API QZ_TimeTravelManager* tt_load(const char* path) {
  if (!path) return nullptr;
  return qz::guarded<QZ_TimeTravelManager*>(nullptr, [&]() -> QZ_TimeTravelManager* {
    qz::FilePtr f(qz::open_stream(path, "rb"));
    if (!f) return nullptr;
    qz::Reader r(f.get());
    if (!kTimeTravelHeader.read(r)) return nullptr;
    auto mgr = std::make_unique<QZ_TimeTravelManager>();
    QZ_TimeTravelConfig& c = mgr->config;
    uint64_t stored_next = 0, n = 0;
    if (!r.u64(c.max_versions) || !r.u64(c.max_storage_mb) || !r.i32(c.auto_gc) ||
        !r.u64(c.gc_keep_count) || !r.u64(stored_next) || !r.u64(mgr->current_vector_count) ||
        !r.u64(n) || !r.count(n, kRecordHeaderBytes))
      return nullptr;
    for (uint64_t i = 0; i < n; ++i) {
      Record rec;
      if (!read_tt_record(r, rec)) return nullptr;
      // Rising versions are what the binary searches in the queries depend on, so a file that
      // breaks the order is refused.
      if (!mgr->log.empty() && rec.version_id <= mgr->log.back().version_id) return nullptr;
      // The row lists, the estimate and the descents are not in the file; appending record by
      // record builds them again. No collection runs here, so a log over its limits stays whole
      // until the next recorded change with auto_gc on or a tt_gc call.
      mgr->append_locked(std::move(rec));  // nothing else can see the manager yet
    }
    // The stored counter is needed even without records, as a collection may have dropped them
    // all. The test on n keeps back() off an empty log.
    mgr->next_version = qz::lifecycle::next_id_after_load(stored_next, n != 0,
                                                          n != 0 ? mgr->log.back().version_id : 0);
    return mgr.release();
  });
}
