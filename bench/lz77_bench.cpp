// The LZ77 compressor side by side with LZ4 (default acceleration) and zlib at level 1, when
// the bench was built with them, then the query result cache.
//
// Shapes: the machine's English documentation (text_corpus.hpp; 33.6 MB, or QZ_BENCH_DOC_BYTES)
// compressed in one call and in 64 KiB blocks; 32 MiB of normal float32 (stored embeddings,
// incompressible to a byte-oriented LZ) in 1 MiB blocks; 8 MiB of uniform random bytes in
// 64 KiB blocks. Every round each codec compresses the whole shape once, then each decompresses
// its own output once; a rate is input bytes over the median pass time of QZ_BENCH_ROUNDS
// rounds (5). Outputs are checked against the input once, untimed.
//
// BM_CacheLookup (Google Benchmark, after the table) answers hits from a cache of 1,024
// entries of dimension 128 with 10 hits each; items_per_second is lookups per second.
//
//   lz77_bench [--codecs-only | --cache-only] [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "search/query_cache.h"
#include "side_by_side.hpp"
#include "storage/compression.h"
#include "text_corpus.hpp"

#ifdef QZ_HAVE_LZ4
#include <lz4.h>
#endif

namespace {

// Puts each library behind the same three calls so that compare() can treat them alike. bound
// gives the output capacity to reserve for an input of that many bytes; pack and unpack take
// input, length, output and capacity.
struct Codec {
  std::string name;
  std::function<size_t(size_t)> bound;
  // Both answer the bytes written, 0 on failure.
  std::function<size_t(const uint8_t*, size_t, uint8_t*, size_t)> pack, unpack;
};

struct Shape {
  std::string name;
  std::vector<uint8_t> data;
  size_t block;  // bytes per call
};

// One shape's figures for one codec: bytes before and after compression, and one pass time in
// seconds per round for each direction.
struct Row {
  double in = 0, out = 0;
  std::vector<double> pack_s, unpack_s;
};

std::vector<Codec> codecs() {
  std::vector<Codec> out;
  for (int level : {1, 9}) {
    QZ_CompressionConfig cfg;
    compression_config_init(&cfg);
    cfg.level = level;
    // The three lambdas copy this pointer, so they share one compressor, and copies of the Codec
    // stay usable because nothing destroys it.
    QZ_Compressor* comp = compression_create(&cfg);  // lives as long as the process
    out.push_back({"quazimbrel level " + std::to_string(level),
                   [comp](size_t n) { return static_cast<size_t>(compress_bound(comp, n)); },
                   [comp](const uint8_t* in, size_t n, uint8_t* o, size_t cap) {
                     return static_cast<size_t>(compress(comp, in, n, o, cap));
                   },
                   [comp](const uint8_t* in, size_t n, uint8_t* o, size_t cap) {
                     return static_cast<size_t>(decompress(comp, in, n, o, cap));
                   }});
  }
#ifdef QZ_HAVE_LZ4
  // compare() finds its baseline by the "LZ4" at the start of this name, so a rename would drop
  // the last two columns. The LZ4 interface counts in int, which limits how large a block may be.
  out.push_back(
      {"LZ4 default",
       [](size_t n) { return static_cast<size_t>(LZ4_compressBound(static_cast<int>(n))); },
       [](const uint8_t* in, size_t n, uint8_t* o, size_t cap) {
         const int r =
             LZ4_compress_default(reinterpret_cast<const char*>(in), reinterpret_cast<char*>(o),
                                  static_cast<int>(n), static_cast<int>(cap));
         return r > 0 ? static_cast<size_t>(r) : 0;
       },
       [](const uint8_t* in, size_t n, uint8_t* o, size_t cap) {
         // LZ4 reports malformed input as a negative number; it becomes 0 here, because a plain
         // cast to size_t would make it an enormous length.
         const int r =
             LZ4_decompress_safe(reinterpret_cast<const char*>(in), reinterpret_cast<char*>(o),
                                 static_cast<int>(n), static_cast<int>(cap));
         return r > 0 ? static_cast<size_t>(r) : 0;
       }});
#endif
#ifdef QZ_HAVE_ZLIB
  out.push_back(
      {"zlib level 1", qz_bench::zlib1_bound, qz_bench::zlib1_pack, qz_bench::zlib1_unpack});
#endif
  return out;
}

std::vector<Shape> shapes() {
  std::vector<Shape> out;
  size_t doc_bytes = 33600000;
  if (const char* e = std::getenv("QZ_BENCH_DOC_BYTES")) doc_bytes = std::strtoull(e, nullptr, 10);
  const std::string docs = qz_bench::doc_bytes(doc_bytes);
  if (!docs.empty()) {
    std::vector<uint8_t> d(docs.begin(), docs.end());
    char name[64];
    // Shows the size actually obtained, which need not be the size asked for.
    std::snprintf(name, sizeof name, "docs %.1f MB, one call", static_cast<double>(d.size()) / 1e6);
    // A block as long as the data gives a single call. The vector is copied into the shape, so the
    // next line can use it again.
    out.push_back({name, d, d.size()});
    out.push_back({"docs, 64 KiB blocks", d, 65536});
  } else {
    std::fprintf(stderr, "no documentation found: the text shapes are skipped\n");
  }
  std::mt19937_64 rng(42);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<uint8_t> floats(32u << 20);
  // Steps one float at a time: 33,554,432 bytes hold 8,388,608 floats with nothing left over.
  // memcpy stores the bit pattern without treating the byte buffer as a float array.
  for (size_t i = 0; i < floats.size(); i += 4) {
    const float f = nd(rng);
    std::memcpy(&floats[i], &f, 4);
  }
  out.push_back({"normal floats, 1 MiB blocks", floats, 1u << 20});
  std::vector<uint8_t> noise(8u << 20);
  // Keeps the top 8 bits of each 64-bit draw, so every byte costs one draw.
  for (auto& b : noise) b = static_cast<uint8_t>(rng() >> 56);
  out.push_back({"random bytes, 64 KiB blocks", noise, 65536});
  return out;
}

// Runs one shape at a time. Within a round the codecs take turns, so a slow spell of the machine
// is spread over them instead of falling on one, and the median then discards outlying rounds.
void compare() {
  const std::vector<Codec> cs = codecs();
  const int rounds = qz_bench::rounds(5);
  std::printf("%-30s %-20s %8s %10s %10s %9s %9s\n", "shape", "codec", "ratio", "pack MB/s",
              "unpack MB/s", "pack/LZ4", "unpack/LZ4");
  for (const Shape& s : shapes()) {
    // Rounds up so that a short last block counts: 33,600,000 bytes in 65,536-byte blocks make
    // 513, the last holding 45,568.
    const size_t blocks = (s.data.size() + s.block - 1) / s.block;
    std::vector<Row> rows(cs.size());
    std::vector<std::vector<std::vector<uint8_t>>> packed(cs.size());
    std::vector<std::vector<size_t>> sizes(cs.size(), std::vector<size_t>(blocks));
    // Output buffers are allocated at their worst-case size before any timing, so the passes
    // measure no allocation. The min covers the short last block.
    for (size_t c = 0; c < cs.size(); ++c) {
      packed[c].resize(blocks);
      for (size_t b = 0; b < blocks; ++b)
        packed[c][b].resize(cs[c].bound(std::min(s.block, s.data.size() - b * s.block)));
    }
    std::vector<uint8_t> back(s.data.size());
    for (int r = 0; r < rounds; ++r) {
      for (size_t c = 0; c < cs.size(); ++c) {
        rows[c].pack_s.push_back(qz_bench::timed([&] {
          for (size_t b = 0; b < blocks; ++b) {
            const size_t at = b * s.block, n = std::min(s.block, s.data.size() - at);
            // The compressed length is kept because unpacking needs it, and the ratio is later
            // computed from the lengths of the last round.
            sizes[c][b] =
                cs[c].pack(s.data.data() + at, n, packed[c][b].data(), packed[c][b].size());
          }
        }));
      }
      for (size_t c = 0; c < cs.size(); ++c) {
        rows[c].unpack_s.push_back(qz_bench::timed([&] {
          for (size_t b = 0; b < blocks; ++b) {
            const size_t at = b * s.block, n = std::min(s.block, s.data.size() - at);
            // The result is not looked at here; the comparison after the pass shows whether the
            // bytes came back. The capacity is exactly the block's original length.
            cs[c].unpack(packed[c][b].data(), sizes[c][b], back.data() + at, n);
          }
        }));
        if (r == 0 && back != s.data)
          std::fprintf(stderr, "%s: round trip failed\n", cs[c].name.c_str());
        // All codecs decode to the same bytes, so without this clearing a codec that wrote nothing
        // would pass the check on its predecessor's output.
        std::fill(back.begin(), back.end(), 0);
      }
    }
    double lz4_pack = 0, lz4_unpack = 0;
    for (size_t c = 0; c < cs.size(); ++c) {
      size_t total = 0;
      for (size_t z : sizes[c]) total += z;
      rows[c].in = static_cast<double>(s.data.size());
      rows[c].out = static_cast<double>(total);
      // With a start position of 0, rfind can match only at the beginning, which makes this a
      // prefix test.
      if (cs[c].name.rfind("LZ4", 0) == 0) {
        lz4_pack = rows[c].in / qz_bench::median(rows[c].pack_s);
        lz4_unpack = rows[c].in / qz_bench::median(rows[c].unpack_s);
      }
    }
    // A separate loop, because LZ4 comes after this library's rows in the list and its rates must
    // be known before the first row is printed.
    for (size_t c = 0; c < cs.size(); ++c) {
      const double pack = rows[c].in / qz_bench::median(rows[c].pack_s);
      const double unpack = rows[c].in / qz_bench::median(rows[c].unpack_s);
      // The ratio is output over input, so smaller is better: 0.5 means half the size. A
      // 33,554,432-byte pass with a median of 0.1 s prints as 336 MB/s.
      std::printf("%-30s %-20s %8.3f %10.0f %10.0f", s.name.c_str(), cs[c].name.c_str(),
                  rows[c].out / rows[c].in, pack / 1e6, unpack / 1e6);
      // Above 1 means faster than LZ4. The rates stay 0 when LZ4 is not built in, and the columns
      // are then left blank.
      if (lz4_pack > 0) std::printf(" %9.2f %9.2f", pack / lz4_pack, unpack / lz4_unpack);
      std::printf("\n");
    }
  }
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
      // Gives each entry its own ids: entry 3 holds 30 to 39, at distances 0 to 9.
      idx[h] = i * kK + h;
      dist[h] = static_cast<float>(h);
    }
    // The dimension, k and the 0 after it must match those passed to the lookup below, or the
    // lookups would ask for something that was not stored.
    cache_store(cache, queries[i].data(), kDim, kK, 0, idx, dist, kK);
  }
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    QZ_CachedResult r{};
    hits += static_cast<size_t>(cache_lookup(cache, queries[i].data(), kDim, kK, 0, &r) == 1);
    // Releasing the result is inside the loop, so the reported rate covers a lookup together with
    // its cleanup.
    cache_free_result(&r);
    i = (i + 1) % kEntries;
  }
  // A miss takes a different path from a hit, so a single one turns the run into an error instead
  // of a misleading rate.
  if (hits != state.iterations()) state.SkipWithError("a lookup missed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  cache_destroy(cache);
}
BENCHMARK(BM_CacheLookup);

}  // namespace

int main(int argc, char** argv) {
  bool codecs_only = false, cache_only = false;
  // Collects the arguments for Google Benchmark, program name first, without the two flags handled
  // here, which it would not recognise.
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--codecs-only") == 0) {
      codecs_only = true;
    } else if (std::strcmp(argv[i], "--cache-only") == 0) {
      cache_only = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  // No flag runs both parts. Giving both flags runs neither: the table is skipped here and the
  // next line returns.
  if (!cache_only) compare();
  if (codecs_only) return 0;
  // Needs to be a variable because Initialize takes its address and lowers it as it removes the
  // flags it consumes.
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
