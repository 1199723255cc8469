/*
 * Tests scalar codes of 4, 8 and 16 bits, with one range for the whole vector or one per
 * component. A record comes either from scalar_quantize, which takes the range from the vector
 * itself, or from scalar_quantize_train followed by quantize_against, which encodes a vector
 * against a range learned from several rows. Decoding and distance both need codes, so a trained
 * range alone is refused by both. The last test ties the parts together: distance to a code must
 * match, bit for bit, the ordinary distance to its decoded vector.
 */
#include "storage/scalar_quant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "quant/scalar_quant.hpp"
#include "schema/vector.h"
#include "search/distance.h"

namespace scalar_quant_test {

namespace {

// Lets unique_ptr release records, trained ranges included, through the library; a null result is
// simply held as empty.
struct SqvDeleter {
  void operator()(QZ_ScalarQuantVector* v) const { scalar_quant_vector_destroy(v); }
};
using Sqv = std::unique_ptr<QZ_ScalarQuantVector, SqvDeleter>;

// Prefills with -999 so that a component the decoder fails to write stands out in the comparison.
std::vector<float> decoded(const QZ_ScalarQuantVector* v) {
  std::vector<float> out(v->dimension, -999.0f);
  EXPECT_EQ(scalar_dequantize(v, out.data()), 0);
  return out;
}

TEST(ScalarQuant, BytesNeeded) {
  struct Case {
    size_t dim;
    uint8_t bits;
    size_t want;
  };
  // Four-bit codes share bytes and round up, so 5 components need 3. Width 7 still reports one
  // byte per component, although quantizing refuses it. The huge 16-bit case reports 0, not a
  // count.
  for (Case c : {Case{5, 4, 3}, Case{3, 16, 6}, Case{0, 8, 0}, Case{7, 0, 0}, Case{9, 8, 9},
                 Case{1, 4, 1}, Case{3, 7, 3}, Case{SIZE_MAX / 2, 16, 0}}) {
    EXPECT_EQ(scalar_quant_bytes_needed(c.dim, c.bits), c.want) << c.dim << " x " << int(c.bits);
  }
}

TEST(ScalarQuant, Global4BitFixture) {
  const float x[4] = {0, 1, 2, 3};
  QZ_ScalarQuantConfig cfg{4, 0};
  Sqv v(scalar_quantize(x, 4, &cfg));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->bytes_per_vector, 2u);
  EXPECT_EQ(v->min_vals[0], 0.0f);
  EXPECT_EQ(v->max_vals[0], 3.0f);
  // Each code is x / 3 * 15 + 0.5 cut to an integer: 0, 5, 10, 15. The earlier component takes the
  // high nibble, giving 0x05 and 0xAF.
  EXPECT_EQ(v->quantized[0], 0x05);
  EXPECT_EQ(v->quantized[1], 0xAF);
  EXPECT_EQ(decoded(v.get()), (std::vector<float>{0, 1, 2, 3}));
}

TEST(ScalarQuant, GlobalCodesAtEachWidth) {
  // [0, 0.5, 1] over bounds (0, 1): the middle value lands at maxq/2 + 0.5, i.e. the upper code.
  const float x[3] = {0.0f, 0.5f, 1.0f};
  struct Case {
    uint8_t bits;
    std::vector<uint8_t> bytes;
  };
  // The 16-bit codes are stored low byte first, so 0x8000 appears as 00 80. At 4 bits the third
  // code, 15, sits alone in the high nibble of 0xF0.
  for (const Case& c : {Case{4, {0x08, 0xF0}}, Case{8, {0x00, 0x80, 0xFF}},
                        Case{16, {0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF}}}) {
    QZ_ScalarQuantConfig cfg{c.bits, 0};
    Sqv v(scalar_quantize(x, 3, &cfg));
    ASSERT_TRUE(v);
    ASSERT_EQ(v->bytes_per_vector, c.bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(v->quantized, v->quantized + v->bytes_per_vector), c.bytes)
        << int(c.bits);
    std::vector<float> d = decoded(v.get());
    EXPECT_EQ(d[0], 0.0f);
    EXPECT_EQ(d[2], 1.0f);
    float maxq = float((1u << c.bits) - 1u);
    // The largest code is odd, so the half falls between two codes and goes up: at 8 bits 127.5
    // becomes 128, which decodes to 128 / 255.
    EXPECT_EQ(d[1], (std::floor(maxq / 2) + 1) / maxq);
  }
}

TEST(ScalarQuant, PerDimensionSingleVectorDecodesExactly) {
  const float x[5] = {-3.25f, 0.0f, 1e-7f, 42.5f, -0.0f};
  for (uint8_t bits : {4, 8, 16}) {
    QZ_ScalarQuantConfig cfg{bits, 1};
    // With a single vector, each component's minimum and maximum are both its own value. The range
    // has no width, so the code is 0 and decoding returns the bound itself.
    Sqv v(scalar_quantize(x, 5, &cfg));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->per_dimension, 1);
    for (size_t i = 0; i < v->bytes_per_vector; ++i) EXPECT_EQ(v->quantized[i], 0);
    std::vector<float> d = decoded(v.get());
    // Equal values (a -0.0 comes back as +0.0: 0 x 0 + -0.0 is +0.0).
    EXPECT_EQ(d, std::vector<float>(x, x + 5)) << int(bits);
  }
}

TEST(ScalarQuant, ConstantVectorGlobal) {
  const float x[3] = {7.5f, 7.5f, 7.5f};
  QZ_ScalarQuantConfig cfg{8, 0};
  Sqv v(scalar_quantize(x, 3, &cfg));
  ASSERT_TRUE(v);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(v->quantized[i], 0);
  EXPECT_EQ(decoded(v.get()), (std::vector<float>{7.5f, 7.5f, 7.5f}));
}

TEST(ScalarQuant, Refusals) {
  const float x[2] = {1, 2};
  for (uint8_t bits : {0, 1, 7, 12, 32}) {
    QZ_ScalarQuantConfig cfg{bits, 0};
    EXPECT_EQ(scalar_quantize(x, 2, &cfg), nullptr) << int(bits);
    EXPECT_EQ(scalar_quantize_train(x, 1, 2, &cfg), nullptr) << int(bits);
  }
  QZ_ScalarQuantConfig cfg{8, 0};
  EXPECT_EQ(scalar_quantize(nullptr, 2, &cfg), nullptr);
  EXPECT_EQ(scalar_quantize(x, 0, &cfg), nullptr);
  EXPECT_EQ(scalar_quantize(x, 2, nullptr), nullptr);
  EXPECT_EQ(scalar_quantize_train(x, 0, 2, &cfg), nullptr);
  EXPECT_EQ(scalar_quantize_train(x, 1, 0, &cfg), nullptr);
  EXPECT_EQ(scalar_quantize_train(nullptr, 1, 2, &cfg), nullptr);
  // The array x holds two floats, so the oversized requests here and on the next line must be
  // refused from the numbers alone, before any element is read.
  EXPECT_EQ(scalar_quantize_train(x, SIZE_MAX / 2, 4, &cfg), nullptr);  // count x dim overflows
  EXPECT_EQ(scalar_quantize(x, SIZE_MAX / 4, &cfg), nullptr);           // bytes overflow

  float out[2];
  EXPECT_EQ(scalar_dequantize(nullptr, out), -1);
  Sqv v(scalar_quantize(x, 2, &cfg));
  EXPECT_EQ(scalar_dequantize(v.get(), nullptr), -1);
  EXPECT_EQ(scalar_quant_distance(nullptr, v.get(), QZ_DISTANCE_EUCLIDEAN), -1.0f);
  EXPECT_EQ(scalar_quant_distance(x, nullptr, QZ_DISTANCE_EUCLIDEAN), -1.0f);
  // Metric numbers run from 0 to 4, so 5 and -1 lie just outside on either side.
  EXPECT_EQ(scalar_quant_distance(x, v.get(), 5), -1.0f);
  EXPECT_EQ(scalar_quant_distance(x, v.get(), -1), -1.0f);
  scalar_quant_vector_destroy(nullptr);
}

TEST(ScalarQuant, TrainPerDimensionAndGlobal) {
  // Two rows, (1, 5) and (3, 5): column 0 ranges over 1 to 3 and column 1 is constant.
  const float data[4] = {1, 5, 3, 5};
  QZ_ScalarQuantConfig per{8, 1};
  Sqv t(scalar_quantize_train(data, 2, 2, &per));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->quantized, nullptr);
  EXPECT_EQ(t->bytes_per_vector, 2u);
  EXPECT_EQ(t->min_vals[0], 1.0f);
  EXPECT_EQ(t->min_vals[1], 5.0f);
  EXPECT_EQ(t->max_vals[0], 3.0f);
  EXPECT_EQ(t->max_vals[1], 5.0f);
  // A range without codes cannot be decoded or measured.
  float out[2];
  EXPECT_EQ(scalar_dequantize(t.get(), out), -1);
  EXPECT_EQ(scalar_quant_distance(data, t.get(), QZ_DISTANCE_EUCLIDEAN), -1.0f);

  // Encoding against the range: dimension 1 has no width, so it always encodes to 0.
  const float x[2] = {2.0f, 9.0f};
  Sqv c(qz::sq::quantize_against(*t, x, 8, 1));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->quantized[0], 128);  // (2-1)/2 x 255 + 0.5 = 128
  EXPECT_EQ(c->quantized[1], 0);
  // The code keeps its own copy of the bounds, so it and the trained range can be destroyed
  // independently.
  EXPECT_NE(c->min_vals, t->min_vals);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaNs are left out of the range. One comes first, so starting the minimum and maximum from the
  // first element would spoil both.
  const float g[6] = {nan, -2.0f, 4.0f, nan, 0.5f, 1.0f};
  QZ_ScalarQuantConfig glob{16, 0};
  Sqv tg(scalar_quantize_train(g, 3, 2, &glob));
  ASSERT_TRUE(tg);
  EXPECT_EQ(tg->min_vals[0], -2.0f);
  EXPECT_EQ(tg->max_vals[0], 4.0f);
  // A global range cannot feed a per-dimension code.
  EXPECT_EQ(qz::sq::quantize_against(*tg, x, 8, 1), nullptr);
}

// The rule under test is (x - lo) / (hi - lo) * maxq + 0.5 cut to an integer, with results held to
// 0..maxq and 0 returned when hi is not above lo.
TEST(ScalarQuant, EncodeRuleEdges) {
  using qz::sq::encode_value;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(encode_value(-5.0f, 0.0f, 1.0f, 255), 0u);   // below the range
  EXPECT_EQ(encode_value(5.0f, 0.0f, 1.0f, 255), 255u);  // above it
  EXPECT_EQ(encode_value(0.5f, 0.0f, 1.0f, 15), 8u);     // 7.5 + 0.5: the half goes up
  EXPECT_EQ(encode_value(0.5f, 1.0f, 1.0f, 15), 0u);     // no width
  EXPECT_EQ(encode_value(0.5f, 2.0f, 1.0f, 15), 0u);     // inverted bounds
  EXPECT_EQ(encode_value(nan, 0.0f, 1.0f, 65535), 0u);   // NaN never reaches the conversion
  EXPECT_EQ(encode_value(1.0f, 0.0f, 1.0f, 65535), 65535u);
}

TEST(ScalarQuant, OddDimension4BitLeavesLowNibbleZero) {
  const float x[3] = {3, 0, 3};
  QZ_ScalarQuantConfig cfg{4, 0};
  Sqv v(scalar_quantize(x, 3, &cfg));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->quantized[0], 0xF0);
  EXPECT_EQ(v->quantized[1], 0xF0);
  EXPECT_EQ(decoded(v.get()), (std::vector<float>{3, 0, 3}));
}

TEST(ScalarQuant, DecodeGuards) {
  const float x[4] = {0, 1, 2, 3};
  QZ_ScalarQuantConfig cfg{8, 0};
  Sqv v(scalar_quantize(x, 4, &cfg));
  ASSERT_TRUE(v);
  float out[4];
  v->bytes_per_vector = 3;  // claims fewer codes than the dimension needs
  EXPECT_EQ(scalar_dequantize(v.get(), out), -1);
  EXPECT_EQ(scalar_quant_distance(x, v.get(), QZ_DISTANCE_EUCLIDEAN), -1.0f);
  // The true size is put back so that the next check depends on the width alone.
  v->bytes_per_vector = 4;
  v->bits = 5;  // an unknown width decodes to the lower bound
  ASSERT_EQ(scalar_dequantize(v.get(), out), 0);
  for (float f : out) EXPECT_EQ(f, 0.0f);
}

TEST(ScalarQuant, DistanceMatchesDistanceOnDecoded) {
  const size_t dim = 37;
  std::vector<float> x(dim), q(dim);
  for (size_t i = 0; i < dim; ++i) {
    x[i] = std::sin(float(i) * 0.7f) * 3.0f;
    q[i] = std::cos(float(i) * 0.3f);
  }
  std::vector<float> scratch(dim);
  for (uint8_t bits : {4, 8, 16}) {
    for (int per : {0, 1}) {
      QZ_ScalarQuantConfig cfg{bits, per};
      Sqv t(scalar_quantize_train(x.data(), 1, dim, &cfg));
      // Train over two rows so per-dimension ranges are not all zero.
      std::vector<float> two(x);
      // The rows are x and then q, so each component's range covers both and x always encodes
      // without clamping.
      two.insert(two.end(), q.begin(), q.end());
      t.reset(scalar_quantize_train(two.data(), 2, dim, &cfg));
      ASSERT_TRUE(t);
      Sqv c(qz::sq::quantize_against(*t, x.data(), bits, per));
      ASSERT_TRUE(c);
      std::vector<float> d = decoded(c.get());
      // These views borrow the arrays of q and d, which must outlive them; nothing here frees the
      // views.
      QZ_Vector qa{dim, q.data(), nullptr}, da{dim, d.data(), nullptr};
      for (int type = 0; type <= 4; ++type) {
        float want = distance(&qa, &da, static_cast<QZ_DistanceType>(type));
        float got = scalar_quant_distance(q.data(), c.get(), type);
        float internal =
            qz::sq::distance(q.data(), *c, static_cast<QZ_DistanceType>(type), scratch.data());
        // Comparing bytes is stricter than ==: it tells 0.0 from -0.0 and leaves no rounding
        // tolerance, so the distance on codes must follow the same arithmetic as distance().
        EXPECT_EQ(std::memcmp(&got, &want, 4), 0) << int(bits) << " " << per << " " << type;
        EXPECT_EQ(std::memcmp(&internal, &want, 4), 0);
      }
    }
  }
}

}  // namespace

}  // namespace scalar_quant_test
