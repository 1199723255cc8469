/* The PQ index: vectors split into m subspaces, each stored as the one-byte number of its nearest
 * of 2^nbits centroids learned by k-means, together with a full copy of the floats and the
 * metadata list. A k-nearest search ranks every entry by asymmetric distance (the query's floats
 * against the centroids its codes name, through a lookup table), keeps up to max(k, min(count,
 * 20k)) candidates and re-ranks them by the exact distance on the stored copies.
 *
 * Entries are numbered by position in insertion order; a delete only sets a flag, so positions
 * never change, also across a save and load. The index must be trained before it accepts inserts,
 * updates or searches.
 *
 * The index has no lock: its owner calls searches under a read lock and changes under a write
 * lock; training must not overlap any other call. Searches keep their scratch to themselves, so
 * several may run at once. Nothing prints.
 *
 * Hits: each hit's `vector` is a new QZ_Vector owned by the caller (the entry's floats, then each
 * metadata pair whose key and value are both present set on it in list order with
 * vector_set_metadata; null when the copy could not be allocated), `sparse_vector` null,
 * `is_sparse` 0, `distance` the hit's score, `id` the entry's position. Release with
 * qz_search_results_free. */
#ifndef QZ_INDEX_PQ_H
#define QZ_INDEX_PQ_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "../core/export.h"
#include "../core/types.h"

QZ_EXTERN_C_BEGIN

/* Configuration; a null pointer means {8, 8, 15}. */
typedef struct QZ_PQConfig {
  size_t m;           /* subspaces: non-zero, divides the dimension */
  uint8_t nbits;      /* bits per code, 1 to 8: ksub = 2^nbits centroids per subspace */
  size_t train_iters; /* k-means iterations per subspace; 0 keeps the initial centroids */
} QZ_PQConfig;

/* Opaque index handle. */
typedef struct QZ_PQIndex QZ_PQIndex;

/* A new untrained index with zeroed codebooks. Null for dimension 0, m 0, nbits 0 or above 8, a
 * dimension that m does not divide (so the defaults need a multiple of 8), or out of memory.
 * Release with pq_destroy. */
QZ_API QZ_PQIndex* pq_create(size_t dimension, const QZ_PQConfig* config);

/* Learns the codebooks from `count` rows of `dimension` floats (row-major) by k-means with
 * train_iters iterations per subspace. Centroid c starts as training row floor(c * count / ksub)
 * when count >= ksub, else as row c for c below count (the rest start at zero). Each step
 * assigns every row to its nearest centroid (ties to the lower number) and moves every centroid
 * with members to their mean; one without members keeps its place. Training again replaces the
 * codebooks and re-encodes the entries already stored. 0; -1 for a null index or data, count 0,
 * or out of memory for the training buffer (the index is then unchanged). */
QZ_API int pq_train(QZ_PQIndex* index, const float* data, size_t count);

/* 1 when trained, else 0; 0 for null. */
QZ_API int pq_is_trained(const QZ_PQIndex* index);

/* Encodes and stores the vector as the next position. On 0 the index keeps a copy of the
 * floats, takes the metadata list and releases the vector; on -1 (null arguments, an untrained
 * index, another dimension, out of memory) the vector stays the caller's, unchanged. */
QZ_API int pq_insert(QZ_PQIndex* index, QZ_Vector* vector);

/* The k nearest live entries that pass the filter (active only when both filter_key and
 * filter_value are non-null: an entry passes when one of its pairs equals both, byte for byte).
 * Candidates are the max(k, min(count, 20k)) best by approximate distance (among equal ones the
 * earlier position stays); each then takes its exact score distance(entry, query) unless that is
 * NaN or, under any type but QZ_DISTANCE_DOT_PRODUCT, exactly -1.0 or -2.0 (a failed one), when
 * it keeps its approximate distance. Hits stand in ascending order of that distance. Returns the
 * number of hits (at most k); 0 when nothing qualifies; -1 for a null index, query or results,
 * k 0, an untrained index, a query of another dimension, or out of memory (then no hit is
 * written). The lookup table is built from the query
 * as given, whatever the distance type. */
QZ_API int pq_search(const QZ_PQIndex* index, const QZ_Vector* query, size_t k,
                     QZ_SearchResult* results, QZ_DistanceType distance_type,
                     const char* filter_key, const char* filter_value);

/* Live entries that pass the filter with exact score distance(query, entry) <= radius, in
 * position order, not sorted; when more qualify than max_results, the first ones in position
 * order. Under QZ_DISTANCE_EUCLIDEAN an entry whose approximate distance exceeds 1.5 x radius
 * is not examined. An entry whose copy cannot be allocated is skipped. Number of hits; -1 for a
 * null index, query or results, max_results 0, a negative radius, an untrained index or a query
 * of another dimension. */
QZ_API int pq_range_search(const QZ_PQIndex* index, const QZ_Vector* query, float radius,
                           QZ_SearchResult* results, size_t max_results,
                           QZ_DistanceType distance_type, const char* filter_key,
                           const char* filter_value);

/* Marks the entry deleted; 0, also for one already deleted and before training; -1 for a null
 * index or a position at or past the entry count. */
QZ_API int pq_delete(QZ_PQIndex* index, size_t entry_index);

/* Re-encodes a live entry from new floats with the current codebooks and stores the floats; the
 * metadata stays. 0; -1 for a null index or data, an untrained index, another dimension, a
 * position at or past the entry count, or a deleted entry. */
QZ_API int pq_update(QZ_PQIndex* index, size_t entry_index, const float* new_data,
                     size_t dimension);

/* Entries not deleted; 0 for null. */
QZ_API size_t pq_count(const QZ_PQIndex* index);

/* Writes the PQ section at the stream position: u32 dimension, u32 m, u8 nbits, u32
 * train_iters, u32 trained, the codebooks (m x ksub x dsub f32, subspace-major), u32 entry count
 * N (deleted ones included), then per entry u32 deleted, u32 id, m code bytes, the floats, u32
 * pair count and the pairs in list order (u32-length-prefixed key and value; a missing one has
 * length 0). `version` is not consulted. 0; -1 for null arguments, sizes beyond 32 bits, or a
 * failed write (what was written stays in the stream). */
QZ_API int pq_save(const QZ_PQIndex* index, FILE* out, uint32_t version);

/* Reads a PQ section into a new index stored in *index_ptr. Positions, codes, ids and deleted
 * flags come back as saved; each entry's pairs come back in the reverse of their stored order.
 * `dimension` 0 accepts the stored dimension; otherwise they must be equal. Every count and
 * length is checked against the bytes that remain before anything is allocated, and a code byte
 * not below ksub is refused. 0; -1 for null arguments, a mismatch, an invalid stored
 * configuration, or a damaged or short section, with nothing left allocated and *index_ptr
 * unchanged. `version` is not consulted. */
QZ_API int pq_load(void** index_ptr, FILE* in, size_t dimension, uint32_t version);

/* Releases the index with every entry's floats, codes and metadata; null is ignored. */
QZ_API void pq_destroy(QZ_PQIndex* index);

QZ_EXTERN_C_END

#endif
