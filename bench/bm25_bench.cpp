// BM25 index on a seeded Zipf corpus: 100,000 documents of about 50 words over a 50,000-word
// vocabulary (exponent 1.0). Reports documents indexed per second, queries per second for 2- and
// 5-term queries at k 10 (query words drawn from the same distribution), and tokenizer MB/s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "multimodal/bm25.h"
#include "multimodal/tokenizer.h"
#include "text_corpus.hpp"

namespace {

using qz_bench::corpus;
using qz_bench::queries;

// The static initializer runs on the first call, so both BM_Search sizes query one shared index
// and its build cost stays out of their timed loops. Nothing destroys the index; it lives until
// the process ends.
QZ_BM25Index* built_index() {
  static QZ_BM25Index* index = [] {
    QZ_BM25Index* i = bm25_create(nullptr);
    const auto& docs = corpus();
    for (size_t id = 0; id < docs.size(); ++id) bm25_add_document(i, id, docs[id].c_str());
    return i;
  }();
  return index;
}

void BM_IndexCorpus(benchmark::State& st) {
  const auto& docs = corpus();
  for (auto _ : st) {
    QZ_BM25Index* index = bm25_create(nullptr);
    for (size_t id = 0; id < docs.size(); ++id) bm25_add_document(index, id, docs[id].c_str());
    // Teardown is kept off the clock, while bm25_create stays in the measured time along with the
    // inserts.
    st.PauseTiming();
    bm25_destroy(index);
    st.ResumeTiming();
  }
  st.counters["docs/s"] = benchmark::Counter(static_cast<double>(docs.size() * st.iterations()),
                                             benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IndexCorpus)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Search(benchmark::State& st) {
  QZ_BM25Index* index = built_index();
  // The queries are generated before timing starts and reused in a cycle: with 1,000 of them,
  // search 1,001 repeats the first.
  const auto qs = queries(static_cast<size_t>(st.range(0)), 1000);
  // The array length must stay at least the k of 10 passed to bm25_search below.
  QZ_BM25Result results[10];
  size_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(bm25_search(index, qs[i++ % qs.size()].c_str(), 10, results));
  }
  st.counters["queries/s"] =
      benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Search)->Arg(2)->Arg(5)->Unit(benchmark::kMicrosecond);

void BM_Tokenize(benchmark::State& st) {
  const auto& docs = corpus();
  QZ_Tokenizer* t = tokenizer_create(nullptr);
  size_t bytes = 0, i = 0;
  for (auto _ : st) {
    const std::string& d = docs[i++ % docs.size()];
    QZ_TokenList list{};
    tokenizer_tokenize(t, d.c_str(), d.size(), &list);
    // The list is freed on each pass, inside the timed loop, so the reported throughput includes
    // releasing the tokens.
    token_list_free(&list);
    // Document lengths differ, so the bytes are summed as they are processed instead of being
    // multiplied out from the iteration count.
    bytes += d.size();
  }
  st.SetBytesProcessed(static_cast<int64_t>(bytes));
  tokenizer_destroy(t);
}
BENCHMARK(BM_Tokenize);

}  // namespace

BENCHMARK_MAIN();
