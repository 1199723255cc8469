// The database file: u32 magic, u32 version, u32 dimension, u64 count, u32 index type (version 2
// on), the index's section, and (version 3 on) the CRC-32 of every byte before it. Opening a
// database from its file (with its log replayed), from an image in memory or a mapped file;
// saving; dumping the log; the replay callbacks.
//
// Crash safety. A save writes "<file>.tmp" whole and fsyncs it, then empties the log, and only then
// renames the temporary file over the file. Whatever moment a crash picks, the open finds one of:
//   - no temporary file: the file and its log are the state;
//   - a temporary file and a log that still holds records: the save had not reached the log, so
//     the old file plus the log is the state and the temporary file is dropped;
//   - a temporary file, complete (its trailer checks) and a log without records: the log was
//     emptied for it, so it is the state and the open finishes the rename.
// A save whose rename failed leaves that last state behind while the handle lives on (appends
// refused): the next save finishes the rename first, by the same rule, before it makes its own
// temporary file, so the only copy of acknowledged writes is never emptied or removed.
// The database is held (database_hold.hpp) before any of this is decided, so no other handle
// is saving.
#include "storage/database_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/capi.hpp"
#include "core/crc32.hpp"
#include "core/enum_arg.hpp"
#include "core/file_header.hpp"
#include "core/file_io.hpp"
#include "core/io.hpp"
#include "storage/database_face.hpp"
#include "storage/database_hold.hpp"
#include "storage/database_rows.hpp"
#include "storage/wal.hpp"

namespace qz::db {
namespace {

// Saves write version 4; opens read 1 to 4.
constexpr qz::FileHeader kFileHeader{qz::Magic::u32(0x515A4442), 4, 1, 4};
constexpr size_t kChunk = 65536;
// No log of any version holds a whole record within this many bytes (header 12 or 16 bytes, the
// smallest record 9), so a log this short holds none.
constexpr size_t kLogWithoutRecords = 16;

struct HandleCloser {
  void operator()(QZ_Database* db) const noexcept { destroy_handle(db); }
};
using HandlePtr = std::unique_ptr<QZ_Database, HandleCloser>;

struct Header {
  uint32_t version = 0;
  uint32_t dimension = 0;
  uint64_t count = 0;
  uint32_t type = QZ_INDEX_TYPE_KDTREE;
};

size_t header_bytes(uint32_t version) { return version >= 2 ? 24 : 20; }

// Reads the header from the stream's start; false for a short header, another magic or a version
// outside 1 to 4.
bool read_header(FILE* f, Header& h) {
  if (std::fseek(f, 0, SEEK_SET) != 0) return false;
  qz::Reader r(f);
  if (!kFileHeader.read(r, &h.version) || !r.u32(h.dimension) || !r.u64(h.count)) return false;
  h.type = QZ_INDEX_TYPE_KDTREE;  // a version-1 file holds a KD-tree
  return h.version < 2 || r.u32(h.type);
}

// Does the header fit an open of `type` with `dimension` (0: any)?
bool header_fits(const Header& h, size_t dimension, QZ_IndexType type) {
  if (dimension != 0 && dimension != h.dimension) return false;
  if (h.version == 1) return type == QZ_INDEX_TYPE_KDTREE;
  return h.type == static_cast<uint32_t>(type);
}

// CRC-32 of the stream's first `n` bytes, read from its start in 64 KiB chunks.
bool crc_of_prefix(FILE* f, uint64_t n, uint32_t* out) {
  if (std::fseek(f, 0, SEEK_SET) != 0) return false;
  std::vector<unsigned char> buf(kChunk);
  uint32_t crc = 0;
  while (n > 0) {
    size_t step = n < kChunk ? static_cast<size_t>(n) : kChunk;
    if (std::fread(buf.data(), 1, step, f) != step) return false;
    crc = qz::crc32_update(crc, buf.data(), step);
    n -= step;
  }
  *out = crc;
  return true;
}

// The trailer of a version-3 or -4 file: its last 4 bytes must be the CRC-32 of all before them.
bool trailer_matches(FILE* f) {
  if (fseeko(f, 0, SEEK_END) != 0) return false;
  off_t size = ftello(f);
  if (size < 4) return false;
  uint32_t crc = 0;
  if (!crc_of_prefix(f, static_cast<uint64_t>(size) - 4, &crc)) return false;
  unsigned char t[4];
  if (std::fread(t, 1, 4, f) != 4) return false;
  uint32_t stored =
      uint32_t(t[0]) | uint32_t(t[1]) << 8 | uint32_t(t[2]) << 16 | uint32_t(t[3]) << 24;
  return stored == crc;
}

// After a load: the metadata index holds every pair of every live entry under its number.
void rebuild_metadata_index(QZ_Database* db) {
  if (!db->metadata_index) return;
  if (const QZ_SoAStorage* s = db->soa_storage) {
    for (size_t r = 0; r < s->count; ++r) {
      if (s->deleted[r]) continue;
      for (const QZ_Metadata* m = s->metadata[r]; m; m = m->next)
        if (metadata_index_add(db->metadata_index, m->key, m->value, r) != 0)
          throw std::bad_alloc();
    }
  } else if (db->ops && db->ops->for_each_metadata && db->index) {
    bool ok = true;
    struct Ctx {
      QZ_MetadataIndex* mi;
      bool* ok;
    } ctx{db->metadata_index, &ok};
    db->ops->for_each_metadata(
        db->index,
        [](void* c, size_t id, const QZ_Metadata* list) {
          auto* x = static_cast<Ctx*>(c);
          for (const QZ_Metadata* m = list; m; m = m->next)
            if (metadata_index_add(x->mi, m->key, m->value, id) != 0) *x->ok = false;
        },
        &ctx);
    if (!ok) throw std::bad_alloc();
  }
}

// What a failed read of `f` says: EIO when the stream failed, else EBADMSG (the bytes are no
// database file, or not a whole one).
int unreadable(FILE* f) noexcept { return std::ferror(f) ? EIO : EBADMSG; }

// Reads a whole database file from `f` (a file or an image in memory): header, trailer check
// (before any section byte is parsed), section, adoption of a loaded index's row store, count,
// metadata index. `config` goes to the section's loader (LoadArgs::config). Null on any failure,
// with errno set: EINVAL for another dimension or index type, EBADMSG for a damaged file, EIO,
// ENOMEM.
QZ_Database* load_image(FILE* f, size_t dimension, QZ_IndexType type,
                        const void* config = nullptr) {
  Header h;
  if (!read_header(f, h)) return open_failure(unreadable(f));
  if (!header_fits(h, dimension, type)) return open_failure(EINVAL);
  if (h.version >= 3 && !trailer_matches(f)) return open_failure(unreadable(f));
  if (h.dimension == 0) return open_failure(EBADMSG);
  if (std::fseek(f, static_cast<long>(header_bytes(h.version)), SEEK_SET) != 0)
    return open_failure(EIO);
  HandlePtr db(new_handle(h.dimension, type));
  if (!db) return open_failure(ENOMEM);
  if (!db->ops) return open_failure(EINVAL);
  const IndexOps* ops = db->ops;
  LoadArgs args;
  args.dimension = h.dimension;
  args.version = h.version;
  args.header_count = h.count;
  args.store = db->soa_storage;
  args.config = config;
  void* index = nullptr;
  errno = 0;
  if (ops->load(&index, f, args) != 0 || !index)
    return open_failure(errno == ENOMEM ? ENOMEM : unreadable(f));  // no memory: the file is whole
  db->index = index;
  if (ops->take_store) {
    QZ_SoAStorage* own = ops->take_store(index);
    if (own && own != db->soa_storage) {
      soa_storage_destroy(db->soa_storage);
      db->soa_storage = own;
      if (own->dimension != db->dimension) return open_failure(EBADMSG);
    }
  }
  if (db->soa_storage) {
    // With a row store the rows are the numbering: the count is the rows loaded, so the next
    // insert takes the next row's number. (A KD-tree section holds only the live rows, renumbered
    // in pre-order, so the header's count of the rows once inserted would run ahead of them; an
    // index that counts only live entries would fall behind.)
    db->count.store(db->soa_storage->count);
  } else if ((ops->flags & kCountFromHeader) != 0) {
    if (h.count > SIZE_MAX) return open_failure(EBADMSG);
    db->count.store(static_cast<size_t>(h.count));
  } else {
    db->count.store(ops->count(index));
  }
  rebuild_metadata_index(db.get());
  db->rwlock.assume_held();  // no other thread has the handle yet
  update_memory_usage(db.get());
  return db.release();
}

// 1: the header was read into *h; 0: no such file; -1: the file cannot be read or is no database
// file (errno set).
int peek_header(const std::string& path, Header* h) {
  FilePtr f(qz::open_stream(path.c_str(), "rb"));
  if (!f) return errno == ENOENT ? 0 : -1;
  if (read_header(f.get(), *h)) return 1;
  errno = unreadable(f.get());
  return -1;
}

// A save makes its temporary file as a regular file and nothing else: a link under the name is
// not one (renamed over the database, it would make the database a link).
bool regular_file(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// 1 for a finished save's temporary file (a version-3 or -4 header and a matching trailer), 0
// for any other file, -1 when the file cannot be opened or read.
int complete_file(const std::string& path) {
  FilePtr f(qz::open_stream(path.c_str(), "rb"));
  if (!f) return -1;
  Header h;
  const bool complete = read_header(f.get(), h) && h.version >= 3 && trailer_matches(f.get());
  if (!complete && std::ferror(f.get())) return -1;
  return complete ? 1 : 0;
}

// What "<file>.tmp" is beside the file. A save empties the log only once its temporary file is
// complete and durable, so a complete one beside a log without records is what the state became;
// any other one is stale (unfinished, or older than the records the log still holds).
enum class Temp { none, stale, state, unknown };

Temp classify_temp(const std::string& tmp, const std::string& wal_path) {
  struct stat st;
  if (::lstat(tmp.c_str(), &st) != 0) return errno == ENOENT ? Temp::none : Temp::unknown;
  if (!S_ISREG(st.st_mode)) return Temp::stale;
  const size_t log = wal_path.empty() ? 0 : file_size_or_zero(wal_path);
  if (log == SIZE_MAX) return Temp::unknown;
  if (log > kLogWithoutRecords) return Temp::stale;
  switch (complete_file(tmp)) {
    case 1:
      return Temp::state;
    case 0:
      return Temp::stale;
    default:
      return Temp::unknown;
  }
}

// Renames a temporary file that is the state over the file: what a save whose own rename failed
// left undone. The open and every save do this before anything else, so that file, the only copy
// of acknowledged writes, is never emptied or removed. A stale one is removed when `drop_stale`.
// False when the rename failed or the file could not be judged: it is then left as it is.
bool settle_temp(const std::string& path, const std::string& wal_path, bool drop_stale) {
  const std::string tmp = path + ".tmp";
  switch (classify_temp(tmp, wal_path)) {
    case Temp::none:
      return true;
    case Temp::stale:
      if (drop_stale) qz::file_io().unlink(tmp.c_str());
      return true;
    case Temp::state:
      if (qz::file_io().rename(tmp.c_str(), path.c_str()) != 0) return false;
      // As for a save's own rename: once renamed, the file is in place even if the directory's
      // fsync fails.
      qz::fsync_parent_dir(path);
      return true;
    case Temp::unknown:
      break;
  }
  return false;
}

// The file's device and inode, or those of its directory and its name when it does not exist.
struct FileId {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;  // when !exists
};

FileId identify(const std::string& path) {
  FileId id;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    return id;
  }
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  id.name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (::stat(dir.c_str(), &st) == 0) {
    id.dev = st.st_dev;
    id.ino = st.st_ino;
  } else {
    id.name = path;  // nothing to stat: fall back to the path as given
  }
  return id;
}

bool same_file(const std::string& a, const std::string& b) {
  FileId x = identify(a), y = identify(b);
  if (x.exists != y.exists) return false;
  return x.dev == y.dev && x.ino == y.ino && x.name == y.name;
}

// The reload numbering after a write of the own file from `index`.
RowMap map_after_save(const IndexOps* ops, const void* index) {
  RowMap m;
  if (!ops->load_order) return m;
  std::vector<size_t> rows;
  size_t next = 0;
  if (ops->load_order(index, &rows, &next) != 0) throw std::bad_alloc();
  bool same = rows.size() == next;
  for (size_t k = 0; same && k < rows.size(); ++k) same = rows[k] == k;
  if (same) return m;
  m.identity = false;
  m.file_row.assign(next, SIZE_MAX);
  for (size_t k = 0; k < rows.size(); ++k)
    if (rows[k] < next) m.file_row[rows[k]] = k;
  m.mem_base = next;
  m.file_base = rows.size();
  return m;
}

// Empties the log of the own file before the new file replaces it. True when the log holds no
// record afterwards (also when emptying failed halfway, leaving no whole record behind).
bool empty_log(QZ_Database* db) {
  qz::MutexLock wl(db->wal_mutex);
  int rc = 0;
  if (db->wal) {
    rc = wal_truncate(db->wal);
    if (rc == 0) db->total_wal_records.store(0);
  } else if (!db->wal_path.empty()) {
    rc = wal_reset(db->wal_path.c_str());
  } else {
    return true;
  }
  if (rc == 0) return true;
  // A failed truncation leaves the handle refusing appends (wal_truncate's rule); the new file
  // may still go in when no record is left for a reopen to apply twice.
  return file_size_or_zero(db->wal_path) <= kLogWithoutRecords;
}

// Stream buffers of a save and an open: the file moves in blocks this large, not in pieces of
// the size of each field.
constexpr size_t kStreamBuffer = size_t{1} << 20;

// What a save's stream hands on: the bytes go to `inner`, and their CRC-32 is kept, so the
// trailer covers exactly the bytes given to the file without reading the file back.
struct CrcPass {
  FILE* inner = nullptr;
  uint32_t crc = 0;
  int fd = -1;          // the file under `inner`, for write-back hints; -1: none
  uint64_t passed = 0;  // bytes handed on so far
  uint64_t kicked = 0;  // bytes whose write-back was started
};

// Bytes between write-back hints: the disk writes the file while the rest is still produced, so
// the save's fsync finds most of it on disk already.
constexpr uint64_t kWriteBackStep = uint64_t{8} << 20;

ssize_t crc_pass_write(void* cookie, const char* buf, size_t n) {
  auto* c = static_cast<CrcPass*>(cookie);
  if (std::fwrite(buf, 1, n, c->inner) != n) return 0;  // 0: the stream's error
  c->crc = qz::crc32_update(c->crc, buf, n);
  c->passed += n;
  // A step behind what was handed on, so the bytes are past the inner stream's buffer.
  if (c->fd >= 0 && c->passed >= c->kicked + 2 * kWriteBackStep) {
    sync_file_range(c->fd, static_cast<off_t>(c->kicked), static_cast<off_t>(kWriteBackStep),
                    SYNC_FILE_RANGE_WRITE);
    c->kicked += kWriteBackStep;
  }
  return static_cast<ssize_t>(n);
}

// Runs write(stream) over a buffered stream onto `f`, then flushes it: true when every byte
// reached `f`'s stream, with their CRC-32 in *crc.
template <class Write>
bool write_with_crc(FILE* f, int fd, Write&& write, uint32_t* crc) {
  CrcPass pass;
  pass.inner = f;
  // Only the real calls get the hint: a file seam installed by a test sees every call it makes.
  pass.fd = qz::file_io_is_default() ? fd : -1;
  cookie_io_functions_t fns{};
  fns.write = crc_pass_write;
  std::vector<char> buffer(kStreamBuffer);
  FILE* s = fopencookie(&pass, "wb", fns);
  if (!s) return false;
  bool ok = std::setvbuf(s, buffer.data(), _IOFBF, buffer.size()) == 0;
  ok = ok && write(s);
  ok = std::fflush(s) == 0 && !std::ferror(s) && ok;
  ok = std::fclose(s) == 0 && ok;
  *crc = pass.crc;
  return ok;
}

bool write_header(FILE* f, const QZ_Database* db, size_t count) {
  qz::Writer w(f);
  kFileHeader.write(w);
  w.u32(static_cast<uint32_t>(db->dimension));
  w.u64(count);
  w.u32(static_cast<uint32_t>(db->index_type));
  return w.ok();
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

size_t file_size_or_zero(const std::string& path) noexcept {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : SIZE_MAX;
  return static_cast<size_t>(st.st_size);
}

Saved write_database_file(QZ_Database* db, const std::string& target, bool own, const void* index,
                          size_t count) {
  if (!db->ops || !index || db->dimension == 0 || db->dimension > UINT32_MAX ||
      !index_type_known(db->index_type))
    return Saved::unchanged;
  {
    std::string wal_path = db->wal_path;
    if (!own) {
      char* w = db_build_wal_path(target.c_str());
      if (!w) return Saved::unchanged;
      wal_path = w;
      std::free(w);
    }
    if (!settle_temp(target, wal_path, false)) return Saved::unchanged;
  }
  qz::AtomicFile out(target);
  FILE* f = out.file();
  if (!f) return Saved::unchanged;
  uint32_t crc = 0;
  if (!write_with_crc(
          f, out.descriptor(),
          [&](FILE* s) {
            return write_header(s, db, count) && db->ops->save(index, s, kFileHeader.written) == 0;
          },
          &crc))
    return Saved::unchanged;
  qz::Writer w(f);
  w.u32(crc);
  if (!w.ok() || !out.stage()) return Saved::unchanged;
  // The new file is locked before it takes the name, so a hard link made to it at any time
  // meets the hold.
  struct LockCloser {
    int fd = -1;
    ~LockCloser() {
      if (fd >= 0) qz::file_io().close(fd);
    }
  } next;
  if (own && db->hold.taken) {
    next.fd = lock_file_at(out.temp_path());
    if (next.fd < 0) return Saved::unchanged;
  }
  // Computed before the log is touched, so nothing below can fail halfway.
  RowMap map = own ? map_after_save(db->ops, index) : RowMap{};
  if (own && !empty_log(db)) return Saved::unchanged;
  if (!out.commit() && path_exists(out.temp_path())) {
    if (!own) return Saved::unchanged;
    // The log no longer holds what the old file lacks: the temporary file is the state now.
    out.keep_temp();
    if (next.fd >= 0) adopt_file_lock(db->hold, std::exchange(next.fd, -1));
    db->reload_map = std::move(map);
    db->log_blocked.store(true);
    return Saved::stranded;
  }
  if (own) {
    if (next.fd >= 0) adopt_file_lock(db->hold, std::exchange(next.fd, -1));
    db->reload_map = std::move(map);
    db->log_blocked.store(false);
  }
  return Saved::written;
}

size_t file_dimension(const std::string& path) noexcept {
  Header h;
  return peek_header(path, &h) == 1 ? h.dimension : 0;
}

QZ_Database* open_file_database(const char* filepath, size_t dimension, QZ_IndexType type,
                                const void* config) {
  if (!filepath) return open_failure(EINVAL);
  const std::string path = filepath;
  const std::string tmp = path + ".tmp";
  std::string wal_path;
  {
    char* w = db_build_wal_path(filepath);
    if (!w) return nullptr;
    wal_path = w;
    std::free(w);
  }
  // The dimension comes from the file (or a finished save's temporary file) when there is one;
  // a header that does not fit ends the open before a log is created for it.
  Header h;
  int found = peek_header(path, &h);
  if (found < 0) return nullptr;
  if (found == 0) found = regular_file(tmp) && peek_header(tmp, &h) == 1 ? 1 : 0;
  if (found) {
    if (!header_fits(h, dimension, type)) return open_failure(EINVAL);
    dimension = h.dimension;
  }
  if (dimension == 0) return open_failure(found ? EBADMSG : EINVAL);

  // The hold keeps every other handle, under any spelling, out while the open decides what is
  // on disk, and it comes before the log is made. (The header peek above only chose the log's
  // dimension; the file is read again below, under the hold, and checked against it.)
  struct HoldReleaser {
    FileHold* h;
    ~HoldReleaser() {
      if (h) release_hold(*h);
    }
  };
  FileHold hold;
  HoldReleaser hold_guard{&hold};
  if (!hold_name(hold, path) || !hold_file(hold, path)) return nullptr;

  // The log is locked as well: what else reaches it (wal_reset) leaves a held log alone.
  QZ_WAL* wal = wal_open(wal_path.c_str(), dimension, static_cast<uint32_t>(type));
  if (!wal) return nullptr;
  struct WalCloser {
    QZ_WAL* w;
    ~WalCloser() {
      if (w) wal_close(w);
    }
  } wal_guard{wal};

  // A finished save's temporary file renamed over the name is a new file: the hold moves to it.
  if (!settle_temp(path, wal_path, true) || !hold_file(hold, path)) return nullptr;

  HandlePtr db;
  {
    std::vector<char> buffer;  // outlives the stream that reads through it
    FilePtr f(qz::open_stream(path.c_str(), "rb"));
    if (f) {
      buffer.resize(kStreamBuffer);
      if (std::setvbuf(f.get(), buffer.data(), _IOFBF, buffer.size()) != 0)
        return open_failure(ENOMEM);
      db.reset(load_image(f.get(), dimension, type, config));
      if (!db) return nullptr;
      if (std::fclose(f.release()) != 0) return nullptr;
    } else {
      if (errno != ENOENT) return nullptr;
      db.reset(new_handle(dimension, type));
      if (!db) return open_failure(ENOMEM);
      if (create_index(db.get(), config) != 0) return open_failure(EINVAL);
    }
  }
  db->filepath = path;
  db->wal_path = wal_path;
  db->wal = wal;
  wal_guard.w = nullptr;
  db->hold = hold;
  hold_guard.h = nullptr;

  // Records acknowledged before the last crash are applied again; a record cut short by that
  // crash is dropped, a damaged or refused one fails the open.
  qz::wal::ReplayCallbacks cb;
  cb.insert = db_wal_apply_rich;
  cb.del = db_wal_apply_delete;
  cb.update = db_wal_apply_update;
  cb.ctx = db.get();
  db->wal_replaying = 1;
  qz::wal::ReplayResult r =
      qz::wal::replay(wal_path.c_str(), dimension, static_cast<uint32_t>(type), cb);
  db->wal_replaying = 0;
  switch (r.status) {
    case qz::wal::ReplayStatus::ok:
    case qz::wal::ReplayStatus::missing:
      break;
    case qz::wal::ReplayStatus::torn_tail: {
      int rc = -1;
      qz::MutexLock wl(db->wal_mutex);
      rc = qz::wal::cut_to(db->wal, r.valid_end);
      if (rc != 0) return nullptr;
      break;
    }
    default:
      return open_failure(replay_errno(r.status));
  }
  db->rwlock.assume_held();  // no other thread has the handle yet
  update_memory_usage(db.get());
  return db.release();
}

}  // namespace qz::db

using qz::db::ReadGuard;

extern "C" {

QZ_API QZ_Database* db_open_from_memory(const void* data, size_t size, size_t dimension,
                                        QZ_IndexType index_type) {
  if (!qz::db::index_type_known(qz::raw_enum(index_type))) return qz::db::open_failure(EINVAL);
  return qz::db::open_guarded([&]() -> QZ_Database* {
    if (!data || size == 0 || dimension == 0) return qz::db::open_failure(EINVAL);
    // The stream only reads: the image is never written through it.
    qz::FilePtr f(fmemopen(const_cast<void*>(data), size, "rb"));
    if (!f) return nullptr;
    return qz::db::load_image(f.get(), dimension, index_type);
  });
}

QZ_API QZ_Database* db_open_mmap(const char* filepath, size_t dimension, QZ_IndexType index_type) {
  if (!qz::db::index_type_known(qz::raw_enum(index_type))) return qz::db::open_failure(EINVAL);
  return qz::db::open_guarded([&]() -> QZ_Database* {
    QZ_MMap* map = mmap_open_readonly(filepath);
    if (!map) {
      // An empty file holds no database image: damaged, as db_open finds it.
      if (errno == ENODATA) errno = EBADMSG;
      return nullptr;
    }
    void* at = const_cast<void*>(mmap_data(map));
    madvise(at, mmap_size(map), MADV_SEQUENTIAL);
    QZ_Database* db = db_open_from_memory(mmap_data(map), mmap_size(map), dimension, index_type);
    if (!db) {
      const int why = errno;
      mmap_close(map);
      return qz::db::open_failure(why);
    }
    // The open copied everything it keeps out of the mapping: its pages need not stay resident
    // beside the copy (they come back from the file should anything read them again).
    madvise(at, mmap_size(map), MADV_DONTNEED);
    db->mmap = map;
    return db;
  });
}

QZ_API int db_save(const QZ_Database* db, const char* filepath) {
  return qz::guarded(-1, [&] {
    if (!db) return -1;
    // Saving changes the log and the save bookkeeping, never the rows.
    auto* h = const_cast<QZ_Database*>(db);
    // A long reader: writers wait for it at the gate, not in the read lock's queue.
    qz::db::LongReadGuard g(h->gate, h->rwlock);
    std::string target = filepath ? std::string(filepath) : h->filepath;
    if (target.empty() || !h->ops || !h->index) return -1;
    qz::MutexLock sl(h->save_mutex);
    bool own = !h->filepath.empty() && (!filepath || qz::db::same_file(target, h->filepath));
    // The own file goes under the name its log belongs to: under another spelling (a link) the
    // new file would replace the link and leave the own file without the rows of the emptied log.
    if (own) target = h->filepath;
    return qz::db::write_database_file(h, target, own, h->index, h->count.load()) ==
                   qz::db::Saved::written
               ? 0
               : -1;
  });
}

QZ_API int db_wal_dump(const QZ_Database* db, FILE* out) {
  return qz::guarded(-1, [&] {
    if (!db || !out || db->wal_path.empty()) return -1;
    // Appends wait, so the dump never meets a record being written.
    qz::MutexLock wl(const_cast<QZ_Database*>(db)->wal_mutex);
    return wal_dump(db->wal_path.c_str(), db->dimension, static_cast<uint32_t>(db->index_type),
                    out);
  });
}

QZ_API int db_wal_apply_rich(void* ctx, const float* data, size_t dimension, const char** keys,
                             const char** values, size_t count) {
  return qz::guarded(-1, [&] {
    auto* db = static_cast<QZ_Database*>(ctx);
    if (!db || !data || dimension != db->dimension) return -1;
    const qz::db::IndexOps* ops = db->ops;
    if (ops && (ops->flags & qz::db::kNeedsTraining) &&
        (!db->index || !ops->is_trained || !ops->is_trained(db->index)))
      return -1;
    // A log written before non-finite vectors were refused may hold them: replay keeps them.
    return qz::db::insert_stored(db, data, dimension, keys, values, count);
  });
}

QZ_API int db_wal_apply_delete(void* ctx, size_t index) {
  return qz::guarded(-1, [&] {
    if (!ctx) return -1;
    return db_delete_vector_by_index(static_cast<QZ_Database*>(ctx), index);
  });
}

QZ_API int db_wal_apply_update(void* ctx, size_t index, const float* data, size_t dimension,
                               const char** keys, const char** values, size_t count) {
  return qz::guarded(-1, [&] {
    auto* db = static_cast<QZ_Database*>(ctx);
    if (!db || !data || dimension != db->dimension) return -1;
    if (qz::db::update_vector(db, index, data, dimension, qz::db::Floats::as_stored) != 0)
      return -1;
    if (count > 0 && db_update_vector_metadata(db, index, keys, values, count) != 0) return -1;
    return 0;
  });
}

}  // extern "C"
