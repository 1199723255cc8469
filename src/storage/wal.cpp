#include "storage/wal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/clock.hpp"
#include "core/crc32.hpp"
#include "core/file_header.hpp"
#include "core/file_io.hpp"
#include "core/io.hpp"
#include "storage/wal.hpp"

// The handle works on a raw descriptor rather than a buffered stream: a record is handed to the
// kernel whole, and a failed append can be cut back with ftruncate without a stream
// buffer still holding bytes that would reach the file later.
//
// Appends write their record at once (the caller serialises them); making records durable is
// shared: one writer (the leader) runs an fdatasync that covers everything written so far while
// the other writers wait for it, outside the caller's locks.
struct QZ_WAL {
  int fd = -1;
  std::string path;
  size_t dimension = 0;
  uint32_t index_type = 0;
  uint32_t version = 0;
  std::atomic<uint64_t> end{0};     // offset just past the last whole record
  std::atomic<bool> broken{false};  // appends refused: the file's tail is not known to be whole

  // Group sync; guarded by `mu`.
  std::mutex mu;
  std::condition_variable done_cv;    // a sync ended
  std::condition_variable arrive_cv;  // a writer joined the next sync (wakes a gathering leader)
  uint64_t synced = 0;                // offset up to which a sync has covered the file
  bool syncing = false;               // a leader is gathering or syncing
  uint64_t target = 0;                // what the running sync covers, once it started
  size_t joined = 0;                  // writers waiting for a sync that has not started
  size_t expected = 0;                // writers the last sync released or left waiting
  std::chrono::nanoseconds last_sync{0};  // how long the last sync took
};

namespace qz::wal {
namespace {

// A new log gets the current version; an existing one keeps its own, 1 to 3.
constexpr qz::FileHeader kFileHeader{qz::Magic("QZW1"), kCurrentVersion, 1, 3};
constexpr uint8_t kInsert = 1, kDelete = 2, kUpdate = 3;

uint64_t header_size(uint32_t version) { return version >= 3 ? 16 : 12; }

void put_u32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

uint32_t get_u32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool write_all(int fd, const void* data, size_t n) { return qz::write_all(fd, data, n); }

bool truncate_fd(int fd, uint64_t size) {
  if (size > static_cast<uint64_t>(INT64_MAX)) return false;
  return qz::ftruncate_retry(fd, static_cast<off_t>(size));
}

bool fsync_fd(int fd) { return qz::fsync_retry(fd); }

// Takes the handle-exclusive lock. flock locks belong to the open file description, so two
// handles in one process exclude each other as well as handles in other processes.
bool lock_fd(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

void close_fd(int fd) { qz::file_io().close(fd); }

void close_keep_errno(int fd) {
  int saved = errno;
  close_fd(fd);
  errno = saved;
}

size_t header_bytes(unsigned char* out, uint32_t version, size_t dimension, uint32_t index_type) {
  unsigned char* p = out + kFileHeader.encode(version, out);
  put_u32(p, static_cast<uint32_t>(dimension));
  if (version >= 3) put_u32(p + 4, index_type);
  return static_cast<size_t>(header_size(version));
}

bool all_zero(const unsigned char* p, size_t n) {
  return std::all_of(p, p + n, [](unsigned char c) { return c == 0; });
}

// True when every byte of the file from `offset` on is zero (false when it cannot be read).
bool zeros_from(int fd, off_t offset) {
  unsigned char buf[65536];
  for (;;) {
    const ssize_t n = qz::pread_full(fd, buf, sizeof buf, offset);
    if (n < 0) return false;
    if (n == 0) return true;
    if (!all_zero(buf, static_cast<size_t>(n))) return false;
    offset += n;
  }
}

// True for a file that holds no whole header and so no record, given its first `got` bytes (all
// of it when fewer than 16): what a power loss leaves of a new log's first write or of the header
// a truncation writes. That is fewer than 4 bytes, zeros only, however many (the size reached the
// disk, the bytes did not), or the start of a header of a known version cut short; anything else
// (another file, another version, zeros followed by other bytes) is refused by the caller.
bool holds_no_header(int fd, const unsigned char* h, size_t got) {
  if (got < 4) return true;
  if (all_zero(h, got)) return got < 16 || zeros_from(fd, 16);
  if (got >= 16) return false;
  if (!kFileHeader.magic.matches(h)) return false;
  if (got < 8) return true;
  const uint32_t v = get_u32(h + 4);
  return (v == 3) || ((v == 1 || v == 2) && got < 12);
}

// ---- encoding ---------------------------------------------------------------------------

// Checks the pair arrays and sums the bytes they take in a record; false when they are refused.
bool pairs_size(const char** keys, const char** values, size_t count, size_t* out) {
  if (count > kMaxPairs) return false;
  if (count > 0 && (!keys || !values)) return false;
  size_t total = 4;
  for (size_t i = 0; i < count; ++i) {
    if (!keys[i] || !values[i]) return false;
    size_t kl = std::strlen(keys[i]), vl = std::strlen(values[i]);
    if (kl > UINT32_MAX || vl > UINT32_MAX) return false;
    if (!checked_add(total, size_t{8}, &total) || !checked_add(total, kl, &total) ||
        !checked_add(total, vl, &total))
      return false;
  }
  *out = total;
  return true;
}

bool usable(const QZ_WAL* wal) { return wal && wal->fd >= 0 && !wal->broken.load(); }

// Runs f() (which truncates or cuts the file and syncs it) with no sync in flight; when it
// succeeds, the file counts as durable up to its new end.
template <class F>
int exclusive(QZ_WAL* wal, F&& f) {
  std::unique_lock<std::mutex> l(wal->mu);
  wal->done_cv.wait(l, [&] { return !wal->syncing; });
  if (!f()) return -1;
  wal->synced = wal->end.load();
  return 0;
}

// Writes encoded records at the end of the file with one write. A failure after the first byte
// cuts the file back to where the records began, so no later record lands behind torn bytes;
// when the cut fails too, the handle refuses every later append.
int write_bytes(QZ_WAL* wal, const unsigned char* rec, size_t n, bool durable, uint64_t* end_out) {
  uint64_t start = wal->end.load();
  bool ok = write_all(wal->fd, rec, n);
  if (ok && durable) ok = fsync_fd(wal->fd);
  if (!ok) {
    if (!truncate_fd(wal->fd, start)) wal->broken.store(true);
    return -1;
  }
  uint64_t end = start + n;
  wal->end.store(end);
  if (durable) {
    std::lock_guard<std::mutex> l(wal->mu);
    wal->synced = std::max(wal->synced, end);
  }
  if (end_out) *end_out = end;
  return 0;
}

// Puts n bytes at p and returns the byte after them.
unsigned char* put_bytes(unsigned char* p, const void* data, size_t n) {
  if (n) std::memcpy(p, data, n);
  return p + n;
}

// Encodes a vector record of `size` bytes (checked by the caller) onto the end of `buf`, each
// field written in place, then its CRC over the record's bytes.
void encode_vector_record(const QZ_WAL* wal, uint8_t type, size_t vector_index, const float* data,
                          size_t dimension, const char** keys, const char** values, size_t count,
                          size_t size, std::vector<unsigned char>& buf) {
  const size_t start = buf.size();
  buf.resize(start + size);
  unsigned char* const rec = buf.data() + start;
  unsigned char* p = rec;
  *p++ = type;
  if (type == kUpdate) {
    put_u32(p, static_cast<uint32_t>(uint64_t{vector_index}));
    put_u32(p + 4, static_cast<uint32_t>(uint64_t{vector_index} >> 32));
    p += 8;
  }
  put_u32(p, static_cast<uint32_t>(dimension));
  p += 4;
  if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
    p = put_bytes(p, data, dimension * sizeof(float));
  } else {
    for (size_t i = 0; i < dimension; ++i, p += 4) {
      uint32_t u;
      std::memcpy(&u, &data[i], 4);
      put_u32(p, u);
    }
  }
  put_u32(p, static_cast<uint32_t>(count));
  p += 4;
  for (size_t i = 0; i < count; ++i) {
    const size_t kl = std::strlen(keys[i]), vl = std::strlen(values[i]);
    put_u32(p, static_cast<uint32_t>(kl));
    p = put_bytes(p + 4, keys[i], kl);
    put_u32(p, static_cast<uint32_t>(vl));
    p = put_bytes(p + 4, values[i], vl);
  }
  if (wal->version >= 2) put_u32(p, crc32(rec, static_cast<size_t>(p - rec)));
}

int append_vector_record(QZ_WAL* wal, uint8_t type, size_t vector_index, const float* data,
                         size_t dimension, const char** keys, const char** values, size_t count,
                         bool durable, uint64_t* end, std::vector<unsigned char>* out = nullptr) {
  if (!usable(wal) || !data || dimension == 0 || dimension != wal->dimension) return -1;
  size_t pairs;
  if (!pairs_size(keys, values, count, &pairs)) return -1;
  size_t size = 1 + 4 + (wal->version >= 2 ? 4 : 0);  // type, dimension, crc
  if (type == kUpdate) size += 8;
  size_t floats_bytes;
  if (!checked_mul(dimension, size_t{4}, &floats_bytes) ||
      !checked_add(size, floats_bytes, &size) || !checked_add(size, pairs, &size))
    return -1;
  if (out) {
    encode_vector_record(wal, type, vector_index, data, dimension, keys, values, count, size, *out);
    return 0;
  }
  std::vector<unsigned char> rec;
  rec.reserve(size);
  encode_vector_record(wal, type, vector_index, data, dimension, keys, values, count, size, rec);
  return write_bytes(wal, rec.data(), rec.size(), durable, end);
}

// Encoded on the stack: a delete record is how an insert the index refused after its record was
// written is undone, so it must not need memory.
int append_delete_record(QZ_WAL* wal, size_t vector_index, bool durable, uint64_t* end) {
  if (!usable(wal)) return -1;
  unsigned char rec[13];
  rec[0] = kDelete;
  put_u32(rec + 1, static_cast<uint32_t>(uint64_t{vector_index}));
  put_u32(rec + 5, static_cast<uint32_t>(uint64_t{vector_index} >> 32));
  size_t n = 9;
  if (wal->version >= 2) {
    put_u32(rec + 9, crc32(rec, 9));
    n = 13;
  }
  return write_bytes(wal, rec, n, durable, end);
}

// ---- reading ----------------------------------------------------------------------------

enum class Step { ok, end, torn, crc, bad, io };

// A stream over the log that knows how many bytes remain and keeps the CRC of a record's bytes.
class Scanner {
 public:
  explicit Scanner(FILE* f) : f_(f) {
    if (fseeko(f, 0, SEEK_END) == 0) {
      off_t end = ftello(f);
      if (end > 0) size_ = static_cast<uint64_t>(end);
    }
    if (fseeko(f, 0, SEEK_SET) != 0) size_ = 0;
  }
  uint64_t size() const { return size_; }
  uint64_t pos() const { return pos_; }
  uint64_t remaining() const { return size_ > pos_ ? size_ - pos_ : 0; }
  void begin_record() { crc_ = 0; }
  uint32_t crc() const { return crc_; }

  Step bytes(void* out, size_t n) {
    if (n > remaining()) return Step::torn;
    if (n == 0) return Step::ok;
    if (std::fread(out, 1, n, f_) != n) {
      // The file shrank under us, or the device failed.
      return std::ferror(f_) ? Step::io : Step::torn;
    }
    crc_ = crc32_update(crc_, out, n);
    pos_ += n;
    return Step::ok;
  }
  Step u8(uint8_t& v) { return bytes(&v, 1); }
  Step u32(uint32_t& v) {
    unsigned char b[4];
    Step s = bytes(b, 4);
    if (s == Step::ok) v = get_u32(b);
    return s;
  }
  Step u64(uint64_t& v) {
    uint32_t lo = 0, hi = 0;
    Step s = u32(lo);
    if (s == Step::ok) s = u32(hi);
    if (s == Step::ok) v = uint64_t(lo) | uint64_t(hi) << 32;
    return s;
  }

 private:
  FILE* f_;
  uint64_t size_ = 0;
  uint64_t pos_ = 0;
  uint32_t crc_ = 0;
};

// One decoded record; the buffers are reused from record to record.
struct Record {
  uint8_t type = 0;
  uint64_t index = 0;
  uint32_t dimension = 0;
  std::vector<float> data;
  std::vector<unsigned char> raw;
  size_t count = 0;
  std::vector<std::string> keys, values;
  std::vector<const char*> key_ptrs, value_ptrs;

  const char** keys_arg() { return count ? key_ptrs.data() : nullptr; }
  const char** values_arg() { return count ? value_ptrs.data() : nullptr; }
};

#define QZ_WAL_TRY(expr)                 \
  do {                                   \
    Step step_ = (expr);                 \
    if (step_ != Step::ok) return step_; \
  } while (0)

Step read_string(Scanner& s, std::string& out) {
  uint32_t len = 0;
  QZ_WAL_TRY(s.u32(len));
  if (len > s.remaining()) return Step::torn;  // checked before the allocation
  out.resize(len);
  return s.bytes(out.data(), len);
}

Step read_vector_fields(Scanner& s, size_t expected_dimension, bool crc, Record& r) {
  QZ_WAL_TRY(s.u32(r.dimension));
  if (r.dimension != expected_dimension) return Step::bad;
  uint64_t need = uint64_t(r.dimension) * 4;
  if (need > s.remaining()) return Step::torn;
  r.raw.resize(static_cast<size_t>(need));
  QZ_WAL_TRY(s.bytes(r.raw.data(), r.raw.size()));
  r.data.resize(r.dimension);
  for (size_t i = 0; i < r.dimension; ++i) {
    uint32_t u = get_u32(r.raw.data() + 4 * i);
    std::memcpy(&r.data[i], &u, 4);
  }
  uint32_t count = 0;
  QZ_WAL_TRY(s.u32(count));
  if (count > kMaxPairs) return Step::bad;
  // Each pair takes at least its two length words.
  if (uint64_t(count) * 8 + (crc ? 4 : 0) > s.remaining()) return Step::torn;
  r.count = count;
  if (r.keys.size() < count) {
    r.keys.resize(count);
    r.values.resize(count);
  }
  r.key_ptrs.resize(count);
  r.value_ptrs.resize(count);
  for (size_t i = 0; i < count; ++i) {
    QZ_WAL_TRY(read_string(s, r.keys[i]));
    QZ_WAL_TRY(read_string(s, r.values[i]));
    r.key_ptrs[i] = r.keys[i].c_str();
    r.value_ptrs[i] = r.values[i].c_str();
  }
  return Step::ok;
}

Step read_record(Scanner& s, uint32_t version, size_t expected_dimension, Record& r) {
  if (s.remaining() == 0) return Step::end;
  s.begin_record();
  QZ_WAL_TRY(s.u8(r.type));
  bool crc = version >= 2;
  r.count = 0;
  switch (r.type) {
    case kDelete:
      QZ_WAL_TRY(s.u64(r.index));
      break;
    case kUpdate:
      QZ_WAL_TRY(s.u64(r.index));
      QZ_WAL_TRY(read_vector_fields(s, expected_dimension, crc, r));
      break;
    case kInsert:
      QZ_WAL_TRY(read_vector_fields(s, expected_dimension, crc, r));
      break;
    default:
      return Step::bad;
  }
  if (crc) {
    uint32_t computed = s.crc();
    uint32_t stored = 0;
    QZ_WAL_TRY(s.u32(stored));
    if (stored != computed) return Step::crc;
  }
  return Step::ok;
}

#undef QZ_WAL_TRY

// ---- torn tails ---------------------------------------------------------------------------
//
// A power loss after the file's size reached the disk but before its data did leaves zeros or
// stale bytes where the last records were being written. A record that fails its check is such
// a torn tail when nothing whole follows it: the bytes from it to the end are all zero, or (with
// CRCs) no record whose CRC matches begins anywhere from it on. A damaged record followed by a
// whole one is damage, not a tail, and still fails the replay.

// Tails longer than this are not searched for whole records (the replay then fails as for any
// damage): a power loss tears only the records written since the last fsync.
constexpr uint64_t kMaxTornTail = uint64_t{64} << 20;
// Bound of the bytes checksummed while searching, so a hostile tail cannot make it quadratic.
constexpr uint64_t kMaxTailCrcWork = uint64_t{256} << 20;

// Does a record whose CRC matches begin at b[0] (n bytes available)? Its framing is read as the
// writer lays it out, whatever its dimension and pair count (a whole record the replay refuses
// is still not a torn tail); *work grows by the bytes checksummed.
bool whole_record_at(const unsigned char* b, size_t n, uint64_t* work) {
  if (n < 13) return false;
  size_t at = 1, len = 0;
  switch (b[0]) {
    case kDelete:
      len = 13;
      break;
    case kUpdate:
      at += 8;
      [[fallthrough]];
    case kInsert: {
      if (n - at < 8) return false;
      const uint64_t dim = get_u32(b + at);
      if (dim == 0 || dim * 4 > n - at - 4) return false;
      at += 4 + static_cast<size_t>(dim) * 4;
      if (n - at < 4) return false;
      const uint32_t pairs = get_u32(b + at);
      at += 4;
      if (uint64_t(pairs) * 8 > n - at) return false;
      for (uint32_t i = 0; i < 2 * pairs; ++i) {
        if (n - at < 4) return false;
        const uint32_t l = get_u32(b + at);
        at += 4;
        if (l > n - at) return false;
        at += l;
      }
      if (n - at < 4) return false;
      len = at + 4;
      break;
    }
    default:
      return false;
  }
  if (len > n) return false;
  *work += len;
  return crc32(b, len - 4) == get_u32(b + len - 4);
}

bool tail_is_torn(FILE* f, uint64_t start, uint64_t size, uint32_t version) {
  if (start >= size || start > static_cast<uint64_t>(INT64_MAX)) return false;
  const uint64_t n = size - start;
  if (fseeko(f, static_cast<off_t>(start), SEEK_SET) != 0) return false;
  std::vector<unsigned char> tail;
  const bool keep = version >= 2 && n <= kMaxTornTail;
  if (keep) tail.reserve(static_cast<size_t>(n));
  bool zeros = true;
  unsigned char buf[65536];
  for (uint64_t left = n; left > 0;) {
    const size_t step = left < sizeof buf ? static_cast<size_t>(left) : sizeof buf;
    if (std::fread(buf, 1, step, f) != step) return false;
    zeros = zeros && std::all_of(buf, buf + step, [](unsigned char c) { return c == 0; });
    if (!zeros && !keep) return false;
    if (keep) tail.insert(tail.end(), buf, buf + step);
    left -= step;
  }
  if (zeros) return true;
  uint64_t work = 0;
  for (size_t q = 0; q < tail.size(); ++q) {
    if (whole_record_at(tail.data() + q, tail.size() - q, &work)) return false;
    if (work > kMaxTailCrcWork) return false;
  }
  return true;
}

// Reads the header and every record of `path`, handing each whole, checked record to `visit`
// (which returns 0 to go on). `header` is called once after the header has been accepted.
template <class Header, class Visit>
ReplayResult scan(const char* path, size_t expected_dimension, uint32_t expected_index_type,
                  const char* what, Header&& header, Visit&& visit) noexcept {
  ReplayResult res;
  try {
    FILE* f = qz::open_stream(path, "rb");
    if (!f) {
      res.status = errno == ENOENT ? ReplayStatus::missing : ReplayStatus::open_failed;
      return res;
    }
    const FilePtr closer(f);
    Scanner s(f);
    res.file_size = s.size();
    unsigned char h[12];
    if (s.bytes(h, 12) != Step::ok) {
      res.status = ReplayStatus::bad_header;
      return res;
    }
    qz::Reader hr(h, sizeof h);
    uint32_t version = 0, dimension = 0, index_type = 0;
    if (!kFileHeader.read(hr, &version) || !hr.u32(dimension) || dimension != expected_dimension) {
      res.status = ReplayStatus::bad_header;
      return res;
    }
    res.version = version;
    if (version >= 3) {
      if (s.u32(index_type) != Step::ok) {
        res.status = ReplayStatus::bad_header;
        return res;
      }
      if (expected_index_type != 0 && index_type != 0 && index_type != expected_index_type) {
        std::fprintf(stderr, "WAL %s failed: index type mismatch (got %u expected %u)\n", what,
                     index_type, expected_index_type);
        res.status = ReplayStatus::index_type_mismatch;
        return res;
      }
    }
    res.valid_end = s.pos();
    header(version, dimension, index_type);
    Record r;
    for (;;) {
      switch (read_record(s, version, expected_dimension, r)) {
        case Step::ok:
          break;
        case Step::end:
          res.status = ReplayStatus::ok;
          return res;
        case Step::torn:
          res.status = ReplayStatus::torn_tail;
          return res;
        case Step::crc:
          res.status = tail_is_torn(f, res.valid_end, s.size(), version)
                           ? ReplayStatus::torn_tail
                           : ReplayStatus::crc_mismatch;
          return res;
        case Step::bad:
          res.status = tail_is_torn(f, res.valid_end, s.size(), version) ? ReplayStatus::torn_tail
                                                                         : ReplayStatus::bad_record;
          return res;
        case Step::io:
          res.status = ReplayStatus::read_error;
          return res;
      }
      errno = 0;
      if (visit(r) != 0) {
        // A record the database had no memory for is no record it refuses.
        res.status =
            errno == ENOMEM ? ReplayStatus::out_of_memory : ReplayStatus::refused_by_callback;
        return res;
      }
      res.valid_end = s.pos();
      ++res.records;
    }
  } catch (...) {
    res.status = ReplayStatus::out_of_memory;
    return res;
  }
}

int exported_result(const ReplayResult& r) {
  return r.status == ReplayStatus::ok || r.status == ReplayStatus::missing ? 0 : -1;
}

}  // namespace

// ---- internal interface -----------------------------------------------------------------

ReplayResult replay(const char* path, size_t expected_dimension, uint32_t expected_index_type,
                    const ReplayCallbacks& cb) noexcept {
  if (!path || expected_dimension == 0 || (!cb.insert && !cb.insert_single)) return {};
  return scan(
      path, expected_dimension, expected_index_type, "replay", [](uint32_t, uint32_t, uint32_t) {},
      [&cb](Record& r) -> int {
        switch (r.type) {
          case kInsert:
            if (cb.insert)
              return cb.insert(cb.ctx, r.data.data(), r.dimension, r.keys_arg(), r.values_arg(),
                               r.count);
            return cb.insert_single(cb.ctx, r.data.data(), r.dimension,
                                    r.count ? r.key_ptrs[0] : nullptr,
                                    r.count ? r.value_ptrs[0] : nullptr);
          case kDelete:
            if (cb.insert && cb.del) return cb.del(cb.ctx, static_cast<size_t>(r.index));
            return 0;
          default:
            if (cb.insert && cb.update)
              return cb.update(cb.ctx, static_cast<size_t>(r.index), r.data.data(), r.dimension,
                               r.keys_arg(), r.values_arg(), r.count);
            return 0;
        }
      });
}

int append_insert_nosync(QZ_WAL* wal, const float* data, size_t dimension, const char** keys,
                         const char** values, size_t count, uint64_t* end) noexcept {
  return guarded(-1, [&] {
    return append_vector_record(wal, kInsert, 0, data, dimension, keys, values, count, false, end);
  });
}

int append_delete_nosync(QZ_WAL* wal, size_t vector_index, uint64_t* end) noexcept {
  return guarded(-1, [&] { return append_delete_record(wal, vector_index, false, end); });
}

int append_update_nosync(QZ_WAL* wal, size_t vector_index, const float* data, size_t dimension,
                         const char** keys, const char** values, size_t count,
                         uint64_t* end) noexcept {
  return guarded(-1, [&] {
    return append_vector_record(wal, kUpdate, vector_index, data, dimension, keys, values, count,
                                false, end);
  });
}

int encode_insert(QZ_WAL* wal, const float* data, size_t dimension, const char** keys,
                  const char** values, size_t count, std::vector<unsigned char>* out) noexcept {
  if (!out) return -1;
  return guarded(-1, [&] {
    return append_vector_record(wal, kInsert, 0, data, dimension, keys, values, count, false,
                                nullptr, out);
  });
}

int append_encoded_nosync(QZ_WAL* wal, const std::vector<unsigned char>& records,
                          uint64_t* end) noexcept {
  if (!usable(wal) || records.empty()) return -1;
  return guarded(-1, [&] { return write_bytes(wal, records.data(), records.size(), false, end); });
}

// Without a pause, the writers released by one sync write their next records while the next
// sync, started at once by a writer that was already waiting, runs: they wait for the sync after
// it, and each sync covers about half of the writers. So a leader first waits until as many
// writers wait for the next sync as the last sync released or left waiting (the released ones
// come back within moments). The wait is bounded by the last sync's time, at most kMaxGather: a
// writer that does not come back costs at most that once.
constexpr std::chrono::nanoseconds kMaxGather = std::chrono::milliseconds(5);

int sync(QZ_WAL* wal, uint64_t upto) noexcept {
  if (!wal || wal->fd < 0) return -1;
  return guarded(-1, [&] {
    std::unique_lock<std::mutex> l(wal->mu);
    if (wal->synced >= upto) return 0;
    if (wal->broken.load()) return -1;
    // Covered by the sync that runs now, or waiting for the next one.
    if (!(wal->syncing && wal->target >= upto)) {
      ++wal->joined;
      wal->arrive_cv.notify_one();
    }
    for (;;) {
      if (wal->synced >= upto) return 0;
      // A failed sync leaves every record it did not cover of unknown durability.
      if (wal->broken.load()) return -1;
      if (wal->syncing) {
        wal->done_cv.wait(l);
        continue;
      }
      // The leader: gather, then one fdatasync for everything written so far.
      wal->syncing = true;
      wal->target = 0;
      if (wal->joined < wal->expected) {
        const auto limit = std::min(wal->last_sync, kMaxGather);
        wal->arrive_cv.wait_for(l, limit, [&] { return wal->joined >= wal->expected; });
      }
      const size_t members = wal->joined;
      wal->joined = 0;
      const uint64_t target = wal->end.load();
      wal->target = target;
      l.unlock();
      const uint64_t t0 = qz::monotonic_ns();
      const bool ok = qz::fdatasync_retry(wal->fd);
      const uint64_t took = qz::monotonic_ns() - t0;
      l.lock();
      wal->last_sync = std::chrono::nanoseconds(took);
      if (ok) {
        wal->synced = std::max(wal->synced, target);
      } else {
        wal->broken.store(true);
      }
      wal->expected = members + wal->joined;
      wal->syncing = false;
      wal->done_cv.notify_all();
      // The leader's record was written before it came in, so its own sync covers it (also when
      // the file was emptied or cut since: then nothing is left to cover).
      return ok ? 0 : -1;
    }
  });
}

int cut_to(QZ_WAL* wal, uint64_t offset) noexcept {
  if (!wal || wal->fd < 0 || offset < header_size(wal->version)) return -1;
  return guarded(-1, [&] {
    return exclusive(wal, [&] {
      if (!truncate_fd(wal->fd, offset) || !fsync_fd(wal->fd)) {
        wal->broken.store(true);
        return false;
      }
      wal->end.store(offset);
      wal->broken.store(false);
      return true;
    });
  });
}

uint32_t version(const QZ_WAL* wal) noexcept { return wal ? wal->version : 0; }
uint64_t end_offset(const QZ_WAL* wal) noexcept { return wal ? wal->end.load() : 0; }
bool refuses_appends(const QZ_WAL* wal) noexcept { return !usable(wal); }

}  // namespace qz::wal

// ---- exported interface -----------------------------------------------------------------

QZ_API QZ_WAL* wal_open(const char* path, size_t dimension, uint32_t index_type) {
  return qz::guarded<QZ_WAL*>(nullptr, [&]() -> QZ_WAL* {
    if (!path || dimension == 0 || dimension > UINT32_MAX) {
      errno = EINVAL;
      return nullptr;
    }
    auto wal = std::make_unique<QZ_WAL>();
    wal->path = path;
    int fd = qz::open_retry(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    if (!qz::wal::lock_fd(fd)) {
      qz::wal::close_keep_errno(fd);
      return nullptr;
    }
    unsigned char h[16];
    ssize_t read = qz::pread_full(fd, h, sizeof h, 0);
    if (read < 0) {
      qz::wal::close_keep_errno(fd);
      return nullptr;
    }
    size_t got = static_cast<size_t>(read);
    uint32_t version = qz::wal::kCurrentVersion;
    if (!qz::wal::holds_no_header(fd, h, got)) {
      uint32_t stored_version = got >= 8 ? qz::wal::get_u32(h + 4) : 0;
      if (!qz::wal::kFileHeader.magic.matches(h) || got < 12 || (stored_version > 2 && got < 16)) {
        qz::wal::close_fd(fd);
        errno = EBADMSG;
        return nullptr;
      }
      uint32_t stored_dim = qz::wal::get_u32(h + 8);
      uint32_t stored_type = stored_version > 2 ? qz::wal::get_u32(h + 12) : 0;
      if (!qz::wal::kFileHeader.reads(stored_version) || stored_dim != dimension) {
        std::fprintf(stderr,
                     "WAL open failed: version/dimension mismatch (got v%u dim=%u expected "
                     "dim=%zu)\n",
                     stored_version, stored_dim, dimension);
        qz::wal::close_fd(fd);
        errno = EINVAL;
        return nullptr;
      }
      if (index_type != 0 && stored_type != 0 && stored_type != index_type) {
        std::fprintf(stderr, "WAL open failed: index type mismatch (got %u expected %u)\n",
                     stored_type, index_type);
        qz::wal::close_fd(fd);
        errno = EINVAL;
        return nullptr;
      }
      version = stored_version;
    } else {
      // New, empty or a first write cut short: a fresh header, at offset 0.
      unsigned char fresh[16];
      size_t n = qz::wal::header_bytes(fresh, qz::wal::kCurrentVersion, dimension, index_type);
      if ((got > 0 && !qz::wal::truncate_fd(fd, 0)) || !qz::wal::write_all(fd, fresh, n)) {
        qz::wal::truncate_fd(fd, 0);
        qz::wal::close_keep_errno(fd);
        return nullptr;
      }
      qz::wal::fsync_fd(fd);
      qz::fsync_parent_dir(wal->path);
    }
    off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) {
      qz::wal::close_keep_errno(fd);
      return nullptr;
    }
    wal->fd = fd;
    wal->dimension = dimension;
    wal->index_type = index_type;
    wal->version = version;
    wal->end.store(static_cast<uint64_t>(end));
    wal->synced = static_cast<uint64_t>(end);
    return wal.release();
  });
}

QZ_API int wal_append_insert(QZ_WAL* wal, const float* data, size_t dimension,
                             const char* metadata_key, const char* metadata_value) {
  return qz::guarded(-1, [&] {
    bool pair = metadata_key && metadata_value;
    const char* keys[1] = {metadata_key};
    const char* values[1] = {metadata_value};
    return qz::wal::append_vector_record(wal, 1, 0, data, dimension, pair ? keys : nullptr,
                                         pair ? values : nullptr, pair ? 1 : 0, true, nullptr);
  });
}

QZ_API int wal_append_insert_rich(QZ_WAL* wal, const float* data, size_t dimension,
                                  const char** metadata_keys, const char** metadata_values,
                                  size_t metadata_count) {
  return qz::guarded(-1, [&] {
    return qz::wal::append_vector_record(wal, 1, 0, data, dimension, metadata_keys, metadata_values,
                                         metadata_count, true, nullptr);
  });
}

QZ_API int wal_append_delete(QZ_WAL* wal, size_t vector_index) {
  return qz::guarded(
      -1, [&] { return qz::wal::append_delete_record(wal, vector_index, true, nullptr); });
}

QZ_API int wal_append_update(QZ_WAL* wal, size_t vector_index, const float* data, size_t dimension,
                             const char** metadata_keys, const char** metadata_values,
                             size_t metadata_count) {
  return qz::guarded(-1, [&] {
    return qz::wal::append_vector_record(wal, 3, vector_index, data, dimension, metadata_keys,
                                         metadata_values, metadata_count, true, nullptr);
  });
}

QZ_API int wal_replay_rich(const char* path, size_t expected_dimension,
                           QZ_WALInsertCallback insert_cb, QZ_WALDeleteCallback delete_cb,
                           QZ_WALUpdateCallback update_cb, void* ctx,
                           uint32_t expected_index_type) {
  return qz::guarded(-1, [&] {
    if (!insert_cb) return -1;
    qz::wal::ReplayCallbacks cb;
    cb.insert = insert_cb;
    cb.del = delete_cb;
    cb.update = update_cb;
    cb.ctx = ctx;
    return qz::wal::exported_result(
        qz::wal::replay(path, expected_dimension, expected_index_type, cb));
  });
}

QZ_API int wal_replay(const char* path, size_t expected_dimension,
                      QZ_WALInsertSingleCallback insert_cb, void* ctx,
                      uint32_t expected_index_type) {
  return qz::guarded(-1, [&] {
    if (!insert_cb) return -1;
    qz::wal::ReplayCallbacks cb;
    cb.insert_single = insert_cb;
    cb.ctx = ctx;
    return qz::wal::exported_result(
        qz::wal::replay(path, expected_dimension, expected_index_type, cb));
  });
}

QZ_API int wal_dump(const char* path, size_t expected_dimension, uint32_t expected_index_type,
                    FILE* out) {
  return qz::guarded(-1, [&] {
    if (!path || !out || expected_dimension == 0) return -1;
    size_t number = 0;
    qz::wal::ReplayResult r = qz::wal::scan(
        path, expected_dimension, expected_index_type, "dump",
        [&](uint32_t version, uint32_t dimension, uint32_t index_type) {
          std::fprintf(out, "WAL %s: version=%u dimension=%u index_type=%u\n", path, version,
                       dimension, index_type);
        },
        [&](qz::wal::Record& rec) -> int {
          if (rec.type != 1) return 0;  // deletes and updates have no line of their own
          std::fprintf(out, "#%zu INSERT dim=%u first=%.6f", number++, rec.dimension,
                       static_cast<double>(rec.data[0]));
          if (rec.dimension > 1)
            std::fprintf(out, " second=%.6f", static_cast<double>(rec.data[1]));
          for (size_t i = 0; i < rec.count; ++i)
            std::fprintf(out, " meta[%s]=%s", rec.key_ptrs[i], rec.value_ptrs[i]);
          std::fputc('\n', out);
          return 0;
        });
    return qz::wal::exported_result(r);
  });
}

QZ_API int wal_truncate(QZ_WAL* wal) {
  return qz::guarded(-1, [&] {
    if (!wal || wal->fd < 0) return -1;
    return qz::wal::exclusive(wal, [&] {
      // Emptied in place on the locked descriptor, so no other handle can slip in between.
      unsigned char h[16];
      size_t n = qz::wal::header_bytes(h, wal->version, wal->dimension, wal->index_type);
      wal->broken.store(true);
      if (!qz::wal::truncate_fd(wal->fd, 0)) return false;
      if (!qz::wal::write_all(wal->fd, h, n) || !qz::wal::fsync_fd(wal->fd)) {
        // An empty file gets a fresh header from the next wal_open; a torn header would not.
        qz::wal::truncate_fd(wal->fd, 0);
        return false;
      }
      wal->end.store(n);
      wal->broken.store(false);
      return true;
    });
  });
}

QZ_API int wal_reset(const char* path) {
  return qz::guarded(-1, [&] {
    if (!path) return -1;
    int fd = qz::open_retry(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    // A log in use by an open handle is not wiped from under it.
    bool ok = qz::wal::lock_fd(fd) && qz::wal::truncate_fd(fd, 0) && qz::wal::fsync_fd(fd);
    if (qz::file_io().close(fd) != 0) ok = false;
    return ok ? 0 : -1;
  });
}

QZ_API void wal_close(QZ_WAL* wal) {
  qz::guarded_void([&] {
    if (!wal) return;
    if (wal->fd >= 0) {
      qz::wal::exclusive(wal, [&] { return qz::wal::fsync_fd(wal->fd); });
      qz::wal::close_fd(wal->fd);
    }
    delete wal;
  });
}
