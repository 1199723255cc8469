// PQ searches: a lookup table of squared subspace distances per query, a scan of the codes by
// asymmetric distance into a bounded heap, then an exact re-rank of the candidates.
#include <cmath>
#include <vector>

#include "core/capi.hpp"
#include "core/enum_arg.hpp"
#include "index/hits.hpp"
#include "index/pq.hpp"
#include "index/tie_sort.hpp"
#include "math/kernels.hpp"

namespace {

using qz::index_detail::copy_row_set_pairs;
using qz::index_detail::fill_hit;
using qz::index_detail::RowFilter;
using qz::index_detail::TopK;

// Entry s * ksub + c: squared distance between the query's subvector s and centroid c.
std::vector<float> lookup_table(const QZ_PQIndex& index, const float* q) {
  std::vector<float> lut(index.m * index.ksub);
  const size_t sub = index.ksub * index.dsub;
  for (size_t s = 0; s < index.m; ++s)
    qz::pq_detail::subspace_distances(q + s * index.dsub, index.codebooks_t.data() + s * sub,
                                      index.dsub, index.ksub, lut.data() + s * index.ksub);
  return lut;
}

// The approximate (asymmetric) Euclidean distance of one entry: the table entries its codes
// name, added in subspace order, then the square root.
inline float approx_distance(const float* lut, const uint8_t* codes, size_t m,
                             size_t ksub) noexcept {
  float sum = 0.0f;
  for (size_t s = 0; s < m; ++s) sum += lut[s * ksub + codes[s]];
  return std::sqrt(sum);
}

bool pq_passes(const QZ_PQIndex& index, size_t i, const RowFilter& f) noexcept {
  if (index.deleted[i]) return false;
  return !f.active() || f.admits(i, f.needs_list() ? index.metadata[i] : nullptr);
}

constexpr size_t kScanBlock = 16;

struct PqCandidate {
  float dist;
  size_t pos;
};

int pq_knn(const QZ_PQIndex* index, const QZ_Vector* query, size_t k, QZ_SearchResult* results,
           QZ_DistanceType type, const RowFilter& f) {
  if (!index || !query || !query->data || !results || k == 0 || !index->trained ||
      query->dimension != index->dimension)
    return -1;
  const size_t n = index->entry_count();
  const std::vector<float> lut = lookup_table(*index, query->data);

  // Up to twenty times k candidates by approximate distance, never fewer than k.
  size_t cap = k > SIZE_MAX / 20 ? SIZE_MAX : 20 * k;
  if (cap > n) cap = n;
  if (cap < k) cap = k;
  TopK top(cap, n);
  const size_t m = index->m, ksub = index->ksub;
  float sums[kScanBlock];
  for (size_t base = 0; base < n; base += kScanBlock) {
    const size_t cnt = n - base < kScanBlock ? n - base : kScanBlock;
    const uint8_t* codes = index->entry_codes(base);
    // A block of entries at once, so the additions of different entries overlap; each entry's
    // sum still adds its table entries in subspace order.
    for (size_t e = 0; e < cnt; ++e) sums[e] = 0.0f;
    for (size_t s = 0; s < m; ++s) {
      const float* row = lut.data() + s * ksub;
      for (size_t e = 0; e < cnt; ++e) sums[e] += row[codes[e * m + s]];
    }
    for (size_t e = 0; e < cnt; ++e) {
      const size_t i = base + e;
      if (!pq_passes(*index, i, f)) continue;
      // Positions grow, so an entry enters a full heap only when its distance is strictly below
      // the worst; a sum above worst^2 (exact in double) cannot have a smaller square root.
      if (top.full()) {
        const double w = top.worst().dist;
        if (static_cast<double>(sums[e]) > w * w) continue;
      }
      const float d = std::sqrt(sums[e]);
      if (top.admits({d, i, 0})) top.offer({d, i, i});
    }
  }
  auto& heap = top.sorted();  // ascending approximate distance, earlier position first
  if (heap.empty()) return 0;

  std::vector<PqCandidate> cands(heap.size());
  std::vector<const float*> rows(heap.size());
  std::vector<float> exact(heap.size());
  for (size_t i = 0; i < heap.size(); ++i) rows[i] = index->entry_data(heap[i].id);
  qz::kernels::score_ptrs(type, query->data, rows.data(), rows.size(), index->dimension,
                          exact.data());
  for (size_t i = 0; i < heap.size(); ++i) {
    // A failed exact score leaves the approximate distance standing.
    const float e = exact[i];
    cands[i] = {qz::index_detail::usable_score(e, type) ? e : heap[i].dist, heap[i].id};
  }
  const size_t hits = k < cands.size() ? k : cands.size();
  qz::index_detail::selection_order(cands, hits, [](const PqCandidate& c) { return c.dist; });
  for (size_t i = 0; i < hits; ++i) {
    const size_t pos = cands[i].pos;
    fill_hit(results[i],
             copy_row_set_pairs(index->dimension, index->entry_data(pos), index->metadata[pos]),
             cands[i].dist, pos);
  }
  return static_cast<int>(hits);
}

int pq_range(const QZ_PQIndex* index, const QZ_Vector* query, float radius,
             QZ_SearchResult* results, size_t max_results, QZ_DistanceType type,
             const RowFilter& f) {
  if (!index || !query || !query->data || !results || max_results == 0 || !(radius >= 0.0f) ||
      !index->trained || query->dimension != index->dimension)
    return -1;
  const size_t n = index->entry_count();
  // The approximate distance estimates the Euclidean one only, so it may cut candidates only
  // under that distance.
  const bool prefilter = type == QZ_DISTANCE_EUCLIDEAN;
  std::vector<float> lut;
  if (prefilter) lut = lookup_table(*index, query->data);
  const float cut = 1.5f * radius;
  size_t count = 0;
  for (size_t i = 0; i < n && count < max_results; ++i) {
    if (!pq_passes(*index, i, f)) continue;
    if (prefilter &&
        approx_distance(lut.data(), index->entry_codes(i), index->m, index->ksub) > cut)
      continue;
    const float d = qz::kernels::ordered(type, query->data, index->entry_data(i), index->dimension);
    if (!qz::index_detail::usable_score(d, type) || !(d <= radius)) continue;
    QZ_Vector* copy =
        copy_row_set_pairs(index->dimension, index->entry_data(i), index->metadata[i]);
    if (!copy) continue;
    fill_hit(results[count++], copy, d, i);
  }
  return static_cast<int>(count);
}

}  // namespace

namespace qz {

int pq_search_filtered(const QZ_PQIndex* index, const QZ_Vector* query, size_t k,
                       QZ_SearchResult* results, QZ_DistanceType distance_type,
                       const RowFilter& filter) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::guarded(-1, [&] { return pq_knn(index, query, k, results, distance_type, filter); });
}

int pq_range_filtered(const QZ_PQIndex* index, const QZ_Vector* query, float radius,
                      QZ_SearchResult* results, size_t max_results, QZ_DistanceType distance_type,
                      const RowFilter& filter) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::guarded(-1, [&] {
    return pq_range(index, query, radius, results, max_results, distance_type, filter);
  });
}

}  // namespace qz

extern "C" {

QZ_API int pq_search(const QZ_PQIndex* index, const QZ_Vector* query, size_t k,
                     QZ_SearchResult* results, QZ_DistanceType distance_type,
                     const char* filter_key, const char* filter_value) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::guarded(-1, [&] {
    return pq_knn(index, query, k, results, distance_type,
                  RowFilter::pair(filter_key, filter_value));
  });
}

QZ_API int pq_range_search(const QZ_PQIndex* index, const QZ_Vector* query, float radius,
                           QZ_SearchResult* results, size_t max_results,
                           QZ_DistanceType distance_type, const char* filter_key,
                           const char* filter_value) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::guarded(-1, [&] {
    return pq_range(index, query, radius, results, max_results, distance_type,
                    RowFilter::pair(filter_key, filter_value));
  });
}

}  // extern "C"
