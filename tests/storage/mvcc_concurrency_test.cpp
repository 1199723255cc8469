// MVCC transactions on several threads at once: each worker adds, deletes, reads, commits or
// rolls back while a collector runs, and the committed work adds up afterwards. Built under
// ThreadSanitizer with the other *_concurrency_test files.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "storage/mvcc.h"

namespace mvcc_concurrency_test {

namespace {

struct Del {
  void operator()(QZ_MVCCManager* m) const { qz_mvcc_destroy(m); }
};
using Manager = std::unique_ptr<QZ_MVCCManager, Del>;

constexpr size_t kDim = 4;
constexpr int kWorkers = 4;
constexpr int kTxnsPerWorker = 300;

// Every stored vector is {a, a + 1, a + 2, a + 3}, so a torn or misplaced copy shows.
bool well_formed(const float* v) {
  return v[1] == v[0] + 1 && v[2] == v[0] + 2 && v[3] == v[0] + 3;
}

TEST(MvccConcurrency, CommittedWorkAddsUpUnderConcurrentTransactionsAndCollection) {
  Manager m(qz_mvcc_create(kDim));
  std::atomic<size_t> numbers_handed_out{0};  // an upper bound for the numbers in use
  std::atomic<long> committed_adds{0}, committed_deletes{0};
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};

  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      std::mt19937 rng(static_cast<unsigned>(w) * 7919u + 54u);
      for (int i = 0; i < kTxnsPerWorker; ++i) {
        QZ_Transaction* t = qz_txn_begin(m.get());
        if (!t) {
          failures++;
          continue;
        }
        long adds = 0, deletes = 0;
        const int n_adds = static_cast<int>(rng() % 4);
        for (int k = 0; k < n_adds; ++k) {
          const float a = static_cast<float>(rng() % 1000);
          const float v[kDim] = {a, a + 1, a + 2, a + 3};
          if (qz_txn_add_vector(t, v, kDim) != 0) {
            failures++;
          } else {
            ++adds;
            numbers_handed_out++;
          }
        }
        // Deletes of random numbers: conflicts and invisible versions answer -1, which is fine.
        const int n_deletes = static_cast<int>(rng() % 3);
        for (int k = 0; k < n_deletes; ++k) {
          const size_t bound = numbers_handed_out.load();
          if (bound == 0) break;
          if (qz_txn_delete_vector(t, rng() % bound) == 0) ++deletes;
        }
        for (int k = 0; k < 3; ++k) {
          const size_t bound = numbers_handed_out.load() + 1;
          float out[kDim];
          if (qz_txn_get_vector(t, rng() % bound, out) == 0 && !well_formed(out)) failures++;
        }
        (void)qz_txn_count(t);
        if (rng() % 3 == 0) {
          if (qz_txn_rollback(t) != 0) failures++;
        } else {
          if (qz_txn_commit(t) != 0) failures++;
          committed_adds += adds;
          committed_deletes += deletes;
        }
        if (qz_txn_status(t) == QZ_TXN_ACTIVE) failures++;
      }
    });
  }
  std::thread collector([&] {
    while (!stop.load()) {
      if (qz_mvcc_gc(m.get()) < 0) failures++;
      (void)qz_mvcc_version_count(m.get());
      (void)qz_mvcc_active_txn_count(m.get());
    }
  });
  for (auto& t : workers) t.join();
  stop = true;
  collector.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(qz_mvcc_active_txn_count(m.get()), 0u);
  // A committed delete removes a distinct committed version (a second delete of it conflicts or
  // finds it invisible), so the survivors are the difference.
  QZ_Transaction* reader = qz_txn_begin(m.get());
  ASSERT_NE(reader, nullptr);
  const long live = committed_adds.load() - committed_deletes.load();
  EXPECT_EQ(static_cast<long>(qz_txn_count(reader)), live);
  size_t visible = 0;
  for (size_t n = 0; n < numbers_handed_out.load(); ++n) {
    float out[kDim];
    if (qz_txn_get_vector(reader, n, out) == 0) {
      ++visible;
      EXPECT_TRUE(well_formed(out)) << n;
    }
  }
  EXPECT_EQ(static_cast<long>(visible), live);
  ASSERT_EQ(qz_txn_commit(reader), 0);
  // With nothing running, a collection leaves exactly the live versions.
  ASSERT_GE(qz_mvcc_gc(m.get()), 0);
  EXPECT_EQ(static_cast<long>(qz_mvcc_version_count(m.get())), live);
}

// Two transactions racing to delete the same committed vectors: each vector is deleted by at
// most one committed transaction.
TEST(MvccConcurrency, RacingDeletesOfTheSameVectorsCommitOnce) {
  constexpr size_t kVectors = 200;
  Manager m(qz_mvcc_create(kDim));
  QZ_Transaction* loader = qz_txn_begin(m.get());
  for (size_t i = 0; i < kVectors; ++i) {
    const float a = static_cast<float>(i);
    const float v[kDim] = {a, a + 1, a + 2, a + 3};
    ASSERT_EQ(qz_txn_add_vector(loader, v, kDim), 0);
  }
  ASSERT_EQ(qz_txn_commit(loader), 0);

  std::atomic<long> deleted{0};
  std::vector<std::thread> racers;
  for (int r = 0; r < kWorkers; ++r) {
    racers.emplace_back([&, r] {
      for (size_t chunk = 0; chunk < kVectors; chunk += 10) {
        QZ_Transaction* t = qz_txn_begin(m.get());
        long mine = 0;
        for (size_t n = chunk; n < chunk + 10; ++n) mine += qz_txn_delete_vector(t, n) == 0;
        if ((chunk / 10 + static_cast<size_t>(r)) % 4 == 0) {
          qz_txn_rollback(t);
        } else {
          qz_txn_commit(t);
          deleted += mine;
        }
      }
    });
  }
  for (auto& t : racers) t.join();
  EXPECT_LE(deleted.load(), static_cast<long>(kVectors));
  QZ_Transaction* reader = qz_txn_begin(m.get());
  EXPECT_EQ(static_cast<long>(qz_txn_count(reader)), static_cast<long>(kVectors) - deleted.load());
}

}  // namespace

}  // namespace mvcc_concurrency_test
