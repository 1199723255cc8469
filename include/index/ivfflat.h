/* IVF-Flat: an inverted-file index with exact distances. Training places `nlist` coarse
 * centroids by k-means (seeded with the first nlist training vectors); every insert goes into the
 * list of its nearest centroid; a search scores the centroids, probes the `nprobe` nearest lists
 * and scores their entries with distance().
 *
 * The index keeps its own copies: a successful insert takes the caller's vector over. Entry ids
 * are handed out in insertion order from 0; delete and update address entries by id. Nothing can
 * be inserted or searched before training.
 *
 * Hits: each hit's `vector` is a new QZ_Vector owned by the caller (the entry's floats, then each
 * metadata pair whose key and value are both present set on it in list order with
 * vector_set_metadata; null when the copy could not be allocated, and the hit still counts),
 * `sparse_vector` null, `is_sparse` 0, `distance` the hit's distance, `id` the entry id. Release
 * with qz_search_results_free. The key/value filter is active only when both filter_key and
 * filter_value are non-null; an entry passes when one of its pairs equals both, byte for byte.
 * A candidate scored exactly -1.0 or -2.0 (distance()'s failure answers) is dropped except under
 * QZ_DISTANCE_DOT_PRODUCT (whose scores are negated inner products and take any value); a NaN
 * score is never a hit. A cosine score that rounding put just below 0 stays, as computed.
 *
 * The index has no lock: its owner runs searches under a read lock and changes under a write
 * lock; searches keep their scratch to themselves. Training must not overlap any other operation.
 * Nothing prints. */
#ifndef QZ_INDEX_IVFFLAT_H
#define QZ_INDEX_IVFFLAT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "../core/export.h"
#include "../core/types.h"

QZ_EXTERN_C_BEGIN

/* Configuration, copied unchanged (no zero field takes a default); only nprobe is lowered to
 * nlist when greater. Defaults when none is given: nlist 64, nprobe 4, train_iters 15,
 * use_cosine 0. use_cosine is stored, saved and loaded; no operation of this index consults it.
 * An index with nlist 0 can be created and loaded but never trained; nprobe 0 finds nothing. */
typedef struct QZ_IVFFlatConfig {
  size_t nlist;       /* number of centroids and lists */
  size_t nprobe;      /* lists probed per search */
  size_t train_iters; /* k-means iterations */
  int use_cosine;
} QZ_IVFFlatConfig;

/* Opaque index handle. */
typedef struct QZ_IVFFlatIndex QZ_IVFFlatIndex;

/* A new untrained index; config may be null (defaults). Null for dimension 0 or out of memory.
 * Release with ivfflat_destroy. */
QZ_API QZ_IVFFlatIndex* ivfflat_create(size_t dimension, const QZ_IVFFlatConfig* config);

/* k-means over count x dimension floats (the caller's data is not changed): seeds are the first
 * nlist vectors; each of train_iters rounds assigns every vector to its nearest centroid (ordered
 * squared difference sum, the lowest-numbered centroid wins a tie) and moves each centroid to the
 * mean of its vectors; a centroid that receives no vector keeps its position. Training an index
 * that already holds entries re-assigns every entry (deleted ones too) to its nearest new list,
 * keeping its id. 0; -1 for null data or index, count 0 or below nlist, nlist 0, or out of memory
 * (the index is then as before). */
QZ_API int ivfflat_train(QZ_IVFFlatIndex* index, const float* data, size_t count);

/* 1 when trained, else 0 (0 for null). */
QZ_API int ivfflat_is_trained(const QZ_IVFFlatIndex* index);

/* Puts the vector (unscaled) into the list of its nearest centroid with the next id. On 0 the
 * index has taken the vector over (data and metadata) and released the record; on -1 (null
 * arguments or data, untrained, another dimension, ids spent, out of memory) it stays the
 * caller's, unchanged, and no id is used. Ids are never reused and the section stores the next
 * one in 32 bits: the counter stops before 2^32-1, which is never handed out, and a loaded index
 * whose next id is 2^32-1 has none left. */
QZ_API int ivfflat_insert(QZ_IVFFlatIndex* index, QZ_Vector* vector);

/* The k nearest live entries of the nprobe nearest lists that pass the filter, in ascending
 * distance. Lists are visited nearest first and each list newest entry first; an entry whose
 * distance equals the current k-th best does not displace it. Number of hits (at most k); 0 when
 * the index has no lists or nprobe is 0; -1 for null arguments, query data null, k 0, an
 * untrained index, a query of another dimension, or out of memory (nothing written). */
QZ_API int ivfflat_search(const QZ_IVFFlatIndex* index, const QZ_Vector* query, size_t k,
                          QZ_SearchResult* results, QZ_DistanceType distance_type,
                          const char* filter_key, const char* filter_value);

/* Live entries of the probed lists that pass the filter with distance <= radius, in visiting
 * order (not sorted), the first max_results of them. Number of hits; -1 for null arguments,
 * max_results 0, a negative radius, an untrained index or a query of another dimension. */
QZ_API int ivfflat_range_search(const QZ_IVFFlatIndex* index, const QZ_Vector* query, float radius,
                                QZ_SearchResult* results, size_t max_results,
                                QZ_DistanceType distance_type, const char* filter_key,
                                const char* filter_value);

/* Marks a live entry deleted (it keeps its id and stays in the section). 0; -1 for a null index,
 * an id no entry has, or an entry already deleted. */
QZ_API int ivfflat_delete(QZ_IVFFlatIndex* index, size_t entry_index);

/* Replaces a live entry's floats (its id and metadata stay); in a trained index the entry moves
 * to the list of its nearest centroid. 0; -1 for a null index or data, a dimension other than the
 * index's, an unknown or deleted id, or out of memory (the entry is then as before). */
QZ_API int ivfflat_update(QZ_IVFFlatIndex* index, size_t entry_index, const float* new_data,
                          size_t dimension);

/* Number of live entries; 0 for null. */
QZ_API size_t ivfflat_count(const QZ_IVFFlatIndex* index);

/* Writes the section at the stream position (little-endian u32 fields): dimension, nlist,
 * nprobe, train_iters, use_cosine, trained, next_id; when trained the nlist x dimension centroid
 * floats; nlist again; then per list a u32 entry count and its entries newest first, each u32 id,
 * u32 deleted flag, the floats, u32 pair count and the pairs in list order (u32-length-prefixed
 * key and value, a missing one with length 0). `version` is not consulted. 0; -1 for null
 * arguments, sizes or ids beyond 32 bits, or a failed write. */
QZ_API int ivfflat_save(const QZ_IVFFlatIndex* index, FILE* out, uint32_t version);

/* Reads a section written by ivfflat_save into a new index stored in *index_ptr. Lists keep
 * their order, entries their ids and flags; each entry's pairs come back in the reverse of their
 * stored order. `dimension` 0 accepts the stored one; otherwise they must be equal. Every count
 * and length is checked against the bytes that remain before it sizes anything; ids must be below
 * the stored next id and unique. 0; -1 for null arguments, a mismatch, or a short or damaged
 * section, with nothing left allocated and *index_ptr unchanged. `version` is not consulted. */
QZ_API int ivfflat_load(void** index_ptr, FILE* in, size_t dimension, uint32_t version);

/* Releases the index and every entry; null is ignored. */
QZ_API void ivfflat_destroy(QZ_IVFFlatIndex* index);

QZ_EXTERN_C_END

#endif
