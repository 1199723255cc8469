/* Point ids: a map from string ids (UUIDs, say) to internal numbers (size_t) and from each
 * number back to the id set to it last, a small file for the mapping, and random version-4 UUID
 * strings. The map touches no database; the host keeps the two in step.
 *
 * Table: open addressing over a power-of-two number of slots, the 64-bit FNV-1a hash of the id's
 * bytes, linear probing ((hash + i) masked by the slot count) and a load limit of 0.7: a set
 * doubles the table first whenever (count + 1) / slots would exceed 0.7, also when the id is
 * already present. A removal re-places the rest of its probe run. Listings and the file follow
 * slot order, which these rules fix.
 *
 * Reverse look-ups: each number answers the id set to it last, or null after that id is removed
 * or set to another number. A number whose slot in the reverse array could never be allocated
 * (2^60 and above) is kept in the forward direction only: the set still answers 0 and the
 * reverse look-up answers null.
 *
 * File, little-endian, no magic: u64 count, then per id in slot order a u64 length, the id's
 * bytes (no terminator) and a u64 internal number.
 *
 * Threads: one read-write lock per map; set and remove write, everything else reads. Nothing
 * prints. */
#ifndef QZ_STORAGE_POINT_ID_H
#define QZ_STORAGE_POINT_ID_H

#include <stddef.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

typedef struct QZ_PointIDMap QZ_PointIDMap;

/* Called once per id by point_id_iterate; a non-zero answer stops the walk. */
typedef int (*QZ_PointIDCallback)(const char* string_id, size_t internal_index, void* context);

/* A new empty map whose slot count is the next power of two at or above `initial_capacity`
 * (0 means 64). Null when that count cannot be held or memory runs out. Release with
 * point_id_destroy. */
QZ_API QZ_PointIDMap* point_id_create(size_t initial_capacity);
/* Frees every id, the table and the reverse array; null is accepted. */
QZ_API void point_id_destroy(QZ_PointIDMap* map);

/* Maps the NUL-terminated `string_id` (copied) to `internal_index`, replacing an earlier number
 * of the same id, and makes the number answer this id in reverse. 0, or -1 for a null argument
 * or out of memory (the map is then as before). */
QZ_API int point_id_set(QZ_PointIDMap* map, const char* string_id, size_t internal_index);
/* Stores the id's number through `out_index`: 0, or -1 for a null argument or an absent id. */
QZ_API int point_id_get(const QZ_PointIDMap* map, const char* string_id, size_t* out_index);
/* Removes the id: 0, or -1 for a null argument or an absent id. */
QZ_API int point_id_remove(QZ_PointIDMap* map, const char* string_id);
/* 1 when the id is present, 0 when not, -1 for a null argument. */
QZ_API int point_id_has(const QZ_PointIDMap* map, const char* string_id);
/* The id that `internal_index` answers, borrowed from the map and valid until that id is removed
 * or the map destroyed; null when none or for a null map. */
QZ_API const char* point_id_reverse_lookup(const QZ_PointIDMap* map, size_t internal_index);
/* The number of ids; 0 for null. */
QZ_API size_t point_id_count(const QZ_PointIDMap* map);
/* Calls `callback` for every id in slot order under the map's read lock (the callback must not
 * change this map). 0 after the last id, the callback's first non-zero answer, or -1 for a null
 * map or callback. */
QZ_API int point_id_iterate(const QZ_PointIDMap* map, QZ_PointIDCallback callback, void* context);

/* Writes the map to `path`, replacing the file only when complete (a temporary "<path>.tmp" is
 * written, synced and renamed over it). 0, or -1 for a null argument or a failed open, write,
 * sync or rename; the old file is then as it was. */
QZ_API int point_id_save(const QZ_PointIDMap* map, const char* path);
/* A new map read from `path` (release with point_id_destroy), its slot count the next power of
 * two at or above count / 0.7 + 1; each entry is set in file order, so a later duplicate id wins.
 * Bytes after the last entry are ignored. Null for a null path, a file that cannot be opened, a
 * count that the file's remaining bytes cannot hold (16 bytes at least per entry), a length
 * above 100 MiB or beyond the remaining bytes, an id holding a NUL byte, a file ending early, or
 * out of memory. */
QZ_API QZ_PointIDMap* point_id_load(const char* path);

/* Writes a random version-4 UUID: 36 lowercase characters in 8-4-4-4-12 groups and a
 * terminator; the third group starts with "4", the fourth with one of "89ab". The 16 bytes come
 * from "/dev/urandom", or, when it cannot be read, from a generator seeded by the buffer's
 * address and the real-time clock (not fit for secrets then). 0, or -1 for a null buffer or a
 * size below 37. */
QZ_API int point_id_generate_uuid(char* buffer, size_t buffer_size);

QZ_EXTERN_C_END

#endif
