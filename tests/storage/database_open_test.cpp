// Opening and closing in memory, the log path, index suggestion, the file mapping record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "storage/database_test_util.hpp"

namespace database_open_test {

using namespace qz_test;

// Each type is refused at dimension 0 and then opened at dimension 8, where scroll and search on
// an empty database answer 0 hits, not an error.
TEST(DatabaseOpen, InMemoryArgumentsAndTypes) {
  EXPECT_EQ(db_open(nullptr, 0, QZ_INDEX_TYPE_KDTREE), nullptr);
  EXPECT_EQ(db_open(nullptr, 0, QZ_INDEX_TYPE_FLAT), nullptr);
  for (QZ_IndexType t : {QZ_INDEX_TYPE_KDTREE, QZ_INDEX_TYPE_FLAT}) {
    Db db = open_db(8, t);
    ASSERT_TRUE(db) << t;
    EXPECT_EQ(database_dimension(db.get()), 8u);
    EXPECT_EQ(database_count(db.get()), 0u);
    QZ_ScrollResult rows[2];
    EXPECT_EQ(db_scroll(db.get(), 0, 2, rows), 0);  // an empty row store
    Hits hits(3);
    std::vector<float> q(8, 0.5f);
    EXPECT_EQ(db_search(db.get(), q.data(), 3, hits.data(), QZ_DISTANCE_EUCLIDEAN), 0);
    // The scroll above does not count as a query, so the one search makes exactly 1.
    QZ_DBStats st;
    db_get_stats(db.get(), &st);
    EXPECT_EQ(st.total_queries, 1u);  // an empty database still counts the query
  }
  // A missing file with dimension 0: nothing to take the dimension from.
  EXPECT_EQ(db_open("/tmp/qz_never_made", 0, QZ_INDEX_TYPE_FLAT), nullptr);
  // There is no result to compare; the test passes here if closing a null handle returns normally.
  db_close(nullptr);
}

// The open itself succeeds, so callers cannot take a non-null handle as proof of a usable index.
// The operations tried here report the lack of one with -1.
TEST(DatabaseOpen, UnknownTypeGivesHandleWithoutIndex) {
  // 12 lies within the enumeration's range but names no index type.
  Db db = open_db(4, static_cast<QZ_IndexType>(12));
  ASSERT_TRUE(db);
  float v[4] = {1, 2, 3, 4};
  EXPECT_EQ(db_add_vector(db.get(), v, 4), -1);
  Hits hits(2);
  EXPECT_EQ(db_search(db.get(), v, 2, hits.data(), QZ_DISTANCE_EUCLIDEAN), -1);
  EXPECT_EQ(db_range_search(db.get(), v, 1.0f, hits.data(), 2, QZ_DISTANCE_EUCLIDEAN), -1);
  EXPECT_EQ(db_delete_vector_by_index(db.get(), 0), -1);
  EXPECT_EQ(db_update_vector(db.get(), 0, v, 4), -1);
  EXPECT_EQ(db_get_memory_usage(db.get()), 664u);  // no row store, no vectors
}

// Cases sit in pairs on the thresholds. At dimension 32, 500 rows stay flat and 501 go to the k-d
// tree, which holds up to 20000. At dimension 128 the step to IVFPQ comes at 500000 rows, while
// dimension 127 stays with HNSW even at 1000000, so both limits must be met.
TEST(DatabaseOpen, IndexSuggest) {
  struct Case {
    size_t dim, count;
    QZ_IndexType want;
  } cases[] = {
      {32, 500, QZ_INDEX_TYPE_FLAT},     {32, 501, QZ_INDEX_TYPE_KDTREE},
      {65, 501, QZ_INDEX_TYPE_HNSW},     {128, 500000, QZ_INDEX_TYPE_IVFPQ},
      {128, 499999, QZ_INDEX_TYPE_HNSW}, {32, 20001, QZ_INDEX_TYPE_HNSW},
      {32, 20000, QZ_INDEX_TYPE_KDTREE}, {127, 1000000, QZ_INDEX_TYPE_HNSW},
  };
  for (const Case& c : cases)
    EXPECT_EQ(index_suggest(c.dim, c.count), c.want) << c.dim << " " << c.count;
}

TEST(DatabaseOpen, WalPath) {
  const char* saved = std::getenv("QZ_WAL_DIR");
  // A copy is needed because the setenv and unsetenv calls below may invalidate the pointer getenv
  // returned.
  std::string keep = saved ? saved : "";
  unsetenv("QZ_WAL_DIR");
  // The built path is a heap string the caller must free. A null result becomes the text "<null>"
  // so that both outcomes compare as strings.
  auto path = [](const char* p) {
    char* s = db_build_wal_path(p);
    std::string out = s ? s : "<null>";
    std::free(s);
    return out;
  };
  EXPECT_EQ(path(nullptr), "<null>");
  EXPECT_EQ(path("data/db1"), "data/db1.wal");
  // An empty variable counts as unset: the log stays beside the database.
  setenv("QZ_WAL_DIR", "", 1);
  EXPECT_EQ(path("data/db1"), "data/db1.wal");
  setenv("QZ_WAL_DIR", "/tmp/logs", 1);
  // The log directory replaces the database's own, so "data/db1" and "db1" end up with the same
  // log path.
  EXPECT_EQ(path("data/db1"), "/tmp/logs/db1.wal");
  EXPECT_EQ(path("db1"), "/tmp/logs/db1.wal");
  unsetenv("QZ_WAL_DIR");
  // The suffix adds 4 characters: 1019 + 4 = 1023 is accepted, 1020 + 4 = 1024 is refused rather
  // than cut short.
  EXPECT_EQ(path(std::string(1019, 'a').c_str()), std::string(1019, 'a') + ".wal");  // 1023
  EXPECT_EQ(path(std::string(1020, 'a').c_str()), "<null>");                         // 1024
  if (saved) setenv("QZ_WAL_DIR", keep.c_str(), 1);
}

TEST(DatabaseOpen, MemoryMapping) {
  TempPath tmp;
  EXPECT_EQ(mmap_open_readonly(nullptr), nullptr);
  EXPECT_EQ(mmap_open_readonly(tmp.path.c_str()), nullptr);  // missing
  { std::ofstream(tmp.path, std::ios::binary); }
  EXPECT_EQ(mmap_open_readonly(tmp.path.c_str()), nullptr);  // empty
  { std::ofstream(tmp.path, std::ios::binary) << "hello mapping"; }
  // The unnamed stream above is destroyed at the end of its statement, so its 13 bytes are written
  // out before the file is mapped.
  QZ_MMap* m = mmap_open_readonly(tmp.path.c_str());
  ASSERT_NE(m, nullptr);
  // This must hold before the memcmp, which reads 13 bytes from the mapping.
  ASSERT_EQ(mmap_size(m), 13u);
  EXPECT_EQ(std::memcmp(mmap_data(m), "hello mapping", 13), 0);
  mmap_close(m);
  EXPECT_EQ(mmap_data(nullptr), nullptr);
  EXPECT_EQ(mmap_size(nullptr), 0u);
  mmap_close(nullptr);
}

TEST(DatabaseOpen, SetWalAttachesAndDetaches) {
  TempPath log;
  Db db = open_db(3, QZ_INDEX_TYPE_FLAT);
  EXPECT_EQ(db_set_wal(nullptr, log.path.c_str()), -1);
  EXPECT_EQ(db_set_wal(db.get(), nullptr), 0);  // detach only
  ASSERT_EQ(db_set_wal(db.get(), log.path.c_str()), 0);
  float v[3] = {1, 2, 3};
  ASSERT_EQ(db_add_vector(db.get(), v, 3), 0);
  db_disable_wal(db.get());
  ASSERT_EQ(db_add_vector(db.get(), v, 3), 0);  // not logged
  EXPECT_EQ(read_log(log.path, 3, QZ_INDEX_TYPE_FLAT).size(), 1u);
  // A log of another dimension cannot be attached; the database then has none.
  Db other = open_db(4, QZ_INDEX_TYPE_FLAT);
  // The log was begun at dimension 3 and this database has dimension 4.
  EXPECT_EQ(db_set_wal(other.get(), log.path.c_str()), -1);
  float w[4] = {1, 2, 3, 4};
  EXPECT_EQ(db_add_vector(other.get(), w, 4), 0);
  // Still one record: neither the refused attachment nor the insert after it touched the log.
  EXPECT_EQ(read_log(log.path, 3, QZ_INDEX_TYPE_FLAT).size(), 1u);
}

}  // namespace database_open_test
