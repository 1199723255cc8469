// Full-text index on a seeded Zipf corpus: 100,000 documents of about 50 words over a
// 50,000-word vocabulary (exponent 1.0), English with stemming. Reports documents indexed per
// second; queries per second for 2- and 4-term queries at limits 10 and 100, exhaustive against
// block-max WAND (query words drawn from the same distribution), with the postings each query
// scored; phrase queries per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "multimodal/fulltext.h"
#include "multimodal/fulltext/fulltext_stats.hpp"
#include "text_corpus.hpp"

namespace {

using qz_bench::corpus;
using qz_bench::queries;

QZ_FTIndex* built_index(int wand) {
  static QZ_FTIndex* built[2] = {nullptr, nullptr};
  if (!built[wand]) {
    QZ_FTConfig c;
    ft_config_init(&c);
    c.use_blockmax_wand = wand;
    QZ_FTIndex* i = ft_create(&c);
    const auto& docs = corpus();
    for (size_t id = 0; id < docs.size(); ++id) ft_add_document(i, id, docs[id].c_str());
    built[wand] = i;
  }
  return built[wand];
}

void BM_IndexCorpus(benchmark::State& st) {
  const auto& docs = corpus();
  for (auto _ : st) {
    QZ_FTIndex* index = ft_create(nullptr);
    for (size_t id = 0; id < docs.size(); ++id) ft_add_document(index, id, docs[id].c_str());
    st.PauseTiming();
    ft_destroy(index);
    st.ResumeTiming();
  }
  st.counters["docs/s"] = benchmark::Counter(static_cast<double>(docs.size() * st.iterations()),
                                             benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IndexCorpus)->Unit(benchmark::kMillisecond)->Iterations(2);

// Postings scored per query over one untimed pass of the whole query set, so that both paths
// are compared on the same queries however many iterations each gets timed.
double postings_per_query(QZ_FTIndex* index, const std::vector<std::string>& qs, size_t limit) {
  std::vector<QZ_FTResult> results(limit);
  auto& scored = qz::fulltext::postings_scored();
  const uint64_t before = scored.load(std::memory_order_relaxed);
  for (const std::string& q : qs) ft_search(index, q.c_str(), limit, results.data());
  return static_cast<double>(scored.load(std::memory_order_relaxed) - before) /
         static_cast<double>(qs.size());
}

// Arguments: WAND (0 or 1), query terms, limit.
void BM_Search(benchmark::State& st) {
  const int wand = static_cast<int>(st.range(0));
  QZ_FTIndex* index = built_index(wand);
  const auto qs = queries(static_cast<size_t>(st.range(1)), 1000);
  const size_t limit = static_cast<size_t>(st.range(2));
  static std::map<std::tuple<int, int64_t, size_t>, double> postings;
  const auto key = std::make_tuple(wand, st.range(1), limit);
  if (!postings.count(key)) postings[key] = postings_per_query(index, qs, limit);
  std::vector<QZ_FTResult> results(limit);
  size_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(ft_search(index, qs[i++ % qs.size()].c_str(), limit, results.data()));
  }
  st.counters["queries/s"] = benchmark::Counter(static_cast<double>(st.iterations()),
                                                benchmark::Counter::kIsRate);
  st.counters["postings/query"] = postings[key];
}
BENCHMARK(BM_Search)
    ->ArgNames({"wand", "terms", "limit"})
    ->ArgsProduct({{0, 1}, {2, 4}, {10, 100}})
    ->Unit(benchmark::kMicrosecond);

// Two consecutive words taken from the documents themselves, so most phrases match.
void BM_Phrase(benchmark::State& st) {
  QZ_FTIndex* index = built_index(1);
  const auto& docs = corpus();
  std::vector<std::string> phrases;
  for (size_t d = 0; d < 1000; ++d) {
    const std::string& t = docs[d * 97 % docs.size()];
    const size_t a = t.find(' ');
    const size_t b = t.find(' ', a + 1);
    phrases.push_back(t.substr(0, b));
  }
  QZ_FTResult results[10];
  size_t i = 0;
  for (auto _ : st) {
    const int n = ft_search_phrase(index, phrases[i++ % phrases.size()].c_str(), 10, results);
    if (n > 0) ft_free_results(results, static_cast<size_t>(n));
  }
  st.counters["queries/s"] = benchmark::Counter(static_cast<double>(st.iterations()),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Phrase)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
