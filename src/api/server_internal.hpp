// The REST server handle behind the opaque QZ_Server, for the REST router that runs on it.
#pragma once

#include <cstdint>
#include <mutex>

#include "api/server.h"
#include "core/clock.hpp"

namespace qz::api {

// Microseconds of the monotonic clock, the servers' latencies and pauses.
using qz::monotonic_us;

// A token bucket. Its mutex lives as long as the server: arming and disarming only change the
// figures, so a request that races a restart never meets a destroyed lock.
class RateLimiter {
 public:
  // Sets the bucket full with `burst` tokens (10 for 0), refilled at `rate` per second.
  void arm(double rate, size_t burst, uint64_t now_us) noexcept;
  void disarm() noexcept;
  bool enabled() const noexcept;
  // Refills for the time since the last refill, then takes one token when there is one.
  // True when the request may go on (always true while disarmed).
  bool try_acquire(uint64_t now_us) noexcept;
  double tokens() const noexcept;

 private:
  mutable std::mutex mu_;
  bool enabled_ = false;
  double tokens_ = 0.0;
  double max_tokens_ = 0.0;
  double refill_rate_ = 0.0;
  uint64_t last_refill_us_ = 0;
};

}  // namespace qz::api

struct QZ_Server {
  QZ_Database* db = nullptr;  // borrowed
  QZ_ServerConfig config{};
  void* daemon = nullptr;  // the HTTP listener: never present in this build
  bool running = false;
  uint64_t start_time = 0;  // seconds since the epoch; 0 until started

  mutable std::mutex stats_mutex;
  uint64_t total_requests = 0;
  uint64_t active_connections = 0;
  uint64_t total_bytes_sent = 0;
  uint64_t total_bytes_received = 0;
  uint64_t error_count = 0;

  // What the router is handed: the database and this server's own copy of the settings.
  QZ_Database* ctx_db = nullptr;
  const QZ_ServerConfig* ctx_config = nullptr;

  qz::api::RateLimiter limiter;
};
