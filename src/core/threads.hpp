// The threads a call may spread its work over, and the helpers that spread it. Every call that
// runs threads of its own (the batch search, the index builds that parallelise) asks
// call_threads() and runs its work through run_parallel, or through a Team when it runs many
// short phases, so one setting governs them all and no thread outlives the call that started it.
#pragma once

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace qz {

// The threads one call may use: QZ_THREADS when it holds a positive decimal number (at most
// kMaxCallThreads), else the machine's cores (at least 1). Read from the environment on every
// call, so a host or a test that sets it takes effect on the next call. 1 keeps every call on
// its calling thread.
inline constexpr size_t kMaxCallThreads = 256;
size_t call_threads() noexcept;

// Threads kept for a sequence of phases within one call: a call that runs many short parallel
// steps (the HNSW bulk insert runs a few per batch of rows) starts its threads once rather than
// at every step. The calling thread is worker 0 and takes part in every phase; the others wait
// between phases and are joined by the destructor, so a Team local to a call ends with it. Not
// shared: one thread (the owner) calls run.
class Team {
 public:
  // Starts up to threads - 1 workers. A thread that cannot be started leaves its share to those
  // running (the calling thread at least). `startable`, for tests, starts at most that many and
  // treats the next start as failed.
  explicit Team(size_t threads, size_t startable = SIZE_MAX) noexcept;
  ~Team();
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;

  // Workers, the calling thread included: every worker number passed to fn is below it.
  size_t size() const noexcept { return workers_.size() + 1; }

  // run_parallel over this team's workers: fn(worker, begin, end) over [0, count) in runs of at
  // most `run` items, handed out in ascending order, every worker stopped before it returns.
  // The first exception thrown by fn stops the hand-out and is rethrown here, with its errno.
  // With one worker, or one run, everything runs on the calling thread.
  template <class Fn>
  void run(size_t count, size_t run, Fn&& fn) {
    if (run == 0) run = 1;
    if (count == 0) return;
    if (workers_.empty() || count <= run) {
      for (size_t from = 0; from < count; from += run)
        fn(size_t{0}, from, count - from < run ? count : from + run);
      return;
    }
    using F = std::remove_reference_t<Fn>;
    dispatch(count, run, const_cast<void*>(static_cast<const void*>(&fn)),
             [](void* f, size_t w, size_t from, size_t to) { (*static_cast<F*>(f))(w, from, to); });
  }

 private:
  using Call = void (*)(void*, size_t, size_t, size_t);
  void dispatch(size_t count, size_t run, void* fn, Call call);
  void work(size_t w) noexcept;  // takes runs of the current phase until none is left
  void serve(size_t w) noexcept;  // a worker thread's loop

  std::vector<std::thread> workers_;
  // Phases follow each other closely (a batch's steps in between are short): a waiting thread
  // first polls, then sleeps on a condition variable. Every change a sleeper waits for is made
  // under mu_, so that none is missed.
  std::mutex mu_;
  std::condition_variable start_cv_, done_cv_;
  std::atomic<uint64_t> phase_{0};  // bumped for every phase handed out
  std::atomic<size_t> busy_{0};     // worker threads still in the current phase
  std::atomic<bool> stop_{false};
  // The current phase: set before phase_ is bumped, read by workers after they saw it.
  void* fn_ = nullptr;
  Call call_ = nullptr;
  size_t count_ = 0, run_ = 1;
  std::atomic<size_t> next_{0};
  std::exception_ptr error_;  // under mu_
  int error_errno_ = 0;
};

// Runs fn(worker, begin, end) over [0, count) in runs of at most `run` items (at least 1), handed
// out in ascending order to up to `threads` workers: the calling thread (worker 0) and threads
// started here (workers 1 to threads - 1), all joined before it returns. Worker numbers are below
// `threads`, so a caller can keep scratch per worker. A thread that cannot be started leaves its
// share to those running (the calling thread at least). The first exception thrown by fn stops
// the hand-out of further runs; once every worker has stopped it is rethrown on the calling
// thread, with errno as the throwing thread had it. With one thread, or one run, everything runs
// on the calling thread. One phase of a Team.
template <class Fn>
void run_parallel(size_t threads, size_t count, size_t run, Fn&& fn) {
  if (run == 0) run = 1;
  if (count == 0) return;
  // No more threads than runs: a thread would start only to find nothing left.
  const size_t runs = count / run + (count % run != 0);
  Team team(threads < runs ? threads : runs);
  team.run(count, run, fn);
}

}  // namespace qz
