#include "storage/database_hold.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/file_io.hpp"

namespace qz::db {
namespace {

// As the kernel's own limit on links followed in one path.
constexpr int kMaxLinks = 40;

bool lock_exclusive(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

void close_keep_errno(int fd) {
  const int saved = errno;
  qz::file_io().close(fd);
  errno = saved;
}

bool resolved(const std::string& path, std::string* out) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return false;
  *out = r;
  std::free(r);
  return true;
}

// The one name every spelling of the database at `path` shares: the links at its end followed
// (a dangling one to the name it points at), its directories without links, "." or "..". False
// with errno set when it cannot be found (ENOENT or ENOTDIR: a directory on the way is missing).
bool real_name(const std::string& path, std::string* out) {
  std::string p = path;
  for (int links = 0;; ++links) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno != ENOENT) return false;
      break;  // no file yet: named by its directory and its name
    }
    if (!S_ISLNK(st.st_mode)) return resolved(p, out);
    if (links == kMaxLinks) {
      errno = ELOOP;
      return false;
    }
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
    if (n < 0) return false;
    if (n == 0 || static_cast<size_t>(n) >= target.size()) {
      errno = ENAMETOOLONG;
      return false;
    }
    target.resize(static_cast<size_t>(n));
    const size_t slash = p.rfind('/');
    // A relative target counts from the link's own directory.
    p = target[0] == '/' || slash == std::string::npos ? target : p.substr(0, slash + 1) + target;
  }
  const size_t slash = p.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  std::string real_dir;
  if (!resolved(dir, &real_dir)) return false;
  *out = (real_dir == "/" ? "" : real_dir) + "/" + p.substr(slash + 1);
  return true;
}

}  // namespace

bool hold_name(FileHold& h, const std::string& path) {
  h.taken = true;
  std::string name;
  // Without its directory the database can have no file, and no save can make one.
  if (!real_name(path, &name)) return errno == ENOENT || errno == ENOTDIR;
  // Hidden: plain listings leave it out, and no copy a network client names (never starting
  // with '.') can take its place.
  const size_t slash = name.rfind('/');
  const std::string lock = name.substr(0, slash + 1) + "." + name.substr(slash + 1) + ".lock";
  // Never through a link: the lock file is made only where it is named.
  const int fd = qz::open_retry(lock.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    // A directory no file can be made in takes no save either: the file under the name stays
    // the one held.
    return errno == EACCES || errno == EPERM || errno == EROFS;
  }
  if (!lock_exclusive(fd)) {
    close_keep_errno(fd);
    return false;
  }
  h.name_fd = fd;
  return true;
}

bool hold_file(FileHold& h, const std::string& path) {
  struct stat now;
  if (::stat(path.c_str(), &now) != 0) return errno == ENOENT;
  if (h.file_fd >= 0) {
    // A second lock on the held file from this handle would meet the first.
    struct stat held;
    if (::fstat(h.file_fd, &held) == 0 && held.st_dev == now.st_dev && held.st_ino == now.st_ino)
      return true;
  }
  const int fd = lock_file_at(path);
  if (fd < 0) return false;
  adopt_file_lock(h, fd);
  return true;
}

int lock_file_at(const std::string& path) noexcept {
  const int fd = qz::open_retry(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!lock_exclusive(fd)) {
    close_keep_errno(fd);
    return -1;
  }
  return fd;
}

void adopt_file_lock(FileHold& h, int fd) noexcept {
  if (h.file_fd >= 0) qz::file_io().close(h.file_fd);
  h.file_fd = fd;
}

void release_hold(FileHold& h) noexcept {
  if (h.file_fd >= 0) qz::file_io().close(h.file_fd);
  if (h.name_fd >= 0) qz::file_io().close(h.name_fd);
  h = FileHold{};
}

}  // namespace qz::db
