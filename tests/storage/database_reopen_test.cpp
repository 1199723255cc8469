// Numbers and count across a save and reopen, per index type: the KD-tree renumbers its live
// rows, the IVF kinds but IVF-PQ and PQ keep their numbers but count only the live entries, and
// the other types reopen as saved; db_upsert follows the count as it stands after the reopen.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "storage/database.h"
#include "storage/database_file_util.hpp"
#include "storage/database_test_util.hpp"

namespace database_reopen_test {

namespace {

using qz_test::Db;
using qz_test::Hits;
using qz_test::TempDir;

constexpr size_t kDim = 8;
constexpr size_t kRows = 10;
const size_t kDeleted[] = {2, 5, 7};
const size_t kSurvivors[] = {0, 1, 3, 4, 6, 8, 9};

// Row i lies about 10 * i from the origin on every axis, far from its neighbours, so even a
// quantised search names it; rising on every axis, the rows build a KD-tree whose pre-order is
// their insertion order.
std::vector<float> row(size_t i) {
  std::vector<float> v(kDim);
  for (size_t j = 0; j < kDim; ++j) v[j] = static_cast<float>(10 * i + (j * 7 + i * 3) % 5);
  return v;
}

int train(QZ_Database* db, QZ_IndexType t) {
  std::vector<float> data(300 * kDim);
  for (size_t i = 0; i < 300; ++i)
    for (size_t j = 0; j < kDim; ++j)
      data[i * kDim + j] = static_cast<float>((i * 37 + j * 11) % 100);
  return qz_test::train_for_type(db, t, data.data(), 300, kDim);
}

// The number of the nearest hit, or SIZE_MAX.
size_t nearest(const QZ_Database* db, const std::vector<float>& q) {
  Hits h(1);
  return db_search(db, q.data(), 1, h.data(), QZ_DISTANCE_EUCLIDEAN) == 1 ? h[0].id : SIZE_MAX;
}

TEST(DatabaseReopen, NumbersAndCountPerIndexType) {
  struct Case {
    QZ_IndexType type;
    size_t count;                      // database_count after the reopen
    std::vector<size_t> survivor_ids;  // the numbers of kSurvivors after it, in that order
    size_t next;                       // the number the next insert gets
  } cases[] = {
      {QZ_INDEX_TYPE_KDTREE, 7, {0, 1, 2, 3, 4, 5, 6}, 7},
      {QZ_INDEX_TYPE_IVFFLAT, 7, {0, 1, 3, 4, 6, 8, 9}, 10},
      {QZ_INDEX_TYPE_IVFSQ8, 7, {0, 1, 3, 4, 6, 8, 9}, 10},
      {QZ_INDEX_TYPE_IVFTURBOQUANT, 7, {0, 1, 3, 4, 6, 8, 9}, 10},
      {QZ_INDEX_TYPE_PQ, 7, {0, 1, 3, 4, 6, 8, 9}, 10},
      {QZ_INDEX_TYPE_FLAT, 10, {0, 1, 3, 4, 6, 8, 9}, 10},
      {QZ_INDEX_TYPE_HNSW, 10, {0, 1, 3, 4, 6, 8, 9}, 10},
      {QZ_INDEX_TYPE_LSH, 10, {0, 1, 3, 4, 6, 8, 9}, 10},
      {QZ_INDEX_TYPE_IVFPQ, 10, {0, 1, 3, 4, 6, 8, 9}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    TempDir dir;
    const std::string path = dir.file("db");
    {
      Db db(db_open(path.c_str(), kDim, c.type));
      ASSERT_TRUE(db);
      ASSERT_EQ(train(db.get(), c.type), 0);
      for (size_t i = 0; i < kRows; ++i) ASSERT_EQ(db_add_vector(db.get(), row(i).data(), kDim), 0);
      for (size_t r : kDeleted) ASSERT_EQ(db_delete_vector_by_index(db.get(), r), 0);
      EXPECT_EQ(database_count(db.get()), kRows);  // deletes keep the count in memory
      ASSERT_EQ(db_save(db.get(), nullptr), 0);
    }
    Db db(db_open(path.c_str(), kDim, c.type));
    ASSERT_TRUE(db);
    EXPECT_EQ(database_count(db.get()), c.count);
    std::vector<size_t> ids;
    for (size_t i : kSurvivors) ids.push_back(nearest(db.get(), row(i)));
    EXPECT_EQ(ids, c.survivor_ids);

    // An upsert at the count appends, under the number the next insert gets.
    const std::vector<float> added(kDim, 500.0f);
    ASSERT_EQ(db_upsert(db.get(), c.count, added.data(), kDim), 0);
    EXPECT_EQ(nearest(db.get(), added), c.next);
    // An upsert below the count updates; the last survivor's number is below it only where the
    // count still bounds the numbers.
    const std::vector<float> moved(kDim, 900.0f);
    const size_t last = c.survivor_ids.back();
    const bool below = last < database_count(db.get());
    EXPECT_EQ(db_upsert(db.get(), last, moved.data(), kDim), below ? 0 : -1);
    EXPECT_EQ(nearest(db.get(), moved), below ? last : c.next);
  }
}

}  // namespace

}  // namespace database_reopen_test
