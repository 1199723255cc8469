// Flat index k-nearest search: 100,000 random rows of 128 floats, k = 10, one thread.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "index/flat.h"
#include "schema/vector.h"

namespace {

struct Fixture {
  static constexpr size_t kRows = 100000, kDim = 128, kQueries = 64;
  QZ_FlatIndex* index = flat_create(kDim, nullptr, nullptr);
  std::vector<std::vector<float>> queries;
  Fixture() {
    std::mt19937 rng(1);
    std::normal_distribution<float> g;
    std::vector<float> row(kDim);
    for (size_t i = 0; i < kRows; ++i) {
      for (auto& x : row) x = g(rng);
      flat_insert(index, vector_create_from_data(kDim, row.data()));
    }
    queries.resize(kQueries, std::vector<float>(kDim));
    for (auto& q : queries)
      for (auto& x : q) x = g(rng);
  }
  ~Fixture() { flat_destroy(index); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_FlatSearch(benchmark::State& state) {
  Fixture& f = fixture();
  auto type = static_cast<QZ_DistanceType>(state.range(0));
  QZ_SearchResult hits[10];
  size_t qi = 0;
  for (auto _ : state) {
    auto& qv = f.queries[qi++ % f.queries.size()];
    QZ_Vector q{Fixture::kDim, qv.data(), nullptr};
    int n = flat_search(f.index, &q, 10, hits, type, nullptr, nullptr);
    benchmark::DoNotOptimize(n);
    qz_search_results_free(hits, static_cast<size_t>(n));
  }
  state.counters["qps"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FlatSearch)->Arg(0)->Arg(1)->Arg(2)->ArgName("type")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
