// Compaction: drops deleted rows, rebuilds the index and the metadata index over the renumbered
// rows, and writes a snapshot of the database file (emptying the log) when the log has grown past
// its threshold or the rows of a database with a file and a log were renumbered; the background
// thread that runs it at an interval.
//
// Everything new (row store, index, metadata index, and the snapshot when one is due) is built
// before anything is swapped, so a failure at any step leaves the database, its file and its log
// as they were. The build runs under the read lock, so searches go on beside it and see the
// database as it was; writers wait at the gate, which the pass holds from its first look at the
// rows to the swap, so nothing changes between the build and the swap, which is all the write
// lock covers. The old index and store are freed after the gate is released.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "schema/metadata_copy.hpp"
#include "schema/vector.h"
#include "storage/database.hpp"
#include "storage/database_file.hpp"

namespace qz::db {
namespace {

// What compaction builds before it swaps anything in; released unless taken.
struct Built {
  const IndexOps* ops = nullptr;
  QZ_SoAStorage* store = nullptr;
  void* index = nullptr;
  QZ_MetadataIndex* meta = nullptr;
  std::vector<size_t> old_of;  // new row k was row old_of[k]
  Built() = default;
  Built(const Built&) = delete;
  Built& operator=(const Built&) = delete;
  ~Built() {
    if (index) ops->destroy(index);
    soa_storage_destroy(store);
    metadata_index_destroy(meta);
  }
};

enum class Step {
  skipped,  // nothing to drop: no row store, no rebuild for the type, no deleted row, a ratio
            // below the threshold
  built,    // everything new is in `b`
  failed,   // due, but something could not be built (the database stays as it was)
};

// The storage step: a new store with the live rows in order, the index rebuilt over it and a
// new metadata index.
Step build(const QZ_Database* db, Built& b, CompactPass& p) QZ_REQUIRES(db->gate)
    QZ_REQUIRES_SHARED(db->rwlock) {
  const IndexOps* ops = db->ops;
  if (!ops || (ops->flags & kUsesRowStore) == 0 || !ops->rebuild || !db->index || !db->soa_storage)
    return Step::skipped;
  p.has_store = true;
  const QZ_SoAStorage* s = db->soa_storage;
  const size_t n = s->count, dim = s->dimension;
  if (n == 0 || dim == 0) return Step::skipped;
  double ratio = 0.0;
  const size_t dead = deleted_rows(db, &ratio);
  p.ratio_after = ratio;
  if (dead == 0) return Step::skipped;
  if (p.due ? !p.due(dead, ratio) : ratio < db->deleted_ratio_threshold.load())
    return Step::skipped;
  const size_t live = n - dead;
  size_t bytes;
  if (!checked_mul3(live, dim, sizeof(float), &bytes)) return Step::failed;
  b.ops = ops;
  // No live row left: the store's default capacity, so it can grow again.
  b.store = soa_storage_create(dim, live);
  if (!b.store) return Step::failed;
  b.old_of.reserve(live);
  for (size_t r = 0; r < n; ++r) {
    if (!s->deleted[r]) {
      QZ_Metadata* list = nullptr;
      if (!qz::copy_metadata_in_order(s->metadata[r], &list)) return Step::failed;
      if (soa_storage_add(b.store, s->data + r * dim, list) == SIZE_MAX) {
        metadata_free(list);
        return Step::failed;
      }
      b.old_of.push_back(r);
    }
    if (p.after_row) p.after_row();
  }
  b.index = ops->rebuild(db->index, b.store);
  if (!b.index) return Step::failed;
  b.meta = metadata_index_create();
  if (!b.meta) return Step::failed;
  for (size_t k = 0; k < b.store->count; ++k)
    for (const QZ_Metadata* m = b.store->metadata[k]; m; m = m->next)
      if (metadata_index_add(b.meta, m->key, m->value, k) != 0) return Step::failed;
  return Step::built;
}

// Reload numbering after a renumbering that wrote no file: new row k is old row old_of[k], whose
// reloaded number the old map gives; rows inserted from now on follow the old rows' numbering.
RowMap compose(const RowMap& old, const std::vector<size_t>& old_of, size_t old_rows) {
  RowMap m;
  m.identity = false;
  m.file_row.resize(old_of.size());
  for (size_t k = 0; k < old_of.size(); ++k) m.file_row[k] = old(old_of[k]);
  m.mem_base = old_of.size();
  m.file_base = old(old_rows);
  return m;
}

// 0 when everything due was done; -1 when the storage step or the snapshot was due and failed
// (the database, its file and its log are then as they were, except for a snapshot whose file
// was written but could not be renamed: it is rolled forward by the next open).
int compact(QZ_Database* db, CompactPass& p) QZ_EXCLUDES(db->gate, db->rwlock) {
  Built old;  // what the swap replaces: freed last, once the gate lets writers in again
  qz::Hold<RwLock> gate(db->gate);
  Built b;
  RowMap map;
  bool written = false, stranded = false;
  size_t live = 0, old_rows = 0;
  {
    ReadGuard g(db->rwlock);
    Step step;
    try {
      step = build(db, b, p);
    } catch (...) {
      step = Step::failed;
    }
    if (step == Step::failed) return -1;
    const bool renumbered = step == Step::built;
    live = b.old_of.size();
    old_rows = db->soa_storage ? db->soa_storage->count : 0;

    // A database with a file and a log gets a snapshot when the log is large, and whenever its
    // rows were renumbered: the file must hold the numbers that later log records will carry.
    bool snapshot = false;
    if (!db->filepath.empty() && db->wal) {
      if (renumbered) {
        snapshot = true;
      } else {
        size_t size = file_size_or_zero(db->wal_path);
        snapshot = size != SIZE_MAX && size >= db->wal_compaction_threshold.load();
      }
    }
    if (snapshot) {
      qz::MutexLock sl(db->save_mutex);
      Saved s = write_database_file(db, db->filepath, true, renumbered ? b.index : db->index,
                                    renumbered ? live : db->count.load());
      if (s == Saved::unchanged) return -1;  // file, log and rows stay as they were, in step
      written = true;
      stranded = s == Saved::stranded;
    } else if (renumbered && !db->filepath.empty()) {
      try {
        map = compose(db->reload_map, b.old_of, old_rows);
      } catch (...) {
        return -1;
      }
    }
    if (!renumbered) return stranded ? -1 : 0;
  }

  // Writers waited at the gate since the build began: the rows are still the ones it copied.
  {
    qz::Hold<RwLock> w(db->rwlock);
    old.ops = db->ops;
    old.index = db->index;
    old.store = db->soa_storage;
    old.meta = db->metadata_index;
    db->index = b.index;
    db->soa_storage = b.store;
    db->metadata_index = b.meta;
    b.index = nullptr;
    b.store = nullptr;
    b.meta = nullptr;
    db->count.store(live);
    if (!written) db->reload_map = std::move(map);
    update_memory_usage(db);
  }
  p.renumbered = true;
  p.live = live;
  p.dropped = old_rows - live;
  p.ratio_after = 0.0;
  // No search reaches the old ones any more (the ones that did finished before the swap).
  return stranded ? -1 : 0;
}

}  // namespace

int compact_pass(QZ_Database* db, CompactPass& pass) { return compact(db, pass); }

}  // namespace qz::db

extern "C" {

QZ_API int db_compact(QZ_Database* db) {
  return qz::guarded(-1, [&] {
    if (!db) return -1;
    qz::db::CompactPass p;
    return qz::db::compact(db, p);
  });
}

QZ_API int db_start_background_compaction(QZ_Database* db) {
  return qz::guarded(-1, [&] {
    if (!db) return -1;
    // Each pass waits the interval first; an interval set while running starts one at once.
    auto r = db->compaction.start([db] {
      qz::db::CompactPass p;
      qz::db::compact(db, p);
    });
    return r == qz::PeriodicThread::Started::failed ? -1 : 0;
  });
}

QZ_API void db_stop_background_compaction(QZ_Database* db) {
  if (db) db->compaction.stop();
}

QZ_API void db_set_compaction_interval(QZ_Database* db, size_t interval_sec) {
  qz::guarded_void([&] {
    if (db) db->compaction.set_interval(qz::PeriodicThread::seconds(interval_sec));
  });
}

QZ_API void db_set_wal_compaction_threshold(QZ_Database* db, size_t threshold_bytes) {
  if (db) db->wal_compaction_threshold.store(threshold_bytes);
}

QZ_API void db_set_deleted_ratio_threshold(QZ_Database* db, double ratio) {
  if (!db) return;
  if (!(ratio > 0.0)) ratio = 0.0;  // NaN too
  if (ratio > 1.0) ratio = 1.0;
  db->deleted_ratio_threshold.store(ratio);
}

}  // extern "C"
