// An HNSW database end to end: opens, single and batch inserts, searches under every distance,
// the key/value filter, per-query breadth, range search, deletes and updates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>

#include "index/hnsw.h"
#include "index/hnsw_index.hpp"
#include "storage/database.hpp"
#include "storage/database_test_util.hpp"

namespace database_hnsw_test {

using namespace qz_test;

namespace {

const qz::hnsw::Index* graph(const Db& db) {
  return static_cast<const qz::hnsw::Index*>(db->index);
}

TEST(DatabaseHnsw, OpensWithDefaultsOrAConfiguration) {
  Db d = open_db(8, QZ_INDEX_TYPE_HNSW);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(d->soa_storage, nullptr);
  EXPECT_EQ(graph(d)->storage(), d->soa_storage);  // the index borrows the database's rows
  EXPECT_EQ(graph(d)->config().M, 16u);

  QZ_HNSWConfig c{};
  c.M = 8;
  c.efSearch = 77;
  c.use_binary_quant = 1;
  c.distance_type = QZ_DISTANCE_COSINE;
  Db h(db_open_with_hnsw_config(nullptr, 8, QZ_INDEX_TYPE_HNSW, &c));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(graph(h)->config().M, 8u);
  EXPECT_EQ(graph(h)->config().efSearch, 77u);
  EXPECT_EQ(graph(h)->config().use_binary_quant, 1);
  Db n(db_open_with_hnsw_config(nullptr, 8, QZ_INDEX_TYPE_HNSW, nullptr));
  EXPECT_EQ(graph(n)->config().efSearch, 50u);
  EXPECT_EQ(db_open_with_hnsw_config(nullptr, 0, QZ_INDEX_TYPE_HNSW, &c), nullptr);
  c.M = 100000;
  EXPECT_EQ(db_open_with_hnsw_config(nullptr, 8, QZ_INDEX_TYPE_HNSW, &c), nullptr);
  // Another type: exactly db_open, the configuration unused.
  Db f(db_open_with_hnsw_config(nullptr, 8, QZ_INDEX_TYPE_FLAT, &c));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->index_type, QZ_INDEX_TYPE_FLAT);
}

TEST(DatabaseHnsw, InsertsOneByOneAndInBatchesThenSearches) {
  const size_t dim = 16, n = 2000;
  auto rows = random_rows(n, dim, 3);
  Db db = open_db(dim, QZ_INDEX_TYPE_HNSW);
  for (size_t i = 0; i < 500; ++i) {
    if (i % 2)
      ASSERT_EQ(db_add_vector(db.get(), &rows[i * dim], dim), 0);
    else
      ASSERT_EQ(
          db_add_vector_with_metadata(db.get(), &rows[i * dim], dim, "half", i % 4 ? "b" : "a"), 0);
  }
  // The batch path: one reserve, then raw inserts.
  ASSERT_EQ(db_add_vectors(db.get(), &rows[500 * dim], n - 500, dim), 0);
  EXPECT_EQ(database_count(db.get()), n);
  EXPECT_EQ(qz_hnsw_count(db->index), n);
  EXPECT_EQ(db->soa_storage->count, n);

  for (QZ_DistanceType t : {QZ_DISTANCE_EUCLIDEAN, QZ_DISTANCE_COSINE, QZ_DISTANCE_DOT_PRODUCT,
                            QZ_DISTANCE_MANHATTAN, QZ_DISTANCE_HAMMING}) {
    SCOPED_TRACE(int(t));
    Hits hits(10);
    const float* q = &rows[1234 * dim];
    int got = db_search(db.get(), q, 10, hits.data(), t);
    ASSERT_EQ(got, 10);
    for (int i = 1; i < got; ++i) EXPECT_LE(hits[i - 1].distance, hits[i].distance);
    if (t != QZ_DISTANCE_DOT_PRODUCT) {
      EXPECT_EQ(hits[0].id, 1234u);
    }
  }
  // The key/value filter runs inside the index over its candidate heap (efSearch 50 here, with
  // one row in sixteen matching: a few hits).
  Hits hits(10);
  int got = db_search_filtered(db.get(), &rows[4 * dim], 10, hits.data(), QZ_DISTANCE_EUCLIDEAN,
                               "half", "a");
  ASSERT_GE(got, 1);
  EXPECT_EQ(hits[0].id, 4u);
  for (int i = 0; i < got; ++i) EXPECT_EQ(hits[i].id % 4, 0u);
  // Per-query breadth: k 100 is answered in full; the index's own setting is untouched.
  Hits many(100);
  QZ_SearchParams p{};
  p.ef_search = 300;
  EXPECT_EQ(db_search_with_params(db.get(), &rows[0], 100, many.data(), QZ_DISTANCE_EUCLIDEAN, &p),
            100);
  EXPECT_EQ(graph(db)->ef_search(), 50u);
  // Range search in ascending squared distance.
  Hits in(50);
  got = db_range_search(db.get(), &rows[0], 2.0f, in.data(), 50, QZ_DISTANCE_EUCLIDEAN);
  ASSERT_GT(got, 0);
  EXPECT_EQ(in[0].id, 0u);
  for (int i = 0; i < got; ++i) EXPECT_LE(in[i].distance, 2.0f);
}

TEST(DatabaseHnsw, DeletesAndUpdates) {
  const size_t dim = 8, n = 600;
  auto rows = random_rows(n, dim, 9);
  Db db = open_db(dim, QZ_INDEX_TYPE_HNSW);
  ASSERT_EQ(db_add_vectors(db.get(), rows.data(), n, dim), 0);
  ASSERT_EQ(db_delete_vector_by_index(db.get(), 10), 0);
  EXPECT_EQ(db_delete_vector_by_index(db.get(), 10), -1);     // twice
  EXPECT_EQ(soa_storage_is_deleted(db->soa_storage, 10), 1);  // the database flags the row
  Hits hits(5);
  ASSERT_EQ(db_search(db.get(), &rows[10 * dim], 5, hits.data(), QZ_DISTANCE_EUCLIDEAN), 5);
  for (auto& h : hits.r) EXPECT_NE(h.id, 10u);
  // An update keeps the node's links: move the row a little.
  std::vector<float> far(rows.begin() + 20 * dim, rows.begin() + 21 * dim);
  for (float& x : far) x *= 0.95f;
  EXPECT_EQ(db_update_vector(db.get(), 10, far.data(), dim), -1);  // deleted
  ASSERT_EQ(db_update_vector(db.get(), 20, far.data(), dim), 0);
  Hits one(1);
  ASSERT_EQ(db_search(db.get(), far.data(), 1, one.data(), QZ_DISTANCE_EUCLIDEAN), 1);
  EXPECT_EQ(one[0].id, 20u);
  EXPECT_EQ(one[0].distance, 0.0f);
  // Metadata updates re-index the row; the filtered search follows.
  const char* k[] = {"color"};
  const char* v[] = {"red"};
  ASSERT_EQ(db_update_vector_metadata(db.get(), 30, k, v, 1), 0);
  Hits red(3);
  ASSERT_EQ(db_search_filtered(db.get(), &rows[30 * dim], 3, red.data(), QZ_DISTANCE_EUCLIDEAN,
                               "color", "red"),
            1);
  EXPECT_EQ(red[0].id, 30u);
  // Deleting every row leaves an empty answer; the next insert is found again.
  for (size_t i = 0; i < n; ++i) db_delete_vector_by_index(db.get(), i);
  Hits none(3);
  EXPECT_EQ(db_search(db.get(), &rows[0], 3, none.data(), QZ_DISTANCE_EUCLIDEAN), 0);
  ASSERT_EQ(db_add_vector(db.get(), &rows[0], dim), 0);
  ASSERT_EQ(db_search(db.get(), &rows[0], 3, none.data(), QZ_DISTANCE_EUCLIDEAN), 1);
  EXPECT_EQ(none[0].id, n);
}

// Rows given new floats are found by their new floats afterwards: by a plain and a filtered
// search, after a save and reopen, after a log replay and after a compaction.
TEST(DatabaseHnsw, UpdatedRowsAreFoundAtTheirNewPlace) {
  const size_t dim = 16, n = 3000, moved = 500;
  auto rows = random_rows(n, dim, 21);
  auto fresh = random_rows(moved, dim, 22);
  TempPath file;
  std::vector<size_t> which;
  for (size_t i = 0; i < moved; ++i) which.push_back((i * 7919) % n);
  std::sort(which.begin(), which.end());
  which.erase(std::unique(which.begin(), which.end()), which.end());

  // How many moved rows a k-1 search (filtered or not) misses.
  auto misses = [&](const Db& db) {
    size_t plain = 0, filtered = 0;
    for (size_t j = 0; j < which.size(); ++j) {
      const float* q = &fresh[j * dim];
      Hits one(1), tagged(1);
      if (db_search(db.get(), q, 1, one.data(), QZ_DISTANCE_EUCLIDEAN) != 1 ||
          one[0].id != which[j])
        ++plain;
      if (db_search_filtered(db.get(), q, 1, tagged.data(), QZ_DISTANCE_EUCLIDEAN, "g",
                             std::to_string(which[j] % 5).c_str()) != 1 ||
          tagged[0].id != which[j])
        ++filtered;
    }
    return std::make_pair(plain, filtered);
  };
  {
    Db db(db_open(file.path.c_str(), dim, QZ_INDEX_TYPE_HNSW));
    ASSERT_NE(db, nullptr);
    for (size_t i = 0; i < n; ++i) {
      const std::string v = std::to_string(i % 5);
      ASSERT_EQ(db_add_vector_with_metadata(db.get(), &rows[i * dim], dim, "g", v.c_str()), 0);
    }
    ASSERT_EQ(db_save(db.get(), file.path.c_str()), 0);
    for (size_t j = 0; j < which.size(); ++j)
      ASSERT_EQ(db_update_vector(db.get(), which[j], &fresh[j * dim], dim), 0);
    EXPECT_EQ(misses(db), std::make_pair(size_t{0}, size_t{0}));
    // Closed without a save: the updates come back from the log.
  }
  {
    Db db(db_open(file.path.c_str(), dim, QZ_INDEX_TYPE_HNSW));
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(misses(db), std::make_pair(size_t{0}, size_t{0})) << "after the log replay";
    ASSERT_EQ(db_save(db.get(), file.path.c_str()), 0);
  }
  {
    Db db(db_open(file.path.c_str(), dim, QZ_INDEX_TYPE_HNSW));
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(misses(db), std::make_pair(size_t{0}, size_t{0})) << "after a save and reopen";
    ASSERT_EQ(db_compact(db.get()), 0);
    EXPECT_EQ(misses(db), std::make_pair(size_t{0}, size_t{0})) << "after a compaction";
    // Moving the same rows again, and the entry point among them, keeps them reachable.
    const size_t entry = graph(db)->entry_point();
    ASSERT_EQ(db_update_vector(db.get(), entry, &rows[0], dim), 0);
    Hits one(1), back(1);
    ASSERT_EQ(db_search(db.get(), &rows[0], 1, one.data(), QZ_DISTANCE_EUCLIDEAN), 1);
    EXPECT_EQ(one[0].distance, 0.0f);
    ASSERT_EQ(db_update_vector(db.get(), entry, &rows[entry * dim], dim), 0);
    ASSERT_EQ(db_search(db.get(), &rows[entry * dim], 1, back.data(), QZ_DISTANCE_EUCLIDEAN), 1);
    EXPECT_EQ(back[0].id, entry);
  }
}

TEST(DatabaseHnsw, BinaryCodesThroughTheDatabase) {
  const size_t dim = 32, n = 800;
  auto rows = random_rows(n, dim, 5);
  QZ_HNSWConfig c{};
  c.use_binary_quant = 1;
  c.quant_rerank = 50;
  Db db(db_open_with_hnsw_config(nullptr, dim, QZ_INDEX_TYPE_HNSW, &c));
  ASSERT_EQ(db_add_vectors(db.get(), rows.data(), n, dim), 0);
  Hits hits(5);
  ASSERT_EQ(db_search(db.get(), &rows[77 * dim], 5, hits.data(), QZ_DISTANCE_EUCLIDEAN), 5);
  EXPECT_EQ(hits[0].id, 77u);  // re-ranked with exact distances
  EXPECT_EQ(hits[0].distance, 0.0f);
}

// A hit's score as a plain loop sums it: one float accumulator per sum, terms in index order
// (squared for Euclidean and Hamming, as an HNSW database answers).
float plain_score(QZ_DistanceType t, const float* q, const float* x, size_t dim) {
  float s = 0.0f, qq = 0.0f, xx = 0.0f;
  for (size_t i = 0; i < dim; ++i) {
    if (t == QZ_DISTANCE_COSINE) {
      s += q[i] * x[i];
      qq += q[i] * q[i];
      xx += x[i] * x[i];
    } else if (t == QZ_DISTANCE_DOT_PRODUCT) {
      s += q[i] * x[i];
    } else if (t == QZ_DISTANCE_MANHATTAN) {
      s += std::fabs(q[i] - x[i]);
    } else {
      const float d = q[i] - x[i];
      s += d * d;
    }
  }
  if (t == QZ_DISTANCE_COSINE) {
    const float nq = std::sqrt(qq), nx = std::sqrt(xx);
    return nq == 0.0f || nx == 0.0f ? 1.0f : 1.0f - s / (nx * nq);
  }
  return t == QZ_DISTANCE_DOT_PRODUCT ? -s : s;
}

// Through the database, plain and with binary codes re-ranked: k-NN, a filtered search of few
// rows (scored exactly), a range search and a batch give each hit the plain loop's distance bit
// for bit, hits in ascending order of it (equal ones by row number).
TEST(DatabaseHnsw, HitsCarryThePlainLoopSums) {
  const size_t n = 400, nq = 8, k = 10;
  for (size_t dim : {8u, 13u, 64u}) {
    const auto rows = gaussian_rows(n, dim, 61 + uint32_t(dim));
    const auto queries = gaussian_rows(nq, dim, 62 + uint32_t(dim));
    for (QZ_DistanceType t : {QZ_DISTANCE_EUCLIDEAN, QZ_DISTANCE_COSINE, QZ_DISTANCE_DOT_PRODUCT,
                              QZ_DISTANCE_MANHATTAN, QZ_DISTANCE_HAMMING}) {
      for (int binary : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "dim " << dim << " metric " << t << " codes " << binary);
        QZ_HNSWConfig c{};
        c.distance_type = t;
        c.efSearch = 40;
        c.use_binary_quant = binary;
        c.quant_rerank = binary ? 30 : 0;
        Db db(db_open_with_hnsw_config(nullptr, dim, QZ_INDEX_TYPE_HNSW, &c));
        ASSERT_NE(db, nullptr);
        for (size_t i = 0; i < n; ++i)
          ASSERT_EQ(db_add_vector_with_metadata(db.get(), &rows[i * dim], dim, "tenth",
                                                i % 10 == 4 ? "y" : "n"),
                    0);
        auto check = [&](const float* q, Hits& hits, int got, bool tenth, const char* what) {
          for (int i = 0; i < got; ++i) {
            const size_t id = hits[i].id;
            ASSERT_LT(id, n) << what;
            EXPECT_TRUE(!tenth || id % 10 == 4) << what;
            const float want = plain_score(t, q, &rows[id * dim], dim);
            EXPECT_EQ(std::memcmp(&hits[i].distance, &want, 4), 0)
                << what << " hit " << i << " row " << id << ": " << hits[i].distance << " against "
                << want;
            if (i > 0) {
              const QZ_SearchResult& a = hits[size_t(i) - 1];
              EXPECT_TRUE(a.distance < hits[i].distance ||
                          (a.distance == hits[i].distance && a.id < id))
                  << what << " hit " << i;
            }
          }
        };
        for (size_t qi = 0; qi < nq; ++qi) {
          const float* q = &queries[qi * dim];
          Hits knn(k), few(k), range(k);
          ASSERT_EQ(db_search(db.get(), q, k, knn.data(), t), int(k));
          check(q, knn, int(k), false, "knn");
          ASSERT_EQ(db_search_filtered(db.get(), q, k, few.data(), t, "tenth", "y"), int(k));
          check(q, few, int(k), true, "filtered");
          const float radius = std::max(0.0f, knn[6].distance);
          const int got = db_range_search(db.get(), q, radius, range.data(), k, t);
          ASSERT_GE(got, 7);
          for (int i = 0; i < got; ++i) EXPECT_LE(range[i].distance, radius);
          check(q, range, got, false, "range");
        }
        std::vector<QZ_SearchResult> batch(nq * k);
        ASSERT_EQ(db_search_batch(db.get(), queries.data(), nq, k, batch.data(), t), int(nq * k));
        for (size_t qi = 0; qi < nq; ++qi) {
          Hits one(k);
          for (size_t i = 0; i < k; ++i) one[i] = batch[qi * k + i];
          check(&queries[qi * dim], one, int(k), false, "batch");
        }
      }
    }
  }
}

}  // namespace

}  // namespace database_hnsw_test
