// AES-256, CBC with PKCS#7, HMAC-SHA256, PBKDF2, random draws and the context operations: the
// published vectors, both AES paths, the padding table, and every failure the contract names.
#include "security/crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "security/crypto_internal.hpp"

namespace crypto_test {

namespace {

// Each pair of digits becomes a byte, so "0202" gives {2, 2}. Halving the length drops an odd last
// digit, so literals need an even number of digits.
std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> v(h.size() / 2);
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<uint8_t>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
  return v;
}

// Writes the high four bits first and in lower case, because the results are compared as strings
// with lower-case literals.
std::string tohex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Frees the context when a test leaves early through a failed ASSERT. A unique_ptr does not call
// its deleter for null, so a refused configuration is fine too.
struct CtxDeleter {
  void operator()(QZ_CryptoContext* c) const { crypto_destroy(c); }
};
using Ctx = std::unique_ptr<QZ_CryptoContext, CtxDeleter>;

// An iteration count of 0 selects the library's default of 100000. Tests that derive keys and
// don't need that count pass their own. The result is null when crypto_create refuses the
// configuration.
Ctx make_ctx(uint32_t iterations = 0) {
  QZ_CryptoConfig c;
  crypto_config_init(&c);
  c.kdf_iterations = iterations;
  return Ctx(crypto_create(&c));
}

// Every path this processor can run: portable always, byte shuffles and AES-NI where present.
std::vector<qz::AesPath> paths() {
  // Portable must stay first: AllPathsAreBitIdentical takes the first entry as its reference.
  std::vector<qz::AesPath> p{qz::AesPath::Portable};
  const uint8_t k[32] = {};
  // Asking for Software does not ensure that shuffles are used, so a trial object is built with a
  // zero key and asked. Without this check the list could name a path that the processor can't
  // run.
  if (qz::Aes256(k, qz::AesPath::Software).uses_shuffles()) p.push_back(qz::AesPath::Software);
  if (qz::aes_ni_available()) p.push_back(qz::AesPath::AesNi);
  return p;
}

const char* name(qz::AesPath p) {
  return p == qz::AesPath::Portable   ? "portable"
         : p == qz::AesPath::Software ? "shuffles"
                                      : "AES-NI";
}

TEST(Aes256, Fips197ExampleOnEveryPath) {
  const auto key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const auto plain = unhex("00112233445566778899aabbccddeeff");
  for (auto path : paths()) {
    qz::Aes256 aes(key.data(), path);
    // Confirms that the object runs the path it was asked for. If it fell back to another one, the
    // vectors would still match and the intended path would go untested.
    EXPECT_EQ(aes.uses_aes_ni(), path == qz::AesPath::AesNi);
    EXPECT_EQ(aes.uses_shuffles(), path == qz::AesPath::Software);
    uint8_t c[16], back[16];
    aes.encrypt_block(plain.data(), c);
    EXPECT_EQ(tohex(c, 16), "8ea2b7ca516745bfeafc49904b496089") << name(path);
    aes.decrypt_block(c, back);
    EXPECT_EQ(tohex(back, 16), "00112233445566778899aabbccddeeff") << name(path);
  }
}

// CBC-AES256.Encrypt and .Decrypt, four blocks.
TEST(Aes256, Sp80038aCbcVectorsOnEveryPath) {
  const auto key = unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const auto iv = unhex("000102030405060708090a0b0c0d0e0f");
  const auto plain = unhex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string cipher =
      "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
      "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";
  for (auto path : paths()) {
    qz::Aes256 aes(key.data(), path);
    // The chain buffer is read and updated by each CBC call: it goes in as the IV and comes out as
    // the last ciphertext block. It must be set to the IV again before decryption starts.
    uint8_t chain[16], out[64];
    std::memcpy(chain, iv.data(), 16);
    aes.cbc_encrypt(chain, plain.data(), out, 4);
    EXPECT_EQ(tohex(out, 64), cipher) << name(path);
    // Skips 96 hex digits, or 48 bytes, which leaves the fourth and last ciphertext block.
    EXPECT_EQ(tohex(chain, 16), cipher.substr(96)) << name(path);  // continues the stream
    // Decrypt in place, in two calls, so the chaining value carries over between them.
    std::memcpy(chain, iv.data(), 16);
    // In place, each plaintext block overwrites a ciphertext block that the next one still needs
    // for its XOR. The result is right only if that ciphertext is kept first, both within the call
    // of three blocks and from the first call to the second.
    aes.cbc_decrypt(chain, out, out, 1);
    aes.cbc_decrypt(chain, out + 16, out + 16, 3);
    EXPECT_EQ(0, std::memcmp(out, plain.data(), 64)) << name(path);
  }
}

TEST(Aes256, AllPathsAreBitIdentical) {
  const auto all = paths();
  if (all.size() < 2) GTEST_SKIP() << "only the portable path on this processor";
  // A fixed seed makes a failing trial repeatable, and the trial number is in the messages.
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 40; ++trial) {
    uint8_t key[32], iv[16];
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    for (auto& b : iv) b = static_cast<uint8_t>(rng());
    // From 1 to 20 blocks. A single block never fills a batch of eight, while 20 blocks make two
    // batches and four left over.
    const size_t blocks = 1 + rng() % 20;  // crosses the eight-block decryption batches
    std::vector<uint8_t> data(16 * blocks);
    for (auto& x : data) x = static_cast<uint8_t>(rng());
    std::vector<uint8_t> enc_ref, dec_ref;
    uint8_t chain_ref[16];
    for (auto path : all) {
      qz::Aes256 aes(key, path);
      std::vector<uint8_t> enc(data.size()), dec(data.size());
      uint8_t chain[16];
      std::memcpy(chain, iv, 16);
      aes.cbc_encrypt(chain, data.data(), enc.data(), blocks);
      // Decryption starts from the IV again and works on the random data, not on enc, so a fault
      // in encryption can't affect the comparison of dec. This overwrites the chain left by
      // encryption, so only the value left by decryption is compared below.
      std::memcpy(chain, iv, 16);
      aes.cbc_decrypt(chain, data.data(), dec.data(), blocks);
      // The first path fills the references. The data has at least 16 bytes, so enc_ref is empty
      // only on that first pass.
      if (enc_ref.empty()) {
        enc_ref = enc;
        dec_ref = dec;
        std::memcpy(chain_ref, chain, 16);
        continue;
      }
      ASSERT_EQ(enc, enc_ref) << name(path) << " " << trial;
      ASSERT_EQ(dec, dec_ref) << name(path) << " " << trial;
      EXPECT_EQ(0, std::memcmp(chain, chain_ref, 16));
    }
  }
}

TEST(Pkcs7, PaddingTable) {
  struct Case {
    const char* tail;  // the last bytes of the block, hex; the rest is 0x41
    unsigned expect;
  };
  // The last byte gives the length n, which must be from 1 to 16, and the last n bytes must all
  // equal n. For "040303" the last byte says 3, but the third from the end is 4, so the answer is
  // 0. No valid padding has length 0, so 0 can stand for invalid.
  const Case cases[] = {
      {"01", 1},
      {"0202", 2},
      {"41414141414141414141414141414102", 0},  // one 02 only
      {"030303", 3},
      {"040303", 0},
      {"10101010101010101010101010101010", 16},
      {"10101010101010101010101010101110", 0},
      {"00", 0},
      {"11", 0},  // 17
      {"ff", 0},
      {"0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f", 15},
      {"0e0f0f0f0f0f0f0f0f0f0f0f0f0f0f", 0},
  };
  for (const auto& c : cases) {
    uint8_t block[16];
    std::memset(block, 0x41, 16);
    const auto tail = unhex(c.tail);
    // Aligns the tail with the end of the block, where the padding is read. A tail of three bytes
    // lands at 13 to 15, and 0x41 stays in the rest.
    std::memcpy(block + 16 - tail.size(), tail.data(), tail.size());
    EXPECT_EQ(qz::pkcs7_padding_length(block), c.expect) << c.tail;
  }
}

TEST(CryptoBuffers, RoundTripsForLengthsZeroToForty) {
  auto ctx = make_ctx();
  ASSERT_TRUE(ctx);
  QZ_CryptoKey key;
  ASSERT_EQ(crypto_generate_key(&key), 0);
  uint8_t plain[41], cipher[64], back[64];
  for (size_t i = 0; i < sizeof plain; ++i) plain[i] = static_cast<uint8_t>(i * 13 + 5);
  for (size_t len = 0; len <= 40; ++len) {
    // The 999 shows that decryption stores a length even when the plaintext is empty and the right
    // answer is 0.
    size_t clen = 0, plen = 999;
    ASSERT_EQ(crypto_encrypt(ctx.get(), &key, plain, len, cipher, &clen), 0) << len;
    EXPECT_EQ(clen, (len / 16 + 1) * 16) << len;  // 0 -> 16, 16 -> 32, 17 -> 32
    ASSERT_EQ(crypto_decrypt(ctx.get(), &key, cipher, clen, back, &plen), 0) << len;
    EXPECT_EQ(plen, len);
    EXPECT_EQ(0, std::memcmp(back, plain, len)) << len;
  }
}

TEST(CryptoBuffers, MatchesTheCbcVectorAndPadsWithAWholeBlock) {
  auto ctx = make_ctx();
  QZ_CryptoKey key;
  const auto k = unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const auto iv = unhex("000102030405060708090a0b0c0d0e0f");
  std::memcpy(key.key, k.data(), 32);
  std::memcpy(key.iv, iv.data(), 16);
  const auto plain = unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  uint8_t c[48];
  size_t clen = 0;
  ASSERT_EQ(crypto_encrypt(ctx.get(), &key, plain.data(), 32, c, &clen), 0);
  ASSERT_EQ(clen, 48u);
  // Only the first two blocks can be compared with the published ciphertext. Padding adds a third,
  // which does not change the ones before it.
  EXPECT_EQ(tohex(c, 32), "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d");
  // The third block is sixteen bytes of 0x10 chained on the second.
  qz::Aes256 aes(key.key);
  uint8_t x[16];
  // CBC XORs each plaintext block with the ciphertext block before it and then encrypts the
  // result. Doing both by hand gives the expected third block without going through the function
  // under test.
  for (int i = 0; i < 16; ++i) x[i] = 0x10 ^ c[16 + i];
  uint8_t expect[16];
  aes.encrypt_block(x, expect);
  EXPECT_EQ(0, std::memcmp(expect, c + 32, 16));
  // The record is not changed: the same record encrypts the same way again.
  EXPECT_EQ(0, std::memcmp(key.iv, iv.data(), 16));
  // A separate buffer, so that the second result can be compared with the first. They would differ
  // if the call had moved the IV in the record forward.
  uint8_t again[48];
  ASSERT_EQ(crypto_encrypt(ctx.get(), &key, plain.data(), 32, again, &clen), 0);
  EXPECT_EQ(0, std::memcmp(again, c, 48));
}

TEST(CryptoBuffers, DecryptionFailuresWipeAndAnswerMinusOne) {
  auto ctx = make_ctx();
  QZ_CryptoKey key, other;
  ASSERT_EQ(crypto_generate_key(&key), 0);
  ASSERT_EQ(crypto_generate_key(&other), 0);
  uint8_t plain[20];
  std::memset(plain, 'p', sizeof plain);
  // The 20 bytes encrypt to two blocks; the second holds four bytes of text and twelve of padding,
  // 0x0c.
  uint8_t cipher[32], out[32];
  size_t clen, plen = 777;
  ASSERT_EQ(crypto_encrypt(ctx.get(), &key, plain, 20, cipher, &clen), 0);

  int bad = 0;
  for (int trial = 0; trial < 64; ++trial) {
    uint8_t altered[32];
    std::memcpy(altered, cipher, 32);
    // The XOR value runs from 1 to 64 and is never 0, so each trial really changes a byte. Trial
    // 20 changes byte 20 by 21.
    altered[16 + trial % 16] ^= static_cast<uint8_t>(1 + trial);  // the last block
    std::memset(out, 0x5A, sizeof out);
    plen = 777;
    // Not an ASSERT, because a garbled block can end in valid padding by chance, and the call then
    // succeeds. The two checks inside apply to failures: the whole output buffer is zeroed, and
    // the length keeps its old value of 777.
    if (crypto_decrypt(ctx.get(), &key, altered, 32, out, &plen) == -1) {
      ++bad;
      for (uint8_t b : out) ASSERT_EQ(b, 0);  // nothing decrypted left behind
      EXPECT_EQ(plen, 777u);
    }
  }
  // About 1 trial in 256 passes by luck, so 64 trials should give hardly any. The limit leaves
  // room for eight.
  EXPECT_GE(bad, 56);  // padding checks catch all but a few in 256

  std::memset(out, 0x5A, sizeof out);
  plen = 777;
  if (crypto_decrypt(ctx.get(), &other, cipher, 32, out, &plen) == -1) {
    for (uint8_t b : out) EXPECT_EQ(b, 0);
  }
  plen = 777;
  // Ciphertext must be a positive multiple of 16, as even an empty plaintext gives one block.
  // These lengths can't be right under any key, so the result is certain here.
  EXPECT_EQ(crypto_decrypt(ctx.get(), &key, cipher, 15, out, &plen), -1);
  EXPECT_EQ(crypto_decrypt(ctx.get(), &key, cipher, 0, out, &plen), -1);
  EXPECT_EQ(crypto_decrypt(ctx.get(), &key, cipher, 17, out, &plen), -1);
  EXPECT_EQ(plen, 777u);
}

TEST(CryptoBuffers, NullArgumentsAndOverflowFail) {
  auto ctx = make_ctx();
  QZ_CryptoKey key{};
  uint8_t buf[32];
  size_t n;
  // Each call spoils one argument and leaves the others usable, so a failure points at the check
  // for that argument. A null plaintext is refused even with a length of 0.
  EXPECT_EQ(crypto_encrypt(nullptr, &key, buf, 1, buf, &n), -1);
  EXPECT_EQ(crypto_encrypt(ctx.get(), nullptr, buf, 1, buf, &n), -1);
  EXPECT_EQ(crypto_encrypt(ctx.get(), &key, nullptr, 0, buf, &n), -1);
  EXPECT_EQ(crypto_encrypt(ctx.get(), &key, buf, 1, nullptr, &n), -1);
  EXPECT_EQ(crypto_encrypt(ctx.get(), &key, buf, 1, buf, nullptr), -1);
  // SIZE_MAX bytes plus their padding does not fit: refused before anything is read.
  EXPECT_EQ(crypto_encrypt(ctx.get(), &key, buf, SIZE_MAX, buf, &n), -1);
  EXPECT_EQ(crypto_decrypt(nullptr, &key, buf, 16, buf, &n), -1);
  EXPECT_EQ(crypto_decrypt(ctx.get(), nullptr, buf, 16, buf, &n), -1);
  EXPECT_EQ(crypto_decrypt(ctx.get(), &key, nullptr, 16, buf, &n), -1);
  EXPECT_EQ(crypto_decrypt(ctx.get(), &key, buf, 16, nullptr, &n), -1);
  EXPECT_EQ(crypto_decrypt(ctx.get(), &key, buf, 16, buf, nullptr), -1);
}

TEST(Hmac, Rfc4231Cases) {
  struct Case {
    std::vector<uint8_t> key, data;
    const char* mac;
  };
  // Builds the vector from the string's length, so the terminating zero is not part of the key or
  // the data.
  auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  std::vector<uint8_t> key4;
  for (int i = 1; i <= 25; ++i) key4.push_back(static_cast<uint8_t>(i));
  const Case cases[] = {
      {std::vector<uint8_t>(20, 0x0b), bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {bytes("Jefe"), bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key4, std::vector<uint8_t>(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      // Case 5 is truncated output and does not apply. Cases 6 and 7: a 131-byte key.
      {std::vector<uint8_t>(131, 0xaa),
       bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::vector<uint8_t>(131, 0xaa),
       bytes("This is a test using a larger than block-size key and a larger than block-size "
             "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  // The 131-byte keys are longer than the 64-byte block of SHA-256, so HMAC hashes them first. The
  // shorter keys are used as they are.
  for (const auto& c : cases) {
    uint8_t mac[32];
    ASSERT_EQ(crypto_hmac_sha256(c.key.data(), c.key.size(), c.data.data(), c.data.size(), mac), 0);
    EXPECT_EQ(tohex(mac, 32), c.mac);
    // The incremental context, fed in two pieces, gives the same MAC.
    qz::HMAC_SHA256_CTX ctx;
    qz::hmac_sha256_init(&ctx, c.key.data(), c.key.size());
    // The second piece takes whatever the first left, so an odd length would lose no byte.
    const size_t half = c.data.size() / 2;
    qz::hmac_sha256_update(&ctx, c.data.data(), half);
    qz::hmac_sha256_update(&ctx, c.data.data() + half, c.data.size() - half);
    qz::hmac_sha256_final(&ctx, mac);
    EXPECT_EQ(tohex(mac, 32), c.mac);
  }
  uint8_t mac[32];
  const uint8_t k = 1;
  EXPECT_EQ(crypto_hmac_sha256(&k, 0, &k, 0, mac), 0);  // lengths of 0 are fine
  // A null pointer is refused even when its length is 0, so a caller with an empty key or message
  // must still pass a valid address.
  EXPECT_EQ(crypto_hmac_sha256(nullptr, 0, &k, 0, mac), -1);
  EXPECT_EQ(crypto_hmac_sha256(&k, 1, nullptr, 0, mac), -1);
  EXPECT_EQ(crypto_hmac_sha256(&k, 1, &k, 1, nullptr), -1);
}

TEST(Pbkdf2, Rfc7914VectorsFirstBlock) {
  struct Case {
    const char* password;
    const char* salt;
    uint32_t iterations;
    const char* key;
  };
  // The published outputs are 64 bytes long and only the first 32 are kept here. PBKDF2 computes
  // each 32-byte block separately, so the first block is the same whatever length is asked for.
  const Case cases[] = {
      {"passwd", "salt", 1, "55a1fa4ae808556f7f2768adb58865222bdc39ffaea92a38ec66276b6d81d7a5"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"},
  };
  for (const auto& c : cases) {
    // The iteration count belongs to the context and is no argument of crypto_derive_key, so each
    // case needs its own context.
    auto ctx = make_ctx(c.iterations);
    ASSERT_TRUE(ctx);
    QZ_CryptoKey key;
    ASSERT_EQ(crypto_derive_key(ctx.get(), reinterpret_cast<const uint8_t*>(c.password),
                                std::strlen(c.password), reinterpret_cast<const uint8_t*>(c.salt),
                                std::strlen(c.salt), &key),
              0);
    EXPECT_EQ(tohex(key.key, 32), c.key) << c.iterations;
  }
}

TEST(Pbkdf2, DefaultCountFreshIvAndFailures) {
  auto zero = make_ctx(0), deflt = make_ctx(100000);
  const uint8_t pw[] = "pw", salt[] = "s";
  QZ_CryptoKey a, b;
  ASSERT_EQ(crypto_derive_key(zero.get(), pw, 2, salt, 1, &a), 0);
  ASSERT_EQ(crypto_derive_key(deflt.get(), pw, 2, salt, 1, &b), 0);
  EXPECT_EQ(0, std::memcmp(a.key, b.key, 32));  // 0 iterations means the default
  EXPECT_NE(0, std::memcmp(a.iv, b.iv, 16));    // the IV is drawn, not derived
  uint8_t expect[32];
  // Comparing a and b shows only that the two contexts agree. This direct call, with the count
  // written out, ties both to 100000 iterations.
  qz::pbkdf2_hmac_sha256_block1(pw, 2, salt, 1, 100000, expect);
  EXPECT_EQ(0, std::memcmp(a.key, expect, 32));

  // The remaining calls test arguments and not key values, so a count of 2 is enough.
  auto ctx = make_ctx(2);
  EXPECT_EQ(crypto_derive_key(ctx.get(), pw, 0, salt, 0, &a), 0);  // empty password and salt
  EXPECT_EQ(crypto_derive_key(nullptr, pw, 2, salt, 1, &a), -1);
  EXPECT_EQ(crypto_derive_key(ctx.get(), nullptr, 2, salt, 1, &a), -1);
  EXPECT_EQ(crypto_derive_key(ctx.get(), pw, 2, nullptr, 1, &a), -1);
  EXPECT_EQ(crypto_derive_key(ctx.get(), pw, 2, salt, 1, nullptr), -1);
}

TEST(CryptoContext, ConfigurationsAndRefusals) {
  QZ_CryptoConfig c;
  crypto_config_init(&c);
  EXPECT_EQ(c.algorithm, QZ_CRYPTO_AES_256_CBC);
  EXPECT_EQ(c.kdf, QZ_KDF_PBKDF2);
  EXPECT_EQ(c.kdf_iterations, 100000u);
  crypto_config_init(nullptr);

  Ctx d(crypto_create(nullptr));
  EXPECT_TRUE(d);
  // The fields are plain 32-bit integers and not the enumerations, so the table can hold values
  // such as 7 and 0xFFFFFFFF that have no enumerator.
  struct Case {
    uint32_t algorithm, kdf;
    bool accepted;
  };
  const Case cases[] = {
      {QZ_CRYPTO_AES_256_CBC, QZ_KDF_PBKDF2, true},
      {QZ_CRYPTO_NONE, QZ_KDF_NONE, true},
      {QZ_CRYPTO_AES_256_GCM, QZ_KDF_PBKDF2, false},
      {QZ_CRYPTO_AES_256_CBC, QZ_KDF_SCRYPT, false},
      {7, QZ_KDF_PBKDF2, false},
      {QZ_CRYPTO_AES_256_CBC, 0xFFFFFFFFu, false},
  };
  for (const auto& k : cases) {
    QZ_CryptoConfig cfg;
    crypto_config_init(&cfg);
    // Copying the bytes avoids a cast, which is undefined in C++ for a value outside the
    // enumeration's range. It copies four bytes, so the field must be at least that wide.
    std::memcpy(&cfg.algorithm, &k.algorithm, sizeof k.algorithm);  // as a C caller may store it
    std::memcpy(&cfg.kdf, &k.kdf, sizeof k.kdf);
    Ctx ctx(crypto_create(&cfg));
    EXPECT_EQ(static_cast<bool>(ctx), k.accepted) << k.algorithm << " " << k.kdf;
  }
  crypto_destroy(nullptr);

  EXPECT_STREQ(crypto_algorithm_string(QZ_CRYPTO_NONE), "none");
  EXPECT_STREQ(crypto_algorithm_string(QZ_CRYPTO_AES_256_CBC), "AES-256-CBC");
  EXPECT_STREQ(crypto_algorithm_string(QZ_CRYPTO_AES_256_GCM), "AES-256-GCM");
  // The largest value a C++ caller can hold in this enumeration without a named enumerator (C
  // callers pass any integer, which the library reads as one).
  EXPECT_STREQ(crypto_algorithm_string(static_cast<QZ_CryptoAlgorithm>(3)), "unknown");
}

TEST(CryptoRandom, DrawsWipesAndComparisons) {
  QZ_CryptoKey a, b;
  ASSERT_EQ(crypto_generate_key(&a), 0);
  ASSERT_EQ(crypto_generate_key(&b), 0);
  // Covers the key and the IV together: two drawn records must not be equal.
  EXPECT_NE(0, std::memcmp(&a, &b, sizeof a));
  EXPECT_EQ(crypto_generate_key(nullptr), -1);

  uint8_t iv[16] = {}, salt[100] = {};
  EXPECT_EQ(crypto_generate_iv(iv), 0);
  EXPECT_EQ(crypto_generate_iv(nullptr), -1);
  EXPECT_EQ(crypto_generate_salt(salt, sizeof salt), 0);
  // A draw of 0 bytes is an error here, unlike the zero lengths that the HMAC and key derivation
  // calls accept.
  EXPECT_EQ(crypto_generate_salt(salt, 0), -1);
  EXPECT_EQ(crypto_generate_salt(nullptr, 8), -1);
  // A large draw arrives whole (the kernel may hand it over in pieces).
  std::vector<uint8_t> big(1 << 20, 0);
  ASSERT_TRUE(qz::random_bytes(big.data(), big.size()));
  size_t zeros = 0;
  for (uint8_t x : big) zeros += x == 0;
  // In 1048576 bytes about 4096 zeros are expected and 8192 is the limit. The buffer starts
  // zeroed, so a missing piece of some 4,100 bytes or more would exceed it.
  EXPECT_LT(zeros, big.size() / 128);  // about 1/256 expected

  crypto_wipe_key(&a);
  // A zero-initialised record to compare with, so the check covers the IV as well as the key.
  const QZ_CryptoKey zero{};
  EXPECT_EQ(0, std::memcmp(&a, &zero, sizeof a));
  crypto_wipe_key(nullptr);

  uint8_t x[33], y[33];
  for (int i = 0; i < 33; ++i) x[i] = y[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(crypto_constant_time_compare(x, y, 33), 0);
  // Changes only the last byte, so a comparison that stopped early would miss it. With a length of
  // 32 that byte is left out and the buffers are equal again.
  y[32] ^= 1;
  EXPECT_NE(crypto_constant_time_compare(x, y, 33), 0);
  EXPECT_EQ(crypto_constant_time_compare(x, y, 32), 0);
  // Nothing is compared at length 0, which counts as equal although the buffers differ.
  EXPECT_EQ(crypto_constant_time_compare(x, y, 0), 0);
}

}  // namespace

}  // namespace crypto_test
