// The hold a database opened on a file keeps until db_close, so that no second handle opens the
// same database, under any spelling of its path, while it is open. It is two flock locks (they
// belong to the open file description, so they exclude handles of this process as well as of
// others; none waits):
//   - the name: ".<name>.lock" beside the database under its real name, the path with every
//     link resolved (a dangling link at the end stands for the name it points at, which a save
//     creates). Every spelling of one directory entry meets it: before the database has a file,
//     and across saves, which put a new file under the name;
//   - the file: the database file itself, which a hard link shares under another name. A save
//     locks its new file before the rename puts it under the name, so the hold moves with it.
// The lock file is empty and never read. It stays when the database closes: removing it would
// let a later open lock a new file of that name while an earlier one still holds the removed
// one. Left behind, it holds nothing.
#pragma once

#include <string>

namespace qz::db {

struct FileHold {
  bool taken = false;  // the handle holds its own file (an open by path)
  int name_fd = -1;    // the lock file; -1 where no file can be made beside the database
  int file_fd = -1;    // the database file under the name; -1 while there is none
};

// Takes the name lock of the database at `path` (h holds nothing yet). Where the directory is
// missing or no file can be made in it (nor, then, any save) only the file is held. False when
// another handle holds it or the lock cannot be taken.
bool hold_name(FileHold& h, const std::string& path);
// Moves the file lock to the file now at `path` (nothing when it is the one held, none while
// there is no file). False when another handle holds that file or it cannot be locked.
bool hold_file(FileHold& h, const std::string& path);
// A read-only descriptor of the file at `path` holding its lock, or -1 when it cannot be opened
// or another handle holds it.
int lock_file_at(const std::string& path) noexcept;
// Makes `fd` (from lock_file_at) the file lock, releasing the one it replaces.
void adopt_file_lock(FileHold& h, int fd) noexcept;
// Releases both locks; the hold is then empty.
void release_hold(FileHold& h) noexcept;

}  // namespace qz::db
