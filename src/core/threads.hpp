// The threads a call may spread its work over, and the one helper that spreads it. Every call that
// runs threads of its own (the batch search, the index builds that parallelise) asks
// call_threads() and runs its work through run_parallel, so one setting governs them all and no
// thread outlives the call that started it.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace qz {

// The threads one call may use: QZ_THREADS when it holds a positive decimal number (at most
// kMaxCallThreads), else the machine's cores (at least 1). Read from the environment on every
// call, so a host or a test that sets it takes effect on the next call. 1 keeps every call on
// its calling thread.
inline constexpr size_t kMaxCallThreads = 256;
size_t call_threads() noexcept;

// Runs fn(worker, begin, end) over [0, count) in runs of at most `run` items (at least 1), handed
// out in ascending order to up to `threads` workers: the calling thread (worker 0) and threads
// started here (workers 1 to threads - 1), all joined before it returns. Worker numbers are below
// `threads`, so a caller can keep scratch per worker. A thread that cannot be started leaves its
// share to those running (the calling thread at least). The first exception thrown by fn stops
// the hand-out of further runs; once every worker has stopped it is rethrown on the calling
// thread, with errno as the throwing thread had it. With one thread, or one run, everything runs
// on the calling thread.
template <class Fn>
void run_parallel(size_t threads, size_t count, size_t run, Fn&& fn) {
  if (run == 0) run = 1;
  if (count == 0) return;
  const size_t runs = count / run + (count % run != 0);
  if (threads > runs) threads = runs;
  if (threads <= 1) {
    for (size_t from = 0; from < count; from += run)
      fn(size_t{0}, from, count - from < run ? count : from + run);
    return;
  }
  std::atomic<size_t> next{0};
  std::exception_ptr error;
  int error_errno = 0;
  std::mutex error_mu;
  auto work = [&](size_t w) noexcept {
    try {
      for (;;) {
        const size_t from = next.fetch_add(run, std::memory_order_relaxed);
        if (from >= count) return;
        fn(w, from, count - from < run ? count : from + run);
      }
    } catch (...) {
      const int e = errno;
      std::lock_guard<std::mutex> lock(error_mu);
      if (!error) {
        error = std::current_exception();
        error_errno = e;
      }
      next.store(count, std::memory_order_relaxed);
    }
  };
  std::vector<std::thread> pool;
  try {
    pool.reserve(threads - 1);
    for (size_t w = 1; w < threads; ++w) pool.emplace_back(work, w);
  } catch (...) {
    // Fewer threads than asked: those running, and this one, share the work.
  }
  work(0);
  for (std::thread& t : pool) t.join();
  if (error) {
    errno = error_errno;
    std::rethrow_exception(error);
  }
}

}  // namespace qz
