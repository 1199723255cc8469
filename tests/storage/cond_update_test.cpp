// Conditional updates: every condition type holding and failing, the version table's growth,
// metadata pairs keeping their order, deleted rows, batches, databases without a row store, and
// changes seen by k-NN and filtered searches on KD-tree and HNSW databases, in memory and after
// a process ended without closing and the database was reopened.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "storage/conditional.h"
#include "storage/conditional.hpp"
#include "storage/database.hpp"
#include "storage/database_file_util.hpp"

namespace cond_update_test {

namespace {

using qz_test::Db;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Drives the conditional-update calls against small databases and compares the result code, the
// row's version, its floats and its metadata pairs after each step. A helper fills a database, a
// scoped manager is created over it, and conditions built in place are passed to the update,
// metadata, delete and batch calls. Versions belong to the manager while rows belong to the
// database, so a second manager over the same rows counts from 0 again. A manager is declared
// after its database and is therefore destroyed before it. The parameterized test at the end
// shares one set of changes and one set of searches between an in-memory run and a run reopened
// from disk.
constexpr size_t kDim = 2;

struct Manager {
  explicit Manager(QZ_Database* db) : p(cond_create(db)) {}
  ~Manager() { cond_destroy(p); }
  // A copy would hold the same pointer and destroy the manager twice.
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  QZ_CondManager* p;
};

// Rows (i, i) for i below n, or random ones in [-1, 1) (a line makes a poorly linked graph);
// row 0 carries color=red and size=L.
Db rows_db(QZ_IndexType type, size_t n, const char* path = nullptr, bool random = false) {
  Db db(db_open(path, kDim, type));
  // The ASSERT macros return void and cannot be used in a function that returns a value, so a
  // failed open is recorded here and the null handle goes back to the caller, who asserts on it.
  EXPECT_NE(db, nullptr);
  if (!db) return db;
  const std::vector<float> r = qz_test::random_rows(n, kDim, 5);
  for (size_t i = 0; i < n; ++i) {
    const float v[kDim] = {random ? r[i * kDim] : float(i), random ? r[i * kDim + 1] : float(i)};
    const char* keys[] = {"size", "color"};
    const char* values[] = {"L", "red"};
    // The pair count is 2 for row 0 and 0 for the others, so later rows start without metadata
    // although the same arrays are passed.
    EXPECT_EQ(db_add_vector_with_rich_metadata(db.get(), v, kDim, keys, values, i == 0 ? 2 : 0), 0);
  }
  return db;
}

// Walks the row's linked list from its head, so the result shows list order and not the order in
// which pairs were added.
Pairs pairs_of(const QZ_Database* db, size_t row) {
  Pairs out;
  for (const QZ_Metadata* m = db->soa_storage->metadata[row]; m; m = m->next)
    out.emplace_back(m->key, m->value);
  return out;
}

std::vector<float> row_of(const QZ_Database* db, size_t row) {
  // Rows lie one after another in a single float array: row 2 starts at float 4 when the dimension
  // is 2.
  const float* d = db->soa_storage->data + row * kDim;
  return {d, d + kDim};
}

// Fields that a condition type does not use keep their defaults, so the null keys and values
// written out in the tests are deliberate inputs.
QZ_Condition cond(int type, const char* key = nullptr, const char* value = nullptr,
                  uint64_t version = 0) {
  return QZ_Condition{type, key, value, version};
}

TEST(CondUpdate, EveryConditionHoldingAndFailing) {
  Db db = rows_db(QZ_INDEX_TYPE_KDTREE, 3);
  ASSERT_NE(db, nullptr);
  const float v[kDim] = {9, 9};
  struct Case {
    std::vector<QZ_Condition> conds;
    int expect;
  };
  // Row 0 stands at version 2 when a case runs, with color=red and size=L. VERSION_LT holds when
  // the row's version is below the given one: 2 < 3 passes, 2 < 2 does not. A version condition
  // that does not hold answers CONFLICT and a metadata one FAILED; a null key fails even
  // NOT_EXISTS, and so do the type numbers 6 and -1.
  const std::vector<Case> cases = {
      {{cond(QZ_COND_VERSION_EQ, nullptr, nullptr, 2)}, QZ_COND_OK},
      {{cond(QZ_COND_VERSION_EQ, nullptr, nullptr, 1)}, QZ_COND_CONFLICT},
      {{cond(QZ_COND_VERSION_LT, nullptr, nullptr, 3)}, QZ_COND_OK},
      {{cond(QZ_COND_VERSION_LT, nullptr, nullptr, 2)}, QZ_COND_CONFLICT},
      {{cond(QZ_COND_VERSION_LT, nullptr, nullptr, 0)}, QZ_COND_CONFLICT},
      {{cond(QZ_COND_METADATA_EQ, "color", "red")}, QZ_COND_OK},
      {{cond(QZ_COND_METADATA_EQ, "color", "Red")}, QZ_COND_FAILED},
      {{cond(QZ_COND_METADATA_EQ, "color", nullptr)}, QZ_COND_FAILED},
      {{cond(QZ_COND_METADATA_EQ, nullptr, "red")}, QZ_COND_FAILED},
      {{cond(QZ_COND_METADATA_EQ, "shape", "red")}, QZ_COND_FAILED},
      {{cond(QZ_COND_METADATA_EXISTS, "size")}, QZ_COND_OK},
      {{cond(QZ_COND_METADATA_EXISTS, "shape")}, QZ_COND_FAILED},
      {{cond(QZ_COND_METADATA_EXISTS, nullptr)}, QZ_COND_FAILED},
      {{cond(QZ_COND_METADATA_NOT_EXISTS, "shape")}, QZ_COND_OK},
      {{cond(QZ_COND_METADATA_NOT_EXISTS, "size")}, QZ_COND_FAILED},
      {{cond(QZ_COND_METADATA_NOT_EXISTS, nullptr)}, QZ_COND_FAILED},
      {{cond(QZ_COND_NOT_DELETED)}, QZ_COND_OK},
      {{cond(6)}, QZ_COND_FAILED},
      {{cond(-1)}, QZ_COND_FAILED},
      {{}, QZ_COND_OK},
      // The first condition that does not hold gives the answer.
      {{cond(QZ_COND_VERSION_EQ, nullptr, nullptr, 2), cond(QZ_COND_METADATA_EXISTS, "size"),
        cond(QZ_COND_NOT_DELETED)},
       QZ_COND_OK},
      {{cond(QZ_COND_VERSION_EQ, nullptr, nullptr, 1), cond(QZ_COND_METADATA_EXISTS, "shape")},
       QZ_COND_CONFLICT},
      {{cond(QZ_COND_METADATA_EXISTS, "shape"), cond(QZ_COND_VERSION_EQ, nullptr, nullptr, 1)},
       QZ_COND_FAILED},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // A fresh manager per case, with row 0 brought to version 2.
    Manager m(db.get());
    // Also puts the floats back to v, since the cases share one database and an earlier one may
    // have changed them.
    ASSERT_EQ(cond_update_vector(m.p, 0, v, kDim, nullptr, 0), QZ_COND_OK);
    // Writes the value the row already has: the version rises from 1 to 2 while the metadata
    // conditions keep their meaning.
    ASSERT_EQ(cond_update_metadata(m.p, 0, "size", "L", nullptr, 0), QZ_COND_OK);
    // The case number makes these floats differ from case to case, so a value left by an earlier
    // case cannot pass for this one's write.
    const float mine[kDim] = {float(i), 100};
    const Case& c = cases[i];
    EXPECT_EQ(cond_update_vector(m.p, 0, mine, kDim, c.conds.data(), c.conds.size()), c.expect)
        << i;
    const bool ok = c.expect == QZ_COND_OK;
    // A change that goes through raises the version by one, 2 to 3; a refused one leaves both
    // version and floats alone.
    EXPECT_EQ(cond_get_version(m.p, 0), ok ? 3u : 2u) << i;
    EXPECT_EQ(row_of(db.get(), 0),
              ok ? std::vector<float>(mine, mine + kDim) : std::vector<float>(v, v + kDim))
        << i;
    // Versions are kept per row: three calls on row 0 do not show on row 1.
    EXPECT_EQ(cond_get_version(m.p, 1), 0u);
  }
}

TEST(CondUpdate, VersionsAndTheirTable) {
  // 6000 rows give room for row numbers past two growth steps of the version table.
  Db db = rows_db(QZ_INDEX_TYPE_FLAT, 6000);
  ASSERT_NE(db, nullptr);
  const float v[kDim] = {1, 1};
  {
    Manager m(db.get());
    // Asking for the version of a row that was never changed answers 0.
    EXPECT_EQ(cond_get_version(m.p, 7), 0u);
    // The last argument is the version the caller expects. 0 matches and moves the row to 1, so
    // the same call repeated conflicts, and expecting 1 then moves it to 2.
    EXPECT_EQ(cond_migrate_embedding(m.p, 7, v, kDim, 0), QZ_COND_OK);
    EXPECT_EQ(cond_migrate_embedding(m.p, 7, v, kDim, 0), QZ_COND_CONFLICT);
    EXPECT_EQ(cond_migrate_embedding(m.p, 7, v, kDim, 1), QZ_COND_OK);
    EXPECT_EQ(cond_get_version(m.p, 7), 2u);
    EXPECT_EQ(m.p->slots.size(), 1024u);
    EXPECT_EQ(cond_update_vector(m.p, 3000, v, kDim, nullptr, 0), QZ_COND_OK);
    // The table grows by powers of two until the row fits: row 3000 is past 1024 and 2048, so it
    // ends at 4096. Row 5000 below needs 8192.
    EXPECT_EQ(m.p->slots.size(), 4096u);
    // The version counted before the growth must survive it.
    EXPECT_EQ(cond_get_version(m.p, 7), 2u);
  }
  {
    Manager m(db.get());
    EXPECT_EQ(cond_delete(m.p, 5000, nullptr, 0), QZ_COND_OK);
    EXPECT_EQ(m.p->slots.size(), 8192u);
    EXPECT_EQ(cond_get_version(m.p, 5000), 1u);
    // A new manager starts again at 0.
    EXPECT_EQ(cond_get_version(m.p, 7), 0u);
  }
  Manager m(db.get());
  const QZ_Condition none = cond(QZ_COND_NOT_DELETED);
  // Rows run from 0 to 5999, so 6000 is the first number out of range.
  EXPECT_EQ(cond_update_vector(m.p, 6000, v, kDim, nullptr, 0), QZ_COND_NOT_FOUND);
  EXPECT_EQ(cond_update_metadata(m.p, 6000, "k", "v", nullptr, 0), QZ_COND_NOT_FOUND);
  // The largest row number, for which row + 1 would wrap to 0 and slip under a bound computed that
  // way.
  EXPECT_EQ(cond_delete(m.p, SIZE_MAX, nullptr, 0), QZ_COND_NOT_FOUND);
  EXPECT_EQ(cond_update_vector(m.p, 1, v, kDim + 1, nullptr, 0), QZ_COND_FAILED);
  EXPECT_EQ(cond_update_vector(m.p, 1, nullptr, kDim, nullptr, 0), QZ_COND_FAILED);
  EXPECT_EQ(cond_update_vector(nullptr, 1, v, kDim, nullptr, 0), QZ_COND_FAILED);
  // A null condition array is accepted with a count of 0 but refused with a count of 1.
  EXPECT_EQ(cond_update_vector(m.p, 1, v, kDim, nullptr, 1), QZ_COND_FAILED);
  // The condition passed here holds on row 1, so the refusal comes from the null key, and on the
  // next line from the null value.
  EXPECT_EQ(cond_update_metadata(m.p, 1, nullptr, "v", &none, 1), QZ_COND_FAILED);
  EXPECT_EQ(cond_update_metadata(m.p, 1, "k", nullptr, &none, 1), QZ_COND_FAILED);
  EXPECT_EQ(cond_delete(nullptr, 1, nullptr, 0), QZ_COND_FAILED);
  // None of the refused calls on row 1 raised its version.
  EXPECT_EQ(cond_get_version(m.p, 1), 0u);
  EXPECT_EQ(cond_get_version(nullptr, 1), 0u);
  EXPECT_EQ(cond_create(nullptr), nullptr);
}

TEST(CondUpdate, MetadataPairsKeepTheirOrder) {
  Db db = rows_db(QZ_INDEX_TYPE_KDTREE, 2);
  ASSERT_NE(db, nullptr);
  Manager m(db.get());
  // Row 0 was given size first and color second, and the list reads the other way round: a new
  // pair goes to the head.
  ASSERT_EQ(pairs_of(db.get(), 0), (Pairs{{"color", "red"}, {"size", "L"}}));
  // An existing key has its value replaced in place, at the head here and at the tail next; the
  // new key shape then goes in front.
  ASSERT_EQ(cond_update_metadata(m.p, 0, "color", "blue", nullptr, 0), QZ_COND_OK);
  EXPECT_EQ(pairs_of(db.get(), 0), (Pairs{{"color", "blue"}, {"size", "L"}}));
  ASSERT_EQ(cond_update_metadata(m.p, 0, "size", "XL", nullptr, 0), QZ_COND_OK);
  EXPECT_EQ(pairs_of(db.get(), 0), (Pairs{{"color", "blue"}, {"size", "XL"}}));
  ASSERT_EQ(cond_update_metadata(m.p, 0, "shape", "round", nullptr, 0), QZ_COND_OK);
  EXPECT_EQ(pairs_of(db.get(), 0), (Pairs{{"shape", "round"}, {"color", "blue"}, {"size", "XL"}}));
  ASSERT_EQ(cond_update_metadata(m.p, 1, "tag", "x", nullptr, 0), QZ_COND_OK);
  EXPECT_EQ(pairs_of(db.get(), 1), (Pairs{{"tag", "x"}}));
  // Two replacements and one added pair make three changes; the tag set on row 1 counts for that
  // row.
  EXPECT_EQ(cond_get_version(m.p, 0), 3u);
  // The vector stays as it was.
  EXPECT_EQ(row_of(db.get(), 0), (std::vector<float>{0, 0}));
}

TEST(CondUpdate, DeletedRows) {
  qz_test::TempDir dir;
  // The database is backed by a file so that its log record count can be compared below. The
  // directory is declared first and so outlives the open database.
  Db db = rows_db(QZ_INDEX_TYPE_HNSW, 3, dir.file("d.qz").c_str());
  ASSERT_NE(db, nullptr);
  Manager m(db.get());
  const float v[kDim] = {5, 5};
  const QZ_Condition alive = cond(QZ_COND_NOT_DELETED);
  ASSERT_EQ(cond_delete(m.p, 1, &alive, 1), QZ_COND_OK);
  // Taken after the first delete and before the refused calls, so the comparison at the end covers
  // those calls as well as the repeated delete.
  QZ_DBStats before{};
  db_get_stats(db.get(), &before);
  EXPECT_EQ(cond_delete(m.p, 1, &alive, 1), QZ_COND_FAILED);
  // A deleted row refuses vector and metadata updates even without a condition.
  EXPECT_EQ(cond_update_vector(m.p, 1, v, kDim, nullptr, 0), QZ_COND_FAILED);
  EXPECT_EQ(cond_update_metadata(m.p, 1, "k", "v", nullptr, 0), QZ_COND_FAILED);
  EXPECT_EQ(cond_get_version(m.p, 1), 1u);
  // Deleting marks the row and leaves its floats in the store.
  EXPECT_EQ(row_of(db.get(), 1), (std::vector<float>{1, 1}));
  // Deleting again succeeds and raises the version, without a log record.
  EXPECT_EQ(cond_delete(m.p, 1, nullptr, 0), QZ_COND_OK);
  EXPECT_EQ(cond_get_version(m.p, 1), 2u);
  QZ_DBStats after{};
  db_get_stats(db.get(), &after);
  EXPECT_EQ(after.total_wal_records, before.total_wal_records);
}

TEST(CondUpdate, Batches) {
  Db db = rows_db(QZ_INDEX_TYPE_KDTREE, 3);
  ASSERT_NE(db, nullptr);
  Manager m(db.get());
  const float a[kDim] = {10, 10}, b[kDim] = {20, 20}, c[kDim] = {30, 30};
  // The five items in turn: row 0 with a matching version, row 3 past the end, row 2, row 1 with a
  // null vector, and row 2 again.
  const size_t rows[] = {0, 3, 2, 1, 2};
  const float* values[] = {a, b, c, nullptr, a};
  const QZ_Condition v0 = cond(QZ_COND_VERSION_EQ, nullptr, nullptr, 0);
  const QZ_Condition* conds[] = {&v0, nullptr, &v0, nullptr, &v0};
  const size_t counts[] = {1, 0, 1, 0, 1};
  // Prefilled with 7 so that a slot the batch did not write would show.
  int results[5] = {7, 7, 7, 7, 7};
  // Row 2 is changed by its first item, so the second finds version 1.
  EXPECT_EQ(cond_batch_update(m.p, rows, values, conds, counts, 5, results), 2);
  EXPECT_EQ(std::vector<int>(results, results + 5),
            (std::vector<int>{QZ_COND_OK, QZ_COND_NOT_FOUND, QZ_COND_OK, QZ_COND_FAILED,
                              QZ_COND_CONFLICT}));
  EXPECT_EQ(row_of(db.get(), 0), (std::vector<float>{10, 10}));
  EXPECT_EQ(row_of(db.get(), 1), (std::vector<float>{1, 1}));
  EXPECT_EQ(row_of(db.get(), 2), (std::vector<float>{30, 30}));
  EXPECT_EQ(cond_get_version(m.p, 2), 1u);
  // A count of 0 or a null manager, row array or result array answers -1, which sets a refused
  // batch apart from one where 0 items succeeded.
  EXPECT_EQ(cond_batch_update(m.p, rows, values, conds, counts, 0, results), -1);
  EXPECT_EQ(cond_batch_update(m.p, nullptr, values, conds, counts, 5, results), -1);
  EXPECT_EQ(cond_batch_update(m.p, rows, values, conds, counts, 5, nullptr), -1);
  EXPECT_EQ(cond_batch_update(nullptr, rows, values, conds, counts, 5, results), -1);
}

TEST(CondUpdate, WithoutARowStoreEveryRowIsNotFound) {
  Db db(db_open(nullptr, kDim, QZ_INDEX_TYPE_IVFFLAT));
  ASSERT_NE(db, nullptr);
  Manager m(db.get());
  const float v[kDim] = {1, 1};
  EXPECT_EQ(cond_update_vector(m.p, 0, v, kDim, nullptr, 0), QZ_COND_NOT_FOUND);
  EXPECT_EQ(cond_update_metadata(m.p, 0, "k", "v", nullptr, 0), QZ_COND_NOT_FOUND);
  EXPECT_EQ(cond_delete(m.p, 0, nullptr, 0), QZ_COND_NOT_FOUND);
  const size_t rows[] = {0, 1};
  const float* values[] = {v, v};
  const QZ_Condition* conds[] = {nullptr, nullptr};
  const size_t counts[] = {0, 0};
  int results[2] = {0, 0};
  // The batch itself is accepted, so it answers 0 and reports the reason per item.
  EXPECT_EQ(cond_batch_update(m.p, rows, values, conds, counts, 2, results), 0);
  EXPECT_EQ(results[0], QZ_COND_NOT_FOUND);
  EXPECT_EQ(results[1], QZ_COND_NOT_FOUND);
}

// Searches that show a conditional vector change on row 1, a pair on row 2 and a delete of
// row 3 of a database of 20 random rows.
void expect_changes_seen(const QZ_Database* db) {
  // Far outside the [-1, 1) range of the random rows, so the nearest row is the moved one, and a
  // distance of exactly 0 shows that its new floats are the ones scored.
  const float far[kDim] = {50, 50};
  qz_test::Hits hits(1);
  ASSERT_EQ(db_search(db, far, 1, hits.data(), QZ_DISTANCE_EUCLIDEAN), 1);
  EXPECT_EQ(hits[0].id, 1u);
  EXPECT_EQ(hits[0].distance, 0.0f);
  qz_test::Hits tagged(5);
  const float origin[kDim] = {0, 0};
  // Five hits are asked for and one comes back, since row 2 alone carries the tag.
  ASSERT_EQ(db_search_filtered(db, origin, 5, tagged.data(), QZ_DISTANCE_EUCLIDEAN, "tag", "x"), 1);
  EXPECT_EQ(tagged[0].id, 2u);
  qz_test::Hits all(20);
  const int n = db_search(db, origin, 20, all.data(), QZ_DISTANCE_EUCLIDEAN);
  // 19 rows remain after the delete. The bound is looser because an HNSW search is approximate and
  // may miss some; whatever it returns must leave out row 3.
  EXPECT_GE(n, 15);
  for (int i = 0; i < n; ++i) EXPECT_NE(all[i].id, 3u);
}

void make_changes(QZ_CondManager* m) {
  const float far[kDim] = {50, 50};
  // Rows 3 and 1 have not been changed through this manager yet, so both stand at version 0.
  // Calling this twice with one manager would conflict.
  const QZ_Condition v0 = cond(QZ_COND_VERSION_EQ, nullptr, nullptr, 0);
  const QZ_Condition none = cond(QZ_COND_METADATA_NOT_EXISTS, "tag");
  // The delete comes first: the moved row is linked again among the rows that remain.
  EXPECT_EQ(cond_delete(m, 3, &v0, 1), QZ_COND_OK);
  EXPECT_EQ(cond_update_metadata(m, 2, "tag", "x", &none, 1), QZ_COND_OK);
  EXPECT_EQ(cond_update_vector(m, 1, far, kDim, &v0, 1), QZ_COND_OK);
}

class CondDurable : public ::testing::TestWithParam<QZ_IndexType> {};

TEST_P(CondDurable, SearchesSeeTheChangesBeforeAndAfterAReopen) {
  {
    // The inner scope closes this database before the fork, so the child does not inherit it open.
    Db db = rows_db(GetParam(), 20, nullptr, true);
    ASSERT_NE(db, nullptr);
    Manager m(db.get());
    make_changes(m.p);
    expect_changes_seen(db.get());
  }
  qz_test::TempDir dir;
  const std::string path = dir.file("c.qz");
  // A child makes the changes and ends without closing the database.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Db db = rows_db(GetParam(), 20, path.c_str(), true);
    // A plain pointer and no ASSERT in the child: returning early from the test body would leave a
    // second process running the remaining tests.
    QZ_CondManager* m = db ? cond_create(db.get()) : nullptr;
    if (m) make_changes(m);
    // _exit runs no destructors, so the database is not closed and the reopen has to work from
    // what already reached the file. The status carries any EXPECT failure to the parent, which
    // cannot see the child's test results.
    _exit(m && !::testing::Test::HasFailure() ? 0 : 1);
  }
  int status = 0;
  // The parent waits for the child to end before it opens the same file.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  Db back(db_open(path.c_str(), kDim, GetParam()));
  ASSERT_NE(back, nullptr);
  // The count still includes the deleted row.
  EXPECT_EQ(back->count.load(), 20u);
  expect_changes_seen(back.get());
  EXPECT_EQ(pairs_of(back.get(), 2), (Pairs{{"tag", "x"}}));
  EXPECT_NE(back->soa_storage->deleted[3], 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CondDurable,
                         ::testing::Values(QZ_INDEX_TYPE_KDTREE, QZ_INDEX_TYPE_HNSW));

}  // namespace

}  // namespace cond_update_test
