// The security subsystem's one implementation of its primitives, for the library's own modules
// (tokens, single sign-on, encrypted files, backups, webhooks, the media store). Keep no copy of
// any of these elsewhere.
//
// Contract shared by everything here:
// - Pure functions over caller memory: no locks, no allocation, nothing printed, nothing thrown.
//   Any number of threads may call at once on distinct contexts.
// - Contexts are plain structures owned by the caller; one context is used by one thread at a time.
// - Whatever held key material is wiped before it is released: the *_final functions wipe their
//   context, and Aes256 wipes its round keys in its destructor. A caller that abandons a context
//   without finishing it calls secure_wipe on it.
// - Null pointers are the caller's fault here (the C operations check theirs first); a length of
//   0 with any pointer is fine.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qz {

// ---- Wiping, comparison, randomness ----

// Overwrites n bytes with zeros in a way the optimiser keeps (a memset followed by a compiler
// barrier that counts the buffer as read). Cheap enough for every temporary.
void secure_wipe(void* p, size_t n) noexcept;
// The same, then a second pass byte by byte through a volatile pointer (crypto_wipe_key's form).
void secure_wipe_bytewise(void* p, size_t n) noexcept;

// XOR of every byte pair ORed together: 0 when equal. Time depends only on n.
unsigned constant_time_diff(const void* a, const void* b, size_t n) noexcept;
inline bool constant_time_equal(const void* a, const void* b, size_t n) noexcept {
  return constant_time_diff(a, b, n) == 0;
}

// n bytes from the kernel (getrandom, retried until the full count), else from "/dev/urandom".
// True only when all n bytes arrived; on false the buffer is wiped. Prints nothing: each caller
// writes its own fixed line on failure.
bool random_bytes(void* out, size_t n) noexcept;

// ---- SHA-256 (FIPS 180-4) ----

struct SHA256_CTX {
  uint8_t data[64];   // the block being filled
  uint32_t datalen;   // bytes held in data, 0 to 63 between calls
  uint64_t bitlen;    // message bits already compressed
  uint32_t state[8];  // the chaining value
};

void sha256_init(SHA256_CTX* ctx) noexcept;
void sha256_update(SHA256_CTX* ctx, const void* data, size_t len) noexcept;
// The compression function over one block (state only; datalen and bitlen untouched).
void sha256_transform(SHA256_CTX* ctx, const uint8_t block[64]) noexcept;
// Padding, last compression, the 32-byte digest out; then the context is wiped (sha256_init it
// again to reuse it).
void sha256_final(SHA256_CTX* ctx, uint8_t hash[32]) noexcept;
// init, update, final on a stack context.
void sha256(const void* data, size_t len, uint8_t hash[32]) noexcept;

// ---- HMAC-SHA256 (RFC 2104) ----

struct HMAC_SHA256_CTX {
  SHA256_CTX inner;  // after the key block XOR 0x36, then the data
  SHA256_CTX outer;  // after the key block XOR 0x5C
};

// A key longer than 64 bytes is replaced by its SHA-256. The padded key block is wiped.
void hmac_sha256_init(HMAC_SHA256_CTX* ctx, const void* key, size_t key_len) noexcept;
void hmac_sha256_update(HMAC_SHA256_CTX* ctx, const void* data, size_t len) noexcept;
// The 32-byte MAC out; the context is wiped.
void hmac_sha256_final(HMAC_SHA256_CTX* ctx, uint8_t mac[32]) noexcept;
void hmac_sha256(const void* key, size_t key_len, const void* data, size_t len,
                 uint8_t mac[32]) noexcept;

// PBKDF2-HMAC-SHA256 (RFC 8018), the first 32-byte output block only, `iterations` >= 1 (0 is
// taken as 1). Every intermediate (U, T, the keyed states) is wiped.
void pbkdf2_hmac_sha256_block1(const void* password, size_t password_len, const void* salt,
                               size_t salt_len, uint32_t iterations, uint8_t out[32]) noexcept;

// ---- Hexadecimal and base64url (RFC 4648 section 5, no padding) ----

// 2 * len lowercase characters and a NUL into out (2 * len + 1 bytes).
void hex_encode(const uint8_t* data, size_t len, char* out) noexcept;

// Encodes len bytes, writes a NUL, returns the number of characters (never '='). out holds
// 4 * ceil(len / 3) + 1 bytes.
size_t base64url_encode(const uint8_t* data, size_t len, char* out) noexcept;

// The lenient decoder: trailing '=' dropped; the text of n characters needs a capacity of
// n * 3 / 4 + 1 bytes (when *out_len is smaller it is set to that need and the call fails without
// writing); any character outside the alphabet fails; a lone final character is ignored, as are
// the low bits of a short final group. On success *out_len is the number of bytes written.
// Returns 0 or -1. Several spellings decode to the same bytes, so never compare MACs this way.
int base64url_decode(const char* in, size_t in_len, uint8_t* out, size_t* out_len) noexcept;

// The canonical decode of a 32-byte signature (a token's or assertion's MAC segment): exactly 43
// alphabet characters, no '=', the two leftover low bits zero. Exactly one text is accepted per
// MAC. False (out wiped) otherwise.
bool base64url_decode_sig32(const char* in, size_t in_len, uint8_t out[32]) noexcept;

// ---- Token claims ----

// Shortest HMAC-SHA256 key a token reader or issuer accepts: the hash size (RFC 7518 section
// 3.2). A shorter key is treated as no key at all.
constexpr size_t kMinHmacKeyBytes = 32;

// False when a claims text holds a NUL byte or a \u0000 escape. The JSON library's strings end at
// their first NUL, so such a text would read as other claims than the ones signed: "admin\u0000x"
// as "admin", a member "sub\u0000x" as a second "sub". In valid JSON every backslash starts an
// escape inside a string, so passing each escape whole finds exactly the NULs a parse would give.
bool claims_text_clean(const char* text, size_t len) noexcept;

// ---- AES-256 (FIPS 197) in CBC mode ----

// Auto: AES-NI when present, else Software. Software: constant-time byte shuffles (SSSE3) when
// present, else Portable. Portable: plain 64-bit arithmetic, on every processor.
enum class AesPath { Auto, AesNi, Software, Portable };

// True when the processor has AES-NI (the Auto path then uses it).
bool aes_ni_available() noexcept;

// An expanded AES-256 key. The round keys are wiped on destruction. The software paths run in
// constant time and index no table by secret data. Every path gives the FIPS 197 results.
class Aes256 {
 public:
  // AesNi on a processor without it falls back to Software, and Software without SSSE3 to
  // Portable.
  explicit Aes256(const uint8_t key[32], AesPath path = AesPath::Auto) noexcept;
  ~Aes256();
  Aes256(const Aes256&) = delete;
  Aes256& operator=(const Aes256&) = delete;

  bool uses_aes_ni() const noexcept { return impl_ == kNi; }
  bool uses_shuffles() const noexcept { return impl_ == kShuffle; }

  void encrypt_block(const uint8_t in[16], uint8_t out[16]) const noexcept;
  void decrypt_block(const uint8_t in[16], uint8_t out[16]) const noexcept;

  // nblocks whole blocks; iv is the chaining value in and out, so consecutive calls continue one
  // CBC stream. in and out may be the same buffer (not partly overlapping ones).
  void cbc_encrypt(uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t nblocks) const noexcept;
  void cbc_decrypt(uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t nblocks) const noexcept;

 private:
  alignas(16) uint8_t enc_[15][16];  // FIPS 197 round keys, round 0 first
  alignas(16) uint8_t dec_[15][16];  // AES-NI only: the equivalent inverse cipher's round keys
  enum Impl : uint8_t { kPortable, kShuffle, kNi };
  Impl impl_;
};

// PKCS#7 (block 16): the constant-time check of a decrypted last block. Returns the padding
// length p (1 to 16) when the last p bytes all equal p, else 0; the time does not depend on the
// bytes.
unsigned pkcs7_padding_length(const uint8_t last_block[16]) noexcept;

namespace detail {
// The SHA-256 compression over nblocks consecutive blocks, on the path chosen at first use (the
// SHA extensions when the processor has them). PBKDF2 runs its fixed-layout blocks through it.
void sha256_blocks(uint32_t state[8], const uint8_t* blocks, size_t nblocks) noexcept;
// Each path on its own, for the tests that compare them.
void sha256_blocks_soft(uint32_t state[8], const uint8_t* blocks, size_t nblocks) noexcept;
void sha256_blocks_shani(uint32_t state[8], const uint8_t* blocks, size_t nblocks) noexcept;
bool sha_ni_available() noexcept;
}  // namespace detail

}  // namespace qz
