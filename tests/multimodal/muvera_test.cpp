// The MUVERA encoder: the random draw against an independent generator, effective dimensions,
// block layout, normalisation, batches and the file.
#include "multimodal/muvera.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/temp_dir_util.hpp"

namespace muvera_test {

namespace {

// Checks the encoder through its output and its saved file. Tests cut two matrices out of the file
// bytes: after 55 bytes come np × td signs, then rd × td projections, as raw floats, where td is
// the token dimension, np the number of projections and rd the reduced dimension, od / (2 × np).
// Expected values come from a generator written here or from multiplying those matrices with the
// tokens by hand. Encoders are held by an owner that destroys them at scope end, except the loaded
// one, which its test destroys itself.
struct Enc {
  QZ_MuveraEncoder* p;
  explicit Enc(const QZ_MuveraConfig* c) : p(muvera_create(c)) {}
  ~Enc() { muvera_destroy(p); }
};

QZ_MuveraConfig config(size_t td, size_t np, size_t od, uint64_t seed = 42, int normalize = 1) {
  return QZ_MuveraConfig{td, np, od, seed, normalize};
}

class Muvera : public ::testing::Test {
 protected:
  std::string path(const char* n) const { return dir_.file(n); }
  // The encoder's file bytes (the arrays are visible only there).
  std::string saved(const QZ_MuveraEncoder* e, const char* name = "enc.bin") {
    const std::string p = path(name);
    EXPECT_EQ(muvera_save(e, p.c_str()), 0);
    return qz_test::read_file(p);
  }
  qz_test::TempDir dir_{"muvera"};
};

// Written here from the generators' definitions, apart from the library's.
uint64_t ref_splitmix(uint64_t& x) {
  uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}
struct RefXoshiro {
  uint64_t s[4];
  explicit RefXoshiro(uint64_t seed) {
    // Each call advances seed through the reference, so the four words differ.
    for (auto& w : s) w = ref_splitmix(seed);
  }
  // k must lie between 1 and 63, since a shift by 64 is undefined; the callers use 7, 17's
  // neighbour step aside, and 45.
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t next() {
    // Both values are taken before the state changes. The updates below must keep their order, as
    // later ones read words that earlier ones have already changed.
    const uint64_t r = rotl(s[1] * 5, 7) * 9, t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return r;
  }
};

std::vector<float> floats_at(const std::string& b, size_t at, size_t n) {
  std::vector<float> v(n);
  // Offset 55 is not a multiple of four, so the floats are copied out rather than read in place.
  // The caller must make sure that n of them exist there.
  std::memcpy(v.data(), b.data() + at, n * 4);
  return v;
}

TEST_F(Muvera, DrawMatchesTheGenerators) {
  // splitmix64 from state 0: a published first output.
  uint64_t x = 0;
  EXPECT_EQ(ref_splitmix(x), 0xE220A8397B1DCDAFULL);
  auto c = config(6, 3, 24, 7);  // rd = 24 / 6 = 4
  Enc e(&c);
  ASSERT_NE(e.p, nullptr);
  const std::string b = saved(e.p);
  ASSERT_EQ(b.size(), 55u + 4 * (3 * 6 + 4 * 6));
  // The 18 signs take 18 × 4 = 72 bytes, and the projections follow.
  const auto signs = floats_at(b, 55, 18), proj = floats_at(b, 55 + 72, 24);
  RefXoshiro g(7);
  // One generator feeds both arrays, so the signs must be drawn before the projections. The lowest
  // bit picks the sign.
  for (float s : signs) EXPECT_EQ(s, (g.next() & 1) ? 1.0f : -1.0f);
  for (float p : proj) {
    // The top 24 bits over 2^24 give a u from 0 up to but not including 1, which a float holds
    // exactly. With rd 4 the entry is (u - 1) / 2, so u = 0.25 gives -0.375.
    const float u = static_cast<float>(g.next() >> 40) * (1.0f / 16777216.0f);
    EXPECT_EQ(p, (u - 1.0f) * (1.0f / std::sqrt(4.0f)));
  }
}

TEST_F(Muvera, EffectiveDimensionsAndSeeds) {
  struct Case {
    size_t td, np, od, want;
  } cases[] = {{0, 0, 0, 2048}, {128, 64, 1000, 896}, {128, 64, 100, 128}, {8, 2, 0, 4}};
  // 64 projections make 128 blocks. 1000 / 128 rounds down to rd 7, giving 896; 100 / 128 would be
  // 0 and is raised to 1, giving 128. With output dimension 0 the encoder picks rd itself: 16 for
  // 2048, and 1 for the last case.
  for (const Case& c : cases) {
    auto cfg = config(c.td, c.np, c.od);
    Enc e(&cfg);
    EXPECT_EQ(muvera_output_dimension(e.p), c.want) << c.od;
  }
  Enc def(nullptr);
  EXPECT_EQ(muvera_output_dimension(def.p), 2048u);
  EXPECT_EQ(muvera_output_dimension(nullptr), 0u);
  auto z = config(16, 4, 0, 0), ft = config(16, 4, 0, 42), other = config(16, 4, 0, 43);
  Enc a(&z), b(&ft), d(&other);
  const std::string sa = saved(a.p, "a"), sb = saved(b.p, "b"), sd = saved(d.p, "d");
  EXPECT_EQ(sa, sb);  // seed 0 means 42
  // Only the bytes after the header are compared, so the arrays must differ, not just a header
  // field.
  EXPECT_NE(sb.substr(55), sd.substr(55));
  auto huge = config(SIZE_MAX / 2, 64, 0);
  EXPECT_EQ(muvera_create(&huge), nullptr);  // sizes that overflow give no encoder
  QZ_MuveraConfig init;
  muvera_config_init(&init);
  EXPECT_EQ(init.token_dimension, 128u);
  EXPECT_EQ(init.num_projections, 64u);
  EXPECT_EQ(init.output_dimension, 0u);
  EXPECT_EQ(init.seed, 42u);
  EXPECT_EQ(init.normalize, 1);
}

TEST_F(Muvera, SignsAndProjectionBounds) {
  auto c = config(32, 16, 256);  // rd 8
  Enc e(&c);
  const std::string b = saved(e.p);
  for (float s : floats_at(b, 55, 16 * 32)) EXPECT_TRUE(s == 1.0f || s == -1.0f);
  // u - 1 runs from -1 up to but not including 0, so with rd 8 each entry lies in [-0.354, 0).
  const float lo = -1.0f / std::sqrt(8.0f);
  for (float p : floats_at(b, 55 + 4 * 16 * 32, 8 * 32)) {
    EXPECT_LT(p, 0.0f);
    EXPECT_GE(p, lo);
  }
}

TEST_F(Muvera, BlocksAndNormalisation) {
  auto c = config(4, 3, 12, 42, 0);  // rd 2, output 12
  Enc e(&c);
  const std::string b = saved(e.p);
  const auto signs = floats_at(b, 55, 12), proj = floats_at(b, 55 + 48, 8);
  const float tok[4] = {0.3f, -1.2f, 0.7f, 2.0f};
  // The 9s show whether the encoder writes the empty blocks as zero or leaves them alone.
  std::vector<float> out(12, 9.0f);
  ASSERT_EQ(muvera_encode(e.p, tok, 1, out.data()), 0);
  float red[2];
  for (int r = 0; r < 2; ++r) {
    red[r] = 0;
    // The reduced token: each of its two values is a projection row times the token.
    for (int j = 0; j < 4; ++j) red[r] += proj[r * 4 + j] * tok[j];
  }
  for (int i = 0; i < 3; ++i) {
    float s = 0;
    for (int j = 0; j < 4; ++j) s += signs[i * 4 + j] * tok[j];
    // Each projection owns two blocks and the sign of its dot product picks one. For i = 1 and s >
    // 0 the hit is block 3, at out[6] and out[7], and the miss is block 2, at out[4] and out[5].
    const int hit = 2 * i + (s > 0 ? 1 : 0), miss = 2 * i + (s > 0 ? 0 : 1);
    EXPECT_EQ(out[hit * 2], red[0]) << i;
    EXPECT_EQ(out[hit * 2 + 1], red[1]) << i;
    EXPECT_EQ(out[miss * 2], 0.0f);
    EXPECT_EQ(out[miss * 2 + 1], 0.0f);
  }
  // No tokens: all zero, not normalised; with normalisation on a set has unit length.
  auto n = config(4, 3, 12);
  Enc en(&n);
  // A null token pointer is accepted with a count of 0. The buffer still holds the last encoding,
  // so the zeros must really be written.
  ASSERT_EQ(muvera_encode(en.p, nullptr, 0, out.data()), 0);
  for (float v : out) EXPECT_EQ(v, 0.0f);
  const float toks[8] = {0.3f, -1.2f, 0.7f, 2.0f, -0.5f, 0.1f, 0.9f, -0.4f};
  ASSERT_EQ(muvera_encode(en.p, toks, 2, out.data()), 0);
  double len = 0;
  for (float v : out) len += double(v) * v;
  EXPECT_NEAR(len, 1.0, 1e-5);
  // Bad arguments answer -1, in both entry points.
  for (auto* fn : {&muvera_encode, &muvera_encode_single}) {
    EXPECT_EQ(fn(nullptr, toks, 1, out.data()), -1);
    EXPECT_EQ(fn(en.p, toks, 1, nullptr), -1);
    // Null tokens are refused once the count is not 0. The valid call after it shows that the
    // refusals came from the arguments.
    EXPECT_EQ(fn(en.p, nullptr, 1, out.data()), -1);
    EXPECT_EQ(fn(en.p, toks, 2, out.data()), 0);
  }
}

TEST_F(Muvera, BatchesStopAtTheFirstFailure) {
  auto c = config(4, 2, 8);
  Enc e(&c);
  const size_t od = muvera_output_dimension(e.p);
  const float t1[4] = {1, 2, 3, 4}, t3[4] = {-1, 0, 1, 0};
  std::vector<float> one(od);
  ASSERT_EQ(muvera_encode(e.p, t1, 1, one.data()), 0);
  const float* sets[3] = {t1, nullptr, t3};
  const size_t counts[3] = {1, 1, 1};
  // Encodings are normalised here, so no element can reach 7 and a 7 left over marks a slot never
  // written.
  std::vector<float> outs(3 * od, 7.0f);
  EXPECT_EQ(muvera_encode_batch(e.p, sets, counts, 3, outs.data()), -1);
  EXPECT_EQ(std::vector<float>(outs.begin(), outs.begin() + od), one);  // the first is written
  EXPECT_EQ(outs[2 * od], 7.0f);                                        // the third is not
  // A count of 0 makes the null set in the middle valid, so the same batch now succeeds.
  const size_t ok_counts[3] = {1, 0, 1};
  EXPECT_EQ(muvera_encode_batch(e.p, sets, ok_counts, 3, outs.data()), 0);
  EXPECT_EQ(muvera_encode_batch(e.p, nullptr, nullptr, 0, nullptr), 0);
  EXPECT_EQ(muvera_encode_batch(nullptr, sets, counts, 1, outs.data()), -1);
}

TEST_F(Muvera, LoadedEncoderEncodesAsTheSavedOne) {
  auto c = config(8, 4, 40, 1234);  // rd 5
  Enc e(&c);
  const std::string p = path("m.bin");
  ASSERT_EQ(muvera_save(e.p, p.c_str()), 0);
  // No temporary file may be left beside the saved one.
  EXPECT_FALSE(std::filesystem::exists(p + ".tmp"));
  QZ_MuveraEncoder* l = muvera_load(p.c_str());
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(muvera_output_dimension(l), 40u);
  std::vector<float> toks(3 * 8);
  for (size_t i = 0; i < toks.size(); ++i) toks[i] = std::sin(float(i));
  std::vector<float> a(40), b(40);
  ASSERT_EQ(muvera_encode(e.p, toks.data(), 3, a.data()), 0);
  ASSERT_EQ(muvera_encode(l, toks.data(), 3, b.data()), 0);
  EXPECT_EQ(a, b);
  muvera_destroy(l);
  EXPECT_EQ(muvera_load(path("none").c_str()), nullptr);
  // The directory "no" does not exist, so the file cannot be created.
  EXPECT_EQ(muvera_save(e.p, dir_.file("no/x").c_str()), -1);
  EXPECT_EQ(muvera_save(nullptr, p.c_str()), -1);
  // An output dimension other than 2 × np × rd is refused.
  std::string bytes = saved(e.p);
  // The stored output dimension now reads 41, while 2 × 4 × 5 is 40.
  bytes[27] = 41;
  // The unnamed stream closes at the end of this statement, so the bytes are in the file before
  // the load.
  std::ofstream(p, std::ios::binary) << bytes;
  EXPECT_EQ(muvera_load(p.c_str()), nullptr);
}

}  // namespace

}  // namespace muvera_test
