// Learned-sparse index and hybrid search.
//
// Sparse: a seeded corpus of 200,000 documents of 100 to 140 distinct entries (about 120) over
// the 30,522-token vocabulary, token ids Zipf-distributed (exponent 1.0), weights uniform in
// (0, 3]. Queries of 10 and 30 distinct entries from the same distribution; queries per second
// of WAND against the exhaustive accumulator at k 10 and 100.
//
// Hybrid: a 100,000-row HNSW database (dimension 128, Gaussian rows) beside a BM25 index over the
// shared Zipf text corpus, row number = document id. Latency of a hybrid search at k 10 (each
// side asked for 30) under linear fusion and RRF, against the vector k-NN search and the BM25
// search for 30 hits alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "multimodal/bm25.h"
#include "multimodal/learned_sparse.h"
#include "schema/vector.h"
#include "search/hybrid_search.h"
#include "storage/database.h"
#include "text_corpus.hpp"

namespace {

constexpr size_t kSparseDocs = 200000;
constexpr size_t kVocab = 30522;
constexpr size_t kQueries = 1000;

using Entries = std::vector<QZ_LSSparseEntry>;

// `n` distinct Zipf token ids with uniform weights in (0, 3].
Entries sparse_vector(std::mt19937_64& rng, const qz_bench::Zipf& zipf, size_t n,
                      std::vector<unsigned char>& mark) {
  Entries e;
  std::uniform_real_distribution<float> weight(0.0f, 3.0f);
  while (e.size() < n) {
    const auto t = static_cast<uint32_t>(zipf(rng));
    if (mark[t]) continue;
    mark[t] = 1;
    float w = weight(rng);
    if (w <= 0.0f) w = 3.0f;
    e.push_back({t, w});
  }
  for (const QZ_LSSparseEntry& x : e) mark[x.token_id] = 0;
  return e;
}

QZ_LearnedSparseIndex* sparse_index(int wand) {
  static QZ_LearnedSparseIndex* built[2] = {nullptr, nullptr};
  if (!built[wand]) {
    QZ_LearnedSparseConfig c;
    ls_config_init(&c);
    c.use_wand = wand;
    QZ_LearnedSparseIndex* idx = ls_create(&c);
    std::mt19937_64 rng(2024);
    const qz_bench::Zipf zipf(kVocab);
    std::vector<unsigned char> mark(kVocab, 0);
    for (size_t d = 0; d < kSparseDocs; ++d) {
      const Entries e = sparse_vector(rng, zipf, 100 + rng() % 41, mark);
      ls_insert(idx, e.data(), e.size());
    }
    built[wand] = idx;
  }
  return built[wand];
}

const std::vector<Entries>& sparse_queries(size_t entries) {
  static std::vector<Entries> by_size[2];
  std::vector<Entries>& qs = by_size[entries == 10 ? 0 : 1];
  if (qs.empty()) {
    std::mt19937_64 rng(77 + entries);
    const qz_bench::Zipf zipf(kVocab);
    std::vector<unsigned char> mark(kVocab, 0);
    for (size_t i = 0; i < kQueries; ++i) qs.push_back(sparse_vector(rng, zipf, entries, mark));
  }
  return qs;
}

// Arguments: WAND (0 or 1), query entries, k.
void BM_SparseSearch(benchmark::State& st) {
  QZ_LearnedSparseIndex* idx = sparse_index(static_cast<int>(st.range(0)));
  const auto& qs = sparse_queries(static_cast<size_t>(st.range(1)));
  const size_t k = static_cast<size_t>(st.range(2));
  std::vector<QZ_LearnedSparseResult> results(k);
  size_t i = 0;
  for (auto _ : st) {
    const Entries& q = qs[i++ % qs.size()];
    benchmark::DoNotOptimize(ls_search(idx, q.data(), q.size(), k, results.data()));
  }
  st.counters["queries/s"] =
      benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SparseSearch)
    ->ArgNames({"wand", "entries", "k"})
    ->ArgsProduct({{0, 1}, {10, 30}, {10, 100}})
    ->Unit(benchmark::kMicrosecond);

// ---- Hybrid ------------------------------------------------------------------------------

constexpr size_t kDim = 128;
constexpr size_t kHybridK = 10;
constexpr size_t kFetch = 3 * kHybridK;  // what the searcher asks each side for

struct HybridSetup {
  QZ_Database* db = nullptr;
  QZ_BM25Index* bm25 = nullptr;
  std::vector<float> query_vectors;
  std::vector<std::string> query_texts;
};

const HybridSetup& hybrid_setup() {
  static const HybridSetup s = [] {
    HybridSetup h;
    const auto& docs = qz_bench::corpus();
    std::mt19937 gen(5);
    std::normal_distribution<float> g;
    std::vector<float> rows(docs.size() * kDim);
    for (float& x : rows) x = g(gen);
    h.db = db_open(nullptr, kDim, QZ_INDEX_TYPE_HNSW);
    db_add_vectors(h.db, rows.data(), docs.size(), kDim);
    h.bm25 = bm25_create(nullptr);
    for (size_t id = 0; id < docs.size(); ++id) bm25_add_document(h.bm25, id, docs[id].c_str());
    h.query_vectors.resize(kQueries * kDim);
    for (float& x : h.query_vectors) x = g(gen);
    h.query_texts = qz_bench::queries(2, kQueries);
    return h;
  }();
  return s;
}

// Argument: fusion type (QZ_FUSION_LINEAR or QZ_FUSION_RRF).
void BM_Hybrid(benchmark::State& st) {
  const HybridSetup& h = hybrid_setup();
  QZ_HybridConfig c;
  hybrid_config_init(&c);
  c.fusion_type = static_cast<QZ_FusionType>(st.range(0));
  c.distance_type = QZ_DISTANCE_EUCLIDEAN;
  QZ_HybridSearcher* s = hybrid_create(h.db, h.bm25, &c);
  QZ_HybridResult results[kHybridK];
  size_t i = 0;
  for (auto _ : st) {
    const size_t q = i++ % kQueries;
    benchmark::DoNotOptimize(hybrid_search(s, h.query_vectors.data() + q * kDim,
                                           h.query_texts[q].c_str(), kHybridK, results));
  }
  hybrid_destroy(s);
}
BENCHMARK(BM_Hybrid)
    ->ArgName("fusion")
    ->Arg(QZ_FUSION_LINEAR)
    ->Arg(QZ_FUSION_RRF)
    ->Unit(benchmark::kMicrosecond);

void BM_VectorSideAlone(benchmark::State& st) {
  const HybridSetup& h = hybrid_setup();
  std::vector<QZ_SearchResult> results(kFetch);
  size_t i = 0;
  for (auto _ : st) {
    const size_t q = i++ % kQueries;
    const int n = db_search(h.db, h.query_vectors.data() + q * kDim, kFetch, results.data(),
                            QZ_DISTANCE_EUCLIDEAN);
    if (n > 0) qz_search_results_free(results.data(), results.size());
  }
}
BENCHMARK(BM_VectorSideAlone)->Unit(benchmark::kMicrosecond);

void BM_TextSideAlone(benchmark::State& st) {
  const HybridSetup& h = hybrid_setup();
  QZ_BM25Result results[kFetch];
  size_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(
        bm25_search(h.bm25, h.query_texts[i++ % kQueries].c_str(), kFetch, results));
  }
}
BENCHMARK(BM_TextSideAlone)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
