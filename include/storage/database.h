/* The database handle: vectors of one fixed dimension, each with an optional list of string
 * metadata pairs, under one index type, with a metadata index, optional resource limits, latency
 * and rate statistics, and an optional write-ahead log.
 *
 * Numbering: a dense vector's number is the id its hits carry: the row number for databases with
 * a row store (KD-tree, flat, HNSW and LSH), the entry number the index hands out for the
 * others. Numbers follow insertion order; deletes keep them, and database_count counts every
 * insert. Only a compaction (db_compact) and, for some index types, a reopen from the
 * database's file change that:
 * - A KD-tree file holds only the live rows, in the order of the saved tree (pre-order): a reopen
 *   renumbers them 0..L-1 in that order and the count becomes L, as a compaction renumbers (in row
 *   order). Numbers held from before the reopen are void.
 * - IVF-Flat, IVF-SQ8, IVF-TurboQuant and PQ entries keep their numbers across a reopen, but the
 *   count becomes the number of live entries L, and the next insert takes the number after the
 *   largest ever handed out (10 entries with 3 deleted reopen with count 7, numbers up to 9, and
 *   the next insert is number 10).
 * - Flat, HNSW, LSH and IVF-PQ databases reopen with the numbers and count they were saved with.
 * db_upsert checks its number against the count as it stands after the reopen: it addresses the
 * KD-tree's new numbers, and for the four kinds above it refuses a live number at or above L,
 * while an upsert at L appends under the next number.
 *
 * Locking: writes take the handle's write lock, searches, scrolls and statistics its read lock, so
 * searches run in parallel with each other and never beside a write. A single insert into an HNSW
 * database (db_add_vector and its kin, an upsert or a log replay that inserts) and an update of one
 * (db_update_vector) work out where the row goes, the costly part, beside searches, with other
 * writers held off, and take the write lock only to log and apply it: every search still sees the
 * database before or after the whole change, never part of it. Most such inserts are applied
 * beside searches too: db_search and db_search_with_params of an HNSW database go on through
 * them, each seeing the database before the insert or after it, while every other reader and
 * writer waits as for the write lock. The count (database_count) holds the row from before such
 * a search can find it. An insert whose growth would move the index's or the row store's tables
 * (small tables, kept on the heap, and tables past their reserved room), one into a quantized
 * index, and one while deleted rows wait for the repair of the lists that name them still take
 * the write lock. The lock prefers writers: a steady
 * search load cannot starve an insert. Before the write lock a writer passes the handle's writer
 * gate, which long readers (db_save, db_export_json, backups, compaction's build) hold shared: a
 * writer waits for them there, not in the read lock's queue, so searches started meanwhile are not
 * held up behind it. Compaction holds the gate alone while it builds: writes wait for the whole
 * build (and are then applied to the new rows), while searches go on beside it on the database as
 * it was, and wait only for the swap of what was built. The setters documented as "no lock"
 * (db_set_cosine_normalized, the exact-search setters, db_set_wal, db_disable_wal) must not run
 * beside writes on the same database. db_open and db_close are not synchronised.
 *
 * Logging: once a log is attached (db_set_wal), every dense insert, delete and update appends one
 * record while it holds the write lock, so the log's order is the order in which changes were
 * applied, and the record is durable (fsynced) before the call returns. Concurrent writers share
 * fsyncs. A write the database will refuse (wrong dimension, a non-finite component, a sparse
 * database, an index that needs training, a limit) fails before anything is logged.
 *
 * Finite values only: every insert, update and upsert (single, batch, by filter, sparse, JSON
 * lines) refuses a vector holding a NaN or an infinity, which the JSON export could not write,
 * and every search refuses such a query; each with its usual failure, storing, logging and
 * counting nothing. Files and logs written before this refusal may hold such rows: opening them
 * (db_open and its log replay, db_open_from_memory, db_open_mmap) keeps them as they are.
 *
 * Hits: result arrays are allocated by the caller; each dense hit's `vector` is a copy owned by
 * the caller, released with qz_search_results_free. A search answers every hit whole or none:
 * when a copy cannot be made it answers -1 with errno ENOMEM and leaves no hit in its slots.
 * Nothing here prints but the two lines of the log an open with a path may print (see "Failures of
 * the opens" below). */
#ifndef QZ_STORAGE_DATABASE_H
#define QZ_STORAGE_DATABASE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "../core/export.h"
#include "../core/types.h"
#include "../index/ivfpq.h"
#include "../index/lsh.h"
#include "../index/pq.h"

QZ_EXTERN_C_BEGIN

typedef struct QZ_Database QZ_Database;

/* A read-only private mapping of a whole file; opaque. */
typedef struct QZ_MMap QZ_MMap;

/* Operation counters (db_get_stats, and inside QZ_DetailedStats). */
typedef struct QZ_DBStats {
  uint64_t total_inserts;       /* successful inserts */
  uint64_t total_queries;       /* k-nearest searches (plain, filtered, expression, batch) */
  uint64_t total_range_queries; /* range searches */
  uint64_t total_wal_records;   /* records appended to the log since it was last emptied */
} QZ_DBStats;

/* Latency histogram: bucket i counts samples up to bucket_boundaries[i] microseconds (bounds
 * 10, 100, ..., 100000000); samples above 10000000 count in the last bucket. A database's
 * histograms have null arrays and 0 buckets until their first sample. */
typedef struct QZ_LatencyHistogram {
  uint64_t* buckets;
  size_t bucket_count;
  double* bucket_boundaries;
  uint64_t total_samples;
  uint64_t sum_latency_us;
} QZ_LatencyHistogram;

/* Limits applied to inserts; 0 switches a limit off. All 0 after open. */
typedef struct QZ_ResourceLimits {
  size_t max_memory_bytes;
  size_t max_vectors;
  size_t max_concurrent_operations;
} QZ_ResourceLimits;

/* Recall samples reported by the host (db_record_recall). */
typedef struct QZ_RecallMetrics {
  uint64_t total_queries; /* number of samples */
  double avg_recall;
  double min_recall;
  double max_recall;
} QZ_RecallMetrics;

/* Memory estimates in bytes (not allocator measurements). */
typedef struct QZ_MemoryBreakdown {
  size_t soa_storage_bytes;
  size_t index_bytes;
  size_t metadata_index_bytes;
  size_t wal_bytes;
  size_t total_bytes;
} QZ_MemoryBreakdown;

/* Filled by db_get_detailed_stats; release the histogram copies with db_free_detailed_stats. */
typedef struct QZ_DetailedStats {
  QZ_DBStats basic_stats;
  QZ_LatencyHistogram insert_latency;
  QZ_LatencyHistogram search_latency;
  double queries_per_second;
  double inserts_per_second;
  uint64_t last_qps_update_time; /* microseconds since the epoch */
  QZ_MemoryBreakdown memory;
  QZ_RecallMetrics recall;
  int health_status; /* 0, -1 or -2, from the deleted ratio alone */
  size_t deleted_vector_count;
  double deleted_ratio;
} QZ_DetailedStats;

/* Per-query overrides of db_search_with_params; 0 keeps the index's own setting. They apply to
 * that one call only: no shared setting of the index changes. */
typedef struct QZ_SearchParams {
  size_t ef_search;  /* HNSW search breadth */
  size_t nprobe;     /* IVF probe count */
  size_t rerank_top; /* IVF-PQ re-rank depth */
} QZ_SearchParams;

/* One row of db_scroll; the pointers are borrowed and valid until the next change. */
typedef struct QZ_ScrollResult {
  size_t index;
  const float* data;
  size_t dimension;
  QZ_Metadata* metadata;
} QZ_ScrollResult;

/* ---- Opening and closing ---------------------------------------------------------------- */

/* A reopen from the file gives each row's metadata pairs back in the reverse of the order they
 * had when it was saved (every index type but LSH); rows replayed from the log keep their order.
 * Every pair comes back byte for byte whatever its key: a caller may store any key, those that
 * begin with "__qz__." (the prefix of the settings the file keeps in pairs of its own) included,
 * and no pair of a caller's is ever read as such a setting.
 *
 * Failures of the opens. db_open, db_open_with_*_config, db_open_from_memory and db_open_mmap
 * answer null for every failure and then always set errno:
 * - EINVAL: a bad argument (dimension 0 where one is needed, a null image or size 0, a type
 *   outside QZ_IndexType with a path, an odd dimension for IVF-TurboQuant, a configuration the
 *   index refuses, or a type whose defaults do not fit the dimension, such as PQ's m 8), or a
 *   file or log that does not fit the call: another dimension or another index type;
 * - EBADMSG: a damaged file (a short or foreign header, a checksum mismatch, a section that does
 *   not load, an empty file) or a damaged log (a foreign header, a damaged record before the
 *   last, or a record the database refuses, such as an insert into an untrained index);
 * - EWOULDBLOCK: another handle holds the database (see db_open);
 * - ENAMETOOLONG: a log path of 1024 characters or more (db_build_wal_path);
 * - ENOMEM: out of memory, whichever step ran out (reading the file, loading its index, replaying
 *   a log record); the files are then as they were, and the open may be tried again;
 * - any other code: the system's, from the call that failed (ENOENT for a missing directory,
 *   EACCES, EIO, ...). An open() of a file that a signal interrupts (EINTR) is tried again, as
 *   the library's other interruptible file calls are, here and in every call that opens files
 *   (db_save, db_compact, db_export_json, ...).
 * A successful open may change errno too. The opens print nothing themselves; an open with a path
 * whose log was written for another version or dimension, or another index type, prints the line
 * wal_open prints for it on the standard error stream ("WAL open failed: version/dimension
 * mismatch (got v%u dim=%u expected dim=%zu)" or "WAL open failed: index type mismatch (got %u
 * expected %u)", storage/wal.h).
 *
 * The configuration variants with a path (db_open_with_hnsw_config, db_open_with_ivfpq_config,
 * db_open_with_pq_config, db_open_with_lsh_config, and those of storage/database_ivf.h and
 * storage/database_ivfturboquant.h) open as db_open does (hold, file, log, replay), and their
 * configuration holds while the database has no file: a new database is made with it, and so is
 * one whose rows are only in its log so far (never saved), into which the log is then replayed.
 * Such a database is made with whatever configuration this open passes (db_open: the defaults),
 * so pass the same one at every open until the first save. Once the file exists, its settings
 * hold and the configuration passed is not used (a different one changes nothing); each type's
 * file keeps its configuration record, all but IVF-PQ's scalar quantizer (see each variant). */

/* Without a path: a new empty in-memory database of `dimension` (non-zero) floats per vector,
 * with no log; null for dimension 0, an index type whose module is not part of this build
 * (so far KD-tree, flat and HNSW are), or out of memory. A type outside the QZ_IndexType values
 * gives a handle without an index, on which every insert, search, update and delete fails (with a
 * path such a type gives null). With a path: a database backed by that file, logging to the log
 * db_build_wal_path names. When the file exists it is loaded (dimension 0 takes the file's; another
 * non-zero dimension, another index type, a damaged file or a checksum mismatch give null) and the
 * log is replayed; when it does not, the database starts empty (dimension 0 then gives null) and a
 * log already there is replayed into it. A log record cut short at the end of the log (a crash
 * during an append) is dropped; a damaged record or one the database refuses gives null. A save
 * that a crash interrupted is either finished or undone, never half applied. The database is held
 * by its file, whatever the spelling: while one handle has it open (in this process or another), a
 * second open gives null, whether it names the same path, another spelling of it (relative, through
 * a symlink, with another QZ_WAL_DIR) or a hard link to the file, and also while the database has
 * no file yet. The hold is taken before the file is loaded or the log opened and kept until
 * db_close, across saves. It is a lock on the file and on an empty hidden file ".<name>.lock"
 * beside the file under its real name (symlinks resolved), which an open makes when missing and
 * nothing removes (closed, it holds nothing); where no file can be made there (a read-only
 * directory) only the file is held. Release with db_close. */
QZ_API QZ_Database* db_open(const char* filepath, size_t dimension, QZ_IndexType index_type);
/* For QZ_INDEX_TYPE_HNSW: as db_open, with the index made from `config` (null: the index's
 * defaults; the record is declared in index/hnsw.h and copied, not kept). Without a path the
 * dimension must be non-zero; with a path dimension 0 takes the file's, and the configuration
 * holds as "The configuration variants with a path" above says. The file keeps every field of
 * the record: M, efConstruction, efSearch and maxLevel in its section's header, the distance,
 * binary quantization, quant_rerank, ACORN and acorn_hops as reserved pairs of its first row
 * (only those that differ from the defaults). A file saved without rows has no row to keep these
 * five: they come from the `config` of the open that loads it. A configuration the index refuses
 * (M above 1024, a distance outside QZ_DistanceType) gives null (EINVAL), with a file or without.
 * Any other type: exactly db_open, and `config` is not used. */
struct QZ_HNSWConfig;
QZ_API QZ_Database* db_open_with_hnsw_config(const char* filepath, size_t dimension,
                                             QZ_IndexType index_type,
                                             const struct QZ_HNSWConfig* config);
/* Releases the handle and everything it owns (closing the log); does not save; null ignored. */
QZ_API void db_close(QZ_Database* db);
/* The log path for a database file: "<QZ_WAL_DIR>/<file name>.wal" when the environment variable
 * QZ_WAL_DIR is set and not empty, else "<filepath>.wal". A new malloc'd string (free it), or
 * null with errno EINVAL for a null path, ENAMETOOLONG for a result of 1024 characters or more,
 * ENOMEM out of memory. */
QZ_API char* db_build_wal_path(const char* filepath);

/* FLAT for expected_count <= 500; else HNSW or, for dimension >= 128 and expected_count >=
 * 500000, IVF-PQ, when expected_count > 20000 or dimension > 64; else KD-tree. */
QZ_API QZ_IndexType index_suggest(size_t dimension, size_t expected_count);
/* Non-zero: inserted vectors are stored scaled to unit length (queries never are). No lock. */
QZ_API void db_set_cosine_normalized(QZ_Database* db, int enabled);
/* Copies the four counters; nothing for null arguments. */
QZ_API void db_get_stats(const QZ_Database* db, QZ_DBStats* out);

/* Attaches the log at `wal_path` (opened or created with the database's dimension and index
 * type; an existing log is appended to, not replayed) after closing any log already attached.
 * A null path just detaches. 0; -1 for a null database or when the log cannot be opened (then
 * no log is attached). No lock. */
QZ_API int db_set_wal(QZ_Database* db, const char* wal_path);
/* Closes and detaches the log; null ignored. No lock. */
QZ_API void db_disable_wal(QZ_Database* db);

/* ---- The database file ------------------------------------------------------------------ */

/* File format, little-endian: u32 magic 0x515A4442, u32 version (4 written; 1 to 4 read),
 * u32 dimension, u64 count, u32 index type (version 2 on; version 1 holds a KD-tree), the index's
 * section, and from version 3 on a u32 CRC-32 of every byte before it, checked before the
 * section is read. */

/* Opens a database file image held in memory (read completely; the caller keeps the bytes).
 * The image's dimension must equal `dimension` (non-zero). No path and no log. Null for null
 * data, size 0, dimension 0, or an image that does not open as db_open would open the file
 * (errno as "Failures of the opens" says). */
QZ_API QZ_Database* db_open_from_memory(const void* data, size_t size, size_t dimension,
                                        QZ_IndexType index_type);
/* Maps the file read-only and opens the mapping with db_open_from_memory; the handle keeps the
 * mapping until db_close (or db_set_wal / db_disable_wal, which release it). No log. Null on
 * any failure (the mapping is then released; an empty file gives EBADMSG). */
QZ_API QZ_Database* db_open_mmap(const char* filepath, size_t dimension, QZ_IndexType index_type);
/* Saves the database to `filepath`, or to its own file when `filepath` is null (-1 without
 * either). The file is replaced atomically: "<file>.tmp" is written, flushed and fsynced, then
 * renamed over it (a failed save leaves the old file as it was). When the target is the
 * database's own file (the same file by device and inode, whatever the path's spelling, a hard
 * link or a symlink included) it is saved under the name the database was opened with, and the
 * log is emptied first (between the fsync and the rename, so no crash can make a reopen apply a
 * record twice or lose one); saving elsewhere leaves the log alone. A "<file>.tmp" that is not
 * a regular file fails the save: a directory there is left in place (and fails every save until
 * it is removed), anything else (a symbolic link, never followed, a fifo, a socket) is removed,
 * so the next save goes on. When a save's rename fails after it emptied the log, its finished
 * "<file>.tmp" is kept and changes are refused until a save succeeds; the next save (or open)
 * renames that file first. Takes the read lock behind the writer gate: saves run beside
 * searches, not beside writes.
 * 0 or -1. */
QZ_API int db_save(const QZ_Database* db, const char* filepath);
/* wal_dump of the database's log to `out`; -1 for null arguments or a database without a log
 * path (a memory-mapped or in-memory one without db_set_wal). */
QZ_API int db_wal_dump(const QZ_Database* db, FILE* out);

/* Replay callbacks for wal_replay_rich; `ctx` is the database. Insert: -1 for null arguments,
 * another dimension or an index that needs training and is not trained, else
 * db_add_vector_with_rich_metadata. Delete: db_delete_vector_by_index. Update: db_update_vector,
 * then, when the record carries pairs, db_update_vector_metadata; 0 only when all succeeded.
 * Unlike those calls, insert and update take a NaN or infinite component as logged: a log
 * written before such vectors were refused may hold them. */
QZ_API int db_wal_apply_rich(void* ctx, const float* data, size_t dimension, const char** keys,
                             const char** values, size_t count);
QZ_API int db_wal_apply_delete(void* ctx, size_t index);
QZ_API int db_wal_apply_update(void* ctx, size_t index, const float* data, size_t dimension,
                               const char** keys, const char** values, size_t count);

/* Maps the whole file read-only and private; null for a null path (errno EINVAL), an open, size
 * or map failure (the system's errno), or an empty file (ENODATA). Release with mmap_close. */
QZ_API QZ_MMap* mmap_open_readonly(const char* path);
/* Unmaps, closes the descriptor and releases the record; null ignored. */
QZ_API void mmap_close(QZ_MMap* map);
/* The mapped bytes (null for null) and their number (0 for null). */
QZ_API const void* mmap_data(const QZ_MMap* map);
QZ_API size_t mmap_size(const QZ_MMap* map);

/* For QZ_INDEX_TYPE_PQ (any other type: exactly db_open): an empty database whose PQ index is
 * created with `config` (null: m 8, nbits 8, train_iters 15); it must be trained (db_pq_train)
 * before it takes inserts. With a path: as "The configuration variants with a path" above says
 * (the file keeps m, nbits and train_iters). Null for dimension 0, an invalid configuration (m
 * must divide the dimension), or any failure of db_open with a path. */
QZ_API QZ_Database* db_open_with_pq_config(const char* filepath, size_t dimension,
                                           QZ_IndexType index_type, const QZ_PQConfig* config);
/* For QZ_INDEX_TYPE_LSH (any other type: exactly db_open): an empty database whose row store is
 * created first and whose LSH index is built over it with `config` as given (its zero fields
 * take the index's defaults; null: the database's {8 tables, 16 projections, seed 42, width
 * 4.0}). With a path, as db_open_with_pq_config (the file keeps the whole record). */
QZ_API QZ_Database* db_open_with_lsh_config(const char* filepath, size_t dimension,
                                            QZ_IndexType index_type, const QZ_LSHConfig* config);
/* For QZ_INDEX_TYPE_IVFPQ (any other type: exactly db_open): an empty database whose IVF-PQ
 * index is created with `config` (null: nlist 64, m 8, nbits 8, nprobe 4, train_iters 15, every
 * other field 0, so the index's own defaults); it must be trained (db_ivfpq_train) before it
 * takes inserts. With a path: as "The configuration variants with a path" above says (the file
 * keeps every field but use_scalar_quant and scalar_quant_config: a reopened database re-ranks
 * without the scalar-quantized copy). Its searches filter by key/value after the index answers.
 * Null for dimension 0, a configuration the index refuses (m must divide the dimension), or any
 * failure of db_open with a path. */
QZ_API QZ_Database* db_open_with_ivfpq_config(const char* filepath, size_t dimension,
                                              QZ_IndexType index_type,
                                              const QZ_IVFPQConfig* config);

/* ---- Inserts, updates and deletes (0 or -1 unless stated) --------------------------------- */

/* Inserts one vector of the database's dimension (copied). Refused, with nothing stored or
 * logged, for null arguments, another dimension, a component that is NaN or infinite, a
 * database without a dense index or whose index is not trained or has no ids left, or a
 * resource limit. */
QZ_API int db_add_vector(QZ_Database* db, const float* data, size_t dimension);
/* As db_add_vector with one metadata pair (both required), indexed in the metadata index. */
QZ_API int db_add_vector_with_metadata(QZ_Database* db, const float* data, size_t dimension,
                                       const char* metadata_key, const char* metadata_value);
/* As db_add_vector with `metadata_count` pairs (the arrays may be null only for count 0). Pairs
 * are applied in array order, pairs with a null key or value skipped, a repeated key replacing
 * the earlier value; the resulting list reads in reverse order of first appearance. */
QZ_API int db_add_vector_with_rich_metadata(QZ_Database* db, const float* data, size_t dimension,
                                            const char** metadata_keys,
                                            const char** metadata_values, size_t metadata_count);
/* `count` rows of `dimension` floats, inserted in order; -1 at the first failure (a row with a
 * non-finite component among them), keeping the vectors inserted before it. Into an HNSW index
 * (without cosine scaling or a memory limit) the rows are linked in batches over up to
 * QZ_THREADS threads, all joined before the call returns: the graph may differ from the one
 * single inserts build, but not with the thread count. A batch whose linking fails (out of
 * memory) leaves its rows counted and flagged deleted, as a refused single insert leaves its
 * row. */
QZ_API int db_add_vectors(QZ_Database* db, const float* data, size_t count, size_t dimension);
/* As db_add_vectors, vector i with keys[i] and values[i] (both arrays and entries required). */
QZ_API int db_add_vectors_with_metadata(QZ_Database* db, const float* data, const char** keys,
                                        const char** values, size_t count, size_t dimension);
/* vector_index below the count: db_update_vector; equal to it: db_add_vector; else -1. The count
 * is database_count's, so after a compaction or a reopen that renumbered or recounted (see
 * Numbering at the top) the numbers addressed are the new ones. */
QZ_API int db_upsert(QZ_Database* db, size_t vector_index, const float* data, size_t dimension);
/* Below the count: db_update_vector, then (when it succeeded, both arrays are given and the count
 * is above 0) db_update_vector_metadata; equal to it: db_add_vector_with_rich_metadata. */
QZ_API int db_upsert_with_metadata(QZ_Database* db, size_t vector_index, const float* data,
                                   size_t dimension, const char** metadata_keys,
                                   const char** metadata_values, size_t metadata_count);
/* Inserts into a sparse database (a pair when both key and value are given); a NaN or infinite
 * value is refused. No log record. */
QZ_API int db_add_sparse_vector(QZ_Database* db, const uint32_t* indices, const float* values,
                                size_t nnz, size_t dimension, const char* metadata_key,
                                const char* metadata_value);

/* Trains the database's index with `count` rows; -1 for null arguments, count 0, another
 * dimension, a database of another type or without an index, or a failed training. Takes the
 * write lock. Training is not logged, so a database with a file writes the file right after
 * training (as db_save does, emptying the log): -1 when that write fails, the index in memory
 * staying trained. */
QZ_API int db_ivfpq_train(QZ_Database* db, const float* data, size_t count, size_t dimension);
QZ_API int db_ivfflat_train(QZ_Database* db, const float* data, size_t count, size_t dimension);
QZ_API int db_ivfsq8_train(QZ_Database* db, const float* data, size_t count, size_t dimension);
QZ_API int db_ivfturboquant_train(QZ_Database* db, const float* data, size_t count,
                                  size_t dimension);
QZ_API int db_pq_train(QZ_Database* db, const float* data, size_t count, size_t dimension);

/* Deletes vector `vector_index` (its number stays taken; the count is unchanged) and removes it
 * from the metadata index. A KD-tree database refuses a row that is missing or already deleted;
 * a flat database answers 0 again for a deleted row (and logs it again). With a log, -1 also when
 * the record cannot be appended or synced; the delete stays done. */
QZ_API int db_delete_vector_by_index(QZ_Database* db, size_t vector_index);
/* db_delete_vector_by_index for each number in order; the number that returned 0, or -1 for a
 * null database or array or count 0. */
QZ_API int db_delete_vectors(QZ_Database* db, const size_t* indices, size_t count);
/* Overwrites a live vector's floats (stored as given, also in cosine-normalised mode; metadata
 * stays). -1 for a missing or deleted vector, another dimension or a NaN or infinite component
 * (nothing changed or logged); with a log, -1 also when the record cannot be appended or synced
 * (the update stays done). */
QZ_API int db_update_vector(QZ_Database* db, size_t vector_index, const float* new_data,
                            size_t dimension);
/* Replaces a live row's metadata with the pairs (applied as db_add_vector_with_rich_metadata
 * does) and re-indexes it. Only databases with a row store; -1 otherwise, for a number not below
 * the count, a missing or deleted row, or count > 0 with a null array. */
QZ_API int db_update_vector_metadata(QZ_Database* db, size_t vector_index,
                                     const char** metadata_keys, const char** metadata_values,
                                     size_t metadata_count);

/* ---- Searches (number of hits, or -1) ------------------------------------------------------ */

/* Distances are the index's. Under QZ_DISTANCE_EUCLIDEAN flat, KD-tree, LSH, PQ, IVF-Flat,
 * IVF-SQ8 and IVF-TurboQuant databases answer the Euclidean distance, while an HNSW database
 * answers its square (under QZ_DISTANCE_HAMMING too; its range search compares that square with
 * the radius), and so does an IVF-PQ database unless it re-ranks with its scalar-quantized copy
 * (index/ivfpq.h). An IVF-TurboQuant database answers -1 to its k-nearest searches (plain,
 * batch, with per-query overrides, filtered by a pair or an expression) under
 * QZ_DISTANCE_MANHATTAN and QZ_DISTANCE_HAMMING, which its estimator cannot score, wherever the
 * descriptions below say min(k, ...) hits (a filter that the plan finds no live row passing
 * still answers 0, without reaching the index); its range searches score exactly under every
 * distance. */

/* The k nearest vectors in ascending distance. Clears the k slots first. A KD-tree database is
 * searched exhaustively when exact search is forced or it holds at most the exact-search
 * threshold (1000) vectors. -1 for null arguments, k 0, or a sparse database; -1 also, before
 * the slots are cleared or the query counted, for a query holding a NaN or an infinity, as in
 * every search below. */
QZ_API int db_search(const QZ_Database* db, const float* query_data, size_t k,
                     QZ_SearchResult* results, QZ_DistanceType distance_type);
/* qcount queries (qcount x dimension floats); query i fills slots i*k to i*k+k-1, which are not
 * cleared (pass a zeroed array), with exactly the hits db_search gives it (scores bit for bit).
 * Returns qcount*k whatever the hits; -1 at the first failing query (earlier slots stay filled,
 * later ones as passed, errno as the failing search left it), or before any query runs when one
 * holds a non-finite component. The queries are spread over up to QZ_THREADS threads (the
 * environment variable, read on every call; the machine's cores when unset, 1 keeps the call on
 * its thread), all joined before it returns and all under the one read lock the call takes; a
 * batch of fewer than 16 queries (128 on flat and KD-tree databases) stays on the
 * calling thread. Flat databases, and KD-tree databases when searched exhaustively, score a
 * block of rows against many queries at once; under the Euclidean, cosine and dot-product
 * distances, on a CPU with AMX matrix tiles, a proven bound from the tiles' dot products first
 * sets aside the pairs that cannot enter a query's k nearest, and only the others are scored.
 * The other types answer query by query; a batch of 32 queries or more over 4096 rows or more
 * is taken in an order that puts similar queries together (near the same one of a few rows),
 * which changes only the time. Hits made on a worker thread are released as any
 * (qz_search_results_free, on any thread). */
QZ_API int db_search_batch(const QZ_Database* db, const float* queries, size_t qcount, size_t k,
                           QZ_SearchResult* results, QZ_DistanceType distance_type);
/* As db_search over only the live vectors holding the pair (filter active when both are given):
 * min(k, matching live vectors) hits, nearest first, every hit holding the pair. The pair's rows
 * come from the database's metadata index (one pair of a row's list equals both, byte for byte).
 * Flat and KD-tree databases give exactly the k nearest matching rows, with the distances and
 * tie rule of their unfiltered search (the KD-tree's exhaustive switch included); PQ scores every
 * entry. The plan of the others: when at most sqrt(36 max(k, 16) count) rows match, HNSW, LSH and
 * IVF-PQ score only the matching rows, exactly, and the IVF types probe every list; HNSW also
 * does so when at most sqrt(14.4 max(efSearch, k) count) match (the same bound at efSearch 40,
 * wider as its walk widens); otherwise
 * HNSW walks the graph admitting only matching nodes to its result set (ACORN's wider set only
 * below a tenth of the rows), IVF-Flat, IVF-SQ8, IVF-TurboQuant and IVF-PQ start from their
 * probe count times about sqrt(count / matches) and double it until k match or the lists run
 * out, and LSH filters its candidates; whenever fewer than min(k, matches) come back, the
 * matching rows are scored exactly. */
QZ_API int db_search_filtered(const QZ_Database* db, const float* query_data, size_t k,
                              QZ_SearchResult* results, QZ_DistanceType distance_type,
                              const char* filter_key, const char* filter_value);
/* As db_search_filtered with a filter expression (search/filter.h) in place of the pair: min(k,
 * live vectors the expression accepts) hits, nearest first. The expression is parsed once per
 * search; on databases with a row store (flat, KD-tree, HNSW, LSH) it is evaluated on the rows
 * the search reaches, its share of the rows estimated from a sample of 256 rows (on every row
 * when the estimate says few match, which then plans as a pair does). When it requires a string
 * equality (key == 'value' as the whole expression or an operand of its top AND chain; the
 * rarest such pair), it is evaluated only on the rows holding that pair: the pair's count from
 * the metadata index bounds the estimate, and when it is few only those rows are read; when
 * they are more, HNSW scores those rows exactly, evaluating the expression only on rows that
 * would be among the k nearest, whenever their count is at most sqrt(14.4 max(efSearch, k)
 * count) (the bound under which it scans a pair's matching rows). On the
 * other types it is evaluated once on every entry's metadata. Clears the k slots first, right
 * after the argument checks, so that every answer below leaves them cleared: -1 for an
 * expression that does not parse (no query counted) or a sparse database, 0 for a database
 * without an index. */
QZ_API int db_search_with_filter_expr(const QZ_Database* db, const float* query_data, size_t k,
                                      QZ_SearchResult* results, QZ_DistanceType distance_type,
                                      const char* filter_expr);
/* k nearest of a sparse database; -1 for any other database or a NaN or infinite value. */
QZ_API int db_search_sparse(const QZ_Database* db, const uint32_t* indices, const float* values,
                            size_t nnz, size_t k, QZ_SearchResult* results,
                            QZ_DistanceType distance_type);
/* Vectors within `radius` (distance <= radius), at most max_results, in the index's order (walk
 * or row order, not sorted). Clears the slots first. -1 for a negative radius or max_results 0. */
QZ_API int db_range_search(const QZ_Database* db, const float* query_data, float radius,
                           QZ_SearchResult* results, size_t max_results,
                           QZ_DistanceType distance_type);
/* db_range_search over the vectors holding the pair: on flat and KD-tree databases every
 * matching vector within the radius (up to max_results); on HNSW at least the matching vectors
 * the unfiltered range search finds. */
QZ_API int db_range_search_filtered(const QZ_Database* db, const float* query_data, float radius,
                                    QZ_SearchResult* results, size_t max_results,
                                    QZ_DistanceType distance_type, const char* filter_key,
                                    const char* filter_value);
/* IVF-PQ search with probe and re-rank overrides (0 keeps the index's); any other database:
 * db_search. */
QZ_API int db_search_ivfpq_opts(const QZ_Database* db, const float* query_data, size_t k,
                                QZ_SearchResult* results, QZ_DistanceType distance_type,
                                size_t nprobe_override, size_t rerank_top);
/* db_search with per-query overrides; null params: db_search. */
QZ_API int db_search_with_params(const QZ_Database* db, const float* query_data, size_t k,
                                 QZ_SearchResult* results, QZ_DistanceType distance_type,
                                 const QZ_SearchParams* params);
/* Live rows in row order: skips `offset` live rows, then fills up to `limit` records. Number
 * filled (0 for a database without a row store); -1 for null arguments or limit 0. */
QZ_API int db_scroll(const QZ_Database* db, size_t offset, size_t limit, QZ_ScrollResult* results);

/* KD-tree databases holding at most `threshold` vectors are searched exhaustively (0: never by
 * that rule); 1000 after open. No lock; nothing for null. */
QZ_API void db_set_exact_search_threshold(QZ_Database* db, size_t threshold);
/* Non-zero forces exhaustive search of KD-tree databases. No lock; nothing for null. */
QZ_API void db_set_force_exact_search(QZ_Database* db, int enabled);

/* ---- Compaction --------------------------------------------------------------------------- */

/* Compacts a database with a row store once its deleted rows reach the deleted-ratio threshold
 * (0.1 after open): the live rows keep their order and are renumbered 0..L-1, the count becomes
 * L, the index and the metadata index are rebuilt over them. Row numbers held from before are
 * void afterwards. A database with a file and a log then gets a snapshot: the file is rewritten
 * atomically (as db_save does) and the log emptied, whenever the rows were renumbered or the log
 * has reached the log threshold (10485760 bytes after open). Everything is built before anything
 * is replaced, so a failure (memory, the snapshot) leaves the database, its file and its log as
 * they were. Holds the writer gate throughout (writes wait), builds under the read lock (searches
 * go on, seeing the rows as they were) and takes the write lock only to swap in what it built;
 * the old index and rows are freed after it. 0 when everything due was done (also when nothing
 * was due); -1 for a null database, a rebuild or snapshot that was due and failed, or a snapshot
 * written whole but not renamed into place (the next open rolls it forward). */
QZ_API int db_compact(QZ_Database* db);
/* Starts a thread that compacts every interval (300 s after open) until stopped; 0 also when it
 * is already running; -1 for null or when the thread cannot be started. */
QZ_API int db_start_background_compaction(QZ_Database* db);
/* Stops the thread and waits for it (and for a compaction it is running); null ignored. */
QZ_API void db_stop_background_compaction(QZ_Database* db);
/* Sets the interval in seconds and wakes the thread, which compacts at once and then waits the
 * new interval (0: compacts back to back; very large values wait about 31 years). */
QZ_API void db_set_compaction_interval(QZ_Database* db, size_t interval_sec);
/* The log size from which compaction writes a snapshot. No lock; nothing for null. */
QZ_API void db_set_wal_compaction_threshold(QZ_Database* db, size_t threshold_bytes);
/* The deleted ratio from which compaction drops rows, clamped to 0..1 (NaN gives 0). */
QZ_API void db_set_deleted_ratio_threshold(QZ_Database* db, double ratio);

/* ---- JSON lines ----------------------------------------------------------------------------- */

/* Writes one compact JSON object per live row of the row store, in row order, each followed by a
 * newline: {"index": row number, "vector": [floats widened to doubles, written so that reading
 * them back gives the same floats], "metadata": {key: value, ... in list order}} ("metadata"
 * only for rows with pairs). A database without a row store writes an empty file. Takes the read
 * lock behind the writer gate. The number of lines, or -1 for null arguments, a file that cannot
 * be created, a write error, or out of memory (errno ENOMEM); after a -1 the file is incomplete. */
QZ_API int db_export_json(const QZ_Database* db, const char* filepath);
/* Inserts the vector of every line that holds an object whose "vector" is an array of exactly
 * dimension numbers, with the members of a non-empty "metadata" object as pairs (a value that is
 * no string becomes ""); other members are ignored. Lines of at most one byte, lines that do not
 * parse (a zero byte within the line, or a string or key holding U+0000, counts as such) or do
 * not fit, and inserts the database refuses are skipped (among them a vector with a number that
 * is no finite float, such as 1e39). Each insert is an ordinary one (logged, limited, numbered in
 * file order). The number inserted, or -1 for null arguments or a file that cannot be opened; -1
 * with errno ENOMEM when memory runs out (no line is skipped for that: the lines before stay
 * inserted, the rest are not read). */
QZ_API int db_import_json(QZ_Database* db, const char* filepath);

/* ---- Bulk operations by filter expression (search/filter.h) ------------------------------- */

/* All work on the live rows of the row store; -1 for a null database or expression, an
 * expression that does not parse, or a database without a row store. The changing ones hold the
 * write lock from the scan to their last change and change each row through the per-row
 * operation (indexed and logged as a single change), returning how many rows it changed; -1
 * also when the log could not be synced. */
/* The number of live rows the expression accepts. */
QZ_API int db_count_by_filter(const QZ_Database* db, const char* filter_expr);
/* Writes the lowest min(matches, max_count) matching row numbers, ascending; -1 also for a null
 * array or max_count 0. */
QZ_API int db_find_by_filter(const QZ_Database* db, const char* filter_expr, size_t* out_indices,
                             size_t max_count);
/* Deletes every match, from the highest row number down. */
QZ_API int db_delete_by_filter(QZ_Database* db, const char* filter_expr);
/* Gives every match the same new vector (lowest row first); another dimension changes nothing
 * and gives 0; -1 also for null data, dimension 0 or a NaN or infinite component (nothing
 * changed). */
QZ_API int db_update_by_filter(QZ_Database* db, const char* filter_expr, const float* new_data,
                               size_t dimension);
/* Gives every match the same pairs (as db_update_vector_metadata does), lowest row first; -1 also
 * for metadata_count > 0 with a null array. */
QZ_API int db_update_metadata_by_filter(QZ_Database* db, const char* filter_expr,
                                        const char** metadata_keys, const char** metadata_values,
                                        size_t metadata_count);

/* ---- Limits, statistics and health --------------------------------------------------------- */

/* Copies the limits and refreshes the memory estimate; 0, or -1 for null arguments. */
QZ_API int db_set_resource_limits(QZ_Database* db, const QZ_ResourceLimits* limits);
/* Copies the limits out; nothing for null arguments. */
QZ_API void db_get_resource_limits(const QZ_Database* db, QZ_ResourceLimits* limits);
/* The memory estimate in bytes: with a row store of dimension D, R rows and capacity C,
 * (D*4 + 76)*R + C*12 + 712, else 664; plus count*40 (KD-tree) or count*16 (HNSW); plus what the
 * types that keep their own copies store per entry held (deleted ones too, until a compaction):
 * IVF-Flat D*4 + 57 (floats, id, flag, metadata pointer, locator entry), IVF-SQ8 D*5 + 57 (codes
 * too), IVF-TurboQuant D*4 + 57 + its code bytes, IVF-PQ D*4 + m + 65 (floats, codes, two
 * re-ranking floats, the rest as IVF-Flat) plus the bytes of a scalar-quantized copy when it
 * keeps one, PQ D*4 + m + 17; for LSH 4 per row and table plus 72 per bucket; plus count*100
 * with a metadata index; plus the attached log's size. For those types the detailed
 * statistics' index_bytes is that per-entry part. 0 for null. */
QZ_API size_t db_get_memory_usage(const QZ_Database* db);
/* Inserts in flight; 0 for null. */
QZ_API size_t db_get_concurrent_operations(const QZ_Database* db);
/* Enters a latency sample (insert histogram when is_insert is non-zero, else search) and updates
 * the insert or query rate. Nothing for null. */
QZ_API void db_record_latency(QZ_Database* db, uint64_t latency_us, int is_insert);
/* Enters a recall sample in [0, 1]; others and null are ignored. */
QZ_API void db_record_recall(QZ_Database* db, double recall);
/* Fills *out (histogram arrays are copies owned by the caller); 0, or -1 for null arguments. */
QZ_API int db_get_detailed_stats(const QZ_Database* db, QZ_DetailedStats* out);
/* Releases the histogram copies and nulls their pointers; null ignored; a second call is a no-op.
 */
QZ_API void db_free_detailed_stats(QZ_DetailedStats* stats);
/* 0 healthy; -1 when over 20% of the rows are deleted or a limit (memory, vectors) is exceeded;
 * -2 when over 50% are deleted and no limit is exceeded; -2 for null. */
QZ_API int db_health_check(const QZ_Database* db);
/* The number of vectors inserted (deletes do not lower it; a compaction, and the reopen of some
 * index types, set it to the live vectors: see Numbering at the top); 0 for null. */
QZ_API size_t database_count(const QZ_Database* db);
/* The dimension; 0 for null. */
QZ_API size_t database_dimension(const QZ_Database* db);
/* Row `index`'s floats inside the row store (deleted rows too), valid until the next change of
 * the database; null for null, a database without a row store, or an index not below the count
 * or the store's rows. */
QZ_API const float* database_get_vector(const QZ_Database* db, size_t index);

QZ_EXTERN_C_END

#endif
