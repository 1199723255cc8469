// Batch k-NN engine: 1,000 queries over 100,000 random rows of 128 floats, k = 10, one thread.
//
// BM_GpuKnn runs one gpu_knn_search of all queries per iteration; BM_DbSearch runs the same
// queries one by one through a flat database's db_search; BM_StreamRead reads the rows once per
// query (the memory-bandwidth bound of a row-by-row scan). "qps" and "dist_per_s" compare
// directly. BM_TrainIvfpq times gpu_train_ivfpq with 256 centroids on the same rows.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "schema/vector.h"
#include "search/kernels.hpp"
#include "specialized/gpu.h"
#include "storage/database.h"

namespace {

constexpr size_t kRows = 100000, kDim = 128, kQueries = 1000, kK = 10;

struct Fixture {
  std::vector<float> rows, queries;
  QZ_Database* db = db_open(nullptr, kDim, QZ_INDEX_TYPE_FLAT);
  QZ_GPUContext* ctx = gpu_create(nullptr);
  Fixture() : rows(kRows * kDim), queries(kQueries * kDim) {
    std::mt19937 rng(1);
    std::normal_distribution<float> g;
    for (auto& x : rows) x = g(rng);
    for (auto& x : queries) x = g(rng);
    db_add_vectors(db, rows.data(), kRows, kDim);
  }
  ~Fixture() {
    gpu_destroy(ctx);
    db_close(db);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void set_rates(benchmark::State& state, double queries_per_iteration) {
  const double q = static_cast<double>(state.iterations()) * queries_per_iteration;
  state.counters["qps"] = benchmark::Counter(q, benchmark::Counter::kIsRate);
  state.counters["dist_per_s"] = benchmark::Counter(q * kRows, benchmark::Counter::kIsRate);
}

void BM_GpuKnn(benchmark::State& state) {
  Fixture& f = fixture();
  QZ_GPUSearchParams p{};
  p.metric = QZ_GPU_EUCLIDEAN;
  p.k = kK;
  std::vector<size_t> idx(kQueries * kK);
  std::vector<float> dist(kQueries * kK);
  for (auto _ : state) {
    int rc = gpu_knn_search(f.ctx, f.queries.data(), kQueries, f.rows.data(), kRows, kDim, &p,
                            idx.data(), dist.data());
    benchmark::DoNotOptimize(rc);
  }
  set_rates(state, kQueries);
}
BENCHMARK(BM_GpuKnn)->Unit(benchmark::kMillisecond);

void BM_DbSearch(benchmark::State& state) {
  Fixture& f = fixture();
  QZ_SearchResult hits[kK];
  size_t qi = 0;
  for (auto _ : state) {
    int n = db_search(f.db, f.queries.data() + (qi++ % kQueries) * kDim, kK, hits,
                      QZ_DISTANCE_EUCLIDEAN);
    benchmark::DoNotOptimize(n);
    qz_search_results_free(hits, n > 0 ? static_cast<size_t>(n) : 0);
  }
  set_rates(state, 1);
}
BENCHMARK(BM_DbSearch)->Unit(benchmark::kMillisecond);

void BM_StreamRead(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // One pass over the rows with the fastest SIMD reduction: the read rate of one core.
    const float* p = f.rows.data();
    benchmark::DoNotOptimize(qz::kernels::inner_product(p, p, kRows * kDim));
  }
  set_rates(state, 1);
}
BENCHMARK(BM_StreamRead)->Unit(benchmark::kMillisecond);

void BM_TrainIvfpq(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<float> centroids(256 * kDim);
  std::vector<float> books(16 * 256 * (kDim / 16));
  for (auto _ : state) {
    int rc = gpu_train_ivfpq(f.ctx, f.rows.data(), kRows, kDim, 256, 16, 8, centroids.data(),
                             books.data());
    benchmark::DoNotOptimize(rc);
  }
}
BENCHMARK(BM_TrainIvfpq)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
