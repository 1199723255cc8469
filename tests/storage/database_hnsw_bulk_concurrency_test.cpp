// A threaded HNSW bulk build beside searches: the searches run while db_add_vectors links its
// batches over several threads, every hit names a row already counted, and the build ends with
// every row counted and found.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/threads_env.hpp"
#include "index/hnsw.h"
#include "storage/database_test_util.hpp"

namespace database_hnsw_bulk_concurrency_test {

using namespace qz_test;

TEST(DatabaseHnswBulkConcurrency, SearchesBesideAThreadedBuild) {
  const size_t dim = 8, calls = 6, per_call = 300;
  const std::vector<float> rows = gaussian_rows(calls * per_call, dim, 9);
  ThreadsEnv env("4");  // set before any thread starts: the build reads it on every call
  QZ_HNSWConfig c{};
  c.M = 8;
  c.efConstruction = 32;
  Db db(db_open_with_hnsw_config(nullptr, dim, QZ_INDEX_TYPE_HNSW, &c));
  ASSERT_TRUE(db);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, searched{0};
  std::vector<std::thread> searchers;
  for (int s = 0; s < 2; ++s) {
    searchers.emplace_back([&, s] {
      size_t q = static_cast<size_t>(s);
      while (!done.load()) {
        Hits h(5);
        const int got = db_search(db.get(), &rows[(q % (calls * per_call)) * dim], 5, h.data(),
                                  QZ_DISTANCE_EUCLIDEAN);
        const size_t counted = database_count(db.get());
        for (int i = 0; i < got; ++i)
          if (h[i].id >= counted) bad.fetch_add(1);
        if (got < 0) bad.fetch_add(1);
        searched.fetch_add(1);
        q += 7;
      }
    });
  }
  int failed = 0;
  for (size_t k = 0; k < calls; ++k)
    failed += db_add_vectors(db.get(), &rows[k * per_call * dim], per_call, dim) != 0;
  done.store(true);
  for (std::thread& t : searchers) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(searched.load(), 0);
  ASSERT_EQ(database_count(db.get()), calls * per_call);
  for (size_t i = 0; i < calls * per_call; i += 97) {
    Hits h(1);
    ASSERT_EQ(db_search(db.get(), &rows[i * dim], 1, h.data(), QZ_DISTANCE_EUCLIDEAN), 1);
    EXPECT_EQ(h[0].id, i);
  }
}

}  // namespace database_hnsw_bulk_concurrency_test
