#include "core/crc32.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crc32_test {

TEST(Crc32, MatchesZlibValues) {
  EXPECT_EQ(qz::crc32("", 0), 0x00000000u);
  EXPECT_EQ(qz::crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(qz::crc32("The quick brown fox jumps over the lazy dog", 43), 0x414FA339u);
}

TEST(Crc32, IncrementalEqualsWhole) {
  std::vector<unsigned char> buf(1000);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<unsigned char>(i * 131 + 7);
  uint32_t whole = qz::crc32(buf.data(), buf.size());
  for (size_t cut : {0u, 1u, 7u, 8u, 9u, 500u, 999u, 1000u}) {
    uint32_t c = qz::crc32_update(0, buf.data(), cut);
    c = qz::crc32_update(c, buf.data() + cut, buf.size() - cut);
    EXPECT_EQ(c, whole) << "cut at " << cut;
  }
}

// The definition bit by bit, to check the fast paths against.
uint32_t bitwise_crc(uint32_t crc, const unsigned char* p, size_t n) {
  uint32_t c = ~crc;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
  }
  return ~c;
}

// Lengths below, at and past the 64-byte blocks the folding path takes (and their 16-byte
// remainders), at every alignment, continuing a CRC as well as starting one.
TEST(Crc32, EveryLengthAndAlignmentMatchesTheDefinition) {
  std::vector<unsigned char> buf(4096 + 64);
  uint32_t x = 12345;
  for (unsigned char& b : buf) {
    x = x * 1103515245u + 12345u;
    b = static_cast<unsigned char>(x >> 24);
  }
  size_t wrong = 0;
  for (size_t len = 0; len <= 300; ++len)
    for (size_t off = 0; off < 16; ++off)
      for (uint32_t seed : {0u, 0xCBF43926u})
        wrong += qz::crc32_update(seed, buf.data() + off, len) !=
                 bitwise_crc(seed, buf.data() + off, len);
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(qz::crc32(buf.data() + 3, 4096), bitwise_crc(0, buf.data() + 3, 4096));
}

}  // namespace crc32_test
