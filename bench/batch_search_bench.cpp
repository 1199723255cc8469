// db_search_batch as a host calls it, next to the peers' batch searches (when the build found
// them): on flat databases against FAISS's IndexFlatL2::search of the same batch, and on HNSW
// databases against hnswlib's searchKnn spread over the same number of threads.
//
// Flat: 1,000 queries over 100,000 seeded Gaussian rows of 128 floats, and over 60,000 rows of
// 784 floats shaped like Fashion-MNIST (QZ_BENCH_FASHION names a file of 784-float rows, the
// first 60,000 taken; without it a seeded 10-cluster mixture stands in). One thread:
// QZ_THREADS=1 for ours, omp_set_num_threads(1) and one OpenBLAS thread for FAISS (run with
// OPENBLAS_NUM_THREADS=1 too); several: that many for each.
// HNSW: 1,000 queries over the 100,000 x 128 mixture of the graph benches (bench_data.hpp), M 16,
// efConstruction 200, at efSearch 40 and 160; ours one db_search_batch with QZ_THREADS threads,
// hnswlib the queries handed out to as many threads (started per pass, as ours are). Recall@10
// against the exact neighbours; ours also checks that every batch slot equals db_search's.
//
// The libraries take turns by whole passes (the first one alternating from round to round); a
// figure is the median of the rounds, and the ratio is ours over the peer's rate. Ours is timed
// over the call alone: releasing the hits' copies is the caller's (FAISS fills plain arrays).
//
//   batch_search_bench [parts=flat,hnsw] [rounds=5] [threads=6] [hnsw_rows=100000]
//   (part "tiles": ours on the flat shapes with and without the matrix-tile bound, per distance)
//
// The flat part prints the OpenBLAS core FAISS runs on; on a CPU model the installed OpenBLAS
// does not know, OPENBLAS_CORETYPE=SkylakeX (or Haswell) gives FAISS its SIMD core.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_data.hpp"
#include "index/hnsw_index.hpp"
#include "math/tile_bound.hpp"
#include "side_by_side.hpp"
#include "storage/database.h"
#include "storage/database.hpp"

#ifdef QZ_HAVE_FAISS
#include <faiss/IndexFlat.h>
#include <omp.h>
extern "C" void openblas_set_num_threads(int) __attribute__((weak));
extern "C" char* openblas_get_corename() __attribute__((weak));
#endif
#ifdef QZ_HAVE_HNSWLIB
#include <hnswlib/hnswlib.h>
#endif

namespace {

constexpr size_t kK = 10;

struct Contender {
  std::string name;
  std::function<void()> pass;
  std::vector<double> seconds;
};

void run_rounds(std::vector<Contender>& cs, int rounds) {
  for (int r = 0; r < rounds; ++r)
    for (size_t i = 0; i < cs.size(); ++i) {
      Contender& c = cs[(i + r) % cs.size()];
      c.seconds.push_back(qz_bench::timed(c.pass));
    }
}

void set_threads(int threads) {
  const std::string t = std::to_string(threads);
  setenv("QZ_THREADS", t.c_str(), 1);
#ifdef QZ_HAVE_FAISS
  omp_set_num_threads(threads);
  if (openblas_set_num_threads) openblas_set_num_threads(threads);
#endif
}

bool listed(const std::string& list, const char* name) {
  return ("," + list + ",").find("," + std::string(name) + ",") != std::string::npos;
}

// Ours: one batch into `slots`, hits released afterwards (outside the timed call).
struct OursBatch {
  QZ_Database* db;
  const float* queries;
  size_t nq;
  std::vector<QZ_SearchResult> slots;
  QZ_DistanceType distance = QZ_DISTANCE_EUCLIDEAN;
  void release() {
    qz_search_results_free(slots.data(), slots.size());
    std::fill(slots.begin(), slots.end(), QZ_SearchResult{});
  }
  void pass() {
    if (db_search_batch(db, queries, nq, kK, slots.data(), distance) != int(nq * kK)) std::abort();
  }
};

struct Shape {
  std::string name;
  size_t n, dim, nq;
  std::vector<float> rows, queries;
};

Shape gaussian_shape() {
  Shape s{"gaussian 100000 x 128", 100000, 128, 1000, {}, {}};
  s.rows = qzbench::gaussian(s.n * s.dim, 1);
  s.queries = qzbench::gaussian(s.nq * s.dim, 2);
  return s;
}

Shape fashion_shape() {
  Shape s{"fashion-like 60000 x 784", 60000, 784, 1000, {}, {}};
  if (const char* path = std::getenv("QZ_BENCH_FASHION"); path && *path) {
    std::vector<float> all = qzbench::read_float_rows(path, s.dim);
    if (all.size() / s.dim >= s.n + s.nq) {
      s.name = std::string("fashion file ") + path;
      s.rows.assign(all.begin(), all.begin() + std::ptrdiff_t(s.n * s.dim));
      s.queries.assign(all.begin() + std::ptrdiff_t(s.n * s.dim),
                       all.begin() + std::ptrdiff_t((s.n + s.nq) * s.dim));
      return s;
    }
  }
  // Ten garment-like clusters of intensities: centres in [0, 1], rows spread around them.
  std::mt19937 rng(60000);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> centres(10 * s.dim);
  for (float& x : centres) x = u(rng) * u(rng);
  s.rows = qzbench::detail::mixture(s.n, s.dim, 10, 0.2f, 3, centres);
  s.queries = qzbench::detail::mixture(s.nq, s.dim, 10, 0.2f, 4, centres);
  return s;
}

void flat_part(const Shape& s, int rounds, int threads) {
  QZ_Database* db = db_open(nullptr, s.dim, QZ_INDEX_TYPE_FLAT);
  if (!db || db_add_vectors(db, s.rows.data(), s.n, s.dim) != 0) std::abort();
  OursBatch ours{db, s.queries.data(), s.nq, std::vector<QZ_SearchResult>(s.nq * kK)};
#ifdef QZ_HAVE_FAISS
  faiss::IndexFlatL2 peer(static_cast<faiss::Index::idx_t>(s.dim));
  peer.add(static_cast<faiss::Index::idx_t>(s.n), s.rows.data());
  std::vector<float> pd(s.nq * kK);
  std::vector<faiss::Index::idx_t> pi(s.nq * kK);
#endif
  std::printf("\nflat, %s, %zu queries, k %zu, median of %d rounds\n", s.name.c_str(), s.nq, kK,
              rounds);
#ifdef QZ_HAVE_FAISS
  // FAISS's exhaustive search is a BLAS product: an OpenBLAS that does not know the CPU model
  // falls back to an old core (Prescott, SSE3) and runs several times slower than its AVX-512
  // core, which OPENBLAS_CORETYPE=SkylakeX selects. Said here so a ratio can be judged.
  if (openblas_get_corename)
    std::printf("FAISS's BLAS: OpenBLAS core %s\n", openblas_get_corename());
#endif
  std::printf("%8s %14s %14s %8s %10s\n", "threads", "ours q/s", "faiss q/s", "ratio", "same ids");
  for (int t : {1, threads}) {
    set_threads(t);
    std::vector<Contender> cs;
    cs.push_back({"ours",
                  [&] {
                    ours.release();
                    ours.pass();
                  },
                  {}});
#ifdef QZ_HAVE_FAISS
    cs.push_back({"faiss",
                  [&] {
                    peer.search(static_cast<faiss::Index::idx_t>(s.nq), s.queries.data(),
                                static_cast<faiss::Index::idx_t>(kK), pd.data(), pi.data());
                  },
                  {}});
#endif
    // The release of the previous pass's hits is the caller's: time it apart and take it off.
    std::vector<double> release_s;
    run_rounds(cs, rounds);
    for (int r = 0; r < rounds; ++r) {
      release_s.push_back(qz_bench::timed([&] { ours.release(); }));
      ours.pass();
    }
    const double ours_s = qz_bench::median(cs[0].seconds) - qz_bench::median(release_s);
    const double ours_qps = double(s.nq) / ours_s;
    double peer_qps = 0, same = 0;
#ifdef QZ_HAVE_FAISS
    peer_qps = double(s.nq) / qz_bench::median(cs[1].seconds);
    size_t agree = 0;
    for (size_t q = 0; q < s.nq; ++q)
      for (size_t i = 0; i < kK; ++i)
        for (size_t j = 0; j < kK; ++j)
          agree += ours.slots[q * kK + i].id == size_t(pi[q * kK + j]);
    same = double(agree) / double(s.nq * kK);
#endif
    std::printf("%8d %14.0f %14.0f %8.2f %9.1f%%\n", t, ours_qps, peer_qps,
                peer_qps > 0 ? ours_qps / peer_qps : 0.0, 100 * same);
    std::fflush(stdout);
  }
  ours.release();
  db_close(db);
}

// Ours on one thread with the matrix-tile bound and without it (the packed kernel alone), under
// each distance the bound serves: what the bound buys where no peer scores the same way.
void tiles_part(const Shape& s, int rounds) {
  if (!qz::kernels::tiles_active()) {
    std::printf("\ntiles: this CPU has no matrix tiles\n");
    return;
  }
  QZ_Database* db = db_open(nullptr, s.dim, QZ_INDEX_TYPE_FLAT);
  if (!db || db_add_vectors(db, s.rows.data(), s.n, s.dim) != 0) std::abort();
  std::printf("\nflat, %s, %zu queries, k %zu, one thread, median of %d rounds\n", s.name.c_str(),
              s.nq, kK, rounds);
  std::printf("%10s %14s %14s %8s\n", "distance", "tiles q/s", "no tiles q/s", "ratio");
  set_threads(1);
  const std::pair<QZ_DistanceType, const char*> kinds[] = {{QZ_DISTANCE_EUCLIDEAN, "euclidean"},
                                                           {QZ_DISTANCE_COSINE, "cosine"},
                                                           {QZ_DISTANCE_DOT_PRODUCT, "dot"}};
  for (const auto& [distance, label] : kinds) {
    OursBatch ours{db, s.queries.data(), s.nq, std::vector<QZ_SearchResult>(s.nq * kK), distance};
    std::vector<Contender> cs;
    for (const bool on : {true, false})
      cs.push_back({on ? "tiles" : "no tiles",
                    [&, on] {
                      qz::kernels::force_tiles(on);
                      ours.pass();
                      qz::kernels::force_tiles(true);
                      ours.release();
                    },
                    {}});
    run_rounds(cs, rounds);
    const double on = double(s.nq) / qz_bench::median(cs[0].seconds);
    const double off = double(s.nq) / qz_bench::median(cs[1].seconds);
    std::printf("%10s %14.0f %14.0f %8.2f\n", label, on, off, on / off);
    std::fflush(stdout);
  }
  db_close(db);
}

void hnsw_part(size_t n, int rounds, int threads) {
  qzbench::Sizes sz;
  sz.n = n;
  const qzbench::DataSet d = qzbench::make_data(sz);
  QZ_HNSWConfig cfg{};
  cfg.M = 16;
  cfg.efConstruction = 200;
  cfg.distance_type = QZ_DISTANCE_EUCLIDEAN;
  QZ_Database* db = db_open_with_hnsw_config(nullptr, d.dim, QZ_INDEX_TYPE_HNSW, &cfg);
  if (!db) std::abort();
  double t0 = qz_bench::pass_clock();
  for (size_t i = 0; i < d.n; ++i)
    if (db_add_vector(db, d.row(i), d.dim) != 0) std::abort();
  std::printf(
      "\nhnsw, %zu x %zu mixture, %zu queries, k %zu, M 16, efConstruction 200, %d threads,"
      " median of %d rounds (ours built in %.0f s)\n",
      d.n, d.dim, d.nq, kK, threads, rounds, qz_bench::pass_clock() - t0);
  auto* index = static_cast<qz::hnsw::Index*>(db->index);
  OursBatch ours{db, d.queries.data(), d.nq, std::vector<QZ_SearchResult>(d.nq * kK)};
#ifdef QZ_HAVE_HNSWLIB
  hnswlib::L2Space space(d.dim);
  hnswlib::HierarchicalNSW<float> peer(&space, d.n, 16, 200, 100);
  {
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        for (size_t i; (i = next.fetch_add(1)) < d.n;) peer.addPoint(d.row(i), i);
      });
    for (auto& th : pool) th.join();
  }
  std::vector<size_t> peer_ids(d.nq * kK);
#endif
  std::printf("%6s %14s %14s %8s %12s %12s %10s\n", "ef", "ours q/s", "hnswlib q/s", "ratio",
              "ours recall", "peer recall", "= single");
  set_threads(threads);
  for (size_t ef : {size_t{40}, size_t{160}}) {
    index->set_ef_search(ef);
    std::vector<Contender> cs;
    cs.push_back({"ours",
                  [&] {
                    ours.release();
                    ours.pass();
                  },
                  {}});
#ifdef QZ_HAVE_HNSWLIB
    peer.setEf(ef);
    cs.push_back({"hnswlib",
                  [&] {
                    std::atomic<size_t> next{0};
                    std::vector<std::thread> pool;
                    for (int t = 0; t < threads; ++t)
                      pool.emplace_back([&] {
                        for (size_t q; (q = next.fetch_add(1)) < d.nq;) {
                          auto top = peer.searchKnn(d.query(q), kK);
                          for (size_t i = kK; i-- > 0 && !top.empty(); top.pop())
                            peer_ids[q * kK + i] = top.top().second;
                        }
                      });
                    for (auto& th : pool) th.join();
                  },
                  {}});
#endif
    run_rounds(cs, rounds);
    std::vector<double> release_s;
    for (int r = 0; r < rounds; ++r) {
      release_s.push_back(qz_bench::timed([&] { ours.release(); }));
      ours.pass();
    }
    const double ours_qps =
        double(d.nq) / (qz_bench::median(cs[0].seconds) - qz_bench::median(release_s));
    // Recall, and every slot against db_search's.
    size_t found = 0, equal = 0;
    std::vector<QZ_SearchResult> one(kK);
    for (size_t q = 0; q < d.nq; ++q) {
      size_t ids[kK];
      for (size_t i = 0; i < kK; ++i) ids[i] = ours.slots[q * kK + i].id;
      found += d.hits(q, ids, kK);
      if (db_search(db, d.query(q), kK, one.data(), QZ_DISTANCE_EUCLIDEAN) != int(kK)) std::abort();
      bool same = true;
      for (size_t i = 0; i < kK; ++i)
        same &= one[i].id == ours.slots[q * kK + i].id &&
                std::memcmp(&one[i].distance, &ours.slots[q * kK + i].distance, 4) == 0;
      equal += same;
      qz_search_results_free(one.data(), kK);
    }
    double peer_qps = 0, peer_recall = 0;
#ifdef QZ_HAVE_HNSWLIB
    peer_qps = double(d.nq) / qz_bench::median(cs[1].seconds);
    size_t pf = 0;
    for (size_t q = 0; q < d.nq; ++q) pf += d.hits(q, &peer_ids[q * kK], kK);
    peer_recall = double(pf) / double(d.nq * kK);
#endif
    std::printf("%6zu %14.0f %14.0f %8.2f %12.4f %12.4f %9zu/%zu\n", ef, ours_qps, peer_qps,
                peer_qps > 0 ? ours_qps / peer_qps : 0.0, double(found) / double(d.nq * kK),
                peer_recall, equal, d.nq);
    std::fflush(stdout);
  }
  ours.release();
  db_close(db);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string parts = argc > 1 ? argv[1] : "flat,hnsw";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 6;
  const size_t hnsw_rows = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 100000;
  if (rounds < 1 || threads < 1 || hnsw_rows < 1000) {
    std::fprintf(stderr, "usage: %s [parts=flat,hnsw] [rounds>=1] [threads>=1] [hnsw_rows>=1000]\n",
                 argv[0]);
    return 2;
  }
  if (listed(parts, "flat")) {
    flat_part(gaussian_shape(), rounds, threads);
    flat_part(fashion_shape(), rounds, threads);
  }
  if (listed(parts, "tiles")) {
    tiles_part(gaussian_shape(), rounds);
    tiles_part(fashion_shape(), rounds);
  }
  if (listed(parts, "hnsw")) hnsw_part(hnsw_rows, rounds, threads);
  return 0;
}
