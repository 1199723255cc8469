// Exact k-nearest search: one score per candidate, computed in batches by the bit-exact batch
// kernels, and a bounded heap ordered by (distance, scan position), so equal distances keep scan
// order and nothing is allocated per candidate.
#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/enum_arg.hpp"
#include "index/batch_scan.hpp"
#include "index/hits.hpp"
#include "index/kdtree.h"
#include "index/kdtree_internal.hpp"
#include "index/row_filter.hpp"
#include "math/kernels.hpp"
#include "math/packed_scan.hpp"

namespace {

using qz::index_detail::copy_row_keep_order;
using qz::index_detail::fill_hit;
using qz::index_detail::kScoreBatch;
using qz::index_detail::TopK;
using qz::index_detail::usable_score;
using qz::kdtree_detail::row_data;

// Resets the first `reset` slots to the scan's starting state, then writes the hits in order,
// each with a copy of the row that `source(id)` gives (floats, metadata list).
template <class Source>
int emit_hits(TopK& top, size_t reset, QZ_SearchResult* results, size_t dim, Source source) {
  // Unusable scores can leave fewer hits than reset slots; the remainder then keeps a null vector
  // and FLT_MAX. Slots from `reset` onward are not touched.
  for (size_t i = 0; i < reset; ++i) {
    results[i].vector = nullptr;
    results[i].sparse_vector = nullptr;
    results[i].is_sparse = 0;
    results[i].distance = FLT_MAX;
  }
  auto& hits = top.sorted();
  for (size_t i = 0; i < hits.size(); ++i) {
    auto [data, meta] = source(hits[i].id);
    fill_hit(results[i], copy_row_keep_order(dim, data, meta), hits[i].dist, hits[i].id);
  }
  return static_cast<int>(hits.size());
}

// Scores a batch of candidates and offers the usable ones. `ties` are scan positions.
struct Batch {
  // The arrays run in parallel: entry i of each describes the same candidate, and n counts those
  // waiting to be scored. The row pointers must stay valid until the flush.
  const float* ptrs[kScoreBatch];
  uint64_t ties[kScoreBatch];
  size_t ids[kScoreBatch];
  float scores[kScoreBatch];
  size_t n = 0;

  // Must be called once more after the last add, or the final partial batch is never offered. All
  // waiting rows are scored against the one query passed here, so a batch must not mix queries.
  void flush(TopK& top, QZ_DistanceType type, const float* q, size_t dim) {
    if (n == 0) return;
    qz::kernels::score_ptrs(type, q, ptrs, n, dim, scores);
    for (size_t i = 0; i < n; ++i)
      if (usable_score(scores[i], type)) top.offer({scores[i], ties[i], ids[i]});
    n = 0;
  }
  void add(TopK& top, QZ_DistanceType type, const float* q, size_t dim, const float* row,
           uint64_t tie, size_t id) {
    ptrs[n] = row;
    ties[n] = tie;
    ids[n] = id;
    // Flushing as soon as the batch fills leaves n below kScoreBatch, so the next add has room.
    if (++n == kScoreBatch) flush(top, type, q, dim);
  }
};

// The lambda holds only the storage pointer, so the store must outlive it.
auto row_source(const QZ_SoAStorage* s) {
  return [s](size_t id) {
    return std::pair<const float*, const QZ_Metadata*>(row_data(s, id), s->metadata[id]);
  };
}

// Walks the tree in pre-order with an explicit stack and stops after total_count nodes that
// address a stored row. `collected` is both that count and the tie value, so equal distances rank
// by walk position. Deleted flags are consulted only when the filter is active.
int exact_collect_kdtree(const QZ_KDNode* root, const QZ_SoAStorage* s, size_t total_count,
                         const QZ_Vector* query, size_t k, QZ_SearchResult* results,
                         QZ_DistanceType type, const qz::index_detail::RowFilter& f) {
  const bool filtered = f.active();
  const size_t dim = s->dimension;
  const float* q = query->data;
  TopK top(k, total_count < s->count ? total_count : s->count);
  Batch batch;
  std::vector<const QZ_KDNode*> stack;
  stack.reserve(64);
  stack.push_back(root);
  size_t collected = 0;
  while (!stack.empty() && collected < total_count) {
    const QZ_KDNode* n = stack.back();
    stack.pop_back();
    // The right child goes on first so that the left one is popped first; swapping the two would
    // change which rows win ties and which fall within total_count.
    if (n->right) stack.push_back(n->right);
    if (n->left) stack.push_back(n->left);
    // The children are already on the stack, so a node without a stored row is passed over while
    // its subtree is still walked. It takes no position.
    if (n->vector_index >= s->count) continue;
    // A refused row keeps its place in the order, so the rows that pass tie as without a filter.
    if (filtered &&
        (s->deleted[n->vector_index] || !f.admits(n->vector_index, s->metadata[n->vector_index]))) {
      // If the row at position 1 is refused, its neighbours still tie as 0 and 2.
      ++collected;
      continue;
    }
    batch.add(top, type, q, dim, row_data(s, n->vector_index), collected, n->vector_index);
    ++collected;
  }
  batch.flush(top, type, q, dim);
  // Returns before emit_hits, so the result slots stay as the caller left them.
  if (collected == 0) return 0;
  // Refused rows count towards the reset: with k = 10, six rows collected and four admitted, six
  // slots are reset and four filled, leaving two empty.
  return emit_hits(top, k < collected ? k : collected, results, dim, row_source(s));
}

// Scores the contiguous rows directly, with the row number as both id and tie. Deleted flags are
// not consulted here.
int exact_scan_rows(const QZ_SoAStorage* s, size_t total_count, const QZ_Vector* query, size_t k,
                    QZ_SearchResult* results, QZ_DistanceType type) {
  const size_t dim = s->dimension;
  const float* q = query->data;
  const size_t have = total_count < s->count ? total_count : s->count;
  TopK top(k, have);
  float scores[kScoreBatch];
  for (size_t base = 0; base < have; base += kScoreBatch) {
    // The last batch may be short: 2 * kScoreBatch + 3 rows end with a batch of three.
    size_t n = have - base < kScoreBatch ? have - base : kScoreBatch;
    qz::kernels::score_rows(type, q, s->data + base * dim, dim, n, dim, scores);
    for (size_t i = 0; i < n; ++i)
      if (usable_score(scores[i], type)) top.offer({scores[i], base + i, base + i});
  }
  // Row numbers past the store's count are views without data: counted, never scored.
  return emit_hits(top, k < total_count ? k : total_count, results, dim, row_source(s));
}

// The rows exact_collect_kdtree scores without a filter, in its order: the pre-order walk's first
// `total_count` nodes that address a stored row.
std::vector<size_t> preorder_rows(const QZ_KDNode* root, const QZ_SoAStorage* s,
                                  size_t total_count) {
  std::vector<size_t> rows;
  rows.reserve(total_count < s->count ? total_count : s->count);
  std::vector<const QZ_KDNode*> stack;
  stack.reserve(64);
  stack.push_back(root);
  // rows.size() does the work of `collected` in the single search, so an entry's index in the list
  // is the tie value that search would give it.
  while (!stack.empty() && rows.size() < total_count) {
    const QZ_KDNode* n = stack.back();
    stack.pop_back();
    if (n->right) stack.push_back(n->right);
    if (n->left) stack.push_back(n->left);
    if (n->vector_index < s->count) rows.push_back(n->vector_index);
  }
  return rows;
}

// exact_collect_kdtree without a filter for each of nq queries: the rows' order is walked once,
// then blocks of them, gathered side by side, are scored against the packed queries. Each query's
// heap is offered the rows its single search offers, in the same order and with the same ties
// (walk positions), so it ends with the same hits. Every buffer is had before a slot is written.
int exact_batch_kdtree(const QZ_KDNode* root, const QZ_SoAStorage* s, size_t total_count,
                       const float* queries, size_t nq, size_t k, QZ_SearchResult* results,
                       QZ_DistanceType type) {
  const size_t dim = s->dimension;
  const std::vector<size_t> order = preorder_rows(root, s, total_count);
  const size_t have = order.size();
  if (have == 0) return 0;
  const size_t reserve = total_count < s->count ? total_count : s->count;
  // A slice is the number of queries handled together, each with its own heap. The second argument
  // is the most hits one query can keep, raised to at least 1.
  const size_t slice = qz::index_detail::batch_slice(nq, std::max<size_t>(1, std::min(k, have)));
  const bool packed = slice >= qz::index_detail::kPackedFrom;
  const size_t block = std::min(have, qz::kernels::packed_block_rows(slice));
  std::vector<TopK> tops;
  tops.reserve(slice);
  for (size_t i = 0; i < slice; ++i) tops.emplace_back(k, reserve);
  std::vector<float> pack, scores, limits, gathered;
  std::vector<size_t> below;
  std::vector<uint32_t> written(nq, 0);  // slots written per query, released if a copy fails
  qz::kernels::TileBound bound;
  std::vector<qz::kernels::BoundPair> pairs;
  // The bounded scan is an extra on top of packing: the distance type, the active kernels and the
  // sizes must all allow it, otherwise the plain packed scan runs.
  const bool bounded = packed && qz::kernels::tiles_bound(type) && qz::kernels::tiles_active() &&
                       qz::kernels::TileBound::fits(slice, dim, block);
  if (packed) {
    // A wrapped product would give buffers too small for the kernels, so overflow is reported as
    // an allocation failure, which exact_knn_batch turns into ENOMEM and -1.
    size_t floats, rows_floats;
    if (!qz::checked_mul(block, slice, &floats) || !qz::checked_mul(block, dim, &rows_floats))
      throw std::bad_alloc();
    pack.resize(qz::kernels::packed_queries_floats(slice, dim));
    scores.resize(floats);
    limits.resize(slice);
    below.resize(slice);
    gathered.resize(rows_floats);
    if (bounded) {
      bound.reserve(slice, dim, block);
      pairs.resize(qz::kernels::bounded_pairs(block, slice));
    }
  }
  // Used by slices that are scored query by query, and allocated here because no allocation of
  // scratch may fail once slots are being written.
  auto batch = std::make_unique<Batch>();

  for (size_t q0 = 0; q0 < nq; q0 += slice) {
    // The last slice takes what is left: ten queries in slices of four give 4, 4 and 2. A
    // remainder below kPackedFrom takes the query-by-query path even when `packed` is set.
    const size_t m = std::min(slice, nq - q0);
    const float* qs = queries + q0 * dim;
    if (packed && m >= qz::index_detail::kPackedFrom) {
      qz::kernels::pack_queries(qs, dim, m, dim, pack.data());
      // NaN stands for a query that has no limit yet. The refill is needed for each slice, since
      // the entries still hold the limits of the previous queries.
      std::fill(limits.begin(), limits.begin() + m, std::nanf(""));
      qz::kernels::BoundBackoff backoff;
      if (bounded) bound.prepare(qs, dim, m, type);
      for (size_t first = 0; first < have; first += block) {
        const size_t nb = std::min(block, have - first);
        // Rows are copied in walk order, so row j of the block is position first + j. With order
        // {7, 2, 9} and blocks of two, the second block holds row 9 at j = 0, which is position 2.
        for (size_t j = 0; j < nb; ++j)
          std::memcpy(gathered.data() + j * dim, row_data(s, order[first + j]),
                      dim * sizeof(float));
        auto visit = [&](size_t q, size_t j, float d) {
          if (!usable_score(d, type)) return;
          TopK& top = tops[q];
          const size_t pos = first + j;
          top.offer({d, pos, order[pos]});
          // Until the heap is full any usable distance may enter, so a limit is set only from then
          // on. It is updated after each offer, as the worst kept distance may have dropped.
          if (top.full()) limits[q] = top.worst().dist;
        };
        if (bounded)
          qz::kernels::scan_bounded_rows(type, bound, backoff, qs, pack.data(), m, dim,
                                         gathered.data(), dim, nb, nb, scores.data(), limits.data(),
                                         below.data(), pairs.data(),
                                         qz::kernels::bounded_pairs(nb, m), visit);
        else
          qz::kernels::scan_packed_rows(type, pack.data(), m, dim, gathered.data(), dim, nb, nb,
                                        scores.data(), limits.data(), below.data(), visit);
      }
    } else {
      for (size_t i = 0; i < m; ++i) {
        const float* q = qs + i * dim;
        for (size_t pos = 0; pos < have; ++pos)
          batch->add(tops[i], type, q, dim, row_data(s, order[pos]), pos, order[pos]);
        // The same batch serves the next query, so leftover rows must be scored now or they would
        // be scored against the wrong one.
        batch->flush(tops[i], type, q, dim);
      }
    }
    for (size_t i = 0; i < m; ++i) {
      // Each query owns k consecutive slots whatever it finds: with k = 5, query 3 starts at slot
      // 15.
      QZ_SearchResult* out = results + (q0 + i) * k;
      const size_t reset = k < have ? k : have;
      const int n = emit_hits(tops[i], reset, out, dim, row_source(s));
      // Records the reset slots and not just the hits, and does so before the check below, so a
      // release also covers the query whose copy failed.
      written[q0 + i] = static_cast<uint32_t>(reset);
      // A hit with a null vector means its row could not be copied. The whole batch is then given
      // up, including the queries of earlier slices, hence the count q0 + i + 1.
      for (int h = 0; h < n; ++h)
        if (!out[h].vector)
          return qz::index_detail::release_batch_hits(results, k, written.data(), q0 + i + 1);
      // The heaps are reused by the next slice, which would otherwise start with this query's
      // hits.
      tops[i].clear();
    }
  }
  // Success is 0, not a number of hits; a query's hits are the slots with a vector among its first
  // min(k, have).
  return 0;
}

}  // namespace

namespace qz::kdtree_detail {

// `queries` holds nq vectors of the store's dimension back to back. Arguments are checked before
// the empty cases, so a null pointer gives -1 even when there is nothing to search.
int exact_knn_batch(const QZ_KDNode* root, const QZ_SoAStorage* storage, size_t total_count,
                    const float* queries, size_t nq, size_t k, QZ_SearchResult* results,
                    QZ_DistanceType distance_type) {
  if (!qz::valid_distance(distance_type) || !root || !storage || !queries || !results || k == 0 ||
      storage->dimension == 0)
    return -1;
  if (total_count == 0 || nq == 0) return 0;
  try {
    return exact_batch_kdtree(root, storage, total_count, queries, nq, k, results, distance_type);
  } catch (...) {
    errno = ENOMEM;  // only the scratch allocations throw
    return -1;
  }
}

// Returns the number of hits, or -1 for bad arguments. A root is required here, while
// exact_knn_search_kdtree falls back to a row scan without one.
int exact_knn_filtered(const QZ_KDNode* root, const QZ_SoAStorage* storage, size_t total_count,
                       const QZ_Vector* query, size_t k, QZ_SearchResult* results,
                       QZ_DistanceType distance_type, const index_detail::RowFilter& filter) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::guarded(-1, [&] {
    if (!query || !results || !storage || !root || k == 0 || query->dimension == 0 ||
        !query->data || query->dimension != storage->dimension)
      return -1;
    if (total_count == 0) return 0;
    return exact_collect_kdtree(root, storage, total_count, query, k, results, distance_type,
                                filter);
  });
}

}  // namespace qz::kdtree_detail

extern "C" {

QZ_API int exact_knn_search_kdtree(const QZ_KDNode* root, const QZ_SoAStorage* storage,
                                   size_t total_count, const QZ_Vector* query, size_t k,
                                   QZ_SearchResult* results, QZ_DistanceType distance_type) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::guarded(-1, [&] {
    if (!query || !results || !storage || k == 0 || query->dimension == 0 || !query->data ||
        query->dimension != storage->dimension)
      return -1;
    if (total_count == 0) return 0;
    // The root also decides how ties fall: by walk position with a tree, by row number without, so
    // equal distances may come back in a different order.
    if (root)
      return exact_collect_kdtree(root, storage, total_count, query, k, results, distance_type,
                                  qz::index_detail::no_filter());
    return exact_scan_rows(storage, total_count, query, k, results, distance_type);
  });
}

QZ_API int exact_knn_search_vectors(const QZ_Vector** vectors, size_t count, const QZ_Vector* query,
                                    size_t k, QZ_SearchResult* results,
                                    QZ_DistanceType distance_type) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::guarded(-1, [&] {
    // A null array is accepted when count is 0, and the call then returns 0 without touching the
    // results.
    if ((!vectors && count != 0) || !query || !results || k == 0 || query->dimension == 0 ||
        !query->data)
      return -1;
    if (count == 0) return 0;
    const size_t dim = query->dimension;
    TopK top(k, count);
    Batch batch;
    for (size_t j = 0; j < count; ++j) {
      const QZ_Vector* v = vectors[j];
      // Skipped entries keep their place in the numbering, so ids are positions in the caller's
      // array: in {a, null, b}, b has id 2. The source lambda below relies on this check when it
      // dereferences a hit's entry.
      if (!v || !v->data || v->dimension != dim) continue;
      batch.add(top, distance_type, query->data, dim, v->data, j, j);
    }
    batch.flush(top, distance_type, query->data, dim);
    // The reset goes by count, skipped entries included: with k = 3 and two usable vectors out of
    // four, the third slot is left empty.
    return emit_hits(top, k < count ? k : count, results, dim, [vectors](size_t id) {
      return std::pair<const float*, const QZ_Metadata*>(vectors[id]->data, vectors[id]->metadata);
    });
  });
}

}  // extern "C"
