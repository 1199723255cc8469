// Embedded store: recall@10 and queries per second of the exact scan (index type 0), the
// neighbour graph (1) and the hashing index (2) on a seeded 20,000 x 64 Gaussian set under the
// default 64 MiB budget, with 200 Gaussian queries cycled through and Euclidean distance.
// Recall is the share of the exact scan's 10 nearest that a search returns. Counters: the bytes
// charged to the budget per stored vector, and the seconds the 20,000 adds took (each graph add
// scans the store, so the graph is built in quadratic time).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <set>
#include <vector>

#include "bench_data.hpp"
#include "specialized/embedded.h"

namespace {

constexpr size_t kCount = 20000, kDim = 64, kQueries = 200, kK = 10;

const std::vector<float>& data() {
  static const std::vector<float> d = qzbench::gaussian(kCount * kDim, 1);
  return d;
}
const std::vector<float>& queries() {
  static const std::vector<float> q = qzbench::gaussian(kQueries * kDim, 2);
  return q;
}

// A store of every vector, or null when one does not open or an add fails.
QZ_EmbeddedDB* build(int index_type, double* seconds) {
  QZ_EmbeddedConfig c;
  embedded_config_init(&c);
  c.dimension = kDim;
  c.index_type = index_type;
  QZ_EmbeddedDB* db = embedded_open(&c);
  if (!db) return nullptr;
  const auto start = qzbench::Clock::now();
  for (size_t i = 0; i < kCount; ++i) {
    if (embedded_add(db, &data()[i * kDim]) != static_cast<long long>(i)) {
      embedded_close(db);
      return nullptr;
    }
  }
  *seconds = qzbench::seconds_since(start);
  return db;
}

const std::vector<std::set<size_t>>& truth() {
  static const std::vector<std::set<size_t>> t = [] {
    std::vector<std::set<size_t>> out(kQueries);
    double ignored = 0;
    QZ_EmbeddedDB* db = build(0, &ignored);
    if (!db) return out;
    QZ_EmbeddedResult r[kK];
    for (size_t q = 0; q < kQueries; ++q) {
      const int n = embedded_search(db, &queries()[q * kDim], kK, 0, r);
      for (int i = 0; i < n; ++i) out[q].insert(r[i].index);
    }
    embedded_close(db);
    return out;
  }();
  return t;
}

void BM_EmbeddedSearch(benchmark::State& state) {
  const int type = static_cast<int>(state.range(0));
  const auto& t = truth();
  double build_seconds = 0;
  QZ_EmbeddedDB* db = build(type, &build_seconds);
  if (!db) {
    state.SkipWithError("the store did not take every vector");
    return;
  }
  QZ_EmbeddedResult r[kK];
  size_t hit = 0, asked = 0, q = 0;
  for (auto _ : state) {
    const int n = embedded_search(db, &queries()[q * kDim], kK, 0, r);
    benchmark::DoNotOptimize(n);
    for (int i = 0; i < n; ++i) hit += t[q].count(r[i].index);
    asked += kK;
    q = (q + 1) % kQueries;
  }
  state.counters["recall@10"] = static_cast<double>(hit) / static_cast<double>(asked);
  state.counters["qps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes/vector"] = static_cast<double>(embedded_memory_usage(db)) / kCount;
  state.counters["build_s"] = build_seconds;
  embedded_close(db);
}
BENCHMARK(BM_EmbeddedSearch)
    ->ArgName("index_type")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
