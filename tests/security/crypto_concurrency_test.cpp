// Hashing, encrypting, deriving and drawing on several threads at once over one shared context:
// each thread's results equal those computed alone beforehand, and ThreadSanitizer sees no race.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "security/auth.h"
#include "security/crypto.h"
#include "security/crypto_internal.hpp"

namespace crypto_concurrency_test {

namespace {

// Together with kRounds this sizes the table of expected results: 6 * 20 = 120 records. Thread t
// owns the twenty that start at t * kRounds, so round 5 of thread 2 is record 45.
constexpr int kThreads = 6;
constexpr int kRounds = 20;

// Equal arguments give equal bytes, so a worker can rebuild the message that the main thread
// hashed. Different thread numbers as seeds give messages that differ in every byte.
std::vector<uint8_t> message(size_t n, int seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + seed);
  return v;
}

TEST(CryptoConcurrency, HashEncryptDeriveAndDrawOnManyThreads) {
  QZ_CryptoConfig cfg;
  crypto_config_init(&cfg);
  // Must equal the literal 200 passed to pbkdf2_hmac_sha256_block1 below, or no derived key would
  // match.
  cfg.kdf_iterations = 200;
  QZ_CryptoContext* ctx = crypto_create(&cfg);
  ASSERT_NE(ctx, nullptr);
  QZ_CryptoKey key;
  for (int i = 0; i < 32; ++i) key.key[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 16; ++i) key.iv[i] = static_cast<uint8_t>(100 + i);

  // What each thread must get, computed on this thread first.
  struct Expect {
    uint8_t digest[32], mac[32], derived[32];
  };
  std::vector<Expect> expect(kThreads * kRounds);
  for (int t = 0; t < kThreads; ++t) {
    for (int round = 0; round < kRounds; ++round) {
      // Lengths run from 100 to 100 + 37 * 24 = 988 bytes. The worker must use the same formula.
      const auto msg = message(100 + 37 * static_cast<size_t>(round + t), t);
      Expect& e = expect[t * kRounds + round];
      qz::sha256(msg.data(), msg.size(), e.digest);
      qz::hmac_sha256(key.key, 32, msg.data(), msg.size(), e.mac);
      // The password is the first eight message bytes, which depend on t but not on round, so a
      // thread expects one derived key in all its rounds.
      qz::pbkdf2_hmac_sha256_block1(msg.data(), 8, key.iv, 16, 200, e.derived);
    }
  }

  std::vector<std::thread> threads;
  // Each thread writes only its own element, which is a separate memory location, so the counters
  // need no lock. The same holds for the rows of draws, where each round overwrites the last.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::vector<uint8_t>> draws(kThreads, std::vector<uint8_t>(64));
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const auto msg = message(100 + 37 * static_cast<size_t>(round + t), t);
        const Expect& e = expect[t * kRounds + round];
        uint8_t one[32], inc[32];
        if (auth_sha256(msg.data(), msg.size(), one) != 0) ++failures[t];
        qz::SHA256_CTX s;
        qz::sha256_init(&s);
        qz::sha256_update(&s, msg.data(), msg.size() / 3);
        qz::sha256_update(&s, msg.data() + msg.size() / 3, msg.size() - msg.size() / 3);
        qz::sha256_final(&s, inc);
        if (std::memcmp(one, e.digest, 32) != 0 || std::memcmp(inc, e.digest, 32) != 0)
          ++failures[t];

        std::vector<uint8_t> c(msg.size() + 16), back(msg.size() + 16);
        size_t clen = 0, plen = 0;
        if (crypto_encrypt(ctx, &key, msg.data(), msg.size(), c.data(), &clen) != 0) ++failures[t];
        if (crypto_decrypt(ctx, &key, c.data(), clen, back.data(), &plen) != 0) ++failures[t];
        // The length is tested first, so memcmp stays inside both buffers.
        if (plen != msg.size() || std::memcmp(back.data(), msg.data(), plen) != 0) ++failures[t];

        uint8_t mac[32];
        if (crypto_hmac_sha256(key.key, 32, msg.data(), msg.size(), mac) != 0) ++failures[t];
        if (std::memcmp(mac, e.mac, 32) != 0) ++failures[t];
        QZ_CryptoKey derived;
        if (crypto_derive_key(ctx, msg.data(), 8, key.iv, 16, &derived) != 0) ++failures[t];
        if (std::memcmp(derived.key, e.derived, 32) != 0) ++failures[t];
        if (crypto_generate_salt(draws[t].data(), draws[t].size()) != 0) ++failures[t];
      }
    });
  }
  // Joining makes the threads' writes visible here, and the context must outlive their last call.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
  for (int a = 0; a < kThreads; ++a) {
    for (int b = a + 1; b < kThreads; ++b) EXPECT_NE(draws[a], draws[b]);
  }
  crypto_destroy(ctx);
}

}  // namespace

}  // namespace crypto_concurrency_test
