// REST server settings and handle, the shared status texts, and the binary server's settings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/grpc.h"
#include "api/grpc_server.hpp"
#include "api/server.h"
#include "api/server_internal.hpp"
#include "grpc_test_util.hpp"
#include "storage/database.h"

namespace server_settings_test {

namespace {

// Checks both servers from the outside, through status codes, captured stderr and the fields of
// their handles. The REST tests follow one handle from server_create through server_start, which
// arms the rate limiter before it fails, to server_stop and server_destroy. The rate limiter is
// also driven alone, with hand-picked times. The binary server's tests bind real sockets. Db
// supplies the database that the handles refer to, so a test destroys its server before the Db
// leaves scope and closes it.
struct Db {
  QZ_Database* db = db_open(nullptr, 2, QZ_INDEX_TYPE_FLAT);
  ~Db() { db_close(db); }
};

TEST(ServerSettings, ConfigDefaults) {
  QZ_ServerConfig c;
  // The filler makes a field that the init call misses show up as garbage. That matters most for
  // the fields whose default is zero or null, such as enable_cors and api_key, which a zeroed
  // record would pass by accident.
  std::memset(&c, 0x5A, sizeof c);
  server_config_init(&c);
  EXPECT_EQ(c.port, 6969);
  EXPECT_STREQ(c.bind_address, "0.0.0.0");
  EXPECT_EQ(c.thread_pool_size, 4u);
  EXPECT_EQ(c.max_connections, 100u);
  EXPECT_EQ(c.request_timeout_ms, 30000u);
  EXPECT_EQ(c.max_request_body_bytes, 10485760u);
  EXPECT_EQ(c.enable_cors, 0);
  EXPECT_STREQ(c.cors_origins, "*");
  EXPECT_EQ(c.enable_logging, 1);
  EXPECT_EQ(c.api_key, nullptr);
  EXPECT_EQ(c.max_requests_per_second, 0.0);
  EXPECT_EQ(c.rate_limit_burst, 10u);
  // There is nothing to compare here: a null record passes when the call simply returns.
  server_config_init(nullptr);

  QZ_GrpcConfig g;
  std::memset(&g, 0x5A, sizeof g);
  grpc_config_init(&g);
  EXPECT_EQ(g.port, 50051);
  EXPECT_STREQ(g.bind_address, "127.0.0.1");  // the protocol has no credential: loopback only
  EXPECT_EQ(g.max_connections, 256u);
  EXPECT_EQ(g.max_message_bytes, 16777216u);
  EXPECT_EQ(g.thread_pool_size, 4u);
  EXPECT_EQ(g.enable_compression, 0);
  grpc_config_init(nullptr);
}

TEST(ServerSettings, StatusTextsSharedByBothServers) {
  const struct {
    int code;
    const char* text;
  } table[] = {{0, "Success"},
               {-1, "Null pointer argument"},
               {-2, "Invalid configuration"},
               {-3, "Server is already running"},
               {-4, "Server is not running"},
               {-5, "Failed to start server"},
               {-6, "Memory allocation failed"},
               {-7, "Failed to bind to address/port"},
               {1, "Unknown error"},
               {-8, "Unknown error"},
               {-1000, "Unknown error"}};
  for (const auto& row : table) {
    EXPECT_STREQ(server_error_string(row.code), row.text) << row.code;
    // EXPECT_EQ on two char pointers compares addresses, so both servers must hand out the same
    // string object and not merely equal text.
    EXPECT_EQ(grpc_error_string(row.code), server_error_string(row.code)) << row.code;
  }
}

TEST(ServerSettings, RestServerNeverRuns) {
  Db d;
  ASSERT_NE(d.db, nullptr);
  EXPECT_EQ(server_create(nullptr, nullptr), nullptr);
  QZ_ServerConfig c;
  server_config_init(&c);
  c.port = 0;  // kept as given, unlike the binary server
  c.max_requests_per_second = 5.0;
  c.rate_limit_burst = 0;
  QZ_Server* s = server_create(d.db, &c);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->config.port, 0);
  EXPECT_EQ(s->ctx_db, d.db);
  // The context points at the handle's own copy of the settings, so the caller's record need not
  // outlive server_create.
  EXPECT_EQ(s->ctx_config, &s->config);
  // Creating the server leaves the limiter off although a rate of 5.0 is set; arming it is left to
  // server_start.
  EXPECT_FALSE(s->limiter.enabled());

  // The second round shows that a failed start leaves no running state behind: it gives the same
  // error again, not the one for a server already running, and the bucket is full again at 10.
  for (int i = 0; i < 2; ++i) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(server_start(s), QZ_SERVER_ERROR_START_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[QZ_Server] Error: libmicrohttpd not available\n");
    EXPECT_EQ(server_is_running(s), 0);
    EXPECT_TRUE(s->limiter.enabled());
    EXPECT_EQ(s->limiter.tokens(), 10.0);  // burst 0 is taken as 10
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(server_stop(s), QZ_SERVER_ERROR_NOT_RUNNING);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(server_get_port(s), 0);
  QZ_ServerStats st;
  std::memset(&st, 0x5A, sizeof st);
  EXPECT_EQ(server_get_stats(s, &st), 0);
  EXPECT_EQ(st.total_requests, 0u);
  EXPECT_EQ(st.requests_per_second, 0u);
  EXPECT_EQ(st.error_count, 0u);
  EXPECT_EQ(server_get_stats(s, nullptr), -1);
  server_destroy(s);

  // A null record gives the defaults; without a rate the limiter stays off.
  s = server_create(d.db, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->config.port, 6969);
  testing::internal::CaptureStderr();
  EXPECT_EQ(server_start(s), -5);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(s->limiter.enabled());
  server_destroy(s);

  EXPECT_EQ(server_start(nullptr), -1);
  EXPECT_EQ(server_stop(nullptr), -1);
  // A null handle gives -1 here, while grpc_is_running below gives 0 for the same case.
  EXPECT_EQ(server_is_running(nullptr), -1);
  EXPECT_EQ(server_get_port(nullptr), 0);
  EXPECT_EQ(server_get_stats(nullptr, &st), -1);
  server_destroy(nullptr);
  EXPECT_EQ(grpc_is_running(nullptr), 0);
}

TEST(ServerSettings, StoppingARunningServerDisarmsAndLogs) {
  Db d;
  QZ_ServerConfig c;
  server_config_init(&c);
  c.max_requests_per_second = 1.0;
  QZ_Server* s = server_create(d.db, &c);
  ASSERT_NE(s, nullptr);
  testing::internal::CaptureStderr();
  // The start fails here too; it is called for its side effect of arming the limiter, so that the
  // stop below has something to disarm.
  server_start(s);
  testing::internal::GetCapturedStderr();
  s->running = true;  // as a listener would leave it
  testing::internal::CaptureStderr();
  EXPECT_EQ(server_stop(s), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[QZ_Server] Stopped\n");
  EXPECT_FALSE(s->limiter.enabled());
  // The logging flag is read from the handle when the server stops, so changing it after creation
  // still silences the message.
  s->config.enable_logging = 0;
  s->running = true;
  testing::internal::CaptureStderr();
  EXPECT_EQ(server_stop(s), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  server_destroy(s);
}

TEST(ServerSettings, RateLimiterRefillsAtItsRate) {
  qz::api::RateLimiter rl;
  EXPECT_TRUE(rl.try_acquire(0));  // disarmed: everything passes
  // Two tokens per second, a bucket of three that starts full, and the current time in
  // microseconds.
  rl.arm(2.0, 3, 1000000);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rl.try_acquire(1000000)) << i;
  EXPECT_FALSE(rl.try_acquire(1000000));
  // From 1.0 s to 1.4 s is 0.4 s at 2 per second, or 0.8 of a token. The refusal must not lose
  // that share, since by 1.5 s it has to have grown to a whole one.
  EXPECT_FALSE(rl.try_acquire(1400000));  // 0.8 of a token
  EXPECT_TRUE(rl.try_acquire(1500000));   // 1.0
  EXPECT_FALSE(rl.try_acquire(1500000));
  EXPECT_TRUE(rl.try_acquire(100000000));  // capped at the bucket size
  // The 98.5 s since the last call would add 197 tokens; the cap keeps 3, and the call above took
  // one.
  EXPECT_DOUBLE_EQ(rl.tokens(), 2.0);
  rl.disarm();
  EXPECT_TRUE(rl.try_acquire(100000000));
}

TEST(ServerSettings, GrpcCreateFillsZeroFields) {
  Db d;
  EXPECT_EQ(grpc_create(nullptr, nullptr), nullptr);
  QZ_GrpcConfig zero{};
  zero.enable_compression = 1;
  QZ_GrpcServer* s = grpc_create(d.db, &zero);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(grpc_is_running(s), 0);
  QZ_GrpcStats st;
  std::memset(&st, 0x5A, sizeof st);
  EXPECT_EQ(grpc_get_stats(s, &st), 0);
  EXPECT_EQ(st.total_requests, 0u);
  EXPECT_EQ(st.active_connections, 0u);
  EXPECT_EQ(st.bytes_sent, 0u);
  EXPECT_EQ(st.bytes_received, 0u);
  EXPECT_EQ(st.errors, 0u);
  EXPECT_EQ(st.avg_latency_us, 0.0);
  EXPECT_EQ(grpc_get_stats(s, nullptr), -1);
  EXPECT_EQ(grpc_get_stats(nullptr, &st), -1);
  EXPECT_EQ(grpc_stop(s), -4);
  grpc_destroy(s);
  EXPECT_EQ(grpc_start(nullptr), -1);
  EXPECT_EQ(grpc_stop(nullptr), -1);
  grpc_destroy(nullptr);
}

// The address the listening socket is bound to: the loopback one when the host names none (a
// null or zeroed field), and the one it names otherwise.
TEST(ServerSettings, GrpcBindsLoopbackUnlessTheHostNamesAnAddress) {
  Db d;
  const struct {
    const char* configured;
    uint32_t bound;  // host order
    const char* shown;
  } cases[] = {{nullptr, INADDR_LOOPBACK, "127.0.0.1"}, {"0.0.0.0", INADDR_ANY, "0.0.0.0"}};
  for (const auto& k : cases) {
    QZ_GrpcConfig c{};
    c.bind_address = k.configured;
    QZ_GrpcServer* s = nullptr;
    std::string line;
    // A port reported as free can be taken by another process before grpc_start binds it, so a
    // failed start drops the handle and tries again with a new port, up to 20 times.
    for (int attempt = 0; attempt < 20 && !s; ++attempt) {
      c.port = qzt::free_port();
      s = grpc_create(d.db, &c);
      ASSERT_NE(s, nullptr);
      testing::internal::CaptureStderr();
      const int rc = grpc_start(s);
      line = testing::internal::GetCapturedStderr();
      if (rc != 0) {
        grpc_destroy(s);
        s = nullptr;
      }
    }
    ASSERT_NE(s, nullptr) << k.shown;
    EXPECT_EQ(line, std::string("[QZ_Grpc] Started binary protocol server on ") + k.shown + ":" +
                        std::to_string(c.port) + "\n");
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // Asking the socket itself checks the real binding independently of the address printed in the
    // log line.
    ASSERT_EQ(getsockname(s->listen_fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), k.bound) << k.shown;
    testing::internal::CaptureStderr();
    grpc_destroy(s);
    testing::internal::GetCapturedStderr();
  }
}

TEST(ServerSettings, GrpcStartFailures) {
  Db d;
  QZ_GrpcConfig c;
  grpc_config_init(&c);
  c.bind_address = "localhost";  // a name, not a dotted address
  QZ_GrpcServer* s = grpc_create(d.db, &c);
  testing::internal::CaptureStderr();
  // The address is judged at start, not at creation, and a host name is refused without being
  // looked up.
  EXPECT_EQ(grpc_start(s), QZ_SERVER_ERROR_INVALID_CONFIG);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(grpc_is_running(s), 0);
  grpc_destroy(s);
}

}  // namespace

}  // namespace server_settings_test
