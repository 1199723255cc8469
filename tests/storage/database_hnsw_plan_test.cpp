// Single inserts and updates of an HNSW database, which plan beside searches and commit under
// the write lock, through the C calls: the rows are stored, logged and found as the one-step
// calls gave them, the graph is the one single inserts and updates of the index build, a log
// replay gives the same rows, and every refusal stores and logs nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/random_rows.hpp"
#include "core/temp_dir_util.hpp"
#include "index/hnsw.h"
#include "index/hnsw_index.hpp"
#include "schema/vector.h"
#include "storage/database.hpp"
#include "storage/database_test_util.hpp"

namespace database_hnsw_plan_test {

using namespace qz_test;

namespace {

constexpr size_t kDim = 10;

qz::hnsw::Index* graph(const Db& db) { return static_cast<qz::hnsw::Index*>(db->index); }

QZ_HNSWConfig config(QZ_DistanceType metric) {
  QZ_HNSWConfig c{};
  c.M = 6;
  c.efConstruction = 32;
  c.efSearch = 64;
  c.distance_type = metric;
  return c;
}

std::vector<float> stored(const Db& db, size_t row) {
  const float* p = database_get_vector(db.get(), row);
  return p ? std::vector<float>(p, p + kDim) : std::vector<float>{};
}

TEST(DatabaseHnswPlan, InsertsBuildTheGraphOfSingleInsertsAndAreFound) {
  const struct {
    QZ_DistanceType metric;
    bool normalised;
  } cases[] = {
      {QZ_DISTANCE_EUCLIDEAN, false},
      {QZ_DISTANCE_COSINE, false},
      {QZ_DISTANCE_EUCLIDEAN, true},  // the index plans on the scaled floats
  };
  const size_t n = 400;
  const std::vector<float> rows = gaussian_rows(n, kDim, 21);
  const std::vector<float> moved = gaussian_rows(n, kDim, 22);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "metric " << c.metric << " scaled " << c.normalised);
    const QZ_HNSWConfig cfg = config(c.metric);
    Db db(db_open_with_hnsw_config(nullptr, kDim, QZ_INDEX_TYPE_HNSW, &cfg));
    ASSERT_TRUE(db);
    db_set_cosine_normalized(db.get(), c.normalised ? 1 : 0);
    graph(db)->set_level_seed(5);
    graph(db)->set_repair_threshold(6);
    // The index alone, fed the stored floats by its own one-step insert.
    void* plain = qz_hnsw_create(kDim, &cfg, nullptr);
    ASSERT_NE(plain, nullptr);
    qz::hnsw::Index* ref = static_cast<qz::hnsw::Index*>(plain);
    ref->set_level_seed(5);
    ref->set_repair_threshold(6);
    std::vector<bool> dead(n, false);
    for (size_t i = 0; i < n; ++i) {
      const std::string v = "r" + std::to_string(i);
      size_t id = SIZE_MAX;
      const char* key = "k";
      const char* val = v.c_str();
      ASSERT_EQ(qz::db::insert_with_id(db.get(), &rows[i * kDim], kDim, &key, &val, 1, &id), 0);
      EXPECT_EQ(id, i);
      QZ_Vector* copy = vector_create_from_data(kDim, database_get_vector(db.get(), i));
      ASSERT_EQ(ref->insert_vector(copy), 0);
      if (i % 9 == 4) {
        ASSERT_EQ(db_delete_vector_by_index(db.get(), i / 3), 0);
        ASSERT_EQ(ref->remove(i / 3), 0);
        dead[i / 3] = true;
      }
      // Updates plan beside searches too; stored as given, also in cosine mode.
      if (i % 11 == 6 && !dead[i / 2]) {
        const float* to = &moved[i * kDim];
        ASSERT_EQ(db_update_vector(db.get(), i / 2, to, kDim), 0);
        ASSERT_EQ(ref->update(i / 2, to, kDim), 0);
      }
    }
    ASSERT_EQ(database_count(db.get()), n);
    const qz::hnsw::Index& got = *graph(db);
    ASSERT_EQ(got.count(), ref->count());
    EXPECT_EQ(got.entry_point(), ref->entry_point());
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(got.level(i), ref->level(i));
      for (size_t l = 0; l <= got.level(i); ++l) {
        size_t a = 0, b = 0;
        const int32_t* la = got.links(i, l, &a);
        const int32_t* lb = ref->links(i, l, &b);
        ASSERT_EQ(std::vector<int32_t>(la, la + a), std::vector<int32_t>(lb, lb + b))
            << "node " << i << " layer " << l;
      }
    }
    qz_hnsw_destroy(plain);
    // Every live row is its own nearest, with its pair; no deleted row is a hit.
    size_t found = 0;
    for (size_t i = 0; i < n; ++i) {
      const std::vector<float> q = stored(db, i);
      Hits h(3);
      const int k = db_search(db.get(), q.data(), 3, h.data(), cfg.distance_type);
      ASSERT_GT(k, 0);
      for (int j = 0; j < k; ++j) EXPECT_FALSE(dead[h[j].id]) << h[j].id;
      if (!dead[i] && h[0].id == i) ++found;
    }
    size_t live = 0;
    for (bool d : dead) live += !d;
    EXPECT_GE(found, live - live / 50);
    Hits h(1);
    ASSERT_EQ(db_search_with_filter_expr(db.get(), stored(db, 9).data(), 1, h.data(),
                                         cfg.distance_type, "k == 'r9'"),
              1);
    EXPECT_EQ(h[0].id, 9u);
  }
}

TEST(DatabaseHnswPlan, ALogReplayGivesTheSameRows) {
  unsetenv("QZ_WAL_DIR");
  TempDir dir("hnsw_plan");
  const std::string path = dir.file("db.qz");
  const std::vector<float> rows = gaussian_rows(150, kDim, 3);
  std::vector<std::vector<float>> before;
  {
    Db db(db_open(path.c_str(), kDim, QZ_INDEX_TYPE_HNSW));
    ASSERT_TRUE(db);
    db_set_cosine_normalized(db.get(), 1);
    for (size_t i = 0; i < 150; ++i) {
      const std::string v = "r" + std::to_string(i % 5);
      ASSERT_EQ(db_add_vector_with_metadata(db.get(), &rows[i * kDim], kDim, "g", v.c_str()), 0);
      if (i % 20 == 19) {
        ASSERT_EQ(db_delete_vector_by_index(db.get(), i - 10), 0);
      }
    }
    ASSERT_EQ(db_update_vector(db.get(), 3, &rows[149 * kDim], kDim), 0);
    for (size_t i = 0; i < 150; ++i) before.push_back(stored(db, i));
    // One record per change, in the order they were applied, the floats as stored.
    const std::vector<LogRecord> log = read_log(path + ".wal", kDim, QZ_INDEX_TYPE_HNSW);
    ASSERT_EQ(log.size(), 150u + 7u + 1u);
    size_t row = 0;
    for (const LogRecord& r : log) {
      ASSERT_NE(r.type, '!');
      if (r.type != 'I') continue;
      const float* p = database_get_vector(db.get(), row);
      if (p && row != 3) {
        EXPECT_EQ(r.data, std::vector<float>(p, p + kDim)) << row;
      }
      ++row;
    }
    EXPECT_EQ(row, 150u);
  }
  Db db(db_open(path.c_str(), kDim, QZ_INDEX_TYPE_HNSW));
  ASSERT_TRUE(db);
  ASSERT_EQ(database_count(db.get()), 150u);
  for (size_t i = 0; i < 150; ++i) EXPECT_EQ(stored(db, i), before[i]) << i;
  Hits h(1);
  ASSERT_EQ(db_search(db.get(), before[40].data(), 1, h.data(), QZ_DISTANCE_EUCLIDEAN), 1);
  EXPECT_EQ(h[0].id, 40u);
  EXPECT_EQ(db_count_by_filter(db.get(), "g == 'r1'"), 30);
  EXPECT_EQ(db_count_by_filter(db.get(), "g == 'r4'"), 30 - 7);  // rows 9, 29, ..., 129 deleted
}

TEST(DatabaseHnswPlan, RefusedInsertsStoreAndLogNothing) {
  unsetenv("QZ_WAL_DIR");
  TempDir dir("hnsw_plan");
  const std::string path = dir.file("db.qz");
  const std::vector<float> rows = gaussian_rows(12, kDim, 4);
  Db db(db_open(path.c_str(), kDim, QZ_INDEX_TYPE_HNSW));
  ASSERT_TRUE(db);
  for (size_t i = 0; i < 8; ++i) ASSERT_EQ(db_add_vector(db.get(), &rows[i * kDim], kDim), 0);
  QZ_ResourceLimits lim{0, 10, 0};
  ASSERT_EQ(db_set_resource_limits(db.get(), &lim), 0);
  std::vector<float> bad(rows.begin(), rows.begin() + kDim);
  bad[2] = std::nanf("");
  EXPECT_EQ(db_add_vector(db.get(), bad.data(), kDim), -1);
  EXPECT_EQ(db_add_vector(db.get(), &rows[0], kDim - 1), -1);
  EXPECT_EQ(db_upsert(db.get(), 9, &rows[8 * kDim], kDim), -1);  // not the next number
  EXPECT_EQ(db_upsert(db.get(), 8, &rows[8 * kDim], kDim), 0);
  EXPECT_EQ(db_add_vector(db.get(), &rows[9 * kDim], kDim), 0);
  EXPECT_EQ(db_add_vector(db.get(), &rows[10 * kDim], kDim), -1);  // the vector limit
  EXPECT_EQ(database_count(db.get()), 10u);
  EXPECT_EQ(graph(db)->count(), 10u);
  EXPECT_EQ(read_log(path + ".wal", kDim, QZ_INDEX_TYPE_HNSW).size(), 10u);
}

TEST(DatabaseHnswPlan, AnInsertThatGrowsTheTablesStillCommitsBesideSearches) {
  // A reopened database holds its tables at their room (32768 nodes give exactly that): the
  // first insert grows every one of them, where they are, and commits beside searches.
  const size_t n = 32768;
  const std::vector<float> rows = gaussian_rows(n + 1, kDim, 9);
  TempDir dir("hnsw_plan");
  const std::string path = dir.file("full.qz");
  {
    Db db(db_open(nullptr, kDim, QZ_INDEX_TYPE_HNSW));
    ASSERT_TRUE(db);
    ASSERT_EQ(db_add_vectors(db.get(), rows.data(), n, kDim), 0);
    ASSERT_EQ(db_save(db.get(), path.c_str()), 0);
  }
  Db db(db_open(path.c_str(), kDim, QZ_INDEX_TYPE_HNSW));
  ASSERT_TRUE(db);
  ASSERT_EQ(database_count(db.get()), n);
  qz::hnsw::Index* ix = graph(db);
  ASSERT_EQ(ix->plan_next_insert(&rows[n * kDim], kDim), 0);
  EXPECT_TRUE(ix->commits_beside_searches());
  ix->drop_planned_insert();
  ASSERT_EQ(db_add_vector(db.get(), &rows[n * kDim], kDim), 0);
  EXPECT_EQ(stored(db, n), std::vector<float>(&rows[n * kDim], &rows[(n + 1) * kDim]));
  Hits h(1);
  ASSERT_EQ(db_search(db.get(), &rows[n * kDim], 1, h.data(), QZ_DISTANCE_EUCLIDEAN), 1);
  EXPECT_EQ(h[0].id, n);
}

}  // namespace

}  // namespace database_hnsw_plan_test
