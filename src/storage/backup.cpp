// Writing backups: full, incremental and merged files. Each goes to "<path>.tmp", flushed after
// every step (so a failed write is reported by the step that made it), is hashed as it is
// written, and replaces the path only once complete and durable.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/clock.hpp"
#include "core/enum_arg.hpp"
#include "core/io.hpp"
#include "storage/backup_internal.hpp"
#include "storage/database_face.hpp"

namespace qz::backup {
namespace {

// The options a caller passed, or the defaults.
QZ_BackupOptions effective_backup_options(const QZ_BackupOptions* options) {
  QZ_BackupOptions o;
  backup_options_init(&o);
  if (options) o = *options;
  return o;
}

uint32_t option_flags(const QZ_BackupOptions& o) {
  uint32_t flags = 0;
  if (raw_enum(o.compression) != QZ_BACKUP_COMPRESS_NONE) flags |= kFlagCompressed;
  if (o.encryption_key) flags |= kFlagEncrypted;
  return flags;
}

const char* write_cipher_message(Cipher::Status s) {
  return s == Cipher::Status::random_failed || s == Cipher::Status::derive_failed ||
                 s == Cipher::Status::no_context
             ? "Failed to derive encryption key"
             : nullptr;
}

// An output file under construction: "<path>.tmp", flushed after each write, optionally hashed
// for the checksum field.
class Output {
 public:
  explicit Output(const char* path) : file_(path) { sha256_init(&sha_); }
  ~Output() { secure_wipe(&sha_, sizeof sha_); }
  bool opened() const noexcept { return file_.file() != nullptr; }
  void hash(bool on) noexcept { hashing_ = on; }

  bool write(const void* p, size_t n) noexcept {
    if (n == 0) return true;
    FILE* f = file_.file();
    if (std::fwrite(p, 1, n, f) != n || std::fflush(f) != 0 || std::ferror(f)) return false;
    if (hashing_) sha256_update(&sha_, p, n);
    return true;
  }

  // Writes the hash of everything written (the checksum field counted as zeros) into the field.
  bool patch_checksum() noexcept {
    uint8_t digest[32];
    char hex[2 * sizeof digest + 1];
    sha256_final(&sha_, digest);
    hex_encode(digest, sizeof digest, hex);
    FILE* f = file_.file();
    return fseeko(f, static_cast<off_t>(kChecksumOffset), SEEK_SET) == 0 &&
           std::fwrite(hex, 1, kChecksumLen, f) == kChecksumLen && std::fflush(f) == 0 &&
           !std::ferror(f) && fseeko(f, 0, SEEK_END) == 0;
  }

  // A failure after the rename (the directory's sync) still leaves the new file in place, so
  // only a temporary file that is still there means the old file stands.
  bool commit() noexcept {
    if (file_.commit()) return true;
    struct stat st;
    return ::stat(file_.temp_path().c_str(), &st) != 0 && errno == ENOENT;
  }

 private:
  AtomicFile file_;
  SHA256_CTX sha_;
  bool hashing_ = false;
};

// Rows gathered into chunks of whole rows, encrypted when a cipher is given, and written out.
class RowSink {
 public:
  RowSink(Output& out, Cipher* cipher, size_t row_bytes)
      : out_(out), cipher_(cipher), row_bytes_(row_bytes), per_chunk_(rows_per_chunk(row_bytes)) {}

  bool add(const float* row) {
    if (!buf_) buf_ = std::make_unique<WipedBuffer>(per_chunk_ * row_bytes_ + 16);
    std::memcpy(buf_->data() + used_ * row_bytes_, row, row_bytes_);
    return ++used_ < per_chunk_ || flush();
  }

  bool flush() noexcept {
    if (used_ == 0) return true;
    size_t n = used_ * row_bytes_;
    used_ = 0;
    if (cipher_) n = cipher_->encrypt_chunk(buf_->data(), n);
    return out_.write(buf_->data(), n);
  }

 private:
  Output& out_;
  Cipher* cipher_;
  size_t row_bytes_;
  size_t per_chunk_;
  size_t used_ = 0;
  std::unique_ptr<WipedBuffer> buf_;  // made at the first row
};

// What a writer needs of the database, taken under its read lock.
struct RowsView {
  const float* data = nullptr;
  size_t count = 0;
  size_t dimension = 0;
};

// Rows of a database can be backed up only when the row store holds all of them.
bool readable(const db::Rows& rows, RowsView* v) {
  v->count = rows.count;
  v->dimension = rows.dimension;
  const QZ_SoAStorage* s = rows.store;
  if (v->count == 0) return true;
  if (!s || s->count < v->count || s->dimension != v->dimension) return false;
  v->data = s->data;
  return true;
}

// Writes the header pieces, the preamble and rows [from, to) of `v`; null on success, else the
// failure text. Calls progress as a full backup does when `progress` is set.
const char* write_body(Output& out, const Header& h, bool full, Cipher* cipher, const RowsView& v,
                       size_t from, QZ_BackupProgressCallback progress, void* user_data) {
  uint8_t fixed[kChecksumOffset];
  encode_fixed(h, fixed);
  out.hash(full);
  if (!out.write(fixed, kFileHeader.magic.size())) return "Failed to write backup magic";
  if (!out.write(fixed + 5, 32)) return "Failed to write backup header";
  if (!out.write(fixed + 37, 16))
    return full ? "Failed to write backup placeholders" : "Failed to write backup header";
  if (full) {
    const uint8_t zeros[kChecksumLen] = {};
    if (!out.write(zeros, sizeof zeros)) return "Failed to write checksum placeholder";
  }
  if (cipher && !out.write(cipher->preamble(), kPreambleLen))
    return "Failed to write encryption header";
  const size_t row_bytes = v.dimension * sizeof(float);
  RowSink sink(out, cipher, row_bytes);
  for (size_t i = from; i < v.count; ++i) {
    if (!sink.add(v.data + i * v.dimension)) return "Failed to write vector data (disk full?)";
    if (progress && i % 1000 == 0) progress(i, v.count, user_data);
  }
  if (!sink.flush()) return "Failed to write vector data (disk full?)";
  if (progress) progress(v.count, v.count, user_data);
  if (full && !out.patch_checksum()) return "Failed to write backup checksum";
  return nullptr;
}

QZ_BackupResult* create_full(QZ_Database* db, const char* path, const QZ_BackupOptions* options,
                             QZ_BackupProgressCallback progress, void* user_data) {
  QZ_BackupResult* r = new_result();
  if (!r) return nullptr;
  if (!db || !path) return fail(r, "Invalid parameters");
  const uint64_t start = monotonic_ns();
  const QZ_BackupOptions o = effective_backup_options(options);
  if (o.encryption_key && !*o.encryption_key) return fail(r, "Encryption key is empty");
  if (database_dimension(db) == 0 || database_dimension(db) > kMaxDimension)
    return fail(r, "Invalid parameters");
  // The key derivation is slow: done before the database is locked.
  std::unique_ptr<Cipher> cipher;
  if (o.encryption_key) {
    if (const char* m = write_cipher_message(Cipher::for_writing(o.encryption_key, &cipher)))
      return fail(r, m);
  }
  uint64_t vectors = 0, bytes = 0;
  {
    Output out(path);
    const char* failed = nullptr;
    // One consistent state: writers wait until every row is written.
    db::read_rows_long(db, [&](const db::Rows& rows) {
      RowsView v;
      if (!readable(rows, &v)) {
        failed = "Database rows cannot be read back";
        return;
      }
      if (!out.opened()) {
        failed = "Failed to create backup file";
        return;
      }
      Header h;
      h.version = kFileHeader.written;
      h.flags = option_flags(o);
      h.created_at = qz::wall_seconds_now();
      h.vector_count = v.count;
      h.dimension = static_cast<uint32_t>(v.dimension);
      h.index_type = db::index_type(db);
      h.size_or_start = static_cast<uint64_t>(v.count) * v.dimension * sizeof(float);
      h.compressed_or_base = 0;
      failed = write_body(out, h, true, cipher.get(), v, 0, progress, user_data);
      vectors = v.count;
      bytes = h.size_or_start;
    });
    if (failed) return fail(r, failed);
    if (!out.commit()) return fail(r, "Failed to finalize backup file");
  }
  cipher.reset();
  if (o.verify_after) {
    QZ_BackupResult* check = backup_verify(path, o.encryption_key);
    if (!check) return fail(r, "Verification failed");
    if (!check->success) return fail_from(r, check, "Verification failed");
    backup_result_free(check);
  }
  r->success = 1;
  r->bytes_processed = bytes;
  r->vectors_processed = vectors;
  r->elapsed_seconds = seconds_since(start);
  return r;
}

// Reads the header fields of a backup used as a base (a full file or an incremental).
bool read_base(const char* path, Header* h) {
  InFile f(open_stream(path, "rb"));
  return f && read_fixed(f.get(), h);
}

QZ_BackupResult* create_incremental(QZ_Database* db, const char* path, const char* base_path,
                                    const QZ_BackupOptions* options) {
  QZ_BackupResult* r = new_result();
  if (!r) return nullptr;
  if (!db || !path || !base_path) return fail(r, "Invalid parameters");
  const uint64_t start = monotonic_ns();
  const QZ_BackupOptions o = effective_backup_options(options);
  if (o.encryption_key && !*o.encryption_key) return fail(r, "Encryption key is empty");
  Header base;
  if (!read_base(base_path, &base)) return fail(r, "Failed to read base backup header");
  if (base.dimension != database_dimension(db))
    return fail(r, "Dimension mismatch with base backup");
  // An incremental base continues its chain: it ends at start_index + its count, and the
  // whole chain belongs to the full backup it started from.
  uint64_t base_end = base.vector_count, base_created = base.created_at;
  if (base.flags & kFlagIncremental) {
    if (!checked_add(base.size_or_start, base.vector_count, &base_end))
      return fail(r, "Failed to read base backup header");
    base_created = base.compressed_or_base;
  }
  if (base_end >= database_count(db)) {
    r->success = 1;
    r->elapsed_seconds = seconds_since(start);
    return r;
  }
  std::unique_ptr<Cipher> cipher;
  if (o.encryption_key) {
    if (const char* m = write_cipher_message(Cipher::for_writing(o.encryption_key, &cipher)))
      return fail(r, m);
  }
  uint64_t vectors = 0;
  {
    Output out(path);
    const char* failed = nullptr;
    bool nothing_new = false;
    db::read_rows_long(db, [&](const db::Rows& rows) {
      RowsView v;
      if (!readable(rows, &v)) {
        failed = "Database rows cannot be read back";
        return;
      }
      if (base_end >= v.count) {  // rows were renumbered since the check above
        nothing_new = true;
        return;
      }
      if (!out.opened()) {
        failed = "Failed to create incremental backup file";
        return;
      }
      Header h;
      h.version = kFileHeader.written;
      h.flags = option_flags(o) | kFlagIncremental;
      h.created_at = qz::wall_seconds_now();
      h.vector_count = v.count - base_end;
      h.dimension = static_cast<uint32_t>(v.dimension);
      h.index_type = db::index_type(db);
      h.size_or_start = base_end;
      h.compressed_or_base = base_created;
      failed = write_body(out, h, false, cipher.get(), v, static_cast<size_t>(base_end), nullptr,
                          nullptr);
      vectors = h.vector_count;
    });
    if (failed) return fail(r, failed);
    if (nothing_new) {
      r->success = 1;
      r->elapsed_seconds = seconds_since(start);
      return r;
    }
    if (!out.commit()) return fail(r, "Failed to finalize backup file");
  }
  r->success = 1;
  r->vectors_processed = vectors;
  r->bytes_processed = vectors * database_dimension(db) * sizeof(float);
  r->elapsed_seconds = seconds_since(start);
  return r;
}

// One input of a merge and the whole rows taken from it.
struct Piece {
  const char* path;
  uint64_t offset;
  uint64_t rows;
};

// Copies `bytes` from `in` at `offset` into the output.
bool copy_range(FILE* in, uint64_t offset, uint64_t bytes, Output& out, std::vector<uint8_t>& buf) {
  if (fseeko(in, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  while (bytes > 0) {
    const size_t n = bytes < buf.size() ? static_cast<size_t>(bytes) : buf.size();
    if (std::fread(buf.data(), 1, n, in) != n) return false;
    if (!out.write(buf.data(), n)) return false;
    bytes -= n;
  }
  return true;
}

QZ_BackupResult* merge(const char* base_path, const char** inc_paths, size_t inc_count,
                       const char* output_path) {
  QZ_BackupResult* r = new_result();
  if (!r) return nullptr;
  if (!base_path || !output_path) return fail(r, "Invalid parameters");
  const uint64_t start = monotonic_ns();
  Header base;
  if (!read_base(base_path, &base)) return fail(r, "Failed to read base backup header");
  if (base.flags & kFlagEncrypted) return fail(r, "Cannot merge encrypted backups");
  if (base.flags & kFlagIncremental) return fail(r, "Base backup is not a full backup");
  const size_t listed = inc_paths ? inc_count : 0;
  if (same_existing_file(output_path, base_path))
    return fail(r, "Output file is one of the inputs");
  for (size_t i = 0; i < listed; ++i)
    if (inc_paths[i] && same_existing_file(output_path, inc_paths[i]))
      return fail(r, "Output file is one of the inputs");
  // The new checksum would bless whatever the base holds: it must be sound first.
  QZ_BackupResult* check = backup_verify(base_path, nullptr);
  if (!check) return fail(r, "Failed to read base backup header");
  if (!check->success) return fail_from(r, check, "Failed to read base backup header");
  backup_result_free(check);

  const uint64_t row_bytes = static_cast<uint64_t>(base.dimension) * sizeof(float);
  std::vector<Piece> pieces;
  pieces.push_back({base_path, kHeaderSize, base.vector_count});
  uint64_t total = base.vector_count;
  for (size_t i = 0; i < listed; ++i) {
    if (!inc_paths[i]) continue;
    Header h;
    if (!read_base(inc_paths[i], &h)) continue;
    if (!(h.flags & kFlagIncremental)) continue;
    if (h.flags & kFlagEncrypted) return fail(r, "Cannot merge encrypted backups");
    if (h.dimension != base.dimension || h.size_or_start != total ||
        h.compressed_or_base != base.created_at)
      continue;
    const int64_t len = file_length(inc_paths[i]);
    if (len < static_cast<int64_t>(kChecksumOffset)) continue;
    // Only whole rows count: a cut incremental gives what it holds.
    uint64_t rows = h.vector_count;
    if (row_bytes) {
      const uint64_t held = (static_cast<uint64_t>(len) - kChecksumOffset) / row_bytes;
      if (held < rows) rows = held;
    }
    if (rows == 0) continue;
    uint64_t next;
    if (!checked_add(total, rows, &next)) continue;
    pieces.push_back({inc_paths[i], kChecksumOffset, rows});
    total = next;
  }
  uint64_t data_bytes;
  if (!checked_mul(total, row_bytes, &data_bytes)) return fail(r, "Failed to write output file");

  {
    Output out(output_path);
    if (!out.opened()) return fail(r, "Failed to create output file");
    InFile first(open_stream(base_path, "rb"));
    if (!first) return fail(r, "Failed to open base backup");
    std::vector<uint8_t> buf(kCopyChunk);
    Header h = base;
    h.vector_count = total;
    h.size_or_start = data_bytes;
    uint8_t fixed[kChecksumOffset];
    encode_fixed(h, fixed);
    const uint8_t zeros[kChecksumLen] = {};
    out.hash(true);
    if (!out.write(fixed, sizeof fixed) || !out.write(zeros, sizeof zeros))
      return fail(r, "Failed to write output file");
    for (size_t k = 0; k < pieces.size(); ++k) {
      InFile other;
      FILE* in = first.get();
      if (k > 0) {
        other.reset(open_stream(pieces[k].path, "rb"));
        if (!other) return fail(r, "Failed to write output file");
        in = other.get();
      }
      if (!copy_range(in, pieces[k].offset, pieces[k].rows * row_bytes, out, buf))
        return fail(r, "Failed to write output file");
    }
    if (!out.patch_checksum() || !out.commit()) return fail(r, "Failed to write output file");
  }
  r->success = 1;
  r->vectors_processed = total;
  r->elapsed_seconds = seconds_since(start);
  return r;
}

}  // namespace
}  // namespace qz::backup

extern "C" {

QZ_API QZ_BackupResult* backup_create(QZ_Database* db, const char* backup_path,
                                      const QZ_BackupOptions* options,
                                      QZ_BackupProgressCallback progress, void* user_data) {
  return qz::guarded(static_cast<QZ_BackupResult*>(nullptr), [&] {
    return qz::backup::create_full(db, backup_path, options, progress, user_data);
  });
}

QZ_API QZ_BackupResult* backup_create_from_file(const char* db_path, const char* backup_path,
                                                const QZ_BackupOptions* options,
                                                QZ_BackupProgressCallback progress,
                                                void* user_data) {
  return qz::guarded(static_cast<QZ_BackupResult*>(nullptr), [&]() -> QZ_BackupResult* {
    if (!db_path || !backup_path)
      return qz::backup::fail(qz::backup::new_result(), "Invalid parameters");
    // db_open would create a missing database (and its log): only an existing file is opened.
    struct stat st;
    if (::stat(db_path, &st) != 0 || !S_ISREG(st.st_mode))
      return qz::backup::fail(qz::backup::new_result(), "Failed to open database");
    QZ_Database* db = db_open(db_path, 0, QZ_INDEX_TYPE_HNSW);
    if (!db) return qz::backup::fail(qz::backup::new_result(), "Failed to open database");
    struct Closer {
      QZ_Database* d;
      ~Closer() { db_close(d); }
    } closer{db};
    return qz::backup::create_full(db, backup_path, options, progress, user_data);
  });
}

QZ_API QZ_BackupResult* backup_create_incremental(QZ_Database* db, const char* backup_path,
                                                  const char* base_backup_path,
                                                  const QZ_BackupOptions* options) {
  return qz::guarded(static_cast<QZ_BackupResult*>(nullptr), [&] {
    return qz::backup::create_incremental(db, backup_path, base_backup_path, options);
  });
}

QZ_API QZ_BackupResult* backup_merge(const char* base_backup_path, const char** incremental_paths,
                                     size_t incremental_count, const char* output_path) {
  return qz::guarded(static_cast<QZ_BackupResult*>(nullptr), [&] {
    return qz::backup::merge(base_backup_path, incremental_paths, incremental_count, output_path);
  });
}

}  // extern "C"
