// Every registered index type through the database file: save, reopen with the log replayed,
// and (types with a row store) compaction followed by a reopen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "multimodal/metadata_index.h"
#include "storage/database.hpp"
#include "storage/database_file_util.hpp"

namespace database_file_types_test {

using namespace qz_test;

namespace {

constexpr size_t kDim = 8;

class FileTypes : public ::testing::TestWithParam<QZ_IndexType> {};

}  // namespace

TEST_P(FileTypes, SaveReopenReplayAndCompact) {
  const QZ_IndexType t = GetParam();
  TempDir dir;
  std::string p = dir.file("db");
  std::vector<float> rows = random_rows(600, kDim, 17);
  size_t count = 0;
  std::vector<Row> want;
  {
    Db db(db_open(p.c_str(), kDim, t));
    ASSERT_TRUE(db) << t;
    ASSERT_EQ(train_for_type(db.get(), t, rows.data(), 600, kDim), 0);
    for (size_t i = 0; i < 300; ++i) {
      std::string id = std::to_string(i);
      ASSERT_EQ(db_add_vector_with_metadata(db.get(), &rows[i * kDim], kDim, "id", id.c_str()), 0);
    }
    for (size_t r = 0; r < 300; r += 10) ASSERT_EQ(db_delete_vector_by_index(db.get(), r), 0);
    ASSERT_EQ(db_save(db.get(), nullptr), 0);
    for (size_t i = 300; i < 320; ++i) ASSERT_EQ(db_add_vector(db.get(), &rows[i * kDim], kDim), 0);
    ASSERT_EQ(db_delete_vector_by_index(db.get(), 305), 0);
    count = database_count(db.get());
    if (db->soa_storage) want = contents(db.get());
  }
  Db db(db_open(p.c_str(), kDim, t));
  ASSERT_TRUE(db) << t;
  Hits hits(5);
  EXPECT_GT(db_search(db.get(), &rows[11 * kDim], 5, hits.data(), QZ_DISTANCE_EUCLIDEAN), 0);
  // The metadata index is rebuilt from what was loaded, under the numbers the entries keep.
  if (db->soa_storage || db->ops->for_each_metadata) {
    size_t found[4] = {};
    ASSERT_EQ(metadata_index_query(db->metadata_index, "id", "11", found, 4), 1) << t;
    if (db->soa_storage) {  // a KD-tree file reloads its rows in pre-order: another number
      const QZ_Metadata* m = soa_storage_get_metadata(db->soa_storage, found[0]);
      ASSERT_NE(m, nullptr) << t;
      EXPECT_STREQ(m->value, "11") << t;
    } else {
      EXPECT_EQ(found[0], 11u) << t;  // entry numbers survive the reload
    }
    EXPECT_EQ(metadata_index_query(db->metadata_index, "id", "10", found, 4), 0) << t;  // deleted
  }
  if (!db->soa_storage) {
    // The index's count after the load (IVF-PQ: its next entry number, since its numbers survive
    // the reload; the others: the live entries at the save), then one per replayed insert.
    EXPECT_EQ(database_count(db.get()), t == QZ_INDEX_TYPE_IVFPQ ? 300u + 20u : 270u + 20u);
    (void)count;
    return;
  }
  EXPECT_EQ(contents(db.get()), want);
  db_set_deleted_ratio_threshold(db.get(), 0.0);
  ASSERT_EQ(db_compact(db.get()), 0);
  EXPECT_EQ(database_count(db.get()), want.size());
  EXPECT_EQ(contents(db.get()), want);
  ASSERT_EQ(db_delete_vector_by_index(db.get(), 0), 0);
  want = contents(db.get());
  db.reset();
  Db again(db_open(p.c_str(), kDim, t));
  ASSERT_TRUE(again);
  EXPECT_EQ(contents(again.get()), want);
}

INSTANTIATE_TEST_SUITE_P(Types, FileTypes,
                         ::testing::Values(QZ_INDEX_TYPE_KDTREE, QZ_INDEX_TYPE_FLAT,
                                           QZ_INDEX_TYPE_HNSW, QZ_INDEX_TYPE_LSH, QZ_INDEX_TYPE_PQ,
                                           QZ_INDEX_TYPE_IVFFLAT, QZ_INDEX_TYPE_IVFSQ8,
                                           QZ_INDEX_TYPE_IVFTURBOQUANT, QZ_INDEX_TYPE_IVFPQ));

}  // namespace database_file_types_test
