/* The write-ahead log: one append-only file that keeps every dense insert, delete and update
 * made since a database file was last written, so that opening the database can apply them
 * again.
 *
 * File format (little-endian, no padding):
 *   header: "QZW1", u32 version (1, 2 or 3; new files get 3), u32 dimension,
 *           u32 index type (version 3 only).
 *   records, each starting with a u8 type:
 *     1 insert: u32 dimension, dimension x f32, u32 pair count n, n x (u32 key length, key bytes,
 *               u32 value length, value bytes)
 *     2 delete: u64 row number
 *     3 update: u64 row number, then the insert's fields after its type byte
 *   In versions 2 and 3 every record ends with the zlib CRC-32 (u32) of its bytes from the type
 *   byte on. A record holds at most 65536 pairs.
 *
 * A handle holds an exclusive advisory lock on its file: a log that another open handle holds
 * (in this process or another) cannot be opened. The handle itself has no lock; its owner
 * serialises every call on one handle. */
#ifndef QZ_STORAGE_WAL_H
#define QZ_STORAGE_WAL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

/* Opaque log handle: created by wal_open, released by wal_close. */
typedef struct QZ_WAL QZ_WAL;

/* Replay callbacks. `ctx` is passed through unchanged. Return 0 to go on; anything else stops
 * the replay, which then returns -1. Data, keys and values are NUL-terminated copies owned by
 * the replay and released when the callback returns; with a pair count of 0 keys and values
 * are null. */
typedef int (*QZ_WALInsertCallback)(void* ctx, const float* data, size_t dimension,
                                    const char** keys, const char** values, size_t count);
typedef int (*QZ_WALDeleteCallback)(void* ctx, size_t vector_index);
typedef int (*QZ_WALUpdateCallback)(void* ctx, size_t vector_index, const float* data,
                                    size_t dimension, const char** keys, const char** values,
                                    size_t count);
/* Single-pair insert callback of wal_replay: the record's first pair, or null key and value. */
typedef int (*QZ_WALInsertSingleCallback)(void* ctx, const float* data, size_t dimension,
                                          const char* key, const char* value);

/* Opens the log at `path` for appending, creating it with a version-3 header when it is missing,
 * empty, shorter than 4 bytes, a header cut short, or zero bytes only, however many (what a power
 * loss leaves of a header never written; such a file is emptied first). An existing log must
 * begin with "QZW1" and a whole header (else null with errno EBADMSG, silently, the file
 * untouched); a version
 * outside 1 to 3 or another dimension prints
 * "WAL open failed: version/dimension mismatch (got v%u dim=%u expected dim=%zu)" and sets errno
 * to EINVAL; stored and requested index types that are both non-zero and differ print
 * "WAL open failed: index type mismatch (got %u expected %u)" and set errno to EINVAL.
 * A log held by another open handle gives null with errno EWOULDBLOCK.
 * Null also for a null path, dimension 0 or above 4294967295 (errno EINVAL), or an I/O failure
 * (the system's errno).
 * The handle keeps the file's version (records carry a CRC from version 2 on). */
QZ_API QZ_WAL* wal_open(const char* path, size_t dimension, uint32_t index_type);

/* Appends an insert record and makes it durable (written and fsynced) before returning 0.
 * It carries one pair when both key and value are non-null, else none.
 * -1, writing nothing, for a null handle or data, or a dimension other than the handle's.
 * On any failure the file is cut back to where the record began; when even that fails the
 * handle refuses every later append until a successful wal_truncate. */
QZ_API int wal_append_insert(QZ_WAL* wal, const float* data, size_t dimension,
                             const char* metadata_key, const char* metadata_value);
/* As wal_append_insert with `metadata_count` pairs in the given order. -1, writing nothing,
 * also when the count is non-zero and either array or any of its first `metadata_count` keys
 * or values is null, or when the count is above 65536. */
QZ_API int wal_append_insert_rich(QZ_WAL* wal, const float* data, size_t dimension,
                                  const char** metadata_keys, const char** metadata_values,
                                  size_t metadata_count);
/* Appends a delete record for row `vector_index` (any value); 0, or -1 as the inserts do. */
QZ_API int wal_append_delete(QZ_WAL* wal, size_t vector_index);
/* Appends an update record (row number, new vector, pairs); 0, or -1 under the rules of
 * wal_append_insert_rich. */
QZ_API int wal_append_update(QZ_WAL* wal, size_t vector_index, const float* data, size_t dimension,
                             const char** metadata_keys, const char** metadata_values,
                             size_t metadata_count);

/* Reads the log at `path` (through its own stream, independent of any handle) and hands each
 * record to the callbacks in file order. The insert callback is required; delete and update
 * records are read, checked and passed over when their callback is null.
 * 0 at a clean end of file, or when the file does not exist.
 * -1 for a null path or insert callback, dimension 0, a file that cannot be opened or whose
 * header is missing, damaged or of another version or dimension, an index type other than a
 * non-zero `expected_index_type` (prints "WAL replay failed: index type mismatch (got %u
 * expected %u)"), and at the first record that is cut short, damaged, of another dimension, of
 * more than 65536 pairs, fails its CRC or is refused by a callback; records before it have
 * already been handed over. */
QZ_API int wal_replay_rich(const char* path, size_t expected_dimension,
                           QZ_WALInsertCallback insert_cb, QZ_WALDeleteCallback delete_cb,
                           QZ_WALUpdateCallback update_cb, void* ctx, uint32_t expected_index_type);
/* As wal_replay_rich with one insert callback that gets the record's first pair (further pairs
 * are read and checked but not passed); delete and update records are checked and passed over. */
QZ_API int wal_replay(const char* path, size_t expected_dimension,
                      QZ_WALInsertSingleCallback insert_cb, void* ctx,
                      uint32_t expected_index_type);

/* Prints the log to `out`: "WAL %s: version=%u dimension=%u index_type=%u", then per insert
 * record, numbered from 0, "#%zu INSERT dim=%u first=%.6f", " second=%.6f" when the dimension is
 * above 1, and " meta[%s]=%s" per pair. Delete and update records are checked and not printed.
 * 0 at the end of the file or when it does not exist; -1 for null arguments, dimension 0, a bad
 * header (an index-type mismatch prints "WAL dump failed: index type mismatch (got %u expected
 * %u)"), or at the first damaged record, the lines before it staying printed. */
QZ_API int wal_dump(const char* path, size_t expected_dimension, uint32_t expected_index_type,
                    FILE* out);

/* Empties the log back to its header, keeping the file's version and the handle's lock, and
 * makes that durable. 0, or -1 for a null handle or an I/O failure, after which the handle
 * refuses appends until a later wal_truncate succeeds. */
QZ_API int wal_truncate(QZ_WAL* wal);

/* Empties the file at `path` to zero bytes (no header; the next wal_open writes one).
 * 0, also when the directory does not exist; -1 for a null path, a file that cannot be
 * created, or a log that an open handle holds. */
QZ_API int wal_reset(const char* path);

/* Syncs and closes the file, releases its lock and the handle. Null is ignored. */
QZ_API void wal_close(QZ_WAL* wal);

QZ_EXTERN_C_END

#endif
