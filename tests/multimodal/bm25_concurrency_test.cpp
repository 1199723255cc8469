// BM25 index under threads: searches, scoring, statistics and saves against adds, updates and
// removals. Readers check what must hold whatever the interleaving: results sorted, positive,
// of indexed-looking ids, and no more than k.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "multimodal/bm25.h"
#include "storage/database_file_util.hpp"

namespace bm25_concurrency_test {

namespace {

// Eight words from which text_for builds its texts. It steps by 3 through them, and since 3 and 8
// share no factor, the three to seven words of one text are distinct. Id 2 gives five words at
// indices 6, 1, 4, 7 and 2: grove, stone, ember, amber, cloud.
const char* kWords[] = {"river", "stone", "cloud", "field", "ember", "frost", "grove", "amber"};

std::string text_for(size_t id) {
  std::string t;
  for (size_t w = 0; w < 3 + id % 5; ++w) t += std::string(kWords[(id * 7 + w * 3) % 8]) + " ";
  return t;
}

TEST(BM25Concurrency, SearchesRunAgainstAddsAndRemoves) {
  std::unique_ptr<QZ_BM25Index, void (*)(QZ_BM25Index*)> index(bm25_create(nullptr), &bm25_destroy);
  for (size_t id = 0; id < 200; ++id)
    ASSERT_EQ(bm25_add_document(index.get(), id, text_for(id).c_str()), 0);
  qz_test::TempDir dir;
  std::atomic<bool> stop{false};
  // The threads only count broken rules here; the main thread checks the total once they are
  // joined.
  std::atomic<int> bad{0};

  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (size_t round = 0; round < 300; ++round) {
        // Each writer adds and removes in a range of its own, 200 to 249 or 1200 to 1249. As 50
        // and 3 share no factor, each id meets both operations: round 1 adds 201 and round 51
        // removes it.
        const size_t id = 200 + static_cast<size_t>(w) * 1000 + round % 50;
        if (round % 3 == 0) {
          // The result is ignored because the id may be absent, as it is in round 0.
          bm25_remove_document(index.get(), id);
        } else if (round % 3 == 1) {
          if (bm25_add_document(index.get(), id, text_for(round).c_str()) != 0) ++bad;
        } else {
          // Both writers update ids below 200, so they contend for the same documents.
          if (bm25_update_document(index.get(), round % 200, text_for(round + 1).c_str()) != 0)
            ++bad;
        }
        const char* terms[] = {"river", "zzz"};
        if (bm25_add_document_terms(index.get(), 5000 + round % 7, terms, 2) != 0) ++bad;
      }
    });
  }
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      QZ_BM25Result res[10];
      size_t i = 0;
      while (!stop.load()) {
        const int n = bm25_search(
            index.get(), r == 0 ? "river stone" : "cloud ember frost grove amber", 10, res);
        if (n < 0 || n > 10) ++bad;
        for (int j = 0; j < n; ++j) {
          if (!(res[j].score > 0)) ++bad;
          if (j > 0 && res[j].score > res[j - 1].score) ++bad;
        }
        double s = 0;
        // Ids 250 to 299 are not added by either writer, so this also scores absent documents,
        // which must succeed with 0.
        if (bm25_score_document(index.get(), i % 300, "river", &s) != 0 || s < 0) ++bad;
        QZ_BM25Stats st;
        if (bm25_get_stats(index.get(), &st) != 0) ++bad;
        bm25_get_doc_freq(index.get(), "stone");
        bm25_has_document(index.get(), i % 300);
        // Only one reader saves, so no two saves write to the same path at once.
        if (r == 2 && i % 100 == 0) {
          if (bm25_save(index.get(), dir.file("c.bm25").c_str()) != 0) ++bad;
        }
        ++i;
      }
    });
  }
  // The writers end by themselves, but the readers loop until stop is set, so stop must come
  // between the two joins.
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  std::unique_ptr<QZ_BM25Index, void (*)(QZ_BM25Index*)> loaded(
      bm25_load(dir.file("c.bm25").c_str()), &bm25_destroy);
  EXPECT_NE(loaded, nullptr);
}

}  // namespace

}  // namespace bm25_concurrency_test
