// Status texts shared by both servers, and the REST server handle (which has no listener here).
#include "api/server.h"

#include <cstdio>
#include <new>

#include "api/server_internal.hpp"
#include "core/capi.hpp"
#include "core/clock.hpp"

namespace qz::api {

// Keeps the life cycle of a REST server handle and the token bucket that limits its requests.
// server_create ties a borrowed database to a private copy of the settings, server_start sets the
// limiter from that copy, server_stop clears the running flag and disarms the limiter, and
// server_destroy stops a running server before deleting it. The bucket guards its figures with its
// own mutex, while the counters that server_get_stats reads have a separate lock in the handle.
// server_start and server_stop report codes that server_error_string turns into text.
void RateLimiter::arm(double rate, size_t burst, uint64_t now_us) noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  const double size = static_cast<double>(burst == 0 ? 10 : burst);
  refill_rate_ = rate;
  tokens_ = size;
  max_tokens_ = size;
  last_refill_us_ = now_us;
  enabled_ = true;
}

void RateLimiter::disarm() noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  enabled_ = false;
}

bool RateLimiter::enabled() const noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  return enabled_;
}

double RateLimiter::tokens() const noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  return tokens_;
}

// With a rate of 4 and a burst of 10, ten calls at one instant pass and the eleventh is refused;
// half a second later 0.5 * 4 = 2 tokens are back. Refill and take share one lock, so two threads
// cannot spend the same token.
bool RateLimiter::try_acquire(uint64_t now_us) noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  if (!enabled_) return true;
  // Threads may get the lock in another order than they read the clock. An older reading adds
  // nothing, where the unsigned subtraction would wrap to a huge refill.
  if (now_us > last_refill_us_) {
    const double elapsed = static_cast<double>(now_us - last_refill_us_) / 1e6;
    tokens_ += elapsed * refill_rate_;
    if (tokens_ > max_tokens_) tokens_ = max_tokens_;
    // Stored even when the request is then refused: the fraction gained is already in tokens_, so
    // the same time must not count twice.
    last_refill_us_ = now_us;
  }
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

}  // namespace qz::api

extern "C" {

QZ_API const char* server_error_string(int code) {
  switch (code) {
    case QZ_SERVER_OK:
      return "Success";
    case QZ_SERVER_ERROR_NULL_POINTER:
      return "Null pointer argument";
    case QZ_SERVER_ERROR_INVALID_CONFIG:
      return "Invalid configuration";
    case QZ_SERVER_ERROR_ALREADY_RUNNING:
      return "Server is already running";
    case QZ_SERVER_ERROR_NOT_RUNNING:
      return "Server is not running";
    case QZ_SERVER_ERROR_START_FAILED:
      return "Failed to start server";
    case QZ_SERVER_ERROR_MEMORY:
      return "Memory allocation failed";
    case QZ_SERVER_ERROR_BIND_FAILED:
      return "Failed to bind to address/port";
    default:
      return "Unknown error";
  }
}

QZ_API void server_config_init(QZ_ServerConfig* config) {
  if (!config) return;
  config->port = 6969;
  config->bind_address = "0.0.0.0";
  config->thread_pool_size = 4;
  config->max_connections = 100;
  config->request_timeout_ms = 30000;
  config->max_request_body_bytes = 10485760;
  config->enable_cors = 0;
  config->cors_origins = "*";
  config->enable_logging = 1;
  config->api_key = nullptr;
  // A rate of zero makes server_start leave the limiter off; the burst matters only with a
  // positive rate.
  config->max_requests_per_second = 0.0;
  config->rate_limit_burst = 10;
}

QZ_API QZ_Server* server_create(QZ_Database* db, const QZ_ServerConfig* config) {
  return qz::guarded<QZ_Server*>(nullptr, [&]() -> QZ_Server* {
    if (!db) return nullptr;
    auto* s = new (std::nothrow) QZ_Server();
    if (!s) return nullptr;
    s->db = db;
    // The struct is copied but not the strings it points to, so the caller keeps those alive while
    // the handle uses them.
    if (config)
      s->config = *config;
    else
      server_config_init(&s->config);
    s->ctx_db = db;
    // Points into this same handle, so it is valid only while the handle stays at its address.
    s->ctx_config = &s->config;
    return s;
  });
}

QZ_API int server_start(QZ_Server* server) {
  return qz::guarded(-1, [&]() -> int {
    if (!server) return QZ_SERVER_ERROR_NULL_POINTER;
    if (server->running) return QZ_SERVER_ERROR_ALREADY_RUNNING;
    if (server->config.max_requests_per_second > 0.0)
      server->limiter.arm(server->config.max_requests_per_second, server->config.rate_limit_burst,
                          qz::api::monotonic_us());
    else
      server->limiter.disarm();
    std::fputs("[QZ_Server] Error: libmicrohttpd not available\n", stderr);
    return QZ_SERVER_ERROR_START_FAILED;
  });
}

QZ_API int server_stop(QZ_Server* server) {
  return qz::guarded(-1, [&]() -> int {
    if (!server) return QZ_SERVER_ERROR_NULL_POINTER;
    if (!server->running) return QZ_SERVER_ERROR_NOT_RUNNING;
    server->running = false;
    server->limiter.disarm();
    if (server->config.enable_logging) std::fputs("[QZ_Server] Stopped\n", stderr);
    return QZ_SERVER_OK;
  });
}

QZ_API void server_destroy(QZ_Server* server) {
  qz::guarded_void([&] {
    if (!server) return;
    if (server->running) server_stop(server);
    delete server;
  });
}

QZ_API int server_is_running(const QZ_Server* server) {
  // Compare the result with 1: the -1 for a null handle also counts as true in a C condition.
  if (!server) return -1;
  return server->running ? 1 : 0;
}

QZ_API int server_get_stats(const QZ_Server* server, QZ_ServerStats* stats) {
  return qz::guarded(-1, [&]() -> int {
    if (!server || !stats) return -1;
    std::lock_guard<std::mutex> lock(server->stats_mutex);
    stats->total_requests = server->total_requests;
    stats->active_connections = server->active_connections;
    stats->total_bytes_sent = server->total_bytes_sent;
    stats->total_bytes_received = server->total_bytes_received;
    stats->error_count = server->error_count;
    stats->requests_per_second = 0;
    if (server->running && server->start_time > 0) {
      const uint64_t now = qz::wall_seconds_now();
      // The wall clock can be set back; the difference is then taken as 0 instead of wrapping, and
      // the rate stays 0.
      const uint64_t secs = now > server->start_time ? now - server->start_time : 0;
      // Whole-number division over the full running time: 250 requests in 100 seconds give 2.
      if (secs > 0) stats->requests_per_second = server->total_requests / secs;
    }
    return 0;
  });
}

QZ_API uint16_t server_get_port(const QZ_Server* server) {
  if (!server || !server->running) return 0;
  return server->config.port;
}

}  // extern "C"
