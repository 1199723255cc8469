// An auto-embedder shared by threads over one database: overlapping texts through a small cache
// keep the counters consistent (every lookup is a hit or a miss, every miss one service call)
// and every add lands.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/auto_embed.h"
#include "agent/auto_embed.hpp"
#include "agent/model_fakes.hpp"
#include "storage/database_test_util.hpp"

namespace auto_embed_concurrency_test {

namespace {

// Four threads mix adds, lookups and cache clears on one embedder and one database. Each checks
// its vectors against the expected ones and tallies failures; once all have joined, the embedder's
// counters are compared with the number of operations, the fake service's requests and the stored
// rows.
TEST(AutoEmbedConcurrency, SharedEmbedderKeepsItsCountersConsistent) {
  auto http = std::make_shared<qz_test::FakeHttp>(3);
  QZ_AutoEmbedConfig c;
  auto_embed_config_init(&c);
  c.dimension = 3;
  c.max_cache_entries = 5;
  QZ_AutoEmbedder* e = qz::auto_embed::create_with_transport(&c, http);
  ASSERT_NE(e, nullptr);
  qz_test::Db db = qz_test::open_db(3, QZ_INDEX_TYPE_FLAT);
  constexpr int kThreads = 4, kOps = 300;
  std::vector<std::thread> ts;
  // One slot per thread, so the tallies need no lock and are read only after the joins.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kOps; ++i) {
        // Each thread cycles through four of the 12 texts: thread 0 through w0, w3, w6, w9 and
        // thread 3 through the same four, so these two compete for entries. Twelve texts exceed
        // the five cache entries.
        const std::string text = "w" + std::to_string((i * 3 + t) % 12);
        if (i % 4 == 0) {
          if (auto_embed_add_text(e, db.get(), text.c_str(), "t", text.c_str()) != 0) ++failures[t];
        } else {
          size_t dim = 0;
          float* v = auto_embed_text(e, text.c_str(), &dim);
          if (v == nullptr || std::vector<float>(v, v + dim) != qz_test::derived_vector(text, 3))
            ++failures[t];
          std::free(v);
        }
        if (i % 50 == 0) auto_embed_clear_cache(e);
      }
    });
  }
  for (auto& th : ts) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  QZ_AutoEmbedStats s{};
  ASSERT_EQ(auto_embed_get_stats(e, &s), 0);
  EXPECT_EQ(s.cache_hits + s.cache_misses, uint64_t{kThreads} * kOps);
  EXPECT_EQ(s.api_calls, s.cache_misses);
  EXPECT_EQ(s.api_calls, http->request_count());
  EXPECT_EQ(s.api_errors, 0u);
  EXPECT_EQ(s.total_embeddings, uint64_t{kThreads} * kOps);
  // Of 300 rounds, i % 4 == 0 holds in 75, so four threads add 300 rows.
  EXPECT_EQ(database_count(db.get()), size_t{kThreads} * (kOps / 4));
  auto_embed_destroy(e);
}

}  // namespace

}  // namespace auto_embed_concurrency_test
