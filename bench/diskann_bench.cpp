// DiskANN: recall@10, queries per second and disk reads per query at several page-cache sizes,
// next to an exact scan, on a seeded clustered set (Gaussian mixture).
//
// Size: QZ_DISKANN_BENCH_N rows (default 100000) of 128 floats in ~100 clusters; 200 queries
// drawn from the same mixture. The graph is built once (full-size cache), saved, and reloaded
// for each cache size so every run starts with a cold cache.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "index/diskann.h"
#include "search/kernels.hpp"

namespace {

constexpr size_t kDim = 128, kClusters = 100, kQueries = 200, kK = 10;

struct Fixture {
  size_t n = 0;
  std::vector<float> rows, queries;
  std::vector<std::vector<size_t>> truth;
  std::string dir, graph, data;
  double build_seconds = 0;
  size_t file_mb = 0;

  Fixture() {
    const char* env = std::getenv("QZ_DISKANN_BENCH_N");
    n = env ? std::strtoull(env, nullptr, 10) : 100000;
    std::mt19937 rng(12345);
    std::normal_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> centers(kClusters * kDim);
    for (float& c : centers) c = unit(rng) * 4.0f;
    auto draw = [&](std::vector<float>& out, size_t count) {
      out.resize(count * kDim);
      std::uniform_int_distribution<size_t> pick(0, kClusters - 1);
      for (size_t i = 0; i < count; ++i) {
        const float* c = &centers[pick(rng) * kDim];
        for (size_t d = 0; d < kDim; ++d) out[i * kDim + d] = c[d] + unit(rng);
      }
    };
    draw(rows, n);
    draw(queries, kQueries);
    truth.resize(kQueries);
    std::vector<std::pair<float, size_t>> all(n);
    for (size_t q = 0; q < kQueries; ++q) {
      for (size_t i = 0; i < n; ++i)
        all[i] = {qz::kernels::l2_squared(&rows[i * kDim], &queries[q * kDim], kDim), i};
      std::partial_sort(all.begin(), all.begin() + kK, all.end());
      for (size_t i = 0; i < kK; ++i) truth[q].push_back(all[i].second);
    }
    char tmpl[] = "/tmp/qz_diskann_bench_XXXXXX";
    dir = mkdtemp(tmpl);
    graph = dir + "/graph.dann";
    data = dir + "/data.bin";
    QZ_DiskANNConfig cfg;
    diskann_config_init(&cfg);
    cfg.data_path = data.c_str();
    cfg.cache_size_mb = n * 512 / 1048576 + 2;
    QZ_DiskANNIndex* idx = diskann_create(kDim, &cfg);
    auto t0 = std::chrono::steady_clock::now();
    if (!idx || diskann_build(idx, rows.data(), n, kDim) != 0) std::abort();
    build_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (diskann_save(idx, graph.c_str()) != 0) std::abort();
    diskann_destroy(idx);
    file_mb = n * 512 / 1048576 + 1;
    std::fprintf(stderr, "diskann_bench: %zu x %zu, build %.1f s\n", n, kDim, build_seconds);
  }
  ~Fixture() {
    std::remove(graph.c_str());
    std::remove(data.c_str());
    rmdir(dir.c_str());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Args: cache MiB (0 = the whole data file), search beam width.
void BM_DiskANNSearch(benchmark::State& state) {
  Fixture& f = fixture();
  QZ_DiskANNConfig cfg;
  diskann_config_init(&cfg);
  cfg.data_path = f.data.c_str();
  cfg.cache_size_mb = state.range(0) ? static_cast<size_t>(state.range(0)) : f.file_mb;
  cfg.search_beam_width = static_cast<size_t>(state.range(1));
  QZ_DiskANNIndex* idx = diskann_load(f.graph.c_str(), &cfg);
  if (!idx) {
    state.SkipWithError("load failed");
    return;
  }
  QZ_DiskANNResult res[kK];
  size_t hits = 0, searches = 0;
  for (auto _ : state) {
    for (size_t q = 0; q < kQueries; ++q) {
      int got = diskann_search(idx, &f.queries[q * kDim], kDim, kK, res);
      for (int i = 0; i < got; ++i)
        hits += std::count(f.truth[q].begin(), f.truth[q].end(), res[i].index);
      ++searches;
    }
  }
  QZ_DiskANNStats st;
  diskann_get_stats(idx, &st);
  state.counters["recall@10"] = static_cast<double>(hits) / (searches * kK);
  state.counters["QPS"] = benchmark::Counter(static_cast<double>(searches), benchmark::Counter::kIsRate);
  state.counters["reads/q"] = static_cast<double>(st.disk_reads) / searches;
  state.counters["cache_MiB"] = static_cast<double>(cfg.cache_size_mb);
  state.counters["beam"] = static_cast<double>(cfg.search_beam_width);
  state.counters["build_s"] = f.build_seconds;
  diskann_destroy(idx);
}
BENCHMARK(BM_DiskANNSearch)
    ->ArgsProduct({{1, 4, 16, 0}, {64, 256}})
    ->Unit(benchmark::kMillisecond);

void BM_ExactScan(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<std::pair<float, size_t>> all(f.n);
  size_t searches = 0;
  for (auto _ : state) {
    for (size_t q = 0; q < kQueries; ++q) {
      for (size_t i = 0; i < f.n; ++i)
        all[i] = {qz::kernels::l2_squared(&f.rows[i * kDim], &f.queries[q * kDim], kDim), i};
      std::partial_sort(all.begin(), all.begin() + kK, all.end());
      benchmark::DoNotOptimize(all.data());
      ++searches;
    }
  }
  state.counters["recall@10"] = 1.0;
  state.counters["QPS"] = benchmark::Counter(static_cast<double>(searches), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExactScan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
