// The one interface through which the log, the database file, DiskANN's data file, every
// atomic save and every load reach the disk. The real system calls are the default; tests
// install a double that fails the n-th call, writes short or forgets what was not yet synced, so
// a full disk and a power loss become ordinary test cases.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace qz {

// Each call has the contract of the system call of the same name (a result of -1 sets errno).
class FileIo {
 public:
  virtual ~FileIo() = default;
  virtual int open(const char* path, int flags, mode_t mode) noexcept;
  virtual int close(int fd) noexcept;
  virtual ssize_t read(int fd, void* out, size_t n) noexcept;
  virtual ssize_t write(int fd, const void* data, size_t n) noexcept;
  virtual ssize_t pwrite(int fd, const void* data, size_t n, off_t offset) noexcept;
  virtual ssize_t pread(int fd, void* out, size_t n, off_t offset) noexcept;
  virtual int fstat(int fd, struct stat* out) noexcept;
  virtual int fsync(int fd) noexcept;
  virtual int fdatasync(int fd) noexcept;
  virtual int ftruncate(int fd, off_t size) noexcept;
  virtual int rename(const char* from, const char* to) noexcept;
  virtual int unlink(const char* path) noexcept;
};

// The process's current interface (the real calls unless a test installed another).
FileIo& file_io() noexcept;
// True while the real calls are installed (code that bypasses the interface checks it first).
bool file_io_is_default() noexcept;
// Installs `io` (null: the real calls again) and returns the one it replaces. For tests: the
// caller keeps `io` alive while installed and swaps only while no file operation runs.
FileIo* set_file_io(FileIo* io) noexcept;

// Loops shared by every caller of the interface: EINTR is retried and short transfers continued.
// open() of the interface, retried while a signal interrupts it (a network file system can
// interrupt an open): every open of the library goes through here.
int open_retry(const char* path, int flags, mode_t mode) noexcept;
// All n bytes at the file position; false on any other error or a write making no progress.
bool write_all(int fd, const void* data, size_t n) noexcept;
// All n bytes at `offset`; false likewise.
bool pwrite_all(int fd, const void* data, size_t n, off_t offset) noexcept;
// Up to n bytes at `offset`, stopping early only at end of file; the count read, or -1.
ssize_t pread_full(int fd, void* out, size_t n, off_t offset) noexcept;
bool fsync_retry(int fd) noexcept;
bool fdatasync_retry(int fd) noexcept;
bool ftruncate_retry(int fd, off_t size) noexcept;

// A buffered stream over a file opened through the interface: "rb" reads an existing file,
// "wb" creates or empties one (mode 0644). Reads and writes go through pread and pwrite at the
// stream's position, so seeking works, and the end a seek measures from is fstat's size; a pipe
// or socket, which has neither position nor size, is read in order with read and refuses every
// seek (ESPIPE), as a stream of fopen does. fileno() of the stream is -1. Null with errno set
// when the file cannot be opened or measured.
FILE* open_stream(const char* path, const char* mode) noexcept;
// The same over a descriptor of the interface, which the stream then owns (fclose closes it).
// Null when the stream cannot be made or, for reading, the file measured (the descriptor is
// closed then too).
FILE* stream_over(int fd, bool writable) noexcept;

// fsync of the directory holding `path`, so a rename, creation or removal in it is durable.
bool fsync_parent_dir(const std::string& path) noexcept;

}  // namespace qz
