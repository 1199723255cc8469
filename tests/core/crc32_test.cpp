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

}  // namespace crc32_test
