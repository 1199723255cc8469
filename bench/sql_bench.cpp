// SQL throughput.
//
// Without arguments (or with --rows=N,N,... --rounds=R): the peer comparison. For each row count
// (100,000 and 1,000,000 by default) one in-memory flat database and, when SQLite is built in,
// one in-memory SQLite table without any index are loaded with the same rows: an 8-float vector
// and three metadata columns, category ('c0' to 'c9'), score (a number with two decimals in
// [0, 100), so equal scores occur) and name ('item<i>'). Then the same statements run on both,
// the two libraries taking turns by whole passes (every statement a few times) for R rounds; the
// table gives the median time per statement and the ratio to SQLite (below 1: faster). Each
// SQLite statement is prepared, stepped to the end (reading every column) and finalized, as our
// statements are parsed and their result built on every call. The load rates of both follow.
// With --reopened our database is saved to a file in the working directory and opened from it
// before the statements run (rows read from a file rather than inserted one by one).
//
// With --micro (and Google Benchmark flags): COUNT(*) and a filtered SELECT over 1,000,000 rows
// (rows scanned per second, beside db_count_by_filter with the same predicate), and a filtered
// ANN statement per second on an HNSW database of 100,000 rows beside
// db_search_with_filter_expr with the same filter.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#ifdef QZ_HAVE_SQLITE
#include <sqlite3.h>
#endif

#include "features/sql.h"
#include "schema/vector.h"
#include "storage/database.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// ---- the peer comparison --------------------------------------------------------------------

constexpr size_t kPeerDim = 8;

// Row i of the comparison: its floats and its three values, the same for both libraries.
struct PeerRows {
  std::mt19937 gen{2024};
  std::uniform_real_distribution<float> f{-1.0f, 1.0f};
  std::uniform_int_distribution<int> cat{0, 9};
  std::uniform_int_distribution<int> hundredths{0, 9999};
  float v[kPeerDim];
  char category[8], score[16], name[24];
  void next(size_t i) {
    for (float& x : v) x = f(gen);
    std::snprintf(category, sizeof category, "c%d", cat(gen));
    const int h = hundredths(gen);
    std::snprintf(score, sizeof score, "%d.%02d", h / 100, h % 100);
    std::snprintf(name, sizeof name, "item%zu", i);
  }
};

struct Statement {
  const char* label;
  const char* ours;
  const char* sqlite;
};

const Statement kStatements[] = {
    {"WHERE category = 'c3' ORDER BY score DESC LIMIT 10",
     "SELECT * FROM t WHERE category = 'c3' ORDER BY score DESC LIMIT 10",
     "SELECT id, category, score, name FROM t WHERE category = 'c3' ORDER BY score DESC LIMIT 10"},
    {"ORDER BY score LIMIT 10 (every row)", "SELECT * FROM t ORDER BY score LIMIT 10",
     "SELECT id, category, score, name FROM t ORDER BY score LIMIT 10"},
    {"COUNT(*) WHERE category = 'c3'", "SELECT COUNT(*) FROM t WHERE category = 'c3'",
     "SELECT COUNT(*) FROM t WHERE category = 'c3'"},
    {"COUNT(*) WHERE category = 'c3' AND score > 50",
     "SELECT COUNT(*) FROM t WHERE category = 'c3' AND score > 50",
     "SELECT COUNT(*) FROM t WHERE category = 'c3' AND score > 50"},
    {"WHERE name = 'item7' (one match, scan to the end)", "SELECT * FROM t WHERE name = 'item7'",
     "SELECT id, category, score, name FROM t WHERE name = 'item7'"},
};
constexpr size_t kStatementCount = sizeof kStatements / sizeof kStatements[0];
constexpr int kRepeats = 3;  // runs of each statement in one pass

// What a statement answered, to check that both libraries agree: the count, or the scores of
// the rows in their order.
struct Answer {
  size_t rows = 0;
  std::vector<double> scores;
  bool operator==(const Answer&) const = default;
};

double score_of_json(const char* json) {
  const char* p = std::strstr(json, "\"score\":\"");
  return p ? std::strtod(p + 9, nullptr) : NAN;
}

struct Ours {
  QZ_Database* db = nullptr;
  QZ_SQLEngine* e = nullptr;
  double load_s = 0;
  std::string path;
  Ours(size_t rows, bool reopened) {
    db = db_open(nullptr, kPeerDim, QZ_INDEX_TYPE_FLAT);
    PeerRows g;
    const char* keys[] = {"category", "score", "name"};
    const auto t0 = Clock::now();
    for (size_t i = 0; i < rows; ++i) {
      g.next(i);
      const char* values[] = {g.category, g.score, g.name};
      if (db_add_vector_with_rich_metadata(db, g.v, kPeerDim, keys, values, 3) != 0) {
        std::fprintf(stderr, "insert %zu failed\n", i);
        std::exit(1);
      }
    }
    load_s = seconds_since(t0);
    if (reopened) {
      path = "sql_bench_" + std::to_string(getpid()) + ".qz";
      if (db_save(db, path.c_str()) != 0) {
        std::fprintf(stderr, "save failed\n");
        std::exit(1);
      }
      db_close(db);
      db = db_open(path.c_str(), kPeerDim, QZ_INDEX_TYPE_FLAT);
      if (!db) {
        std::fprintf(stderr, "reopen failed\n");
        std::exit(1);
      }
    }
    e = sql_create(db);
  }
  ~Ours() {
    sql_destroy(e);
    db_close(db);
    if (!path.empty()) {
      std::remove(path.c_str());
      std::remove((path + ".wal").c_str());
    }
  }
  Answer run(const char* sql) {
    QZ_SQLResult r{};
    if (sql_execute(e, sql, &r) != 0) {
      std::fprintf(stderr, "%s: %s\n", sql, sql_last_error(e));
      std::exit(1);
    }
    Answer a;
    if (r.metadata_jsons) {
      a.rows = r.row_count;
      for (size_t i = 0; i < r.row_count; ++i)
        a.scores.push_back(score_of_json(r.metadata_jsons[i]));
    } else {
      a.rows = r.indices[0];
    }
    sql_free_result(&r);
    return a;
  }
};

#ifdef QZ_HAVE_SQLITE
struct Peer {
  sqlite3* db = nullptr;
  double load_s = 0;
  explicit Peer(size_t rows) {
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) std::exit(1);
    exec(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, vec BLOB, category TEXT, score REAL, "
        "name TEXT)");
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?, ?)", -1, &ins, nullptr);
    PeerRows g;
    const auto t0 = Clock::now();
    exec("BEGIN");
    for (size_t i = 0; i < rows; ++i) {
      g.next(i);
      sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i));
      sqlite3_bind_blob(ins, 2, g.v, sizeof g.v, SQLITE_STATIC);
      sqlite3_bind_text(ins, 3, g.category, -1, SQLITE_STATIC);
      sqlite3_bind_double(ins, 4, std::strtod(g.score, nullptr));
      sqlite3_bind_text(ins, 5, g.name, -1, SQLITE_STATIC);
      if (sqlite3_step(ins) != SQLITE_DONE) std::exit(1);
      sqlite3_reset(ins);
    }
    exec("COMMIT");
    load_s = seconds_since(t0);
    sqlite3_finalize(ins);
  }
  ~Peer() { sqlite3_close(db); }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(db));
      std::exit(1);
    }
  }
  Answer run(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) std::exit(1);
    Answer a;
    const bool count = sqlite3_column_count(st) == 1;
    while (sqlite3_step(st) == SQLITE_ROW) {
      if (count) {
        a.rows = static_cast<size_t>(sqlite3_column_int64(st, 0));
        continue;
      }
      ++a.rows;
      benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
      benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
      a.scores.push_back(sqlite3_column_double(st, 2));
      benchmark::DoNotOptimize(sqlite3_column_text(st, 3));
    }
    sqlite3_finalize(st);
    return a;
  }
};
#endif

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// One pass: every statement kRepeats times; the time per run of each into `ms`.
template <class Lib>
void pass(Lib& lib, std::vector<std::vector<double>>& ms, std::vector<Answer>& answers) {
  for (size_t s = 0; s < kStatementCount; ++s) {
    const char* sql = nullptr;
    if constexpr (std::is_same_v<Lib, Ours>)
      sql = kStatements[s].ours;
    else
      sql = kStatements[s].sqlite;
    const auto t0 = Clock::now();
    for (int r = 0; r < kRepeats; ++r) answers[s] = lib.run(sql);
    ms[s].push_back(seconds_since(t0) * 1e3 / kRepeats);
  }
}

void compare(size_t rows, int rounds, bool reopened) {
  std::printf("\n== %zu rows%s, %d rounds, median ms per statement ==\n", rows,
              reopened ? " (ours saved and reopened)" : "", rounds);
  Ours ours(rows, reopened);
  std::vector<std::vector<double>> ms_ours(kStatementCount), ms_peer(kStatementCount);
  std::vector<Answer> a_ours(kStatementCount), a_peer(kStatementCount);
#ifdef QZ_HAVE_SQLITE
  Peer peer(rows);
  for (int r = 0; r < rounds; ++r) {
    pass(ours, ms_ours, a_ours);
    pass(peer, ms_peer, a_peer);
  }
  std::printf("%-52s %10s %10s %7s  %s\n", "statement", "ours", "sqlite", "ratio", "answers");
  for (size_t s = 0; s < kStatementCount; ++s) {
    const double o = median(ms_ours[s]), p = median(ms_peer[s]);
    std::printf("%-52s %10.3f %10.3f %7.2f  %s (%zu)\n", kStatements[s].label, o, p, o / p,
                a_ours[s] == a_peer[s] ? "same" : "DIFFER", a_ours[s].rows);
  }
  std::printf("load: ours %.0f rows/s, sqlite %.0f rows/s (one transaction)\n",
              double(rows) / ours.load_s, double(rows) / peer.load_s);
#else
  for (int r = 0; r < rounds; ++r) pass(ours, ms_ours, a_ours);
  std::printf("%-52s %10s  (SQLite not built in)\n", "statement", "ours");
  for (size_t s = 0; s < kStatementCount; ++s)
    std::printf("%-52s %10.3f  (%zu)\n", kStatements[s].label, median(ms_ours[s]), a_ours[s].rows);
  std::printf("load: ours %.0f rows/s\n", double(rows) / ours.load_s);
#endif
}

// ---- micro benchmarks (--micro) -------------------------------------------------------------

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
  run_statement(st, scan_db(), "SELECT COUNT(*) FROM t WHERE cat = '3' AND price > 500", kScanRows);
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
    const int n = db_search_with_filter_expr(db, queries()[i++ % kQueries].data(), 10, hits.data(),
                                             QZ_DISTANCE_EUCLIDEAN, "cat == '3'");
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

int main(int argc, char** argv) {
  std::vector<size_t> rows = {100000, 1000000};
  int rounds = 7;
  bool micro = false, reopened = false;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--micro") == 0) {
      micro = true;
    } else if (std::strcmp(argv[i], "--reopened") == 0) {
      reopened = true;
    } else if (std::strncmp(argv[i], "--rows=", 7) == 0) {
      rows.clear();
      for (const char* p = argv[i] + 7; *p;) {
        char* end = nullptr;
        const unsigned long long n = std::strtoull(p, &end, 10);
        if (end == p) break;
        rows.push_back(static_cast<size_t>(n));
        p = *end == ',' ? end + 1 : end;
      }
    } else if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (micro) {
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }
  for (size_t n : rows) compare(n, rounds, reopened);
  return 0;
}
