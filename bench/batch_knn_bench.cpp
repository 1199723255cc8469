// Batch k-NN engine: gpu_knn_search of a whole query batch over seeded Gaussian rows, next to
// FAISS's IndexFlatL2::search of the same batch (when the build found FAISS).
//
// One thread: ours runs on the calling thread; FAISS is held to one thread with
// omp_set_num_threads(1). Several threads: ours splits the queries into one contiguous slice per
// thread, each thread calling gpu_knn_search with a context of its own; FAISS gets that many
// OpenMP threads. A round runs one whole batch of each in turn (the order alternates), the table
// gives the median of the rounds and each time over ours (FAISS above 1: ours is faster; the
// arithmetic bound below: the share of it ours reaches).
//
// On the AVX-512 path the one-thread table also shows an arithmetic bound: the subtract, multiply
// and add of the ordered Euclidean score for every (query, row, float), 16 lanes at a time, on
// values held in registers (no loads, no selection); it takes turns with the searches.
//
// The digest folds every id and distance bit of our results, so two builds can be seen to answer
// alike; "same neighbour set" compares our ids with FAISS's (its squared distances come from a
// matrix product, so a near tie may fall the other way).
//
//   batch_knn_bench [rows=100000] [dim=128] [queries=1000] [k=10] [rounds=5] [threads=8]
//   QZ_KNN_METRICS=1: also ours under cosine, dot product and Manhattan, one thread
//   QZ_KNN_TRAIN=1: also one gpu_train_ivfpq (256 centroids, 16 x 8 bits) over the rows
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "math/kernels.hpp"
#include "side_by_side.hpp"
#include "specialized/gpu.h"

#ifdef QZ_HAVE_FAISS
#include <faiss/IndexFlat.h>
#include <omp.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

using qz_bench::median;

struct Contender {
  std::string name;
  std::function<void()> pass;
  std::vector<double> seconds;
};

void run_rounds(std::vector<Contender>& cs, int rounds) {
  for (int r = 0; r < rounds; ++r)
    for (size_t i = 0; i < cs.size(); ++i) {
      Contender& c = cs[(i + r) % cs.size()];
      auto t0 = Clock::now();
      c.pass();
      c.seconds.push_back(seconds_since(t0));
    }
}

#if defined(__x86_64__)
// `triples` (query, row, float) terms of the ordered Euclidean sum, as vectors of 16: 16
// independent accumulators, so only the issue rate bounds it.
__attribute__((target("avx512f"))) float arithmetic_pass(size_t triples) {
  __m512 acc[16], r[16];
  for (int t = 0; t < 16; ++t) {
    acc[t] = _mm512_setzero_ps();
    r[t] = _mm512_set1_ps(0.001f * t);
  }
  __m512 q = _mm512_set1_ps(0.5f);
  for (size_t i = 0; i < triples / 256; ++i) {
    asm volatile("" : "+v"(q));  // a new query value each time: nothing is hoisted
    for (int t = 0; t < 16; ++t) {
      const __m512 d = _mm512_sub_ps(q, r[t]);
      acc[t] = _mm512_add_ps(acc[t], _mm512_mul_ps(d, d));
    }
  }
  for (int t = 1; t < 16; ++t) acc[0] = _mm512_add_ps(acc[0], acc[t]);
  return _mm512_reduce_add_ps(acc[0]);
}
#endif

uint64_t digest(const std::vector<size_t>& idx, const std::vector<float>& dist) {
  uint64_t h = 0xcbf29ce484222325ull;
  auto add = [&](const void* p, size_t n) {
    auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ull;
  };
  add(idx.data(), idx.size() * sizeof(size_t));
  add(dist.data(), dist.size() * sizeof(float));
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const size_t dim = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 128;
  const size_t nq = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1000;
  const size_t k = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 10;
  const int rounds = argc > 5 ? std::atoi(argv[5]) : 5;
  const int threads = argc > 6 ? std::atoi(argv[6]) : 8;
  if (n == 0 || dim == 0 || nq == 0 || k == 0 || k > n || rounds < 1 || threads < 1) {
    std::fprintf(stderr, "usage: %s [rows] [dim] [queries] [k<=rows] [rounds] [threads]\n",
                 argv[0]);
    return 2;
  }
  std::mt19937 rng(1);
  std::normal_distribution<float> g;
  std::vector<float> rows(n * dim), queries(nq * dim);
  for (auto& x : rows) x = g(rng);
  for (auto& x : queries) x = g(rng);
  std::printf("batch k-NN: %zu queries x %zu rows x %zu floats, k %zu, median of %d rounds\n", nq,
              n, dim, k, rounds);

  std::vector<QZ_GPUContext*> ctx(static_cast<size_t>(threads));
  for (auto& c : ctx) c = gpu_create(nullptr);
  std::vector<size_t> idx(nq * k);
  std::vector<float> dist(nq * k);
  auto ours = [&](QZ_GPUDistanceMetric metric, int nthreads) {
    QZ_GPUSearchParams p{};
    p.metric = metric;
    p.k = k;
    if (nthreads == 1) {
      if (gpu_knn_search(ctx[0], queries.data(), nq, rows.data(), n, dim, &p, idx.data(),
                         dist.data()) != 0)
        std::printf("gpu_knn_search failed\n");
      return;
    }
    std::vector<std::thread> ts;
    const size_t per = (nq + nthreads - 1) / nthreads;
    for (int t = 0; t < nthreads; ++t) {
      const size_t first = std::min(nq, per * t), m = std::min(nq, first + per) - first;
      if (m == 0) break;
      ts.emplace_back([&, t, first, m] {
        gpu_knn_search(ctx[t], queries.data() + first * dim, m, rows.data(), n, dim, &p,
                       idx.data() + first * k, dist.data() + first * k);
      });
    }
    for (auto& th : ts) th.join();
  };

  std::vector<Contender> one, many;
  one.push_back({"ours gpu_knn_search", [&] { ours(QZ_GPU_EUCLIDEAN, 1); }, {}});
#if defined(__x86_64__)
  volatile float sink = 0;
  if (qz::kernels::active_path() == qz::kernels::Path::Avx512)
    one.push_back(
        {"arithmetic bound (no loads)", [&] { sink = sink + arithmetic_pass(nq * n * dim); }, {}});
#endif
  many.push_back({"ours gpu_knn_search", [&] { ours(QZ_GPU_EUCLIDEAN, threads); }, {}});
#ifdef QZ_HAVE_FAISS
  faiss::IndexFlatL2 index(static_cast<faiss::Index::idx_t>(dim));
  index.add(static_cast<faiss::Index::idx_t>(n), rows.data());
  std::vector<float> fd(nq * k);
  std::vector<faiss::Index::idx_t> fi(nq * k);
  auto theirs = [&](int nthreads) {
    omp_set_num_threads(nthreads);
    index.search(static_cast<faiss::Index::idx_t>(nq), queries.data(),
                 static_cast<faiss::Index::idx_t>(k), fd.data(), fi.data());
  };
  one.push_back({"FAISS IndexFlatL2::search", [&] { theirs(1); }, {}});
  many.push_back({"FAISS IndexFlatL2::search", [&] { theirs(threads); }, {}});
#endif

  auto report = [&](const char* title, std::vector<Contender>& cs) {
    run_rounds(cs, rounds);
    std::printf("\n%s\n%-28s %10s %10s %10s\n", title, "", "seconds", "queries/s", "t / ours");
    const double t_ours = median(cs[0].seconds);
    for (auto& c : cs) {
      const double t = median(c.seconds);
      std::printf("%-28s %10.3f %10.0f %10.2f\n", c.name.c_str(), t, nq / t, t / t_ours);
    }
  };
  report("one thread, Euclidean", one);
  ours(QZ_GPU_EUCLIDEAN, 1);
  const uint64_t d1 = digest(idx, dist);
  char title[64];
  std::snprintf(title, sizeof title, "%d threads, Euclidean", threads);
  report(title, many);
  const uint64_t dn = digest(idx, dist);
  std::printf("\nours: digest %016llx (one thread), %016llx (%d threads)\n",
              static_cast<unsigned long long>(d1), static_cast<unsigned long long>(dn), threads);
#ifdef QZ_HAVE_FAISS
  theirs(1);
  size_t same = 0;
  for (size_t q = 0; q < nq; ++q) {
    std::vector<size_t> a(idx.begin() + q * k, idx.begin() + (q + 1) * k), b;
    for (size_t j = 0; j < k; ++j) b.push_back(static_cast<size_t>(fi[q * k + j]));
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    same += a == b;
  }
  std::printf("same neighbour set as FAISS: %.3f of queries\n", double(same) / nq);
#endif

  if (const char* m = std::getenv("QZ_KNN_METRICS"); m && std::strcmp(m, "1") == 0) {
    const QZ_GPUDistanceMetric metrics[] = {QZ_GPU_COSINE, QZ_GPU_DOT_PRODUCT, QZ_GPU_MANHATTAN};
    const char* names[] = {"cosine", "dot product", "manhattan"};
    for (int i = 0; i < 3; ++i) {
      std::vector<double> s;
      for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        ours(metrics[i], 1);
        s.push_back(seconds_since(t0));
      }
      std::printf("ours %-12s one thread %8.3f s, digest %016llx\n", names[i], median(s),
                  static_cast<unsigned long long>(digest(idx, dist)));
    }
  }
  if (const char* t = std::getenv("QZ_KNN_TRAIN"); t && std::strcmp(t, "1") == 0 && dim % 16 == 0) {
    std::vector<float> centroids(256 * dim), books(16 * 256 * (dim / 16));
    auto t0 = Clock::now();
    gpu_train_ivfpq(ctx[0], rows.data(), n, dim, 256, 16, 8, centroids.data(), books.data());
    const double s = seconds_since(t0);
    std::vector<size_t> none;
    std::printf("ours gpu_train_ivfpq %8.3f s, digest %016llx\n", s,
                static_cast<unsigned long long>(digest(none, centroids)));
  }
  for (auto* c : ctx) gpu_destroy(c);
  return 0;
}
