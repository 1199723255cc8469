// The shared string hashes against published and hand-computed values: bucket order in saved
// files depends on every bit of them.
#include "core/hash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace hash_test {

namespace {

TEST(Hash, Djb2SignedAndUnsignedBytes) {
  using qz::Djb2Bytes;
  EXPECT_EQ(qz::djb2("", Djb2Bytes::kSigned), 5381u);
  EXPECT_EQ(qz::djb2("a", Djb2Bytes::kSigned), 5381u * 33 + 97);
  EXPECT_EQ(qz::djb2("ab", Djb2Bytes::kUnsigned), (5381u * 33 + 97) * 33 + 98);
  // 0xE9 adds 233 unsigned, -23 signed.
  EXPECT_EQ(qz::djb2("\xE9", Djb2Bytes::kUnsigned), 5381u * 33 + 233);
  EXPECT_EQ(qz::djb2("\xE9", Djb2Bytes::kSigned), 5381u * 33 - 23);
  // Long inputs wrap modulo 2^32.
  uint32_t h = 5381;
  for (int i = 0; i < 40; ++i) h = h * 33 + 'z';
  EXPECT_EQ(qz::djb2(std::string(40, 'z'), Djb2Bytes::kSigned), h);
}

TEST(Hash, Fnv1aPublishedVectors) {
  EXPECT_EQ(qz::fnv1a_32(""), 0x811C9DC5u);
  EXPECT_EQ(qz::fnv1a_32("a"), 0xE40C292Cu);
  EXPECT_EQ(qz::fnv1a_32("foobar"), 0xBF9CF968u);
  EXPECT_EQ(qz::fnv1a_64(""), 0xCBF29CE484222325ull);
  EXPECT_EQ(qz::fnv1a_64("a"), 0xAF63DC4C8601EC8Cull);
  EXPECT_EQ(qz::fnv1a_64("foobar"), 0x85944171F73967E8ull);
  // Bytes count unsigned and embedded zeros count.
  EXPECT_NE(qz::fnv1a_32(std::string_view("a\0b", 3)), qz::fnv1a_32("ab"));
}

}  // namespace

}  // namespace hash_test
