// Pieces of the KD-tree shared by its modules (tree changes and searches, the file section).
#pragma once

#include <cstddef>

#include "index/kdtree.h"
#include "index/row_filter.hpp"

namespace qz::kdtree_detail {

// A node with no children, or null when out of memory.
QZ_KDNode* kdtree_create_node(size_t vector_index, size_t axis) noexcept;

// Frees every node of a subtree without recursion or extra memory.
void destroy_subtree(QZ_KDNode* node) noexcept;

// Row `index`'s floats, or null when the row is not in the store.
inline const float* row_data(const QZ_SoAStorage* s, size_t index) noexcept {
  return index < s->count ? s->data + index * s->dimension : nullptr;
}

// The k-nearest and range searches (tree walk) and the exhaustive pre-order search with any filter
// shape (index/row_filter.hpp): the unfiltered searches' distances and tie rules, over the rows
// that pass.
int knn_filtered(const QZ_KDNode* root, const QZ_SoAStorage* storage, const QZ_Vector* query,
                 size_t k, QZ_SearchResult* results, QZ_DistanceType distance_type,
                 const index_detail::RowFilter& filter);
int range_filtered(const QZ_KDNode* root, const QZ_SoAStorage* storage, const QZ_Vector* query,
                   float radius, QZ_SearchResult* results, size_t max_results,
                   QZ_DistanceType distance_type, const index_detail::RowFilter& filter);
int exact_knn_filtered(const QZ_KDNode* root, const QZ_SoAStorage* storage, size_t total_count,
                       const QZ_Vector* query, size_t k, QZ_SearchResult* results,
                       QZ_DistanceType distance_type, const index_detail::RowFilter& filter);
// exact_knn_search_kdtree (with a root) for each of nq queries, query q at queries + q * the
// store's dimension filling results + q * k: the same hits, scores bit for bit and ties as each
// alone, scored a block of rows against many queries at once. 0 (nothing written for a tree
// that addresses no row), or -1 with no slot written when its scratch cannot be had (errno
// ENOMEM).
int exact_knn_batch(const QZ_KDNode* root, const QZ_SoAStorage* storage, size_t total_count,
                    const float* queries, size_t nq, size_t k, QZ_SearchResult* results,
                    QZ_DistanceType distance_type);

}  // namespace qz::kdtree_detail
