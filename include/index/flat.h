/* The flat index: exact k-nearest and range search by scanning every row of a row store, with an
 * optional metadata key/value filter. It keeps no vectors of its own; it addresses the rows of a
 * QZ_SoAStorage by row number, and the row number is the id its hits carry.
 *
 * The index has no lock: its owner calls searches under a read lock and changes under a write
 * lock. Searches keep their scratch to themselves, so several may run at once. Nothing prints.
 *
 * Hits: each hit's `vector` is a new QZ_Vector owned by the caller (the row's floats, then each
 * metadata pair whose key and value are both present set on it in list order with
 * vector_set_metadata; null when the copy could not be allocated, and the hit still counts),
 * `sparse_vector` null, `is_sparse` 0, `distance` distance(query, row), `id` the row number.
 * Release with qz_search_results_free. A row whose distance is NaN is never a hit. */
#ifndef QZ_INDEX_FLAT_H
#define QZ_INDEX_FLAT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "../core/export.h"
#include "../core/types.h"
#include "../storage/soa_storage.h"

QZ_EXTERN_C_BEGIN

/* Configuration. `use_simd` (1 when no configuration is given) is kept, saved and loaded; no
 * operation consults it. */
typedef struct QZ_FlatConfig {
  int use_simd;
} QZ_FlatConfig;

/* Opaque index handle. */
typedef struct QZ_FlatIndex QZ_FlatIndex;

/* A new index of `dimension` over `soa_storage`, which it borrows (the store must outlive it and
 * have that dimension), or, when the store is null, over a new store of its own that it releases
 * with itself. The configuration is copied (may be null). Null for dimension 0, a store of another
 * dimension, or out of memory. Release with flat_destroy. */
QZ_API QZ_FlatIndex* flat_create(size_t dimension, const QZ_FlatConfig* config,
                                 QZ_SoAStorage* soa_storage);

/* Appends the vector's floats (copied) and metadata list (taken) as a new row, numbered by the
 * store's count before the insert. On 0 the index has taken the vector over and released it; on
 * -1 (null arguments, null data, another dimension, out of memory) it stays the caller's,
 * unchanged. */
QZ_API int flat_insert(QZ_FlatIndex* index, QZ_Vector* vector);

/* The k nearest live rows that pass the filter (active only when both filter_key and filter_value
 * are non-null: a row passes when one of its pairs equals both, byte for byte), in ascending
 * distance; equal distances in ascending row number, so at the k-th place the lower row number
 * stays. Returns the number of hits (at most k); 0 for an empty store (results untouched); -1 for
 * a null index, query or results, k 0, a query of another dimension, or out of memory. */
QZ_API int flat_search(const QZ_FlatIndex* index, const QZ_Vector* query, size_t k,
                       QZ_SearchResult* results, QZ_DistanceType distance_type,
                       const char* filter_key, const char* filter_value);

/* Live rows that pass the filter with distance <= radius, in row order, not sorted; when more
 * qualify than max_results, the first max_results in row order. Number of hits; 0 for an empty
 * store; -1 for a null index, query or results, max_results 0, a negative radius or a query of
 * another dimension. */
QZ_API int flat_range_search(const QZ_FlatIndex* index, const QZ_Vector* query, float radius,
                             QZ_SearchResult* results, size_t max_results,
                             QZ_DistanceType distance_type, const char* filter_key,
                             const char* filter_value);

/* Marks the row deleted; 0, also for a row already deleted; -1 for a null index or a row at or
 * past the store's count. Row numbers never change. */
QZ_API int flat_delete(QZ_FlatIndex* index, size_t vector_index);

/* Overwrites a live row's floats (metadata stays). 0; -1 for a null index or data, a dimension
 * other than the index's, a deleted row or a row past the end. */
QZ_API int flat_update(QZ_FlatIndex* index, size_t vector_index, const float* new_data,
                       size_t dimension);

/* Number of live rows; 0 for null. */
QZ_API size_t flat_count(const QZ_FlatIndex* index);

/* Writes the flat section at the stream position: u32 dimension, u32 use_simd, u32 row count N
 * (deleted rows included), then per row u32 deleted flag, the floats, u32 pair count and the pairs
 * in list order (u32-length-prefixed key and value; a missing one has length 0). `version` is not
 * consulted. 0; -1 for null arguments, sizes beyond 32 bits or a failed write. */
QZ_API int flat_save(const QZ_FlatIndex* index, FILE* out, uint32_t version);

/* Reads a flat section into a new index with a store of its own, stored in *index_ptr. Each row
 * keeps its number and deleted flag; its pairs come back in the reverse of their stored order.
 * `dimension` 0 accepts the stored dimension; otherwise they must be equal. Every count and length
 * is checked against the dimension and the bytes that remain before anything is allocated. 0; -1
 * for null arguments, a dimension mismatch, or a damaged or short section, with nothing left
 * allocated and *index_ptr unchanged. `version` is not consulted. */
QZ_API int flat_load(void** index_ptr, FILE* in, size_t dimension, uint32_t version);

/* Releases the index, and its store when it owns it; null is ignored. */
QZ_API void flat_destroy(QZ_FlatIndex* index);

QZ_EXTERN_C_END

#endif
