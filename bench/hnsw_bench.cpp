// The HNSW database beside hnswlib (when its header is installed), both built in this process
// with M 16 and efConstruction 200 and searched with the same efSearch, on three shapes:
//
//   clustered  the shared seeded set of bench_data.hpp (100 clusters, spread 0.35), 100000 x 128
//   overlap    100 overlapping Gaussian clusters: centres N(0, 0.5^2) per coordinate, per-cluster
//              spread uniform in [0.5, 1], weights uniform in [0.5, 1.5]; 100000 x 128
//   mnist      real 28 x 28 digits (784 floats in [0, 1]) from QZ_BENCH_MNIST (default
//              /work/data/mnist10k_784.f32; skipped when absent): all but the last 1000 images
//              are the rows, the last 1000 the queries
//
// This library is driven as a host drives it: db_open_with_hnsw_config, db_add_vector,
// db_search_with_params (efSearch per query) with every hit released by qz_search_results_free.
// Per efSearch and thread count the libraries take turns by whole passes over all queries (the
// first library alternating from round to round), so each pass runs on the caches its own
// previous pass left, as a host running one library would; each round gives the ratio of the two
// pass times, and the median over the rounds is reported. Recall@10 and the walk counters come
// from one untimed pass per library: hops (lists expanded), listed (neighbours read from them)
// and measured (distances computed) per query; this library counts every layer, hnswlib's own
// hops and listed cover only the bottom layer, its measured every layer.
//
//   hnsw_bench [sets=clustered,overlap,mnist] [n=100000] [queries=1000]
//   QZ_BENCH_ONLY=ours|hnswlib     one library (rates only, no ratio)
//   QZ_BENCH_THREADS=1,8           thread counts of the timed passes
//   QZ_BENCH_EFS=10,20,40,80,160   efSearch values
//   QZ_BENCH_ROUNDS=7              rounds per efSearch and thread count
//   QZ_BENCH_PASS_MS=300           about how long a pass lasts (queries are repeated)
//   QZ_BENCH_NO_TIMING=1           builds, recall and counters only
//   QZ_BENCH_BULK=1                ours built by one db_add_vectors (over QZ_THREADS threads)
//   QZ_BENCH_CACHE=<prefix>        graphs loaded from <prefix>.<set>.qz / .hnswlib when present
//                                  (no build figures then), else built and saved there
//   QZ_BENCH_SEEDS=1,2,3,4,5       instead: one build per seed (the level draws of both) and
//                                  recall@10 per efSearch, mean and spread over the builds, and
//                                  for the true neighbours missed at the largest efSearch their
//                                  layer-0 in-links and whether the bottom layer reaches them
#include <malloc.h>

#include <algorithm>
#include <barrier>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_data.hpp"
#include "index/hnsw.h"
#include "index/hnsw_index.hpp"
#include "index/hnsw_walk.hpp"
#include "schema/vector.h"
#include "side_by_side.hpp"
#include "storage/database.h"
#include "storage/database.hpp"

#ifdef QZ_HAVE_HNSWLIB
#include <hnswlib/hnswlib.h>
#endif

namespace {

using qzbench::list_env;

using qzbench::DataSet;

constexpr size_t kM = 16;
constexpr size_t kEfConstruction = 200;
constexpr size_t kK = 10;

double now_s() {
  return std::chrono::duration<double>(qzbench::Clock::now().time_since_epoch()).count();
}

// ---- data shapes ----

DataSet overlap_set(size_t n, size_t nq) {
  constexpr size_t kClusters = 100, kDim = 128;
  std::mt19937 rng(77);
  std::normal_distribution<float> centre(0.0f, 0.5f);
  std::uniform_real_distribution<float> spread(0.5f, 1.0f), weight(0.5f, 1.5f);
  std::vector<float> centres(kClusters * kDim), spreads(kClusters), weights(kClusters);
  for (float& x : centres) x = centre(rng);
  for (float& x : spreads) x = spread(rng);
  for (float& x : weights) x = weight(rng);
  auto draw = [&](size_t count, uint32_t seed) {
    std::mt19937 r(seed);
    std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> v(count * kDim);
    for (size_t i = 0; i < count; ++i) {
      const size_t c = pick(r);
      for (size_t j = 0; j < kDim; ++j) v[i * kDim + j] = centres[c * kDim + j] + spreads[c] * g(r);
    }
    return v;
  };
  DataSet d;
  d.n = n;
  d.dim = kDim;
  d.nq = nq;
  d.k = kK;
  d.clusters = kClusters;
  d.rows = draw(n, 78);
  d.queries = draw(nq, 79);
  qzbench::fill_truth(d);
  return d;
}

bool mnist_set(size_t nq, DataSet* out) {
  const char* env = std::getenv("QZ_BENCH_MNIST");
  const std::string path = env && *env ? env : "/work/data/mnist10k_784.f32";
  constexpr size_t kDim = 784;
  const std::vector<float> all = qzbench::read_float_rows(path.c_str(), kDim);
  const size_t total = all.size() / kDim;
  if (total <= nq + kK) return false;
  DataSet& d = *out;
  d.n = total - nq;
  d.dim = kDim;
  d.nq = nq;
  d.k = kK;
  d.rows.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(d.n * kDim));
  d.queries.assign(all.begin() + static_cast<std::ptrdiff_t>(d.n * kDim), all.end());
  qzbench::fill_truth(d);
  return true;
}

// ---- the two libraries behind one interface ----

struct Counts {
  double hops = 0, listed = 0, measured = 0;  // per query
};

class Library {
 public:
  virtual ~Library() = default;
  virtual const char* name() const = 0;
  // Writes up to k row numbers; returns how many.
  virtual size_t search(const float* q, size_t ef, size_t* ids) const = 0;
  // Called before a pass at `ef` (hnswlib keeps efSearch on the index).
  virtual void prepare(size_t ef) { (void)ef; }
  // The walk counters of a single-thread pass over all queries.
  virtual Counts counts(const DataSet& d, size_t ef) = 0;
  double build_s = 0;
  double rss_per_vector = 0;
};

class Ours final : public Library {
 public:
  Ours(const DataSet& d, const std::string& cache, uint32_t seed = 0) {
    QZ_HNSWConfig cfg{};
    cfg.M = kM;
    cfg.efConstruction = kEfConstruction;
    cfg.distance_type = QZ_DISTANCE_EUCLIDEAN;
    if (!cache.empty()) {
      if (FILE* f = std::fopen(cache.c_str(), "rb")) {
        std::vector<char> img;
        char buf[1 << 16];
        size_t got;
        while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) img.insert(img.end(), buf, buf + got);
        std::fclose(f);
        db_ = db_open_from_memory(img.data(), img.size(), d.dim, QZ_INDEX_TYPE_HNSW);
        if (!db_) std::abort();
        return;
      }
    }
    malloc_trim(0);
    const size_t rss0 = qzbench::rss_bytes();
    const double t0 = qzbench::bench_clock();
    db_ = db_open_with_hnsw_config(nullptr, d.dim, QZ_INDEX_TYPE_HNSW, &cfg);
    if (!db_) std::abort();
    if (seed) index()->set_level_seed(seed);
    if (std::getenv("QZ_BENCH_BULK")) {
      if (db_add_vectors(db_, d.rows.data(), d.n, d.dim) != 0) std::abort();
    } else {
      for (size_t i = 0; i < d.n; ++i)
        if (db_add_vector(db_, d.row(i), d.dim) != 0) std::abort();
    }
    build_s = qzbench::bench_clock() - t0;
    rss_per_vector = double(qzbench::rss_bytes() - rss0) / double(d.n);
    if (!cache.empty() && db_save(db_, cache.c_str()) != 0) std::abort();
  }
  ~Ours() override { db_close(db_); }
  const char* name() const override { return "quazimbrel"; }
  qz::hnsw::Index* index() const { return static_cast<qz::hnsw::Index*>(db_->index); }

  size_t search(const float* q, size_t ef, size_t* ids) const override {
    QZ_SearchResult res[kK];
    QZ_SearchParams p{ef, 0, 0};
    const int got = db_search_with_params(db_, q, kK, res, QZ_DISTANCE_EUCLIDEAN, &p);
    if (got <= 0) return 0;
    for (int i = 0; i < got; ++i) ids[i] = res[i].id;
    qz_search_results_free(res, size_t(got));
    return size_t(got);
  }

  Counts counts(const DataSet& d, size_t ef) override {
    qz::hnsw::WalkCounts& c = qz::hnsw::thread_scratch().counts;
    c = {};
    size_t ids[kK];
    for (size_t q = 0; q < d.nq; ++q) search(d.query(q), ef, ids);
    return {double(c.hops) / double(d.nq), double(c.listed) / double(d.nq),
            double(c.measured) / double(d.nq)};
  }

 private:
  QZ_Database* db_ = nullptr;
};

#ifdef QZ_HAVE_HNSWLIB
// hnswlib counts listed neighbours, not distances; during the counting pass its distance
// function is swapped for one that counts its calls (every layer, entry point included).
hnswlib::DISTFUNC<float> g_peer_dist = nullptr;
uint64_t g_peer_dists = 0;
float counting_dist(const void* a, const void* b, const void* param) {
  ++g_peer_dists;
  return g_peer_dist(a, b, param);
}

class Peer final : public Library {
 public:
  Peer(const DataSet& d, const std::string& cache, size_t seed = 100) : space_(d.dim) {
    if (!cache.empty()) {
      if (FILE* f = std::fopen(cache.c_str(), "rb")) {
        std::fclose(f);
        alg_ = std::make_unique<hnswlib::HierarchicalNSW<float>>(&space_, cache, false, d.n);
        return;
      }
    }
    malloc_trim(0);
    const size_t rss0 = qzbench::rss_bytes();
    const double t0 = qzbench::bench_clock();
    alg_ =
        std::make_unique<hnswlib::HierarchicalNSW<float>>(&space_, d.n, kM, kEfConstruction, seed);
    for (size_t i = 0; i < d.n; ++i) alg_->addPoint(d.row(i), i);
    build_s = qzbench::bench_clock() - t0;
    rss_per_vector = double(qzbench::rss_bytes() - rss0) / double(d.n);
    if (!cache.empty()) alg_->saveIndex(cache);
  }
  const char* name() const override { return "hnswlib"; }
  // Layer-0 neighbours of row i (rows were added in order, so internal numbers are rows).
  std::vector<uint32_t> links0(size_t i) const {
    const auto* l = alg_->get_linklist0(static_cast<hnswlib::tableint>(i));
    const size_t n = alg_->getListCount(const_cast<hnswlib::linklistsizeint*>(l));
    const auto* a = reinterpret_cast<const hnswlib::tableint*>(l + 1);
    return std::vector<uint32_t>(a, a + n);
  }
  size_t entry() const { return alg_->enterpoint_node_; }
  void prepare(size_t ef) override { alg_->setEf(ef); }

  size_t search(const float* q, size_t ef, size_t* ids) const override {
    (void)ef;
    auto pq = alg_->searchKnn(q, kK);
    const size_t got = pq.size();
    for (size_t i = got; i-- > 0;) {
      ids[i] = pq.top().second;
      pq.pop();
    }
    return got;
  }

  Counts counts(const DataSet& d, size_t ef) override {
    prepare(ef);
    const long h0 = alg_->metric_hops, c0 = alg_->metric_distance_computations;
    g_peer_dist = alg_->fstdistfunc_;
    g_peer_dists = 0;
    alg_->fstdistfunc_ = counting_dist;
    size_t ids[kK];
    for (size_t q = 0; q < d.nq; ++q) search(d.query(q), ef, ids);
    alg_->fstdistfunc_ = g_peer_dist;
    // hops and listed are hnswlib's own counters, of the bottom layer only.
    const double hops = double(alg_->metric_hops - h0) / double(d.nq);
    const double listed = double(alg_->metric_distance_computations - c0) / double(d.nq);
    return {hops, listed, double(g_peer_dists) / double(d.nq)};
  }

 private:
  hnswlib::L2Space space_;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> alg_;
};
#endif

// ---- timing ----

// Runs job(t) on `threads` threads that live for the whole benchmark (their thread-local search
// state stays warm between passes, as in a host's worker pool).
class Pool {
 public:
  explicit Pool(size_t threads)
      : n_(threads), start_(std::ptrdiff_t(threads + 1)), done_(std::ptrdiff_t(threads + 1)) {
    for (size_t t = 0; t < n_; ++t)
      workers_.emplace_back([this, t] {
        for (;;) {
          start_.arrive_and_wait();
          if (stop_) return;
          job_(t);
          done_.arrive_and_wait();
        }
      });
  }
  ~Pool() {
    stop_ = true;
    start_.arrive_and_wait();
    for (auto& w : workers_) w.join();
  }
  // Wall seconds of one run of job on every thread.
  double run(const std::function<void(size_t)>& job) {
    job_ = job;
    const double t0 = now_s();
    start_.arrive_and_wait();
    done_.arrive_and_wait();
    return now_s() - t0;
  }
  size_t size() const { return n_; }

 private:
  size_t n_;
  std::barrier<> start_, done_;
  std::function<void(size_t)> job_;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

// Queries per second of one pass: every thread runs every query `reps` times, each thread from
// its own starting point (so that a pass outlasts the noise of a shared machine and of waking
// the threads).
double pass(Pool* pool, const DataSet& d, const Library& lib, size_t ef, size_t reps) {
  auto all_from = [&](size_t t, size_t parts) {
    size_t ids[kK];
    const size_t first = d.nq * t / parts;
    for (size_t r = 0; r < reps; ++r)
      for (size_t i = 0; i < d.nq; ++i) lib.search(d.query((first + i) % d.nq), ef, ids);
  };
  if (!pool) {
    const double t0 = qzbench::bench_clock();
    all_from(0, 1);
    return double(d.nq * reps) / (qzbench::bench_clock() - t0);
  }
  const double s = pool->run([&](size_t t) { all_from(t, pool->size()); });
  return double(d.nq * reps * pool->size()) / s;
}

double recall(const DataSet& d, Library& lib, size_t ef) {
  lib.prepare(ef);
  size_t found = 0;
  size_t ids[kK];
  for (size_t q = 0; q < d.nq; ++q) found += d.hits(q, ids, lib.search(d.query(q), ef, ids));
  return double(found) / double(d.nq * d.k);
}

using qz_bench::median;

// ---- several builds ----

struct MissStats {
  size_t missed = 0, unreachable = 0, weak = 0;  // weak: at most 2 layer-0 in-links
  double indeg_missed = 0, indeg_all = 0;
  size_t none_all = 0, unreachable_all = 0;  // rows without in-links, rows layer 0 does not reach
};

// Layer-0 in-links and reachability from the entry point, then the true neighbours a pass at
// `ef` misses.
MissStats miss_stats(const DataSet& d, Library& lib, size_t ef, size_t entry,
                     const std::function<std::vector<uint32_t>(size_t)>& links0) {
  MissStats m;
  std::vector<uint32_t> indeg(d.n, 0);
  std::vector<std::vector<uint32_t>> adj(d.n);
  for (size_t i = 0; i < d.n; ++i) {
    adj[i] = links0(i);
    for (uint32_t v : adj[i]) ++indeg[v];
  }
  std::vector<uint8_t> seen(d.n, 0);
  std::vector<size_t> stack{entry};
  seen[entry] = 1;
  while (!stack.empty()) {
    const size_t u = stack.back();
    stack.pop_back();
    for (uint32_t v : adj[u])
      if (!seen[v]) seen[v] = 1, stack.push_back(v);
  }
  for (size_t i = 0; i < d.n; ++i) {
    m.indeg_all += indeg[i];
    m.none_all += indeg[i] == 0;
    m.unreachable_all += !seen[i];
  }
  m.indeg_all /= double(d.n);
  lib.prepare(ef);
  size_t ids[kK];
  for (size_t q = 0; q < d.nq; ++q) {
    const size_t got = lib.search(d.query(q), ef, ids);
    for (size_t j = 0; j < d.k; ++j) {
      const size_t t = d.truth[q * d.k + j];
      if (std::find(ids, ids + got, t) != ids + got) continue;
      ++m.missed;
      m.unreachable += !seen[t];
      m.weak += indeg[t] <= 2;
      m.indeg_missed += indeg[t];
    }
  }
  if (m.missed) m.indeg_missed /= double(m.missed);
  return m;
}

void run_seeds(const char* set, const DataSet& d, const std::vector<size_t>& efs,
               const std::vector<size_t>& seeds) {
  std::printf(
      "\n== %s: %zu rows x %zu floats, %zu queries, k %zu, M %zu, efConstruction %zu, "
      "%zu builds\n",
      set, d.n, d.dim, d.nq, d.k, kM, kEfConstruction, seeds.size());
  const size_t top_ef = efs.back();
  // recall[lib][ef][build]
  std::vector<std::vector<std::vector<double>>> rec(2,
                                                    std::vector<std::vector<double>>(efs.size()));
  std::vector<double> build(2, 0.0);
  auto report = [&](size_t li, const char* name, size_t seed, Library& lib, size_t entry,
                    const std::function<std::vector<uint32_t>(size_t)>& links0) {
    std::printf("seed %3zu %-10s build %6.2f s  recall", seed, name, lib.build_s);
    build[li] += lib.build_s;
    for (size_t e = 0; e < efs.size(); ++e) {
      const double r = recall(d, lib, efs[e]);
      rec[li][e].push_back(r);
      std::printf(" %.4f", r);
    }
    const MissStats m = miss_stats(d, lib, top_ef, entry, links0);
    std::printf(
        "  | ef %zu missed %zu unreachable %zu weak %zu indeg %.1f (all %.1f, "
        "none %zu, unreachable %zu)\n",
        top_ef, m.missed, m.unreachable, m.weak, m.indeg_missed, m.indeg_all, m.none_all,
        m.unreachable_all);
    std::fflush(stdout);
  };
  const char* only_env = std::getenv("QZ_BENCH_ONLY");
  const std::string only = only_env ? only_env : "";
  for (size_t seed : seeds) {
    if (only != "hnswlib") {
      Ours o(d, std::string(), static_cast<uint32_t>(seed));
      qz::hnsw::Index* ix = o.index();
      report(0, o.name(), seed, o, ix->entry_point(), [ix](size_t i) {
        size_t n = 0;
        const int32_t* l = ix->links(i, 0, &n);
        return std::vector<uint32_t>(l, l + n);
      });
    }
#ifdef QZ_HAVE_HNSWLIB
    if (only != "ours") {
      Peer p(d, std::string(), seed);
      report(1, p.name(), seed, p, p.entry(), [&p](size_t i) { return p.links0(i); });
    }
#endif
  }
  std::printf("\nrecall@10 over %zu builds: mean (sd) [min max]\n%5s %-34s %-34s %s\n",
              seeds.size(), "ef", "quazimbrel", "hnswlib", "ours - hnswlib (hits per 10000)");
  for (size_t e = 0; e < efs.size(); ++e) {
    double mean[2] = {0, 0};
    std::printf("%5zu", efs[e]);
    for (size_t li = 0; li < 2; ++li) {
      const auto& v = rec[li][e];
      if (v.empty()) {
        std::printf(" %-34s", "-");
        continue;
      }
      double sum = 0, sq = 0;
      for (double x : v) sum += x;
      mean[li] = sum / double(v.size());
      for (double x : v) sq += (x - mean[li]) * (x - mean[li]);
      const double sd = v.size() > 1 ? std::sqrt(sq / double(v.size() - 1)) : 0.0;
      std::printf(" %.4f (%.4f) [%.4f %.4f]     ", mean[li], sd,
                  *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
    }
    std::printf(" %+.1f\n", (mean[0] - mean[1]) * double(d.nq * d.k));
  }
  if (!rec[0][0].empty() && !rec[1][0].empty())
    std::printf("build time ratio hnswlib / ours (sum over builds): %.2f\n", build[1] / build[0]);
}

void run_set(const char* set, const DataSet& d, const std::vector<size_t>& threads,
             const std::vector<size_t>& efs, size_t rounds) {
  const std::vector<size_t> seeds = list_env("QZ_BENCH_SEEDS", {});
  if (!seeds.empty()) {
    run_seeds(set, d, efs, seeds);
    return;
  }
  std::printf("\n== %s: %zu rows x %zu floats, %zu queries, k %zu, M %zu, efConstruction %zu\n",
              set, d.n, d.dim, d.nq, d.k, kM, kEfConstruction);
  const char* only = std::getenv("QZ_BENCH_ONLY");
  const char* cache = std::getenv("QZ_BENCH_CACHE");
  auto cache_file = [&](const char* ext) {
    return cache && *cache ? std::string(cache) + "." + set + "." + ext : std::string();
  };
  std::vector<std::unique_ptr<Library>> libs;
  if (!only || std::string(only) == "ours")
    libs.push_back(std::make_unique<Ours>(d, cache_file("qz")));
#ifdef QZ_HAVE_HNSWLIB
  if (!only || std::string(only) == "hnswlib")
    libs.push_back(std::make_unique<Peer>(d, cache_file("hnswlib")));
#else
  std::printf("(hnswlib header not found: no comparison)\n");
#endif
  for (const auto& l : libs)
    std::printf("%-10s build %6.2f s (one thread), %5.0f bytes/vector (resident growth)\n",
                l->name(), l->build_s, l->rss_per_vector);
  if (libs.size() == 2 && libs[0]->build_s > 0)
    std::printf("build time ratio hnswlib / ours: %.2f; memory ratio ours / hnswlib: %.2f\n",
                libs[1]->build_s / libs[0]->build_s,
                libs[0]->rss_per_vector / libs[1]->rss_per_vector);

  std::printf("\n%5s", "ef");
  for (const auto& l : libs) std::printf(" | %-10s recall  hops  listed measured", l->name());
  std::printf("\n");
  for (size_t ef : efs) {
    std::printf("%5zu", ef);
    for (const auto& l : libs) {
      const double r = recall(d, *l, ef);
      const Counts c = l->counts(d, ef);
      std::printf(" | %-10s %6.4f %5.1f %7.1f %8.1f", "", r, c.hops, c.listed, c.measured);
    }
    std::printf("\n");
  }

  if (std::getenv("QZ_BENCH_NO_TIMING")) return;
  for (size_t t : threads) {
    std::unique_ptr<Pool> pool = t > 1 ? std::make_unique<Pool>(t) : nullptr;
    std::printf("\n%zu thread%s, %zu rounds, median queries/s", t, t > 1 ? "s" : "", rounds);
    const bool paired = libs.size() >= 2;
    std::printf(paired ? " and median per-round ratio to %s (min, max)\n" : "\n",
                libs.back()->name());
    std::printf("%5s", "ef");
    for (const auto& l : libs) std::printf(" %12s", l->name());
    if (paired)
      for (size_t i = 0; i + 1 < libs.size(); ++i)
        std::printf(" %20s", (std::string(libs[i]->name()) + " ratio").c_str());
    std::printf("\n");
    for (size_t ef : efs) {
      std::vector<std::vector<double>> rate(libs.size()), ratio(libs.size());
      // A warm-up pass each; the slower one sets the repetitions for passes of about
      // QZ_BENCH_PASS_MS (default 300) milliseconds.
      double slowest = 1e300;
      for (const auto& l : libs) {
        l->prepare(ef);
        slowest = std::min(slowest, pass(pool.get(), d, *l, ef, 1));
      }
      const double pass_s = double(list_env("QZ_BENCH_PASS_MS", {300})[0]) / 1000.0;
      const double one = double(d.nq * t) / slowest;
      const size_t reps = std::max<size_t>(1, size_t(pass_s / one + 0.5));
      for (size_t r = 0; r < rounds; ++r) {
        std::vector<double> qps(libs.size());
        for (size_t j = 0; j < libs.size(); ++j) {
          const size_t i = (r % 2) ? libs.size() - 1 - j : j;
          libs[i]->prepare(ef);
          qps[i] = pass(pool.get(), d, *libs[i], ef, reps);
          rate[i].push_back(qps[i]);
        }
        for (size_t i = 0; i + 1 < libs.size(); ++i) ratio[i].push_back(qps[i] / qps.back());
      }
      std::printf("%5zu", ef);
      for (size_t i = 0; i < libs.size(); ++i) std::printf(" %12.0f", median(rate[i]));
      if (paired)
        for (size_t i = 0; i + 1 < libs.size(); ++i)
          std::printf("   %6.3f (%.3f %.3f)", median(ratio[i]),
                      *std::min_element(ratio[i].begin(), ratio[i].end()),
                      *std::max_element(ratio[i].begin(), ratio[i].end()));
      std::printf("\n");
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string sets = argc > 1 ? argv[1] : "clustered,overlap,mnist";
  const size_t n = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100000;
  const size_t nq = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1000;
  if (n < kK || nq == 0) {
    std::fprintf(stderr, "usage: %s [clustered,overlap,mnist] [n >= 10] [queries >= 1]\n", argv[0]);
    return 2;
  }
  const std::vector<size_t> threads = list_env("QZ_BENCH_THREADS", {1, 8});
  const std::vector<size_t> efs = list_env("QZ_BENCH_EFS", {10, 20, 40, 80, 160});
  const size_t rounds = list_env("QZ_BENCH_ROUNDS", {7})[0];
  auto wanted = [&](const char* s) {
    return ("," + sets + ",").find(std::string(",") + s + ",") != std::string::npos;
  };
  if (wanted("clustered")) {
    qzbench::Sizes sz;
    sz.n = n;
    sz.queries = nq;
    run_set("clustered", qzbench::make_data(sz), threads, efs, rounds);
  }
  if (wanted("overlap")) run_set("overlap", overlap_set(n, nq), threads, efs, rounds);
  if (wanted("mnist")) {
    DataSet d;
    if (mnist_set(nq, &d))
      run_set("mnist", d, threads, efs, rounds);
    else
      std::printf("\n== mnist: no data file (QZ_BENCH_MNIST): skipped\n");
  }
  return 0;
}
