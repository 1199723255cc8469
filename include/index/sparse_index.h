/* The sparse inverted index: sparse vectors stored as documents, numbered by insertion, with one
 * posting list per term index, answering a sparse query by BM25 (k1 1.5, b 0.75; the entries'
 * values are the term frequencies and the query's values the term weights).
 *
 * The index owns the sparse vectors added to it. Document frequencies, lengths and the average
 * length grow with every add and are never lowered by a delete; an update moves them.
 *
 * The index has no lock: its owner calls searches under a read lock and changes under a write
 * lock. Searches keep their scratch to themselves, so several may run at once. Nothing prints.
 *
 * Hits: `vector` null, `sparse_vector` the index's own stored vector of the document (borrowed:
 * valid until the document is updated or the index destroyed; never free it), `is_sparse` 1,
 * `distance` the negated BM25 score, `id` the document number. */
#ifndef QZ_INDEX_SPARSE_INDEX_H
#define QZ_INDEX_SPARSE_INDEX_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "../core/export.h"
#include "../core/types.h"

QZ_EXTERN_C_BEGIN

/* Opaque index handle. */
typedef struct QZ_SparseIndex QZ_SparseIndex;

/* A new empty index over term indexes 0 to dimension - 1 (entries at or beyond it are kept in
 * the stored vector but not indexed). Null for dimension 0 or out of memory. Release with
 * sparse_index_destroy. */
QZ_API QZ_SparseIndex* sparse_index_create(size_t dimension);

/* Adds the vector as the next document. On 0 the index owns the vector; on -1 (null arguments,
 * another dimension, out of memory, with the index unchanged) it stays the caller's. */
QZ_API int sparse_index_add(QZ_SparseIndex* index, QZ_SparseVector* vector);

/* The k best live documents sharing at least one term with the query, by BM25 score, as hits in
 * ascending distance (the negated score); equal scores keep the lower document number first.
 * First resets min(k, document count) result entries (vector and sparse_vector null, is_sparse
 * 1, distance -3.4028235e38). Only QZ_DISTANCE_COSINE and QZ_DISTANCE_DOT_PRODUCT produce hits;
 * the other types give 0. Number of hits; 0 for an empty index; -1 for a null index, query or
 * results, k 0, a query of another dimension, or out of memory. */
QZ_API int sparse_index_search(const QZ_SparseIndex* index, const QZ_SparseVector* query, size_t k,
                               QZ_SearchResult* results, QZ_DistanceType distance_type);

/* Marks the document deleted; searches skip it. 0; -1 for a null index, a number at or past the
 * document count, or a document already deleted. */
QZ_API int sparse_index_delete(QZ_SparseIndex* index, size_t vector_index);

/* Replaces a live document's vector by `new_vector` (of the index's dimension), which the index
 * then owns; the old one is released. 0; -1 for a null index or vector, a number past the end,
 * a deleted document, another dimension, or out of memory (the old vector then stays). */
QZ_API int sparse_index_update(QZ_SparseIndex* index, size_t vector_index,
                               QZ_SparseVector* new_vector);

/* Writes the sparse section at the stream position: per document, in document order, u64 nnz,
 * the entries (u32 term index, f32 value, stored order, all of them), u32 pair count and the
 * pairs in list order (u32-length-prefixed key and value; a missing one has length 0). A deleted
 * document is written with no entries and the single reserved pair "__qz__.deleted" = "1", so
 * the numbering and the document count stay; a live document's own key that begins with
 * "__qz__." is written escaped (the prefix, one zero byte, then the key), so it never reads as
 * that pair. Nothing for an empty index. `version` is not consulted. 0; -1 for null arguments
 * or a failed write. */
QZ_API int sparse_index_save(const QZ_SparseIndex* index, FILE* out, uint32_t version);

/* Reads `count` documents of a sparse section into a new index of `dimension`, stored in
 * *index_out, adding them again in order (so the statistics are recomputed); each document's
 * pairs come back in the reverse of their stored order, a repeated key keeping its last value.
 * A document carrying the reserved deleted pair comes back deleted, without the pair; escaped
 * keys come back as the document's own. Every count and length is checked against the bytes
 * that remain before anything is allocated. 0; -1 for null arguments, dimension 0, or a damaged
 * or short section, with nothing left allocated and *index_out unchanged. `version` is not
 * consulted. */
QZ_API int sparse_index_load(QZ_SparseIndex** index_out, FILE* in, size_t dimension, size_t count,
                             uint32_t version);

/* Releases every posting, stored vector and the index; null is ignored. */
QZ_API void sparse_index_destroy(QZ_SparseIndex* index);

QZ_EXTERN_C_END

#endif
