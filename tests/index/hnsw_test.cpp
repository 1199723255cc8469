#include "index/hnsw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/random_rows.hpp"
#include "core/reserved.hpp"
#include "index/hnsw_graph_test_util.hpp"
#include "index/hnsw_index.hpp"
#include "math/kernels.hpp"
#include "schema/vector.h"
#include "specialized/binary_quant.h"

namespace hnsw_test {

namespace {

using qz::hnsw::Index;
using qz_test::expect_same_graph;
using qz_test::gaussian_rows;

struct Handle {
  explicit Handle(void* p = nullptr) : h(p) {}
  ~Handle() { qz_hnsw_destroy(h); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  void reset(void* p) {
    qz_hnsw_destroy(h);
    h = p;
  }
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

float ref_score(QZ_DistanceType t, const float* a, const float* b, size_t dim) {
  double s = 0, na = 0, nb = 0;
  for (size_t i = 0; i < dim; ++i) {
    switch (t) {
      case QZ_DISTANCE_COSINE:
      case QZ_DISTANCE_DOT_PRODUCT:
        s += double(a[i]) * b[i];
        na += double(a[i]) * a[i];
        nb += double(b[i]) * b[i];
        break;
      case QZ_DISTANCE_MANHATTAN:
        s += std::fabs(double(a[i]) - b[i]);
        break;
      default:
        s += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
        break;
    }
  }
  if (t == QZ_DISTANCE_COSINE) {
    double p = std::sqrt(na) * std::sqrt(nb);
    return p > 0 ? float(1.0 - s / p) : 1.0f;
  }
  if (t == QZ_DISTANCE_DOT_PRODUCT) return float(-s);
  return float(s);
}

// A hit's score as a plain loop sums it: one float accumulator per sum, terms in index order
// (squared for Euclidean and Hamming, as the index reports them).
float plain_score(QZ_DistanceType t, const float* q, const float* x, size_t dim) {
  float s = 0.0f, qq = 0.0f, xx = 0.0f;
  for (size_t i = 0; i < dim; ++i) {
    switch (t) {
      case QZ_DISTANCE_COSINE:
        s += q[i] * x[i];
        qq += q[i] * q[i];
        xx += x[i] * x[i];
        break;
      case QZ_DISTANCE_DOT_PRODUCT:
        s += q[i] * x[i];
        break;
      case QZ_DISTANCE_MANHATTAN:
        s += std::fabs(q[i] - x[i]);
        break;
      default: {
        const float d = q[i] - x[i];
        s += d * d;
        break;
      }
    }
  }
  if (t == QZ_DISTANCE_COSINE) {
    const float nq = std::sqrt(qq), nx = std::sqrt(xx);
    return nq == 0.0f || nx == 0.0f ? 1.0f : 1.0f - s / (nx * nq);
  }
  return t == QZ_DISTANCE_DOT_PRODUCT ? -s : s;
}

// Exact k nearest rows (skipping `skip`), by reference score.
std::vector<size_t> truth(const std::vector<float>& data, size_t dim, const float* q, size_t k,
                          QZ_DistanceType t, const std::vector<bool>* keep = nullptr) {
  size_t n = data.size() / dim;
  std::vector<std::pair<float, size_t>> all;
  for (size_t i = 0; i < n; ++i) {
    if (keep && !(*keep)[i]) continue;
    all.push_back({ref_score(t, q, &data[i * dim], dim), i});
  }
  k = std::min(k, all.size());
  std::partial_sort(all.begin(), all.begin() + k, all.end());
  std::vector<size_t> ids;
  for (size_t i = 0; i < k; ++i) ids.push_back(all[i].second);
  return ids;
}

void* build(const std::vector<float>& data, size_t dim, const QZ_HNSWConfig* cfg) {
  void* h = qz_hnsw_create(dim, cfg, nullptr);
  EXPECT_NE(h, nullptr);
  size_t n = data.size() / dim;
  EXPECT_EQ(qz_hnsw_reserve(h, n), 0);
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(qz_hnsw_insert_raw(h, &data[i * dim], dim), 0);
  return h;
}

struct View {
  QZ_Vector v;
  View(const float* p, size_t dim) : v{dim, const_cast<float*>(p), nullptr} {}
  const QZ_Vector* operator&() const { return &v; }
};

double recall_at(void* h, const std::vector<float>& data, const std::vector<float>& queries,
                 size_t dim, size_t k, QZ_DistanceType t) {
  size_t nq = queries.size() / dim, found = 0;
  Hits hits(k);
  for (size_t qi = 0; qi < nq; ++qi) {
    View q(&queries[qi * dim], dim);
    int n = qz_hnsw_search(h, &q, k, hits.data(), t, nullptr, nullptr);
    EXPECT_GE(n, 0);
    auto gt = truth(data, dim, &queries[qi * dim], k, t);
    std::set<size_t> g(gt.begin(), gt.end());
    for (int i = 0; i < n; ++i) found += g.count(hits[i].id);
    for (int i = 1; i < n; ++i) EXPECT_LE(hits[i - 1].distance, hits[i].distance);
    hits.clear();
  }
  return double(found) / double(nq * k);
}

std::string save_bytes(const void* h, uint32_t version) {
  FILE* f = std::tmpfile();
  EXPECT_EQ(qz_hnsw_save(h, f, version), 0);
  std::fflush(f);
  long n = std::ftell(f);
  std::string bytes(size_t(n), '\0');
  std::rewind(f);
  size_t got = n > 0 ? std::fread(bytes.data(), 1, bytes.size(), f) : 0;
  bytes.resize(got);
  std::fclose(f);
  return bytes;
}

int load_bytes(const std::string& bytes, size_t dim, uint32_t version, void** out) {
  FILE* f = std::tmpfile();
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  int rc = qz_hnsw_load(out, f, dim, version);
  std::fclose(f);
  return rc;
}

void put_u32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
}
void put_u64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
}
void put_f32(std::string& s, float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  put_u32(s, u);
}

// ---------------------------------------------------------------------------------------------

TEST(Hnsw, CreateNormalisesSettingsAndRefusesBadArguments) {
  EXPECT_EQ(qz_hnsw_create(0, nullptr, nullptr), nullptr);
  QZ_HNSWConfig big{};
  big.M = 5000;
  EXPECT_EQ(qz_hnsw_create(4, &big, nullptr), nullptr);
  QZ_SoAStorage* other = soa_storage_create(3, 0);
  EXPECT_EQ(qz_hnsw_create(4, nullptr, other), nullptr);
  soa_storage_destroy(other);

  Handle d(qz_hnsw_create(4, nullptr, nullptr));
  ASSERT_NE(d.h, nullptr);
  QZ_HNSWConfig c = d.ix()->config();
  EXPECT_EQ(c.M, 16u);
  EXPECT_EQ(c.efConstruction, 200u);
  EXPECT_EQ(c.efSearch, 50u);
  EXPECT_EQ(c.maxLevel, 16u);
  EXPECT_EQ(c.use_binary_quant, 0);
  EXPECT_EQ(c.acorn_hops, 1u);
  EXPECT_EQ(c.distance_type, QZ_DISTANCE_EUCLIDEAN);
  EXPECT_EQ(d.ix()->entry_point(), SIZE_MAX);

  QZ_HNSWConfig in{};
  in.use_binary_quant = 7;
  in.use_acorn = -3;
  in.acorn_hops = 5;
  in.quant_rerank = 33;
  in.distance_type = QZ_DISTANCE_MANHATTAN;
  Handle h(qz_hnsw_create(4, &in, nullptr));
  c = h.ix()->config();
  EXPECT_EQ(c.M, 16u);
  EXPECT_EQ(c.use_binary_quant, 1);
  EXPECT_EQ(c.use_acorn, 1);
  EXPECT_EQ(c.acorn_hops, 1u);
  EXPECT_EQ(c.quant_rerank, 33u);
  EXPECT_EQ(c.distance_type, QZ_DISTANCE_MANHATTAN);
  in.acorn_hops = 2;
  Handle h2(qz_hnsw_create(4, &in, nullptr));
  EXPECT_EQ(h2.ix()->config().acorn_hops, 2u);

  EXPECT_EQ(qz_hnsw_count(nullptr), 0u);
  qz_hnsw_destroy(nullptr);
  EXPECT_EQ(qz_hnsw_reserve(nullptr, 4), -1);
  EXPECT_EQ(qz_hnsw_reserve(d.h, 0), -1);
}

TEST(Hnsw, BorrowedStoreOutlivesIndexOwnedStoreIsReleased) {
  QZ_SoAStorage* st = soa_storage_create(2, 0);
  void* h = qz_hnsw_create(2, nullptr, st);
  float a[2] = {1, 2};
  ASSERT_EQ(qz_hnsw_insert_raw(h, a, 2), 0);
  EXPECT_EQ(st->count, 1u);
  EXPECT_EQ(static_cast<Index*>(h)->storage(), st);
  qz_hnsw_destroy(h);
  EXPECT_EQ(soa_storage_get_data(st, 0)[1], 2.0f);  // still alive
  soa_storage_destroy(st);
  // An owned store is released by destroy (LeakSanitizer would report it otherwise).
  void* o = qz_hnsw_create(2, nullptr, nullptr);
  ASSERT_EQ(qz_hnsw_insert_raw(o, a, 2), 0);
  EXPECT_TRUE(static_cast<Index*>(o)->owns_storage());
  qz_hnsw_destroy(o);
}

// The walk reads every node's floats from the row store: at row n while each node sits on the
// row of its own number, through the node's row number once a node sits elsewhere: a borrowed
// store held rows before the index did, or got one of its own halfway through the inserts.
// Either way hits are the right rows with the store kernel's scores bit for bit, also after the
// store moved its rows to grow, and after an update and a delete.
TEST(Hnsw, WalksReadTheRowStoreWhereverTheNodesRowsAre) {
  const size_t dim = 24, n = 3000, nq = 20;
  const auto queries = gaussian_rows(nq, dim, 22);
  struct Case {
    size_t before;   // foreign rows in the store before the first insert
    size_t halfway;  // node number before which one foreign row is added (n: none)
  };
  for (const Case& k : {Case{0, n}, Case{37, n}, Case{0, 1000}}) {
    SCOPED_TRACE(testing::Message() << k.before << " " << k.halfway);
    auto data = gaussian_rows(n, dim, 21);
    QZ_SoAStorage* st = soa_storage_create(dim, 16);  // grows, and so moves, during the inserts
    const std::vector<float> far(dim, 50.0f);
    for (size_t i = 0; i < k.before; ++i) ASSERT_EQ(soa_storage_add(st, far.data(), nullptr), i);
    QZ_HNSWConfig c{};
    c.efSearch = 64;
    Handle h(qz_hnsw_create(dim, &c, st));
    std::vector<size_t> node_of_row;
    for (size_t i = 0; i < n; ++i) {
      if (i == k.halfway) {
        ASSERT_NE(soa_storage_add(st, far.data(), nullptr), SIZE_MAX);
      }
      node_of_row.resize(st->count + 1, SIZE_MAX);
      node_of_row[st->count] = i;
      ASSERT_EQ(qz_hnsw_insert_raw(h.h, &data[i * dim], dim), 0);
    }
    ASSERT_EQ(h.ix()->row_of(5), k.before + 5);
    ASSERT_EQ(h.ix()->row_of(n - 1), k.before + n - (k.halfway < n ? 0 : 1));
    // Node 11 moves onto the last query; node 12 goes.
    const float* moved = &queries[(nq - 1) * dim];
    ASSERT_EQ(qz_hnsw_update(h.h, 11, moved, dim), 0);
    std::copy(moved, moved + dim, data.begin() + 11 * dim);
    ASSERT_EQ(qz_hnsw_delete(h.h, 12), 0);
    std::vector<bool> keep(n, true);
    keep[12] = false;

    Hits hits(10);
    size_t found = 0, bad_rows = 0;
    for (size_t qi = 0; qi < nq; ++qi) {
      const float* qp = &queries[qi * dim];
      View q(qp, dim);
      ASSERT_EQ(qz_hnsw_search(h.h, &q, 10, hits.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr),
                10);
      const auto gt = truth(data, dim, qp, 10, QZ_DISTANCE_EUCLIDEAN, &keep);
      for (size_t i = 0; i < 10; ++i) {
        const size_t id = hits[i].id;
        ASSERT_LT(id, node_of_row.size());
        ASSERT_NE(node_of_row[id], SIZE_MAX) << "a foreign row was a hit";
        const float* row = st->data + id * dim;
        EXPECT_EQ(hits[i].distance, plain_score(QZ_DISTANCE_EUCLIDEAN, qp, row, dim));
        bad_rows += std::memcmp(hits[i].vector->data, row, dim * sizeof(float)) != 0;
        found += std::count(gt.begin(), gt.end(), node_of_row[id]) > 0;
      }
      if (qi == nq - 1) {
        EXPECT_EQ(hits[0].id, k.before + 11);
        EXPECT_EQ(hits[0].distance, 0.0f);
      }
      hits.clear();
    }
    EXPECT_EQ(bad_rows, 0u);
    EXPECT_GE(found, nq * 10 * 9 / 10);
    h.reset(nullptr);  // the index goes before the store it borrows
    soa_storage_destroy(st);
  }
}

TEST(Hnsw, FirstInsertAndArgumentRules) {
  Handle h(qz_hnsw_create(3, nullptr, nullptr));
  float row[3] = {1, 2, 3};
  View q(row, 3);
  Hits hits(10);
  EXPECT_EQ(qz_hnsw_search(h.h, &q, 10, hits.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr), 0);

  QZ_Vector* v = vector_create_from_data(3, row);
  vector_set_metadata(v, "k", "v");
  ASSERT_EQ(qz_hnsw_insert(h.h, v), 0);  // taken over
  EXPECT_EQ(h.ix()->entry_point(), 0u);
  size_t n;
  h.ix()->links(0, 0, &n);
  EXPECT_EQ(n, 0u);
  EXPECT_STREQ(soa_storage_get_metadata(h.ix()->storage(), 0)->value, "v");

  float qq[3] = {9, 9, 9};
  View q2(qq, 3);
  ASSERT_EQ(qz_hnsw_search(h.h, &q2, 10, hits.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr), 1);
  EXPECT_EQ(hits[0].id, 0u);
  EXPECT_FLOAT_EQ(hits[0].distance, 64 + 49 + 36);  // squared
  ASSERT_NE(hits[0].vector, nullptr);
  EXPECT_STREQ(hits[0].vector->metadata->key, "k");
  EXPECT_EQ(hits[1].vector, nullptr);  // records past the hits were zeroed
  hits.clear();

  // Refusals.
  float two[2] = {1, 1};
  View wrong(two, 2);
  EXPECT_EQ(qz_hnsw_search(h.h, &wrong, 5, hits.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr),
            0);
  EXPECT_EQ(qz_hnsw_search(h.h, nullptr, 5, hits.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr),
            -1);
  EXPECT_EQ(qz_hnsw_search(h.h, &q, 0, hits.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr), -1);
  EXPECT_EQ(qz_hnsw_search(h.h, &q, 5, nullptr, QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr), -1);
  EXPECT_EQ(qz_hnsw_search(nullptr, &q, 5, hits.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr),
            -1);
  EXPECT_EQ(
      qz_hnsw_range_search(h.h, &wrong, 1, hits.data(), 5, QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr),
      -1);
  EXPECT_EQ(
      qz_hnsw_range_search(h.h, &q, -1, hits.data(), 5, QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr),
      -1);
  EXPECT_EQ(
      qz_hnsw_range_search(h.h, &q, 1, hits.data(), 0, QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr),
      -1);

  QZ_Vector* bad = vector_create_from_data(2, two);
  vector_set_metadata(bad, "x", "y");
  EXPECT_EQ(qz_hnsw_insert(h.h, bad), -1);  // stays the caller's, list intact
  EXPECT_STREQ(bad->metadata->key, "x");
  vector_destroy(bad);
  EXPECT_EQ(qz_hnsw_insert(h.h, nullptr), -1);
  EXPECT_EQ(qz_hnsw_insert_raw(h.h, nullptr, 3), -1);
  EXPECT_EQ(qz_hnsw_insert_raw(h.h, row, 0), -1);
  EXPECT_EQ(qz_hnsw_insert_raw(h.h, row, 2), -1);
  EXPECT_EQ(qz_hnsw_count(h.h), 1u);
}

TEST(Hnsw, RecallOnGaussianRows) {
  const size_t dim = 32, n = 20000, nq = 100;
  auto data = gaussian_rows(n, dim, 7);
  auto queries = gaussian_rows(nq, dim, 8);
  Handle h(build(data, dim, nullptr));
  h.ix()->set_ef_search(100);
  double r = recall_at(h.h, data, queries, dim, 10, QZ_DISTANCE_EUCLIDEAN);
  EXPECT_GE(r, 0.93) << "recall@10 at ef 100";
  h.ix()->set_ef_search(10);
  double low = recall_at(h.h, data, queries, dim, 10, QZ_DISTANCE_EUCLIDEAN);
  EXPECT_LT(low, r);  // a wider heap finds more
}

// Rows in tight, well separated clusters: the lists fill and are chosen again often, which is
// where a node can lose every list naming it, or a cluster its links to the others.
TEST(Hnsw, BottomLayerReachesEveryRowOfClusteredData) {
  struct Case {
    size_t dim, M;
  };
  for (const Case c : {Case{16, 8}, Case{32, 8}, Case{32, 16}}) {
    SCOPED_TRACE("dim " + std::to_string(c.dim) + " M " + std::to_string(c.M));
    const size_t clusters = 40, rows = 8000;
    std::mt19937 rng(5);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::uniform_int_distribution<size_t> pick(0, clusters - 1);
    std::vector<float> centres(clusters * c.dim);
    for (float& x : centres) x = 3.0f * nd(rng);
    std::vector<float> data(rows * c.dim);
    for (size_t i = 0; i < rows; ++i) {
      const float* centre = &centres[pick(rng) * c.dim];
      for (size_t j = 0; j < c.dim; ++j) data[i * c.dim + j] = centre[j] + 0.3f * nd(rng);
    }
    QZ_HNSWConfig cfg{};
    cfg.M = c.M;
    cfg.efConstruction = 100;
    cfg.distance_type = QZ_DISTANCE_EUCLIDEAN;
    Handle h(qz_hnsw_create(c.dim, &cfg, nullptr));
    ASSERT_NE(h.h, nullptr);
    h.ix()->set_level_seed(7);
    for (size_t i = 0; i < rows; ++i)
      ASSERT_EQ(qz_hnsw_insert_raw(h.h, &data[i * c.dim], c.dim), 0);
    // Every search ends on the bottom layer, so a row it cannot reach there is never found.
    std::vector<uint8_t> seen(rows, 0);
    std::vector<size_t> stack{h.ix()->entry_point()};
    seen[stack[0]] = 1;
    while (!stack.empty()) {
      const size_t u = stack.back();
      stack.pop_back();
      size_t cnt = 0;
      const int32_t* l = h.ix()->links(u, 0, &cnt);
      for (size_t i = 0; i < cnt; ++i) {
        const size_t v = static_cast<size_t>(l[i]);
        if (!seen[v]) seen[v] = 1, stack.push_back(v);
      }
    }
    EXPECT_EQ(static_cast<size_t>(std::count(seen.begin(), seen.end(), 0)), 0u);
  }
}

TEST(Hnsw, EveryDistanceTypeBuildsAndSearches) {
  const size_t dim = 16, n = 3000;
  auto data = gaussian_rows(n, dim, 11);
  auto queries = gaussian_rows(30, dim, 12);
  for (QZ_DistanceType t : {QZ_DISTANCE_EUCLIDEAN, QZ_DISTANCE_COSINE, QZ_DISTANCE_DOT_PRODUCT,
                            QZ_DISTANCE_MANHATTAN, QZ_DISTANCE_HAMMING}) {
    SCOPED_TRACE(int(t));
    QZ_HNSWConfig c{};
    c.distance_type = t;
    c.efSearch = 100;
    Handle h(build(data, dim, &c));
    QZ_DistanceType ref = t == QZ_DISTANCE_HAMMING ? QZ_DISTANCE_EUCLIDEAN : t;
    EXPECT_GE(recall_at(h.h, data, queries, dim, 10, t), 0.9);
    // Scores are the metric's (squared for Euclidean and Hamming).
    Hits hits(5);
    View q(&queries[0], dim);
    int got = qz_hnsw_search(h.h, &q, 5, hits.data(), t, nullptr, nullptr);
    ASSERT_EQ(got, 5);
    for (int i = 0; i < got; ++i)
      EXPECT_NEAR(hits[i].distance, ref_score(ref, &queries[0], &data[hits[i].id * dim], dim),
                  1e-3f * (1 + std::fabs(hits[i].distance)));
  }
}

// Under cosine every hit's score is the exact cosine of its row bit for bit, through inserts,
// updates that change a row's length (a norm kept from before would be wrong), a reload, and a
// search by cosine of an index built for another metric.
TEST(Hnsw, CosineScoresAreExactForEveryHitThroughUpdatesAndReload) {
  const size_t dim = 24, n = 1500, k = 8;
  auto data = gaussian_rows(n, dim, 31);
  auto queries = gaussian_rows(20, dim, 32);
  for (QZ_DistanceType built : {QZ_DISTANCE_COSINE, QZ_DISTANCE_EUCLIDEAN}) {
    SCOPED_TRACE(int(built));
    QZ_HNSWConfig c{};
    c.distance_type = built;
    c.efSearch = 64;
    Handle h(build(data, dim, &c));
    auto check = [&](void* idx, const char* when) {
      for (size_t qi = 0; qi < queries.size() / dim; ++qi) {
        const float* q = &queries[qi * dim];
        View v(q, dim);
        Hits hits(k);
        const int got =
            qz_hnsw_search(idx, &v, k, hits.data(), QZ_DISTANCE_COSINE, nullptr, nullptr);
        ASSERT_EQ(got, int(k)) << when;
        for (int i = 0; i < got; ++i) {
          const float want = plain_score(QZ_DISTANCE_COSINE, q, &data[hits[i].id * dim], dim);
          ASSERT_EQ(std::memcmp(&hits[i].distance, &want, 4), 0)
              << when << " query " << qi << " hit " << hits[i].id;
        }
      }
    };
    check(h.h, "built");
    // Rows made longer or shorter, and turned towards a query: only their lengths' change
    // separates a stale norm from the right one.
    for (size_t r : {3u, 17u, 400u, 1499u}) {
      const float scale = r % 2 ? 3.5f : 0.25f;
      for (size_t j = 0; j < dim; ++j)
        data[r * dim + j] = scale * (queries[j] + 0.01f * data[r * dim + j]);
      ASSERT_EQ(qz_hnsw_update(h.h, r, &data[r * dim], dim), 0);
    }
    check(h.h, "updated");
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(qz_hnsw_save(h.h, f, 2), 0);
    std::rewind(f);
    void* loaded = nullptr;
    ASSERT_EQ(qz_hnsw_load(&loaded, f, dim, 2), 0);
    std::fclose(f);
    Handle l(loaded);
    check(l.h, "reloaded");
  }
}

// Rows of faded ink (blobs whose tails fall to tiny and subnormal floats, so that most squares
// fall below the normal range) send walks and neighbour choices to the quiet kernel: hits must
// carry the plain loop's scores bit for bit, with the recall of ordinary rows.
TEST(Hnsw, RowsOfTinyValuesScoreAsThePlainKernel) {
  const size_t side = 8, dim = side * side, n = 1500, nq = 20, k = 10;
  std::mt19937 gen(41);
  std::uniform_real_distribution<float> at(0.0f, float(side - 1));
  auto blobs = [&](size_t count) {
    std::vector<float> v(count * dim);
    for (size_t r = 0; r < count; ++r) {
      const float cx = at(gen), cy = at(gen);
      for (size_t i = 0; i < dim; ++i) {
        const float dx = float(i % side) - cx, dy = float(i / side) - cy;
        v[r * dim + i] = std::exp(-(dx * dx + dy * dy));
      }
    }
    return v;
  };
  const auto data = blobs(n), queries = blobs(nq);
#if defined(__x86_64__)
  // The fixture holds what it is for: its squares raise the CPU's underflow flags.
  const unsigned saved = qz::kernels::tiny_watch_begin();
  (void)qz::kernels::l2_squared(&data[0], &data[dim], dim);
  ASSERT_TRUE(qz::kernels::tiny_watch_end(saved));
#endif
  QZ_HNSWConfig c{};
  c.efSearch = 64;
  Handle h(build(data, dim, &c));
  EXPECT_GE(recall_at(h.h, data, queries, dim, k, QZ_DISTANCE_EUCLIDEAN), 0.9);
  for (size_t qi = 0; qi < nq; ++qi) {
    const float* q = &queries[qi * dim];
    View v(q, dim);
    Hits hits(k);
    ASSERT_EQ(qz_hnsw_search(h.h, &v, k, hits.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr),
              int(k));
    for (size_t i = 0; i < k; ++i) {
      const float want = plain_score(QZ_DISTANCE_EUCLIDEAN, q, &data[hits[i].id * dim], dim);
      EXPECT_EQ(std::memcmp(&hits[i].distance, &want, 4), 0) << "query " << qi << " hit " << i;
    }
  }
}

// Kept norms change nothing: an index that gives its table up (its first node was committed on
// another kernel path) and computes every norm afresh builds the same lists and answers with the
// same hits and score bits as one that keeps them.
TEST(Hnsw, KeptNormsLeaveCosineGraphsAndScoresAsComputedAfresh) {
  using qz::kernels::Path;
  if (!qz::kernels::path_supported(Path::Avx2) || !qz::kernels::path_supported(Path::Avx512))
    GTEST_SKIP() << "needs two kernel paths";
  const Path saved = qz::kernels::active_path();
  const size_t dim = 40, n = 1200, k = 10;
  auto data = gaussian_rows(n, dim, 41);
  auto queries = gaussian_rows(15, dim, 42);
  QZ_HNSWConfig c{};
  c.distance_type = QZ_DISTANCE_COSINE;
  c.efSearch = 48;
  auto make = [&](bool give_up) {
    void* h = qz_hnsw_create(dim, &c, nullptr);
    EXPECT_EQ(qz_hnsw_reserve(h, n), 0);
    static_cast<Index*>(h)->set_level_seed(5);
    for (size_t i = 0; i < n; ++i) {
      // The first node links nothing, so the path it is committed on changes no distance.
      qz::kernels::force_path(give_up && i == 0 ? Path::Avx2 : Path::Avx512);
      EXPECT_EQ(qz_hnsw_insert_raw(h, &data[i * dim], dim), 0);
    }
    return h;
  };
  Handle kept(make(false)), afresh(make(true));
  for (size_t node = 0; node < n; ++node)
    for (size_t l = 0; l <= kept.ix()->level(node); ++l) {
      size_t na = 0, nb = 0;
      const int32_t* a = kept.ix()->links(node, l, &na);
      const int32_t* b = afresh.ix()->links(node, l, &nb);
      ASSERT_EQ(std::vector<int32_t>(a, a + na), std::vector<int32_t>(b, b + nb))
          << "node " << node << " layer " << l;
    }
  for (size_t qi = 0; qi < queries.size() / dim; ++qi) {
    View v(&queries[qi * dim], dim);
    Hits ha(k), hb(k);
    const int ga = qz_hnsw_search(kept.h, &v, k, ha.data(), QZ_DISTANCE_COSINE, nullptr, nullptr);
    const int gb = qz_hnsw_search(afresh.h, &v, k, hb.data(), QZ_DISTANCE_COSINE, nullptr, nullptr);
    ASSERT_EQ(ga, gb);
    for (int i = 0; i < ga; ++i) {
      EXPECT_EQ(ha[i].id, hb[i].id);
      EXPECT_EQ(std::memcmp(&ha[i].distance, &hb[i].distance, 4), 0) << "query " << qi;
    }
  }
  qz::kernels::force_path(saved);
}

TEST(Hnsw, AsksTheGraphForAtLeastKCandidates) {
  const size_t dim = 8, n = 1000;
  auto data = gaussian_rows(n, dim, 3);
  Handle h(build(data, dim, nullptr));
  Hits hits(100);
  View q(&data[0], dim);
  EXPECT_EQ(qz_hnsw_search(h.h, &q, 100, hits.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr),
            100);
  std::set<size_t> ids;
  for (auto& r : hits.r) ids.insert(r.id);
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_EQ(hits[0].id, 0u);
  EXPECT_EQ(hits[0].distance, 0.0f);
  hits.clear();
  // Per-call ef through the internal variant.
  EXPECT_EQ(qz::hnsw::search_with_ef(h.h, &q, 10, hits.data(), QZ_DISTANCE_EUCLIDEAN, nullptr,
                                     nullptr, 400),
            10);
}

// A result set as wide as the graph grows well past the walk's first room for it, and the
// candidate heap past a list's worth: the walk then reaches every live node, and the hits are
// all of them in ascending order, with or without a deleted node to walk through.
TEST(Hnsw, AWideSearchReturnsEveryLiveRowInOrder) {
  const size_t dim = 8, n = 600;
  auto data = gaussian_rows(n, dim, 13);
  Handle h(build(data, dim, nullptr));
  View q(&data[5 * dim], dim);
  for (const bool with_deleted : {false, true}) {
    SCOPED_TRACE(with_deleted ? "one node deleted" : "no node deleted");
    if (with_deleted) {
      ASSERT_EQ(qz_hnsw_delete(h.h, 17), 0);
    }
    const size_t live = with_deleted ? n - 1 : n;
    Hits hits(n);
    ASSERT_EQ(qz::hnsw::search_with_ef(h.h, &q, n, hits.data(), QZ_DISTANCE_EUCLIDEAN, nullptr,
                                       nullptr, n),
              int(live));
    std::set<size_t> ids;
    for (size_t i = 0; i < live; ++i) {
      ids.insert(hits[i].id);
      if (i) {
        EXPECT_TRUE(hits[i - 1].distance < hits[i].distance ||
                    (hits[i - 1].distance == hits[i].distance && hits[i - 1].id < hits[i].id));
      }
    }
    EXPECT_EQ(ids.size(), live);
    EXPECT_EQ(ids.count(17), with_deleted ? 0u : 1u);
    EXPECT_EQ(hits[0].id, 5u);
  }
}

// Hits at equal distances come in node order, whether the search keeps only the first k of the
// candidates' order (no filter, no deleted node) or sorts them all to test a filter or skip
// deleted ones.
TEST(Hnsw, EqualDistancesComeInNodeOrder) {
  const size_t dim = 4, copies = 60, others = 200;
  auto data = gaussian_rows(copies + others, dim, 5);
  for (size_t i = 0; i < copies; ++i)
    for (size_t k = 0; k < dim; ++k) data[i * dim + k] = 1.0f;
  for (size_t i = copies; i < copies + others; ++i) data[i * dim] += 10.0f;
  Handle h(qz_hnsw_create(dim, nullptr, nullptr));
  for (size_t i = 0; i < copies + others; ++i) {
    QZ_Vector* v = vector_create_from_data(dim, &data[i * dim]);
    vector_set_metadata(v, "all", "yes");
    ASSERT_EQ(qz_hnsw_insert(h.h, v), 0);
  }
  const float zero[dim] = {0, 0, 0, 0};
  View q(zero, dim);
  Hits hits(10);
  auto expect_first = [&](const char* key, size_t first) {
    SCOPED_TRACE(key ? key : "no filter");
    ASSERT_EQ(qz::hnsw::search_with_ef(h.h, &q, 10, hits.data(), QZ_DISTANCE_EUCLIDEAN, key,
                                       key ? "yes" : nullptr, 200),
              10);
    for (size_t i = 0; i < 10; ++i) {
      EXPECT_EQ(hits[i].id, first + i);
      EXPECT_EQ(hits[i].distance, 4.0f);
    }
    hits.clear();
  };
  expect_first(nullptr, 0);
  expect_first("all", 0);
  ASSERT_EQ(qz_hnsw_delete(h.h, 0), 0);
  expect_first(nullptr, 1);
}

// Every hit's distance is the plain loop's bit for bit, and the hits come in ascending order of
// it, equal ones by row number: k-NN, filtered, range and re-ranked binary searches, with a
// deleted node, on dimensions on and off the SIMD width. The walk's kernels sum in another
// order, which shows in the low bits of about half the hits of Gaussian rows.
TEST(Hnsw, HitsCarryThePlainLoopSums) {
  const size_t n = 300, nq = 12, k = 10;
  struct Mode {
    const char* name;
    int binary;     // walk by sign-bit codes, re-ranking 30
    bool filtered;  // rows of "half" = "a" only
    bool range;     // range search up to the 7th hit's distance of a k-NN search
    bool deleted;   // node 0 deleted
  };
  const Mode modes[] = {
      {"knn", 0, false, false, false},          {"filtered", 0, true, false, false},
      {"range", 0, false, true, false},         {"filtered range", 0, true, true, false},
      {"deleted", 0, false, false, true},       {"binary re-ranked", 1, false, false, false},
      {"binary filtered", 1, true, false, true}};
  size_t hits_seen = 0;
  for (size_t dim : {8u, 13u, 64u}) {
    const auto data = gaussian_rows(n, dim, 51 + uint32_t(dim));
    const auto queries = gaussian_rows(nq, dim, 52 + uint32_t(dim));
    for (QZ_DistanceType t : {QZ_DISTANCE_EUCLIDEAN, QZ_DISTANCE_COSINE, QZ_DISTANCE_DOT_PRODUCT,
                              QZ_DISTANCE_MANHATTAN, QZ_DISTANCE_HAMMING}) {
      for (const Mode& m : modes) {
        SCOPED_TRACE(testing::Message() << "dim " << dim << " metric " << t << " " << m.name);
        QZ_HNSWConfig c{};
        c.distance_type = t;
        c.efSearch = 40;
        c.use_binary_quant = m.binary;
        c.quant_rerank = m.binary ? 30 : 0;
        Handle h(qz_hnsw_create(dim, &c, nullptr));
        for (size_t i = 0; i < n; ++i) {
          QZ_Vector* v = vector_create_from_data(dim, &data[i * dim]);
          vector_set_metadata(v, "half", i % 2 ? "b" : "a");
          ASSERT_EQ(qz_hnsw_insert(h.h, v), 0);
        }
        if (m.deleted) {
          ASSERT_EQ(qz_hnsw_delete(h.h, 0), 0);
        }
        const char* key = m.filtered ? "half" : nullptr;
        for (size_t qi = 0; qi < nq; ++qi) {
          const float* qp = &queries[qi * dim];
          View q(qp, dim);
          Hits hits(k);
          int got = qz_hnsw_search(h.h, &q, k, hits.data(), t, key, "a");
          ASSERT_EQ(got, int(k));
          if (m.range) {
            const float radius = std::max(0.0f, hits[6].distance);
            hits.clear();
            got = qz_hnsw_range_search(h.h, &q, radius, hits.data(), k, t, key, "a");
            ASSERT_GE(got, t == QZ_DISTANCE_DOT_PRODUCT ? int(k) : 7);
            for (int i = 0; i < got; ++i) EXPECT_LE(hits[i].distance, radius);
          }
          for (int i = 0; i < got; ++i) {
            const size_t id = hits[i].id;
            ASSERT_LT(id, n);
            EXPECT_TRUE(!m.filtered || id % 2 == 0) << id;
            EXPECT_TRUE(!m.deleted || id != 0);
            const float want = plain_score(t, qp, &data[id * dim], dim);
            EXPECT_EQ(std::memcmp(&hits[i].distance, &want, 4), 0)
                << "query " << qi << " hit " << i << " row " << id << ": " << hits[i].distance
                << " against " << want;
            if (i > 0) {
              const QZ_SearchResult& a = hits[size_t(i) - 1];
              EXPECT_TRUE(a.distance < hits[i].distance ||
                          (a.distance == hits[i].distance && a.id < id))
                  << "hit " << i;
            }
          }
          hits_seen += size_t(got);
        }
      }
    }
  }
  EXPECT_GE(hits_seen, 3u * 5u * 7u * nq * 7u);
}

TEST(Hnsw, FilteredSearchTestsTheWholeHeap) {
  const size_t dim = 32, n = 5000, nq = 50;
  auto data = gaussian_rows(n, dim, 21);
  auto queries = gaussian_rows(nq, dim, 22);
  for (int acorn : {0, 1}) {
    SCOPED_TRACE(acorn);
    QZ_HNSWConfig c{};
    c.efSearch = 150;
    c.use_acorn = acorn;
    c.acorn_hops = 2;
    Handle h(qz_hnsw_create(dim, &c, nullptr));
    std::vector<bool> keep(n);
    for (size_t i = 0; i < n; ++i) {
      QZ_Vector* v = vector_create_from_data(dim, &data[i * dim]);
      keep[i] = i % 10 == 3;
      vector_set_metadata(v, "other", "x");
      vector_set_metadata(v, "tag", keep[i] ? "hit" : "miss");
      ASSERT_EQ(qz_hnsw_insert(h.h, v), 0);
    }
    size_t total = 0, correct = 0;
    Hits hits(10);
    for (size_t qi = 0; qi < nq; ++qi) {
      View q(&queries[qi * dim], dim);
      int got = qz_hnsw_search(h.h, &q, 10, hits.data(), QZ_DISTANCE_EUCLIDEAN, "tag", "hit");
      ASSERT_GE(got, 0);
      total += size_t(got);
      auto gt = truth(data, dim, &queries[qi * dim], 10, QZ_DISTANCE_EUCLIDEAN, &keep);
      std::set<size_t> g(gt.begin(), gt.end());
      for (int i = 0; i < got; ++i) {
        EXPECT_TRUE(keep[hits[i].id]);
        correct += g.count(hits[i].id);
      }
      hits.clear();
    }
    EXPECT_GE(double(total) / nq, 9.0);
    EXPECT_GE(double(correct) / double(nq * 10), acorn ? 0.9 : 0.85);
    View q(&queries[0], dim);
    EXPECT_EQ(qz_hnsw_search(h.h, &q, 10, hits.data(), QZ_DISTANCE_EUCLIDEAN, "tag", nullptr), 0);
    EXPECT_EQ(qz_hnsw_search(h.h, &q, 10, hits.data(), QZ_DISTANCE_EUCLIDEAN, "nokey", "hit"), 0);
    // The first pair with the key decides: "other" = "x" matches every row.
    EXPECT_EQ(qz_hnsw_search(h.h, &q, 10, hits.data(), QZ_DISTANCE_EUCLIDEAN, "other", "x"), 10);
  }
}

TEST(Hnsw, DeleteReinsertAndEntryPoint) {
  const size_t dim = 4, n = 400;
  auto data = gaussian_rows(n, dim, 5);
  Handle h(build(data, dim, nullptr));
  Index* ix = h.ix();
  // Deleting the entry point hands over to the live node with the highest level, lowest number.
  for (int round = 0; round < 3; ++round) {
    size_t ep = ix->entry_point();
    ASSERT_EQ(qz_hnsw_delete(h.h, ep), 0);
    size_t best = SIZE_MAX;
    for (size_t i = 0; i < n; ++i)
      if (!ix->is_deleted(i) && (best == SIZE_MAX || ix->level(i) > ix->level(best))) best = i;
    EXPECT_EQ(ix->entry_point(), best);
    EXPECT_EQ(qz_hnsw_delete(h.h, ep), -1);  // twice
    float z[4] = {0, 0, 0, 0};
    EXPECT_EQ(qz_hnsw_update(h.h, ep, z, dim), -1);
    // No list of a saved section names a deleted node, and no hit is deleted.
    void* out = nullptr;
    ASSERT_EQ(load_bytes(save_bytes(h.h, 4), dim, 4, &out), 0);
    Handle saved(out);
    for (size_t i = 0; i < n; ++i) {
      for (size_t l = 0; l <= ix->level(i); ++l) {
        size_t cnt;
        const int32_t* lst = saved.ix()->links(i, l, &cnt);
        for (size_t j = 0; j < cnt; ++j) EXPECT_FALSE(ix->is_deleted(size_t(lst[j])));
      }
    }
    Hits hits(50);
    View q(&data[ep * dim], dim);
    int got = qz_hnsw_search(h.h, &q, 50, hits.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr);
    EXPECT_EQ(got, 50);
    for (int i = 0; i < got; ++i) EXPECT_NE(hits[i].id, ep);
  }
  EXPECT_EQ(qz_hnsw_delete(h.h, n), -1);
  EXPECT_EQ(qz_hnsw_delete(nullptr, 0), -1);

  // Delete everything: searches find nothing, the next insert becomes the entry point.
  for (size_t i = 0; i < n; ++i) qz_hnsw_delete(h.h, i);
  EXPECT_EQ(ix->entry_point(), SIZE_MAX);
  Hits hits(5);
  View q(&data[0], dim);
  EXPECT_EQ(qz_hnsw_search(h.h, &q, 5, hits.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr), 0);
  EXPECT_EQ(
      qz_hnsw_range_search(h.h, &q, 100, hits.data(), 5, QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr),
      0);
  ASSERT_EQ(qz_hnsw_insert_raw(h.h, &data[0], dim), 0);
  EXPECT_EQ(ix->entry_point(), n);
  EXPECT_EQ(qz_hnsw_count(h.h), n + 1);
  ASSERT_EQ(qz_hnsw_search(h.h, &q, 5, hits.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr), 1);
  EXPECT_EQ(hits[0].id, n);
}

TEST(Hnsw, UpdateMovesTheRow) {
  const size_t dim = 4, n = 300;
  auto data = gaussian_rows(n, dim, 9);
  Handle h(build(data, dim, nullptr));
  float far[4] = {50, 50, 50, 50};
  ASSERT_EQ(qz_hnsw_update(h.h, 17, far, dim), 0);
  EXPECT_EQ(soa_storage_get_data(h.ix()->storage(), 17)[0], 50.0f);
  View q(far, dim);
  Hits hits(1);
  ASSERT_EQ(qz_hnsw_search(h.h, &q, 1, hits.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr), 1);
  EXPECT_EQ(hits[0].id, 17u);
  EXPECT_EQ(hits[0].distance, 0.0f);
  EXPECT_EQ(qz_hnsw_update(h.h, n, far, dim), -1);
  EXPECT_EQ(qz_hnsw_update(h.h, 1, far, 3), -1);
  EXPECT_EQ(qz_hnsw_update(h.h, 1, nullptr, dim), -1);
}

// With half of the nodes gone, up to the threshold of them still unrepaired, searches still
// reach the live rows and never return a deleted one, in memory and after a save and load; once
// every repair is done, a save and load answers the same.
TEST(Hnsw, SearchesStayGoodAfterManyDeletes) {
  const size_t dim = 16, n = 3000, k = 10;
  auto data = gaussian_rows(n, dim, 41);
  auto queries = gaussian_rows(40, dim, 42);
  Handle h(build(data, dim, nullptr));
  std::vector<bool> keep(n, true);
  for (size_t i = 0; i < n; i += 2) {
    ASSERT_EQ(qz_hnsw_delete(h.h, i), 0);
    keep[i] = false;
  }
  EXPECT_EQ(h.ix()->unrepaired(), h.ix()->repair_threshold());
  for (int repaired = 0; repaired < 2; ++repaired) {
    SCOPED_TRACE(repaired);
    if (repaired) h.ix()->repair_deleted(SIZE_MAX);
    void* out = nullptr;
    ASSERT_EQ(load_bytes(save_bytes(h.h, 4), dim, 4, &out), 0);
    Handle l(out);
    size_t found = 0, found_loaded = 0;
    for (size_t qi = 0; qi < queries.size() / dim; ++qi) {
      View q(&queries[qi * dim], dim);
      Hits a(k), b(k);
      const int na = qz_hnsw_search(h.h, &q, k, a.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr);
      const int nb = qz_hnsw_search(l.h, &q, k, b.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr);
      ASSERT_EQ(na, int(k));
      ASSERT_EQ(nb, na);
      auto gt = truth(data, dim, &queries[qi * dim], k, QZ_DISTANCE_EUCLIDEAN, &keep);
      std::set<size_t> g(gt.begin(), gt.end());
      for (int i = 0; i < na; ++i) {
        EXPECT_TRUE(keep[a[i].id]);
        EXPECT_TRUE(keep[b[i].id]);
        if (repaired) {
          EXPECT_EQ(a[i].id, b[i].id);
        }
        found += g.count(a[i].id);
        found_loaded += g.count(b[i].id);
      }
    }
    EXPECT_GE(double(found) / double(queries.size() / dim * k), 0.9);
    EXPECT_GE(double(found_loaded) / double(queries.size() / dim * k), 0.9);
  }
  EXPECT_EQ(h.ix()->unrepaired(), 0u);
}

// A row moved far away is named only by the node it chose at its new place; deleting that node
// reconnects the nodes that named it through its own neighbours, so the moved row is still the
// nearest hit there, in memory and after a save and load, whichever other row is deleted.
TEST(Hnsw, DeleteReconnectsThroughTheDeletedNodesNeighbours) {
  const size_t dim = 2, n = 20;
  const float far[2] = {50, 50};
  View q(far, dim);
  size_t cases = 0, missed = 0;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    auto data = gaussian_rows(n, dim, seed);
    for (size_t gone = 0; gone < n; ++gone) {
      if (gone == 1) continue;
      Handle h(build(data, dim, nullptr));
      ASSERT_EQ(qz_hnsw_update(h.h, 1, far, dim), 0);
      ASSERT_EQ(qz_hnsw_delete(h.h, gone), 0);
      void* out = nullptr;
      ASSERT_EQ(load_bytes(save_bytes(h.h, 4), dim, 4, &out), 0);
      Handle l(out);
      for (void* ix : {h.h, l.h}) {
        Hits one(1);
        const int got =
            qz_hnsw_search(ix, &q, 1, one.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr);
        if (got != 1 || one[0].id != 1 || one[0].distance != 0.0f) ++missed;
      }
      ++cases;
    }
  }
  EXPECT_EQ(cases, 228u);
  EXPECT_EQ(missed, 0u);
}

// Deletes mixed with inserts and moves, on small lists that are chosen again all the time (and a
// second layer that is deleted from too): no live list is left naming a deleted node, a save and
// load gives back the same lists and answers, and the live rows are still found.
// The arena of layer-0 reverse entries against plain per-node vectors: blocks move to larger
// sizes, freed blocks are reused by other nodes, and the arena itself moves as it grows (past
// its first 2 MiB), without any node's entries changing.
TEST(Hnsw, ReverseEntryArenaKeepsEveryNodesEntries) {
  const size_t nodes = 40;
  qz::hnsw::RevEntries rev;
  rev.reserve_nodes(nodes);
  std::vector<std::vector<uint32_t>> ref(nodes);
  for (size_t i = 0; i < nodes; ++i) rev.add_node();
  std::mt19937 rng(9);
  std::vector<uint32_t> got;
  auto same = [&](size_t node) {
    rev.take(uint32_t(node), got);
    std::vector<uint32_t> want = ref[node];
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << "node " << node;
    ref[node].clear();
  };
  for (int op = 0; op < 600000; ++op) {
    // Four hubs only gather entries (their blocks grow through every size); the other nodes
    // gather, drop and hand over a few at a time, taking and giving back small blocks.
    if (op % 2 == 0) {
      const uint32_t v = rng() % 5000;
      rev.push(uint32_t(op / 2 % 4), v);
      ref[op / 2 % 4].push_back(v);
      continue;
    }
    const size_t node = 4 + rng() % (nodes - 4);
    const uint32_t r = rng() % 100;
    if (r < 70) {
      const uint32_t v = rng() % 5000;
      rev.push(uint32_t(node), v);
      ref[node].push_back(v);
    } else if (r < 95) {
      const uint32_t v = ref[node].empty() || rng() % 4 == 0 ? 6000 + rng() % 10
                                                             : ref[node][rng() % ref[node].size()];
      const auto it = std::find(ref[node].begin(), ref[node].end(), v);
      ASSERT_EQ(rev.remove(uint32_t(node), v), it != ref[node].end());
      if (it != ref[node].end()) ref[node].erase(it);
    } else {
      same(node);
    }
  }
  EXPECT_GT(rev.bytes(), size_t{2} << 20);
  for (size_t i = 0; i < nodes; ++i) same(i);
}

// A loaded graph's reverse entries, laid out at once from each node's count: every node holds
// its entries in the order they were given, in a block that later pushes grow from as usual, and
// removes and takes keep working on them.
TEST(Hnsw, ReverseEntriesLaidOutAtOnceKeepWorking) {
  // Counts below, at and past the block sizes 4, 6, 8, 12, 16, ..., and nodes with none.
  const std::vector<uint32_t> counts = {0, 1, 4, 5, 6, 7, 12, 13, 33, 100, 0, 2};
  qz::hnsw::RevEntries rev;
  rev.reserve_nodes(counts.size());
  for (size_t i = 0; i < counts.size(); ++i) rev.add_node();
  std::vector<std::vector<uint32_t>> ref(counts.size());
  rev.fill_loaded(counts, [&](auto&& put) {
    // One entry per node in turn, so the nodes' entries arrive interleaved.
    for (uint32_t round = 0; round < 100; ++round)
      for (size_t v = 0; v < counts.size(); ++v)
        if (round < counts[v]) {
          put(uint32_t(v), round * 16 + uint32_t(v));
          ref[v].push_back(round * 16 + uint32_t(v));
        }
  });
  for (size_t v = 0; v < counts.size(); ++v) {
    size_t n = 0;
    const uint32_t* e = rev.entries(uint32_t(v), &n);
    ASSERT_EQ(n, counts[v]) << "node " << v;
    EXPECT_TRUE(std::equal(ref[v].begin(), ref[v].end(), e)) << "node " << v;
  }
  for (size_t v = 0; v < counts.size(); ++v)
    for (uint32_t k = 0; k < 9; ++k) {
      rev.push(uint32_t(v), 5000 + k);
      ref[v].push_back(5000 + k);
    }
  ASSERT_TRUE(rev.remove(9, 16 * 7 + 9));
  ref[9].erase(std::find(ref[9].begin(), ref[9].end(), 16 * 7 + 9));
  EXPECT_FALSE(rev.remove(0, 3));
  std::vector<uint32_t> got;
  for (size_t v = 0; v < counts.size(); ++v) {
    rev.take(uint32_t(v), got);
    std::sort(got.begin(), got.end());
    std::sort(ref[v].begin(), ref[v].end());
    EXPECT_EQ(got, ref[v]) << "node " << v;
  }
}

TEST(Hnsw, ChurnLeavesNoLiveListNamingADeletedNode) {
  const size_t dim = 8, n = 1500, k = 10;
  auto data = gaussian_rows(n, dim, 61);
  auto moved = gaussian_rows(n, dim, 62);
  auto queries = gaussian_rows(30, dim, 63);
  QZ_HNSWConfig c{};
  c.M = 4;
  c.efConstruction = 60;
  c.efSearch = 80;
  Handle h(qz_hnsw_create(dim, &c, nullptr));
  Index* ix = h.ix();
  std::vector<bool> keep(n, true);
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(qz_hnsw_insert_raw(h.h, &data[i * dim], dim), 0);
    if (i % 5 == 4 && keep[i - 2]) {
      ASSERT_EQ(qz_hnsw_update(h.h, i - 2, &moved[(i - 2) * dim], dim), 0);
      std::copy(&moved[(i - 2) * dim], &moved[(i - 1) * dim], &data[(i - 2) * dim]);
    }
    if (i % 3 == 2) {
      // Every third a row from the recent past, and now and then the entry point itself.
      const size_t gone = i % 33 == 2 ? ix->entry_point() : i - 1;
      if (keep[gone]) {
        ASSERT_EQ(qz_hnsw_delete(h.h, gone), 0);
        keep[gone] = false;
      }
    }
  }
  // A save with repairs still to come writes no list naming a deleted node.
  for (size_t gone = 50; gone < n; gone += 150) {
    if (!keep[gone]) continue;
    ASSERT_EQ(qz_hnsw_delete(h.h, gone), 0);
    keep[gone] = false;
  }
  {
    void* pending = nullptr;
    ASSERT_GT(ix->unrepaired(), 0u);
    ASSERT_EQ(load_bytes(save_bytes(h.h, 4), dim, 4, &pending), 0);
    Handle p(pending);
    for (size_t i = 0; i < n; ++i)
      for (size_t lv = 0; lv <= ix->level(i); ++lv) {
        size_t cnt;
        const int32_t* lst = p.ix()->links(i, lv, &cnt);
        for (size_t j = 0; j < cnt; ++j) EXPECT_FALSE(ix->is_deleted(size_t(lst[j])));
      }
  }
  // Once repaired, no live list in memory names one either.
  ix->repair_deleted(SIZE_MAX);
  void* out = nullptr;
  ASSERT_EQ(load_bytes(save_bytes(h.h, 4), dim, 4, &out), 0);
  Handle l(out);
  size_t upper = 0;
  for (size_t i = 0; i < n; ++i) {
    if (ix->is_deleted(i)) continue;
    for (size_t lv = 0; lv <= ix->level(i); ++lv) {
      size_t cnt, lcnt;
      const int32_t* lst = ix->links(i, lv, &cnt);
      const int32_t* lls = l.ix()->links(i, lv, &lcnt);
      ASSERT_EQ(cnt, lcnt) << "node " << i << " layer " << lv;
      for (size_t j = 0; j < cnt; ++j) {
        EXPECT_FALSE(ix->is_deleted(size_t(lst[j]))) << "node " << i << " layer " << lv;
        EXPECT_EQ(lst[j], lls[j]);
      }
      upper += lv > 0 ? 1 : 0;
    }
  }
  EXPECT_GT(upper, 0u);
  size_t found = 0;
  for (size_t qi = 0; qi < queries.size() / dim; ++qi) {
    View q(&queries[qi * dim], dim);
    Hits a(k), b(k);
    const int na = qz_hnsw_search(h.h, &q, k, a.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr);
    ASSERT_EQ(na, int(k));
    ASSERT_EQ(qz_hnsw_search(l.h, &q, k, b.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr), na);
    auto gt = truth(data, dim, &queries[qi * dim], k, QZ_DISTANCE_EUCLIDEAN, &keep);
    std::set<size_t> g(gt.begin(), gt.end());
    for (int i = 0; i < na; ++i) {
      EXPECT_TRUE(keep[a[i].id]);
      EXPECT_EQ(a[i].id, b[i].id);
      found += g.count(a[i].id);
    }
  }
  EXPECT_GE(double(found) / double(queries.size() / dim * k), 0.9);
}

// Moved rows, the entry point among them, are linked again: each is the nearest hit for its new
// floats, while the rows left in place are still found. Built without a reserve, so the node
// tables grow along the way.
TEST(Hnsw, UpdatesLinkTheNodeAgain) {
  const size_t dim = 8, n = 2000;
  auto data = gaussian_rows(n, dim, 31);
  auto moved = gaussian_rows(n, dim, 32);
  QZ_HNSWConfig c{};
  c.M = 8;
  c.efConstruction = 100;
  Handle h(qz_hnsw_create(dim, &c, nullptr));
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(qz_hnsw_insert_raw(h.h, &data[i * dim], dim), 0);
  std::vector<size_t> which = {h.ix()->entry_point()};
  for (size_t i = 1; i < n; i += 3) which.push_back(i);
  for (size_t i : which) {
    ASSERT_EQ(qz_hnsw_update(h.h, i, &moved[i * dim], dim), 0);
    std::copy(&moved[i * dim], &moved[(i + 1) * dim], &data[i * dim]);
  }
  EXPECT_EQ(qz_hnsw_count(h.h), n);
  size_t missed = 0;
  for (size_t i = 0; i < n; ++i) {
    View q(&data[i * dim], dim);
    Hits one(1);
    if (qz_hnsw_search(h.h, &q, 1, one.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr) != 1 ||
        one[0].distance != 0.0f)
      ++missed;
  }
  EXPECT_EQ(missed, 0u);
  auto queries = gaussian_rows(50, dim, 33);
  EXPECT_GE(recall_at(h.h, data, queries, dim, 10, QZ_DISTANCE_EUCLIDEAN), 0.9);
}

TEST(Hnsw, BinaryCodesAndReRanking) {
  const size_t dim = 64, n = 3000;
  auto data = gaussian_rows(n, dim, 31);
  auto queries = gaussian_rows(20, dim, 32);
  QZ_HNSWConfig c{};
  c.use_binary_quant = 1;
  c.efSearch = 200;
  Handle plain(build(data, dim, &c));
  c.quant_rerank = 100;
  Handle rr(build(data, dim, &c));
  double plain_recall = 0, rr_recall = 0;
  Hits hits(10);
  for (size_t qi = 0; qi < 20; ++qi) {
    const float* qp = &queries[qi * dim];
    View q(qp, dim);
    auto gt = truth(data, dim, qp, 10, QZ_DISTANCE_EUCLIDEAN);
    std::set<size_t> g(gt.begin(), gt.end());
    QZ_BinaryVector* qc = binary_quantize(qp, dim);
    int got = qz_hnsw_search(plain.h, &q, 10, hits.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr);
    ASSERT_EQ(got, 10);
    for (int i = 0; i < got; ++i) {
      // Hamming distances of the sign-bit codes.
      QZ_BinaryVector* rc = binary_quantize(&data[hits[i].id * dim], dim);
      EXPECT_EQ(hits[i].distance, float(binary_hamming_distance(qc, rc)));
      binary_vector_destroy(rc);
      plain_recall += g.count(hits[i].id);
      if (i) {
        EXPECT_LE(hits[i - 1].distance, hits[i].distance);
      }
    }
    hits.clear();
    binary_vector_destroy(qc);
    got = qz_hnsw_search(rr.h, &q, 10, hits.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr);
    ASSERT_EQ(got, 10);
    for (int i = 0; i < got; ++i) {
      EXPECT_NEAR(hits[i].distance,
                  ref_score(QZ_DISTANCE_EUCLIDEAN, qp, &data[hits[i].id * dim], dim),
                  1e-3f * hits[i].distance);
      rr_recall += g.count(hits[i].id);
      if (i) {
        EXPECT_LE(hits[i - 1].distance, hits[i].distance);
      }
    }
    hits.clear();
  }
  EXPECT_GT(rr_recall, plain_recall);
  EXPECT_GE(rr_recall / 200.0, 0.4);
  // An update replaces the node's code.
  float ones[64];
  std::fill(ones, ones + 64, 1.0f);
  ASSERT_EQ(qz_hnsw_update(plain.h, 5, ones, dim), 0);
  View q(ones, dim);
  ASSERT_GE(qz_hnsw_search(plain.h, &q, 10, hits.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr),
            1);
  EXPECT_EQ(hits[0].distance, 0.0f);
}

TEST(Hnsw, RangeSearchKeepsHitsWithinTheRadiusInOrder) {
  const size_t dim = 4, n = 2000;
  auto data = gaussian_rows(n, dim, 41);
  QZ_HNSWConfig c{};
  c.efSearch = 400;
  Handle h(build(data, dim, &c));
  float qp[4] = {0.1f, -0.2f, 0.3f, 0.0f};
  View q(qp, dim);
  size_t expect = 0;
  for (size_t i = 0; i < n; ++i)
    expect += ref_score(QZ_DISTANCE_EUCLIDEAN, qp, &data[i * dim], dim) <= 1.0f;
  Hits hits(n);
  int got =
      qz_hnsw_range_search(h.h, &q, 1.0f, hits.data(), n, QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr);
  ASSERT_GT(got, 0);
  EXPECT_GE(size_t(got), expect * 95 / 100);
  EXPECT_LE(size_t(got), expect);
  for (int i = 0; i < got; ++i) {
    EXPECT_LE(hits[i].distance, 1.0f);  // squared distance against the radius
    if (i) {
      EXPECT_LE(hits[i - 1].distance, hits[i].distance);
    }
  }
  hits.clear();
  EXPECT_EQ(
      qz_hnsw_range_search(h.h, &q, 1.0f, hits.data(), 3, QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr),
      3);
}

// ---- the section ----

TEST(HnswSection, SizesOfSmallSections) {
  Handle e(qz_hnsw_create(2, nullptr, nullptr));
  std::string empty = save_bytes(e.h, 4);
  std::string expect;
  put_u32(expect, 16);
  put_u32(expect, 200);
  put_u32(expect, 50);
  put_u32(expect, 16);
  put_u64(expect, 0);
  put_u64(expect, UINT64_MAX);
  EXPECT_EQ(empty, expect);
  void* out = nullptr;
  ASSERT_EQ(load_bytes(empty, 2, 4, &out), 0);
  Handle loaded(out);
  EXPECT_EQ(qz_hnsw_count(out), 0u);
  EXPECT_EQ(loaded.ix()->entry_point(), SIZE_MAX);

  // One node of level 0, no metadata, no neighbours: 32 + 4 + 8 + 4 + 4 bytes.
  QZ_HNSWConfig c{};
  c.M = 1;  // ln 1 = 0: every node gets level 0
  Handle one(qz_hnsw_create(2, &c, nullptr));
  float r[2] = {1.5f, -2};
  ASSERT_EQ(qz_hnsw_insert_raw(one.h, r, 2), 0);
  ASSERT_EQ(one.ix()->level(0), 0u);
  EXPECT_EQ(save_bytes(one.h, 4).size(), 52u);
  EXPECT_EQ(save_bytes(one.h, 1).size(), 48u);  // no pair count
  EXPECT_EQ(qz_hnsw_save(nullptr, stdout, 4), -1);
  EXPECT_EQ(qz_hnsw_save(one.h, nullptr, 4), -1);
  EXPECT_EQ(qz_hnsw_load(nullptr, stdin, 2, 4), -1);
  EXPECT_EQ(load_bytes(empty, 0, 4, &out), -1);
}

// A hand-made section: M 16, nodes of level 0 in dimension 1.
std::string section(uint64_t count, uint64_t entry, const std::vector<std::vector<int64_t>>& lists,
                    uint32_t version = 4) {
  std::string s;
  put_u32(s, 16);
  put_u32(s, 200);
  put_u32(s, 50);
  put_u32(s, 16);
  put_u64(s, count);
  put_u64(s, entry);
  for (uint64_t i = 0; i < count; ++i) {
    put_u32(s, 0);
    put_f32(s, float(i));
    if (version >= 2) put_u32(s, 0);
  }
  for (uint64_t i = 0; i < count; ++i) {
    put_u32(s, uint32_t(lists[i].size()));
    for (int64_t v : lists[i]) put_u64(s, uint64_t(v));
  }
  return s;
}

TEST(HnswSection, HandMadeSectionsLoadOrFailAsStated) {
  void* out = nullptr;
  // Entry point not below count: node 0.
  ASSERT_EQ(load_bytes(section(2, 7, {{1}, {0}}), 1, 4, &out), 0);
  {
    Handle h(out);
    EXPECT_EQ(h.ix()->entry_point(), 0u);
  }
  // 40 entries on layer 0 with M 16: the first 32 are kept.
  std::vector<int64_t> forty;
  for (int i = 0; i < 40; ++i) forty.push_back(1 + (i % 40));
  std::vector<std::vector<int64_t>> lists(41);
  lists[0] = forty;
  ASSERT_EQ(load_bytes(section(41, 0, lists), 1, 4, &out), 0);
  {
    Handle h(out);
    size_t n;
    const int32_t* l = h.ix()->links(0, 0, &n);
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(l[31], 32);
  }
  // A neighbour number equal to count, or negative, fails.
  EXPECT_EQ(load_bytes(section(2, 0, {{2}, {}}), 1, 4, &out), -1);
  EXPECT_EQ(load_bytes(section(2, 0, {{-1}, {}}), 1, 4, &out), -1);
  // Version 1: no pair counts.
  ASSERT_EQ(load_bytes(section(2, 1, {{1}, {0}}, 1), 1, 1, &out), 0);
  {
    Handle h(out);
    EXPECT_EQ(h.ix()->entry_point(), 1u);
    EXPECT_EQ(soa_storage_get_data(h.ix()->storage(), 1)[0], 1.0f);
  }
  // A level above maxLevel is refused; so is a count the bytes cannot hold.
  std::string s = section(1, 0, {{}});
  s[32] = 17;
  EXPECT_EQ(load_bytes(s, 1, 4, &out), -1);
  std::string huge = section(1, 0, {{}});
  huge[16] = char(0xff);
  huge[20] = 0x10;
  EXPECT_EQ(load_bytes(huge, 1, 4, &out), -1);
  // An upper-layer list naming a node that does not reach that layer is refused.
  std::string up;
  put_u32(up, 16);
  put_u32(up, 200);
  put_u32(up, 50);
  put_u32(up, 16);
  put_u64(up, 2);
  put_u64(up, 0);
  put_u32(up, 1);
  put_f32(up, 0);
  put_u32(up, 0);
  put_u32(up, 0);
  put_f32(up, 1);
  put_u32(up, 0);
  put_u32(up, 1);
  put_u64(up, 1);  // node 0, layer 0
  put_u32(up, 1);
  put_u64(up, 1);  // node 0, layer 1 -> node 1 has level 0
  put_u32(up, 0);
  EXPECT_EQ(load_bytes(up, 1, 4, &out), -1);
}

TEST(HnswSection, RoundTripKeepsResultsPairsAndDeletions) {
  const size_t dim = 8, n = 1500;
  auto data = gaussian_rows(n, dim, 51);
  QZ_HNSWConfig c{};
  c.M = 8;
  c.efConstruction = 100;
  c.efSearch = 60;
  Handle h(qz_hnsw_create(dim, &c, nullptr));
  for (size_t i = 0; i < n; ++i) {
    QZ_Vector* v = vector_create_from_data(dim, &data[i * dim]);
    if (i % 3 == 0) {
      vector_set_metadata(v, "a", "1");
      vector_set_metadata(v, "b", std::to_string(i).c_str());  // list reads (b, a)
    }
    ASSERT_EQ(qz_hnsw_insert(h.h, v), 0);
  }
  for (size_t i : {3u, 10u, 11u, 500u}) {
    ASSERT_EQ(qz_hnsw_delete(h.h, i), 0);
    soa_storage_mark_deleted(h.ix()->storage(), i);  // as the database does
  }
  h.ix()->repair_deleted(SIZE_MAX);  // the lists as they stay: a save copies them
  std::string bytes = save_bytes(h.h, 4);
  void* out = nullptr;
  ASSERT_EQ(load_bytes(bytes, dim, 4, &out), 0);
  Handle l(out);
  Index* a = h.ix();
  Index* b = l.ix();
  ASSERT_EQ(b->count(), n);
  EXPECT_EQ(b->entry_point(), a->entry_point());
  EXPECT_EQ(b->config().M, 8u);
  EXPECT_EQ(b->config().efSearch, 60u);
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(b->level(i), a->level(i));
    EXPECT_EQ(b->is_deleted(i), a->is_deleted(i));
    EXPECT_EQ(soa_storage_is_deleted(b->storage(), i), a->is_deleted(i) ? 1 : 0);
    for (size_t lv = 0; lv <= a->level(i); ++lv) {
      size_t na, nb;
      const int32_t* la = a->links(i, lv, &na);
      const int32_t* lb = b->links(i, lv, &nb);
      std::vector<int32_t> live;  // the saved lists leave deleted nodes out
      for (size_t j = 0; j < na; ++j)
        if (!a->is_deleted(size_t(la[j]))) live.push_back(la[j]);
      ASSERT_EQ(live.size(), nb);
      EXPECT_TRUE(std::equal(live.begin(), live.end(), lb));
    }
    const QZ_Metadata* m = soa_storage_get_metadata(b->storage(), i);
    if (i % 3 == 0) {
      ASSERT_NE(m, nullptr);  // reversed: (a, b), and the reserved pair stripped
      EXPECT_STREQ(m->key, "a");
      ASSERT_NE(m->next, nullptr);
      EXPECT_STREQ(m->next->key, "b");
      EXPECT_EQ(m->next->next, nullptr);
    } else {
      EXPECT_EQ(m, nullptr);
    }
  }
  // Identical results.
  auto queries = gaussian_rows(20, dim, 52);
  Hits ha(10), hb(10);
  for (size_t qi = 0; qi < 20; ++qi) {
    View q(&queries[qi * dim], dim);
    int na = qz_hnsw_search(h.h, &q, 10, ha.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr);
    int nb = qz_hnsw_search(out, &q, 10, hb.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr);
    ASSERT_EQ(na, nb);
    for (int i = 0; i < na; ++i) {
      EXPECT_EQ(ha[i].id, hb[i].id);
      EXPECT_EQ(ha[i].distance, hb[i].distance);
    }
    ha.clear();
    hb.clear();
  }
  // Version 1 cannot carry the deletions, and its rows have no pairs.
  std::string v1 = save_bytes(h.h, 1);
  ASSERT_EQ(load_bytes(v1, dim, 1, &out), 0);
  Handle l1(out);
  EXPECT_EQ(soa_storage_get_metadata(l1.ix()->storage(), 0), nullptr);
  // A section saved again from the loaded index is the same bytes (the pair order flips back).
  std::string again = save_bytes(l.h, 4);
  ASSERT_EQ(load_bytes(again, dim, 4, &out), 0);
  Handle l2(out);
  EXPECT_EQ(save_bytes(l2.h, 4), bytes);
}

void expect_same_hits(void* a, void* b, size_t dim, uint32_t seed) {
  auto queries = gaussian_rows(15, dim, seed);
  Hits ha(10), hb(10);
  for (size_t qi = 0; qi < 15; ++qi) {
    View q(&queries[qi * dim], dim);
    int na = qz_hnsw_search(a, &q, 10, ha.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr);
    int nb = qz_hnsw_search(b, &q, 10, hb.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr);
    ASSERT_EQ(na, nb);
    for (int i = 0; i < na; ++i) {
      EXPECT_EQ(ha[i].id, hb[i].id);
      EXPECT_EQ(ha[i].distance, hb[i].distance);
    }
    ha.clear();
    hb.clear();
  }
}

// A loaded index holds the bottom layer's reverse entries only from its first change on. Each
// sequence of changes runs on an index that builds them at the first change and on one that
// built them right after the load: lists, results and saved bytes must match at every step.
TEST(HnswSection, ReopenedIndexBuildsReverseEntriesAtItsFirstChange) {
  const size_t dim = 8, n = 700;
  auto data = gaussian_rows(n + 40, dim, 91);
  QZ_HNSWConfig c{};
  c.M = 5;  // small lists: inserts and repairs choose full lists again
  c.efConstruction = 60;
  Handle h(qz_hnsw_create(dim, &c, nullptr));
  h.ix()->set_level_seed(17);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(qz_hnsw_insert_raw(h.h, &data[i * dim], dim), 0);
  for (size_t i : {4u, 90u, 91u, 300u}) {
    ASSERT_EQ(qz_hnsw_delete(h.h, i), 0);
    soa_storage_mark_deleted(h.ix()->storage(), i);
  }
  const std::string bytes = save_bytes(h.h, 4);

  enum Op { kDelete, kUpdate, kInsert };
  struct Step {
    Op op;
    size_t node;  // deleted or updated node; an insert takes row n + node of data
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"delete first", {{kDelete, 10}, {kDelete, 11}, {kInsert, 0}, {kUpdate, 12}, {kDelete, 500}}},
      {"update first", {{kUpdate, 20}, {kDelete, 21}, {kUpdate, 20}, {kInsert, 1}}},
      {"insert first", {{kInsert, 2}, {kInsert, 3}, {kDelete, 30}, {kUpdate, 31}, {kDelete, n}}},
      {"entry point deleted first", {{kDelete, h.ix()->entry_point()}, {kInsert, 4}}},
      {"a run of deletes", {}},
  };
  // Many deletes, whose repairs each relink rows in the order the reverse entries give them.
  for (size_t i = 1; i < n; i += 3)
    if (i != 4 && i != 91) cases[std::size(cases) - 1].steps.push_back({kDelete, i});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    void* out = nullptr;
    ASSERT_EQ(load_bytes(bytes, dim, 4, &out), 0);
    Handle lazy(out);
    ASSERT_EQ(load_bytes(bytes, dim, 4, &out), 0);
    Handle eager(out);
    lazy.ix()->set_level_seed(5);
    eager.ix()->set_level_seed(5);
    const size_t unbuilt = lazy.ix()->graph_bytes();
    ASSERT_EQ(eager.ix()->build_reverse_entries(), 0);
    // Held entries are counted once built, and only then.
    EXPECT_GT(eager.ix()->graph_bytes(), unbuilt + n * 2 * sizeof(uint32_t));
    // Searches and saves neither need nor build them, and a save gives back the loaded bytes.
    expect_same_hits(lazy.h, eager.h, dim, 92);
    EXPECT_EQ(save_bytes(lazy.h, 4), bytes);
    EXPECT_EQ(lazy.ix()->graph_bytes(), unbuilt);
    EXPECT_EQ(save_bytes(eager.h, 4), bytes);
    for (const Step& st : tc.steps) {
      for (Handle* x : {&lazy, &eager}) {
        switch (st.op) {
          case kDelete:
            EXPECT_EQ(qz_hnsw_delete(x->h, st.node), 0);
            break;
          case kUpdate:
            EXPECT_EQ(qz_hnsw_update(x->h, st.node, &data[(n + 39 - st.node % 30) * dim], dim), 0);
            break;
          case kInsert:
            EXPECT_EQ(qz_hnsw_insert_raw(x->h, &data[(n + st.node) * dim], dim), 0);
            break;
        }
      }
      expect_same_graph(*lazy.ix(), *eager.ix());
    }
    EXPECT_EQ(lazy.ix()->graph_bytes(), eager.ix()->graph_bytes());
    expect_same_hits(lazy.h, eager.h, dim, 93);
    EXPECT_EQ(save_bytes(lazy.h, 4), save_bytes(eager.h, 4));
  }
}

TEST(HnswSection, SettingsWithoutHeaderFieldsTravelOnTheFirstNode) {
  const size_t dim = 8, n = 300;
  auto data = gaussian_rows(n, dim, 71);
  auto queries = gaussian_rows(10, dim, 72);
  struct Case {
    const char* name;
    int binary;
    size_t rerank;
    int acorn;
    size_t hops;
    QZ_DistanceType distance;
  } cases[] = {
      {"cosine", 0, 0, 0, 1, QZ_DISTANCE_COSINE},
      {"binary codes re-ranked", 1, 30, 0, 1, QZ_DISTANCE_EUCLIDEAN},
      {"binary codes, not re-ranked", 1, 0, 0, 1, QZ_DISTANCE_MANHATTAN},
      {"ACORN with two hops", 0, 0, 1, 2, QZ_DISTANCE_DOT_PRODUCT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QZ_HNSWConfig cfg{};
    cfg.M = 8;
    cfg.use_binary_quant = c.binary;
    cfg.quant_rerank = c.rerank;
    cfg.use_acorn = c.acorn;
    cfg.acorn_hops = c.hops;
    cfg.distance_type = c.distance;
    Handle h(qz_hnsw_create(dim, &cfg, nullptr));
    for (size_t i = 0; i < n; ++i) {
      QZ_Vector* v = vector_create_from_data(dim, &data[i * dim]);
      vector_set_metadata(v, "tag", std::to_string(i % 4).c_str());
      ASSERT_EQ(qz_hnsw_insert(h.h, v), 0);
    }
    const std::string bytes = save_bytes(h.h, 4);
    void* out = nullptr;
    ASSERT_EQ(load_bytes(bytes, dim, 4, &out), 0);
    Handle l(out);
    const QZ_HNSWConfig a = h.ix()->config(), b = l.ix()->config();
    EXPECT_EQ(b.use_binary_quant, a.use_binary_quant);
    EXPECT_EQ(b.quant_rerank, a.quant_rerank);
    EXPECT_EQ(b.use_acorn, a.use_acorn);
    EXPECT_EQ(b.acorn_hops, a.acorn_hops);
    EXPECT_EQ(b.distance_type, a.distance_type);
    EXPECT_EQ(l.ix()->has_code(0), c.binary != 0);
    // The first row keeps only its own pair.
    const QZ_Metadata* m = soa_storage_get_metadata(l.ix()->storage(), 0);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->key, "tag");
    EXPECT_EQ(m->next, nullptr);
    // Searched alike (filtered too, where ACORN widens), and built alike from here on.
    Hits ha(10), hb(10);
    for (size_t qi = 0; qi < 10; ++qi) {
      View q(&queries[qi * dim], dim);
      const char* key = qi % 2 ? "tag" : nullptr;
      int na = qz_hnsw_search(h.h, &q, 10, ha.data(), c.distance, key, "1");
      int nb = qz_hnsw_search(out, &q, 10, hb.data(), c.distance, key, "1");
      ASSERT_EQ(na, nb);
      for (int i = 0; i < na; ++i) {
        EXPECT_EQ(ha[i].id, hb[i].id);
        EXPECT_EQ(ha[i].distance, hb[i].distance);
      }
      ha.clear();
      hb.clear();
    }
    EXPECT_EQ(save_bytes(out, 4), bytes);
  }
}

TEST(HnswSection, SettingPairsOutsideTheirValuesFailTheLoad) {
  const size_t dim = 4;
  QZ_HNSWConfig cfg{};
  cfg.distance_type = QZ_DISTANCE_COSINE;
  cfg.use_acorn = 1;
  cfg.acorn_hops = 2;
  Handle h(qz_hnsw_create(dim, &cfg, nullptr));
  auto data = gaussian_rows(5, dim, 73);
  for (size_t i = 0; i < 5; ++i) ASSERT_EQ(qz_hnsw_insert_raw(h.h, &data[i * dim], dim), 0);
  const std::string bytes = save_bytes(h.h, 4);
  // A string is a u32 length and its bytes: the value follows its key.
  auto value_at = [&](const char* key) {
    const size_t at = bytes.find(key);
    EXPECT_NE(at, std::string::npos) << key;
    return at + std::strlen(key) + 4;
  };
  struct Case {
    const char* key;
    char value;
  } cases[] = {
      {qz::kReservedHnswDistanceKey, '9'},   // no such distance
      {qz::kReservedHnswDistanceKey, 'x'},   // not a number
      {qz::kReservedHnswAcornKey, '2'},      // only "1" is written
      {qz::kReservedHnswAcornHopsKey, '3'},  // one or two hops
  };
  void* out = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    std::string b = bytes;
    b[value_at(c.key)] = c.value;
    EXPECT_EQ(load_bytes(b, dim, 4, &out), -1);
  }
  ASSERT_EQ(load_bytes(bytes, dim, 4, &out), 0);
  qz_hnsw_destroy(out);
}

TEST(HnswSection, TruncationsAndByteFlipsFailCleanly) {
  const size_t dim = 3, n = 25;
  auto data = gaussian_rows(n, dim, 61);
  Handle h(qz_hnsw_create(dim, nullptr, nullptr));
  for (size_t i = 0; i < n; ++i) {
    QZ_Vector* v = vector_create_from_data(dim, &data[i * dim]);
    vector_set_metadata(v, "k", std::to_string(i).c_str());
    ASSERT_EQ(qz_hnsw_insert(h.h, v), 0);
  }
  qz_hnsw_delete(h.h, 7);
  std::string bytes = save_bytes(h.h, 4);
  void* out = nullptr;
  for (size_t len = 0; len < bytes.size(); ++len)
    EXPECT_EQ(load_bytes(bytes.substr(0, len), dim, 4, &out), -1) << len;
  std::mt19937 rng(5);
  float qp[3] = {0, 0, 0};
  View q(qp, dim);
  for (int t = 0; t < 300; ++t) {
    std::string b = bytes;
    for (int f = 0; f < 3; ++f) b[rng() % b.size()] ^= char(1u << (rng() % 8));
    if (load_bytes(b, dim, 4, &out) == 0) {
      Handle l(out);
      Hits hits(5);
      EXPECT_GE(qz_hnsw_search(out, &q, 5, hits.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr),
                0);
      float r[3] = {1, 2, 3};
      EXPECT_EQ(qz_hnsw_insert_raw(out, r, dim), 0);
    }
  }
}

TEST(Hnsw, ReserveGrowsAnOwnedStoreOnly) {
  Handle h(qz_hnsw_create(4, nullptr, nullptr));
  ASSERT_EQ(qz_hnsw_reserve(h.h, 5000), 0);
  EXPECT_GE(h.ix()->storage()->capacity, 5000u);
  EXPECT_EQ(qz_hnsw_reserve(h.h, SIZE_MAX), -1);
  QZ_SoAStorage* st = soa_storage_create(4, 16);
  void* b = qz_hnsw_create(4, nullptr, st);
  ASSERT_EQ(qz_hnsw_reserve(b, 5000), 0);
  EXPECT_EQ(st->capacity, 16u);
  qz_hnsw_destroy(b);
  soa_storage_destroy(st);
}

}  // namespace

}  // namespace hnsw_test
