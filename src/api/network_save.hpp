// Saves that a network client asks for, shared by the binary protocol's SAVE and POST /save: the
// client may name a copy, never a place, and never a file that another database of the folder
// (or anything else) holds.
#pragma once

#include <string>
#include <string_view>

#include "storage/database.h"

namespace qz::api {

// Whether `name` may name a copy beside a database file: 1 to 255 bytes of printable ASCII (0x20
// to 0x7E), not ending in a space, no '/', no "..", not starting with '.', and not ending in
// ".wal" or ".tmp" in any letter case (a log, or the temporary file an atomic save writes and the
// next open rolls forward).
bool copy_name_allowed(std::string_view name) noexcept;

// Whether `name` ends, in any letter case, in a suffix under which another store of the library
// opens a file it finds by a name it derives itself: ".qzdb" (a namespace's database, which
// namespace_create and namespace_manager_load_all adopt), ".manifest.json" (a namespace's
// manifest) or ".blob" (a media store's content, "<sha256>.blob"). A copy under such a name would
// hand whoever saved it the starting rows of a future namespace, or the bytes of a blob.
bool copy_name_reserved(std::string_view name) noexcept;

// How many distinct copy names one database file may create over the network in a process
// (kDefaultCopyLimit, or the decimal value of the environment variable QZ_NETWORK_COPY_LIMIT,
// read at each network save of a new name; a value that is not a plain decimal number gives the
// default; 0 allows no copy at all). Each copy is a whole database file, so the bound is what a
// client can fill the folder with: 16 holds a host's rotation of named copies (a week of daily
// ones and a few kept before upgrades) while capping a runaway client at 16 database files.
constexpr size_t kDefaultCopyLimit = 16;
size_t copy_limit() noexcept;

enum class SaveOutcome {
  kSaved,
  kBadName,   // the name breaks the rules above, or the database has no file to save beside
  kReserved,  // the name ends in a suffix of copy_name_reserved
  kTaken,     // another file holds the name
  kLimit,     // a new name beyond copy_limit()
  kFailed,    // the save itself failed
};

// Saves `db` for a network client: to its own file when `name` is null or the own file's name
// (whatever its suffix), else to the file `name` beside the own file. A copy may be written only
// under a name that is not reserved, that no file of the folder holds, nor the log or temporary
// file of a database at that name, unless the file there is the one this database's last network
// save under that name left; and a name new to this database only while it has created fewer
// than copy_limit() names. Those copies are remembered per database file, for the life of the
// process, whichever server or handle wrote them. `written` receives the path saved to (the own
// file's path for null). Throws std::bad_alloc.
SaveOutcome network_save(QZ_Database* db, const std::string_view* name, std::string* written);

}  // namespace qz::api
