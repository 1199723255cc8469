// HNSW side by side with hnswlib (when its header is installed) on the shared seeded clustered
// set (bench_data.hpp): recall@10 against exact ground truth, single-thread queries per second
// for a range of efSearch, single-thread build time and memory per vector.
//
//   hnsw_bench [n=100000] [dim=128] [queries=1000] [spread=0.35]   QZ_BENCH_ONLY=ours|hnswlib
//   QZ_BENCH_CLOCK=cpu: builds and query passes timed by the thread's processor time.
//   QZ_BENCH_CACHE=<path>: both graphs are loaded from <path>.qz / <path>.hnswlib when present
//   (build figures then read 0), else built and saved there.
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_data.hpp"
#include "our_hnsw.hpp"

#ifdef QZ_HAVE_HNSWLIB
#include <hnswlib/hnswlib.h>
#endif

namespace {

using qzbench::DataSet;
using qzbench::Point;

struct Result {
  const char* name;
  double build_s;
  double bytes_per_vector;  // resident-set growth over the build
  std::vector<Point> rows;
};

const size_t kEfs[] = {10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 400};
// Timed passes over all queries per ef. Within a pass the libraries take turns query by query,
// so that on a shared machine both meet the same load; a library's rate is its queries over its
// summed time.
constexpr int kPasses = 5;

using SearchFn = std::function<size_t(size_t q, size_t ef, size_t* ids)>;

// Recall of each library at ef (from one untimed pass) and its queries/s over kPasses timed
// passes, the libraries interleaved per query.
std::vector<Point> measure_paired(const DataSet& d, size_t ef, const std::vector<SearchFn>& fns) {
  const size_t m = fns.size();
  std::vector<Point> out(m);
  std::vector<size_t> ids(d.k);
  for (size_t i = 0; i < m; ++i) {
    size_t found = 0;
    for (size_t q = 0; q < d.nq; ++q) found += d.hits(q, ids.data(), fns[i](q, ef, ids.data()));
    out[i] = {ef, double(found) / double(d.nq * d.k), 0.0};
  }
  std::vector<double> spent(m, 0.0);
  for (int pass = 0; pass < kPasses; ++pass) {
    for (size_t q = 0; q < d.nq; ++q) {
      for (size_t i = 0; i < m; ++i) {
        const double t0 = qzbench::bench_clock();
        fns[i](q, ef, ids.data());
        spent[i] += qzbench::bench_clock() - t0;
      }
    }
  }
  for (size_t i = 0; i < m; ++i) out[i].qps = double(kPasses * d.nq) / spent[i];
  return out;
}

// Queries/s at `target` recall, read off the (recall, rate) points by linear interpolation
// between the two points around it; 0 when no ef reaches it.
double rate_at(const std::vector<Point>& rows, double target) {
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].recall < target) continue;
    if (i == 0 || rows[i].recall == rows[i - 1].recall) return rows[i].qps;
    const Point& a = rows[i - 1];
    const Point& b = rows[i];
    const double t = (target - a.recall) / (b.recall - a.recall);
    return a.qps + t * (b.qps - a.qps);
  }
  return 0.0;
}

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
  const char* only = std::getenv("QZ_BENCH_ONLY");
  const bool ours = !only || std::string(only) == "ours";
  std::vector<Result> all;
  std::vector<SearchFn> search;

  std::unique_ptr<qzbench::OurHnsw> h;
  if (ours) {
    h = std::make_unique<qzbench::OurHnsw>(d);
    all.push_back({"quazimbrel", h->build_seconds(), h->rss_per_vector(), {}});
    search.push_back([&h](size_t q, size_t ef, size_t* ids) { return h->search(q, ef, ids); });
  }
#ifdef QZ_HAVE_HNSWLIB
  std::unique_ptr<hnswlib::L2Space> space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> alg;
  if (!only || std::string(only) == "hnswlib") {
    const size_t rss0 = qzbench::rss_bytes();
    const double t0 = qzbench::bench_clock();
    space = std::make_unique<hnswlib::L2Space>(d.dim);
    const char* cache = std::getenv("QZ_BENCH_CACHE");
    const std::string file = cache ? std::string(cache) + ".hnswlib" : std::string();
    if (cache) {
      if (FILE* f = std::fopen(file.c_str(), "rb")) {
        std::fclose(f);
        alg = std::make_unique<hnswlib::HierarchicalNSW<float>>(space.get(), file, false, d.n);
      }
    }
    const bool built = !alg;
    if (built) {
      alg = std::make_unique<hnswlib::HierarchicalNSW<float>>(space.get(), d.n, 16, 200, 100);
      for (size_t i = 0; i < d.n; ++i) alg->addPoint(d.row(i), i);
      if (cache) alg->saveIndex(file);
    }
    all.push_back({"hnswlib", built ? qzbench::bench_clock() - t0 : 0.0,
                   built ? double(qzbench::rss_bytes() - rss0) / double(d.n) : 0.0, {}});
    search.push_back([&d, &alg](size_t q, size_t ef, size_t* ids) {
      alg->setEf(ef);
      auto pq = alg->searchKnn(d.query(q), d.k);
      size_t got = pq.size();
      for (size_t i = got; i-- > 0;) {
        ids[i] = pq.top().second;
        pq.pop();
      }
      return got;
    });
  }
#else
  std::printf("(hnswlib header not found: comparison not built)\n");
#endif
  for (size_t ef : kEfs) {
    const std::vector<Point> row = measure_paired(d, ef, search);
    for (size_t i = 0; i < all.size(); ++i) all[i].rows.push_back(row[i]);
  }
  for (const Result& r : all) print(r);
  if (all.size() == 2) {
    std::printf("\nqueries/s at equal recall (interpolated), %s / %s:\n", all[0].name, all[1].name);
    for (double target : {0.90, 0.95, 0.99}) {
      const double a = rate_at(all[0].rows, target), b = rate_at(all[1].rows, target);
      std::printf("  recall %.2f: %8.0f %8.0f  ratio %.2f\n", target, a, b, b > 0 ? a / b : 0.0);
    }
    std::printf("  build: ratio %.2f (hnswlib time / ours)\n",
                all[0].build_s > 0 ? all[1].build_s / all[0].build_s : 0.0);
  }
  return 0;
}
