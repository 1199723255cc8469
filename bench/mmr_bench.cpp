// MMR re-ranking time for 100, 1,000 and 10,000 candidates of 128 floats at k 10 and 100, and
// the overhead of a three-phase pipeline (ANN 100, expression cut to 50, MMR picking 10) over its
// bare ANN search on a 10,000-row HNSW database of 128 floats. One thread.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bench_data.hpp"
#include "schema/vector.h"
#include "search/distance.h"
#include "search/mmr.h"
#include "search/phased_ranking.h"
#include "storage/database.h"

namespace {

constexpr size_t kDim = 128;

using qzbench::gaussian;

void BM_MMRRerank(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const auto k = static_cast<size_t>(state.range(1));
  const std::vector<float> vecs = gaussian(n * kDim, 1);
  std::vector<float> query = gaussian(kDim, 2);
  std::vector<size_t> ids(n);
  std::vector<float> dists(n);
  QZ_Vector q{kDim, query.data(), nullptr};
  // Real cosine distances are computed ahead of the timed loop, so the relevance values agree with
  // the vectors being compared.
  for (size_t j = 0; j < n; ++j) {
    ids[j] = j;
    // QZ_Vector takes a non-const pointer, hence the cast; it points into vecs, which has to
    // outlive it.
    QZ_Vector v{kDim, const_cast<float*>(vecs.data() + j * kDim), nullptr};
    dists[j] = distance(&q, &v, QZ_DISTANCE_COSINE);
  }
  QZ_MMRConfig cfg;
  mmr_config_init(&cfg);
  std::vector<QZ_MMRResult> out(k);
  for (auto _ : state) {
    int got = mmr_rerank(query.data(), kDim, vecs.data(), ids.data(), dists.data(), n, k, &cfg,
                         out.data());
    benchmark::DoNotOptimize(got);
  }
}
// Runs all six combinations. With 100 candidates and k 100 there is nothing to leave out, so only
// the order is decided.
BENCHMARK(BM_MMRRerank)
    ->ArgsProduct({{100, 1000, 10000}, {10, 100}})
    ->ArgNames({"candidates", "k"})
    ->Unit(benchmark::kMicrosecond);

// Member initializers run before the constructor body, so the database is open by the time the
// rows are added.
struct DbFixture {
  static constexpr size_t kRows = 10000, kQueries = 64;
  QZ_Database* db = db_open(nullptr, kDim, QZ_INDEX_TYPE_HNSW);
  std::vector<float> queries = gaussian(kQueries * kDim, 4);
  DbFixture() {
    const std::vector<float> rows = gaussian(kRows * kDim, 3);
    db_add_vectors(db, rows.data(), kRows, kDim);
  }
  ~DbFixture() { db_close(db); }
};

// Shared by the two benchmarks below, so both search the same graph, and closed at process exit.
DbFixture& db_fixture() {
  static DbFixture f;
  return f;
}

// The baseline for the pipeline: same 100 hits, cosine distance and query cycle as its first
// phase, so the difference between the two times is the cost of the pipeline and its later phases.
void BM_BareAnn(benchmark::State& state) {
  DbFixture& f = db_fixture();
  std::vector<QZ_SearchResult> hits(100);
  size_t qi = 0;
  for (auto _ : state) {
    const float* q = f.queries.data() + (qi++ % DbFixture::kQueries) * kDim;
    int n = db_search(f.db, q, 100, hits.data(), QZ_DISTANCE_COSINE);
    benchmark::DoNotOptimize(n);
    // A negative result counts as no hits, as the cast would otherwise produce a huge length.
    qz_search_results_free(hits.data(), static_cast<size_t>(n > 0 ? n : 0));
  }
}
BENCHMARK(BM_BareAnn)->Unit(benchmark::kMicrosecond);

void BM_ThreePhasePipeline(benchmark::State& state) {
  DbFixture& f = db_fixture();
  QZ_Pipeline* pipe = pipeline_create(f.db);
  // Zeroed first, so fields not set below hold 0. The params member filled in has to be the one
  // that belongs to the phase type.
  QZ_PhaseConfig phases[3] = {};
  phases[0].type = QZ_PHASE_ANN;
  phases[0].output_k = 100;
  phases[0].params.ann.distance_type = QZ_DISTANCE_COSINE;
  phases[1].type = QZ_PHASE_RERANK_EXPR;
  phases[1].output_k = 50;
  // Flips the direction, so a smaller score gives a larger value: 0.5 becomes 0.75 and 2 becomes
  // 0.
  phases[1].params.expr.expression = "(2 - _score) / 2";
  phases[2].type = QZ_PHASE_RERANK_MMR;
  phases[2].output_k = 10;
  phases[2].params.mmr.lambda = 0.7f;
  // The order matters, since each phase narrows what the one before it passed on: 100, then 50,
  // then 10.
  for (const QZ_PhaseConfig& p : phases) pipeline_add_phase(pipe, &p);
  QZ_PhasedResult out[10];
  size_t qi = 0;
  for (auto _ : state) {
    const float* q = f.queries.data() + (qi++ % DbFixture::kQueries) * kDim;
    int n = pipeline_execute(pipe, q, kDim, 10, out);
    benchmark::DoNotOptimize(n);
  }
  pipeline_destroy(pipe);
}
BENCHMARK(BM_ThreePhasePipeline)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
