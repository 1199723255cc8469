// Reading backups: header, checksum, description, verification and restore. Every count and size
// a file states is checked against the file's length before anything is allocated for it.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/enum_arg.hpp"
#include "core/io.hpp"
#include "storage/backup_internal.hpp"
#include "storage/database_face.hpp"
#include "storage/index_ops.hpp"

namespace qz::backup {
namespace {

constexpr const char* kNoKey = "Backup is encrypted but no decryption key provided";
constexpr const char* kWrongKey = "Decryption failed \u2014 wrong key or corrupted backup";
constexpr const char* kProbeShort = "Backup file truncated \u2014 cannot read probe block";
constexpr const char* kTruncated = "Backup file appears truncated";

// A null return means the cipher is ready, which lets callers write `if (const char* m = ...)` and
// treat a non-null pointer as the failure text. A status without its own case is reported as a key
// derivation failure.
const char* read_cipher_message(Cipher::Status s) {
  switch (s) {
    case Cipher::Status::ok:
      return nullptr;
    case Cipher::Status::no_context:
      return "Failed to create crypto context for verification";
    case Cipher::Status::wrong_key:
      return kWrongKey;
    default:
      return "Failed to derive decryption key";
  }
}

// Reads the preamble stored ahead of the encrypted data and opens the cipher with `key`.
const char* open_cipher(FILE* f, const char* key, std::unique_ptr<Cipher>* out) {
  // An empty key string counts as no key at all.
  if (!key || !*key) return kNoKey;
  uint8_t preamble[kPreambleLen];
  // The preamble sits directly behind the header, so the position is set here instead of relying
  // on where the caller left the stream.
  if (fseeko(f, static_cast<off_t>(kHeaderSize), SEEK_SET) != 0 ||
      std::fread(preamble, 1, sizeof preamble, f) != sizeof preamble)
    return kProbeShort;
  return read_cipher_message(Cipher::for_reading(key, preamble, out));
}

// The vector data of a full backup, chunk by chunk: the stream is positioned at its start.
class RowSource {
 public:
  // Both pointers are borrowed: the stream and the cipher must outlive this object. A null
  // `cipher` means the rows are stored in plain form.
  RowSource(FILE* f, Cipher* cipher, uint64_t count, size_t row_bytes)
      : f_(f),
        cipher_(cipher),
        left_(count),
        row_bytes_(row_bytes),
        per_chunk_(rows_per_chunk(row_bytes)) {}

  enum class Status { rows, end, short_read, bad_chunk };

  // The next chunk's rows; their floats stay valid until the next call.
  Status next(const float** rows, size_t* n) {
    // The end is decided by the row count given at construction, not by end of file, so bytes
    // behind the last row are never read here.
    if (left_ == 0) return Status::end;
    // The last chunk may be shorter: with 100 rows per chunk and 250 rows, the calls yield 100,
    // 100 and 50.
    const size_t take = left_ < per_chunk_ ? static_cast<size_t>(left_) : per_chunk_;
    const size_t plain = take * row_bytes_;
    // An encrypted chunk takes more or other bytes in the file than its rows do, so the read uses
    // the stored length and the decryption is told both.
    const size_t stored = cipher_ ? cipher_len(plain) : plain;
    // Made once for a full chunk and reused, which is why the rows handed out earlier are
    // overwritten by the next call. A backup without rows allocates nothing.
    if (!buf_) buf_ = std::make_unique<WipedBuffer>(per_chunk_ * row_bytes_ + 16);
    if (std::fread(buf_->data(), 1, stored, f_) != stored) return Status::short_read;
    // Decryption happens in place, so the rows are then read from the same buffer whether or not
    // there is a cipher.
    if (cipher_ && !cipher_->decrypt_chunk(buf_->data(), stored, plain)) return Status::bad_chunk;
    left_ -= take;
    *rows = reinterpret_cast<const float*>(buf_->data());
    *n = take;
    return Status::rows;
  }

 private:
  FILE* f_;
  Cipher* cipher_;
  // Rows not yet delivered; lowered only after a chunk was read and decrypted in full.
  uint64_t left_;
  size_t row_bytes_;
  size_t per_chunk_;
  std::unique_ptr<WipedBuffer> buf_;  // made at the first chunk, bounded by the file's size
};

// The length the data of `h` takes must fit the file behind the header.
bool data_fits(const QZ_BackupHeader& h, int64_t file_len) {
  // Has to come first: it keeps the subtraction at the end from wrapping around, and it also turns
  // a negative length from a failed file_length into false.
  if (file_len < static_cast<int64_t>(kHeaderSize)) return false;
  uint64_t need;
  // The row size is widened to 64 bits before multiplying: a dimension of 2^30 gives 2^32 bytes,
  // more than 32 bits hold. A false from data_size counts as not fitting.
  if (!data_size(h.vector_count, static_cast<uint64_t>(h.dimension) * sizeof(float),
                 (h.flags & kFlagEncrypted) != 0, &need))
    return false;
  // Bytes beyond the needed length are accepted here, but compute_checksum hashes the whole file
  // and so still covers them.
  return need <= static_cast<uint64_t>(file_len) - kHeaderSize;
}

// Reads from the stream's current position, which must be the start of the file. The output is
// zeroed first, so after a failed read the numeric fields are all 0. Neither the version nor the
// checksum is judged here; that is left to the callers.
bool read_header_from(FILE* f, QZ_BackupHeader* out) {
  std::memset(out, 0, sizeof *out);
  Header h;
  if (!read_fixed(f, &h)) return false;
  if (std::fread(out->checksum, 1, kChecksumLen, f) != kChecksumLen) return false;
  // The terminator lets the field be printed as a string and lets verify recognise a missing
  // checksum by its first byte.
  out->checksum[kChecksumLen] = '\0';
  out->version = h.version;
  out->flags = h.flags;
  out->created_at = h.created_at;
  out->vector_count = h.vector_count;
  out->dimension = h.dimension;
  out->index_type = h.index_type;
  // This and the next field are copied as they stand, without looking at the flags.
  out->original_size = h.size_or_start;
  out->compressed_size = h.compressed_or_base;
  return true;
}

// Hashes the file with its own checksum field taken as zeros, since the stored value cannot be
// part of what it was computed from. `out` is written only on success and needs the kChecksumLen +
// 1 bytes that verify provides.
int compute_checksum(const char* path, char* out) {
  InFile f(open_stream(path, "rb"));
  if (!f) return -1;
  // The length is taken once and drives the loop. If the file turns out shorter while reading, the
  // short read ends in -1.
  const int64_t len = file_length(path);
  if (len < 0) return -1;
  std::vector<uint8_t> buf(kCopyChunk);
  SHA256_CTX sha;
  sha256_init(&sha);
  uint64_t pos = 0;
  // A file shorter than the header has no complete checksum field, so it is hashed exactly as it
  // is.
  const bool blank = static_cast<uint64_t>(len) >= kHeaderSize;
  while (pos < static_cast<uint64_t>(len)) {
    const uint64_t left = static_cast<uint64_t>(len) - pos;
    const size_t n = left < buf.size() ? static_cast<size_t>(left) : buf.size();
    if (std::fread(buf.data(), 1, n, f.get()) != n) {
      secure_wipe(&sha, sizeof sha);
      return -1;
    }
    // The checksum field counts as zeros, wherever it falls in this block.
    if (blank && pos < kHeaderSize && pos + n > kChecksumOffset) {
      // The blanked range is relative to the block. Supposing the field covered file bytes 64 to
      // 128 and a block began at 100, `from` would be 0 and `to` 28; for a block beginning at 0
      // they would be 64 and 128.
      const size_t from = pos < kChecksumOffset ? kChecksumOffset - static_cast<size_t>(pos) : 0;
      const size_t to = pos + n < kHeaderSize ? n : kHeaderSize - static_cast<size_t>(pos);
      std::memset(buf.data() + from, 0, to - from);
    }
    sha256_update(&sha, buf.data(), n);
    pos += n;
  }
  uint8_t digest[32];
  sha256_final(&sha, digest);
  hex_encode(digest, sizeof digest, out);
  return 0;
}

// Checks run from cheap to costly: header, version, key, length, checksum, then decryption of
// every chunk. A null return means no result could be allocated; other failures are reported
// through the result, which the caller releases with backup_result_free.
QZ_BackupResult* verify(const char* path, const char* key) {
  QZ_BackupResult* r = new_result();
  if (!r) return nullptr;
  if (!path) return fail(r, "Invalid parameters");
  QZ_BackupHeader h;
  if (backup_read_header(path, &h) != 0) return fail(r, "Failed to read backup header");
  if (h.version != kFileHeader.written) return fail(r, "Unsupported backup version");
  const bool encrypted = (h.flags & kFlagEncrypted) != 0;
  std::unique_ptr<Cipher> cipher;
  // Stays empty for a plain backup, as compute_checksum opens a stream of its own.
  InFile f;
  if (encrypted) {
    if (!key || !*key) return fail(r, kNoKey);
    f.reset(open_stream(path, "rb"));
    if (!f) return fail(r, "Failed to open backup file");
    // Testing the key against the preamble first reports a wrong key without hashing the whole
    // file.
    if (const char* m = open_cipher(f.get(), key, &cipher)) return fail(r, m);
  }
  const int64_t len = file_length(path);
  if (len < 0) return fail(r, "Failed to open backup file");
  // Must precede the RowSource below, whose buffer size depends on the dimension the header
  // states.
  if (!data_fits(h, len)) return fail(r, kTruncated);
  // An absent checksum is a failure, not a reason to skip the comparison.
  if (h.checksum[0] == '\0') return fail(r, "Backup checksum is missing");
  char actual[kChecksumLen + 1];
  if (compute_checksum(path, actual) != 0) return fail(r, "Failed to compute backup checksum");
  // Compared byte for byte, so the stored digits must have the letter case hex_encode writes.
  if (std::memcmp(actual, h.checksum, kChecksumLen) != 0)
    return fail(r, "Checksum mismatch \u2014 backup may be corrupted");
  if (encrypted) {
    // Every chunk must decrypt to exactly its rows.
    if (fseeko(f.get(), static_cast<off_t>(kHeaderSize + kPreambleLen), SEEK_SET) != 0)
      return fail(r, "Failed to open backup file");
    RowSource src(f.get(), cipher.get(), h.vector_count, size_t{h.dimension} * sizeof(float));
    const float* rows;
    size_t n;
    // The rows themselves are ignored; only the status of each chunk matters.
    for (;;) {
      const RowSource::Status s = src.next(&rows, &n);
      if (s == RowSource::Status::end) break;
      if (s == RowSource::Status::short_read) return fail(r, kTruncated);
      if (s == RowSource::Status::bad_chunk) return fail(r, kWrongKey);
    }
  }
  r->success = 1;
  return r;
}

// db_open(null, dimension, type)'s database, but for a type with a row store that store is made
// for `rows` rows (at least one) instead of the store's default 1,024: a small file naming a
// large dimension then reserves no more than its rows take (the count was checked against the
// file's length). Null on failure.
QZ_Database* open_for_rows(size_t dimension, uint32_t type, uint64_t rows) {
  return db::new_database(dimension, type, rows == 0 ? 1 : static_cast<size_t>(rows), nullptr);
}

// Reads a backup into a new in-memory database; null on success, else the failure text.
// `*db` holds the database on success only.
const char* restore_rows(const char* path, const QZ_RestoreOptions& o, bool with_progress,
                         QZ_BackupProgressCallback progress, void* user_data, QZ_Database** db,
                         QZ_BackupHeader* header, uint64_t* read) {
  InFile f(open_stream(path, "rb"));
  if (!f) return "Failed to open backup file";
  {
    // The magic is tested on its own so that a file of another kind is reported as an invalid
    // format, not as a truncated backup.
    Reader r(f.get());
    if (!kFileHeader.magic.read(r)) return "Invalid backup file format";
  }
  // The magic has already been consumed and read_header_from reads it again, hence the rewind.
  if (fseeko(f.get(), 0, SEEK_SET) != 0 || !read_header_from(f.get(), header))
    return "Backup file truncated \u2014 failed to read header";
  const QZ_BackupHeader& h = *header;
  if (h.flags & kFlagIncremental) return "Cannot restore an incremental backup";
  // A failed file_length gives a negative value, which data_fits refuses, so that case is reported
  // as truncated too.
  if (!data_fits(h, file_length(path))) return kTruncated;
  std::unique_ptr<Cipher> cipher;
  if (h.flags & kFlagEncrypted) {
    if (const char* m = open_cipher(f.get(), o.decryption_key, &cipher)) return m;
  }
  // Dimension and type come from the file, so they are bounded before they reach the database
  // constructor or size a row.
  if (h.dimension == 0 || h.dimension > kMaxDimension || !qz::db::index_type_known(h.index_type))
    return "Failed to create database";
  QZ_Database* out = open_for_rows(h.dimension, h.index_type, h.vector_count);
  if (!out) return "Failed to create database";
  // Closes the half-filled database on each early return below. On success the pointer is cleared
  // first, which passes ownership to the caller.
  struct Closer {
    QZ_Database* d;
    ~Closer() { db_close(d); }
  } closer{out};
  // Row data starts behind the header, or behind the preamble as well when the backup is
  // encrypted.
  if (fseeko(f.get(), static_cast<off_t>(kHeaderSize + (cipher ? kPreambleLen : 0)), SEEK_SET) != 0)
    return "Failed to open backup file";
  RowSource src(f.get(), cipher.get(), h.vector_count, size_t{h.dimension} * sizeof(float));
  uint64_t done = 0;
  const float* rows;
  size_t n;
  for (;;) {
    const RowSource::Status s = src.next(&rows, &n);
    if (s == RowSource::Status::end) break;
    if (s == RowSource::Status::short_read) return kTruncated;
    if (s == RowSource::Status::bad_chunk) return kWrongKey;
    for (size_t i = 0; i < n; ++i) {
      // Rows as the backed-up database held them: a NaN or infinite component, which inserts
      // now refuse, is restored as it was.
      if (db::insert_stored(out, rows + i * h.dimension, h.dimension, nullptr, nullptr, 0) != 0)
        return "Failed to insert vector into database";
      ++done;
      // Reports after each 1,000 rows, and the call after the loop reports the total: 2,500 rows
      // give 1,000, 2,000 and 2,500, while 2,000 rows report 2,000 twice.
      if (with_progress && progress && done % 1000 == 0) progress(done, h.vector_count, user_data);
    }
  }
  // Also runs for an empty backup, where the callback receives 0 of 0 and must not divide by the
  // total.
  if (with_progress && progress) progress(h.vector_count, h.vector_count, user_data);
  *read = done;
  closer.d = nullptr;
  *db = out;
  return nullptr;
}

// Runs the verification the options ask for; null when it passed or was not asked for.
const char* verify_first(const char* path, const QZ_RestoreOptions& o, QZ_BackupResult* r) {
  if (!o.verify_checksum) return nullptr;
  // Uses the public entry point, so `check` can be null as well as a failed result; both are
  // handled below.
  QZ_BackupResult* check = backup_verify(path, o.decryption_key);
  if (check && check->success) {
    backup_result_free(check);
    return nullptr;
  }
  fail_from(r, check, "Checksum verification failed");
  // The text stored in the result may be null, so a literal stands in: a null return here would
  // tell the callers that verification passed.
  return r->error_message ? r->error_message : "Checksum verification failed";
}

// A caller's options replace the defaults as a whole and are not merged with them, so the caller
// must have set every field, best by starting from restore_options_init.
QZ_RestoreOptions effective_restore_options(const QZ_RestoreOptions* options) {
  QZ_RestoreOptions o;
  restore_options_init(&o);
  if (options) o = *options;
  return o;
}

// Builds the whole database in memory and writes the destination only as the last step, so a bad
// key, a truncated file or a failed checksum leaves an existing destination as it was.
QZ_BackupResult* restore_file(const char* path, const char* db_path,
                              const QZ_RestoreOptions* options, QZ_BackupProgressCallback progress,
                              void* user_data) {
  QZ_BackupResult* r = new_result();
  if (!r) return nullptr;
  if (!path || !db_path) return fail(r, "Invalid parameters");
  const uint64_t start = monotonic_ns();
  const QZ_RestoreOptions o = effective_restore_options(options);
  struct stat st;
  // Tested before verification and reading, so a refused destination costs no work on the backup.
  if (!o.overwrite && ::stat(db_path, &st) == 0) return fail(r, "Destination file already exists");
  // The failure is already recorded in `r`; the returned text serves only as a signal to stop.
  if (verify_first(path, o, r)) return r;
  QZ_Database* db = nullptr;
  QZ_BackupHeader h;
  uint64_t read = 0;
  // On failure `db` was never set, so there is nothing to close yet.
  if (const char* m = restore_rows(path, o, true, progress, user_data, &db, &h, &read))
    return fail(r, m);
  // The in-memory database is only a means to write the file, so it is closed whether or not the
  // save succeeds.
  struct Closer {
    QZ_Database* d;
    ~Closer() { db_close(d); }
  } closer{db};
  // Saved as the destination's own database: the log a later db_open would replay there is
  // emptied between the new file's fsync and its rename, so stale records cannot apply to it.
  if (db::save_as_own_file(db, db_path) != 0) return fail(r, "Failed to save database");
  r->success = 1;
  // Taken from the header, whereas the vector count below is the number of rows really inserted.
  r->bytes_processed = h.original_size;
  r->vectors_processed = read;
  r->elapsed_seconds = seconds_since(start);
  return r;
}

// Like restore_file, but the in-memory database itself is the outcome: on success the caller owns
// `*db` and has to close it. No progress is reported.
QZ_BackupResult* restore_db(const char* path, const QZ_RestoreOptions* options, QZ_Database** db) {
  QZ_BackupResult* r = new_result();
  if (!r) return nullptr;
  if (!path || !db) return fail(r, "Invalid parameters");
  *db = nullptr;
  const uint64_t start = monotonic_ns();
  const QZ_RestoreOptions o = effective_restore_options(options);
  if (verify_first(path, o, r)) return r;
  QZ_BackupHeader h;
  uint64_t read = 0;
  if (const char* m = restore_rows(path, o, false, nullptr, nullptr, db, &h, &read))
    return fail(r, m);
  r->success = 1;
  r->bytes_processed = h.original_size;
  r->vectors_processed = read;
  r->elapsed_seconds = seconds_since(start);
  return r;
}

// For display only; a number without a name here is shown as unknown and is not an error.
const char* index_type_name(uint32_t t) {
  switch (t) {
    case 0:
      return "KD-Tree";
    case 1:
      return "HNSW";
    case 2:
      return "IVF-PQ";
    case 3:
      return "Sparse";
    default:
      return "Unknown";
  }
}

}  // namespace
}  // namespace qz::backup

extern "C" {

QZ_API void backup_options_init(QZ_BackupOptions* options) {
  if (!options) return;
  options->compression = QZ_BACKUP_COMPRESS_NONE;
  options->include_wal = 1;
  options->include_metadata = 1;
  options->verify_after = 1;
  options->encryption_key = nullptr;
}

// Also the source of the defaults when a restore is called with null options: verify first, and
// never replace an existing destination.
QZ_API void restore_options_init(QZ_RestoreOptions* options) {
  if (!options) return;
  options->overwrite = 0;
  options->verify_checksum = 1;
  options->decryption_key = nullptr;
}

// Both blocks are released with std::free, so results and their messages must come from the C
// allocator, not from new.
QZ_API void backup_result_free(QZ_BackupResult* result) {
  if (!result) return;
  std::free(result->error_message);
  std::free(result);
}

// The work inside can throw, for instance when a buffer cannot be allocated, so it runs under
// guarded with null as the fallback instead of letting an exception cross into C callers.
QZ_API QZ_BackupResult* backup_verify(const char* backup_path, const char* decryption_key) {
  return qz::guarded(static_cast<QZ_BackupResult*>(nullptr),
                     [&] { return qz::backup::verify(backup_path, decryption_key); });
}

QZ_API QZ_BackupResult* backup_restore(const char* backup_path, const char* db_path,
                                       const QZ_RestoreOptions* options,
                                       QZ_BackupProgressCallback progress, void* user_data) {
  return qz::guarded(static_cast<QZ_BackupResult*>(nullptr), [&] {
    return qz::backup::restore_file(backup_path, db_path, options, progress, user_data);
  });
}

QZ_API QZ_BackupResult* backup_restore_to_db(const char* backup_path,
                                             const QZ_RestoreOptions* options, QZ_Database** db) {
  // Done before anything else because restore_db returns without touching `*db` when it cannot
  // allocate its result.
  if (db) *db = nullptr;
  return qz::guarded(static_cast<QZ_BackupResult*>(nullptr),
                     [&] { return qz::backup::restore_db(backup_path, options, db); });
}

// A return of 0 means only that the header could be read, not that the version is supported or the
// checksum matches. When the file cannot be opened, `header` is left untouched.
QZ_API int backup_read_header(const char* backup_path, QZ_BackupHeader* header) {
  if (!backup_path || !header) return -1;
  return qz::guarded(-1, [&] {
    qz::backup::InFile f(qz::open_stream(backup_path, "rb"));
    if (!f) return -1;
    return qz::backup::read_header_from(f.get(), header) ? 0 : -1;
  });
}

QZ_API int backup_get_info(const char* backup_path, char* info_buf, size_t buf_size) {
  if (!backup_path || !info_buf || buf_size == 0) return -1;
  return qz::guarded(-1, [&] {
    QZ_BackupHeader h;
    if (backup_read_header(backup_path, &h) != 0) {
      // The buffer receives a readable message on this path too, although the return value is -1.
      std::snprintf(info_buf, buf_size, "%s", "Error: Failed to read backup header");
      return -1;
    }
    // Stays empty when the timestamp cannot be converted, which leaves the Created line blank. The
    // time is shown in the local time zone.
    char created[32] = "";
    const auto t = static_cast<time_t>(h.created_at);
    struct tm local;
    if (localtime_r(&t, &local))
      std::strftime(created, sizeof created, "%Y-%m-%d %H:%M:%S", &local);
    // Text that does not fit is cut off and still terminated, and the function returns 0 all the
    // same. Only the first 16 checksum digits are shown.
    std::snprintf(info_buf, buf_size,
                  "Quazimbrel Backup\n  Version: %u\n  Created: %s\n  Vectors: %llu\n"
                  "  Dimension: %u\n  Index Type: %s\n  Original Size: %llu bytes\n"
                  "  Compressed: %s\n  Encrypted: %s\n  Checksum: %.16s...",
                  h.version, created, static_cast<unsigned long long>(h.vector_count), h.dimension,
                  qz::backup::index_type_name(h.index_type),
                  static_cast<unsigned long long>(h.original_size),
                  (h.flags & qz::backup::kFlagCompressed) ? "Yes" : "No",
                  (h.flags & qz::backup::kFlagEncrypted) ? "Yes" : "No", h.checksum);
    return 0;
  });
}

// The result can be compared directly with the checksum in the header, as the stored field is left
// out of the hash. The buffer must hold the hex digits and a terminator.
QZ_API int backup_compute_checksum(const char* backup_path, char* checksum_out) {
  if (!backup_path || !checksum_out) return -1;
  return qz::guarded(-1, [&] { return qz::backup::compute_checksum(backup_path, checksum_out); });
}

QZ_API const char* backup_compression_string(QZ_BackupCompression compression) {
  // C callers can pass a number outside the enumeration, so the switch works on the raw value and
  // such numbers reach the default.
  switch (qz::raw_enum(compression)) {
    case QZ_BACKUP_COMPRESS_NONE:
      return "none";
    case QZ_BACKUP_COMPRESS_ZLIB:
      return "zlib";
    case QZ_BACKUP_COMPRESS_LZ4:
      return "lz4";
    default:
      return "unknown";
  }
}

}  // extern "C"
