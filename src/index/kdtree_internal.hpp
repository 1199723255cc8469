// Pieces of the KD-tree shared by its modules (tree changes and searches, the file section).
#pragma once

#include <cstddef>

#include "index/kdtree.h"

namespace qz::kdtree_detail {

// A node with no children, or null when out of memory.
QZ_KDNode* kdtree_create_node(size_t vector_index, size_t axis) noexcept;

// Frees every node of a subtree without recursion or extra memory.
void destroy_subtree(QZ_KDNode* node) noexcept;

// Row `index`'s floats, or null when the row is not in the store.
inline const float* row_data(const QZ_SoAStorage* s, size_t index) noexcept {
  return index < s->count ? s->data + index * s->dimension : nullptr;
}

}  // namespace qz::kdtree_detail
