/* The JSON-path index: a secondary index over JSON documents that a host keeps beside its
 * vectors. The host declares up to 64 paths, each with a value kind; inserting a document under a
 * vector number indexes the value found at every declared path, and lookups return the vector
 * numbers whose value equals a string or lies in an integer or float range. The index stores
 * vector numbers only and never reaches a database.
 *
 * Paths: "$" is the whole document and a leading "$." is dropped; the rest is split at '.', empty
 * pieces skipped ("a..b" is "a.b"). A piece names a member of an object, or is a whole
 * non-negative decimal index into an array ("items.0.name"); "key[1][2]" looks the key up and then
 * indexes arrays. A missing member, an index past the end, a malformed bracket or a value of
 * another kind finds nothing. Path texts are cut to 255 characters and matched exactly.
 *
 * Order: per path, values ascending (strings byte-wise), and among equal values the latest insert
 * first; boolean entries hold every false entry before every true one, each in insertion order.
 * A vector number may occur several times in a path (once per insert of a document for it).
 *
 * One read-write lock per index: declaring and removing paths, inserts and removals write;
 * lookups, counts and saves read, so lookups run in parallel. Nothing prints. */
#ifndef QZ_FEATURES_JSON_INDEX_H
#define QZ_FEATURES_JSON_INDEX_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

typedef enum QZ_JSONPathType {
  QZ_JP_STRING = 0,
  QZ_JP_INT = 1,
  QZ_JP_FLOAT = 2,
  QZ_JP_BOOL = 3
} QZ_JSONPathType;

/* A path to declare: `path` is borrowed for the call and copied. */
typedef struct QZ_JSONPathConfig {
  const char* path;
  QZ_JSONPathType type;
} QZ_JSONPathConfig;

typedef struct QZ_JSONPathIndex QZ_JSONPathIndex;

/* A new empty index, or null out of memory. Release with json_index_destroy. */
QZ_API QZ_JSONPathIndex* json_index_create(void);

/* Releases the index and every entry; null is ignored. */
QZ_API void json_index_destroy(QZ_JSONPathIndex* index);

/* Declares a path, empty: documents inserted before it are not indexed under it. A type outside
 * the four kinds is accepted and kept, but such a path never holds entries. 0; -1 for a null
 * index, config or path text, when 64 paths are declared, when a path with the same (cut) text
 * exists, or out of memory. */
QZ_API int json_index_add_path(QZ_JSONPathIndex* index, const QZ_JSONPathConfig* config);

/* Removes the path and its entries; later paths move down one place. 0; -1 for a null argument or
 * when no path has this text. */
QZ_API int json_index_remove_path(QZ_JSONPathIndex* index, const char* path);

/* Parses `json_document` (NUL-terminated) and, for each declared path, indexes the value found
 * there when it has the path's kind: a JSON string for a string path; a number for an integer
 * path (its fraction dropped; numbers outside [-2^63, 2^63) are skipped) or a float path; true or
 * false for a boolean path. Anything else is skipped silently. 0; -1 for a null argument or a
 * document that does not parse, or that holds a string or key with U+0000 (\u0000), which as a
 * C string would be indexed or matched as the text before it. */
QZ_API int json_index_insert(QZ_JSONPathIndex* index, size_t vector_index,
                             const char* json_document);

/* Removes every entry of `vector_index` from every path, the order of the rest kept. 0 (also when
 * there was none); -1 for a null index. */
QZ_API int json_index_remove(QZ_JSONPathIndex* index, size_t vector_index);

/* Writes into `results` (room for `max_count`) the vector numbers of the entries of string path
 * `path` equal to `value` byte for byte, newest first, at most max_count. Returns the number
 * written; -1 for a null argument, max_count 0, an unknown path or a path of another kind. */
QZ_API int json_index_lookup_string(QZ_JSONPathIndex* index, const char* path, const char* value,
                                    size_t* results, size_t max_count);

/* As json_index_lookup_string for an integer path: the entries with min_val <= value <= max_val,
 * in ascending value order (0 when min_val > max_val). */
QZ_API int json_index_lookup_int_range(QZ_JSONPathIndex* index, const char* path, int64_t min_val,
                                       int64_t max_val, size_t* results, size_t max_count);

/* The same for a float path, both bounds included; a NaN bound matches nothing. */
QZ_API int json_index_lookup_float_range(QZ_JSONPathIndex* index, const char* path, double min_val,
                                         double max_val, size_t* results, size_t max_count);

/* The number of entries of the path (booleans included); 0 for a null argument or an unknown
 * path. */
QZ_API size_t json_index_count(QZ_JSONPathIndex* index, const char* path);

/* Writes the index to `path`: "QZ_JPI", u32 version 1, u32 path count, then per path a u32 text
 * length, the text, u32 type, u64 entry count and the entries in index order (string: u32 length,
 * bytes, u64 vector number; integer: i64, u64; float: f64, u64; boolean: one byte, u64), all
 * little-endian. The file is written as "<path>.tmp" and renamed over `path` when complete.
 * 0; -1 for a null argument or a failed write, which leaves an existing file as it was. */
QZ_API int json_index_save(QZ_JSONPathIndex* index, const char* path);

/* A new index from a file written by json_index_save, or null for a missing or damaged file:
 * another magic or version, more than 64 paths, a path text of 256 bytes or more, a repeated path
 * text, entries for a path of unknown type, entries out of index order, a NUL byte inside a
 * text, or a short file. */
QZ_API QZ_JSONPathIndex* json_index_load(const char* path);

QZ_EXTERN_C_END

#endif
