// Property graph walks on a seeded graph of 100,000 nodes and 1,000,000 random directed edges
// (weights uniform in [0, 10)): unbounded BFS from 100 starts, Dijkstra for 100 pairs, PageRank
// after 20 iterations, and weakly connected components. One thread; times are per whole batch.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "features/property_graph.h"

namespace {

constexpr size_t kNodes = 100000, kEdges = 1000000, kRuns = 100;

struct Fixture {
  QZ_GraphDB* g = nullptr;
  std::vector<uint64_t> starts, targets;
  Fixture() {
    g = graph_create(nullptr);
    for (size_t i = 0; i < kNodes; ++i) graph_add_node(g, "n");
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<float> w(0.0f, 10.0f);
    for (size_t i = 0; i < kEdges; ++i)
      graph_add_edge(g, 1 + rng() % kNodes, 1 + rng() % kNodes, "e", w(rng));
    for (size_t i = 0; i < kRuns; ++i) {
      starts.push_back(1 + rng() % kNodes);
      targets.push_back(1 + rng() % kNodes);
    }
  }
  ~Fixture() { graph_destroy(g); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_BfsFrom100Starts(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<uint64_t> out(kNodes);
  for (auto _ : state) {
    int64_t visited = 0;
    for (uint64_t s : f.starts) visited += graph_bfs(f.g, s, SIZE_MAX, out.data(), out.size());
    benchmark::DoNotOptimize(visited);
  }
}
BENCHMARK(BM_BfsFrom100Starts)->Unit(benchmark::kMillisecond);

void BM_DijkstraFor100Pairs(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    float total = 0;
    for (size_t i = 0; i < kRuns; ++i) {
      QZ_GraphPath p;
      if (graph_shortest_path(f.g, f.starts[i], f.targets[i], &p) == 0) total += p.total_weight;
      graph_free_path(&p);
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_DijkstraFor100Pairs)->Unit(benchmark::kMillisecond);

void BM_PageRank20Iterations(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(graph_pagerank(f.g, f.starts[0], 20, 0.85f));
}
BENCHMARK(BM_PageRank20Iterations)->Unit(benchmark::kMillisecond);

void BM_ConnectedComponents(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<uint64_t> ids(kNodes);
  for (auto _ : state) benchmark::DoNotOptimize(graph_connected_components(f.g, ids.data(), ids.size()));
}
BENCHMARK(BM_ConnectedComponents)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
