// What the peer comparisons share: a clock and the median of the rounds. Each bench runs every
// library over one whole pass of a workload in turn, round after round, so that on a shared
// machine all of them meet the same load; a rate is the median over the rounds.
//
// QZ_BENCH_CLOCK=cpu times passes by the thread's processor time instead of the wall clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace qz_bench {

inline double pass_clock() {
  static const bool cpu = [] {
    const char* c = std::getenv("QZ_BENCH_CLOCK");
    return c && std::string(c) == "cpu";
  }();
  if (cpu) {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Seconds that f() takes, once.
template <class F>
double timed(F&& f) {
  const double t0 = pass_clock();
  f();
  return pass_clock() - t0;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Rounds from QZ_BENCH_ROUNDS, else `fallback`.
inline int rounds(int fallback) {
  const char* r = std::getenv("QZ_BENCH_ROUNDS");
  const int n = r ? std::atoi(r) : 0;
  return n > 0 ? n : fallback;
}

}  // namespace qz_bench
