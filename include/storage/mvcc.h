/* MVCC transactions: an in-memory store of vectors of one dimension under multi-version
 * concurrency control. Transactions add vectors and mark them deleted; each version carries the
 * id of the transaction that created it and of the one that deleted it (0 for none). Nothing is
 * saved and nothing prints.
 *
 * Numbers: every successful addition to a manager takes the next vector number (0, 1, 2, ...),
 * also additions later rolled back or collected, so a number is never handed out twice and
 * names exactly one version. The number is not returned: callers count their additions.
 *
 * Transactions take ids 1, 2, 3, ... in order of qz_txn_begin; a transaction with id r has the
 * snapshot s = r - 1. A version is visible to it when:
 *   1. r created it: unless r also marked it deleted;
 *   2. otherwise not when its creator's id is above s or its creator is still running;
 *   3. otherwise by its deletion: none, visible; by r, not; by an id above s, visible; by an id
 *      at or below s, visible while that deleter runs and not once it has finished.
 * So a commit becomes visible at once to every transaction with a higher id, also to those
 * already running when it committed; a rolled-back transaction's additions are visible to
 * nobody.
 *
 * Deletion marks the version with the given number. It answers -1 (a conflict, or nothing to
 * delete) when the version is not visible to the transaction, when the transaction has already
 * marked it, or when another transaction's mark is still in force for it (that transaction is
 * running, or its id is above the snapshot).
 *
 * Garbage collection drops each version whose deleter has finished and has an id below the
 * smallest running id (every deleted version when none runs): no running or later transaction
 * can see it. A finished transaction may still read, and may then miss a version it saw before a
 * collection.
 *
 * Lifetime: transaction handles belong to their manager. A finished (committed or rolled back)
 * transaction stays readable; qz_mvcc_destroy releases every handle of the manager with its
 * lists, and none may be used afterwards.
 *
 * Threads: one mutex per manager over its versions, id counter and running list. A transaction
 * handle is used by one thread at a time; different transactions of a manager may run on
 * different threads at once. */
#ifndef QZ_STORAGE_MVCC_H
#define QZ_STORAGE_MVCC_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

typedef enum QZ_TxnStatus {
  QZ_TXN_ACTIVE = 0,
  QZ_TXN_COMMITTED = 1,
  QZ_TXN_ABORTED = 2
} QZ_TxnStatus;

/* One version of a vector, as qz_mvcc_is_visible reads it (only create_txn and delete_txn
 * count there). */
typedef struct QZ_MVCCVersion {
  size_t vector_index; /* the vector's number */
  uint64_t create_txn; /* id of the transaction that added it */
  uint64_t delete_txn; /* id of the transaction that marked it deleted, 0 when none */
  float* data;         /* `dimension` values */
  size_t dimension;
} QZ_MVCCVersion;

typedef struct QZ_MVCCManager QZ_MVCCManager;
typedef struct QZ_Transaction QZ_Transaction;

/* A new empty manager for vectors of `dimension` values (a manager of dimension 0 accepts no
 * addition). Null when out of memory. Release with qz_mvcc_destroy. */
QZ_API QZ_MVCCManager* qz_mvcc_create(size_t dimension);
/* Frees every version and every transaction handle of the manager; null is accepted. */
QZ_API void qz_mvcc_destroy(QZ_MVCCManager* mgr);

/* A new running transaction with the next id, owned by the manager. Null for a null manager or
 * out of memory. */
QZ_API QZ_Transaction* qz_txn_begin(QZ_MVCCManager* mgr);
/* Ends the transaction, keeping its work: 0, or -1 for null or a transaction not running. */
QZ_API int qz_txn_commit(QZ_Transaction* txn);
/* Ends the transaction, undoing its work: its additions become deleted by itself, and the
 * deletion marks it set that are still its own are cleared. 0, or -1 for null or a
 * transaction not running. */
QZ_API int qz_txn_rollback(QZ_Transaction* txn);
/* The transaction's id; 0 for null. */
QZ_API uint64_t qz_txn_id(const QZ_Transaction* txn);
/* The transaction's status; QZ_TXN_ABORTED for null. */
QZ_API QZ_TxnStatus qz_txn_status(const QZ_Transaction* txn);

/* Adds a copy of `dimension` values as a new version created by the transaction, under the next
 * vector number. 0, or -1 for a null argument, a dimension of 0 or other than the manager's, a
 * transaction not running, or out of memory (nothing is added then). */
QZ_API int qz_txn_add_vector(QZ_Transaction* txn, const float* data, size_t dimension);
/* Marks the version numbered `vector_index` deleted by the transaction (see above). 0, or -1
 * for a conflict, no visible version, a null or finished transaction, or out of memory (nothing
 * is marked then). */
QZ_API int qz_txn_delete_vector(QZ_Transaction* txn, size_t vector_index);
/* Copies the values of the version numbered `vector_index` into `out` (room for the manager's
 * dimension) when it is visible to the transaction, finished or not: 0, or -1 when not visible
 * or for a null argument. */
QZ_API int qz_txn_get_vector(const QZ_Transaction* txn, size_t vector_index, float* out);
/* The number of versions visible to the transaction; 0 for null. */
QZ_API size_t qz_txn_count(const QZ_Transaction* txn);

/* 1 when `version` is visible to a transaction with id `txn_id` and snapshot txn_id - 1 (0 for
 * id 0), by the rules above and the manager's running transactions; 0 otherwise or for a null
 * argument. */
QZ_API int qz_mvcc_is_visible(QZ_MVCCManager* mgr, const QZ_MVCCVersion* version, uint64_t txn_id);
/* Drops the versions that no running or later transaction can see (see above) and answers how
 * many (at most INT_MAX is reported), or -1 for null. */
QZ_API int qz_mvcc_gc(QZ_MVCCManager* mgr);
/* The number of versions held; 0 for null. */
QZ_API size_t qz_mvcc_version_count(QZ_MVCCManager* mgr);
/* The number of running transactions; 0 for null. */
QZ_API size_t qz_mvcc_active_txn_count(QZ_MVCCManager* mgr);

QZ_EXTERN_C_END

#endif
