// One compaction pass with a caller's trigger and a hook in its copy loop, for the modules that
// reclaim deleted rows on their own schedule (the vacuum manager) instead of db_compact's.
#pragma once

#include <cstddef>
#include <functional>

#include "storage/database.hpp"

namespace qz::db {

struct CompactPass {
  // Asked under the write lock with the deleted rows (at least one) and their ratio: whether the
  // rows are dropped now. Null: the database's deleted-ratio threshold decides.
  std::function<bool(size_t deleted, double ratio)> due;
  // Called after every row of the old store the copy loop walks, deleted or not, under the
  // write lock. Null: nothing.
  std::function<void()> after_row;

  // Filled by the pass.
  bool has_store = false;   // the database has a row store it rebuilds
  bool renumbered = false;  // deleted rows were dropped and everything swapped in
  size_t live = 0;          // rows kept (when renumbered)
  size_t dropped = 0;       // deleted rows dropped (when renumbered)
  double ratio_after = 0.0; // deleted ratio when the write lock is released
};

// db_compact with `pass`'s trigger and hook: 0, or -1 when something due could not be done (the
// database is then as it was).
int compact_pass(QZ_Database* db, CompactPass& pass);

}  // namespace qz::db
