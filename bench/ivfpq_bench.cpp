// IVF-PQ side by side with FAISS's IndexIVFPQ (when the build found FAISS) on a seeded Gaussian
// mixture (the ivf_bench data): training time, bytes per vector, and per nprobe recall@10
// against the exact neighbours and single-thread queries per second, for our index without and
// with re-ranking (200 and 1000 candidates, exact squared distances).
//
//   ivfpq_bench [count=100000] [dim=128] [nlist=316] [queries=1000] [train_iters=10]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "index/ivfpq.h"
#include "index/ivfpq.hpp"
#include "ivf_bench_data.hpp"
#include "math/kernels.hpp"
#include "schema/vector.h"

#ifdef QZ_HAVE_FAISS
#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFPQ.h>
#include <omp.h>
#endif

namespace {

using ivfbench::Clock;
using ivfbench::measure;
using ivfbench::Row;
using ivfbench::seconds_since;

// Bytes the lists hold per entry (codes, vectors, numbers, flags, norms, metadata pointers).
double ours_bytes_per_vector(const void* index, size_t n) {
  // The handle comes from qz_ivfpq_create as a void pointer, so it has to be cast back to the C++
  // index type before its lists can be read. Only per-list arrays are counted; coarse centroids
  // and codebooks are left out.
  const auto& idx = *static_cast<const qz::ivfpq::Index*>(index);
  size_t b = 0;
  // Summing capacity() instead of size() counts the room the arrays have reserved, including slack
  // left over from growth, so the figure can exceed the bytes the entries strictly need.
  for (const auto& l : idx.lists)
    b += l->codes.bytes() + l->vecs.capacity() * sizeof(float) +
         l->ids.capacity() * sizeof(size_t) + l->deleted.capacity() +
         l->meta.capacity() * sizeof(void*) + l->norms.capacity() * sizeof(float) +
         l->code_inv.capacity() * sizeof(float) + l->sq.capacity();
  return static_cast<double>(b) / static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const size_t dim = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 128;
  const size_t nlist = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 316;
  const size_t nq = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 1000;
  const size_t iters = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 10;
  const size_t k = 10, clusters = 100;
  // Must stay in ascending order: the result loop stops at the first value above nlist, so with
  // nlist 16 the rows 1, 2, 4, 8 and 16 are printed and the rest are dropped.
  const size_t probes[] = {1, 2, 4, 8, 16, 32, 64};

  // The neighbours in gt are row numbers in base, which is what every id returned by a search is
  // compared with.
  const ivfbench::DataSet data = ivfbench::make_data(n, dim, nq, k, clusters);
  const std::vector<float>& base = data.base;
  std::vector<float> queries = data.queries;  // QZ_Vector views need non-const floats
  const auto& gt = data.gt;
  std::printf(
      "data: %zu x %zu, %zu clusters, nlist %zu, %zu queries, k %zu, nbits 8, train_iters %zu\n", n,
      dim, clusters, nlist, nq, k, iters);
#ifdef QZ_HAVE_FAISS
  // FAISS runs on OpenMP, so this holds both its training and its searches to one thread and keeps
  // the QPS columns single-threaded.
  omp_set_num_threads(1);
#endif

  // One result buffer serves every search of our index. Each search's results are copied out and
  // freed before the next one writes here.
  std::vector<QZ_SearchResult> res(k);
  // Both indexes are built anew for each m. At dim 128, m 8 splits a vector into 8 parts of 16
  // floats and stores 8 code bytes; m 16 gives parts of 8 floats and 16 code bytes.
  for (size_t m : {size_t{8}, size_t{16}}) {
    // Zeroed first, so fields not set below are zero. The nprobe here does not limit the runs,
    // since each search passes its own in SearchOptions.
    QZ_IVFPQConfig c{};
    c.nlist = nlist;
    c.m = m;
    c.nbits = 8;
    c.nprobe = 1;
    c.train_iters = iters;
    void* ours = qz_ivfpq_create(dim, &c);
    auto t0 = Clock::now();
    if (qz_ivfpq_train(ours, base.data(), n) != 0) {
      std::printf("training failed\n");
      return 1;
    }
    const double ours_train = seconds_since(t0);
    // Rows go in by index because recall matches result ids against row numbers in base. The
    // training time was taken above, so inserting is not part of it.
    for (size_t i = 0; i < n; ++i)
      qz_ivfpq_insert(ours, vector_create_from_data(dim, base.data() + i * dim));
    // Measures one (nprobe, rerank) pair. Both settings travel with the call, so the same trained
    // index serves every row of the table without being changed.
    auto run_ours = [&](size_t p, size_t rerank) {
      qz::ivfpq::SearchOptions o;
      o.nprobe = p;
      o.rerank = rerank;
      // A depth of 0 has to switch re-ranking off explicitly, which gives the plain columns their
      // code-only distances.
      o.no_rerank = rerank == 0;
      const auto& idx = *static_cast<const qz::ivfpq::Index*>(ours);
      return measure(nq, gt, [&](size_t i, std::vector<size_t>& ids) {
        QZ_Vector q{dim, queries.data() + i * dim, nullptr};
        int got = qz::ivfpq::search(idx, &q, k, res.data(), QZ_DISTANCE_EUCLIDEAN, o);
        // measure passes the same vector for every query, so without clearing it earlier hits
        // would pile up and distort recall.
        ids.clear();
        for (int j = 0; j < got; ++j) ids.push_back(res[j].id);
        // Runs only after the ids have been copied out. A got of zero or less leaves ids empty and
        // frees nothing, so that query adds 0 to recall.
        qz_search_results_free(res.data(), got > 0 ? static_cast<size_t>(got) : 0);
      });
    };

#ifdef QZ_HAVE_FAISS
    // fpq keeps a pointer to this coarse quantizer rather than a copy. Declared first, it is
    // destroyed last and outlives fpq.
    faiss::IndexFlatL2 fq(static_cast<faiss::Index::idx_t>(dim));
    faiss::IndexIVFPQ fpq(&fq, dim, nlist, m, 8);
    fpq.cp.niter = static_cast<int>(iters);
    // FAISS samples its training set down once it exceeds this limit times the number of
    // centroids. With 316 lists the limit is about 331 million rows, far above the default 100000.
    fpq.cp.max_points_per_centroid = 1 << 20;  // train on every vector, as ours does
    fpq.pq.cp.niter = static_cast<int>(iters);
    fpq.pq.cp.max_points_per_centroid = 1 << 20;
    fpq.cp.verbose = false;
    t0 = Clock::now();
    fpq.train(static_cast<faiss::Index::idx_t>(n), base.data());
    const double faiss_train = seconds_since(t0);
    fpq.add(static_cast<faiss::Index::idx_t>(n), base.data());
    std::vector<float> fd(k);
    std::vector<faiss::Index::idx_t> fi(k);
    std::printf(
        "\nm %zu: training (s) ours %.2f, FAISS %.2f; bytes per vector ours %.1f (codes %zu + "
        "floats for re-ranking), FAISS %zu (codes + id)\n",
        m, ours_train, faiss_train, ours_bytes_per_vector(ours, n), m,
        static_cast<size_t>(fpq.code_size + sizeof(faiss::Index::idx_t)));
    std::printf("%6s | %8s %10s | %8s %10s | %8s %10s | %8s %10s\n", "nprobe", "ours R", "ours QPS",
                "rr200 R", "rr200 QPS", "rr1000 R", "rr1000 QPS", "FAISS R", "FAISS QPS");
#else
    std::printf("\nm %zu: training (s) ours %.2f (FAISS not found); bytes per vector ours %.1f\n",
                m, ours_train, ours_bytes_per_vector(ours, n));
    std::printf("%6s | %8s %10s | %8s %10s | %8s %10s\n", "nprobe", "ours R", "ours QPS", "rr200 R",
                "rr200 QPS", "rr1000 R", "rr1000 QPS");
#endif
    for (size_t p : probes) {
      if (p > nlist) break;
      Row plain = run_ours(p, 0), rr = run_ours(p, 200), deep = run_ours(p, 1000);
#ifdef QZ_HAVE_FAISS
      // FAISS reads nprobe from the index, so it has to be set before measure starts.
      fpq.nprobe = p;
      Row theirs = measure(nq, gt, [&](size_t i, std::vector<size_t>& ids) {
        fpq.search(1, queries.data() + i * dim, static_cast<faiss::Index::idx_t>(k), fd.data(),
                   fi.data());
        ids.clear();
        // FAISS fills unused result slots with the label -1, which happens when the probed lists
        // hold fewer than k entries. Those slots are skipped, since the cast would turn them into
        // huge ids.
        for (size_t j = 0; j < k; ++j)
          if (fi[j] >= 0) ids.push_back(static_cast<size_t>(fi[j]));
      });
      std::printf("%6zu | %8.4f %10.0f | %8.4f %10.0f | %8.4f %10.0f | %8.4f %10.0f\n", p,
                  plain.recall, plain.qps, rr.recall, rr.qps, deep.recall, deep.qps, theirs.recall,
                  theirs.qps);
#else
      std::printf("%6zu | %8.4f %10.0f | %8.4f %10.0f | %8.4f %10.0f\n", p, plain.recall, plain.qps,
                  rr.recall, rr.qps, deep.recall, deep.qps);
#endif
    }
    qz_ivfpq_destroy(ours);
  }
  return 0;
}
