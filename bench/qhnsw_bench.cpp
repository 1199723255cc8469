// Quantized HNSW: recall@10 and queries per second at several ef on a seeded clustered set,
// with 8- and 4-bit codes, plus the cost of a layer-0 rebuild.
// QHNSW_N (default 100000) and QHNSW_DIM (default 128) size the set.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "index/hnsw_inline.h"
#include "index/hnsw_inline.hpp"
#include "search/kernels.hpp"

namespace {

size_t env_size(const char* name, size_t def) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : def;
}

struct Data {
  size_t n, dim, nq = 500;
  std::vector<float> rows, queries;
  std::vector<size_t> truth;  // nq x 10
};

// Gaussian clusters around 100 random centres; queries are drawn the same way.
Data& data() {
  static Data d = [] {
    Data x;
    x.n = env_size("QHNSW_N", 100000);
    x.dim = env_size("QHNSW_DIM", 128);
    std::mt19937 rng(20240601);
    std::normal_distribution<float> g(0.0f, 1.0f);
    const size_t nc = 100;
    std::vector<float> centres(nc * x.dim);
    for (float& c : centres) c = 3.0f * g(rng);
    auto draw = [&](std::vector<float>& out, size_t count) {
      out.resize(count * x.dim);
      std::uniform_int_distribution<size_t> pick(0, nc - 1);
      for (size_t i = 0; i < count; ++i) {
        const float* c = &centres[pick(rng) * x.dim];
        for (size_t j = 0; j < x.dim; ++j) out[i * x.dim + j] = c[j] + g(rng);
      }
    };
    draw(x.rows, x.n);
    draw(x.queries, x.nq);
    x.truth.resize(x.nq * 10);
    std::vector<std::pair<float, size_t>> all(x.n);
    for (size_t q = 0; q < x.nq; ++q) {
      for (size_t i = 0; i < x.n; ++i)
        all[i] = {qz::kernels::l2_squared(&x.queries[q * x.dim], &x.rows[i * x.dim], x.dim), i};
      std::partial_sort(all.begin(), all.begin() + 10, all.end());
      for (size_t k = 0; k < 10; ++k) x.truth[q * 10 + k] = all[k].second;
    }
    return x;
  }();
  return d;
}

struct Built {
  QZ_HNSWInlineIndex* ix = nullptr;
  double build_s = 0;
};

Built& built(int bits) {
  static Built b[2];
  Built& slot = b[bits == 4 ? 1 : 0];
  if (!slot.ix) {
    Data& d = data();
    std::srand(1);
    QZ_HNSWInlineConfig cfg{bits, 0, 0};
    slot.ix = hnsw_inline_create(d.dim, d.n, 16, 200, &cfg);
    auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < d.n; ++i) hnsw_inline_insert(slot.ix, &d.rows[i * d.dim], i);
    slot.build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(stderr, "built %d-bit index of %zu x %zu in %.1f s (%.0f inserts/s)\n", bits,
                 d.n, d.dim, slot.build_s, static_cast<double>(d.n) / slot.build_s);
  }
  return slot;
}

double recall(QZ_HNSWInlineIndex* ix, size_t ef) {
  Data& d = data();
  size_t hits = 0;
  size_t labels[10];
  float dists[10];
  for (size_t q = 0; q < d.nq; ++q) {
    int got = hnsw_inline_search(ix, &d.queries[q * d.dim], 10, ef, labels, dists);
    for (int j = 0; j < got; ++j)
      for (size_t k = 0; k < 10; ++k) hits += d.truth[q * 10 + k] == labels[j];
  }
  return static_cast<double>(hits) / static_cast<double>(d.nq * 10);
}

void add_counters(benchmark::State& state, QZ_HNSWInlineIndex* ix, size_t ef) {
  Data& d = data();
  size_t links = 0;
  for (const auto& node : ix->nodes) {
    links += node.links0.size();
    for (const auto& up : node.upper) links += up.size();
  }
  state.counters["recall@10"] = recall(ix, ef);
  state.counters["qps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["code_B/vec"] = static_cast<double>(ix->bytes_per_vec);
  state.counters["total_B/vec"] =
      static_cast<double>(ix->bytes_per_vec + d.dim * sizeof(float)) +
      static_cast<double>(links * sizeof(uint32_t)) / static_cast<double>(d.n);
}

void BM_Search(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  const size_t ef = static_cast<size_t>(state.range(1));
  QZ_HNSWInlineIndex* ix = built(bits).ix;
  Data& d = data();
  size_t labels[10];
  float dists[10];
  size_t q = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(hnsw_inline_search(ix, &d.queries[q * d.dim], 10, ef, labels, dists));
    q = (q + 1) % d.nq;
  }
  add_counters(state, ix, ef);
  state.counters["build_s"] = built(bits).build_s;
}

// A rebuild in the foreground, then recall at ef 100 afterwards.
void BM_Rebuild(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  QZ_HNSWInlineIndex* ix = built(bits).ix;
  double before = recall(ix, 100);
  for (auto _ : state) {
    QZ_HNSWRebuildConfig cfg{0.8f, 1000, 0};
    hnsw_inline_rebuild(ix, &cfg);
  }
  state.counters["recall@10_ef100_before"] = before;
  state.counters["recall@10_ef100_after"] = recall(ix, 100);
}

}  // namespace

BENCHMARK(BM_Search)
    ->ArgsProduct({{8, 4}, {10, 20, 40, 80, 100, 200}})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.5);
BENCHMARK(BM_Rebuild)->Args({8})->Args({4})->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
