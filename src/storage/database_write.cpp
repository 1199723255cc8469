// Inserts, upserts, training, deletes, vector and metadata updates.
//
// Every write passes the writer gate and takes the write lock (WriteGuard), checks that the index
// will take the change, appends its log record (without fsync) under wal_mutex, applies the
// change, and releases both; the fsync then runs through the log's group sync before the call
// returns, so concurrent writers share it. A single insert into an index that plans its inserts
// (IndexOps::prepare_insert) holds the read lock instead while the plan is made (GatedWriteGuard)
// and trades it for the write lock to log the row and insert it, which commits the plan; where
// the index keeps its searches whole through that commit (IndexOps::commits_beside_searches),
// for the hold that keeps out every reader but those searches. A
// change that the index refuses after its record was written cuts the record off again. A batch
// of inserts writes all its rows' records with one write and syncs once.
//
// A vector holding a NaN or an infinity is refused before anything else, unless it comes back
// from the library's own files (Floats::as_stored): the JSON export writes such a number as null,
// so the database would hold rows its export cannot carry.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/finite.hpp"
#include "multimodal/metadata_index.h"
#include "multimodal/metadata_index_rows.hpp"
#include "schema/vector.h"
#include "storage/database.hpp"
#include "storage/database_file.hpp"
#include "storage/database_rows.hpp"
#include "storage/sparse_vector.h"
#include "storage/wal.hpp"

using qz::db::Floats;
using qz::db::LogTicket;
using qz::db::sync_record;
using qz::db::WriteGuard;

namespace {

struct VectorDeleter {
  void operator()(QZ_Vector* v) const noexcept { vector_destroy(v); }
};
using VectorPtr = std::unique_ptr<QZ_Vector, VectorDeleter>;

struct ListDeleter {
  void operator()(QZ_Metadata* m) const noexcept { metadata_free(m); }
};
using ListPtr = std::unique_ptr<QZ_Metadata, ListDeleter>;

// Counts one insert in flight for its whole duration; refused at max_concurrent_operations.
class InFlight {
 public:
  explicit InFlight(QZ_Database* db) : db_(db) {
    qz::MutexLock l(db_->resource_mutex);
    size_t max = db_->resource_limits.max_concurrent_operations;
    if (max != 0 && db_->current_concurrent_ops >= max) return;
    ++db_->current_concurrent_ops;
    entered_ = true;
  }
  ~InFlight() {
    if (!entered_) return;
    qz::MutexLock l(db_->resource_mutex);
    if (db_->current_concurrent_ops > 0) --db_->current_concurrent_ops;
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  bool entered() const noexcept { return entered_; }

 private:
  QZ_Database* db_;
  bool entered_ = false;
};

// The vector-count and memory limits, checked with the gate held so that concurrent inserts
// cannot both pass on the same count.
bool limits_allow(const QZ_Database* db) QZ_REQUIRES(db->gate) QZ_REQUIRES_SHARED(db->rwlock)
    QZ_EXCLUDES(db->resource_mutex) {
  qz::MutexLock l(db->resource_mutex);
  const QZ_ResourceLimits& lim = db->resource_limits;
  if (lim.max_vectors != 0 && db->count.load() + 1 > lim.max_vectors) return false;
  if (lim.max_memory_bytes != 0) {
    size_t add = db->dimension * 4 + 76, total = 0;
    if (!qz::checked_add(db->current_memory_bytes, add, &total) || total > lim.max_memory_bytes)
      return false;
  }
  return true;
}

// Would the index take a dense insert now? Checked before anything is logged.
bool accepts_dense(const QZ_Database* db) QZ_REQUIRES_SHARED(db->rwlock) {
  const qz::db::IndexOps* ops = db->ops;
  if (!ops || !db->index || (ops->flags & qz::db::kSparse)) return false;
  if ((ops->flags & qz::db::kNeedsTraining) && (!ops->is_trained || !ops->is_trained(db->index)))
    return false;
  return true;
}

// Sparse inserts are never logged, so neither is anything else of a sparse database: a logged
// delete could never find its row on replay.
bool logging(const QZ_Database* db) {
  return db->wal && !db->wal_replaying && !db->has_flag(qz::db::kSparse);
}

// A change that would be logged is refused up front when its record cannot be appended, so
// nothing is applied that the log cannot carry.
bool log_refuses(const QZ_Database* db) {
  return logging(db) && (db->log_blocked.load() || qz::wal::refuses_appends(db->wal));
}

// Scales to unit length: the squares summed in index order in one float, then one float factor.
void normalize(float* v, size_t dim) noexcept {
  float norm2 = 0.0f;
  for (size_t i = 0; i < dim; ++i) norm2 += v[i] * v[i];
  if (norm2 > 0.0f) {
    float inv = 1.0f / std::sqrt(norm2);
    for (size_t i = 0; i < dim; ++i) v[i] *= inv;
  }
}

// The list that applying the pairs in array order with vector_set_metadata to an empty list
// gives (a repeated key keeps its first place and takes its last value, new keys go to the
// head), skipping pairs with a null key or value. It is built from the head on, so that the
// row's nodes and strings lie in memory in the order a scan reads them. The pairs applied are
// collected in `keys_out`/`values_out` for the log record. False when out of memory, with no
// list.
bool build_pairs(QZ_Metadata** list, const char** keys, const char** values, size_t n,
                 std::vector<const char*>* keys_out, std::vector<const char*>* values_out) {
  *list = nullptr;
  keys_out->reserve(n);
  values_out->reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (!keys[i] || !values[i]) continue;
    keys_out->push_back(keys[i]);
    values_out->push_back(values[i]);
  }
  const char** k = keys_out->data();
  const char** v = values_out->data();
  const size_t m = keys_out->size();
  QZ_Metadata** tail = list;
  // The head is the key that appeared first last: walk the pairs backwards, taking each key at
  // its first appearance with the value of its last.
  for (size_t i = m; i-- > 0;) {
    bool first = true;
    for (size_t j = 0; j < i && first; ++j) first = std::strcmp(k[j], k[i]) != 0;
    if (!first) continue;
    size_t last = i;
    for (size_t j = i + 1; j < m; ++j)
      if (std::strcmp(k[j], k[i]) == 0) last = j;
    QZ_Metadata* node = metadata_from_keys_values(&k[i], &v[last], 1);
    if (!node) {
      metadata_free(*list);
      *list = nullptr;
      return false;
    }
    *tail = node;
    tail = &node->next;
  }
  return true;
}

template <class Append>
bool log_record(QZ_Database* db, LogTicket& t, Append&& append) QZ_REQUIRES(db->gate, db->rwlock)
    QZ_EXCLUDES(db->wal_mutex) {
  if (db->log_blocked.load()) return false;
  qz::MutexLock l(db->wal_mutex);
  t.start = qz::wal::end_offset(db->wal);
  if (append(&t.end) != 0) return false;
  t.logged = true;
  db->total_wal_records.fetch_add(1);
  return true;
}

// Cuts the log back to `offset`, dropping the `records` records written from there on: the rows
// of a batch that were written but will not be applied.
void unlog_from(QZ_Database* db, uint64_t offset, size_t records) noexcept
    QZ_REQUIRES(db->gate, db->rwlock) QZ_EXCLUDES(db->wal_mutex) {
  if (records == 0) return;
  qz::MutexLock l(db->wal_mutex);
  qz::wal::cut_to(db->wal, offset);
  db->total_wal_records.fetch_sub(records);
}

// Drops the record of a change that the index refused after all, so a replay never meets it.
void unlog(QZ_Database* db, LogTicket& t) noexcept QZ_REQUIRES(db->gate, db->rwlock) {
  if (!t.logged) return;
  unlog_from(db, t.start, 1);
  t.logged = false;
}

// An index that took the row into the row store and then refused it (an HNSW node that could
// not be linked) leaves the row there, flagged deleted, under the next number. The number stays
// used, and the log says so too: the insert's record stays and a delete of the row follows it,
// so a replay numbers every later row as this handle does.
void keep_refused_row(QZ_Database* db, size_t row, LogTicket& insert, bool counted = false)
    QZ_REQUIRES(db->gate, db->rwlock) {
  soa_storage_mark_deleted(db->soa_storage, row);
  if (!counted) db->count.fetch_add(1);
  if (!insert.logged) return;
  const size_t logged_row = db->reload_map(row);
  LogTicket del;
  if (log_record(db, del, [&](uint64_t* end) {
        return qz::wal::append_delete_nosync(db->wal, logged_row, end);
      }))
    return;
  // Without its delete the insert would come back live: drop it, and keep the log closed until a
  // save writes the rows as they are.
  unlog(db, insert);
  db->log_blocked.store(true);
}

// Indexes the pairs of a row the row store is about to take as row `row`, all or nothing, before
// the index takes it: false (nothing indexed) when out of memory, and the row is then refused.
bool index_row_pairs(QZ_Database* db, size_t row, const QZ_Metadata* list) noexcept {
  return !db->metadata_index || qz::meta::replace_row(db->metadata_index, row, nullptr, list);
}

// A row whose pairs index_row_pairs indexed under `row` and which the index then refused, or
// took under another number (`id`): its pairs move with it.
void settle_row_pairs(QZ_Database* db, size_t row, bool taken, size_t id) {
  if (!db->metadata_index || (taken && id == row)) return;
  metadata_index_remove_vector(db->metadata_index, row);
  if (taken)
    for (const QZ_Metadata* m = soa_storage_get_metadata(db->soa_storage, id); m; m = m->next)
      metadata_index_add(db->metadata_index, m->key, m->value, id);
}

// Indexes an inserted row's pairs under the number the vector was given, whatever the
// database's count says: from the row store, or from `kept` for indexes without one.
void index_metadata(QZ_Database* db, bool row_store, size_t id,
                    const std::vector<std::pair<std::string, std::string>>& kept)
    QZ_REQUIRES(db->gate, db->rwlock) {
  if (row_store) {
    for (const QZ_Metadata* m = soa_storage_get_metadata(db->soa_storage, id); m; m = m->next)
      metadata_index_add(db->metadata_index, m->key, m->value, id);
  } else {
    for (const auto& [k, val] : kept)
      metadata_index_add(db->metadata_index, k.c_str(), val.c_str(), id);
  }
}

// insert_one's answer when the count was not `only_at` with the gate held.
constexpr int kCountMoved = 1;

bool refused_floats(const float* data, size_t dimension, Floats floats) noexcept {
  return floats == Floats::checked && !qz::all_finite(data, dimension);
}

// A single insert's row as the index will take it: the vector (scaled in cosine mode) with its
// list, the pairs as the log records them, and for indexes without a row store, which take the
// list away with the vector, the pairs to index.
struct OneRow {
  VectorPtr v;
  std::vector<const char*> lk, lv;
  bool row_store = false;
  std::vector<std::pair<std::string, std::string>> kept;
};

// False when out of memory (or std::bad_alloc from the kept pairs), with nothing made.
bool make_row(const QZ_Database* db, const float* data, size_t dimension, const char** keys,
              const char** values, size_t pairs, OneRow& r) {
  r.v.reset(vector_create_from_data(dimension, data));
  if (!r.v) return false;
  if (db->cosine_normalized.load()) normalize(r.v->data, dimension);
  if (!build_pairs(&r.v->metadata, keys, values, pairs, &r.lk, &r.lv)) return false;
  r.row_store = db->has_flag(qz::db::kUsesRowStore);
  if (!r.row_store)
    for (const QZ_Metadata* m = r.v->metadata; m; m = m->next)
      r.kept.emplace_back(m->key, m->value);
  return true;
}

// The part of a single insert that changes the database, under the write lock: the log record,
// the row's pairs, then take(vector, &id) (the index's insert, answering as IndexOps::insert
// does), then the counts. -1 when refused, with nothing of the row left but what a refused
// insert leaves (keep_refused_row).
template <class Take>
int apply_row(QZ_Database* db, OneRow& r, LogTicket& ticket, size_t* out_id, Take&& take,
              bool beside_searches = false) QZ_REQUIRES(db->gate, db->rwlock) {
  const size_t dimension = db->dimension;
  // The log carries the floats as stored (scaled in cosine mode), so replay stores them as is.
  // Nothing below may throw before the insert is applied or its record cut off again.
  if (logging(db) && !log_record(db, ticket, [&](uint64_t* end) {
        return qz::wal::append_insert_nosync(db->wal, r.v->data, dimension, r.lk.data(),
                                             r.lv.data(), r.lk.size(), end);
      }))
    return -1;
  size_t id = 0;
  const bool row_store = r.row_store;
  const size_t rows_before = row_store ? db->soa_storage->count : 0;
  if (row_store && !index_row_pairs(db, rows_before, r.v->metadata)) {
    unlog(db, ticket);
    errno = ENOMEM;
    return -1;
  }
  // Searches beside the commit may find the row as soon as the index takes it: the count holds
  // it first, so that no hit is ever a row past the count. Such an index keeps every row it was
  // handed, taken or refused.
  if (beside_searches) db->count.fetch_add(1);
  QZ_Vector* raw = r.v.release();
  if (take(raw, &id) != 0) {
    vector_destroy(raw);
    if (row_store) settle_row_pairs(db, rows_before, false, id);
    if (row_store && db->soa_storage->count > rows_before) {
      keep_refused_row(db, rows_before, ticket, beside_searches);
    } else {
      if (beside_searches) db->count.fetch_sub(1);
      unlog(db, ticket);
    }
    return -1;
  }
  if (row_store)
    settle_row_pairs(db, rows_before, true, id);
  else
    index_metadata(db, row_store, id, r.kept);
  if (!beside_searches) db->count.fetch_add(1);
  db->total_inserts.fetch_add(1);
  qz::db::update_memory_usage(db);
  if (out_id) *out_id = id;
  return 0;
}

// A single insert into an index that plans its inserts: the checks, the row and the plan under
// the read lock with the gate held, so searches go on beside the costly walks and no other
// writer changes anything meanwhile; then the write lock, only to log and apply the plan.
int insert_planned(QZ_Database* db, const float* data, size_t dimension, const char** keys,
                   const char** values, size_t pairs, size_t* out_id, size_t only_at,
                   LogTicket& ticket) {
  qz::db::GatedWriteGuard g(db->gate, db->rwlock);
  if (only_at != SIZE_MAX && db->count.load() != only_at) return kCountMoved;
  if (!accepts_dense(db) || !limits_allow(db)) return -1;
  OneRow r;
  if (!make_row(db, data, dimension, keys, values, pairs, r)) return -1;
  const qz::db::IndexOps* ops = db->ops;
  if (ops->prepare_insert(db->index, r.v->data, dimension) != 0) return -1;
  // What the commit changes beyond the index (the log, the row's pairs, the counts) no search
  // of such an index reads: it keeps its searches whole, so they go on through the commit.
  bool beside = ops->commits_beside_searches && r.row_store;
  if (beside) {
    g.upgrade_beside_searches(db->rwlock);
    beside = ops->commits_beside_searches(db->index) != 0;
    if (!beside) g.hold_searches_off();
  } else {
    g.upgrade(db->rwlock);
  }
  const int rc = apply_row(
      db, r, ticket, out_id,
      [&](QZ_Vector* v, size_t* id) {
        return ops->insert(db->index, v, id);  // commits the plan
      },
      beside);
  // Left when the row was refused before the index was asked.
  ops->abandon_insert(db->index);
  return rc;
}

// The single inserts: `pairs` pairs applied in order (null entries skipped). With `only_at`, the
// insert happens only when the count, read with the gate held, is that number.
int insert_one(QZ_Database* db, const float* data, size_t dimension, const char** keys,
               const char** values, size_t pairs, size_t* out_id = nullptr,
               size_t only_at = SIZE_MAX, Floats floats = Floats::checked) {
  if (!db || !data || dimension == 0 || dimension != db->dimension) return -1;
  if (pairs > 0 && (!keys || !values)) return -1;
  if (refused_floats(data, dimension, floats)) return -1;
  const uint64_t t0 = qz::db::now_us();
  InFlight op(db);
  if (!op.entered()) return -1;
  LogTicket ticket;
  // Set at open and never changed: read without a lock.
  if (db->ops && db->ops->prepare_insert) {
    const int rc =
        insert_planned(db, data, dimension, keys, values, pairs, out_id, only_at, ticket);
    if (rc != 0) return rc;
  } else {
    WriteGuard wg(db->gate, db->rwlock);
    if (only_at != SIZE_MAX && db->count.load() != only_at) return kCountMoved;
    if (!accepts_dense(db) || !limits_allow(db)) return -1;
    OneRow r;
    if (!make_row(db, data, dimension, keys, values, pairs, r)) return -1;
    if (apply_row(db, r, ticket, out_id,
                  [&](QZ_Vector* v, size_t* id) { return db->ops->insert(db->index, v, id); }) != 0)
      return -1;
  }
  if (sync_record(db, ticket) != 0) return -1;
  db_record_latency(db, qz::db::now_us() - t0, 1);
  return 0;
}

// One row of a batch: the source row and its single pair (both null for none).
struct BatchRow {
  const float* data = nullptr;
  const char* key = nullptr;
  const char* value = nullptr;
};

// A batch row as its single insert stores it: a vector holding the floats (scaled in cosine
// mode) with the list build_pairs makes of the row's one pair. Null when out of memory; never
// throws (rows are made after their records were written).
VectorPtr batch_vector(const QZ_Database* db, BatchRow r) noexcept {
  VectorPtr v(vector_create_from_data(db->dimension, r.data));
  if (!v) return nullptr;
  if (db->cosine_normalized.load()) normalize(v->data, db->dimension);
  if (r.key) {
    v->metadata = metadata_from_keys_values(&r.key, &r.value, 1);
    if (!v->metadata) return nullptr;
  }
  return v;
}

// What one batch carries from step to step, all under one hold of the gate and the write lock.
struct Batch {
  size_t dimension = 0;
  bool log = false;
  bool row_store = false;
  bool cosine = false;
  size_t max_vectors = 0, max_memory = 0;
  std::vector<size_t> offsets;  // where each row's record begins in `records`
  std::vector<unsigned char> records;
  std::vector<float> scaled;
  std::vector<std::pair<std::string, std::string>> kept_pair;
  size_t taken = 0;    // rows checked (and encoded) and written to the log
  uint64_t base = 0;   // the log's end before the batch's records
  size_t applied = 0;  // rows applied
  int rc = 0;
};

// The settings every row is checked and applied under, read once.
void batch_settings(QZ_Database* db, Batch& b) QZ_REQUIRES(db->gate, db->rwlock) {
  b.dimension = db->dimension;
  b.log = logging(db);
  b.row_store = db->has_flag(qz::db::kUsesRowStore);
  b.cosine = db->cosine_normalized.load() != 0;
  {
    qz::MutexLock l(db->resource_mutex);
    b.max_vectors = db->resource_limits.max_vectors;
    b.max_memory = db->resource_limits.max_memory_bytes;
  }
  b.scaled.resize(b.cosine ? b.dimension : 0);
}

// Encode: checks every row as its single insert would, encoding its record when logging, up to
// the first row refused (b.rc -1 then); b.taken rows pass.
template <class Row>
void encode_rows(QZ_Database* db, Batch& b, size_t count, Row& row)
    QZ_REQUIRES(db->gate, db->rwlock) {
  const size_t dimension = b.dimension;
  for (size_t i = 0; i < count; ++i) {
    BatchRow r;
    // The count limit is known ahead; the memory limit is checked again as rows are applied.
    if (!row(i, &r) || !qz::all_finite(r.data, dimension) ||
        (b.max_vectors != 0 && db->count.load() + i + 1 > b.max_vectors)) {
      b.rc = -1;
      break;
    }
    if (b.log) {
      // The log carries the floats as stored (scaled in cosine mode), so replay stores them
      // as they are.
      const float* floats = r.data;
      if (b.cosine) {
        std::memcpy(b.scaled.data(), r.data, dimension * sizeof(float));
        normalize(b.scaled.data(), dimension);
        floats = b.scaled.data();
      }
      if (b.offsets.empty()) b.offsets.reserve(count);
      b.offsets.push_back(b.records.size());
      if (qz::wal::encode_insert(db->wal, floats, dimension, &r.key, &r.value, r.key ? 1 : 0,
                                 &b.records) != 0) {
        b.offsets.pop_back();
        b.rc = -1;
        break;
      }
      // Room for the whole batch at the first record's size: the buffer is not regrown.
      size_t all;
      if (i == 0 && qz::checked_mul(b.records.size(), count, &all)) b.records.reserve(all);
    }
    ++b.taken;
  }
}

// Log: the records of the rows taken, with one write; false when they could not be written
// (nothing is applied then).
bool log_rows(QZ_Database* db, Batch& b, LogTicket& ticket) QZ_REQUIRES(db->gate, db->rwlock)
    QZ_EXCLUDES(db->wal_mutex) {
  if (!b.log) return true;
  if (db->log_blocked.load()) return false;
  qz::MutexLock l(db->wal_mutex);
  b.base = qz::wal::end_offset(db->wal);
  if (qz::wal::append_encoded_nosync(db->wal, b.records, &ticket.end) != 0) return false;
  ticket.logged = true;
  ticket.start = b.base;
  db->total_wal_records.fetch_add(b.taken);
  return true;
}

// Cut the log and fail: drops the records of row `j` and the ones after it, which are not
// applied, and fails the batch.
void fail_from(QZ_Database* db, Batch& b, size_t j) noexcept QZ_REQUIRES(db->gate, db->rwlock) {
  if (b.log) unlog_from(db, b.base + b.offsets[j], b.taken - j);
  b.rc = -1;
}

// Apply: the rows taken, in order, each as its single insert applies it (or all of them in one
// call of the index's batch insert); the first row refused cuts its record and the later ones.
template <class Row>
void apply_rows(QZ_Database* db, Batch& b, Row& row, const float* block)
    QZ_REQUIRES(db->gate, db->rwlock) {
  const size_t dimension = b.dimension;
  const bool log = b.log, row_store = b.row_store, cosine = b.cosine;
  const size_t taken = b.taken;
  const uint64_t base = b.base;
  // Room for the whole batch at once; under a memory limit the store grows row by row as
  // before, so the estimate the limit is checked against stays what it was.
  if (b.max_memory == 0 && db->ops->reserve) db->ops->reserve(db->index, taken);
  // Nothing below may throw before the written rows are applied or their records cut off.
  size_t first = 0;  // the first row left to the loop
  if (block && db->ops->insert_rows && !cosine && b.max_memory == 0) {
    size_t got = 0;
    const size_t rows_before = row_store ? db->soa_storage->count : 0;
    db->ops->insert_rows(db->index, block, taken, dimension, &got);
    if (got > taken) got = taken;
    db->count.fetch_add(got);
    db->total_inserts.fetch_add(got);
    b.applied = got;
    first = taken;
    if (got < taken) {  // the refused row and the ones after it are dropped
      // Rows the index took into the row store and then refused (an HNSW batch whose linking
      // failed) keep their numbers, each as a refused single insert keeps its row.
      size_t left = row_store ? db->soa_storage->count - rows_before - got : 0;
      if (left > taken - got) left = taken - got;
      if (got + left < taken) fail_from(db, b, got + left);
      for (size_t j = got; j < got + left; ++j) {
        LogTicket mine;
        if (log) {
          mine.logged = true;
          mine.start = base + b.offsets[j];
          mine.end = j + 1 < taken ? base + b.offsets[j + 1] : base + b.records.size();
        }
        keep_refused_row(db, rows_before + j, mine);
      }
      b.rc = -1;
    }
  }
  for (size_t j = first; j < taken; ++j) {
    const uint64_t at = log ? base + b.offsets[j] : 0;
    const uint64_t next =
        log ? (j + 1 < taken ? base + b.offsets[j + 1] : base + b.records.size()) : 0;
    const size_t rest = taken - j;  // records of this row and the ones after it
    qz::db::update_memory_usage(db, log ? b.records.size() - b.offsets[j] : 0);
    if (!limits_allow(db)) {
      fail_from(db, b, j);
      break;
    }
    BatchRow r;
    row(j, &r);
    size_t id = 0;
    const size_t rows_before = row_store ? db->soa_storage->count : 0;
    int got;
    if (db->ops->append) {
      // The row as batch_vector would make it, without the vector.
      const float* floats = r.data;
      if (cosine) {
        std::memcpy(b.scaled.data(), r.data, dimension * sizeof(float));
        normalize(b.scaled.data(), dimension);
        floats = b.scaled.data();
      }
      ListPtr list(r.key ? metadata_from_keys_values(&r.key, &r.value, 1) : nullptr);
      if ((r.key && !list) || (row_store && !index_row_pairs(db, rows_before, list.get()))) {
        fail_from(db, b, j);
        errno = ENOMEM;
        break;
      }
      got = db->ops->append(db->index, floats, dimension, list.get(), &id);
      if (got == 0) list.release();
    } else {
      VectorPtr v = batch_vector(db, r);
      if (!v) {
        fail_from(db, b, j);
        break;
      }
      // Indexes without a row store take the list away with the vector: keep the pair.
      bool kept = true;
      try {
        if (!row_store && r.key) b.kept_pair.assign(1, {r.key, r.value});
      } catch (...) {
        kept = false;
      }
      if (!kept || (row_store && !index_row_pairs(db, rows_before, v->metadata))) {
        fail_from(db, b, j);
        errno = ENOMEM;
        break;
      }
      QZ_Vector* raw = v.release();
      got = db->ops->insert(db->index, raw, &id);
      if (got != 0) vector_destroy(raw);
    }
    if (row_store) settle_row_pairs(db, rows_before, got == 0, id);
    if (got != 0) {
      if (row_store && db->soa_storage->count > rows_before) {
        // This row keeps its record (followed by a delete); the later ones are dropped.
        LogTicket mine;
        if (log) {
          unlog_from(db, next, rest - 1);
          mine.logged = true;
          mine.start = at;
          mine.end = next;
        }
        keep_refused_row(db, rows_before, mine);
        b.rc = -1;
      } else {
        fail_from(db, b, j);
      }
      break;
    }
    if (!row_store) index_metadata(db, row_store, id, b.kept_pair);
    b.kept_pair.clear();
    db->count.fetch_add(1);
    db->total_inserts.fetch_add(1);
    ++b.applied;
  }
}

// A batch of inserts under one write lock, each row as its single insert takes it: every row is
// checked (and its record encoded) first, then all the records are written with one write, and
// only then are the rows applied, so a failed write leaves nothing applied. One sync follows
// after the lock is released. `row(i, &r)` gives row i, or false when the row is refused; the
// batch stops at the first row refused (by `row`, the limits or the index), keeps the rows
// before it and answers -1. A row's vector is made only as the row is applied (none at all for
// an index that appends floats), so the batch never holds a second copy of its rows.
// `block`, when given, holds the count rows back to back without metadata: an index with a
// batch insert then takes them in one call, unless a memory limit or cosine scaling needs the
// rows one by one.
template <class Row>
int insert_batch(QZ_Database* db, size_t count, Row&& row, const float* block = nullptr) {
  const uint64_t t0 = qz::db::now_us();
  InFlight op(db);
  if (!op.entered()) return -1;
  LogTicket ticket;
  Batch b;
  {
    WriteGuard wg(db->gate, db->rwlock);
    if (!accepts_dense(db)) return -1;
    batch_settings(db, b);
    encode_rows(db, b, count, row);
    if (b.taken == 0) return -1;
    if (!log_rows(db, b, ticket)) return -1;
    apply_rows(db, b, row, block);
    qz::db::update_memory_usage(db);
    if (ticket.logged) {
      // Cut or extended by a refused row: the sync covers whatever the log holds now.
      qz::MutexLock l(db->wal_mutex);
      ticket.end = qz::wal::end_offset(db->wal);
      ticket.logged = b.applied > 0 || ticket.end > b.base;
    }
  }
  if (sync_record(db, ticket) != 0) return -1;
  if (b.applied > 0) {
    const uint64_t each = (qz::db::now_us() - t0) / b.applied;
    for (size_t j = 0; j < b.applied; ++j) db_record_latency(db, each, 1);
  }
  return b.rc;
}

// An insert at index == count, else the update of an existing row. The count is read again
// under the insert's write lock, so two upserts racing at the same index add one row: the one
// that finds the row already there updates it.
template <class Update>
int upsert(QZ_Database* db, size_t index, const float* data, size_t dimension, const char** keys,
           const char** values, size_t pairs, Update&& update) {
  for (;;) {
    const size_t n = db->count.load();
    if (index < n) return update();
    if (index > n) return -1;
    int rc = insert_one(db, data, dimension, keys, values, pairs, nullptr, index);
    if (rc != kCountMoved) return rc;
  }
}

int train_as(QZ_Database* db, QZ_IndexType type, const float* data, size_t count,
             size_t dimension) {
  if (!db || !data || count == 0 || dimension != db->dimension || db->index_type != type) return -1;
  WriteGuard wg(db->gate, db->rwlock);
  if (!db->ops || !db->index || !db->ops->train) return -1;
  if (db->ops->train(db->index, data, count) != 0) return -1;
  // Training is not logged: a file-backed database writes its file now, so that the records
  // logged from here on replay onto a trained index after a crash before the first save.
  if (db->filepath.empty()) return 0;
  qz::MutexLock sl(db->save_mutex);
  return qz::db::write_database_file(db, db->filepath, true, db->index, db->count.load()) ==
                 qz::db::Saved::written
             ? 0
             : -1;
}

}  // namespace

namespace qz::db {

int insert_with_id(QZ_Database* db, const float* data, size_t dimension, const char** keys,
                   const char** values, size_t pairs, size_t* id) {
  return qz::guarded(-1, [&] { return insert_one(db, data, dimension, keys, values, pairs, id); });
}

int insert_stored(QZ_Database* db, const float* data, size_t dimension, const char** keys,
                  const char** values, size_t pairs) {
  return qz::guarded(-1, [&] {
    return insert_one(db, data, dimension, keys, values, pairs, nullptr, SIZE_MAX,
                      Floats::as_stored);
  });
}

int sync_record(QZ_Database* db, const LogTicket& t) noexcept {
  if (!t.logged) return 0;
  return qz::wal::sync(db->wal, t.end);
}

// Deletes and updates append their record first and apply the change second, as inserts do: a
// record that cannot be appended leaves nothing applied, and a change that the index refuses
// cuts its record off again, so the log and the rows never disagree.

int delete_row_locked(QZ_Database* db, size_t vector_index, LogTicket& ticket) {
  if (!db->ops || !db->index || log_refuses(db)) return -1;
  // Rows the store does not hold are refused before anything is logged.
  if (db->has_flag(kUsesRowStore) && vector_index >= db->soa_storage->count) return -1;
  // The record names the row as a reopened database will number it.
  const size_t logged_row = db->reload_map(vector_index);
  if (logging(db) && !log_record(db, ticket, [&](uint64_t* end) {
        return qz::wal::append_delete_nosync(db->wal, logged_row, end);
      }))
    return -1;
  int rc = db->ops->del(db->index, vector_index);
  if (rc != 0) {
    unlog(db, ticket);
    return rc;
  }
  // Every database with a row store carries the deleted flag on the row, which scrolling and
  // the modules reading rows rely on.
  if (db->has_flag(kUsesRowStore) && !db->has_flag(kMarksRowDeleted))
    soa_storage_mark_deleted(db->soa_storage, vector_index);
  metadata_index_remove_vector(db->metadata_index, vector_index);
  return 0;
}

int update_row_locked(QZ_Database* db, size_t vector_index, const float* data, size_t dimension,
                      LogTicket& ticket, Floats floats) {
  if (!data || dimension != db->dimension || refused_floats(data, dimension, floats)) return -1;
  if (!db->ops || !db->index || !db->ops->update || log_refuses(db)) return -1;
  if (db->has_flag(kUsesRowStore) &&
      (vector_index >= db->soa_storage->count || db->soa_storage->deleted[vector_index]))
    return -1;
  const size_t logged_row = db->reload_map(vector_index);
  if (logging(db) && !log_record(db, ticket, [&](uint64_t* end) {
        return qz::wal::append_update_nosync(db->wal, logged_row, data, dimension, nullptr, nullptr,
                                             0, end);
      }))
    return -1;
  int rc = db->ops->update(db->index, vector_index, data, dimension);
  if (rc != 0) unlog(db, ticket);
  return rc;
}

// An update of an index that plans its updates: the plan (the walks that choose the row's
// lists again) under the read lock with the gate held, beside searches, then the write lock for
// the update itself, which commits it.
int update_planned(QZ_Database* db, size_t vector_index, const float* data, size_t dimension,
                   LogTicket& ticket, Floats floats) {
  qz::db::GatedWriteGuard g(db->gate, db->rwlock);
  const qz::db::IndexOps* ops = db->ops;
  // What update_row_locked refuses is refused before the plan, and again there.
  if (refused_floats(data, dimension, floats) || !db->index || log_refuses(db)) return -1;
  if (db->has_flag(kUsesRowStore) &&
      (vector_index >= db->soa_storage->count || db->soa_storage->deleted[vector_index]))
    return -1;
  if (ops->prepare_update(db->index, vector_index, data, dimension) != 0) return -1;
  g.upgrade(db->rwlock);
  const int rc = update_row_locked(db, vector_index, data, dimension, ticket, floats);
  ops->abandon_update(db->index);  // left when the update was refused before the index saw it
  return rc;
}

int update_vector(QZ_Database* db, size_t vector_index, const float* data, size_t dimension,
                  Floats floats) {
  if (!db || !data || dimension != db->dimension) return -1;
  LogTicket ticket;
  int rc;
  // Set at open and never changed: read without a lock.
  if (db->ops && db->ops->prepare_update) {
    rc = update_planned(db, vector_index, data, dimension, ticket, floats);
  } else {
    WriteGuard wg(db->gate, db->rwlock);
    rc = update_row_locked(db, vector_index, data, dimension, ticket, floats);
  }
  if (sync_record(db, ticket) != 0) rc = -1;
  return rc;
}

int update_row_metadata_locked(QZ_Database* db, size_t vector_index, const char** keys,
                               const char** values, size_t count, LogTicket& ticket) {
  if (vector_index >= db->count.load() || (count > 0 && (!keys || !values))) return -1;
  if (!db->has_flag(kUsesRowStore) || !db->index || log_refuses(db)) return -1;
  QZ_SoAStorage* store = db->soa_storage;
  // Bounded by the store's own rows, which a count from elsewhere may exceed.
  if (vector_index >= store->count || store->deleted[vector_index]) return -1;
  QZ_Metadata* built = nullptr;
  std::vector<const char*> lk, lv;
  bool ok = build_pairs(&built, keys, values, count, &lk, &lv);
  ListPtr fresh(built);
  if (!ok) return -1;
  const size_t logged_row = db->reload_map(vector_index);
  if (logging(db) && !log_record(db, ticket, [&](uint64_t* end) {
        return qz::wal::append_update_nosync(
            db->wal, logged_row, store->data + vector_index * store->dimension, store->dimension,
            lk.data(), lv.data(), lk.size(), end);
      }))
    return -1;
  // Re-index while the old list still lives, all or nothing, then hand the new one to the row
  // (which the checks above guarantee takes it).
  if (db->metadata_index && !qz::meta::replace_row(db->metadata_index, vector_index,
                                                   store->metadata[vector_index], fresh.get())) {
    unlog(db, ticket);
    errno = ENOMEM;
    return -1;
  }
  if (soa_storage_update_metadata(store, vector_index, fresh.get()) != 0) {
    unlog(db, ticket);
    return -1;
  }
  fresh.release();
  return 0;
}

}  // namespace qz::db

extern "C" {

QZ_API int db_add_vector(QZ_Database* db, const float* data, size_t dimension) {
  return qz::guarded(-1, [&] { return insert_one(db, data, dimension, nullptr, nullptr, 0); });
}

QZ_API int db_add_vector_with_metadata(QZ_Database* db, const float* data, size_t dimension,
                                       const char* metadata_key, const char* metadata_value) {
  return qz::guarded(-1, [&] {
    if (!metadata_key || !metadata_value) return -1;
    return insert_one(db, data, dimension, &metadata_key, &metadata_value, 1);
  });
}

QZ_API int db_add_vector_with_rich_metadata(QZ_Database* db, const float* data, size_t dimension,
                                            const char** metadata_keys,
                                            const char** metadata_values, size_t metadata_count) {
  return qz::guarded(-1, [&] {
    return insert_one(db, data, dimension, metadata_keys, metadata_values, metadata_count);
  });
}

QZ_API int db_add_vectors(QZ_Database* db, const float* data, size_t count, size_t dimension) {
  return qz::guarded(-1, [&] {
    if (!db || !data || count == 0 || dimension == 0 || dimension != db->dimension) return -1;
    size_t total;
    if (!qz::checked_mul(count, dimension, &total)) return -1;
    const qz::db::IndexOps* ops = db->ops;
    // The index and the log are read under the write lock: a compaction replaces the index
    // under it.
    WriteGuard wg(db->gate, db->rwlock);
    if (ops && ops->insert_raw && db->index && !db->wal && !db->cosine_normalized.load()) {
      // The raw path: one write lock for the batch, no metadata, no log, no limits.
      if (ops->reserve) ops->reserve(db->index, count);
      if (ops->insert_rows && db->has_flag(qz::db::kUsesRowStore)) {
        // The index's batch insert takes the rows before the first non-finite one; rows it took
        // into the row store and then refused are counted, flagged deleted, as in insert_batch.
        size_t finite = 0;
        while (finite < count && qz::all_finite(data + finite * dimension, dimension)) ++finite;
        const size_t rows_before = db->soa_storage->count;
        size_t got = 0;
        const int rc = finite ? ops->insert_rows(db->index, data, finite, dimension, &got) : 0;
        if (got > finite) got = finite;
        const size_t held = db->soa_storage->count - rows_before;
        db->count.fetch_add(held);
        db->total_inserts.fetch_add(got);
        qz::db::update_memory_usage(db);
        return rc == 0 && finite == count ? 0 : -1;
      }
      for (size_t i = 0; i < count; ++i) {
        const float* row = data + i * dimension;
        if (!qz::all_finite(row, dimension) || ops->insert_raw(db->index, row, dimension) != 0) {
          qz::db::update_memory_usage(db);
          return -1;
        }
        db->count.fetch_add(1);
        db->total_inserts.fetch_add(1);
      }
      qz::db::update_memory_usage(db);
      return 0;
    }
    wg.release();  // the batch takes the lock again and checks the index under it
    return insert_batch(
        db, count,
        [&](size_t i, BatchRow* r) {
          r->data = data + i * dimension;
          return true;
        },
        data);
  });
}

QZ_API int db_add_vectors_with_metadata(QZ_Database* db, const float* data, const char** keys,
                                        const char** values, size_t count, size_t dimension) {
  return qz::guarded(-1, [&] {
    if (!db || !data || count == 0 || dimension == 0 || dimension != db->dimension) return -1;
    size_t total;
    if (!qz::checked_mul(count, dimension, &total)) return -1;
    return insert_batch(db, count, [&](size_t i, BatchRow* r) {
      r->data = data + i * dimension;
      r->key = keys ? keys[i] : nullptr;
      r->value = values ? values[i] : nullptr;
      return r->key && r->value;  // as db_add_vector_with_metadata refuses a missing pair
    });
  });
}

QZ_API int db_upsert(QZ_Database* db, size_t vector_index, const float* data, size_t dimension) {
  return qz::guarded(-1, [&] {
    if (!db || !data || dimension != db->dimension) return -1;
    return upsert(db, vector_index, data, dimension, nullptr, nullptr, 0,
                  [&] { return db_update_vector(db, vector_index, data, dimension); });
  });
}

QZ_API int db_upsert_with_metadata(QZ_Database* db, size_t vector_index, const float* data,
                                   size_t dimension, const char** metadata_keys,
                                   const char** metadata_values, size_t metadata_count) {
  return qz::guarded(-1, [&] {
    if (!db || !data || dimension != db->dimension) return -1;
    return upsert(db, vector_index, data, dimension, metadata_keys, metadata_values, metadata_count,
                  [&] {
                    int rc = db_update_vector(db, vector_index, data, dimension);
                    if (rc == 0 && metadata_keys && metadata_values && metadata_count > 0)
                      rc = db_update_vector_metadata(db, vector_index, metadata_keys,
                                                     metadata_values, metadata_count);
                    return rc;
                  });
  });
}

QZ_API int db_add_sparse_vector(QZ_Database* db, const uint32_t* indices, const float* values,
                                size_t nnz, size_t dimension, const char* metadata_key,
                                const char* metadata_value) {
  return qz::guarded(-1, [&] {
    if (!db || !db->has_flag(qz::db::kSparse) || !db->ops->insert_sparse ||
        dimension != db->dimension || (nnz > 0 && (!indices || !values)) ||
        !qz::all_finite(values, nnz))
      return -1;
    WriteGuard wg(db->gate, db->rwlock);
    if (!db->index) return -1;
    QZ_SparseVector* sv = sparse_vector_create(dimension, indices, values, nnz);
    if (!sv) return -1;
    if (metadata_key && metadata_value) {
      QZ_Vector holder{0, nullptr, sv->metadata};
      int rc = vector_set_metadata(&holder, metadata_key, metadata_value);
      sv->metadata = holder.metadata;
      if (rc != 0) {
        sparse_vector_destroy(sv);
        return -1;
      }
    }
    if (db->ops->insert_sparse(db->index, sv) != 0) {
      sparse_vector_destroy(sv);
      return -1;
    }
    db->count.fetch_add(1);
    db->total_inserts.fetch_add(1);
    return 0;
  });
}

QZ_API int db_ivfpq_train(QZ_Database* db, const float* data, size_t count, size_t dimension) {
  return qz::guarded(-1, [&] { return train_as(db, QZ_INDEX_TYPE_IVFPQ, data, count, dimension); });
}
QZ_API int db_ivfflat_train(QZ_Database* db, const float* data, size_t count, size_t dimension) {
  return qz::guarded(-1,
                     [&] { return train_as(db, QZ_INDEX_TYPE_IVFFLAT, data, count, dimension); });
}
QZ_API int db_ivfsq8_train(QZ_Database* db, const float* data, size_t count, size_t dimension) {
  return qz::guarded(-1,
                     [&] { return train_as(db, QZ_INDEX_TYPE_IVFSQ8, data, count, dimension); });
}
QZ_API int db_ivfturboquant_train(QZ_Database* db, const float* data, size_t count,
                                  size_t dimension) {
  return qz::guarded(
      -1, [&] { return train_as(db, QZ_INDEX_TYPE_IVFTURBOQUANT, data, count, dimension); });
}
QZ_API int db_pq_train(QZ_Database* db, const float* data, size_t count, size_t dimension) {
  return qz::guarded(-1, [&] { return train_as(db, QZ_INDEX_TYPE_PQ, data, count, dimension); });
}

QZ_API int db_delete_vector_by_index(QZ_Database* db, size_t vector_index) {
  return qz::guarded(-1, [&] {
    if (!db) return -1;
    LogTicket ticket;
    int rc;
    {
      WriteGuard wg(db->gate, db->rwlock);
      rc = qz::db::delete_row_locked(db, vector_index, ticket);
    }
    if (sync_record(db, ticket) != 0) rc = -1;
    return rc;
  });
}

QZ_API int db_delete_vectors(QZ_Database* db, const size_t* indices, size_t count) {
  return qz::guarded(-1, [&] {
    if (!db || !indices || count == 0) return -1;
    int deleted = 0;
    for (size_t i = 0; i < count; ++i)
      if (db_delete_vector_by_index(db, indices[i]) == 0) ++deleted;
    return deleted;
  });
}

QZ_API int db_update_vector(QZ_Database* db, size_t vector_index, const float* new_data,
                            size_t dimension) {
  return qz::guarded(-1, [&] {
    return qz::db::update_vector(db, vector_index, new_data, dimension, Floats::checked);
  });
}

QZ_API int db_update_vector_metadata(QZ_Database* db, size_t vector_index,
                                     const char** metadata_keys, const char** metadata_values,
                                     size_t metadata_count) {
  return qz::guarded(-1, [&] {
    if (!db || vector_index >= db->count.load() ||
        (metadata_count > 0 && (!metadata_keys || !metadata_values)))
      return -1;
    LogTicket ticket;
    int rc;
    {
      WriteGuard wg(db->gate, db->rwlock);
      rc = qz::db::update_row_metadata_locked(db, vector_index, metadata_keys, metadata_values,
                                              metadata_count, ticket);
    }
    if (sync_record(db, ticket) != 0) rc = -1;
    return rc;
  });
}

}  // extern "C"
