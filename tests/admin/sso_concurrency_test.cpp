// Validation takes no lock: several threads validate good and bad tokens on one manager.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "admin/sso.h"
#include "security/crypto_internal.hpp"

namespace sso_concurrency_test {

namespace {

const char kSecret[] = "a-client-secret-of-32-bytes-long";  // shorter keys verify nothing

std::string b64url(const std::string& s) {
  // Room for the padded length plus one byte, cut afterwards to the length the encoder returns.
  // For 32 bytes that is 4 * 11 + 1 = 45.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  out.resize(
      qz::base64url_encode(reinterpret_cast<const uint8_t*>(s.data()), s.size(), out.data()));
  return out;
}

// The signature covers the encoded header and claims with the dot between them, not the raw JSON.
std::string sign(const std::string& claims, const char* secret) {
  std::string input = b64url(R"({"alg":"HS256"})") + "." + b64url(claims);
  uint8_t mac[32];
  qz::hmac_sha256(secret, std::strlen(secret), input.data(), input.size(), mac);
  std::string sig(45, '\0');
  sig.resize(qz::base64url_encode(mac, 32, sig.data()));
  return input + "." + sig;
}

TEST(SsoConcurrency, ValidationsOnSeveralThreads) {
  QZ_SSOConfig c{};
  c.provider = QZ_SSO_OIDC;
  c.client_secret = kSecret;
  c.allowed_groups = "eng";
  c.admin_groups = "ops";
  QZ_SSOManager* mgr = sso_create(&c);
  ASSERT_NE(mgr, nullptr);
  const std::string exp = std::to_string(std::time(nullptr) + 3600);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The subject is unique to a thread and round, so a result mixed up between threads would
        // show as a mismatch.
        const std::string sub = "u" + std::to_string(t) + "-" + std::to_string(i);
        // Even rounds add the admin group. Both kinds hold "eng", so both pass the allowed list.
        const bool admin = i % 2 == 0;
        const std::string groups = admin ? R"(["eng","ops"])" : R"(["eng"])";
        const std::string good = sign(
            R"({"sub":")" + sub + R"(","groups":)" + groups + R"(,"exp":)" + exp + "}", kSecret);
        QZ_SSOToken* tok = sso_validate_token(mgr, good.c_str());
        if (tok == nullptr || sub != tok->subject || tok->is_admin != (admin ? 1 : 0)) ++wrong;
        sso_free_token(tok);
        // Signed under a different key, so a token coming back is an error.
        QZ_SSOToken* bad = sso_validate_token(mgr, sign(R"({"exp":)" + exp + "}", "x").c_str());
        if (bad != nullptr) ++wrong;
        // The expected value is null, which the free call has to accept.
        sso_free_token(bad);
      }
    });
  }
  // The threads use the manager, so they must finish before it is destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  sso_destroy(mgr);
}

}  // namespace

}  // namespace sso_concurrency_test
