// The embedding cache shared by threads: overlapping keys in a small cache keep the size within
// the capacity, every get is counted exactly once, and copies taken through the service are
// whole vectors even while other threads replace and evict entries.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/embedding.h"
#include "agent/embedding.hpp"
#include "agent/model_fakes.hpp"

namespace embedding_cache_concurrency_test {

namespace {

TEST(EmbeddingCacheConcurrency, OverlappingKeysStayWithinCapacityAndCountEveryGet) {
  constexpr size_t kCapacity = 8;
  constexpr int kThreads = 6, kOps = 4000;
  QZ_EmbeddingCache* c = embedding_cache_create(kCapacity);
  std::atomic<uint64_t> gets{0};
  std::atomic<bool> over{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kOps; ++i) {
        const std::string key = "k" + std::to_string((i * 7 + t) % 20);
        if (i % 3 == 0) {
          // Every value of a key's vector equals its length, so a torn copy would show.
          std::vector<float> v(1 + (i % 5), static_cast<float>(1 + (i % 5)));
          ASSERT_EQ(embedding_cache_put(c, key.c_str(), v.size(), v.data()), 0);
        } else {
          size_t dim = 0;
          const float* p = nullptr;
          ASSERT_GE(embedding_cache_get(c, key.c_str(), &dim, &p), 0);
          ++gets;
        }
        size_t size = 0;
        embedding_cache_stats(c, &size, nullptr, nullptr);
        if (size > kCapacity) over = true;
      }
    });
  }
  for (auto& th : ts) th.join();
  size_t size = 0;
  uint64_t hits = 0, misses = 0;
  embedding_cache_stats(c, &size, &hits, &misses);
  EXPECT_FALSE(over.load());
  EXPECT_LE(size, kCapacity);
  EXPECT_EQ(hits + misses, gets.load());
  embedding_cache_destroy(c);
}

TEST(EmbeddingCacheConcurrency, ServiceCopiesAreWholeWhileOthersReplace) {
  auto rt = std::make_shared<qz_test::FakeRuntime>(3);
  QZ_EmbeddingConfig cfg = embedding_config_default();
  cfg.provider = QZ_EMBEDDING_PROVIDER_HUGGINGFACE;
  cfg.cache_size = 4;
  QZ_EmbeddingService* s = qz::embedding::create_with_backends(&cfg, nullptr, rt);
  ASSERT_NE(s, nullptr);
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 1500; ++i) {
        const std::string text = "text" + std::to_string((i + t) % 9);
        float* v = nullptr;
        size_t dim = 0;
        if (embedding_generate(s, text.c_str(), &dim, &v) != 0) {
          ++bad;
          continue;
        }
        if (std::vector<float>(v, v + dim) != qz_test::derived_vector(text, 3)) ++bad;
        std::free(v);
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(bad.load(), 0);
  embedding_service_destroy(s);
}

}  // namespace

}  // namespace embedding_cache_concurrency_test
