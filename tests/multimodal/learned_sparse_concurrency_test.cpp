// Learned-sparse searches against inserts and deletes: every search returns a well-ordered list
// of live-or-recent documents with scores the query can produce.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "multimodal/learned_sparse.h"

namespace learned_sparse_concurrency_test {

TEST(LearnedSparseConcurrency, SearchesAgainstInsertsAndDeletes) {
  for (int wand : {0, 1}) {
    QZ_LearnedSparseConfig c;
    ls_config_init(&c);
    c.use_wand = wand;
    c.wand_block_size = 4;
    QZ_LearnedSparseIndex* idx = ls_create(&c);
    ASSERT_TRUE(idx);
    std::atomic<bool> bad{false};
    std::thread writer([&] {
      for (uint32_t d = 0; d < 600; ++d) {
        const QZ_LSSparseEntry doc[] = {{d % 7, 1.0f + static_cast<float>(d % 5)}, {100, 0.5f}};
        if (ls_insert(idx, doc, 2) != static_cast<int64_t>(d)) bad = true;
        // Each id is deleted at most once: d / 2 for d a multiple of 6 is distinct.
        if (d % 6 == 0 && ls_delete(idx, d / 2) != 0) bad = true;
      }
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
      readers.emplace_back([&] {
        const QZ_LSSparseEntry q[] = {{1, 1.0f}, {100, 2.0f}};
        QZ_LearnedSparseResult r[10];
        QZ_LearnedSparseStats st;
        // A fixed number of rounds: a reader-preferring lock could starve a writer waited on.
        for (int round = 0; round < 300; ++round) {
          const int n = ls_search(idx, q, 2, 10, r);
          if (n < 0) bad = true;
          for (int i = 1; i < n; ++i)
            if (r[i - 1].score < r[i].score) bad = true;
          for (int i = 0; i < n; ++i)
            if (r[i].score < 1.0f) bad = true;  // every document holds token 100 at 0.5
          if (ls_get_stats(idx, &st) != 0 || st.total_postings < st.doc_count) bad = true;
        }
      });
    }
    writer.join();
    for (auto& t : readers) t.join();
    EXPECT_FALSE(bad.load());
    ls_destroy(idx);
  }
}

}  // namespace learned_sparse_concurrency_test
