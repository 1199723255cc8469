// HMAC-SHA256 (RFC 2104) on the incremental SHA-256 context, and PBKDF2's first block over it.
#include <cstring>

#include "security/crypto_internal.hpp"

namespace qz {

void hmac_sha256_init(HMAC_SHA256_CTX* ctx, const void* key, size_t key_len) noexcept {
  uint8_t block[64] = {};
  if (key_len > 64) {
    sha256(key, key_len, block);
  } else if (key_len > 0) {
    std::memcpy(block, key, key_len);
  }
  for (auto& b : block) b ^= 0x36;
  sha256_init(&ctx->inner);
  sha256_update(&ctx->inner, block, 64);
  for (auto& b : block) b ^= 0x36 ^ 0x5C;
  sha256_init(&ctx->outer);
  sha256_update(&ctx->outer, block, 64);
  secure_wipe(block, sizeof block);
}

void hmac_sha256_update(HMAC_SHA256_CTX* ctx, const void* data, size_t len) noexcept {
  sha256_update(&ctx->inner, data, len);
}

void hmac_sha256_final(HMAC_SHA256_CTX* ctx, uint8_t mac[32]) noexcept {
  uint8_t inner[32];
  sha256_final(&ctx->inner, inner);
  sha256_update(&ctx->outer, inner, 32);
  sha256_final(&ctx->outer, mac);
  secure_wipe(inner, sizeof inner);
}

void hmac_sha256(const void* key, size_t key_len, const void* data, size_t len,
                 uint8_t mac[32]) noexcept {
  HMAC_SHA256_CTX ctx;
  hmac_sha256_init(&ctx, key, key_len);
  hmac_sha256_update(&ctx, data, len);
  hmac_sha256_final(&ctx, mac);
}

namespace {

// HMAC of a 32-byte message from the two keyed states, as two compressions: the message is the
// inner block's first half and the padding after 64 + 32 bytes is fixed.
struct KeyedBlock {
  uint8_t block[64];
  KeyedBlock() {
    std::memset(block, 0, sizeof block);
    block[32] = 0x80;
    block[62] = 0x03;  // (64 + 32) * 8 = 768 bits, big-endian
  }
};

void write_be(const uint32_t state[8], uint8_t* out) {
  for (int k = 0; k < 8; ++k) {
    out[4 * k] = static_cast<uint8_t>(state[k] >> 24);
    out[4 * k + 1] = static_cast<uint8_t>(state[k] >> 16);
    out[4 * k + 2] = static_cast<uint8_t>(state[k] >> 8);
    out[4 * k + 3] = static_cast<uint8_t>(state[k]);
  }
}

}  // namespace

void pbkdf2_hmac_sha256_block1(const void* password, size_t password_len, const void* salt,
                               size_t salt_len, uint32_t iterations, uint8_t out[32]) noexcept {
  HMAC_SHA256_CTX keyed, ctx;
  hmac_sha256_init(&keyed, password, password_len);

  static constexpr uint8_t kBlockIndex[4] = {0, 0, 0, 1};
  uint8_t u[32], t[32];
  ctx = keyed;
  hmac_sha256_update(&ctx, salt, salt_len);
  hmac_sha256_update(&ctx, kBlockIndex, 4);
  hmac_sha256_final(&ctx, u);
  std::memcpy(t, u, 32);

  // The remaining iterations reuse the keyed states: U_i = HMAC(password, U_{i-1}) is one
  // compression from the inner state and one from the outer state.
  KeyedBlock in, outer_block;
  uint32_t state[8];
  for (uint32_t i = 1; i < iterations; ++i) {
    std::memcpy(in.block, u, 32);
    std::memcpy(state, keyed.inner.state, sizeof state);
    detail::sha256_blocks(state, in.block, 1);
    write_be(state, outer_block.block);
    std::memcpy(state, keyed.outer.state, sizeof state);
    detail::sha256_blocks(state, outer_block.block, 1);
    write_be(state, u);
    for (int k = 0; k < 32; ++k) t[k] ^= u[k];
  }
  std::memcpy(out, t, 32);
  secure_wipe(u, sizeof u);
  secure_wipe(t, sizeof t);
  secure_wipe(state, sizeof state);
  secure_wipe(in.block, sizeof in.block);
  secure_wipe(outer_block.block, sizeof outer_block.block);
  secure_wipe(&keyed, sizeof keyed);
  secure_wipe(&ctx, sizeof ctx);
}

}  // namespace qz
