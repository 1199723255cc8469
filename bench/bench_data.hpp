// The data every graph-index benchmark runs on, so their figures can be compared: a seeded
// Gaussian mixture (centres drawn N(0, 1) per component, rows spread 0.35 (or as asked) around a
// centre picked uniformly), queries drawn from the same mixture but not among the rows, and the
// exact k nearest rows of each query by brute force (squared Euclidean distance).
//
// Centres, rows and queries have their own seeds, so changing the number of rows leaves the
// queries as they were (and the reverse).
//
// Programs take the sizes as positional arguments: [n=100000] [dim=128] [queries=1000]
// [spread=0.35]. With centres N(0, 1) and 128 dimensions, spread 0.35 keeps the clusters apart;
// spread 1 makes neighbouring clusters overlap.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "math/kernels.hpp"

namespace qzbench {

// The non-zero numbers of a comma-separated environment variable ("40,160"); `dflt` when it is
// unset, empty or holds none.
inline std::vector<size_t> list_env(const char* name, std::vector<size_t> dflt) {
  const char* v = std::getenv(name);
  if (!v || !*v) return dflt;
  std::vector<size_t> out;
  for (const char* p = v; *p;) {
    char* end = nullptr;
    const unsigned long x = std::strtoul(p, &end, 10);
    if (end == p) break;
    if (x) out.push_back(x);
    p = *end ? end + 1 : end;
  }
  return out.empty() ? dflt : out;
}

// The whole rows of `dim` floats in the file at `path` (a trailing partial row is dropped);
// empty when the file cannot be opened.
inline std::vector<float> read_float_rows(const char* path, size_t dim) {
  std::vector<float> all;
  FILE* f = std::fopen(path, "rb");
  if (!f) return all;
  std::vector<float> buf(dim);
  while (std::fread(buf.data(), sizeof(float), dim, f) == dim)
    all.insert(all.end(), buf.begin(), buf.end());
  std::fclose(f);
  return all;
}

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// n values drawn N(0, 1) from a seeded generator.
inline std::vector<float> gaussian(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  std::vector<float> v(n);
  for (float& x : v) x = g(rng);
  return v;
}

// Resident set size in bytes (0 when /proc is not there).
inline size_t rss_bytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long pages = 0, resident = 0;
  if (std::fscanf(f, "%lu %lu", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return size_t(resident) * size_t(sysconf(_SC_PAGESIZE));
}

struct Sizes {
  size_t n = 100000;
  size_t dim = 128;
  size_t queries = 1000;
  size_t clusters = 100;
  size_t k = 10;
  float spread = 0.35f;  // standard deviation of rows around their centre
};

inline Sizes sizes_from_args(int argc, char** argv) {
  Sizes s;
  if (argc > 1) s.n = std::strtoul(argv[1], nullptr, 10);
  if (argc > 2) s.dim = std::strtoul(argv[2], nullptr, 10);
  if (argc > 3) s.queries = std::strtoul(argv[3], nullptr, 10);
  if (argc > 4) s.spread = std::strtof(argv[4], nullptr);
  if (s.n < s.k || s.dim == 0 || s.queries == 0 || !(s.spread > 0.0f)) {
    std::fprintf(stderr, "usage: %s [n >= 10] [dim >= 1] [queries >= 1] [spread > 0]\n", argv[0]);
    std::exit(2);
  }
  return s;
}

struct DataSet {
  size_t n = 0, dim = 0, nq = 0, k = 0, clusters = 0;
  float spread = 0.35f;
  std::vector<float> rows;     // n x dim
  std::vector<float> queries;  // nq x dim
  std::vector<size_t> truth;   // nq x k row numbers, nearest first

  const float* row(size_t i) const { return &rows[i * dim]; }
  const float* query(size_t q) const { return &queries[q * dim]; }

  // How many of ids[0..got) are among query q's true k nearest.
  size_t hits(size_t q, const size_t* ids, size_t got) const {
    const size_t* t = &truth[q * k];
    size_t found = 0;
    for (size_t i = 0; i < got; ++i) found += std::count(t, t + k, ids[i]) > 0 ? 1 : 0;
    return found;
  }
};

namespace detail {

inline std::vector<float> mixture(size_t count, size_t dim, size_t clusters, float spread,
                                  uint32_t seed, const std::vector<float>& centres) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::uniform_int_distribution<size_t> pick(0, clusters - 1);
  std::vector<float> v(count * dim);
  for (size_t i = 0; i < count; ++i) {
    const float* c = &centres[pick(rng) * dim];
    for (size_t j = 0; j < dim; ++j) v[i * dim + j] = c[j] + spread * nd(rng);
  }
  return v;
}

}  // namespace detail

inline void fill_truth(DataSet& d);

// Builds the set; the ground truth uses half the machine's threads.
inline DataSet make_data(const Sizes& s) {
  DataSet d;
  d.n = s.n;
  d.dim = s.dim;
  d.nq = s.queries;
  d.k = s.k;
  d.clusters = s.clusters;
  d.spread = s.spread;
  std::mt19937 rng(2024);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> centres(s.clusters * s.dim);
  for (float& x : centres) x = nd(rng);
  d.rows = detail::mixture(s.n, s.dim, s.clusters, s.spread, 1, centres);
  d.queries = detail::mixture(s.queries, s.dim, s.clusters, s.spread, 2, centres);
  fill_truth(d);
  return d;
}

// The exact k nearest rows of every query (d.truth), on half the machine's threads.
inline void fill_truth(DataSet& d) {
  d.truth.assign(d.nq * d.k, 0);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency() / 2);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&d, t, threads] {
      std::vector<std::pair<float, size_t>> all(d.n);
      for (size_t q = t; q < d.nq; q += threads) {
        for (size_t i = 0; i < d.n; ++i)
          all[i] = {qz::kernels::l2_squared(d.query(q), d.row(i), d.dim), i};
        std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(d.k), all.end());
        for (size_t i = 0; i < d.k; ++i) d.truth[q * d.k + i] = all[i].second;
      }
    });
  }
  for (auto& th : pool) th.join();
}

struct Point {
  size_t ef = 0;
  double recall = 0;  // recall@k over all queries
  double qps = 0;     // single thread
};

// Seconds of processor time this thread has used: what QZ_BENCH_CLOCK=cpu times passes with, so
// that on a machine shared with other work the time the thread spent switched out is not counted.
inline double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

inline bool cpu_clock() {
  const char* c = std::getenv("QZ_BENCH_CLOCK");
  return c && std::string(c) == "cpu";
}

// The clock benchmarks time builds with: thread processor time with QZ_BENCH_CLOCK=cpu, else
// the wall clock.
inline double bench_clock() {
  return cpu_clock() ? thread_seconds()
                     : std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// One ef: a warm-up over the first (up to) 100 queries, then every query once, timed, three
// times; the best pass gives the rate (the machine may be shared) and the first one the hits,
// scored after the clock stops. Passes are timed by the wall clock, or by the thread's processor
// time with QZ_BENCH_CLOCK=cpu. `search(q, ef, ids)` writes up to k row numbers to ids and
// returns how many.
template <class Search>
Point measure(const DataSet& d, size_t ef, Search&& search) {
  std::vector<size_t> ids(d.nq * d.k), scratch(d.k);
  std::vector<size_t> got(d.nq);
  for (size_t q = 0; q < std::min<size_t>(d.nq, 100); ++q) search(q, ef, scratch.data());
  double best = 0;
  const bool cpu = cpu_clock();
  for (int pass = 0; pass < 3; ++pass) {
    auto t0 = Clock::now();
    const double c0 = cpu ? thread_seconds() : 0.0;
    if (pass == 0) {
      for (size_t q = 0; q < d.nq; ++q) got[q] = search(q, ef, &ids[q * d.k]);
    } else {
      for (size_t q = 0; q < d.nq; ++q) search(q, ef, scratch.data());
    }
    const double s = cpu ? thread_seconds() - c0 : seconds_since(t0);
    best = std::max(best, double(d.nq) / s);
  }
  size_t found = 0;
  for (size_t q = 0; q < d.nq; ++q) found += d.hits(q, &ids[q * d.k], got[q]);
  return {ef, double(found) / double(d.nq * d.k), best};
}

}  // namespace qzbench
