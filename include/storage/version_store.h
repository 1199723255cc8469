/* Version store: labelled copies of whole vector sets that the caller hands over, kept up to a
 * limit on live versions, with listings, per-version queries, a row-by-row comparison of two
 * versions and a stream of all live versions.
 *
 * Ids come from a counter that starts at 1 and are never reused, deletes and reloads
 * included: a counter past 2^64 - 1 (a loaded version may hold that id) is spent, saved as a
 * next_id of 0 and loaded from one as spent, and creates then give 0. Times are wall-clock
 * microseconds since the Unix epoch.
 *
 * Stream, at the caller's stream position, little-endian, packed, with no magic and no format
 * version: u64 number of live versions, u64 max_versions, u64 next_id, then per live version in
 * creation order u64 version_id, u64 timestamp_us, u64 count, u64 dimension, 128 label bytes
 * and count * dimension floats.
 *
 * Threads: the manager has no lock; the caller serialises every call on one manager. Nothing
 * prints. */
#ifndef QZ_STORAGE_VERSION_STORE_H
#define QZ_STORAGE_VERSION_STORE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

typedef struct QZ_VersionManager QZ_VersionManager;

/* Description of one live version, filled by version_list and version_get_info. */
typedef struct QZ_VersionInfo {
  uint64_t version_id;
  uint64_t timestamp_us;
  uint64_t vector_count;
  uint64_t dimension;
  char label[128];          /* zero-filled, at most 127 characters */
  uint64_t data_size_bytes; /* vector_count * dimension * 4 */
} QZ_VersionInfo;

/* An empty manager keeping at most `max_versions` live versions. Null when max_versions is 0 or
 * memory runs out. Release with version_manager_destroy. */
QZ_API QZ_VersionManager* version_manager_create(size_t max_versions);
/* Frees every version and the manager; null is ignored. */
QZ_API void version_manager_destroy(QZ_VersionManager* mgr);

/* Copies count * dimension floats from `data` into a new live version labelled with the first
 * 127 bytes of `label` (null: empty). The new id, or 0 for a null manager or data, a zero count
 * or dimension, a byte size that overflows, the live limit reached, ids spent, or out of
 * memory. */
QZ_API uint64_t version_create(QZ_VersionManager* mgr, const float* data, size_t count,
                               size_t dimension, const char* label);
/* Describes the live versions in creation order into `infos`, at most max_infos of them: the
 * number written, or -1 for a null manager or array or a max_infos of 0. */
QZ_API int version_list(const QZ_VersionManager* mgr, QZ_VersionInfo* infos, size_t max_infos);
/* The number of live versions, or -1 for a null manager. */
QZ_API int version_count(const QZ_VersionManager* mgr);
/* Fills `info` for the live version with that id: 0, or -1 for null arguments or no such
 * version. */
QZ_API int version_get_info(const QZ_VersionManager* mgr, uint64_t version_id,
                            QZ_VersionInfo* info);
/* A new copy of the version's count * dimension floats, which the caller releases with free(),
 * with the count and dimension stored through the out pointers that are non-null. Null for a
 * null manager, no live version with that id, or out of memory. */
QZ_API float* version_get_data(const QZ_VersionManager* mgr, uint64_t version_id, size_t* count_out,
                               size_t* dimension_out);
/* Deletes the live version with that id (its slot and id are not reused): 0, or -1 for a null
 * manager or no such version. */
QZ_API int version_delete(QZ_VersionManager* mgr, uint64_t version_id);

/* Compares version v1 with version v2 (both live, of the same dimension; all pointers given):
 * *added = rows v2 has beyond v1's count, *removed = rows v1 has beyond v2's count, *modified =
 * rows among the first min(count1, count2) that differ in at least one component, compared as
 * floats (-0 equals +0; a NaN differs from everything, itself included). Returns the sum of the
 * three, saturated at INT_MAX, or -1 (out values untouched) when a condition fails. */
QZ_API int version_compare(const QZ_VersionManager* mgr, uint64_t v1, uint64_t v2, size_t* added,
                           size_t* removed, size_t* modified);

/* Writes every live version to `out` at its position as laid out above: 0, or -1 for null
 * arguments or any failed write. */
QZ_API int version_save(const QZ_VersionManager* mgr, FILE* out);
/* Reads a stream written by version_save from `in` at its position and stores a new manager
 * through `mgr_ptr`: 0. -1, with *mgr_ptr untouched, for null arguments, a short read, a
 * max_versions of 0, a version with rows and dimension 0, a vector array whose byte size
 * overflows or exceeds what remains of a seekable stream, a repeated version id, or out of
 * memory. A version of count 0 loads (and holds no rows). The loaded manager hands out ids
 * above every loaded one. */
QZ_API int version_load(QZ_VersionManager** mgr_ptr, FILE* in);

QZ_EXTERN_C_END

#endif
