// KD-tree adapter: the tree's root over the database's row store. Rows are appended to the store
// and then linked into the tree; the row number is the hit id.
#include <cstdint>
#include <new>
#include <vector>

#include "index/kdtree.h"
#include "index/kdtree_internal.hpp"
#include "schema/vector.h"
#include "storage/index_ops.hpp"

namespace qz::db {
namespace {

namespace kdtree_ops {

struct KdIndex {
  QZ_KDNode* root = nullptr;
  QZ_SoAStorage* store = nullptr;  // the database's, borrowed
};

const KdIndex* cast(const void* p) { return static_cast<const KdIndex*>(p); }
KdIndex* cast(void* p) { return static_cast<KdIndex*>(p); }

void* create(size_t dimension, const void* /*config*/, QZ_SoAStorage* store) {
  if (!store || dimension == 0 || store->dimension != dimension) return nullptr;
  auto* kd = new (std::nothrow) KdIndex;
  if (kd) kd->store = store;
  return kd;
}

void destroy(void* index) {
  if (!index) return;
  kdtree_destroy_recursive(cast(index)->root);
  delete cast(index);
}

int insert(void* index, QZ_Vector* v, size_t* id) {
  KdIndex* kd = cast(index);
  if (!v || !v->data || v->dimension != kd->store->dimension) return -1;
  size_t row = soa_storage_add(kd->store, v->data, v->metadata);
  if (row == SIZE_MAX) return -1;
  v->metadata = nullptr;  // the row owns the list now
  if (kdtree_insert(&kd->root, kd->store, row, 0) != 0) {
    // The row could not be linked: keep it out of every scan, so what the caller sees as a
    // refused insert leaves no live row behind.
    soa_storage_mark_deleted(kd->store, row);
    return -1;
  }
  vector_destroy(v);
  *id = row;
  return 0;
}

int search(const void* index, const QZ_Vector* q, QZ_SearchResult* res, const SearchParams& p) {
  const KdIndex* kd = cast(index);
  if (!kd->root) return 0;
  if (p.filter && p.filter->active()) {
    if (p.exact)
      return qz::kdtree_detail::exact_knn_filtered(kd->root, kd->store, p.db_count, q, p.k, res,
                                                   p.distance, *p.filter);
    return qz::kdtree_detail::knn_filtered(kd->root, kd->store, q, p.k, res, p.distance, *p.filter);
  }
  if (p.exact)
    return exact_knn_search_kdtree(kd->root, kd->store, p.db_count, q, p.k, res, p.distance);
  return kdtree_knn_search(kd->root, kd->store, q, p.k, res, p.distance);
}

// Only the exhaustive switch has a batch form: the tree walk's path depends on each query.
int search_batch(const void* index, const float* queries, size_t nq, QZ_SearchResult* res,
                 const SearchParams& p) {
  const KdIndex* kd = cast(index);
  if (!kd->root) return 0;
  if (!p.exact) return 1;
  return qz::kdtree_detail::exact_knn_batch(kd->root, kd->store, p.db_count, queries, nq, p.k, res,
                                            p.distance);
}

int range_search(const void* index, const QZ_Vector* q, QZ_SearchResult* res,
                 const RangeParams& p) {
  const KdIndex* kd = cast(index);
  if (!kd->root) return 0;
  if (p.filter && p.filter->active())
    return qz::kdtree_detail::range_filtered(kd->root, kd->store, q, p.radius, res, p.max_results,
                                             p.distance, *p.filter);
  return kdtree_range_search(kd->root, kd->store, q, p.radius, res, p.max_results, p.distance);
}

int del(void* index, size_t id) {
  KdIndex* kd = cast(index);
  if (id >= kd->store->count) return -1;
  return kdtree_delete(&kd->root, kd->store, id);
}

int update(void* index, size_t id, const float* data, size_t dimension) {
  KdIndex* kd = cast(index);
  if (dimension != kd->store->dimension || id >= kd->store->count || kd->store->deleted[id])
    return -1;
  return kdtree_update(&kd->root, kd->store, id, data);
}

size_t count(const void* index) { return cast(index)->store->count; }

int save(const void* index, FILE* out, uint32_t version) {
  const KdIndex* kd = cast(index);
  return kdtree_save_recursive(kd->root, kd->store, out, version);
}

int load(void** out, FILE* in, const LoadArgs& a) {
  if (!out || !a.store) return -1;
  auto* kd = static_cast<KdIndex*>(create(a.dimension, nullptr, a.store));
  if (!kd) return -1;
  if (kdtree_load_recursive(&kd->root, kd->store, in, a.dimension, a.version) != 0) {
    delete kd;
    return -1;
  }
  *out = kd;
  return 0;
}

void* rebuild(const void* old, QZ_SoAStorage* store) {
  auto* kd = static_cast<KdIndex*>(create(cast(old)->store->dimension, nullptr, store));
  if (!kd) return nullptr;
  for (size_t r = 0; r < store->count; ++r) {
    if (store->deleted[r]) continue;
    if (kdtree_insert(&kd->root, store, r, 0) != 0) {
      destroy(kd);
      return nullptr;
    }
  }
  return kd;
}

// The section holds the tree's rows in pre-order and a load numbers them in that order.
int load_order(const void* index, std::vector<size_t>* rows, size_t* next_id) {
  const KdIndex* kd = cast(index);
  rows->clear();
  std::vector<const QZ_KDNode*> stack;
  if (kd->root) stack.push_back(kd->root);
  while (!stack.empty()) {
    const QZ_KDNode* n = stack.back();
    stack.pop_back();
    rows->push_back(n->vector_index);
    if (n->right) stack.push_back(n->right);
    if (n->left) stack.push_back(n->left);
  }
  *next_id = kd->store->count;
  return 0;
}

// No label: the row store itself, its rows stored directly.
const StandaloneOps kStandalone{
    .create = [](size_t dim, const void*, size_t total) -> void* {
      return soa_storage_create(dim, total);
    },
    .destroy = [](void* i) { soa_storage_destroy(static_cast<QZ_SoAStorage*>(i)); },
};

}  // namespace kdtree_ops

}  // namespace

const IndexOps kKdTreeOps = {
    .type = QZ_INDEX_TYPE_KDTREE,
    .name = "kdtree",
    .flags = kUsesRowStore | kMarksRowDeleted | kFilterInSearch | kFilterInRange | kExactSwitch |
             kCountFromHeader,
    .estimate_bytes_per_vector = 40,
    .stats_bytes_per_vector = 24,
    .create = kdtree_ops::create,
    .destroy = kdtree_ops::destroy,
    .insert = kdtree_ops::insert,
    .search = kdtree_ops::search,
    .search_batch = kdtree_ops::search_batch,
    .range_search = kdtree_ops::range_search,
    .del = kdtree_ops::del,
    .update = kdtree_ops::update,
    .count = kdtree_ops::count,
    .save = kdtree_ops::save,
    .load = kdtree_ops::load,
    .rebuild = kdtree_ops::rebuild,
    .load_order = kdtree_ops::load_order,
    .standalone = &kdtree_ops::kStandalone,
};

}  // namespace qz::db
