/* The LSH index: approximate nearest neighbours by locality-sensitive hashing with random
 * projections. Each of num_tables hash tables maps a vector to one of 65536 buckets by quantising
 * its projections on num_hash_bits seeded Gaussian directions; a query collects the rows that
 * share its bucket in any table and ranks them by the exact distance.
 *
 * Like the flat index it keeps no vectors of its own: it addresses the rows of a QZ_SoAStorage
 * by row number, and the row number is the id its hits carry. The same seed and dimension always
 * give the same planes, so the same settings and data give the same buckets.
 *
 * The index has no lock: its owner calls searches under a read lock and changes under a write
 * lock. Searches keep their scratch to themselves, so several may run at once. Nothing prints.
 *
 * Hits: each hit's `vector` is a new QZ_Vector owned by the caller (the row's floats and a copy of
 * its metadata list in the same order; without metadata when the list copy could not be made),
 * `sparse_vector` null, `is_sparse` 0, `distance` distance(row, query), `id` the row number.
 * Release with qz_search_results_free. Entries after the last hit are not touched. */
#ifndef QZ_INDEX_LSH_H
#define QZ_INDEX_LSH_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "../core/export.h"
#include "../core/types.h"
#include "../storage/soa_storage.h"

QZ_EXTERN_C_BEGIN

/* Configuration, copied into the index; a null pointer means {8, 4, 42, 4.0}. */
typedef struct QZ_LSHConfig {
  size_t num_tables;    /* hash tables; 0 means 8 */
  size_t num_hash_bits; /* projections per table; 0 means 4 */
  uint64_t seed;        /* initial state of the plane generator; 0 means 42 */
  float bucket_width;   /* quantisation step in units of sqrt(dimension); <= 0 means 4.0 */
} QZ_LSHConfig;

/* Opaque index handle. */
typedef struct QZ_LSHIndex QZ_LSHIndex;

/* A new index of `dimension` over `soa_storage`, which it borrows (the store must outlive it and
 * have that dimension), or, when the store is null, over a new store of its own (capacity 1024)
 * that it releases with itself. Draws the planes and offsets from the seed. Rows already in a
 * borrowed store are not hashed. Null for dimension 0, a store of another dimension, or out of
 * memory. Release with lsh_destroy. */
QZ_API QZ_LSHIndex* lsh_create(size_t dimension, const QZ_LSHConfig* config,
                               QZ_SoAStorage* soa_storage);

/* Appends the vector's floats (copied) and metadata list (taken) as a new row and lists the row
 * in its bucket of every table. On 0 the index has taken the vector over and released it; on -1
 * (null arguments, another dimension, out of memory) it stays the caller's with its metadata. */
QZ_API int lsh_insert(QZ_LSHIndex* index, QZ_Vector* vector);

/* The k nearest among the live rows that share the query's bucket in at least one table and pass
 * the filter (active only when both filter_key and filter_value are non-null: the first pair of
 * the row's list with that key must have that value, byte for byte), in ascending distance. With
 * the filter active and fewer than k such rows in the query's buckets, every live row that passes
 * is scored instead (ties by row number), so the search returns min(k, passing rows) hits. A
 * distance of exactly -1.0 or -2.0 (distance()'s failure answers) counts only under
 * QZ_DISTANCE_DOT_PRODUCT; a cosine distance just below 0 by rounding counts as computed. Number
 * of hits (at most k); 0 when no row qualifies; -1 for a null index, query or results, k 0, a
 * query of another dimension, or out of memory (then no hit is left allocated). */
QZ_API int lsh_search(const QZ_LSHIndex* index, const QZ_Vector* query, size_t k,
                      QZ_SearchResult* results, QZ_DistanceType distance_type,
                      const char* filter_key, const char* filter_value);

/* Candidates (as for lsh_search) with distance <= radius, taken in candidate order (table by
 * table, bucket order) until max_results are held, then sorted by ascending distance. Number of
 * hits; -1 for a null index, query or results, max_results 0, a query of another dimension, or
 * out of memory. The radius is not checked. */
QZ_API int lsh_range_search(const QZ_LSHIndex* index, const QZ_Vector* query, float radius,
                            QZ_SearchResult* results, size_t max_results,
                            QZ_DistanceType distance_type, const char* filter_key,
                            const char* filter_value);

/* Marks the row deleted (it stays in its buckets, where searches skip it); 0, also for a row
 * already deleted; -1 for a null index or a row past the end. */
QZ_API int lsh_delete(QZ_LSHIndex* index, size_t vector_index);

/* Moves a live row to the buckets of its new floats and overwrites them (metadata stays). 0; -1
 * for a null index or data, another dimension, a deleted row, a row past the end, or out of
 * memory. */
QZ_API int lsh_update(QZ_LSHIndex* index, size_t vector_index, const float* new_data,
                      size_t dimension);

/* The store's row count, deleted rows included; 0 for null. */
QZ_API size_t lsh_count(const QZ_LSHIndex* index);

/* Writes the LSH section at the stream position: u64 num_tables, u64 num_hash_bits, u64 seed,
 * f32 bucket_width, f32 effective bucket width, the offsets and the planes (f32, plane order),
 * u64 row count N (deleted rows included), then per row its floats, u32 pair count, the pairs in
 * list order (u32-length-prefixed key and value; a missing one has length 0) and u32 deleted.
 * The dimension and the buckets are not stored. `version` is not consulted. 0; -1 for null
 * arguments or a failed write. */
QZ_API int lsh_save(const QZ_LSHIndex* index, FILE* out, uint32_t version);

/* Reads an LSH section of `dimension` into a new index with a store of its own, stored in
 * *index_ptr. The stored planes and width replace the drawn ones; every row keeps its number,
 * pairs (in stored order) and deleted flag; live rows are hashed into their buckets. Every count
 * and length is checked against the bytes that remain before anything is allocated. 0; -1 for
 * null arguments, dimension 0, or a damaged or short section, with nothing left allocated and
 * *index_ptr unchanged. `version` is not consulted. */
QZ_API int lsh_load(void** index_ptr, FILE* in, size_t dimension, uint32_t version);

/* Releases the index, and its store when it owns it; null is ignored. */
QZ_API void lsh_destroy(QZ_LSHIndex* index);

QZ_EXTERN_C_END

#endif
