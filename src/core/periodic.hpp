// The background thread that runs periodic work. The wall-clock seam that the modules driving such
// threads read their time through is in core/clock.hpp.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "core/clock.hpp"

namespace qz {

// The one background thread of the library's periodic work (compaction, vacuum, TTL cleanup,
// cluster heartbeats, replication ticks): each round it sleeps the interval on a condition
// variable, then runs the round outside its mutex, until it is stopped. The first round waits one
// interval too.
// - A stop ends the sleep at once; a round in progress finishes first. An interval of 0 runs
//   rounds back to back, yielding between them so a stop or a change gets the mutex.
// - set_interval takes effect from the next sleep and, on a running thread, ends the current
//   sleep so a round runs at once. A change made during a round ends the sleep after it, one
//   made while yielding is taken by the round that follows.
// start, stop and set_interval are serialised under the mutex and may race from any thread.
class PeriodicThread {
 public:
  using Interval = std::chrono::milliseconds;
  // Longest sleep in seconds: larger intervals saturate here (about 34 years) instead of
  // overflowing the clock arithmetic.
  static constexpr uint64_t kMaxIntervalSec = uint64_t{1} << 30;

  // An interval of whole seconds, saturated at kMaxIntervalSec.
  static Interval seconds(uint64_t s) noexcept {
    return std::chrono::duration_cast<Interval>(std::chrono::seconds(std::min(s, kMaxIntervalSec)));
  }

  explicit PeriodicThread(Interval interval = Interval::zero()) : interval_(interval) {}
  PeriodicThread(const PeriodicThread&) = delete;
  PeriodicThread& operator=(const PeriodicThread&) = delete;
  ~PeriodicThread() { stop(); }

  enum class Started { started, already_running, failed };

  // Starts the thread with `interval` unless one runs (whose interval then stays as it is).
  Started start(Interval interval, std::function<void()> round) {
    return start_with(&interval, std::move(round));
  }
  // Starts the thread with the interval last set.
  Started start(std::function<void()> round) { return start_with(nullptr, std::move(round)); }

  void set_interval(Interval interval) {
    {
      std::lock_guard<std::mutex> l(mutex_);
      interval_ = interval;
      if (running_) woken_ = true;
    }
    cv_.notify_all();
  }

  // Ends the thread and joins it outside the mutex. Racing stops join once (the others return at
  // once); nothing when none runs. A round stopping its own thread leaves it to end by itself.
  void stop() noexcept {
    std::thread t;
    {
      std::lock_guard<std::mutex> l(mutex_);
      if (!running_) return;
      running_ = false;
      t = std::move(thread_);
    }
    cv_.notify_all();
    if (t.joinable() && t.get_id() != std::this_thread::get_id())
      t.join();
    else if (t.joinable())
      t.detach();
  }

  bool running() const {
    std::lock_guard<std::mutex> l(mutex_);
    return running_;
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
  Started start_with(const Interval* interval, std::function<void()> round) {
    std::lock_guard<std::mutex> l(mutex_);
    if (running_) return Started::already_running;
    if (interval) interval_ = *interval;
    const uint64_t gen = ++generation_;
    running_ = true;
    woken_ = false;
    try {
      // Published under the mutex before anyone can see the flag set and try to join it.
      thread_ = std::thread([this, gen, r = std::move(round)] { run(gen, r); });
    } catch (...) {
      running_ = false;
      return Started::failed;
    }
    return Started::started;
  }

  // A thread from before a stop and restart must not take the new run for its own.
  bool live(uint64_t gen) const { return running_ && generation_ == gen; }

  void run(uint64_t gen, const std::function<void()>& round) {
    std::unique_lock<std::mutex> l(mutex_);
    while (live(gen)) {
      if (interval_ == Interval::zero()) {
        l.unlock();
        std::this_thread::yield();
        l.lock();
      } else {
        cv_.wait_for(l, interval_, [&] { return !live(gen) || woken_; });
      }
      if (!live(gen)) break;
      woken_ = false;
      l.unlock();
      round();
      l.lock();
      ++rounds_;
      cv_.notify_all();
    }
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  Interval interval_;
  bool running_ = false;
  bool woken_ = false;  // set_interval ended the sleep of the current run
  uint64_t generation_ = 0;
  uint64_t rounds_ = 0;
  std::thread thread_;
};

}  // namespace qz
