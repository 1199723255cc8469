// The KD-tree section of the database file: the tree in pre-order, each subtree a presence byte
// and, for a node, its axis, its row's floats and (version 2 on) its metadata pairs. Both
// directions run on an explicit stack, writing and reading the same bytes as the natural
// recursion.
#include <cstdlib>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/io.hpp"
#include "index/kdtree.h"
#include "index/kdtree_internal.hpp"
#include "schema/vector.h"

namespace {

using qz::kdtree_detail::destroy_subtree;
using qz::kdtree_detail::kdtree_create_node;
using qz::kdtree_detail::row_data;

void write_metadata(qz::Writer& w, const QZ_Metadata* list) { qz::write_metadata_pairs(w, list); }

bool read_metadata(qz::Reader& r, QZ_Metadata** out) { return qz::read_metadata_pairs(r, out); }

int save_tree(const QZ_KDNode* root, const QZ_SoAStorage* s, FILE* out, uint32_t version) {
  if (!out || !s) return -1;
  qz::Writer w(out);
  const size_t dim = s->dimension;
  std::vector<const QZ_KDNode*> stack;
  stack.reserve(64);
  stack.push_back(root);
  while (!stack.empty() && w.ok()) {
    const QZ_KDNode* n = stack.back();
    stack.pop_back();
    if (!n) {
      w.u8(0);
      continue;
    }
    w.u8(1);
    const float* row = row_data(s, n->vector_index);
    if (!row || dim > UINT32_MAX || n->axis > UINT32_MAX) return -1;
    w.u32(static_cast<uint32_t>(n->axis));
    w.floats(row, dim);
    if (version >= 2) write_metadata(w, s->metadata[n->vector_index]);
    stack.push_back(n->right);  // popped after the whole left subtree
    stack.push_back(n->left);
  }
  return w.ok() ? 0 : -1;
}

int load_tree(QZ_KDNode** root, QZ_SoAStorage* s, FILE* in, size_t dimension, uint32_t version) {
  if (!root || !in || !s || dimension == 0 || dimension != s->dimension) return -1;
  qz::Reader r(in);
  const bool has_pairs = version >= 2;
  // Bytes a node needs after its presence byte: axis, floats and, with pairs, the pair count.
  size_t node_bytes;
  if (!qz::checked_mul(dimension, sizeof(float), &node_bytes) ||
      !qz::checked_add(node_bytes, size_t{4} + (has_pairs ? 4 : 0), &node_bytes))
    return -1;
  if (!r.count(1, node_bytes)) {
    // Even one node cannot follow; only an empty tree (one byte 0) can.
    uint8_t present;
    if (!r.u8(present) || present != 0) return -1;
    *root = nullptr;
    return 0;
  }

  std::vector<float> buf(dimension);
  QZ_KDNode* tree = nullptr;         // linked as it is read, so a failure frees every node made
  std::vector<QZ_KDNode**> pending;  // slots still to read, the next one last
  pending.reserve(64);
  pending.push_back(&tree);
  auto fail = [&] {
    destroy_subtree(tree);
    return -1;
  };
  try {
    while (!pending.empty()) {
      QZ_KDNode** slot = pending.back();
      pending.pop_back();
      uint8_t present;
      if (!r.u8(present)) return fail();
      if (present == 0) continue;  // slots start out empty
      if (present != 1 || !r.count(1, node_bytes)) return fail();
      uint32_t axis;
      if (!r.u32(axis) || axis >= dimension || !r.floats(buf.data(), dimension)) return fail();
      QZ_Metadata* list = nullptr;
      if (has_pairs && !read_metadata(r, &list)) return fail();
      size_t row = soa_storage_add(s, buf.data(), list);
      if (row == SIZE_MAX) {
        metadata_free(list);
        return fail();
      }
      QZ_KDNode* node = kdtree_create_node(row, axis);
      if (!node) return fail();
      *slot = node;
      pending.push_back(&node->right);
      pending.push_back(&node->left);
    }
  } catch (...) {
    destroy_subtree(tree);
    throw;
  }
  *root = tree;
  return 0;
}

}  // namespace

extern "C" {

QZ_API int kdtree_save_recursive(const QZ_KDNode* node, const QZ_SoAStorage* storage, FILE* out,
                                 uint32_t version) {
  return qz::guarded(-1, [&] { return save_tree(node, storage, out, version); });
}

QZ_API int kdtree_load_recursive(QZ_KDNode** root, QZ_SoAStorage* storage, FILE* in,
                                 size_t dimension, uint32_t version) {
  return qz::guarded(-1, [&] { return load_tree(root, storage, in, dimension, version); });
}

}  // extern "C"
