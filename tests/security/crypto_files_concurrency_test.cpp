// Several threads at once, each encrypting and decrypting its own files and running its own
// streams over one shared context: every round trip is exact and ThreadSanitizer sees no race.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/temp_dir_util.hpp"
#include "security/crypto.h"
#include "security/crypto_files.h"

namespace crypto_files_concurrency_test {

namespace {

using Bytes = std::vector<uint8_t>;

TEST(CryptoFilesConcurrency, FilesAndStreamsOnManyThreads) {
  QZ_CryptoContext* ctx = crypto_create(nullptr);
  ASSERT_NE(ctx, nullptr);
  qz_test::TempDir dir("crypto_files_conc");
  constexpr int kThreads = 4;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      QZ_CryptoKey key;
      if (crypto_generate_key(&key) != 0) {
        ++failures[t];
        return;
      }
      // The thread number keeps the paths apart: thread 0 uses t0, t0.enc and t0.dec, so no two
      // threads write the same file.
      const std::string base = dir.file(("t" + std::to_string(t)).c_str());
      for (int round = 0; round < 3; ++round) {
        // From 70000 to 73002 bytes, so each file is longer than one 65536-byte chunk and takes
        // two.
        Bytes plain(70000 + static_cast<size_t>(t * 1000 + round));
        for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 13 + t);
        {
          // The inner scope closes the file, which flushes it, before crypto_encrypt_file opens it
          // by name.
          std::ofstream f(base, std::ios::binary | std::ios::trunc);
          f.write(reinterpret_cast<const char*>(plain.data()),
                  static_cast<std::streamsize>(plain.size()));
        }
        if (crypto_encrypt_file(ctx, &key, base.c_str(), (base + ".enc").c_str()) != 0 ||
            crypto_decrypt_file(ctx, &key, (base + ".enc").c_str(), (base + ".dec").c_str()) != 0) {
          ++failures[t];
          continue;
        }
        std::ifstream f(base + ".dec", std::ios::binary);
        if (Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()) != plain) {
          ++failures[t];
        }

        // The stream over the same bytes equals the buffer encryption.
        Bytes expect(plain.size() + 16), got(plain.size() + 16);
        // Both buffers start zeroed and can be longer than the n bytes written: 70001 bytes
        // encrypt to 70016 in a buffer of 70017. Comparing the whole vectors still works, because
        // the unwritten tail is zero in both.
        size_t n = 0, a = 0, b = 0;
        QZ_CryptoStream* s = crypto_stream_create(ctx, &key, 1);
        // The order of the conditions matters: update must set a before final writes its block at
        // got + a, and a null stream ends the chain before it is used.
        if (!s || crypto_encrypt(ctx, &key, plain.data(), plain.size(), expect.data(), &n) != 0 ||
            crypto_stream_update(s, plain.data(), plain.size(), got.data(), &a) != 0 ||
            crypto_stream_final(s, got.data() + a, &b) != 0 || a + b != n || got != expect) {
          ++failures[t];
        }
        crypto_stream_destroy(s);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  crypto_destroy(ctx);
}

}  // namespace

}  // namespace crypto_files_concurrency_test
