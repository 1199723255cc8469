// Migrations beside readers of their state and racing cancels; wait racing wait; destroy while
// running.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "admin/migration.h"
#include "core/types.h"
#include "index/flat.h"

namespace migration_concurrency_test {

namespace {

// The same values on every run: (i * 31) % 97 gives 0, 31, 62, 93, 27 and so on, repeating after
// 97 entries.
std::vector<float> rows(size_t n, size_t dim) {
  std::vector<float> v(n * dim);
  for (size_t i = 0; i < v.size(); ++i) v[i] = float((i * 31) % 97);
  return v;
}

}  // namespace

TEST(MigrationRace, InfoReadersCancelsAndWaits) {
  const std::vector<float> data = rows(3000, 4);
  for (int round = 0; round < 6; ++round) {
    QZ_Migration* m = migration_start(data.data(), 3000, 4, QZ_INDEX_TYPE_FLAT, nullptr);
    ASSERT_TRUE(m);
    std::atomic<bool> done{false};
    std::vector<std::thread> ts;
    // This reader has to stay at index 0: it loops until done is set, so it is joined apart from
    // the others and after them.
    ts.emplace_back([&] {
      uint64_t last = 0;
      while (!done) {
        QZ_MigrationInfo i;
        ASSERT_EQ(migration_get_info(m, &i), 0);
        EXPECT_GE(i.vectors_migrated, last);  // progress never goes back
        EXPECT_TRUE(i.vectors_migrated % 100 == 0 || i.vectors_migrated == 3000);
        // Exact equality holds because both sides are the same division of the same whole numbers.
        EXPECT_EQ(i.progress, double(i.vectors_migrated) / 3000.0);
        last = i.vectors_migrated;
      }
    });
    // Only odd rounds race a cancel. It may come too late, so the result of the wait decides below
    // which final status is expected.
    if (round % 2) ts.emplace_back([&] { migration_cancel(m); });
    // Two waiters: one join between them, the same answer for both.
    std::atomic<int> rc[2];
    for (int w = 0; w < 2; ++w) ts.emplace_back([&, w] { rc[w] = migration_wait(m); });
    for (size_t t = 1; t < ts.size(); ++t) ts[t].join();
    done = true;
    ts[0].join();
    EXPECT_EQ(rc[0].load(), rc[1].load());
    QZ_MigrationInfo i;
    ASSERT_EQ(migration_get_info(m, &i), 0);
    if (rc[0] == 0) {
      EXPECT_EQ(i.status, QZ_MIGRATION_COMPLETED);
      // Three threads ask for the finished index and exactly one may get it; the others get null.
      // The winner owns the index and must destroy it.
      std::atomic<int> got{0};
      std::vector<std::thread> takers;
      for (int t = 0; t < 3; ++t)
        takers.emplace_back([&] {
          if (void* x = migration_take_index(m)) {
            ++got;
            flat_destroy(static_cast<QZ_FlatIndex*>(x));
          }
        });
      for (auto& t : takers) t.join();
      EXPECT_EQ(got.load(), 1);
    } else {
      EXPECT_EQ(i.status, QZ_MIGRATION_CANCELLED);
    }
    // By now a completed index has been taken and destroyed, so this must not release it a second
    // time.
    migration_destroy(m);
  }
}

TEST(MigrationRace, SeveralAtOnceAndDestroyWhileRunning) {
  const std::vector<float> data = rows(2000, 8);
  std::vector<QZ_Migration*> ms;
  // Five index kinds over the same rows, so the destroys meet builds of different length and
  // structure.
  for (int type : {QZ_INDEX_TYPE_KDTREE, QZ_INDEX_TYPE_HNSW, QZ_INDEX_TYPE_FLAT, QZ_INDEX_TYPE_LSH,
                   QZ_INDEX_TYPE_IVFPQ})
    ms.push_back(migration_start(data.data(), 2000, 8, type, nullptr));
  for (QZ_Migration* m : ms) ASSERT_TRUE(m);
  // Destroy while running (or already ended): cancels, joins, releases the index.
  std::vector<std::thread> ts;
  for (QZ_Migration* m : ms) ts.emplace_back([m] { migration_destroy(m); });
  // Joined before `data` goes out of scope, so the rows outlive every migration that may still be
  // reading them.
  for (auto& t : ts) t.join();
}

}  // namespace migration_concurrency_test
