// Property graph under threads: walks, paths, measures and saves run while other threads add and
// remove nodes and edges and set properties. Readers check what must hold whatever the
// interleaving: a visit lists distinct ids starting at its start, paths are chains of edges,
// component numbers stay within the count, scores stay within [0, 1].
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/temp_dir_util.hpp"
#include "features/property_graph.h"

namespace property_graph_concurrency_test {

namespace {

// Two writer threads and four reader threads share one graph handle, with no locking on the test's
// side. The fixed base nodes give readers start points that cannot vanish, and each writer removes
// only nodes it added itself, so most results can be checked despite the races. Failed checks in
// the threads add to one atomic counter, which is read after the joins. Only then, with nothing
// running, are the node and edge counts compared across a save and load.
constexpr uint64_t kBase = 150;  // nodes 1..kBase are never removed
// Room for each node that can exist: 150 base nodes plus at most one per writer round, 2 * 1500,
// makes 3150. A full walk is therefore never cut short by its buffer.
constexpr size_t kMaxNodes = 4096;

TEST(PropertyGraphConcurrency, AnalyticsBesideChanges) {
  std::unique_ptr<QZ_GraphDB, void (*)(QZ_GraphDB*)> graph(graph_create(nullptr), &graph_destroy);
  QZ_GraphDB* g = graph.get();
  for (uint64_t i = 0; i < kBase; ++i) ASSERT_EQ(graph_add_node(g, "base"), i + 1);
  std::mt19937 seed_rng(1);
  // Weights run from -2 to 6, so walks and paths also meet negative edges.
  for (int i = 0; i < 400; ++i)
    graph_add_edge(g, 1 + seed_rng() % kBase, 1 + seed_rng() % kBase, "e", (seed_rng() % 9) - 2.0f);
  qz_test::TempDir dir("pgraph_conc");
  std::atomic<int> bad{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 rng(100 + w);
      // Ids that only this thread removes, so each one stays valid until it is dropped from this
      // list.
      std::vector<uint64_t> mine;
      for (int round = 0; round < 1500; ++round) {
        const int op = static_cast<int>(rng() % 6);
        // An empty list forces an add, which keeps the modulo by mine.size() below from dividing
        // by zero.
        if (op == 0 || mine.empty()) {
          const uint64_t id = graph_add_node(g, "extra");
          if (id == 0) ++bad;
          mine.push_back(id);
          graph_set_node_prop(g, id, "w", std::to_string(w).c_str());
        } else if (op <= 2) {
          const uint64_t s = rng() % 2 ? mine[rng() % mine.size()] : 1 + rng() % kBase;
          const uint64_t t = rng() % 2 ? mine[rng() % mine.size()] : 1 + rng() % kBase;
          const uint64_t e = graph_add_edge(g, s, t, "x", static_cast<float>(rng() % 5));
          if (e == 0) ++bad;  // both ends are this thread's or permanent
          // The result is ignored: the other writer may already have removed the edge.
          if (e && rng() % 3 == 0) graph_set_edge_prop(g, e, "k", "v");
        } else if (op == 3) {
          const size_t at = rng() % mine.size();
          if (graph_remove_node(g, mine[at]) != 0) ++bad;
          // Swaps the last id into the gap, as order does not matter here.
          mine[at] = mine.back();
          mine.pop_back();
        } else {
          uint64_t out[8];
          const int k = graph_get_edges_out(g, 1 + rng() % kBase, out, 8);
          if (k > 0) graph_remove_edge(g, out[rng() % static_cast<size_t>(k)]);  // may race: fine
        }
      }
    });
  }
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 rng(200 + r);
      std::vector<uint64_t> out(kMaxNodes);
      std::vector<QZ_GraphPath> paths(8);
      // One file per reader, so that saves running together do not share a path.
      const std::string path = dir.file(("g" + std::to_string(r) + ".qzgr").c_str());
      for (int round = 0; round < 120; ++round) {
        const uint64_t a = 1 + rng() % kBase, b = 1 + rng() % kBase;
        for (auto walk : {graph_bfs, graph_dfs}) {
          const int k = walk(g, a, rng() % 2 ? 2 : SIZE_MAX, out.data(), out.size());
          // A negative result would put the end before the beginning, so it counts as an empty
          // range.
          std::set<uint64_t> seen(out.begin(), out.begin() + (k > 0 ? k : 0));
          if (k < 1 || out[0] != a || seen.size() != static_cast<size_t>(k)) ++bad;
        }
        QZ_GraphPath p;
        if (graph_shortest_path(g, a, b, &p) == 0) {
          // The length counts edges, so a path has length + 1 nodes and its last is
          // node_ids[length].
          if (p.node_ids[0] != a || p.node_ids[p.length] != b || p.total_weight < 0) ++bad;
          graph_free_path(&p);
        }
        const int n = graph_all_paths(g, a, b, 3, paths.data(), paths.size());
        for (int i = 0; i < n; ++i) {
          if (paths[i].length > 3) ++bad;
          graph_free_path(&paths[i]);
        }
        const float pr = graph_pagerank(g, a, 5, 0.85f);
        // Written as a negation so that NaN, which fails each comparison, counts as bad.
        if (!(pr > 0.0f && pr <= 1.0f)) ++bad;
        const int c = graph_connected_components(g, out.data(), out.size());
        if (c < 1) ++bad;
        // There are at least as many nodes as components, so the first c entries are filled; each
        // must lie in 1 to c.
        for (int i = 0; c > 0 && i < c; ++i)
          if (out[static_cast<size_t>(i)] == 0 ||
              out[static_cast<size_t>(i)] > static_cast<uint64_t>(c))
            ++bad;
        const float cc = graph_clustering_coefficient(g, a);
        if (!(cc >= 0.0f)) ++bad;
        if (graph_get_neighbors(g, a, out.data(), out.size()) < 0) ++bad;
        // Writers label their nodes "extra", so this count must stay at 150 throughout.
        if (graph_find_nodes_by_label(g, "base", out.data(), out.size()) != static_cast<int>(kBase))
          ++bad;
        // Saves in rounds 0, 40 and 80, while the writers may be changing the graph.
        if (round % 40 == 0 && graph_save(g, path.c_str()) != 0) ++bad;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);

  // The graph left behind is whole: it saves and loads with the same counts.
  const std::string path = dir.file("final.qzgr");
  ASSERT_EQ(graph_save(g, path.c_str()), 0);
  std::unique_ptr<QZ_GraphDB, void (*)(QZ_GraphDB*)> h(graph_load(path.c_str()), &graph_destroy);
  ASSERT_TRUE(h);
  EXPECT_EQ(graph_node_count(h.get()), graph_node_count(g));
  EXPECT_EQ(graph_edge_count(h.get()), graph_edge_count(g));
}

}  // namespace

}  // namespace property_graph_concurrency_test
