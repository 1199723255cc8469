// Property graph walks and measures: neighbours, breadth- and depth-first visits, Dijkstra, all
// simple paths, PageRank of one node, degrees, weakly connected components and the local
// clustering coefficient. Each runs under the read lock with its own working tables.
#include <algorithm>
#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "features/property_graph_internal.hpp"

using qz::pg::IdSet;
using qz::pg::IdTable;

namespace {

constexpr int kIntMax = INT32_MAX;

int as_int(size_t n) noexcept {
  return static_cast<int>(std::min(n, static_cast<size_t>(kIntMax)));
}

// Room for a working table: the larger of `least` and twice `n`; 0 when that does not fit.
size_t room(size_t n, size_t least) noexcept {
  size_t twice;
  if (!qz::checked_mul(n, size_t{2}, &twice)) return 0;
  return std::max(least, twice);
}

// The i-th entry of a node's out-array followed by its in-array.
const QZ_GraphEdgeRef& entry(const QZ_GraphNode& n, size_t i) noexcept {
  return i < n.out_count ? n.out_edges[i] : n.in_edges[i - n.out_count];
}

size_t entries(const QZ_GraphNode& n) noexcept { return n.out_count + n.in_count; }

// A set of node ids for one walk: a bitmap over the ids below the graph's next node id (ids are
// handed out in order, so that range is dense unless most nodes were removed), and a table for
// the ids beyond it, which only edges to missing nodes name. Marks are what walks test per
// array entry, so keeping them in a bitmap keeps those tests in cache.
class NodeMarks {
 public:
  // `table_room`: the table's room when the ids are too sparse for a bitmap.
  bool init(const QZ_GraphDB& g, size_t table_room) {
    if (dense_enough(g, 64)) {
      limit_ = g.next_node_id;
      bits_.assign(static_cast<size_t>(limit_ / 64 + 1), 0);
      return rest_.init(32);
    }
    return rest_.init(table_room);
  }
  // 1 when added, 0 when present, -1 when there was no room.
  int insert(uint64_t id) noexcept {
    if (id >= limit_) return rest_.insert(id, {});
    uint64_t& w = bits_[id / 64];
    const uint64_t bit = uint64_t{1} << (id % 64);
    if (w & bit) return 0;
    w |= bit;
    return 1;
  }
  bool contains(uint64_t id) const noexcept {
    return id >= limit_ ? rest_.contains(id) : (bits_[id / 64] >> (id % 64)) & 1;
  }
  void erase(uint64_t id) noexcept {
    if (id >= limit_) {
      rest_.erase(id);
    } else {
      bits_[id / 64] &= ~(uint64_t{1} << (id % 64));
    }
  }

  // True when a per-id array of `bytes_per_id` bytes over [0, next_node_id) costs no more than
  // about that many bytes per node.
  static bool dense_enough(const QZ_GraphDB& g, size_t ids_per_node) noexcept {
    const size_t nodes = g.node_count + 1024;
    return nodes <= SIZE_MAX / ids_per_node && g.next_node_id <= nodes * ids_per_node;
  }

 private:
  std::vector<uint64_t> bits_;
  uint64_t limit_ = 0;
  IdSet rest_;
};

// Nodes in table order and the position of each id, for the measures that number the nodes:
// an array over the dense id range when it is small enough, else a table of three slots per node.
struct NodeOrder {
  static constexpr size_t kNone = SIZE_MAX;
  std::vector<const QZ_GraphNode*> nodes;

  // False when out of memory.
  bool build(const QZ_GraphDB& g) {
    if (NodeMarks::dense_enough(g, 4)) {
      dense_.assign(static_cast<size_t>(g.next_node_id), kNone);
    } else {
      size_t slots;
      if (!qz::checked_mul(g.node_count, size_t{3}, &slots) || !table_.init(slots)) return false;
    }
    nodes.reserve(g.node_count);
    g.for_each_node([&](const QZ_GraphNode& n) {
      if (n.node_id < dense_.size()) {
        dense_[static_cast<size_t>(n.node_id)] = nodes.size();
      } else {
        table_.insert(n.node_id, nodes.size());
      }
      nodes.push_back(&n);
    });
    return true;
  }
  // The id's position, or kNone when it names no node.
  size_t position(uint64_t id) const noexcept {
    if (id < dense_.size()) return dense_[static_cast<size_t>(id)];
    const size_t* p = table_.find(id);
    return p ? *p : kNone;
  }

 private:
  std::vector<size_t> dense_;
  IdTable<size_t> table_;
};

// Binary min-heap on distance, with the sift rules fixed (strict comparisons, the right child
// only when strictly smaller) because among equal distances they decide which node is taken
// first, and with it which of several shortest paths is reported.
struct WalkHeapEntry {
  uint64_t node_id;
  float dist;
};

class MinHeap {
 public:
  bool init(size_t capacity) {
    a_.reserve(capacity);
    return true;
  }
  bool empty() const noexcept { return a_.empty(); }
  // False when the heap could not grow; the entry is then dropped.
  bool push(WalkHeapEntry e) noexcept {
    try {
      a_.push_back(e);
    } catch (const std::bad_alloc&) {
      return false;
    }
    size_t i = a_.size() - 1;
    while (i > 0) {
      const size_t p = (i - 1) / 2;
      if (!(a_[p].dist > a_[i].dist)) break;
      std::swap(a_[p], a_[i]);
      i = p;
    }
    return true;
  }
  WalkHeapEntry pop() noexcept {
    const WalkHeapEntry top = a_.front();
    a_.front() = a_.back();
    a_.pop_back();
    const size_t n = a_.size();
    size_t i = 0;
    for (;;) {
      const size_t l = 2 * i + 1, r = l + 1;
      if (l >= n) break;
      const size_t c = r < n && a_[r].dist < a_[l].dist ? r : l;
      if (!(a_[c].dist < a_[i].dist)) break;
      std::swap(a_[c], a_[i]);
      i = c;
    }
    return top;
  }

 private:
  std::vector<WalkHeapEntry> a_;
};

// Tentative distance and predecessors of a node; an id never set reads as the largest float
// with no predecessors.
struct DistEntry {
  float dist = FLT_MAX;
  uint64_t prev_node = 0;
  uint64_t prev_edge = 0;
};

// Node id to DistEntry: an array over the dense id range when it is small enough, else (and for
// ids beyond it) a table.
class DistMap {
 public:
  bool init(const QZ_GraphDB& g, size_t table_room) {
    if (NodeMarks::dense_enough(g, 4)) {
      dense_.resize(static_cast<size_t>(g.next_node_id));
      return rest_.init(32);
    }
    return rest_.init(table_room);
  }
  // The entry, or null when the id has none (only ids outside the array).
  DistEntry* find(uint64_t id) noexcept {
    return id < dense_.size() ? &dense_[static_cast<size_t>(id)] : rest_.find(id);
  }
  // False when there was no room.
  bool set(uint64_t id, const DistEntry& d) noexcept {
    if (DistEntry* e = find(id)) {
      *e = d;
      return true;
    }
    return rest_.insert(id, d) == 1;
  }

 private:
  std::vector<DistEntry> dense_;
  IdTable<DistEntry> rest_;
};

// Fills a path record from ids; false (record zeroed) when its arrays cannot be allocated.
bool fill_path(QZ_GraphPath& p, const uint64_t* nodes, const uint64_t* edges, size_t length,
               float total) noexcept {
  p = QZ_GraphPath{};
  auto* n = static_cast<uint64_t*>(std::malloc((length + 1) * sizeof(uint64_t)));
  auto* e = length ? static_cast<uint64_t*>(std::malloc(length * sizeof(uint64_t))) : nullptr;
  if (!n || (length && !e)) {
    std::free(n);
    std::free(e);
    return false;
  }
  std::memcpy(n, nodes, (length + 1) * sizeof(uint64_t));
  if (length) std::memcpy(e, edges, length * sizeof(uint64_t));
  p = QZ_GraphPath{n, e, length, total};
  return true;
}

int neighbors(const QZ_GraphDB& g, uint64_t node_id, uint64_t* out, size_t max_count) {
  const QZ_GraphNode* n = g.find_node(node_id);
  if (!n) return -1;
  IdSet seen;
  const size_t cap = room(entries(*n), 32);
  if (cap == 0 || !seen.init(cap)) return -1;
  const size_t limit = std::min(max_count, static_cast<size_t>(kIntMax));
  size_t written = 0;
  for (size_t i = 0; i < entries(*n) && written < limit; ++i) {
    const uint64_t id = entry(*n, i).neighbor_id;
    if (seen.insert(id, {}) == 1) out[written++] = id;
  }
  return static_cast<int>(written);
}

int bfs(const QZ_GraphDB& g, uint64_t start, size_t max_depth, uint64_t* out, size_t max_count) {
  if (!g.find_node(start)) return -1;
  struct Queued {
    uint64_t id;
    size_t depth;
  };
  std::vector<Queued> queue;
  NodeMarks visited;
  const size_t queue_room = std::max<size_t>(64, g.node_count);
  const size_t set_room = room(queue_room, 0);
  if (set_room == 0 || !visited.init(g, set_room)) return -1;
  queue.reserve(queue_room);
  visited.insert(start);
  queue.push_back({start, 0});
  // Once max_count ids are written the result cannot change, so the walk ends there.
  const size_t limit = std::min(max_count, static_cast<size_t>(kIntMax));
  size_t written = 0;
  for (size_t head = 0; head < queue.size() && written < limit; ++head) {
    // Each taken node costs a chain of dependent misses (index slot, record, arrays): start them
    // for the nodes a few places ahead, one link per distance.
    if (head + 12 < queue.size()) g.prefetch_node(queue[head + 12].id, 0);
    if (head + 8 < queue.size()) g.prefetch_node(queue[head + 8].id, 1);
    if (head + 4 < queue.size()) g.prefetch_node(queue[head + 4].id, 2);
    const Queued q = queue[head];
    out[written++] = q.id;
    if (q.depth >= max_depth) continue;
    const QZ_GraphNode* n = g.find_node(q.id);
    if (!n) continue;  // an edge's missing end: listed, not expanded
    for (size_t i = 0; i < entries(*n); ++i) {
      const uint64_t nb = entry(*n, i).neighbor_id;
      if (visited.insert(nb) != 1) continue;
      try {
        queue.push_back({nb, q.depth + 1});
      } catch (const std::bad_alloc&) {
        // The queue cannot grow: the walk stops with what it has taken.
        return static_cast<int>(written);
      }
    }
  }
  return static_cast<int>(written);
}

// Pre-order depth-first visit. The explicit frames (node, depth, next array position) replay the
// recursive definition exactly: a neighbour is visited, and its own neighbours explored, before
// the next entry of the current node is looked at.
int dfs(const QZ_GraphDB& g, uint64_t start, size_t max_depth, uint64_t* out, size_t max_count) {
  if (!g.find_node(start)) return -1;
  NodeMarks visited;
  const size_t set_room = room(g.node_count, 32);
  if (set_room == 0 || !visited.init(g, set_room)) return -1;
  struct Frame {
    const QZ_GraphNode* node;
    size_t depth;
    size_t next;
  };
  std::vector<Frame> frames;
  const size_t limit = std::min(max_count, static_cast<size_t>(kIntMax));
  size_t written = 0;
  // Visits one node; false when the walk is over (the output is full or the stack cannot grow).
  auto visit = [&](uint64_t id, size_t depth) {
    out[written++] = id;
    if (written == limit) return false;
    if (depth >= max_depth) return true;
    const QZ_GraphNode* n = g.find_node(id);
    if (!n || entries(*n) == 0) return true;
    try {
      frames.push_back({n, depth, 0});
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  };
  if (limit == 0) return 0;
  visited.insert(start);
  if (!visit(start, 0)) return static_cast<int>(written);
  while (!frames.empty()) {
    Frame& f = frames.back();
    if (f.next == entries(*f.node)) {
      frames.pop_back();
      continue;
    }
    const uint64_t nb = entry(*f.node, f.next++).neighbor_id;
    const size_t depth = f.depth + 1;
    if (visited.insert(nb) == 1 && !visit(nb, depth)) break;
  }
  return static_cast<int>(written);
}

int shortest_path(const QZ_GraphDB& g, uint64_t from, uint64_t to, QZ_GraphPath& path) {
  if (!g.find_node(from) || !g.find_node(to)) return -1;
  if (from == to) return fill_path(path, &from, nullptr, 0, 0.0f) ? 0 : -1;
  const size_t cap = room(g.node_count, 32);
  DistMap dist;
  NodeMarks done;
  MinHeap heap;
  if (cap == 0 || !dist.init(g, cap) || !done.init(g, cap) || !heap.init(cap)) return -1;
  dist.set(from, {0.0f, 0, 0});
  heap.push({from, 0.0f});
  bool reached = false;
  while (!heap.empty()) {
    const WalkHeapEntry top = heap.pop();
    if (done.contains(top.node_id)) continue;
    done.insert(top.node_id);
    if (top.node_id == to) {
      reached = true;
      break;
    }
    const qz::pg::NodeEntry* n = g.find_entry(top.node_id);
    if (!n) continue;
    for (size_t i = 0; i < n->node.out_count; ++i) {
      const QZ_GraphEdgeRef& r = n->node.out_edges[i];
      if (done.contains(r.neighbor_id)) continue;
      // The edge's weight, kept beside the array entry; negative and NaN count as 0.
      const float w = n->out_weights[i] > 0.0f ? n->out_weights[i] : 0.0f;
      const float tentative = top.dist + w;
      const DistEntry* d = dist.find(r.neighbor_id);
      if (!(tentative < (d ? d->dist : FLT_MAX))) continue;
      // No room to remember it: the neighbour stays unreached through this edge.
      if (!dist.set(r.neighbor_id, {tentative, top.node_id, r.edge_id})) continue;
      heap.push({r.neighbor_id, tentative});
    }
  }
  if (!reached) return -1;
  // Predecessors lead back to `from` through nodes settled earlier, so this ends.
  size_t length = 0;
  for (uint64_t at = to; at != from; ++length) at = dist.find(at)->prev_node;
  std::vector<uint64_t> nodes(length + 1), edges(length);
  uint64_t at = to;
  for (size_t i = length; i > 0; --i) {
    const DistEntry& d = *dist.find(at);
    nodes[i] = at;
    edges[i - 1] = d.prev_edge;
    at = d.prev_node;
  }
  nodes[0] = from;
  return fill_path(path, nodes.data(), edges.data(), length, dist.find(to)->dist) ? 0 : -1;
}

// Depth-first search of simple paths with explicit frames, in the order of the recursive
// definition: a node's out-array is tried entry by entry, each neighbour searched in full before
// the next.
int all_paths(const QZ_GraphDB& g, uint64_t from, uint64_t to, size_t max_depth,
              QZ_GraphPath* paths, size_t max_paths) {
  if (!g.find_node(from) || !g.find_node(to)) return -1;
  const size_t limit = std::min(max_paths, static_cast<size_t>(kIntMax));
  if (from == to) {
    if (limit == 0) return 0;
    fill_path(paths[0], &from, nullptr, 0, 0.0f);
    return 1;
  }
  // No simple path has more edges than there are nodes, so the stacks need no more room than
  // that, however large max_depth is.
  const size_t depth_cap = std::min(max_depth, g.node_count);
  std::vector<uint64_t> node_stack, edge_stack;
  struct Frame {
    const QZ_GraphNode* node;
    size_t next;
  };
  std::vector<Frame> frames;
  NodeMarks on_stack;
  const size_t set_room = room(depth_cap + 2, 32);
  if (set_room == 0 || !on_stack.init(g, set_room)) return -1;
  node_stack.reserve(depth_cap + 2);
  edge_stack.reserve(depth_cap + 1);
  frames.reserve(depth_cap + 1);
  if (max_depth == 0 || limit == 0) return 0;

  size_t recorded = 0;
  node_stack.push_back(from);
  on_stack.insert(from);
  frames.push_back({g.find_node(from), 0});
  while (!frames.empty() && recorded < limit) {
    Frame& f = frames.back();
    if (!f.node || f.next == f.node->out_count) {
      on_stack.erase(node_stack.back());
      node_stack.pop_back();
      if (!edge_stack.empty()) edge_stack.pop_back();
      frames.pop_back();
      continue;
    }
    const QZ_GraphEdgeRef r = f.node->out_edges[f.next++];
    if (on_stack.contains(r.neighbor_id)) continue;
    const size_t depth = node_stack.size();  // of the neighbour
    if (r.neighbor_id == to) {
      node_stack.push_back(to);
      edge_stack.push_back(r.edge_id);
      float total = 0.0f;
      for (uint64_t e : edge_stack) {
        const QZ_GraphEdge* edge = g.find_edge(e);
        if (edge) total += edge->weight;
      }
      // A path whose arrays cannot be allocated stays zeroed but counts.
      fill_path(paths[recorded++], node_stack.data(), edge_stack.data(), depth, total);
      node_stack.pop_back();
      edge_stack.pop_back();
      continue;
    }
    if (depth >= max_depth) continue;  // the neighbour could only end a path, and is not `to`
    if (on_stack.insert(r.neighbor_id) != 1) continue;
    node_stack.push_back(r.neighbor_id);
    edge_stack.push_back(r.edge_id);
    frames.push_back({g.find_node(r.neighbor_id), 0});
  }
  return static_cast<int>(recorded);
}

float pagerank(const QZ_GraphDB& g, uint64_t node_id, size_t iterations, float damping) {
  const size_t n = g.node_count;
  if (n == 0) return 0.0f;
  NodeOrder order;
  if (!order.build(g)) return 0.0f;
  const size_t answer = order.position(node_id);
  if (answer == NodeOrder::kNone) return 0.0f;
  // The out-arrays as positions, once, in array order; kNone marks a target without one.
  std::vector<size_t> first(n + 1), targets;
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    first[i] = total;
    total += order.nodes[i]->out_count;
  }
  first[n] = total;
  targets.reserve(total);
  for (const QZ_GraphNode* node : order.nodes) {
    for (size_t j = 0; j < node->out_count; ++j) {
      targets.push_back(order.position(node->out_edges[j].neighbor_id));
    }
  }
  const float nf = static_cast<float>(n);
  std::vector<float> score(n, 1.0f / nf), next(n);
  const float base = (1.0f - damping) / nf;
  // Single precision in the order written: each node in table order hands its share to its
  // targets in array order, or to every node when it has none.
  for (size_t it = 0; it < iterations; ++it) {
    std::fill(next.begin(), next.end(), base);
    for (size_t i = 0; i < n; ++i) {
      const float share = score[i] * damping;
      const size_t out = first[i + 1] - first[i];
      if (out > 0) {
        const float each = share / static_cast<float>(out);
        for (size_t j = first[i]; j < first[i + 1]; ++j)
          if (targets[j] != NodeOrder::kNone) next[targets[j]] += each;
      } else {
        const float each = share / nf;
        for (float& s : next) s += each;
      }
    }
    score.swap(next);
  }
  return score[answer];
}

int components(const QZ_GraphDB& g, uint64_t* ids, size_t max_count) {
  const size_t n = g.node_count;
  if (n == 0) return 0;
  if (max_count < n) return -1;
  NodeOrder order;
  std::vector<size_t> queue;
  if (!order.build(g)) return -1;
  queue.reserve(n);
  std::fill(ids, ids + n, uint64_t{0});
  uint64_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    if (ids[i] != 0) continue;
    ids[i] = ++count;
    queue.assign(1, i);
    for (size_t head = 0; head < queue.size(); ++head) {
      // The records and arrays of nodes a few places ahead are loaded meanwhile.
      if (head + 8 < queue.size()) __builtin_prefetch(order.nodes[queue[head + 8]]);
      if (head + 4 < queue.size()) {
        __builtin_prefetch(order.nodes[queue[head + 4]]->out_edges);
        __builtin_prefetch(order.nodes[queue[head + 4]]->in_edges);
      }
      const QZ_GraphNode& node = *order.nodes[queue[head]];
      for (size_t j = 0; j < entries(node); ++j) {
        const size_t p = order.position(entry(node, j).neighbor_id);
        if (p == NodeOrder::kNone || ids[p] != 0) continue;
        ids[p] = count;
        queue.push_back(p);
      }
    }
  }
  return as_int(count);
}

float clustering(const QZ_GraphDB& g, uint64_t node_id) {
  const QZ_GraphNode* n = g.find_node(node_id);
  if (!n || entries(*n) < 2) return 0.0f;
  IdSet set;
  const size_t cap = room(entries(*n), 32);
  if (cap == 0 || !set.init(cap)) return 0.0f;
  std::vector<uint64_t> nbrs;
  nbrs.reserve(entries(*n));
  // A loop joins no two distinct neighbours: the node is not its own neighbour, and a
  // neighbour's loop is no link among them.
  for (size_t i = 0; i < entries(*n); ++i) {
    const uint64_t id = entry(*n, i).neighbor_id;
    if (id != node_id && set.insert(id, {}) == 1) nbrs.push_back(id);
  }
  const size_t k = nbrs.size();
  if (k < 2) return 0.0f;
  // Each edge between two neighbours is seen from both its ends.
  size_t ends = 0;
  for (uint64_t id : nbrs) {
    const QZ_GraphNode* m = g.find_node(id);
    if (!m) continue;
    for (size_t i = 0; i < entries(*m); ++i) {
      const uint64_t other = entry(*m, i).neighbor_id;
      if (other != id && set.contains(other)) ++ends;
    }
  }
  return static_cast<float>(ends / 2) / static_cast<float>(k * (k - 1) / 2);
}

size_t degree(const QZ_GraphDB* g, uint64_t node_id, bool in, bool out) {
  if (!g) return 0;
  return qz::guarded<size_t>(0, [&]() -> size_t {
    std::shared_lock lock(g->rwlock);
    const QZ_GraphNode* n = g->find_node(node_id);
    if (!n) return 0;
    return (in ? n->in_count : 0) + (out ? n->out_count : 0);
  });
}

}  // namespace

extern "C" {

int graph_get_neighbors(const QZ_GraphDB* g, uint64_t node_id, uint64_t* out_ids,
                        size_t max_count) {
  if (!g || !out_ids) return -1;
  return qz::guarded(-1, [&] {
    std::shared_lock lock(g->rwlock);
    return neighbors(*g, node_id, out_ids, max_count);
  });
}

int graph_bfs(const QZ_GraphDB* g, uint64_t start, size_t max_depth, uint64_t* out_ids,
              size_t max_count) {
  if (!g || !out_ids) return -1;
  return qz::guarded(-1, [&] {
    std::shared_lock lock(g->rwlock);
    return bfs(*g, start, max_depth, out_ids, max_count);
  });
}

int graph_dfs(const QZ_GraphDB* g, uint64_t start, size_t max_depth, uint64_t* out_ids,
              size_t max_count) {
  if (!g || !out_ids) return -1;
  return qz::guarded(-1, [&] {
    std::shared_lock lock(g->rwlock);
    return dfs(*g, start, max_depth, out_ids, max_count);
  });
}

int graph_shortest_path(const QZ_GraphDB* g, uint64_t from, uint64_t to, QZ_GraphPath* path) {
  if (!g || !path) return -1;
  *path = QZ_GraphPath{};
  return qz::guarded(-1, [&] {
    std::shared_lock lock(g->rwlock);
    return shortest_path(*g, from, to, *path);
  });
}

int graph_all_paths(const QZ_GraphDB* g, uint64_t from, uint64_t to, size_t max_depth,
                    QZ_GraphPath* paths, size_t max_paths) {
  if (!g || !paths) return -1;
  return qz::guarded(-1, [&] {
    std::shared_lock lock(g->rwlock);
    return all_paths(*g, from, to, max_depth, paths, max_paths);
  });
}

void graph_free_path(QZ_GraphPath* path) {
  if (!path) return;
  std::free(path->node_ids);
  std::free(path->edge_ids);
  *path = QZ_GraphPath{};
}

float graph_pagerank(const QZ_GraphDB* g, uint64_t node_id, size_t iterations, float damping) {
  if (!g || iterations == 0) return 0.0f;
  return qz::guarded(0.0f, [&] {
    std::shared_lock lock(g->rwlock);
    return pagerank(*g, node_id, iterations, damping);
  });
}

size_t graph_degree(const QZ_GraphDB* g, uint64_t node_id) {
  return degree(g, node_id, true, true);
}

size_t graph_in_degree(const QZ_GraphDB* g, uint64_t node_id) {
  return degree(g, node_id, true, false);
}

size_t graph_out_degree(const QZ_GraphDB* g, uint64_t node_id) {
  return degree(g, node_id, false, true);
}

int graph_connected_components(const QZ_GraphDB* g, uint64_t* component_ids, size_t max_count) {
  if (!g || !component_ids) return -1;
  return qz::guarded(-1, [&] {
    std::shared_lock lock(g->rwlock);
    return components(*g, component_ids, max_count);
  });
}

float graph_clustering_coefficient(const QZ_GraphDB* g, uint64_t node_id) {
  if (!g) return 0.0f;
  return qz::guarded(0.0f, [&] {
    std::shared_lock lock(g->rwlock);
    return clustering(*g, node_id);
  });
}

}  // extern "C"
