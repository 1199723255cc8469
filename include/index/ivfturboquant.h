/* IVF-TurboQuant: the IVF-Flat index (index/ivfflat.h) with a TurboQuant code
 * (storage/turboquant.h) beside every stored vector. A k-nearest search prepares the query once,
 * ranks the live entries of the probed lists by the quantizer's estimate, keeps the best
 * max(k, default_rerank), replaces the estimates of the first default_rerank of those by exact
 * distances and returns the k best. Range searches use exact distances only.
 *
 * The dimension must be even. The index owns one quantizer, built at creation from the `turbo`
 * settings and never replaced; codes are a deterministic function of the vector and those
 * settings, so sections store no codes and a load recomputes them.
 *
 * Everything not stated here is as for IVF-Flat: training (k-means seeded with the first nlist
 * vectors, empty clusters keep their centroid), ids, ownership of inserted vectors, hits, the
 * key/value filter, the rule on negative and NaN scores, delete, count, the lifecycle and the
 * absence of a lock (searches keep their scratch to the call, so several may run at once).
 * Nothing prints. */
#ifndef QZ_INDEX_IVFTURBOQUANT_H
#define QZ_INDEX_IVFTURBOQUANT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "../core/export.h"
#include "../core/types.h"
#include "../storage/turboquant.h"

QZ_EXTERN_C_BEGIN

/* Configuration, copied unchanged (turbo included: no zero field takes a default, and settings
 * that turboquant_create refuses make creation fail); only nprobe is lowered to nlist when
 * greater. Defaults when none is given: nlist 64, nprobe 4, train_iters 15, use_cosine 0,
 * default_rerank 200, turbo = {bits 8, projections 2 for a dimension below 4 else dimension / 4,
 * seed 42, use_qjl 1, QZ_TURBOQUANT_ROTATION_AUTO}. */
typedef struct QZ_IVFTurboQuantConfig {
  size_t nlist;              /* number of centroids and lists */
  size_t nprobe;             /* lists probed per search */
  size_t train_iters;        /* k-means iterations */
  int use_cosine;            /* k-means runs on unit-length copies of the training vectors */
  size_t default_rerank;     /* candidates re-scored exactly; also the least candidate count */
  QZ_TurboQuantConfig turbo; /* the quantizer's settings */
} QZ_IVFTurboQuantConfig;

/* Opaque index handle. */
typedef struct QZ_IVFTurboQuantIndex QZ_IVFTurboQuantIndex;

/* A new untrained index with its quantizer; config may be null (defaults). Null for a dimension
 * of 0 or odd, quantizer settings turboquant_create refuses, or out of memory. Release with
 * ivfturboquant_destroy. */
QZ_API QZ_IVFTurboQuantIndex* ivfturboquant_create(size_t dimension,
                                                   const QZ_IVFTurboQuantConfig* config);

/* Learns the centroids as ivfflat_train does, on a private copy of the training vectors that is
 * scaled to unit length when use_cosine is set (zero vectors stay as they are); the caller's data
 * is never changed. Entries already held move to their nearest new list and keep their ids and
 * codes. 0; -1 for null data or index, count 0 or below nlist, nlist 0, or out of memory (the
 * index is then as before). */
QZ_API int ivfturboquant_train(QZ_IVFTurboQuantIndex* index, const float* data, size_t count);

/* 1 when trained, else 0 (0 for null). */
QZ_API int ivfturboquant_is_trained(const QZ_IVFTurboQuantIndex* index);

/* As ivfflat_insert (the vector is placed and stored unscaled, whatever use_cosine says), and
 * encodes it. 0 (vector taken over); -1 with the vector left the caller's. */
QZ_API int ivfturboquant_insert(QZ_IVFTurboQuantIndex* index, QZ_Vector* vector);

/* The probed lists' live entries passing the filter are ranked by the estimate
 * turboquant_distance_prepared against the query prepared once (QZ_DISTANCE_EUCLIDEAN,
 * QZ_DISTANCE_COSINE and QZ_DISTANCE_DOT_PRODUCT only: the estimator cannot score
 * QZ_DISTANCE_MANHATTAN or QZ_DISTANCE_HAMMING, and the search answers -1 for them); an estimate
 * of exactly -1.0 or -2.0 (a failed one) is dropped except under QZ_DISTANCE_DOT_PRODUCT. The
 * best c = max(k, default_rerank) estimates are kept (an equal estimate does not displace the
 * current worst); the first min(n, default_rerank) of them in ascending estimate take their exact
 * distance() unless that one would be dropped.
 * The hits are the k best candidates, an earlier candidate winning a tie; with k at most
 * default_rerank every hit carries its exact distance.
 *
 * Under QZ_DISTANCE_EUCLIDEAN an estimate is a squared distance while the exact distance is not:
 * when both kinds are ranked together (k above default_rerank, or an exact score dropped), an
 * exact distance d is compared as d * d, and each hit still reports the value it was given (d,
 * or the squared estimate), so the reported distances need not ascend in that case.
 *
 * Number of hits; 0 when the index has no lists or nprobe is 0; -1 for null arguments, query
 * data null, k 0, an untrained index, a query of another dimension, QZ_DISTANCE_MANHATTAN or
 * QZ_DISTANCE_HAMMING, or out of memory. */
QZ_API int ivfturboquant_search(const QZ_IVFTurboQuantIndex* index, const QZ_Vector* query,
                                size_t k, QZ_SearchResult* results, QZ_DistanceType distance_type,
                                const char* filter_key, const char* filter_value);

/* As ivfflat_range_search, with exact distances; codes are not read. */
QZ_API int ivfturboquant_range_search(const QZ_IVFTurboQuantIndex* index, const QZ_Vector* query,
                                      float radius, QZ_SearchResult* results, size_t max_results,
                                      QZ_DistanceType distance_type, const char* filter_key,
                                      const char* filter_value);

/* As ivfflat_delete. */
QZ_API int ivfturboquant_delete(QZ_IVFTurboQuantIndex* index, size_t entry_index);

/* As ivfflat_update (in a trained index the entry moves to the list of its nearest centroid;
 * its id and metadata stay), and re-encodes the entry from the new data. 0; -1 as ivfflat_update,
 * the entry then unchanged, code included. */
QZ_API int ivfturboquant_update(QZ_IVFTurboQuantIndex* index, size_t entry_index,
                                const float* new_data, size_t dimension);

/* Number of live entries; 0 for null. */
QZ_API size_t ivfturboquant_count(const QZ_IVFTurboQuantIndex* index);

/* Writes the section at the stream position (little-endian u32 fields): dimension, nlist,
 * nprobe, train_iters, use_cosine, default_rerank, then the turbo settings bits, projections,
 * seed bits 0-31, seed bits 32-63, use_qjl, rotation; trained, next_id; when trained the
 * nlist x dimension centroid floats; nlist again; then the lists exactly as IVF-Flat writes them.
 * No codes are written. `version` is not consulted. 0; -1 for null arguments, sizes or ids beyond
 * 32 bits, or a failed write. */
QZ_API int ivfturboquant_save(const QZ_IVFTurboQuantIndex* index, FILE* out, uint32_t version);

/* Reads a section written by ivfturboquant_save into a new index in *index_ptr, rebuilding the
 * quantizer from the stored settings and seed and recomputing every entry's code (deleted ones
 * too, on up to QZ_THREADS threads as diskann_build says, at most 8 and one per 4096 entries,
 * joined before it returns), so the codes equal those held when it was saved. Checks as ivfflat_load; also refuses an
 * odd or zero dimension and settings turboquant_create refuses. Every count is checked against
 * the bytes that remain before it sizes anything. 0; -1 with nothing left allocated and
 * *index_ptr unchanged. */
QZ_API int ivfturboquant_load(void** index_ptr, FILE* in, size_t dimension, uint32_t version);

/* Releases the index, every entry and code, and the quantizer; null is ignored. */
QZ_API void ivfturboquant_destroy(QZ_IVFTurboQuantIndex* index);

QZ_EXTERN_C_END

#endif
