// LSH searches: the query's bucket in every table gives the candidates (each row once), which
// are scored exactly in batches.
#include <cstring>
#include <vector>

#include "core/capi.hpp"
#include "core/enum_arg.hpp"
#include "core/per_thread.hpp"
#include "index/hits.hpp"
#include "index/lsh.hpp"
#include "index/tie_sort.hpp"
#include "math/kernels.hpp"
#include "schema/vector.h"

namespace {

using qz::index_detail::fill_hit;
using qz::index_detail::filter_active;
using qz::index_detail::RowFilter;
using qz::index_detail::TopK;
using qz::index_detail::usable_score;

// Seen marks of one thread's searches: a row is seen in this search when its stamp equals the
// search's generation, so a search neither clears nor allocates per row; the array only grows to
// the largest store this thread has searched.
struct SeenMarks {
  std::vector<uint32_t> stamp;
  uint32_t generation = 0;

  void begin(size_t rows) {
    if (stamp.size() < rows) stamp.resize(rows, 0);
    if (++generation == 0) {  // wrapped: old stamps could collide with the new generation
      std::fill(stamp.begin(), stamp.end(), 0u);
      generation = 1;
    }
  }
  bool test_and_set(size_t row) noexcept {
    if (stamp[row] == generation) return true;
    stamp[row] = generation;
    return false;
  }
};

// Live rows below n sharing the query's bucket in some table, each once, in table order and
// then bucket order.
std::vector<size_t> candidates(const QZ_LSHIndex& index, const float* q, size_t n) {
  const size_t nt = index.config.num_tables;
  std::vector<uint32_t> buckets(nt);
  std::vector<float> proj(index.num_planes());
  qz::lsh_detail::hash_all(index, q, buckets.data(), proj.data());
  const QZ_SoAStorage* s = index.storage;
  std::vector<size_t> out;
  SeenMarks& seen = qz::PerThread<SeenMarks>::ref();
  seen.begin(n);
  for (size_t t = 0; t < nt; ++t) {
    auto it = index.tables[t].find(buckets[t]);
    if (it == index.tables[t].end()) continue;
    for (uint32_t row : it->second) {
      if (row >= n || seen.test_and_set(row) || s->deleted[row]) continue;
      out.push_back(row);
    }
  }
  return out;
}

// The value of the first pair with `key` (metadata_get_direct), or null.
const char* first_value(const QZ_Metadata* list, const char* key) noexcept {
  for (const QZ_Metadata* m = list; m; m = m->next)
    if (m->key && std::strcmp(m->key, key) == 0) return m->value;
  return nullptr;
}

struct FirstValue {
  const char* key;
  const char* value;
};

// The standalone calls' pair rule: the first value of the key equals the value.
bool first_value_is(const void* ctx, size_t, const QZ_Metadata* list) noexcept {
  const auto* p = static_cast<const FirstValue*>(ctx);
  const char* v = first_value(list, p->key);
  return v && std::strcmp(v, p->value) == 0;
}

RowFilter first_value_filter(const FirstValue& p) noexcept {
  RowFilter f;
  if (filter_active(p.key, p.value)) {
    f.test = first_value_is;
    f.ctx = &p;
  }
  return f;
}

bool lsh_passes(const QZ_SoAStorage* s, size_t row, const RowFilter& f) noexcept {
  return !f.active() || f.admits(row, f.needs_list() ? s->metadata[row] : nullptr);
}

// Every live row that passes, ascending: the candidates of the exact scan a filtered search
// falls back to when its buckets hold too few rows that pass.
std::vector<size_t> passing_rows(const QZ_LSHIndex& index, const RowFilter& f) {
  const QZ_SoAStorage* s = index.storage;
  std::vector<size_t> out;
  if (f.ids) {
    out.reserve(f.nids);
    for (size_t i = 0; i < f.nids; ++i)
      if (f.ids[i] < s->count && !s->deleted[f.ids[i]]) out.push_back(f.ids[i]);
    return out;
  }
  for (size_t r = 0; r < s->count; ++r)
    if (!s->deleted[r] && lsh_passes(s, r, f)) out.push_back(r);
  return out;
}

// The hit copy: floats and the list in the same order; null when it cannot be made whole.
QZ_Vector* lsh_copy_hit(const QZ_LSHIndex& index, size_t row) noexcept {
  const QZ_SoAStorage* s = index.storage;
  const float* data = s->data + row * index.dimension;
  return qz::index_detail::copy_row_keep_order(index.dimension, data, s->metadata[row]);
}

void release(QZ_SearchResult* results, size_t n) noexcept {
  for (size_t i = 0; i < n; ++i) {
    vector_destroy(results[i].vector);
    results[i].vector = nullptr;
  }
}

// Scores the candidates that pass the filter: ids and distances in candidate order, unusable
// scores (NaN, or negative outside the dot product) left out.
void lsh_score(const QZ_LSHIndex& index, const std::vector<size_t>& cands, const float* q,
               QZ_DistanceType type, const RowFilter& f, std::vector<size_t>& ids,
               std::vector<float>& dists) {
  const QZ_SoAStorage* s = index.storage;
  ids.clear();
  for (size_t row : cands)
    if (lsh_passes(s, row, f)) ids.push_back(row);
  dists.resize(ids.size());
  qz::kernels::score_ids(type, q, s->data, ids.data(), ids.size(), index.dimension, dists.data());
  size_t kept = 0;
  for (size_t i = 0; i < ids.size(); ++i)
    if (usable_score(dists[i], type)) {
      ids[kept] = ids[i];
      dists[kept] = dists[i];
      ++kept;
    }
  ids.resize(kept);
  dists.resize(kept);
}

int lsh_knn(const QZ_LSHIndex* index, const QZ_Vector* query, size_t k, QZ_SearchResult* results,
            QZ_DistanceType type, const RowFilter& f) {
  if (!index || !query || !query->data || !results || k == 0 ||
      query->dimension != index->dimension)
    return -1;
  const size_t n = index->storage->count;
  if (n == 0) return 0;
  const bool filtered = f.active();
  std::vector<size_t> cands =
      filtered && f.scan_matches ? passing_rows(*index, f) : candidates(*index, query->data, n);
  std::vector<size_t> ids;
  std::vector<float> dists;
  lsh_score(*index, cands, query->data, type, f, ids, dists);
  if (filtered && !f.scan_matches && ids.size() < f.due(k)) {
    // Too few of the bucket candidates pass: score every row that passes.
    cands = passing_rows(*index, f);
    lsh_score(*index, cands, query->data, type, f, ids, dists);
  }
  if (ids.empty()) return 0;
  TopK top(k, ids.size());
  for (size_t i = 0; i < ids.size(); ++i)
    if (top.admits({dists[i], i, 0})) top.offer({dists[i], i, ids[i]});
  auto& best = top.sorted();
  for (size_t i = 0; i < best.size(); ++i) {
    QZ_Vector* copy = lsh_copy_hit(*index, best[i].id);
    if (!copy) {
      release(results, i);
      return -1;
    }
    fill_hit(results[i], copy, best[i].dist, best[i].id);
  }
  return static_cast<int>(best.size());
}

int lsh_range(const QZ_LSHIndex* index, const QZ_Vector* query, float radius,
              QZ_SearchResult* results, size_t max_results, QZ_DistanceType type,
              const RowFilter& f) {
  if (!index || !query || !query->data || !results || max_results == 0 ||
      query->dimension != index->dimension)
    return -1;
  const size_t n = index->storage->count;
  if (n == 0) return 0;
  const std::vector<size_t> cands = candidates(*index, query->data, n);
  if (cands.empty()) return 0;
  std::vector<size_t> ids;
  std::vector<float> dists;
  lsh_score(*index, cands, query->data, type, f, ids, dists);
  struct Hit {
    float dist;
    size_t row;
  };
  std::vector<Hit> hits;
  for (size_t i = 0; i < ids.size() && hits.size() < max_results; ++i)
    if (dists[i] <= radius) hits.push_back({dists[i], ids[i]});
  qz::index_detail::selection_order(hits, hits.size(), [](const Hit& h) { return h.dist; });
  for (size_t i = 0; i < hits.size(); ++i) {
    QZ_Vector* copy = lsh_copy_hit(*index, hits[i].row);
    if (!copy) {
      release(results, i);
      return -1;
    }
    fill_hit(results[i], copy, hits[i].dist, hits[i].row);
  }
  return static_cast<int>(hits.size());
}

}  // namespace

namespace qz {

int lsh_search_filtered(const QZ_LSHIndex* index, const QZ_Vector* query, size_t k,
                        QZ_SearchResult* results, QZ_DistanceType distance_type,
                        const RowFilter& filter) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::guarded(-1, [&] { return lsh_knn(index, query, k, results, distance_type, filter); });
}

int lsh_range_filtered(const QZ_LSHIndex* index, const QZ_Vector* query, float radius,
                       QZ_SearchResult* results, size_t max_results, QZ_DistanceType distance_type,
                       const RowFilter& filter) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::guarded(-1, [&] {
    return lsh_range(index, query, radius, results, max_results, distance_type, filter);
  });
}

}  // namespace qz

extern "C" {

QZ_API int lsh_search(const QZ_LSHIndex* index, const QZ_Vector* query, size_t k,
                      QZ_SearchResult* results, QZ_DistanceType distance_type,
                      const char* filter_key, const char* filter_value) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::guarded(-1, [&] {
    const FirstValue p{filter_key, filter_value};
    return lsh_knn(index, query, k, results, distance_type, first_value_filter(p));
  });
}

QZ_API int lsh_range_search(const QZ_LSHIndex* index, const QZ_Vector* query, float radius,
                            QZ_SearchResult* results, size_t max_results,
                            QZ_DistanceType distance_type, const char* filter_key,
                            const char* filter_value) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::guarded(-1, [&] {
    const FirstValue p{filter_key, filter_value};
    return lsh_range(index, query, radius, results, max_results, distance_type,
                     first_value_filter(p));
  });
}

}  // extern "C"
