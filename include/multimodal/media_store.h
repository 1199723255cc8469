/* The media store: the raw content that belongs to a vector (an image, audio, a document, any
 * blob) kept beside the vectors, addressed by its SHA-256. Each distinct content is one file
 * "<storage_dir>/<64 lowercase hex digits>.blob" holding exactly its bytes; with deduplication on
 * it is written once and shared by every entry that stores it. An in-memory table maps a vector
 * index (any number the caller chooses; the store reaches no database) to the entry describing
 * its content, at most one entry per index. The table is saved to and loaded from an index file
 * ("QZMED", version 1, little-endian, no checksum).
 *
 * Blob files outlive the store: destroying it removes none, and media_delete removes a blob only
 * when no entry names it any more. A blob is written to a temporary name in the storage
 * directory, synced and renamed into place, so no partial blob ever carries a content's name.
 * Blobs and the index file are read without following a symbolic link under their name: such a
 * link reads as a missing file.
 *
 * Concurrency: one read-write lock per store. Storing, deleting and destroying take it for
 * writing; lookups, counts, info, paths and saving for reading. Hashing and the file reads of
 * media_store_file and media_retrieve run outside it, so a blob deleted between the lookup and the
 * read gives -1. Nothing prints. */
#ifndef QZ_MULTIMODAL_MEDIA_STORE_H
#define QZ_MULTIMODAL_MEDIA_STORE_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

/* The kind of content, stored as a 32-bit value. The store records it and never interprets it;
 * a value outside 0..4 is refused. */
typedef enum QZ_MediaType {
  QZ_MEDIA_IMAGE = 0,
  QZ_MEDIA_AUDIO = 1,
  QZ_MEDIA_VIDEO = 2,
  QZ_MEDIA_DOCUMENT = 3,
  QZ_MEDIA_BLOB = 4
} QZ_MediaType;

/* Caller-owned. Defaults (media_config_init): no directory, 100, 1, 0. */
typedef struct QZ_MediaConfig {
  const char* storage_dir; /* the blob directory; copied by media_create */
  size_t max_blob_size_mb; /* the largest blob, in MiB (2^20 bytes); 0 refuses every blob */
  int deduplicate;         /* non-zero: an existing blob holding exactly the content is not
                              rewritten (anything else under its name is replaced) */
  int compress_blobs;      /* kept with the configuration; blobs are always written as given */
} QZ_MediaConfig;

/* What the store knows of one vector's content. */
typedef struct QZ_MediaEntry {
  size_t vector_index;
  QZ_MediaType type;
  char* filename;      /* the file name the caller gave, or null */
  size_t file_size;    /* bytes of content */
  char hash[65];       /* the content's SHA-256 as 64 lowercase hex characters and a NUL */
  uint64_t created_at; /* wall-clock seconds since the Unix epoch when it was stored */
  char* mime_type;     /* or null */
} QZ_MediaEntry;

/* Opaque store handle. */
typedef struct QZ_MediaStore QZ_MediaStore;

/* Fills `config` with the defaults; null ignored. */
QZ_API void media_config_init(QZ_MediaConfig* config);

/* A new, empty store over config->storage_dir (the configuration and the path are copied). A
 * missing directory is created (one level, mode 0755). Null for a null config or storage_dir, a
 * path that exists but is no directory, a directory that cannot be created, or out of memory.
 * Release with media_destroy. */
QZ_API QZ_MediaStore* media_create(const QZ_MediaConfig* config);

/* Releases the store and its entries (no file is removed); null ignored. No other call may be
 * running on the store or start after this. */
QZ_API void media_destroy(QZ_MediaStore* store);

/* Stores `data_size` bytes (copied; `filename` and `mime_type` are copied too and may be null) as
 * the content of `vector_index`. Returns 0, or -1 for: a null store or data, a data_size of 0 or
 * above max_blob_size_mb MiB, a type outside QZ_MediaType, an index that already has an entry
 * (an entry is never replaced: delete it first), a blob path longer than 1023 characters, or a
 * failed write (no partial blob is left under the content's name). With deduplication on, an
 * existing blob file holding exactly these bytes (a regular file, not a link) is shared and not
 * rewritten; otherwise the blob is (re)written, replacing whatever lay under its name. */
QZ_API int media_store_blob(QZ_MediaStore* store, size_t vector_index, QZ_MediaType type,
                            const void* data, size_t data_size, const char* filename,
                            const char* mime_type);

/* Reads the file at `file_path` and stores it as media_store_blob does, with the part of the path
 * after its last '/' (the whole path when it has none) as the file name and no MIME type. The
 * file is checked first: -1 for null arguments, a path that is not a readable regular file, a
 * file of size 0 or above the size limit, or a short read, and for every failure of
 * media_store_blob. */
QZ_API int media_store_file(QZ_MediaStore* store, size_t vector_index, QZ_MediaType type,
                            const char* file_path);

/* The content of `vector_index`: 0 with *actual_size set to the length of the blob file as
 * opened, the bytes copied into `buffer` only when it is non-null and buffer_size is at least that
 * length (so a null or small buffer asks for the size and leaves the buffer alone). -1 for a null
 * store or actual_size, an unknown index, a blob file that cannot be opened (a symbolic link
 * under its name included), or a short read. */
QZ_API int media_retrieve(QZ_MediaStore* store, size_t vector_index, void* buffer,
                          size_t buffer_size, size_t* actual_size);

/* Writes the blob path of `vector_index` and its NUL into `path`. 0; -1 for null arguments, a
 * path_size of 0, an unknown index, or a path that does not fit (or is longer than 1023
 * characters). */
QZ_API int media_get_path(QZ_MediaStore* store, size_t vector_index, char* path, size_t path_size);

/* Copies the entry of `vector_index` into *entry; its `filename` and `mime_type` are new strings
 * (or null) that the caller releases with free(). 0; -1 for null arguments, an unknown index or
 * out of memory (then *entry is untouched). */
QZ_API int media_get_info(QZ_MediaStore* store, size_t vector_index, QZ_MediaEntry* entry);

/* Removes the entry of `vector_index`; when no other entry shares its content, the blob file is
 * removed too. 0; -1 for a null store or an unknown index. */
QZ_API int media_delete(QZ_MediaStore* store, size_t vector_index);

/* 1 when `vector_index` has an entry, 0 when not, -1 for a null store. */
QZ_API int media_exists(QZ_MediaStore* store, size_t vector_index);

/* The number of entries; 0 for a null store. */
QZ_API size_t media_count(QZ_MediaStore* store);

/* The sum of file_size over all entries, a shared blob counted once per entry (saturating at
 * SIZE_MAX); 0 for a null store. */
QZ_API size_t media_total_size(QZ_MediaStore* store);

/* Writes the index file at `path`: "QZMED", u32 version 1, u64 count, then per entry (bucket by
 * bucket, each chain from its head) u64 vector_index, u32 type, the 64 hash characters, u32
 * filename length and its bytes, u64 file_size, u32 MIME length and its bytes, u64 created_at; a
 * missing name or MIME type has length 0. The file is replaced atomically: 0, or -1 for null
 * arguments or any failed write, which leaves the old file as it was. */
QZ_API int media_save_index(QZ_MediaStore* store, const char* path);

/* A new store over `storage_dir` (created when missing, as media_create does) with the default
 * limit and flags (they are not part of the file) and the entries of the index file at
 * `index_path`; each chain comes back in reversed order, and a name or MIME type of length 0
 * comes back null. Blob files are not checked. Null for null arguments, a file that cannot be
 * read (or a symbolic link at `index_path`), a magic other than "QZMED", a version other than 1, a
 * cut file, a length or count beyond what the file holds, a hash that is not exactly 64 characters
 * of [0-9a-f], a type outside QZ_MediaType, a vector index that appears twice, or out of memory.
 * Release with media_destroy. */
QZ_API QZ_MediaStore* media_load_index(const char* index_path, const char* storage_dir);

QZ_EXTERN_C_END

#endif
