/* Backups of a database's dense vectors: checksummed full backups, incremental backups holding the
 * rows added since a base, merging a base and its incrementals into one full file, verification,
 * restore into a new database file or a new in-memory database, and a text description.
 *
 * Full backup file ("QZBAK"), little-endian, packed:
 *   0  "QZBAK"            5 bytes, no terminator
 *   5  u32 version        1
 *   9  u32 flags          1 compressed (a label only: the data is never compressed),
 *                         2 encrypted, 4 incremental
 *   13 u64 created_at     wall-clock seconds since the Unix epoch
 *   21 u64 vector_count
 *   29 u32 dimension
 *   33 u32 index_type     a QZ_IndexType value
 *   37 u64 original_size  bytes of plaintext vector data, vector_count x dimension x 4
 *   45 u64 compressed_size 0
 *   53 checksum           64 lowercase hex characters: the SHA-256 of the whole file with these
 *                         64 bytes taken as zeros (unkeyed: see below)
 *   117 the vectors in row order, each `dimension` floats
 * Incremental file: the same first 53 bytes with flag 4, where vector_count is the number of rows
 * added since the base; then u64 start_index (the first row number held) at 37, u64 the base's
 * created_at at 45, and the vectors from offset 53; no checksum.
 *
 * Encrypted data (flag 2): where the vectors would start, a 16-byte random salt, a 16-byte random
 * IV and a 32-byte key check (HMAC-SHA256 under the derived key), then the vectors as AES-256-CBC
 * chunks of whole rows (as many rows as fit 65536 bytes, at least one), each padded on its own
 * with PKCS#7 and chained to the previous chunk's last ciphertext block. The key is PBKDF2-
 * HMAC-SHA256 (100000 iterations) of the key text and the salt. The key text is never stored.
 *
 * No part of a backup is authenticated. The checksum is a plain SHA-256 that anyone can compute:
 * it detects accidents (a damaged or cut file), not tampering; whoever can change the file can
 * change its vectors, or its ciphertext, store the matching checksum, and verification and
 * restore then accept the chosen values. The key check covers only the salt and IV, not the data.
 * Whether verifying or restoring a changed encrypted backup succeeds, and with which message,
 * tells whether its padding came out right: a padding oracle that recovers the vectors without
 * the key. Never let the result of a verification or restore of an encrypted backup reach an
 * untrusted party; where tampering matters, keep an HMAC (crypto_hmac_sha256) of the whole file
 * under a separate key and check it before verifying or restoring.
 *
 * Every backup holds row i of the database as vector i, deleted rows included (compact first to
 * leave them out). Metadata, the log and index structures are not part of a backup: a restore
 * inserts the vectors again. Only databases whose rows can be read back (KD-tree, flat, HNSW,
 * LSH) can be backed up once they hold rows.
 *
 * Writing: every output (full, incremental, merged, restored database) is written to
 * "<path>.tmp", fsynced and renamed over the path; every write is checked and a failure leaves the
 * old file as it was and no temporary file. A backup holds the database's read lock while it reads
 * rows, so it is one consistent state; writers wait. The progress callback runs under that lock
 * and must not write to the database.
 *
 * Results: every operation returning a QZ_BackupResult* returns null only when the record itself
 * cannot be allocated; a failure is a record with success 0 and error_message set. The module has
 * no lock of its own; separate operations on separate files may run on separate threads. Nothing
 * is printed. */
#ifndef QZ_STORAGE_BACKUP_H
#define QZ_STORAGE_BACKUP_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"
#include "../core/types.h"
#include "../storage/database.h"

QZ_EXTERN_C_BEGIN

typedef enum QZ_BackupCompression {
  QZ_BACKUP_COMPRESS_NONE = 0,
  QZ_BACKUP_COMPRESS_ZLIB = 1,
  QZ_BACKUP_COMPRESS_LZ4 = 2
} QZ_BackupCompression;

/* Caller-owned; defaults from backup_options_init. A null options pointer means the defaults. */
typedef struct QZ_BackupOptions {
  QZ_BackupCompression compression; /* any value but NONE sets flag 1; data stays raw */
  int include_wal;                  /* default 1; does not change the file */
  int include_metadata;             /* default 1; does not change the file */
  int verify_after;                 /* default 1: verify a new full backup (with its own key) */
  const char* encryption_key;       /* borrowed; default null; non-null: encrypt (must not be "") */
} QZ_BackupOptions;

/* Caller-owned; defaults from restore_options_init. */
typedef struct QZ_RestoreOptions {
  int overwrite;              /* default 0: a restore to a file refuses an existing destination */
  int verify_checksum;        /* default 1: verify the backup before reading it */
  const char* decryption_key; /* borrowed; default null; needed for an encrypted backup */
} QZ_RestoreOptions;

/* The header of a backup file as backup_read_header reads it. */
typedef struct QZ_BackupHeader {
  uint32_t version;
  uint32_t flags;
  uint64_t created_at;
  uint64_t vector_count;
  uint32_t dimension;
  uint32_t index_type;
  uint64_t original_size;   /* an incremental's start_index */
  uint64_t compressed_size; /* an incremental's base created_at */
  char checksum[65];        /* the 64 stored characters and a NUL */
} QZ_BackupHeader;

/* Owned by the caller; release with backup_result_free. */
typedef struct QZ_BackupResult {
  int success;         /* 1 on success, 0 on failure */
  char* error_message; /* the failure text, null on success */
  uint64_t bytes_processed;
  uint64_t vectors_processed;
  double elapsed_seconds; /* monotonic clock */
} QZ_BackupResult;

typedef void (*QZ_BackupProgressCallback)(uint64_t done, uint64_t total, void* user_data);

/* Fill the records with the defaults above; null ignored. */
QZ_API void backup_options_init(QZ_BackupOptions* options);
QZ_API void restore_options_init(QZ_RestoreOptions* options);
/* Frees the message and the record; null ignored. */
QZ_API void backup_result_free(QZ_BackupResult* result);

/* Full backup of an open database to `backup_path`. progress(i, count) runs after row i whenever
 * i is a multiple of 1000, then progress(count, count) (progress(0, 0) for an empty database).
 * Success: bytes_processed = plaintext vector bytes, vectors_processed = the row count,
 * elapsed_seconds. Failures: "Invalid parameters", "Encryption key is empty", "Database rows
 * cannot be read back" (an index kind that keeps its own copies), "Failed to create backup file",
 * "Failed to write backup magic", "Failed to write backup header", "Failed to write backup
 * placeholders", "Failed to write checksum placeholder", "Failed to derive encryption key",
 * "Failed to write encryption header", "Failed to write vector data (disk full?)", "Failed to
 * write backup checksum", "Failed to finalize backup file", or, when verify_after is set, the
 * verification's message (the new file then stays in place). */
QZ_API QZ_BackupResult* backup_create(QZ_Database* db, const char* backup_path,
                                      const QZ_BackupOptions* options,
                                      QZ_BackupProgressCallback progress, void* user_data);
/* Opens the existing database file with db_open(db_path, 0, QZ_INDEX_TYPE_HNSW) (so only an HNSW
 * database file opens), backs it up as backup_create does and closes it. A missing or unopenable
 * file gives "Failed to open database" and creates nothing. */
QZ_API QZ_BackupResult* backup_create_from_file(const char* db_path, const char* backup_path,
                                                const QZ_BackupOptions* options,
                                                QZ_BackupProgressCallback progress,
                                                void* user_data);
/* Incremental backup of the rows added since the base (a full backup, a merged one, or an
 * incremental, whose chain it then continues). When no rows were added: success with
 * vectors_processed 0 and no file written. Success: vectors_processed = rows written,
 * bytes_processed = their plaintext bytes. Failures: "Invalid parameters", "Failed to read base
 * backup header", "Dimension mismatch with base backup", "Failed to create incremental backup
 * file", and the write failures of backup_create. */
QZ_API QZ_BackupResult* backup_create_incremental(QZ_Database* db, const char* backup_path,
                                                  const char* base_backup_path,
                                                  const QZ_BackupOptions* options);
/* Writes the base followed by the rows of its incrementals to `output_path`, with the new count,
 * original_size and checksum (created_at and flags stay the base's). An incremental is taken only
 * when it opens, has flag 4 and the base's dimension, starts at the running total and was made
 * against this base (its base created_at); others are skipped. vectors_processed = the vectors
 * written. Failures: "Invalid parameters", "Failed to read base backup header", "Cannot merge
 * encrypted backups", "Base backup is not a full backup", "Output file is one of the inputs",
 * the base's verification message, "Failed to create output file", "Failed to open base backup",
 * "Failed to write output file". */
QZ_API QZ_BackupResult* backup_merge(const char* base_backup_path, const char** incremental_paths,
                                     size_t incremental_count, const char* output_path);
/* Checks the version, for an encrypted backup the key and every chunk, the size and the checksum.
 * Failures: "Invalid parameters", "Failed to read backup header", "Unsupported backup version",
 * "Backup is encrypted but no decryption key provided", "Failed to create crypto context for
 * verification", "Failed to derive decryption key", "Failed to open backup file", "Backup file
 * truncated — cannot read probe block", "Decryption failed — wrong key or corrupted backup",
 * "Backup file appears truncated", "Backup checksum is missing", "Failed to compute backup
 * checksum", "Checksum mismatch — backup may be corrupted" (the dashes are U+2014). An
 * incremental file does not verify on its own. */
QZ_API QZ_BackupResult* backup_verify(const char* backup_path, const char* decryption_key);
/* Restores into a new database file at `db_path` (the database's index type, the vectors inserted
 * in order, a NaN or infinite component kept as the backed-up database held it; progress(n,
 * count) after the n-th vector whenever n is a multiple of 1000, then progress(count, count)).
 * The log that db_open would attach to `db_path` is emptied before the new file replaces the old
 * one, so no stale log replays over the restored rows. Success:
 * bytes_processed = original_size, vectors_processed, elapsed_seconds. Failures: "Invalid
 * parameters", "Destination file already exists" (overwrite 0), the verification's message,
 * "Failed to open backup file", "Invalid backup file format", "Backup file truncated — failed to
 * read header", "Cannot restore an incremental backup", "Backup file appears truncated", the
 * key messages of backup_verify, "Failed to create database" (also for a dimension above
 * 1,073,741,823, the largest a backup is written with), "Failed to insert vector into database",
 * "Failed to save database" (also when the destination is open elsewhere). The restored
 * database's row store starts with room for the backup's rows only. */
QZ_API QZ_BackupResult* backup_restore(const char* backup_path, const char* db_path,
                                       const QZ_RestoreOptions* options,
                                       QZ_BackupProgressCallback progress, void* user_data);
/* Restores into a new in-memory database stored through `db`; the caller owns it (db_close). On
 * failure *db is null. Failures as backup_restore, without the file ones. */
QZ_API QZ_BackupResult* backup_restore_to_db(const char* backup_path,
                                             const QZ_RestoreOptions* options, QZ_Database** db);
/* Reads the header (the magic, every field and the 64 checksum bytes must be present). 0, or -1
 * for null arguments, an unreadable file or a short or wrong header. */
QZ_API int backup_read_header(const char* backup_path, QZ_BackupHeader* header);
/* The description text, cut to buf_size - 1 characters. 0; -1 for null arguments or size 0, and
 * with "Error: Failed to read backup header" in the buffer when the header cannot be read. */
QZ_API int backup_get_info(const char* backup_path, char* info_buf, size_t buf_size);
/* The checksum as it is stored: 64 lowercase hex characters and a NUL into checksum_out (65
 * bytes). 0, or -1 for null arguments or a file that cannot be read whole. */
QZ_API int backup_compute_checksum(const char* backup_path, char* checksum_out);
/* "none", "zlib", "lz4", or "unknown" for any other value; a static string. */
QZ_API const char* backup_compression_string(QZ_BackupCompression compression);

QZ_EXTERN_C_END

#endif
