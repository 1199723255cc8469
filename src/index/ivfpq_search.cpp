// IVF-PQ searches: k-nearest through per-list lookup tables with oversampling and re-ranking,
// and the range search. Both hold the index's read lock and a shared lock on every list they
// probe until their hits are built, so searches of one list run in parallel while an insert
// into that list waits for them. Scratch lives in the calling thread.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/enum_arg.hpp"
#include "core/per_thread.hpp"
#include "index/hits.hpp"
#include "index/ivfpq.hpp"
#include "math/kernels.hpp"
#include "quant/scalar_quant.hpp"
#include "schema/vector.h"

namespace qz::ivfpq {

namespace {

struct Scratch {
  std::vector<uint32_t> probes, lock_order;
  std::vector<float> q, resid, table, approx, exact, decoded;
  std::vector<const float*> rows;
  std::vector<ivf::HeapItem> cand;
  std::vector<float> probe_d;
  std::vector<int64_t> probe_l;
};

Scratch& scratch() { return qz::PerThread<Scratch>::ref(); }

using ListLock = std::shared_lock<std::shared_mutex>;

// Shared locks on the given lists, taken in ascending list order (the order every holder of
// several list locks uses, so readers and the single-list writers never wait in a cycle).
void lock_lists(const Index& idx, const uint32_t* lists, size_t n, std::vector<uint32_t>& order,
                std::vector<ListLock>& held) {
  order.assign(lists, lists + n);
  std::sort(order.begin(), order.end());
  order.erase(std::unique(order.begin(), order.end()), order.end());  // each lock taken once
  held.reserve(order.size());
  for (uint32_t l : order) held.emplace_back(idx.lists[l]->lock);
}

// A view of entry `pos`'s scalar-quantized copy with the template's bounds.
QZ_ScalarQuantVector sq_view(const Index& idx, const List& l, size_t pos) noexcept {
  QZ_ScalarQuantVector v = *idx.sq_template;
  v.quantized = const_cast<uint8_t*>(l.sq.data() + pos * idx.sq_bytes);
  return v;
}

bool has_sq_copy(const Index& idx, const List& l, size_t pos) noexcept {
  return keeps_sq(idx) && l.sq.size() >= (pos + 1) * idx.sq_bytes;
}

// The lookup table of list `l` for query q under squared Euclidean distance: per subspace, the
// squared distances between the subvector of q's residual and every codeword. T holds
// m * ksub + kpad floats: each subspace's kernel writes kpad values, the overhang being
// overwritten by the next subspace.
void l2_table(const Index& idx, const float* q, size_t l, Scratch& s) {
  const size_t dim = idx.dim, m = idx.m, ksub = idx.ksub, kpad = idx.kpad, sd = idx.subdim;
  const float* c = idx.coarse.rows().data() + l * dim;
  for (size_t d = 0; d < dim; ++d) s.resid[d] = q[d] - c[d];
  for (size_t j = 0; j < m; ++j)
    lut_l2(s.resid.data() + j * sd, idx.pq_t.data() + j * sd * kpad, sd, kpad,
           s.table.data() + j * ksub);
}

// The cosine lookup table, one for every list: per subspace, the inner products of the unit
// query's subvector with every codeword. An entry of list l is coded as its centroid plus
// codewords, so the query's inner product with that reconstruction is q . c_l plus the entry's
// table sum. Divided by the reconstruction's own length (not the stored vector's), the
// quantization error along the entry's direction cancels, which leaves the ranking as good as
// the Euclidean one; the codes are of residuals of the floats as stored, which need not be unit
// length, so a Euclidean table cannot stand in for this one.
void dot_table(const Index& idx, const float* q, Scratch& s) {
  const size_t m = idx.m, ksub = idx.ksub, kpad = idx.kpad, sd = idx.subdim;
  for (size_t j = 0; j < m; ++j)
    lut_dot(q + j * sd, idx.pq_t.data() + j * sd * kpad, sd, kpad, s.table.data() + j * ksub);
}

// Approximate scores of every entry of list `l` into s.approx: squared Euclidean distances, or
// under cosine (with the table dot_table built) 1 minus the cosine between the query and the
// entry's reconstruction, 1 for a zero reconstruction.
void approx_list(const Index& idx, const float* q, size_t l, bool cosine, Scratch& s) {
  const List& lst = *idx.lists[l];
  if (!cosine) l2_table(idx, q, l, s);
  if (s.approx.size() < lst.codes.padded()) s.approx.resize(lst.codes.padded());
  scan_codes(s.table.data(), idx.ksub, lst.codes, s.approx.data());
  if (!cosine) return;
  const float qc = dot(q, idx.coarse.rows().data() + l * idx.dim, idx.dim);
  const size_t n = lst.size();
  for (size_t e = 0; e < n; ++e) {
    const float inv = lst.code_inv[e];
    s.approx[e] = inv > 0.0f ? 1.0f - (qc + s.approx[e]) * inv : 1.0f;
  }
}

void prepare(const Index& idx, Scratch& s) {
  s.resid.resize(idx.dim);
  s.table.resize(idx.m * idx.ksub + idx.kpad);
}

void set_hit(QZ_SearchResult& r, QZ_Vector* v, float d, size_t id) noexcept {
  r.vector = v;
  r.distance = d;
  r.id = id;
}

size_t candidate_capacity(size_t k, float factor, size_t rerank) noexcept {
  const float os = static_cast<float>(k) * factor + 0.5f;
  size_t over = os >= 1.8e19f ? SIZE_MAX : static_cast<size_t>(os);
  if (over < k) over = k;
  return std::max(over, rerank);
}

}  // namespace

int search(const Index& idx, const QZ_Vector* query, size_t k, QZ_SearchResult* results,
           QZ_DistanceType type, const SearchOptions& o) {
  if (!results || k == 0 || !query || !query->data || query->dimension != idx.dim) return -1;
  std::shared_lock<std::shared_mutex> lock(idx.rw);
  if (!idx.trained.load()) return -1;
  const size_t dim = idx.dim;
  const bool cosine = idx.use_cosine || type == QZ_DISTANCE_COSINE;
  const size_t p = probes(idx, o.nprobe);
  Scratch& s = scratch();
  prepare(idx, s);
  // The tables and exact scores by the scaled query under cosine; the probes by the query as
  // the entries were placed (scaled only in cosine mode).
  const float* q = query->data;
  if (cosine) {
    s.q.assign(q, q + dim);
    scale_unit(s.q.data(), dim);
    q = s.q.data();
  }
  idx.coarse.probes(idx.use_cosine ? q : query->data, p, s.probes);
  const size_t rerank = o.no_rerank ? 0 : (o.rerank ? o.rerank : idx.default_rerank);
  const size_t cap = candidate_capacity(k, idx.oversampling, rerank);

  const index_detail::RowFilter* f = o.filter && o.filter->active() ? o.filter : nullptr;
  const bool lists_read = f && f->needs_list();
  std::vector<ListLock> held;
  lock_lists(idx, s.probes.data(), s.probes.size(), s.lock_order, held);
  size_t reachable = 0;
  for (uint32_t l : s.probes) reachable += idx.lists[l]->size() - idx.lists[l]->ndeleted;
  ivf::MaxHeap heap(cap, reachable);
  if (cosine) dot_table(idx, q, s);
  for (uint32_t l : s.probes) {
    const List& lst = *idx.lists[l];
    const size_t n = lst.size();
    if (n == lst.ndeleted) continue;
    approx_list(idx, q, l, cosine, s);
    for (size_t e = 0; e < n; ++e) {
      if (lst.deleted[e]) continue;
      const float d = s.approx[e];
      if (heap.admits(d) && (!f || f->admits(lst.ids[e], lists_read ? lst.meta[e] : nullptr)))
        heap.push({d, lst.ids[e], l, static_cast<uint32_t>(e)});
    }
  }
  const size_t n = heap.size();
  if (n == 0) return 0;
  s.cand.resize(n);
  for (size_t i = n; i-- > 0;) s.cand[i] = heap.pop();  // ascending approximate distance

  const size_t rr = std::min(n, rerank);
  if (rr > 0) {
    s.exact.resize(rr);
    if (keeps_sq(idx)) {
      s.decoded.resize(dim);
      const QZ_DistanceType t = cosine ? QZ_DISTANCE_COSINE : QZ_DISTANCE_EUCLIDEAN;
      for (size_t i = 0; i < rr; ++i) {
        const List& lst = *idx.lists[s.cand[i].list];
        if (!has_sq_copy(idx, lst, s.cand[i].pos)) {
          s.exact[i] = kernels::kScoreFailed;  // keeps its approximate distance
          continue;
        }
        const QZ_ScalarQuantVector v = sq_view(idx, lst, s.cand[i].pos);
        s.exact[i] = qz::sq::distance(query->data, v, t, s.decoded.data());
      }
    } else {
      s.rows.resize(rr);
      for (size_t i = 0; i < rr; ++i)
        s.rows[i] = idx.lists[s.cand[i].list]->vecs.data() + size_t{s.cand[i].pos} * dim;
      if (cosine) {
        dot_rows(q, s.rows.data(), rr, dim, s.exact.data());
        const float qq = dot(q, q, dim);
        for (size_t i = 0; i < rr; ++i) {
          const float vv = idx.lists[s.cand[i].list]->norms[s.cand[i].pos];
          const float den = std::sqrt(qq * vv);
          s.exact[i] = den > 0.0f ? 1.0f - s.exact[i] / den : 1.0f;
        }
      } else {
        l2sq_rows(q, s.rows.data(), rr, dim, s.exact.data());
      }
    }
    for (size_t i = 0; i < rr; ++i)
      if (!index_detail::failed_score(s.exact[i])) s.cand[i].dist = s.exact[i];
    ivf::select_smallest(s.cand.data(), rr, std::min(k, rr));
  }
  const size_t hits = std::min(k, n);
  for (size_t i = 0; i < hits; ++i) {
    const ivf::HeapItem& c = s.cand[i];
    const List& lst = *idx.lists[c.list];
    set_hit(results[i],
            ivf::copy_hit_vector(dim, lst.vecs.data() + size_t{c.pos} * dim, lst.meta[c.pos]),
            c.dist, c.id);
  }
  return static_cast<int>(hits);
}

int search_listed(const Index& idx, const QZ_Vector* query, size_t k, QZ_SearchResult* results,
                  QZ_DistanceType type, const size_t* ids, size_t n) {
  if (!results || k == 0 || !query || !query->data || query->dimension != idx.dim) return -1;
  std::shared_lock<std::shared_mutex> lock(idx.rw);
  if (!idx.trained.load()) return -1;
  const size_t dim = idx.dim;
  Scratch& s = scratch();
  // Where each listed entry lives; inserts beside this search add to the locator under its mutex.
  std::vector<Loc> at;
  std::vector<size_t> numbers;
  at.reserve(n);
  numbers.reserve(n);
  {
    std::lock_guard<std::mutex> wl(idx.where_mutex);
    for (size_t i = 0; i < n; ++i) {
      auto it = idx.where.find(ids[i]);
      if (it == idx.where.end()) continue;
      at.push_back(it->second);
      numbers.push_back(ids[i]);
    }
  }
  s.probes.clear();
  for (const Loc& l : at) s.probes.push_back(l.list);
  std::vector<ListLock> held;
  lock_lists(idx, s.probes.data(), s.probes.size(), s.lock_order, held);
  index_detail::TopK top(k, at.size());
  for (size_t i = 0; i < at.size(); ++i) {
    const List& lst = *idx.lists[at[i].list];
    if (lst.deleted[at[i].pos]) continue;
    const float* v = lst.vecs.data() + size_t{at[i].pos} * dim;
    float d;
    if (type == QZ_DISTANCE_COSINE) {
      d = kernels::ordered(type, query->data, v, dim);
    } else {
      d = kernels::ordered(QZ_DISTANCE_EUCLIDEAN, query->data, v, dim);
      d *= d;
    }
    if (index_detail::usable_score(d, type)) top.offer({d, numbers[i], i});
  }
  const auto& best = top.sorted();
  for (size_t h = 0; h < best.size(); ++h) {
    const Loc& l = at[best[h].id];
    const List& lst = *idx.lists[l.list];
    set_hit(results[h],
            ivf::copy_hit_vector(dim, lst.vecs.data() + size_t{l.pos} * dim, lst.meta[l.pos]),
            best[h].dist, numbers[best[h].id]);
  }
  return static_cast<int>(best.size());
}

size_t probes(const Index& idx, size_t override) noexcept {
  const size_t p = override ? override : idx.nprobe;
  return p < idx.nlist ? p : idx.nlist;
}

size_t lists(const Index& idx) noexcept { return idx.nlist; }

namespace {

int range(const Index& idx, const QZ_Vector* query, float radius, QZ_SearchResult* results,
          size_t max_results, QZ_DistanceType type) {
  if (!results || max_results == 0 || radius < 0.0f || !query || !query->data ||
      query->dimension != idx.dim)
    return -1;
  std::shared_lock<std::shared_mutex> lock(idx.rw);
  if (!idx.trained.load()) return -1;
  const size_t dim = idx.dim, nlist = idx.nlist;
  const bool cosine = type == QZ_DISTANCE_COSINE;
  Scratch& s = scratch();
  prepare(idx, s);
  s.q.assign(query->data, query->data + dim);
  if (cosine) scale_unit(s.q.data(), dim);
  const float* q = s.q.data();

  // Probes by insertion: ascending distance, an equal distance after the earlier centroid. The
  // distance is from the query as the entries were placed (scaled in cosine mode); a Euclidean
  // search of a cosine-mode index keeps its query as given throughout.
  const float* placed = idx.use_cosine ? q : query->data;
  const size_t p = std::min(idx.nprobe, nlist);
  s.probe_l.assign(p, -1);
  s.probe_d.assign(p, INFINITY);
  const float* cents = idx.coarse.rows().data();
  for (size_t c = 0; c < nlist && p > 0; ++c) {
    const float d = l2sq(placed, cents + c * dim, dim);
    size_t at = 0;
    while (at < p && s.probe_l[at] != -1 && !(s.probe_d[at] > d)) ++at;
    if (at == p) continue;
    for (size_t i = p - 1; i > at; --i) {
      s.probe_l[i] = s.probe_l[i - 1];
      s.probe_d[i] = s.probe_d[i - 1];
    }
    s.probe_l[at] = static_cast<int64_t>(c);
    s.probe_d[at] = d;
  }

  // The approximate score is on the scale of the exact one (a squared Euclidean distance
  // against the squared radius, or a cosine distance).
  const float limit = cosine ? radius : radius * radius;
  size_t cap;
  if (!checked_mul(max_results, size_t{2}, &cap)) cap = SIZE_MAX;
  s.probes.clear();
  for (size_t i = 0; i < p; ++i)
    if (s.probe_l[i] >= 0) s.probes.push_back(static_cast<uint32_t>(s.probe_l[i]));
  std::vector<ListLock> held;
  lock_lists(idx, s.probes.data(), s.probes.size(), s.lock_order, held);
  s.cand.clear();
  if (cosine) dot_table(idx, q, s);
  for (size_t i = 0; i < p && s.cand.size() < cap; ++i) {
    if (s.probe_l[i] < 0) continue;
    const size_t l = static_cast<size_t>(s.probe_l[i]);
    const List& lst = *idx.lists[l];
    const size_t n = lst.size();
    if (n == lst.ndeleted) continue;
    approx_list(idx, q, l, cosine, s);
    for (size_t e = 0; e < n && s.cand.size() < cap; ++e)
      if (!lst.deleted[e] && s.approx[e] <= limit)
        s.cand.push_back(
            {s.approx[e], lst.ids[e], static_cast<uint32_t>(l), static_cast<uint32_t>(e)});
  }

  const QZ_DistanceType t = cosine ? QZ_DISTANCE_COSINE : QZ_DISTANCE_EUCLIDEAN;
  s.decoded.resize(dim);
  size_t hits = 0;
  for (size_t i = 0; i < s.cand.size() && hits < max_results; ++i) {
    const ivf::HeapItem& c = s.cand[i];
    const List& lst = *idx.lists[c.list];
    const float* v = lst.vecs.data() + size_t{c.pos} * dim;
    float score;
    if (has_sq_copy(idx, lst, c.pos)) {
      const QZ_ScalarQuantVector sv = sq_view(idx, lst, c.pos);
      score = qz::sq::distance(query->data, sv, t, s.decoded.data());
    } else {
      score = qz::kernels::ordered(t, query->data, v, dim);
    }
    if (!(score <= radius)) continue;
    set_hit(results[hits++], ivf::copy_hit_vector(dim, v, lst.meta[c.pos]), score, c.id);
  }
  return static_cast<int>(hits);
}

}  // namespace

}  // namespace qz::ivfpq

extern "C" {

QZ_API int qz_ivfpq_search(const void* index, const QZ_Vector* query, size_t k,
                           QZ_SearchResult* results, QZ_DistanceType distance_type,
                           size_t nprobe_override, size_t rerank_top) {
  if (!qz::valid_distance(distance_type)) return -1;
  if (!index) return -1;
  return qz::guarded(-1, [&] {
    qz::ivfpq::SearchOptions o;
    o.nprobe = nprobe_override;
    o.rerank = rerank_top;
    return qz::ivfpq::search(*static_cast<const qz::ivfpq::Index*>(index), query, k, results,
                             distance_type, o);
  });
}

QZ_API int qz_ivfpq_range_search(const void* index, const QZ_Vector* query, float radius,
                                 QZ_SearchResult* results, size_t max_results,
                                 QZ_DistanceType distance_type) {
  if (!qz::valid_distance(distance_type)) return -1;
  if (!index) return -1;
  return qz::guarded(-1, [&] {
    return qz::ivfpq::range(*static_cast<const qz::ivfpq::Index*>(index), query, radius, results,
                            max_results, distance_type);
  });
}

}  // extern "C"
