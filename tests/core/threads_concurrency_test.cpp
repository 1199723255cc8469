// qz::Team, the threads one call keeps for its phases: every item of every phase once, threads
// that cannot start, and a failure on a worker. Run under ThreadSanitizer too.
#include "core/threads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace threads_concurrency_test {

// A team serves phase after phase with the same workers: every item once per phase, worker
// numbers below its size, and what a phase wrote is seen by the next.
TEST(Team, EveryPhaseCoversEveryItemOnce) {
  struct Case {
    size_t threads, count, run;
  } cases[] = {
      {1, 100, 3}, {2, 0, 4}, {2, 1, 1},     {3, 7, 0},     {4, 1001, 16},
      {5, 64, 64}, {6, 65, 64}, {6, 5000, 1}, {8, 3, 1},    {16, 999, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.count) +
                 " items, runs of " + std::to_string(c.run));
    qz::Team team(c.threads);
    EXPECT_LE(team.size(), c.threads);
    EXPECT_GE(team.size(), size_t{1});
    std::vector<std::atomic<int>> seen(c.count);
    std::vector<size_t> value(c.count, 0);
    for (size_t phase = 1; phase <= 3; ++phase) {
      std::atomic<bool> bad{false};
      team.run(c.count, c.run, [&](size_t w, size_t from, size_t to) {
        if (w >= team.size() || from >= to || to - from > std::max<size_t>(c.run, 1)) bad = true;
        for (size_t i = from; i < to; ++i) {
          seen[i].fetch_add(1);
          // The previous phase's write of a neighbouring item, by whichever worker made it.
          if (phase > 1 && value[(i + 1) % c.count] != phase - 1) bad = true;
        }
      });
      EXPECT_FALSE(bad);
      team.run(c.count, c.run, [&](size_t, size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) value[i] = phase;
      });
      for (size_t i = 0; i < c.count; ++i) ASSERT_EQ(seen[i].load(), int(phase)) << i;
    }
  }
}

// Threads that cannot start leave their share to the others: the team is smaller, and with no
// thread started everything runs on the calling thread.
TEST(Team, AThreadThatCannotStartLeavesItsShareToTheOthers) {
  const std::thread::id self = std::this_thread::get_id();
  for (size_t startable : {0, 1, 2}) {
    SCOPED_TRACE(std::to_string(startable) + " startable");
    qz::Team team(6, startable);
    ASSERT_EQ(team.size(), startable + 1);
    std::vector<std::atomic<int>> seen(500);
    std::atomic<bool> elsewhere{false}, bad_worker{false};
    team.run(seen.size(), 1, [&](size_t w, size_t from, size_t to) {
      if (w > startable) bad_worker = true;
      if (std::this_thread::get_id() != self) elsewhere = true;
      for (size_t i = from; i < to; ++i) seen[i].fetch_add(1);
    });
    EXPECT_FALSE(bad_worker);
    if (startable == 0) {
      EXPECT_FALSE(elsewhere);
    }
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
  }
}

// A worker's exception ends the phase: none of its runs is in flight when it is rethrown on the
// caller with the worker's errno, and the team serves the next phase whole.
TEST(Team, AFailureOnAWorkerIsRethrownAndTheTeamServesOn) {
  const std::thread::id self = std::this_thread::get_id();
  qz::Team team(4);
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> inflight{0};
    std::atomic<bool> thrown{false};
    errno = 0;
    try {
      team.run(10000, 1, [&](size_t, size_t from, size_t) {
        inflight.fetch_add(1);
        const bool fail = team.size() > 1 ? std::this_thread::get_id() != self &&
                                                !thrown.exchange(true)
                                          : from == 50;
        if (fail) {
          thrown = true;
          inflight.fetch_sub(1);
          errno = EAGAIN;
          throw std::runtime_error("worker");
        }
        std::this_thread::yield();
        inflight.fetch_sub(1);
      });
      FAIL() << "no exception";
    } catch (const std::runtime_error&) {
      EXPECT_EQ(errno, EAGAIN);
    }
    EXPECT_EQ(inflight.load(), 0);
    std::vector<std::atomic<int>> seen(300);
    team.run(seen.size(), 2, [&](size_t, size_t from, size_t to) {
      for (size_t i = from; i < to; ++i) seen[i].fetch_add(1);
    });
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
  }
}

}  // namespace threads_concurrency_test
