// db_add_vectors into HNSW over threads: the same saved file at every thread count, in memory
// and with a log, and a refused row part-way keeping the rows before it.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "core/threads_env.hpp"
#include "index/hnsw_index.hpp"
#include "storage/database.hpp"
#include "storage/database_file_util.hpp"

namespace database_hnsw_bulk_test {

using namespace qz_test;

namespace {

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Db open_hnsw(const char* path, size_t dim) {
  QZ_HNSWConfig c{};
  c.M = 8;
  c.efConstruction = 40;
  Db db(db_open_with_hnsw_config(path, dim, QZ_INDEX_TYPE_HNSW, &c));
  if (db) static_cast<qz::hnsw::Index*>(db->index)->set_level_seed(7);
  return db;
}

// The file a build of `rows` in calls of the given sizes saves, with or without a log.
std::string build_and_save(const std::vector<float>& rows, size_t dim,
                           const std::vector<size_t>& calls, bool logged, const char* threads) {
  ThreadsEnv env(threads);
  TempDir dir;
  const std::string path = dir.file("db");
  Db db = open_hnsw(logged ? path.c_str() : nullptr, dim);
  if (!db) return {};
  size_t at = 0;
  for (size_t n : calls) {
    if (db_add_vectors(db.get(), &rows[at * dim], n, dim) != 0) return {};
    at += n;
  }
  if (database_count(db.get()) != at) return {};
  if (db_save(db.get(), logged ? nullptr : path.c_str()) != 0) return {};
  return file_bytes(path);
}

}  // namespace

TEST(DatabaseHnswBulk, SameFileAtEveryThreadCount) {
  struct Case {
    size_t dim;
    std::vector<size_t> calls;  // rows per db_add_vectors call
    bool logged;
  };
  const Case cases[] = {
      {16, {900, 300}, false},
      {13, {1000}, true},         // dimension off the 8-float blocks, through the log
      {12, {40, 700, 5}, false},  // calls below a block around a threaded one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("dim " + std::to_string(c.dim) + (c.logged ? " logged" : " in memory"));
    size_t n = 0;
    for (size_t k : c.calls) n += k;
    const std::vector<float> rows = gaussian_rows(n, c.dim, 21);
    const std::string one = build_and_save(rows, c.dim, c.calls, c.logged, "1");
    ASSERT_FALSE(one.empty());
    EXPECT_EQ(build_and_save(rows, c.dim, c.calls, c.logged, "2"), one);
    EXPECT_EQ(build_and_save(rows, c.dim, c.calls, c.logged, "6"), one);
  }
}

// A non-finite row part-way through a threaded call: -1, the rows before it kept and found, the
// count and (with a log) the reopened file agreeing, and the handle taking rows after it.
TEST(DatabaseHnswBulk, RefusedRowKeepsTheRowsBefore) {
  const size_t dim = 8, n = 600, bad = 350;
  std::vector<float> rows = gaussian_rows(n, dim, 4);
  rows[bad * dim + 3] = std::numeric_limits<float>::quiet_NaN();
  for (bool logged : {false, true}) {
    SCOPED_TRACE(logged ? "logged" : "in memory");
    ThreadsEnv env("4");
    TempDir dir;
    const std::string path = dir.file("db");
    {
      Db db = open_hnsw(logged ? path.c_str() : nullptr, dim);
      ASSERT_TRUE(db);
      EXPECT_EQ(db_add_vectors(db.get(), rows.data(), n, dim), -1);
      EXPECT_EQ(database_count(db.get()), bad);
      for (size_t i = 0; i < bad; i += 41) {
        Hits h(1);
        ASSERT_EQ(db_search(db.get(), &rows[i * dim], 1, h.data(), QZ_DISTANCE_EUCLIDEAN), 1);
        EXPECT_EQ(h[0].id, i);
      }
      ASSERT_EQ(db_add_vectors(db.get(), &rows[(bad + 1) * dim], n - bad - 1, dim), 0);
      EXPECT_EQ(database_count(db.get()), n - 1);
    }
    if (logged) {
      Db again(db_open(path.c_str(), dim, QZ_INDEX_TYPE_HNSW));
      ASSERT_TRUE(again);
      EXPECT_EQ(database_count(again.get()), n - 1);
    }
  }
}

}  // namespace database_hnsw_bulk_test
