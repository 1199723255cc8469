// Quantized HNSW: graph construction, search and layer-0 rebuild.
#include "index/hnsw_inline.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/clock.hpp"
#include "core/per_thread.hpp"
#include "math/kernels.hpp"

namespace qz::hnsw_inline {

namespace {

using Index = QZ_HNSWInlineIndex;

// Nearer first; NaN scores (from NaN queries) sort last so every sort sees a strict order.
bool nearer(const Candidate& a, const Candidate& b) {
  if (a.distance < b.distance) return true;
  return !std::isnan(a.distance) && std::isnan(b.distance);
}

// Scratch of one operation, per thread, so searches under the shared lock never share it.
struct Scratch {
  std::vector<uint32_t> marks;
  uint32_t epoch = 0;
  std::vector<Candidate> list;           // layer-search candidates, sorted
  std::vector<Candidate> cands, kept;    // selection for the node being placed
  std::vector<Candidate> cands2, kept2;  // selection for a neighbour being relinked
  QueryCode query;

  void begin_visit(size_t n) {
    if (marks.size() < n) marks.resize(n, 0);
    if (++epoch == 0) {
      std::fill(marks.begin(), marks.end(), 0);
      epoch = 1;
    }
  }
  bool first_visit(uint32_t i) {
    if (marks[i] == epoch) return false;
    marks[i] = epoch;
    return true;
  }
};

Scratch& scratch() { return qz::PerThread<Scratch>::ref(); }

float exact(const Index& ix, const float* a, uint32_t n) {
  return kernels::l2_squared(a, ix.vec(n), ix.dimension);
}

void prefetch_code(const Index& ix, const std::vector<uint32_t>& links, size_t i) {
  size_t ahead = i + ix.prefetch_distance;
  if (ahead < links.size() && links[ahead] < ix.count)
    __builtin_prefetch(ix.code(links[ahead]), 0, 1);
}

// Drawn from the index's own generator (the plain HNSW's draw), never the C library's shared
// rand(), which belongs to the host.
size_t assign_level(Index& ix) {
  double u = static_cast<double>(rand_r(&ix.level_seed)) * 4.656612873077393e-10;
  if (!(u > 0.0)) u = 1e-12;
  double level = -std::log(u) * ix.level_mult;
  if (!(level < static_cast<double>(kMaxLevel))) return kMaxLevel;
  return static_cast<size_t>(level);
}

// Greedy descent over layers top..bottom (bottom >= 1): on each layer move to every strictly
// nearer neighbour until a scan of the current node's list moves nowhere.
template <class Dist>
uint32_t descend(const Index& ix, uint32_t cur, size_t top, size_t bottom, Dist&& dist) {
  float cur_d = dist(cur);
  for (size_t layer = top; layer >= bottom && layer > 0; --layer) {
    for (bool moved = true; moved;) {
      moved = false;
      const Node& n = ix.nodes[cur];
      if (n.level < layer) break;
      const std::vector<uint32_t>& links = n.links(layer);
      for (size_t i = 0; i < links.size(); ++i) {
        uint32_t nb = links[i];
        if (nb >= ix.count) continue;
        if (ix.enable_prefetch) prefetch_code(ix, links, i);
        float d = dist(nb);
        if (d < cur_d) {
          cur_d = d;
          cur = nb;
          moved = true;
        }
      }
    }
  }
  return cur;
}

// Best-first search of one layer with quantized distances: the sorted list keeps the ef
// nearest nodes met so far, and the nearest not yet expanded is expanded next, until every
// listed node has been expanded. Leaves the list in s.list and returns its length; 0 when the
// entry is invalid or scratch cannot be had.
size_t search_layer(const Index& ix, const QueryCode& q, size_t entry, size_t ef, size_t layer,
                    Scratch& s) {
  if (entry >= ix.count || ef == 0) return 0;
  ef = std::min(ef, ix.count);
  try {
    s.begin_visit(ix.count);
    if (s.list.size() < ef) s.list.resize(ef);
  } catch (...) {
    return 0;
  }
  Candidate* list = s.list.data();
  const uint32_t e = static_cast<uint32_t>(entry);
  s.first_visit(e);
  list[0] = {quantized_distance(ix, q, ix.code(e)), e, 0};
  size_t len = 1;
  size_t cur = 0;
  while (cur < len) {
    list[cur].expanded = 1;
    const Node& node = ix.nodes[list[cur].node];
    size_t next = cur + 1;
    if (layer == 0 || node.level >= layer) {
      const std::vector<uint32_t>& links = node.links(layer);
      for (size_t i = 0; i < links.size(); ++i) {
        const uint32_t nb = links[i];
        if (nb >= ix.count) continue;
        if (ix.enable_prefetch) prefetch_code(ix, links, i);
        if (!s.first_visit(nb)) continue;
        const float d = quantized_distance(ix, q, ix.code(nb));
        if (len == ef && !(d < list[len - 1].distance)) continue;
        size_t pos = static_cast<size_t>(
            std::upper_bound(list, list + len, d,
                             [](float v, const Candidate& c) { return v < c.distance; }) -
            list);
        if (len < ef) ++len;
        std::move_backward(list + pos, list + len - 1, list + len);
        list[pos] = {d, nb, 0};
        if (pos < next) next = pos;
      }
    }
    cur = next;
    while (cur < len && list[cur].expanded) ++cur;
  }
  return len;
}

// Keeps candidates nearest first, dropping one that a kept node is strictly nearer to than
// the candidate's own distance; stops at max_count. Sorts `in`.
void select_neighbors(const Index& ix, std::vector<Candidate>& in, size_t max_count,
                      std::vector<Candidate>& kept) {
  kept.clear();
  if (in.empty() || max_count == 0) return;
  std::sort(in.begin(), in.end(), nearer);
  for (const Candidate& c : in) {
    if (kept.size() >= max_count) break;
    const float* cv = ix.vec(c.node);
    bool keep = true;
    for (const Candidate& k : kept) {
      if (exact(ix, cv, k.node) < c.distance) {
        keep = false;
        break;
      }
    }
    if (keep) kept.push_back(c);
  }
}

void assign_links(std::vector<uint32_t>& links, const std::vector<Candidate>& kept) {
  links.resize(kept.size());
  for (size_t i = 0; i < kept.size(); ++i) links[i] = kept[i].node;
}

// Links the new node into the lists of the nodes it selected on `layer`.
void connect_node(Index& ix, uint32_t new_id, size_t layer, Scratch& s) {
  const size_t cap = layer == 0 ? ix.M0 : ix.M;
  const float* nv = ix.vec(new_id);
  for (const Candidate& sel : s.kept) {
    Node& sn = ix.nodes[sel.node];
    if (sn.level < layer) continue;
    std::vector<uint32_t>& links = sn.links(layer);
    if (links.size() < cap) {
      links.push_back(new_id);
      continue;
    }
    const float* sv = ix.vec(sel.node);
    s.cands2.clear();
    for (uint32_t nb : links)
      if (nb < ix.count) s.cands2.push_back({exact(ix, sv, nb), nb, 0});
    s.cands2.push_back({kernels::l2_squared(sv, nv, ix.dimension), new_id, 0});
    select_neighbors(ix, s.cands2, cap, s.kept2);
    assign_links(links, s.kept2);
  }
}

int insert(Index& ix, const float* v, size_t label) {
  std::unique_lock lock(ix.rwlock);
  if (ix.count >= ix.max_elements || ix.count >= kMaxNodes) return -1;
  // A NaN or infinite component would poison the range, and with it every code.
  for (size_t i = 0; i < ix.dimension; ++i)
    if (!std::isfinite(v[i])) return -1;
  if (ix.count == ix.capacity) {
    size_t grown = ix.capacity > ix.max_elements / 2 ? ix.max_elements : 2 * ix.capacity;
    reserve_nodes(ix, std::max<size_t>(grown, 1));
  }
  widen_range(ix, v);

  const size_t level = assign_level(ix);
  Node node;
  node.label = label;
  node.level = static_cast<uint32_t>(level);
  if (ix.M0 <= 1024) node.links0.reserve(ix.M0);
  node.upper.resize(level);
  // Storage was reserved above, so none of these appends can fail.
  const uint32_t id = static_cast<uint32_t>(ix.count);
  ix.vectors.insert(ix.vectors.end(), v, v + ix.dimension);
  ix.codes.resize(ix.codes.size() + ix.bytes_per_vec, 0);
  ix.nodes.push_back(std::move(node));
  for (size_t i = 0; i < ix.dimension; ++i) encode_component(ix, id, i);
  ++ix.count;

  if (ix.entry_point == kNoEntry) {
    ix.entry_point = id;
    ix.max_level_cur = level;
    return 0;
  }
  const float* nv = ix.vec(id);
  const size_t top = ix.max_level_cur;
  uint32_t e = static_cast<uint32_t>(ix.entry_point);
  if (level < top) e = descend(ix, e, top, level + 1, [&](uint32_t n) { return exact(ix, nv, n); });

  Scratch& s = scratch();
  prepare_query(ix, nv, s.query);
  for (size_t layer = std::min(level, top);; --layer) {
    size_t len = search_layer(ix, s.query, e, ix.ef_construction, layer, s);
    s.cands.clear();
    for (size_t i = 0; i < len; ++i)
      if (s.list[i].node != id) s.cands.push_back(s.list[i]);
    if (!s.cands.empty()) {
      const uint32_t nearest = s.cands.front().node;
      select_neighbors(ix, s.cands, layer == 0 ? ix.M0 : ix.M, s.kept);
      assign_links(ix.nodes[id].links(layer), s.kept);
      connect_node(ix, id, layer, s);
      e = nearest;
    }
    if (layer == 0) break;
  }
  if (level > top) {
    ix.entry_point = id;
    ix.max_level_cur = level;
  }
  return 0;
}

int search(const Index& ix, const float* q, size_t k, size_t ef_search, size_t* labels,
           float* distances) {
  std::shared_lock lock(ix.rwlock);
  if (ix.count == 0 || ix.entry_point >= ix.count) return 0;
  Scratch& s = scratch();
  prepare_query(ix, q, s.query);
  uint32_t e = descend(ix, static_cast<uint32_t>(ix.entry_point), ix.max_level_cur, 1,
                       [&](uint32_t n) { return quantized_distance(ix, s.query, ix.code(n)); });
  const size_t len = search_layer(ix, s.query, e, std::max(k, ef_search), 0, s);
  for (size_t i = 0; i < len; ++i) s.list[i].distance = exact(ix, q, s.list[i].node);
  const size_t n = std::min({len, k, static_cast<size_t>(std::numeric_limits<int>::max())});
  std::partial_sort(s.list.begin(), s.list.begin() + static_cast<std::ptrdiff_t>(n),
                    s.list.begin() + static_cast<std::ptrdiff_t>(len), nearer);
  for (size_t i = 0; i < n; ++i) {
    labels[i] = ix.nodes[s.list[i].node].label;
    distances[i] = s.list[i].distance;
  }
  return static_cast<int>(n);
}

struct RebuildCounters {
  size_t processed = 0, added = 0, removed = 0;
};

// Re-selects node i's layer-0 list from a fresh search together with its current list, all
// measured exactly, so the new list is never chosen from less than the old one.
void rebuild_node(Index& ix, uint32_t i, Scratch& s, RebuildCounters& c) {
  if (ix.entry_point >= ix.count) return;
  const float* q = ix.vec(i);
  prepare_query(ix, q, s.query);
  uint32_t e = descend(ix, static_cast<uint32_t>(ix.entry_point), ix.max_level_cur, 1,
                       [&](uint32_t n) { return quantized_distance(ix, s.query, ix.code(n)); });
  const size_t ef = std::max({ix.ef_construction, 2 * ix.M0, size_t{32}});
  const size_t len = search_layer(ix, s.query, e, ef, 0, s);
  if (len == 0) return;
  std::vector<uint32_t>& links = ix.nodes[i].links0;
  s.begin_visit(ix.count);
  s.first_visit(i);
  s.cands.clear();
  for (size_t j = 0; j < len; ++j) {
    uint32_t n = s.list[j].node;
    if (s.first_visit(n)) s.cands.push_back({exact(ix, q, n), n, 0});
  }
  for (uint32_t n : links)
    if (n < ix.count && s.first_visit(n)) s.cands.push_back({exact(ix, q, n), n, 0});
  select_neighbors(ix, s.cands, ix.M0, s.kept);

  s.begin_visit(ix.count);
  for (uint32_t n : links)
    if (n < ix.count) s.first_visit(n);
  size_t added = 0;
  for (const Candidate& k : s.kept)
    if (s.first_visit(k.node)) ++added;
  s.begin_visit(ix.count);
  for (const Candidate& k : s.kept) s.first_visit(k.node);
  size_t removed = 0;
  for (uint32_t n : links)
    if (n >= ix.count || s.first_visit(n)) ++removed;
  assign_links(links, s.kept);
  c.added += added;
  c.removed += removed;
  ++c.processed;
}

void store_stats(Index& ix, const RebuildCounters& c, uint64_t start_ns) {
  ix.rebuild_stats.nodes_processed = c.processed;
  ix.rebuild_stats.edges_added = c.added;
  ix.rebuild_stats.edges_removed = c.removed;
  ix.rebuild_stats.elapsed_ms = qz::ms_since(start_ns);
}

// Works through the nodes batch by batch, each batch under the write lock, so inserts and
// searches proceed in between; nodes inserted meanwhile are included.
void rebuild_worker(Index* ix, size_t batch) noexcept {
  const uint64_t start = qz::monotonic_ns();
  RebuildCounters c;
  Scratch local;  // when the thread's own cannot be made
  Scratch* own = qz::PerThread<Scratch>::get();
  Scratch& s = own ? *own : local;
  size_t next = 0;
  for (;;) {
    std::unique_lock lock(ix->rwlock);
    const size_t end = std::min(ix->count, next + batch);
    for (; next < end; ++next) {
      try {
        rebuild_node(*ix, static_cast<uint32_t>(next), s, c);
      } catch (...) {
        // Out of memory for this node: its list stays as it was.
      }
    }
    store_stats(*ix, c, start);
    if (next >= ix->count) {
      ix->rebuild_stats.completed = 1;
      ix->rebuild_running = false;
      return;
    }
    lock.unlock();
    // Let waiting inserts and searches in before the next batch takes the lock again.
    std::this_thread::yield();
  }
}

int rebuild(Index& ix, const QZ_HNSWRebuildConfig* config) {
  size_t batch = config && config->batch_size ? config->batch_size : 1000;
  bool background = config && config->background;
  if (ix.rebuild_running.load()) return -1;
  {
    std::unique_lock lock(ix.rwlock);
    if (ix.rebuild_running) return -1;
    // A finished background thread has left the lock for good; reap it before reuse.
    if (ix.rebuild_thread.joinable()) ix.rebuild_thread.join();
    ix.rebuild_stats = QZ_HNSWRebuildStats{};
    if (ix.count == 0) {
      ix.rebuild_stats.completed = 1;
      return 0;
    }
    // Marked running in both modes, so two rebuilds never interleave on one set of counters.
    ix.rebuild_running = true;
    if (background) {
      try {
        ix.rebuild_thread = std::thread(rebuild_worker, &ix, batch);
      } catch (...) {
        ix.rebuild_running = false;
        return -1;
      }
      return 0;
    }
  }
  rebuild_worker(&ix, batch);
  return 0;
}

}  // namespace

void reserve_nodes(Index& ix, size_t want) {
  size_t code_bytes, floats;
  if (!checked_mul(want, ix.bytes_per_vec, &code_bytes) ||
      !checked_mul(want, ix.dimension, &floats))
    throw std::bad_alloc();
  ix.nodes.reserve(want);
  ix.codes.reserve(code_bytes);
  ix.vectors.reserve(floats);
  ix.capacity = want;
  ix.vectors_cap = want;
}

Index* make_index(size_t dimension, size_t max_elements, size_t M, size_t ef_construction,
                  int quant_bits, size_t reserve) {
  if (dimension == 0 || max_elements == 0 || M == 0 || M > kMaxM) return nullptr;
  if (quant_bits != 4 && quant_bits != 8) quant_bits = 8;
  size_t bits_total;
  if (!checked_mul(dimension, static_cast<size_t>(quant_bits), &bits_total) ||
      bits_total > SIZE_MAX - 7)
    return nullptr;
  auto ix = std::make_unique<Index>();
  ix->dimension = dimension;
  ix->max_elements = max_elements;
  ix->M = M;
  ix->M0 = 2 * M;
  ix->ef_construction = ef_construction ? ef_construction : 200;
  ix->level_mult = M > 1 ? 1.0 / std::log(static_cast<double>(M)) : 0.0;
  ix->quant_bits = quant_bits;
  ix->bytes_per_vec = (bits_total + 7) / 8;
  ix->min_vals.assign(dimension, std::numeric_limits<float>::max());
  ix->max_vals.assign(dimension, -std::numeric_limits<float>::max());
  ix->steps.assign(dimension, 0.0f);
  reserve_nodes(*ix, std::min(max_elements, reserve));
  return ix.release();
}

}  // namespace qz::hnsw_inline

extern "C" {

QZ_API QZ_HNSWInlineIndex* hnsw_inline_create(size_t dimension, size_t max_elements, size_t M,
                                              size_t ef_construction,
                                              const QZ_HNSWInlineConfig* config) {
  return qz::guarded<QZ_HNSWInlineIndex*>(nullptr, [&] {
    int bits = config ? config->quant_bits : 8;
    QZ_HNSWInlineIndex* ix =
        qz::hnsw_inline::make_index(dimension, max_elements, M, ef_construction, bits, 1024);
    if (ix && config) {
      ix->enable_prefetch = config->enable_prefetch ? 1 : 0;
      ix->prefetch_distance = config->prefetch_distance ? config->prefetch_distance : 2;
    }
    return ix;
  });
}

QZ_API void hnsw_inline_destroy(QZ_HNSWInlineIndex* index) {
  qz::guarded_void([&] {
    if (!index) return;
    // The rebuild thread reads the index until it ends; nothing is released before then.
    if (index->rebuild_thread.joinable()) index->rebuild_thread.join();
    delete index;
  });
}

QZ_API int hnsw_inline_insert(QZ_HNSWInlineIndex* index, const float* vector, size_t label) {
  if (!index || !vector) return -1;
  return qz::guarded(-1, [&] { return qz::hnsw_inline::insert(*index, vector, label); });
}

QZ_API int hnsw_inline_search(const QZ_HNSWInlineIndex* index, const float* query, size_t k,
                              size_t ef_search, size_t* labels, float* distances) {
  if (!index || !query || !labels || !distances || k == 0) return -1;
  return qz::guarded(
      0, [&] { return qz::hnsw_inline::search(*index, query, k, ef_search, labels, distances); });
}

QZ_API int hnsw_inline_rebuild(QZ_HNSWInlineIndex* index, const QZ_HNSWRebuildConfig* config) {
  if (!index) return -1;
  return qz::guarded(-1, [&] { return qz::hnsw_inline::rebuild(*index, config); });
}

QZ_API int hnsw_inline_rebuild_status(const QZ_HNSWInlineIndex* index, QZ_HNSWRebuildStats* out) {
  if (!index || !out) return -1;
  return qz::guarded(-1, [&] {
    std::shared_lock lock(index->rwlock);
    *out = index->rebuild_stats;
    return 0;
  });
}

QZ_API size_t hnsw_inline_count(const QZ_HNSWInlineIndex* index) {
  if (!index) return 0;
  return qz::guarded<size_t>(0, [&] {
    std::shared_lock lock(index->rwlock);
    return index->count;
  });
}

}  // extern "C"
