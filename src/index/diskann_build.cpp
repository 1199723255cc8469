// DiskANN graph construction: medoid, product quantizer, robust prune, build and insert.
#include <algorithm>
#include <cfloat>
#include <cstring>
#include <utility>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/per_thread.hpp"
#include "core/threads.hpp"
#include "index/diskann.h"
#include "index/diskann_internal.hpp"
#include "index/kmeans.hpp"
#include "math/kernels.hpp"

namespace {

constexpr size_t kTrainIterations = 10;

// Nearest of ks centroids, stored transposed (ct[d * ks + c]), to the dsub floats at x; the
// lowest number wins a tie. `dist` is scratch of ks floats.
uint32_t diskann_nearest_centroid(const float* x, const float* ct, size_t ks, size_t ds,
                                  float* dist) noexcept {
  qz::kmeans::squared_distances(x, ct, ds, ks, dist);
  uint32_t best = 0;
  float bd = dist[0];
  for (size_t c = 1; c < ks; ++c)
    if (dist[c] < bd) {
      bd = dist[c];
      best = static_cast<uint32_t>(c);
    }
  return best;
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

// Runs fn(worker, item) for every item below `count`, items handed out in small runs over the
// call's threads (core/threads.hpp).
template <class Fn>
void parallel_for(size_t threads, size_t count, Fn&& fn) {
  constexpr size_t kRun = 16;
  const size_t run = std::min(kRun, std::max<size_t>(1, count / std::max<size_t>(1, threads)));
  qz::run_parallel(threads, count, run, [&](size_t w, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) fn(w, i);
  });
}

constexpr size_t kMaxBuildThreads = 64;
constexpr size_t kMinRowsPerThread = 2048;  // below this a thread costs more than it saves

}  // namespace

namespace qz::diskann {
size_t g_build_threads = 0;
}

namespace {

size_t build_threads(size_t n) {
  if (qz::diskann::g_build_threads) return qz::diskann::g_build_threads;
  const size_t hw = qz::call_threads();
  return std::max<size_t>(1, std::min({hw, kMaxBuildThreads, n / kMinRowsPerThread}));
}

// k-means per subspace over every row, centroid c seeded with row floor(c * n / ksub). The
// subspaces are independent and each is trained by one thread in the same order as alone.
void train_quantizer(qz::diskann::Quantizer& pq, const float* rows, size_t n, size_t dim,
                     size_t threads) {
  pq = qz::diskann::Quantizer{};
  const size_t m = qz::diskann::subspaces_for(dim), ds = dim / m,
               ks = std::min(n, qz::diskann::kMaxKsub);
  std::vector<float> books(m * ks * ds, 0.0f);
  qz::kmeans::Rules rules;
  rules.seeding = qz::kmeans::Seeding::kSpread;
  rules.placement = qz::kmeans::Placement::kFromFirst;  // as nearest_centroid encodes
  rules.rounds = kTrainIterations;
  parallel_for(std::min(threads, m), m, [&](size_t, size_t s) {
    std::vector<float> sub(n * ds);
    for (size_t i = 0; i < n; ++i)
      std::memcpy(&sub[i * ds], rows + i * dim + s * ds, ds * sizeof(float));
    qz::kmeans::Scratch work;
    qz::kmeans::train(sub.data(), n, ds, ks, rules, books.data() + s * ks * ds, work);
  });
  pq.m = m;
  pq.dsub = ds;
  pq.ksub = ks;
  pq.codebooks = std::move(books);
  pq.trained = true;
}

}  // namespace

void QZ_DiskANNIndex::encode(const float* v, uint8_t* code) const noexcept {
  // Small per-call buffers: ksub is at most 256 and dsub * ksub is bounded by the dimension.
  struct Buffers {
    std::vector<float> ct, dist;
  };
  Buffers* own = qz::PerThread<Buffers>::get();
  if (!own) {
    std::memset(code, 0, pq.m);
    return;
  }
  std::vector<float>& ct = own->ct;
  std::vector<float>& dist = own->dist;
  try {
    ct.resize(pq.ksub * pq.dsub);
    dist.resize(pq.ksub);
  } catch (...) {
    std::memset(code, 0, pq.m);
    return;
  }
  for (size_t s = 0; s < pq.m; ++s) {
    qz::kmeans::transpose(pq.codebooks.data() + s * pq.ksub * pq.dsub, pq.ksub, pq.dsub, ct.data());
    code[s] = static_cast<uint8_t>(
        diskann_nearest_centroid(v + s * pq.dsub, ct.data(), pq.ksub, pq.dsub, dist.data()));
  }
}

void QZ_DiskANNIndex::select_neighbors(size_t node, const size_t* cand, const float* dist, size_t n,
                                       const float* rows, float a,
                                       qz::diskann::PruneScratch& s) const {
  const size_t total = count();
  s.order.resize(n);
  for (size_t k = 0; k < n; ++k) s.order[k] = static_cast<uint32_t>(k);
  std::stable_sort(s.order.begin(), s.order.end(),
                   [dist](uint32_t x, uint32_t y) { return dist[x] < dist[y]; });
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
  for (size_t i = 0; i < n && s.selected.size() < max_degree; ++i) {
    const uint32_t k = s.order[i];
    if (s.removed[k] || !eligible(cand[k])) continue;
    s.selected.push_back(cand[k]);
    if (s.selected.size() == max_degree) break;  // nothing left to select
    const float* va = vec(k);
    if (!va) continue;
    for (size_t b = i + 1; b < n; ++b) {
      const uint32_t j = s.order[b];
      if (s.removed[j] || !eligible(cand[j])) continue;
      const float* vj = vec(j);
      if (!vj) continue;
      if (a * qz::kernels::l2_squared(va, vj, dimension) <= dist[j]) s.removed[j] = 1;
    }
  }
}

void QZ_DiskANNIndex::robust_prune(size_t node, const size_t* cand, const float* dist, size_t n,
                                   const float* rows, qz::diskann::PruneScratch& s) {
  select_neighbors(node, cand, dist, n, rows, alpha, s);
  nodes[node].neighbors.assign(s.selected.begin(), s.selected.end());
}

void QZ_DiskANNIndex::add_reverse_edges(size_t i, const float* rows, qz::diskann::PruneScratch& s) {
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
      const float* v = c >= total ? nullptr
                       : rows     ? rows + c * dimension
                                  : read_vector(c, s.tmp.data());
      s.dist[k] = v ? qz::kernels::l2_squared(base, v, dimension) : FLT_MAX;
    }
    robust_prune(nb, s.cand.data(), s.dist.data(), s.cand.size(), rows, s);
  }
}

namespace {

// ---- graph refinement of a build ----
//
// Nodes are refined in batches. Within a batch every node walks the graph as it stood at the
// start of the batch and prunes its candidates into a list of its own; the lists are installed
// together, then the batch's reverse edges are added, grouped by the node that receives them.
// Each step reads only what the step before it left, so the graph does not depend on the number
// of threads or on their timing. A list may grow past the degree by reverse edges and is pruned
// only when it passes the slack; the lists still too long at the end are pruned once.

struct BuildEntry {
  float d;
  uint32_t expanded;
  size_t id;
};

// One worker's scratch for walks and prunes.
struct BuildScratch {
  std::vector<uint32_t> seen;  // walk visits, equal to seen_epoch when visited
  uint32_t seen_epoch = 0;
  std::vector<BuildEntry> list;
  std::vector<size_t> fresh;  // neighbours of the node being expanded not seen before
  std::vector<size_t> cand;
  std::vector<float> dist;
  qz::diskann::PruneScratch prune;

  uint32_t next_epoch(size_t n) {
    if (seen.size() < n) seen.resize(n, 0);
    if (++seen_epoch == 0) {
      std::fill(seen.begin(), seen.end(), 0);
      seen_epoch = 1;
    }
    return seen_epoch;
  }
};

float row_distance(const float* rows, size_t dim, const float* q, size_t node) noexcept {
  return qz::kernels::l2_squared(q, rows + node * dim, dim);
}

// Best-first walk from the medoid with exact distances from the caller's rows and a list of at
// most `beam` entries. Leaves every expanded node, with its distance to q, in s.cand / s.dist.
void build_walk(const QZ_DiskANNIndex& x, const float* rows, const float* q, size_t beam,
                BuildScratch& s) {
  const size_t n = x.count(), dim = x.dimension;
  const uint32_t epoch = s.next_epoch(n);
  s.list.clear();
  s.cand.clear();
  s.dist.clear();
  const size_t start = x.medoid < n ? x.medoid : 0;
  s.seen[start] = epoch;
  s.list.push_back({row_distance(rows, dim, q, start), 0, start});
  size_t cursor = 0;
  while (cursor < s.list.size()) {
    if (s.list[cursor].expanded) {
      ++cursor;
      continue;
    }
    s.list[cursor].expanded = 1;
    const size_t node = s.list[cursor].id;
    s.cand.push_back(node);
    s.dist.push_back(s.list[cursor].d);
    // Unseen neighbours first, their rows prefetched, then their distances: the loads of one
    // row overlap the arithmetic of the one before. A build clears every deleted flag, so no
    // neighbour needs that test.
    const std::vector<size_t>& nbs = x.nodes[node].neighbors;
    s.fresh.clear();
    for (size_t nb : nbs) {
      if (nb >= n || s.seen[nb] == epoch) continue;
      s.seen[nb] = epoch;
      s.fresh.push_back(nb);
      const char* r = reinterpret_cast<const char*>(rows + nb * dim);
      __builtin_prefetch(r);
      __builtin_prefetch(r + 64);
    }
    size_t lowest = s.list.size();
    for (size_t nb : s.fresh) {
      const float d = row_distance(rows, dim, q, nb);
      if (s.list.size() >= beam && !(d < s.list.back().d)) continue;
      auto pos = std::upper_bound(s.list.begin(), s.list.end(), d,
                                  [](float v, const BuildEntry& c) { return v < c.d; });
      const size_t at = static_cast<size_t>(pos - s.list.begin());
      if (s.list.size() >= beam) s.list.pop_back();
      s.list.insert(s.list.begin() + static_cast<std::ptrdiff_t>(at), BuildEntry{d, 0, nb});
      lowest = std::min(lowest, at);
    }
    cursor = std::min(cursor + 1, lowest);
  }
}

// New list of node i: a prune of what the walk expanded plus i's current neighbours.
void refine_node(const QZ_DiskANNIndex& x, const float* rows, size_t i, float a, BuildScratch& s,
                 std::vector<size_t>& out) {
  const size_t dim = x.dimension, n = x.count();
  const float* q = rows + i * dim;
  build_walk(x, rows, q, x.build_beam_width, s);
  // The walk marked what it saw; a second epoch marks what is already a candidate.
  const uint32_t epoch = s.next_epoch(n);
  size_t kept = 0;
  for (size_t k = 0; k < s.cand.size(); ++k) {
    if (s.cand[k] == i) continue;
    s.seen[s.cand[k]] = epoch;
    s.cand[kept] = s.cand[k];
    s.dist[kept++] = s.dist[k];
  }
  s.cand.resize(kept);
  s.dist.resize(kept);
  for (size_t c : x.nodes[i].neighbors)
    if (c != i && c < n && s.seen[c] != epoch) {
      s.seen[c] = epoch;
      s.cand.push_back(c);
      s.dist.push_back(row_distance(rows, dim, q, c));
    }
  x.select_neighbors(i, s.cand.data(), s.dist.data(), s.cand.size(), rows, a, s.prune);
  out.assign(s.prune.selected.begin(), s.prune.selected.end());
}

// Prunes node t's own list back to the degree, exact distances from the caller's rows.
void shrink_list(QZ_DiskANNIndex& x, const float* rows, size_t t, float a, BuildScratch& s) {
  std::vector<size_t>& list = x.nodes[t].neighbors;
  const float* q = rows + t * x.dimension;
  s.cand.assign(list.begin(), list.end());
  s.dist.resize(s.cand.size());
  for (size_t k = 0; k < s.cand.size(); ++k)
    s.dist[k] = row_distance(rows, x.dimension, q, s.cand[k]);
  x.select_neighbors(t, s.cand.data(), s.dist.data(), s.cand.size(), rows, a, s.prune);
  list.assign(s.prune.selected.begin(), s.prune.selected.end());
}

// Prunes can drop every edge into a node, and a search then never reaches it. Such a node is
// linked from its own nearest neighbour: appended when that list has room, else in place of the
// list's farthest entry, provided that entry keeps another edge into it.
void link_orphans(QZ_DiskANNIndex& x) {
  const size_t n = x.count();
  std::vector<uint32_t> in(n, 0);
  for (const qz::diskann::Node& nd : x.nodes)
    for (size_t nb : nd.neighbors)
      if (nb < n && in[nb] < UINT32_MAX) ++in[nb];
  for (size_t v = 0; v < n; ++v) {
    if (in[v] != 0 || v == x.medoid || x.nodes[v].neighbors.empty()) continue;
    const size_t u = x.nodes[v].neighbors.front();
    std::vector<size_t>& list = x.nodes[u].neighbors;
    if (std::find(list.begin(), list.end(), v) != list.end()) continue;
    if (list.size() < x.max_degree) {
      list.push_back(v);
    } else {
      if (list.empty() || in[list.back()] < 2) continue;
      --in[list.back()];
      list.back() = v;
    }
    ++in[v];
  }
}

void refine(QZ_DiskANNIndex& x, const float* rows, size_t threads) {
  const size_t n = x.count();
  if (n < 2) return;
  std::vector<BuildScratch> scratch(threads);
  // Batches of about 1/64 of the rows: the ring graph is connected from the start, so every
  // walk finds its way even in the first batch, and later batches see the earlier ones' edges.
  const size_t batch = std::clamp<size_t>(n / 64, 1, 4096);
  const size_t slack = x.max_degree + x.max_degree / 4 + 1;
  std::vector<std::vector<size_t>> fresh(batch);
  std::vector<std::pair<size_t, size_t>> edges;  // (receiver, new neighbour)
  std::vector<size_t> group_start;

  // The first pass prunes strictly (alpha 1), the second with the configured alpha, which keeps
  // the longer edges that make the graph navigable.
  for (float a : {1.0f, x.alpha}) {
    for (size_t from = 0; from < n; from += batch) {
      const size_t m = std::min(batch, n - from);
      parallel_for(threads, m, [&](size_t w, size_t k) {
        refine_node(x, rows, from + k, a, scratch[w], fresh[k]);
      });
      edges.clear();
      for (size_t k = 0; k < m; ++k) {
        const size_t i = from + k;
        x.nodes[i].neighbors.swap(fresh[k]);
        for (size_t t : x.nodes[i].neighbors) edges.emplace_back(t, i);
      }
      std::sort(edges.begin(), edges.end());
      group_start.clear();
      for (size_t e = 0; e < edges.size(); ++e)
        if (e == 0 || edges[e].first != edges[e - 1].first) group_start.push_back(e);
      group_start.push_back(edges.size());
      parallel_for(threads, group_start.size() - 1, [&](size_t w, size_t g) {
        const size_t t = edges[group_start[g]].first;
        std::vector<size_t>& list = x.nodes[t].neighbors;
        for (size_t e = group_start[g]; e < group_start[g + 1]; ++e) {
          const size_t src = edges[e].second;
          if (std::find(list.begin(), list.end(), src) == list.end()) list.push_back(src);
        }
        if (list.size() > slack) shrink_list(x, rows, t, a, scratch[w]);
      });
    }
  }
  parallel_for(threads, n, [&](size_t w, size_t t) {
    if (x.nodes[t].neighbors.size() > x.max_degree) shrink_list(x, rows, t, x.alpha, scratch[w]);
  });
  link_orphans(x);
}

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
  const size_t threads = build_threads(n);
  train_quantizer(x.pq, rows, n, dim, threads);
  x.codes.resize(n * x.pq.m);
  for (size_t i = 0; i < n; ++i) x.code_at[i] = i * x.pq.m;
  parallel_for(threads, n,
               [&](size_t, size_t i) { x.encode(rows + i * dim, x.codes.data() + i * x.pq.m); });

  const size_t initial = x.max_degree < n ? x.max_degree : n - 1;
  for (size_t i = 0; i < n; ++i) {
    auto& list = x.nodes[i].neighbors;
    list.resize(initial);
    for (size_t k = 0; k < initial; ++k) list[k] = (i + 1 + k) % n;
  }

  refine(x, rows, threads);
  return 0;
}

}  // namespace

namespace qz::diskann {

namespace {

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

  qz::diskann::WalkScratch ws;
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
  qz::diskann::PruneScratch ps;
  x.robust_prune(id, cand.data(), dist.data(), cand.size(), nullptr, ps);
  x.add_reverse_edges(id, nullptr, ps);
  return 0;
}

}  // namespace

}  // namespace qz::diskann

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
    return qz::diskann::insert(*index, data);
  });
}

}  // extern "C"
