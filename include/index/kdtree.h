/* The KD-tree over a row store, and exact (exhaustive) k-nearest search.
 *
 * The tree is a binary tree of QZ_KDNode records, each holding only a row number of a borrowed
 * QZ_SoAStorage; the rows' floats, metadata lists and deleted flags stay in the store. The tree is
 * never rebalanced: its shape follows the order of insertion, and every operation walks it
 * without recursion, so a tree as deep as the data (rows inserted in sorted order form a chain)
 * is handled like any other.
 *
 * No function locks anything: the owner calls searches under its read lock and changes under its
 * write lock. Searches keep their state to themselves, so several may run at once.
 *
 * Hits: a search writes at most k (or max_results) QZ_SearchResult records into the caller's
 * array. Each hit's `vector` is a new QZ_Vector owned by the caller (the row's floats and a copy
 * of its metadata list in list order; null when the copy could not be allocated, and the hit still
 * counts), `sparse_vector` null, `is_sparse` 0, `distance` the value distance() gives for the row
 * and the query, `id` the row number. Release with qz_search_results_free. A row whose distance
 * is NaN, or under any type but QZ_DISTANCE_DOT_PRODUCT exactly -1.0 or -2.0 (how distance()
 * reports a failed comparison), is never a hit; a cosine distance that rounding put just below 0
 * is kept as computed. */
#ifndef QZ_INDEX_KDTREE_H
#define QZ_INDEX_KDTREE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "../core/export.h"
#include "../core/types.h"
#include "../storage/soa_storage.h"

QZ_EXTERN_C_BEGIN

/* One node per row in the tree, owned by the tree. A node made at depth d splits on
 * axis = d mod dimension; rows in its left subtree are strictly below its row on that axis, rows in
 * its right subtree greater or equal (equal coordinates lie to the right). */
typedef struct QZ_KDNode {
  size_t vector_index;     /* row number in the store */
  size_t axis;             /* splitting coordinate, below the dimension */
  struct QZ_KDNode* left;  /* owned; null when absent */
  struct QZ_KDNode* right; /* owned; null when absent */
} QZ_KDNode;

/* Links row `vector_index` (already in the store) into the tree, starting at *root with `depth`
 * (callers give 0). It does not look at the deleted flag or check whether the row is already in
 * the tree. 0; -1 for a null slot or store, a row at or past the store's count, or out of memory
 * (the tree is then unchanged). */
QZ_API int kdtree_insert(QZ_KDNode** root, QZ_SoAStorage* storage, size_t vector_index,
                         size_t depth);

/* Takes the row's node out of the tree and marks the row deleted in the store (also when no node
 * held it). 0 when the mark succeeded; -1 for a null slot or store, a row at or past the count, an
 * empty tree, or a row already deleted. */
QZ_API int kdtree_delete(QZ_KDNode** root, QZ_SoAStorage* storage, size_t vector_index);

/* Takes the row's node out, overwrites its floats with `new_data` (dimension floats; the metadata
 * stays) and links it again from depth 0. 0; -1 for null arguments, a row at or past the count or
 * a deleted row. A failure after the node was taken out leaves the row live but out of the tree. */
QZ_API int kdtree_update(QZ_KDNode** root, QZ_SoAStorage* storage, size_t vector_index,
                         const float* new_data);

/* The k nearest live rows in ascending distance; equal distances keep the order in which the walk
 * met them. The first k result slots are zeroed first. Returns the number of hits (at most k), or
 * -1 for a null root, store, query or results, k 0, or a query whose dimension is 0, whose data is
 * null or whose dimension differs from the store's. Only the Euclidean distance prunes subtrees. */
QZ_API int kdtree_knn_search(const QZ_KDNode* root, const QZ_SoAStorage* storage,
                             const QZ_Vector* query, size_t k, QZ_SearchResult* results,
                             QZ_DistanceType distance_type);
/* As kdtree_knn_search, keeping only rows whose metadata list holds a pair equal to both
 * filter_key and filter_value; the filter applies only when both are non-null. */
QZ_API int kdtree_knn_search_filtered(const QZ_KDNode* root, const QZ_SoAStorage* storage,
                                      const QZ_Vector* query, size_t k, QZ_SearchResult* results,
                                      QZ_DistanceType distance_type, const char* filter_key,
                                      const char* filter_value);

/* Live rows within `radius` (distance <= radius), in walk order (a node before its subtrees, the
 * near subtree before the far one), not sorted; when more rows qualify than max_results, the
 * first ones met. The first max_results slots are zeroed first. Number of hits, or -1 as for
 * kdtree_knn_search and for max_results 0 or a negative radius. */
QZ_API int kdtree_range_search(const QZ_KDNode* root, const QZ_SoAStorage* storage,
                               const QZ_Vector* query, float radius, QZ_SearchResult* results,
                               size_t max_results, QZ_DistanceType distance_type);
/* As kdtree_range_search with the key/value filter of kdtree_knn_search_filtered. */
QZ_API int kdtree_range_search_filtered(const QZ_KDNode* root, const QZ_SoAStorage* storage,
                                        const QZ_Vector* query, float radius,
                                        QZ_SearchResult* results, size_t max_results,
                                        QZ_DistanceType distance_type, const char* filter_key,
                                        const char* filter_value);

/* Writes the KD-tree section at the stream position: the subtree of `node` in pre-order, each
 * subtree as a presence byte (0 empty, 1 a node follows), then u32 axis, the row's floats, for
 * version >= 2 its metadata pairs (u32 count, then u32-length-prefixed key and value), then the
 * left and the right subtree. Row numbers are not written. 0; -1 for a null stream or store, a
 * node whose row is not in the store, a dimension or axis beyond 32 bits, or a failed write (the
 * section is then partly written). */
QZ_API int kdtree_save_recursive(const QZ_KDNode* node, const QZ_SoAStorage* storage, FILE* out,
                                 uint32_t version);

/* Reads a section written by kdtree_save_recursive into *root, appending each row to the store in
 * pre-order, so a row's number becomes its pre-order position in the saved tree. Metadata pairs
 * (version >= 2) are set one by one as vector_set_metadata does, so each list comes back reversed.
 * Every presence byte, axis, count and length is checked against the dimension and the bytes
 * that remain before anything is allocated. 0; -1 for a null slot, stream or store, a dimension
 * of 0 or unequal to the store's, or a damaged or short section: then *root is unchanged, every
 * node made is freed, and rows appended so far stay in the store (the caller abandons it). */
QZ_API int kdtree_load_recursive(QZ_KDNode** root, QZ_SoAStorage* storage, FILE* in,
                                 size_t dimension, uint32_t version);

/* Frees every node of the subtree; the rows stay in the store. Null is ignored. */
QZ_API void kdtree_destroy_recursive(QZ_KDNode* node);

/* Exact k-nearest search over the rows of a tree. With a root: the rows of the tree's nodes in
 * pre-order (node, left, right) whose number is below the store's count, at most total_count of
 * them. Without a root: row numbers 0 to total_count-1, skipping numbers past the store's count
 * (deleted rows are included). Hits in ascending distance, equal distances in scan order, each
 * `id` the row number. Number of hits; 0 when total_count is 0 or nothing was collected; -1 for a
 * null query, results or store, k 0, or a query whose dimension is 0, whose data is null or
 * whose dimension differs from the store's. */
QZ_API int exact_knn_search_kdtree(const QZ_KDNode* root, const QZ_SoAStorage* storage,
                                   size_t total_count, const QZ_Vector* query, size_t k,
                                   QZ_SearchResult* results, QZ_DistanceType distance_type);

/* Exact k-nearest search over an array of vectors. Null entries, entries without data and entries
 * whose dimension differs from the query's are skipped. The first min(k, count) slots are reset
 * (vector and sparse_vector null, is_sparse 0, distance 3.4028235e38; id kept). Hits in ascending
 * distance, equal distances in array order, `id` the array position, `vector` a copy of the entry.
 * Number of hits (at most min(k, count)); 0 for count 0; -1 for null vectors with count > 0, a null
 * query or results, k 0, or a query whose dimension is 0 or whose data is null. */
QZ_API int exact_knn_search_vectors(const QZ_Vector** vectors, size_t count, const QZ_Vector* query,
                                    size_t k, QZ_SearchResult* results,
                                    QZ_DistanceType distance_type);

QZ_EXTERN_C_END

#endif
