// Database throughput: in-memory inserts (KD-tree, flat; dimension 128), logged inserts with 1 to
// 16 writer threads sharing syncs (with the records each sync covered), logged batch inserts,
// k=10 queries on 100,000 rows, and whole loads of rows with three metadata pairs as a host
// loads them (one db_add_vector_with_rich_metadata per row into a fresh flat or KD-tree
// database, in memory or file-backed), whose counters give the rate of the first and the last
// tenth of the load (a cost per row that grows with the row count shows as a last tenth slower
// than the first) and the resident memory the load added per row. Run each load in its own
// process (--benchmark_filter), as a host would: a later load reuses the memory an earlier one
// freed. The log lives in the working directory (a real disk), not in a memory file system.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/file_io.hpp"
#include "schema/vector.h"
#include "storage/database.h"

namespace {

constexpr size_t kDim = 128;

std::vector<float> make_rows(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> g;
  std::vector<float> v(n * kDim);
  for (float& x : v) x = g(gen);
  return v;
}

const std::vector<float>& pool() {
  static const std::vector<float> rows = make_rows(4096, 1);
  return rows;
}

void BM_InsertInMemory(benchmark::State& st) {
  auto type = static_cast<QZ_IndexType>(st.range(0));
  QZ_Database* db = db_open(nullptr, kDim, type);
  const auto& rows = pool();
  size_t i = 0;
  for (auto _ : st) {
    db_add_vector(db, rows.data() + (i++ % 4096) * kDim, kDim);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
  db_close(db);
}

// The real system calls, counting the syncs and writes that reach the disk.
class CountingIo : public qz::FileIo {
 public:
  ssize_t write(int fd, const void* data, size_t n) noexcept override {
    writes.fetch_add(1, std::memory_order_relaxed);
    return FileIo::write(fd, data, n);
  }
  int fsync(int fd) noexcept override {
    syncs.fetch_add(1, std::memory_order_relaxed);
    return FileIo::fsync(fd);
  }
  int fdatasync(int fd) noexcept override {
    syncs.fetch_add(1, std::memory_order_relaxed);
    return FileIo::fdatasync(fd);
  }
  std::atomic<uint64_t> writes{0}, syncs{0};
};

CountingIo g_io;
QZ_Database* g_logged = nullptr;
std::string g_log_path;
uint64_t g_syncs_before = 0, g_writes_before = 0;

QZ_Database* open_logged() {
  g_log_path = "database_bench_" + std::to_string(getpid()) + ".wal";
  std::remove(g_log_path.c_str());
  qz::set_file_io(&g_io);
  QZ_Database* db = db_open(nullptr, kDim, QZ_INDEX_TYPE_FLAT);
  db_set_wal(db, g_log_path.c_str());
  g_syncs_before = g_io.syncs.load();
  g_writes_before = g_io.writes.load();
  return db;
}

void close_logged(QZ_Database* db, benchmark::State& st, double records) {
  const double syncs = static_cast<double>(g_io.syncs.load() - g_syncs_before);
  const double writes = static_cast<double>(g_io.writes.load() - g_writes_before);
  db_close(db);
  std::remove(g_log_path.c_str());
  qz::set_file_io(nullptr);
  st.counters["syncs"] = syncs;
  st.counters["records_per_sync"] = syncs > 0 ? records / syncs : 0.0;
  st.counters["records_per_write"] = writes > 0 ? records / writes : 0.0;
}

// Each writer inserts on its own; the counters are those of the whole run (every thread's
// records over every sync the log made).
void BM_InsertLogged(benchmark::State& st) {
  if (st.thread_index() == 0) g_logged = open_logged();
  const auto& rows = pool();
  size_t i = static_cast<size_t>(st.thread_index()) * 512;
  for (auto _ : st) {
    db_add_vector(g_logged, rows.data() + (i++ % 4096) * kDim, kDim);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
  // Every thread has left its loop (the loop's end is a barrier), so the stats hold all records.
  if (st.thread_index() == 0) {
    QZ_DBStats stats{};
    db_get_stats(g_logged, &stats);
    close_logged(g_logged, st, static_cast<double>(stats.total_wal_records));
    g_logged = nullptr;
  }
}

// db_add_vectors of st.range(0) rows into a logged database.
void BM_InsertLoggedBatch(benchmark::State& st) {
  const size_t n = static_cast<size_t>(st.range(0));
  QZ_Database* db = open_logged();
  std::vector<float> rows = make_rows(n, 4);
  for (auto _ : st) {
    if (db_add_vectors(db, rows.data(), n, kDim) != 0) st.SkipWithError("batch insert failed");
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * n));
  QZ_DBStats stats{};
  db_get_stats(db, &stats);
  close_logged(db, st, static_cast<double>(stats.total_wal_records));
}

void BM_Search(benchmark::State& st) {
  auto type = static_cast<QZ_IndexType>(st.range(0));
  static std::vector<float> rows = make_rows(100000, 2);
  QZ_Database* db = db_open(nullptr, kDim, type);
  db_add_vectors(db, rows.data(), 100000, kDim);
  std::vector<float> queries = make_rows(64, 3);
  QZ_SearchResult hits[10] = {};
  size_t q = 0;
  for (auto _ : st) {
    int n = db_search(db, queries.data() + (q++ % 64) * kDim, 10, hits, QZ_DISTANCE_EUCLIDEAN);
    benchmark::DoNotOptimize(n);
    qz_search_results_free(hits, 10);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
  db_close(db);
}

// Resident bytes of the process (0 when /proc is not there).
double resident_bytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long pages = 0, resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &pages, &resident);
  std::fclose(f);
  return got == 2 ? double(resident) * double(sysconf(_SC_PAGESIZE)) : 0;
}

// Row i of a load: 16 floats, category c0..c9, a score, a unique name.
constexpr size_t kLoadDim = 16;

// st.range(0) rows; st.range(1) 0 for an in-memory database, 1 for one backed by a file in the
// working directory (every insert logged and synced, as db_open with a path does); st.range(2)
// 0 for scores with two decimals in [0, 100) (10,000 values shared by many rows), 1 for scores
// with six decimals in [0, 1000) (nearly every row its own); st.range(3) the index type.
void BM_LoadWithMetadata(benchmark::State& st) {
  const size_t n = static_cast<size_t>(st.range(0));
  const bool on_file = st.range(1) != 0;
  const bool unique_scores = st.range(2) != 0;
  const auto type = static_cast<QZ_IndexType>(st.range(3));
  const std::string path = "database_bench_load_" + std::to_string(getpid()) + ".qz";
  double first = 0, last = 0, grown = 0;
  for (auto _ : st) {
    const double rss0 = resident_bytes();
    std::remove(path.c_str());
    std::remove((path + ".wal").c_str());
    QZ_Database* db = db_open(on_file ? path.c_str() : nullptr, kLoadDim, type);
    if (!db) {
      st.SkipWithError("open failed");
      break;
    }
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> f(-1.0f, 1.0f);
    std::uniform_int_distribution<int> cat(0, 9), hundredths(0, 9999), millionths(0, 999999);
    float v[kLoadDim];
    char category[8], score[16], name[24];
    const char* keys[] = {"category", "score", "name"};
    const char* values[] = {category, score, name};
    const size_t tenth = n / 10;
    auto t0 = std::chrono::steady_clock::now(), mark = t0;
    for (size_t i = 0; i < n; ++i) {
      for (float& x : v) x = f(gen);
      std::snprintf(category, sizeof category, "c%d", cat(gen));
      const int h = hundredths(gen);
      if (unique_scores)
        std::snprintf(score, sizeof score, "%d.%06d", h / 10, millionths(gen));
      else
        std::snprintf(score, sizeof score, "%d.%02d", h / 100, h % 100);
      std::snprintf(name, sizeof name, "item%zu", i);
      if (db_add_vector_with_rich_metadata(db, v, kLoadDim, keys, values, 3) != 0) {
        st.SkipWithError("insert failed");
        break;
      }
      if (tenth > 0 && (i + 1 == tenth || i + 1 == n - tenth)) {
        const auto now = std::chrono::steady_clock::now();
        if (i + 1 == tenth) first = double(tenth) / std::chrono::duration<double>(now - t0).count();
        mark = now;
      }
    }
    const auto end = std::chrono::steady_clock::now();
    if (tenth > 0) last = double(tenth) / std::chrono::duration<double>(end - mark).count();
    grown = resident_bytes() - rss0;
    st.PauseTiming();
    db_close(db);
    std::remove(path.c_str());
    std::remove((path + ".wal").c_str());
    st.ResumeTiming();
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * n));
  st.counters["first_tenth_rows_per_s"] = first;
  st.counters["last_tenth_rows_per_s"] = last;
  st.counters["resident_bytes_per_row"] = n ? grown / double(n) : 0;
}

}  // namespace

BENCHMARK(BM_InsertInMemory)
    ->Arg(QZ_INDEX_TYPE_KDTREE)
    ->Arg(QZ_INDEX_TYPE_FLAT)
    ->Iterations(100000);
BENCHMARK(BM_InsertLogged)->ThreadRange(1, 16)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_InsertLoggedBatch)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search)
    ->Arg(QZ_INDEX_TYPE_KDTREE)
    ->Arg(QZ_INDEX_TYPE_FLAT)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadWithMetadata)
    ->Args({100000, 0, 0, QZ_INDEX_TYPE_FLAT})
    ->Args({1000000, 0, 0, QZ_INDEX_TYPE_FLAT})
    ->Args({100000, 0, 1, QZ_INDEX_TYPE_FLAT})
    ->Args({1000000, 0, 1, QZ_INDEX_TYPE_FLAT})
    ->Args({10000, 1, 0, QZ_INDEX_TYPE_FLAT})
    ->Args({100000, 1, 0, QZ_INDEX_TYPE_FLAT})
    ->Args({100000, 0, 0, QZ_INDEX_TYPE_KDTREE})
    ->Args({1000000, 0, 0, QZ_INDEX_TYPE_KDTREE})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
