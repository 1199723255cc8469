// HNSW side by side with hnswlib (when its header is installed) on the shared seeded clustered
// set (bench_data.hpp): recall@10 against exact ground truth, single-thread queries per second
// for a range of efSearch, single-thread build time and memory per vector.
//
//   hnsw_bench [n=100000] [dim=128] [queries=1000] [spread=0.35]   QZ_BENCH_ONLY=ours|hnswlib
//   QZ_BENCH_CACHE=<path>: both graphs are loaded from <path>.qz / <path>.hnswlib when present
//   (build figures then read 0), else built and saved there.
#include <cstdio>
#include <string>
#include <vector>

#include "bench_data.hpp"
#include "our_hnsw.hpp"

#ifdef QZ_HAVE_HNSWLIB
#include <hnswlib/hnswlib.h>
#endif

namespace {

using qzbench::Clock;
using qzbench::DataSet;
using qzbench::Point;

struct Result {
  const char* name;
  double build_s;
  double bytes_per_vector;  // resident-set growth over the build
  std::vector<Point> rows;
};

const size_t kEfs[] = {10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 400};

Result run_ours(const DataSet& d) {
  qzbench::OurHnsw h(d);
  Result r{"quazimbrel", h.build_seconds(), h.rss_per_vector(), {}};
  for (size_t ef : kEfs) r.rows.push_back(h.measure(ef));
  return r;
}

#ifdef QZ_HAVE_HNSWLIB
Result run_hnswlib(const DataSet& d) {
  size_t rss0 = qzbench::rss_bytes();
  auto t0 = Clock::now();
  hnswlib::L2Space space(d.dim);
  const char* cache = std::getenv("QZ_BENCH_CACHE");
  const std::string file = cache ? std::string(cache) + ".hnswlib" : std::string();
  hnswlib::HierarchicalNSW<float>* alg = nullptr;
  if (cache) {
    if (FILE* f = std::fopen(file.c_str(), "rb")) {
      std::fclose(f);
      alg = new hnswlib::HierarchicalNSW<float>(&space, file, false, d.n);
    }
  }
  const bool built = alg == nullptr;
  if (built) {
    alg = new hnswlib::HierarchicalNSW<float>(&space, d.n, 16, 200, 100);
    for (size_t i = 0; i < d.n; ++i) alg->addPoint(d.row(i), i);
    if (cache) alg->saveIndex(file);
  }
  Result r{"hnswlib", built ? qzbench::seconds_since(t0) : 0.0,
           built ? double(qzbench::rss_bytes() - rss0) / double(d.n) : 0.0, {}};
  for (size_t ef : kEfs) {
    r.rows.push_back(qzbench::measure(d, ef, [&](size_t q, size_t e, size_t* ids) {
      alg->setEf(e);
      auto pq = alg->searchKnn(d.query(q), d.k);
      size_t got = pq.size();
      for (size_t i = got; i-- > 0;) {
        ids[i] = pq.top().second;
        pq.pop();
      }
      return got;
    }));
  }
  delete alg;
  return r;
}
#endif

void print(const Result& r) {
  std::printf("\n%s: build %.2f s (one thread), memory %.0f bytes/vector\n", r.name, r.build_s,
              r.bytes_per_vector);
  std::printf("  %6s %10s %12s\n", "ef", "recall@10", "queries/s");
  for (const Point& x : r.rows) std::printf("  %6zu %10.4f %12.0f\n", x.ef, x.recall, x.qps);
}

}  // namespace

int main(int argc, char** argv) {
  const qzbench::Sizes sz = qzbench::sizes_from_args(argc, argv);
  const DataSet d = qzbench::make_data(sz);
  std::printf("data: %zu x %zu floats, %zu clusters spread %.2f, %zu queries, k 10, M 16, "
              "efConstruction 200\n",
              d.n, d.dim, d.clusters, double(d.spread), d.nq);
  std::vector<Result> all;
  const char* only = std::getenv("QZ_BENCH_ONLY");
  if (!only || std::string(only) == "ours") all.push_back(run_ours(d));
#ifdef QZ_HAVE_HNSWLIB
  if (!only || std::string(only) == "hnswlib") all.push_back(run_hnswlib(d));
#else
  std::printf("(hnswlib header not found: comparison not built)\n");
#endif
  for (const Result& r : all) print(r);
  return 0;
}
