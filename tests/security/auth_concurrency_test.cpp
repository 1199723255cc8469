// Key generation, revocation and verification on several threads while others verify tokens on
// the same manager.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "security/auth.h"

namespace auth_concurrency_test {

namespace {

// Eight threads work on one manager: four create, check, partly revoke and list keys, while four
// verify a shared token and issue their own. Workers only raise an atomic counter, which the main
// thread checks after joining them, before it lists the keys and destroys the manager.
TEST(AuthConcurrency, KeysAndTokensFromManyThreads) {
  QZ_AuthConfig c;
  auth_config_init(&c);
  c.type = QZ_AUTH_JWT;
  c.jwt.secret = "0123456789abcdef0123456789abcdef";
  QZ_AuthManager* m = auth_create(&c);
  ASSERT_NE(m, nullptr);
  char token[1024];
  ASSERT_EQ(auth_generate_jwt(m, "shared", 3600, token, sizeof token), 0);

  constexpr int kKeyThreads = 4, kTokenThreads = 4, kKeysEach = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kKeyThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kKeysEach; ++i) {
        char key[65], id[33];
        if (auth_generate_api_key(m, "k", 0, key, id) != 0) ++failures;
        if (auth_verify_api_key(m, key, nullptr) != QZ_AUTH_SUCCESS) ++failures;
        // Every second key is revoked and must be refused at once, on the same thread, while the
        // others keep changing the table.
        if (i % 2 == 0) {
          if (auth_revoke_api_key(m, id) != 0) ++failures;
          if (auth_verify_api_key(m, key, nullptr) != QZ_AUTH_INVALID_KEY) ++failures;
        }
        QZ_APIKey* keys = nullptr;
        size_t n = 0;
        if (auth_list_api_keys(m, &keys, &n) != 0) ++failures;
        // Each listing is handed to the caller, so it is released on every pass.
        auth_free_api_keys(keys, n);
      }
    });
  }
  for (int t = 0; t < kTokenThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        QZ_Identity ident{};
        if (auth_verify_jwt(m, token, &ident) != QZ_AUTH_SUCCESS) ++failures;
        auth_free_identity(&ident);
        char own[1024];
        if (auth_generate_jwt(m, "mine", 60, own, sizeof own) != 0 ||
            auth_authenticate(m, own, nullptr) != QZ_AUTH_SUCCESS)
          ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  QZ_APIKey* keys = nullptr;
  size_t n = 0;
  ASSERT_EQ(auth_list_api_keys(m, &keys, &n), 0);
  // 4 * 40 = 160: revoked keys stay listed, so a smaller number means an insertion was lost.
  EXPECT_EQ(n, static_cast<size_t>(kKeyThreads * kKeysEach));
  auth_free_api_keys(keys, n);
  auth_destroy(m);
}

}  // namespace

}  // namespace auth_concurrency_test
