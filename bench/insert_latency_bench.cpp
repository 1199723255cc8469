// The cost of one insert as the tables grow: single inserts of 128 floats, one call each, into an
// in-memory database, each timed on its own, as a host adding rows one by one sees them while
// readers wait behind its write lock.
//   flat  1,000,000 rows into a flat database (QZ_INSERT_FLAT_ROWS)
//   hnsw  150,000 rows into an HNSW database, M 16, efConstruction 200 (QZ_INSERT_HNSW_ROWS),
//         beside hnswlib's addPoint into an index sized for the rows up front (when present)
// For each: the median and the slowest insert (and the row it was), the slowest over the
// median, the slowest at a row where the tables double, the inserts over 1 ms, and the peak
// resident growth (VmHWM) over the final resident growth (VmRSS), both from before the database
// was opened. With several rounds, the same figures over each row's least time (the resident
// figures are the last round's).
//
// Data: the seeded Gaussian mixture of bench_data.hpp. Arguments name the sections to run
// (default both); QZ_BENCH_ROUNDS repeats each (default 1): a process's first round also pays
// for memory the machine hands it the first time (on a virtual machine, a host's page faults),
// later rounds reuse memory already backed.
#include <sys/prctl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench_data.hpp"
#include "index/hnsw.h"
#include "side_by_side.hpp"
#include "storage/database.h"

#ifdef QZ_HAVE_HNSWLIB
#include <hnswlib/hnswlib.h>
#endif

namespace {

constexpr size_t kDim = 128;

size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  const size_t n = v ? std::strtoul(v, nullptr, 10) : 0;
  return n > 0 ? n : fallback;
}

size_t status_kb(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  size_t kb = 0;
  const size_t len = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, len) == 0) kb = std::strtoul(line + len, nullptr, 10);
  std::fclose(f);
  return kb;
}

// Lowers VmHWM to the present resident size.
void reset_peak() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (!f) return;
  std::fputs("5", f);
  std::fclose(f);
}

std::vector<float> mixture_rows(size_t n) {
  qzbench::Sizes s;
  s.n = n;
  s.dim = kDim;
  std::mt19937 rng(2024);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> centres(s.clusters * s.dim);
  for (float& x : centres) x = nd(rng);
  return qzbench::detail::mixture(n, kDim, s.clusters, s.spread, 1, centres);
}

struct Latencies {
  std::vector<double> us;  // per insert
  size_t base_kb = 0, peak_kb = 0, final_kb = 0;
};

void report(const char* what, const Latencies& l) {
  size_t worst = 0, over_ms = 0;
  for (size_t i = 0; i < l.us.size(); ++i) {
    if (l.us[i] > l.us[worst]) worst = i;
    if (l.us[i] > 1000.0) ++over_ms;
  }
  const double med = qz_bench::median(l.us);
  const double peak = static_cast<double>(l.peak_kb - l.base_kb);
  const double fin = static_cast<double>(l.final_kb - l.base_kb);
  std::printf(
      "%-36s median %8.2f us  slowest %10.1f us at row %7zu  (%7.1fx median)  over 1 ms %4zu  "
      "peak/final resident %.1f/%.1f MiB (%.2fx)\n",
      what, med, l.us[worst], worst, med > 0 ? l.us[worst] / med : 0.0, over_ms, peak / 1024.0,
      fin / 1024.0, fin > 0 ? peak / fin : 0.0);
  // The next slowest, to tell a growth step (a row at a power of two) from the host's noise.
  std::vector<size_t> order(l.us.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const size_t shown = std::min<size_t>(6, order.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(shown), order.end(),
                    [&](size_t a, size_t b) { return l.us[a] > l.us[b]; });
  // Rows at which a table doubling from 1024 rows grows.
  double at_growth = 0;
  for (size_t r = 1024; r < l.us.size(); r *= 2) at_growth = std::max(at_growth, l.us[r]);
  std::printf("  slowest at a power-of-two row %.1f us; slowest rows:", at_growth);
  for (size_t i = 0; i < shown; ++i) std::printf(" %zu (%.1f us)", order[i], l.us[order[i]]);
  std::printf("\n");
  std::fflush(stdout);
}

template <class Insert>
Latencies measure(size_t n, Insert&& insert) {
  Latencies l;
  l.us.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const double t0 = qz_bench::pass_clock();
    insert(i);
    l.us[i] = (qz_bench::pass_clock() - t0) * 1e6;
  }
  return l;
}

Latencies db_inserts(const char* what, QZ_IndexType type, const QZ_HNSWConfig* config,
                     const std::vector<float>& rows, size_t n) {
  reset_peak();
  const size_t base = status_kb("VmRSS:");
  QZ_Database* db = db_open_with_hnsw_config(nullptr, kDim, type, config);
  if (!db) std::abort();
  Latencies l = measure(n, [&](size_t i) {
    if (db_add_vector(db, rows.data() + i * kDim, kDim) != 0) std::abort();
  });
  l.base_kb = base;
  l.final_kb = status_kb("VmRSS:");
  l.peak_kb = status_kb("VmHWM:");
  report(what, l);
  db_close(db);
  return l;
}

// Each row's least time over the rounds: the host's noise (a busy machine preempts any insert)
// rarely hits the same row in every round, what the insert itself costs does.
void keep_least(Latencies& least, const Latencies& l) {
  if (least.us.empty()) {
    least = l;
    return;
  }
  for (size_t i = 0; i < l.us.size(); ++i) least.us[i] = std::min(least.us[i], l.us[i]);
}

#ifdef QZ_HAVE_HNSWLIB
Latencies hnswlib_inserts(const std::vector<float>& rows, size_t n) {
  reset_peak();
  const size_t base = status_kb("VmRSS:");
  hnswlib::L2Space space(kDim);
  hnswlib::HierarchicalNSW<float> index(&space, n, 16, 200, 100);
  Latencies l = measure(n, [&](size_t i) { index.addPoint(rows.data() + i * kDim, i); });
  l.base_kb = base;
  l.final_kb = status_kb("VmRSS:");
  l.peak_kb = status_kb("VmHWM:");
  report("hnswlib addPoint (presized)", l);
  return l;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::set<std::string> want(argv + 1, argv + argc);
  const bool all = want.empty();
  const size_t flat_n = env_size("QZ_INSERT_FLAT_ROWS", 1000000);
  const size_t hnsw_n = env_size("QZ_INSERT_HNSW_ROWS", 150000);
  std::printf("single inserts of %zu floats; clock %s\n", kDim,
              std::getenv("QZ_BENCH_CLOCK") ? std::getenv("QZ_BENCH_CLOCK") : "wall");
  // QZ_INSERT_NO_THP=1: no transparent huge pages for this process, which tells the growth of
  // the tables apart from the first touch of a huge page (its zeroing, and on a virtual machine
  // the host's faults for its 512 small pages).
  if (const char* v = std::getenv("QZ_INSERT_NO_THP"); v && *v == '1')
    prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
  const int rounds = qz_bench::rounds(1);
  if (all || want.count("flat")) {
    const std::vector<float> rows = mixture_rows(flat_n);
    Latencies least;
    for (int r = 0; r < rounds; ++r) {
      char what[64];
      std::snprintf(what, sizeof what, "flat, %zu rows, round %d", flat_n, r + 1);
      keep_least(least, db_inserts(what, QZ_INDEX_TYPE_FLAT, nullptr, rows, flat_n));
    }
    if (rounds > 1) report("flat, least of the rounds per row", least);
  }
  if (all || want.count("hnsw")) {
    const std::vector<float> rows = mixture_rows(hnsw_n);
    QZ_HNSWConfig c{};
    c.M = 16;
    c.efConstruction = 200;
    Latencies least, peer_least;
    for (int r = 0; r < rounds; ++r) {
      char what[64];
      std::snprintf(what, sizeof what, "hnsw, %zu rows, round %d", hnsw_n, r + 1);
      keep_least(least, db_inserts(what, QZ_INDEX_TYPE_HNSW, &c, rows, hnsw_n));
#ifdef QZ_HAVE_HNSWLIB
      keep_least(peer_least, hnswlib_inserts(rows, hnsw_n));
#endif
    }
    if (rounds > 1) {
      report("hnsw, least of the rounds per row", least);
#ifdef QZ_HAVE_HNSWLIB
      report("hnswlib, least of the rounds per row", peer_least);
#endif
    }
  }
  return 0;
}
