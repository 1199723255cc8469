// Little-endian field-by-field reading and writing, with hostile-input checks, and atomic saves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "core/file_io.hpp"
#include "core/types.h"

namespace qz {

// Closes the stream it owns.
struct FileCloser {
  void operator()(FILE* f) const noexcept { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Appends v little-endian to a byte buffer (std::string, std::vector<unsigned char>, ...).
template <class Bytes>
void append_u32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<typename Bytes::value_type>(v >> (8 * i)));
}
template <class Bytes>
void append_u64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<typename Bytes::value_type>(v >> (8 * i)));
}

// Reads a file stream or a buffer, always knowing how many bytes remain, so that no count or
// length taken from the input can size an allocation beyond what the input could hold.
// Every method returns false at end of input or on error and then leaves outputs unspecified.
class Reader {
 public:
  // Over a stream from its current position. The bytes that remain are measured by seeking to
  // the end; a stream that cannot seek has an unknown size, which remaining() reports as SIZE_MAX.
  explicit Reader(FILE* file) noexcept;
  Reader(const void* data, size_t size) noexcept;

  bool bytes(void* out, size_t n) noexcept;
  bool skip(size_t n) noexcept;
  bool u8(uint8_t& v) noexcept;
  bool u32(uint32_t& v) noexcept;
  bool u64(uint64_t& v) noexcept;
  bool i32(int32_t& v) noexcept;
  bool f32(float& v) noexcept;
  bool f64(double& v) noexcept;
  bool floats(float* out, size_t n) noexcept;
  // A u32 length then that many bytes; refuses lengths above max_len or beyond the input.
  bool string(std::string& out, size_t max_len = SIZE_MAX);

  // True when n items of at least min_bytes_each bytes could still be read (no overflow).
  bool count(uint64_t n, size_t min_bytes_each) const noexcept;
  size_t remaining() const noexcept { return remaining_; }
  size_t position() const noexcept { return position_; }
  bool failed() const noexcept { return failed_; }

 private:
  FILE* file_ = nullptr;
  const unsigned char* data_ = nullptr;
  size_t remaining_ = 0;
  size_t position_ = 0;
  bool failed_ = false;
};

// Writes to a stream; a failed write sticks, so a saver checks ok() once at the end.
// Optionally keeps the CRC-32 of everything written.
class Writer {
 public:
  explicit Writer(FILE* file, bool track_crc = false) noexcept
      : file_(file), track_crc_(track_crc) {}

  void bytes(const void* p, size_t n) noexcept;
  void u8(uint8_t v) noexcept { bytes(&v, 1); }
  void u32(uint32_t v) noexcept;
  void u64(uint64_t v) noexcept;
  void i32(int32_t v) noexcept { u32(static_cast<uint32_t>(v)); }
  void f32(float v) noexcept;
  void f64(double v) noexcept;
  void floats(const float* p, size_t n) noexcept;
  // A u32 length then the bytes; null is written as length 0.
  void string(const char* s) noexcept;
  void string(const char* s, size_t n) noexcept;

  bool ok() const noexcept { return ok_; }
  void fail() noexcept { ok_ = false; }
  uint32_t crc() const noexcept { return crc_; }
  size_t written() const noexcept { return written_; }

 private:
  FILE* file_;
  bool track_crc_;
  bool ok_ = true;
  uint32_t crc_ = 0;
  size_t written_ = 0;
};

// A linked list of pairs (`key`, `value`, `next`) as a u32 pair count, then per pair the key and
// the value as strings. A list too long for the count fails the writer.
template <class Pair>
void write_pairs(Writer& w, const Pair* list) noexcept {
  size_t n = 0;
  for (const Pair* p = list; p; p = p->next) ++n;
  if (n > UINT32_MAX) {
    w.fail();
    return;
  }
  w.u32(static_cast<uint32_t>(n));
  for (const Pair* p = list; p; p = p->next) {
    w.string(p->key);
    w.string(p->value);
  }
}

// Metadata pairs inside sections: u32 pair count, then per pair a u32 key length, the key's
// bytes, a u32 value length and the value's bytes, no terminators.
void write_metadata_pairs(Writer& w, const QZ_Metadata* list) noexcept;
// Reads pairs written by write_metadata_pairs, setting each one as vector_set_metadata does,
// so the list comes back in reverse order and a repeated key keeps its later value.
// Counts and lengths are checked against the input before anything is allocated.
// Reserved pairs are kept: the caller reads and strips them.
bool read_metadata_pairs(Reader& r, QZ_Metadata** out);

// Sections whose savers add reserved pairs (core/reserved.hpp) write the caller's keys through
// these, so that a caller's key starting with the reserved prefix goes out escaped. Sections
// without reserved pairs write and keep every key as it is (the two functions above).
void write_caller_key(Writer& w, const char* key) noexcept;
// write_metadata_pairs with every key written by write_caller_key.
void write_caller_pairs(Writer& w, const QZ_Metadata* list) noexcept;
// Reads such a list, each list built as read_metadata_pairs builds it: the caller's pairs into
// *out (escaped keys as the caller set them), the reserved ones into *reserved, so that a
// caller's pair is never taken for a setting. False (both null) as read_metadata_pairs.
bool read_metadata_pairs(Reader& r, QZ_Metadata** out, QZ_Metadata** reserved);

// A save that replaces `path` only when complete: writes "<path>.tmp", then commit() flushes,
// fsyncs, renames over the path and fsyncs the directory, all through file_io(). Destroying an
// uncommitted AtomicFile removes the temporary file and leaves the old file as it was. The
// temporary file is created new (never opened through a link): a regular file already under its
// name is removed first, so a caller whose failed save may have left the only copy of its state
// there finishes that save first; anything else under the name fails the save (file() null), and
// the failed save removes the name as always (a link goes, never what it names; a directory stays).
class AtomicFile {
 public:
  explicit AtomicFile(std::string path);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // The temporary stream, or null when it could not be created.
  FILE* file() const noexcept { return file_; }
  // The temporary file's descriptor under file() (-1 when there is none), for hints only: every
  // write and sync still goes through file() and commit().
  int descriptor() const noexcept { return fd_; }
  const std::string& temp_path() const noexcept { return temp_; }
  // True when the new contents are durably in place under the path.
  bool commit() noexcept;
  // Flushes, fsyncs and closes the temporary file and fsyncs its directory without renaming it,
  // so the caller can do work between "the new contents are durable under the temporary name"
  // and "they replace the file"; commit() then only renames. False on failure (the temporary
  // file is still removed unless kept).
  bool stage() noexcept;
  // Leaves the temporary file in place when the AtomicFile is destroyed uncommitted.
  void keep_temp() noexcept { keep_ = true; }

 private:
  std::string path_;
  std::string temp_;
  bool sync_and_close() noexcept;

  FILE* file_ = nullptr;
  int fd_ = -1;  // under file_, for the fsync
  bool committed_ = false;
  bool staged_ = false;
  bool keep_ = false;
};

// The whole file, or nothing when it cannot be opened, measured or read completely.
std::optional<std::string> read_whole_file(const std::string& path);

// strdup that throws std::bad_alloc instead of returning null (null in, null out).
char* dup_cstr(const char* s);

}  // namespace qz
