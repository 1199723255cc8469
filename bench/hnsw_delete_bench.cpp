// HNSW deletes, updates and churn of the database beside hnswlib (when its header is installed),
// both built in this process with M 16 and efConstruction 200 over the same rows and searched
// with the same efSearch:
//
//   1. n rows of the shared seeded mixture (bench_data.hpp: 100 clusters, spread 0.35) go into
//      both indexes (timed);
//   2. `updates` pairs of one update (a random live row moved to a fresh row of the mixture:
//      db_update_vector; hnswlib's addPoint on the existing label) and one insert, each timed
//      on its own; then recall@10 (round 0);
//   3. five rounds: 10% of the live rows, picked at random, are deleted (db_delete_vector_by_index;
//      hnswlib's markDelete), then as many fresh rows are inserted; recall@10 at efSearch `ef`
//      against the exact top 10 over the live rows after each round;
//   4. db_compact, and recall@10 again over the renumbered rows.
//
// This library is driven as a host drives it, through the public C calls. The two libraries take
// turns by whole passes (the first alternating from round to round), so both meet the same load
// of a shared machine; ratios are this library's rate over hnswlib's. The unrepaired deletes are
// the ones the index still has to repair the lists around (read from the index).
//
//   hnsw_delete_bench [n=100000] [queries=1000] [ef=40] [updates=2000]
//   QZ_BENCH_ROUNDS=5        churn rounds
//   QZ_BENCH_CLOCK=cpu       times by the thread's processor time (a busy machine's preemptions
//                            are not counted; a delete pass lasts only milliseconds)
//   QZ_BENCH_SHAPE=clustered the mixture in 128 floats (the default); low-dim: 16 floats, spread
//                            1, where the clusters overlap into one continuum (in 16 floats at
//                            spread 0.35 every recall is 0.998 or more and shows nothing);
//                            projected: that 16-float mixture mapped into 128 floats, plus a
//                            little noise (neighbours of a low-dimensional space, as embeddings)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "bench_data.hpp"
#include "index/hnsw.h"
#include "index/hnsw_index.hpp"
#include "math/kernels.hpp"
#include "side_by_side.hpp"
#include "storage/database.h"
#include "storage/database.hpp"

#ifdef QZ_HAVE_HNSWLIB
#include <hnswlib/hnswlib.h>
#endif

namespace {

constexpr size_t kM = 16;
constexpr size_t kEfConstruction = 200;
constexpr size_t kK = 10;
// The shape of the rows (QZ_BENCH_SHAPE), set once in main before anything reads them.
size_t g_dim = 128;
constexpr size_t kClusters = 100;
constexpr float kSpread = 0.35f;
constexpr float kLowDimSpread = 1.0f;

struct Rows {
  std::vector<float> data;  // every row either library holds or will hold, by row id
  const float* row(size_t i) const { return &data[i * g_dim]; }
};

// The exact k nearest live rows of every query: ids into `rows`.
std::vector<size_t> exact_top(const Rows& rows, const std::vector<char>& live,
                              const std::vector<float>& queries, size_t nq) {
  std::vector<size_t> truth(nq * kK);
  std::vector<size_t> ids;
  for (size_t i = 0; i < live.size(); ++i)
    if (live[i]) ids.push_back(i);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency() / 2);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::vector<std::pair<float, size_t>> all(ids.size());
      for (size_t q = t; q < nq; q += threads) {
        for (size_t i = 0; i < ids.size(); ++i)
          all[i] = {qz::kernels::l2_squared(&queries[q * g_dim], rows.row(ids[i]), g_dim), ids[i]};
        std::partial_sort(all.begin(), all.begin() + kK, all.end());
        for (size_t i = 0; i < kK; ++i) truth[q * kK + i] = all[i].second;
      }
    });
  }
  for (auto& th : pool) th.join();
  return truth;
}

// recall@10 of `search` (ids into `rows` through `to_row`) against the truth.
template <class Search>
double recall(const std::vector<size_t>& truth, const std::vector<float>& queries, size_t nq,
              Search&& search) {
  size_t found = 0;
  size_t ids[kK];
  for (size_t q = 0; q < nq; ++q) {
    const size_t got = search(&queries[q * g_dim], ids);
    const size_t* t = &truth[q * kK];
    for (size_t i = 0; i < got; ++i) found += std::count(t, t + kK, ids[i]) > 0 ? 1 : 0;
  }
  return double(found) / double(nq * kK);
}

struct Ours {
  QZ_Database* db = nullptr;
  std::vector<size_t> row_id;  // after a compaction: the row id of each database row
  Ours(const Rows& rows, size_t n) {
    QZ_HNSWConfig cfg{};
    cfg.M = kM;
    cfg.efConstruction = kEfConstruction;
    db = db_open_with_hnsw_config(nullptr, g_dim, QZ_INDEX_TYPE_HNSW, &cfg);
    if (!db) std::abort();
    static_cast<qz::hnsw::Index*>(db->index)->set_level_seed(100);
    for (size_t i = 0; i < n; ++i) insert(rows.row(i));
  }
  ~Ours() { db_close(db); }
  void insert(const float* x) {
    if (db_add_vector(db, x, g_dim) != 0) std::abort();
  }
  void remove(size_t id) {
    if (db_delete_vector_by_index(db, id) != 0) std::abort();
  }
  void update(size_t id, const float* x) {
    if (db_update_vector(db, id, x, g_dim) != 0) std::abort();
  }
  size_t unrepaired() const { return static_cast<qz::hnsw::Index*>(db->index)->unrepaired(); }
  size_t search(const float* q, size_t ef, size_t* ids) const {
    QZ_SearchResult res[kK];
    QZ_SearchParams p{ef, 0, 0};
    const int got = db_search_with_params(db, q, kK, res, QZ_DISTANCE_EUCLIDEAN, &p);
    if (got <= 0) return 0;
    for (int i = 0; i < got; ++i) ids[i] = row_id.empty() ? res[i].id : row_id[res[i].id];
    qz_search_results_free(res, size_t(got));
    return size_t(got);
  }
};

#ifdef QZ_HAVE_HNSWLIB
struct Peer {
  hnswlib::L2Space space{g_dim};
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> alg;
  Peer(const Rows& rows, size_t n, size_t capacity) {
    alg = std::make_unique<hnswlib::HierarchicalNSW<float>>(&space, capacity, kM, kEfConstruction,
                                                            100);
    for (size_t i = 0; i < n; ++i) alg->addPoint(rows.row(i), i);
  }
  void insert(const float* x, size_t id) { alg->addPoint(x, id); }
  void remove(size_t id) { alg->markDelete(id); }
  void update(size_t id, const float* x) { alg->addPoint(x, id); }
  size_t search(const float* q, size_t ef, size_t* ids) const {
    alg->setEf(ef);
    auto top = alg->searchKnn(q, kK);
    size_t n = top.size();
    for (size_t i = n; i-- > 0;) {
      ids[i] = top.top().second;
      top.pop();
    }
    return n;
  }
};
#endif

// Runs a and b in turn, `first_a` deciding the order; returns their times.
template <class A, class B>
std::pair<double, double> turns(bool first_a, A&& a, B&& b) {
  double ta = 0, tb = 0;
  if (first_a) {
    ta = qz_bench::timed(a);
    tb = qz_bench::timed(b);
  } else {
    tb = qz_bench::timed(b);
    ta = qz_bench::timed(a);
  }
  return {ta, tb};
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes (a run takes minutes)
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const size_t nq = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;
  const size_t ef = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 40;
  const size_t n_updates = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 2000;
  const int rounds = qz_bench::rounds(5);
  if (n < 100 || nq == 0 || ef == 0) {
    std::fprintf(stderr, "usage: %s [n >= 100] [queries >= 1] [ef >= 1] [updates]\n", argv[0]);
    return 2;
  }
  const char* shape = std::getenv("QZ_BENCH_SHAPE");
  if (!shape || !*shape) shape = "clustered";
  float spread = kSpread;
  const bool projected = std::strcmp(shape, "projected") == 0;
  if (std::strcmp(shape, "low-dim") == 0 || projected) {
    g_dim = 16;
    spread = kLowDimSpread;
  } else if (std::strcmp(shape, "clustered") != 0) {
    std::fprintf(stderr, "%s: QZ_BENCH_SHAPE is clustered, low-dim or projected\n", argv[0]);
    return 2;
  }
  const size_t per_round = n / 10;
  const size_t total = n + 2 * n_updates + size_t(rounds) * per_round;

  // The mixture of bench_data.hpp: the same centres, rows and queries.
  std::mt19937 crng(2024);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> centres(kClusters * g_dim);
  for (float& x : centres) x = nd(crng);
  Rows rows{qzbench::detail::mixture(total, g_dim, kClusters, spread, 1, centres)};
  std::vector<float> queries = qzbench::detail::mixture(nq, g_dim, kClusters, spread, 2, centres);
  if (projected) {
    // The low-dimensional mixture carried into 128 floats by a fixed random map, with a little
    // noise in every float: 128 floats whose neighbours are those of a 16-float space, as the
    // rows of an embedding model mostly are.
    constexpr size_t kWide = 128;
    std::mt19937 prng(7);
    std::vector<float> map(g_dim * kWide);
    for (float& x : map) x = nd(prng) / std::sqrt(float(g_dim));
    auto widen = [&](const std::vector<float>& narrow, size_t count, uint32_t seed) {
      std::mt19937 noise_rng(seed);
      std::vector<float> wide(count * kWide);
      for (size_t r = 0; r < count; ++r)
        for (size_t o = 0; o < kWide; ++o) {
          float v = 0.02f * nd(noise_rng);
          for (size_t i = 0; i < g_dim; ++i) v += narrow[r * g_dim + i] * map[i * kWide + o];
          wide[r * kWide + o] = v;
        }
      return wide;
    };
    rows.data = widen(rows.data, total, 3);
    queries = widen(queries, nq, 4);
    g_dim = kWide;
  }
  std::printf(
      "hnsw_delete_bench: shape %s, n %zu x %zu floats, spread %.2f, %zu queries, efSearch %zu, "
      "M %zu, efConstruction %zu, %d rounds of %zu deletes and inserts\n",
      shape, n, g_dim, double(spread), nq, ef, kM, kEfConstruction, rounds, per_round);

  double t_build_ours = 0, t_build_peer = 0;
  std::unique_ptr<Ours> ours;
  t_build_ours = qz_bench::timed([&] { ours = std::make_unique<Ours>(rows, n); });
#ifdef QZ_HAVE_HNSWLIB
  std::unique_ptr<Peer> peer;
  t_build_peer = qz_bench::timed([&] { peer = std::make_unique<Peer>(rows, n, total); });
  std::printf("build: quazimbrel %.2f s, hnswlib %.2f s\n", t_build_ours, t_build_peer);
#else
  std::printf("build: quazimbrel %.2f s (hnswlib not found: this library only)\n", t_build_ours);
#endif

  std::vector<char> live(n, 1);
  live.resize(total, 0);
  size_t next = n;  // the next fresh row of the mixture
  std::mt19937 rng(7);
  Rows view;  // rows by id, as both libraries hold them now
  view.data.assign(rows.data.begin(), rows.data.begin() + ptrdiff_t(n * g_dim));
  view.data.resize(total * g_dim);

  // Updates beside inserts: pairs of one update (a random live row gets fresh floats) and one
  // insert, each timed on its own, the libraries taking turns by blocks of 100 pairs.
  if (n_updates > 0) {
    std::vector<size_t> which(n_updates);
    for (size_t& w : which) w = rng() % n;
    const size_t moved = n + n_updates + size_t(rounds) * per_round;  // rows the updates take
    const size_t first = next;
    double tu[2] = {0, 0}, ti[2] = {0, 0};
    for (size_t b = 0; b < n_updates; b += 100) {
      const size_t e = std::min(n_updates, b + 100);
      for (int turn = 0; turn < 2; ++turn) {
        const bool ours_now = (turn == 0) == ((b / 100) % 2 == 0);
        for (size_t i = b; i < e; ++i) {
          const double t0 = qz_bench::pass_clock();
          if (ours_now) {
            ours->update(which[i], rows.row(moved + i));
          } else {
#ifdef QZ_HAVE_HNSWLIB
            peer->update(which[i], rows.row(moved + i));
#endif
          }
          const double t1 = qz_bench::pass_clock();
          if (ours_now) {
            ours->insert(rows.row(first + i));
          } else {
#ifdef QZ_HAVE_HNSWLIB
            peer->insert(rows.row(first + i), first + i);
#endif
          }
          const double t2 = qz_bench::pass_clock();
          tu[ours_now ? 0 : 1] += t1 - t0;
          ti[ours_now ? 0 : 1] += t2 - t1;
        }
      }
    }
    for (size_t i = 0; i < n_updates; ++i) {
      std::copy(rows.row(moved + i), rows.row(moved + i) + g_dim, &view.data[which[i] * g_dim]);
      std::copy(rows.row(first + i), rows.row(first + i) + g_dim, &view.data[(first + i) * g_dim]);
      live[first + i] = 1;
    }
    next += n_updates;
    const double un = double(n_updates);
    std::printf(
        "updates beside inserts: %zu each; quazimbrel update %.1f us, insert %.1f us "
        "(update / insert %.3f)",
        n_updates, tu[0] / un * 1e6, ti[0] / un * 1e6, tu[0] / ti[0]);
#ifdef QZ_HAVE_HNSWLIB
    std::printf("; hnswlib update %.1f us, insert %.1f us; update rate ratio %.3f",
                tu[1] / un * 1e6, ti[1] / un * 1e6, tu[1] / tu[0]);
#endif
    std::printf("\n");
  }

  std::printf("%5s %12s %12s %8s %12s %12s %8s %10s %10s %10s\n", "round", "del_ours_us",
              "del_peer_us", "del_x", "ins_ours_us", "ins_peer_us", "ins_x", "recall", "peer_rec",
              "unrepaired");
  {
    const auto truth = exact_top(view, live, queries, nq);
    const double ro = recall(truth, queries, nq,
                             [&](const float* q, size_t* ids) { return ours->search(q, ef, ids); });
    double rp = 0;
#ifdef QZ_HAVE_HNSWLIB
    rp = recall(truth, queries, nq,
                [&](const float* q, size_t* ids) { return peer->search(q, ef, ids); });
#endif
    std::printf("%5d %12s %12s %8s %12s %12s %8s %10.4f %10.4f %5zu/%zu\n", 0, "-", "-", "-", "-",
                "-", "-", ro, rp, size_t{0}, ours->unrepaired());
  }
  for (int r = 0; r < rounds; ++r) {
    std::vector<size_t> alive;
    for (size_t i = 0; i < next; ++i)
      if (live[i]) alive.push_back(i);
    std::shuffle(alive.begin(), alive.end(), rng);
    alive.resize(per_round);
    const bool ours_first = r % 2 == 0;
    auto [tdo, tdp] = turns(
        ours_first,
        [&] {
          for (size_t id : alive) ours->remove(id);
        },
        [&] {
#ifdef QZ_HAVE_HNSWLIB
          for (size_t id : alive) peer->remove(id);
#endif
        });
    const size_t after_deletes = ours->unrepaired();
    for (size_t id : alive) live[id] = 0;
    const size_t first = next;
    auto [tio, tip] = turns(
        ours_first,
        [&] {
          for (size_t i = 0; i < per_round; ++i) ours->insert(rows.row(first + i));
        },
        [&] {
#ifdef QZ_HAVE_HNSWLIB
          for (size_t i = 0; i < per_round; ++i) peer->insert(rows.row(first + i), first + i);
#endif
        });
    for (size_t i = 0; i < per_round; ++i) {
      std::copy(rows.row(first + i), rows.row(first + i) + g_dim, &view.data[(first + i) * g_dim]);
      live[first + i] = 1;
    }
    next += per_round;
    const auto truth = exact_top(view, live, queries, nq);
    const double ro = recall(truth, queries, nq,
                             [&](const float* q, size_t* ids) { return ours->search(q, ef, ids); });
    double rp = 0;
#ifdef QZ_HAVE_HNSWLIB
    rp = recall(truth, queries, nq,
                [&](const float* q, size_t* ids) { return peer->search(q, ef, ids); });
#endif
    const double dn = double(per_round);
    std::printf("%5d %12.2f %12.2f %8.3f %12.2f %12.2f %8.3f %10.4f %10.4f %5zu/%zu\n", r + 1,
                tdo / dn * 1e6, tdp / dn * 1e6, tdo > 0 ? tdp / tdo : 0.0, tio / dn * 1e6,
                tip / dn * 1e6, tio > 0 ? tip / tio : 0.0, ro, rp, after_deletes,
                ours->unrepaired());
  }

  const double tc = qz_bench::timed([&] {
    if (db_compact(ours->db) != 0) std::abort();
  });
  for (size_t i = 0; i < next; ++i)
    if (live[i]) ours->row_id.push_back(i);
  const auto truth = exact_top(view, live, queries, nq);
  const double rc = recall(truth, queries, nq,
                           [&](const float* q, size_t* ids) { return ours->search(q, ef, ids); });
  std::printf("after db_compact (%.2f s): recall %.4f, unrepaired %zu\n", tc, rc,
              ours->unrepaired());
  return 0;
}
