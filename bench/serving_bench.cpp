// Searches while the database does something else, through the public C calls only:
//
//   compaction  an in-memory HNSW database of `compact_n` rows (64 floats) with every third row
//               deleted, compacted by db_compact while one thread searches (k 10, efSearch 40)
//               back to back: the slowest search during the compaction against the slowest in a
//               window of the same length without one, and the compaction's own time, alone and
//               beside the searcher. Each compaction starts from the same saved image
//               (db_open_from_memory) with the same rows deleted.
//   growth      one writer adding `grow_n` rows one at a time (db_add_vector) to an HNSW
//               database of `base_n` rows, while 1, 2 and 4 readers search back to back (k 10,
//               efSearch 40): the readers' searches per second and their slowest search, beside
//               hnswlib (when its header is installed) doing the same with addPoint and
//               searchKnn, which it allows concurrently (room for every row is made up front, so
//               the host needs no lock of its own). Both start each pass from the same saved
//               base (hnswlib's index file, this library's image) and take turns by whole
//               passes, the first library alternating from round to round.
//
//   serving_bench [compaction] [growth]      (both by default)
//   QZ_BENCH_ROUNDS=3                        rounds per measurement (medians are reported)
//   QZ_BENCH_COMPACT_N=30000  QZ_BENCH_BASE_N=90000  QZ_BENCH_GROW_N=10000
//   QZ_BENCH_READERS=1,2,4
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/types.h"
#include "index/hnsw.h"
#include "schema/vector.h"
#include "side_by_side.hpp"
#include "storage/database.h"

#ifdef QZ_HAVE_HNSWLIB
#include <hnswlib/hnswlib.h>
#endif

namespace {

constexpr size_t kDim = 64;
constexpr size_t kK = 10;
constexpr size_t kEfSearch = 40;
constexpr size_t kM = 16;
constexpr size_t kEfConstruction = 200;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  const long long n = v ? std::atoll(v) : 0;
  return n > 0 ? static_cast<size_t>(n) : fallback;
}

std::vector<size_t> env_list(const char* name, std::vector<size_t> fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  std::vector<size_t> out;
  for (const char* p = v; *p;) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(p, &end, 10);
    if (end == p) break;
    if (n > 0) out.push_back(n);
    p = *end == ',' ? end + 1 : end;
  }
  return out.empty() ? fallback : out;
}

// 100 Gaussian clusters, seeded: rows and queries from the same mixture.
std::vector<float> clustered_rows(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::mt19937 centres_rng(4242);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  constexpr size_t kClusters = 100;
  std::vector<float> centres(kClusters * kDim);
  for (float& c : centres) c = unit(centres_rng);
  std::uniform_int_distribution<size_t> pick(0, kClusters - 1);
  std::vector<float> out(n * kDim);
  for (size_t i = 0; i < n; ++i) {
    const float* c = &centres[pick(rng) * kDim];
    for (size_t j = 0; j < kDim; ++j) out[i * kDim + j] = c[j] + 0.35f * unit(rng);
  }
  return out;
}

// One search as a host makes it, hits released; its latency in seconds.
double timed_search(const QZ_Database* db, const float* q, QZ_SearchResult* res) {
  QZ_SearchParams p{};
  p.ef_search = kEfSearch;
  const auto t0 = Clock::now();
  const int got = db_search_with_params(db, q, kK, res, QZ_DISTANCE_EUCLIDEAN, &p);
  const double s = seconds_since(t0);
  if (got > 0) qz_search_results_free(res, static_cast<size_t>(got));
  return s;
}

// The saved image of a database, so each pass starts from the same rows and graph.
std::vector<char> image_of(QZ_Database* db, const std::string& path) {
  std::vector<char> bytes;
  if (db_save(db, path.c_str()) != 0) return bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fseek(f, 0, SEEK_END);
    bytes.resize(static_cast<size_t>(std::ftell(f)));
    std::fseek(f, 0, SEEK_SET);
    if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
    std::fclose(f);
  }
  std::remove(path.c_str());
  return bytes;
}

QZ_Database* built(const std::vector<float>& rows, size_t n) {
  QZ_HNSWConfig cfg{};
  cfg.M = kM;
  cfg.efConstruction = kEfConstruction;
  cfg.efSearch = kEfSearch;
  QZ_Database* db = db_open_with_hnsw_config(nullptr, kDim, QZ_INDEX_TYPE_HNSW, &cfg);
  if (db && db_add_vectors(db, rows.data(), n, kDim) != 0) {
    db_close(db);
    return nullptr;
  }
  return db;
}

std::string temp_path(const char* what) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/serving_bench." + what + "." +
         std::to_string(static_cast<long>(getpid()));
}

// ---- compaction -----------------------------------------------------------------------------

struct CompactRound {
  double alone_s = 0;             // the compaction with no search beside it
  double compact_s = 0;           // the compaction beside the searcher
  double slowest_beside_ms = 0;   // slowest search while the compaction ran
  double slowest_without_ms = 0;  // slowest search in a window as long, without it
  size_t searches_beside = 0;
};

// Searches back to back on one thread until `stop`; the slowest in seconds.
void search_until(const QZ_Database* db, const std::vector<float>& queries,
                  const std::atomic<bool>& stop, double* slowest, size_t* count) {
  std::vector<QZ_SearchResult> res(kK);
  double worst = 0;
  size_t n = 0;
  for (size_t i = 0; !stop.load(std::memory_order_relaxed); ++i, ++n) {
    const float* q = &queries[(i % (queries.size() / kDim)) * kDim];
    worst = std::max(worst, timed_search(db, q, res.data()));
  }
  *slowest = worst;
  *count = n;
}

void bench_compaction() {
  const size_t n = env_size("QZ_BENCH_COMPACT_N", 30000);
  const int rounds = qz_bench::rounds(3);
  const std::vector<float> rows = clustered_rows(n, 1);
  const std::vector<float> queries = clustered_rows(1000, 2);
  std::vector<char> image;
  {
    QZ_Database* db = built(rows, n);
    if (!db) {
      std::fprintf(stderr, "serving_bench: cannot build the compaction database\n");
      return;
    }
    image = image_of(db, temp_path("compact"));
    db_close(db);
  }
  if (image.empty()) {
    std::fprintf(stderr, "serving_bench: cannot save the compaction database\n");
    return;
  }
  std::vector<CompactRound> all;
  auto opened = [&] {
    QZ_Database* db = db_open_from_memory(image.data(), image.size(), kDim, QZ_INDEX_TYPE_HNSW);
    if (db)
      for (size_t row = 0; row < n; row += 3) db_delete_vector_by_index(db, row);
    return db;
  };
  for (int r = 0; r < rounds; ++r) {
    CompactRound out;
    {
      QZ_Database* alone = opened();
      if (!alone) return;
      const auto t0 = Clock::now();
      if (db_compact(alone) != 0) std::fprintf(stderr, "serving_bench: db_compact failed\n");
      out.alone_s = seconds_since(t0);
      db_close(alone);
    }
    QZ_Database* db = opened();
    if (!db) return;
    // The compaction first, beside one searcher ...
    {
      std::atomic<bool> stop{false};
      std::thread searcher(search_until, db, std::cref(queries), std::cref(stop),
                           &out.slowest_beside_ms, &out.searches_beside);
      const auto t0 = Clock::now();
      if (db_compact(db) != 0) std::fprintf(stderr, "serving_bench: db_compact failed\n");
      out.compact_s = seconds_since(t0);
      stop = true;
      searcher.join();
    }
    // ... then a window as long without it.
    {
      std::atomic<bool> stop{false};
      size_t count = 0;
      std::thread searcher(search_until, db, std::cref(queries), std::cref(stop),
                           &out.slowest_without_ms, &count);
      std::this_thread::sleep_for(std::chrono::duration<double>(out.compact_s));
      stop = true;
      searcher.join();
    }
    out.slowest_beside_ms *= 1e3;
    out.slowest_without_ms *= 1e3;
    all.push_back(out);
    db_close(db);
  }
  std::vector<double> alone_s, compact_s, beside, without, ratio;
  for (const CompactRound& c : all) {
    alone_s.push_back(c.alone_s);
    compact_s.push_back(c.compact_s);
    beside.push_back(c.slowest_beside_ms);
    without.push_back(c.slowest_without_ms);
    ratio.push_back(c.slowest_without_ms > 0 ? c.slowest_beside_ms / c.slowest_without_ms : 0);
  }
  std::printf("compaction: %zu HNSW rows x %zu floats, every third deleted, %d rounds (medians)\n",
              n, kDim, rounds);
  std::printf("  compaction time alone        %8.3f s\n", qz_bench::median(alone_s));
  std::printf("  compaction time beside one searcher %8.3f s\n", qz_bench::median(compact_s));
  std::printf("  slowest search beside it     %8.3f ms\n", qz_bench::median(beside));
  std::printf("  slowest search without it    %8.3f ms\n", qz_bench::median(without));
  std::printf("  ratio beside / without       %8.1f x\n", qz_bench::median(ratio));
}

// ---- growth -------------------------------------------------------------------------------

struct GrowthPass {
  double searches_per_s = 0;
  double slowest_ms = 0;
  double write_s = 0;
};

// Readers search back to back while the writer adds its rows; their rate and slowest search.
template <class Search, class Add>
GrowthPass grow_beside_readers(size_t readers, const std::vector<float>& queries, size_t grow_n,
                               Search&& search, Add&& add) {
  std::atomic<bool> stop{false};
  std::vector<double> slowest(readers, 0);
  std::vector<size_t> counts(readers, 0);
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (size_t t = 0; t < readers; ++t)
    threads.emplace_back([&, t] {
      const size_t nq = queries.size() / kDim;
      double worst = 0;
      size_t i = t * 97;
      for (; !stop.load(std::memory_order_relaxed); ++i) {
        const auto s0 = Clock::now();
        search(&queries[(i % nq) * kDim]);
        worst = std::max(worst, seconds_since(s0));
      }
      slowest[t] = worst;
      counts[t] = i - t * 97;
    });
  for (size_t i = 0; i < grow_n; ++i) add(i);
  const double write_s = seconds_since(t0);
  stop = true;
  for (auto& t : threads) t.join();
  const double span = seconds_since(t0);
  GrowthPass p;
  size_t total = 0;
  for (size_t c : counts) total += c;
  p.searches_per_s = span > 0 ? double(total) / span : 0;
  p.slowest_ms = *std::max_element(slowest.begin(), slowest.end()) * 1e3;
  p.write_s = write_s;
  return p;
}

void print_growth(const char* who, size_t readers, const std::vector<GrowthPass>& passes) {
  std::vector<double> rate, slow, write;
  for (const GrowthPass& p : passes) {
    rate.push_back(p.searches_per_s);
    slow.push_back(p.slowest_ms);
    write.push_back(p.write_s);
  }
  std::printf("  %-10s readers %zu: %10.0f searches/s, slowest %8.3f ms, writer %7.3f s\n", who,
              readers, qz_bench::median(rate), qz_bench::median(slow), qz_bench::median(write));
}

void bench_growth() {
  const size_t base_n = env_size("QZ_BENCH_BASE_N", 90000);
  const size_t grow_n = env_size("QZ_BENCH_GROW_N", 10000);
  const std::vector<size_t> reader_counts = env_list("QZ_BENCH_READERS", {1, 2, 4});
  const int rounds = qz_bench::rounds(3);
  const std::vector<float> rows = clustered_rows(base_n + grow_n, 3);
  const std::vector<float> queries = clustered_rows(1000, 4);
  std::vector<char> image;
  {
    QZ_Database* db = built(rows, base_n);
    if (!db) {
      std::fprintf(stderr, "serving_bench: cannot build the growth database\n");
      return;
    }
    image = image_of(db, temp_path("grow"));
    db_close(db);
  }
  if (image.empty()) return;
#ifdef QZ_HAVE_HNSWLIB
  hnswlib::L2Space space(kDim);
  const std::string peer_file = temp_path("grow.hnswlib");
  {
    hnswlib::HierarchicalNSW<float> alg(&space, base_n + grow_n, kM, kEfConstruction, 100);
    // hnswlib's build may use every core: only the passes are compared.
    std::vector<std::thread> builders;
    const size_t cores = std::max(1u, std::thread::hardware_concurrency() / 2);
    for (size_t t = 0; t < cores; ++t)
      builders.emplace_back([&, t] {
        for (size_t i = t; i < base_n; i += cores) alg.addPoint(&rows[i * kDim], i);
      });
    for (auto& b : builders) b.join();
    alg.saveIndex(peer_file);
  }
#endif
  std::printf(
      "growth: one writer adds %zu rows to %zu (HNSW, %zu floats, efSearch %zu), %d rounds"
      " (medians)\n",
      grow_n, base_n, kDim, kEfSearch, rounds);
  for (size_t readers : reader_counts) {
    std::vector<GrowthPass> ours, peer;
    for (int r = 0; r < rounds; ++r) {
      for (int turn = 0; turn < 2; ++turn) {
        const bool ours_now = (turn == 0) == (r % 2 == 0);
        if (ours_now) {
          QZ_Database* db =
              db_open_from_memory(image.data(), image.size(), kDim, QZ_INDEX_TYPE_HNSW);
          if (!db) return;
          ours.push_back(grow_beside_readers(
              readers, queries, grow_n,
              [&](const float* q) {
                thread_local std::vector<QZ_SearchResult> res(kK);
                timed_search(db, q, res.data());
              },
              [&](size_t i) { db_add_vector(db, &rows[(base_n + i) * kDim], kDim); }));
          db_close(db);
        } else {
#ifdef QZ_HAVE_HNSWLIB
          hnswlib::HierarchicalNSW<float> alg(&space, peer_file, false, base_n + grow_n);
          alg.setEf(kEfSearch);
          peer.push_back(grow_beside_readers(
              readers, queries, grow_n, [&](const float* q) { (void)alg.searchKnn(q, kK); },
              [&](size_t i) { alg.addPoint(&rows[(base_n + i) * kDim], base_n + i); }));
#endif
        }
      }
    }
    print_growth("quazimbrel", readers, ours);
    if (!peer.empty()) {
      print_growth("hnswlib", readers, peer);
      std::vector<double> rate_ratio, slow_ratio;
      for (size_t i = 0; i < ours.size() && i < peer.size(); ++i) {
        rate_ratio.push_back(
            peer[i].searches_per_s > 0 ? ours[i].searches_per_s / peer[i].searches_per_s : 0);
        slow_ratio.push_back(peer[i].slowest_ms > 0 ? ours[i].slowest_ms / peer[i].slowest_ms : 0);
      }
      std::printf("  %-10s readers %zu: rate %.2f x hnswlib's, slowest %.2f x hnswlib's\n", "ratio",
                  readers, qz_bench::median(rate_ratio), qz_bench::median(slow_ratio));
    }
  }
#ifdef QZ_HAVE_HNSWLIB
  std::remove(peer_file.c_str());
#else
  std::printf("  (hnswlib not found at build time: this library only)\n");
#endif
}

}  // namespace

int main(int argc, char** argv) {
  bool compaction = argc < 2, growth = argc < 2;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "compaction") == 0) compaction = true;
    if (std::strcmp(argv[i], "growth") == 0) growth = true;
  }
  if (compaction) bench_compaction();
  if (growth) bench_growth();
  return 0;
}
