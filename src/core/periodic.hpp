// A background thread that runs one round at a fixed interval until it is stopped, and the
// wall-clock seam that the modules driving such threads read their time through.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace qz {

// Seconds since the epoch; a handle keeps one of these so tests can make time move.
using WallClock = std::function<uint64_t()>;

inline uint64_t wall_seconds_now() noexcept {
  const std::time_t t = std::time(nullptr);
  return t < 0 ? 0 : static_cast<uint64_t>(t);
}

// "<prefix>-<seconds in hex>-<process id>", at most 63 characters: an id for a node that was
// given none.
inline std::string time_pid_id(const char* prefix, uint64_t seconds) {
  char id[64];
  std::snprintf(id, sizeof id, "%s-%lx-%d", prefix, static_cast<unsigned long>(seconds),
                static_cast<int>(::getpid()));
  return id;
}

// Each round: stop when asked, sleep the interval, stop when asked, run the round. The stop flag
// is read without the owner's lock, so it is atomic; the sleep waits on a condition variable so a
// stop ends it early. An interval of 0 sleeps one millisecond so the thread never spins.
// start and stop are not synchronised with each other: the owner serialises them.
class PeriodicThread {
 public:
  PeriodicThread() = default;
  PeriodicThread(const PeriodicThread&) = delete;
  PeriodicThread& operator=(const PeriodicThread&) = delete;
  ~PeriodicThread() { stop(); }

  // Throws std::system_error when the thread cannot be started.
  void start(uint32_t interval_ms, std::function<void()> round) {
    stop_.store(false);
    const auto interval = std::chrono::milliseconds(std::max<uint32_t>(interval_ms, 1));
    thread_ = std::thread([this, interval, round = std::move(round)] { run(interval, round); });
  }

  // Asks the thread to end, wakes it and joins it; nothing when none runs.
  void stop() noexcept {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> l(mutex_);
      stop_.store(true);
    }
    cv_.notify_all();
    thread_.join();
  }

  // Rounds finished since construction.
  uint64_t rounds() const {
    std::lock_guard<std::mutex> l(mutex_);
    return rounds_;
  }

  // Waits until at least `n` rounds have finished in all; false when `guard` passes first.
  bool wait_rounds(uint64_t n, std::chrono::milliseconds guard) const {
    std::unique_lock<std::mutex> l(mutex_);
    return cv_.wait_for(l, guard, [&] { return rounds_ >= n; });
  }

 private:
  void run(std::chrono::milliseconds interval, const std::function<void()>& round) {
    for (;;) {
      {
        std::unique_lock<std::mutex> l(mutex_);
        if (cv_.wait_for(l, interval, [&] { return stop_.load(); })) return;
      }
      round();
      {
        std::lock_guard<std::mutex> l(mutex_);
        ++rounds_;
      }
      cv_.notify_all();
    }
  }

  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  uint64_t rounds_ = 0;
  std::thread thread_;
};

}  // namespace qz
