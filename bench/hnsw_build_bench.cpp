// The HNSW build beside hnswlib's: db_add_vectors of every row into an HNSW database (threads
// from QZ_THREADS) against hnswlib's addPoint called from as many threads, at equal M and
// efConstruction, then recall@10 of both at one efSearch. The libraries take turns round after
// round in one process, so both meet the same load on a shared machine.
//
//   hnsw_build_bench [n = 200000] [threads = QZ_THREADS or 6] [efSearch = 40]
//   QZ_BENCH_ROUNDS (default 1); QZ_BENCH_SINGLE=1 also times single inserts of the same rows
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_data.hpp"
#include "index/hnsw.h"
#include "schema/vector.h"
#include "side_by_side.hpp"
#include "storage/database.h"

#ifdef QZ_HAVE_HNSWLIB
#include <hnswlib/hnswlib.h>
#endif

namespace {

constexpr size_t kM = 16;
constexpr size_t kEfConstruction = 200;

// `single`: db_add_vector row by row, the path every HNSW db_add_vectors call took before its
// batches (the baseline a one-thread build is held to).
double ours(const qzbench::DataSet& d, size_t ef, double* recall, bool single = false) {
  QZ_HNSWConfig c{};
  c.M = kM;
  c.efConstruction = kEfConstruction;
  c.efSearch = ef;
  QZ_Database* db = db_open_with_hnsw_config(nullptr, d.dim, QZ_INDEX_TYPE_HNSW, &c);
  if (!db) return -1;
  int rc = 0;
  const double s = qz_bench::timed([&] {
    if (!single) {
      rc = db_add_vectors(db, d.rows.data(), d.n, d.dim);
      return;
    }
    for (size_t i = 0; i < d.n && rc == 0; ++i) rc = db_add_vector(db, d.row(i), d.dim);
  });
  size_t found = 0;
  std::vector<QZ_SearchResult> res(d.k);
  std::vector<size_t> ids(d.k);
  for (size_t q = 0; q < d.nq && rc == 0; ++q) {
    const int got = db_search(db, d.query(q), d.k, res.data(), QZ_DISTANCE_EUCLIDEAN);
    for (int i = 0; i < got; ++i) ids[i] = res[i].id;
    if (got > 0) found += d.hits(q, ids.data(), static_cast<size_t>(got));
    qz_search_results_free(res.data(), res.size());
  }
  db_close(db);
  *recall = double(found) / double(d.nq * d.k);
  return rc == 0 ? s : -1;
}

#ifdef QZ_HAVE_HNSWLIB
double peer(const qzbench::DataSet& d, size_t threads, size_t ef, double* recall) {
  hnswlib::L2Space space(d.dim);
  hnswlib::HierarchicalNSW<float> alg(&space, d.n, kM, kEfConstruction, 100);
  const double s = qz_bench::timed([&] {
    // As a host would: addPoint from `threads` threads, rows handed out one at a time.
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i; (i = next.fetch_add(1)) < d.n;) alg.addPoint(d.row(i), i);
    };
    std::vector<std::thread> pool;
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
  });
  alg.setEf(ef);
  size_t found = 0;
  for (size_t q = 0; q < d.nq; ++q) {
    auto top = alg.searchKnn(d.query(q), d.k);
    std::vector<size_t> ids;
    while (!top.empty()) {
      ids.push_back(top.top().second);
      top.pop();
    }
    found += d.hits(q, ids.data(), ids.size());
  }
  *recall = double(found) / double(d.nq * d.k);
  return s;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  qzbench::Sizes sz;
  sz.n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
  sz.queries = 500;
  const char* env = std::getenv("QZ_THREADS");
  size_t threads = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : env ? std::atoi(env) : 6;
  if (threads == 0) threads = 1;
  const size_t ef = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 40;
  if (sz.n < sz.k) {
    std::fprintf(stderr, "usage: %s [n >= 10] [threads] [efSearch]\n", argv[0]);
    return 2;
  }
  // Ours reads the setting: both libraries get the same count.
  setenv("QZ_THREADS", std::to_string(threads).c_str(), 1);
  const qzbench::DataSet d = qzbench::make_data(sz);
  const int rounds = qz_bench::rounds(1);
  std::printf("n %zu dim %zu M %zu efConstruction %zu threads %zu efSearch %zu rounds %d\n", d.n,
              d.dim, kM, kEfConstruction, threads, ef, rounds);
  const char* single_env = std::getenv("QZ_BENCH_SINGLE");
  const bool single = single_env && std::string(single_env) == "1";
  std::vector<double> ours_s, peer_s, single_s;
  double ours_r = 0, peer_r = 0;
  for (int r = 0; r < rounds; ++r) {
    ours_s.push_back(ours(d, ef, &ours_r));
    std::printf("  round %d: quazimbrel %.2f s (recall@10 %.4f)", r, ours_s.back(), ours_r);
    if (single) {
      double sr = 0;
      single_s.push_back(ours(d, ef, &sr, true));
      std::printf(", single inserts %.2f s (recall@10 %.4f)", single_s.back(), sr);
    }
#ifdef QZ_HAVE_HNSWLIB
    peer_s.push_back(peer(d, threads, ef, &peer_r));
    std::printf(", hnswlib %.2f s (recall@10 %.4f)", peer_s.back(), peer_r);
#endif
    std::printf("\n");
    std::fflush(stdout);
  }
  const double o = qz_bench::median(ours_s);
  std::printf("build: quazimbrel %.2f s, recall@10 %.4f\n", o, ours_r);
  if (!single_s.empty())
    std::printf("build: single inserts %.2f s; time ratio quazimbrel/single %.3f\n",
                qz_bench::median(single_s), o / qz_bench::median(single_s));
  if (!peer_s.empty()) {
    const double p = qz_bench::median(peer_s);
    std::printf("build: hnswlib %.2f s, recall@10 %.4f; time ratio quazimbrel/hnswlib %.3f\n", p,
                peer_r, o / p);
  }
  return 0;
}
