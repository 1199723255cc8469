// One hybrid searcher shared by threads that search while another changes its weights and
// configuration: every search sees a whole configuration and returns a well-formed list.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "multimodal/bm25.h"
#include "search/hybrid_search.h"
#include "storage/database.h"

namespace hybrid_concurrency_test {

TEST(HybridConcurrency, SharedSearcher) {
  QZ_Database* db = db_open(nullptr, 1, QZ_INDEX_TYPE_FLAT);
  QZ_BM25Index* bm = bm25_create(nullptr);
  ASSERT_TRUE(db && bm);
  for (size_t i = 0; i < 50; ++i) {
    const float x = static_cast<float>(i);
    ASSERT_EQ(db_add_vector(db, &x, 1), 0);
    // Document ids equal the row positions, so a row and its text meet under one key.
    ASSERT_EQ(bm25_add_document(bm, i, i % 3 ? "alpha beta" : "alpha gamma"), 0);
  }
  QZ_HybridSearcher* s = hybrid_create(db, bm, nullptr);
  ASSERT_TRUE(s);
  // Threads only ever raise this flag; the main thread turns it into a test failure after joining
  // them.
  std::atomic<bool> bad{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads still run.
    ts.emplace_back([&, t] {
      const float q = static_cast<float>(t);
      QZ_HybridResult r[10];
      for (int i = 0; i < 200; ++i) {
        const int n = hybrid_search(s, &q, "alpha gamma", 10, r);
        // The 50 rows alone can fill ten places, so a shorter list or an error is a failure.
        if (n != 10) bad = true;
        for (int j = 1; j < n; ++j)
          if (r[j - 1].combined_score < r[j].combined_score) bad = true;
      }
    });
  }
  ts.emplace_back([&] {
    QZ_HybridConfig c;
    for (int i = 0; i < 200; ++i) {
      // Weights are stored normalised: 3 and 1 become 0.75 and 0.25. This thread is the sole
      // writer, so the pair it reads back must sum to 1.
      hybrid_set_weights(s, 1 + i % 3, 1);
      hybrid_get_config(s, &c);
      if (c.vector_weight + c.text_weight < 0.999 || c.vector_weight + c.text_weight > 1.001)
        bad = true;
      c.fusion_type = i % 2 ? QZ_FUSION_RRF : QZ_FUSION_LINEAR;
      hybrid_set_config(s, &c);
    }
  });
  // The threads hold references to s and bad, so they must end before anything is destroyed.
  for (auto& t : ts) t.join();
  EXPECT_FALSE(bad.load());
  hybrid_destroy(s);
  bm25_destroy(bm);
  db_close(db);
}

}  // namespace hybrid_concurrency_test
