// SQL throughput: COUNT(*) and a filtered SELECT over 1,000,000 rows (rows scanned per second,
// beside db_count_by_filter with the same predicate), and a filtered ANN statement per second on
// an HNSW database of 100,000 rows beside db_search_with_filter_expr with the same filter.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "features/sql.h"
#include "schema/vector.h"
#include "storage/database.h"

namespace {

constexpr size_t kScanRows = 1000000;
constexpr size_t kScanDim = 8;
constexpr size_t kAnnRows = 100000;
constexpr size_t kAnnDim = 32;
constexpr size_t kQueries = 64;

// Rows with cat=<i mod 10> and price=<i mod 1000>, random floats.
QZ_Database* build(QZ_IndexType type, size_t rows, size_t dim) {
  QZ_Database* db = db_open(nullptr, dim, type);
  std::mt19937 gen(7);
  std::normal_distribution<float> g;
  std::vector<float> v(dim);
  for (size_t i = 0; i < rows; ++i) {
    for (float& x : v) x = g(gen);
    const std::string cat = std::to_string(i % 10), price = std::to_string(i % 1000);
    const char* keys[] = {"cat", "price"};
    const char* values[] = {cat.c_str(), price.c_str()};
    db_add_vector_with_rich_metadata(db, v.data(), dim, keys, values, 2);
  }
  return db;
}

QZ_Database* scan_db() {
  static QZ_Database* db = build(QZ_INDEX_TYPE_FLAT, kScanRows, kScanDim);
  return db;
}

QZ_Database* ann_db() {
  static QZ_Database* db = build(QZ_INDEX_TYPE_HNSW, kAnnRows, kAnnDim);
  return db;
}

const std::vector<std::vector<float>>& queries() {
  static const std::vector<std::vector<float>> qs = [] {
    std::mt19937 gen(11);
    std::normal_distribution<float> g;
    std::vector<std::vector<float>> out(kQueries, std::vector<float>(kAnnDim));
    for (auto& q : out)
      for (float& x : q) x = g(gen);
    return out;
  }();
  return qs;
}

void run_statement(benchmark::State& st, QZ_Database* db, const char* sql, size_t rows_each) {
  QZ_SQLEngine* e = sql_create(db);
  size_t answer = 0;
  for (auto _ : st) {
    QZ_SQLResult r{};
    if (sql_execute(e, sql, &r) != 0) {
      st.SkipWithError(sql_last_error(e));
      break;
    }
    answer = r.row_count == 1 ? r.indices[0] : r.row_count;
    sql_free_result(&r);
  }
  st.counters["answer"] = static_cast<double>(answer);
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * rows_each));
  sql_destroy(e);
}

void BM_SqlCount(benchmark::State& st) {
  run_statement(st, scan_db(), "SELECT COUNT(*) FROM t WHERE cat = '3' AND price > 500",
                kScanRows);
}

void BM_SqlFilteredSelect(benchmark::State& st) {
  run_statement(st, scan_db(), "SELECT * FROM t WHERE cat = '3' AND price > 990", kScanRows);
}

void BM_CountByFilterExpr(benchmark::State& st) {
  QZ_Database* db = scan_db();
  int answer = 0;
  for (auto _ : st) answer = db_count_by_filter(db, "cat == '3' AND price > 500");
  st.counters["answer"] = answer;
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kScanRows));
}

std::string ann_statement(const std::vector<float>& q) {
  std::string s = "SELECT * FROM t ANN(query=[";
  char b[32];
  for (size_t i = 0; i < q.size(); ++i) {
    std::snprintf(b, sizeof b, "%s%.9g", i ? "," : "", static_cast<double>(q[i]));
    s += b;
  }
  return s + "], k=10, metric=euclidean) WHERE cat = '3'";
}

void BM_SqlFilteredAnn(benchmark::State& st) {
  QZ_Database* db = ann_db();
  std::vector<std::string> stmts;
  for (const auto& q : queries()) stmts.push_back(ann_statement(q));
  QZ_SQLEngine* e = sql_create(db);
  size_t i = 0, hits = 0;
  for (auto _ : st) {
    QZ_SQLResult r{};
    if (sql_execute(e, stmts[i++ % stmts.size()].c_str(), &r) != 0) {
      st.SkipWithError(sql_last_error(e));
      break;
    }
    hits += r.row_count;
    sql_free_result(&r);
  }
  st.counters["hits_per_query"] = st.iterations() ? double(hits) / double(st.iterations()) : 0.0;
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
  sql_destroy(e);
}

void BM_FilterExprAnn(benchmark::State& st) {
  QZ_Database* db = ann_db();
  std::vector<QZ_SearchResult> hits(10);
  size_t i = 0, total = 0;
  for (auto _ : st) {
    const int n = db_search_with_filter_expr(db, queries()[i++ % kQueries].data(), 10,
                                             hits.data(), QZ_DISTANCE_EUCLIDEAN, "cat == '3'");
    if (n > 0) total += static_cast<size_t>(n);
    qz_search_results_free(hits.data(), hits.size());
  }
  st.counters["hits_per_query"] = st.iterations() ? double(total) / double(st.iterations()) : 0.0;
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

}  // namespace

BENCHMARK(BM_SqlCount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqlFilteredSelect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountByFilterExpr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqlFilteredAnn)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FilterExprAnn)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
