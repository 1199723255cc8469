// Compaction: thresholds, renumbering with the index and metadata index rebuilt, snapshots of
// the database file, log records after a renumbering, failures that leave everything as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "multimodal/metadata_index.h"
#include "storage/database.hpp"
#include "storage/database_file_util.hpp"

namespace database_compact_test {

using namespace qz_test;

namespace {

class Compact : public ::testing::TestWithParam<QZ_IndexType> {};

// n rows (i, i) with the pair id=i; the rows in `dead` deleted.
Db make(QZ_IndexType t, size_t n, std::vector<size_t> dead, const char* path = nullptr) {
  Db db(db_open(path, 2, t));
  for (size_t i = 0; i < n; ++i) {
    float v[2] = {float(i), float(i)};
    std::string id = std::to_string(i);
    EXPECT_EQ(db_add_vector_with_metadata(db.get(), v, 2, "id", id.c_str()), 0);
  }
  for (size_t r : dead) EXPECT_EQ(db_delete_vector_by_index(db.get(), r), 0);
  return db;
}

std::vector<size_t> rows_of(const QZ_Database* db, const std::string& id) {
  std::vector<size_t> out(8);
  int n = metadata_index_query(db->metadata_index, "id", id.c_str(), out.data(), out.size());
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace

TEST_P(Compact, DeletedRatioThreshold) {
  struct Case {
    size_t rows;
    double threshold;
    size_t want_count;
  } cases[] = {
      {10, 0.1, 9},   // ratio 0.1 reaches the default threshold
      {11, 0.1, 11},  // 1/11 does not
      {11, 0.0, 10},
      {10, 0.5, 10},
  };
  for (const Case& c : cases) {
    Db db = make(GetParam(), c.rows, {3});
    db_set_deleted_ratio_threshold(db.get(), c.threshold);
    ASSERT_EQ(db_compact(db.get()), 0);
    EXPECT_EQ(database_count(db.get()), c.want_count) << c.rows << " " << c.threshold;
  }
  // No deleted row: nothing changes, even at threshold 0.
  Db db = make(GetParam(), 5, {});
  db_set_deleted_ratio_threshold(db.get(), 0.0);
  QZ_SoAStorage* before = db->soa_storage;
  ASSERT_EQ(db_compact(db.get()), 0);
  EXPECT_EQ(db->soa_storage, before);
  EXPECT_EQ(database_count(db.get()), 5u);
  EXPECT_EQ(db_compact(nullptr), -1);
}

TEST_P(Compact, RenumbersRowsAndRebuildsIndexes) {
  Db db = make(GetParam(), 5, {1});
  db_set_deleted_ratio_threshold(db.get(), 0.0);
  ASSERT_EQ(db_compact(db.get()), 0);
  EXPECT_EQ(database_count(db.get()), 4u);
  EXPECT_EQ(soa_storage_count(db->soa_storage), 4u);
  // Rows 0, 2, 3, 4 became 0, 1, 2, 3, with their pairs.
  for (size_t k = 0; k < 4; ++k) {
    const size_t old = k == 0 ? 0 : k + 1;
    const float* v = database_get_vector(db.get(), k);
    ASSERT_TRUE(v);
    EXPECT_EQ(v[0], float(old));
    EXPECT_EQ(rows_of(db.get(), std::to_string(old)), std::vector<size_t>{k});
  }
  EXPECT_TRUE(rows_of(db.get(), "1").empty());
  // The index answers with the new numbers.
  Hits hits(2);
  float q[2] = {3.1f, 3.1f};
  ASSERT_EQ(db_search(db.get(), q, 2, hits.data(), QZ_DISTANCE_EUCLIDEAN), 2);
  EXPECT_EQ(hits[0].id, 2u);
  qz_search_results_free(hits.data(), 2);
  ASSERT_EQ(db_search_filtered(db.get(), q, 2, hits.data(), QZ_DISTANCE_EUCLIDEAN, "id", "4"), 1);
  EXPECT_EQ(hits[0].id, 3u);
  // Writes go on at the new numbers.
  float v[2] = {9, 9};
  ASSERT_EQ(db_add_vector(db.get(), v, 2), 0);
  EXPECT_EQ(database_get_vector(db.get(), 4)[0], 9.0f);
  ASSERT_EQ(db_delete_vector_by_index(db.get(), 0), 0);
}

TEST_P(Compact, EveryRowGoneLeavesAStoreThatGrows) {
  Db db = make(GetParam(), 3, {0, 1, 2});
  ASSERT_EQ(db_compact(db.get()), 0);
  EXPECT_EQ(database_count(db.get()), 0u);
  for (int i = 0; i < 2000; ++i) {  // past the first capacity
    float v[2] = {float(i), 1};
    ASSERT_EQ(db_add_vector(db.get(), v, 2), 0) << i;
  }
  EXPECT_EQ(database_count(db.get()), 2000u);
  Hits hits(1);
  float q[2] = {1500, 1};
  ASSERT_EQ(db_search(db.get(), q, 1, hits.data(), QZ_DISTANCE_EUCLIDEAN), 1);
  EXPECT_EQ(hits[0].id, 1500u);
}

TEST_P(Compact, SnapshotAtLogThresholdAndAfterRenumbering) {
  TempDir dir;
  std::string p = dir.file("db");
  {
    // The log threshold alone: nothing deleted, threshold 0.
    Db db = make(GetParam(), 4, {}, p.c_str());
    db_set_wal_compaction_threshold(db.get(), 0);
    ASSERT_EQ(db_compact(db.get()), 0);
    EXPECT_EQ(file_size(p + ".wal"), 16);
    QZ_DBStats st;
    db_get_stats(db.get(), &st);
    EXPECT_EQ(st.total_wal_records, 0u);
    EXPECT_TRUE(exists(p));
    EXPECT_FALSE(exists(p + ".tmp"));
    // Below a large threshold and nothing renumbered: no snapshot.
    db_set_wal_compaction_threshold(db.get(), 1 << 30);
    float v[2] = {7, 7};
    ASSERT_EQ(db_add_vector(db.get(), v, 2), 0);
    ASSERT_EQ(db_compact(db.get()), 0);
    EXPECT_GT(file_size(p + ".wal"), 16);
    // Renumbered: a snapshot whatever the threshold, and later records in the new numbering.
    ASSERT_EQ(db_delete_vector_by_index(db.get(), 1), 0);
    ASSERT_EQ(db_delete_vector_by_index(db.get(), 2), 0);
    ASSERT_EQ(db_compact(db.get()), 0);
    EXPECT_EQ(database_count(db.get()), 3u);
    EXPECT_EQ(file_size(p + ".wal"), 16);
    ASSERT_EQ(db_delete_vector_by_index(db.get(), 1), 0);  // was row 3
  }
  Db db(db_open(p.c_str(), 2, GetParam()));
  ASSERT_TRUE(db);
  std::vector<Row> got = contents(db.get());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, (std::vector<float>{0, 0}));
  EXPECT_EQ(got[1].data, (std::vector<float>{7, 7}));
  EXPECT_EQ(rows_of(db.get(), "0").size(), 1u);
}

TEST_P(Compact, RenumberingWithoutALogKeepsLaterRecordsInStep) {
  // A file but no log at compaction time (no snapshot): a log attached afterwards must still
  // name rows as a reopen of the file numbers them.
  TempDir dir;
  std::string p = dir.file("db");
  std::vector<Row> want;
  {
    Db db = make(GetParam(), 12, {}, p.c_str());
    ASSERT_EQ(db_save(db.get(), nullptr), 0);
    db_disable_wal(db.get());
    for (size_t r : {0, 4, 5, 9}) ASSERT_EQ(db_delete_vector_by_index(db.get(), r), 0);
    ASSERT_EQ(db_compact(db.get()), 0);
    ASSERT_EQ(database_count(db.get()), 8u);
    // The deletes above were never logged: the file still has them. Save elsewhere only.
    ASSERT_EQ(db_set_wal(db.get(), (p + ".wal").c_str()), 0);
    float v[2] = {50, 50};
    ASSERT_EQ(db_add_vector_with_metadata(db.get(), v, 2, "id", "50"), 0);
    ASSERT_EQ(db_delete_vector_by_index(db.get(), 8), 0);  // the row just inserted
    ASSERT_EQ(db_add_vector_with_metadata(db.get(), v, 2, "id", "51"), 0);
    float u[2] = {60, 60};
    ASSERT_EQ(db_update_vector(db.get(), 2, u, 2), 0);     // was row 3
    ASSERT_EQ(db_delete_vector_by_index(db.get(), 6), 0);  // was row 10
  }
  Db db(db_open(p.c_str(), 2, GetParam()));
  ASSERT_TRUE(db);
  std::vector<Row> got = contents(db.get());
  // The file's 12 rows, with row 3 updated, row 10 deleted, and "51" added.
  ASSERT_EQ(got.size(), 12u);
  auto has = [&](float x, const char* id) {
    for (const Row& r : got)
      if (r.data[0] == x && !r.pairs.empty() && r.pairs[0].second == id) return true;
    return false;
  };
  EXPECT_TRUE(has(60, "3"));
  EXPECT_FALSE(has(3, "3"));
  EXPECT_FALSE(has(10, "10"));
  EXPECT_TRUE(has(50, "51"));
  EXPECT_FALSE(has(50, "50"));
  EXPECT_TRUE(has(0, "0"));
}

TEST_P(Compact, FailedSnapshotLeavesEverythingAsItWas) {
  TempDir dir;
  std::string p = dir.file("db");
  Db db = make(GetParam(), 6, {}, p.c_str());
  ASSERT_EQ(db_save(db.get(), nullptr), 0);
  ASSERT_EQ(db_delete_vector_by_index(db.get(), 2), 0);
  const std::vector<unsigned char> file = read_bytes(p), log = read_bytes(p + ".wal");
  ASSERT_EQ(mkdir((p + ".tmp").c_str(), 0755), 0);  // the snapshot cannot be written
  ASSERT_EQ(db_compact(db.get()), -1) << "a failed snapshot is reported";
  EXPECT_EQ(database_count(db.get()), 6u);  // not renumbered
  EXPECT_EQ(read_bytes(p), file);
  EXPECT_EQ(read_bytes(p + ".wal"), log);
  ASSERT_EQ(db_delete_vector_by_index(db.get(), 3), 0);  // old numbers still hold
  rmdir((p + ".tmp").c_str());
  ASSERT_EQ(db_compact(db.get()), 0);
  EXPECT_EQ(database_count(db.get()), 4u);
  db.reset();
  Db again(db_open(p.c_str(), 2, GetParam()));
  ASSERT_TRUE(again);
  EXPECT_EQ(contents(again.get()).size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Types, Compact,
                         ::testing::Values(QZ_INDEX_TYPE_KDTREE, QZ_INDEX_TYPE_FLAT),
                         [](const auto& param_info) {
                           return param_info.param == QZ_INDEX_TYPE_KDTREE ? "KdTree" : "Flat";
                         });

TEST(CompactSettings, ThresholdsClamp) {
  Db db = open_db(2, QZ_INDEX_TYPE_FLAT);
  struct Case {
    double in, want;
  } cases[] = {{-1, 0}, {2, 1}, {0.25, 0.25}, {NAN, 0}};
  for (const Case& c : cases) {
    db_set_deleted_ratio_threshold(db.get(), c.in);
    EXPECT_EQ(db->deleted_ratio_threshold.load(), c.want);
  }
  db_set_wal_compaction_threshold(db.get(), 123);
  EXPECT_EQ(db->wal_compaction_threshold.load(), 123u);
  db_set_deleted_ratio_threshold(nullptr, 0.5);
  db_set_wal_compaction_threshold(nullptr, 1);
  db_set_compaction_interval(nullptr, 1);
  EXPECT_EQ(db_start_background_compaction(nullptr), -1);
  db_stop_background_compaction(nullptr);
}

}  // namespace database_compact_test
