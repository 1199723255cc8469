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

enum class SaveOutcome {
  kSaved,
  kBadName,  // the name breaks the rules above, or the database has no file to save beside
  kTaken,    // another file holds the name
  kFailed,   // the save itself failed
};

// Saves `db` for a network client: to its own file when `name` is null (the database's own
// name is the same), else to the file `name` beside the own file. A copy may be written only
// under a name that no file of the folder holds, nor the log or temporary file of a database at
// that name, unless the file there is the one this database's last network save under that name
// left. Those copies are remembered per database file, for the life of the process, whichever
// server or handle wrote them. `written` receives the path saved to (the own file's path for
// null). Throws std::bad_alloc.
SaveOutcome network_save(QZ_Database* db, const std::string_view* name, std::string* written);

}  // namespace qz::api
