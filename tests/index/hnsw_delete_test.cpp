// HNSW deletes whose repair waits: a delete only flags and queues the node, walks pass through
// it without returning it, a save writes repaired lists, and later writes finish the repairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/random_rows.hpp"
#include "index/hnsw.h"
#include "index/hnsw_index.hpp"
#include "math/kernels.hpp"
#include "schema/vector.h"

namespace hnsw_delete_test {

namespace {

using qz::hnsw::Index;
using qz_test::gaussian_rows;

struct Handle {
  explicit Handle(void* p) : h(p) {}
  ~Handle() { qz_hnsw_destroy(h); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Index* ix() const { return static_cast<Index*>(h); }
  void* h;
};

struct Hits {
  explicit Hits(size_t n) : r(n) {}
  ~Hits() { clear(); }
  void clear() {
    qz_search_results_free(r.data(), r.size());
    for (auto& x : r) x = QZ_SearchResult{};
  }
  QZ_SearchResult* data() { return r.data(); }
  QZ_SearchResult& operator[](size_t i) { return r[i]; }
  std::vector<QZ_SearchResult> r;
};

// The k nearest rows among those `keep` holds, by squared L2.
std::vector<size_t> truth(const std::vector<float>& data, size_t dim, const float* q, size_t k,
                          const std::vector<bool>& keep) {
  std::vector<std::pair<float, size_t>> all;
  for (size_t i = 0; i < keep.size(); ++i)
    if (keep[i]) all.push_back({qz::kernels::l2_squared(q, &data[i * dim], dim), i});
  k = std::min(k, all.size());
  std::partial_sort(all.begin(), all.begin() + std::ptrdiff_t(k), all.end());
  std::vector<size_t> ids;
  for (size_t i = 0; i < k; ++i) ids.push_back(all[i].second);
  return ids;
}

void* save_and_load(const void* h, size_t dim) {
  FILE* f = std::tmpfile();
  EXPECT_EQ(qz_hnsw_save(h, f, 4), 0);
  std::rewind(f);
  void* out = nullptr;
  EXPECT_EQ(qz_hnsw_load(&out, f, dim, 4), 0);
  std::fclose(f);
  return out;
}

// Every list of every node, in order.
std::vector<std::vector<int32_t>> all_lists(const Index& ix) {
  std::vector<std::vector<int32_t>> out;
  for (size_t i = 0; i < ix.count(); ++i)
    for (size_t l = 0; l <= ix.level(i); ++l) {
      size_t n;
      const int32_t* p = ix.links(i, l, &n);
      out.emplace_back(p, p + n);
    }
  return out;
}

// Live lists (of `lists_of`) that name a node `deleted_in` holds deleted.
size_t live_lists_naming_deleted(const Index& lists_of, const Index& deleted_in) {
  size_t bad = 0;
  for (size_t i = 0; i < lists_of.count(); ++i) {
    if (lists_of.is_deleted(i)) continue;
    for (size_t l = 0; l <= lists_of.level(i); ++l) {
      size_t n;
      const int32_t* p = lists_of.links(i, l, &n);
      for (size_t j = 0; j < n; ++j) bad += deleted_in.is_deleted(size_t(p[j])) ? 1 : 0;
    }
  }
  return bad;
}

struct Fixture {
  size_t dim, n;
  std::vector<float> data;
  std::vector<bool> keep;
  Handle h;
  // n rows; row i carries ("half", i % 2 ? "odd" : "even") and rows 0..9 ("rare", "yes").
  Fixture(size_t dim_, size_t n_, const QZ_HNSWConfig* cfg, uint32_t seed)
      : dim(dim_),
        n(n_),
        data(gaussian_rows(n_, dim_, seed)),
        keep(n_, true),
        h(qz_hnsw_create(dim_, cfg, nullptr)) {
    for (size_t i = 0; i < n; ++i) {
      QZ_Vector* v = vector_create_from_data(dim, &data[i * dim]);
      vector_set_metadata(v, "half", i % 2 ? "odd" : "even");
      if (i < 10) vector_set_metadata(v, "rare", "yes");
      EXPECT_EQ(qz_hnsw_insert(h.h, v), 0);
    }
  }
  void remove(size_t i) {
    ASSERT_EQ(qz_hnsw_delete(h.h, i), 0);
    keep[i] = false;
  }
};

// Below the threshold a delete changes no list: it flags the node and queues it, the entry point
// handing over to a live node. Searches of every kind pass through the unrepaired nodes, return
// none of them, count none toward min(k, passing rows) and still find the live nearest rows.
TEST(HnswDelete, ADeleteOnlyFlagsAndSearchesPassThrough) {
  struct Case {
    const char* name;
    int binary, acorn;
    size_t rerank;
    double floor;  // recall the walk reaches at least (sign bits of 16 floats guide it poorly)
  };
  const Case cases[] = {
      {"plain", 0, 0, 0, 0.9}, {"acorn", 0, 1, 0, 0.9}, {"binary codes", 1, 0, 64, 0.4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QZ_HNSWConfig cfg{};
    cfg.M = 8;
    cfg.efConstruction = 80;
    cfg.efSearch = 60;
    cfg.use_binary_quant = c.binary;
    cfg.quant_rerank = c.rerank;
    cfg.use_acorn = c.acorn;
    const size_t dim = 16, n = 2000, k = 10;
    Fixture fx(dim, n, &cfg, 71);
    Index* ix = fx.h.ix();
    ix->set_repair_threshold(n);
    const auto before = all_lists(*ix);
    // The entry point, rows 0..6 of the rare ten, and every fourth row from 100 on.
    const size_t entry = ix->entry_point();
    fx.remove(entry);
    for (size_t i = 0; i < 7; ++i)
      if (fx.keep[i]) fx.remove(i);
    for (size_t i = 100; i < n; i += 4)
      if (fx.keep[i]) fx.remove(i);
    EXPECT_EQ(all_lists(*ix), before);
    const size_t gone = size_t(std::count(fx.keep.begin(), fx.keep.end(), false));
    EXPECT_EQ(ix->unrepaired(), gone);
    EXPECT_FALSE(ix->is_deleted(ix->entry_point()));

    auto queries = gaussian_rows(30, dim, 72);
    // The deleted rows' own floats too: their nearest live rows lie behind them.
    for (size_t i = 100; i < 400; i += 20)
      queries.insert(queries.end(), &fx.data[i * dim], &fx.data[(i + 1) * dim]);
    const size_t nq = queries.size() / dim;
    std::vector<bool> odd(n);
    for (size_t i = 0; i < n; ++i) odd[i] = fx.keep[i] && i % 2 == 1;
    size_t found = 0, found_odd = 0, found_range = 0, in_range = 0;
    Hits hits(k);
    for (size_t qi = 0; qi < nq; ++qi) {
      QZ_Vector q{dim, &queries[qi * dim], nullptr};
      const auto gt = truth(fx.data, dim, &queries[qi * dim], k, fx.keep);
      int got = qz_hnsw_search(fx.h.h, &q, k, hits.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr);
      ASSERT_EQ(got, int(k));
      for (int i = 0; i < got; ++i) {
        EXPECT_TRUE(fx.keep[hits[i].id]) << hits[i].id;
        found += size_t(std::count(gt.begin(), gt.end(), hits[i].id));
      }
      hits.clear();
      // A filter that half the rows pass.
      const auto gto = truth(fx.data, dim, &queries[qi * dim], k, odd);
      got = qz_hnsw_search(fx.h.h, &q, k, hits.data(), QZ_DISTANCE_EUCLIDEAN, "half", "odd");
      ASSERT_EQ(got, int(k));
      for (int i = 0; i < got; ++i) {
        EXPECT_TRUE(odd[hits[i].id]) << hits[i].id;
        found_odd += size_t(std::count(gto.begin(), gto.end(), hits[i].id));
      }
      hits.clear();
      // Few live rows of the rare ten pass (7, 8, 9, less the entry point if it was one): the
      // walk finds too few, the exact scan all of them.
      std::set<size_t> rare_live, rare;
      for (size_t i = 0; i < 10; ++i)
        if (fx.keep[i]) rare_live.insert(i);
      got = qz_hnsw_search(fx.h.h, &q, k, hits.data(), QZ_DISTANCE_EUCLIDEAN, "rare", "yes");
      ASSERT_EQ(got, int(rare_live.size()));
      for (int i = 0; i < got; ++i) rare.insert(hits[i].id);
      EXPECT_EQ(rare, rare_live);
      hits.clear();
      // Range: every hit within the radius and live; the radius holds the true 5th nearest.
      const float radius =
          qz::kernels::l2_squared(&queries[qi * dim], &fx.data[gt[4] * dim], dim) * 1.0001f;
      got = qz_hnsw_range_search(fx.h.h, &q, radius, hits.data(), k, QZ_DISTANCE_EUCLIDEAN, nullptr,
                                 nullptr);
      ASSERT_GE(got, 0);
      for (int i = 0; i < got; ++i) {
        EXPECT_TRUE(fx.keep[hits[i].id]) << hits[i].id;
        if (!c.binary || c.rerank) {
          EXPECT_LE(hits[i].distance, radius);
        }
      }
      found_range += size_t(got);
      in_range += 5;
      hits.clear();
    }
    EXPECT_GE(double(found) / double(nq * k), c.floor);
    EXPECT_GE(double(found_odd) / double(nq * k), c.floor - 0.05);
    EXPECT_GE(double(found_range) / double(in_range), c.floor - 0.05);
    EXPECT_EQ(all_lists(*ix), before);  // searches only read
  }
}

// A save with repairs still to come writes lists that name no deleted node and keep the rows
// reached through them: the loaded index (its deletes all repaired) finds the live nearest rows.
// The index saved is left as it was.
TEST(HnswDelete, ASaveWritesRepairedListsAndLeavesTheIndexAlone) {
  QZ_HNSWConfig cfg{};
  cfg.M = 6;
  cfg.efConstruction = 60;
  cfg.efSearch = 50;
  const size_t dim = 8, n = 1500, k = 10;
  Fixture fx(dim, n, &cfg, 81);
  Index* ix = fx.h.ix();
  ix->set_repair_threshold(n);
  for (size_t i = 0; i < n; i += 3) fx.remove(i);
  const auto before = all_lists(*ix);
  const size_t waiting = ix->unrepaired();
  ASSERT_GT(waiting, 400u);
  ASSERT_GT(live_lists_naming_deleted(*ix, *ix), 0u);
  Handle l(save_and_load(fx.h.h, dim));
  ASSERT_NE(l.h, nullptr);
  EXPECT_EQ(all_lists(*ix), before);
  EXPECT_EQ(ix->unrepaired(), waiting);
  EXPECT_EQ(l.ix()->unrepaired(), 0u);
  EXPECT_EQ(live_lists_naming_deleted(*l.ix(), *ix), 0u);
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(l.ix()->is_deleted(i), !fx.keep[i]);
  // Dropping the deleted nodes alone would leave the lists that named them short.
  size_t saved_slots = 0, live_slots = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!fx.keep[i]) continue;
    size_t a, b;
    const int32_t* p = ix->links(i, 0, &a);
    l.ix()->links(i, 0, &b);
    for (size_t j = 0; j < a; ++j) live_slots += fx.keep[size_t(p[j])] ? 1 : 0;
    saved_slots += b;
  }
  EXPECT_GT(saved_slots, live_slots);
  auto queries = gaussian_rows(40, dim, 82);
  size_t found = 0;
  Hits hits(k);
  for (size_t qi = 0; qi < 40; ++qi) {
    QZ_Vector q{dim, &queries[qi * dim], nullptr};
    const auto gt = truth(fx.data, dim, &queries[qi * dim], k, fx.keep);
    const int got =
        qz_hnsw_search(l.h, &q, k, hits.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr);
    ASSERT_EQ(got, int(k));
    for (int i = 0; i < got; ++i) {
      EXPECT_TRUE(fx.keep[hits[i].id]);
      found += size_t(std::count(gt.begin(), gt.end(), hits[i].id));
    }
    hits.clear();
  }
  EXPECT_GE(double(found) / double(40 * k), 0.9);
}

// The repairs finish: later inserts and updates each take a slice until none waits, a delete
// never leaves more than the threshold waiting, and once every repair is done no live list in
// memory names a deleted node.
TEST(HnswDelete, LaterWritesAndTheThresholdFinishTheRepairs) {
  QZ_HNSWConfig cfg{};
  cfg.M = 6;
  cfg.efConstruction = 60;
  const size_t dim = 8, n = 1200;
  Fixture fx(dim, n, &cfg, 91);
  Index* ix = fx.h.ix();
  EXPECT_EQ(ix->repair_threshold(), 150u);  // max(64, nodes / 8)
  // The threshold bounds what waits, delete after delete.
  ix->set_repair_threshold(20);
  for (size_t i = 0; i < 200; ++i) {
    fx.remove(i * 5);
    EXPECT_LE(ix->unrepaired(), 20u);
  }
  EXPECT_EQ(ix->unrepaired(), 20u);
  // Updates repair too, a slice each.
  const auto moved = gaussian_rows(20, dim, 92);
  for (size_t i = 0; i < 20; ++i) {
    const size_t before = ix->unrepaired();
    ASSERT_EQ(qz_hnsw_update(fx.h.h, 1001 + i, &moved[i * dim], dim), 0);
    EXPECT_LE(ix->unrepaired(), before);
  }
  EXPECT_LT(ix->unrepaired(), 20u);
  // Inserts: each takes its slice until nothing waits.
  ix->set_repair_threshold(SIZE_MAX);
  const auto more = gaussian_rows(40, dim, 93);
  size_t inserts = 0;
  while (ix->unrepaired() > 0 && inserts < 40) {
    const size_t before = ix->unrepaired();
    ASSERT_EQ(qz_hnsw_insert_raw(fx.h.h, &more[inserts * dim], dim), 0);
    EXPECT_LE(ix->unrepaired(), before);
    ++inserts;
  }
  EXPECT_EQ(ix->unrepaired(), 0u);
  EXPECT_EQ(live_lists_naming_deleted(*ix, *ix), 0u);
  // And an explicit repair of everything, after deletes that no write followed.
  for (size_t i = 1; i < 300; i += 7)
    if (fx.keep[i]) fx.remove(i);
  EXPECT_GT(ix->unrepaired(), 0u);
  EXPECT_GT(live_lists_naming_deleted(*ix, *ix), 0u);
  ix->repair_deleted(SIZE_MAX);
  EXPECT_EQ(ix->unrepaired(), 0u);
  EXPECT_EQ(live_lists_naming_deleted(*ix, *ix), 0u);
}

// Deleting every node, their repairs waiting: searches find nothing, and the next insert becomes
// the entry point and the only hit, whatever it walks through.
TEST(HnswDelete, EveryNodeDeletedWithRepairsWaiting) {
  const size_t dim = 4, n = 300;
  Fixture fx(dim, n, nullptr, 95);
  fx.h.ix()->set_repair_threshold(n);
  for (size_t i = 0; i < n; ++i) fx.remove(i);
  EXPECT_EQ(fx.h.ix()->entry_point(), SIZE_MAX);
  EXPECT_EQ(fx.h.ix()->unrepaired(), n);
  Hits hits(5);
  QZ_Vector q{dim, &fx.data[0], nullptr};
  EXPECT_EQ(qz_hnsw_search(fx.h.h, &q, 5, hits.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr), 0);
  ASSERT_EQ(qz_hnsw_insert_raw(fx.h.h, &fx.data[0], dim), 0);
  EXPECT_EQ(fx.h.ix()->entry_point(), n);
  ASSERT_EQ(qz_hnsw_search(fx.h.h, &q, 5, hits.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr), 1);
  EXPECT_EQ(hits[0].id, n);
}

void put_u32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
}
void put_u64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
}

// A section of points (x, 0) on layer 0 alone, entered at node 0, with the given lists, loaded
// as version 2 (no pairs).
void* load_section(size_t M, const std::vector<float>& xs,
                   const std::vector<std::vector<uint64_t>>& lists) {
  std::string sec;
  for (uint32_t v : {uint32_t(M), 40u, 50u, 16u}) put_u32(sec, v);  // M, efC, efS, maxLevel
  put_u64(sec, xs.size());
  put_u64(sec, 0);  // entry point
  for (float x : xs) {
    put_u32(sec, 0);  // level
    const float xy[2] = {x, 0.0f};
    sec.append(reinterpret_cast<const char*>(xy), sizeof(xy));
    put_u32(sec, 0);  // no pairs
  }
  for (const auto& nb : lists) {
    put_u32(sec, uint32_t(nb.size()));
    for (uint64_t v : nb) put_u64(sec, v);
  }
  FILE* f = std::tmpfile();
  std::fwrite(sec.data(), 1, sec.size(), f);
  std::rewind(f);
  void* raw = nullptr;
  EXPECT_EQ(qz_hnsw_load(&raw, f, 2, 2), 0);
  std::fclose(f);
  return raw;
}

// A chain 0 - 1 - 2 - 3 - 4 of rows (i, 0) on layer 0 alone, entered at 0: node 2 is the only
// way to 3 and 4. With its repair waiting, a search passes through it to 4, and a save writes
// the lists its repair will choose (1 - 3 joined), so the loaded chain reaches 4 too.
TEST(HnswDelete, WalksAndSavesGoThroughAnUnrepairedBridge) {
  const size_t dim = 2, n = 5;
  std::vector<float> xs;
  std::vector<std::vector<uint64_t>> lists(n);
  for (size_t i = 0; i < n; ++i) {
    xs.push_back(float(i));
    if (i > 0) lists[i].push_back(i - 1);
    if (i + 1 < n) lists[i].push_back(i + 1);
  }
  Handle h(load_section(4, xs, lists));
  ASSERT_NE(h.h, nullptr);
  ASSERT_EQ(qz_hnsw_delete(h.h, 2), 0);
  ASSERT_EQ(h.ix()->unrepaired(), 1u);
  const float far[2] = {4.0f, 0.0f};
  QZ_Vector q{dim, const_cast<float*>(far), nullptr};
  Hits hits(3);
  ASSERT_EQ(qz_hnsw_search(h.h, &q, 3, hits.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr), 3);
  EXPECT_EQ(hits[0].id, 4u);
  EXPECT_EQ(hits[1].id, 3u);
  EXPECT_EQ(hits[2].id, 1u);
  hits.clear();
  Handle l(save_and_load(h.h, dim));
  ASSERT_NE(l.h, nullptr);
  size_t cnt;
  const int32_t* one = l.ix()->links(1, 0, &cnt);
  EXPECT_EQ(std::vector<int32_t>(one, one + cnt), (std::vector<int32_t>{0, 3}));
  ASSERT_EQ(qz_hnsw_search(l.h, &q, 3, hits.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr), 3);
  EXPECT_EQ(hits[0].id, 4u);
  hits.clear();
  // The repair itself joins the chain the same way.
  h.ix()->repair_deleted(SIZE_MAX);
  EXPECT_EQ(h.ix()->unrepaired(), 0u);
  one = h.ix()->links(1, 0, &cnt);
  EXPECT_EQ(std::vector<int32_t>(one, one + cnt), (std::vector<int32_t>{0, 3}));
  ASSERT_EQ(qz_hnsw_search(h.h, &q, 3, hits.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr), 3);
  EXPECT_EQ(hits[0].id, 4u);
}

// Node 0 at (0, 0) has a full layer-0 list (M 2: four slots) naming 1, 2, 3 and the deleted 4,
// whose repair waits behind others; 4 alone names 5, far out. A row arriving at (-0.9, 0) gives
// 0's list a back link: the list keeps 1, 2 and 3, sheds 4 and fills its slot as a repair
// would, from 4's neighbours and the row, by the diversity rule: 5 (the row lies nearer to 1
// than to 0). The same whether the row comes through the bulk insert or a single insert.
TEST(HnswDelete, ALinkArrivingAtAListNamingAnUnrepairedNodeTakesItsNeighbours) {
  std::vector<float> xs = {0, -1, -2, -3, 5, 10};
  std::vector<std::vector<uint64_t>> lists = {{1, 2, 3, 4}, {0, 2}, {1, 3}, {2}, {0, 5}, {4}};
  // A chain far away, whose deletes queue before 4's and cost the insert's whole slice of
  // repairs (four lists).
  for (size_t i = 6; i < 14; ++i) {
    xs.push_back(100.0f + float(i));
    lists.push_back({});
    if (i > 6) lists.back().push_back(i - 1);
    if (i + 1 < 14) lists.back().push_back(i + 1);
  }
  const float row[2] = {-0.9f, 0.0f};
  std::vector<std::vector<int32_t>> after[2];
  for (int bulk = 0; bulk < 2; ++bulk) {
    SCOPED_TRACE(bulk ? "bulk insert" : "single insert");
    Handle h(load_section(2, xs, lists));
    ASSERT_NE(h.h, nullptr);
    Index* ix = h.ix();
    ix->set_level_seed(5);
    for (size_t d : {7, 9, 11, 4}) ASSERT_EQ(qz_hnsw_delete(h.h, d), 0);
    if (bulk) {
      size_t taken = 0;
      ASSERT_EQ(ix->insert_rows(row, 1, &taken), 0);
      ASSERT_EQ(taken, 1u);
    } else {
      ASSERT_EQ(qz_hnsw_insert_raw(h.h, row, 2), 0);
    }
    ASSERT_EQ(ix->unrepaired(), 2u);  // 11 and 4 still wait
    size_t cnt;
    const int32_t* zero = ix->links(0, 0, &cnt);
    EXPECT_EQ(std::vector<int32_t>(zero, zero + cnt), (std::vector<int32_t>{1, 2, 3, 5}));
    after[bulk] = all_lists(*ix);
  }
  EXPECT_EQ(after[0], after[1]);
}

// Rows of a seeded mixture: 20 centres of standard normal coordinates (the same for every
// seed), each row a centre plus normal noise of deviation 0.3.
std::vector<float> mixture(size_t n, size_t dim, uint32_t seed) {
  const size_t clusters = 20;
  const float spread = 0.3f;
  std::mt19937 crng(100);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> centres(clusters * dim);
  for (float& x : centres) x = nd(crng);
  std::mt19937 rng(seed);
  std::vector<float> out(n * dim);
  for (size_t i = 0; i < n; ++i) {
    const size_t c = rng() % clusters;
    for (size_t j = 0; j < dim; ++j) out[i * dim + j] = centres[c * dim + j] + spread * nd(rng);
  }
  return out;
}

// Five rounds of deleting a tenth of the live rows and inserting as many: the repairs hand the
// deleted rows' links on well enough that recall stays near the fresh graph's. A repair that
// lets hand-overs push a list's own members out, or fills the slots with far hand-overs, lets
// it fall round after round.
TEST(HnswDelete, RecallHoldsThroughRoundsOfDeletesAndInserts) {
  QZ_HNSWConfig cfg{};
  cfg.M = 8;
  cfg.efConstruction = 60;
  const size_t dim = 8, n = 3000, k = 10, ef = 10, rounds = 5, per = n / 10, nq = 200;
  const auto rows = mixture(n + rounds * per, dim, 101);
  const auto queries = mixture(nq, dim, 102);
  Handle h(qz_hnsw_create(dim, &cfg, nullptr));
  h.ix()->set_level_seed(102);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(qz_hnsw_insert_raw(h.h, &rows[i * dim], dim), 0);
  std::vector<bool> live(n + rounds * per, false);
  std::fill(live.begin(), live.begin() + std::ptrdiff_t(n), true);
  auto recall = [&] {
    size_t found = 0;
    Hits hits(k);
    for (size_t qi = 0; qi < nq; ++qi) {
      QZ_Vector q{dim, const_cast<float*>(&queries[qi * dim]), nullptr};
      const auto gt = truth(rows, dim, &queries[qi * dim], k, live);
      const int got = qz::hnsw::search_with_ef(h.h, &q, k, hits.data(), QZ_DISTANCE_EUCLIDEAN,
                                               nullptr, nullptr, ef);
      EXPECT_EQ(got, int(k));
      for (int i = 0; i < got; ++i) {
        EXPECT_TRUE(live[hits[i].id]);
        found += size_t(std::count(gt.begin(), gt.end(), hits[i].id));
      }
      hits.clear();
    }
    return double(found) / double(nq * k);
  };
  const double fresh = recall();
  std::mt19937 rng(103);
  size_t next = n;
  for (size_t r = 0; r < rounds; ++r) {
    std::vector<size_t> alive;
    for (size_t i = 0; i < next; ++i)
      if (live[i]) alive.push_back(i);
    std::shuffle(alive.begin(), alive.end(), rng);
    for (size_t j = 0; j < per; ++j) {
      ASSERT_EQ(qz_hnsw_delete(h.h, alive[j]), 0);
      live[alive[j]] = false;
    }
    for (size_t j = 0; j < per; ++j, ++next) {
      ASSERT_EQ(qz_hnsw_insert_raw(h.h, &rows[next * dim], dim), 0);
      live[next] = true;
    }
    const double now = recall();
    // Repairs that chose whole lists again lost up to 0.047 here.
    EXPECT_GE(now, fresh - 0.015) << "round " << r + 1;
  }
}

}  // namespace

}  // namespace hnsw_delete_test
