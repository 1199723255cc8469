// Full-text index under threads: WAND searches racing on the first build of the block maxima
// while other threads add and remove documents.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "multimodal/fulltext.h"

namespace fulltext_concurrency_test {

namespace {

// Fills an index with 200 documents, then runs three searching threads against two writing ones.
// Workers count failures in a shared atomic, which the main thread checks after joining them all.
// No search runs before the threads start, so the first ones overlap.
TEST(FullTextConcurrency, WandSearchesWhileOthersAddAndRemove) {
  QZ_FTConfig c;
  ft_config_init(&c);
  c.block_size = 4;
  QZ_FTIndex* idx = ft_create(&c);
  ASSERT_NE(idx, nullptr);
  for (size_t i = 0; i < 200; ++i) {
    const std::string text = "alpha w" + std::to_string(i % 7) + " beta w" + std::to_string(i % 3);
    ASSERT_EQ(ft_add_document(idx, i, text.c_str()), 0);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // t is copied because the loop changes it while the thread runs.
    threads.emplace_back([&, t] {
      QZ_FTResult r[10];
      for (int k = 0; k < 300; ++k) {
        const std::string q = "alpha w" + std::to_string((k + t) % 7) + " w1";
        const int n = ft_search(idx, q.c_str(), 10, r);
        if (n < 0) ++failures;
        for (int i = 1; i < n; ++i) {
          if (r[i - 1].score < r[i].score) ++failures;
        }
        QZ_FTResult p[5];
        const int m = ft_search_phrase(idx, "alpha w1", 5, p);
        if (m < 0) ++failures;
        // Phrase hits own their match positions, so each round frees the m entries filled.
        if (m > 0) ft_free_results(p, static_cast<size_t>(m));
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (size_t k = 0; k < 150; ++k) {
        // Writers use ids 1000 to 1149 and 2000 to 2149, so neither touches the other's documents
        // or the initial 0 to 199.
        const size_t id = 1000 + static_cast<size_t>(t) * 1000 + k;
        if (ft_add_document(idx, id, "alpha w1 gamma") != 0) ++failures;
        if (k % 2 == 0 && ft_remove_document(idx, id) != 0) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Each writer removes its 75 even k and keeps 75, leaving 150 from both.
  EXPECT_EQ(ft_doc_count(idx), 200u + 150u);
  ft_destroy(idx);
}

}  // namespace

}  // namespace fulltext_concurrency_test
