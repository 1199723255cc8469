// SHA-256 over more than 4 GiB through the incremental context: the byte count passes 32 bits, so
// a length or position kept in 32 bits anywhere would change the digest. Labelled "slow".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security/crypto_internal.hpp"

namespace auth_sha256_slow_test {

namespace {

TEST(Sha256Slow, MoreThanFourGibibytesThroughTheContext) {
  // 4096 chunks of 1 MiB (byte i of a chunk is i mod 251) and the first 13 bytes of one more.
  // Digest taken once with sha256sum over the same stream.
  std::vector<uint8_t> chunk(1 << 20);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i % 251);
  qz::SHA256_CTX ctx;
  qz::sha256_init(&ctx);
  for (int c = 0; c < 4096; ++c) {
    // Uneven pieces, so the buffered path carries across every chunk boundary.
    qz::sha256_update(&ctx, chunk.data(), 1000);
    qz::sha256_update(&ctx, chunk.data() + 1000, chunk.size() - 1000);
  }
  qz::sha256_update(&ctx, chunk.data(), 13);
  EXPECT_EQ(ctx.bitlen, ((uint64_t{4096} << 20) / 64) * 512);
  uint8_t h[32];
  qz::sha256_final(&ctx, h);
  char hex[65];
  qz::hex_encode(h, 32, hex);
  EXPECT_STREQ(hex, "d464bc0f756acd3389e6922ac98e928c34b2ee6d509113b67c5e4ecb83c2cfe8");
}

}  // namespace

}  // namespace auth_sha256_slow_test
