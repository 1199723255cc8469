/*
 * Reads and writes the binary fields of saved files, converts metadata lists to and from that
 * form, and replaces files atomically. Reader and Writer each keep a sticky failure flag: after
 * the first error later transfers do nothing, so a caller may run a series of calls and test the
 * outcome once. Integers and floats go through the u32 functions, or straight through bytes()
 * where the machine's layout already matches, so files are little-endian on every machine. Lists
 * read here are built with malloc and freed with free. An AtomicFile is written under a temporary
 * name, then flushed, synced, closed and renamed, in that order, so the final path never names a
 * half-written file.
 */
#include "core/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/checked.hpp"
#include "core/crc32.hpp"
#include "core/reserved.hpp"

namespace qz {

// Measures what lies between the current position and the end, then seeks back: a 1000-byte file
// already read up to 100 gives remaining_ 900. Length fields can then be checked against real
// bytes before anything is allocated.
Reader::Reader(FILE* file) noexcept : file_(file) {
  if (!file) {
    failed_ = true;
    return;
  }
  long here = std::ftell(file);
  if (here >= 0 && std::fseek(file, 0, SEEK_END) == 0) {
    long end = std::ftell(file);
    if (end >= here && std::fseek(file, here, SEEK_SET) == 0) {
      remaining_ = static_cast<size_t>(end - here);
      return;
    }
    std::fseek(file, here, SEEK_SET);
  }
  // SIZE_MAX means the size is unknown, as for a stream that cannot seek. The size checks then let
  // requests through, remaining_ is no longer counted down, and a short read is what reveals the
  // end.
  remaining_ = SIZE_MAX;
}

Reader::Reader(const void* data, size_t size) noexcept
    : data_(static_cast<const unsigned char*>(data)), remaining_(data ? size : 0) {
  if (!data) failed_ = true;
}

// A request larger than what remains fails before any byte is consumed. position_ counts bytes
// since this Reader was made, not the offset in the file.
bool Reader::bytes(void* out, size_t n) noexcept {
  if (failed_ || n > remaining_) {
    failed_ = true;
    return false;
  }
  if (n == 0) return true;
  if (file_) {
    // The unlocked call skips the stream's lock, so no other thread may use the same FILE
    // meanwhile.
    if (fread_unlocked(out, 1, n, file_) != n) {
      failed_ = true;
      return false;
    }
  } else {
    std::memcpy(out, data_ + position_, n);
  }
  if (remaining_ != SIZE_MAX) remaining_ -= n;
  position_ += n;
  return true;
}

bool Reader::skip(size_t n) noexcept {
  if (failed_ || n > remaining_) {
    failed_ = true;
    return false;
  }
  if (file_) {
    // fseeko takes a signed offset and accepts a position past the end of a file, so the check
    // against remaining_ above is what catches a truncated one.
    if (n > static_cast<size_t>(INT64_MAX) || fseeko(file_, static_cast<off_t>(n), SEEK_CUR) != 0) {
      failed_ = true;
      return false;
    }
  }
  if (remaining_ != SIZE_MAX) remaining_ -= n;
  position_ += n;
  return true;
}

bool Reader::u8(uint8_t& v) noexcept { return bytes(&v, 1); }

bool Reader::u32(uint32_t& v) noexcept {
  unsigned char b[4];
  if (!bytes(b, 4)) return false;
  // Lowest byte first: 01 02 00 00 gives 1 + 2 * 256 = 513. Each byte is widened before its shift,
  // so the top one cannot run into a sign bit.
  v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return true;
}

bool Reader::u64(uint64_t& v) noexcept {
  uint32_t lo, hi;
  if (!u32(lo) || !u32(hi)) return false;
  v = uint64_t(lo) | uint64_t(hi) << 32;
  return true;
}

bool Reader::i32(int32_t& v) noexcept {
  uint32_t u;
  if (!u32(u)) return false;
  v = static_cast<int32_t>(u);
  return true;
}

bool Reader::f32(float& v) noexcept {
  uint32_t u;
  if (!u32(u)) return false;
  std::memcpy(&v, &u, 4);
  return true;
}

bool Reader::f64(double& v) noexcept {
  uint64_t u;
  if (!u64(u)) return false;
  std::memcpy(&v, &u, 8);
  return true;
}

bool Reader::floats(float* out, size_t n) noexcept {
  size_t total;
  // Without this check a huge n could wrap to a small byte count, and the read would succeed with
  // most of out unfilled.
  if (!checked_mul(n, sizeof(float), &total)) {
    failed_ = true;
    return false;
  }
  if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
    return bytes(out, total);
  } else {
    for (size_t i = 0; i < n; ++i)
      if (!f32(out[i])) return false;
    return true;
  }
}

bool Reader::string(std::string& out, size_t max_len) {
  uint32_t len;
  if (!u32(len)) return false;
  // Checked before the resize, so a damaged length cannot cause a huge allocation. When the size
  // is unknown, max_len is the only bound.
  if (len > max_len || len > remaining_) {
    failed_ = true;
    return false;
  }
  out.resize(len);
  return bytes(out.data(), len);
}

// Tells whether n entries of at least min_bytes_each can still follow, for use before a loop or an
// allocation sized by n. It does not set the failure flag, so the caller must act on the result.
bool Reader::count(uint64_t n, size_t min_bytes_each) const noexcept {
  if (failed_) return false;
  if (remaining_ == SIZE_MAX) return n <= SIZE_MAX;
  uint64_t need;
  if (!checked_mul<uint64_t>(n, min_bytes_each, &need)) return false;
  return need <= remaining_;
}

void Writer::bytes(const void* p, size_t n) noexcept {
  if (!ok_ || n == 0) return;
  if (!file_ || std::fwrite(p, 1, n, file_) != n) {
    ok_ = false;
    return;
  }
  // The checksum and the count cover only writes that fwrite took whole. Those bytes may still sit
  // in the stream's buffer, so a full disk can show up as late as the flush.
  if (track_crc_) crc_ = crc32_update(crc_, p, n);
  written_ += n;
}

void Writer::u32(uint32_t v) noexcept {
  unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                        static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  bytes(b, 4);
}

void Writer::u64(uint64_t v) noexcept {
  u32(static_cast<uint32_t>(v));
  u32(static_cast<uint32_t>(v >> 32));
}

void Writer::f32(float v) noexcept {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  u32(u);
}

void Writer::f64(double v) noexcept {
  uint64_t u;
  std::memcpy(&u, &v, 8);
  u64(u);
}

void Writer::floats(const float* p, size_t n) noexcept {
  if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
    size_t total;
    if (!checked_mul(n, sizeof(float), &total)) {
      ok_ = false;
      return;
    }
    bytes(p, total);
  } else {
    for (size_t i = 0; i < n; ++i) f32(p[i]);
  }
}

void Writer::string(const char* s) noexcept { string(s, s ? std::strlen(s) : 0); }

void Writer::string(const char* s, size_t n) noexcept {
  if (n > UINT32_MAX) {
    ok_ = false;
    return;
  }
  u32(static_cast<uint32_t>(n));
  if (n) bytes(s, n);
}

void write_metadata_pairs(Writer& w, const QZ_Metadata* list) noexcept { write_pairs(w, list); }

// A caller's key that looks reserved is stored as prefix, NUL, key, with the length covering all
// three. A C string cannot contain that NUL, so read_pairs_split can tell the escaped form from a
// real reserved key.
void write_caller_key(Writer& w, const char* key) noexcept {
  if (!is_reserved_key(key)) {
    w.string(key);
    return;
  }
  const size_t n = std::strlen(key);
  if (n > UINT32_MAX - kEscapedKeyBytes) {
    w.fail();
    return;
  }
  w.u32(static_cast<uint32_t>(kEscapedKeyBytes + n));
  w.bytes(kReservedKeyPrefix.data(), kReservedKeyPrefix.size());
  w.u8(0);
  w.bytes(key, n);
}

void write_caller_pairs(Writer& w, const QZ_Metadata* list) noexcept {
  // The count precedes the pairs in the file, so the list is walked once to count and again to
  // write.
  size_t n = 0;
  for (const QZ_Metadata* p = list; p; p = p->next) ++n;
  if (n > UINT32_MAX) {
    w.fail();
    return;
  }
  w.u32(static_cast<uint32_t>(n));
  for (const QZ_Metadata* p = list; p; p = p->next) {
    write_caller_key(w, p->key);
    w.string(p->value);
  }
}

namespace {

// Sets key=value on *list as vector_set_metadata does: replace in place, else prepend.
void set_pair(QZ_Metadata** list, std::string&& key, std::string&& value) {
  for (QZ_Metadata* m = *list; m; m = m->next) {
    if (std::strcmp(m->key, key.c_str()) == 0) {
      // Copied before the old value is freed: if the copy throws, the node still holds a valid
      // value.
      char* v = dup_cstr(value.c_str());
      std::free(m->value);
      m->value = v;
      return;
    }
  }
  auto* node = static_cast<QZ_Metadata*>(std::malloc(sizeof(QZ_Metadata)));
  if (!node) throw std::bad_alloc();
  node->key = static_cast<char*>(std::malloc(key.size() + 1));
  node->value = static_cast<char*>(std::malloc(value.size() + 1));
  if (!node->key || !node->value) {
    std::free(node->key);
    std::free(node->value);
    std::free(node);
    throw std::bad_alloc();
  }
  std::memcpy(node->key, key.c_str(), key.size() + 1);
  std::memcpy(node->value, value.c_str(), value.size() + 1);
  // Prepending reverses the order: pairs stored as a, b, c come back as c, b, a. A repeated key
  // keeps its node and takes the later value.
  node->next = *list;
  *list = node;
}

void free_list(QZ_Metadata* m) noexcept {
  while (m) {
    QZ_Metadata* next = m->next;
    std::free(m->key);
    std::free(m->value);
    std::free(m);
    m = next;
  }
}

}  // namespace

namespace {

// Both readers: with `reserved` null every pair goes to *out with its key as stored (up to its
// first NUL); otherwise escaped keys are given back and reserved pairs go to *reserved.
bool read_pairs_split(Reader& r, QZ_Metadata** out, QZ_Metadata** reserved) {
  *out = nullptr;
  if (reserved) *reserved = nullptr;
  uint32_t n;
  // Each pair takes at least 8 bytes, its two length fields, so a count of 1000 is refused with
  // fewer than 8000 bytes left.
  if (!r.u32(n) || !r.count(n, 8)) return false;
  QZ_Metadata* list = nullptr;
  QZ_Metadata* kept = nullptr;
  try {
    std::string key, value;
    for (uint32_t i = 0; i < n; ++i) {
      if (!r.string(key) || !r.string(value)) {
        free_list(list);
        free_list(kept);
        return false;
      }
      bool callers = true;
      if (reserved) {
        // Looked at before the key ends at its NUL: the NUL is what marks the escape.
        if (key.size() >= kEscapedKeyBytes &&
            key.compare(0, kReservedKeyPrefix.size(), kReservedKeyPrefix) == 0 &&
            key[kReservedKeyPrefix.size()] == '\0')
          key.erase(0, kEscapedKeyBytes);
        else
          callers = !is_reserved_key(key.c_str());
      }
      // Strings end at their first NUL when they become C strings; keep that explicit.
      key.resize(std::strlen(key.c_str()));
      value.resize(std::strlen(value.c_str()));
      set_pair(callers ? &list : &kept, std::move(key), std::move(value));
      key.clear();
      value.clear();
    }
  } catch (...) {
    free_list(list);
    free_list(kept);
    throw;
  }
  *out = list;
  // The outputs are set only once every pair is read. On failure or an exception they stay null
  // and the partial lists are freed.
  if (reserved) *reserved = kept;
  return true;
}

}  // namespace

bool read_metadata_pairs(Reader& r, QZ_Metadata** out) { return read_pairs_split(r, out, nullptr); }

bool read_metadata_pairs(Reader& r, QZ_Metadata** out, QZ_Metadata** reserved) {
  return read_pairs_split(r, out, reserved);
}

// link points at the pointer that leads to the current node, so removing the head needs no special
// case. After a removal it stays put, since it already leads to the next node.
void strip_reserved_pairs(QZ_Metadata** list) noexcept {
  QZ_Metadata** link = list;
  while (*link) {
    QZ_Metadata* m = *link;
    if (is_reserved_key(m->key)) {
      *link = m->next;
      std::free(m->key);
      std::free(m->value);
      std::free(m);
    } else {
      link = &m->next;
    }
  }
}

// The value returned still belongs to the list and is valid only while its node is unchanged.
const char* find_reserved_pair(const QZ_Metadata* list, const char* key) noexcept {
  for (const QZ_Metadata* m = list; m; m = m->next)
    if (m->key && std::strcmp(m->key, key) == 0) return m->value;
  return nullptr;
}

namespace {

// Creates `temp` new, so the save writes only a file of its own: a link planted under the name
// would carry the bytes (and, after the rename, the saved path) to the file it names. A regular
// file already there is what a failed save left and goes first; anything else fails.
int create_temp(const std::string& temp) noexcept {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = open_retry(temp.c_str(), kFlags, 0644);
  if (fd >= 0 || errno != EEXIST) return fd;
  struct stat st;
  // lstat looks at the name itself, so a symbolic link counts as a link here even when it points
  // to a regular file.
  if (::lstat(temp.c_str(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EEXIST;
    return -1;
  }
  if (file_io().unlink(temp.c_str()) != 0 && errno != ENOENT) return -1;
  // Whatever took the name since fails this open in turn.
  return open_retry(temp.c_str(), kFlags, 0644);
}

}  // namespace

// The temporary file sits beside the target, which keeps the rename within one directory. temp_ is
// built from path_, so path_ must be declared first in the class.
AtomicFile::AtomicFile(std::string path) : path_(std::move(path)), temp_(path_ + ".tmp") {
  fd_ = create_temp(temp_);
  file_ = stream_over(fd_, true);
  if (!file_) fd_ = -1;
}

AtomicFile::~AtomicFile() {
  if (file_) std::fclose(file_);
  // Also when the name was taken by a link: unlink removes the link, never what it names, and the
  // next save can go on.
  if (!committed_ && !keep_) file_io().unlink(temp_.c_str());
}

bool AtomicFile::sync_and_close() noexcept {
  if (!file_ || committed_ || staged_) return false;
  // A refused write leaves only the error flag behind once the stream dropped its bytes.
  bool ok = std::fflush(file_) == 0 && !std::ferror(file_) && fsync_retry(fd_);
  // fclose stands first in the expression so that the stream is closed even when an earlier step
  // failed. It closes the descriptor too, hence the reset of both members.
  ok = (std::fclose(file_) == 0) && ok;
  file_ = nullptr;
  fd_ = -1;
  staged_ = ok;
  return ok;
}

bool AtomicFile::stage() noexcept {
  // The temporary file's name must be durable too: a caller that empties a log before the
  // rename relies on finding the file after a power loss.
  return sync_and_close() && fsync_parent_dir(temp_);
}

// Works with or without a prior stage(). A false result after the rename means the new file is in
// place but its directory entry may not survive a power loss.
bool AtomicFile::commit() noexcept {
  if (committed_ || (!staged_ && !sync_and_close())) return false;
  if (file_io().rename(temp_.c_str(), path_.c_str()) != 0) return false;
  committed_ = true;
  return fsync_parent_dir(path_);
}

// An empty file gives an empty string. No value means the file could not be opened, measured or
// read to its measured size.
std::optional<std::string> read_whole_file(const std::string& path) {
  FILE* f = open_stream(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::optional<std::string> text;
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  if (size >= 0 && std::fseek(f, 0, SEEK_SET) == 0) {
    std::string buf(static_cast<size_t>(size), '\0');
    if (std::fread(buf.data(), 1, buf.size(), f) == buf.size()) text = std::move(buf);
  }
  std::fclose(f);
  return text;
}

// Null stays null, and a failed allocation throws. The copy comes from malloc, so its owner
// releases it with free.
char* dup_cstr(const char* s) {
  if (!s) return nullptr;
  size_t n = std::strlen(s) + 1;
  auto* p = static_cast<char*>(std::malloc(n));
  if (!p) throw std::bad_alloc();
  std::memcpy(p, s, n);
  return p;
}

}  // namespace qz
