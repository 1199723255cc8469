/* The row store: one growable table of fixed-dimension float rows, each with a metadata list
 * and a deleted flag, addressed by row number. Row numbers are dense and stable; only a rebuild
 * (compaction, vacuum) renumbers. The store has no lock: its owner serialises access. */
#ifndef QZ_STORAGE_SOA_STORAGE_H
#define QZ_STORAGE_SOA_STORAGE_H

#include <stddef.h>

#include "../core/export.h"
#include "../core/types.h"

QZ_EXTERN_C_BEGIN

/* Fields are read directly by other modules; change them only through the operations below. */
typedef struct QZ_SoAStorage {
  size_t dimension;       /* floats per row, never 0 */
  size_t count;           /* rows in use, deleted rows included */
  size_t capacity;        /* rows allocated */
  float* data;            /* capacity x dimension floats, rows contiguous */
  QZ_Metadata** metadata; /* one list head per row (owned), null past count */
  int* deleted;           /* 0 live, 1 deleted, 0 past count */
} QZ_SoAStorage;

/* An empty store of `initial_capacity` rows (1024 when 0). Null for dimension 0, a size that
 * would overflow, or out of memory. Release with soa_storage_destroy. */
QZ_API QZ_SoAStorage* soa_storage_create(size_t dimension, size_t initial_capacity);
/* Releases every row's list, the arrays and the record; null is ignored. */
QZ_API void soa_storage_destroy(QZ_SoAStorage* storage);
/* Appends a copy of `data` and takes over `metadata` (may be null); returns the new row number
 * (the old count). SIZE_MAX for a null store or data or when growing fails; the list then
 * stays the caller's. May move the arrays: earlier pointers from the accessors are invalid. */
QZ_API size_t soa_storage_add(QZ_SoAStorage* storage, const float* data, QZ_Metadata* metadata);
/* Row `index`'s floats (borrowed, deleted rows too), or null when out of range. */
QZ_API float* soa_storage_get_data(const QZ_SoAStorage* storage, size_t index);
/* Row `index`'s list (borrowed, may be null), or null when out of range. */
QZ_API QZ_Metadata* soa_storage_get_metadata(const QZ_SoAStorage* storage, size_t index);
/* Fills *out_vector with a borrowed view of the row (never destroy it); 0, or -1 for null
 * arguments or an index not below count. Deleted rows are viewed too. */
QZ_API int soa_storage_get_vector_view(const QZ_SoAStorage* storage, size_t index,
                                       QZ_Vector* out_vector);
/* count (deleted rows included); 0 for null. */
QZ_API size_t soa_storage_count(const QZ_SoAStorage* storage);
/* dimension; 0 for null. */
QZ_API size_t soa_storage_dimension(const QZ_SoAStorage* storage);
/* Sets the row's deleted flag (0 also when already set); -1 for null or out of range. */
QZ_API int soa_storage_mark_deleted(QZ_SoAStorage* storage, size_t index);
/* 1 deleted, 0 live; -1 for null or out of range. */
QZ_API int soa_storage_is_deleted(const QZ_SoAStorage* storage, size_t index);
/* Overwrites the row's floats; -1 for null arguments, out of range or a deleted row. */
QZ_API int soa_storage_update_data(QZ_SoAStorage* storage, size_t index, const float* data);
/* Releases the row's list and takes over `metadata` (may be null); 0. Handing the row its own
 * current list is a no-op that returns 0. -1 for null, out of range or a deleted row, and then
 * `metadata` stays the caller's. */
QZ_API int soa_storage_update_metadata(QZ_SoAStorage* storage, size_t index, QZ_Metadata* metadata);

QZ_EXTERN_C_END

#endif
