// The library's readings of time: the wall clock in seconds, which handles keep as a seam so tests
// can make time move, the monotonic and real-time clocks in nano- and microseconds, and elapsed
// milliseconds for the latency figures of statistics. Every module reads the time here.
#pragma once

#include <time.h>

#include <cstdint>
#include <ctime>
#include <functional>

namespace qz {

// Seconds since the epoch; a handle keeps one of these so tests can make time move.
using WallClock = std::function<uint64_t()>;

// std::time as it is, for the time_t fields of the C interface.
inline std::time_t wall_time_now() noexcept { return std::time(nullptr); }

inline uint64_t wall_seconds_now() noexcept {
  const std::time_t t = wall_time_now();
  return t < 0 ? 0 : static_cast<uint64_t>(t);
}

// seconds * 1,000,000,000 + nanoseconds of a clock_gettime clock.
inline uint64_t clock_ns(clockid_t clock) noexcept {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The monotonic clock (the steady clock's), for durations and deadlines.
inline uint64_t monotonic_ns() noexcept { return clock_ns(CLOCK_MONOTONIC); }
inline uint64_t monotonic_us() noexcept { return monotonic_ns() / 1000u; }

// The real-time clock (the system clock's), for times a caller reads as dates.
inline uint64_t wall_ns() noexcept { return clock_ns(CLOCK_REALTIME); }
inline uint64_t wall_us() noexcept { return wall_ns() / 1000u; }

// Milliseconds on the monotonic clock since `start_ns`, a monotonic_ns() reading.
inline double ms_since(uint64_t start_ns) noexcept {
  return static_cast<double>(monotonic_ns() - start_ns) / 1e6;
}

}  // namespace qz
