// Filtered searches of one database from several threads while a writer inserts and deletes rows
// that hold the pair: the pair's row set the searches share is rebuilt after each change, and
// every search sees a consistent one (min(k, matching rows) hits, all matching and live).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "storage/database_test_util.hpp"

namespace database_filtered_search_concurrency_test {

using namespace qz_test;

TEST(FilteredSearchConcurrency, SearchersShareThePairRowsWhileAWriterChangesThem) {
  constexpr size_t kDim = 8, kRows = 6000, kK = 10;
  for (QZ_IndexType type : {QZ_INDEX_TYPE_FLAT, QZ_INDEX_TYPE_HNSW}) {
    Db db = open_db(kDim, type);
    ASSERT_TRUE(db);
    const std::vector<float> rows = random_rows(kRows + 200, kDim, 5);
    // Every row holds the pair, so its set is large enough to be kept and shared.
    for (size_t i = 0; i < kRows; ++i)
      ASSERT_EQ(db_add_vector_with_metadata(db.get(), rows.data() + i * kDim, kDim, "tag", "y"), 0);
    std::atomic<bool> stop{false};
    std::atomic<size_t> bad{0};
    std::vector<std::thread> searchers;
    for (int t = 0; t < 3; ++t) {
      searchers.emplace_back([&, t] {
        for (size_t it = 0; !stop.load() && it < 2000; ++it) {
          Hits hits(kK);
          const float* q = rows.data() + ((it * 7 + t) % kRows) * kDim;
          const int n =
              db_search_filtered(db.get(), q, kK, hits.data(), QZ_DISTANCE_EUCLIDEAN, "tag", "y");
          if (n != static_cast<int>(kK)) ++bad;
          for (int i = 0; i < n; ++i) {
            const char* v = hits[i].vector ? vector_get_metadata(hits[i].vector, "tag") : nullptr;
            if (!v || std::string(v) != "y") ++bad;
          }
        }
      });
    }
    for (size_t i = 0; i < 200; ++i) {
      ASSERT_EQ(
          db_add_vector_with_metadata(db.get(), rows.data() + (kRows + i) * kDim, kDim, "tag", "y"),
          0);
      ASSERT_EQ(db_delete_vector_by_index(db.get(), i * 3), 0);
    }
    stop.store(true);
    for (auto& s : searchers) s.join();
    EXPECT_EQ(bad.load(), 0u) << type;
  }
}

}  // namespace database_filtered_search_concurrency_test
