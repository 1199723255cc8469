// Batch searches spread over worker threads beside writers: every batch holds the read lock for
// its whole run while its workers read the index and the rows, and its hits, copied on the
// workers, are released on the searching thread. Bounded loops; run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/threads_env.hpp"
#include "storage/database_test_util.hpp"

namespace database_batch_concurrency_test {

using namespace qz_test;

namespace {

constexpr size_t kDim = 8;

// Readers run `batches` batch searches of nq queries each while one writer adds, updates and
// deletes rows; every batch answers nq * k with each query's hits in ascending distance.
void batches_beside_writer(QZ_IndexType type, size_t nq, int batches) {
  ThreadsEnv env("4");  // set before any thread starts: the searches only read it
  Db db = open_db(kDim, type);
  ASSERT_TRUE(db);
  const std::vector<float> seed_rows = random_rows(200, kDim, 1);
  ASSERT_EQ(db_add_vectors(db.get(), seed_rows.data(), 200, kDim), 0);
  const std::vector<float> more = random_rows(200, kDim, 2);
  const std::vector<float> qs = random_rows(nq, kDim, 3);
  constexpr size_t k = 5;
  std::atomic<bool> bad{false};
  std::thread writer([&] {
    for (size_t i = 0; i < 200; ++i) {
      const std::string v = std::to_string(i);
      if (db_add_vector_with_metadata(db.get(), more.data() + i * kDim, kDim, "w", v.c_str()) != 0)
        bad = true;
      if (i % 5 == 0) db_delete_vector_by_index(db.get(), i);
      if (i % 7 == 0) db_update_vector(db.get(), i + 1, more.data() + i * kDim, kDim);
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&] {
      for (int b = 0; b < batches; ++b) {
        Hits hits(nq * k);
        if (db_search_batch(db.get(), qs.data(), nq, k, hits.data(), QZ_DISTANCE_EUCLIDEAN) !=
            int(nq * k)) {
          bad = true;
          return;
        }
        for (size_t q = 0; q < nq; ++q)
          for (size_t i = 1; i < k; ++i)
            if (hits[q * k + i].vector && hits[q * k + i].distance < hits[q * k + i - 1].distance)
              bad = true;
      }
    });
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_FALSE(bad);
}

}  // namespace

TEST(DatabaseBatchConcurrency, FlatBatchesBesideAWriter) {
  batches_beside_writer(QZ_INDEX_TYPE_FLAT, 130, 6);
}

TEST(DatabaseBatchConcurrency, HnswBatchesBesideAWriter) {
  batches_beside_writer(QZ_INDEX_TYPE_HNSW, 40, 6);
}

}  // namespace database_batch_concurrency_test
