// The LZ77 compressor: exact bytes for hand-built inputs, round trips within the bound, the walk's
// rules seen through a parse of the output (no match starts in the last five bytes, offsets and
// lengths in range), failures, statistics, and a decoder that survives hostile input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quazimbrel.h"

namespace compression_test {

namespace {

using Bytes = std::vector<uint8_t>;

struct CompressorDeleter {
  void operator()(QZ_Compressor* c) const { compression_destroy(c); }
};
using Compressor = std::unique_ptr<QZ_Compressor, CompressorDeleter>;

Compressor make(uint64_t min_size = 64, int level = 1, QZ_CompressionType type = QZ_COMPRESS_LZ4) {
  QZ_CompressionConfig cfg;
  compression_config_init(&cfg);
  cfg.min_size = min_size;
  cfg.level = level;
  cfg.type = type;
  return Compressor(compression_create(&cfg));
}

Bytes text(size_t n) {
  static const char* words[] = {"vector ",    "index ", "search ", "the ",      "of ", "nearest ",
                                "neighbour ", "graph ", "query ",  "distance ", "\n"};
  std::mt19937 rng(7);
  std::string s;
  while (s.size() < n) s += words[rng() % 11];
  s.resize(n);
  return Bytes(s.begin(), s.end());
}

Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Coordinates on a grid of quarters, so whole floats repeat as they do in quantized embeddings.
Bytes float_vectors(size_t count, size_t dim) {
  std::mt19937 rng(3);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> v(count * dim);
  for (auto& x : v) x = std::round(nd(rng) * 4.0f) / 4.0f;
  Bytes b(v.size() * sizeof(float));
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes repeat(const std::string& s, size_t times) {
  Bytes out;
  for (size_t i = 0; i < times; ++i) out.insert(out.end(), s.begin(), s.end());
  return out;
}

Bytes compress_all(QZ_Compressor* c, const Bytes& in) {
  Bytes out(compress_bound(c, in.size()));
  const uint64_t n = compress(c, in.data(), in.size(), out.data(), out.size());
  out.resize(n);
  return out;
}

// Decompresses from an exactly sized copy, so the address sanitizer sees any read past the input
// or write past the capacity.
uint64_t decompress_exact(QZ_Compressor* c, const Bytes& in, size_t capacity, Bytes* out) {
  std::unique_ptr<uint8_t[]> src(new uint8_t[in.size() ? in.size() : 1]);
  if (!in.empty()) std::memcpy(src.get(), in.data(), in.size());
  std::unique_ptr<uint8_t[]> dst(new uint8_t[capacity ? capacity : 1]);
  const uint64_t n = decompress(c, src.get(), in.size(), dst.get(), capacity);
  if (out && n <= capacity) out->assign(dst.get(), dst.get() + n);
  return n;
}

// One sequence of the compressed form, read independently of the library's decoder.
struct Sequence {
  size_t literal_start;  // output position of the literals
  size_t literals;
  size_t offset;  // 0: no match
  size_t match;   // bytes the match copies
};

size_t read_run(const Bytes& b, size_t& i) {
  size_t v = 0;
  while (b.at(i) == 255) v += b.at(i++);
  return v + b.at(i++);
}

// Well-formed compressed output only: the sequences up to the end marker.
std::vector<Sequence> parse(const Bytes& b) {
  std::vector<Sequence> seqs;
  EXPECT_EQ(b.at(0), 1);
  size_t i = 1, out = 0;
  for (;;) {
    Sequence s{out, read_run(b, i), 0, 0};
    i += s.literals;
    out += s.literals;
    s.offset = b.at(i) | b.at(i + 1) << 8;
    i += 2;
    if (s.offset == 0 && s.literals == 0) break;
    if (s.offset != 0) s.match = read_run(b, i) + 4;
    out += s.match;
    seqs.push_back(s);
  }
  EXPECT_EQ(i, b.size()) << "bytes after the end marker";
  return seqs;
}

TEST(Compression, WritesTheExactBytesOfSmallInputs) {
  const Bytes abcd4 = repeat("abcd", 4);
  Bytes lit255(255);
  for (size_t i = 0; i < 255; ++i) lit255[i] = static_cast<uint8_t>(i);
  const Bytes lit255_then_repeat = concat({lit255, Bytes(lit255.begin(), lit255.begin() + 100)});
  const Bytes r63 = random_bytes(63, 1);

  struct Case {
    const char* name;
    Bytes input;
    uint64_t min_size;
    QZ_CompressionType type;
    Bytes expected;
  } cases[] = {
      {"63 bytes under the default min_size: stored", r63, 64, QZ_COMPRESS_LZ4,
       concat({{0x00}, r63})},
      {"1,000 zeros",
       Bytes(1000, 0),
       64,
       QZ_COMPRESS_LZ4,
       {0x01,                                // compressed
        0x01, 0x00, 0x01, 0x00, 0xFF, 0x0C,  // 1 literal 00, offset 1, 255 + 12 + 4 = 271 bytes
        0x00, 0x01, 0x00, 0xFF, 0x0C,        // no literals, offset 1, 271 bytes
        0x00, 0x01, 0x00, 0xFF, 0x0C,        // again
        0x00, 0x01, 0x00, 0xB6,              // offset 1, 182 + 4 = 186 bytes
        0x00, 0x00, 0x00}},                  // end marker
      {"ab repeated 300 times",
       repeat("ab", 300),
       64,
       QZ_COMPRESS_LZ4,
       {0x01, 0x02, 'a',  'b',  0x02, 0x00, 0xFF, 0x0C,  // "ab", offset 2, 271 bytes
        0x00, 0x02, 0x00, 0xFF, 0x0C,                    // offset 2, 271 bytes
        0x00, 0x02, 0x00, 0x34,                          // offset 2, 52 + 4 = 56 bytes
        0x00, 0x00, 0x00}},
      {"a run of 255 literals", lit255_then_repeat, 64, QZ_COMPRESS_LZ4,
       concat({{0x01, 0xFF, 0x00},  // literal length 255 + 0
               lit255,
               {0xFF, 0x00,  // offset 255
                0x60,        // 96 + 4 = 100 bytes
                0x00, 0x00, 0x00}})},
      {"abcd x4 at exactly min_size",
       abcd4,
       16,
       QZ_COMPRESS_LZ4,
       {0x01, 0x04, 'a', 'b', 'c', 'd', 0x04, 0x00, 0x08, 0x00, 0x00, 0x00}},
      {"abcd x4 one byte under min_size", abcd4, 17, QZ_COMPRESS_LZ4, concat({{0x00}, abcd4})},
      {"no match starts in the last five bytes",
       concat({abcd4, repeat("Qabcd", 1)}),
       0,
       QZ_COMPRESS_LZ4,
       {0x01, 0x04, 'a', 'b', 'c', 'd', 0x04, 0x00, 0x08,  // "abcd", offset 4, 12 bytes
        0x05, 'Q',  'a', 'b', 'c', 'd', 0x00, 0x00,        // last literals, offset 0
        0x00, 0x00, 0x00}},
      {"5 bytes, min_size 0: literals only, so stored",
       repeat("aaaaa", 1),
       0,
       QZ_COMPRESS_LZ4,
       {0x00, 'a', 'a', 'a', 'a', 'a'}},
      {"6 bytes, min_size 0: too short to match, stored",
       repeat("aaaaaa", 1),
       0,
       QZ_COMPRESS_LZ4,
       {0x00, 'a', 'a', 'a', 'a', 'a', 'a'}},
      {"type none stores", abcd4, 0, QZ_COMPRESS_NONE, concat({{0x00}, abcd4})},
      {"random bytes stored", random_bytes(500, 9), 64, QZ_COMPRESS_SNAPPY,
       concat({{0x00}, random_bytes(500, 9)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Compressor comp = make(c.min_size, 1, c.type);
    ASSERT_TRUE(comp);
    const Bytes out = compress_all(comp.get(), c.input);
    EXPECT_EQ(out, c.expected);
    Bytes back;
    EXPECT_EQ(decompress_exact(comp.get(), out, c.input.size(), &back), c.input.size());
    EXPECT_EQ(back, c.input);
  }
}

// FNV-1a over the bytes: a fingerprint of an output too long to spell out.
uint64_t fingerprint(const Bytes& b) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (uint8_t x : b) h = (h ^ x) * 0x100000001B3ull;
  return h;
}

// Words of 1 to 12 letters drawn with a skew from a 4,000-word list, with punctuation and
// line breaks: closer to prose than text() with its eleven words. Only raw generator output is
// used, so the bytes are the same under every standard library.
Bytes prose(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> vocab(4000);
  for (auto& w : vocab) {
    const size_t len = 1 + rng() % 12;
    for (size_t i = 0; i < len; ++i) w.push_back(static_cast<char>('a' + rng() % 26));
  }
  std::string s;
  while (s.size() < n) {
    const uint32_t r = rng();
    s += vocab[(r % 4000) * (r / 4000 % 4000) / 4000];  // small ranks far more often
    const uint32_t sep = rng() % 20;
    s += sep == 0 ? ".\n" : sep == 1 ? ", " : " ";
  }
  s.resize(n);
  return Bytes(s.begin(), s.end());
}

// Floats on a grid of 64 steps in [-2, 2), the way quantized embeddings repeat whole values.
Bytes quantized_floats(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(count * 4);
  for (size_t i = 0; i < count; ++i) {
    const float f = static_cast<float>(static_cast<int>(rng() % 64) - 32) / 16.0f;
    std::memcpy(&b[i * 4], &f, 4);
  }
  return b;
}

// Uniform floats in [-1, 1] at six decimals: as good as incompressible.
Bytes raw_floats(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(count * 4);
  for (size_t i = 0; i < count; ++i) {
    const float f = static_cast<float>(rng() % 2000001) / 1000000.0f - 1.0f;
    std::memcpy(&b[i * 4], &f, 4);
  }
  return b;
}

// The compressed bytes are the format's promise to every reader and every stored page, so the
// exact output of a spread of inputs is recorded here: any change to the match finder's walk
// (candidates, their order, the chain's reach, where the stored form is chosen) shows up. Sizes
// sit around the 64 KiB chain window, the 271-byte match limit and the tail that is not
// searched; capacities just around the compressed size check the fallback to the stored form.
TEST(Compression, WritesTheSameBytesAsEver) {
  struct Case {
    const char* name;
    Bytes input;
    uint64_t min_size;
    size_t size[2];     // output size at levels 1 and 9
    uint64_t print[2];  // fingerprint at levels 1 and 9
  };
  const Bytes block = random_bytes(30000, 41), noise = random_bytes(60000, 51);
  Case cases[] = {
      {"prose 200 KB",
       prose(200000, 1),
       64,
       {125825, 125376},
       {0x8ff59b3f404aae97ull, 0xe8869968263871b3ull}},
      {"prose 65,535",
       prose(65535, 2),
       64,
       {43075, 42748},
       {0x3977311ee661f9f1ull, 0x9898f67d99cbf2caull}},
      {"prose 65,536",
       prose(65536, 2),
       64,
       {43075, 42748},
       {0x997c8516902c3d60ull, 0x3893a285f001af5bull}},
      {"prose 65,537",
       prose(65537, 2),
       64,
       {43075, 42748},
       {0xf9573950eba46557ull, 0xd88e4e8e46376becull}},
      {"prose 131,077",
       prose(131077, 3),
       64,
       {83378, 82968},
       {0x436a9152d99a0b27ull, 0x5017d6b74aa1905cull}},
      {"prose 1,000",
       prose(1000, 4),
       64,
       {980, 980},
       {0x0c60d08e51101caaull, 0x0c60d08e51101caaull}},
      {"prose 64 at min_size",
       prose(64, 5),
       64,
       {65, 65},
       {0xb35edad6cc3fcbebull, 0xb35edad6cc3fcbebull}},
      {"words 300 KB",
       text(300000),
       64,
       {148847, 141472},
       {0xb3e46067a8e26918ull, 0x1e7e6f6a5fd7305bull}},
      {"zeros 1,000,000",
       Bytes(1000000, 0),
       64,
       {18459, 18459},
       {0x4c4f247449d02581ull, 0x4c4f247449d02581ull}},
      {"zeros 65,536 + 271",
       Bytes(65536 + 271, 0),
       64,
       {1219, 1219},
       {0xda9b61c84bed6728ull, 0xda9b61c84bed6728ull}},
      {"zeros 276 (271 + 5)",
       Bytes(276, 0),
       0,
       {17, 17},
       {0x8cbd6d11fc56459bull, 0x8cbd6d11fc56459bull}},
      {"abc repeated",
       repeat("abcabcabd", 20000),
       64,
       {3746, 3746},
       {0xba9ad6176a050392ull, 0xba9ad6176a050392ull}},
      {"period 65,535",
       concat({block, random_bytes(35535, 42), block, random_bytes(35535, 43)}),
       64,
       {102339, 102257},
       {0x2a1fb37db2eeded1ull, 0xf92f32ba7ceb3735ull}},
      {"period 65,536",
       concat({block, random_bytes(35536, 44), block, random_bytes(35536, 45)}),
       64,
       {131073, 131073},
       {0xb111b9876dcea17eull, 0xb111b9876dcea17eull}},
      {"random 100,000: stored",
       random_bytes(100000, 46),
       64,
       {100001, 100001},
       {0xbdba1e30e1e072a3ull, 0xbdba1e30e1e072a3ull}},
      {"random 70,000 then prose",
       concat({random_bytes(70000, 47), prose(50000, 6)}),
       64,
       {106027, 106027},
       {0x89458efd4690863full, 0x89458efd4690863full}},
      {"prose then random",
       concat({prose(50000, 7), random_bytes(200000, 48)}),
       64,
       {235088, 234931},
       {0x21efcb63c88ef35cull, 0x09c957b7bdae5cd1ull}},
      {"random, one repeat at the end",
       concat({random_bytes(80000, 49), Bytes(block.begin(), block.begin() + 300)}),
       64,
       {80301, 80301},
       {0x5058b6009d8fc547ull, 0x5058b6009d8fc547ull}},
      {"random then a 241-byte repeat: one byte too long, stored",
       concat({noise, Bytes(noise.begin() + 100, noise.begin() + 341)}),
       64,
       {60242, 60242},
       {0x92c7e11864f7ef7aull, 0x92c7e11864f7ef7aull}},
      {"random then a 242-byte repeat: exactly the input size",
       concat({noise, Bytes(noise.begin() + 100, noise.begin() + 342)}),
       64,
       {60242, 60242},
       {0x598ffe1459a9ebe4ull, 0x598ffe1459a9ebe4ull}},
      {"floats",
       raw_floats(50000, 50),
       64,
       {200001, 200001},
       {0xdc6d3ad9ed4c4fb9ull, 0xdc6d3ad9ed4c4fb9ull}},
      {"quantized floats",
       quantized_floats(32000, 7),
       64,
       {115559, 104958},
       {0xc5285c4bb2cce27aull, 0x933f0d55993744ffull}},
      {"tiny 7, min_size 0",
       repeat("aaaaaaa", 1),
       0,
       {8, 8},
       {0x8e7af3a13e1509fcull, 0x8e7af3a13e1509fcull}},
      {"tiny 9, min_size 0",
       repeat("abcdabcda", 1),
       0,
       {10, 10},
       {0x76e96e59b2c10d3aull, 0x76e96e59b2c10d3aull}},
      {"tiny 12, min_size 0",
       repeat("xyzxyzxyzxyz", 1),
       0,
       {11, 11},
       {0x7c0b819bc4d139d6ull, 0x7c0b819bc4d139d6ull}},
  };
  for (int li = 0; li < 2; ++li) {
    const int level = li == 0 ? 1 : 9;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " level " + std::to_string(level));
      Compressor comp = make(c.min_size, level);
      const Bytes out = compress_all(comp.get(), c.input);
      EXPECT_EQ(out.size(), c.size[li]);
      EXPECT_EQ(fingerprint(out), c.print[li]);
      Bytes back;
      EXPECT_EQ(decompress_exact(comp.get(), out, c.input.size(), &back), c.input.size());
      EXPECT_EQ(back, c.input);
      // Capacities around the result: exactly it, and one short (stored if that fits, else 0).
      Bytes buf(c.input.size() + 1);
      if (out.size() <= buf.size()) {
        EXPECT_EQ(compress(comp.get(), c.input.data(), c.input.size(), buf.data(), out.size()),
                  out.size());
        buf.resize(out.size());
        EXPECT_EQ(buf, out);
        buf.resize(c.input.size() + 1);
        EXPECT_EQ(compress(comp.get(), c.input.data(), c.input.size(), buf.data(), out.size() - 1),
                  0u);
      }
    }
  }
}

// The walk as the format describes it, step by step and with nothing skipped: hash the four
// bytes at p, look at up to `depth` candidates from the table and then the chain (followed only
// below 64 KiB), keep the first longest match of at least 4, record p, and record the positions
// a match covers. Used to check the library's walk on many inputs beyond the recorded ones.
Bytes reference_compress(const Bytes& in, int depth, size_t capacity) {
  const size_t n = in.size();
  std::vector<uint32_t> head(16384, 0), chain(65536, 0);
  auto hash = [&](size_t p) {
    const uint32_t v =
        in[p] | in[p + 1] << 8 | in[p + 2] << 16 | static_cast<uint32_t>(in[p + 3]) << 24;
    return (v * 2654435761u) >> 18;
  };
  auto record = [&](size_t p) {
    const uint32_t h = hash(p);
    chain[p % 65536] = head[h];
    head[h] = static_cast<uint32_t>(p);
  };
  Bytes out = {1};
  auto run = [&](size_t v) {
    for (; v >= 255; v -= 255) out.push_back(255);
    out.push_back(static_cast<uint8_t>(v));
  };
  auto literals = [&](size_t a, size_t p, size_t offset) {
    run(p - a);
    out.insert(out.end(), in.begin() + a, in.begin() + p);
    out.push_back(static_cast<uint8_t>(offset));
    out.push_back(static_cast<uint8_t>(offset >> 8));
  };
  size_t p = 0, a = 0;
  while (p < n) {
    if (p + 4 <= n && n >= 6 && p < n - 5) {
      size_t best = 0, best_pos = 0;
      uint32_t c = head[hash(p)];
      for (int looked = 0; looked < depth; ++looked) {
        if (c < p && p - c <= 65535) {
          size_t len = 0;
          while (len < std::min<size_t>(n - p, 271) && in[c + len] == in[p + len]) ++len;
          if (len >= 4 && len > best) {
            best = len;
            best_pos = c;
            if (len == 271) break;
          }
        }
        if (c == 0 || c >= 65536) break;
        c = chain[c];
      }
      record(p);
      if (best >= 4) {
        literals(a, p, p - best_pos);
        run(best - 4);
        for (size_t q = p + 1; q < p + best && q + 4 <= n; ++q) record(q);
        p += best;
        a = p;
        continue;
      }
    }
    ++p;
  }
  if (a < n) literals(a, n, 0);
  out.insert(out.end(), {0, 0, 0});
  if (out.size() > std::min(capacity, n)) {
    if (n + 1 > capacity) return {};
    out = concat({{0}, in});
  }
  return out;
}

// Inputs stitched from pieces of every kind (prose, random bytes, runs, short periods, copies
// of earlier pieces from near and far), in random sizes around the window and the stored-form
// threshold, compressed at both depths with room to spare and with just too little.
TEST(Compression, WalkMatchesTheFormatsDescriptionOnMixedInputs) {
  std::mt19937 rng(2024);
  const Bytes text_source = prose(100000, 8);
  for (int round = 0; round < 160; ++round) {
    Bytes in;
    const size_t target = round % 4 == 0 ? 6 + rng() % 200 : 1000 + rng() % 150000;
    while (in.size() < target) {
      const size_t len = 1 + rng() % (round % 3 == 0 ? 300 : 40000);
      switch (rng() % 6) {
        case 0: {
          const size_t from = rng() % (text_source.size() - 1);
          const size_t take = std::min(len, text_source.size() - from);
          in.insert(in.end(), text_source.begin() + from, text_source.begin() + from + take);
          break;
        }
        case 1: {
          const Bytes r = random_bytes(len, rng());
          in.insert(in.end(), r.begin(), r.end());
          break;
        }
        case 2:
          in.insert(in.end(), len, static_cast<uint8_t>(rng()));
          break;
        case 3: {
          const size_t period = 1 + rng() % 7;
          const uint8_t base = static_cast<uint8_t>(rng());
          for (size_t i = 0; i < len; ++i) in.push_back(static_cast<uint8_t>(base + i % period));
          break;
        }
        default:
          if (in.size() > 8) {
            const size_t from = rng() % in.size();
            const size_t take = std::min(len, in.size() - from);
            const Bytes piece(in.begin() + from, in.begin() + from + take);
            in.insert(in.end(), piece.begin(), piece.end());
          }
      }
    }
    in.resize(target);
    const int level = round % 2 ? 9 : 1;
    Compressor comp = make(0, level);
    SCOPED_TRACE("round " + std::to_string(round) + " size " + std::to_string(in.size()));
    const Bytes want = reference_compress(in, level == 9 ? 16 : 4, in.size() + 1);
    const Bytes got = compress_all(comp.get(), in);
    ASSERT_EQ(got.size(), want.size());
    ASSERT_TRUE(got == want);
    if (want[0] == 1) {
      // One byte short of the compressed size: stored if that fits, else nothing.
      Bytes buf(want.size() - 1);
      const uint64_t n = compress(comp.get(), in.data(), in.size(), buf.data(), buf.size());
      EXPECT_EQ(n, reference_compress(in, level == 9 ? 16 : 4, buf.size()).size());
    }
    Bytes back;
    ASSERT_EQ(decompress_exact(comp.get(), got, in.size(), &back), in.size());
    ASSERT_TRUE(back == in);
  }
}

// At 65,536 the table names position 40 ("QQQQsh"), whose chain leads to position 1
// ("QQQQ" and a long tail), exactly 65,535 bytes back: the longer match is found only through
// the chain, with few entries of the table left in the first 64 KiB.
Bytes chain_past_the_window() {
  const Bytes tail = repeat("QQQQ, a long tail only position 1 has", 1);
  Bytes in = {'-'};
  in.insert(in.end(), tail.begin(), tail.end());
  in.resize(40, 'x');
  const Bytes shorter = repeat("QQQQsh", 1);
  in.insert(in.end(), shorter.begin(), shorter.end());
  in.resize(65536, 'x');
  in.insert(in.end(), tail.begin(), tail.end());
  in.resize(66000, 'y');
  return in;
}

// Long inputs, where the walk goes on long past the first 64 KiB: once the table names no
// position of the first 64 KiB the chain is no longer read, which must change no byte. The
// shapes reach that point early (random bytes first), late (prose only), or never (a position
// of the first 64 KiB whose four bytes recur only at the end), and a match may span it.
TEST(Compression, WalkMatchesTheFormatsDescriptionPastTheFirstWindow) {
  const Bytes text = prose(900000, 12);
  const Bytes marker = repeat("\x01\x02\x03\x04", 1);
  struct Case {
    const char* name;
    Bytes input;
  };
  const std::vector<Case> cases = {
      {"random then prose", concat({random_bytes(70000, 3), text})},
      {"prose only", text},
      {"rare bytes kept to the end",
       concat({marker, Bytes(text.begin(), text.begin() + 300000), marker, marker})},
      {"prose, random, prose again",
       concat({Bytes(text.begin(), text.begin() + 200000), random_bytes(150000, 4),
               Bytes(text.begin(), text.begin() + 200000)})},
      {"runs and periods", concat({Bytes(100000, 'x'), repeat("abcdefg", 40000),
                                   random_bytes(200000, 5), repeat("0123456789", 30000)})},
      {"a chain from the first window read just past it", chain_past_the_window()},
  };
  for (const Case& c : cases) {
    for (int level : {1, 9}) {
      SCOPED_TRACE(std::string(c.name) + " level " + std::to_string(level));
      Compressor comp = make(0, level);
      const Bytes want = reference_compress(c.input, level == 9 ? 16 : 4, c.input.size() + 1);
      const Bytes got = compress_all(comp.get(), c.input);
      ASSERT_EQ(got.size(), want.size());
      ASSERT_TRUE(got == want);
      Bytes back;
      ASSERT_EQ(decompress_exact(comp.get(), got, c.input.size(), &back), c.input.size());
      ASSERT_TRUE(back == c.input);
    }
  }
}

TEST(Compression, RoundTripsWithinTheBoundAndKeepsTheFormatRules) {
  const Bytes block = random_bytes(64, 5);
  struct Case {
    const char* name;
    Bytes input;
  } cases[] = {
      {"one byte", {0x42}},
      {"text", text(5000)},
      {"float vectors", float_vectors(100, 32)},
      {"random", random_bytes(4096, 11)},
      {"text past 64 KiB", text(200000)},
      {"zeros past 64 KiB", Bytes(70000, 0)},
      {"repeat 65,535 back", concat({block, random_bytes(65535 - 64, 6), block})},
      {"repeat 65,536 back", concat({block, random_bytes(65536 - 64, 6), block})},
      {"short repeats near the end", concat({text(100), repeat("xyzxyzxyz", 1)})},
  };
  for (int level : {1, 9}) {
    Compressor comp = make(0, level);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " level " + std::to_string(level));
      const Bytes out = compress_all(comp.get(), c.input);
      ASSERT_GT(out.size(), 0u);
      EXPECT_LE(out.size(), c.input.size() + 1);
      EXPECT_LE(out.size(), compress_bound(comp.get(), c.input.size()));
      Bytes back;
      EXPECT_EQ(decompress_exact(comp.get(), out, c.input.size(), &back), c.input.size());
      EXPECT_EQ(back, c.input);
      if (out[0] != 1) continue;
      for (const Sequence& s : parse(out)) {
        if (s.offset == 0) continue;
        const size_t match_start = s.literal_start + s.literals;
        EXPECT_LT(match_start + 5, c.input.size()) << "match in the last five bytes";
        EXPECT_LE(s.offset, 65535u);
        EXPECT_GE(s.match, 4u);
        EXPECT_LE(s.match, 271u);
      }
    }
  }
}

TEST(Compression, ReachesBackExactly65535Bytes) {
  // Zeros between two copies of a block: the block's hashes stay in the table, so the second
  // copy is found at the largest offset the format holds.
  Bytes block = random_bytes(16, 21);
  for (auto& b : block) b |= 1;  // never zero, so the zero run ends where the block starts
  const Bytes in = concat({block, Bytes(65535 - 16, 0), block});
  Compressor comp = make();
  const Bytes out = compress_all(comp.get(), in);
  bool found = false;
  for (const Sequence& s : parse(out)) found |= s.offset == 65535 && s.match == 16;
  EXPECT_TRUE(found);
  Bytes back;
  EXPECT_EQ(decompress_exact(comp.get(), out, in.size(), &back), in.size());
  EXPECT_EQ(back, in);

  // One byte further and the block is out of reach.
  const Bytes far = concat({block, Bytes(65536 - 16, 0), block});
  for (const Sequence& s : parse(compress_all(comp.get(), far))) EXPECT_LE(s.offset, 65535u);
}

TEST(Compression, LevelsChooseTheSearchDepthAndAreClamped) {
  const Bytes in = text(20000);
  auto at = [&](int level) { return compress_all(make(64, level).get(), in); };
  const Bytes shallow = at(1), deep = at(9);
  for (int level : {-5, 0, 2, 3}) EXPECT_EQ(at(level), shallow) << level;
  for (int level : {4, 8, 10, 1000}) EXPECT_EQ(at(level), deep) << level;
  EXPECT_NE(shallow, deep);
  EXPECT_LT(deep.size(), shallow.size());
}

TEST(Compression, OutputDependsOnlyOnTheInput) {
  // The chain table is not cleared between calls, yet the bytes written depend only on the input.
  const Bytes in = text(100000);
  Compressor fresh = make(), used = make();
  compress_all(used.get(), random_bytes(80000, 4));
  compress_all(used.get(), text(150000));
  EXPECT_EQ(compress_all(used.get(), in), compress_all(fresh.get(), in));
}

TEST(Compression, FailuresAnswerZero) {
  Compressor comp = make();
  const Bytes zeros(1000, 0), noise = random_bytes(100, 2);
  Bytes out(2000);
  EXPECT_EQ(compress(nullptr, zeros.data(), zeros.size(), out.data(), out.size()), 0u);
  EXPECT_EQ(compress(comp.get(), nullptr, 10, out.data(), out.size()), 0u);
  EXPECT_EQ(compress(comp.get(), zeros.data(), zeros.size(), nullptr, out.size()), 0u);
  EXPECT_EQ(compress(comp.get(), zeros.data(), 0, out.data(), out.size()), 0u);
  EXPECT_EQ(compress(comp.get(), zeros.data(), zeros.size(), out.data(), 0), 0u);
  // Stored form needs input + 1.
  EXPECT_EQ(compress(comp.get(), noise.data(), noise.size(), out.data(), 100), 0u);
  EXPECT_EQ(compress(comp.get(), noise.data(), noise.size(), out.data(), 101), 101u);
  // The compressed form fits where the stored one would not; one byte less and neither fits.
  EXPECT_EQ(compress(comp.get(), zeros.data(), zeros.size(), out.data(), 24), 24u);
  EXPECT_EQ(compress(comp.get(), zeros.data(), zeros.size(), out.data(), 23), 0u);
  // Compression that does not fit falls back to the stored form when that fits.
  const Bytes mostly_noise = concat({random_bytes(200, 8), Bytes(20, 0)});
  Compressor comp0 = make(0);
  const Bytes full = compress_all(comp0.get(), mostly_noise);
  ASSERT_EQ(full[0], 1);
  EXPECT_EQ(
      compress(comp0.get(), mostly_noise.data(), mostly_noise.size(), out.data(), full.size() - 1),
      0u);
  EXPECT_EQ(compress(comp0.get(), mostly_noise.data(), mostly_noise.size(), out.data(),
                     mostly_noise.size() + 1),
            full.size());

  EXPECT_EQ(compress_bound(comp.get(), 255), 272u);
  EXPECT_EQ(compress_bound(nullptr, 0), 16u);
  EXPECT_EQ(compress_bound(comp.get(), UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(compress_bound(comp.get(), UINT64_MAX - 20), UINT64_MAX);

  QZ_CompressionStats st;
  EXPECT_EQ(compression_get_stats(nullptr, &st), -1);
  EXPECT_EQ(compression_get_stats(comp.get(), nullptr), -1);
  compression_config_init(nullptr);
  compression_destroy(nullptr);
}

TEST(Compression, DefaultsAndNullConfiguration) {
  QZ_CompressionConfig cfg;
  std::memset(&cfg, 0x5A, sizeof cfg);
  compression_config_init(&cfg);
  EXPECT_EQ(cfg.type, QZ_COMPRESS_LZ4);
  EXPECT_EQ(cfg.level, 1);
  EXPECT_EQ(cfg.min_size, 64u);
  Compressor a(compression_create(nullptr)), b = make();
  const Bytes in = text(3000);
  EXPECT_EQ(compress_all(a.get(), in), compress_all(b.get(), in));
  EXPECT_EQ(compress_all(a.get(), text(63))[0], 0);
}

TEST(Compression, StatisticsCountBothDirections) {
  Compressor comp = make();
  QZ_CompressionStats st;
  ASSERT_EQ(compression_get_stats(comp.get(), &st), 0);
  EXPECT_EQ(st.total_compressed, 0u);
  EXPECT_EQ(st.bytes_in, 0u);
  EXPECT_EQ(st.avg_ratio, 1.0);

  const Bytes zeros(1000, 0), small(10, 7);
  const Bytes packed = compress_all(comp.get(), zeros);  // 1000 -> 24
  const Bytes stored = compress_all(comp.get(), small);  // 10 -> 11
  Bytes out(1000);
  EXPECT_EQ(compress(comp.get(), zeros.data(), zeros.size(), out.data(), 5), 0u);  // not counted
  ASSERT_EQ(compression_get_stats(comp.get(), &st), 0);
  EXPECT_EQ(st.total_compressed, 2u);
  EXPECT_EQ(st.total_decompressed, 0u);
  EXPECT_EQ(st.bytes_in, 1010u);
  EXPECT_EQ(st.bytes_out, 35u);
  EXPECT_DOUBLE_EQ(st.avg_ratio, 35.0 / 1010.0);

  EXPECT_EQ(decompress_exact(comp.get(), packed, 1000, nullptr), 1000u);   // 24 in, 1000 out
  EXPECT_EQ(decompress_exact(comp.get(), {0x00}, 10, nullptr), 0u);        // produced nothing
  EXPECT_EQ(decompress_exact(comp.get(), {0x02, 0x00}, 10, nullptr), 0u);  // failed
  ASSERT_EQ(compression_get_stats(comp.get(), &st), 0);
  EXPECT_EQ(st.total_decompressed, 1u);
  EXPECT_EQ(st.bytes_in, 1034u);
  EXPECT_EQ(st.bytes_out, 1035u);

  // Decompression alone leaves the ratio at 1.
  Compressor other = make();
  EXPECT_EQ(decompress_exact(other.get(), stored, 10, nullptr), 10u);
  ASSERT_EQ(compression_get_stats(other.get(), &st), 0);
  EXPECT_EQ(st.total_decompressed, 1u);
  EXPECT_EQ(st.avg_ratio, 1.0);
}

TEST(Decompression, RejectsMalformedInput) {
  auto run = [](size_t v) {
    Bytes b(v / 255, 0xFF);
    b.push_back(static_cast<uint8_t>(v % 255));
    return b;
  };
  const Bytes filler = random_bytes(65535, 3);
  const Bytes match4_at_65535 = {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};  // offset, code 0, end
  const Bytes reach_start = concat({{0x01}, run(65535), filler, match4_at_65535});
  // One literal fewer, so the offset points one byte before the output.
  const Bytes reach_before =
      concat({{0x01}, run(65534), Bytes(filler.begin(), filler.end() - 1), match4_at_65535});

  struct Case {
    const char* name;
    Bytes input;
    size_t capacity;
    uint64_t expected;
  } cases[] = {
      {"empty", {}, 10, 0},
      {"unknown form 2", {0x02, 0x00, 0x00, 0x00}, 10, 0},
      {"unknown form 0xFF", {0xFF}, 10, 0},
      {"stored", {0x00, 'x', 'y'}, 2, 2},
      {"stored past the capacity", {0x00, 'x', 'y'}, 1, 0},
      {"literals then end marker", {0x01, 0x02, 'h', 'i', 0x00, 0x00, 0x00, 0x00, 0x00}, 2, 2},
      {"input ending between sequences", {0x01, 0x02, 'h', 'i', 0x00, 0x00}, 2, 2},
      {"overlapping match", {0x01, 0x01, 'z', 0x01, 0x00, 0x02, 0x00, 0x00, 0x00}, 7, 7},
      {"match of exactly the capacity", {0x01, 0x01, 'z', 0x01, 0x00, 0x02}, 7, 7},
      {"match past the capacity", {0x01, 0x01, 'z', 0x01, 0x00, 0x02}, 6, 0},
      {"match with no room at all", {0x01, 0x01, 'z', 0x01, 0x00, 0x00}, 3, 0},
      {"offset before the output", {0x01, 0x01, 'z', 0x02, 0x00, 0x00, 0x00, 0x00, 0x00}, 10, 0},
      {"match with nothing produced", {0x01, 0x00, 0x01, 0x00, 0x00}, 10, 0},
      {"literal run past the input", {0x01, 0x05, 'a', 'b'}, 10, 0},
      {"literal run past the capacity", {0x01, 0x03, 'a', 'b', 'c', 0x00, 0x00}, 2, 0},
      {"unterminated 255 run", {0x01, 0xFF, 0xFF}, 1000, 0},
      {"offset cut to one byte", {0x01, 0x01, 'a', 0x01}, 10, 0},
      {"match code missing", {0x01, 0x01, 'a', 0x01, 0x00}, 10, 0},
      {"match code run unterminated", {0x01, 0x01, 'a', 0x01, 0x00, 0xFF}, 1000, 0},
      {"offset 65,535 onto the first byte", reach_start, 65539, 65539},
      {"offset 65,535 before the first byte", reach_before, 65538, 0},
  };
  Compressor comp = make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    EXPECT_EQ(decompress_exact(comp.get(), c.input, c.capacity, &out), c.expected);
  }
  Bytes out;
  ASSERT_EQ(decompress_exact(comp.get(), cases[7].input, 7, &out), 7u);
  EXPECT_EQ(out, Bytes(7, 'z'));
  ASSERT_EQ(decompress_exact(comp.get(), reach_start, 65539, &out), 65539u);
  EXPECT_EQ(Bytes(out.end() - 4, out.end()), Bytes(filler.begin(), filler.begin() + 4));

  uint8_t buf[4] = {0x00, 1, 2, 3};
  EXPECT_EQ(decompress(nullptr, buf, 4, buf, 4), 0u);
  EXPECT_EQ(decompress(comp.get(), nullptr, 4, buf, 4), 0u);
  EXPECT_EQ(decompress(comp.get(), buf, 4, nullptr, 4), 0u);
}

// The compressed form read as the format describes it, byte by byte: the bytes produced, or
// nothing (and false) for malformed input.
bool reference_decompress(const Bytes& in, size_t capacity, Bytes* out) {
  out->clear();
  if (in.empty()) return false;
  if (in[0] == 0) {
    if (in.size() - 1 > capacity) return false;
    out->assign(in.begin() + 1, in.end());
    return true;
  }
  if (in[0] != 1) return false;
  size_t i = 1;
  auto run = [&](size_t* v) {
    *v = 0;
    for (;;) {
      if (i >= in.size()) return false;
      const uint8_t b = in[i++];
      *v += b;
      if (b != 255) return true;
    }
  };
  while (i < in.size()) {
    size_t lit;
    if (!run(&lit) || lit > in.size() - i || lit > capacity - out->size()) return false;
    out->insert(out->end(), in.begin() + i, in.begin() + i + lit);
    i += lit;
    if (in.size() - i < 2) return false;
    const size_t offset = in[i] | in[i + 1] << 8;
    i += 2;
    if (offset == 0) {
      if (lit == 0) break;
      continue;
    }
    size_t code;
    if (!run(&code) || code + 4 > capacity - out->size() || offset > out->size()) return false;
    for (size_t k = 0; k < code + 4; ++k) out->push_back((*out)[out->size() - offset]);
  }
  return true;
}

// Whatever a buffer holds, the decoder answers as the plain reading does, and leaves every byte
// of the output past its result as it was, though its copies move several bytes at a time:
// checked on compressed text and repeats (where they do), on those with junk after the end
// marker or cut anywhere, and on random sequences of short literal runs and near offsets, with
// room to spare from none to far more than a result (so the stream may end while the wide
// copies run).
TEST(Decompression, AgreesWithThePlainReadingAndKeepsBytesPastTheResult) {
  std::mt19937 rng(31);
  Compressor comp = make(0);
  std::vector<Bytes> inputs;
  for (int i = 0; i < 12; ++i) {
    const Bytes src = concat({prose(1000 + rng() % 30000, rng()), repeat("abcdefghij", rng() % 50),
                              Bytes(rng() % 300, static_cast<uint8_t>(rng()))});
    Bytes packed = compress_all(comp.get(), src);
    ASSERT_EQ(packed[0], 1);
    inputs.push_back(packed);
    Bytes junk = packed;  // bytes after the end marker are ignored
    for (int k = 0; k < 100; ++k) junk.push_back(static_cast<uint8_t>(rng()));
    inputs.push_back(junk);
    inputs.push_back(Bytes(packed.begin(), packed.begin() + 1 + rng() % (packed.size() - 1)));
  }
  for (int i = 0; i < 300; ++i) {  // sequences of every small shape, valid or not
    Bytes b = {1};
    size_t produced = 0;
    for (int q = 0; q < 150; ++q) {
      const size_t lit = rng() % 5 == 0 ? rng() % 20 : rng() % 3;
      b.push_back(static_cast<uint8_t>(lit));
      for (size_t k = 0; k < lit; ++k) b.push_back(static_cast<uint8_t>(rng()));
      produced += lit;
      // Now and then no match, or one reaching just before the output.
      const size_t reach = std::min<size_t>(produced + 2, 40);
      const size_t offset = rng() % 7 == 0 ? 0 : 1 + rng() % reach;
      b.push_back(static_cast<uint8_t>(offset));
      b.push_back(static_cast<uint8_t>(offset >> 8));
      if (offset != 0) {
        const size_t code = rng() % 4 == 0 ? rng() % 40 : rng() % 8;
        b.push_back(static_cast<uint8_t>(code));
        produced += code + 4;
      }
    }
    if (rng() % 2) {
      b.insert(b.end(), {0, 0, 0});
      if (rng() % 2) {  // the end marker well before the end of the input
        for (int k = 0; k < 80; ++k) b.push_back(static_cast<uint8_t>(rng()));
      }
    }
    inputs.push_back(b);
  }
  for (const Bytes& in : inputs) {
    for (size_t extra : {size_t{0}, size_t{3}, size_t{64}, size_t{400}, size_t{1000}}) {
      Bytes want;
      const bool ok = reference_decompress(in, SIZE_MAX, &want);
      const size_t capacity = (ok ? want.size() : 2000) + extra;
      Bytes want_here;
      const bool ok_here = reference_decompress(in, capacity, &want_here);
      std::vector<uint8_t> buf(capacity + 16, 0xA5);
      const Bytes copy = in;
      const uint64_t n = decompress(comp.get(), copy.data(), copy.size(), buf.data(), capacity);
      ASSERT_EQ(n, ok_here ? want_here.size() : 0);
      if (ok_here) {
        ASSERT_TRUE(std::equal(want_here.begin(), want_here.end(), buf.begin()));
        for (size_t k = n; k < buf.size(); ++k) ASSERT_EQ(buf[k], 0xA5) << "byte " << k;
      }
    }
  }
}

TEST(Decompression, HostileInputNeverLeavesItsBuffers) {
  Compressor comp = make(0);
  std::mt19937 rng(99);
  // Random buffers of both forms.
  for (int i = 0; i < 3000; ++i) {
    Bytes in = random_bytes(1 + rng() % 200, static_cast<uint32_t>(i));
    in[0] = static_cast<uint8_t>(rng() % 3);
    const size_t cap = rng() % 600;
    EXPECT_LE(decompress_exact(comp.get(), in, cap, nullptr), cap);
  }
  // Every truncation, and random flips, of valid outputs.
  const Bytes sources[] = {text(3000), Bytes(2000, 0), float_vectors(20, 16)};
  for (const Bytes& src : sources) {
    const Bytes packed = compress_all(comp.get(), src);
    ASSERT_EQ(packed[0], 1);
    for (size_t cut = 0; cut < packed.size(); ++cut) {
      const Bytes part(packed.begin(), packed.begin() + cut);
      EXPECT_LE(decompress_exact(comp.get(), part, src.size(), nullptr), src.size());
      EXPECT_LE(decompress_exact(comp.get(), part, src.size() / 2, nullptr), src.size() / 2);
    }
    for (int round = 0; round < 2000; ++round) {
      Bytes damaged = packed;
      for (int f = 0; f < 1 + round % 4; ++f)
        damaged[1 + rng() % (damaged.size() - 1)] ^= static_cast<uint8_t>(1 + rng() % 255);
      const size_t cap = rng() % 2 ? src.size() : rng() % (2 * src.size());
      EXPECT_LE(decompress_exact(comp.get(), damaged, cap, nullptr), cap);
    }
  }
}

}  // namespace

}  // namespace compression_test
