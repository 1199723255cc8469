// The table hashes against published reference values and hand-computed djb2 sums.
#include "core/hash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

struct Case {
  const char* text;
  uint32_t fnv32;
  uint64_t fnv64;
  uint32_t djb2;
};

TEST(Hash, ReferenceValues) {
  const Case cases[] = {
      {"", 0x811c9dc5u, 0xcbf29ce484222325ull, 5381u},
      {"a", 0xe40c292cu, 0xaf63dc4c8601ec8cull, 5381u * 33u + 'a'},
      {"foobar", 0xbf9cf968u, 0x85944171f73967e8ull, 0xfde460beu},
  };
  for (const Case& c : cases) {
    size_t n = std::strlen(c.text);
    EXPECT_EQ(qz::fnv1a32(c.text, n), c.fnv32) << c.text;
    EXPECT_EQ(qz::fnv1a64(c.text, n), c.fnv64) << c.text;
    EXPECT_EQ(qz::djb2(c.text, n), c.djb2) << c.text;
    EXPECT_EQ(qz::djb2_signed(c.text, n), c.djb2) << c.text;  // ASCII: the two agree
  }
}

TEST(Hash, HighBytesAreUnsignedExceptInSignedDjb2) {
  const unsigned char b[] = {0xff};
  // FNV-1a of 0xff: (basis ^ 0xff) * prime.
  EXPECT_EQ(qz::fnv1a32(b, 1), (0x811c9dc5u ^ 0xffu) * 16777619u);
  EXPECT_EQ(qz::djb2(b, 1), 5381u * 33u + 255u);
  EXPECT_EQ(qz::djb2_signed(b, 1), 5381u * 33u - 1u);
}

}  // namespace
