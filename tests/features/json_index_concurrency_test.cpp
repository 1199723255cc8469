// Lookups, counts and saves of one JSON-path index race inserts and removals from other
// threads; run under the thread sanitizer. Document v holds n = v % 50 and s = "k<v % 7>", so
// every hit can be checked against its own number, and range hits must come in value order.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/temp_dir_util.hpp"
#include "features/json_index.h"

namespace json_index_concurrency_test {

namespace {

TEST(JsonIndexConcurrency, LookupsAgainstInsertsAndRemovals) {
  QZ_JSONPathIndex* ix = json_index_create();
  ASSERT_NE(ix, nullptr);
  QZ_JSONPathConfig n{"$.n", QZ_JP_INT}, s{"s", QZ_JP_STRING};
  ASSERT_EQ(json_index_add_path(ix, &n), 0);
  ASSERT_EQ(json_index_add_path(ix, &s), 0);
  qz_test::TempDir dir("json_index_conc");
  const std::string file = dir.file("jpi.bin");
  constexpr size_t kDocs = 3000;
  std::atomic<bool> done{false}, bad{false};
  std::vector<std::thread> writers;
  for (size_t w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (size_t v = w; v < kDocs; v += 2) {
        const std::string doc =
            "{\"n\": " + std::to_string(v % 50) + ", \"s\": \"k" + std::to_string(v % 7) + "\"}";
        if (json_index_insert(ix, v, doc.c_str()) != 0) bad = true;
        if (v % 5 == 0 && json_index_remove(ix, v - 5 * (v >= 5)) != 0) bad = true;
      }
    });
  }
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      std::vector<size_t> out(kDocs);
      int round = 0;
      while (!done.load()) {
        const int64_t lo = (round * 7 + r) % 50, hi = lo + 10;
        const int got = json_index_lookup_int_range(ix, "$.n", lo, hi, out.data(), out.size());
        if (got < 0) bad = true;
        int64_t last = lo;
        for (int i = 0; i < got; ++i) {
          const auto v = static_cast<int64_t>(out[size_t(i)] % 50);
          if (v < last || v > hi) bad = true;
          last = v;
        }
        const std::string key = "k" + std::to_string(round % 7);
        const int sg = json_index_lookup_string(ix, "s", key.c_str(), out.data(), out.size());
        for (int i = 0; i < sg; ++i)
          if (out[size_t(i)] % 7 != size_t(round % 7)) bad = true;
        if (json_index_count(ix, "s") > kDocs) bad = true;
        if (r == 0 && round % 20 == 0 && round < 200 && json_index_save(ix, file.c_str()) != 0)
          bad = true;
        ++round;
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_FALSE(bad.load());
  EXPECT_EQ(json_index_count(ix, "$.n"), json_index_count(ix, "s"));
  json_index_destroy(ix);
}

}  // namespace

}  // namespace json_index_concurrency_test
