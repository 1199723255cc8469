// IVF-Flat and IVF-SQ8 side by side with FAISS's IndexIVFFlat and IndexIVFScalarQuantizer (when
// the build found FAISS): training time, and per nprobe recall@10 against the exact neighbours
// and single-thread queries per second, on a seeded Gaussian mixture.
//
//   ivf_bench [count=100000] [dim=128] [nlist=316] [queries=1000] [train_iters=10]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "index/ivfflat.h"
#include "index/ivfflat.hpp"
#include "index/ivfsq8.h"
#include "index/ivfsq8.hpp"
#include "ivf_bench_data.hpp"
#include "math/kernels.hpp"
#include "schema/vector.h"

#ifdef QZ_HAVE_FAISS
#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFFlat.h>
#include <faiss/IndexScalarQuantizer.h>
#include <omp.h>
#endif

using namespace ivfbench;

// Each index is built once from the same rows, and the sweeps below then change only nprobe.
// Differences between the rows of a table therefore come from how many lists are searched, not
// from a new training run.
int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const size_t dim = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 128;
  const size_t nlist = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 316;
  const size_t nq = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 1000;
  const size_t iters = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 10;
  const size_t k = 10, clusters = 100;
  // With the default nlist of 316, the last step searches 64 lists, about a fifth of them.
  const size_t probes[] = {1, 2, 4, 8, 16, 32, 64};

  DataSet data = make_data(n, dim, nq, k, clusters);
  const std::vector<float>& base = data.base;
  const std::vector<float>& queries = data.queries;
  const auto& gt = data.gt;
  std::printf("data: %zu x %zu, %zu clusters, nlist %zu, %zu queries, k %zu, train_iters %zu\n", n,
              dim, clusters, nlist, nq, k, iters);

  // ---- ours ----
  QZ_IVFFlatConfig fc{nlist, 1, iters, 0};
  QZ_IVFFlatIndex* flat = ivfflat_create(dim, &fc);
  auto t0 = Clock::now();
  ivfflat_train(flat, base.data(), n);
  // The clock is read before the insert loop starts, so the figure covers training alone. The
  // FAISS timings stop at the same point, ahead of add.
  double flat_train = seconds_since(t0);
  for (size_t i = 0; i < n; ++i)
    ivfflat_insert(flat, vector_create_from_data(dim, base.data() + i * dim));
  QZ_IVFSQ8Config sc{nlist, 1, iters, 0, 1, 0};
  // A copy that differs only in default_rerank, so the two SQ8 indexes can be compared on that one
  // setting.
  QZ_IVFSQ8Config sc_rr = sc;
  sc_rr.default_rerank = 200;
  QZ_IVFSQ8Index* sq = ivfsq8_create(dim, &sc);
  t0 = Clock::now();
  ivfsq8_train(sq, base.data(), n);
  double sq_train = seconds_since(t0);
  for (size_t i = 0; i < n; ++i)
    ivfsq8_insert(sq, vector_create_from_data(dim, base.data() + i * dim));
  // Reranking is set in the config given at creation, so it takes a second index. Its training
  // isn't timed, and the SQ8 training figure comes from the first one.
  QZ_IVFSQ8Index* sqr = ivfsq8_create(dim, &sc_rr);
  ivfsq8_train(sqr, base.data(), n);
  for (size_t i = 0; i < n; ++i)
    ivfsq8_insert(sqr, vector_create_from_data(dim, base.data() + i * dim));

  std::vector<QZ_SearchResult> res(k);
  // Copies the ids out before the results are freed, because res is reused by every search. A
  // negative count leaves ids empty and frees zero entries; cast straight to size_t, -1 would
  // become a huge length.
  auto collect = [&](int got, std::vector<size_t>& ids) {
    ids.clear();
    for (int j = 0; j < got; ++j) ids.push_back(res[j].id);
    qz_search_results_free(res.data(), got > 0 ? static_cast<size_t>(got) : 0);
  };

#ifdef QZ_HAVE_FAISS
  // Set before any FAISS training or search, so the limit holds for the training times as well as
  // the single-thread QPS.
  omp_set_num_threads(1);
  // The IVF index keeps a pointer to this quantizer, so it must be declared first and outlive it.
  faiss::IndexFlatL2 fq(static_cast<faiss::Index::idx_t>(dim));
  faiss::IndexIVFFlat fflat(&fq, dim, nlist);
  fflat.cp.niter = static_cast<int>(iters);
  // FAISS samples the training set once it exceeds this cap times nlist. Its usual cap of 256
  // would allow 256 * 316 = 80896 rows, fewer than the default 100000.
  fflat.cp.max_points_per_centroid = 1 << 20;  // train on every vector, as ours does
  fflat.cp.verbose = false;
  t0 = Clock::now();
  fflat.train(static_cast<faiss::Index::idx_t>(n), base.data());
  double faiss_flat_train = seconds_since(t0);
  fflat.add(static_cast<faiss::Index::idx_t>(n), base.data());
  faiss::IndexFlatL2 sq_q(static_cast<faiss::Index::idx_t>(dim));
  // The final false turns residual encoding off: the codes hold the vector itself, not its offset
  // from the list's centroid.
  faiss::IndexIVFScalarQuantizer fsq(&sq_q, dim, nlist, faiss::ScalarQuantizer::QT_8bit,
                                     faiss::METRIC_L2, false);
  fsq.cp.niter = static_cast<int>(iters);
  fsq.cp.max_points_per_centroid = 1 << 20;
  t0 = Clock::now();
  fsq.train(static_cast<faiss::Index::idx_t>(n), base.data());
  double faiss_sq_train = seconds_since(t0);
  fsq.add(static_cast<faiss::Index::idx_t>(n), base.data());
  std::vector<float> fd(k);
  std::vector<faiss::Index::idx_t> fi(k);
  auto faiss_collect = [&](std::vector<size_t>& ids) {
    ids.clear();
    // FAISS pads with -1 when the probed lists hold fewer than k rows. Those slots are dropped
    // before the cast, which would turn them into huge ids.
    for (size_t j = 0; j < k; ++j)
      if (fi[j] >= 0) ids.push_back(static_cast<size_t>(fi[j]));
  };
  std::printf(
      "training (s): ours IVF-Flat %.2f, FAISS IVFFlat %.2f; ours IVF-SQ8 %.2f, FAISS IVFSQ8 "
      "%.2f\n",
      flat_train, faiss_flat_train, sq_train, faiss_sq_train);
#else
  std::printf("training (s): ours IVF-Flat %.2f; ours IVF-SQ8 %.2f (FAISS not found)\n", flat_train,
              sq_train);
#endif

  std::printf("\nIVF-Flat, recall@10 / single-thread QPS\n");
  std::printf("%6s | %8s %10s | %8s %10s\n", "nprobe", "ours R", "ours QPS", "FAISS R",
              "FAISS QPS");
  for (size_t p : probes) {
    Row ours = measure(nq, gt, [&](size_t i, std::vector<size_t>& ids) {
      // The query is a view into the queries array, with no copy made; the const_cast is there
      // only because the struct's pointer isn't const.
      QZ_Vector q{dim, const_cast<float*>(queries.data() + i * dim), nullptr};
      // Here nprobe is an argument of each call, whereas FAISS reads it from a member that must be
      // set before its searches.
      collect(qz::ivf::ivfflat_search_nprobe(flat, &q, k, res.data(), QZ_DISTANCE_EUCLIDEAN,
                                             nullptr, nullptr, p),
              ids);
    });
#ifdef QZ_HAVE_FAISS
    fflat.nprobe = p;
    Row theirs = measure(nq, gt, [&](size_t i, std::vector<size_t>& ids) {
      fflat.search(1, queries.data() + i * dim, static_cast<faiss::Index::idx_t>(k), fd.data(),
                   fi.data());
      faiss_collect(ids);
    });
    std::printf("%6zu | %8.4f %10.0f | %8.4f %10.0f\n", p, ours.recall, ours.qps, theirs.recall,
                theirs.qps);
#else
    std::printf("%6zu | %8.4f %10.0f |\n", p, ours.recall, ours.qps);
#endif
  }

  std::printf("\nIVF-SQ8 (8-bit, per-dimension bounds), recall@10 / single-thread QPS\n");
  std::printf("%6s | %8s %10s | %8s %10s | %8s %10s\n", "nprobe", "ours R", "ours QPS", "rr200 R",
              "rr200 QPS", "FAISS R", "FAISS QPS");
  for (size_t p : probes) {
    // One lambda serves both SQ8 indexes, so the plain and reranked columns go through the same
    // call path.
    auto run = [&](QZ_IVFSQ8Index* idx) {
      return measure(nq, gt, [&](size_t i, std::vector<size_t>& ids) {
        QZ_Vector q{dim, const_cast<float*>(queries.data() + i * dim), nullptr};
        collect(qz::ivf::ivfsq8_search_nprobe(idx, &q, k, res.data(), QZ_DISTANCE_EUCLIDEAN,
                                              nullptr, nullptr, p),
                ids);
      });
    };
    Row ours = run(sq), rr = run(sqr);
#ifdef QZ_HAVE_FAISS
    fsq.nprobe = p;
    Row theirs = measure(nq, gt, [&](size_t i, std::vector<size_t>& ids) {
      fsq.search(1, queries.data() + i * dim, static_cast<faiss::Index::idx_t>(k), fd.data(),
                 fi.data());
      faiss_collect(ids);
    });
    std::printf("%6zu | %8.4f %10.0f | %8.4f %10.0f | %8.4f %10.0f\n", p, ours.recall, ours.qps,
                rr.recall, rr.qps, theirs.recall, theirs.qps);
#else
    std::printf("%6zu | %8.4f %10.0f | %8.4f %10.0f |\n", p, ours.recall, ours.qps, rr.recall,
                rr.qps);
#endif
  }
  ivfflat_destroy(flat);
  ivfsq8_destroy(sq);
  ivfsq8_destroy(sqr);
  return 0;
}
