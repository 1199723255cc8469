// HNSW side by side with hnswlib (when its header is installed) on the same seeded clustered
// data: recall@10 against exact ground truth, single-thread queries per second for a range of
// efSearch, single-thread build time and memory per vector.
//
//   hnsw_bench [n=100000] [dim=128] [queries=1000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "index/hnsw.h"
#include "index/hnsw_index.hpp"
#include "schema/vector.h"
#include "search/kernels.hpp"

#ifdef QZ_HAVE_HNSWLIB
#include <hnswlib/hnswlib.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Resident set size in bytes.
size_t rss_bytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long pages = 0, resident = 0;
  if (std::fscanf(f, "%lu %lu", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return size_t(resident) * size_t(sysconf(_SC_PAGESIZE));
}

// A Gaussian mixture of `clusters` centres.
std::vector<float> clustered(size_t n, size_t dim, size_t clusters, uint32_t seed,
                             const std::vector<float>& centres) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::uniform_int_distribution<size_t> pick(0, clusters - 1);
  std::vector<float> v(n * dim);
  for (size_t i = 0; i < n; ++i) {
    const float* c = &centres[pick(rng) * dim];
    for (size_t j = 0; j < dim; ++j) v[i * dim + j] = c[j] + 0.35f * nd(rng);
  }
  return v;
}

std::vector<std::vector<size_t>> ground_truth(const std::vector<float>& data,
                                              const std::vector<float>& queries, size_t dim,
                                              size_t k) {
  const size_t n = data.size() / dim, nq = queries.size() / dim;
  std::vector<std::vector<size_t>> gt(nq);
  unsigned threads = std::max(1u, std::thread::hardware_concurrency() / 2);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::vector<std::pair<float, size_t>> all(n);
      for (size_t q = t; q < nq; q += threads) {
        for (size_t i = 0; i < n; ++i)
          all[i] = {qz::kernels::l2_squared(&queries[q * dim], &data[i * dim], dim), i};
        std::partial_sort(all.begin(), all.begin() + k, all.end());
        for (size_t i = 0; i < k; ++i) gt[q].push_back(all[i].second);
      }
    });
  }
  for (auto& th : pool) th.join();
  return gt;
}

struct Row {
  size_t ef;
  double recall;
  double qps;
};

struct Result {
  const char* name;
  double build_s;
  double bytes_per_vector;
  std::vector<Row> rows;
};

const size_t kEfs[] = {10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 400};

template <class Search>
std::vector<Row> sweep(size_t nq, const std::vector<std::vector<size_t>>& gt, Search&& search) {
  std::vector<Row> rows;
  std::vector<size_t> ids(10);
  for (size_t ef : kEfs) {
    size_t found = 0;
    // Warm-up pass, then the timed pass (the recall comes from the timed pass).
    for (size_t q = 0; q < std::min<size_t>(nq, 100); ++q) search(q, ef, ids);
    auto t0 = Clock::now();
    for (size_t q = 0; q < nq; ++q) {
      size_t got = search(q, ef, ids);
      std::set<size_t> g(gt[q].begin(), gt[q].end());
      for (size_t i = 0; i < got; ++i) found += g.count(ids[i]);
    }
    double s = seconds_since(t0);
    rows.push_back({ef, double(found) / double(nq * 10), double(nq) / s});
  }
  return rows;
}

Result run_ours(const std::vector<float>& data, const std::vector<float>& queries, size_t dim,
                const std::vector<std::vector<size_t>>& gt) {
  const size_t n = data.size() / dim, nq = queries.size() / dim;
  QZ_HNSWConfig cfg{};
  cfg.M = 16;
  cfg.efConstruction = 200;
  size_t rss0 = rss_bytes();
  auto t0 = Clock::now();
  void* h = qz_hnsw_create(dim, &cfg, nullptr);
  qz_hnsw_reserve(h, n);
  for (size_t i = 0; i < n; ++i) qz_hnsw_insert_raw(h, &data[i * dim], dim);
  Result r{"quazimbrel", seconds_since(t0), double(rss_bytes() - rss0) / double(n), {}};
  std::vector<QZ_SearchResult> res(10);
  r.rows = sweep(nq, gt, [&](size_t q, size_t ef, std::vector<size_t>& ids) {
    QZ_Vector v{dim, const_cast<float*>(&queries[q * dim]), nullptr};
    int got = qz::hnsw::search_with_ef(h, &v, 10, res.data(), QZ_DISTANCE_EUCLIDEAN, nullptr,
                                       nullptr, ef);
    for (int i = 0; i < got; ++i) ids[size_t(i)] = res[size_t(i)].id;
    qz_search_results_free(res.data(), size_t(got > 0 ? got : 0));
    return size_t(got > 0 ? got : 0);
  });
  qz_hnsw_destroy(h);
  return r;
}

#ifdef QZ_HAVE_HNSWLIB
Result run_hnswlib(const std::vector<float>& data, const std::vector<float>& queries, size_t dim,
                   const std::vector<std::vector<size_t>>& gt) {
  const size_t n = data.size() / dim, nq = queries.size() / dim;
  size_t rss0 = rss_bytes();
  auto t0 = Clock::now();
  auto* space = new hnswlib::L2Space(dim);
  auto* alg = new hnswlib::HierarchicalNSW<float>(space, n, 16, 200, 100);
  for (size_t i = 0; i < n; ++i) alg->addPoint(&data[i * dim], i);
  Result r{"hnswlib", seconds_since(t0), double(rss_bytes() - rss0) / double(n), {}};
  r.rows = sweep(nq, gt, [&](size_t q, size_t ef, std::vector<size_t>& ids) {
    alg->setEf(ef);
    auto pq = alg->searchKnn(&queries[q * dim], 10);
    size_t got = pq.size();
    for (size_t i = got; i-- > 0;) {
      ids[i] = pq.top().second;
      pq.pop();
    }
    return got;
  });
  delete alg;
  delete space;
  return r;
}
#endif

void print(const Result& r) {
  std::printf("\n%s: build %.2f s (one thread), memory %.0f bytes/vector\n", r.name, r.build_s,
              r.bytes_per_vector);
  std::printf("  %6s %10s %12s\n", "ef", "recall@10", "queries/s");
  for (const Row& x : r.rows) std::printf("  %6zu %10.4f %12.0f\n", x.ef, x.recall, x.qps);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const size_t dim = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 128;
  const size_t nq = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1000;
  const size_t clusters = 100;
  std::mt19937 rng(2024);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> centres(clusters * dim);
  for (float& x : centres) x = nd(rng);
  auto data = clustered(n, dim, clusters, 1, centres);
  auto queries = clustered(nq, dim, clusters, 2, centres);
  std::printf("data: %zu x %zu floats, %zu clusters, %zu queries, k 10, M 16, efConstruction 200\n",
              n, dim, clusters, nq);
  auto gt = ground_truth(data, queries, dim, 10);
  std::vector<Result> all;
  const char* only = std::getenv("QZ_BENCH_ONLY");
  if (!only || std::string(only) == "ours") all.push_back(run_ours(data, queries, dim, gt));
#ifdef QZ_HAVE_HNSWLIB
  if (!only || std::string(only) == "hnswlib") all.push_back(run_hnswlib(data, queries, dim, gt));
#else
  std::printf("(hnswlib header not found: comparison not built)\n");
#endif
  for (const Result& r : all) print(r);
  return 0;
}
