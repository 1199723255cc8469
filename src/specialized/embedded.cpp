// The embedded store: flat vector slots under a byte budget, optional scalar codes, and two light
// indexes (a k-nearest-neighbour graph and random-hyperplane hashing) that hold vector numbers.
#include "specialized/embedded.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/file_header.hpp"
#include "core/io.hpp"
#include "math/kernels.hpp"
#include "math/topk.hpp"

namespace {

constexpr size_t kHandleBytes = 112;
constexpr size_t kDefaultBudgetMb = 64;
constexpr size_t kEmbeddedFirstCapacity = 64;
constexpr qz::FileHeader kEmbeddedHeader{qz::Magic("QZEM"), 1};

constexpr size_t kGraphM = 16;
constexpr size_t kGraphEf = 64;
constexpr size_t kGraphBytes = 32;
constexpr size_t kNodeBytes = 16;

constexpr size_t kTables = 8;
constexpr size_t kHashBits = 12;
constexpr size_t kPlanes = kTables * kHashBits;
constexpr size_t kHashBuckets = 4096;
constexpr size_t kHashBytes = 48 + 768 + 64;
constexpr size_t kTableBytes = kHashBuckets * 24;
constexpr size_t kBucketFirst = 8;

constexpr size_t kQuantBytes = 32;

struct Quant {
  std::vector<float> min_vals, max_vals;
  std::vector<uint8_t> data;
  size_t bytes_per_vector = 0;
  int bits = 0;
};

struct GraphNode {
  // Grows as numbers are added, never past M; charged as a whole array of M on creation.
  std::vector<size_t> neighbors;
  bool has_array = false;
};

constexpr size_t kNoGraphNode = std::numeric_limits<size_t>::max();

// Every vector linked into the graph hangs off two trees over the linked vectors, rooted at the
// first one linked (on load, the lowest live one): `parent[v]` is a vector whose list names v (a
// way in) and `up[v]` one that v's list names (a way back). Those list entries are never given
// up, so every linked vector reaches every other one whatever later links, relinks and deletes
// do. The trees live beside the graph and are rebuilt from the lists on load; the file holds only
// the lists.
struct Graph {
  std::vector<GraphNode> nodes;
  std::vector<size_t> parent, up;
  std::vector<uint8_t> joined;  // in the trees
  size_t M = kGraphM;
  size_t ef_construction = kGraphEf;
  size_t charged = kGraphBytes;  // everything this graph has charged, refunded when dropped

  void resize(size_t n) {
    nodes.resize(n);
    parent.resize(n, kNoGraphNode);
    up.resize(n, kNoGraphNode);
    joined.resize(n, 0);
  }
  // A number past the nodes (a vector whose linking was refused, a damaged file) is not linked.
  bool linked(size_t u) const { return u < joined.size() && joined[u]; }
  // Whether u's list entry naming w is one of the tree links.
  bool held(size_t u, size_t w) const {
    return up[u] == w || (w < parent.size() && parent[w] == u);
  }
  void forget_trees() {
    std::fill(parent.begin(), parent.end(), kNoGraphNode);
    std::fill(up.begin(), up.end(), kNoGraphNode);
    std::fill(joined.begin(), joined.end(), 0);
  }
};

struct HashBucket {
  std::vector<size_t> indices;
  size_t capacity = 0;
};

struct Hashing {
  std::vector<float> planes;  // kPlanes planes of dimension floats, plane t * kBits + b
  std::vector<std::vector<HashBucket>> tables;
  size_t charged = 0;
};

// Result candidate order: distance (NaN after every number), then number.
bool nearer_hit(float da, size_t ia, float db, size_t ib) {
  const bool na = std::isnan(da), nb = std::isnan(db);
  if (na != nb) return nb;
  if (!na && da != db) return da < db;
  return ia < ib;
}

struct EmbeddedHit {
  float d;
  size_t i;
};

// The best k in the order of nearer(); a candidate replaces the worst only when strictly nearer,
// so of equal distances at the boundary the one offered first stays (the graph and hashing
// searches offer in their walk's order, not by number).
using EmbeddedTopK = qz::topk::TopK<
    EmbeddedHit,
    qz::topk::ByScore<EmbeddedHit, &EmbeddedHit::d, qz::topk::Better::kSmaller,
                      qz::topk::Nan::kLast, &EmbeddedHit::i, qz::topk::Boundary::kStrictScore>>;

// Room taken up front for the best k: at most this many, whatever k.
constexpr size_t kTopKReserve = 4096;

float row_distance(int type, const float* a, const float* b, size_t dim) {
  switch (type) {
    case 1: {
      float dot = 0, sa = 0, sb = 0;
      for (size_t i = 0; i < dim; ++i) {
        dot += a[i] * b[i];
        sa += a[i] * a[i];
        sb += b[i] * b[i];
      }
      const float na = std::sqrt(sa), nb = std::sqrt(sb);
      if (na == 0.0f || nb == 0.0f) return 0.0f;
      return 1.0f - dot / (na * nb);
    }
    case 2:
      return qz::kernels::dot_product(a, b, dim);
    case 3:
      return qz::kernels::manhattan(a, b, dim);
    default:
      return qz::kernels::euclidean(a, b, dim);
  }
}

}  // namespace

struct QZ_EmbeddedDB {
  size_t dimension = 0;
  int index_type = 0;
  size_t max_vectors = 0;
  size_t memory_limit_mb = kDefaultBudgetMb;
  int quantize = 0;
  std::vector<float> vectors;
  size_t count = 0;
  size_t capacity = 0;
  std::vector<uint8_t> deleted;
  size_t memory_used = kHandleBytes;
  std::unique_ptr<Quant> quant;
  std::unique_ptr<Graph> hnsw;
  std::unique_ptr<Hashing> lsh;
  // The live vectors of the graph walk in the order it meets them, for a queue of `walk_cap`;
  // stale after any change to the vectors, the deleted bits or the graph.
  std::vector<size_t> walk;
  size_t walk_cap = 0;
  bool walk_stale = true;

  // ---- budget ----
  bool charge(size_t bytes) {
    size_t next;
    if (!qz::checked_add(memory_used, bytes, &next)) return false;
    if (memory_limit_mb != 0 && next > qz::saturating_mul(memory_limit_mb, size_t{1} << 20))
      return false;
    memory_used = next;
    return true;
  }
  void refund(size_t bytes) { memory_used -= std::min(memory_used, bytes); }

  bool is_deleted(size_t i) const { return (deleted[i / 8] >> (i % 8)) & 1u; }
  void set_deleted(size_t i, bool on) {
    walk_stale = true;
    if (on)
      deleted[i / 8] = static_cast<uint8_t>(deleted[i / 8] | (1u << (i % 8)));
    else
      deleted[i / 8] = static_cast<uint8_t>(deleted[i / 8] & ~(1u << (i % 8)));
  }
  const float* vec(size_t i) const { return vectors.data() + i * dimension; }

  // ---- slots ----
  bool resize_slots(size_t cap) {
    size_t vec_bytes, old_vec_bytes = capacity * dimension * 4, code_bytes = 0, old_code_bytes = 0;
    if (!qz::checked_mul3(cap, dimension, size_t{4}, &vec_bytes)) return false;
    const size_t bitmap_bytes = cap / 8 + (cap % 8 != 0),
                 old_bitmap = capacity / 8 + (capacity % 8 != 0);
    if (quant) {
      if (!qz::checked_mul(cap, quant->bytes_per_vector, &code_bytes)) return false;
      old_code_bytes = capacity * quant->bytes_per_vector;
    }
    const size_t before = memory_used;
    if (!charge(vec_bytes - old_vec_bytes) || !charge(bitmap_bytes - old_bitmap) ||
        !charge(code_bytes - old_code_bytes)) {
      memory_used = before;
      return false;
    }
    try {
      vectors.resize(cap * dimension, 0.0f);
      deleted.resize(bitmap_bytes, 0);
      if (quant) quant->data.resize(code_bytes, 0);
    } catch (...) {
      memory_used = before;
      throw;
    }
    capacity = cap;
    return true;
  }

  bool grow(size_t n) {
    if (capacity >= n) return true;
    if (max_vectors != 0 && max_vectors < n) return false;
    size_t cap = capacity == 0 ? kEmbeddedFirstCapacity : capacity;
    if (capacity != 0 && !qz::checked_mul(cap, size_t{2}, &cap)) return false;
    while (cap < n)
      if (!qz::checked_mul(cap, size_t{2}, &cap)) return false;
    if (max_vectors != 0 && cap > max_vectors) cap = max_vectors;
    return resize_slots(cap);
  }

  // ---- codes ----
  bool make_quant() {
    size_t bpv, ranges;
    if (!qz::checked_mul(dimension, static_cast<size_t>(quantize), &bpv) ||
        !qz::checked_add(bpv, size_t{7}, &bpv))
      return false;
    bpv /= 8;
    if (!qz::checked_mul(dimension, size_t{8}, &ranges) || !charge(kQuantBytes)) return false;
    if (!charge(ranges)) {
      refund(kQuantBytes);
      return false;
    }
    auto q = std::make_unique<Quant>();
    q->bits = quantize;
    q->bytes_per_vector = bpv;
    q->min_vals.assign(dimension, 3.4028235e38f);
    q->max_vals.assign(dimension, -3.4028235e38f);
    quant = std::move(q);
    return true;
  }

  void widen(const float* x) {
    for (size_t d = 0; d < dimension; ++d) {
      if (x[d] < quant->min_vals[d]) quant->min_vals[d] = x[d];
      if (x[d] > quant->max_vals[d]) quant->max_vals[d] = x[d];
    }
  }

  void encode(size_t slot) {
    const size_t bits = static_cast<size_t>(quant->bits);
    uint8_t* code = quant->data.data() + slot * quant->bytes_per_vector;
    std::memset(code, 0, quant->bytes_per_vector);
    const float top = static_cast<float>((1u << bits) - 1);
    const float* x = vec(slot);
    for (size_t d = 0; d < dimension; ++d) {
      const float lo = quant->min_vals[d], r = quant->max_vals[d] - lo;
      unsigned level = 0;
      if (!(r < 1e-9f)) {
        float t = (x[d] - lo) / r;
        // NaN (and an infinite range) stays at level 0: no NaN reaches the integer conversion.
        if (t == t) level = static_cast<unsigned>(std::clamp(t, 0.0f, 1.0f) * top + 0.5f);
      }
      for (size_t b = 0; b < bits; ++b) {
        if (!((level >> b) & 1u)) continue;
        const size_t p = d * bits + b;
        code[p / 8] = static_cast<uint8_t>(code[p / 8] | (1u << (p % 8)));
      }
    }
  }

  // ---- graph ----
  bool make_graph(size_t nodes) {
    size_t bytes;
    if (!qz::checked_mul(nodes, kNodeBytes, &bytes) ||
        !qz::checked_add(bytes, kGraphBytes, &bytes) || !charge(bytes))
      return false;
    auto g = std::make_unique<Graph>();
    g->charged = bytes;
    g->resize(nodes);
    hnsw = std::move(g);
    return true;
  }
  void drop_graph() {
    if (!hnsw) return;
    refund(hnsw->charged);
    hnsw.reset();
  }
  bool graph_nodes(size_t n) {
    Graph& g = *hnsw;
    const size_t have = g.nodes.size();
    if (have >= n) return true;
    size_t cap = have == 0 ? kEmbeddedFirstCapacity : have;
    while (cap < n)
      if (!qz::checked_mul(cap, size_t{2}, &cap)) return false;
    size_t bytes;
    if (!qz::checked_mul(cap - have, kNodeBytes, &bytes) || !charge(bytes)) return false;
    g.charged += bytes;
    g.resize(cap);
    return true;
  }
  bool give_array(GraphNode& node) {
    if (node.has_array) return true;
    if (!charge(hnsw->M * 8)) return false;
    hnsw->charged += hnsw->M * 8;
    node.has_array = true;
    return true;
  }

  // Graph distances are Euclidean; a number past the count (only a damaged file names one)
  // counts as farthest.
  float link_distance(size_t a, size_t b) const {
    if (a >= count || b >= count) return std::numeric_limits<float>::quiet_NaN();
    return qz::kernels::euclidean(vec(a), vec(b), dimension);
  }

  // u's list in ascending distance from u, ties by number.
  void order_list(size_t u) {
    auto& list = hnsw->nodes[u].neighbors;
    std::vector<EmbeddedHit> hits;
    hits.reserve(list.size());
    for (size_t w : list) hits.push_back({link_distance(u, w), w});
    std::sort(hits.begin(), hits.end(), [](const EmbeddedHit& a, const EmbeddedHit& b) {
      return nearer_hit(a.d, a.i, b.d, b.i);
    });
    for (size_t j = 0; j < hits.size(); ++j) list[j] = hits[j].i;
  }

  // The farthest entry of u's list that is not a tree link (ties: the higher number), or the
  // list's size when every entry is one.
  size_t farthest_free(size_t u, float* d_out) const {
    const Graph& g = *hnsw;
    const auto& list = g.nodes[u].neighbors;
    size_t worst = list.size();
    float worst_d = 0;
    for (size_t j = 0; j < list.size(); ++j) {
      if (g.held(u, list[j])) continue;
      const float d = link_distance(u, list[j]);
      if (worst == list.size() || nearer_hit(worst_d, list[worst], d, list[j])) {
        worst = j;
        worst_d = d;
      }
    }
    *d_out = worst_d;
    return worst;
  }

  // Links v against the live slots below `limit` (the count on an add).
  int link(size_t v, size_t limit) {
    Graph& g = *hnsw;
    if (!graph_nodes(v + 1) || !give_array(g.nodes[v])) return -1;
    auto& list = g.nodes[v].neighbors;
    // A relinked vector keeps its tree links; the rest of its list is chosen afresh.
    std::erase_if(list, [&](size_t w) { return !g.held(v, w); });
    const size_t held = list.size();
    const size_t ef = std::min(g.ef_construction, limit);
    if (ef > 0) {
      EmbeddedTopK best(ef, kTopKReserve);
      const float* x = vec(v);
      for (size_t i = 0; i < limit; ++i) {
        if (i == v || is_deleted(i)) continue;
        best.offer({qz::kernels::euclidean(x, vec(i), dimension), i});
      }
      for (const EmbeddedHit& h : best.sorted()) {
        if (list.size() >= g.M) break;
        if (std::find(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(held), h.i) ==
            list.begin() + static_cast<std::ptrdiff_t>(held))
          list.push_back(h.i);
      }
      if (held > 0) order_list(v);
    }
    size_t way_in = kNoGraphNode;
    for (size_t j = 0; j < list.size(); ++j) {
      const size_t u = list[j];
      if (back_link(u, v, false) && way_in == kNoGraphNode && g.linked(u)) way_in = u;
    }
    if (!g.linked(v)) join(v, way_in);
    return 0;
  }

  // True when u's list names v afterwards. A full list keeps the M nearest of itself and the
  // newcomer (tree links aside), so that later vectors gain ways in from the older ones; with
  // `force` the newcomer takes the farthest free place even when it is farther.
  bool back_link(size_t u, size_t v, bool force) {
    Graph& g = *hnsw;
    if (u >= g.nodes.size() || !give_array(g.nodes[u])) return false;
    auto& list = g.nodes[u].neighbors;
    if (std::find(list.begin(), list.end(), v) != list.end()) return true;
    if (list.size() < g.M) {
      list.push_back(v);
      return true;
    }
    float worst_d;
    const size_t worst = farthest_free(u, &worst_d);
    if (worst == list.size() ||
        (!force && !nearer_hit(link_distance(u, v), v, worst_d, list[worst])))
      return false;
    list[worst] = v;
    return true;
  }

  // Hangs v into the trees: `way_in` is a linked vector whose list took v, if any did.
  void join(size_t v, size_t way_in) {
    Graph& g = *hnsw;
    if (way_in == kNoGraphNode) {
      bool live = false;
      for (size_t i = 0; i < count && !live; ++i) live = i != v && g.linked(i) && !is_deleted(i);
      if (!live) {
        // Nothing live is linked (the first vector, or all the others are deleted): v starts
        // the trees afresh.
        g.forget_trees();
        g.joined[v] = 1;
        return;
      }
      // No list kept v on distance: its nearest linked neighbours, then any linked vector, give
      // up their farthest free place. A list with M places holds at most M tree links and the
      // trees have two links per vector, so with M of 2 or more some place is free.
      for (size_t u : g.nodes[v].neighbors)
        if (g.linked(u) && back_link(u, v, true)) {
          way_in = u;
          break;
        }
      for (size_t u = 0; way_in == kNoGraphNode && u < g.nodes.size(); ++u)
        if (u != v && g.linked(u) && back_link(u, v, true)) way_in = u;
      if (way_in == kNoGraphNode) return;
    }
    auto& list = g.nodes[v].neighbors;
    size_t back = kNoGraphNode;
    for (size_t w : list)
      if (g.linked(w)) {
        back = w;
        break;
      }
    if (back == kNoGraphNode) {
      // v's list names no linked vector: its way in is its way back as well.
      if (list.size() >= g.M) list.pop_back();
      list.push_back(way_in);
      order_list(v);
      back = way_in;
    }
    g.parent[v] = way_in;
    g.up[v] = back;
    g.joined[v] = 1;
  }

  // After a load: the trees from the lists, rooted at the lowest live vector. A live vector
  // the lists leave outside them (a file from an older writer) is linked again.
  int adopt_graph() {
    Graph& g = *hnsw;
    g.forget_trees();
    size_t root = 0;
    while (root < count && is_deleted(root)) ++root;
    if (root == count) return 0;
    auto names = [&](size_t u) -> const std::vector<size_t>& { return g.nodes[u].neighbors; };
    std::vector<uint8_t> ahead(count, 0), behind(count, 0);
    std::vector<size_t> queue;
    queue.reserve(count);
    queue.push_back(root);
    ahead[root] = 1;
    for (size_t at = 0; at < queue.size(); ++at)
      for (size_t w : names(queue[at]))
        if (w < count && !ahead[w]) {
          ahead[w] = 1;
          g.parent[w] = queue[at];
          queue.push_back(w);
        }
    // Reversed lists, to walk towards the root.
    std::vector<size_t> start(count + 1, 0), from;
    for (size_t u = 0; u < count; ++u)
      for (size_t w : names(u))
        if (w < count) ++start[w + 1];
    for (size_t i = 0; i < count; ++i) start[i + 1] += start[i];
    from.resize(start[count]);
    std::vector<size_t> fill(start.begin(), start.end() - 1);
    for (size_t u = 0; u < count; ++u)
      for (size_t w : names(u))
        if (w < count) from[fill[w]++] = u;
    queue.clear();
    queue.push_back(root);
    behind[root] = 1;
    for (size_t at = 0; at < queue.size(); ++at) {
      const size_t w = queue[at];
      for (size_t j = start[w]; j < start[w + 1]; ++j)
        if (!behind[from[j]]) {
          behind[from[j]] = 1;
          g.up[from[j]] = w;
          queue.push_back(from[j]);
        }
    }
    // A vector both reached from the root and reaching it has its tree links inside that set.
    for (size_t i = 0; i < count; ++i) {
      g.joined[i] = ahead[i] && behind[i];
      if (!g.joined[i]) g.parent[i] = g.up[i] = kNoGraphNode;
    }
    for (size_t i = 0; i < count; ++i)
      if (!g.joined[i] && !is_deleted(i) && link(i, count) != 0) return -1;
    return 0;
  }

  // ---- hashing ----
  bool make_hashing() {
    size_t bytes, plane_bytes, table_bytes = kTableBytes * kTables;
    if (!qz::checked_mul3(kPlanes, dimension, size_t{4}, &plane_bytes) ||
        !qz::checked_add(plane_bytes, kHashBytes + table_bytes, &bytes) || !charge(bytes))
      return false;
    auto h = std::make_unique<Hashing>();
    h->charged = bytes;
    h->planes.resize(kPlanes * dimension);
    uint64_t state = 42;
    auto next = [&] {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      float u = static_cast<float>(state) * 0x1p-64f;
      return u < 1e-9f ? 1e-9f : u;
    };
    for (float& c : h->planes) {
      const float u1 = next();
      const float u2 = next();
      c = std::sqrt(-2.0f * std::log(u1)) * std::cos(6.2831855f * u2);
    }
    h->tables.assign(kTables, std::vector<HashBucket>(kHashBuckets));
    lsh = std::move(h);
    return true;
  }

  size_t bucket_of(const float* x, size_t t) const {
    size_t hash = 0;
    for (size_t b = 0; b < kHashBits; ++b) {
      const float* p = lsh->planes.data() + (t * kHashBits + b) * dimension;
      float dot = 0;
      for (size_t d = 0; d < dimension; ++d) dot += x[d] * p[d];
      if (dot >= 0.0f) hash |= size_t{1} << b;
    }
    return hash % kHashBuckets;
  }

  int hash_insert(size_t v) {
    for (size_t t = 0; t < kTables; ++t) {
      HashBucket& b = lsh->tables[t][bucket_of(vec(v), t)];
      if (b.indices.size() == b.capacity) {
        const size_t cap = b.capacity == 0 ? kBucketFirst : b.capacity * 2;
        if (!charge((cap - b.capacity) * 8)) return -1;
        lsh->charged += (cap - b.capacity) * 8;
        b.capacity = cap;
        b.indices.reserve(cap);
      }
      b.indices.push_back(v);
    }
    return 0;
  }

  int index_insert(size_t v) {
    if (hnsw) return link(v, count);
    if (lsh) return hash_insert(v);
    return 0;
  }

  // ---- store ----
  int put(size_t v, const float* x) {
    walk_stale = true;
    std::memcpy(vectors.data() + v * dimension, x, dimension * sizeof(float));
    set_deleted(v, false);
    if (quant) {
      widen(x);
      encode(v);
    }
    return index_insert(v);
  }

  int search(const float* q, size_t k, int type, QZ_EmbeddedResult* out) {
    EmbeddedTopK best(k, kTopKReserve);
    if (index_type == 1 && hnsw) {
      graph_search(q, k, type, best);
    } else if (index_type == 2 && lsh) {
      std::vector<uint8_t> seen(count, 0);
      for (size_t t = 0; t < kTables; ++t) {
        for (size_t i : lsh->tables[t][bucket_of(q, t)].indices) {
          if (i >= count || seen[i]) continue;
          seen[i] = 1;
          if (!is_deleted(i)) best.offer({row_distance(type, q, vec(i), dimension), i});
        }
      }
    } else {
      for (size_t i = 0; i < count; ++i)
        if (!is_deleted(i)) best.offer({row_distance(type, q, vec(i), dimension), i});
    }
    auto& hits = best.sorted();
    for (size_t j = 0; j < hits.size(); ++j) out[j] = {hits[j].i, hits[j].d};
    return qz::count_as_int(hits.size());
  }

  static constexpr uint8_t kUnseen = 0, kMet = 1, kQueued = 2;

  // The graph walk meets the same vectors in the same order whatever the query, so it is made
  // once per queue size and kept until the store changes. A search scores the vectors in slot
  // order (rows read in sequence) and offers them in the walk's order, which decides the ties.
  void graph_search(const float* q, size_t k, int type, EmbeddedTopK& best) {
    const size_t cap = std::min(k < 64 ? size_t{64} : qz::saturating_mul(k, size_t{2}), count);
    if (walk_stale || walk_cap != cap) make_walk(cap);
    std::vector<float> scores(count);
    for (size_t i = 0; i < count; ++i)
      if (!is_deleted(i)) scores[i] = row_distance(type, q, vec(i), dimension);
    for (size_t i : walk) best.offer({scores[i], i});
  }

  // Breadth-first from the lowest live vector with at most `cap` numbers in the queue at once.
  // A number met while the queue is full waits, marked, until a later list names it with room
  // to spare or the queue runs empty (then the waiting ones are queued from where the last
  // refill stopped, in number order), so the walk passes through every vector the entry
  // reaches. Deleted vectors are walked through but never scored: a delete cuts no path.
  void make_walk(size_t cap) {
    walk.clear();
    walk_cap = cap;
    walk_stale = false;
    size_t entry = 0;
    while (entry < count && is_deleted(entry)) ++entry;
    if (entry == count) return;
    std::vector<size_t> ring(cap);
    std::vector<uint8_t> seen(count, kUnseen);
    size_t head = 0, size = 0, waiting = 0, cursor = 0;
    auto enqueue = [&](size_t n) {
      seen[n] = kQueued;
      ring[(head + size) % cap] = n;
      ++size;
    };
    walk.push_back(entry);
    enqueue(entry);
    for (;;) {
      while (size > 0) {
        const size_t at = ring[head];
        head = (head + 1) % cap;
        --size;
        if (at >= hnsw->nodes.size() || !hnsw->nodes[at].has_array) continue;
        for (size_t n : hnsw->nodes[at].neighbors) {
          if (n >= count || seen[n] == kQueued) continue;
          if (seen[n] == kUnseen) {
            if (!is_deleted(n)) walk.push_back(n);
            seen[n] = kMet;
            ++waiting;
          }
          if (size < cap) {
            enqueue(n);
            --waiting;
          }
        }
      }
      if (waiting == 0) break;
      for (; waiting > 0 && size < cap; cursor = (cursor + 1) % count)
        if (seen[cursor] == kMet) {
          enqueue(cursor);
          --waiting;
        }
    }
  }

  int compact() {
    walk_stale = true;
    size_t live = 0;
    for (size_t i = 0; i < count; ++i) {
      if (is_deleted(i)) continue;
      if (live != i)
        std::memmove(vectors.data() + live * dimension, vec(i), dimension * sizeof(float));
      if (quant && live != i) encode(live);
      ++live;
    }
    if (live == count) return 0;
    std::fill(vectors.begin() + static_cast<std::ptrdiff_t>(live * dimension),
              vectors.begin() + static_cast<std::ptrdiff_t>(count * dimension), 0.0f);
    count = live;
    std::fill(deleted.begin(), deleted.end(), 0);
    if (index_type == 1) {
      drop_graph();
      if (!make_graph(capacity)) return -1;
      // Each vector against those before it, as the adds made it: linking against later ones
      // would clear the back links they had already received.
      for (size_t i = 0; i < count; ++i) {
        if (link(i, i + 1) != 0) {
          drop_graph();
          return -1;
        }
      }
    } else if (lsh) {
      for (auto& table : lsh->tables)
        for (auto& b : table) b.indices.clear();
      for (size_t i = 0; i < count; ++i)
        if (hash_insert(i) != 0) return -1;
    }
    return 0;
  }
};

namespace {

using EmbeddedPtr = std::unique_ptr<QZ_EmbeddedDB>;

EmbeddedPtr open_store(size_t dimension, int64_t index_type, int64_t quantize, size_t max_vectors,
                       size_t limit_mb) {
  if (dimension == 0 || index_type < 0 || index_type > 2) return nullptr;
  if (quantize != 0 && quantize != 4 && quantize != 8) return nullptr;
  auto db = std::make_unique<QZ_EmbeddedDB>();
  db->dimension = dimension;
  db->index_type = static_cast<int>(index_type);
  db->quantize = static_cast<int>(quantize);
  db->max_vectors = max_vectors;
  db->memory_limit_mb = limit_mb == 0 ? kDefaultBudgetMb : limit_mb;
  if (db->quantize != 0 && !db->make_quant()) return nullptr;
  const size_t first = (max_vectors >= 1 && max_vectors <= kEmbeddedFirstCapacity)
                           ? max_vectors
                           : kEmbeddedFirstCapacity;
  if (!db->resize_slots(first)) return nullptr;
  if (db->index_type == 1 && !db->make_graph(db->capacity)) return nullptr;
  if (db->index_type == 2 && !db->make_hashing()) return nullptr;
  return db;
}

bool read_graph(QZ_EmbeddedDB& db, qz::Reader& r) {
  uint64_t m = 0, ef = 0;
  if (!r.u64(m) || !r.u64(ef)) return false;
  size_t array_bytes;
  if (m == 0 || !qz::checked_mul(static_cast<size_t>(m), size_t{8}, &array_bytes)) return false;
  Graph& g = *db.hnsw;
  g.M = m;
  g.ef_construction = ef;
  if (!db.graph_nodes(db.count)) return false;
  for (size_t i = 0; i < db.count; ++i) {
    uint32_t n = 0;
    if (!r.u32(n)) return false;
    if (n == 0) continue;
    if (n > m || !r.count(n, 8) || !db.give_array(g.nodes[i])) return false;
    auto& list = g.nodes[i].neighbors;
    list.resize(n);
    for (uint32_t j = 0; j < n; ++j) {
      uint64_t x;
      if (!r.u64(x)) return false;
      list[j] = x;
    }
  }
  return db.adopt_graph() == 0;
}

bool read_hashing(QZ_EmbeddedDB& db, qz::Reader& r) {
  uint64_t tables = 0, bits = 0, buckets = 0;
  if (!r.u64(tables) || !r.u64(bits) || !r.u64(buckets)) return false;
  uint64_t planes;
  if (!qz::checked_mul(tables, bits, &planes) || !r.count(planes, db.dimension * 4)) return false;
  const size_t use = static_cast<size_t>(std::min<uint64_t>(planes, kPlanes));
  if (!r.floats(db.lsh->planes.data(), use * db.dimension)) return false;
  for (size_t i = 0; i < db.count; ++i)
    if (!db.is_deleted(i) && db.hash_insert(i) != 0) return false;
  return true;
}

EmbeddedPtr load_store(FILE* f) {
  qz::Reader r(f);
  uint32_t index_type = 0;
  int32_t quantize = 0;
  uint64_t dim = 0, count = 0, max_vectors = 0, limit = 0;
  if (!kEmbeddedHeader.read(r) || !r.u64(dim) || !r.u64(count) || !r.u32(index_type) ||
      !r.i32(quantize) || !r.u64(max_vectors) || !r.u64(limit))
    return nullptr;
  EmbeddedPtr db = open_store(dim, index_type, quantize, max_vectors, kDefaultBudgetMb);
  if (!db) return nullptr;
  db->memory_limit_mb = limit;
  if (count == 0) return db;  // an empty store is complete after its header
  {
    // Everything the count implies must be in the file before any of it is allocated.
    size_t vec_bytes, need, code_bytes = 0;
    if (!qz::checked_mul3(count, dim, size_t{4}, &vec_bytes)) return nullptr;
    if (db->quant && !qz::checked_mul(count, db->quant->bytes_per_vector, &code_bytes))
      return nullptr;
    if (!qz::checked_add(vec_bytes, count / 8 + (count % 8 != 0), &need) ||
        !qz::checked_add(need, code_bytes, &need) || need > r.remaining())
      return nullptr;
    if (!db->grow(count)) return nullptr;
    if (!r.bytes(db->deleted.data(), count / 8 + (count % 8 != 0))) return nullptr;
    if (!r.floats(db->vectors.data(), count * dim)) return nullptr;
    db->count = count;
    // Bits past the count are not slots; keep them clear so growth sees fresh slots.
    if (count % 8)
      db->deleted[count / 8] =
          static_cast<uint8_t>(db->deleted[count / 8] & ((1u << (count % 8)) - 1));
    if (db->quant) {
      if (!r.floats(db->quant->min_vals.data(), dim) ||
          !r.floats(db->quant->max_vals.data(), dim) ||
          !r.bytes(db->quant->data.data(), code_bytes))
        return nullptr;
    }
  }
  if (db->index_type == 1 && !read_graph(*db, r)) return nullptr;
  if (db->index_type == 2 && !read_hashing(*db, r)) return nullptr;
  return db;
}

}  // namespace

QZ_API void embedded_config_init(QZ_EmbeddedConfig* config) {
  if (!config) return;
  *config = QZ_EmbeddedConfig{};
  config->memory_limit_mb = kDefaultBudgetMb;
}

QZ_API QZ_EmbeddedDB* embedded_open(const QZ_EmbeddedConfig* config) {
  if (!config) return nullptr;
  return qz::guarded<QZ_EmbeddedDB*>(nullptr, [&] {
    return open_store(config->dimension, config->index_type, config->quantize, config->max_vectors,
                      config->memory_limit_mb)
        .release();
  });
}

QZ_API void embedded_close(QZ_EmbeddedDB* db) { delete db; }

QZ_API long long embedded_add(QZ_EmbeddedDB* db, const float* vector) {
  if (!db || !vector) return -1;
  return qz::guarded(-1LL, [&]() -> long long {
    if (db->max_vectors != 0 && db->count >= db->max_vectors) return -1;
    if (db->count == std::numeric_limits<size_t>::max() || !db->grow(db->count + 1)) return -1;
    const size_t v = db->count++;
    if (db->put(v, vector) != 0) return -1;
    return v > size_t{INT64_MAX} ? -1 : static_cast<long long>(v);
  });
}

QZ_API int embedded_add_with_id(QZ_EmbeddedDB* db, size_t id, const float* vector) {
  if (!db || !vector) return -1;
  return qz::guarded(-1, [&] {
    if (db->max_vectors != 0 && id >= db->max_vectors) return -1;
    if (id == std::numeric_limits<size_t>::max() || !db->grow(id + 1)) return -1;
    if (id >= db->count) {
      for (size_t i = db->count; i < id; ++i) db->set_deleted(i, true);
      db->count = id + 1;
    }
    return db->put(id, vector);
  });
}

QZ_API int embedded_search(QZ_EmbeddedDB* db, const float* query, size_t k, int distance_type,
                           QZ_EmbeddedResult* results) {
  if (!db || !query || !results || k == 0) return -1;
  if (db->count == 0) return 0;
  return qz::guarded(-1, [&] { return db->search(query, k, distance_type, results); });
}

QZ_API int embedded_delete(QZ_EmbeddedDB* db, size_t id) {
  if (!db || id >= db->count || db->is_deleted(id)) return -1;
  db->set_deleted(id, true);
  return 0;
}

QZ_API int embedded_get(QZ_EmbeddedDB* db, size_t id, float* out) {
  if (!db || !out || id >= db->count || db->is_deleted(id)) return -1;
  std::memcpy(out, db->vec(id), db->dimension * sizeof(float));
  return 0;
}

QZ_API size_t embedded_count(const QZ_EmbeddedDB* db) {
  if (!db) return 0;
  size_t n = 0;
  for (size_t i = 0; i < db->count; ++i) n += !db->is_deleted(i);
  return n;
}

QZ_API size_t embedded_memory_usage(const QZ_EmbeddedDB* db) { return db ? db->memory_used : 0; }

QZ_API int embedded_save(const QZ_EmbeddedDB* db, const char* path) {
  if (!db || !path) return -1;
  return qz::guarded(-1, [&] {
    qz::AtomicFile file{std::string(path)};
    if (!file.file()) return -1;
    qz::Writer w(file.file());
    kEmbeddedHeader.write(w);
    w.u64(db->dimension);
    w.u64(db->count);
    w.u32(static_cast<uint32_t>(db->index_type));
    w.i32(db->quantize);
    w.u64(db->max_vectors);
    w.u64(db->memory_limit_mb);
    if (db->count > 0) {
      w.bytes(db->deleted.data(), db->count / 8 + (db->count % 8 != 0));
      w.floats(db->vectors.data(), db->count * db->dimension);
      if (db->quant) {
        w.floats(db->quant->min_vals.data(), db->dimension);
        w.floats(db->quant->max_vals.data(), db->dimension);
        w.bytes(db->quant->data.data(), db->count * db->quant->bytes_per_vector);
      }
    } else if (db->quant) {
      w.floats(db->quant->min_vals.data(), db->dimension);
      w.floats(db->quant->max_vals.data(), db->dimension);
    }
    if (db->hnsw) {
      const Graph& g = *db->hnsw;
      w.u64(g.M);
      w.u64(g.ef_construction);
      for (size_t i = 0; i < db->count; ++i) {
        const bool has = i < g.nodes.size() && g.nodes[i].has_array;
        const auto* list = has ? &g.nodes[i].neighbors : nullptr;
        w.u32(list ? static_cast<uint32_t>(list->size()) : 0);
        if (list)
          for (size_t n : *list) w.u64(n);
      }
    } else if (db->lsh) {
      w.u64(kTables);
      w.u64(kHashBits);
      w.u64(kHashBuckets);
      w.floats(db->lsh->planes.data(), db->lsh->planes.size());
    }
    if (!w.ok() || !file.commit()) return -1;
    return 0;
  });
}

QZ_API QZ_EmbeddedDB* embedded_load(const char* path) {
  if (!path) return nullptr;
  return qz::guarded<QZ_EmbeddedDB*>(nullptr, [&]() -> QZ_EmbeddedDB* {
    FILE* f = qz::open_stream(path, "rb");
    if (!f) return nullptr;
    EmbeddedPtr db;
    try {
      db = load_store(f);
    } catch (...) {
      std::fclose(f);
      throw;
    }
    std::fclose(f);
    return db.release();
  });
}

QZ_API int embedded_compact(QZ_EmbeddedDB* db) {
  if (!db) return -1;
  return qz::guarded(-1, [&] { return db->compact(); });
}
