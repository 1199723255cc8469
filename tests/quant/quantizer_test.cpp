/*
 * Exercises the codebook quantizer from training through encoding, decoding, distances and saving
 * to disk. Most tests build a config, train a codebook held by QcPtr on small fixed or generated
 * rows, and compare results with hand-worked codes or with the same arithmetic redone in the test.
 * Many comparisons of floats are exact, so the order of operations in those reference loops
 * matters. A codebook works at its trained dimension for encoding, decoding and distances. The
 * file tests write to per-process temporary paths and feed the loader truncated, altered or
 * oversized headers that it must refuse.
 */
#include "specialized/quantizer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/random_rows.hpp"
#include "core/temp_dir_util.hpp"
#include "quant/quantizer_internal.hpp"

namespace quantizer_test {

namespace {

using qz_test::lcg_rows;
using qz_test::read_bytes;
using qz_test::write_bytes;

// Releases codebooks through the library's own destroy call. unique_ptr skips the deleter for
// null, so a refused training or load can be held in a QcPtr too.
struct QcDeleter {
  void operator()(QZ_QuantCodebook* cb) const { quant_codebook_destroy(cb); }
};
using QcPtr = std::unique_ptr<QZ_QuantCodebook, QcDeleter>;

// The enum values double as indexes into the expectation tables below (size10, ratio128, levels),
// so those tables must follow the enum's numbering, binary at 0 up to 8-bit at 4.
const QZ_QuantType kAllTypes[] = {QZ_QUANT_BINARY, QZ_QUANT_TERNARY, QZ_QUANT_2BIT, QZ_QUANT_4BIT,
                                  QZ_QUANT_8BIT};

// Defaults are set first, so a config field not assigned here still has a defined value.
QZ_QuantConfig config(QZ_QuantType type, QZ_QuantMode mode = QZ_QUANT_SYMMETRIC, int rot = 0,
                      uint64_t seed = 0) {
  QZ_QuantConfig c;
  quant_config_init(&c);
  c.type = type;
  c.mode = mode;
  c.use_rabitq = rot;
  c.rabitq_seed = seed;
  return c;
}

// The row count is data.size() / dim, so dim must not be 0 and leftover floats are dropped. A
// refused training comes back as an empty pointer.
QcPtr train(const std::vector<float>& data, size_t dim, const QZ_QuantConfig& c) {
  return QcPtr(quant_train(data.data(), data.size() / dim, dim, &c));
}

// The process id keeps test processes running at the same time apart, and the tag separates files
// within one process.
std::string temp_path(const char* tag) {
  return ::testing::TempDir() + "qz_quant_" + tag + "_" + std::to_string(::getpid()) + ".qzqt";
}

// Writes the lowest byte first whatever the host's byte order, so 0x3F000000 becomes 00 00 00 3F.
void put_u32(std::vector<unsigned char>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// Builds the fixed 36-byte start of a codebook file: four magic bytes and eight 32-bit words.
// Version sits at offset 4, type at 8 and dimension at 16, the offsets the damage test patches. No
// arrays follow, so a header alone promises data that is absent.
std::vector<unsigned char> header(uint32_t version, uint32_t type, uint32_t dim,
                                  uint32_t use_rabitq) {
  std::vector<unsigned char> b = {'Q', 'Z', 'Q', 'T'};
  put_u32(b, version);
  put_u32(b, type);
  put_u32(b, 0);  // mode
  put_u32(b, dim);
  put_u32(b, use_rabitq);
  put_u32(b, 7);  // seed, low then high
  put_u32(b, 0);
  put_u32(b, 0x3F000000u);  // threshold 0.5
  return b;
}

// Field j of a code as the documented layout places it (most significant bits first).
unsigned field(const uint8_t* codes, unsigned bits, size_t j) {
  // Bits must divide 8. With bits = 2 and j = 5 there are 4 fields per byte, so the field is in
  // byte 1, shifted right by 8 - 2 * 2 = 4 and masked with 3.
  size_t per_byte = 8 / bits;
  unsigned shift = static_cast<unsigned>(8 - bits * (j % per_byte + 1));
  return (codes[j / per_byte] >> shift) & ((1u << bits) - 1);
}

TEST(Quantizer, ConfigInitDefaults) {
  QZ_QuantConfig c;
  // A non-zero fill makes a field that the initializer skips show up as a wrong value instead of
  // an accidental 0.
  std::memset(&c, 0xAB, sizeof c);
  quant_config_init(&c);
  EXPECT_EQ(c.type, QZ_QUANT_8BIT);
  EXPECT_EQ(c.mode, QZ_QUANT_SYMMETRIC);
  EXPECT_EQ(c.use_rabitq, 0);
  EXPECT_EQ(c.rabitq_seed, 0u);
  quant_config_init(nullptr);
}

TEST(Quantizer, CodeSizesAndMemoryRatios) {
  auto data = lcg_rows(4, 128, 1, -3.0f, 3.0f);
  // Ten components take 10, 20, 20, 40 and 80 bits, rounded up to whole bytes. Ternary needs two
  // bits per component, like the 2-bit type.
  const size_t size10[] = {2, 3, 3, 5, 10};
  // 128 floats are 512 bytes; the codes take 16, 32, 32, 64 and 128 bytes, and the ratio is the
  // quotient.
  const float ratio128[] = {32.0f, 16.0f, 16.0f, 8.0f, 4.0f};
  for (QZ_QuantType t : kAllTypes) {
    QcPtr cb = train(data, 128, config(t));
    ASSERT_NE(cb, nullptr);
    // The size follows the dimension passed in, here 10, although the codebook was trained on 128.
    EXPECT_EQ(quant_code_size(cb.get(), 10), size10[t]) << t;
    EXPECT_EQ(quant_memory_ratio(cb.get(), 128), ratio128[t]) << t;
    EXPECT_EQ(quant_code_size(cb.get(), 0), 0u);
    EXPECT_EQ(quant_memory_ratio(cb.get(), 0), 0.0f);
  }
  EXPECT_EQ(quant_code_size(nullptr, 10), 0u);
  EXPECT_EQ(quant_memory_ratio(nullptr, 10), 0.0f);
}

TEST(Quantizer, TrainingStatistics) {
  // Two rows, (0, 2) and (2, 2). Column 0 varies and column 1 is constant.
  const std::vector<float> data = {0, 2, 2, 2};
  QcPtr cb = train(data, 2, config(QZ_QUANT_8BIT));
  ASSERT_NE(cb, nullptr);
  EXPECT_EQ(cb->min_vals, (std::vector<float>{0, 2}));
  EXPECT_EQ(cb->max_vals, (std::vector<float>{2, 2}));
  EXPECT_EQ(cb->mean_vals, (std::vector<float>{1, 2}));
  // The deviation divides by the row count: sqrt((1 + 1) / 2) = 1, where dividing by n - 1 would
  // give sqrt(2). A constant column gets 1e-9 instead of 0.
  EXPECT_EQ(cb->std_vals, (std::vector<float>{1, 1e-9f}));
  EXPECT_EQ(cb->ternary_threshold, 0.5f);
  EXPECT_EQ(cb->use_rabitq, 0);
  EXPECT_TRUE(cb->rotation.empty());
}

TEST(Quantizer, TrainRefusesBadInput) {
  const std::vector<float> data = {1, 2, 3, 4};
  QZ_QuantConfig c = config(QZ_QUANT_4BIT);
  EXPECT_EQ(quant_train(nullptr, 2, 2, &c), nullptr);
  EXPECT_EQ(quant_train(data.data(), 0, 2, &c), nullptr);
  EXPECT_EQ(quant_train(data.data(), 2, 0, &c), nullptr);
  EXPECT_EQ(quant_train(data.data(), 2, 2, nullptr), nullptr);
  // A type with no code layout would give empty codes that "succeed".
  for (uint32_t bad : {5u, 6u, 0xFFFFFFFFu}) {
    QZ_QuantConfig b = c;
    // Copying the bytes stores a number outside the enum without an out-of-range cast. It relies
    // on the enum being four bytes wide.
    std::memcpy(&b.type, &bad, sizeof bad);
    EXPECT_EQ(quant_train(data.data(), 2, 2, &b), nullptr) << bad;
  }
}

TEST(Quantizer, BinaryBitLayout) {
  // Training is needed to get a codebook, but the expected bits below follow the signs of v alone,
  // with no shift by the trained means.
  auto data = lcg_rows(8, 10, 2, -3.0f, 3.0f);
  QcPtr cb = train(data, 10, config(QZ_QUANT_BINARY));
  const float v[10] = {0.0f, -1, -1, -1, -1, -1, -1, 2.5f, -0.0f, -3};
  // The 0xFF start shows that encoding clears the bits it does not set, including the six padding
  // bits of byte 1.
  uint8_t codes[2] = {0xFF, 0xFF};
  ASSERT_EQ(quant_encode(cb.get(), v, 10, codes), 0);
  EXPECT_EQ(codes[0], 0x81);  // exactly 0 sets the bit; component 0 is the top bit
  EXPECT_EQ(codes[1], 0x80);  // -0.0 counts as 0; padding bits are 0
  float out[10];
  ASSERT_EQ(quant_decode(cb.get(), codes, 10, out), 0);
  // Only the sign survives: 0.0 and 2.5 both decode to 1.
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], -1.0f);
  EXPECT_EQ(out[7], 1.0f);
  EXPECT_EQ(out[9], -1.0f);
}

TEST(Quantizer, TernaryFixture) {
  // Every component trained on -2 and 2: mean 0, standard deviation 2, threshold 0.5.
  const std::vector<float> data = {-2, -2, -2, -2, 2, 2, 2, 2};
  QcPtr cb = train(data, 4, config(QZ_QUANT_TERNARY));
  ASSERT_EQ(cb->std_vals[0], 2.0f);
  // The cut is 0.5 * 2 = 1 on either side of 0, and the comparison is strict: 1.5 gives 2, exactly
  // 1.0 and -1.0 give 1, and -1.5 gives 0. Packed as 10 01 01 00, that is 0x94.
  const float v[4] = {1.5f, 1.0f, -1.0f, -1.5f};
  uint8_t code = 0xFF;
  ASSERT_EQ(quant_encode(cb.get(), v, 4, &code), 0);
  EXPECT_EQ(code, 0x94);  // fields 2, 1, 1, 0
  float out[4];
  ASSERT_EQ(quant_decode(cb.get(), &code, 4, out), 0);
  // Outer levels decode to plus or minus the component's standard deviation, not to the encoded
  // value.
  EXPECT_EQ(out[0], 2.0f);
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_EQ(out[2], 0.0f);
  EXPECT_EQ(out[3], -2.0f);
  // Field value 3 is never written by encoding; it reads as 0.
  const uint8_t threes = 0xFF;
  ASSERT_EQ(quant_decode(cb.get(), &threes, 4, out), 0);
  for (float f : out) EXPECT_EQ(f, 0.0f);
  // With every field read as 0, the distance is the squared length of v: 2.25 + 1 + 1 + 2.25 =
  // 6.5.
  EXPECT_EQ(quant_distance(cb.get(), v, 4, &threes), 1.5f * 1.5f + 1 + 1 + 1.5f * 1.5f);
}

TEST(Quantizer, AsymmetricRangesClampAndKeepConstants) {
  // Component 0 spans 0..10; component 1 is always 5.
  const std::vector<float> data = {0, 5, 10, 5};
  // Indexed by the type's enum value; the two leading zeros fill the binary and ternary slots,
  // which the loop does not visit.
  const unsigned levels[] = {0, 0, 4, 16, 256};
  for (QZ_QuantType t : {QZ_QUANT_2BIT, QZ_QUANT_4BIT, QZ_QUANT_8BIT}) {
    QcPtr cb = train(data, 2, config(t, QZ_QUANT_ASYMMETRIC));
    // Two bytes suit the largest case, 8 bits for each of two components; the narrower types fit
    // both fields in the first byte.
    uint8_t codes[2] = {0xFF, 0xFF};
    float out[2];
    // Both values lie above their trained maximum. The first must clamp to the top level and not
    // wrap round to a small code.
    const float above[2] = {11, 7};
    ASSERT_EQ(quant_encode(cb.get(), above, 2, codes), 0);
    ASSERT_EQ(quant_decode(cb.get(), codes, 2, out), 0);
    EXPECT_EQ(out[0], 10.0f) << t;  // level L - 1 is the maximum
    EXPECT_EQ(out[1], 5.0f) << t;   // constant component: level 0, decodes to the value
    const float below[2] = {-1, 5};
    ASSERT_EQ(quant_encode(cb.get(), below, 2, codes), 0);
    ASSERT_EQ(quant_decode(cb.get(), codes, 2, out), 0);
    EXPECT_EQ(out[0], 0.0f) << t;
    // The midpoint rounds half up.
    const float mid[2] = {5, 5};
    ASSERT_EQ(quant_encode(cb.get(), mid, 2, codes), 0);
    ASSERT_EQ(quant_decode(cb.get(), codes, 2, out), 0);
    unsigned l = levels[t] - 1;
    // For 4 levels, 0.5 * 3 + 0.5 = 2, so 5 decodes to 2 / 3 * 10, about 6.67. For 16 levels the
    // code is 8, and for 256 it is 128.
    unsigned expect = static_cast<unsigned>(0.5f * static_cast<float>(l) + 0.5f);
    EXPECT_EQ(out[0], static_cast<float>(expect) / static_cast<float>(l) * 10.0f) << t;
  }
  // Modes other than asymmetric behave as symmetric: mean +- 3 std.
  QZ_QuantConfig odd = config(QZ_QUANT_8BIT);
  const uint32_t seven = 7;
  std::memcpy(&odd.mode, &seven, sizeof seven);
  QcPtr sym = train(data, 2, odd);
  // The unknown mode is kept as given and not replaced with the symmetric value.
  EXPECT_EQ(sym->mode, 7u);
  uint8_t codes[2];
  const float at_mean[2] = {5, 5};
  ASSERT_EQ(quant_encode(sym.get(), at_mean, 2, codes), 0);
  // Component 0 has mean 5 and deviation 5, so its range is -10 to 20. The mean sits halfway: 0.5
  // * 255 + 0.5 = 128.
  EXPECT_EQ(codes[0], 128);
  const float edge[2] = {5 + 15.0f, 5};
  ASSERT_EQ(quant_encode(sym.get(), edge, 2, codes), 0);
  EXPECT_EQ(codes[0], 255);
}

TEST(Quantizer, BinaryDistanceIgnoresPadding) {
  auto data = lcg_rows(10, 10, 4, -3.0f, 3.0f);
  QcPtr cb = train(data, 10, config(QZ_QUANT_BINARY));
  float a[10], b[10];
  for (int i = 0; i < 10; ++i) a[i] = b[i] = (i % 3 == 0) ? 1.0f : -1.0f;
  // The vectors differ in component 9 alone, the last real bit of byte 1 (0x40), right beside the
  // padding.
  b[9] = -a[9];
  uint8_t ca[2], cb_codes[2];
  ASSERT_EQ(quant_encode(cb.get(), a, 10, ca), 0);
  ASSERT_EQ(quant_encode(cb.get(), b, 10, cb_codes), 0);
  // Binary distance counts differing bits. The squared distance between decoded values 1 and -1
  // would be 4 here, not 1.
  EXPECT_EQ(quant_distance(cb.get(), a, 10, cb_codes), 1.0f);
  EXPECT_EQ(quant_distance_qq(cb.get(), ca, cb_codes, 10), 1.0f);
  cb_codes[1] |= 0x3F;  // junk in the six bits past the last component
  EXPECT_EQ(quant_distance(cb.get(), a, 10, cb_codes), 1.0f);
  EXPECT_EQ(quant_distance_qq(cb.get(), ca, cb_codes, 10), 1.0f);

  // Long codes take the word-at-a-time path: every differing bit counts once.
  const size_t dim = 203;
  auto long_data = lcg_rows(5, dim, 5, -3.0f, 3.0f);
  QcPtr lcb = train(long_data, dim, config(QZ_QUANT_BINARY));
  // 203 bits need 26 bytes: three 8-byte words, one more full byte, and a last byte with three
  // real bits and five of padding.
  std::vector<uint8_t> x(quant_code_size(lcb.get(), dim)), y(x.size());
  ASSERT_EQ(quant_encode(lcb.get(), &long_data[0], dim, x.data()), 0);
  ASSERT_EQ(quant_encode(lcb.get(), &long_data[dim], dim, y.data()), 0);
  int expect = 0;
  // Counts sign disagreements between rows 0 and 1 straight from the floats, using the same >= 0
  // rule as the encoder.
  for (size_t j = 0; j < dim; ++j) expect += (long_data[j] >= 0) != (long_data[dim + j] >= 0);
  EXPECT_EQ(quant_distance_qq(lcb.get(), x.data(), y.data(), dim), static_cast<float>(expect));
  EXPECT_EQ(quant_distance(lcb.get(), &long_data[0], dim, y.data()), static_cast<float>(expect));
}

TEST(Quantizer, RotationOnlyForBinaryAndSeeded) {
  const size_t dim = 24;
  auto data = lcg_rows(30, dim, 6, -3.0f, 3.0f);
  // Asking for rotation with a non-binary type is not an error. The flag and the seed are both
  // stored as 0 and no matrix is built.
  QcPtr eight = train(data, dim, config(QZ_QUANT_8BIT, QZ_QUANT_SYMMETRIC, 1, 99));
  EXPECT_EQ(eight->use_rabitq, 0);
  EXPECT_EQ(eight->rabitq_seed, 0u);
  EXPECT_TRUE(eight->rotation.empty());

  QcPtr a = train(data, dim, config(QZ_QUANT_BINARY, QZ_QUANT_SYMMETRIC, 1, 0));
  QcPtr b = train(data, dim, config(QZ_QUANT_BINARY, QZ_QUANT_SYMMETRIC, 1, 0));
  QcPtr other = train(data, dim, config(QZ_QUANT_BINARY, QZ_QUANT_SYMMETRIC, 1, 42));
  EXPECT_EQ(a->use_rabitq, 1);
  EXPECT_EQ(a->rabitq_seed, 0u);
  EXPECT_EQ(a->rotation, b->rotation);
  // Seed 0 selects a fixed built-in seed for the generator, while the codebook still records 0.
  // Changing that constant would change the rotation obtained for seed 0.
  EXPECT_EQ(a->rotation, qz::quantizer_detail::generate_rotation(dim, 0x123456789ABCull));
  EXPECT_NE(a->rotation, other->rotation);
  EXPECT_EQ(other->rabitq_seed, 42u);

  // Orthogonal: R R^T is the identity up to rounding, and R is not the identity.
  const auto& r = a->rotation;
  double off_identity = 0;
  for (size_t i = 0; i < dim; ++i)
    for (size_t k = 0; k < dim; ++k) {
      double dot = 0;
      // Sums in double so that the check's own rounding stays far below the 1e-5 tolerance on the
      // float matrix.
      for (size_t c = 0; c < dim; ++c) dot += double(r[i * dim + c]) * r[k * dim + c];
      EXPECT_NEAR(dot, i == k ? 1.0 : 0.0, 1e-5);
      off_identity += std::fabs(r[i * dim + k] - (i == k ? 1.0f : 0.0f));
    }
  // The differences are added over all 576 entries, so a matrix that is the identity, or very
  // nearly so, fails even though it passes the orthogonality check.
  EXPECT_GT(off_identity, 1.0);
  EXPECT_EQ(qz::quantizer_detail::generate_rotation(1, 5), std::vector<float>{1.0f});
}

TEST(Quantizer, RotatedBinaryCodes) {
  const size_t dim = 20;
  auto data = lcg_rows(30, dim, 7, -3.0f, 3.0f);
  QcPtr cb = train(data, dim, config(QZ_QUANT_BINARY, QZ_QUANT_SYMMETRIC, 1, 1234));
  const auto& r = cb->rotation;
  const float* v = &data[3 * dim];
  std::vector<uint8_t> code(quant_code_size(cb.get(), dim));
  ASSERT_EQ(quant_encode(cb.get(), v, dim, code.data()), 0);
  // The code holds the signs of R v.
  for (size_t i = 0; i < dim; ++i) {
    // Accumulates in float in index order. A sum near zero could take the other sign under
    // different rounding, and the bit comparison has no tolerance.
    float s = 0;
    for (size_t c = 0; c < dim; ++c) s += r[i * dim + c] * v[c];
    EXPECT_EQ((code[i / 8] >> (7 - i % 8)) & 1, s >= 0 ? 1 : 0) << i;
  }
  // The query must be rotated before its signs are compared with the code; against its own code no
  // bit then differs.
  EXPECT_EQ(quant_distance(cb.get(), v, dim, code.data()), 0.0f);
  // Decoding gives R^T of the +-1 vector: its norm is sqrt(dim).
  std::vector<float> out(dim);
  ASSERT_EQ(quant_decode(cb.get(), code.data(), dim, out.data()), 0);
  double norm = 0;
  // An orthogonal matrix keeps length, and 20 entries of plus or minus 1 have length sqrt(20),
  // about 4.47.
  for (float f : out) norm += double(f) * f;
  EXPECT_NEAR(std::sqrt(norm), std::sqrt(double(dim)), 1e-4);
  for (size_t i = 0; i < dim; ++i) {
    float s = 0;
    // Walks down column i of R, which is row i of its transpose. The terms are added in ascending
    // order of a because the result is compared exactly.
    for (size_t a = 0; a < dim; ++a)
      s += r[a * dim + i] * (((code[a / 8] >> (7 - a % 8)) & 1) ? 1.0f : -1.0f);
    EXPECT_EQ(out[i], s);
  }
}

TEST(Quantizer, AsymmetricDistanceEqualsDistanceToDecoded) {
  const size_t dim = 37;
  auto data = lcg_rows(60, dim, 8, -3.0f, 3.0f);
  auto queries = lcg_rows(6, dim, 9, -3.0f, 3.0f);
  // Binary is left out because its distance is a bit count, not a squared distance to the decoded
  // vector.
  for (QZ_QuantType t : {QZ_QUANT_TERNARY, QZ_QUANT_2BIT, QZ_QUANT_4BIT, QZ_QUANT_8BIT}) {
    for (QZ_QuantMode mode : {QZ_QUANT_SYMMETRIC, QZ_QUANT_ASYMMETRIC}) {
      QcPtr cb = train(data, dim, config(t, mode));
      const unsigned levels = t == QZ_QUANT_TERNARY ? 3
                              : t == QZ_QUANT_2BIT  ? 4
                              : t == QZ_QUANT_4BIT  ? 16
                                                    : 256;
      // Ternary has 3 levels but still occupies 2 bits, so the level count and the field width are
      // chosen separately.
      const unsigned bits = t == QZ_QUANT_4BIT ? 4 : t == QZ_QUANT_8BIT ? 8 : 2;
      std::vector<uint8_t> own(quant_code_size(cb.get(), dim)), other(own.size());
      std::vector<float> dec(dim), dec_other(dim);
      ASSERT_EQ(quant_encode(cb.get(), &data[5 * dim], dim, other.data()), 0);
      ASSERT_EQ(quant_decode(cb.get(), other.data(), dim, dec_other.data()), 0);
      for (size_t qi = 0; qi < 6; ++qi) {
        const float* q = &queries[qi * dim];
        ASSERT_EQ(quant_encode(cb.get(), q, dim, own.data()), 0);
        ASSERT_EQ(quant_decode(cb.get(), own.data(), dim, dec.data()), 0);
        // Summed as float in component order, since the result must equal quant_distance exactly;
        // a wider type or another order could differ in the last bits.
        float direct = 0;
        for (size_t j = 0; j < dim; ++j) direct += (q[j] - dec[j]) * (q[j] - dec[j]);
        EXPECT_EQ(quant_distance(cb.get(), q, dim, own.data()), direct);

        // Bit for bit what a table of every level's squared difference would give.
        float tabled = 0;
        for (size_t j = 0; j < dim; ++j) {
          std::vector<float> table(levels);
          for (unsigned l = 0; l < levels; ++l) {
            float rec;
            if (t == QZ_QUANT_TERNARY) {
              rec = l == 0 ? -cb->std_vals[j] : l == 1 ? 0.0f : cb->std_vals[j];
            } else {
              float lo, hi;
              if (mode == QZ_QUANT_ASYMMETRIC) {
                lo = cb->min_vals[j];
                hi = cb->max_vals[j];
              } else {
                float a = cb->std_vals[j] * 3.0f;
                lo = cb->mean_vals[j] - a;
                hi = a + cb->mean_vals[j];
              }
              // The level fraction is taken first, then scaled and shifted. With lo = -3, hi = 3
              // and 4 levels, level 1 gives -3 + (1 / 3) * 6 = -1. Rearranging the formula may
              // change the rounding and break the exact match.
              rec = lo + (float(l) / float(levels - 1)) * (hi - lo);
            }
            table[l] = (q[j] - rec) * (q[j] - rec);
          }
          // The stored field picks the level, and that level's table entry is this component's
          // share of the distance.
          tabled += table[field(other.data(), bits, j)];
        }
        EXPECT_EQ(quant_distance(cb.get(), q, dim, other.data()), tabled);
      }
      // Code to code: squared distance between the decoded forms.
      float qq = 0;
      // After the query loop, own and dec still hold the last query's code and decoded form, so
      // the pair compared here is that query against row 5.
      for (size_t j = 0; j < dim; ++j) qq += (dec[j] - dec_other[j]) * (dec[j] - dec_other[j]);
      EXPECT_EQ(quant_distance_qq(cb.get(), own.data(), other.data(), dim), qq);
      EXPECT_EQ(quant_distance_qq(cb.get(), own.data(), own.data(), dim), 0.0f);
    }
  }
}

TEST(Quantizer, RefusesNullsAndDimensionMismatch) {
  auto data = lcg_rows(10, 8, 10, -3.0f, 3.0f);
  QcPtr cb = train(data, 8, config(QZ_QUANT_4BIT));
  // Eight 4-bit fields fill exactly four bytes.
  uint8_t codes[4] = {};
  float out[8];
  EXPECT_EQ(quant_encode(cb.get(), data.data(), 7, codes), -1);
  EXPECT_EQ(quant_encode(nullptr, data.data(), 8, codes), -1);
  EXPECT_EQ(quant_encode(cb.get(), nullptr, 8, codes), -1);
  EXPECT_EQ(quant_encode(cb.get(), data.data(), 8, nullptr), -1);
  EXPECT_EQ(quant_decode(cb.get(), codes, 9, out), -1);
  EXPECT_EQ(quant_decode(cb.get(), nullptr, 8, out), -1);
  EXPECT_EQ(quant_decode(cb.get(), codes, 8, nullptr), -1);
  // Failure is -1 because a sum of squares or a bit count cannot be negative, whereas 0 is a real
  // distance.
  EXPECT_EQ(quant_distance(cb.get(), data.data(), 9, codes), -1.0f);
  EXPECT_EQ(quant_distance(cb.get(), nullptr, 8, codes), -1.0f);
  EXPECT_EQ(quant_distance_qq(cb.get(), codes, codes, 9), -1.0f);
  EXPECT_EQ(quant_distance_qq(cb.get(), codes, nullptr, 8), -1.0f);
  quant_codebook_destroy(nullptr);
}

TEST(Quantizer, SaveLoadRoundTripsAndTrainingIsReproducible) {
  const size_t dim = 13;
  auto data = lcg_rows(40, dim, 11, -3.0f, 3.0f);
  std::string p1 = temp_path("rt1"), p2 = temp_path("rt2");
  // The last case asks for rotation with an 8-bit type. It is ignored, so the expected size has to
  // depend on the trained codebook's flag and not on the request.
  struct Case {
    QZ_QuantType type;
    QZ_QuantMode mode;
    int rot;
  } cases[] = {{QZ_QUANT_BINARY, QZ_QUANT_SYMMETRIC, 0},  {QZ_QUANT_BINARY, QZ_QUANT_SYMMETRIC, 1},
               {QZ_QUANT_TERNARY, QZ_QUANT_SYMMETRIC, 0}, {QZ_QUANT_2BIT, QZ_QUANT_ASYMMETRIC, 0},
               {QZ_QUANT_4BIT, QZ_QUANT_SYMMETRIC, 0},    {QZ_QUANT_8BIT, QZ_QUANT_ASYMMETRIC, 1}};
  for (const Case& c : cases) {
    QcPtr a = train(data, dim, config(c.type, c.mode, c.rot, 77));
    QcPtr b = train(data, dim, config(c.type, c.mode, c.rot, 77));
    ASSERT_EQ(quant_codebook_save(a.get(), p1.c_str()), 0);
    ASSERT_EQ(quant_codebook_save(b.get(), p2.c_str()), 0);
    const auto bytes = read_bytes(p1);
    EXPECT_EQ(bytes, read_bytes(p2)) << c.type;
    // The 36-byte header is followed by four floats per dimension (minimum, maximum, mean and
    // deviation) and, if rotated, a dim x dim float matrix. For dim 13 that is 244 bytes, or 920
    // with the rotation.
    size_t expect = 36 + 16 * dim + (a->use_rabitq ? 4 * dim * dim : 0);
    EXPECT_EQ(bytes.size(), expect);

    QcPtr loaded(quant_codebook_load(p1.c_str()));
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->type, a->type);
    EXPECT_EQ(loaded->mode, a->mode);
    EXPECT_EQ(loaded->use_rabitq, a->use_rabitq);
    EXPECT_EQ(loaded->rabitq_seed, a->rabitq_seed);
    EXPECT_EQ(loaded->rotation, a->rotation);
    EXPECT_EQ(loaded->std_vals, a->std_vals);
    // Saving the loaded codebook again and comparing bytes also covers fields not compared one by
    // one above, such as the means and the threshold.
    ASSERT_EQ(quant_codebook_save(loaded.get(), p2.c_str()), 0);
    EXPECT_EQ(read_bytes(p2), bytes);

    std::vector<uint8_t> ca(quant_code_size(a.get(), dim)), cl(ca.size());
    ASSERT_EQ(quant_encode(a.get(), &data[dim], dim, ca.data()), 0);
    ASSERT_EQ(quant_encode(loaded.get(), &data[dim], dim, cl.data()), 0);
    EXPECT_EQ(ca, cl);
  }
  QcPtr any = train(data, dim, config(QZ_QUANT_8BIT));
  EXPECT_EQ(quant_codebook_save(nullptr, p1.c_str()), -1);
  EXPECT_EQ(quant_codebook_save(any.get(), nullptr), -1);
  EXPECT_EQ(quant_codebook_save(any.get(), "/nonexistent-dir/q.qzqt"), -1);
  EXPECT_EQ(quant_codebook_load(nullptr), nullptr);
  EXPECT_EQ(quant_codebook_load("/nonexistent-dir/q.qzqt"), nullptr);

  // A save replaces an existing file whole and leaves no temporary behind.
  write_bytes(p1, std::vector<unsigned char>(9000, 0xCD));
  ASSERT_EQ(quant_codebook_save(any.get(), p1.c_str()), 0);
  // The new file is 244 bytes against the old 9000, so any leftover tail would show in the size.
  EXPECT_EQ(read_bytes(p1).size(), 36 + 16 * dim);
  EXPECT_NE(::access((p1 + ".tmp").c_str(), F_OK), 0);
  std::remove(p1.c_str());
  std::remove(p2.c_str());
}

TEST(Quantizer, DamagedFilesDoNotLoad) {
  const size_t dim = 5;
  auto data = lcg_rows(10, dim, 12, -3.0f, 3.0f);
  // A rotated binary codebook has every section of the format, so the cuts below fall inside the
  // header, the statistics and the matrix. The whole file is 36 + 80 + 100 = 216 bytes.
  QcPtr cb = train(data, dim, config(QZ_QUANT_BINARY, QZ_QUANT_SYMMETRIC, 1, 3));
  std::string p = temp_path("bad");
  ASSERT_EQ(quant_codebook_save(cb.get(), p.c_str()), 0);
  const auto good = read_bytes(p);
  // Tries each length short of the full one, from an empty file to one missing its last byte.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    write_bytes(p, std::vector<unsigned char>(good.begin(), good.begin() + cut));
    QcPtr got(quant_codebook_load(p.c_str()));
    EXPECT_EQ(got, nullptr) << "cut at " << cut;
  }
  auto bad_magic = good;
  bad_magic[3] = 'X';
  auto version2 = good;
  // Only the low byte needs changing, as the words are stored lowest byte first.
  version2[4] = 2;
  auto type5 = good;
  type5[8] = 5;
  auto dim0 = good;
  std::memset(&dim0[16], 0, 4);
  // In the first built header the dimension is 2^31, so 4 * dim * dim is 2^64, which wraps to 0 in
  // 64 bits. A loader trusting that product would see no matrix to read.
  const std::vector<unsigned char> hostile[] = {
      bad_magic,
      version2,
      type5,
      dim0,
      header(1, 0, 0x80000000u, 1),  // the rotation's byte size overflows
      header(1, 0, 0x80000000u, 0),  // 32 GiB of statistics promised, none present
      header(1, 4, 0xFFFFFFFFu, 1),
      header(1, 4, 0x10000u, 1),  // 16 GiB of rotation promised
  };
  for (const auto& bytes : hostile) {
    write_bytes(p, bytes);
    QcPtr got(quant_codebook_load(p.c_str()));
    EXPECT_EQ(got, nullptr);
  }
  std::remove(p.c_str());
}

TEST(Quantizer, HostileHeaderFromAFifoAllocatesOnlyWhatArrives) {
  // A FIFO has no size to check against, so arrays are read in bounded steps.
  std::string p = temp_path("fifo");
  // mkfifo fails if the path already exists, for instance after an interrupted run.
  std::remove(p.c_str());
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  auto bytes = header(1, 0, 0x10000u, 1);
  // Dimension 65536 calls for 256 KiB in each statistics array, but only 8 KiB follows the header,
  // so input ends inside the first one.
  bytes.resize(bytes.size() + 8192, 0);
  // Opening a FIFO for reading normally waits for a writer, so the bytes have to come from another
  // thread while this one loads.
  std::thread writer = qz_test::feed_fifo(p, std::string(bytes.begin(), bytes.end()));
  QcPtr got(quant_codebook_load(p.c_str()));
  // Joined before the check and the removal, because destroying a thread that is still joinable
  // ends the program.
  writer.join();
  EXPECT_EQ(got, nullptr);
  std::remove(p.c_str());
}

}  // namespace

}  // namespace quantizer_test
