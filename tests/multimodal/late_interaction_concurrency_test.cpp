// Searches of one late-interaction index run against adds and deletes from other threads; run
// under the thread sanitizer. Every hit must name a document that was added and carry a score
// one of its own token sets can give.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "multimodal/late_interaction.h"

namespace late_interaction_concurrency_test {

namespace {

constexpr size_t kDim = 8;

TEST(LateInteractionConcurrency, SearchesAgainstAddsAndDeletes) {
  QZ_LateInteractionConfig c{};
  c.token_dimension = kDim;
  c.candidate_pool = 8;  // both search paths: k 4 below the pool once enough are live
  QZ_LateInteractionIndex* ix = late_interaction_create(&c);
  ASSERT_NE(ix, nullptr);
  // Document d holds tokens whose components are all d + 1, so MaxSim with the all-ones query
  // token is kDim × (d + 1).
  auto tokens_of = [](size_t d) { return std::vector<float>(3 * kDim, float(d + 1)); };
  constexpr size_t kDocs = 60;
  std::atomic<size_t> added{0};
  std::atomic<size_t> started{0};  // raised before each add, so it bounds what a search can see
  std::atomic<bool> bad{false};
  std::thread writer([&] {
    for (size_t d = 0; d < kDocs; ++d) {
      std::vector<float> t = tokens_of(d);
      started = d + 1;
      if (late_interaction_add_doc(ix, t.data(), 3) != 0) bad = true;
      added = d + 1;
      if (d % 3 == 2 && late_interaction_delete(ix, d - 1) != 0) bad = true;
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      const std::vector<float> q(kDim, 1.0f);
      std::vector<QZ_LateInteractionResult> hits(4);
      while (added.load() < kDocs) {
        int n = late_interaction_search(ix, q.data(), 1, hits.size(), hits.data());
        const size_t seen = started.load();
        if (n < 0) bad = true;
        for (int i = 0; i < n; ++i) {
          if (hits[i].doc_index >= seen) bad = true;  // only documents added before the search
          if (hits[i].score != float(kDim) * float(hits[i].doc_index + 1)) bad = true;
        }
        QZ_LateInteractionStats st;
        if (late_interaction_get_stats(ix, &st) != 0 ||
            st.total_tokens_stored != 3 * st.total_documents)
          bad = true;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_FALSE(bad.load());
  EXPECT_EQ(late_interaction_count(ix), kDocs - kDocs / 3);
  late_interaction_destroy(ix);
}

}  // namespace

}  // namespace late_interaction_concurrency_test
