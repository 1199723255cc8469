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

namespace {

constexpr size_t kDocs = 100000;
constexpr size_t kVocabulary = 50000;
constexpr size_t kWordsPerDoc = 50;

// Words "w<rank>" in base 26 letters, so the tokenizer keeps each whole.
std::string word(size_t rank) {
  std::string w;
  do {
    w.push_back(static_cast<char>('a' + rank % 26));
    rank /= 26;
  } while (rank != 0);
  return w + "x";
}

struct Zipf {
  std::vector<double> cdf;
  explicit Zipf(size_t n) : cdf(n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) cdf[i] = (sum += 1.0 / static_cast<double>(i + 1));
    for (double& c : cdf) c /= sum;
  }
  size_t operator()(std::mt19937_64& rng) const {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return static_cast<size_t>(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
  }
};

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> docs = [] {
    std::mt19937_64 rng(42);
    Zipf zipf(kVocabulary);
    std::vector<std::string> out(kDocs);
    for (std::string& d : out) {
      const size_t n = kWordsPerDoc - 5 + rng() % 11;  // 45 to 55 words
      for (size_t i = 0; i < n; ++i) {
        if (i) d += (rng() % 8 == 0) ? ", " : " ";
        d += word(zipf(rng));
      }
    }
    return out;
  }();
  return docs;
}

std::vector<std::string> queries(size_t terms, size_t n) {
  std::mt19937_64 rng(7 + terms);
  Zipf zipf(kVocabulary);
  std::vector<std::string> out(n);
  for (std::string& q : out) {
    for (size_t i = 0; i < terms; ++i) q += (i ? " " : "") + word(zipf(rng));
  }
  return out;
}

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
  const auto qs = queries(static_cast<size_t>(st.range(0)), 1000);
  QZ_BM25Result results[10];
  size_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(bm25_search(index, qs[i++ % qs.size()].c_str(), 10, results));
  }
  st.counters["queries/s"] = benchmark::Counter(static_cast<double>(st.iterations()),
                                                benchmark::Counter::kIsRate);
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
    token_list_free(&list);
    bytes += d.size();
  }
  st.SetBytesProcessed(static_cast<int64_t>(bytes));
  tokenizer_destroy(t);
}
BENCHMARK(BM_Tokenize);

}  // namespace

BENCHMARK_MAIN();
