/* IVF-PQ: an inverted file over coarse centroids whose entries are encoded by residual product
 * quantization. Training places `nlist` coarse centroids by k-means and learns, from the
 * residuals of the training vectors against their nearest centroid, one codebook of 2^nbits
 * codewords for each of the `m` subspaces. An insert puts the vector into the list of its nearest
 * centroid with one code per subspace; the index keeps the vector itself (floats and metadata)
 * and, optionally, a scalar-quantized copy. A k-nearest search probes the lists nearest to the
 * query (scaled to unit length in cosine mode, as the entries are), ranks their entries through
 * lookup tables, keeps an oversampled candidate set and re-ranks its best candidates with an
 * exact (or scalar-quantized) distance. Range searches probe the same way.
 *
 * Scores: squared Euclidean distance, or 1 minus the cosine similarity in cosine scoring (the
 * index's use_cosine, or QZ_DISTANCE_COSINE per call); every other distance type is scored as
 * squared Euclidean. Hits re-ranked with the scalar-quantized copy carry the plain Euclidean
 * distance of the decoded copy. Hits past the re-ranked ones carry their approximate scores: the
 * squared distance to the entry's reconstruction (its centroid plus its codewords), or in cosine
 * scoring 1 minus the cosine similarity with that reconstruction.
 *
 * Numbers: an insert gives the entry the next number (0, 1, 2, ... in insertion order, shared by
 * concurrent inserts); hits carry it as `id`, and delete and update address entries by it.
 * Numbers survive a save and a reload.
 *
 * Locking: the index carries its own read-write lock and one lock per list. Training, delete,
 * update and destroy are exclusive; inserts run together (into different lists in parallel);
 * searches run together and beside inserts. Nothing prints.
 *
 * Handles are untyped (`void*`): the value qz_ivfpq_create or qz_ivfpq_load gave. */
#ifndef QZ_INDEX_IVFPQ_H
#define QZ_INDEX_IVFPQ_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "../core/export.h"
#include "../core/types.h"
#include "../storage/scalar_quant.h"

QZ_EXTERN_C_BEGIN

/* Configuration; a null pointer means all defaults, and every zero field (for the factor: not
 * greater than zero, or not a number) takes its default:
 *   nlist 64; m 8 for dimension >= 64, 4 for 32..63, 2 below 32 (m must divide the dimension);
 *   nbits 8 (1 to 8 accepted); nprobe 4 (lowered to nlist); train_iters 25; default_rerank 200;
 *   oversampling_factor 3.0. scalar_quant_config is used only with use_scalar_quant (otherwise
 *   cleared); its bits 0 means 8. */
typedef struct QZ_IVFPQConfig {
  size_t nlist;          /* coarse centroids and lists */
  size_t m;              /* subspaces */
  uint8_t nbits;         /* bits per code: 2^nbits codewords per subspace */
  size_t nprobe;         /* lists probed per search */
  size_t train_iters;    /* k-means iterations, coarse and per codebook */
  size_t default_rerank; /* candidates re-ranked when the caller gives no count */
  int use_cosine; /* training rows and inserted vectors scaled to unit length; cosine scores */
  int use_scalar_quant; /* keep a scalar-quantized copy of every vector and re-rank with it */
  QZ_ScalarQuantConfig scalar_quant_config;
  float oversampling_factor; /* candidates kept relative to k */
} QZ_IVFPQConfig;

/* A new untrained index (release with qz_ivfpq_destroy), or null for dimension 0, an m that does
 * not divide the dimension, nbits above 8, or out of memory. */
QZ_API void* qz_ivfpq_create(size_t dimension, const QZ_IVFPQConfig* config);

/* Trains on `count` rows of `dimension` floats (row-major, copied, never changed): coarse
 * centroids by k-means (seeds spread over the rows; a cluster left empty keeps its previous
 * centroid), codebooks from the residuals, and with use_scalar_quant the quantizer's range from
 * the rows. Training again replaces all of it and re-encodes every stored entry into the list of
 * its nearest new centroid, numbers kept. 0; -1 for null arguments, count below nlist, 2^nbits
 * or m, a scalar-quantizer setting it refuses, or out of memory (the index is then as before). */
QZ_API int qz_ivfpq_train(void* index, const float* data, size_t count);

/* Inserts `vector` (dimension floats; scaled in place to unit length in cosine mode) and takes it
 * over (floats and metadata) on 0. -1 for null arguments, no floats, a dimension mismatch, an
 * untrained index, non-finite floats, numbers spent or out of memory: the vector stays the
 * caller's and no number is used. Numbers are never reused: the counter stops before SIZE_MAX,
 * which is never handed out, and a loaded index holding that number (or given that count by its
 * database) has none left. */
QZ_API int qz_ivfpq_insert(void* index, QZ_Vector* vector);

/* The k nearest entries into `results` (k slots), ascending score. nprobe_override and
 * rerank_top of 0 take the index's nprobe and default_rerank; more probes than lists probe all.
 * Candidates kept: max(k * oversampling_factor + 0.5 (truncated, at least k), re-rank count);
 * the first re-rank count of them, in approximate order, get exact scores (an exact score of
 * -1.0 or -2.0, a failed one, is dropped for the approximate one; a cosine score just below 0 by
 * rounding is kept) and the k best of those come first; later
 * candidates keep approximate order and scores. Each hit gets `vector` (a copy owned by the
 * caller: floats and the pairs with key and value, null when the copy cannot be made),
 * `distance` and `id`; `sparse_vector` and `is_sparse` are left as they were. Number of hits; 0
 * for an empty index; -1 for null arguments, k 0, a dimension mismatch or an untrained index. */
QZ_API int qz_ivfpq_search(const void* index, const QZ_Vector* query, size_t k,
                           QZ_SearchResult* results, QZ_DistanceType distance_type,
                           size_t nprobe_override, size_t rerank_top);

/* Entries of the index's nprobe nearest lists within `radius`, at most max_results, in probe and
 * list order (not sorted). Candidates are those whose approximate squared Euclidean distance is
 * at most radius squared (under QZ_DISTANCE_COSINE: whose approximate cosine distance, as
 * qz_ivfpq_search scores it, is at most the radius), at most 2 x max_results of them; a candidate
 * becomes a hit when its exact score is at most the radius: the plain Euclidean distance, or 1
 * minus the cosine similarity under QZ_DISTANCE_COSINE (scalar-quantized when the index keeps
 * copies). Hits as for qz_ivfpq_search. -1 for null arguments, max_results 0, a negative radius,
 * a dimension mismatch or an untrained index. */
QZ_API int qz_ivfpq_range_search(const void* index, const QZ_Vector* query, float radius,
                                 QZ_SearchResult* results, size_t max_results,
                                 QZ_DistanceType distance_type);

/* Marks entry `entry_index` deleted (it no longer appears in searches, and a save leaves it out;
 * the count does not fall). 0; -1 for an unknown or already deleted entry. */
QZ_API int qz_ivfpq_delete(void* index, size_t entry_index);

/* Replaces the floats of a live entry (copied; scaled in cosine mode), re-encodes it and moves it
 * to the list of its nearest centroid; number and metadata stay. 0; -1 for null arguments, a
 * dimension mismatch, an untrained index, non-finite floats or an unknown or deleted entry. */
QZ_API int qz_ivfpq_update(void* index, size_t entry_index, const float* new_data,
                           size_t dimension);

/* The next entry number: entries ever inserted (deleted ones included), or after a load one past
 * the highest number read (SIZE_MAX, spent, when that number is SIZE_MAX). 0 for null. */
QZ_API size_t qz_ivfpq_count(const void* index);

/* 1 once a training succeeded (or a trained section was loaded), else 0; 0 for null. */
QZ_API int qz_ivfpq_is_trained(const void* index);

/* Writes the section at the stream position, little-endian: u64 dimension, nlist, m; u8 nbits;
 * u64 nprobe, train_iters, default_rerank; u32 use_cosine; f32 oversampling_factor; u32 trained;
 * when trained the centroids (nlist x dimension f32) and codebooks (m x 2^nbits x dimension/m
 * f32); u64 number of live entries; per list a u64 entry count and per live entry its m code
 * bytes, its floats and its metadata pairs (u32 count, then length-prefixed key and value), among
 * them the reserved pair carrying its number (an entry's own key that begins with "__qz__." is
 * written escaped: the prefix, one zero byte, then the key, given back as it was on load); then
 * a u32 CRC-32 of every byte before it.
 * `version` is not consulted. 0; -1 for null arguments or a failed write. */
QZ_API int qz_ivfpq_save(const void* index, FILE* out, uint32_t version);

/* Reads a section written by qz_ivfpq_save into a new index in *index_ptr. The CRC is checked
 * before anything is built, every count against the bytes that remain. Entries keep the numbers
 * saved with them (a section without them is numbered in section order); their metadata pairs
 * come back in reverse order; scalar quantization is off. 0; -1 for null arguments, a stored
 * dimension other than `dimension`, a configuration create refuses, damage or out of memory,
 * with nothing left allocated and *index_ptr unchanged. */
QZ_API int qz_ivfpq_load(void** index_ptr, FILE* in, size_t dimension, uint32_t version);

/* Releases the index with every entry; null is ignored. */
QZ_API void qz_ivfpq_destroy(void* index);

QZ_EXTERN_C_END

#endif
