// Database throughput: in-memory inserts (KD-tree, flat; dimension 128), logged inserts with one
// and with 8 writer threads sharing fsyncs, and k=10 queries on 100,000 rows.
// The log lives in the working directory (a real disk), not in a memory file system.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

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

QZ_Database* g_logged = nullptr;
std::string g_log_path;

void BM_InsertLogged(benchmark::State& st) {
  if (st.thread_index() == 0) {
    g_log_path = "database_bench_" + std::to_string(getpid()) + ".wal";
    std::remove(g_log_path.c_str());
    g_logged = db_open(nullptr, kDim, QZ_INDEX_TYPE_FLAT);
    db_set_wal(g_logged, g_log_path.c_str());
  }
  const auto& rows = pool();
  size_t i = static_cast<size_t>(st.thread_index()) * 512;
  for (auto _ : st) {
    db_add_vector(g_logged, rows.data() + (i++ % 4096) * kDim, kDim);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
  if (st.thread_index() == 0) {
    db_close(g_logged);
    g_logged = nullptr;
    std::remove(g_log_path.c_str());
  }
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

}  // namespace

BENCHMARK(BM_InsertInMemory)->Arg(QZ_INDEX_TYPE_KDTREE)->Arg(QZ_INDEX_TYPE_FLAT)->Iterations(100000);
BENCHMARK(BM_InsertLogged)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Search)->Arg(QZ_INDEX_TYPE_KDTREE)->Arg(QZ_INDEX_TYPE_FLAT)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
