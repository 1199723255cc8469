// The named-vector store under concurrent use: searches and reads beside inserts, updates and
// deletes see only whole vectors and consistent results.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "specialized/named_vectors.h"

namespace named_vectors_concurrency_test {

namespace {

// Two writer threads insert, update and delete points in one store while two reader threads search
// and count it, and a broken expectation in a thread bumps a shared atomic counter. The writers
// are joined first, then the done flag releases the readers, and after that the main thread checks
// the counter and the final contents.
constexpr size_t kDim = 4;
constexpr size_t kPoints = 200;

TEST(NamedVectorsConcurrency, SearchesBesideInsertsAndDeletes) {
  QZ_NamedVectorStore* s = named_vectors_create();
  ASSERT_NE(s, nullptr);
  const QZ_VectorFieldConfig field{"v", kDim, 0};
  ASSERT_EQ(named_vectors_add_field(s, &field), 0);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Writers: each owns every other point; a point's vector is all its number.
  for (size_t w = 0; w < 2; ++w)
    threads.emplace_back([&, w] {
      for (int round = 0; round < 4; ++round)
        for (size_t p = w; p < kPoints; p += 2) {
          std::vector<float> v(kDim, float(p));
          const QZ_NamedVector nv{"v", v.data(), kDim};
          if (named_vectors_insert(s, p, &nv, 1) != 0) wrong.fetch_add(1);
          if (p % 3 == 0) {
            if (named_vectors_update(s, p, &nv, 1) != 0) wrong.fetch_add(1);
          }
          // The last of the four rounds skips the delete, so all 200 points are live at the end;
          // the earlier deletes are what let the next round insert the same number again.
          if (round < 3 && named_vectors_delete(s, p) != 0) wrong.fetch_add(1);
        }
    });
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&] {
      std::vector<QZ_NamedSearchResult> out(8);
      const std::vector<float> q(kDim, 50.0f);
      while (!done.load()) {
        const int n = named_vectors_search(s, "v", q.data(), out.size(), out.data());
        // Fewer than eight hits is normal while points are being deleted, so just a negative
        // return counts as wrong.
        if (n < 0) wrong.fetch_add(1);
        for (int i = 1; i < n; ++i)
          if (out[i - 1].distance > out[i].distance) wrong.fetch_add(1);
        if (named_vectors_count(s) > kPoints) wrong.fetch_add(1);
      }
    });
  threads[0].join();
  threads[1].join();
  // The readers loop until they see this flag, so it must be set before they are joined.
  done.store(true);
  threads[2].join();
  threads[3].join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(named_vectors_count(s), kPoints);
  std::vector<QZ_NamedSearchResult> out(1);
  const std::vector<float> q(kDim, 50.0f);
  ASSERT_EQ(named_vectors_search(s, "v", q.data(), 1, out.data()), 1);
  EXPECT_EQ(out[0].point_index, 50u);
  EXPECT_EQ(out[0].distance, 0.0f);
  named_vectors_destroy(s);
}

}  // namespace

}  // namespace named_vectors_concurrency_test
