// The library's readings of time: the wall clock in seconds, which handles keep as a seam so tests
// can make time move, and elapsed milliseconds for the latency figures of statistics.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>

namespace qz {

// Seconds since the epoch; a handle keeps one of these so tests can make time move.
using WallClock = std::function<uint64_t()>;

inline uint64_t wall_seconds_now() noexcept {
  const std::time_t t = std::time(nullptr);
  return t < 0 ? 0 : static_cast<uint64_t>(t);
}

// Milliseconds on the steady clock since `start`.
inline double ms_since(std::chrono::steady_clock::time_point start) noexcept {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace qz
