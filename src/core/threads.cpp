// The thread setting of the calls that spread their work (core/threads.hpp).
#include "core/threads.hpp"

#include <cstdlib>
#include <thread>

#include "core/spin.hpp"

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

namespace {

// Polls `ready` for a while, giving the processor away between polls once the first few failed;
// true once it held.
template <class Ready>
bool poll(Ready&& ready) noexcept {
  for (int i = 0; i < 2048; ++i) {
    if (ready()) return true;
    if (i < 64) {
      spin_pause();
    } else {
      std::this_thread::yield();
    }
  }
  return ready();
}

}  // namespace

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
    stop_.store(true, std::memory_order_relaxed);
  }
  start_cv_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void Team::dispatch(size_t count, size_t run, void* fn, Call call) {
  fn_ = fn;
  call_ = call;
  count_ = count;
  run_ = run;
  next_.store(0, std::memory_order_relaxed);
  error_ = nullptr;
  busy_.store(workers_.size(), std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(mu_);
    phase_.fetch_add(1, std::memory_order_release);
  }
  start_cv_.notify_all();
  work(0);
  auto done = [this] { return busy_.load(std::memory_order_acquire) == 0; };
  if (!poll(done)) {
    std::unique_lock<std::mutex> lock(mu_);
    done_cv_.wait(lock, done);
  }
  // Every worker is out of the phase: error_ is this thread's to read.
  std::exception_ptr error;
  error.swap(error_);
  if (error) {
    errno = error_errno_;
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
    auto ready = [&] {
      return stop_.load(std::memory_order_relaxed) ||
             phase_.load(std::memory_order_acquire) != seen;
    };
    if (!poll(ready)) {
      std::unique_lock<std::mutex> lock(mu_);
      start_cv_.wait(lock, ready);
    }
    if (stop_.load(std::memory_order_relaxed)) return;
    seen = phase_.load(std::memory_order_acquire);
    work(w);
    if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      // The caller may be between its check and its wait: taking the lock orders this after both.
      { std::lock_guard<std::mutex> lock(mu_); }
      done_cv_.notify_one();
    }
  }
}

}  // namespace qz
