// DiskANN: recall@10, queries per second and data-file reads per query at several page-cache
// sizes and search beams, next to an exact scan and to this library's in-memory HNSW at about
// the same recall, on the shared seeded clustered set (bench_data.hpp).
//
//   diskann_bench [n=100000] [dim=128] [queries=1000]
//
// The graph is built once (default settings: degree 64, alpha 1.2, build beam 128, one build
// thread per core; a cache that holds every vector), saved, and reloaded for each cache size and
// beam so every row starts with a cold cache: a first pass over the queries ("cold") and a second
// one ("warm") are timed and counted apart (the warm rate is the better of two passes). A last
// table takes the cache of a tenth of the data and alternates the re-rank's slot reads one by one,
// batched, and HNSW. Reads are reads of the data file; the operating system's page cache may still
// answer them from memory.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_data.hpp"
#include "index/diskann.h"
#include "index/diskann_internal.hpp"
#include "our_hnsw.hpp"

namespace {

using qzbench::DataSet;
using qzbench::Point;

const size_t kBeams[] = {64, 128, 256};
const size_t kCachesMb[] = {1, 4, 16, 0};  // 0: room for every vector; a tenth is added
const size_t kHnswEfs[] = {10,  12,  16,  20,  24,  32,  40,  48,  64,  80,  96,
                           128, 160, 192, 256, 320, 400, 512, 640, 800, 1024};

struct Files {
  std::string dir, graph, data;
  Files() {
    char tmpl[] = "/tmp/qz_diskann_bench_XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    graph = dir + "/graph.dann";
    data = dir + "/data.bin";
  }
  ~Files() {
    std::remove(graph.c_str());
    std::remove(data.c_str());
    rmdir(dir.c_str());
  }
};

struct Pass {
  double recall = 0, qps = 0, reads_per_q = 0;
};

struct Row {
  size_t beam = 0, cache_mb = 0;
  Pass cold, warm;
  double mem_per_vec = 0;
};

// One pass over every query; reads counted from the index's counters.
Pass run_pass(const DataSet& d, const QZ_DiskANNIndex* idx) {
  QZ_DiskANNStats st0, st1;
  diskann_get_stats(idx, &st0);
  std::vector<QZ_DiskANNResult> res(d.nq * d.k);
  std::vector<size_t> got(d.nq);
  auto t0 = qzbench::Clock::now();
  for (size_t q = 0; q < d.nq; ++q) {
    int g = diskann_search(idx, d.query(q), d.dim, d.k, &res[q * d.k]);
    got[q] = g > 0 ? size_t(g) : 0;
  }
  const double s = qzbench::seconds_since(t0);
  diskann_get_stats(idx, &st1);
  size_t found = 0;
  std::vector<size_t> ids(d.k);
  for (size_t q = 0; q < d.nq; ++q) {
    for (size_t i = 0; i < got[q]; ++i) ids[i] = res[q * d.k + i].index;
    found += d.hits(q, ids.data(), got[q]);
  }
  return {double(found) / double(d.nq * d.k), double(d.nq) / s,
          double(st1.disk_reads - st0.disk_reads) / double(d.nq)};
}

double exact_scan_qps(const DataSet& d) {
  const size_t nq = std::min<size_t>(d.nq, 200);
  std::vector<std::pair<float, size_t>> all(d.n);
  auto t0 = qzbench::Clock::now();
  for (size_t q = 0; q < nq; ++q) {
    for (size_t i = 0; i < d.n; ++i)
      all[i] = {qz::kernels::l2_squared(d.row(i), d.query(q), d.dim), i};
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(d.k), all.end());
  }
  return double(nq) / qzbench::seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const qzbench::Sizes sz = qzbench::sizes_from_args(argc, argv);
  const DataSet d = qzbench::make_data(sz);
  const size_t all_mb = (d.n * d.dim * sizeof(float) + 1048575) / 1048576 + 1;
  std::printf("data: %zu x %zu floats, %zu clusters, %zu queries, k %zu, one thread\n", d.n, d.dim,
              d.clusters, d.nq, d.k);

  Files files;
  double build_s = 0;
  size_t file_bytes = 0;
  {
    QZ_DiskANNConfig cfg;
    diskann_config_init(&cfg);
    cfg.data_path = files.data.c_str();
    cfg.cache_size_mb = all_mb;
    QZ_DiskANNIndex* idx = diskann_create(d.dim, &cfg);
    auto t0 = qzbench::Clock::now();
    if (!idx || diskann_build(idx, d.rows.data(), d.n, d.dim) != 0) std::abort();
    build_s = qzbench::seconds_since(t0);
    QZ_DiskANNStats st;
    diskann_get_stats(idx, &st);
    file_bytes = st.disk_usage_bytes;
    if (diskann_save(idx, files.graph.c_str()) != 0) std::abort();
    diskann_destroy(idx);
    std::fprintf(stderr, "built diskann in %.1f s\n", build_s);
  }

  // The fixed sizes, plus a cache of a tenth of the data.
  std::vector<size_t> caches(std::begin(kCachesMb), std::end(kCachesMb));
  caches.insert(caches.end() - 1, std::max<size_t>(1, all_mb / 10));
  std::sort(caches.begin(), caches.end() - 1);
  caches.erase(std::unique(caches.begin(), caches.end() - 1), caches.end() - 1);
  std::vector<Row> rows;
  for (size_t beam : kBeams) {
    for (size_t mb : caches) {
      if (mb >= all_mb) continue;  // the whole-set row covers it
      QZ_DiskANNConfig cfg;
      diskann_config_init(&cfg);
      cfg.data_path = files.data.c_str();
      cfg.cache_size_mb = mb ? mb : all_mb;
      cfg.search_beam_width = beam;
      QZ_DiskANNIndex* idx = diskann_load(files.graph.c_str(), &cfg);
      if (!idx) std::abort();
      Row r;
      r.beam = beam;
      r.cache_mb = cfg.cache_size_mb;
      r.cold = run_pass(d, idx);
      r.warm = run_pass(d, idx);
      r.warm.qps = std::max(r.warm.qps, run_pass(d, idx).qps);
      QZ_DiskANNStats st;
      diskann_get_stats(idx, &st);
      r.mem_per_vec = double(st.memory_usage_bytes) / double(d.n);
      diskann_destroy(idx);
      rows.push_back(r);
    }
  }
  const double exact_qps = exact_scan_qps(d);

  qzbench::OurHnsw hnsw(d);
  std::fprintf(stderr, "built hnsw in %.1f s\n", hnsw.build_seconds());
  std::vector<Point> curve;
  for (size_t ef : kHnswEfs) curve.push_back(hnsw.measure(ef));

  std::printf(
      "\ndiskann: build %.1f s (%u threads), data file %.1f MiB (%zu B/slot), "
      "all vectors fit in a %zu MiB cache\n",
      build_s, std::max(1u, std::thread::hardware_concurrency()), double(file_bytes) / 1048576.0,
      file_bytes / d.n, all_mb);
  std::printf("hnsw (M 16, efConstruction 200, float): build %.1f s (one thread), %.0f B/vec\n",
              hnsw.build_seconds(), hnsw.bytes_per_vector());
  std::printf("exact scan: %.1f queries/s\n", exact_qps);

  std::printf("\n%4s %6s %9s | %9s %9s | %9s %9s %8s | %5s %9s %9s %6s\n", "beam", "cache",
              "recall@10", "cold q/s", "reads/q", "warm q/s", "reads/q", "mem B/v", "ef",
              "hnsw rec", "hnsw q/s", "ratio");
  for (const Row& r : rows) {
    // The smallest ef whose recall reaches DiskANN's (or the largest tried).
    const Point* eq = &curve.back();
    for (const Point& p : curve)
      if (p.recall >= r.warm.recall) {
        eq = &p;
        break;
      }
    const char* mark = eq->recall >= r.warm.recall ? "" : "  (recall not reached)";
    std::printf("%4zu %4zuMi %9.4f | %9.0f %9.1f | %9.0f %9.1f %8.0f | %5zu %9.4f %9.0f %5.1fx%s\n",
                r.beam, r.cache_mb, r.warm.recall, r.cold.qps, r.cold.reads_per_q, r.warm.qps,
                r.warm.reads_per_q, r.mem_per_vec, eq->ef, eq->recall, eq->qps,
                eq->qps / r.warm.qps, mark);
  }

  // With a cache of a tenth of the data, the re-rank's reads of missed slots one by one (one
  // pread each) and batched (one submission), alternated with HNSW at the same recall so all
  // three see one machine state; best of three passes each after a warm-up pass.
  const size_t tenth = std::max<size_t>(1, all_mb / 10);
  std::printf("\ncache %zuMi, warm: re-rank reads one by one vs batched, hnsw alternated\n", tenth);
  std::printf("%4s %9s | %11s %11s %7s | %5s %9s | %9s %9s\n", "beam", "reads/q", "1-by-1 q/s",
              "batched q/s", "gain", "ef", "hnsw q/s", "1-by-1", "batched");
  for (size_t beam : kBeams) {
    QZ_DiskANNConfig cfg;
    diskann_config_init(&cfg);
    cfg.data_path = files.data.c_str();
    cfg.cache_size_mb = tenth;
    cfg.search_beam_width = beam;
    QZ_DiskANNIndex* idx = diskann_load(files.graph.c_str(), &cfg);
    if (!idx) std::abort();
    const Pass warm = run_pass(d, idx);
    const Point* eq = &curve.back();
    for (const Point& p : curve)
      if (p.recall >= warm.recall) {
        eq = &p;
        break;
      }
    double single = 0, batched = 0, hnsw_qps = 0;
    for (int round = 0; round < 3; ++round) {
      qz::diskann::g_read_ring = false;
      single = std::max(single, run_pass(d, idx).qps);
      qz::diskann::g_read_ring = true;
      batched = std::max(batched, run_pass(d, idx).qps);
      hnsw_qps = std::max(hnsw_qps, hnsw.measure(eq->ef).qps);
    }
    diskann_destroy(idx);
    std::printf("%4zu %9.1f | %11.0f %11.0f %6.2fx | %5zu %9.0f | %8.1fx %8.1fx\n", beam,
                warm.reads_per_q, single, batched, batched / single, eq->ef, hnsw_qps,
                hnsw_qps / single, hnsw_qps / batched);
  }

  std::printf("\nhnsw ef curve\n%6s %10s %12s\n", "ef", "recall@10", "queries/s");
  for (const Point& p : curve) std::printf("%6zu %10.4f %12.0f\n", p.ef, p.recall, p.qps);
  return 0;
}
