// Knowledge graph: similarity searches (k 10) over 100,000 entities of 128 floats; resolutions
// on that graph (a full name scan, then a similarity scan that reuses the closest same-type
// entity); breadth-first traversal and shortest paths on a seeded graph of 200,000 entities and
// 1,000,000 random relations. One thread.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_data.hpp"
#include "features/knowledge_graph.h"

namespace {

constexpr size_t kDim = 128;
constexpr size_t kEntities = 100000;
constexpr size_t kQueries = 64;

using qzbench::gaussian;

// Lets unique_ptr release the C handle through kg_destroy; unique_ptr skips its deleter when it
// holds null.
struct KgDeleter {
  void operator()(QZ_KnowledgeGraph* g) const { kg_destroy(g); }
};

// Entity i gets type i % 4, so row 6 is a "film". BM_Resolve works out a row's type again with the
// same formula, so the two places must stay in step.
const char* const kTypes[] = {"person", "place", "film", "book"};

// The rows stay in memory after the build because BM_Resolve derives its queries from them.
struct EmbeddedGraph {
  std::unique_ptr<QZ_KnowledgeGraph, KgDeleter> kg;
  std::vector<float> rows = gaussian(kEntities * kDim, 1);
  std::vector<float> queries = gaussian(kQueries * kDim, 2);
  EmbeddedGraph() {
    QZ_KGConfig c;
    kg_config_init(&c);
    c.embedding_dimension = kDim;
    kg.reset(kg_create(&c));
    for (size_t i = 0; i < kEntities; ++i)
      kg_add_entity(kg.get(), ("e" + std::to_string(i)).c_str(), kTypes[i % 4], &rows[i * kDim],
                    kDim);
  }
};

// Built on the first call and shared by both similarity benchmarks. They call it ahead of their
// timed loops, so the 100,000 insertions are paid once and not measured.
EmbeddedGraph& embedded() {
  static EmbeddedGraph g;
  return g;
}

void BM_SearchSimilar(benchmark::State& state) {
  EmbeddedGraph& g = embedded();
  std::vector<QZ_KGSearchResult> res(10);
  size_t qi = 0;
  for (auto _ : state) {
    const int n =
        kg_search_similar(g.kg.get(), &g.queries[(qi++ % kQueries) * kDim], kDim, 10, res.data());
    benchmark::DoNotOptimize(n);
    // Releasing the hits is part of the timed work. A negative n becomes 0 here, since the cast
    // would otherwise turn it into a huge count.
    kg_free_search_results(res.data(), n > 0 ? static_cast<size_t>(n) : 0);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SearchSimilar)->Unit(benchmark::kMillisecond);

// Each query is a stored row plus a little noise, under a name that does not exist: the name
// scan finds nothing and the similarity step reuses that row's entity, so the graph stays as it is.
void BM_Resolve(benchmark::State& state) {
  EmbeddedGraph& g = embedded();
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<std::vector<float>> q(kQueries);
  std::vector<size_t> which(kQueries);
  for (size_t i = 0; i < kQueries; ++i) {
    // The row number is kept so that the timed loop can pass that row's own type; with another
    // type the source entity could not be the one reused.
    which[i] = rng() % kEntities;
    // The end is written as start plus kDim because indexing the next row would run past the
    // vector when the last row is drawn.
    q[i].assign(&g.rows[which[i] * kDim], &g.rows[which[i] * kDim] + kDim);
    for (float& x : q[i]) x += noise(rng);
  }
  size_t qi = 0;
  for (auto _ : state) {
    const size_t i = qi++ % kQueries;
    const uint64_t id =
        kg_resolve_entity(g.kg.get(), "no such name", kTypes[which[i] % 4], q[i].data(), kDim);
    benchmark::DoNotOptimize(id);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Resolve)->Unit(benchmark::kMillisecond);

constexpr size_t kWalkEntities = 200000, kWalkRelations = 1000000;

struct WalkGraph {
  std::unique_ptr<QZ_KnowledgeGraph, KgDeleter> kg;
  WalkGraph() {
    QZ_KGConfig c;
    kg_config_init(&c);
    c.embedding_dimension = 0;
    // 262,144 buckets for 200,000 entities and 1,048,576 for 1,000,000 relations, so both tables
    // have more buckets than items.
    c.entity_bucket_count = 1 << 18;
    c.relation_bucket_count = 1 << 20;
    kg.reset(kg_create(&c));
    // All entities share one name and type, so only their ids tell them apart. The code below
    // takes those ids to be 1 to 200,000.
    for (size_t i = 0; i < kWalkEntities; ++i) kg_add_entity(kg.get(), "n", "t", nullptr, 0);
    std::mt19937_64 rng(42);
    const char* preds[] = {"knows", "likes", "cites"};
    // The remainder is 0 to 199,999 and the added 1 shifts it onto the ids. That makes five
    // outgoing relations per entity on average; repeats and self-loops can occur.
    for (size_t i = 0; i < kWalkRelations; ++i)
      kg_add_relation(kg.get(), 1 + rng() % kWalkEntities, preds[i % 3], 1 + rng() % kWalkEntities,
                      1.0f);
  }
};

WalkGraph& walk_graph() {
  static WalkGraph g;
  return g;
}

void BM_Traverse(benchmark::State& state) {
  WalkGraph& g = walk_graph();
  const auto depth = static_cast<size_t>(state.range(0));
  // Five times the entity count, so a traversal that lists an entity at most once cannot fill it.
  std::vector<uint64_t> out(1000000);
  // Reseeded on each entry, so both depths start from the same sequence of entities.
  std::mt19937_64 rng(7);
  int64_t visited = 0;
  for (auto _ : state) {
    const int n = kg_traverse(g.kg.get(), 1 + rng() % kWalkEntities, depth, out.data(), out.size());
    visited += n;
    benchmark::DoNotOptimize(n);
  }
  state.counters["visited"] =
      benchmark::Counter(static_cast<double>(visited) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Traverse)->Arg(2)->Arg(3)->ArgName("depth")->Unit(benchmark::kMillisecond);

void BM_ShortestPath(benchmark::State& state) {
  WalkGraph& g = walk_graph();
  std::vector<uint64_t> path(32);
  std::mt19937_64 rng(9);
  int64_t found = 0;
  for (auto _ : state) {
    const int n = kg_shortest_path(g.kg.get(), 1 + rng() % kWalkEntities, 1 + rng() % kWalkEntities,
                                   path.data(), path.size());
    // Adds 1 for a positive result, so the counter is the share of pairs with a path: 990 of 1,000
    // gives 0.99.
    found += n > 0;
    benchmark::DoNotOptimize(n);
  }
  state.counters["found"] =
      benchmark::Counter(static_cast<double>(found) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ShortestPath)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
