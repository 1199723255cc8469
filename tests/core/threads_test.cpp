// The thread setting (QZ_THREADS) and the helper that spreads a range of work over threads.
#include "core/threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/threads_env.hpp"

namespace threads_test {

namespace {

using qz_test::ThreadsEnv;

// The count expected when the setting is unset or refused. hardware_concurrency may return 0 when
// it cannot tell, which counts as one core here; a larger machine is capped at
// qz::kMaxCallThreads.
size_t cores() {
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : std::min<size_t>(hw, qz::kMaxCallThreads);
}

}  // namespace

TEST(CallThreads, ReadsTheSettingOnEveryCall) {
  struct Case {
    const char* value;
    size_t want;  // 0: the machine's cores
  } cases[] = {
      {nullptr, 0}, {"", 0},      {"1", 1},     {"6", 6},
      {"0", 0},     {"-2", 0},    {"3x", 0},    {" 4", 0},
      {"abc", 0},   {"256", 256}, {"257", 256}, {"99999999999999999999999", 256},
  };
  // Text must be a positive number from end to end: "3x" and " 4" fall back to the cores, while
  // 257 and a number too long for any integer type are cut to 256. Each ThreadsEnv restores the
  // variable before the next case.
  for (const Case& c : cases) {
    ThreadsEnv env(c.value);
    EXPECT_EQ(qz::call_threads(), c.want ? c.want : cores()) << (c.value ? c.value : "(unset)");
  }
}

TEST(RunParallel, CoversEveryItemOnceWithWorkersBelowTheCount) {
  for (size_t threads : {1, 2, 5}) {
    for (size_t count : {0, 1, 7, 100, 1001}) {
      // A run of 0 must act like 1, and 5000 exceeds every count, so one run may hold all the
      // items.
      for (size_t run : {0, 1, 16, 5000}) {
        std::vector<std::atomic<int>> seen(count);
        std::atomic<bool> bad_worker{false};
        qz::run_parallel(threads, count, run, [&](size_t w, size_t from, size_t to) {
          if (w >= threads) bad_worker = true;
          EXPECT_LT(from, to);
          EXPECT_LE(to - from, run == 0 ? size_t{1} : run);
          for (size_t i = from; i < to; ++i) seen[i].fetch_add(1);
        });
        EXPECT_FALSE(bad_worker);
        for (size_t i = 0; i < count; ++i)
          ASSERT_EQ(seen[i].load(), 1) << threads << " " << count << " " << run << " " << i;
      }
    }
  }
}

TEST(RunParallel, OneThreadStaysOnTheCallingThread) {
  const std::thread::id self = std::this_thread::get_id();
  bool elsewhere = false;
  qz::run_parallel(1, 100, 3, [&](size_t w, size_t, size_t) {
    elsewhere |= std::this_thread::get_id() != self || w != 0;
  });
  EXPECT_FALSE(elsewhere);
}

// The failure is rethrown on the caller only once every worker has stopped: nothing runs after
// the call returns.
TEST(RunParallel, AFailureOnAWorkerIsRethrownOnTheCallerWithItsErrno) {
  const std::thread::id self = std::this_thread::get_id();
  std::atomic<int> inflight{0};
  std::atomic<bool> thrown{false};
  // Cleared so that an ENOMEM left by earlier code cannot satisfy the check below.
  errno = 0;
  try {
    qz::run_parallel(4, 10000, 1, [&](size_t, size_t from, size_t) {
      inflight.fetch_add(1);
      // A worker thread fails (the calling thread does, at run 50, when none started).
      const bool fail = std::this_thread::get_id() != self ? !thrown.exchange(true) : from == 50;
      if (fail) {
        thrown = true;
        // The throw skips the decrement at the end, so without this one the final count would stay
        // at 1.
        inflight.fetch_sub(1);
        // errno belongs to each thread, so the caller sees this value only if run_parallel carries
        // it across.
        errno = ENOMEM;
        throw std::bad_alloc();
      }
      // Gives other threads a chance to be in the middle of a run when the failure comes.
      std::this_thread::yield();
      inflight.fetch_sub(1);
    });
    FAIL() << "no exception";
  } catch (const std::bad_alloc&) {
    EXPECT_EQ(errno, ENOMEM);
  }
  EXPECT_EQ(inflight.load(), 0);
}

}  // namespace threads_test
