// One parsed filter evaluated from several threads at once, including the first numeric
// comparison of the process (the shared C-locale object is set up then).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "schema/vector.h"
#include "search/filter.h"

namespace filter_concurrency_test {

TEST(FilterConcurrency, SharedFilterEvaluatesInParallel) {
  QZ_Filter* f = filter_parse("price > 10.5 AND NOT (tag CONTAINS sale OR tag PREFIX old)");
  ASSERT_NE(f, nullptr);
  constexpr int kThreads = 4;
  std::atomic<int> wrong{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t) {
    pool.emplace_back([&, t] {
      QZ_Vector* v = vector_create(1);
      for (int i = 0; i < 5000; ++i) {
        int price = (i + t) % 20;
        const char* tag = i % 3 == 0 ? "on-sale" : (i % 3 == 1 ? "older" : "new");
        vector_set_metadata(v, "price", std::to_string(price).c_str());
        vector_set_metadata(v, "tag", tag);
        int want = price > 10 && i % 3 == 2;
        if (filter_eval(f, v) != want) wrong.fetch_add(1);
      }
      vector_destroy(v);
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(wrong.load(), 0);
  filter_destroy(f);
}

}  // namespace filter_concurrency_test
