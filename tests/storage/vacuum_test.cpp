// Vacuum: the trigger around both thresholds, statistics after skipped, empty, failed and full
// passes, and a pass on every row-store index type answering the same searches with new numbers,
// surviving an end of the process without close.
#include "storage/vacuum.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "storage/database.hpp"
#include "storage/database_file_util.hpp"

namespace vacuum_test {

using namespace qz_test;

namespace {

// Declare a Mgr after its Db: locals are destroyed in reverse order, so the manager is gone before
// the database it works on is closed.
struct MgrDel {
  void operator()(QZ_VacuumManager* m) const { vacuum_destroy(m); }
};
using Mgr = std::unique_ptr<QZ_VacuumManager, MgrDel>;

// n rows (i, i % 7) with the pair id=i; the rows in `dead` deleted.
void fill(QZ_Database* db, size_t n, const std::vector<size_t>& dead) {
  // Inserts come first and deletes last, so the numbers in `dead` are insertion positions and
  // equal the ids. An ASSERT here returns from fill only; the calling test goes on with fewer
  // rows.
  for (size_t i = 0; i < n; ++i) {
    float v[2] = {float(i), float(i % 7)};
    std::string id = std::to_string(i);
    ASSERT_EQ(db_add_vector_with_metadata(db, v, 2, "id", id.c_str()), 0);
  }
  // A delete only marks its row. The rows behind it keep their numbers until a pass compacts the
  // store, so `dead` can be in any order.
  for (size_t r : dead) ASSERT_EQ(db_delete_vector_by_index(db, r), 0);
}

std::vector<size_t> first(size_t n) {
  std::vector<size_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

// EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
QZ_VacuumStats stats_of(const QZ_VacuumManager* m) {
  QZ_VacuumStats s;
  EXPECT_EQ(vacuum_get_stats(m, &s), 0);
  return s;
}

}  // namespace

// Either threshold is enough: 20 of 100 compacts on the ratio alone, 150 of 2000 on the count
// alone. Both comparisons include equality, which the rows with exactly 100 deleted and exactly 10
// of 100 pin down.
TEST(Vacuum, TriggerAroundBothThresholds) {
  struct Case {
    size_t rows, deleted;
    bool compacted;
  } cases[] = {
      {2000, 150, true},  // 150 >= 100 although 0.075 < 0.1
      {2000, 100, true},  // exactly the count
      {2000, 99, false},  // 99 < 100 and 0.0495 < 0.1
      {500, 40, false},   // 40 < 100 and 0.08 < 0.1
      {100, 20, true},    // 0.2 >= 0.1
      {100, 10, true},    // exactly the ratio
      {100, 9, false},
  };
  for (const Case& c : cases) {
    Db db(db_open(nullptr, 2, QZ_INDEX_TYPE_FLAT));
    fill(db.get(), c.rows, first(c.deleted));
    // A null configuration means the defaults, 100 deleted rows or a ratio of 0.1, which the
    // table's expectations rest on.
    Mgr m(vacuum_create(db.get(), nullptr));
    // A skipped pass also returns 0, so only the count and the statistics below tell the two
    // outcomes apart.
    ASSERT_EQ(vacuum_run(m.get()), 0);
    // Deleted rows stay in the count until a pass removes them: 2000 rows with 99 deleted still
    // count 2000.
    const size_t want = c.compacted ? c.rows - c.deleted : c.rows;
    EXPECT_EQ(database_count(db.get()), want) << c.rows << "/" << c.deleted;
    QZ_VacuumStats s = stats_of(m.get());
    if (c.compacted) {
      EXPECT_EQ(s.state, QZ_VACUUM_COMPLETED);
      EXPECT_EQ(s.total_runs, 1u);
      EXPECT_EQ(s.vectors_compacted, c.rows - c.deleted);
      // Two dimensions of 4-byte floats for each deleted row: 150 deleted rows give 1200 bytes.
      // Metadata is not part of the figure.
      EXPECT_EQ(s.bytes_reclaimed, c.deleted * 2 * 4);
      EXPECT_DOUBLE_EQ(s.fragmentation_before, double(c.deleted) / double(c.rows));
      EXPECT_EQ(s.fragmentation_after, 0.0);
      // Not strictly greater, since a short pass can start and end on the same clock reading.
      EXPECT_GE(s.completed_at, s.started_at);
      EXPECT_GT(s.started_at, 0u);
      EXPECT_EQ(vacuum_get_fragmentation(m.get()), 0.0);
    } else {
      // A skipped pass leaves the statistics untouched.
      EXPECT_EQ(s.state, QZ_VACUUM_IDLE);
      EXPECT_EQ(s.total_runs, 0u);
      EXPECT_EQ(s.started_at, 0u);
      EXPECT_DOUBLE_EQ(vacuum_get_fragmentation(m.get()), double(c.deleted) / double(c.rows));
    }
  }
}

TEST(Vacuum, StatisticsOfEmptyFailedAndRepeatedPasses) {
  QZ_VacuumConfig always;
  vacuum_config_init(&always);
  always.min_deleted_count = 0;  // every pass gets past the trigger
  {
    // No row store: COMPLETED, one more run, nothing else.
    Db db(db_open(nullptr, 2, QZ_INDEX_TYPE_IVFFLAT));
    ASSERT_TRUE(db);
    Mgr m(vacuum_create(db.get(), &always));
    ASSERT_EQ(vacuum_run(m.get()), 0);
    QZ_VacuumStats s = stats_of(m.get());
    EXPECT_EQ(s.state, QZ_VACUUM_COMPLETED);
    EXPECT_EQ(s.total_runs, 1u);
    EXPECT_EQ(s.vectors_compacted, 0u);
    EXPECT_EQ(s.bytes_reclaimed, 0u);
    EXPECT_EQ(vacuum_get_fragmentation(m.get()), 0.0);
  }
  {
    // Rows but none deleted: COMPLETED, the store kept.
    Db db(db_open(nullptr, 2, QZ_INDEX_TYPE_KDTREE));
    fill(db.get(), 5, {});
    QZ_SoAStorage* store = db->soa_storage;
    Mgr m(vacuum_create(db.get(), &always));
    ASSERT_EQ(vacuum_run(m.get()), 0);
    // Comparing the pointer shows that a pass with nothing to remove does not even swap in an
    // equal copy.
    EXPECT_EQ(db->soa_storage, store);
    QZ_VacuumStats s = stats_of(m.get());
    EXPECT_EQ(s.state, QZ_VACUUM_COMPLETED);
    EXPECT_EQ(s.total_runs, 1u);
    EXPECT_EQ(s.fragmentation_after, 0.0);
    // Totals add up over passes.
    ASSERT_EQ(db_delete_vector_by_index(db.get(), 0), 0);
    ASSERT_EQ(vacuum_run(m.get()), 0);
    // Numbers are new after the pass: four rows are left, so 3 is the last of them, the row
    // inserted as 4.
    ASSERT_EQ(db_delete_vector_by_index(db.get(), 3), 0);
    ASSERT_EQ(vacuum_run(m.get()), 0);
    s = stats_of(m.get());
    EXPECT_EQ(s.total_runs, 3u);
    // The first pass adds nothing although five rows were live. The second kept 4 and the third 3.
    EXPECT_EQ(s.vectors_compacted, 4u + 3u);
    EXPECT_EQ(s.bytes_reclaimed, 2u * 2 * 4);
    // Unlike the totals, this describes the latest pass alone: one deleted row of four.
    EXPECT_DOUBLE_EQ(s.fragmentation_before, 0.25);
    EXPECT_EQ(database_count(db.get()), 3u);
  }
  {
    // A snapshot that cannot be written fails the pass and leaves the database as it was.
    TempDir dir;
    std::string p = dir.file("db");
    Db db(db_open(p.c_str(), 2, QZ_INDEX_TYPE_FLAT));
    fill(db.get(), 6, {2});
    // A directory in the place of the temporary file makes opening it for writing fail, even for
    // root, whom permission bits would not stop.
    ASSERT_EQ(mkdir((p + ".tmp").c_str(), 0755), 0);
    Mgr m(vacuum_create(db.get(), &always));
    EXPECT_EQ(vacuum_run(m.get()), -1);
    EXPECT_EQ(vacuum_get_state(m.get()), QZ_VACUUM_FAILED);
    EXPECT_EQ(database_count(db.get()), 6u);
    // A failed pass still counts as a run but adds nothing to the compacted total.
    EXPECT_EQ(stats_of(m.get()).total_runs, 1u);
    EXPECT_EQ(stats_of(m.get()).vectors_compacted, 0u);
    ASSERT_EQ(rmdir((p + ".tmp").c_str()), 0);
    // The same manager succeeds once the obstacle is gone, so a failure does not stick. The row
    // deleted before the failed pass goes now, 6 to 5.
    EXPECT_EQ(vacuum_run(m.get()), 0);
    EXPECT_EQ(vacuum_get_state(m.get()), QZ_VACUUM_COMPLETED);
    EXPECT_EQ(database_count(db.get()), 5u);
  }
}

TEST(Vacuum, NullArgumentsAndConfiguration) {
  QZ_VacuumConfig c;
  vacuum_config_init(&c);
  EXPECT_EQ(c.min_deleted_count, 100u);
  EXPECT_EQ(c.min_fragmentation_ratio, 0.1);
  EXPECT_EQ(c.batch_size, 1000u);
  EXPECT_EQ(c.priority, 0);
  EXPECT_EQ(c.interval_sec, 600u);
  vacuum_config_init(nullptr);
  EXPECT_EQ(vacuum_create(nullptr, &c), nullptr);
  EXPECT_EQ(vacuum_run(nullptr), -1);
  EXPECT_EQ(vacuum_start_auto(nullptr), -1);
  EXPECT_EQ(vacuum_stop_auto(nullptr), -1);
  EXPECT_EQ(vacuum_get_fragmentation(nullptr), 0.0);
  EXPECT_EQ(vacuum_get_state(nullptr), QZ_VACUUM_IDLE);
  vacuum_destroy(nullptr);
  Db db(db_open(nullptr, 2, QZ_INDEX_TYPE_FLAT));
  // Batch size 0 becomes 1000: a pass at priority 0 still walks every row.
  c.batch_size = 0;
  // Two deleted rows of 3000 are far below the ratio of 0.1, so the count has to trigger this
  // pass.
  c.min_deleted_count = 1;
  fill(db.get(), 3000, {5, 2500});
  Mgr m(vacuum_create(db.get(), &c));
  EXPECT_EQ(vacuum_get_stats(m.get(), nullptr), -1);
  ASSERT_EQ(vacuum_run(m.get()), 0);
  EXPECT_EQ(database_count(db.get()), 2998u);
  // Start twice starts one thread; stops without a thread answer 0; start after stop works.
  EXPECT_EQ(vacuum_stop_auto(m.get()), 0);
  EXPECT_EQ(vacuum_start_auto(m.get()), 0);
  EXPECT_EQ(vacuum_start_auto(m.get()), 0);
  EXPECT_EQ(vacuum_stop_auto(m.get()), 0);
  EXPECT_EQ(vacuum_stop_auto(m.get()), 0);
  // The thread is left running on purpose: m is destroyed before db, so vacuum_destroy has to end
  // it while the database is still open.
  EXPECT_EQ(vacuum_start_auto(m.get()), 0);
}

namespace {

// Holds no id, because a pass renumbers rows and answers from before and after must still compare
// equal. Floats are compared exactly, as the same stored values should give the same distances.
struct Hit {
  std::vector<float> v;
  float d;
  bool operator==(const Hit& o) const { return v == o.v && d == o.d; }
};

// Copies the vectors out before freeing the results, so the hits outlive them. A negative n, a
// failed search, gives an empty list and frees nothing.
std::vector<Hit> take(QZ_SearchResult* r, int n) {
  std::vector<Hit> out;
  for (int i = 0; i < n; ++i) {
    const QZ_Vector* x = r[i].vector;
    out.push_back({x ? std::vector<float>(x->data, x->data + x->dimension) : std::vector<float>{},
                   r[i].distance});
  }
  qz_search_results_free(r, n > 0 ? size_t(n) : 0);
  return out;
}

// k-NN, range and filtered searches as vectors and distances, and every id below the count.
std::vector<std::vector<Hit>> answers(const QZ_Database* db) {
  // Three lists for each query point, in the order k-NN, range, filtered, so all[0] is the k-NN
  // answer for x = 3.2.
  std::vector<std::vector<Hit>> all;
  const size_t count = database_count(db);
  // 64 slots are more than the 60 rows of the largest database searched here, so a range search
  // cannot be cut short.
  std::vector<QZ_SearchResult> r(64);
  for (float x : {3.2f, 17.0f, 40.5f}) {
    float q[2] = {x, 2};
    int n = db_search(db, q, 5, r.data(), QZ_DISTANCE_EUCLIDEAN);
    for (int i = 0; i < n; ++i) EXPECT_LT(r[i].id, count);
    all.push_back(take(r.data(), n));
    n = db_range_search(db, q, 4.0f, r.data(), r.size(), QZ_DISTANCE_EUCLIDEAN);
    EXPECT_GE(n, 0);
    for (int i = 0; i < n; ++i) EXPECT_LT(r[i].id, count);
    std::vector<Hit> range = take(r.data(), n);
    // Range hits are compared as a set. The first coordinate differs in every row, so sorting by
    // vector leaves no ties.
    std::sort(range.begin(), range.end(), [](const Hit& a, const Hit& b) { return a.v < b.v; });
    all.push_back(range);
    // Gives the ids 4, 18 and 41. With the multiples of 3 deleted, 18 is a dead row, so the filter
    // is also tried on an id that must not come back.
    const std::string id = std::to_string(int(x) + 1);
    n = db_search_filtered(db, q, 3, r.data(), QZ_DISTANCE_EUCLIDEAN, "id", id.c_str());
    for (int i = 0; i < n; ++i) EXPECT_LT(r[i].id, count);
    all.push_back(take(r.data(), n));
  }
  return all;
}

class VacuumTypes : public ::testing::TestWithParam<QZ_IndexType> {};

}  // namespace

TEST_P(VacuumTypes, SameAnswersWithNewNumbers) {
  const QZ_IndexType t = GetParam();
  Db db(db_open(nullptr, 2, t));
  std::vector<size_t> dead;
  // 20 of 60 rows, a ratio of 0.33: enough for the default configuration although 20 is below the
  // count of 100.
  for (size_t r = 0; r < 60; r += 3) dead.push_back(r);
  fill(db.get(), 60, dead);
  const auto before = answers(db.get());
  // The reference: a database built from the live rows alone, in their order.
  Db fresh(db_open(nullptr, 2, t));
  // Same order of insertion as the survivors, since an index such as HNSW depends on the order in
  // which it is built.
  for (size_t i = 0; i < 60; ++i) {
    if (i % 3 == 0) continue;
    float v[2] = {float(i), float(i % 7)};
    std::string id = std::to_string(i);
    ASSERT_EQ(db_add_vector_with_metadata(fresh.get(), v, 2, "id", id.c_str()), 0);
  }
  Mgr m(vacuum_create(db.get(), nullptr));
  ASSERT_EQ(vacuum_run(m.get()), 0);
  ASSERT_EQ(database_count(db.get()), 40u);
  const auto after = answers(db.get());
  // Holds for approximate types too. Their answers from before the pass are not compared, because
  // that index was built with the dead rows in it and may find other neighbours.
  EXPECT_EQ(after, answers(fresh.get()));
  // The exact indexes answer as they did before the pass.
  if (t == QZ_INDEX_TYPE_KDTREE || t == QZ_INDEX_TYPE_FLAT) {
    EXPECT_EQ(after, before);
    // Guards against two empty answers passing as equal.
    EXPECT_FALSE(after[0].empty());
  }
  // Old row 4 is new row 2, with its pair; the metadata index follows.
  const float* v = database_get_vector(db.get(), 2);
  ASSERT_TRUE(v);
  // Rows 0 and 3 are gone, so old rows 1, 2 and 4 become 0, 1 and 2.
  EXPECT_EQ(v[0], 4.0f);
  std::vector<QZ_SearchResult> r(4);
  float q[2] = {4, 4};
  ASSERT_EQ(db_search_filtered(db.get(), q, 1, r.data(), QZ_DISTANCE_EUCLIDEAN, "id", "4"), 1);
  EXPECT_EQ(r[0].id, 2u);
  qz_search_results_free(r.data(), 1);
}

TEST_P(VacuumTypes, EveryRowDeletedThenInsertsGrowTheStore) {
  Db db(db_open(nullptr, 2, GetParam()));
  fill(db.get(), 5, {0, 1, 2, 3, 4});
  Mgr m(vacuum_create(db.get(), nullptr));
  ASSERT_EQ(vacuum_run(m.get()), 0);
  EXPECT_EQ(database_count(db.get()), 0u);
  // The figure counts rows kept, not rows removed, so it is 0 here.
  EXPECT_EQ(stats_of(m.get()).vectors_compacted, 0u);
  for (int i = 0; i < 1500; ++i) {  // past the first capacity
    float v[2] = {float(i), 0};
    ASSERT_EQ(db_add_vector(db.get(), v, 2), 0) << i;
  }
  std::vector<QZ_SearchResult> r(1);
  float q[2] = {1200, 0};
  ASSERT_EQ(db_search(db.get(), q, 1, r.data(), QZ_DISTANCE_EUCLIDEAN), 1);
  // Numbering restarts at 0 after the store is emptied, so the row inserted with i = 1200 has that
  // id.
  EXPECT_EQ(r[0].id, 1200u);
  qz_search_results_free(r.data(), 1);
}

TEST_P(VacuumTypes, DeletesAfterAPassSurviveAnEndWithoutClose) {
  TempDir dir;
  const std::string p = dir.file("db");
  // The child reports through exit codes, a different one for each step, because gtest failures
  // recorded in it would not reach the parent. _exit also skips destructors and exit handlers, so
  // nothing closes the database.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No close: the process ends with the log as the writes left it.
    QZ_Database* db = db_open(p.c_str(), 2, GetParam());
    if (!db) _exit(2);
    for (size_t i = 0; i < 30; ++i) {
      float v[2] = {float(i), 1};
      std::string id = std::to_string(i);
      if (db_add_vector_with_metadata(db, v, 2, "id", id.c_str()) != 0) _exit(3);
    }
    // Four of 30 is a ratio of 0.13, just enough for the default trigger. With fewer than three
    // deleted, the pass would be skipped.
    for (size_t r : {1, 2, 3, 10}) db_delete_vector_by_index(db, r);
    QZ_VacuumManager* m = vacuum_create(db, nullptr);
    if (vacuum_run(m) != 0 || database_count(db) != 26) _exit(4);
    // New row 5 was old row 8; new row 25 was old row 29.
    if (db_delete_vector_by_index(db, 5) != 0 || db_delete_vector_by_index(db, 25) != 0) _exit(5);
    float v[2] = {100, 1};
    if (db_add_vector_with_metadata(db, v, 2, "id", "100") != 0) _exit(6);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Tells a crash of the child from an exit with one of its codes.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  Db db(db_open(p.c_str(), 2, GetParam()));
  ASSERT_TRUE(db);
  std::vector<float> firsts;
  // The deletes after the pass must be applied to the new numbering on reopening. Taken as old
  // numbers, 5 and 25 would remove the wrong rows and leave 8 and 29.
  for (const Row& r : contents(db.get())) firsts.push_back(r.data[0]);
  std::sort(firsts.begin(), firsts.end());
  std::vector<float> want;
  for (int i = 0; i < 30; ++i)
    if (i != 1 && i != 2 && i != 3 && i != 10 && i != 8 && i != 29) want.push_back(float(i));
  // 24 of the first 30 rows survive, and the row added after the pass makes 25.
  want.push_back(100);
  EXPECT_EQ(firsts, want);
}

INSTANTIATE_TEST_SUITE_P(RowStoreTypes, VacuumTypes,
                         ::testing::Values(QZ_INDEX_TYPE_KDTREE, QZ_INDEX_TYPE_HNSW,
                                           QZ_INDEX_TYPE_FLAT, QZ_INDEX_TYPE_LSH),
                         [](const auto& param_info) {
                           // gtest needs a distinct alphanumeric name for each parameter, so a
                           // type added to the list above needs its own case here; the default
                           // stands for LSH.
                           switch (param_info.param) {
                             case QZ_INDEX_TYPE_KDTREE:
                               return std::string("KdTree");
                             case QZ_INDEX_TYPE_HNSW:
                               return std::string("Hnsw");
                             case QZ_INDEX_TYPE_FLAT:
                               return std::string("Flat");
                             default:
                               return std::string("Lsh");
                           }
                         });

}  // namespace vacuum_test
