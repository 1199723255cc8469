// The property graph side by side with Boost Graph's adjacency_list (bidirectional, vecS, a
// float weight per edge), when the bench was built with Boost: the same seeded graph of
// 100,000 nodes and 1,000,000 random directed edges (weights uniform in [0, 10)), built one
// node and one edge at a time through each library's interface; breadth-first visits from 100
// starts; least-weight paths for 100 pairs. Then this library alone: PageRank after 20
// iterations and weakly connected components.
//
// Our breadth-first visit expands out- and in-arrays, so Boost is run twice: its
// breadth_first_search over out-edges, and the same queue walk as ours over out- then
// in-edges. Boost's Dijkstra stops when the target is settled, as ours does. Every round
// each library builds a fresh graph, runs each workload once and frees it, the two taking
// turns at going first; figures are medians of QZ_BENCH_ROUNDS rounds (3).
//
// Builds are timed twice. "warm": in this process, whose allocator is told to keep what is
// freed (no trimming, no separate mappings), so that every build after the first reuses memory
// that is already mapped and the figure is the work of building. "cold": each build in a fresh
// process (this program run again with --cold-build), as a host's first build meets memory:
// on this virtual machine a first touch costs some 25 microseconds per 4 KiB page, so a cold
// build is mostly the memory it touches.
//
//   property_graph_bench [nodes=100000] [edges=1000000]
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "features/property_graph.h"
#include "side_by_side.hpp"

#ifdef QZ_HAVE_BOOST_GRAPH
#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/breadth_first_search.hpp>
#include <boost/graph/dijkstra_shortest_paths.hpp>
#endif

namespace {

constexpr size_t kRuns = 100;

struct Workload {
  size_t nodes = 100000, edges = 1000000;
  std::vector<uint64_t> src, dst;  // 1-based node ids
  std::vector<float> weight;
  std::vector<uint64_t> starts, targets;
};

Workload make_workload(size_t nodes, size_t edges) {
  Workload w;
  w.nodes = nodes;
  w.edges = edges;
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<float> u(0.0f, 10.0f);
  for (size_t i = 0; i < edges; ++i) {
    w.src.push_back(1 + rng() % nodes);
    w.dst.push_back(1 + rng() % nodes);
    w.weight.push_back(u(rng));
  }
  for (size_t i = 0; i < kRuns; ++i) {
    w.starts.push_back(1 + rng() % nodes);
    w.targets.push_back(1 + rng() % nodes);
  }
  return w;
}

struct Figures {
  std::vector<double> build, bfs, path;
  std::vector<double> bfs_both;  // Boost only: the out- then in-edge walk
  double visited = 0, weight = 0;
};

#ifdef QZ_HAVE_BOOST_GRAPH
using BoostGraph =
    boost::adjacency_list<boost::vecS, boost::vecS, boost::bidirectionalS, boost::no_property,
                          boost::property<boost::edge_weight_t, float>>;
using Vertex = boost::graph_traits<BoostGraph>::vertex_descriptor;

struct CountVisits : boost::default_bfs_visitor {
  size_t* n;
  explicit CountVisits(size_t* count) : n(count) {}
  void discover_vertex(Vertex, const BoostGraph&) const { ++*n; }
};

struct Reached {};
struct StopAt : boost::default_dijkstra_visitor {
  Vertex target;
  explicit StopAt(Vertex t) : target(t) {}
  void examine_vertex(Vertex v, const BoostGraph&) const {
    if (v == target) throw Reached{};
  }
};
#endif

QZ_GraphDB* build_ours(const Workload& w) {
  QZ_GraphDB* g = graph_create(nullptr);
  for (size_t i = 0; i < w.nodes; ++i) graph_add_node(g, "n");
  for (size_t i = 0; i < w.edges; ++i) graph_add_edge(g, w.src[i], w.dst[i], "e", w.weight[i]);
  return g;
}

#ifdef QZ_HAVE_BOOST_GRAPH
void build_peer(const Workload& w, BoostGraph& bg) {
  for (size_t i = 0; i < w.nodes; ++i) boost::add_vertex(bg);
  for (size_t i = 0; i < w.edges; ++i)
    boost::add_edge(static_cast<Vertex>(w.src[i] - 1), static_cast<Vertex>(w.dst[i] - 1),
                    w.weight[i], bg);
}
#endif

// One build in a fresh process: this program run again; its answer is the build's seconds.
double cold_build(const char* self, const char* who, size_t nodes, size_t edges) {
  char cmd[4096];
  std::snprintf(cmd, sizeof cmd, "'%s' --cold-build %s %zu %zu", self, who, nodes, edges);
  FILE* p = popen(cmd, "r");
  double s = 0;
  if (!p || std::fscanf(p, "%lf", &s) != 1) s = 0;
  if (p) pclose(p);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "--cold-build") == 0) {
    const Workload w =
        make_workload(std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10));
    double s = 0;
    if (std::strcmp(argv[2], "ours") == 0) {
      s = qz_bench::timed([&] { build_ours(w); });
    }
#ifdef QZ_HAVE_BOOST_GRAPH
    BoostGraph bg;
    if (std::strcmp(argv[2], "boost") == 0) s = qz_bench::timed([&] { build_peer(w, bg); });
#endif
    std::printf("%.6f\n", s);
    std::fflush(stdout);
    std::_Exit(0);  // the graphs die with the process
  }
  const size_t nodes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const size_t edges = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
  // Freed memory stays with the process, so that a build does not pay for first touches that
  // the build before it left behind (see "warm" above).
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, -1);
  const Workload w = make_workload(nodes, edges);
  const int rounds = qz_bench::rounds(3);
  Figures ours, peer;
  std::vector<double> ours_cold, peer_cold;
  std::vector<double> pagerank, components;
  std::vector<uint64_t> out(nodes);
  auto run_ours = [&] {
    QZ_GraphDB* g = nullptr;
    ours.build.push_back(qz_bench::timed([&] { g = build_ours(w); }));
    ours.bfs.push_back(qz_bench::timed([&] {
      double visited = 0;
      for (uint64_t s : w.starts) visited += graph_bfs(g, s, SIZE_MAX, out.data(), out.size());
      ours.visited = visited;
    }));
    ours.path.push_back(qz_bench::timed([&] {
      double total = 0;
      for (size_t i = 0; i < kRuns; ++i) {
        QZ_GraphPath p;
        if (graph_shortest_path(g, w.starts[i], w.targets[i], &p) == 0) total += p.total_weight;
        graph_free_path(&p);
      }
      ours.weight = total;
    }));
    pagerank.push_back(qz_bench::timed([&] { graph_pagerank(g, w.starts[0], 20, 0.85f); }));
    components.push_back(
        qz_bench::timed([&] { graph_connected_components(g, out.data(), out.size()); }));
    graph_destroy(g);
  };
  auto run_peer = [&] {
#ifdef QZ_HAVE_BOOST_GRAPH
    {
      BoostGraph bg;
      peer.build.push_back(qz_bench::timed([&] { build_peer(w, bg); }));
      std::vector<boost::default_color_type> color(nodes);
      peer.bfs.push_back(qz_bench::timed([&] {
        size_t visited = 0;
        for (uint64_t s : w.starts) {
          boost::breadth_first_search(bg, static_cast<Vertex>(s - 1),
                                      boost::visitor(CountVisits(&visited))
                                          .color_map(boost::make_iterator_property_map(
                                              color.begin(), boost::get(boost::vertex_index, bg))));
        }
        peer.visited = static_cast<double>(visited);
      }));
      std::vector<char> seen(nodes);
      std::deque<Vertex> queue;
      peer.bfs_both.push_back(qz_bench::timed([&] {
        for (uint64_t s : w.starts) {
          std::fill(seen.begin(), seen.end(), 0);
          queue.assign(1, static_cast<Vertex>(s - 1));
          seen[s - 1] = 1;
          size_t written = 0;
          while (!queue.empty()) {
            const Vertex v = queue.front();
            queue.pop_front();
            out[written++] = v + 1;
            for (auto [e, end] = boost::out_edges(v, bg); e != end; ++e) {
              const Vertex t = boost::target(*e, bg);
              if (!seen[t]) seen[t] = 1, queue.push_back(t);
            }
            for (auto [e, end] = boost::in_edges(v, bg); e != end; ++e) {
              const Vertex t = boost::source(*e, bg);
              if (!seen[t]) seen[t] = 1, queue.push_back(t);
            }
          }
        }
      }));
      std::vector<float> dist(nodes);
      std::vector<Vertex> pred(nodes);
      peer.path.push_back(qz_bench::timed([&] {
        double total = 0;
        for (size_t i = 0; i < kRuns; ++i) {
          const Vertex s = static_cast<Vertex>(w.starts[i] - 1),
                       t = static_cast<Vertex>(w.targets[i] - 1);
          try {
            boost::dijkstra_shortest_paths(
                bg, s, boost::predecessor_map(&pred[0]).distance_map(&dist[0]).visitor(StopAt(t)));
          } catch (const Reached&) {
          }
          total += dist[t];
        }
        peer.weight = total;
      }));
    }
#endif
  };
  // Who goes first alternates, so that neither always meets the memory the other just freed.
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      run_ours();
      run_peer();
    } else {
      run_peer();
      run_ours();
    }
  }
  const int cold_rounds = qz_bench::rounds(5);
  for (int r = 0; r < cold_rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      if ((k ^ (r & 1)) == 0) {
        ours_cold.push_back(cold_build(argv[0], "ours", nodes, edges));
      } else {
#ifdef QZ_HAVE_BOOST_GRAPH
        peer_cold.push_back(cold_build(argv[0], "boost", nodes, edges));
#endif
      }
    }
  }
  std::printf("graph: %zu nodes, %zu edges; medians of %d rounds (cold builds: %d)\n", nodes, edges,
              rounds, cold_rounds);
  std::printf("%-34s %12s %12s %9s\n", "workload", "ours", "Boost", "ours/Boost");
  auto row = [](const char* name, const std::vector<double>& a, const std::vector<double>& b,
                const char* unit, double scale) {
    const double x = qz_bench::median(a) * scale, y = qz_bench::median(b) * scale;
    std::printf("%-34s %10.1f%-2s", name, x, unit);
    if (!b.empty()) {
      std::printf(" %10.1f%-2s %9.2f", y, unit, x / y);
    }
    std::printf("\n");
  };
  row("build, warm (time)", ours.build, peer.build, "ms", 1e3);
  row("build, cold (time)", ours_cold, peer_cold, "ms", 1e3);
  row("BFS, 100 starts (time)", ours.bfs, peer.bfs, "ms", 1e3);
  if (!peer.bfs_both.empty())
    row("  against Boost out+in walk", ours.bfs, peer.bfs_both, "ms", 1e3);
  row("shortest path, 100 pairs (time)", ours.path, peer.path, "ms", 1e3);
  row("PageRank, 20 iterations (time)", pagerank, {}, "ms", 1e3);
  row("weak components (time)", components, {}, "ms", 1e3);
  std::printf("build rate, warm: ours %.0f edges/s",
              static_cast<double>(edges) / qz_bench::median(ours.build));
  if (!peer.build.empty())
    std::printf(", Boost %.0f edges/s", static_cast<double>(edges) / qz_bench::median(peer.build));
  std::printf("\nbuild rate, cold: ours %.0f edges/s",
              static_cast<double>(edges) / qz_bench::median(ours_cold));
  if (!peer_cold.empty())
    std::printf(", Boost %.0f edges/s", static_cast<double>(edges) / qz_bench::median(peer_cold));
  std::printf("\nchecks: ours visited %.0f, total path weight %.3f", ours.visited, ours.weight);
  if (!peer.build.empty())
    std::printf("; Boost out-edge visits %.0f, total path weight %.3f", peer.visited, peer.weight);
  std::printf("\n");
  return 0;
}
