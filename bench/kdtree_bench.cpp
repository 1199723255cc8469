// KD-tree walk against the exact scan over the same tree, k = 10, Euclidean, at dimensions 2, 8
// and 32 over 100,000 uniform random rows inserted in random order.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "index/kdtree.h"
#include "schema/vector.h"
#include "storage/soa_storage.h"

namespace {

constexpr size_t kRows = 100000, kQueries = 256;

// Holds the rows, the tree over them and the query set for one dimension. Searches take the tree
// together with its store, so both share one lifetime.
struct Fixture {
  QZ_SoAStorage* store;
  QZ_KDNode* root = nullptr;
  std::vector<std::vector<float>> queries;
  explicit Fixture(size_t dim) : store(soa_storage_create(dim, 0)) {
    // Seeding with the dimension gives the same rows and queries on every run.
    std::mt19937 rng(static_cast<unsigned>(dim));
    std::uniform_real_distribution<float> u(0, 1);
    std::vector<float> row(dim);
    for (size_t i = 0; i < kRows; ++i) {
      for (auto& x : row) x = u(rng);
      // The row must be in the store before the tree insert, which receives only its index. The
      // root goes in by address so that inserting can set it, starting from null.
      size_t r = soa_storage_add(store, row.data(), nullptr);
      kdtree_insert(&root, store, r, 0);
    }
    queries.resize(kQueries, std::vector<float>(dim));
    for (auto& q : queries)
      for (auto& x : q) x = u(rng);
  }
  ~Fixture() {
    kdtree_destroy_recursive(root);
    soa_storage_destroy(store);
  }
};

// Builds the data for a dimension on first use and keeps it until exit. The library may call a
// benchmark function several times while settling its iteration count, and both benchmarks use the
// same dimensions, so the 100,000 inserts happen once for each.
Fixture& fixture(size_t dim) {
  static std::map<size_t, std::unique_ptr<Fixture>> all;
  auto& f = all[dim];
  if (!f) f = std::make_unique<Fixture>(dim);
  return *f;
}

template <bool Exact>
void BM_Search(benchmark::State& state) {
  const size_t dim = static_cast<size_t>(state.range(0));
  // Fetched before the timed loop, so building the tree is not measured.
  Fixture& f = fixture(dim);
  QZ_SearchResult hits[10];
  size_t qi = 0;
  for (auto _ : state) {
    // The queries are used in a cycle: iteration 256 starts again at query 0.
    auto& qv = f.queries[qi++ % kQueries];
    QZ_Vector q{dim, qv.data(), nullptr};
    int n =
        Exact ? exact_knn_search_kdtree(f.root, f.store, kRows, &q, 10, hits, QZ_DISTANCE_EUCLIDEAN)
              : kdtree_knn_search(f.root, f.store, &q, 10, hits, QZ_DISTANCE_EUCLIDEAN);
    benchmark::DoNotOptimize(n);
    qz_search_results_free(hits, static_cast<size_t>(n));
  }
  // kIsRate divides the count by the measured time, so 5000 iterations in 0.5 s are reported as
  // 10000 per second.
  state.counters["qps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Search<false>)
    ->Name("BM_KdTreeKnn")
    ->Arg(2)
    ->Arg(8)
    ->Arg(32)
    ->ArgName("dim")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Search<true>)
    ->Name("BM_ExactScanKnn")
    ->Arg(2)
    ->Arg(8)
    ->Arg(32)
    ->ArgName("dim")
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
