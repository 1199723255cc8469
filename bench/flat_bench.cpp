// Flat k-nearest search (k = 10, Euclidean, one thread, one query per call) as a host runs it:
// a flat database through db_open / db_add_vectors / db_search, next to FAISS's IndexFlatL2 and
// hnswlib's BruteforceSearch (when the build found them), and next to the bound one core sets on
// any scan of the same bytes.
//
// The bound is a pass that streams the database's own rows and only sums them, at the SIMD width
// the library's kernels use (512-bit loads on the AVX-512 path) and at 256 bits, each with and
// without a software prefetch; the fastest of these reads is the bound ("of bound" 1.00). They run
// in the same process and take turns with the searches, so all see the same machine state. Every
// pass scans the rows once per query; a round runs one whole pass of each contender in turn (the
// order rotates), and the tables give the median of the rounds.
//
// Shapes: 128 seeded Gaussian floats per row, and the real 28x28 digit images (784 floats in
// [0, 1]) of QZ_BENCH_MNIST (default /work/data/mnist10k_784.f32; the shape is skipped when the
// file is absent). The 10,000 digits are too few to leave the caches, so the first 9,000 are
// repeated (tiled) up to the row count and the queries are the last 1,000, which no row copies.
//
//   flat_bench [rows128=100000] [rows784=50000] [queries=100] [rounds=5] [extra_dim=0]
//   extra_dim > 0: also a Gaussian shape of that many floats, 160 MB of rows
//   QZ_FLAT_TYPES=1: also ours under cosine, dot product and Manhattan against the bound
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "math/kernels.hpp"
#include "schema/vector.h"
#include "side_by_side.hpp"
#include "storage/database.h"
#include "storage/database.hpp"

#ifdef QZ_HAVE_FAISS
#include <faiss/IndexFlat.h>
#include <omp.h>
#endif
#ifdef QZ_HAVE_HNSWLIB
#include <hnswlib/hnswlib.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

using qz_bench::median;

struct Shape {
  std::string name;
  size_t dim = 0, rows = 0, queries = 0;
  std::vector<float> base, query;
  size_t tile = 0;  // rows repeat every `tile` rows (0: no repetition)
};

Shape gaussian_shape(size_t rows, size_t dim, size_t queries) {
  Shape s;
  s.name = "gauss-" + std::to_string(dim);
  s.dim = dim;
  s.rows = rows;
  s.queries = queries;
  std::mt19937 rng(1);
  std::normal_distribution<float> g;
  s.base.resize(rows * dim);
  for (auto& x : s.base) x = g(rng);
  s.query.resize(queries * dim);
  for (auto& x : s.query) x = g(rng);
  return s;
}

bool mnist_shape(const char* path, size_t rows, size_t queries, Shape* s) {
  constexpr size_t kDim = 784, kDigits = 10000, kRowDigits = 9000;
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  std::vector<float> all(kDigits * kDim);
  const size_t got = std::fread(all.data(), sizeof(float), all.size(), f);
  std::fclose(f);
  if (got != all.size()) return false;
  s->name = "mnist-784";
  s->dim = kDim;
  s->rows = rows;
  s->queries = std::min(queries, kDigits - kRowDigits);
  s->tile = kRowDigits;
  s->base.resize(rows * kDim);
  for (size_t r = 0; r < rows; ++r)
    std::memcpy(&s->base[r * kDim], &all[(r % kRowDigits) * kDim], kDim * sizeof(float));
  s->query.assign(all.begin() + kRowDigits * kDim, all.begin() + (kRowDigits + s->queries) * kDim);
  return true;
}

// The bound: every float of the rows loaded once and summed into eight independent accumulators
// (no dependency chain slows the loads), at 256 and 512 bits, each plain and with a software
// prefetch 2 KiB ahead (the kernels prefetch too). The bound is the fastest of them.
#if defined(__x86_64__)
template <int kPrefetch>
__attribute__((target("avx512f"))) float read_sum_512(const float* p, size_t n) {
  __m512 s[8];
  for (auto& x : s) x = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    if (kPrefetch)
      for (int c = 0; c < 8; ++c)
        _mm_prefetch(reinterpret_cast<const char*>(p + i) + kPrefetch + 64 * c, _MM_HINT_T0);
    for (int k = 0; k < 8; ++k) s[k] = _mm512_add_ps(s[k], _mm512_loadu_ps(p + i + 16 * k));
  }
  for (int k = 1; k < 8; ++k) s[0] = _mm512_add_ps(s[0], s[k]);
  float r = _mm512_reduce_add_ps(s[0]);
  for (; i < n; ++i) r += p[i];
  return r;
}
template <int kPrefetch>
__attribute__((target("avx2"))) float read_sum_256(const float* p, size_t n) {
  __m256 s[8];
  for (auto& x : s) x = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    if (kPrefetch)
      for (int c = 0; c < 4; ++c)
        _mm_prefetch(reinterpret_cast<const char*>(p + i) + kPrefetch + 64 * c, _MM_HINT_T0);
    for (int k = 0; k < 8; ++k) s[k] = _mm256_add_ps(s[k], _mm256_loadu_ps(p + i + 8 * k));
  }
  for (int k = 1; k < 8; ++k) s[0] = _mm256_add_ps(s[0], s[k]);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, s[0]);
  float r = 0;
  for (float x : lanes) r += x;
  for (; i < n; ++i) r += p[i];
  return r;
}
#endif
float read_sum_scalar(const float* p, size_t n) {
  float s[8] = {};
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; ++k) s[k] += p[i + k];
  float r = 0;
  for (float x : s) r += x;
  for (; i < n; ++i) r += p[i];
  return r;
}

using ReadFn = float (*)(const float*, size_t);
struct ReadVariant {
  const char* name;
  ReadFn fn;
};
std::vector<ReadVariant> read_variants() {
  std::vector<ReadVariant> v;
#if defined(__x86_64__)
  const auto path = qz::kernels::active_path();
  if (path == qz::kernels::Path::Avx512) {
    v.push_back({"read 512-bit", read_sum_512<0>});
    v.push_back({"read 512-bit + prefetch", read_sum_512<2048>});
  }
  if (path != qz::kernels::Path::Scalar) {
    v.push_back({"read 256-bit", read_sum_256<0>});
    v.push_back({"read 256-bit + prefetch", read_sum_256<2048>});
  }
#endif
  if (v.empty()) v.push_back({"read scalar", read_sum_scalar});
  return v;
}

// FNV-1a over the hits' ids and distance bits, so two builds can be seen to answer alike.
struct Digest {
  uint64_t h = 0xcbf29ce484222325ull;
  void add(const void* p, size_t n) {
    auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ull;
  }
};

struct Contender {
  std::string name;
  std::function<void()> pass;  // one whole pass: every query once (the bound: one read per query)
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

void measure_shape(const Shape& s, int rounds) {
  const size_t dim = s.dim, n = s.rows, nq = s.queries, k = 10;
  const double bytes_per_query = double(n) * dim * sizeof(float);
  std::printf("\n== %s: %zu rows x %zu floats (%.0f MB), %zu queries per pass, k %zu%s\n",
              s.name.c_str(), n, dim, bytes_per_query / 1e6, nq, k,
              s.tile ? ", rows tiled from 9,000 digits, queries the other 1,000" : "");

  QZ_Database* db = db_open(nullptr, dim, QZ_INDEX_TYPE_FLAT);
  if (!db || db_add_vectors(db, s.base.data(), n, dim) != 0) {
    std::printf("could not build the database\n");
    db_close(db);
    return;
  }
  const float* rows = db->soa_storage->data;
  const std::vector<ReadVariant> reads = read_variants();

  std::vector<QZ_SearchResult> hits(k);
  std::vector<size_t> ours_ids(nq * k);
  auto ours_pass = [&](QZ_DistanceType type, Digest* d) {
    for (size_t q = 0; q < nq; ++q) {
      int got = db_search(db, s.query.data() + q * dim, k, hits.data(), type);
      for (int j = 0; j < got; ++j) {
        if (type == QZ_DISTANCE_EUCLIDEAN) ours_ids[q * k + j] = hits[j].id;
        if (d) {
          d->add(&hits[j].id, sizeof(size_t));
          d->add(&hits[j].distance, sizeof(float));
        }
      }
      qz_search_results_free(hits.data(), got > 0 ? static_cast<size_t>(got) : 0);
    }
  };
  volatile float sink = 0;
  std::vector<Contender> cs;
  for (const ReadVariant& rv : reads)
    cs.push_back({rv.name,
                  [&, fn = rv.fn] {
                    for (size_t q = 0; q < nq; ++q) sink = sink + fn(rows, n * dim);
                  },
                  {}});
  cs.push_back({"ours db_search", [&] { ours_pass(QZ_DISTANCE_EUCLIDEAN, nullptr); }, {}});

  std::vector<size_t> peer_ids;
  std::string peer_name;
#ifdef QZ_HAVE_FAISS
  omp_set_num_threads(1);
  faiss::IndexFlatL2 faiss_index(static_cast<faiss::Index::idx_t>(dim));
  faiss_index.add(static_cast<faiss::Index::idx_t>(n), s.base.data());
  std::vector<float> fd(k);
  std::vector<faiss::Index::idx_t> fi(k);
  std::vector<size_t> faiss_ids(nq * k);
  cs.push_back({"FAISS IndexFlatL2",
                [&] {
                  for (size_t q = 0; q < nq; ++q) {
                    faiss_index.search(1, s.query.data() + q * dim,
                                       static_cast<faiss::Index::idx_t>(k), fd.data(), fi.data());
                    for (size_t j = 0; j < k; ++j)
                      faiss_ids[q * k + j] = static_cast<size_t>(fi[j]);
                  }
                },
                {}});
#endif
#ifdef QZ_HAVE_HNSWLIB
  hnswlib::L2Space space(dim);
  hnswlib::BruteforceSearch<float> brute(&space, n);
  for (size_t r = 0; r < n; ++r) brute.addPoint(s.base.data() + r * dim, r);
  std::vector<size_t> hnsw_ids(nq * k);
  cs.push_back({"hnswlib BruteforceSearch",
                [&] {
                  for (size_t q = 0; q < nq; ++q) {
                    auto pq = brute.searchKnn(s.query.data() + q * dim, k);
                    for (size_t j = pq.size(); j-- > 0; pq.pop())
                      hnsw_ids[q * k + j] = pq.top().second;
                  }
                },
                {}});
#endif

  run_rounds(cs, rounds);

  Digest digest;
  ours_pass(QZ_DISTANCE_EUCLIDEAN, &digest);
  double bound = 1e30;
  for (size_t i = 0; i < reads.size(); ++i) bound = std::min(bound, median(cs[i].seconds));
  std::printf("%-28s %10s %10s %10s\n", "", "queries/s", "GB/s", "of bound");
  for (auto& c : cs) {
    const double t = median(c.seconds);
    std::printf("%-28s %10.1f %10.2f %9.2fx\n", c.name.c_str(), nq / t,
                nq * bytes_per_query / t / 1e9, bound / t);
  }
  auto agree = [&](const std::vector<size_t>& theirs) {
    // Ids compared as row numbers modulo the tile, so two copies of one digit count as one.
    size_t same = 0;
    for (size_t q = 0; q < nq; ++q) {
      std::vector<size_t> a(ours_ids.begin() + q * k, ours_ids.begin() + (q + 1) * k);
      std::vector<size_t> b(theirs.begin() + q * k, theirs.begin() + (q + 1) * k);
      if (s.tile)
        for (auto* v : {&a, &b})
          for (auto& x : *v) x %= s.tile;
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      same += a == b;
    }
    return double(same) / nq;
  };
#ifdef QZ_HAVE_FAISS
  std::printf("same neighbour set as FAISS: %.3f of queries\n", agree(faiss_ids));
#endif
#ifdef QZ_HAVE_HNSWLIB
  std::printf("same neighbour set as hnswlib: %.3f of queries\n", agree(hnsw_ids));
#endif
  std::printf("ours: digest of ids and distances %016llx\n",
              static_cast<unsigned long long>(digest.h));

  if (const char* t = std::getenv("QZ_FLAT_TYPES"); t && std::strcmp(t, "1") == 0) {
    const QZ_DistanceType types[] = {QZ_DISTANCE_COSINE, QZ_DISTANCE_DOT_PRODUCT,
                                     QZ_DISTANCE_MANHATTAN};
    const char* names[] = {"ours cosine", "ours dot product", "ours manhattan"};
    std::vector<Contender> more;
    for (const ReadVariant& rv : reads)
      more.push_back({rv.name,
                      [&, fn = rv.fn] {
                        for (size_t q = 0; q < nq; ++q) sink = sink + fn(rows, n * dim);
                      },
                      {}});
    for (int i = 0; i < 3; ++i)
      more.push_back({names[i], [&, i] { ours_pass(types[i], nullptr); }, {}});
    run_rounds(more, rounds);
    double b = 1e30;
    for (size_t i = 0; i < reads.size(); ++i) b = std::min(b, median(more[i].seconds));
    for (size_t i = reads.size(); i < more.size(); ++i) {
      const double t = median(more[i].seconds);
      std::printf("%-28s %10.1f %10.2f %9.2fx\n", more[i].name.c_str(), nq / t,
                  nq * bytes_per_query / t / 1e9, b / t);
    }
  }
  db_close(db);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t rows128 = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const size_t rows784 = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 50000;
  const size_t nq = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 100;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
  const size_t extra_dim = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 0;
  if (rows128 < 10 || rows784 < 10 || nq == 0 || rounds < 1) {
    std::fprintf(stderr, "usage: %s [rows128>=10] [rows784>=10] [queries>=1] [rounds>=1]\n",
                 argv[0]);
    return 2;
  }
  std::printf(
      "flat search, one thread; kernel path %d (0 scalar, 1 AVX2, 2 AVX-512); "
      "median of %d rounds\n",
      static_cast<int>(qz::kernels::active_path()), rounds);
  measure_shape(gaussian_shape(rows128, 128, nq), rounds);
  const char* path = std::getenv("QZ_BENCH_MNIST");
  Shape mnist;
  if (mnist_shape(path ? path : "/work/data/mnist10k_784.f32", rows784, nq, &mnist))
    measure_shape(mnist, rounds);
  else
    std::printf("\n(digit file not found: the 784-float shape is skipped)\n");
  if (extra_dim > 0)
    measure_shape(gaussian_shape(std::max<size_t>(10, 40000000 / extra_dim), extra_dim, nq),
                  rounds);
  return 0;
}
