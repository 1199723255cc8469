// Property graph walks and measures against plain references computed from the stored records:
// BFS and recursive DFS order, Dijkstra against relaxation, all simple paths against a recursive
// enumeration, PageRank in double precision, components against union-find; and the small
// fixtures where the rules show (out-array before in-array, negative weights, 4/3 clustering,
// loops left out of clustering, missing ends), plus a million-node chain for the explicit stacks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "features/property_graph.h"
#include "features/property_graph_internal.hpp"
#include "features/property_graph_test_util.hpp"

namespace property_graph_walk_test {

namespace {

using qz_test::Graph;

// Most fixtures take the default, integrity on; tests that need an edge to a missing node pass 0.
Graph make(int integrity = 1) { return qz_test::make_graph(integrity); }

using Ids = std::vector<uint64_t>;

// Every node is labelled "n", so the label finder lists the node table order.
Ids table_order(const QZ_GraphDB* g) {
  // One spare slot keeps the buffer non-empty even for a graph without nodes; the resize below
  // cuts it to the count returned.
  Ids v(graph_node_count(g) + 1);
  const int k = graph_find_nodes_by_label(g, "n", v.data(), v.size());
  v.resize(static_cast<size_t>(k));
  return v;
}

// The i-th entry of a node's out-array, then its in-array.
std::vector<QZ_GraphEdgeRef> entries(const QZ_GraphNode* n) {
  // A self-edge stands in both arrays, so it gives two entries here. Callers rely on this order,
  // since the walks must meet neighbours in the same sequence.
  std::vector<QZ_GraphEdgeRef> v(n->out_edges, n->out_edges + n->out_count);
  v.insert(v.end(), n->in_edges, n->in_edges + n->in_count);
  return v;
}

// Random multigraph with self-edges, repeated edges, edges to and from missing nodes (integrity
// off) and removals that reorder the arrays. Weights are multiples of 0.25 (so sums are exact),
// some negative, some NaN. A sparse graph has a few nodes with ids far beyond the others, as
// after a load whose counter jumped, so the walks keep their marks in tables, not arrays.
Graph random_graph(unsigned seed, size_t nodes, size_t edges, bool sparse = false) {
  Graph g = make(0);
  std::mt19937 rng(seed);
  // Ids are handed out from 1 upwards, so the draw 1 + rng() % nodes below names one of these
  // nodes.
  for (size_t i = 0; i < nodes; ++i) graph_add_node(g.get(), "n");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float weights[] = {-2.0f, -0.5f, 0.0f, 0.25f, 1.0f, 1.5f, 3.0f, 0.75f, 2.0f, nan};
  auto node = [&] { return 1 + rng() % nodes; };
  for (size_t i = 0; i < edges; ++i) {
    // About one edge in eight is forced to be a loop; the others may still become one by chance.
    uint64_t s = node(), t = rng() % 8 == 0 ? s : node();
    // Ids 5000 to 5002 and 6000 lie beyond the nodes added here, so they name nothing and need
    // integrity off. The few values repeat, so several edges can meet at the same missing id. The
    // two draws are independent: an edge may lose both ends.
    if (rng() % 40 == 0) t = 5000 + rng() % 3;
    if (rng() % 40 == 0) s = 6000;
    graph_add_edge(g.get(), s, t, "e", weights[rng() % 10]);
  }
  // An edge id can be drawn twice, so the number of edges really removed may be below edges / 10.
  // The result is ignored for that reason.
  for (size_t i = 0; i < edges / 10; ++i) graph_remove_edge(g.get(), 1 + rng() % edges);
  // Removing a node leaves a hole in the ids, so table order can no longer be taken for 1, 2, 3
  // and so on; the tests ask table_order instead.
  graph_remove_node(g.get(), 1 + rng() % nodes);
  if (sparse) {
    // The counter is set directly through the internal header, which spares the test from adding
    // nodes up to that id. The far nodes get one edge out and one edge in, so walks can enter and
    // leave them.
    g->next_node_id = uint64_t{1} << 40;
    for (int i = 0; i < 3; ++i) {
      const uint64_t far = graph_add_node(g.get(), "n");
      graph_add_edge(g.get(), far, node(), "e", weights[rng() % 10]);
      graph_add_edge(g.get(), node(), far, "e", weights[rng() % 10]);
    }
  }
  return g;
}

// Calls one of the two walks with a guard slot behind the buffer. The extra slot also keeps the
// pointer non-null when max_count is 0, so that case tests an empty answer and not the refusal of
// a null buffer.
Ids run(int (*walk)(const QZ_GraphDB*, uint64_t, size_t, uint64_t*, size_t), const QZ_GraphDB* g,
        uint64_t start, size_t depth, size_t max_count) {
  Ids out(max_count + 1, 0xDEAD);
  const int k = walk(g, start, depth, out.data(), max_count);
  EXPECT_GE(k, 0);
  EXPECT_EQ(out[max_count], 0xDEADu);  // nothing past max_count
  // A refused walk becomes an empty list; the expectation above has already recorded the failure.
  out.resize(k < 0 ? 0 : static_cast<size_t>(k));
  return out;
}

// The queue is a growing vector read by index, so it doubles as the record of what was reached.
// Ids are marked when queued and not when read, which keeps a node with two parents from being
// queued twice.
Ids ref_bfs(const QZ_GraphDB* g, uint64_t start, size_t max_depth) {
  Ids order;
  std::set<uint64_t> seen{start};
  std::vector<std::pair<uint64_t, size_t>> queue{{start, 0}};
  for (size_t i = 0; i < queue.size(); ++i) {
    // The pair is copied, because the push below may move the vector's storage while d is still
    // needed.
    const auto [id, d] = queue[i];
    order.push_back(id);
    const QZ_GraphNode* n = graph_get_node(g, id);
    // The id is already in the order at this point, so a missing node or one at the depth limit is
    // listed but not expanded. With SIZE_MAX the limit is out of reach.
    if (!n || d >= max_depth) continue;
    for (const QZ_GraphEdgeRef& r : entries(n))
      if (seen.insert(r.neighbor_id).second) queue.push_back({r.neighbor_id, d + 1});
  }
  return order;
}

// Preorder visit; the caller must have put id in seen. Marks are not undone, so a node first met
// at the depth limit stays unexpanded even if a shorter way to it follows. With a -> b -> c, a ->
// c, c -> d and depth 2, c is met through b at depth 2, the edge a -> c is then skipped, and d is
// missing from the order although it lies two steps from a. graph_dfs has to agree with this.
void ref_dfs_visit(const QZ_GraphDB* g, uint64_t id, size_t d, size_t max_depth,
                   std::set<uint64_t>& seen, Ids& order) {
  order.push_back(id);
  const QZ_GraphNode* n = graph_get_node(g, id);
  if (!n || d >= max_depth) return;
  for (const QZ_GraphEdgeRef& r : entries(n))
    if (seen.insert(r.neighbor_id).second)
      ref_dfs_visit(g, r.neighbor_id, d + 1, max_depth, seen, order);
}

Ids ref_dfs(const QZ_GraphDB* g, uint64_t start, size_t max_depth) {
  Ids order;
  // The start is marked first, or a loop or an edge back to it would list it a second time.
  std::set<uint64_t> seen{start};
  ref_dfs_visit(g, start, 0, max_depth, seen, order);
  return order;
}

// Written as a test for greater than zero so that NaN, which compares false, falls to 0 together
// with the negative weights.
float counted(float w) { return w > 0.0f ? w : 0.0f; }

TEST(PropertyGraphWalk, BfsAndDfsMatchReferences) {
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    // Seed 4 builds the sparse graph, so one round of four runs with far ids.
    Graph g = random_graph(seed, 40, 90, seed == 4);
    for (uint64_t start : table_order(g.get())) {
      // Depth 0 must give the start alone and SIZE_MAX lifts the limit. The cap of 1000 is far
      // above the number of ids such a graph can reach, so it does not cut these lists.
      for (size_t depth : {size_t{0}, size_t{1}, size_t{2}, SIZE_MAX}) {
        SCOPED_TRACE(testing::Message() << seed << " " << start << " " << depth);
        const Ids b = ref_bfs(g.get(), start, depth), d = ref_dfs(g.get(), start, depth);
        EXPECT_EQ(run(graph_bfs, g.get(), start, depth, 1000), b);
        EXPECT_EQ(run(graph_dfs, g.get(), start, depth, 1000), d);
        // A smaller max_count keeps the first ids of the same order.
        const size_t cut = b.size() / 2;
        EXPECT_EQ(run(graph_bfs, g.get(), start, depth, cut), Ids(b.begin(), b.begin() + cut));
        EXPECT_EQ(run(graph_dfs, g.get(), start, depth, cut), Ids(d.begin(), d.begin() + cut));
      }
    }
  }
}

TEST(PropertyGraphWalk, VisitOrderFixturesAndRefusals) {
  // Integrity is off because the last part of this test adds an edge to node 77, which does not
  // exist.
  Graph g = make(0);
  const uint64_t a = graph_add_node(g.get(), "n"), b = graph_add_node(g.get(), "n"),
                 c = graph_add_node(g.get(), "n");
  graph_add_edge(g.get(), a, b, "e", 1);
  graph_add_edge(g.get(), c, a, "e", 1);
  for (auto walk : {graph_bfs, graph_dfs}) {
    EXPECT_EQ(run(walk, g.get(), a, 1, 10), (Ids{a, b, c}));  // out-array first, then in-array
    EXPECT_EQ(run(walk, g.get(), a, 0, 10), Ids{a});
    // Room for no ids is a valid request with an empty answer, unlike the null buffer below.
    EXPECT_EQ(run(walk, g.get(), a, 0, 0), Ids{});
    uint64_t out[4];
    // A missing start is refused, while a missing node met on the way is listed, as the last
    // checks show.
    EXPECT_EQ(walk(g.get(), 99, 3, out, 4), -1);
    EXPECT_EQ(walk(nullptr, a, 3, out, 4), -1);
    EXPECT_EQ(walk(g.get(), a, 3, nullptr, 4), -1);
  }
  // BFS and DFS differ on a -> b -> d, a -> c: BFS takes c before d.
  const uint64_t d = graph_add_node(g.get(), "n");
  graph_add_edge(g.get(), b, d, "e", 1);
  EXPECT_EQ(run(graph_bfs, g.get(), a, SIZE_MAX, 10), (Ids{a, b, c, d}));
  EXPECT_EQ(run(graph_dfs, g.get(), a, SIZE_MAX, 10), (Ids{a, b, d, c}));
  // An end that names no node is listed but not expanded.
  const uint64_t e = graph_add_edge(g.get(), d, 77, "e", 1);
  ASSERT_NE(e, 0u);
  // The out-array of d holds 77 and its in-array holds b. From b the walk goes back to a, and from
  // a through its in-array to c. Nothing branches after 77, so both walks give the same order.
  EXPECT_EQ(run(graph_bfs, g.get(), d, SIZE_MAX, 10), (Ids{d, 77, b, a, c}));
  EXPECT_EQ(run(graph_dfs, g.get(), d, SIZE_MAX, 10), (Ids{d, 77, b, a, c}));
}

TEST(PropertyGraphWalk, NeighborsAndDegrees) {
  Graph g = make();
  const uint64_t a = graph_add_node(g.get(), "n"), b = graph_add_node(g.get(), "n"),
                 c = graph_add_node(g.get(), "n");
  // The repeated edge, the edge back from b and the loop below give a six entries but three
  // distinct neighbours.
  graph_add_edge(g.get(), a, b, "e", 1);
  graph_add_edge(g.get(), a, b, "e", 1);
  graph_add_edge(g.get(), c, a, "e", 1);
  graph_add_edge(g.get(), b, a, "e", 1);
  graph_add_edge(g.get(), a, a, "e", 1);
  uint64_t out[8];
  // Neighbours are listed once, at their first entry, and the loop makes a its own neighbour.
  ASSERT_EQ(graph_get_neighbors(g.get(), a, out, 8), 3);
  EXPECT_EQ(Ids(out, out + 3), (Ids{b, a, c}));  // out-array b, b, a; in-array c, b, a
  EXPECT_EQ(graph_get_neighbors(g.get(), a, out, 2), 2);
  EXPECT_EQ(graph_get_neighbors(g.get(), a, out, 0), 0);
  EXPECT_EQ(graph_get_neighbors(g.get(), 99, out, 8), -1);
  EXPECT_EQ(graph_get_neighbors(g.get(), a, nullptr, 8), -1);
  EXPECT_EQ(graph_get_neighbors(nullptr, a, out, 8), -1);
  // Degrees count entries and not distinct neighbours: b, b, a out and c, b, a in make 6, with the
  // loop counted on both sides.
  EXPECT_EQ(graph_degree(g.get(), a), 6u);
  EXPECT_EQ(graph_out_degree(g.get(), a), 3u);
  EXPECT_EQ(graph_in_degree(g.get(), a), 3u);
  EXPECT_EQ(graph_in_degree(g.get(), c), 0u);
  // An unknown node answers 0 as a node without edges does, so a caller cannot tell the two apart
  // by degree.
  EXPECT_EQ(graph_degree(g.get(), 99), 0u);
  EXPECT_EQ(graph_degree(nullptr, a), 0u);
}

// ---- Paths ------------------------------------------------------------------------------------

// The path is a chain of the graph's edges from `from` to `to`; returns its counted weight.
float check_path(const QZ_GraphDB* g, const QZ_GraphPath& p, uint64_t from, uint64_t to,
                 bool counted_weights) {
  // A path of length n has n + 1 node ids and n edge ids, hence the last node at index length.
  EXPECT_EQ(p.node_ids[0], from);
  EXPECT_EQ(p.node_ids[p.length], to);
  float sum = 0;
  for (size_t i = 0; i < p.length; ++i) {
    const QZ_GraphEdge* e = graph_get_edge(g, p.edge_ids[i]);
    // ADD_FAILURE does not leave the function, so the return is needed before e is read.
    if (!e) {
      ADD_FAILURE() << "no edge " << p.edge_ids[i];
      return sum;
    }
    // Checking the ends of the stored edge accepts whichever path was chosen among equally cheap
    // ones, and catches an edge id that belongs to another pair of nodes.
    EXPECT_EQ(e->source_id, p.node_ids[i]);
    EXPECT_EQ(e->target_id, p.node_ids[i + 1]);
    sum += counted_weights ? counted(e->weight) : e->weight;
  }
  return sum;
}

TEST(PropertyGraphWalk, ShortestPathMatchesRelaxation) {
  for (unsigned seed : {4u, 5u, 6u}) {
    Graph g = random_graph(seed, 30, 80, seed == 6);
    const Ids nodes = table_order(g.get());
    // Weights as counted (negative and NaN as 0), relaxed until nothing changes.
    std::vector<std::pair<std::pair<uint64_t, uint64_t>, float>> edges;
    // Edges from a missing source are in no listed node's out-array and so drop out. An edge to a
    // missing target stays in the list, but nothing leads on from there and it is not asked for as
    // a destination.
    for (uint64_t id : nodes) {
      const QZ_GraphNode* n = graph_get_node(g.get(), id);
      for (size_t i = 0; i < n->out_count; ++i)
        edges.push_back({{id, n->out_edges[i].neighbor_id},
                         counted(graph_get_edge(g.get(), n->out_edges[i].edge_id)->weight)});
    }
    for (uint64_t from : nodes) {
      std::map<uint64_t, float> dist{{from, 0.0f}};
      // Counted weights are at least 0, so no cycle can keep lowering a distance and the loop
      // comes to rest.
      for (bool changed = true; changed;) {
        changed = false;
        for (const auto& [st, w] : edges) {
          auto s = dist.find(st.first);
          if (s == dist.end()) continue;
          auto t = dist.find(st.second);
          // The first route to a node is taken as it is; later ones replace it only when strictly
          // cheaper.
          if (t == dist.end() || s->second + w < t->second) {
            dist[st.second] = s->second + w;
            changed = true;
          }
        }
      }
      for (uint64_t to : nodes) {
        SCOPED_TRACE(testing::Message() << seed << " " << from << " -> " << to);
        // The path starts with junk, including a pointer that must not be read or freed, so the
        // checks below prove the call overwrites the fields.
        QZ_GraphPath p{reinterpret_cast<uint64_t*>(1), nullptr, 7, 1.0f};
        const int rc = graph_shortest_path(g.get(), from, to, &p);
        if (!dist.count(to)) {
          EXPECT_EQ(rc, -1);
          EXPECT_EQ(p.node_ids, nullptr);  // zeroed even on failure
          EXPECT_EQ(p.length, 0u);
          continue;
        }
        ASSERT_EQ(rc, 0);
        // Exact comparison holds because weights are multiples of 0.25 and the sums are small, so
        // adding them in another order rounds nothing.
        EXPECT_EQ(p.total_weight, dist[to]);
        // The weight is summed again from the edges returned, so a right total with a wrong path
        // still fails.
        EXPECT_EQ(check_path(g.get(), p, from, to, true), dist[to]);
        if (from == to) {
          EXPECT_EQ(p.length, 0u);
          EXPECT_EQ(p.edge_ids, nullptr);
        }
        graph_free_path(&p);
        EXPECT_EQ(p.node_ids, nullptr);
      }
    }
  }
}

TEST(PropertyGraphWalk, PathFixtures) {
  Graph g = make();
  const uint64_t a = graph_add_node(g.get(), "n"), b = graph_add_node(g.get(), "n"),
                 c = graph_add_node(g.get(), "n");
  // The negative weight separates the two path functions: the shortest path counts it as 0 and
  // totals 0 + 2 = 2, while the enumeration adds it as stored, -5 + 2 = -3.
  const uint64_t ab = graph_add_edge(g.get(), a, b, "e", -5.0f);
  const uint64_t bc = graph_add_edge(g.get(), b, c, "e", 2.0f);
  QZ_GraphPath p;
  ASSERT_EQ(graph_shortest_path(g.get(), a, c, &p), 0);
  EXPECT_EQ(p.length, 2u);
  EXPECT_EQ(p.total_weight, 2.0f);
  EXPECT_EQ(Ids(p.node_ids, p.node_ids + 3), (Ids{a, b, c}));
  EXPECT_EQ(Ids(p.edge_ids, p.edge_ids + 2), (Ids{ab, bc}));
  graph_free_path(&p);
  QZ_GraphPath paths[4] = {};
  ASSERT_EQ(graph_all_paths(g.get(), a, c, 5, paths, 4), 1);
  EXPECT_EQ(paths[0].total_weight, -3.0f);  // stored weights, negatives included
  graph_free_path(&paths[0]);
  // Edges are followed forward only.
  EXPECT_EQ(graph_shortest_path(g.get(), c, a, &p), -1);
  // No route is an error code for the shortest path but a plain count of 0 for the enumeration.
  EXPECT_EQ(graph_all_paths(g.get(), c, a, 5, paths, 4), 0);
  ASSERT_EQ(graph_shortest_path(g.get(), b, b, &p), 0);
  EXPECT_EQ(p.length, 0u);
  EXPECT_EQ(p.node_ids[0], b);
  EXPECT_EQ(p.edge_ids, nullptr);
  graph_free_path(&p);
  // From a node to itself there is one path, the empty one, and it fits even a depth of 0.
  ASSERT_EQ(graph_all_paths(g.get(), b, b, 0, paths, 4), 1);
  EXPECT_EQ(paths[0].length, 0u);
  EXPECT_EQ(paths[0].node_ids[0], b);
  graph_free_path(&paths[0]);
  // With no room for paths the answer is 0, although the empty path exists.
  EXPECT_EQ(graph_all_paths(g.get(), b, b, 3, paths, 0), 0);

  EXPECT_EQ(graph_shortest_path(g.get(), a, 99, &p), -1);
  EXPECT_EQ(graph_shortest_path(nullptr, a, c, &p), -1);
  EXPECT_EQ(graph_shortest_path(g.get(), a, c, nullptr), -1);
  EXPECT_EQ(graph_all_paths(g.get(), 99, c, 3, paths, 4), -1);
  EXPECT_EQ(graph_all_paths(g.get(), a, c, 3, nullptr, 4), -1);
  graph_free_path(nullptr);

  // The diamond a -> b -> d, a -> c -> d.
  Graph h = make();
  const uint64_t da = graph_add_node(h.get(), "n"), db = graph_add_node(h.get(), "n"),
                 dc = graph_add_node(h.get(), "n"), dd = graph_add_node(h.get(), "n");
  graph_add_edge(h.get(), da, db, "e", 1);
  graph_add_edge(h.get(), da, dc, "e", 1);
  graph_add_edge(h.get(), db, dd, "e", 1);
  graph_add_edge(h.get(), dc, dd, "e", 1);
  // The depth limit counts edges: both routes need two, so a limit of 1 finds none and a limit of
  // 2 finds both.
  EXPECT_EQ(graph_all_paths(h.get(), da, dd, 1, paths, 4), 0);
  ASSERT_EQ(graph_all_paths(h.get(), da, dd, 2, paths, 4), 2);
  // Paths come in out-array order, and the edge to db was added before the edge to dc.
  EXPECT_EQ(Ids(paths[0].node_ids, paths[0].node_ids + 3), (Ids{da, db, dd}));
  EXPECT_EQ(Ids(paths[1].node_ids, paths[1].node_ids + 3), (Ids{da, dc, dd}));
  // Frees four slots though two hold paths; the others depend on the zero initialiser of the
  // array.
  for (QZ_GraphPath& x : paths) graph_free_path(&x);
  ASSERT_EQ(graph_all_paths(h.get(), da, dd, SIZE_MAX, paths, 1), 1);
  EXPECT_EQ(paths[0].node_ids[1], db);
  graph_free_path(&paths[0]);
}

struct RefPath {
  Ids nodes, edges;
  float weight;
};

// Backtracking search for simple paths. nodes is both the current path and the set of visited
// nodes, so it must hold the start on entry, and edges has one entry less. Both are restored
// before the next entry is tried, and results come in out-array order.
void ref_paths_from(const QZ_GraphDB* g, uint64_t at, uint64_t to, size_t depth, size_t max_depth,
                    size_t max_paths, Ids& nodes, Ids& edges, std::vector<RefPath>& out) {
  // The target is tested before the depth, so a path with exactly max_depth edges still counts.
  // Returning here also keeps paths from running through the target and back.
  if (at == to) {
    if (out.size() < max_paths) {
      float w = 0;
      for (uint64_t e : edges) w += graph_get_edge(g, e)->weight;
      out.push_back({nodes, edges, w});
    }
    return;
  }
  const QZ_GraphNode* n = graph_get_node(g, at);
  if (!n || depth >= max_depth) return;
  for (size_t i = 0; i < n->out_count; ++i) {
    const QZ_GraphEdgeRef r = n->out_edges[i];
    // Skipping nodes on the current path shuts out loops and cycles; a node dropped by
    // backtracking may appear again in another path. Parallel edges are not merged, so they give
    // separate paths.
    if (std::find(nodes.begin(), nodes.end(), r.neighbor_id) != nodes.end()) continue;
    nodes.push_back(r.neighbor_id);
    edges.push_back(r.edge_id);
    ref_paths_from(g, r.neighbor_id, to, depth + 1, max_depth, max_paths, nodes, edges, out);
    nodes.pop_back();
    edges.pop_back();
    // Stops the outer levels too once the cap is reached, leaving the first max_paths in order.
    if (out.size() >= max_paths) return;
  }
}

TEST(PropertyGraphWalk, AllPathsMatchEnumeration) {
  constexpr size_t kMax = 400;
  std::vector<QZ_GraphPath> got(kMax);
  for (unsigned seed : {7u, 8u}) {
    // The graph is kept small because the number of simple paths grows very fast with nodes and
    // edges.
    Graph g = random_graph(seed, 12, 30, seed == 8);
    const Ids nodes = table_order(g.get());
    for (uint64_t from : nodes) {
      for (uint64_t to : nodes) {
        // A node to itself is covered by the fixtures above.
        if (from == to) continue;
        for (size_t depth : {size_t{1}, size_t{3}, SIZE_MAX}) {
          for (size_t cap : {size_t{1}, size_t{5}, kMax}) {
            SCOPED_TRACE(testing::Message() << from << " -> " << to << " " << depth << " " << cap);
            std::vector<RefPath> want;
            Ids ns{from}, es;
            if (depth > 0) ref_paths_from(g.get(), from, to, 0, depth, cap, ns, es, want);
            const int k = graph_all_paths(g.get(), from, to, depth, got.data(), cap);
            // An assertion, because the loop below indexes want by the returned count.
            ASSERT_EQ(k, static_cast<int>(want.size()));
            for (int i = 0; i < k; ++i) {
              const QZ_GraphPath& p = got[static_cast<size_t>(i)];
              const RefPath& w = want[static_cast<size_t>(i)];
              ASSERT_EQ(p.length, w.edges.size());
              EXPECT_EQ(Ids(p.node_ids, p.node_ids + p.length + 1), w.nodes);
              EXPECT_EQ(Ids(p.edge_ids, p.edge_ids + p.length), w.edges);
              // Stored weights may be NaN, which does not equal itself, so two NaN totals are
              // accepted as a match.
              EXPECT_TRUE(p.total_weight == w.weight ||
                          (std::isnan(p.total_weight) && std::isnan(w.weight)));
              // The array is reused for the next call, so its paths are released here first.
              graph_free_path(&got[static_cast<size_t>(i)]);
            }
          }
        }
      }
    }
  }
}

// ---- Measures ---------------------------------------------------------------------------------

std::vector<double> ref_pagerank(const QZ_GraphDB* g, size_t iterations, double damping) {
  const Ids nodes = table_order(g);
  const size_t n = nodes.size();
  std::map<uint64_t, size_t> pos;
  // Ids have gaps and far values, so ranks are kept by table position and looked up through this
  // map.
  for (size_t i = 0; i < n; ++i) pos[nodes[i]] = i;
  std::vector<double> s(n, 1.0 / n), next(n);
  for (size_t it = 0; it < iterations; ++it) {
    // Ranks for a round are built from the previous round alone; s is not touched until the swap,
    // so node order does not matter.
    std::fill(next.begin(), next.end(), (1 - damping) / n);
    for (size_t i = 0; i < n; ++i) {
      const QZ_GraphNode* node = graph_get_node(g, nodes[i]);
      const double share = s[i] * damping;
      // A node without out-edges spreads its share over all n nodes, itself included, so its rank
      // is not lost.
      if (node->out_count == 0) {
        for (double& x : next) x += share / n;
        continue;
      }
      // Parallel edges carry a share each. An edge to a missing node still counts in the divisor
      // but its part goes nowhere: with four out-edges and one such end, a quarter of the share is
      // lost.
      for (size_t j = 0; j < node->out_count; ++j) {
        auto p = pos.find(node->out_edges[j].neighbor_id);
        if (p != pos.end()) next[p->second] += share / node->out_count;
      }
    }
    s.swap(next);
  }
  return s;
}

TEST(PropertyGraphWalk, PageRankMatchesDoubleReference) {
  for (unsigned seed : {9u, 10u}) {
    Graph g = random_graph(seed, 50, 120, seed == 10);
    for (size_t iterations : {size_t{1}, size_t{20}}) {
      const std::vector<double> want = ref_pagerank(g.get(), iterations, 0.85);
      const Ids nodes = table_order(g.get());
      for (size_t i = 0; i < nodes.size(); ++i) {
        // The result is a float, so the tolerance is relative with a small absolute floor for tiny
        // ranks.
        EXPECT_NEAR(graph_pagerank(g.get(), nodes[i], iterations, 0.85f), want[i],
                    1e-5 * want[i] + 1e-7)
            << nodes[i];
      }
    }
  }
  Graph one = make();
  const uint64_t a = graph_add_node(one.get(), "n");
  // A lone node keeps all the rank: 0.15 from the base plus 0.85 spread back to itself is 1,
  // whatever the number of rounds.
  for (size_t it : {size_t{1}, size_t{5}, size_t{50}})
    EXPECT_FLOAT_EQ(graph_pagerank(one.get(), a, it, 0.85f), 1.0f);
  // Zero is the answer for a missing node, no iterations, a null graph and an empty one.
  EXPECT_EQ(graph_pagerank(one.get(), 99, 5, 0.85f), 0.0f);
  EXPECT_EQ(graph_pagerank(one.get(), a, 0, 0.85f), 0.0f);
  EXPECT_EQ(graph_pagerank(nullptr, a, 5, 0.85f), 0.0f);
  Graph empty = make();
  EXPECT_EQ(graph_pagerank(empty.get(), 1, 5, 0.85f), 0.0f);
}

TEST(PropertyGraphWalk, ComponentsMatchUnionFind) {
  for (unsigned seed : {11u, 12u, 13u}) {
    Graph g = random_graph(seed, 60, 45, seed == 13);
    const Ids nodes = table_order(g.get());
    std::map<uint64_t, uint64_t> parent;
    for (uint64_t id : nodes) parent[id] = id;
    // Finds the root and shortens the chain on the way back; a std::function lets the lambda call
    // itself.
    std::function<uint64_t(uint64_t)> root = [&](uint64_t x) {
      return parent[x] == x ? x : parent[x] = root(parent[x]);
    };
    // Out-arrays are enough, since joining ignores direction. Missing ends are skipped, so two
    // nodes that share nothing but an edge to id 5000 stay in separate components.
    for (uint64_t id : nodes) {
      const QZ_GraphNode* n = graph_get_node(g.get(), id);
      for (size_t i = 0; i < n->out_count; ++i)
        if (parent.count(n->out_edges[i].neighbor_id))
          parent[root(id)] = root(n->out_edges[i].neighbor_id);
    }
    std::map<uint64_t, uint64_t> number;  // root -> component number, by first node
    Ids want;
    for (uint64_t id : nodes) {
      const uint64_t r = root(id);
      if (!number.count(r)) {
        // The size is read before number[r] adds its key: with two roots numbered, the next one
        // gets 3.
        const uint64_t next = number.size() + 1;
        number[r] = next;
      }
      want.push_back(number[r]);
    }
    Ids got(nodes.size());
    EXPECT_EQ(graph_connected_components(g.get(), got.data(), got.size()),
              static_cast<int>(number.size()));
    EXPECT_EQ(got, want);
    // A buffer one slot short is refused as a whole, not filled in part.
    EXPECT_EQ(graph_connected_components(g.get(), got.data(), got.size() - 1), -1);
  }
  Graph g = make();
  for (int i = 0; i < 3; ++i) graph_add_node(g.get(), "n");
  uint64_t ids[3];
  ASSERT_EQ(graph_connected_components(g.get(), ids, 3), 3);
  EXPECT_EQ(Ids(ids, ids + 3), (Ids{1, 2, 3}));
  EXPECT_EQ(graph_connected_components(g.get(), nullptr, 3), -1);
  EXPECT_EQ(graph_connected_components(nullptr, ids, 3), -1);
  Graph empty = make();
  // An empty graph has 0 components and is no error, even with a buffer size of 0.
  EXPECT_EQ(graph_connected_components(empty.get(), ids, 0), 0);
}

TEST(PropertyGraphWalk, ClusteringCoefficient) {
  Graph g = make();
  const uint64_t x = graph_add_node(g.get(), "n"), a = graph_add_node(g.get(), "n"),
                 b = graph_add_node(g.get(), "n"), c = graph_add_node(g.get(), "n");
  EXPECT_EQ(graph_clustering_coefficient(g.get(), x), 0.0f);
  graph_add_edge(g.get(), x, a, "e", 1);
  EXPECT_EQ(graph_clustering_coefficient(g.get(), x), 0.0f);  // one entry
  graph_add_edge(g.get(), a, x, "e", 1);
  // Neighbours are counted once, so the edges x -> a and a -> x leave no pair to join.
  EXPECT_EQ(graph_clustering_coefficient(g.get(), x), 0.0f);  // two entries, one neighbour
  graph_add_edge(g.get(), x, b, "e", 1);
  graph_add_edge(g.get(), c, x, "e", 1);
  EXPECT_EQ(graph_clustering_coefficient(g.get(), x), 0.0f);  // neighbours not joined
  graph_add_edge(g.get(), a, b, "e", 1);
  // Three neighbours a, b and c make three pairs, and one edge among them gives 1/3.
  EXPECT_FLOAT_EQ(graph_clustering_coefficient(g.get(), x), 1.0f / 3.0f);
  graph_add_edge(g.get(), b, c, "e", 1);
  graph_add_edge(g.get(), c, a, "e", 1);
  EXPECT_FLOAT_EQ(graph_clustering_coefficient(g.get(), x), 1.0f);
  graph_add_edge(g.get(), b, a, "e", 1);  // one pair joined both ways
  // Edges are counted, not joined pairs, so the fourth edge among three pairs lifts the value
  // above 1.
  EXPECT_FLOAT_EQ(graph_clustering_coefficient(g.get(), x), 4.0f / 3.0f);
  // Loops, at the node or at a neighbour, change nothing.
  graph_add_edge(g.get(), x, x, "e", 1);
  graph_add_edge(g.get(), a, a, "e", 1);
  EXPECT_FLOAT_EQ(graph_clustering_coefficient(g.get(), x), 4.0f / 3.0f);
  EXPECT_EQ(graph_clustering_coefficient(g.get(), 99), 0.0f);
  EXPECT_EQ(graph_clustering_coefficient(nullptr, x), 0.0f);
}

// A loop joins no two distinct neighbours; the coefficient of node 1 for small edge lists.
TEST(PropertyGraphWalk, ClusteringLeavesLoopsOut) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> edges;
    float c;
  };
  // In the last case node 1 has neighbours 4, 2 and 3, which make three pairs; 2 -> 3 is the one
  // edge that counts and the loop at 2 adds nothing.
  const Case cases[] = {
      {"loop at a neighbour", {{1, 2}, {1, 3}, {2, 2}}, 0.0f},
      {"loops at both neighbours", {{1, 2}, {1, 3}, {2, 2}, {3, 3}, {3, 3}}, 0.0f},
      {"loop at the node", {{1, 2}, {1, 3}, {1, 1}}, 0.0f},
      {"loop and one neighbour", {{1, 1}, {1, 2}, {2, 1}}, 0.0f},
      {"only a loop", {{1, 1}, {1, 1}}, 0.0f},
      {"triangle with a loop at the node", {{1, 2}, {2, 3}, {3, 1}, {1, 1}}, 1.0f},
      {"triangle with loops everywhere", {{1, 2}, {2, 3}, {3, 1}, {1, 1}, {2, 2}, {3, 3}}, 1.0f},
      {"one pair of three, a neighbour's loop",
       {{4, 1}, {1, 2}, {3, 1}, {2, 3}, {2, 2}},
       1.0f / 3.0f},
  };
  for (const Case& c : cases) {
    Graph g = make();
    // Four nodes cover the largest id in the table; those a case does not name stay without edges.
    for (int i = 0; i < 4; ++i) ASSERT_NE(graph_add_node(g.get(), "n"), 0u);
    for (auto [from, to] : c.edges) ASSERT_NE(graph_add_edge(g.get(), from, to, "e", 1), 0u);
    EXPECT_FLOAT_EQ(graph_clustering_coefficient(g.get(), 1), c.c) << c.name;
  }
}

// The walks keep their own stacks: a chain of a million nodes, walked to its end, never touches
// the call stack's depth.
TEST(PropertyGraphWalk, MillionNodeChain) {
  constexpr size_t kNodes = 1000000;
  Graph g = make();
  // The ids are asserted because the edges and the order checks below take node i to be the i-th
  // one added.
  for (size_t i = 0; i < kNodes; ++i) ASSERT_EQ(graph_add_node(g.get(), "n"), i + 1);
  for (uint64_t i = 1; i < kNodes; ++i) ASSERT_NE(graph_add_edge(g.get(), i, i + 1, "e", 1.0f), 0u);
  Ids out(kNodes);
  ASSERT_EQ(graph_dfs(g.get(), 1, SIZE_MAX, out.data(), kNodes), static_cast<int>(kNodes));
  // Stops at the first wrong id, where an expectation could print up to a million failures.
  for (size_t i = 0; i < kNodes; ++i) ASSERT_EQ(out[i], i + 1);
  // From the middle the in-array leads back, after the forward run is done.
  ASSERT_EQ(graph_dfs(g.get(), kNodes / 2, SIZE_MAX, out.data(), kNodes), static_cast<int>(kNodes));
  // The start 500000 is at index 0 and the forward run ends with 1000000 at index 500000. The next
  // index holds 499999, the start's in-neighbour, and the walk back ends at 1.
  EXPECT_EQ(out[kNodes / 2], kNodes);
  EXPECT_EQ(out[kNodes / 2 + 1], kNodes / 2 - 1);
  EXPECT_EQ(out[kNodes - 1], 1u);
  QZ_GraphPath p;
  ASSERT_EQ(graph_all_paths(g.get(), 1, kNodes, SIZE_MAX, &p, 1), 1);
  EXPECT_EQ(p.length, kNodes - 1);
  EXPECT_EQ(p.node_ids[kNodes - 1], kNodes);
  // Exact in a float: 999999 is below 2^24, so adding ones up to it does not round.
  EXPECT_EQ(p.total_weight, static_cast<float>(kNodes - 1));
  graph_free_path(&p);
  EXPECT_EQ(graph_all_paths(g.get(), 1, kNodes, kNodes - 2, &p, 1), 0);  // one edge too few
}

}  // namespace

}  // namespace property_graph_walk_test
