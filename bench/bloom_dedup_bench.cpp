// Bloom filter and near-duplicate detection.
//
// Bloom: adds and checks per second for 1,000,000 items ("item-<n>") in a filter sized for them
// at p 0.01; the checks are half present, half absent items, and the measured false-positive
// rate among the absent ones is reported beside the target.
//
// Dedup: 100,000 Gaussian vectors of dimension 128 in an index with the default 8 tables of 12
// bits, at epsilon 1 and 3. Queries: 1,000 near copies of stored vectors (offset by a random
// direction times a length uniform in (0, 3)) and 1,000 fresh vectors. An exhaustive scan gives
// each query's true nearest distance; "found" is the fraction of the queries with a stored
// vector within epsilon that dedup_check reports (it never reports one that is not: each answer
// is verified by distance). Checks per second over all 2,000 queries, inserts per second while
// building.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "math/kernels.hpp"
#include "specialized/bloom.h"
#include "specialized/dedup.h"

namespace {

constexpr size_t kItems = 1000000;

const std::vector<std::string>& items(bool present) {
  static const std::vector<std::string> in = [] {
    std::vector<std::string> v(kItems);
    for (size_t i = 0; i < kItems; ++i) v[i] = "item-" + std::to_string(i);
    return v;
  }();
  static const std::vector<std::string> out = [] {
    std::vector<std::string> v(kItems);
    for (size_t i = 0; i < kItems; ++i) v[i] = "absent-" + std::to_string(i);
    return v;
  }();
  return present ? in : out;
}

void BM_BloomAdd(benchmark::State& st) {
  const auto& in = items(true);
  for (auto _ : st) {
    st.PauseTiming();
    QZ_BloomFilter* bf = bloom_create(kItems, 0.01);
    st.ResumeTiming();
    for (const std::string& s : in) bloom_add(bf, s.data(), s.size());
    st.PauseTiming();
    bloom_destroy(bf);
    st.ResumeTiming();
  }
  st.counters["adds/s"] = benchmark::Counter(static_cast<double>(kItems * st.iterations()),
                                             benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BloomAdd)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BloomCheck(benchmark::State& st) {
  static QZ_BloomFilter* bf = [] {
    QZ_BloomFilter* f = bloom_create(kItems, 0.01);
    for (const std::string& s : items(true)) bloom_add(f, s.data(), s.size());
    return f;
  }();
  const auto& in = items(true);
  const auto& out = items(false);
  size_t false_positives = 0;
  for (auto _ : st) {
    for (size_t i = 0; i < kItems; i += 2) {
      benchmark::DoNotOptimize(bloom_check(bf, in[i].data(), in[i].size()));
      false_positives += static_cast<size_t>(bloom_check(bf, out[i].data(), out[i].size()));
    }
  }
  st.counters["checks/s"] = benchmark::Counter(static_cast<double>(kItems * st.iterations()),
                                               benchmark::Counter::kIsRate);
  st.counters["fp_rate"] =
      static_cast<double>(false_positives) / static_cast<double>(kItems / 2 * st.iterations());
  st.counters["fp_expected"] = bloom_fp_rate(bf);
}
BENCHMARK(BM_BloomCheck)->Unit(benchmark::kMillisecond)->Iterations(5);

constexpr size_t kDim = 128;
constexpr size_t kStored = 100000;
constexpr size_t kNear = 1000;
constexpr size_t kFresh = 1000;

struct DedupData {
  std::vector<float> stored;   // kStored rows
  std::vector<float> queries;  // kNear near copies, then kFresh fresh rows
  std::vector<float> nearest;  // each query's true nearest distance
};

const DedupData& dedup_data() {
  static const DedupData data = [] {
    DedupData d;
    std::mt19937 gen(17);
    std::normal_distribution<float> g;
    std::uniform_real_distribution<float> len(0.0f, 3.0f);
    d.stored.resize(kStored * kDim);
    for (float& x : d.stored) x = g(gen);
    d.queries.resize((kNear + kFresh) * kDim);
    for (size_t q = 0; q < kNear; ++q) {
      const float* src = d.stored.data() + (gen() % kStored) * kDim;
      std::vector<float> dir(kDim);
      double norm = 0;
      for (float& x : dir) {
        x = g(gen);
        norm += static_cast<double>(x) * x;
      }
      const float scale = len(gen) / static_cast<float>(std::sqrt(norm));
      for (size_t i = 0; i < kDim; ++i) d.queries[q * kDim + i] = src[i] + dir[i] * scale;
    }
    for (size_t i = kNear * kDim; i < d.queries.size(); ++i) d.queries[i] = g(gen);
    d.nearest.resize(kNear + kFresh);
    for (size_t q = 0; q < kNear + kFresh; ++q) {
      float best = INFINITY;
      for (size_t r = 0; r < kStored; ++r) {
        best = std::min(best, qz::kernels::l2_squared(d.queries.data() + q * kDim,
                                                      d.stored.data() + r * kDim, kDim));
      }
      d.nearest[q] = std::sqrt(best);
    }
    return d;
  }();
  return data;
}

QZ_DedupIndex* build_dedup(float eps, size_t* inserted) {
  const DedupData& d = dedup_data();
  QZ_DedupConfig c{eps, 0, 0, 0};
  QZ_DedupIndex* idx = dedup_create(kDim, &c);
  size_t ok = 0;
  for (size_t r = 0; r < kStored; ++r)
    ok += dedup_insert(idx, d.stored.data() + r * kDim, kDim) == 0;
  if (inserted) *inserted = ok;
  return idx;
}

// Argument: epsilon in tenths.
void BM_DedupInsert(benchmark::State& st) {
  const float eps = static_cast<float>(st.range(0)) / 10.0f;
  dedup_data();
  size_t inserted = 0;
  for (auto _ : st) {
    QZ_DedupIndex* idx = build_dedup(eps, &inserted);
    st.PauseTiming();
    dedup_destroy(idx);
    st.ResumeTiming();
  }
  st.counters["inserts/s"] = benchmark::Counter(static_cast<double>(kStored * st.iterations()),
                                                benchmark::Counter::kIsRate);
  st.counters["stored"] = static_cast<double>(inserted);
}
BENCHMARK(BM_DedupInsert)
    ->ArgName("eps_x10")
    ->Arg(10)
    ->Arg(30)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_DedupCheck(benchmark::State& st) {
  const float eps = static_cast<float>(st.range(0)) / 10.0f;
  const DedupData& d = dedup_data();
  static std::map<int64_t, QZ_DedupIndex*> built;  // kept for the process: built once per epsilon
  QZ_DedupIndex*& idx = built[st.range(0)];
  if (!idx) idx = build_dedup(eps, nullptr);
  const size_t nq = kNear + kFresh;
  size_t truth = 0, found = 0, wrong = 0;
  for (size_t q = 0; q < nq; ++q) {
    const float* v = d.queries.data() + q * kDim;
    const int hit = dedup_check(idx, v, kDim);
    const bool is_dup = d.nearest[q] <= eps;
    truth += is_dup;
    found += is_dup && hit >= 0;
    wrong += !is_dup && hit >= 0;
  }
  size_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(dedup_check(idx, d.queries.data() + (i++ % nq) * kDim, kDim));
  }
  st.counters["checks/s"] =
      benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
  st.counters["true_dups"] = static_cast<double>(truth);
  st.counters["found"] = truth ? static_cast<double>(found) / static_cast<double>(truth) : 1.0;
  st.counters["wrong"] = static_cast<double>(wrong);
}
BENCHMARK(BM_DedupCheck)->ArgName("eps_x10")->Arg(10)->Arg(30)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
