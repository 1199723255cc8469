// PQ and LSH side by side with FAISS's IndexPQ (plain, and under IndexRefineFlat re-ranking 20k
// candidates exactly, as this library's PQ does) and IndexLSH, on a seeded 100,000 x 128
// Gaussian mixture of 100 clusters: recall@10 against the exact neighbours, single-thread
// queries per second (one query per call), training time and bytes per vector. Then the sparse
// index's query rate on a seeded Zipf-like sparse set.
//
// Recall, training time and bytes per vector are measured once when an index is built and
// reported as counters of its search benchmark.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "index/lsh.hpp"
#include "index/pq.hpp"
#include "index/sparse_index.h"
#include "math/kernels.hpp"
#include "schema/vector.h"
#include "storage/sparse_vector.h"

#ifdef QZ_HAVE_FAISS
#include <faiss/IndexFlat.h>
#include <faiss/IndexLSH.h>
#include <faiss/IndexPQ.h>
#include <faiss/IndexRefine.h>
#include <omp.h>
#endif

namespace {

// Every fixture and search loop below shares these sizes. kK is also the length of each hits array
// and the divisor in recall, and must not exceed kRows, because the exact search sorts the first
// kK of kRows distances.
constexpr size_t kRows = 100000, kDim = 128, kClusters = 100, kQueries = 200, kK = 10;
constexpr size_t kTrainRows = 65536;  // what FAISS's k-means samples down to for 256 centroids

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The generator is seeded with a constant, so each run sees the same data. Rows are drawn before
// queries from one generator, so changing kRows also changes the queries.
struct Data {
  std::vector<float> rows, queries;
  std::vector<std::vector<size_t>> truth;  // exact k nearest (squared Euclidean) per query

  Data() {
    std::mt19937 rng(2024);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> centers(kClusters * kDim);
    for (auto& c : centers) c = 3.0f * g(rng);
    // Each vector picks a random centre and adds unit noise per coordinate. Centres lie back to
    // back in one array: centre 7 starts at float 7 * 128 = 896.
    auto draw = [&](std::vector<float>& out, size_t n) {
      out.resize(n * kDim);
      for (size_t i = 0; i < n; ++i) {
        const float* c = &centers[(rng() % kClusters) * kDim];
        for (size_t j = 0; j < kDim; ++j) out[i * kDim + j] = c[j] + g(rng);
      }
    };
    draw(rows, kRows);
    draw(queries, kQueries);
    truth.resize(kQueries);
    // One scratch array serves all queries. Each pass overwrites all kRows entries, so the order
    // left by the previous partial sort does no harm.
    std::vector<std::pair<float, size_t>> d(kRows);
    for (size_t q = 0; q < kQueries; ++q) {
      for (size_t i = 0; i < kRows; ++i)
        d[i] = {qz::kernels::l2_squared(&queries[q * kDim], &rows[i * kDim], kDim), i};
      // Pairs compare by distance first and row number second, so equal distances resolve to the
      // lower row. Only the first kK places end up sorted, which is all that truth needs.
      std::partial_sort(d.begin(), d.begin() + kK, d.end());
      for (size_t j = 0; j < kK; ++j) truth[q].push_back(d[j].second);
    }
  }

  // Counts how many of the first n ids are among the exact neighbours of query q. The divisor is
  // kK and not n, so a short answer costs recall: 8 ids returned with 7 correct give 0.7. Ids is a
  // template parameter because FAISS returns signed ids and the other callers pass size_t.
  template <class Ids>
  double recall(size_t q, const Ids& ids, size_t n) const {
    size_t hit = 0;
    for (size_t i = 0; i < n; ++i)
      hit += std::find(truth[q].begin(), truth[q].end(), static_cast<size_t>(ids[i])) !=
             truth[q].end();
    return static_cast<double>(hit) / kK;
  }
};

// Built on the first call. The benchmarks reach it before their timing loops, so the brute-force
// search for the exact neighbours is not in any query rate.
const Data& data() {
  static Data d;
  return d;
}

// Figures taken once while a fixture is constructed. They are kept apart from the benchmark state
// because the framework may call a benchmark function several times while it settles on an
// iteration count.
struct Built {
  double train_s = 0, recall = 0, bytes_per_vector = 0;
};

void report(benchmark::State& state, const Built& b) {
  // One iteration is one query, so the iteration count as a rate is queries per second.
  state.counters["qps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["recall@10"] = b.recall;
  state.counters["train_s"] = b.train_s;
  state.counters["bytes/vec"] = b.bytes_per_vector;
}

// ---------------------------------------------------------------------------------------- PQ

struct OurPQ {
  QZ_PQIndex* index = nullptr;
  // The size per vector is added up from the layout, not measured. For m = 8 with 8-byte pointers
  // and size_t it is 8 + 512 + 8 + 1 + 8 = 537 bytes.
  Built b;
  explicit OurPQ(size_t m) {
    const Data& d = data();
    // The values m, 8 and 15 match those FaissPQ gives its index, so that the two sides stay
    // comparable; change them together.
    QZ_PQConfig c{m, 8, 15};
    index = pq_create(kDim, &c);
    auto t0 = std::chrono::steady_clock::now();
    pq_train(index, d.rows.data(), kTrainRows);
    // The clock stops before the inserts, so train_s covers training alone, on the first
    // kTrainRows rows. Rows then go in by ascending number, because recall compares the returned
    // ids with row numbers.
    b.train_s = seconds_since(t0);
    for (size_t i = 0; i < kRows; ++i)
      pq_insert(index, vector_create_from_data(kDim, &d.rows[i * kDim]));
    // Codes, the exact copy used for re-ranking, the metadata head, the flag and the id.
    b.bytes_per_vector = static_cast<double>(m + kDim * 4 + sizeof(void*) + 1 + sizeof(size_t));
    double r = 0;
    QZ_SearchResult hits[kK];
    for (size_t q = 0; q < kQueries; ++q) {
      // The query is a view of floats owned by Data, not a copy; the const_cast is there only
      // because the field is a non-const pointer.
      QZ_Vector qv{kDim, const_cast<float*>(&d.queries[q * kDim]), nullptr};
      int n = pq_search(index, &qv, kK, hits, QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr);
      std::vector<size_t> ids;
      for (int i = 0; i < n; ++i) ids.push_back(hits[i].id);
      qz_search_results_free(hits, static_cast<size_t>(n));
      r += d.recall(q, ids, ids.size());
    }
    b.recall = r / kQueries;
  }
  ~OurPQ() { pq_destroy(index); }
};

void BM_PQ_Ours(benchmark::State& state) {
  // Both sizes are built on the first call, whichever argument runs first, and outside the timed
  // loop. An argument other than 8 selects pq16, so a new size needs its own fixture.
  static OurPQ pq8(8), pq16(16);
  OurPQ& pq = state.range(0) == 8 ? pq8 : pq16;
  const Data& d = data();
  QZ_SearchResult hits[kK];
  size_t qi = 0;
  for (auto _ : state) {
    QZ_Vector qv{kDim, const_cast<float*>(&d.queries[(qi++ % kQueries) * kDim]), nullptr};
    int n = pq_search(pq.index, &qv, kK, hits, QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr);
    benchmark::DoNotOptimize(n);
    // Results are released inside the timed loop, so this cost is part of the reported query rate.
    qz_search_results_free(hits, static_cast<size_t>(n));
  }
  report(state, pq.b);
}
BENCHMARK(BM_PQ_Ours)->Arg(8)->Arg(16)->ArgName("m")->Unit(benchmark::kMillisecond);

#ifdef QZ_HAVE_FAISS

using FaissId = faiss::Index::idx_t;

template <class Index>
double faiss_recall(Index& index, size_t k_factor_unused = 0) {
  (void)k_factor_unused;
  const Data& d = data();
  double r = 0;
  std::vector<float> dist(kK);
  std::vector<FaissId> ids(kK);
  for (size_t q = 0; q < kQueries; ++q) {
    index.search(1, &d.queries[q * kDim], kK, dist.data(), ids.data());
    // FAISS fills the places it has no result for with -1, so the first negative id ends the valid
    // answers.
    size_t n = 0;
    while (n < kK && ids[n] >= 0) ++n;
    r += d.recall(q, ids, n);
  }
  return r / kQueries;
}

// One trained quantizer serves both variants. The plain figures must be taken before the reset,
// which drops the codes but keeps the training. Adding through the wrapper then refills the base
// index, so plain searches still work afterwards. The wrapper holds a bare pointer to pq and is
// declared after it, so it is destroyed first.
struct FaissPQ {
  std::unique_ptr<faiss::IndexPQ> pq;
  std::unique_ptr<faiss::IndexRefineFlat> refined;
  Built plain, refine;
  explicit FaissPQ(size_t m) {
    // Set before training, so that the training time is single-threaded as well as the searches.
    omp_set_num_threads(1);
    const Data& d = data();
    pq = std::make_unique<faiss::IndexPQ>(kDim, m, 8);
    pq->pq.cp.niter = 15;
    pq->pq.cp.seed = 1234;
    auto t0 = std::chrono::steady_clock::now();
    pq->train(kTrainRows, d.rows.data());
    plain.train_s = refine.train_s = seconds_since(t0);
    pq->add(kRows, d.rows.data());
    plain.bytes_per_vector = static_cast<double>(pq->code_size);
    plain.recall = faiss_recall(*pq);
    // The refine wrapper needs an empty base: it fills the codes and its exact copies together.
    pq->reset();
    refined = std::make_unique<faiss::IndexRefineFlat>(pq.get());
    // For k = 10 the base index supplies 20 * 10 = 200 candidates, which are then re-ranked by
    // exact distance.
    refined->k_factor = 20;
    refined->add(kRows, d.rows.data());
    // The wrapper stores the full floats beside the codes: for m = 8 that is 8 + 512 = 520 bytes
    // against 8 for the plain index.
    refine.bytes_per_vector = static_cast<double>(pq->code_size + kDim * 4);
    refine.recall = faiss_recall(*refined);
  }
};

FaissPQ& faiss_pq(size_t m) {
  static FaissPQ f8(8), f16(16);
  return m == 8 ? f8 : f16;
}

void BM_PQ_Faiss(benchmark::State& state) {
  FaissPQ& f = faiss_pq(static_cast<size_t>(state.range(0)));
  const bool refine = state.range(1) != 0;
  const Data& d = data();
  float dist[kK];
  FaissId ids[kK];
  size_t qi = 0;
  for (auto _ : state) {
    const float* q = &d.queries[(qi++ % kQueries) * kDim];
    if (refine)
      f.refined->search(1, q, kK, dist, ids);
    else
      f.pq->search(1, q, kK, dist, ids);
    benchmark::DoNotOptimize(ids[0]);
  }
  report(state, refine ? f.refine : f.plain);
}
// The four runs need only two fixtures, since the plain and refined variants of one m share
// theirs.
BENCHMARK(BM_PQ_Faiss)
    ->Args({8, 0})
    ->Args({8, 1})
    ->Args({16, 0})
    ->Args({16, 1})
    ->ArgNames({"m", "refine"})
    ->Unit(benchmark::kMillisecond);

#endif  // QZ_HAVE_FAISS

// --------------------------------------------------------------------------------------- LSH

struct OurLSH {
  QZ_LSHIndex* index = nullptr;
  Built b;
  OurLSH(size_t tables, size_t bits, float width) {
    const Data& d = data();
    QZ_LSHConfig c{tables, bits, 42, width};
    auto t0 = std::chrono::steady_clock::now();
    index = lsh_create(kDim, &c, nullptr);
    for (size_t i = 0; i < kRows; ++i)
      lsh_insert(index, vector_create_from_data(kDim, &d.rows[i * kDim]));
    b.train_s = seconds_since(t0);  // no training: planes drawn and every row hashed
    // The row (floats, metadata head, flag) plus its bucket entries and the buckets' own cost.
    double bucket_bytes = 0;
    // An estimate from the live tables: one pointer per hash slot, then for each bucket its row
    // numbers at 4 bytes each, the list header and a flat 32 bytes. It uses capacity, not size, so
    // spare room counts. A bucket with capacity 4 and a 24-byte header adds 16 + 24 + 32 = 72
    // bytes.
    for (const auto& t : index->tables) {
      bucket_bytes += static_cast<double>(t.bucket_count() * sizeof(void*));
      for (const auto& [key, rows] : t)
        bucket_bytes += static_cast<double>(rows.capacity() * 4 + sizeof(rows) + 32);
    }
    // The bucket total covers all rows and is therefore divided by kRows, while the other terms
    // are already per vector.
    b.bytes_per_vector = kDim * 4 + sizeof(void*) + sizeof(int) + bucket_bytes / kRows;
    double r = 0;
    QZ_SearchResult hits[kK];
    for (size_t q = 0; q < kQueries; ++q) {
      QZ_Vector qv{kDim, const_cast<float*>(&d.queries[q * kDim]), nullptr};
      int n = lsh_search(index, &qv, kK, hits, QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr);
      std::vector<size_t> ids;
      for (int i = 0; i < n; ++i) ids.push_back(hits[i].id);
      // A negative return would turn into a huge count when cast to size_t, so it is clamped to
      // zero first.
      qz_search_results_free(hits, static_cast<size_t>(n > 0 ? n : 0));
      r += d.recall(q, ids, ids.size());
    }
    b.recall = r / kQueries;
  }
  ~OurLSH() { lsh_destroy(index); }
};

// Configurations: the database's default (8 tables of 16 projections, width 4) and coarser ones.
OurLSH& our_lsh(int which) {
  // All three are built on the first call, even if only one configuration is run. Any value other
  // than 0 or 1 selects the last.
  static OurLSH db_default(8, 16, 4.0f), coarse(8, 4, 4.0f), wide(16, 8, 8.0f);
  return which == 0 ? db_default : which == 1 ? coarse : wide;
}

void BM_LSH_Ours(benchmark::State& state) {
  OurLSH& l = our_lsh(static_cast<int>(state.range(0)));
  const Data& d = data();
  QZ_SearchResult hits[kK];
  size_t qi = 0;
  for (auto _ : state) {
    QZ_Vector qv{kDim, const_cast<float*>(&d.queries[(qi++ % kQueries) * kDim]), nullptr};
    int n = lsh_search(l.index, &qv, kK, hits, QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr);
    benchmark::DoNotOptimize(n);
    qz_search_results_free(hits, static_cast<size_t>(n > 0 ? n : 0));
  }
  report(state, l.b);
}
// config 0: tables 8, bits 16, width 4 (database default); 1: 8, 4, 4; 2: 16, 8, 8.
BENCHMARK(BM_LSH_Ours)->Arg(0)->Arg(1)->Arg(2)->ArgName("config")->Unit(benchmark::kMillisecond);

#ifdef QZ_HAVE_FAISS

struct FaissLSH {
  std::unique_ptr<faiss::IndexLSH> index;
  Built b;
  explicit FaissLSH(int nbits) {
    omp_set_num_threads(1);
    const Data& d = data();
    // The two flags turn on a random rotation and trained thresholds; the thresholds are why this
    // index has a training step.
    index = std::make_unique<faiss::IndexLSH>(kDim, nbits, true, true);
    auto t0 = std::chrono::steady_clock::now();
    index->train(kTrainRows, d.rows.data());
    index->add(kRows, d.rows.data());
    // Includes adding the rows, to match OurLSH, whose time also covers hashing every row.
    b.train_s = seconds_since(t0);
    // Only the bit codes are stored: 128 bits take 16 bytes and 512 bits take 64, with no copy of
    // the floats.
    b.bytes_per_vector = static_cast<double>(index->code_size);
    b.recall = faiss_recall(*index);
  }
};

void BM_LSH_Faiss(benchmark::State& state) {
  static FaissLSH f128(128), f512(512);
  FaissLSH& f = state.range(0) == 128 ? f128 : f512;
  const Data& d = data();
  float dist[kK];
  FaissId ids[kK];
  size_t qi = 0;
  for (auto _ : state) {
    f.index->search(1, &d.queries[(qi++ % kQueries) * kDim], kK, dist, ids);
    benchmark::DoNotOptimize(ids[0]);
  }
  report(state, f.b);
}
BENCHMARK(BM_LSH_Faiss)->Arg(128)->Arg(512)->ArgName("nbits")->Unit(benchmark::kMillisecond);

#endif  // QZ_HAVE_FAISS

// ------------------------------------------------------------------------------------ sparse

struct SparseSet {
  static constexpr size_t kDocs = 100000, kVocab = 30000, kTerms = 40, kQueryTerms = 6;
  QZ_SparseIndex* index = sparse_index_create(kVocab);
  std::vector<std::vector<uint32_t>> qidx;
  std::vector<std::vector<float>> qval;
  SparseSet() {
    std::mt19937 rng(7);
    // Term t drawn with weight about 1 / (t + 1): a few common terms, a long tail.
    std::vector<double> w(kVocab);
    // Term 0 weighs 1, term 1 weighs 0.5 and term 9 weighs 0.1; the distribution normalises them,
    // which gives term 0 about 9% of all draws. Draws are independent and unsorted, so a term can
    // recur within one document or query.
    for (size_t t = 0; t < kVocab; ++t) w[t] = 1.0 / static_cast<double>(t + 1);
    std::discrete_distribution<uint32_t> term(w.begin(), w.end());
    std::uniform_real_distribution<float> tf(1.0f, 5.0f);
    std::vector<uint32_t> idx(kTerms);
    std::vector<float> val(kTerms);
    for (size_t d = 0; d < kDocs; ++d) {
      for (size_t i = 0; i < kTerms; ++i) {
        idx[i] = term(rng);
        // Rounding down turns the range from 1 to 5 into whole counts of 1 to 4; 3.7 becomes 3.
        val[i] = std::floor(tf(rng));
      }
      sparse_index_add(index, sparse_vector_create(kVocab, idx.data(), val.data(), kTerms));
    }
    qidx.resize(256);
    qval.resize(256);
    for (size_t q = 0; q < 256; ++q)
      for (size_t i = 0; i < kQueryTerms; ++i) {
        qidx[q].push_back(term(rng));
        qval[q].push_back(1.0f);
      }
  }
  ~SparseSet() { sparse_index_destroy(index); }
};

void BM_Sparse_Ours(benchmark::State& state) {
  static SparseSet s;
  QZ_SearchResult hits[kK];
  size_t qi = 0;
  for (auto _ : state) {
    size_t q = qi++ % s.qidx.size();
    QZ_SparseVector qv{SparseSet::kVocab, s.qidx[q].size(), nullptr, nullptr};
    // The entries are assembled inside the timed loop, so this small allocation is part of the
    // query rate. The query only points at them, so they must outlive the search call.
    std::vector<QZ_SparseEntry> e(s.qidx[q].size());
    for (size_t i = 0; i < e.size(); ++i) e[i] = {s.qidx[q][i], s.qval[q][i]};
    qv.entries = e.data();
    int n = sparse_index_search(s.index, &qv, kK, hits, QZ_DISTANCE_DOT_PRODUCT);
    benchmark::DoNotOptimize(n);
  }
  state.counters["qps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sparse_Ours)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
