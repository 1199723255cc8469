/* IVF-SQ8: the IVF-Flat index (index/ivfflat.h) with an 8-bit scalar-quantized code of every
 * entry. A k-nearest search scores the entries of the probed lists on their decoded codes,
 * keeps the best max(k, default_rerank), re-scores the first default_rerank of those with the
 * exact vectors and returns the k smallest scores. Training learns the coarse centroids by
 * k-means and, from the same training vectors, the quantization template (the trained range of
 * the scalar quantizer, storage/scalar_quant.h).
 *
 * Everything not stated here is as for IVF-Flat: ids, ownership of inserted vectors, hits, the
 * key/value filter, the rule on negative and NaN scores, delete, count, the lifecycle and the
 * absence of a lock. Nothing prints. */
#ifndef QZ_INDEX_IVFSQ8_H
#define QZ_INDEX_IVFSQ8_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "../core/export.h"
#include "../core/types.h"

QZ_EXTERN_C_BEGIN

/* Configuration, copied unchanged except that nprobe is lowered to nlist when greater.
 * Defaults when none is given: nlist 64, nprobe 4, train_iters 15, use_cosine 0,
 * per_dimension 0, default_rerank 200. */
typedef struct QZ_IVFSQ8Config {
  size_t nlist;
  size_t nprobe;
  size_t train_iters;
  int use_cosine;        /* k-means runs on unit-length copies of the training vectors */
  int per_dimension;     /* template with one pair of bounds per dimension, else one pair */
  size_t default_rerank; /* candidates re-scored exactly per k-nearest search */
} QZ_IVFSQ8Config;

/* Opaque index handle. */
typedef struct QZ_IVFSQ8Index QZ_IVFSQ8Index;

/* A new untrained index without a template; config may be null (defaults). Null for dimension 0
 * or out of memory. Release with ivfsq8_destroy. */
QZ_API QZ_IVFSQ8Index* ivfsq8_create(size_t dimension, const QZ_IVFSQ8Config* config);

/* Learns the centroids as ivfflat_train does (on unit-length copies of the training vectors when
 * use_cosine is set; the caller's data is never changed) and the template: per dimension, or one
 * global pair, the smallest and largest training value, taken from the training vectors as given
 * (the space in which inserted vectors are stored and coded). Training an index that already
 * holds entries re-places every entry in its nearest new list and re-codes it against the new
 * template, keeping its id. 0; -1 for null data or index, count 0 or below nlist, nlist 0, or out
 * of memory (the index is then as before). */
QZ_API int ivfsq8_train(QZ_IVFSQ8Index* index, const float* data, size_t count);

/* 1 when trained, else 0 (0 for null). */
QZ_API int ivfsq8_is_trained(const QZ_IVFSQ8Index* index);

/* As ivfflat_insert, and makes the entry's code (one byte per dimension against the template's
 * bounds). 0 (vector taken over); -1 with the vector left the caller's. */
QZ_API int ivfsq8_insert(QZ_IVFSQ8Index* index, QZ_Vector* vector);

/* Candidates of the probed lists (live, passing the filter) scored by distance(query, decoded
 * code) into a bounded heap of max(k, default_rerank); the first min(n, default_rerank) of them
 * in ascending approximate score get their exact distance (unless that score would be dropped);
 * the hits are the k smallest of the mixed scores, in ascending order, an earlier candidate
 * winning a tie. With default_rerank 0 every hit carries its approximate distance. Number of hits;
 * 0 when the index has no lists or nprobe is 0; -1 as ivfflat_search. */
QZ_API int ivfsq8_search(const QZ_IVFSQ8Index* index, const QZ_Vector* query, size_t k,
                         QZ_SearchResult* results, QZ_DistanceType distance_type,
                         const char* filter_key, const char* filter_value);

/* As ivfflat_range_search, scored with the exact distance of each entry's vector. */
QZ_API int ivfsq8_range_search(const QZ_IVFSQ8Index* index, const QZ_Vector* query, float radius,
                               QZ_SearchResult* results, size_t max_results,
                               QZ_DistanceType distance_type, const char* filter_key,
                               const char* filter_value);

/* As ivfflat_delete. */
QZ_API int ivfsq8_delete(QZ_IVFSQ8Index* index, size_t entry_index);

/* As ivfflat_update, and re-codes the entry from the new data. 0; -1 as ivfflat_update. */
QZ_API int ivfsq8_update(QZ_IVFSQ8Index* index, size_t entry_index, const float* new_data,
                         size_t dimension);

/* Number of live entries; 0 for null. */
QZ_API size_t ivfsq8_count(const QZ_IVFSQ8Index* index);

/* Writes the section at the stream position (little-endian u32 fields): dimension, nlist,
 * nprobe, train_iters, use_cosine, per_dimension, default_rerank, trained, next_id; when trained
 * the centroid floats, then the template's dimension, bits (8), per_dimension and
 * bytes_per_vector and its b lower and b upper bounds (b = dimension with per_dimension, else 1);
 * nlist again; then the lists as IVF-Flat writes them with each entry's bytes_per_vector code
 * bytes after its floats. `version` is not consulted. 0; -1 for null arguments, sizes or ids
 * beyond 32 bits, or a failed write. */
QZ_API int ivfsq8_save(const QZ_IVFSQ8Index* index, FILE* out, uint32_t version);

/* Reads a section written by ivfsq8_save into a new index in *index_ptr; codes are read, not
 * recomputed. Checks as ivfflat_load, and refuses a template whose dimension, bits, byte count
 * or per-dimension setting does not match the index, and entries in an untrained section.
 * 0; -1 with nothing left allocated and *index_ptr unchanged. */
QZ_API int ivfsq8_load(void** index_ptr, FILE* in, size_t dimension, uint32_t version);

/* Releases the index, every entry and code, and the template; null is ignored. */
QZ_API void ivfsq8_destroy(QZ_IVFSQ8Index* index);

QZ_EXTERN_C_END

#endif
