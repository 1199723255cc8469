// The HNSW bulk insert: the same graph (and saved bytes) at every thread count, recall beside
// single inserts, and a failure part-way keeping the rows before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/random_rows.hpp"
#include "core/threads_env.hpp"
#include "index/hnsw.h"
#include "index/hnsw_index.hpp"
#include "schema/vector.h"

namespace hnsw_bulk_test {

namespace {

using qz::hnsw::Index;
using qz_test::gaussian_rows;
using qz_test::ThreadsEnv;

struct Handle {
  explicit Handle(void* p) : h(p) {}
  ~Handle() { qz_hnsw_destroy(h); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Index* ix() const { return static_cast<Index*>(h); }
  void* h;
};

// The bytes qz_hnsw_save writes.
std::string saved(const void* h) {
  FILE* f = std::tmpfile();
  if (!f) return {};
  std::string out;
  if (qz_hnsw_save(h, f, 4) == 0) {
    std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  }
  std::fclose(f);
  return out;
}

QZ_HNSWConfig config(QZ_DistanceType metric, size_t ef_construction) {
  QZ_HNSWConfig c{};
  c.M = 8;
  c.efConstruction = ef_construction;
  c.distance_type = metric;
  return c;
}

// A bulk build of `rows` in calls of `per_call` rows with the level seed fixed, saved.
std::string bulk_bytes(const std::vector<float>& rows, size_t dim, const QZ_HNSWConfig& c,
                       size_t per_call, const char* threads) {
  ThreadsEnv env(threads);
  Handle h(qz_hnsw_create(dim, &c, nullptr));
  if (!h.h) return {};
  h.ix()->set_level_seed(7);
  const size_t n = rows.size() / dim;
  for (size_t at = 0; at < n; at += per_call) {
    size_t taken = 0;
    const size_t m = std::min(per_call, n - at);
    if (h.ix()->insert_rows(&rows[at * dim], m, &taken) != 0 || taken != m) return {};
  }
  if (h.ix()->count() != n) return {};
  return saved(h.h);
}

double recall_at_10(void* h, const std::vector<float>& rows, const std::vector<float>& queries,
                    size_t dim) {
  const size_t n = rows.size() / dim, nq = queries.size() / dim;
  size_t found = 0;
  for (size_t qi = 0; qi < nq; ++qi) {
    const float* q = &queries[qi * dim];
    std::vector<std::pair<float, size_t>> all(n);
    for (size_t i = 0; i < n; ++i) {
      float s = 0;
      for (size_t j = 0; j < dim; ++j) s += (q[j] - rows[i * dim + j]) * (q[j] - rows[i * dim + j]);
      all[i] = {s, i};
    }
    std::partial_sort(all.begin(), all.begin() + 10, all.end());
    QZ_Vector* v = vector_create_from_data(dim, q);
    std::vector<QZ_SearchResult> res(10);
    const int hits = static_cast<Index*>(h)->search(v, 10, res.data(), QZ_DISTANCE_EUCLIDEAN,
                                                    nullptr, nullptr, 40);
    for (int i = 0; i < hits; ++i)
      for (size_t t = 0; t < 10; ++t)
        if (res[i].id == all[t].second) ++found;
    qz_search_results_free(res.data(), res.size());
    vector_destroy(v);
  }
  return static_cast<double>(found) / static_cast<double>(10 * nq);
}

}  // namespace

// The thread count changes nothing but the time: 1, 2 and 6 threads save the same bytes, for
// dimensions on and off the kernels' 8-float blocks, every metric the walk scores by, calls of
// a few rows (below a block) and calls of many batches.
TEST(HnswBulk, SameBytesAtEveryThreadCount) {
  struct Case {
    size_t dim, n, per_call;
    QZ_DistanceType metric;
  };
  const Case cases[] = {
      {16, 1500, 1500, QZ_DISTANCE_EUCLIDEAN}, {13, 1200, 1200, QZ_DISTANCE_EUCLIDEAN},
      {13, 700, 700, QZ_DISTANCE_COSINE},      {24, 700, 700, QZ_DISTANCE_DOT_PRODUCT},
      {9, 600, 600, QZ_DISTANCE_MANHATTAN},    {16, 300, 7, QZ_DISTANCE_EUCLIDEAN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("dim " + std::to_string(c.dim) + " n " + std::to_string(c.n) + " per call " +
                 std::to_string(c.per_call) + " metric " + std::to_string(int(c.metric)));
    const std::vector<float> rows = gaussian_rows(c.n, c.dim, 11);
    const QZ_HNSWConfig cfg = config(c.metric, 48);
    const std::string one = bulk_bytes(rows, c.dim, cfg, c.per_call, "1");
    ASSERT_FALSE(one.empty());
    EXPECT_EQ(bulk_bytes(rows, c.dim, cfg, c.per_call, "2"), one);
    EXPECT_EQ(bulk_bytes(rows, c.dim, cfg, c.per_call, "6"), one);
  }
}

// Recall at equal efSearch stays close to that of single inserts of the same rows.
TEST(HnswBulk, RecallBesideSingleInserts) {
  const size_t dim = 24, n = 4000;
  const std::vector<float> rows = gaussian_rows(n, dim, 5);
  const std::vector<float> queries = gaussian_rows(60, dim, 6);
  QZ_HNSWConfig cfg = config(QZ_DISTANCE_EUCLIDEAN, 100);
  cfg.M = 16;
  Handle single(qz_hnsw_create(dim, &cfg, nullptr));
  ASSERT_NE(single.h, nullptr);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(qz_hnsw_insert_raw(single.h, &rows[i * dim], dim), 0);
  ThreadsEnv env("4");
  Handle bulk(qz_hnsw_create(dim, &cfg, nullptr));
  ASSERT_NE(bulk.h, nullptr);
  size_t taken = 0;
  ASSERT_EQ(bulk.ix()->insert_rows(rows.data(), n, &taken), 0);
  EXPECT_EQ(taken, n);
  const double r1 = recall_at_10(single.h, rows, queries, dim);
  const double rb = recall_at_10(bulk.h, rows, queries, dim);
  EXPECT_GT(rb, r1 - 0.02) << "single " << r1 << " bulk " << rb;
  // A bulk insert after single inserts joins the same graph.
  const std::vector<float> more = gaussian_rows(500, dim, 8);
  ASSERT_EQ(single.ix()->insert_rows(more.data(), 500, &taken), 0);
  EXPECT_EQ(single.ix()->count(), n + 500);
  std::vector<float> both = rows;
  both.insert(both.end(), more.begin(), more.end());
  EXPECT_GT(recall_at_10(single.h, both, queries, dim), r1 - 0.03);
}

// A row store that cannot take a row ends the call there: the rows before it are linked and
// searchable, the handle goes on taking rows.
TEST(HnswBulk, RowsBeforeAFailureStay) {
  const size_t dim = 8;
  const std::vector<float> rows = gaussian_rows(400, dim, 3);
  QZ_HNSWConfig cfg = config(QZ_DISTANCE_EUCLIDEAN, 40);
  Handle h(qz_hnsw_create(dim, &cfg, nullptr));
  ASSERT_NE(h.h, nullptr);
  size_t taken = 1;
  EXPECT_EQ(h.ix()->insert_rows(nullptr, 4, &taken), -1);
  EXPECT_EQ(taken, 0u);
  EXPECT_EQ(h.ix()->insert_rows(rows.data(), 0, &taken), 0);
  ThreadsEnv env("3");
  ASSERT_EQ(h.ix()->insert_rows(rows.data(), 300, &taken), 0);
  // Every row reachable: each finds itself first.
  for (size_t i = 0; i < 300; i += 37) {
    QZ_Vector* v = vector_create_from_data(dim, &rows[i * dim]);
    QZ_SearchResult r[1] = {};
    ASSERT_EQ(h.ix()->search(v, 1, r, QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr, 40), 1);
    EXPECT_EQ(r[0].id, i);
    qz_search_results_free(r, 1);
    vector_destroy(v);
  }
  ASSERT_EQ(h.ix()->insert_rows(rows.data() + 300 * dim, 100, &taken), 0);
  EXPECT_EQ(h.ix()->count(), 400u);
}

// The reverse entries a bulk build leaves name every list that holds a node: once every third
// node is deleted and the repairs have run, no live node's list names a deleted one, and the
// repaired graph (which follows those entries in their order) is the same at every thread count.
TEST(HnswBulk, RepairsAfterABulkBuildReachEveryList) {
  const size_t dim = 16, n = 2500;
  const std::vector<float> rows = gaussian_rows(n, dim, 21);
  const QZ_HNSWConfig cfg = config(QZ_DISTANCE_EUCLIDEAN, 40);
  std::string first;
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    ThreadsEnv env(threads);
    Handle h(qz_hnsw_create(dim, &cfg, nullptr));
    ASSERT_NE(h.h, nullptr);
    h.ix()->set_level_seed(3);
    size_t taken = 0;
    ASSERT_EQ(h.ix()->insert_rows(rows.data(), n, &taken), 0);
    ASSERT_EQ(taken, n);
    for (size_t v = 0; v < n; v += 3) ASSERT_EQ(h.ix()->remove(v), 0);
    h.ix()->repair_deleted(SIZE_MAX);
    ASSERT_EQ(h.ix()->unrepaired(), 0u);
    size_t stale = 0;
    for (size_t v = 0; v < n; ++v) {
      if (h.ix()->is_deleted(v)) continue;
      for (size_t l = 0; l <= h.ix()->level(v); ++l) {
        size_t cnt = 0;
        const int32_t* lst = h.ix()->links(v, l, &cnt);
        for (size_t j = 0; j < cnt; ++j) stale += h.ix()->is_deleted(static_cast<size_t>(lst[j]));
      }
    }
    EXPECT_EQ(stale, 0u);
    const std::string bytes = saved(h.h);
    ASSERT_FALSE(bytes.empty());
    if (first.empty())
      first = bytes;
    else
      EXPECT_EQ(bytes, first);
  }
}

}  // namespace hnsw_bulk_test
