/* Snapshots: labelled, read-only, point-in-time copies of vector arrays that the caller hands
 * over, kept up to a limit on live snapshots, written to a stream and read back.
 *
 * Ids come from a counter that starts at 1 and are never reused, deletes and reloads
 * included: a counter past 2^64 - 1 (a loaded snapshot may hold that id) is spent, saved as a
 * next_id of 0 and loaded from one as spent, and creates then give 0. Times are microseconds of
 * the monotonic clock (seconds * 1,000,000 + nanoseconds / 1,000): they order snapshots within
 * one process run and are not calendar times.
 *
 * Stream, at the caller's stream position, little-endian, packed: the six bytes "QZSNAP",
 * u32 version 1, u64 number of live snapshots, u64 max_snapshots, u64 next_id, then per live
 * snapshot in creation order u64 snapshot_id, u64 timestamp_us, u64 vector_count, u64
 * dimension, 64 label bytes and vector_count * dimension floats. Deleted snapshots are not
 * written.
 *
 * Threads: the manager has no lock; the caller serialises every call on one manager, reads
 * through open snapshot handles included. Nothing prints. */
#ifndef QZ_STORAGE_SNAPSHOT_H
#define QZ_STORAGE_SNAPSHOT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

typedef struct QZ_SnapshotManager QZ_SnapshotManager;
/* A read handle on one snapshot; it owns nothing but itself. */
typedef struct QZ_Snapshot QZ_Snapshot;

/* Listing record, filled by snapshot_list. */
typedef struct QZ_SnapshotInfo {
  uint64_t snapshot_id;
  uint64_t timestamp_us;
  uint64_t vector_count;
  char label[64]; /* zero-filled, at most 63 characters */
} QZ_SnapshotInfo;

/* An empty manager that keeps at most `max_snapshots` live snapshots (0: it refuses every
 * snapshot). Null when memory runs out. Release with snapshot_manager_destroy. */
QZ_API QZ_SnapshotManager* snapshot_manager_create(size_t max_snapshots);
/* Frees every snapshot and the manager; null is ignored. Open handles become invalid. */
QZ_API void snapshot_manager_destroy(QZ_SnapshotManager* mgr);

/* Copies vector_count * dimension floats from `vector_data` (not read when that product is 0)
 * into a new live snapshot labelled with the first 63 bytes of `label` (null: empty).
 * The new id, or 0 for a null manager, the live limit reached, ids spent, null data with a
 * non-zero product, a product whose byte size overflows, or out of memory. */
QZ_API uint64_t snapshot_create(QZ_SnapshotManager* mgr, size_t vector_count,
                                const float* vector_data, size_t dimension, const char* label);

/* A read handle on the live snapshot with that id, or null (unknown or deleted id, null
 * manager, out of memory). Close with snapshot_close. The handle stays usable across later
 * creates; once its snapshot is deleted it answers count 0 and null vectors; it must not be
 * used after the manager is destroyed. */
QZ_API QZ_Snapshot* snapshot_open(QZ_SnapshotManager* mgr, uint64_t snapshot_id);
/* Frees the handle (not the snapshot); null is ignored. */
QZ_API void snapshot_close(QZ_Snapshot* snap);
/* The snapshot's vector count; 0 for a null handle or a deleted snapshot. */
QZ_API uint64_t snapshot_count(const QZ_Snapshot* snap);
/* The snapshot's dimension; 0 for a null handle. */
QZ_API uint64_t snapshot_dimension(const QZ_Snapshot* snap);
/* Vector `index` inside the snapshot's copy (dimension floats, owned by the manager), or null
 * when index is not below the count or the handle is null. */
QZ_API const float* snapshot_get_vector(const QZ_Snapshot* snap, size_t index);

/* Writes id, time, vector count and label of the live snapshots in creation order into
 * `infos`, at most max_infos of them: the number written; 0 when max_infos is 0; -1 for a null
 * manager or a null array with a non-zero max_infos. */
QZ_API int snapshot_list(const QZ_SnapshotManager* mgr, QZ_SnapshotInfo* infos, size_t max_infos);
/* Deletes the live snapshot with that id (its slot and id are not reused): 0, or -1 when no
 * live snapshot has that id or the manager is null. */
QZ_API int snapshot_delete(QZ_SnapshotManager* mgr, uint64_t snapshot_id);

/* Writes every live snapshot to `out` at its position as laid out above: 0, or -1 for null
 * arguments or any failed write (what was written stays in the stream). */
QZ_API int snapshot_save(const QZ_SnapshotManager* mgr, FILE* out);
/* Reads a stream written by snapshot_save from `in` at its position and stores a new manager
 * through `mgr_ptr`: 0. -1, with *mgr_ptr untouched, for null arguments, a short read, other
 * magic bytes, a version other than 1, a vector array whose byte size overflows or exceeds what
 * remains of a seekable stream, a repeated snapshot id, or out of memory. The loaded manager
 * hands out ids above every loaded one. */
QZ_API int snapshot_load(QZ_SnapshotManager** mgr_ptr, FILE* in);

QZ_EXTERN_C_END

#endif
