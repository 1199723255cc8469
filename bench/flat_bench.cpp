// Flat index k-nearest search: 100,000 random rows of 128 floats, k = 10, one thread.
//
// Next to it, the bound one core sets on any scan of the same bytes: BM_StreamRead is a plain
// read loop over the index's rows (eight independent SIMD sums, nothing else), BM_StreamL2 adds
// the cheapest per-row score (unordered squared L2) and a running minimum. The "bytes_per_second"
// counters compare directly; flat search at 90% of BM_StreamRead's rate streams at the bound.
// BM_FlatOverRead runs the two in alternation and reports their ratio from one machine state.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "index/flat.h"
#include "index/flat.hpp"
#include "schema/vector.h"
#include "search/kernels.hpp"
#include "storage/soa_storage.h"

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

constexpr double kScanBytes = double(Fixture::kRows) * Fixture::kDim * sizeof(float);

void set_rates(benchmark::State& state) {
  const double it = static_cast<double>(state.iterations());
  state.counters["qps"] = benchmark::Counter(it, benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(it * kScanBytes));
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
  set_rates(state);
}
BENCHMARK(BM_FlatSearch)->Arg(0)->Arg(1)->Arg(2)->ArgName("type")->Unit(benchmark::kMillisecond);

#if defined(__x86_64__)
__attribute__((target("avx2"))) float read_all(const float* p, size_t n) {
  __m256 s[8];
  for (auto& x : s) x = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 64 <= n; i += 64)
    for (int k = 0; k < 8; ++k) s[k] = _mm256_add_ps(s[k], _mm256_loadu_ps(p + i + 8 * k));
  for (int k = 1; k < 8; ++k) s[0] = _mm256_add_ps(s[0], s[k]);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, s[0]);
  float r = 0;
  for (float x : lanes) r += x;
  for (; i < n; ++i) r += p[i];
  return r;
}
#else
float read_all(const float* p, size_t n) {
  float s[8] = {};
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; ++k) s[k] += p[i + k];
  float r = 0;
  for (float x : s) r += x;
  for (; i < n; ++i) r += p[i];
  return r;
}
#endif

void BM_StreamRead(benchmark::State& state) {
  Fixture& f = fixture();
  const QZ_SoAStorage* s = f.index->storage;
  for (auto _ : state) benchmark::DoNotOptimize(read_all(s->data, s->count * Fixture::kDim));
  set_rates(state);
}
BENCHMARK(BM_StreamRead)->Unit(benchmark::kMillisecond);

void BM_StreamL2(benchmark::State& state) {
  Fixture& f = fixture();
  const QZ_SoAStorage* s = f.index->storage;
  size_t qi = 0;
  for (auto _ : state) {
    const float* q = f.queries[qi++ % f.queries.size()].data();
    float best = 3.4e38f;
    for (size_t r = 0; r < s->count; ++r) {
      float d = qz::kernels::l2_squared(q, s->data + r * Fixture::kDim, Fixture::kDim);
      best = d < best ? d : best;
    }
    benchmark::DoNotOptimize(best);
  }
  set_rates(state);
}
BENCHMARK(BM_StreamL2)->Unit(benchmark::kMillisecond);

// Flat search (Euclidean) and the plain read loop in alternation, so that both see the same
// machine state; the best time of each gives the ratio (1.0: search streams at the bound).
void BM_FlatOverRead(benchmark::State& state) {
  Fixture& f = fixture();
  const QZ_SoAStorage* s = f.index->storage;
  QZ_SearchResult hits[10];
  double best_flat = 1e30, best_read = 1e30;
  size_t qi = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    auto& qv = f.queries[qi++ % f.queries.size()];
    QZ_Vector q{Fixture::kDim, qv.data(), nullptr};
    auto t0 = Clock::now();
    int n = flat_search(f.index, &q, 10, hits, QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr);
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(read_all(s->data, s->count * Fixture::kDim));
    auto t2 = Clock::now();
    qz_search_results_free(hits, static_cast<size_t>(n));
    best_flat = std::min(best_flat, std::chrono::duration<double>(t1 - t0).count());
    best_read = std::min(best_read, std::chrono::duration<double>(t2 - t1).count());
  }
  state.counters["flat_qps"] = 1.0 / best_flat;
  state.counters["read_qps"] = 1.0 / best_read;
  state.counters["ratio"] = best_read / best_flat;
}
BENCHMARK(BM_FlatOverRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
