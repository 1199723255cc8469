/*
 * Sends file system calls through one replaceable FileIo object and builds on it loops that finish
 * partial transfers and retry interrupted calls, plus stdio streams. open_stream turns a mode into
 * flags and a descriptor, stream_over wraps the descriptor in a heap Cookie, and the stream's
 * callbacks then work from that cookie. The FileIo is looked up again at each call, so replacing
 * it also affects streams already open. A stream's position lives in its cookie, not in the
 * descriptor, except when it reads a pipe or socket.
 */
#include "core/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

namespace qz {

int FileIo::open(const char* path, int flags, mode_t mode) noexcept {
  return ::open(path, flags, mode);
}
int FileIo::close(int fd) noexcept { return ::close(fd); }
ssize_t FileIo::read(int fd, void* out, size_t n) noexcept { return ::read(fd, out, n); }
ssize_t FileIo::write(int fd, const void* data, size_t n) noexcept { return ::write(fd, data, n); }
ssize_t FileIo::pwrite(int fd, const void* data, size_t n, off_t offset) noexcept {
  return ::pwrite(fd, data, n, offset);
}
ssize_t FileIo::pread(int fd, void* out, size_t n, off_t offset) noexcept {
  return ::pread(fd, out, n, offset);
}
int FileIo::fstat(int fd, struct stat* out) noexcept { return ::fstat(fd, out); }
int FileIo::fsync(int fd) noexcept { return ::fsync(fd); }
int FileIo::fdatasync(int fd) noexcept { return ::fdatasync(fd); }
int FileIo::ftruncate(int fd, off_t size) noexcept { return ::ftruncate(fd, size); }
int FileIo::rename(const char* from, const char* to) noexcept { return ::rename(from, to); }
int FileIo::unlink(const char* path) noexcept { return ::unlink(path); }

namespace {

FileIo g_real;
// Never null, because set_file_io stores &g_real in place of null; file_io() relies on this when
// it dereferences.
std::atomic<FileIo*> g_current{&g_real};

// The stream's state: the descriptor and the position the next transfer starts at.
struct Cookie {
  int fd = -1;
  // Starts at 0 whatever offset the descriptor itself has, since stream_over does not ask for it.
  off_t pos = 0;
  bool in_order = false;  // a pipe or socket: read as it comes, no position
};

ssize_t cookie_read(void* c, char* buf, size_t n) {
  auto* k = static_cast<Cookie*>(c);
  if (k->in_order) {
    // Hands back what one read gives, even if short: looping to fill buf would hold back bytes
    // that have arrived while a pipe's writer pauses.
    for (;;) {
      ssize_t got = file_io().read(k->fd, buf, n);
      if (got >= 0 || errno != EINTR) return got;
    }
  }
  ssize_t got = pread_full(k->fd, buf, n, k->pos);
  if (got > 0) k->pos += got;
  return got;
}

ssize_t cookie_write(void* c, const char* buf, size_t n) {
  auto* k = static_cast<Cookie*>(c);
  // A partial count would make the stream report success for bytes that never reached the file.
  // A failure is 0, never -1: the stream takes the count as bytes consumed, so -1 would send it
  // reading past the caller's buffer. 0 sets the stream's error flag; errno is the write's.
  if (!pwrite_all(k->fd, buf, n, k->pos)) return 0;
  // Moves only after the whole buffer is written, so a failed write leaves the position where it
  // was even if some bytes reached the file.
  k->pos += static_cast<off_t>(n);
  return static_cast<ssize_t>(n);
}

int cookie_seek(void* c, off64_t* offset, int whence) {
  auto* k = static_cast<Cookie*>(c);
  if (k->in_order) {
    errno = ESPIPE;
    return -1;
  }
  off_t base = 0;
  if (whence == SEEK_CUR) {
    base = k->pos;
  } else if (whence == SEEK_END) {
    struct stat st;
    if (file_io().fstat(k->fd, &st) != 0) return -1;
    base = st.st_size;
  } else if (whence != SEEK_SET) {
    errno = EINVAL;
    return -1;
  }
  // The overflow test must come first because the second test does the addition; a negative offset
  // added to a base of 0 or more cannot overflow. With base 100, offset -100 gives 0 and is
  // accepted, while -101 is refused.
  if ((*offset > 0 && base > INT64_MAX - *offset) || base + *offset < 0) {
    errno = EINVAL;
    return -1;
  }
  k->pos = base + static_cast<off_t>(*offset);
  *offset = k->pos;
  return 0;
}

int cookie_close(void* c) {
  auto* k = static_cast<Cookie*>(c);
  // Not retried on EINTR: Linux has already released the descriptor by then, and another thread
  // may have been given its number.
  int rc = file_io().close(k->fd);
  delete k;
  return rc == 0 ? 0 : -1;
}

}  // namespace

FileIo& file_io() noexcept { return *g_current.load(std::memory_order_acquire); }

bool file_io_is_default() noexcept { return g_current.load(std::memory_order_acquire) == &g_real; }

// Takes no ownership: `io` must outlive its use here, open streams included. The default is
// reported as null, so passing the result back in restores the previous state.
FileIo* set_file_io(FileIo* io) noexcept {
  FileIo* old = g_current.exchange(io ? io : &g_real, std::memory_order_acq_rel);
  return old == &g_real ? nullptr : old;
}

bool write_all(int fd, const void* data, size_t n) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    ssize_t w = file_io().write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Without this a write that accepts nothing would loop forever.
    if (w == 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool pwrite_all(int fd, const void* data, size_t n, off_t offset) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    ssize_t w = file_io().pwrite(fd, p, n, offset);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) return false;
    p += w;
    offset += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Gives fewer than n bytes only at end of file: with n = 10, reads of 4 and then 0 return 4. An
// error after some bytes still returns -1, and the descriptor's own offset is not used.
ssize_t pread_full(int fd, void* out, size_t n, off_t offset) noexcept {
  auto* p = static_cast<unsigned char*>(out);
  size_t done = 0;
  while (done < n) {
    ssize_t r = file_io().pread(fd, p + done, n - done, offset + static_cast<off_t>(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

int open_retry(const char* path, int flags, mode_t mode) noexcept {
  for (;;) {
    const int fd = file_io().open(path, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

bool fsync_retry(int fd) noexcept {
  for (;;) {
    if (file_io().fsync(fd) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool fdatasync_retry(int fd) noexcept {
  for (;;) {
    if (file_io().fdatasync(fd) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool ftruncate_retry(int fd, off_t size) noexcept {
  if (size < 0) return false;
  for (;;) {
    if (file_io().ftruncate(fd, size) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Takes over `fd`: a failure past the first check closes it, and on success closing the stream
// does, through cookie_close. The caller must not close it in either case.
FILE* stream_over(int fd, bool writable) noexcept {
  if (fd < 0) return nullptr;
  auto* k = new (std::nothrow) Cookie;
  if (!k) {
    file_io().close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  k->fd = fd;
  if (!writable) {
    struct stat st;
    if (file_io().fstat(fd, &st) != 0) {
      // The close may overwrite errno, and the caller needs the cause of the first failure.
      int saved = errno;
      file_io().close(fd);
      delete k;
      errno = saved;
      return nullptr;
    }
    k->in_order = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
  }
  cookie_io_functions_t fns{};
  fns.read = writable ? nullptr : cookie_read;
  fns.write = writable ? cookie_write : nullptr;
  fns.seek = cookie_seek;
  fns.close = cookie_close;
  FILE* f = ::fopencookie(k, writable ? "wb" : "rb", fns);
  if (!f) {
    // No stream exists to call cookie_close, so the descriptor and the cookie are both released
    // here.
    int saved = errno;
    file_io().close(fd);
    delete k;
    errno = saved;
  }
  return f;
}

FILE* open_stream(const char* path, const char* mode) noexcept {
  if (!path || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  bool writable;
  int flags;
  if (std::strcmp(mode, "rb") == 0) {
    writable = false;
    flags = O_RDONLY | O_CLOEXEC;
  } else if (std::strcmp(mode, "wb") == 0) {
    writable = true;
    // An existing file is emptied as soon as it is opened, before anything is written.
    flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  } else {
    errno = EINVAL;
    return nullptr;
  }
  int fd = open_retry(path, flags, 0644);
  if (fd < 0) return nullptr;
  return stream_over(fd, writable);
}

// Makes a created or renamed entry durable, since syncing a file does not by itself sync the
// directory that names it. The directory of "a" is ".", of "/a" is "/" and of "x/a" is "x".
bool fsync_parent_dir(const std::string& path) noexcept {
  std::string dir;
  // Building the string may allocate, and an exception leaving a noexcept function would end the
  // process.
  try {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
      dir = ".";
    else if (slash == 0)
      dir = "/";
    else
      dir = path.substr(0, slash);
  } catch (...) {
    return false;
  }
  int fd = open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = fsync_retry(fd);
  file_io().close(fd);
  return ok;
}

}  // namespace qz
