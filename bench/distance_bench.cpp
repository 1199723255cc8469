// Single-pair versus batched ordered kernels, in rows scored per second; BM_Packed scores 64
// packed queries against the same rows per iteration, in (query, row) pairs per second, the unit
// of the others too.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "math/kernels.hpp"
#include "search/distance.h"

namespace {

// At 4096 rows the floats take 512 KiB for dim 32, 2 MiB for 128 and 12 MiB for 768, so the larger
// sizes also measure memory traffic.
constexpr size_t kRows = 4096;

// The fixed seed gives every benchmark of one dim the same rows and query, which keeps their rates
// comparable. Rows are drawn before the query from one generator, so swapping the loops changes
// both.
struct Data {
  std::vector<float> rows, query;
  explicit Data(size_t dim) : rows(kRows * dim), query(dim) {
    std::mt19937 rng(42);
    std::normal_distribution<float> g;
    for (auto& x : rows) x = g(rng);
    for (auto& x : query) x = g(rng);
  }
};

void BM_Single(benchmark::State& st, QZ_DistanceType type) {
  size_t dim = static_cast<size_t>(st.range(0));
  Data d(dim);
  QZ_Vector q{dim, d.query.data(), nullptr};
  for (auto _ : st) {
    // Summing the distances and handing over the total keeps the compiler from dropping calls
    // whose results are otherwise unused.
    float acc = 0;
    for (size_t j = 0; j < kRows; ++j) {
      // The view points into d.rows without copying, so building it per row is part of the timed
      // cost.
      QZ_Vector r{dim, d.rows.data() + j * dim, nullptr};
      acc += distance(&q, &r, type);
    }
    benchmark::DoNotOptimize(acc);
  }
  st.counters["rows/s"] =
      benchmark::Counter(double(kRows) * st.iterations(), benchmark::Counter::kIsRate);
}

void BM_Batch(benchmark::State& st, QZ_DistanceType type) {
  size_t dim = static_cast<size_t>(st.range(0));
  Data d(dim);
  std::vector<float> out(kRows);
  for (auto _ : st) {
    qz::kernels::score_rows(type, d.query.data(), d.rows.data(), dim, kRows, dim, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  st.counters["rows/s"] =
      benchmark::Counter(double(kRows) * st.iterations(), benchmark::Counter::kIsRate);
}

void BM_Packed(benchmark::State& st, QZ_DistanceType type) {
  constexpr size_t kQueries = 64;
  size_t dim = static_cast<size_t>(st.range(0));
  Data d(dim);
  // Same seed and dim as d, so the 64 queries equal the first 64 scored rows.
  Data qs(dim);  // its rows serve as the queries
  std::vector<float> packed(qz::kernels::packed_queries_floats(kQueries, dim));
  // Packing happens once before the timed loop, so the reported rate leaves out its cost.
  qz::kernels::pack_queries(qs.rows.data(), dim, kQueries, dim, packed.data());
  std::vector<float> out(kRows * kQueries);
  for (auto _ : st) {
    qz::kernels::score_packed(type, packed.data(), kQueries, dim, d.rows.data(), dim, kRows,
                              out.data(), kQueries);
    benchmark::DoNotOptimize(out.data());
  }
  // One iteration counts 4096 * 64 = 262144 pairs; without the factor kQueries the rate would read
  // 64 times too low beside the other benchmarks.
  st.counters["rows/s"] =
      benchmark::Counter(double(kRows) * kQueries * st.iterations(), benchmark::Counter::kIsRate);
}

// Calls the squared L2 kernel directly for each row, with no metric argument and no QZ_Vector
// views.
void BM_L2SquaredUnordered(benchmark::State& st) {
  size_t dim = static_cast<size_t>(st.range(0));
  Data d(dim);
  for (auto _ : st) {
    float acc = 0;
    for (size_t j = 0; j < kRows; ++j)
      acc += qz::kernels::l2_squared(d.query.data(), d.rows.data() + j * dim, dim);
    benchmark::DoNotOptimize(acc);
  }
  st.counters["rows/s"] =
      benchmark::Counter(double(kRows) * st.iterations(), benchmark::Counter::kIsRate);
}

}  // namespace

// Each Arg is the dimension read through st.range(0); keep the three values alike across the
// registrations so the rates can be compared.
BENCHMARK_CAPTURE(BM_Single, euclidean, QZ_DISTANCE_EUCLIDEAN)->Arg(32)->Arg(128)->Arg(768);
BENCHMARK_CAPTURE(BM_Batch, euclidean, QZ_DISTANCE_EUCLIDEAN)->Arg(32)->Arg(128)->Arg(768);
BENCHMARK_CAPTURE(BM_Single, cosine, QZ_DISTANCE_COSINE)->Arg(32)->Arg(128)->Arg(768);
BENCHMARK_CAPTURE(BM_Batch, cosine, QZ_DISTANCE_COSINE)->Arg(32)->Arg(128)->Arg(768);
BENCHMARK_CAPTURE(BM_Single, dot, QZ_DISTANCE_DOT_PRODUCT)->Arg(32)->Arg(128)->Arg(768);
BENCHMARK_CAPTURE(BM_Batch, dot, QZ_DISTANCE_DOT_PRODUCT)->Arg(32)->Arg(128)->Arg(768);
BENCHMARK_CAPTURE(BM_Packed, euclidean, QZ_DISTANCE_EUCLIDEAN)->Arg(32)->Arg(128)->Arg(768);
BENCHMARK_CAPTURE(BM_Packed, cosine, QZ_DISTANCE_COSINE)->Arg(32)->Arg(128)->Arg(768);
BENCHMARK_CAPTURE(BM_Packed, dot, QZ_DISTANCE_DOT_PRODUCT)->Arg(32)->Arg(128)->Arg(768);
BENCHMARK(BM_L2SquaredUnordered)->Arg(32)->Arg(128)->Arg(768);

BENCHMARK_MAIN();
