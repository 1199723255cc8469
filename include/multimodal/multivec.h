/* The multi-vector index: documents made of up to `max_chunks_per_doc` chunk vectors under a
 * caller's 64-bit id, ranked for a query vector by aggregating the query's distance to each chunk
 * (smaller is better). Search scans every live document.
 *
 * The index is a plain structure without a lock, handled through an untyped pointer: callers
 * serialise access to one index. Nothing prints. */
#ifndef QZ_MULTIMODAL_MULTIVEC_H
#define QZ_MULTIMODAL_MULTIVEC_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "../core/export.h"
#include "../core/types.h"

QZ_EXTERN_C_BEGIN

/* How chunk distances make a document's score. Any other value behaves as MAX_SIM. */
typedef enum QZ_DocAggregation {
  QZ_DOC_AGG_MAX_SIM = 0, /* the smallest chunk distance */
  QZ_DOC_AGG_AVG_SIM = 1, /* their mean (float sum in chunk order, divided by the count) */
  QZ_DOC_AGG_SUM_SIM = 2  /* their sum, in chunk order */
} QZ_DocAggregation;

/* `max_chunks_per_doc` 0 means 256. A null configuration means 256 and MAX_SIM. */
typedef struct QZ_MultiVecConfig {
  size_t max_chunks_per_doc;
  QZ_DocAggregation aggregation;
} QZ_MultiVecConfig;

/* One hit: the aggregated distance, the document's chunk count and the position of its chunk
 * nearest to the query (the first of equal ones). */
typedef struct QZ_DocSearchResult {
  uint64_t doc_id;
  float score;
  size_t num_chunks;
  size_t best_chunk_index;
} QZ_DocSearchResult;

/* A new empty index; null for dimension 0 or out of memory. Release with multivec_destroy. */
QZ_API void* multivec_create(size_t dimension, const QZ_MultiVecConfig* config);

/* Frees the index and every document (null is ignored). */
QZ_API void multivec_destroy(void* index);

/* Stores a copy of `num_chunks` × `dimension` floats as a new live document. 0; -1 for a null
 * index or chunks, num_chunks 0 or above the limit, a dimension other than the index's, an id
 * that is live, or out of memory. The id of a deleted document may be added again. */
QZ_API int multivec_add_document(void* index, uint64_t doc_id, const float* chunks,
                                 size_t num_chunks, size_t dimension);

/* Deletes the live document with that id (its chunks are freed). 0; -1 when there is none. */
QZ_API int multivec_delete_document(void* index, uint64_t doc_id);

/* The min(k, live documents) best documents in ascending score, written to `results` (room for
 * k). Equal scores keep the earlier-added document, both for the k-th place and in the order.
 * A distance type outside 0..4 scores every chunk -1, as distance() does. Returns the number
 * written; -1 for a null index, query or results, k 0, or out of memory. */
QZ_API int multivec_search(void* index, const float* query, size_t k, QZ_DocSearchResult* results,
                           QZ_DistanceType distance_type);

/* Live documents; 0 for null. */
QZ_API size_t multivec_count_documents(const void* index);

/* Chunks of the live documents; 0 for null. */
QZ_API size_t multivec_count_chunks(const void* index);

/* Writes at the stream position, little-endian, no header: u32 dimension, u32
 * max_chunks_per_doc, u32 aggregation, u32 live document count N, then per live document in
 * insertion order u64 id, u32 chunk count C and C × dimension f32. 0; -1 for a null argument, a
 * failed write, or a value that does not fit its u32 field. The stream stays the caller's. */
QZ_API int multivec_save(const void* index, FILE* out);

/* Reads a stream written by multivec_save from the stream position; `expected_dimension` 0
 * accepts any. 0 with the new index stored in *index; -1 for null arguments, another dimension,
 * a short or damaged stream, a document the index would refuse (no chunks, too many, a repeated
 * id) or out of memory, with *index untouched. */
QZ_API int multivec_load(void** index, FILE* in, size_t expected_dimension);

QZ_EXTERN_C_END

#endif /* QZ_MULTIMODAL_MULTIVEC_H */
