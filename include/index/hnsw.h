/* HNSW index: a hierarchical navigable small-world graph over the rows of a row store, optionally
 * walked with sign-bit codes (binary quantization) and re-ranked with exact distances.
 *
 * The index keeps no vectors of its own: node i addresses one row of a QZ_SoAStorage, and that
 * row number is the id its hits carry. Every operation takes the index as an untyped handle made
 * by qz_hnsw_create or qz_hnsw_load.
 *
 * Concurrency: the index has no lock. Inserts, deletes, updates, reserve and destroy need
 * exclusive use; searches only read the index (each search keeps its own visited marks and
 * candidate heaps), so any number of searches may run together. (A database containing the
 * index commits most single inserts beside its searches through internal calls, each search
 * seeing the graph before the insert or after it.) Nothing is printed. */
#ifndef QZ_INDEX_HNSW_H
#define QZ_INDEX_HNSW_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "../core/export.h"
#include "../core/types.h"
#include "../storage/soa_storage.h"

QZ_EXTERN_C_BEGIN

/* Settings of an index; a null record means all defaults (M 16, efConstruction 200, efSearch 50,
 * maxLevel 16, no binary quantization, no re-ranking, no ACORN widening, acorn_hops 1,
 * Euclidean). */
typedef struct QZ_HNSWConfig {
  size_t M;              /* neighbours per node on layers 1 and up (layer 0 has 2M); 0 means 16;
                            above 1024 the index is refused */
  size_t efConstruction; /* candidate-heap capacity of an insert, per layer; 0 means 200 */
  size_t efSearch;       /* candidate-heap capacity of a search on layer 0; 0 means 50. A search
                            uses max(efSearch, k) */
  size_t maxLevel;       /* highest layer a node can get; 0 means 16 */
  int use_binary_quant;  /* non-zero: every node gets a sign-bit code and searches walk the graph
                            by Hamming distance (stored as 1) */
  size_t quant_rerank;   /* with binary quantization: at least this many candidates are re-ranked
                            with exact distances; 0 = no re-ranking (hits then carry Hamming
                            distances) */
  int use_acorn;         /* non-zero: a filtered search widens its candidate heap (stored as 1);
                            a database's search only when under a tenth of the rows match */
  size_t acorn_hops;     /* widening factor minus one: 1 or 2 kept, any other value becomes 1 */
  QZ_DistanceType distance_type; /* metric the graph is built with; outside the type: refused */
} QZ_HNSWConfig;

/* A new empty index of `dimension` floats per vector. With a row store the index borrows it (the
 * caller keeps it alive and destroys it after the index); without one the index makes and owns
 * its own. Null for dimension 0, M above 1024, a distance type outside QZ_DistanceType, or out
 * of memory. */
QZ_API void* qz_hnsw_create(size_t dimension, const QZ_HNSWConfig* config, QZ_SoAStorage* storage);

/* Makes room for n more nodes (and, for an owned row store, n more rows) before a run of inserts.
 * 0; -1 for a null handle, n 0 or out of memory (what could be grown stays grown, the index
 * stays usable). A borrowed row store is not touched. */
QZ_API int qz_hnsw_reserve(void* index, size_t n);

/* Appends the vector's floats and metadata list as a new row and links it as the next node, then
 * repairs a slice of the lists that name deleted nodes (see qz_hnsw_delete).
 * 0: the index took the vector over (it is released; its list stays with the row).
 * -1: the vector stays the caller's. That happens for a null handle or vector or a dimension
 * other than the index's (nothing changes), when the row cannot be added (the list is given back
 * to the vector), or when linking fails: then the row and its node stay, flagged deleted, the row
 * keeps the list, and the vector is left without its list. */
QZ_API int qz_hnsw_insert(void* index, QZ_Vector* vector);

/* As qz_hnsw_insert for a row of floats without metadata; the caller keeps `data`.
 * -1 for a null handle or data, a dimension 0 or other than the index's, or a failure. */
QZ_API int qz_hnsw_insert_raw(void* index, const float* data, size_t dimension);

/* The k nearest live rows to `query` under `metric`, written to results[0..hits) in ascending
 * distance (equal distances in node order). Hit distances: squared Euclidean distance, 1 - cosine
 * similarity, the negated dot product, Manhattan distance (Hamming: squared Euclidean), each
 * summed as search/distance.h sums it (one accumulator, index order) whatever kernel the walk
 * measured with, so a hit's distance is the same on every machine; with binary quantization and
 * no re-ranking, Hamming distances of the sign-bit codes. Each hit's `vector`
 * is a new copy of the row with its metadata (release with qz_search_results_free); `id` is the
 * row number. With a filter key, only rows whose first pair with that key has exactly
 * `filter_value` qualify (a null value matches nothing); the walk explores every live neighbour
 * as without a filter but admits only qualifying rows to its heap of max(efSearch, k) (widened
 * with ACORN), and when it ends with fewer than k, every qualifying row is scored exactly, so a
 * filtered search returns min(k, qualifying rows) hits.
 * Returns the number of hits (at most k), 0 for a query of another dimension or an empty index
 * (results untouched), -1 for a null handle, query or results, k 0 or out of memory. The first
 * k records are zeroed before the walk otherwise. */
QZ_API int qz_hnsw_search(void* index, const QZ_Vector* query, size_t k, QZ_SearchResult* results,
                          QZ_DistanceType metric, const char* filter_key, const char* filter_value);

/* Hits of the search with k = max_results whose distance is at most `radius`, in ascending
 * distance. Returns their number; -1 for a null handle, query, query data or results,
 * max_results 0, a negative radius or a query of another dimension; 0 for an empty index. */
QZ_API int qz_hnsw_range_search(void* index, const QZ_Vector* query, float radius,
                                QZ_SearchResult* results, size_t max_results,
                                QZ_DistanceType metric, const char* filter_key,
                                const char* filter_value);

/* Flags the node deleted: no search returns it or counts it as a hit any more, and no saved list
 * names it. The lists that name it are repaired later, in bounded slices: each later insert and
 * update chooses about 2M lists again, oldest delete first, and a delete that finds more than
 * max(64, count / 8) deletes unrepaired repairs whole nodes until it is back at that. Until its
 * lists are repaired a walk may pass through the node (measure and expand it) but never holds
 * it as a hit; a save writes those lists as their repair would choose them. When it was the
 * entry point, the live node with the highest level (lowest number on ties) takes over. The row
 * store is not touched (its owner flags the row). 0; -1 for a null handle, a number not below
 * the count, or a node already deleted. */
QZ_API int qz_hnsw_delete(void* index, size_t node_index);

/* Overwrites the node's row in place (and its code with binary quantization) and links the node
 * again for its new floats, keeping its number: its lists are chosen again as an insert chooses
 * them, its new neighbours link back to it, and old neighbours it no longer lists stop listing
 * it. Then it repairs a slice of the deletes' lists, as an insert does. 0; -1 for a null handle
 * or data, a number not below the count, another dimension, a deleted node or row, or out of
 * memory. */
QZ_API int qz_hnsw_update(void* index, size_t node_index, const float* new_data, size_t dimension);

/* Nodes made so far, deleted ones included; 0 for null. */
QZ_API size_t qz_hnsw_count(const void* index);

/* Releases the index, and its row store when it owns it; null is ignored. */
QZ_API void qz_hnsw_destroy(void* index);

/* Writes the index's section of the database file at the stream's position: u32 M,
 * efConstruction, efSearch, maxLevel; u64 count and entry point; per node its u32 level, its
 * row's floats and (version 2 or more) its row's metadata pairs; then per node and layer a u32
 * list length and the neighbour numbers as i64. A deleted node carries one extra reserved pair
 * that the loader strips; the first node (version 2 or more) also carries, as reserved pairs,
 * those of distance_type, use_binary_quant, quant_rerank, use_acorn and acorn_hops that differ
 * from their defaults. A row's own key that begins with the reserved prefix "__qz__." is written
 * escaped: the prefix, one zero byte, then the key, which the loader gives back as it was. 0; -1
 * for a null handle or stream or a failed write. */
QZ_API int qz_hnsw_save(const void* index, FILE* file, uint32_t version);

/* Reads a section written by qz_hnsw_save (versions 1 to 4) into a new index that owns a new row
 * store, node i on row i, deleted nodes and rows flagged again. The loaded index has the four
 * stored parameters and the settings its first node carries (binary codes made again from the
 * rows), the defaults for the rest (no binary quantization, re-ranking or ACORN, Euclidean: also
 * all of them for a section without nodes or of version 1). 0 with the index in *out; -1 for a
 * null out pointer or stream, dimension 0, or a damaged or truncated section (*out untouched,
 * nothing left allocated). */
QZ_API int qz_hnsw_load(void** out, FILE* file, size_t dimension, uint32_t version);

QZ_EXTERN_C_END

#endif
