// Multi-vector retrieval on one thread: late-interaction queries/s over 10,000 documents of 64
// tokens x 128 floats for 32 query tokens, with the mean-embedding first stage (pool 1000) and
// without it (pool as large as the corpus, so every document is scored), plus the two-stage
// recall@10 against the exhaustive MaxSim ranking; multi-vector search documents/s over 10,000
// documents of 8 chunks x 128 floats; MUVERA encodings/s for 64 tokens x 128 floats.
//
// The corpus is clustered (each document's tokens scatter around one of 100 topic centres, each
// query's around the topic of a document) so that mean embeddings carry signal, as with real
// token embeddings; on pure noise no first stage could find the exhaustive top 10.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "multimodal/late_interaction.h"
#include "multimodal/multivec.h"
#include "multimodal/muvera.h"

namespace {

constexpr size_t kDim = 128, kDocs = 10000, kDocTokens = 64, kQueryTokens = 32;
constexpr size_t kTopics = 100, kQueries = 16, kK = 10, kPool = 1000;

// Tokens of `count` bags of `tokens` each, bag b around topic `topic_of(b)`.
template <typename TopicOf>
std::vector<float> clustered(const std::vector<float>& centres, size_t count, size_t tokens,
                             TopicOf topic_of, std::mt19937& rng) {
  std::normal_distribution<float> g;
  std::vector<float> out(count * tokens * kDim);
  for (size_t b = 0; b < count; ++b) {
    const float* c = centres.data() + topic_of(b) * kDim;
    float* bag = out.data() + b * tokens * kDim;
    for (size_t t = 0; t < tokens; ++t)
      for (size_t d = 0; d < kDim; ++d) bag[t * kDim + d] = c[d] + g(rng);
  }
  return out;
}

struct LateFixture {
  QZ_LateInteractionIndex* two_stage = nullptr;
  QZ_LateInteractionIndex* exhaustive = nullptr;
  std::vector<float> queries;
  double recall_at_10 = 0;

  LateFixture() {
    std::mt19937 rng(7);
    std::normal_distribution<float> g;
    std::vector<float> centres(kTopics * kDim);
    for (float& x : centres) x = g(rng);
    {
      const std::vector<float> docs = clustered(
          centres, kDocs, kDocTokens, [](size_t b) { return b % kTopics; }, rng);
      QZ_LateInteractionConfig cfg;
      late_interaction_config_init(&cfg);
      cfg.token_dimension = kDim;
      cfg.candidate_pool = kPool;
      two_stage = late_interaction_create(&cfg);
      // The first stage runs only when live documents outnumber the pool.
      cfg.candidate_pool = kDocs;
      exhaustive = late_interaction_create(&cfg);
      for (size_t i = 0; i < kDocs; ++i) {
        const float* doc = docs.data() + i * kDocTokens * kDim;
        late_interaction_add_doc(two_stage, doc, kDocTokens);
        late_interaction_add_doc(exhaustive, doc, kDocTokens);
      }
    }
    std::uniform_int_distribution<size_t> topic(0, kTopics - 1);
    std::vector<size_t> query_topics(kQueries);
    for (size_t& t : query_topics) t = topic(rng);
    queries = clustered(
        centres, kQueries, kQueryTokens, [&](size_t b) { return query_topics[b]; }, rng);

    std::vector<QZ_LateInteractionResult> a(kK), b(kK);
    size_t found = 0, wanted = 0;
    for (size_t q = 0; q < kQueries; ++q) {
      const float* qt = query(q);
      const int na = late_interaction_search(two_stage, qt, kQueryTokens, kK, a.data());
      const int nb = late_interaction_search(exhaustive, qt, kQueryTokens, kK, b.data());
      for (int j = 0; j < nb; ++j) {
        ++wanted;
        found += std::any_of(
            a.begin(), a.begin() + std::max(na, 0),
            [&](const QZ_LateInteractionResult& r) { return r.doc_index == b[j].doc_index; });
      }
    }
    recall_at_10 = wanted ? static_cast<double>(found) / static_cast<double>(wanted) : 0;
  }
  ~LateFixture() {
    late_interaction_destroy(two_stage);
    late_interaction_destroy(exhaustive);
  }
  const float* query(size_t q) const { return queries.data() + q * kQueryTokens * kDim; }
};

LateFixture& late_fixture() {
  static LateFixture f;
  return f;
}

void run_late(benchmark::State& state, QZ_LateInteractionIndex* index) {
  const LateFixture& f = late_fixture();
  std::vector<QZ_LateInteractionResult> hits(kK);
  size_t qi = 0;
  for (auto _ : state) {
    int n = late_interaction_search(index, f.query(qi++ % kQueries), kQueryTokens, kK, hits.data());
    benchmark::DoNotOptimize(n);
  }
  state.counters["queries/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_LateInteractionTwoStage(benchmark::State& state) {
  LateFixture& f = late_fixture();
  run_late(state, f.two_stage);
  state.counters["recall@10"] = f.recall_at_10;
}
BENCHMARK(BM_LateInteractionTwoStage)->Unit(benchmark::kMillisecond);

void BM_LateInteractionExhaustive(benchmark::State& state) {
  run_late(state, late_fixture().exhaustive);
}
BENCHMARK(BM_LateInteractionExhaustive)->Unit(benchmark::kMillisecond);

constexpr size_t kMvDocs = 10000, kMvChunks = 8;

struct MultiVecFixture {
  void* index = multivec_create(kDim, nullptr);
  std::vector<float> queries;
  MultiVecFixture() {
    std::mt19937 rng(11);
    std::normal_distribution<float> g;
    std::vector<float> chunks(kMvChunks * kDim);
    for (uint64_t id = 0; id < kMvDocs; ++id) {
      for (float& x : chunks) x = g(rng);
      multivec_add_document(index, id, chunks.data(), kMvChunks, kDim);
    }
    queries.resize(kQueries * kDim);
    for (float& x : queries) x = g(rng);
  }
  ~MultiVecFixture() { multivec_destroy(index); }
};

void BM_MultiVecSearch(benchmark::State& state) {
  static MultiVecFixture f;
  std::vector<QZ_DocSearchResult> hits(kK);
  const auto metric = static_cast<QZ_DistanceType>(state.range(0));
  size_t qi = 0;
  for (auto _ : state) {
    int n = multivec_search(f.index, f.queries.data() + (qi++ % kQueries) * kDim, kK, hits.data(),
                            metric);
    benchmark::DoNotOptimize(n);
  }
  state.counters["docs/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kMvDocs),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MultiVecSearch)
    ->Arg(QZ_DISTANCE_EUCLIDEAN)
    ->Arg(QZ_DISTANCE_COSINE)
    ->ArgName("metric")
    ->Unit(benchmark::kMillisecond);

void BM_MuveraEncode(benchmark::State& state) {
  QZ_MuveraConfig cfg;
  muvera_config_init(&cfg);
  cfg.token_dimension = kDim;
  QZ_MuveraEncoder* enc = muvera_create(&cfg);
  std::mt19937 rng(13);
  std::normal_distribution<float> g;
  std::vector<float> tokens(kDocTokens * kDim);
  for (float& x : tokens) x = g(rng);
  std::vector<float> out(muvera_output_dimension(enc));
  for (auto _ : state) {
    int rc = muvera_encode(enc, tokens.data(), kDocTokens, out.data());
    benchmark::DoNotOptimize(rc);
    benchmark::ClobberMemory();
  }
  state.counters["encodings/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["output_dim"] = static_cast<double>(out.size());
  muvera_destroy(enc);
}
BENCHMARK(BM_MuveraEncode)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
