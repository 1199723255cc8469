// The thread setting of the calls that spread their work (core/threads.hpp).
#include "core/threads.hpp"

#include <cstdlib>
#include <thread>

namespace qz {

size_t call_threads() noexcept {
  // Parsed by hand: no locale, no exception, and a value with anything but digits is ignored.
  if (const char* s = std::getenv("QZ_THREADS"); s && *s) {
    size_t n = 0;
    const char* p = s;
    for (; *p >= '0' && *p <= '9'; ++p) {
      n = n * 10 + static_cast<size_t>(*p - '0');
      if (n > kMaxCallThreads) n = kMaxCallThreads + 1;  // saturate: no overflow on long input
    }
    if (*p == '\0' && n > 0) return n > kMaxCallThreads ? kMaxCallThreads : n;
  }
  const unsigned hw = std::thread::hardware_concurrency();
  if (hw == 0) return 1;
  return hw > kMaxCallThreads ? kMaxCallThreads : hw;
}

}  // namespace qz

namespace qz {

Team::Team(size_t threads, size_t startable) noexcept {
  if (threads > kMaxCallThreads) threads = kMaxCallThreads;
  try {
    workers_.reserve(threads > 1 ? threads - 1 : 0);
    for (size_t w = 1; w < threads; ++w) {
      if (w > startable) break;
      workers_.emplace_back([this, w] { serve(w); });
    }
  } catch (...) {
    // Fewer threads than asked: those running, and the caller, share every phase.
  }
}

Team::~Team() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  start_cv_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void Team::dispatch(size_t count, size_t run, void* fn, Call call) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    fn_ = fn;
    call_ = call;
    count_ = count;
    run_ = run;
    next_.store(0, std::memory_order_relaxed);
    error_ = nullptr;
    busy_ = workers_.size();
    ++phase_;
  }
  start_cv_.notify_all();
  work(0);
  std::exception_ptr error;
  int error_errno = 0;
  {
    std::unique_lock<std::mutex> lock(mu_);
    done_cv_.wait(lock, [this] { return busy_ == 0; });
    error.swap(error_);
    error_errno = error_errno_;
  }
  if (error) {
    errno = error_errno;
    std::rethrow_exception(error);
  }
}

void Team::work(size_t w) noexcept {
  try {
    for (;;) {
      const size_t from = next_.fetch_add(run_, std::memory_order_relaxed);
      if (from >= count_) return;
      call_(fn_, w, from, count_ - from < run_ ? count_ : from + run_);
    }
  } catch (...) {
    const int e = errno;
    std::lock_guard<std::mutex> lock(mu_);
    if (!error_) {
      error_ = std::current_exception();
      error_errno_ = e;
    }
    next_.store(count_, std::memory_order_relaxed);
  }
}

void Team::serve(size_t w) noexcept {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      start_cv_.wait(lock, [&] { return stop_ || phase_ != seen; });
      if (stop_) return;
      seen = phase_;
    }
    work(w);
    bool last;
    {
      std::lock_guard<std::mutex> lock(mu_);
      last = --busy_ == 0;
    }
    if (last) done_cv_.notify_one();
  }
}

}  // namespace qz
