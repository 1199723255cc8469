// DiskANN graph construction: medoid, product quantizer, robust prune, build and insert.
#include <algorithm>
#include <cfloat>
#include <cstring>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "index/diskann.h"
#include "index/diskann_internal.hpp"
#include "search/kernels.hpp"

using namespace qz::diskann;

namespace {

constexpr int kTrainIterations = 10;

// Nearest of ks centroids, stored transposed (ct[d * ks + c]), to the dsub floats at x; the
// lowest number wins a tie. `dist` is scratch of ks floats.
uint32_t nearest_centroid(const float* x, const float* ct, size_t ks, size_t ds,
                          float* dist) noexcept {
  std::fill(dist, dist + ks, 0.0f);
  for (size_t d = 0; d < ds; ++d) {
    const float xd = x[d];
    const float* row = ct + d * ks;
    for (size_t c = 0; c < ks; ++c) {
      float diff = xd - row[c];
      dist[c] += diff * diff;
    }
  }
  uint32_t best = 0;
  float bd = dist[0];
  for (size_t c = 1; c < ks; ++c)
    if (dist[c] < bd) {
      bd = dist[c];
      best = static_cast<uint32_t>(c);
    }
  return best;
}

void transpose(const float* cb, size_t ks, size_t ds, float* ct) noexcept {
  for (size_t c = 0; c < ks; ++c)
    for (size_t d = 0; d < ds; ++d) ct[d * ks + c] = cb[c * ds + d];
}

size_t compute_medoid(const float* rows, size_t n, size_t dim) {
  std::vector<float> centroid(dim, 0.0f);
  for (size_t i = 0; i < n; ++i) {
    const float* r = rows + i * dim;
    for (size_t d = 0; d < dim; ++d) centroid[d] += r[d];
  }
  for (size_t d = 0; d < dim; ++d) centroid[d] /= static_cast<float>(n);
  size_t best = 0;
  float bd = FLT_MAX;
  for (size_t i = 0; i < n; ++i) {
    float d = qz::kernels::l2_squared(rows + i * dim, centroid.data(), dim);
    if (d < bd) {
      bd = d;
      best = i;
    }
  }
  return best;
}

// k-means per subspace over every row, centroid c seeded with row floor(c * n / ksub).
void train_quantizer(Quantizer& pq, const float* rows, size_t n, size_t dim) {
  pq = Quantizer{};
  const size_t m = subspaces_for(dim), ds = dim / m, ks = std::min(n, kMaxKsub);
  std::vector<float> books(m * ks * ds, 0.0f);
  std::vector<float> sub(n * ds);
  std::vector<uint32_t> assign(n);
  std::vector<float> ct(ks * ds), dist(ks), sums(ks * ds);
  std::vector<uint32_t> members(ks);
  for (size_t s = 0; s < m; ++s) {
    for (size_t i = 0; i < n; ++i)
      std::memcpy(&sub[i * ds], rows + i * dim + s * ds, ds * sizeof(float));
    float* cb = books.data() + s * ks * ds;
    for (size_t c = 0; c < ks; ++c)
      std::memcpy(cb + c * ds, &sub[(c * n / ks) * ds], ds * sizeof(float));
    for (int it = 0; it < kTrainIterations; ++it) {
      transpose(cb, ks, ds, ct.data());
      for (size_t i = 0; i < n; ++i)
        assign[i] = nearest_centroid(&sub[i * ds], ct.data(), ks, ds, dist.data());
      std::fill(sums.begin(), sums.end(), 0.0f);
      std::fill(members.begin(), members.end(), 0u);
      for (size_t i = 0; i < n; ++i) {
        float* acc = &sums[assign[i] * ds];
        for (size_t d = 0; d < ds; ++d) acc[d] += sub[i * ds + d];
        ++members[assign[i]];
      }
      for (size_t c = 0; c < ks; ++c)
        if (members[c])
          for (size_t d = 0; d < ds; ++d)
            cb[c * ds + d] = sums[c * ds + d] / static_cast<float>(members[c]);
    }
  }
  pq.m = m;
  pq.dsub = ds;
  pq.ksub = ks;
  pq.codebooks = std::move(books);
  pq.trained = true;
}

}  // namespace

void QZ_DiskANNIndex::encode(const float* v, uint8_t* code) const noexcept {
  // Small per-call buffers: ksub is at most 256 and dsub * ksub is bounded by the dimension.
  thread_local std::vector<float> ct, dist;
  try {
    ct.resize(pq.ksub * pq.dsub);
    dist.resize(pq.ksub);
  } catch (...) {
    std::memset(code, 0, pq.m);
    return;
  }
  for (size_t s = 0; s < pq.m; ++s) {
    transpose(pq.codebooks.data() + s * pq.ksub * pq.dsub, pq.ksub, pq.dsub, ct.data());
    code[s] = static_cast<uint8_t>(
        nearest_centroid(v + s * pq.dsub, ct.data(), pq.ksub, pq.dsub, dist.data()));
  }
}

void QZ_DiskANNIndex::robust_prune(size_t node, const size_t* cand, const float* dist, size_t n,
                                   const float* rows, PruneScratch& s) {
  const size_t total = count();
  s.order.resize(n);
  for (size_t k = 0; k < n; ++k) s.order[k] = static_cast<uint32_t>(k);
  std::stable_sort(s.order.begin(), s.order.end(),
                   [dist](uint32_t a, uint32_t b) { return dist[a] < dist[b]; });
  s.removed.assign(n, 0);
  if (!rows) {
    s.state.assign(n, 0);
    s.vecs.resize(n * dimension);
  }
  // Candidate k's vector: the build's own row, or a copy read once through the cache.
  auto vec = [&](uint32_t k) -> const float* {
    if (rows) return rows + cand[k] * dimension;
    float* slot = s.vecs.data() + static_cast<size_t>(k) * dimension;
    if (s.state[k] == 0) {
      const float* p = read_vector(cand[k], slot);
      if (p && p != slot) std::memcpy(slot, p, dimension * sizeof(float));
      s.state[k] = p ? 1 : 2;
    }
    return s.state[k] == 1 ? slot : nullptr;
  };
  auto eligible = [&](size_t id) { return id != node && id < total && !nodes[id].deleted; };

  s.selected.clear();
  for (size_t a = 0; a < n && s.selected.size() < max_degree; ++a) {
    const uint32_t k = s.order[a];
    if (s.removed[k] || !eligible(cand[k])) continue;
    s.selected.push_back(cand[k]);
    if (s.selected.size() == max_degree) break;  // nothing left to select
    const float* va = vec(k);
    if (!va) continue;
    for (size_t b = a + 1; b < n; ++b) {
      const uint32_t j = s.order[b];
      if (s.removed[j] || !eligible(cand[j])) continue;
      const float* vj = vec(j);
      if (!vj) continue;
      if (alpha * qz::kernels::l2_squared(va, vj, dimension) <= dist[j]) s.removed[j] = 1;
    }
  }
  nodes[node].neighbors.assign(s.selected.begin(), s.selected.end());
}

void QZ_DiskANNIndex::add_reverse_edges(size_t i, const float* rows, PruneScratch& s) {
  const size_t total = count();
  s.base.resize(dimension);
  s.tmp.resize(dimension);
  for (size_t e = 0; e < nodes[i].neighbors.size(); ++e) {
    const size_t nb = nodes[i].neighbors[e];
    if (nb >= total || nb == i) continue;
    std::vector<size_t>& list = nodes[nb].neighbors;
    if (std::find(list.begin(), list.end(), i) != list.end()) continue;
    if (list.size() < max_degree) {
      list.push_back(i);
      continue;
    }
    // A full list takes i through a fresh prune instead of dropping the edge.
    const float* base = rows ? rows + nb * dimension : read_vector(nb, s.base.data());
    if (!base) continue;
    if (base != s.base.data() && !rows) {
      std::memcpy(s.base.data(), base, dimension * sizeof(float));
      base = s.base.data();
    }
    s.cand.assign(list.begin(), list.end());
    s.cand.push_back(i);
    s.dist.resize(s.cand.size());
    for (size_t k = 0; k < s.cand.size(); ++k) {
      const size_t c = s.cand[k];
      const float* v = c >= total ? nullptr : rows ? rows + c * dimension : read_vector(c, s.tmp.data());
      s.dist[k] = v ? qz::kernels::l2_squared(base, v, dimension) : FLT_MAX;
    }
    robust_prune(nb, s.cand.data(), s.dist.data(), s.cand.size(), rows, s);
  }
}

namespace {

int build(QZ_DiskANNIndex& x, const float* rows, size_t n) {
  const size_t dim = x.dimension;
  size_t total_floats;
  if (!qz::checked_mul(n, dim, &total_floats)) return -1;
  if (x.data_fd < 0) return -1;
  // Every slot first: the graph changes only once its vectors are on disk.
  for (size_t i = 0; i < n; ++i)
    if (!x.write_vector(i, rows + i * dim)) return -1;

  x.nodes.clear();
  x.nodes.resize(n);
  x.live = n;
  x.medoid = compute_medoid(rows, n, dim);

  x.codes.clear();
  x.code_at.assign(n, QZ_DiskANNIndex::kNoCode);
  train_quantizer(x.pq, rows, n, dim);
  x.codes.resize(n * x.pq.m);
  for (size_t i = 0; i < n; ++i) {
    x.encode(rows + i * dim, x.codes.data() + i * x.pq.m);
    x.code_at[i] = i * x.pq.m;
  }

  const size_t initial = x.max_degree < n ? x.max_degree : n - 1;
  for (size_t i = 0; i < n; ++i) {
    auto& list = x.nodes[i].neighbors;
    list.resize(initial);
    for (size_t k = 0; k < initial; ++k) list[k] = (i + 1 + k) % n;
  }

  WalkScratch ws;
  PruneScratch ps;
  std::vector<size_t> cand;
  std::vector<float> dist;
  std::vector<uint32_t> mark(n, 0);
  uint32_t epoch = 0;
  size_t beam2;
  if (!qz::checked_mul<size_t>(2, x.build_beam_width, &beam2)) beam2 = SIZE_MAX;
  const size_t max_visited = std::min(beam2, n);
  ws.expanded.reserve(max_visited);

  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < n; ++i) {
      const float* q = rows + i * dim;
      ws.expanded.clear();
      x.greedy_search(q, x.build_beam_width, max_visited, ws);
      if (ws.expanded.empty()) continue;
      if (++epoch == 0) {
        std::fill(mark.begin(), mark.end(), 0);
        epoch = 1;
      }
      cand.clear();
      dist.clear();
      auto add = [&](size_t c) {
        mark[c] = epoch;
        cand.push_back(c);
        dist.push_back(x.pq.trained && x.has_code(c)
                           ? x.pq_distance(ws.lut.data(), c)
                           : qz::kernels::l2_squared(q, rows + c * dim, dim));
      };
      for (size_t c : ws.expanded)
        if (c != i && !x.nodes[c].deleted) add(c);
      for (size_t c : x.nodes[i].neighbors)
        if (c != i && c < n && mark[c] != epoch) add(c);
      x.robust_prune(i, cand.data(), dist.data(), cand.size(), rows, ps);
      x.add_reverse_edges(i, rows, ps);
    }
  }
  return 0;
}

int insert(QZ_DiskANNIndex& x, const float* v) {
  const size_t id = x.count();
  x.nodes.reserve(id + 1);
  x.code_at.reserve(id + 1);
  if (x.pq.trained) x.codes.reserve(x.codes.size() + x.pq.m);
  if (!x.write_vector(id, v)) return -1;

  x.nodes.emplace_back();
  x.code_at.push_back(QZ_DiskANNIndex::kNoCode);
  if (x.pq.trained) {
    const size_t at = x.codes.size();
    x.codes.resize(at + x.pq.m);
    x.encode(v, x.codes.data() + at);
    x.code_at[id] = at;
  }
  ++x.live;
  if (id == 0) {
    x.medoid = 0;
    return 0;
  }

  WalkScratch ws;
  size_t beam2;
  if (!qz::checked_mul<size_t>(2, x.build_beam_width, &beam2)) beam2 = SIZE_MAX;
  const size_t max_visited = std::min(beam2, x.count());
  ws.expanded.reserve(max_visited);
  x.greedy_search(v, x.build_beam_width, max_visited, ws);

  std::vector<size_t> cand;
  std::vector<float> dist;
  cand.reserve(ws.expanded.size());
  dist.reserve(ws.expanded.size());
  std::vector<float> buf(x.dimension);
  for (size_t c : ws.expanded) {
    if (c == id || x.nodes[c].deleted) continue;
    float d;
    if (x.pq.trained && x.has_code(c)) {
      d = x.pq_distance(ws.lut.data(), c);
    } else {
      const float* p = x.read_vector(c, buf.data());
      if (!p) continue;
      d = qz::kernels::l2_squared(v, p, x.dimension);
    }
    cand.push_back(c);
    dist.push_back(d);
  }
  // With every earlier node deleted the walk has nowhere to start; the new node takes over as
  // the start so later inserts and searches reach the live part of the graph.
  if (x.medoid < id && x.nodes[x.medoid].deleted) x.medoid = id;
  if (cand.empty()) return 0;
  PruneScratch ps;
  x.robust_prune(id, cand.data(), dist.data(), cand.size(), nullptr, ps);
  x.add_reverse_edges(id, nullptr, ps);
  return 0;
}

}  // namespace

extern "C" {

QZ_API int diskann_build(QZ_DiskANNIndex* index, const float* data, size_t count,
                         size_t dimension) {
  return qz::guarded(-1, [&]() -> int {
    if (!index || !data || count == 0 || dimension != index->dimension) return -1;
    return build(*index, data, count);
  });
}

QZ_API int diskann_insert(QZ_DiskANNIndex* index, const float* data, size_t dimension) {
  return qz::guarded(-1, [&]() -> int {
    if (!index || !data || dimension != index->dimension) return -1;
    return insert(*index, data);
  });
}

}  // extern "C"
