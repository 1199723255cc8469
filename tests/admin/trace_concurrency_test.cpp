// Traces begun on many threads at once: the process-wide counter hands out each id once, with no
// gap, while every thread works on traces of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "admin/trace.hpp"
#include "quazimbrel.h"

namespace trace_concurrency_test {

namespace {

TEST(TraceConcurrency, IdsAreUniqueAndConsecutiveAcrossThreads) {
  constexpr int kThreads = 8, kPerThread = 500;
  std::vector<std::vector<uint64_t>> ids(kThreads);
  std::vector<int> bad(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        QZ_QueryTrace* trace = trace_begin();
        if (!trace) {
          ++bad[t];
          continue;
        }
        ids[t].push_back(trace->trace_id);
        trace_span_start(trace, "work");
        trace_set_metadata(trace, "thread");
        trace_span_end(trace);
        trace_end(trace);
        char* json = trace_to_json(trace);
        const std::string expected = "{\"trace_id\":" + std::to_string(trace->trace_id) + ",";
        if (!json || std::string(json).rfind(expected, 0) != 0) ++bad[t];
        std::free(json);
        trace_destroy(trace);
      }
    });
  }
  for (auto& th : threads) th.join();

  std::vector<uint64_t> all;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(bad[t], 0);
    EXPECT_TRUE(std::is_sorted(ids[t].begin(), ids[t].end()));  // each thread sees them rise
    all.insert(all.end(), ids[t].begin(), ids[t].end());
  }
  ASSERT_EQ(all.size(), size_t{kThreads} * kPerThread);
  std::sort(all.begin(), all.end());
  for (size_t i = 1; i < all.size(); ++i) ASSERT_EQ(all[i], all[i - 1] + 1) << "at " << i;
}

}  // namespace

}  // namespace trace_concurrency_test
