/* Index migration: builds a new standalone index of a chosen type from a caller's array of
 * vectors on a thread of its own, reports progress, can be cancelled, and hands the finished
 * index over once. It never touches a database.
 *
 * Built objects by type: QZ_INDEX_TYPE_KDTREE a row store (QZ_SoAStorage of capacity count, no
 * tree; release with soa_storage_destroy), QZ_INDEX_TYPE_HNSW an HNSW index (qz_hnsw_destroy),
 * QZ_INDEX_TYPE_FLAT a flat index (flat_destroy), QZ_INDEX_TYPE_IVFFLAT an IVF-Flat index trained
 * on the whole array (ivfflat_destroy), QZ_INDEX_TYPE_PQ a PQ index trained on the whole array
 * (pq_destroy), QZ_INDEX_TYPE_LSH an LSH index (lsh_destroy); the HNSW, flat and LSH indexes own
 * their row stores. Every other type fails with "Unsupported index type: <type>".
 *
 * The source array and the configuration record (that of the chosen type, or null for its
 * defaults) are read in place by the thread: the caller keeps both alive and unchanged until the
 * migration has ended (migration_wait returned, or migration_destroy). Training cannot be
 * cancelled: a cancellation requested during it takes effect after it. Nothing prints. */
#ifndef QZ_ADMIN_MIGRATION_H
#define QZ_ADMIN_MIGRATION_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

typedef enum QZ_MigrationStatus {
  QZ_MIGRATION_PENDING = 0,
  QZ_MIGRATION_RUNNING = 1,
  QZ_MIGRATION_COMPLETED = 2,
  QZ_MIGRATION_FAILED = 3,
  QZ_MIGRATION_CANCELLED = 4
} QZ_MigrationStatus;

/* Caller-allocated. Times in monotonic microseconds: start_time_us when the thread began (0
 * before), elapsed_us since then (0 before). progress = vectors_migrated / total_vectors, updated
 * after every 100th vector and after the last. error_message: the failure, empty otherwise. */
typedef struct QZ_MigrationInfo {
  QZ_MigrationStatus status;
  double progress;
  uint64_t vectors_migrated;
  uint64_t total_vectors;
  uint64_t start_time_us;
  uint64_t elapsed_us;
  char error_message[256];
} QZ_MigrationInfo;

typedef struct QZ_Migration QZ_Migration;

/* Starts building an index of `new_index_type` (a QZ_IndexType value) from count x dimension
 * floats, row after row. Null for a null array, a count or dimension of 0, a count x dimension x 4
 * that overflows, or when the handle or its thread cannot be made. The status is PENDING until
 * the thread runs. Release with migration_destroy. */
QZ_API QZ_Migration* migration_start(const float* source_data, size_t count, size_t dimension,
                                     int new_index_type, const void* new_index_config);
/* A consistent copy of the state: 0, or -1 for null arguments. */
QZ_API int migration_get_info(const QZ_Migration* mig, QZ_MigrationInfo* info);
/* Waits for the thread (joining it once; later calls and migration_destroy do not join again):
 * 0 when the migration COMPLETED, -1 otherwise or for null. */
QZ_API int migration_wait(QZ_Migration* mig);
/* Requests cancellation while PENDING or RUNNING: 0; -1 once the migration has ended or for
 * null. */
QZ_API int migration_cancel(QZ_Migration* mig);
/* The finished index, once: after COMPLETED the first call hands it over (the caller owns it and
 * releases it with its type's destroy operation); null otherwise. */
QZ_API void* migration_take_index(QZ_Migration* mig);
/* Requests cancellation while not ended, waits for the thread, destroys an index that was not
 * taken, and frees the handle (not the source array or the configuration). Null is ignored. */
QZ_API void migration_destroy(QZ_Migration* mig);

QZ_EXTERN_C_END

#endif
