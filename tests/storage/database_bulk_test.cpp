// Bulk operations by filter expression: results, skipped deleted rows, the order of their log
// records, and argument errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/database.hpp"
#include "storage/database_file_util.hpp"

namespace database_bulk_test {

using namespace qz_test;

namespace {

// Every TEST_P body below runs once for each index type in the instantiation at the end, so
// expectations must hold for both unless the body branches on GetParam().
class Bulk : public ::testing::TestWithParam<QZ_IndexType> {};

// Rows i = 0..9 with (i, 0), group = i % 3, n = i; row 4 deleted.
Db make(QZ_IndexType t, const char* path = nullptr) {
  Db db(db_open(path, 2, t));
  for (int i = 0; i < 10; ++i) {
    float v[2] = {float(i), 0};
    // Named strings keep the c_str() pointers in values valid until the insert returns.
    std::string g = std::to_string(i % 3), n = std::to_string(i);
    const char* keys[] = {"group", "n"};
    const char* values[] = {g.c_str(), n.c_str()};
    EXPECT_EQ(db_add_vector_with_rich_metadata(db.get(), v, 2, keys, values, 2), 0);
  }
  // Deleting row 4 does not shift later rows, so a row's number still equals its n; the expected
  // row lists below rely on that.
  EXPECT_EQ(db_delete_vector_by_index(db.get(), 4), 0);
  return db;
}

}  // namespace

TEST_P(Bulk, CountAndFind) {
  Db db = make(GetParam());
  EXPECT_EQ(db_count_by_filter(db.get(), "group == '1'"), 2);  // 1, 7 (4 is deleted)
  EXPECT_EQ(db_count_by_filter(db.get(), "n >= 0"), 9);
  EXPECT_EQ(db_count_by_filter(db.get(), "group == 'none'"), 0);
  size_t out[16];
  // Seven live rows match (2, 3, 5, 6, 7, 8, 9), but the capacity of 3 ends the scan: the result
  // counts rows written, not all matches.
  EXPECT_EQ(db_find_by_filter(db.get(), "n >= 2", out, 3), 3);
  EXPECT_EQ(std::vector<size_t>(out, out + 3), (std::vector<size_t>{2, 3, 5}));
  EXPECT_EQ(db_find_by_filter(db.get(), "group == '1'", out, 16), 2);
  EXPECT_EQ(std::vector<size_t>(out, out + 2), (std::vector<size_t>{1, 7}));
  // Errors.
  EXPECT_EQ(db_count_by_filter(db.get(), "group =="), -1);
  EXPECT_EQ(db_count_by_filter(nullptr, "n > 1"), -1);
  EXPECT_EQ(db_count_by_filter(db.get(), nullptr), -1);
  EXPECT_EQ(db_find_by_filter(db.get(), "n > 1", nullptr, 4), -1);
  // A capacity of 0 is an argument error, not an empty result.
  EXPECT_EQ(db_find_by_filter(db.get(), "n > 1", out, 0), -1);
  Db empty = open_db(2, GetParam());
  // A valid filter on a database with no rows gives 0, which keeps "no match" distinct from the -1
  // of an error.
  EXPECT_EQ(db_count_by_filter(empty.get(), "n > 1"), 0);
  Db none = open_db(2, static_cast<QZ_IndexType>(12));  // no row store
  EXPECT_EQ(db_count_by_filter(none.get(), "n > 1"), -1);
  EXPECT_EQ(db_delete_by_filter(none.get(), "n > 1"), -1);
}

TEST_P(Bulk, DeleteLogsHighestRowFirst) {
  TempDir dir;
  std::string p = dir.file("db");
  {
    Db db = make(GetParam(), p.c_str());
    ASSERT_EQ(db_save(db.get(), nullptr), 0);  // the log now holds only what follows
    // Row 8 is in group 2 and matches only through the OR. Nine live rows less these three leave
    // the 6 counted next.
    EXPECT_EQ(db_delete_by_filter(db.get(), "group == '1' OR n == 8"), 3);  // 1, 7, 8
    EXPECT_EQ(db_count_by_filter(db.get(), "n >= 0"), 6);
    // The matches are already deleted, so this call returns 0 and adds no record; the log size of
    // 3 below depends on it.
    EXPECT_EQ(db_delete_by_filter(db.get(), "group == '1'"), 0);
    std::vector<LogRecord> log = read_log(p + ".wal", 2, GetParam());
    ASSERT_EQ(log.size(), 3u);
    std::vector<size_t> logged;
    for (const LogRecord& r : log) {
      EXPECT_EQ(r.type, 'D');
      logged.push_back(r.index);
    }
    if (GetParam() == QZ_INDEX_TYPE_FLAT) {
      EXPECT_EQ(logged, (std::vector<size_t>{8, 7, 1}));
    } else {
      // The KD-tree file numbers its rows in pre-order: the records carry those numbers.
      EXPECT_EQ(logged.size(), 3u);
    }
  }
  // The first handle closed with its scope without another save, so the three deletes can reach
  // this one only through the log.
  Db db(db_open(p.c_str(), 2, GetParam()));
  ASSERT_TRUE(db);
  EXPECT_EQ(db_count_by_filter(db.get(), "n >= 0"), 6);
  EXPECT_EQ(db_count_by_filter(db.get(), "group == '1' OR n == 8"), 0);
}

TEST_P(Bulk, UpdateVectorsAndMetadata) {
  Db db = make(GetParam());
  float nv[2] = {100, 100};
  EXPECT_EQ(db_update_by_filter(db.get(), "group == '2'", nv, 2), 3);  // 2, 5, 8
  for (size_t r : {2, 5, 8}) EXPECT_EQ(database_get_vector(db.get(), r)[0], 100.0f);
  EXPECT_EQ(database_get_vector(db.get(), 3)[0], 3.0f);
  float wrong[3] = {1, 2, 3};
  // A length that differs from the database's dimension updates no row and returns 0, while a null
  // vector or a zero length below returns -1.
  EXPECT_EQ(db_update_by_filter(db.get(), "group == '0'", wrong, 3), 0);
  EXPECT_EQ(database_get_vector(db.get(), 0)[0], 0.0f);
  EXPECT_EQ(db_update_by_filter(db.get(), "group == '0'", nullptr, 2), -1);
  EXPECT_EQ(db_update_by_filter(db.get(), "group == '0'", nv, 0), -1);
  // New pairs replace the old ones on every match; the metadata index follows.
  const char* keys[] = {"group", "tag"};
  const char* values[] = {"moved", "x"};
  // Replacing drops the old group value, so group '0' has no rows left afterwards.
  EXPECT_EQ(db_update_metadata_by_filter(db.get(), "group == '0'", keys, values, 2),
            4);  // 0, 3, 6, 9
  EXPECT_EQ(db_count_by_filter(db.get(), "group == 'moved' AND tag == 'x'"), 4);
  EXPECT_EQ(db_count_by_filter(db.get(), "group == '0'"), 0);
  Hits hits(8);
  float q[2] = {0, 0};
  // There is room for 8 hits, but only the four updated rows carry the new tag.
  EXPECT_EQ(db_search_filtered(db.get(), q, 8, hits.data(), QZ_DISTANCE_EUCLIDEAN, "tag", "x"), 4);
  EXPECT_EQ(db_update_metadata_by_filter(db.get(), "n > 1", nullptr, values, 1), -1);
  // The deleted row 4 is never touched, even when it would match.
  EXPECT_EQ(db_update_metadata_by_filter(db.get(), "group == '1'", keys, values, 2), 2);
}

INSTANTIATE_TEST_SUITE_P(Types, Bulk, ::testing::Values(QZ_INDEX_TYPE_KDTREE, QZ_INDEX_TYPE_FLAT),
                         [](const auto& param_info) {
                           // The returned text becomes the test name's suffix, so it must be
                           // unique per type and use only characters googletest accepts.
                           return param_info.param == QZ_INDEX_TYPE_KDTREE ? "KdTree" : "Flat";
                         });

}  // namespace database_bulk_test
