// IVF-Flat and IVF-SQ8 databases: the configuration opens, training through the database,
// inserts, searches with per-query probe counts and the key/value filter, deletes and updates.
#include "storage/database_ivf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/database.h"
#include "storage/database.hpp"
#include "storage/database_test_util.hpp"

namespace database_ivf_test {

namespace {

using qz_test::Db;
using qz_test::Hits;

struct Kind {
  const char* name;
  QZ_IndexType type;
  int (*train)(QZ_Database*, const float*, size_t, size_t);
  // Opens with nlist lists and nprobe 1; rerank covers everything, so results are exact.
  QZ_Database* (*open)(const char* path, size_t dim, size_t nlist);
};

QZ_Database* open_flat(const char* path, size_t dim, size_t nlist) {
  QZ_IVFFlatConfig c{nlist, 1, 8, 0};
  return db_open_with_ivfflat_config(path, dim, QZ_INDEX_TYPE_IVFFLAT, &c);
}
QZ_Database* open_sq8(const char* path, size_t dim, size_t nlist) {
  QZ_IVFSQ8Config c{nlist, 1, 8, 0, 1, 100000};
  return db_open_with_ivfsq8_config(path, dim, QZ_INDEX_TYPE_IVFSQ8, &c);
}

const Kind kKinds[] = {{"ivfflat", QZ_INDEX_TYPE_IVFFLAT, db_ivfflat_train, open_flat},
                       {"ivfsq8", QZ_INDEX_TYPE_IVFSQ8, db_ivfsq8_train, open_sq8}};

// Rows drawn around 8 centres so lists are meaningful.
std::vector<float> rows_around_centres(size_t n, size_t dim, unsigned seed) {
  std::vector<float> centres = qz_test::random_rows(8, dim, seed);
  std::vector<float> noise = qz_test::random_rows(n, dim, seed + 1);
  std::vector<float> out(n * dim);
  for (size_t i = 0; i < n; ++i)
    for (size_t d = 0; d < dim; ++d)
      out[i * dim + d] = 4.0f * centres[(i % 8) * dim + d] + 0.2f * noise[i * dim + d];
  return out;
}

TEST(DatabaseIvf, OpensWithAndWithoutConfiguration) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    Db plain(db_open(nullptr, 8, k.type));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->index_type, k.type);
    EXPECT_EQ(k.open(nullptr, 0, 4), nullptr);
    // With a path the log is opened for the first session too, as db_open does; where no log
    // can be made the open fails.
    qz_test::TempPath tp;
    Db with_path(k.open(tp.path.c_str(), 8, 4));
    ASSERT_TRUE(with_path);
    EXPECT_EQ(with_path->filepath, tp.path);
    EXPECT_EQ(with_path->wal_path, tp.path + ".wal");
    EXPECT_NE(with_path->wal, nullptr);
    with_path.reset();
    std::remove((tp.path + ".wal").c_str());
    EXPECT_EQ(k.open("some/missing/dir/db1", 8, 4), nullptr);
    std::string long_path(1030, 'x');
    EXPECT_EQ(k.open(long_path.c_str(), 8, 4), nullptr);
  }
  // Another type: exactly db_open.
  QZ_IVFFlatConfig fc{4, 1, 1, 0};
  Db flat(db_open_with_ivfflat_config(nullptr, 8, QZ_INDEX_TYPE_FLAT, &fc));
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->index_type, QZ_INDEX_TYPE_FLAT);
  QZ_IVFSQ8Config sc{4, 1, 1, 0, 0, 10};
  Db kd(db_open_with_ivfsq8_config(nullptr, 8, QZ_INDEX_TYPE_KDTREE, &sc));
  ASSERT_TRUE(kd);
  EXPECT_EQ(kd->index_type, QZ_INDEX_TYPE_KDTREE);
  // The defaults: 64 lists need 64 training rows.
  Db def(db_open_with_ivfsq8_config(nullptr, 4, QZ_INDEX_TYPE_IVFSQ8, nullptr));
  std::vector<float> rows = qz_test::random_rows(64, 4, 3);
  EXPECT_EQ(db_ivfsq8_train(def.get(), rows.data(), 63, 4), -1);
  EXPECT_EQ(db_ivfsq8_train(def.get(), rows.data(), 64, 4), 0);
}

TEST(DatabaseIvf, TrainInsertSearchDeleteUpdate) {
  const size_t dim = 12, n = 400, nlist = 16;
  std::vector<float> rows = rows_around_centres(n, dim, 17);
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    Db db(k.open(nullptr, dim, nlist));
    ASSERT_TRUE(db);
    EXPECT_EQ(db_add_vector(db.get(), rows.data(), dim), -1);  // not trained
    const Kind& other = &k == &kKinds[0] ? kKinds[1] : kKinds[0];
    EXPECT_EQ(other.train(db.get(), rows.data(), n, dim), -1);  // another kind's training
    EXPECT_EQ(k.train(db.get(), rows.data(), n, dim + 1), -1);
    EXPECT_EQ(k.train(db.get(), rows.data(), nlist - 1, dim), -1);
    ASSERT_EQ(k.train(db.get(), rows.data(), n, dim), 0);
    for (size_t i = 0; i < n; ++i) {
      std::string tag = std::to_string(i % 4);
      ASSERT_EQ(
          db_add_vector_with_metadata(db.get(), rows.data() + i * dim, dim, "tag", tag.c_str()), 0);
    }
    EXPECT_EQ(database_count(db.get()), n);

    // Probing every list per query gives the exact neighbours; the default single probe may not.
    const QZ_SearchParams all{0, nlist, 0};
    std::vector<float> queries = rows_around_centres(10, dim, 99);
    for (size_t qi = 0; qi < 10; ++qi) {
      const float* q = queries.data() + qi * dim;
      Hits hits(10);
      ASSERT_EQ(db_search_with_params(db.get(), q, 10, hits.data(), QZ_DISTANCE_EUCLIDEAN, &all),
                10);
      auto want = qz_test::brute_knn(rows, dim, q, 10, QZ_DISTANCE_EUCLIDEAN);
      for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(hits[i].id, want[i].second);
        EXPECT_EQ(hits[i].distance, want[i].first);
      }
      Hits one(10);
      EXPECT_GE(db_search(db.get(), q, 10, one.data(), QZ_DISTANCE_EUCLIDEAN), 0);
    }
    // Filtered, through the index's own filter: near row 2 (centre 2, tag 2) tag 2 matches; near
    // row 0 the single probed list (tag 0 only) holds no tag 2, so further lists are probed until
    // 20 are found.
    Hits f(20);
    int nf = db_search_filtered(db.get(), rows.data() + 2 * dim, 20, f.data(),
                                QZ_DISTANCE_EUCLIDEAN, "tag", "2");
    ASSERT_GT(nf, 0);
    for (int i = 0; i < nf; ++i) EXPECT_EQ(f[i].id % 4, 2u);
    Hits far(20);
    ASSERT_EQ(db_search_filtered(db.get(), rows.data(), 20, far.data(), QZ_DISTANCE_EUCLIDEAN,
                                 "tag", "2"),
              20);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(far[i].id % 4, 2u);

    // Delete: the row is gone from searches; deleting again fails.
    ASSERT_EQ(db_delete_vector_by_index(db.get(), 0), 0);
    EXPECT_EQ(db_delete_vector_by_index(db.get(), 0), -1);
    Hits h(1);
    ASSERT_EQ(
        db_search_with_params(db.get(), rows.data(), 1, h.data(), QZ_DISTANCE_EUCLIDEAN, &all), 1);
    EXPECT_NE(h[0].id, 0u);
    // Update: row 5 takes row 6's floats and is found with a single probe where they lie.
    ASSERT_EQ(db_update_vector(db.get(), 5, rows.data() + 1 * dim, dim), 0);
    EXPECT_EQ(db_update_vector(db.get(), 0, rows.data(), dim), -1);  // deleted
    Hits u(2);
    ASSERT_EQ(db_search(db.get(), rows.data() + 1 * dim, 2, u.data(), QZ_DISTANCE_EUCLIDEAN), 2);
    std::vector<size_t> ids = {u[0].id, u[1].id};
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<size_t>{1, 5}));
    EXPECT_EQ(u[0].distance, 0.0f);
    EXPECT_EQ(u[1].distance, 0.0f);
    // Range: hits within the radius, each truly within it.
    Hits r(50);
    int nr =
        db_range_search(db.get(), rows.data() + dim, 1.0f, r.data(), 50, QZ_DISTANCE_EUCLIDEAN);
    ASSERT_GE(nr, 2);
    for (int i = 0; i < nr; ++i) EXPECT_LE(r[i].distance, 1.0f);
  }
}

}  // namespace

}  // namespace database_ivf_test
