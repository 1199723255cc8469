// The face other modules read and change the database through (see database_face.hpp).
#include "storage/database_face.hpp"

#include <cstdlib>
#include <memory>

#include "storage/database.hpp"
#include "storage/database_rows.hpp"

namespace qz::db {

// Takes no lock itself: the caller holds the read or write lock, and the store pointer and count
// are only good for that hold.
Rows rows_of(const QZ_Database* db) noexcept {
  Rows r;
  r.store = db->soa_storage;
  r.count = db->count.load();
  r.dimension = db->dimension;
  r.addressable = db->index && db->has_flag(kUsesRowStore);
  return r;
}

void read_rows(const QZ_Database* db, void (*fn)(void* ctx, const Rows& rows), void* ctx) {
  ReadGuard g(db->rwlock);
  fn(ctx, rows_of(db));
}

void read_rows_long(const QZ_Database* db, void (*fn)(void* ctx, const Rows& rows), void* ctx) {
  LongReadGuard g(db->gate, db->rwlock);
  fn(ctx, rows_of(db));
}

// The two fields differ on purpose: logged_ describes the latest change alone, while last_ keeps
// the newest ticket that has a record. If change 1 logs and change 2 does not, logged_ ends false
// but last_ still names change 1, so write_rows syncs it.
void RowWriter::note(const LogTicket& t) noexcept {
  logged_ = t.logged;
  if (t.logged) last_ = t;  // appended in order: syncing the last covers the others
}

int RowWriter::remove(size_t row) {
  db_->gate.assume_held();  // a writer exists only inside write_rows
  db_->rwlock.assume_held();
  LogTicket t;
  const int rc = delete_row_locked(db_, row, t);
  // Noted whatever rc is, so a record appended by a change that then failed is still synced.
  note(t);
  return rc;
}

int RowWriter::update(size_t row, const float* data, size_t dimension) {
  db_->gate.assume_held();
  db_->rwlock.assume_held();
  LogTicket t;
  const int rc = update_row_locked(db_, row, data, dimension, t);
  note(t);
  return rc;
}

int RowWriter::update_metadata(size_t row, const char** keys, const char** values, size_t count) {
  db_->gate.assume_held();
  db_->rwlock.assume_held();
  LogTicket t;
  const int rc = update_row_metadata_locked(db_, row, keys, values, count, t);
  note(t);
  return rc;
}

int write_rows(QZ_Database* db, void (*fn)(void* ctx, RowWriter& writer), void* ctx) {
  // Declared outside the guard's block so that its last ticket outlives the lock and the fsync can
  // run without blocking searches.
  RowWriter w(db);
  {
    WriteGuard wg(db->gate, db->rwlock);
    w.rows_ = rows_of(db);
    fn(ctx, w);
  }
  return sync_record(db, w.last_);
}

uint32_t index_type(const QZ_Database* db) noexcept { return db->index_type; }

const char* index_name(const QZ_Database* db) noexcept { return db->ops ? db->ops->name : nullptr; }

bool hit_pairs_last_first(const QZ_Database* db) noexcept {
  return db->ops && (db->ops->flags & kHitPairsLastFirst);
}

std::string own_file(const QZ_Database* db) { return db->filepath; }

QZ_Database* new_database(size_t dimension, uint32_t type, size_t row_capacity,
                          const void* config) {
  // The deleter destroys the half-made handle when create_index fails or throws; release() hands
  // ownership to the caller.
  std::unique_ptr<QZ_Database, void (*)(QZ_Database*)> db(new_handle(dimension, type, row_capacity),
                                                          &destroy_handle);
  if (!db || create_index(db.get(), config) != 0) return nullptr;
  return db.release();
}

int save_as_own_file(QZ_Database* db, const char* path) {
  char* wal = db_build_wal_path(path);
  if (!wal) return -1;
  db->wal_path = wal;
  std::free(wal);
  // Both paths must be set before the save: db_save with a null path takes its target from
  // filepath, treats it as the own file and resets the log at wal_path. They stay set if the save
  // fails.
  db->filepath = path;
  return db_save(db, nullptr);
}

}  // namespace qz::db
