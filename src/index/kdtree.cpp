// KD-tree changes: insert, delete, update, destroy. Every walk is a loop or runs on an explicit
// stack, because the tree is never rebalanced and rows inserted in sorted order form a chain as
// deep as the data.
#include "index/kdtree.h"

#include <cstdlib>
#include <vector>

#include "core/capi.hpp"
#include "index/kdtree_internal.hpp"

namespace qz::kdtree_detail {

QZ_KDNode* kdtree_create_node(size_t vector_index, size_t axis) noexcept {
  auto* n = static_cast<QZ_KDNode*>(std::malloc(sizeof(QZ_KDNode)));
  if (n) *n = QZ_KDNode{vector_index, axis, nullptr, nullptr};
  return n;
}

void destroy_subtree(QZ_KDNode* node) noexcept {
  // Right rotations move every left child onto one right spine, which is freed as it is passed.
  while (node) {
    if (QZ_KDNode* l = node->left) {
      node->left = l->right;
      l->right = node;
      node = l;
    } else {
      QZ_KDNode* next = node->right;
      std::free(node);
      node = next;
    }
  }
}

}  // namespace qz::kdtree_detail

namespace {

using qz::kdtree_detail::destroy_subtree;
using qz::kdtree_detail::kdtree_create_node;
using qz::kdtree_detail::row_data;

struct MinResult {
  const QZ_KDNode* node;  // null when a row could not be read
};

// The node of `root`'s subtree whose row is smallest on `target`, exactly as the natural
// recursion finds it: down the left spine while a node splits on `target` (its right side cannot
// be smaller); at any other node the smallest of the node, its left minimum and its right
// minimum, each replacing the winner only when strictly smaller. The recursion is replayed on an
// explicit stack of frames so that comparison order, and so ties and NaN handling, stay the same.
MinResult kdtree_find_min(const QZ_KDNode* root, size_t target, const QZ_SoAStorage* s) {
  struct Frame {
    const QZ_KDNode* node;
    const QZ_KDNode* best;
    float best_value;
    int stage;  // 0: left child next, 1: right child next, 2: done
  };
  std::vector<Frame> stack;
  const QZ_KDNode* ret = nullptr;
  bool have_ret = false;

  // Enters a subtree: either answers at once (left spine ends) or pushes a frame.
  auto enter = [&](const QZ_KDNode* n) -> bool {
    while (n->axis == target) {
      if (!n->left) {
        ret = n;
        have_ret = true;
        return true;
      }
      n = n->left;
    }
    const float* r = row_data(s, n->vector_index);
    if (!r) return false;
    stack.push_back(Frame{n, n, r[target], 0});
    return true;
  };

  if (!enter(root)) return {nullptr};
  for (;;) {
    if (have_ret) {
      if (stack.empty()) return {ret};
      have_ret = false;
      Frame& f = stack.back();
      const float* r = row_data(s, ret->vector_index);
      if (!r) return {nullptr};
      if (r[target] < f.best_value) {
        f.best = ret;
        f.best_value = r[target];
      }
    }
    Frame& f = stack.back();
    if (f.stage == 0) {
      f.stage = 1;
      if (const QZ_KDNode* l = f.node->left) {
        if (!enter(l)) return {nullptr};
        continue;
      }
    }
    Frame& g = stack.back();
    if (g.stage == 1) {
      g.stage = 2;
      if (const QZ_KDNode* r = g.node->right) {
        if (!enter(r)) return {nullptr};
        continue;
      }
    }
    ret = stack.back().best;
    have_ret = true;
    stack.pop_back();
  }
}

// Takes row `target`'s node out of the subtree at *slot (comparison axis depth mod dimension).
// The natural recursion only ever recurses as its last step, so it is a loop. It runs in two
// passes so that a failed allocation cannot leave a half-changed tree: the first pass walks
// without changing anything and records each minimum it needs (the only step that allocates);
// the second pass replays the walk with those answers and changes the tree.
void kdtree_delete_recursive(QZ_KDNode** root_slot, QZ_SoAStorage* s, size_t root_target) {
  const size_t dim = s->dimension;
  std::vector<MinResult> mins;

  // Pass 1: the same walk over the unchanged tree. Where pass 2 moves a left subtree to the
  // right, pass 1 simply continues into that left subtree.
  {
    const QZ_KDNode* node = *root_slot;
    size_t target = root_target, depth = 0;
    while (node) {
      size_t axis = depth % dim;
      if (node->vector_index != target) {
        const float* a = row_data(s, node->vector_index);
        const float* t = row_data(s, target);
        if (!a || !t) break;
        node = a[axis] > t[axis] ? node->left : node->right;
        ++depth;
        continue;
      }
      if (!node->left && !node->right) break;
      const QZ_KDNode* sub = node->right ? node->right : node->left;
      MinResult m = kdtree_find_min(sub, axis, s);
      mins.push_back(m);
      if (!m.node) break;
      target = m.node->vector_index;
      node = sub;
      ++depth;
    }
  }

  // Pass 2: no allocation from here on.
  QZ_KDNode** slot = root_slot;
  size_t target = root_target, depth = 0, next_min = 0;
  while (QZ_KDNode* node = *slot) {
    size_t axis = depth % dim;
    if (node->vector_index != target) {
      const float* a = row_data(s, node->vector_index);
      const float* t = row_data(s, target);
      if (!a || !t) return;
      slot = a[axis] > t[axis] ? &node->left : &node->right;
      ++depth;
      continue;
    }
    if (!node->left && !node->right) {
      std::free(node);
      *slot = nullptr;
      return;
    }
    const QZ_KDNode* m = mins[next_min++].node;
    if (!m) {
      // No minimum without readable rows: the left child takes the node's place. The right
      // subtree cannot be placed soundly any more and is released rather than leaked.
      QZ_KDNode* right = node->right;
      *slot = node->left;
      std::free(node);
      destroy_subtree(right);
      return;
    }
    if (!node->right) {
      node->right = node->left;
      node->left = nullptr;
    }
    node->vector_index = m->vector_index;  // the node keeps its own axis
    target = m->vector_index;
    slot = &node->right;
    ++depth;
  }
}

// The empty slot where row `vector_index` goes, walking from *root at `*depth` (advanced to the
// slot's depth); null when a row on the way cannot be read.
QZ_KDNode** insert_slot(QZ_KDNode** root, const QZ_SoAStorage* storage, size_t vector_index,
                        size_t* depth) {
  const float* nr = row_data(storage, vector_index);
  QZ_KDNode** slot = root;
  while (QZ_KDNode* n = *slot) {
    // Both children are fetched while this node's row is read, so the walk waits for one
    // cache miss a level instead of two.
    __builtin_prefetch(n->left);
    __builtin_prefetch(n->right);
    const float* a = row_data(storage, n->vector_index);
    if (!a || !nr || n->axis >= storage->dimension) return nullptr;
    slot = a[n->axis] > nr[n->axis] ? &n->left : &n->right;  // equal coordinates go right
    ++*depth;
  }
  return slot;
}

}  // namespace

extern "C" {

QZ_API int kdtree_insert(QZ_KDNode** root, QZ_SoAStorage* storage, size_t vector_index,
                         size_t depth) {
  if (!root || !storage || vector_index >= storage->count) return -1;
  QZ_KDNode** slot = insert_slot(root, storage, vector_index, &depth);
  if (!slot) return -1;
  QZ_KDNode* node = kdtree_create_node(vector_index, depth % storage->dimension);
  if (!node) return -1;
  *slot = node;
  return 0;
}

QZ_API int kdtree_delete(QZ_KDNode** root, QZ_SoAStorage* storage, size_t vector_index) {
  return qz::guarded(-1, [&] {
    if (!root || !storage || vector_index >= storage->count || !*root ||
        storage->deleted[vector_index])
      return -1;
    kdtree_delete_recursive(root, storage, vector_index);
    return soa_storage_mark_deleted(storage, vector_index);
  });
}

QZ_API int kdtree_update(QZ_KDNode** root, QZ_SoAStorage* storage, size_t vector_index,
                         const float* new_data) {
  return qz::guarded(-1, [&] {
    if (!storage || !new_data || !root || vector_index >= storage->count ||
        storage->deleted[vector_index])
      return -1;
    // The row's node is made first: once unlinked the row must be linked again, under its new
    // floats or (when they are refused) its old ones, so no row stays live outside the tree.
    QZ_KDNode* node = kdtree_create_node(vector_index, 0);
    if (!node) return -1;
    try {
      kdtree_delete_recursive(root, storage, vector_index);  // throws before it changes the tree
    } catch (...) {
      std::free(node);
      throw;
    }
    const int rc = soa_storage_update_data(storage, vector_index, new_data) != 0 ? -1 : 0;
    size_t depth = 0;
    QZ_KDNode** slot = insert_slot(root, storage, vector_index, &depth);
    if (!slot) {
      std::free(node);
      return -1;
    }
    node->axis = depth % storage->dimension;
    *slot = node;
    return rc;
  });
}

QZ_API void kdtree_destroy_recursive(QZ_KDNode* node) { destroy_subtree(node); }

}  // extern "C"
