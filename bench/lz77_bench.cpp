// The LZ77 compressor and the query result cache, one thread.
//
// BM_Compress and BM_Decompress run over 1 MiB inputs at levels 1 and 9: "text" is Zipf-drawn
// words from a 50,000-word vocabulary, "floats" 2,048 vectors of 128 normal floats (as stored
// embeddings are), "random" uniform bytes. bytes_per_second counts input bytes for compression
// and output bytes for decompression; the "ratio" counter is compressed size / input size.
// BM_CacheLookup answers hits from a cache holding 1,024 entries of dimension 128 with 10 hits
// each, cycling over all keys; items_per_second is lookups per second.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "search/query_cache.h"
#include "storage/compression.h"
#include "text_corpus.hpp"

namespace {

constexpr size_t kInputBytes = size_t{1} << 20;

std::vector<uint8_t> make_input(int kind) {
  std::mt19937_64 rng(42);
  std::vector<uint8_t> out;
  out.reserve(kInputBytes + 64);
  if (kind == 0) {
    const qz_bench::Zipf zipf(qz_bench::kVocabulary);
    while (out.size() < kInputBytes) {
      const std::string w = qz_bench::word(zipf(rng));
      out.insert(out.end(), w.begin(), w.end());
      out.push_back(rng() % 12 == 0 ? '\n' : ' ');
    }
  } else if (kind == 1) {
    std::normal_distribution<float> nd(0.0f, 1.0f);
    while (out.size() < kInputBytes) {
      const float f = nd(rng);
      const auto* p = reinterpret_cast<const uint8_t*>(&f);
      out.insert(out.end(), p, p + sizeof f);
    }
  } else {
    while (out.size() < kInputBytes) out.push_back(static_cast<uint8_t>(rng()));
  }
  out.resize(kInputBytes);
  return out;
}

const std::vector<uint8_t>& input(int kind) {
  static const std::vector<uint8_t> inputs[3] = {make_input(0), make_input(1), make_input(2)};
  return inputs[kind];
}

QZ_Compressor* make_compressor(int level) {
  QZ_CompressionConfig cfg;
  compression_config_init(&cfg);
  cfg.level = level;
  return compression_create(&cfg);
}

const char* kKinds[] = {"text", "floats", "random"};

void BM_Compress(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const int level = static_cast<int>(state.range(1));
  const std::vector<uint8_t>& in = input(kind);
  QZ_Compressor* comp = make_compressor(level);
  std::vector<uint8_t> out(compress_bound(comp, in.size()));
  uint64_t n = 0;
  for (auto _ : state) {
    n = compress(comp, in.data(), in.size(), out.data(), out.size());
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.counters["ratio"] = static_cast<double>(n) / static_cast<double>(in.size());
  state.SetLabel(std::string(kKinds[kind]) + " level " + std::to_string(level));
  compression_destroy(comp);
}

void BM_Decompress(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const int level = static_cast<int>(state.range(1));
  const std::vector<uint8_t>& in = input(kind);
  QZ_Compressor* comp = make_compressor(level);
  std::vector<uint8_t> packed(compress_bound(comp, in.size()));
  packed.resize(compress(comp, in.data(), in.size(), packed.data(), packed.size()));
  std::vector<uint8_t> out(in.size());
  for (auto _ : state) {
    const uint64_t n = decompress(comp, packed.data(), packed.size(), out.data(), out.size());
    if (n != in.size()) state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.counters["ratio"] = static_cast<double>(packed.size()) / static_cast<double>(in.size());
  state.SetLabel(std::string(kKinds[kind]) + " level " + std::to_string(level));
  compression_destroy(comp);
}

void BM_CacheLookup(benchmark::State& state) {
  constexpr size_t kEntries = 1024, kDim = 128, kK = 10;
  QZ_CacheConfig cfg;
  cache_config_init(&cfg);
  cfg.ttl_seconds = 0;
  QZ_Cache* cache = cache_create(&cfg);
  std::mt19937 rng(5);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<std::vector<float>> queries(kEntries, std::vector<float>(kDim));
  uint64_t idx[kK];
  float dist[kK];
  for (size_t i = 0; i < kEntries; ++i) {
    for (auto& x : queries[i]) x = nd(rng);
    for (size_t h = 0; h < kK; ++h) {
      idx[h] = i * kK + h;
      dist[h] = static_cast<float>(h);
    }
    cache_store(cache, queries[i].data(), kDim, kK, 0, idx, dist, kK);
  }
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    QZ_CachedResult r{};
    hits += static_cast<size_t>(cache_lookup(cache, queries[i].data(), kDim, kK, 0, &r) == 1);
    cache_free_result(&r);
    i = (i + 1) % kEntries;
  }
  if (hits != state.iterations()) state.SkipWithError("a lookup missed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  cache_destroy(cache);
}

void codec_args(benchmark::internal::Benchmark* b) {
  for (int kind = 0; kind < 3; ++kind)
    for (int level : {1, 9}) b->Args({kind, level});
}

BENCHMARK(BM_Compress)->Apply(codec_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decompress)->Apply(codec_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CacheLookup);

}  // namespace

BENCHMARK_MAIN();
