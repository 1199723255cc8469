// The database file, shared by saving (database_file.cpp) and compaction's snapshot
// (database_compact.cpp).
#pragma once

#include <cstddef>
#include <string>

#include "storage/database.hpp"

namespace qz::db {

enum class Saved {
  written,    // the new file is in place (for the own file: its log emptied first)
  unchanged,  // nothing changed on disk: the old file and its log are as they were
  stranded,   // own file only: the log was emptied but the finished "<file>.tmp" could not be
              // renamed; it is kept (a reopen rolls it forward) and appends are blocked
};

// Writes the database file at `target` atomically from `index` (of the handle's type) with
// `count` in the header. A finished "<target>.tmp" that a reopen would roll forward (a save
// stranded before) is first renamed over the target; when that fails, nothing else is done
// (unchanged). Then "<target>.tmp" is written whole (header, section, CRC-32 trailer) and
// fsynced; for the own file (`own`) the log is then emptied, and only then is the temporary file
// renamed over the target. A failure before the rename removes the temporary file. For the own
// file, reload_map is recomputed from `index` and log_blocked set or cleared. The gate keeps
// writers out for the whole write (rows, log and reload_map stay as the file has them).
Saved write_database_file(QZ_Database* db, const std::string& target, bool own, const void* index,
                          size_t count) QZ_REQUIRES_SHARED(db->gate, db->rwlock)
    QZ_REQUIRES(db->save_mutex);

// Size of the file at `path`, or 0 when it is missing; SIZE_MAX when it cannot be measured.
size_t file_size_or_zero(const std::string& path) noexcept;

}  // namespace qz::db
