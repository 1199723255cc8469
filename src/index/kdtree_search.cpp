// KD-tree k-nearest and range search. The walk visits a node, then its near subtree, then,
// when it cannot be pruned at that moment, its far subtree; it runs on an explicit stack in which
// a far subtree waits as a deferred entry, checked when it comes off the stack, that is after the
// whole near subtree has been walked, exactly when the recursive walk would check it.
#include <cfloat>
#include <vector>

#include "core/capi.hpp"
#include "core/enum_arg.hpp"
#include "index/hits.hpp"
#include "index/kdtree.h"
#include "index/kdtree_internal.hpp"
#include "math/kernels.hpp"

namespace {

using qz::index_detail::copy_row_keep_order;
using qz::index_detail::fill_hit;
using qz::index_detail::RowFilter;
using qz::index_detail::TopK;
using qz::index_detail::usable_score;
using qz::kdtree_detail::row_data;

struct Pending {
  const QZ_KDNode* node;
  float gap;  // query minus parent row on the parent's axis; used by deferred (far) entries
  bool far;
};

bool query_ok(const QZ_SoAStorage* s, const QZ_Vector* q) noexcept {
  return q->dimension != 0 && q->data && q->dimension == s->dimension;
}

// Whether row r takes part: live and, with the filter on, carrying the pair.
bool knn_check_metadata_filter(const QZ_SoAStorage* s, size_t r, const RowFilter& f) noexcept {
  if (s->deleted[r]) return false;
  return !f.active() || f.admits(r, s->metadata[r]);
}

// Pushes a node's children: the far one first (deferred), so the near one is walked first.
void push_children(std::vector<Pending>& stack, const QZ_KDNode* n, const float* row,
                   const float* q) {
  const size_t axis = n->axis;
  const bool near_left = row[axis] > q[axis];  // an equal coordinate goes right
  const QZ_KDNode* near_child = near_left ? n->left : n->right;
  const QZ_KDNode* far_child = near_left ? n->right : n->left;
  if (far_child) stack.push_back(Pending{far_child, q[axis] - row[axis], true});
  if (near_child) {
    stack.push_back(Pending{near_child, 0.0f, false});
    __builtin_prefetch(near_child);  // visited next: start the node's load now
  }
}

int knn_search_recursive(const QZ_KDNode* root, const QZ_SoAStorage* s, const QZ_Vector* query,
                         size_t k, QZ_SearchResult* results, QZ_DistanceType type,
                         const RowFilter& f) {
  if (!root || !s || !query || !results || k == 0 || !query_ok(s, query)) return -1;
  const size_t dim = s->dimension;
  const float* q = query->data;
  TopK top(k, s->count);  // hits by (distance, order met): ties keep walk order
  uint64_t met = 0;
  std::vector<Pending> stack;
  stack.reserve(64);
  stack.push_back(Pending{root, 0.0f, false});
  for (size_t i = 0; i < k; ++i) results[i] = QZ_SearchResult{};
  const bool prunes = type == QZ_DISTANCE_EUCLIDEAN;

  while (!stack.empty()) {
    Pending p = stack.back();
    stack.pop_back();
    if (p.far && prunes && top.full()) {
      float worst = top.worst().dist;
      if (!(p.gap * p.gap < worst * worst)) continue;
    }
    const QZ_KDNode* n = p.node;
    const float* row = row_data(s, n->vector_index);
    if (!row || n->axis >= dim) continue;  // not a node of this store: nothing below is reachable
    if (knn_check_metadata_filter(s, n->vector_index, f)) {
      float d = qz::kernels::ordered(type, row, q, dim);
      // knn_insert_result: a row equal to the k-th best does not displace it.
      if (usable_score(d, type)) top.offer({d, met++, n->vector_index});
    }
    push_children(stack, n, row, q);
  }

  auto& hits = top.sorted();
  for (size_t i = 0; i < hits.size(); ++i) {
    const float* row = row_data(s, hits[i].id);
    fill_hit(results[i], copy_row_keep_order(dim, row, s->metadata[hits[i].id]), hits[i].dist,
             hits[i].id);
  }
  return static_cast<int>(hits.size());
}

int range_search_recursive(const QZ_KDNode* root, const QZ_SoAStorage* s, const QZ_Vector* query,
                           float radius, QZ_SearchResult* results, size_t max_results,
                           QZ_DistanceType type, const RowFilter& f) {
  if (!root || !s || !query || !results || max_results == 0 || radius < 0.0f || !query_ok(s, query))
    return -1;
  const size_t dim = s->dimension;
  const float* q = query->data;
  const bool prunes = type == QZ_DISTANCE_EUCLIDEAN;
  const float radius_sq = radius * radius;
  size_t count = 0;
  std::vector<Pending> stack;
  stack.reserve(64);
  stack.push_back(Pending{root, 0.0f, false});
  for (size_t i = 0; i < max_results; ++i) results[i] = QZ_SearchResult{};

  // Once max_results hits are held nothing more is taken, so the walk can end there.
  while (!stack.empty() && count < max_results) {
    Pending p = stack.back();
    stack.pop_back();
    if (p.far && prunes && !(p.gap * p.gap <= radius_sq)) continue;
    const QZ_KDNode* n = p.node;
    const float* row = row_data(s, n->vector_index);
    if (!row || n->axis >= dim) continue;
    if (knn_check_metadata_filter(s, n->vector_index, f)) {
      float d = qz::kernels::ordered(type, row, q, dim);
      // range_insert_result: appended in walk order.
      if (usable_score(d, type) && d <= radius) {
        results[count].distance = d;
        results[count].id = n->vector_index;
        ++count;
      }
    }
    push_children(stack, n, row, q);
  }

  for (size_t i = 0; i < count; ++i) {
    size_t id = results[i].id;
    fill_hit(results[i], copy_row_keep_order(dim, row_data(s, id), s->metadata[id]),
             results[i].distance, id);
  }
  return static_cast<int>(count);
}

}  // namespace

namespace qz::kdtree_detail {

int knn_filtered(const QZ_KDNode* root, const QZ_SoAStorage* storage, const QZ_Vector* query,
                 size_t k, QZ_SearchResult* results, QZ_DistanceType distance_type,
                 const RowFilter& filter) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::guarded(-1, [&] {
    return knn_search_recursive(root, storage, query, k, results, distance_type, filter);
  });
}

int range_filtered(const QZ_KDNode* root, const QZ_SoAStorage* storage, const QZ_Vector* query,
                   float radius, QZ_SearchResult* results, size_t max_results,
                   QZ_DistanceType distance_type, const RowFilter& filter) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::guarded(-1, [&] {
    return range_search_recursive(root, storage, query, radius, results, max_results, distance_type,
                                  filter);
  });
}

}  // namespace qz::kdtree_detail

extern "C" {

QZ_API int kdtree_knn_search(const QZ_KDNode* root, const QZ_SoAStorage* storage,
                             const QZ_Vector* query, size_t k, QZ_SearchResult* results,
                             QZ_DistanceType distance_type) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::guarded(-1, [&] {
    return knn_search_recursive(root, storage, query, k, results, distance_type,
                                qz::index_detail::no_filter());
  });
}

QZ_API int kdtree_knn_search_filtered(const QZ_KDNode* root, const QZ_SoAStorage* storage,
                                      const QZ_Vector* query, size_t k, QZ_SearchResult* results,
                                      QZ_DistanceType distance_type, const char* filter_key,
                                      const char* filter_value) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::guarded(-1, [&] {
    return knn_search_recursive(root, storage, query, k, results, distance_type,
                                RowFilter::pair(filter_key, filter_value));
  });
}

QZ_API int kdtree_range_search(const QZ_KDNode* root, const QZ_SoAStorage* storage,
                               const QZ_Vector* query, float radius, QZ_SearchResult* results,
                               size_t max_results, QZ_DistanceType distance_type) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::guarded(-1, [&] {
    return range_search_recursive(root, storage, query, radius, results, max_results, distance_type,
                                  qz::index_detail::no_filter());
  });
}

QZ_API int kdtree_range_search_filtered(const QZ_KDNode* root, const QZ_SoAStorage* storage,
                                        const QZ_Vector* query, float radius,
                                        QZ_SearchResult* results, size_t max_results,
                                        QZ_DistanceType distance_type, const char* filter_key,
                                        const char* filter_value) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::guarded(-1, [&] {
    return range_search_recursive(root, storage, query, radius, results, max_results, distance_type,
                                  RowFilter::pair(filter_key, filter_value));
  });
}

}  // extern "C"
