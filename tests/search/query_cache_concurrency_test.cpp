// One cache shared by threads that store, look up, notify mutations and read statistics at once:
// every hit must carry the hits stored for its own query, and the counters must add up.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "quazimbrel.h"

namespace query_cache_concurrency_test {

namespace {

constexpr size_t kDim = 8;
constexpr size_t kHits = 3;
// The memory estimate of one entry: (9 + 8 + 30) * 4 = 188 bytes. Every entry here has the same
// shape, so the cache's total must be a multiple of it.
constexpr uint64_t kEstimate = (3 * kHits + kDim + 30) * 4;

std::vector<float> query(int id) {
  std::vector<float> q(kDim, 0.0f);
  q[0] = static_cast<float>(id);
  return q;
}

void run(QZ_CachePolicy policy) {
  QZ_CacheConfig cfg;
  cache_config_init(&cfg);
  // Half of the 64 keys, so stores keep evicting while other threads look up.
  cfg.max_entries = 32;
  cfg.policy = policy;
  // Each thread notifies 118 times, 708 in all, so the cache is emptied several times during the
  // test.
  cfg.invalidate_after_mutations = 50;
  std::unique_ptr<QZ_Cache, void (*)(QZ_Cache*)> cache(cache_create(&cfg), cache_destroy);
  ASSERT_TRUE(cache);

  constexpr int kThreads = 6, kRounds = 3000, kKeys = 64;
  std::atomic<uint64_t> lookups{0}, wrong{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // 13 shares no factor with 64, so each thread passes through all the keys, and the threads
        // meet on the same ones.
        const int id = (t * 7 + i * 13) % kKeys;
        const std::vector<float> q = query(id);
        if (i % 3 == 0) {
          uint64_t idx[kHits];
          float dist[kHits];
          for (size_t h = 0; h < kHits; ++h) {
            // The hits name their query: id 5 stores 50, 51, 52 with distance 5, so an answer from
            // another entry would show.
            idx[h] = static_cast<uint64_t>(id) * 10 + h;
            dist[h] = static_cast<float>(id);
          }
          if (cache_store(cache.get(), q.data(), kDim, 5, 0, idx, dist, kHits) != 0) ++wrong;
        } else if (i % 17 == 0) {
          cache_notify_mutation(cache.get());
        } else {
          QZ_CachedResult r{};
          const int rc = cache_lookup(cache.get(), q.data(), kDim, 5, 0, &r);
          ++lookups;
          if (rc == 1) {
            // The count is tested first, so the arrays are read only when they hold kHits items.
            if (r.count != kHits || r.indices[0] != static_cast<uint64_t>(id) * 10 ||
                r.distances[2] != static_cast<float>(id))
              ++wrong;
          } else if (rc != 0) {
            ++wrong;
          }
          // Called after a miss as well; r starts zeroed, so there is nothing to release then.
          cache_free_result(&r);
        }
      }
    });
  }
  // A reader checks the counters' invariants while the others work.
  std::atomic<uint64_t> bad_snapshots{0};
  std::thread reader([&] {
    while (!stop.load()) {
      // Entries and memory must agree within one snapshot, even between an eviction and the insert
      // that caused it.
      QZ_CacheStats s;
      if (cache_get_stats(cache.get(), &s) != 0 || s.current_entries > cfg.max_entries ||
          s.current_memory != s.current_entries * kEstimate)
        ++bad_snapshots;
      std::this_thread::yield();
    }
  });
  // The workers end before stop is set, so snapshots are taken for as long as they run.
  for (auto& th : threads) th.join();
  stop.store(true);
  reader.join();

  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_EQ(bad_snapshots.load(), 0u);
  QZ_CacheStats s;
  ASSERT_EQ(cache_get_stats(cache.get(), &s), 0);
  // Each lookup counts as exactly one hit or one miss. The sum is exact only now that all workers
  // have been joined.
  EXPECT_EQ(s.hits + s.misses, lookups.load());
  EXPECT_GT(s.hits, 0u);
  EXPECT_LE(s.current_entries, cfg.max_entries);
  EXPECT_EQ(s.current_memory, s.current_entries * kEstimate);
  EXPECT_GT(s.invalidations, 0u);
}

TEST(QueryCacheConcurrency, LruCountersAddUpUnderContention) { run(QZ_CACHE_LRU); }

TEST(QueryCacheConcurrency, LfuCountersAddUpUnderContention) { run(QZ_CACHE_LFU); }

}  // namespace

}  // namespace query_cache_concurrency_test
