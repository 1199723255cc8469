// The TLS stand-in: every operation's fixed result, and tls_create's line once per call.
#include "security/tls.h"

#include <gtest/gtest.h>

#include <string>

namespace tls_test {

namespace {

// The expected stderr text in full, newline included, because the tests compare it exactly.
const char kLine[] =
    "tls: TLS support not available (compile with -DQZ_HAVE_OPENSSL and link against libssl)\n";

// Each field first gets a value other than its default, so the checks prove that tls_config_init
// writes it rather than that the memory happened to be zero.
TEST(Tls, ConfigInitFillsZeroDefaults) {
  QZ_TLSConfig c;
  c.cert_file = "x";
  c.key_file = "y";
  c.ca_file = "z";
  c.min_version = QZ_TLS_1_3;
  c.cipher_list = "c";
  c.verify_client = 7;
  tls_config_init(&c);
  EXPECT_EQ(c.cert_file, nullptr);
  EXPECT_EQ(c.key_file, nullptr);
  EXPECT_EQ(c.ca_file, nullptr);
  EXPECT_EQ(c.min_version, QZ_TLS_1_2);
  EXPECT_EQ(c.cipher_list, nullptr);
  EXPECT_EQ(c.verify_client, 0);
  tls_config_init(nullptr);
}

// A filled-in config and a null one give the same failure and the same line.
TEST(Tls, CreateFailsAndPrintsItsLineOnEveryCall) {
  QZ_TLSConfig c;
  tls_config_init(&c);
  c.cert_file = "/no/such/cert.pem";
  c.key_file = "/no/such/key.pem";
  c.min_version = QZ_TLS_1_3;
  c.verify_client = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(tls_create(&c), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kLine);
  testing::internal::CaptureStderr();
  // Both calls share one capture, so the line must appear twice; printing it only the first time
  // would fail.
  EXPECT_EQ(tls_create(nullptr), nullptr);
  EXPECT_EQ(tls_create(&c), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kLine) + kLine);
}

TEST(Tls, EveryOtherOperationGivesItsFixedResultSilently) {
  char buf[16] = "unchanged";
  void* conn = &buf;
  // Only a non-null address, with no real context behind it. This works as long as the operations
  // do not read through the pointer.
  auto* bogus = reinterpret_cast<QZ_TLSContext*>(buf);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tls_is_available(), 0);
  EXPECT_STREQ(tls_version_string(nullptr), "none (no TLS support)");
  EXPECT_STREQ(tls_version_string(bogus), "none (no TLS support)");
  EXPECT_EQ(tls_accept(nullptr, 3, &conn), -1);
  // A failed accept leaves the caller's connection pointer as it was.
  EXPECT_EQ(conn, static_cast<void*>(&buf));
  EXPECT_EQ(tls_read(conn, buf, sizeof buf), -1);
  EXPECT_EQ(tls_write(conn, buf, sizeof buf), -1);
  EXPECT_EQ(tls_get_peer_cn(conn, buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "unchanged");
  EXPECT_EQ(tls_cert_days_remaining(nullptr), -1);
  tls_close_conn(conn);
  tls_destroy(bogus);
  tls_destroy(nullptr);
  // One capture spans all the calls above, so output from any of them would show here.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace

}  // namespace tls_test
