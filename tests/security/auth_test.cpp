// SHA-256, hexadecimal and base64url: the published vectors, the padding boundaries, the
// incremental context against the one-shot digest, and the lenient and canonical decoders.
#include "security/auth.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "security/crypto_internal.hpp"

namespace auth_test {

namespace {

// Compares digests and encoded text with literal expectations, and compares two implementations,
// or an encoder with its decoder, where the inputs are random. Small helpers turn raw bytes into
// std::string, so that a comparison is by content and a failure prints readable text. The random
// generators have constant seeds, so a failing input comes back on the next run. Output buffers
// are often filled with a marker first, which shows whether a call wrote a terminator or left the
// buffer alone.
std::string hex(const uint8_t* p, size_t n) {
  // The extra character is room for the terminator that auth_to_hex writes. The resize then drops
  // it, since a string of 2n + 1 characters would not equal the expected literal: 32 bytes take 65
  // characters here and end as 64.
  std::string s(2 * n + 1, '\0');
  auth_to_hex(p, n, s.data());
  s.resize(2 * n);
  return s;
}

std::string digest_hex(const void* data, size_t len) {
  uint8_t h[32];
  // ASSERT macros return from a void function, so a helper that returns a string has to use
  // EXPECT.
  EXPECT_EQ(auth_sha256(data, len, h), 0);
  return hex(h, 32);
}

std::vector<uint8_t> pattern(size_t n) {  // byte i = 7i + 1
  std::vector<uint8_t> v(n);
  // The cast wraps modulo 256: byte 36 is 253 and byte 37 is 4. Since 7 is odd, the sequence
  // repeats only after 256 bytes, so neighbouring 64-byte blocks differ and a skipped or repeated
  // one would show in the digest.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 1);
  return v;
}

TEST(Sha256, PublishedVectors) {
  struct Case {
    std::string message;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
       "nopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(digest_hex(c.message.data(), c.message.size()), c.digest) << c.message.size();
  }
}

// Taken once with sha256sum over the bytes 7i + 1.
TEST(Sha256, PaddingBoundaries) {
  struct Case {
    size_t len;
    const char* digest;
  };
  // Padding adds at least nine bytes, one marker and an eight-byte length. 55 + 9 = 64 still fits
  // one block, while 56 spills into a second. 63 leaves room for the marker alone, 64 needs a
  // block of pure padding, and 65 starts a second data block.
  const Case cases[] = {
      {55, "16fa57a0a3423a715d594516339f36189d6b5f93754a9714fef202616a9fabfe"},
      {56, "c37b44e5f1b18554b36966f4f8e08bfbf3164c4b6c10374d12d89850892073c5"},
      {63, "bbba992d2c85af960fb2987a1fd05e0aa82a3db3c740dd8982a9e273b75e36a3"},
      {64, "66bd4633ed6f71c4ecfa4763bf7ba1c8ec7612de9aa6c0578a7b675207c71e0b"},
      {65, "9f7dc47107b750a1f3d35db5d9547f24ef40da5b731b9540d4f43710a154f6c9"},
  };
  for (const auto& c : cases) {
    const auto msg = pattern(c.len);
    EXPECT_EQ(digest_hex(msg.data(), msg.size()), c.digest) << c.len;
  }
}

TEST(Sha256, NullArgumentsFailWithoutWriting) {
  uint8_t h[32];
  std::memset(h, 0xAB, sizeof h);
  // A null pointer is refused even with length 0, whereas the empty message above, passed through
  // a valid pointer, has a digest.
  EXPECT_EQ(auth_sha256(nullptr, 0, h), -1);
  EXPECT_EQ(auth_sha256(nullptr, 5, h), -1);
  EXPECT_EQ(auth_sha256("abc", 3, nullptr), -1);
  for (uint8_t b : h) EXPECT_EQ(b, 0xAB);
}

TEST(Sha256, IncrementalEqualsOneShotOnRandomSplits) {
  std::mt19937_64 rng(42);
  const auto msg = pattern(5000);
  for (int trial = 0; trial < 200; ++trial) {
    // The length ranges from 0 to 4999. For 0 the loop below is skipped and the context goes
    // straight from init to final.
    const size_t len = rng() % msg.size();
    uint8_t expect[32], got[32];
    qz::sha256(msg.data(), len, expect);
    qz::SHA256_CTX ctx;
    qz::sha256_init(&ctx);
    size_t at = 0;
    while (at < len) {
      // Short pieces cross block boundaries at every offset; long ones take the bulk path.
      size_t piece = (rng() % 4 == 0) ? rng() % 300 : rng() % 70;
      // Keeps the last piece inside the message. A piece can also be 0, which makes an empty
      // update and leaves the position where it was.
      if (piece > len - at) piece = len - at;
      qz::sha256_update(&ctx, msg.data() + at, piece);
      // A full block must be compressed at once, never left waiting in the buffer for the next
      // call.
      EXPECT_LT(ctx.datalen, 64u);
      at += piece;
    }
    // bitlen counts compressed blocks only, not the buffered tail: for 130 bytes it is 1024, with
    // 2 bytes pending. It is read before sha256_final, which may change the context.
    EXPECT_EQ(ctx.bitlen, (len / 64) * 512);
    qz::sha256_final(&ctx, got);
    ASSERT_EQ(hex(got, 32), hex(expect, 32)) << len;
  }
}

TEST(Sha256, ShaExtensionsAndPortableBlocksAgree) {
  // This has to come first, because executing SHA instructions on a processor without them raises
  // an illegal instruction fault.
  if (!qz::detail::sha_ni_available()) GTEST_SKIP() << "no SHA extensions on this processor";
  std::mt19937_64 rng(7);
  std::vector<uint8_t> data(64 * 37);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (size_t n : {size_t{1}, size_t{2}, size_t{37}}) {
    uint32_t a[8], b[8];
    // Both versions start from the same random state, not the standard initial one, so they must
    // agree for arbitrary chaining values. The count n is in blocks: 37 covers the whole buffer.
    for (int i = 0; i < 8; ++i) a[i] = b[i] = static_cast<uint32_t>(rng());
    qz::detail::sha256_blocks_soft(a, data.data(), n);
    qz::detail::sha256_blocks_shani(b, data.data(), n);
    EXPECT_EQ(0, std::memcmp(a, b, sizeof a)) << n;
  }
}

TEST(Hex, LowercaseHighNibbleFirst) {
  const uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  char out[9];
  std::memset(out, 'x', sizeof out);
  auth_to_hex(bytes, 4, out);
  EXPECT_STREQ(out, "000fa5ff");
  char empty[1] = {'x'};
  auth_to_hex(bytes, 0, empty);
  EXPECT_EQ(empty[0], '\0');
}

std::string encode(const std::string& s) {
  // Room for four characters per started group of three bytes, plus the terminator. For "foob"
  // that is 9, of which 6 characters and a terminator are used. The 'x' fill makes the terminator
  // check below meaningful.
  std::string out(4 * ((s.size() + 2) / 3) + 1, 'x');
  const size_t n =
      qz::base64url_encode(reinterpret_cast<const uint8_t*>(s.data()), s.size(), out.data());
  EXPECT_EQ(out[n], '\0');
  out.resize(n);
  return out;
}

TEST(Base64Url, Rfc4648VectorsWithoutPadding) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(encode(plain), text);
    uint8_t out[16];
    // cap goes in as the room in out and comes back as the number of bytes decoded, so it is set
    // anew for each case.
    size_t cap = sizeof out;
    ASSERT_EQ(qz::base64url_decode(text, std::strlen(text), out, &cap), 0) << text;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), cap), plain);
  }
  // The url-safe characters, where standard base64 would write '+' and '/'.
  EXPECT_EQ(encode("\xfb\xff\xbf"), "-_-_");
}

TEST(Base64Url, DecoderRules) {
  struct Case {
    const char* text;
    int rc;
    const char* bytes;  // expected on success
    size_t len;
  };
  const Case cases[] = {
      {"Zm9vYg==", 0, "foob", 4},  // trailing '=' dropped
      {"Zm9vYg=", 0, "foob", 4},
      {"Zm9vYmFy====", 0, "foobar", 6},  // any number of them
      {"Zm9vY", 0, "foo", 3},            // a lone final character is ignored
      {"Zh", 0, "f", 1},                 // low bits of a short group are ignored
      {"=", 0, "", 0},
      {"", 0, "", 0},
      {"Zm=9v", -1, nullptr, 0},   // '=' elsewhere
      {"Zm9v+g", -1, nullptr, 0},  // standard base64's characters
      {"Zm9v/g", -1, nullptr, 0},
      {"Zm9v Yg", -1, nullptr, 0},  // white space
      {"Zm9v\nYg", -1, nullptr, 0},
  };
  for (const auto& c : cases) {
    uint8_t out[32];
    size_t cap = sizeof out;
    EXPECT_EQ(qz::base64url_decode(c.text, std::strlen(c.text), out, &cap), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(cap, c.len) << c.text;
      EXPECT_EQ(0, std::memcmp(out, c.bytes, c.len)) << c.text;
    }
  }
  size_t cap = 4;
  uint8_t out[4];
  // Null text is refused even with length 0, unlike the empty string in the table.
  EXPECT_EQ(qz::base64url_decode(nullptr, 0, out, &cap), -1);
  EXPECT_EQ(qz::base64url_decode("Zg", 2, out, nullptr), -1);
}

TEST(Base64Url, CapacityIsCheckedAndReported) {
  // 8 characters need 8 * 3 / 4 + 1 = 7 bytes, though they decode to 6.
  uint8_t out[8];
  std::memset(out, 0xEE, sizeof out);
  size_t cap = 6;
  EXPECT_EQ(qz::base64url_decode("Zm9vYmFy", 8, out, &cap), -1);
  EXPECT_EQ(cap, 7u);
  for (uint8_t b : out) EXPECT_EQ(b, 0xEE);  // nothing written
  cap = 7;
  EXPECT_EQ(qz::base64url_decode("Zm9vYmFy", 8, out, &cap), 0);
  EXPECT_EQ(cap, 6u);
  // The empty text needs one byte too.
  cap = 0;
  EXPECT_EQ(qz::base64url_decode("==", 2, out, &cap), -1);
  EXPECT_EQ(cap, 1u);
}

TEST(Base64Url, EncodeDecodeRoundTrip) {
  std::mt19937_64 rng(3);
  for (size_t len = 0; len < 100; ++len) {
    std::vector<uint8_t> data(len);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    std::string text(4 * ((len + 2) / 3) + 1, '\0');
    const size_t n = qz::base64url_encode(data.data(), len, text.data());
    // One leftover byte takes two characters and two take three: 5 bytes give 4 + 3 = 7.
    EXPECT_EQ(n, len / 3 * 4 + (len % 3 ? len % 3 + 1 : 0));
    EXPECT_EQ(text.find('='), std::string::npos);
    // Exactly the capacity the decoder demands, one more than n * 3 / 4, so the round trip also
    // runs at the smallest accepted size.
    std::vector<uint8_t> back(n * 3 / 4 + 1);
    size_t cap = back.size();
    ASSERT_EQ(qz::base64url_decode(text.data(), n, back.data(), &cap), 0);
    ASSERT_EQ(cap, len);
    if (len > 0) {
      EXPECT_EQ(0, std::memcmp(back.data(), data.data(), len));
    }
  }
}

TEST(Base64Url, SignatureDecodeAcceptsOneSpellingPerMac) {
  uint8_t mac[32];
  for (int i = 0; i < 32; ++i) mac[i] = static_cast<uint8_t>(i * 37 + 11);
  char text[45];
  ASSERT_EQ(qz::base64url_encode(mac, 32, text), 43u);
  uint8_t out[32];
  ASSERT_TRUE(qz::base64url_decode_sig32(text, 43, out));
  EXPECT_EQ(0, std::memcmp(out, mac, 32));

  // The lenient decoder reads the last character's four values of its leftover bits, with or
  // without '=', as the same MAC; only the canonical spelling is a signature.
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // 43 characters carry 258 bits for a 256-bit MAC, so the last character ends in two zero bits
  // and its index is a multiple of 4. Here the last byte is 0x86, whose low nibble 6 gives index
  // 24, 'Y'; 'Z', 'a' and 'b' differ only in the spare bits.
  const size_t last = alphabet.find(text[42]);
  ASSERT_EQ(last % 4, 0u);
  std::vector<std::string> others = {std::string(text) + "=", std::string(text) + "=="};
  for (size_t low = 1; low < 4; ++low) {
    std::string s = text;
    s[42] = alphabet[last + low];
    others.push_back(s);
  }
  for (const std::string& s : others) {
    // Larger than the MAC because the lenient decoder asks for 43 * 3 / 4 + 1 = 33 bytes; a
    // 32-byte buffer would be refused.
    uint8_t lenient[40];
    size_t cap = sizeof lenient;
    ASSERT_EQ(qz::base64url_decode(s.data(), s.size(), lenient, &cap), 0) << s;
    EXPECT_EQ(cap, 32u);
    EXPECT_EQ(0, std::memcmp(lenient, mac, 32)) << s;
    EXPECT_FALSE(qz::base64url_decode_sig32(s.data(), s.size(), out)) << s;
  }
  std::string bad_char = text;
  bad_char[5] = '+';
  EXPECT_FALSE(qz::base64url_decode_sig32(bad_char.data(), 43, out));
  EXPECT_FALSE(qz::base64url_decode_sig32(text, 42, out));
  EXPECT_FALSE(qz::base64url_decode_sig32(nullptr, 43, out));
}

}  // namespace

}  // namespace auth_test
