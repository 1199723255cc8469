/* The library's own symmetric cryptography: AES-256 (FIPS 197) in CBC mode with PKCS#7 padding
 * over whole buffers, HMAC-SHA256 (RFC 2104), PBKDF2-HMAC-SHA256 (RFC 8018) for turning a password
 * into a key, random keys, IVs and salts from the operating system, key wiping and a
 * constant-time comparison. No outside cryptographic library is used.
 *
 * Buffer encryption takes its IV from the key record unchanged: two encryptions with one record
 * use the same IV, so draw a fresh one (crypto_generate_iv) per message.
 *
 * Ciphertexts carry no authentication tag: decryption cannot tell a changed ciphertext from the
 * one that was written, and whether it succeeds tells whether the padding of what it decrypted was
 * right. Never let the result of a decryption (0 or -1, an error text, a refusal, its timing)
 * reach a party who can submit ciphertexts: that is a padding oracle, through which such a party
 * recovers the plaintext without the key, a few thousand tries per 16-byte block. Where tampering
 * matters, compute an HMAC (crypto_hmac_sha256) over the IV and ciphertext under a separate key,
 * and check it (crypto_constant_time_compare) before decrypting anything.
 *
 * No operation takes a lock. A context is read-only after creation and may be shared between
 * threads; key records and buffers belong to the caller. The only line printed is
 * "Quazimbrel crypto: FATAL: could not obtain cryptographic randomness\n" on the standard error
 * stream, once per failed random draw; the process goes on.
 *
 * Apart from crypto_constant_time_compare, every int operation returns 0 on success and -1 on
 * failure, -1 also for any null pointer argument. */
#ifndef QZ_SECURITY_CRYPTO_H
#define QZ_SECURITY_CRYPTO_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

typedef enum QZ_CryptoAlgorithm {
  QZ_CRYPTO_NONE = 0,
  QZ_CRYPTO_AES_256_CBC = 1,
  QZ_CRYPTO_AES_256_GCM = 2
} QZ_CryptoAlgorithm;

typedef enum QZ_KDFType { QZ_KDF_NONE = 0, QZ_KDF_PBKDF2 = 1, QZ_KDF_SCRYPT = 2 } QZ_KDFType;

/* Defaults (crypto_config_init): AES-256-CBC, PBKDF2, 100000 iterations. */
typedef struct QZ_CryptoConfig {
  QZ_CryptoAlgorithm algorithm;
  QZ_KDFType kdf;
  uint32_t kdf_iterations; /* PBKDF2 iteration count; 0 means 100000 */
} QZ_CryptoConfig;

/* Opaque context: a copy of its configuration, fixed at creation. Every operation encrypts with
 * AES-256-CBC and derives keys with PBKDF2-HMAC-SHA256; only kdf_iterations changes behaviour. */
typedef struct QZ_CryptoContext QZ_CryptoContext;

/* A caller-owned key record: the AES-256 key and the CBC initialisation vector. */
typedef struct QZ_CryptoKey {
  uint8_t key[32];
  uint8_t iv[16];
} QZ_CryptoKey;

/* Fills `config` with the defaults; null ignored. */
QZ_API void crypto_config_init(QZ_CryptoConfig* config);

/* A new context with a copy of `config` (null: the defaults). Null when memory is short, or when
 * the configuration names an algorithm or key derivation this library does not implement
 * (AES-256-GCM, scrypt, or a value outside the enumerations): those are refused rather than
 * silently replaced by CBC and PBKDF2. Release with crypto_destroy. */
QZ_API QZ_CryptoContext* crypto_create(const QZ_CryptoConfig* config);

/* Releases a context; null ignored. */
QZ_API void crypto_destroy(QZ_CryptoContext* ctx);

/* 32 random bytes into key->key, then 16 into key->iv. On any failure (including a failed draw)
 * the whole record is wiped and -1 returned. */
QZ_API int crypto_generate_key(QZ_CryptoKey* key);

/* 16 random bytes into `iv`. */
QZ_API int crypto_generate_iv(uint8_t* iv);

/* `salt_len` random bytes into `salt`; -1 for a null buffer or a length of 0. */
QZ_API int crypto_generate_salt(uint8_t* salt, size_t salt_len);

/* Overwrites all 48 bytes of the record with zeros, in a way an optimising compiler keeps; null
 * ignored. */
QZ_API void crypto_wipe_key(QZ_CryptoKey* key);

/* PBKDF2-HMAC-SHA256 of the password and salt (lengths of 0 allowed) with the context's
 * iteration count, its first 32-byte block into key->key, then a fresh random key->iv (so the IV
 * is not derived from the password). The record is zeroed first and wiped again on failure. */
QZ_API int crypto_derive_key(const QZ_CryptoContext* ctx, const uint8_t* password,
                             size_t password_len, const uint8_t* salt, size_t salt_len,
                             QZ_CryptoKey* key);

/* AES-256-CBC of the plaintext and its PKCS#7 padding (1 to 16 bytes of value p, a whole block
 * when plaintext_len is a multiple of 16) with key->key, starting from key->iv; the record is not
 * changed. *ciphertext_len receives plaintext_len + p, which `ciphertext` must hold. A
 * zero-length plaintext still needs a non-null pointer. -1 also when the padded length does not
 * fit a size_t. */
QZ_API int crypto_encrypt(const QZ_CryptoContext* ctx, const QZ_CryptoKey* key,
                          const uint8_t* plaintext, size_t plaintext_len, uint8_t* ciphertext,
                          size_t* ciphertext_len);

/* Decrypts whole-buffer AES-256-CBC from key->iv into `plaintext` (which must hold
 * ciphertext_len bytes) and checks the PKCS#7 padding in constant time; on success
 * *plaintext_len = ciphertext_len - p. -1 for a ciphertext length of 0 or not a multiple of 16,
 * and for bad padding (a wrong key or an altered ciphertext, almost always; an altered ciphertext
 * may also give 0 and altered bytes); after any failure the plaintext buffer holds no
 * decrypted bytes (it is wiped) and *plaintext_len is untouched. The result is a padding oracle
 * (see above): keep it from anyone who can choose the ciphertext. */
QZ_API int crypto_decrypt(const QZ_CryptoContext* ctx, const QZ_CryptoKey* key,
                          const uint8_t* ciphertext, size_t ciphertext_len, uint8_t* plaintext,
                          size_t* plaintext_len);

/* HMAC-SHA256 of `data` under `key` into the 32 bytes at `hmac` (lengths of 0 are fine; a key
 * longer than 64 bytes is hashed first). Allocates nothing. */
QZ_API int crypto_hmac_sha256(const uint8_t* key, size_t key_len, const uint8_t* data,
                              size_t data_len, uint8_t* hmac);

/* 0 when the `len` bytes at a and b are equal, non-zero otherwise; the time depends only on
 * `len`. A length of 0 gives 0. No null checks. */
QZ_API int crypto_constant_time_compare(const uint8_t* a, const uint8_t* b, size_t len);

/* "none", "AES-256-CBC", "AES-256-GCM", or "unknown" for any other value. A static string. */
QZ_API const char* crypto_algorithm_string(QZ_CryptoAlgorithm algorithm);

QZ_EXTERN_C_END

#endif
