// Upserts racing at index == count: the count is read under the write lock of the insert, so
// one of them adds the row and the others update it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "storage/database_test_util.hpp"

namespace database_upsert_concurrency_test {

using namespace qz_test;

TEST(DatabaseUpsertConcurrency, RacersAtTheCountAddOneRow) {
  const size_t dim = 2, threads = 4, rounds = 1000;
  for (int with_metadata = 0; with_metadata < 2; ++with_metadata) {
    SCOPED_TRACE(with_metadata);
    Db db = open_db(dim, QZ_INDEX_TYPE_FLAT);
    ASSERT_TRUE(db);
    std::atomic<size_t> ready{0};
    std::atomic<size_t> failures{0};
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        const float v[2] = {float(t), 1.0f};
        const char* keys[] = {"by"};
        const char* values[] = {"thread"};
        for (size_t r = 0; r < rounds; ++r) {
          // Every racer of round r starts once all have finished round r - 1.
          ready.fetch_add(1);
          while (ready.load() < (2 * r + 1) * threads) std::this_thread::yield();
          int rc = with_metadata ? db_upsert_with_metadata(db.get(), r, v, dim, keys, values, 1)
                                 : db_upsert(db.get(), r, v, dim);
          if (rc != 0) failures.fetch_add(1);
          ready.fetch_add(1);
          while (ready.load() < (2 * r + 2) * threads) std::this_thread::yield();
        }
      });
    }
    for (auto& th : pool) th.join();
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_EQ(database_count(db.get()), rounds) << "one row per round";
  }
}

}  // namespace database_upsert_concurrency_test
