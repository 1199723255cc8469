// The periodic background thread that compaction, vacuum, TTL cleanup, heartbeats and
// replication ticks share: an interval change starts a round at once, also when made during a
// round (as compaction has always done), and start, stop and interval changes may race.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/periodic.hpp"

namespace periodic_concurrency_test {

namespace {

using qz::PeriodicThread;
using std::chrono::hours;
using std::chrono::minutes;

// A one-shot gate a round can wait at while the test acts.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false;
  bool open = false;

  void arrive_and_wait() {
    std::unique_lock<std::mutex> l(mu);
    reached = true;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  bool wait_reached() {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, minutes(1), [&] { return reached; });
  }
  void release() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(PeriodicThread, IntervalChangeStartsARoundAtOnceEvenDuringARound) {
  // Back to back at first; the first round holds until the interval has become an hour. The
  // change was made while a round ran, so the round after it does not wait the hour.
  PeriodicThread t;
  Gate gate;
  std::atomic<int> calls{0};
  ASSERT_EQ(t.start(PeriodicThread::Interval::zero(),
                    [&] {
                      if (calls.fetch_add(1) == 0) gate.arrive_and_wait();
                    }),
            PeriodicThread::Started::started);
  ASSERT_TRUE(gate.wait_reached());
  t.set_interval(hours(1));
  gate.release();
  EXPECT_TRUE(t.wait_rounds(2, minutes(1)));
  // A change while it sleeps the hour ends the sleep too.
  const uint64_t done = t.rounds();
  t.set_interval(hours(2));
  EXPECT_TRUE(t.wait_rounds(done + 1, minutes(1)));
  t.stop();
  EXPECT_FALSE(t.running());
}

TEST(PeriodicThread, RacingStartsStopsAndIntervalChanges) {
  // Every call from every thread returns, and after the last stop no round runs. (A restart
  // may begin while a stopper still joins the thread before it, whose round then finishes.)
  PeriodicThread t(PeriodicThread::Interval::zero());
  std::atomic<int> inside{0};
  auto round = [&] {
    inside.fetch_add(1);
    std::this_thread::yield();
    inside.fetch_sub(1);
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        switch ((i + w) % 4) {
          case 0:
            t.start(round);
            break;
          case 1:
            t.stop();
            break;
          case 2:
            t.set_interval(PeriodicThread::Interval(i % 3 == 0 ? 0 : 3600000));
            break;
          default:
            (void)t.running();
            break;
        }
      }
    });
  for (auto& th : threads) th.join();
  t.stop();
  EXPECT_FALSE(t.running());
  EXPECT_EQ(inside.load(), 0);
}

}  // namespace

}  // namespace periodic_concurrency_test
