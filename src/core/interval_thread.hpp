// A background thread that sleeps an interval of whole seconds on a condition variable and then
// runs one round, until it is stopped; for the managers that clean a borrowed handle at an
// interval. Start and stop are serialised under the worker's mutex and may race from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace qz {

class IntervalThread {
 public:
  // Longest sleep: larger intervals saturate here (about 34 years) instead of overflowing the
  // clock arithmetic.
  static constexpr uint64_t kMaxIntervalSec = uint64_t{1} << 30;

  IntervalThread() = default;
  IntervalThread(const IntervalThread&) = delete;
  IntervalThread& operator=(const IntervalThread&) = delete;
  ~IntervalThread() { stop(); }

  enum class Started { started, already_running, failed };

  // Starts the thread unless one runs. An interval of 0 runs rounds back to back, yielding
  // between them so a stop gets through.
  Started start(uint64_t interval_sec, std::function<void()> round) {
    std::lock_guard<std::mutex> l(mutex_);
    if (running_) return Started::already_running;
    const uint64_t secs = std::min(interval_sec, kMaxIntervalSec);
    const uint64_t gen = ++generation_;
    running_ = true;
    try {
      // Published under the mutex before anyone can see the flag set and try to join it.
      thread_ = std::thread([this, secs, gen, r = std::move(round)] { run(secs, gen, r); });
    } catch (...) {
      running_ = false;
      return Started::failed;
    }
    return Started::started;
  }

  // Ends the thread and joins it outside the mutex; a round in progress finishes first. Racing
  // stops join once (the others return at once); nothing when none runs.
  void stop() noexcept {
    std::thread t;
    {
      std::lock_guard<std::mutex> l(mutex_);
      if (!running_) return;
      running_ = false;
      t = std::move(thread_);
    }
    cv_.notify_all();
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();  // a round stopping its own thread
  }

  bool running() const {
    std::lock_guard<std::mutex> l(mutex_);
    return running_;
  }

 private:
  // A thread from before a stop and restart must not take the new run for its own.
  bool live(uint64_t gen) const { return running_ && generation_ == gen; }

  void run(uint64_t secs, uint64_t gen, const std::function<void()>& round) {
    std::unique_lock<std::mutex> l(mutex_);
    while (live(gen)) {
      if (secs == 0) {
        l.unlock();
        std::this_thread::yield();
        l.lock();
      } else {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
        cv_.wait_until(l, until, [&] { return !live(gen); });
      }
      if (!live(gen)) break;
      l.unlock();
      round();
      l.lock();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool running_ = false;
  uint64_t generation_ = 0;
  std::thread thread_;
};

}  // namespace qz
