// The database as the library's other modules see it: a view of its rows under the read lock, a
// writer of rows under the write lock, and the few handle calls they need. Nothing outside the
// engine's own files (database_*.cpp, index_ops_*.cpp) takes the database's locks or reads its
// record (database.hpp); they go through here, and each call takes the lock itself.
//
// The functions handed to read_rows, read_rows_long and write_rows run with the lock held: they
// must not call the database again (the locks are not recursive, and a writer waiting between
// two read holds would deadlock them). A caller's own locks are taken before the call, never
// inside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>

#include "core/clock.hpp"
#include "core/types.h"
#include "storage/database.h"
#include "storage/soa_storage.h"

namespace qz::db {

// ---- Reading rows -------------------------------------------------------------------------

// The rows as a call holding the read or the write lock sees them; valid only inside the call
// that hands them out. Row numbers are the store's; deleted rows stay in it, flagged.
struct Rows {
  const QZ_SoAStorage* store = nullptr;  // the row store; null for types that keep no rows in it
  size_t count = 0;                      // database_count's value, fixed while the lock is held
  size_t dimension = 0;                  // the database's dimension
  // The index exists and works over the row store, so its hits and the writer's changes address
  // the store's rows (KD-tree, flat, HNSW, LSH).
  bool addressable = false;

  // The store holds row `row` below the count (deleted or not).
  bool holds(size_t row) const noexcept { return store && row < count && row < store->count; }

  // fn(row, view) for every live row of the store, in ascending row order, until fn answers
  // false; nothing without a store. `view` borrows the row's floats and metadata list.
  template <class Fn>
  void for_each_live(Fn&& fn) const;

  // Deleted rows of the store and their ratio to its rows (0 without a store or rows).
  size_t deleted(double* ratio) const noexcept;
};

// fn(rows) under the read lock, as a search holds it: for reads as short as a search.
void read_rows(const QZ_Database* db, void (*fn)(void* ctx, const Rows& rows), void* ctx);
template <class Fn>
void read_rows(const QZ_Database* db, Fn&& fn) {
  using F = std::remove_reference_t<Fn>;
  read_rows(
      db, [](void* c, const Rows& r) { (*static_cast<F*>(c))(r); },
      const_cast<void*>(static_cast<const void*>(&fn)));
}

// fn(rows) under the read lock, taken behind the database's writer gate: for readers that hold
// the rows long (a backup, a copy of every row). A writer then waits for fn at the gate instead
// of queueing in the read lock, where it would hold up every search started after it. Waits
// while a compaction builds or a writer writes.
void read_rows_long(const QZ_Database* db, void (*fn)(void* ctx, const Rows& rows), void* ctx);
template <class Fn>
void read_rows_long(const QZ_Database* db, Fn&& fn) {
  using F = std::remove_reference_t<Fn>;
  read_rows_long(
      db, [](void* c, const Rows& r) { (*static_cast<F*>(c))(r); },
      const_cast<void*>(static_cast<const void*>(&fn)));
}

// ---- Changing rows ------------------------------------------------------------------------

// One log record of a change in progress; the fsync happens after the write lock is released.
struct LogTicket {
  bool logged = false;
  uint64_t start = 0;
  uint64_t end = 0;
};

// The per-row changes of one hold of the write lock. Each is the change db_delete_vector_by_index,
// db_update_vector or db_update_vector_metadata makes (indexed, and logged in the order made),
// answering as they do (0 or -1), but without their fsync: write_rows syncs once, after the lock
// is released, and that fsync covers every record before the last.
class RowWriter {
 public:
  RowWriter(const RowWriter&) = delete;
  RowWriter& operator=(const RowWriter&) = delete;

  const Rows& rows() const noexcept { return rows_; }
  int remove(size_t row);
  int update(size_t row, const float* data, size_t dimension);
  int update_metadata(size_t row, const char** keys, const char** values, size_t count);
  // The last change appended a log record.
  bool logged() const noexcept { return logged_; }

 private:
  friend int write_rows(QZ_Database*, void (*)(void*, RowWriter&), void*);
  explicit RowWriter(QZ_Database* db) noexcept : db_(db) {}
  void note(const LogTicket& t) noexcept;

  QZ_Database* db_;
  Rows rows_;
  LogTicket last_;
  bool logged_ = false;
};

// fn(writer) under the write lock, then the fsync of the writer's records: 0, or -1 when it
// failed (the changes are applied but not durable). Without a record nothing is synced. When fn
// throws, the lock is released and the exception goes on, unsynced.
int write_rows(QZ_Database* db, void (*fn)(void* ctx, RowWriter& writer), void* ctx);
template <class Fn>
int write_rows(QZ_Database* db, Fn&& fn) {
  using F = std::remove_reference_t<Fn>;
  return write_rows(
      db, [](void* c, RowWriter& w) { (*static_cast<F*>(c))(w); }, static_cast<void*>(&fn));
}

// ---- Compaction on a caller's schedule ----------------------------------------------------

// One compaction pass with a caller's trigger and a hook in its copy loop, for the modules that
// reclaim deleted rows on their own schedule (the vacuum manager) instead of db_compact's.
// The pass builds under the read lock, beside searches, with writers held at the gate, and takes
// the write lock only to swap in what it built.
struct CompactPass {
  // Asked under the read lock, writers held off, with the deleted rows (at least one) and their
  // ratio: whether the rows are dropped now. Null: the database's deleted-ratio threshold decides.
  std::function<bool(size_t deleted, double ratio)> due;
  // Called after every row of the old store the copy loop walks, deleted or not, under the read
  // lock with writers held off (searches run meanwhile). Null: nothing.
  std::function<void()> after_row;

  // Filled by the pass.
  bool has_store = false;    // the database has a row store it rebuilds
  bool renumbered = false;   // deleted rows were dropped and everything swapped in
  size_t live = 0;           // rows kept (when renumbered)
  size_t dropped = 0;        // deleted rows dropped (when renumbered)
  double ratio_after = 0.0;  // deleted ratio when the pass lets writers in again
};

// db_compact with `pass`'s trigger and hook: 0, or -1 when something due could not be done (the
// database is then as it was).
int compact_pass(QZ_Database* db, CompactPass& pass);

// ---- The handle -----------------------------------------------------------------------------

// The index type as the caller opened it (a raw value: it may lie outside QZ_IndexType). Fixed
// once the handle exists, so no lock.
uint32_t index_type(const QZ_Database* db) noexcept;

// The index type's name in the registry ("kdtree", "hnsw", "ivfpq", ...); null for a handle
// without an index (a type outside QZ_IndexType, or one whose module is not in this build).
// Fixed once the handle exists, so no lock.
const char* index_name(const QZ_Database* db) noexcept;

// The vector copy of a search hit lists the entry's metadata pairs last first (the flat, PQ and
// IVF types build it pair by pair, each new key at its head); false: in the entry's order.
bool hit_pairs_last_first(const QZ_Database* db) noexcept;

// The path of the database's own file; empty without one. Fixed once the handle is shared.
std::string own_file(const QZ_Database* db);

// The dimension in the header of the database file at `path`; 0 when there is no file there or
// it cannot be read or is no database file. Only the header is read, without taking the hold.
size_t file_dimension(const std::string& path) noexcept;

// A new in-memory database of `type` with its index made from `config` (null: the type's
// defaults) and, for types with a row store, room for `row_capacity` rows (0: the store's
// default). Null when it cannot be made. Throws std::bad_alloc.
QZ_Database* new_database(size_t dimension, uint32_t type, size_t row_capacity, const void* config);

// Makes `path` the own file of `db`, a handle no other thread sees yet (its log path the one
// db_build_wal_path gives), and saves it there with db_save(db, null): 0 or -1.
int save_as_own_file(QZ_Database* db, const char* path);

// db_add_vector_with_rich_metadata that also reports the number the vector was given (a row or
// entry number), read under the write lock of the insert itself. 0 or -1.
int insert_with_id(QZ_Database* db, const float* data, size_t dimension, const char** keys,
                   const char** values, size_t pairs, size_t* id);

// db_add_vector_with_rich_metadata for floats read back from a file the library wrote (a log
// being replayed, a backup being restored): a NaN or infinite component, which every other
// insert refuses, is taken as it is, since files written before that refusal may hold such
// rows. 0 or -1.
int insert_stored(QZ_Database* db, const float* data, size_t dimension, const char** keys,
                  const char** values, size_t pairs);

// Microseconds of the monotonic clock the database times its operations by (a step of the wall
// clock must not wrap a latency).
inline uint64_t now_us() noexcept { return qz::monotonic_us(); }

// ---- Inline parts ---------------------------------------------------------------------------

namespace face_detail {
// A scan of live rows reads each row's list, a chain of small blocks; waiting for them one after
// another is most of its cost. So it fetches the lists of the rows kPrefetchRows ahead: the
// database allocates a row's nodes and strings together from the head on, so the bytes from the
// head hold its first pairs (three pairs of short texts take about 300 with the allocator's
// headers), and longer lists continue in the same run.
inline constexpr size_t kPrefetchRows = 16;
inline constexpr size_t kPrefetchBytes = 320;
}  // namespace face_detail

template <class Fn>
void Rows::for_each_live(Fn&& fn) const {
  using face_detail::kPrefetchBytes;
  using face_detail::kPrefetchRows;
  const QZ_SoAStorage* s = store;
  if (!s) return;
  for (size_t r = 0; r < s->count; ++r) {
    if (r + kPrefetchRows < s->count) {
      if (const char* ahead = reinterpret_cast<const char*>(s->metadata[r + kPrefetchRows]))
        for (size_t b = 0; b < kPrefetchBytes; b += 64) __builtin_prefetch(ahead + b);
    }
    if (s->deleted[r]) continue;
    const QZ_Vector view{s->dimension, s->data + r * s->dimension, s->metadata[r]};
    if (!fn(r, view)) return;
  }
}

}  // namespace qz::db
