// MVCC transactions: the visibility rules, delete conflicts, rollback (also after collections
// and list growth), the collection horizon, vector numbers and the dimension check.
#include "storage/mvcc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace mvcc_test {

namespace {

struct Del {
  void operator()(QZ_MVCCManager* m) const { qz_mvcc_destroy(m); }
};
using Manager = std::unique_ptr<QZ_MVCCManager, Del>;

constexpr size_t kDim = 3;

// The values every test stores under vector number n.
std::vector<float> values_of(size_t n) {
  return {static_cast<float>(n), static_cast<float>(n) + 0.25f, -static_cast<float>(n)};
}

// Adds the values of the next number; the test keeps the count of numbers handed out.
int add(QZ_Transaction* t, size_t& next_number) {
  const auto v = values_of(next_number);
  const int rc = qz_txn_add_vector(t, v.data(), kDim);
  if (rc == 0) ++next_number;
  return rc;
}

// Whether `t` sees number n, checking the copied values when it does.
bool sees(QZ_Transaction* t, size_t n) {
  float out[kDim + 1] = {0, 0, 0, 7.5f};
  if (qz_txn_get_vector(t, n, out) != 0) return false;
  EXPECT_EQ(std::vector<float>(out, out + kDim), values_of(n)) << n;
  EXPECT_EQ(out[kDim], 7.5f);
  return true;
}

// A scenario step on transaction `t` (its order of begin, from 1): begin, add the next number,
// delete / get number n, commit, rollback, or count; `rc` is the expected answer (the count for
// 'n').
struct Op {
  char kind;
  int t;
  size_t n;
  long rc;
};

void run(const std::vector<Op>& ops) {
  Manager m(qz_mvcc_create(kDim));
  std::map<int, QZ_Transaction*> txn;
  size_t next = 0;
  for (size_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    SCOPED_TRACE("step " + std::to_string(i) + " '" + op.kind + "' T" + std::to_string(op.t));
    QZ_Transaction* t = op.kind == 'b' ? nullptr : txn.at(op.t);
    switch (op.kind) {
      case 'b':
        txn[op.t] = qz_txn_begin(m.get());
        ASSERT_NE(txn[op.t], nullptr);
        break;
      case 'a':
        EXPECT_EQ(add(t, next), op.rc);
        break;
      case 'd':
        EXPECT_EQ(qz_txn_delete_vector(t, op.n), op.rc);
        break;
      case 'c':
        EXPECT_EQ(qz_txn_commit(t), op.rc);
        break;
      case 'r':
        EXPECT_EQ(qz_txn_rollback(t), op.rc);
        break;
      case 'g':
        EXPECT_EQ(sees(t, op.n) ? 0 : -1, op.rc) << "number " << op.n;
        break;
      case 'n':
        EXPECT_EQ(static_cast<long>(qz_txn_count(t)), op.rc);
        break;
      default:
        FAIL();
    }
  }
}

struct Scenario {
  const char* name;
  std::vector<Op> ops;
};

void run_all(const std::vector<Scenario>& scenarios) {
  for (const Scenario& c : scenarios) {
    SCOPED_TRACE(c.name);
    run(c.ops);
  }
}

TEST(Mvcc, VisibilityThroughTransactions) {
  run_all({
      {"an addition is invisible to a later transaction until its creator commits",
       {{'b', 1},
        {'b', 2},
        {'a', 1},
        {'g', 1, 0, 0},
        {'g', 2, 0, -1},
        {'c', 1},
        {'g', 2, 0, 0},
        {'n', 2, 0, 1},
        {'b', 3},
        {'g', 3, 0, 0}}},
      {"a commit stays invisible to lower ids",
       {{'b', 1}, {'b', 2}, {'a', 2}, {'c', 2}, {'g', 1, 0, -1}, {'n', 1, 0, 0}}},
      {"a transaction stops seeing what it deleted; others see it until the deleter commits",
       {{'b', 1},
        {'a', 1},
        {'c', 1},
        {'b', 2},
        {'b', 3},
        {'d', 2, 0, 0},
        {'g', 2, 0, -1},
        {'g', 3, 0, 0},
        {'c', 2},
        {'g', 3, 0, -1},
        {'b', 4},
        {'g', 4, 0, -1},
        {'n', 4, 0, 0}}},
      {"a delete by a higher id leaves a lower reader's view",
       {{'b', 1},
        {'a', 1},
        {'c', 1},
        {'b', 2},
        {'b', 3},
        {'d', 3, 0, 0},
        {'c', 3},
        {'g', 2, 0, 0}}},
      {"a rolled-back addition is invisible to everybody",
       {{'b', 1},
        {'b', 2},
        {'a', 1},
        {'a', 1},
        {'r', 1},
        {'b', 3},
        {'g', 1, 0, -1},
        {'g', 2, 0, -1},
        {'g', 3, 1, -1},
        {'n', 1, 0, 0},
        {'n', 3, 0, 0}}},
      {"a rolled-back delete is undone",
       {{'b', 1},
        {'a', 1},
        {'c', 1},
        {'b', 2},
        {'d', 2, 0, 0},
        {'r', 2},
        {'g', 2, 0, 0},
        {'b', 3},
        {'g', 3, 0, 0}}},
      {"an addition deleted by its creator and rolled back stays invisible",
       {{'b', 1}, {'a', 1}, {'d', 1, 0, 0}, {'r', 1}, {'b', 2}, {'g', 2, 0, -1}, {'g', 1, 0, -1}}},
      {"an addition deleted by its creator and committed is invisible",
       {{'b', 1}, {'a', 1}, {'d', 1, 0, 0}, {'c', 1}, {'b', 2}, {'g', 2, 0, -1}}},
      {"finished transactions still read by their snapshot",
       {{'b', 1},
        {'a', 1},
        {'c', 1},
        {'g', 1, 0, 0},
        {'b', 2},
        {'d', 2, 0, 0},
        {'c', 2},
        {'g', 1, 0, 0},
        {'g', 2, 0, -1}}},
      {"numbers that were never handed out are invisible",
       {{'b', 1}, {'a', 1}, {'g', 1, 1, -1}, {'g', 1, SIZE_MAX, -1}}},
  });
}

TEST(Mvcc, DeleteConflicts) {
  run_all({
      {"a delete already marked by a running transaction conflicts until it rolls back",
       {{'b', 1},
        {'a', 1},
        {'c', 1},
        {'b', 2},
        {'b', 3},
        {'d', 2, 0, 0},
        {'d', 3, 0, -1},
        {'r', 2},
        {'d', 3, 0, 0}}},
      {"a delete by a committed higher id conflicts for a lower one",
       {{'b', 1},
        {'a', 1},
        {'c', 1},
        {'b', 2},
        {'b', 3},
        {'d', 3, 0, 0},
        {'c', 3},
        {'d', 2, 0, -1}}},
      {"a delete committed below the snapshot leaves nothing to delete",
       {{'b', 1},
        {'a', 1},
        {'c', 1},
        {'b', 2},
        {'d', 2, 0, 0},
        {'c', 2},
        {'b', 3},
        {'d', 3, 0, -1}}},
      {"a second delete by the same transaction fails",
       {{'b', 1}, {'a', 1}, {'c', 1}, {'b', 2}, {'d', 2, 0, 0}, {'d', 2, 0, -1}}},
      {"own additions can be deleted once", {{'b', 1}, {'a', 1}, {'d', 1, 0, 0}, {'d', 1, 0, -1}}},
      {"another's uncommitted or later addition cannot be deleted",
       {{'b', 1},
        {'b', 2},
        {'a', 2},
        {'d', 1, 0, -1},
        {'c', 2},
        {'d', 1, 0, -1},
        {'b', 3},
        {'d', 3, 0, 0}}},
      {"a rolled-back addition cannot be deleted",
       {{'b', 1}, {'a', 1}, {'r', 1}, {'b', 2}, {'d', 2, 0, -1}}},
      {"absent numbers", {{'b', 1}, {'d', 1, 0, -1}, {'a', 1}, {'d', 1, 1, -1}}},
      {"finished transactions neither add, delete, commit nor roll back",
       {{'b', 1},
        {'a', 1},
        {'c', 1},
        {'a', 1, 0, -1},
        {'d', 1, 0, -1},
        {'c', 1, 0, -1},
        {'r', 1, 0, -1},
        {'b', 2},
        {'r', 2},
        {'r', 2, 0, -1},
        {'c', 2, 0, -1},
        {'a', 2, 0, -1}}},
  });
}

// The rules over raw version records, against running ids {1, 3, 5}, committed 2, aborted 4.
TEST(Mvcc, IsVisibleRules) {
  Manager m(qz_mvcc_create(kDim));
  QZ_Transaction* t[6] = {};
  for (int i = 1; i <= 5; ++i) t[i] = qz_txn_begin(m.get());
  ASSERT_EQ(qz_txn_commit(t[2]), 0);
  ASSERT_EQ(qz_txn_rollback(t[4]), 0);
  ASSERT_EQ(qz_mvcc_active_txn_count(m.get()), 3u);
  struct Case {
    uint64_t create, del, reader;
    int visible;
  } cases[] = {
      {3, 0, 3, 1},  // own addition
      {3, 3, 3, 0},  // own addition, own delete
      {3, 5, 3, 1},  // own addition, another's delete
      {1, 0, 3, 0},  // creator still running
      {2, 0, 3, 1},  // committed below the snapshot
      {2, 0, 1, 0},  // creator above the snapshot
      {2, 0, 9, 1},  // a reader that has not begun yet
      {2, 3, 3, 0},  // deleted by the reader
      {2, 3, 5, 1},  // deleted by a running transaction below the snapshot
      {2, 4, 5, 0},  // deleted by a finished transaction below the snapshot
      {2, 4, 3, 1},  // deleted above the snapshot
      {2, 9, 5, 1},  // deleted by an id not yet begun
      {2, 0, 0, 0},  // reader 0 has snapshot 0
      {2, 0, 2, 1},  // the creator reading, finished
  };
  for (const Case& c : cases) {
    QZ_MVCCVersion v{0, c.create, c.del, nullptr, kDim};
    EXPECT_EQ(qz_mvcc_is_visible(m.get(), &v, c.reader), c.visible)
        << "create " << c.create << " delete " << c.del << " reader " << c.reader;
  }
  QZ_MVCCVersion v{0, 2, 0, nullptr, kDim};
  EXPECT_EQ(qz_mvcc_is_visible(nullptr, &v, 3), 0);
  EXPECT_EQ(qz_mvcc_is_visible(m.get(), nullptr, 3), 0);
}

TEST(Mvcc, IdsStatusAndNullArguments) {
  Manager m(qz_mvcc_create(kDim));
  QZ_Transaction* a = qz_txn_begin(m.get());
  QZ_Transaction* b = qz_txn_begin(m.get());
  EXPECT_EQ(qz_txn_id(a), 1u);
  EXPECT_EQ(qz_txn_id(b), 2u);
  EXPECT_EQ(qz_txn_status(a), QZ_TXN_ACTIVE);
  EXPECT_EQ(qz_mvcc_active_txn_count(m.get()), 2u);
  ASSERT_EQ(qz_txn_commit(a), 0);
  ASSERT_EQ(qz_txn_rollback(b), 0);
  EXPECT_EQ(qz_txn_status(a), QZ_TXN_COMMITTED);
  EXPECT_EQ(qz_txn_status(b), QZ_TXN_ABORTED);
  EXPECT_EQ(qz_mvcc_active_txn_count(m.get()), 0u);
  EXPECT_EQ(qz_txn_id(qz_txn_begin(m.get())), 3u);

  const float x[kDim] = {1, 2, 3};
  float out[kDim];
  EXPECT_EQ(qz_txn_begin(nullptr), nullptr);
  EXPECT_EQ(qz_txn_commit(nullptr), -1);
  EXPECT_EQ(qz_txn_rollback(nullptr), -1);
  EXPECT_EQ(qz_txn_id(nullptr), 0u);
  EXPECT_EQ(qz_txn_status(nullptr), QZ_TXN_ABORTED);
  EXPECT_EQ(qz_txn_add_vector(nullptr, x, kDim), -1);
  EXPECT_EQ(qz_txn_delete_vector(nullptr, 0), -1);
  EXPECT_EQ(qz_txn_get_vector(nullptr, 0, out), -1);
  EXPECT_EQ(qz_txn_count(nullptr), 0u);
  EXPECT_EQ(qz_mvcc_gc(nullptr), -1);
  EXPECT_EQ(qz_mvcc_version_count(nullptr), 0u);
  EXPECT_EQ(qz_mvcc_active_txn_count(nullptr), 0u);
  qz_mvcc_destroy(nullptr);
}

// Additions of another length are refused, so a reader's array of the manager's dimension is
// always the right size.
TEST(Mvcc, AdditionsOfAnotherDimensionAreRefused) {
  Manager m(qz_mvcc_create(kDim));
  QZ_Transaction* t = qz_txn_begin(m.get());
  const float big[kDim + 2] = {1, 2, 3, 4, 5};
  EXPECT_EQ(qz_txn_add_vector(t, big, kDim + 1), -1);
  EXPECT_EQ(qz_txn_add_vector(t, big, kDim - 1), -1);
  EXPECT_EQ(qz_txn_add_vector(t, big, 0), -1);
  EXPECT_EQ(qz_txn_add_vector(t, nullptr, kDim), -1);
  EXPECT_EQ(qz_mvcc_version_count(m.get()), 0u);
  size_t next = 0;
  ASSERT_EQ(add(t, next), 0);
  EXPECT_TRUE(sees(t, 0));  // the refusals took no number
  float out[kDim];
  EXPECT_EQ(qz_txn_get_vector(t, 0, nullptr), -1);
  EXPECT_EQ(qz_txn_get_vector(t, 0, out), 0);

  Manager none(qz_mvcc_create(0));
  QZ_Transaction* u = qz_txn_begin(none.get());
  EXPECT_EQ(qz_txn_add_vector(u, big, 1), -1);
}

// A rollback reaches exactly its own versions after a collection has compacted the array and
// after its lists have grown past their first room.
TEST(Mvcc, RollbackAfterCollectionAndListGrowth) {
  Manager m(qz_mvcc_create(kDim));
  size_t next = 0;
  QZ_Transaction* t1 = qz_txn_begin(m.get());
  for (int i = 0; i < 10; ++i) ASSERT_EQ(add(t1, next), 0);  // 0..9
  ASSERT_EQ(qz_txn_commit(t1), 0);
  QZ_Transaction* t2 = qz_txn_begin(m.get());
  for (size_t n = 0; n < 5; ++n) ASSERT_EQ(qz_txn_delete_vector(t2, n), 0);
  ASSERT_EQ(qz_txn_commit(t2), 0);

  QZ_Transaction* t3 = qz_txn_begin(m.get());
  for (int i = 0; i < 100; ++i) ASSERT_EQ(add(t3, next), 0);                   // 10..109
  for (size_t n = 10; n < 80; ++n) ASSERT_EQ(qz_txn_delete_vector(t3, n), 0);  // 70 own deletes
  ASSERT_EQ(qz_txn_delete_vector(t3, 5), 0);
  ASSERT_EQ(qz_txn_delete_vector(t3, 6), 0);
  EXPECT_EQ(qz_mvcc_gc(m.get()),
            5);  // t2's deletions; t3's marks are held by a running transaction
  EXPECT_EQ(qz_mvcc_version_count(m.get()), 105u);
  EXPECT_EQ(qz_txn_count(t3), 3u + 30u);  // 7, 8, 9 and its own 80..109

  ASSERT_EQ(qz_txn_rollback(t3), 0);
  QZ_Transaction* t4 = qz_txn_begin(m.get());
  EXPECT_EQ(qz_txn_count(t4), 5u);
  for (size_t n = 0; n < 110; ++n) EXPECT_EQ(sees(t4, n), n >= 5 && n < 10) << n;
  ASSERT_EQ(qz_txn_commit(t4), 0);
  EXPECT_EQ(qz_mvcc_gc(m.get()), 100);
  EXPECT_EQ(qz_mvcc_version_count(m.get()), 5u);
}

TEST(Mvcc, CollectionHorizonAndNumbersNeverReused) {
  Manager m(qz_mvcc_create(kDim));
  size_t next = 0;
  QZ_Transaction* old = qz_txn_begin(m.get());             // 1, stays running for a while
  QZ_Transaction* w = qz_txn_begin(m.get());               // 2
  for (int i = 0; i < 3; ++i) ASSERT_EQ(add(w, next), 0);  // 0, 1, 2
  ASSERT_EQ(qz_txn_commit(w), 0);
  QZ_Transaction* d = qz_txn_begin(m.get());  // 3
  ASSERT_EQ(qz_txn_delete_vector(d, 2), 0);
  ASSERT_EQ(qz_txn_delete_vector(d, 1), 0);
  EXPECT_EQ(qz_mvcc_gc(m.get()), 0);  // the deleter runs
  ASSERT_EQ(qz_txn_commit(d), 0);
  EXPECT_EQ(qz_mvcc_gc(m.get()), 0);          // 3 is not below the oldest running id, 1
  QZ_Transaction* r = qz_txn_begin(m.get());  // 4
  ASSERT_EQ(qz_txn_rollback(r), 0);
  ASSERT_EQ(qz_txn_commit(old), 0);
  QZ_Transaction* later = qz_txn_begin(m.get());  // 5: the horizon
  EXPECT_EQ(qz_mvcc_gc(m.get()), 2);
  EXPECT_EQ(qz_txn_count(later), 1u);
  // The next addition takes number 3, not a number a survivor or a dropped version had.
  ASSERT_EQ(add(later, next), 0);
  EXPECT_TRUE(sees(later, 3));
  EXPECT_TRUE(sees(later, 0));
  EXPECT_FALSE(sees(later, 2));
  ASSERT_EQ(qz_txn_rollback(later), 0);
  EXPECT_EQ(qz_mvcc_gc(m.get()), 1);  // nothing runs: every deleted version goes
  QZ_Transaction* last = qz_txn_begin(m.get());
  ASSERT_EQ(add(last, next), 0);
  EXPECT_TRUE(sees(last, 4));
  EXPECT_FALSE(sees(last, 3));
  EXPECT_EQ(qz_mvcc_version_count(m.get()), 2u);
}

}  // namespace

}  // namespace mvcc_test
