// Encrypted files (sizes, IVs, chaining, atomic output, every failure alike) and the encrypting
// and decrypting streams, checked against the whole-buffer encryption.
#include "security/crypto_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/temp_dir_util.hpp"
#include "security/crypto.h"

namespace crypto_files_test {

namespace {

using qz_test::exists;
using qz_test::read_bytes;

using Bytes = std::vector<uint8_t>;

// The generator is seeded by the caller, so the same size and seed give the same bytes on each run
// and a failure can be repeated.
Bytes pattern(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

void write_file(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Gives the reference that files and streams are compared with. The buffer allows for the largest
// padding, 16 bytes, and is then cut to the length reported. It uses EXPECT because ASSERT can't
// be used in a function that returns a value.
Bytes buffer_encrypt(const QZ_CryptoContext* ctx, const QZ_CryptoKey& key, const Bytes& plain) {
  Bytes out(plain.size() + 16);
  size_t n = 0;
  EXPECT_EQ(crypto_encrypt(ctx, &key, plain.data(), plain.size(), out.data(), &n), 0);
  out.resize(n);
  return out;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own context, the
// same fixed key record and its own directory.
class CryptoFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = crypto_create(nullptr);
    ASSERT_NE(ctx_, nullptr);
    for (int i = 0; i < 32; ++i) key_.key[i] = static_cast<uint8_t>(i * 7 + 1);
    for (int i = 0; i < 16; ++i) key_.iv[i] = static_cast<uint8_t>(200 + i);
  }
  // Also runs when the ASSERT in SetUp fails; crypto_destroy then gets a null pointer, which it
  // accepts.
  void TearDown() override { crypto_destroy(ctx_); }

  // Encrypts `plain` into a file and returns its path.
  std::string encrypted(const Bytes& plain, const char* name = "enc") {
    // The plaintext file has one fixed name and is overwritten on each call; only the encrypted
    // output takes the caller's name. Two calls with different names therefore leave both
    // encrypted files in place.
    write_file(dir_.file("plain"), plain);
    EXPECT_EQ(crypto_encrypt_file(ctx_, &key_, dir_.file("plain").c_str(), dir_.file(name).c_str()),
              0);
    return dir_.file(name);
  }

  QZ_CryptoContext* ctx_ = nullptr;
  QZ_CryptoKey key_{};
  qz_test::TempDir dir_{"crypto_files"};
};

TEST_F(CryptoFiles, SizesAroundTheChunkAndByteExactRoundTrips) {
  // A file is a 16-byte IV followed by chunks of up to 65536 plaintext bytes, each padded on its
  // own to the next multiple of 16. So 65537 bytes give 16 + 65552 + 16 = 65584, and 65552 give 16
  // + 65552 + 32 = 65600, since the 16 bytes left over gain a whole padding block. An empty file
  // has no chunk at all, only the IV.
  const struct {
    size_t plain, encrypted;
  } cases[] = {{0, 16},         {1, 32},          {15, 32},         {16, 48},
               {65535, 65552},  {65536, 65568},   {65537, 65584},   {65551, 65584},
               {65552, 65600},  {131071, 131104}, {131072, 131120}, {131073, 131136},
               {200000, 200080}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    const Bytes plain = pattern(c.plain, static_cast<unsigned>(c.plain));
    const std::string enc = encrypted(plain);
    EXPECT_EQ(read_bytes(enc).size(), c.encrypted);
    ASSERT_EQ(crypto_decrypt_file(ctx_, &key_, enc.c_str(), dir_.file("dec").c_str()), 0);
    EXPECT_EQ(read_bytes(dir_.file("dec")), plain);
    EXPECT_FALSE(exists(dir_.file("dec.tmp")));
  }
}

TEST_F(CryptoFiles, FreshIvPerFileAndChunksChainFromIt) {
  const QZ_CryptoKey before = key_;
  // Three full chunks and one of 100 bytes, which is stored as 112.
  const Bytes plain = pattern(3 * 65536 + 100, 9);
  const Bytes a = read_bytes(encrypted(plain, "a"));
  const Bytes b = read_bytes(encrypted(plain, "b"));
  EXPECT_EQ(std::memcmp(&before, &key_, sizeof key_), 0) << "the key record is not changed";
  ASSERT_EQ(a.size(), b.size());
  EXPECT_NE(Bytes(a.begin(), a.begin() + 16), Bytes(b.begin(), b.begin() + 16));
  EXPECT_NE(Bytes(a.begin(), a.begin() + 16), Bytes(key_.iv, key_.iv + 16));
  // Starts after the IV and steps by the stored size of a full chunk, 65536 + 16. The min cuts the
  // last step to the short chunk, so the iterators don't run past the end.
  for (size_t off = 16; off < a.size(); off += 65552) {
    const size_t end = std::min(a.size(), off + 65552);
    EXPECT_NE(Bytes(a.begin() + off, a.begin() + end), Bytes(b.begin() + off, b.begin() + end))
        << "chunk at " << off;
  }

  // Chunk 1 is the buffer encryption under the stored IV; chunk 2 chains from chunk 1's end.
  QZ_CryptoKey k = key_;
  // Works on a copy of the key record, with the IV replaced by the one stored at the head of the
  // file. This lets the whole-buffer call reproduce a chunk byte for byte.
  std::memcpy(k.iv, a.data(), 16);
  const Bytes first = buffer_encrypt(ctx_, k, Bytes(plain.begin(), plain.begin() + 65536));
  EXPECT_EQ(Bytes(a.begin() + 16, a.begin() + 16 + 65552), first);
  // The last 16 bytes of chunk 1, at offsets 65552 to 65567 of the file, are the IV of chunk 2.
  std::memcpy(k.iv, a.data() + 16 + 65552 - 16, 16);
  const Bytes second =
      buffer_encrypt(ctx_, k, Bytes(plain.begin() + 65536, plain.begin() + 131072));
  EXPECT_EQ(Bytes(a.begin() + 16 + 65552, a.begin() + 16 + 2 * 65552), second);
}

TEST_F(CryptoFiles, FailuresLeaveNoOutputAndKeepAnExistingOne) {
  const Bytes plain = pattern(100000, 3);
  const Bytes enc = read_bytes(encrypted(plain));
  // A wrong key shows only in the padding. The file has two chunks, so both would have to end in
  // valid padding by chance for this case to succeed.
  QZ_CryptoKey wrong = key_;
  wrong.key[5] ^= 1;
  Bytes bad_pad = enc;
  // CBC: a byte of the second-to-last ciphertext block flips the same byte of the last plaintext
  // block, so its padding (sixteen 0x10: 34464 bytes in the last chunk) becomes 0x45 every time.
  // Flipping the last block itself garbles it at random and decodes as valid 1 time in 256.
  bad_pad[bad_pad.size() - 17] ^= 0x55;

  // The second case leaves 9 of the 16 IV bytes. The third leaves 1005 bytes of chunk 2, which is
  // 62 blocks and 13 bytes over, so its chunk 1 is whole and the failure comes only after good
  // data has been decrypted.
  const struct {
    const char* name;
    Bytes file;
    const QZ_CryptoKey* key;
  } cases[] = {
      {"wrong key", enc, &wrong},
      {"cut inside the IV", Bytes(enc.begin(), enc.begin() + 9), &key_},
      {"cut inside a chunk", Bytes(enc.begin(), enc.begin() + 16 + 65552 + 1000 + 5), &key_},
      {"damaged padding byte", bad_pad, &key_},
  };
  const Bytes existing = {'o', 'l', 'd'};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir_.file("in"), c.file);
    // Makes sure the path is free before the call, so that a file found afterwards can only come
    // from the failed decryption. Removing a file that is not there is no error.
    std::filesystem::remove(dir_.file("fresh"));
    EXPECT_EQ(crypto_decrypt_file(ctx_, c.key, dir_.file("in").c_str(), dir_.file("fresh").c_str()),
              -1);
    EXPECT_FALSE(exists(dir_.file("fresh")));
    EXPECT_FALSE(exists(dir_.file("fresh.tmp")));
    // The same failure again, now over an existing output, which must keep its old bytes.
    write_file(dir_.file("old"), existing);
    EXPECT_EQ(crypto_decrypt_file(ctx_, c.key, dir_.file("in").c_str(), dir_.file("old").c_str()),
              -1);
    EXPECT_EQ(read_bytes(dir_.file("old")), existing);
  }
}

TEST_F(CryptoFiles, ReadErrorsAndBadArgumentsFail) {
  // A directory opens for reading but every read fails: that is no empty file.
  std::filesystem::create_directory(dir_.file("d"));
  // The -1 matters because a real empty file encrypts successfully to a bare IV. An unreported
  // read error would look just like that.
  EXPECT_EQ(crypto_encrypt_file(ctx_, &key_, dir_.file("d").c_str(), dir_.file("o").c_str()), -1);
  EXPECT_EQ(crypto_decrypt_file(ctx_, &key_, dir_.file("d").c_str(), dir_.file("o").c_str()), -1);
  EXPECT_FALSE(exists(dir_.file("o")));
  EXPECT_FALSE(exists(dir_.file("o.tmp")));

  write_file(dir_.file("p"), pattern(10, 1));
  const std::string p = dir_.file("p"), o = dir_.file("o");
  EXPECT_EQ(crypto_encrypt_file(ctx_, &key_, dir_.file("missing").c_str(), o.c_str()), -1);
  EXPECT_EQ(crypto_encrypt_file(nullptr, &key_, p.c_str(), o.c_str()), -1);
  EXPECT_EQ(crypto_encrypt_file(ctx_, nullptr, p.c_str(), o.c_str()), -1);
  EXPECT_EQ(crypto_encrypt_file(ctx_, &key_, nullptr, o.c_str()), -1);
  EXPECT_EQ(crypto_decrypt_file(ctx_, &key_, p.c_str(), nullptr), -1);
  // An output in a directory that does not exist.
  EXPECT_EQ(crypto_encrypt_file(ctx_, &key_, p.c_str(), dir_.file("no/such").c_str()), -1);
  // Every encryption above that named this output was refused, so it must not exist.
  EXPECT_FALSE(exists(o));
}

TEST_F(CryptoFiles, InPlaceEncryptionAndDecryption) {
  const Bytes plain = pattern(140000, 4);
  const std::string f = dir_.file("same");
  write_file(f, plain);
  // Input and output are the same path, so the input has to be read to its end before the path
  // gets its new content. The 140000 bytes span three chunks, so reading and writing alternate
  // several times.
  ASSERT_EQ(crypto_encrypt_file(ctx_, &key_, f.c_str(), f.c_str()), 0);
  EXPECT_EQ(read_bytes(f).size(), 16u + 2 * 65552 + 8944);  // 8928 left over, a multiple of 16
  ASSERT_EQ(crypto_decrypt_file(ctx_, &key_, f.c_str(), f.c_str()), 0);
  EXPECT_EQ(read_bytes(f), plain);
}

// Every truncation of a one-chunk file, and every one within 100 bytes either side of the first
// chunk boundary of a two-chunk file (each call fsyncs, so not every length of 64 KiB), then
// random bit flips: each gives -1 or an output, never a crash or a leftover temporary file.
TEST_F(CryptoFiles, EveryTruncationAndRandomFlipsFailOrDecrypt) {
  const std::string in = dir_.file("t"), out = dir_.file("t.out");
  // Checks what holds for any input, good or damaged: an output exists exactly when the call
  // returned 0. It removes the output before returning, so that the next call's existence check is
  // not answered by an old file.
  auto decrypt = [&](const Bytes& file, size_t plain_size) {
    write_file(in, file);
    const int rc = crypto_decrypt_file(ctx_, &key_, in.c_str(), out.c_str());
    EXPECT_TRUE(rc == 0 || rc == -1);
    EXPECT_FALSE(exists(out + ".tmp"));
    EXPECT_EQ(exists(out), rc == 0);
    // A success (a cut at a chunk boundary, or a lucky padding) never gives more bytes than the
    // plaintext holds.
    if (rc == 0) {
      EXPECT_LE(read_bytes(out).size(), plain_size);
    }
    std::filesystem::remove(out);
    return rc;
  };

  const Bytes small_plain = pattern(300, 6);
  // 300 bytes give 16 + 304 = 320, so the loop covers the lengths 0 to 319 and stops short of the
  // whole file.
  const Bytes small = read_bytes(encrypted(small_plain));
  for (size_t len = 0; len < small.size(); ++len) {
    SCOPED_TRACE(len);
    const int rc = decrypt(Bytes(small.begin(), small.begin() + static_cast<std::ptrdiff_t>(len)),
                           small_plain.size());
    // Only these lengths are certain to fail. Another multiple of 16, say 160, ends on a whole
    // block whose last bytes may look like padding, so its result is left to the checks in the
    // lambda.
    if (len < 16 || len % 16 != 0) {
      EXPECT_EQ(rc, -1);
    }
    if (len == 16) {
      EXPECT_EQ(rc, 0) << "the IV alone is an empty plaintext";
    }
  }

  const Bytes plain = pattern(65536 + 300, 5);
  const Bytes enc = read_bytes(encrypted(plain));
  // The IV and one full stored chunk: 65568 bytes, itself a multiple of 16. The whole file has 304
  // more, so boundary + 100 stays inside it.
  const size_t boundary = 16 + 65552;
  for (size_t len = boundary - 100; len <= boundary + 100; ++len) {
    SCOPED_TRACE(len);
    const int rc =
        decrypt(Bytes(enc.begin(), enc.begin() + static_cast<std::ptrdiff_t>(len)), plain.size());
    if (len % 16 != 0) {
      EXPECT_EQ(rc, -1);
    }
    if (len == boundary) {
      EXPECT_EQ(rc, 0) << "a cut at a chunk boundary decrypts to a prefix";
    }
  }

  std::mt19937 rng(77);
  for (int round = 0; round < 100; ++round) {
    Bytes m = enc;
    // One to four flips. Two of them can hit the same bit and cancel out, leaving the file
    // undamaged, which is one more reason to accept either result here.
    for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0; --flips) {
      m[rng() % m.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    }
    decrypt(m, plain.size());
  }
}

// ---- Streams ----

Bytes run_stream(QZ_CryptoStream* s, const Bytes& input, std::mt19937& rng, int* final_rc) {
  // Feeds the input in random pieces and joins all the output. The caller's generator is passed by
  // reference, so each stream gets different splits.
  Bytes out;
  size_t pos = 0;
  while (pos < input.size()) {
    // Pieces have 0 to 69 bytes. A piece of 0 makes no progress, but checks that an empty update
    // is accepted, and the loop goes on with the next draw.
    const size_t n = std::min<size_t>(input.size() - pos, rng() % 70);
    // A stream may hold up to 15 bytes from earlier calls, so n bytes can release one block more
    // than n / 16. With 15 held, 17 bytes complete two blocks, which fit in the 48 bytes given
    // here.
    Bytes chunk(n / 16 * 16 + 32);
    size_t got = 99;
    EXPECT_EQ(crypto_stream_update(s, input.data() + pos, n, chunk.data(), &got), 0);
    EXPECT_EQ(got % 16, 0u);
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    pos += n;
  }
  uint8_t last[16];
  size_t got = 99;
  *final_rc = crypto_stream_final(s, last, &got);
  // Runs after a failed final too, so final must set got in that case as well; the starting 99
  // would reach past the 16 bytes of last.
  out.insert(out.end(), last, last + got);
  return out;
}

TEST_F(CryptoFiles, StreamsMatchTheBufferEncryptionOnRandomSplits) {
  std::mt19937 rng(11);
  for (int round = 0; round < 60; ++round) {
    const size_t len = rng() % 600;
    SCOPED_TRACE(len);
    const Bytes plain = pattern(len, static_cast<unsigned>(round));
    const Bytes expect = buffer_encrypt(ctx_, key_, plain);

    QZ_CryptoStream* enc = crypto_stream_create(ctx_, &key_, 1);
    ASSERT_NE(enc, nullptr);
    int rc = -2;
    EXPECT_EQ(run_stream(enc, plain, rng, &rc), expect);
    EXPECT_EQ(rc, 0);
    crypto_stream_destroy(enc);

    // Decrypting leaves the padding in place.
    QZ_CryptoStream* dec = crypto_stream_create(ctx_, &key_, 0);
    ASSERT_NE(dec, nullptr);
    Bytes padded = plain;
    // A length of 25 adds seven bytes of 7, and a length of 32 adds sixteen bytes of 16.
    padded.insert(padded.end(), 16 - len % 16, static_cast<uint8_t>(16 - len % 16));
    EXPECT_EQ(run_stream(dec, expect, rng, &rc), padded);
    EXPECT_EQ(rc, 0);
    crypto_stream_destroy(dec);

    // A trailing partial block fails final.
    dec = crypto_stream_create(ctx_, &key_, 0);
    // Removes 1 to 15 bytes, never a whole block, so the stream is sure to end inside one.
    const Bytes cut(expect.begin(), expect.end() - 1 - static_cast<std::ptrdiff_t>(rng() % 15));
    run_stream(dec, cut, rng, &rc);
    EXPECT_EQ(rc, -1);
    crypto_stream_destroy(dec);
  }
}

TEST_F(CryptoFiles, StreamFiveThenTwentyBytesAndArguments) {
  const Bytes plain = pattern(25, 2);
  QZ_CryptoStream* s = crypto_stream_create(ctx_, &key_, 1);
  ASSERT_NE(s, nullptr);
  Bytes out(48);
  size_t a = 9, b = 9, c = 9;
  ASSERT_EQ(crypto_stream_update(s, plain.data(), 5, out.data(), &a), 0);
  EXPECT_EQ(a, 0u);
  // Written at the start of out because the first call gave nothing. The 5 bytes held and these 20
  // make 25: one block comes out and 9 bytes wait for final, which adds seven of padding.
  ASSERT_EQ(crypto_stream_update(s, plain.data() + 5, 20, out.data(), &b), 0);
  EXPECT_EQ(b, 16u);
  ASSERT_EQ(crypto_stream_final(s, out.data() + 16, &c), 0);
  EXPECT_EQ(c, 16u);
  out.resize(32);
  EXPECT_EQ(out, buffer_encrypt(ctx_, key_, plain));
  crypto_stream_destroy(s);

  QZ_CryptoStream* d = crypto_stream_create(ctx_, &key_, 0);
  Bytes back(32);
  ASSERT_EQ(crypto_stream_update(d, out.data(), 32, back.data(), &a), 0);
  EXPECT_EQ(a, 32u);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 25), plain);
  // With parentheses this is seven bytes of value 7, the padding of 25 bytes.
  EXPECT_EQ(Bytes(back.begin() + 25, back.end()), Bytes(7, 7));
  EXPECT_EQ(crypto_stream_update(d, out.data(), 0, back.data(), &a), 0);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(crypto_stream_update(nullptr, out.data(), 1, back.data(), &a), -1);
  EXPECT_EQ(crypto_stream_update(d, nullptr, 1, back.data(), &a), -1);
  EXPECT_EQ(crypto_stream_update(d, out.data(), 1, nullptr, &a), -1);
  EXPECT_EQ(crypto_stream_update(d, out.data(), 1, back.data(), nullptr), -1);
  EXPECT_EQ(crypto_stream_final(nullptr, back.data(), &a), -1);
  // One byte gives no output but stays in the stream, which makes the next final fail with a count
  // of 0.
  ASSERT_EQ(crypto_stream_update(d, out.data(), 1, back.data(), &a), 0);
  EXPECT_EQ(crypto_stream_final(d, back.data(), &a), -1) << "one byte is left over";
  EXPECT_EQ(a, 0u);
  crypto_stream_destroy(d);
  crypto_stream_destroy(nullptr);
  EXPECT_EQ(crypto_stream_create(nullptr, &key_, 1), nullptr);
  EXPECT_EQ(crypto_stream_create(ctx_, nullptr, 1), nullptr);
}

}  // namespace

}  // namespace crypto_files_test
