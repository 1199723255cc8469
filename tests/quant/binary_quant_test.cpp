/*
 * Checks one-bit-per-component sign codes and the Hamming distance between them. Tests get records
 * from binary_quantize or, when exact bytes matter, from wrap_copy, compare them through both
 * distance functions, then release each with binary_vector_destroy. Expected distances come from
 * hand-worked bits or from a plain count over the source floats, and the same data also goes
 * through the C++ functions in qz::binary.
 */
#include "specialized/binary_quant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "quant/binary_quant.hpp"

namespace binary_quant_test {

namespace {

// Builds a record around chosen bytes. The heap copy is freed here only if wrapping fails; on
// success it stays with the record, so callers release the record and not the buffer.
QZ_BinaryVector* wrap_copy(std::vector<uint8_t> bytes, size_t dim) {
  auto* buf = static_cast<uint8_t*>(std::malloc(bytes.size()));
  std::memcpy(buf, bytes.data(), bytes.size());
  QZ_BinaryVector* v = binary_vector_wrap(buf, dim);
  if (!v) std::free(buf);
  return v;
}

TEST(BinaryQuant, BitLayout) {
  EXPECT_EQ(binary_bytes_needed(0), 0u);
  EXPECT_EQ(binary_bytes_needed(1), 1u);
  EXPECT_EQ(binary_bytes_needed(8), 1u);
  EXPECT_EQ(binary_bytes_needed(9), 2u);
  // Rounding up as (dim + 7) / 8 would wrap here: SIZE_MAX + 7 becomes 6, which gives 0 bytes.
  EXPECT_EQ(binary_bytes_needed(SIZE_MAX), SIZE_MAX / 8 + 1);

  // Dimension 9: components 0..7 fill byte 0 from its top bit down, component 8 tops byte 1.
  const float x[9] = {1, -1, -1, -1, -1, -1, -1, 2, 0.5f};
  QZ_BinaryVector* v = binary_quantize(x, 9);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->bytes_per_vector, 2u);
  // Components 0 and 7 are non-negative, so 0x80 | 0x01 = 0x81.
  EXPECT_EQ(v->bits[0], 0x81);
  EXPECT_EQ(v->bits[1], 0x80);
  binary_vector_destroy(v);

  // -0.0 is >= 0 and gives 1; a NaN gives 0; padding stays 0.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float y[3] = {-0.0f, nan, -1e-30f};
  v = binary_quantize(y, 3);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->bits[0], 0x80);
  binary_vector_destroy(v);
}

TEST(BinaryQuant, FourComponentFixture) {
  const float a[4] = {1, -1, 0, -0.5f};
  const float b[4] = {-1, -1, 2, 3};
  QZ_BinaryVector* va = binary_quantize(a, 4);
  QZ_BinaryVector* vb = binary_quantize(b, 4);
  ASSERT_NE(va, nullptr);
  ASSERT_NE(vb, nullptr);
  EXPECT_EQ(va->bits[0], 0xA0);  // 1010
  EXPECT_EQ(vb->bits[0], 0x30);  // 0011
  // 1010 xor 0011 is 1001, two set bits, so components 0 and 3 differ.
  EXPECT_EQ(binary_hamming_distance(va, vb), 2u);
  EXPECT_EQ(binary_hamming_distance_fast(va, vb), 2u);
  binary_vector_destroy(va);
  binary_vector_destroy(vb);
}

TEST(BinaryQuant, PaddingBitsIgnored) {
  // 12 components: the low 4 bits of byte 1 are padding. Also 68 (one word + one partial byte)
  // and 64 + 60 bits where the partial byte sits inside the last whole word (n = 16, dim 124).
  struct Case {
    size_t dim;
    size_t pad_byte;
    uint8_t pad_mask;
  };
  for (Case c : {Case{12, 1, 0x0F}, Case{68, 8, 0x0F}, Case{124, 15, 0x0F}, Case{1, 0, 0x7F}}) {
    const size_t n = binary_bytes_needed(c.dim);
    std::vector<uint8_t> x(n, 0x5A), y(n, 0x5A);
    // The two records now differ in padding alone, so any count above 0 comes from bits past the
    // dimension.
    y[c.pad_byte] ^= c.pad_mask;
    QZ_BinaryVector* a = wrap_copy(x, c.dim);
    QZ_BinaryVector* b = wrap_copy(y, c.dim);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(binary_hamming_distance(a, b), 0u) << c.dim;
    // One real bit flipped in the same byte counts.
    b->bits[c.pad_byte] ^= 0x80;
    // The top bit of that byte is component 8, 64, 120 or 0, a real one in each case. The padding
    // still differs, yet the count is 1.
    EXPECT_EQ(binary_hamming_distance_fast(a, b), 1u) << c.dim;
    binary_vector_destroy(a);
    binary_vector_destroy(b);
  }
}

TEST(BinaryQuant, MatchesBitByBitCount) {
  std::mt19937 rng(7);
  std::normal_distribution<float> g;
  // The sizes fall on and around byte and 64-bit word boundaries.
  for (size_t dim : {1u, 7u, 8u, 63u, 64u, 65u, 72u, 100u, 128u, 1000u}) {
    std::vector<float> x(dim), y(dim);
    for (size_t i = 0; i < dim; ++i) {
      x[i] = g(rng);
      y[i] = g(rng);
    }
    size_t want = 0;
    for (size_t i = 0; i < dim; ++i) want += (x[i] >= 0) != (y[i] >= 0);
    QZ_BinaryVector* a = binary_quantize(x.data(), dim);
    QZ_BinaryVector* b = binary_quantize(y.data(), dim);
    EXPECT_EQ(binary_hamming_distance_fast(a, b), want) << dim;
    EXPECT_EQ(qz::binary::hamming(a->bits, b->bits, a->bytes_per_vector, dim), want);
    // Starting from 0xFF shows that quantize_into must clear bits as well as set them, padding
    // included, to match byte for byte.
    std::vector<uint8_t> raw(binary_bytes_needed(dim), 0xFF);
    qz::binary::quantize_into(x.data(), dim, raw.data());
    EXPECT_EQ(std::memcmp(raw.data(), a->bits, raw.size()), 0);
    binary_vector_destroy(a);
    binary_vector_destroy(b);
  }
}

TEST(BinaryQuant, Refusals) {
  const float x[16] = {};
  EXPECT_EQ(binary_quantize(nullptr, 4), nullptr);
  EXPECT_EQ(binary_quantize(x, 0), nullptr);
  uint8_t byte = 0;
  EXPECT_EQ(binary_vector_wrap(nullptr, 4), nullptr);
  EXPECT_EQ(binary_vector_wrap(&byte, 0), nullptr);
  binary_vector_destroy(nullptr);

  QZ_BinaryVector* a = binary_quantize(x, 8);
  QZ_BinaryVector* b = binary_quantize(x, 9);
  QZ_BinaryVector* c = binary_quantize(x, 16);
  EXPECT_EQ(binary_hamming_distance(a, b), SIZE_MAX);  // different dimensions
  EXPECT_EQ(binary_hamming_distance_fast(a, nullptr), SIZE_MAX);
  EXPECT_EQ(binary_hamming_distance(nullptr, a), SIZE_MAX);
  QZ_BinaryVector hollow{nullptr, 8, 1};
  EXPECT_EQ(binary_hamming_distance(a, &hollow), SIZE_MAX);
  // Same dimension but a second record claiming more bytes than the first.
  QZ_BinaryVector lying{c->bits, 8, 2};
  // Both dimensions are 8, but the byte counts are 1 and 2. The lying record borrows c's bits, so
  // only c is destroyed.
  EXPECT_EQ(binary_hamming_distance(a, &lying), SIZE_MAX);
  EXPECT_EQ(binary_hamming_distance(a, a), 0u);
  binary_vector_destroy(a);
  binary_vector_destroy(b);
  binary_vector_destroy(c);
}

}  // namespace

}  // namespace binary_quant_test
