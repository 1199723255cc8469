/*
 * Implements the C interface for keys, random values, password derivation and whole-buffer
 * AES-256-CBC with PKCS#7 padding. A context holds just a configuration, from which key derivation
 * reads the iteration count; the key record carries both the key and the IV that encryption and
 * decryption start from. Calls that can fail return 0 or -1, or a null pointer for creation. Each
 * encrypt or decrypt call expands the key anew and leaves the caller's record unchanged, so a
 * caller chaining several buffers must update the IV itself.
 */
#include "security/crypto.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "security/crypto_internal.hpp"

struct QZ_CryptoContext {
  QZ_CryptoConfig config;
};

namespace {

constexpr uint32_t kDefaultIterations = 100000;

// One draw, with this module's own line on failure.
bool draw(void* out, size_t n) {
  if (qz::random_bytes(out, n)) return true;
  std::fputs("Quazimbrel crypto: FATAL: could not obtain cryptographic randomness\n", stderr);
  return false;
}

// A C caller may store any number in an enumeration field: read it as the raw integer.
template <class E>
uint32_t raw_bits(const E& e) {
  // The copy below fills exactly four bytes, so an enumeration of another size must stop the
  // build.
  static_assert(sizeof(E) == sizeof(uint32_t));
  uint32_t v;
  std::memcpy(&v, &e, sizeof v);
  return v;
}

}  // namespace

extern "C" {

QZ_API void crypto_config_init(QZ_CryptoConfig* config) {
  if (!config) return;
  config->algorithm = QZ_CRYPTO_AES_256_CBC;
  config->kdf = QZ_KDF_PBKDF2;
  config->kdf_iterations = kDefaultIterations;
}

QZ_API QZ_CryptoContext* crypto_create(const QZ_CryptoConfig* config) {
  return qz::guarded<QZ_CryptoContext*>(nullptr, [&]() -> QZ_CryptoContext* {
    QZ_CryptoConfig c;
    // Defaults come first, so a null config still yields a usable context.
    crypto_config_init(&c);
    if (config) {
      // Only CBC and PBKDF2 exist here; a configuration asking for GCM or scrypt would otherwise
      // get them silently in their place.
      const uint32_t algorithm = raw_bits(config->algorithm), kdf = raw_bits(config->kdf);
      if (algorithm != QZ_CRYPTO_NONE && algorithm != QZ_CRYPTO_AES_256_CBC) return nullptr;
      if (kdf != QZ_KDF_NONE && kdf != QZ_KDF_PBKDF2) return nullptr;
      c = *config;
    }
    auto ctx = std::make_unique<QZ_CryptoContext>();
    ctx->config = c;
    return ctx.release();
  });
}

QZ_API void crypto_destroy(QZ_CryptoContext* ctx) { delete ctx; }

QZ_API int crypto_generate_key(QZ_CryptoKey* key) {
  if (!key) return -1;
  // The IV is drawn only if the key draw succeeded; if either fails, the whole record is wiped so
  // no half-made key survives.
  if (draw(key->key, sizeof key->key) && draw(key->iv, sizeof key->iv)) return 0;
  qz::secure_wipe(key, sizeof *key);
  return -1;
}

QZ_API int crypto_generate_iv(uint8_t* iv) {
  if (!iv) return -1;
  return draw(iv, 16) ? 0 : -1;
}

QZ_API int crypto_generate_salt(uint8_t* salt, size_t salt_len) {
  if (!salt || salt_len == 0) return -1;
  return draw(salt, salt_len) ? 0 : -1;
}

QZ_API void crypto_wipe_key(QZ_CryptoKey* key) {
  if (key) qz::secure_wipe_bytewise(key, sizeof *key);
}

QZ_API int crypto_derive_key(const QZ_CryptoContext* ctx, const uint8_t* password,
                             size_t password_len, const uint8_t* salt, size_t salt_len,
                             QZ_CryptoKey* key) {
  if (!ctx || !password || !salt || !key) return -1;
  // Wiped before the inputs are read, so password and salt must not lie inside *key.
  qz::secure_wipe(key, sizeof *key);
  // A count of 0 is accepted at creation and means the default here.
  const uint32_t c = ctx->config.kdf_iterations ? ctx->config.kdf_iterations : kDefaultIterations;
  qz::pbkdf2_hmac_sha256_block1(password, password_len, salt, salt_len, c, key->key);
  // The IV is random, not derived: the same password and salt give the same key but a new IV each
  // time, so the IV must be kept for decryption.
  if (draw(key->iv, sizeof key->iv)) return 0;
  qz::secure_wipe(key, sizeof *key);
  return -1;
}

QZ_API int crypto_encrypt(const QZ_CryptoContext* ctx, const QZ_CryptoKey* key,
                          const uint8_t* plaintext, size_t plaintext_len, uint8_t* ciphertext,
                          size_t* ciphertext_len) {
  if (!ctx || !key || !plaintext || !ciphertext || !ciphertext_len) return -1;
  // Padding is always added, 1 to 16 bytes: 20 bytes take p = 12 for a total of 32, and 32 bytes
  // take p = 16 for a total of 48. The output buffer must hold that total.
  const size_t p = 16 - plaintext_len % 16;
  size_t total;
  if (!qz::checked_add(plaintext_len, p, &total)) return -1;
  const size_t full = plaintext_len / 16;

  const qz::Aes256 aes(key->key);
  uint8_t iv[16], last[16];
  // cbc_encrypt overwrites its IV with the last ciphertext block, so it works on a copy; the
  // second call below continues the chain from it.
  std::memcpy(iv, key->iv, 16);
  aes.cbc_encrypt(iv, plaintext, ciphertext, full);
  const size_t tail = plaintext_len - full * 16;
  std::memcpy(last, plaintext + full * 16, tail);
  // tail + p is always 16, so this fills the block exactly; with no tail it is all padding.
  std::memset(last + tail, static_cast<int>(p), p);
  aes.cbc_encrypt(iv, last, ciphertext + full * 16, 1);
  qz::secure_wipe(last, sizeof last);
  qz::secure_wipe(iv, sizeof iv);
  *ciphertext_len = total;
  return 0;
}

QZ_API int crypto_decrypt(const QZ_CryptoContext* ctx, const QZ_CryptoKey* key,
                          const uint8_t* ciphertext, size_t ciphertext_len, uint8_t* plaintext,
                          size_t* plaintext_len) {
  if (!ctx || !key || !ciphertext || !plaintext || !plaintext_len) return -1;
  // Padding guarantees at least one block, and the check keeps the last-block pointer below inside
  // the buffer.
  if (ciphertext_len == 0 || ciphertext_len % 16 != 0) return -1;
  const qz::Aes256 aes(key->key);
  uint8_t iv[16];
  std::memcpy(iv, key->iv, 16);
  // Padding is removed only afterwards, so plaintext needs room for ciphertext_len bytes, not just
  // the final length.
  aes.cbc_decrypt(iv, ciphertext, plaintext, ciphertext_len / 16);
  qz::secure_wipe(iv, sizeof iv);
  const unsigned p = qz::pkcs7_padding_length(plaintext + ciphertext_len - 16);
  if (p == 0) {
    // One answer for every bad padding, and nothing decrypted left behind.
    qz::secure_wipe(plaintext, ciphertext_len);
    return -1;
  }
  *plaintext_len = ciphertext_len - p;
  return 0;
}

QZ_API int crypto_hmac_sha256(const uint8_t* key, size_t key_len, const uint8_t* data,
                              size_t data_len, uint8_t* hmac) {
  if (!key || !data || !hmac) return -1;
  qz::hmac_sha256(key, key_len, data, data_len, hmac);
  return 0;
}

QZ_API int crypto_constant_time_compare(const uint8_t* a, const uint8_t* b, size_t len) {
  return static_cast<int>(qz::constant_time_diff(a, b, len));
}

QZ_API const char* crypto_algorithm_string(QZ_CryptoAlgorithm algorithm) {
  // Switching on the raw integer lets an out-of-range value reach the default case.
  switch (raw_bits(algorithm)) {
    case QZ_CRYPTO_NONE:
      return "none";
    case QZ_CRYPTO_AES_256_CBC:
      return "AES-256-CBC";
    case QZ_CRYPTO_AES_256_GCM:
      return "AES-256-GCM";
    default:
      return "unknown";
  }
}

}  // extern "C"
