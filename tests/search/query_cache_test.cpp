// The query result cache: exact-key matching, expiry on a test clock, LRU and LFU victims (ties
// included), eviction by memory, invalidation by mutations, statistics and argument errors.
#include "search/query_cache.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quazimbrel.h"

namespace query_cache_test {

namespace {

struct CacheDeleter {
  void operator()(QZ_Cache* c) const { cache_destroy(c); }
};
using Cache = std::unique_ptr<QZ_Cache, CacheDeleter>;

// A time that tests move by hand, so expiry can be checked without waiting.
struct Clock {
  uint64_t now = 1700000000;
};

// The clock goes in before the first store, so every time stamp comes from it. The cache keeps the
// pointer, so the Clock must outlive it: tests declare it first.
Cache make(QZ_CacheConfig cfg, Clock* clock = nullptr) {
  Cache c(cache_create(&cfg));
  if (c && clock) c->clock = [clock] { return clock->now; };
  return c;
}

// The other fields keep their defaults, among them a time to live of 60 seconds, which a test
// without a Clock must stay within.
QZ_CacheConfig config(uint64_t max_entries, QZ_CachePolicy policy = QZ_CACHE_LRU) {
  QZ_CacheConfig cfg;
  cache_config_init(&cfg);
  cfg.max_entries = max_entries;
  cfg.policy = policy;
  return cfg;
}

// A query named by one float, with hits that name it too, so a hit shows which entry answered.
struct Query {
  // All floats but the first are 0.5, so two queries of equal length differ only in their id. dim
  // must be at least 1 for q[0] to exist.
  std::vector<float> q;
  explicit Query(float id, size_t dim = 4) : q(dim, 0.5f) { q[0] = id; }
};

// Query 1 stores the indices 100 and 101 with the distances 1.0 and 1.25.
int store(QZ_Cache* c, const Query& x, size_t k = 10, int dt = 0, size_t count = 2) {
  std::vector<uint64_t> idx(count);
  std::vector<float> dist(count);
  for (size_t i = 0; i < count; ++i) {
    idx[i] = static_cast<uint64_t>(x.q[0]) * 100 + i;
    dist[i] = x.q[0] + 0.25f * static_cast<float>(i);
  }
  return cache_store(c, x.q.data(), x.q.size(), k, dt, idx.data(), dist.data(), count);
}

// Returns only the status and releases the result. It is not a neutral probe: it adds to hits or
// misses, and a hit also changes recency and use count.
int lookup(QZ_Cache* c, const Query& x, size_t k = 10, int dt = 0) {
  QZ_CachedResult r{};
  const int rc = cache_lookup(c, x.q.data(), x.q.size(), k, dt, &r);
  cache_free_result(&r);
  return rc;
}

QZ_CacheStats stats(QZ_Cache* c) {
  QZ_CacheStats s;
  EXPECT_EQ(cache_get_stats(c, &s), 0);
  return s;
}

TEST(QueryCache, MatchesOnlyTheExactQueryKAndDistance) {
  Cache c = make(config(16));
  const Query a(1);
  ASSERT_EQ(store(c.get(), a, 10, 0), 0);

  QZ_CachedResult r{};
  ASSERT_EQ(cache_lookup(c.get(), a.q.data(), 4, 10, 0, &r), 1);
  ASSERT_EQ(r.count, 2u);
  EXPECT_EQ(r.indices[0], 100u);
  EXPECT_EQ(r.indices[1], 101u);
  EXPECT_EQ(r.distances[0], 1.0f);
  EXPECT_EQ(r.distances[1], 1.25f);
  r.indices[0] = 999;  // the caller's copy
  cache_free_result(&r);
  EXPECT_EQ(r.indices, nullptr);
  EXPECT_EQ(r.distances, nullptr);
  EXPECT_EQ(r.count, 0u);
  // The cache must hand out a fresh copy: the 999 written above may not show up in its own entry.
  ASSERT_EQ(cache_lookup(c.get(), a.q.data(), 4, 10, 0, &r), 1);
  EXPECT_EQ(r.indices[0], 100u);
  cache_free_result(&r);

  // Changes one bit of one float in a copy of a, going through an integer because floats have no
  // bit operators. Bit 0 is the smallest step in value and bit 31 the sign.
  auto flipped = [&](size_t i, int bit) {
    Query x = a;
    uint32_t u;
    std::memcpy(&u, &x.q[i], 4);
    u ^= 1u << bit;
    std::memcpy(&x.q[i], &u, 4);
    return x;
  };
  Query negative_zero = a;
  negative_zero.q[1] = 0.0f;
  // Copied while the value is still 0.0; the next line then turns only the other one negative.
  Query positive_zero = negative_zero;
  negative_zero.q[1] = -0.0f;
  struct Case {
    const char* name;
    Query query;
    size_t k;
    int dt;
  } misses[] = {
      {"another k", a, 11, 0},
      {"another distance", a, 10, 1},
      {"lowest bit of the first float", flipped(0, 0), 10, 0},
      {"sign bit of the last float", flipped(3, 31), 10, 0},
      {"a shorter query", Query(1, 3), 10, 0},
      {"a longer query", Query(1, 5), 10, 0},
  };
  for (const Case& m : misses) EXPECT_EQ(lookup(c.get(), m.query, m.k, m.dt), 0) << m.name;

  // Bytes, not values: -0.0 and 0.0 are different queries.
  ASSERT_EQ(store(c.get(), positive_zero), 0);
  EXPECT_EQ(lookup(c.get(), negative_zero), 0);
  EXPECT_EQ(lookup(c.get(), positive_zero), 1);

  const QZ_CacheStats s = stats(c.get());
  // Two lookups of a and one of positive_zero hit; the six cases above and negative_zero miss.
  EXPECT_EQ(s.hits, 3u);
  EXPECT_EQ(s.misses, 7u);
}

TEST(QueryCache, StoringTheSameKeyReplacesTheEntry) {
  Cache c = make(config(16));
  const Query a(3);
  ASSERT_EQ(store(c.get(), a, 10, 0, 2), 0);
  ASSERT_EQ(store(c.get(), a, 10, 0, 5), 0);
  QZ_CachedResult r{};
  ASSERT_EQ(cache_lookup(c.get(), a.q.data(), 4, 10, 0, &r), 1);
  EXPECT_EQ(r.count, 5u);
  cache_free_result(&r);
  const QZ_CacheStats s = stats(c.get());
  EXPECT_EQ(s.current_entries, 1u);
  // (15 + 4 + 30) * 4 = 196 bytes for five hits. The 160 bytes of the replaced entry must have
  // been taken off, and replacing does not count as an eviction.
  EXPECT_EQ(s.current_memory, (3u * 5 + 4 + 30) * 4);
  EXPECT_EQ(s.evictions, 0u);
}

TEST(QueryCache, EntriesExpireAfterTheirTimeToLive) {
  Clock clock;
  QZ_CacheConfig cfg = config(16);
  cfg.ttl_seconds = 1;
  Cache c = make(cfg, &clock);
  const Query a(1), b(2);
  ASSERT_EQ(store(c.get(), a), 0);
  ASSERT_EQ(store(c.get(), b), 0);
  clock.now += 1;  // exactly the time to live: still fresh
  EXPECT_EQ(lookup(c.get(), a), 1);
  // The age is now 2, more than the limit of 1. The hit one second ago did not renew the entry,
  // since age runs from the store.
  clock.now += 1;  // two seconds after the store, although looked up since
  EXPECT_EQ(lookup(c.get(), a), 0);
  QZ_CacheStats s = stats(c.get());
  // A lookup that finds an expired entry removes it and counts twice: as an invalidation and as a
  // miss.
  EXPECT_EQ(s.invalidations, 1u);
  EXPECT_EQ(s.misses, 1u);
  EXPECT_EQ(s.current_entries, 1u);  // b stays until it is looked up
  EXPECT_EQ(s.current_memory, (3u * 2 + 4 + 30) * 4);

  // Zero switches expiry off.
  cfg.ttl_seconds = 0;
  Cache forever = make(cfg, &clock);
  ASSERT_EQ(store(forever.get(), a), 0);
  clock.now += 100000000;
  EXPECT_EQ(lookup(forever.get(), a), 1);
}

// Use counts start at one with the store. In "sAsBlAlAlBsC" A reaches 3 and B reaches 2, so C
// pushes out B, though B was used last. In "sAsBsClClAsDsE" D pushes out B, then E pushes out D,
// which has a single use against two for A and C.
TEST(QueryCache, EvictsByRecencyOrByUseCount) {
  // Each step: 's' stores the query, 'l' looks it up. The survivors are checked at the end.
  struct Case {
    const char* name;
    QZ_CachePolicy policy;
    uint64_t max_entries;
    // In "sAsBlAlBlBsAsCsD" storing A again puts it back to one use, level with C; A is the older
    // of the two, so D pushes it out.
    std::string steps;  // pairs: operation, query id
    std::string kept;
    std::string evicted;
  } cases[] = {
      {"LRU: the least recent goes", QZ_CACHE_LRU, 2, "sAsBlAsC", "AC", "B"},
      {"LRU: a miss touches nothing", QZ_CACHE_LRU, 2, "sAsBlZsC", "BC", "A"},
      {"LFU: fewest uses goes", QZ_CACHE_LFU, 2, "sAsBlAlAlBsC", "AC", "B"},
      {"LFU: equal counts, the least recent goes", QZ_CACHE_LFU, 2, "sAsBsC", "BC", "A"},
      {"LFU: equal counts after uses", QZ_CACHE_LFU, 2, "sAsBlAlBsC", "BC", "A"},
      {"LFU: the newest goes when it is used least", QZ_CACHE_LFU, 3, "sAsBsClClAsDsE", "ACE",
       "BD"},
      {"LFU: a replaced entry starts again at one use", QZ_CACHE_LFU, 3, "sAsBlAlBlBsAsCsD", "BCD",
       "A"},
      {"max_entries 0 keeps only the newest", QZ_CACHE_LRU, 0, "sAsBsC", "C", "AB"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Cache c = make(config(t.max_entries, t.policy));
    // Reads two characters at a time; the letter's character code serves as the query id, so 'A'
    // is query 65.
    for (size_t i = 0; i + 1 < t.steps.size(); i += 2) {
      const Query q(static_cast<float>(t.steps[i + 1]));
      if (t.steps[i] == 's') {
        ASSERT_EQ(store(c.get(), q), 0);
      } else {
        // The result is ignored because a step may miss on purpose, as 'Z' does.
        lookup(c.get(), q);
      }
    }
    const QZ_CacheStats s = stats(c.get());
    // Checked before the lookups below, each of which alters hits, misses and recency, though none
    // of them evicts.
    EXPECT_EQ(s.current_entries, t.kept.size());
    EXPECT_EQ(s.evictions, t.evicted.size());
    for (char id : t.kept) EXPECT_EQ(lookup(c.get(), Query(id)), 1) << id;
    for (char id : t.evicted) EXPECT_EQ(lookup(c.get(), Query(id)), 0) << id;
  }
}

TEST(QueryCache, EvictsByEstimatedMemory) {
  QZ_CacheConfig cfg = config(100);
  cfg.max_memory_bytes = 400;
  Cache c = make(cfg);
  const uint64_t small = (3 * 2 + 4 + 30) * 4;  // 160 bytes
  ASSERT_EQ(store(c.get(), Query(1)), 0);
  // Two entries make 320 bytes, still under the 400 allowed.
  ASSERT_EQ(store(c.get(), Query(2)), 0);
  EXPECT_EQ(stats(c.get()).current_memory, 2 * small);
  // Makes query 1 the more recent, so the next store has to pick 2 as its victim.
  lookup(c.get(), Query(1));
  ASSERT_EQ(store(c.get(), Query(3)), 0);  // 480 > 400: the least recent (2) goes
  QZ_CacheStats s = stats(c.get());
  EXPECT_EQ(s.evictions, 1u);
  EXPECT_EQ(s.current_entries, 2u);
  EXPECT_EQ(s.current_memory, 2 * small);
  EXPECT_EQ(lookup(c.get(), Query(2)), 0);

  // Larger than the whole budget: the cache is emptied and the entry is kept anyway.
  ASSERT_EQ(store(c.get(), Query(4), 10, 0, 100), 0);
  s = stats(c.get());
  // The new entry is estimated at (300 + 4 + 30) * 4 = 1336 bytes. Entries 1 and 3 go to make
  // room, which with the earlier eviction gives 3.
  EXPECT_EQ(s.evictions, 3u);
  EXPECT_EQ(s.current_entries, 1u);
  EXPECT_EQ(s.current_memory, (3u * 100 + 4 + 30) * 4);
  EXPECT_EQ(lookup(c.get(), Query(4)), 1);
  // The next store pushes it out.
  ASSERT_EQ(store(c.get(), Query(5)), 0);
  s = stats(c.get());
  EXPECT_EQ(s.evictions, 4u);
  EXPECT_EQ(s.current_memory, small);
}

TEST(QueryCache, MutationsDropEverythingAtTheThreshold) {
  QZ_CacheConfig cfg = config(16);
  cfg.invalidate_after_mutations = 3;
  Cache c = make(cfg);
  ASSERT_EQ(store(c.get(), Query(1)), 0);
  ASSERT_EQ(store(c.get(), Query(2)), 0);
  cache_notify_mutation(c.get());
  cache_notify_mutation(c.get());
  EXPECT_EQ(stats(c.get()).current_entries, 2u);
  cache_notify_mutation(c.get());
  QZ_CacheStats s = stats(c.get());
  EXPECT_EQ(s.current_entries, 0u);
  EXPECT_EQ(s.current_memory, 0u);
  // Counts the entries dropped, not the times the cache was emptied: two here, and a third after
  // invalidate_all below.
  EXPECT_EQ(s.invalidations, 2u);
  EXPECT_EQ(lookup(c.get(), Query(1)), 0);

  // The count starts again, and invalidate_all resets it too.
  ASSERT_EQ(store(c.get(), Query(1)), 0);
  cache_notify_mutation(c.get());
  cache_notify_mutation(c.get());
  cache_invalidate_all(c.get());
  EXPECT_EQ(stats(c.get()).invalidations, 3u);
  ASSERT_EQ(store(c.get(), Query(1)), 0);
  // Two notifications came before invalidate_all. Had they still counted, the first of these would
  // reach the threshold and the lookup below would miss.
  cache_notify_mutation(c.get());
  cache_notify_mutation(c.get());
  EXPECT_EQ(lookup(c.get(), Query(1)), 1);
  cache_notify_mutation(c.get());
  EXPECT_EQ(lookup(c.get(), Query(1)), 0);

  // The default threshold of 0 turns this off, so even 1000 notifications leave the entry in
  // place.
  Cache never = make(config(16));
  ASSERT_EQ(store(never.get(), Query(1)), 0);
  for (int i = 0; i < 1000; ++i) cache_notify_mutation(never.get());
  EXPECT_EQ(lookup(never.get(), Query(1)), 1);
}

TEST(QueryCache, StatisticsAndTheirReset) {
  Cache c = make(config(16));
  // With no lookups yet the rate is 0, not the result of 0 / 0.
  EXPECT_EQ(stats(c.get()).hit_rate, 0.0);
  ASSERT_EQ(store(c.get(), Query(1)), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lookup(c.get(), Query(1)), 1);
  EXPECT_EQ(lookup(c.get(), Query(2)), 0);
  QZ_CacheStats s = stats(c.get());
  EXPECT_EQ(s.hits, 3u);
  EXPECT_EQ(s.misses, 1u);
  // 3 hits out of 3 + 1 lookups; the store does not count.
  EXPECT_DOUBLE_EQ(s.hit_rate, 0.75);
  // Makes the invalidations counter non-zero, so the reset has something to clear there.
  cache_invalidate_all(c.get());
  ASSERT_EQ(store(c.get(), Query(1)), 0);
  cache_reset_stats(c.get());
  s = stats(c.get());
  EXPECT_EQ(s.hits + s.misses + s.evictions + s.invalidations, 0u);
  EXPECT_EQ(s.hit_rate, 0.0);
  EXPECT_EQ(s.current_entries, 1u);  // the entries stay
  EXPECT_EQ(s.current_memory, (3u * 2 + 4 + 30) * 4);
}

TEST(QueryCache, DefaultsAndArgumentErrors) {
  QZ_CacheConfig cfg;
  // Fills the struct with junk first, so a field that cache_config_init left alone would fail the
  // checks below.
  std::memset(&cfg, 0x77, sizeof cfg);
  cache_config_init(&cfg);
  EXPECT_EQ(cfg.max_entries, 1024u);
  EXPECT_EQ(cfg.max_memory_bytes, 67108864u);
  EXPECT_EQ(cfg.ttl_seconds, 60u);
  EXPECT_EQ(cfg.invalidate_after_mutations, 0u);
  EXPECT_EQ(cfg.policy, QZ_CACHE_LRU);

  // A null config is allowed and still gives a cache.
  Cache c(cache_create(nullptr));
  ASSERT_TRUE(c);
  const float q[2] = {1, 2};
  const uint64_t idx[1] = {7};
  const float dist[1] = {0.5f};
  QZ_CachedResult r{};
  EXPECT_EQ(cache_store(nullptr, q, 2, 1, 0, idx, dist, 1), -1);
  EXPECT_EQ(cache_store(c.get(), nullptr, 2, 1, 0, idx, dist, 1), -1);
  EXPECT_EQ(cache_store(c.get(), q, 0, 1, 0, idx, dist, 1), -1);
  EXPECT_EQ(cache_store(c.get(), q, 2, 1, 0, nullptr, dist, 1), -1);
  EXPECT_EQ(cache_store(c.get(), q, 2, 1, 0, idx, nullptr, 1), -1);
  // idx and dist hold one element each, so this call has to be refused before anything is copied
  // from them.
  EXPECT_EQ(cache_store(c.get(), q, 2, 1, 0, idx, dist, SIZE_MAX / 2), -1);  // estimate overflows
  EXPECT_EQ(cache_lookup(nullptr, q, 2, 1, 0, &r), -1);
  EXPECT_EQ(cache_lookup(c.get(), nullptr, 2, 1, 0, &r), -1);
  EXPECT_EQ(cache_lookup(c.get(), q, 0, 1, 0, &r), -1);
  EXPECT_EQ(cache_lookup(c.get(), q, 2, 0, 0, &r), -1);
  EXPECT_EQ(cache_lookup(c.get(), q, 2, 1, 0, nullptr), -1);
  EXPECT_EQ(stats(c.get()).current_entries, 0u);
  // Rejected lookups are not counted as misses.
  EXPECT_EQ(stats(c.get()).misses, 0u);

  // No hits at all is a result too.
  ASSERT_EQ(cache_store(c.get(), q, 2, 1, 0, nullptr, nullptr, 0), 0);
  // A leftover value, to show that the lookup overwrites it. The return of 1 is what sets an empty
  // result apart from a miss.
  r.count = 99;
  ASSERT_EQ(cache_lookup(c.get(), q, 2, 1, 0, &r), 1);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.indices, nullptr);
  cache_free_result(&r);

  QZ_CacheStats s;
  EXPECT_EQ(cache_get_stats(nullptr, &s), -1);
  EXPECT_EQ(cache_get_stats(c.get(), nullptr), -1);
  // These return no status, so the test is simply that null does not crash them.
  cache_notify_mutation(nullptr);
  cache_invalidate_all(nullptr);
  cache_reset_stats(nullptr);
  cache_free_result(nullptr);
  cache_config_init(nullptr);
  cache_destroy(nullptr);

  // A policy value out of range acts as LRU.
  QZ_CacheConfig odd = config(2);
  const int bad = 9;
  // Copies the raw bytes in, since 9 is not one of the policy's named values.
  std::memcpy(&odd.policy, &bad, sizeof bad);
  Cache lru = make(odd);
  ASSERT_EQ(store(lru.get(), Query(1)), 0);
  ASSERT_EQ(store(lru.get(), Query(2)), 0);
  // Query 2 gets more uses but query 1 is used last, so the two policies disagree: LFU would drop
  // 1, LRU drops 2.
  lookup(lru.get(), Query(2));
  lookup(lru.get(), Query(2));
  lookup(lru.get(), Query(1));
  ASSERT_EQ(store(lru.get(), Query(3)), 0);
  EXPECT_EQ(lookup(lru.get(), Query(1)), 1);
  EXPECT_EQ(lookup(lru.get(), Query(2)), 0);
}

}  // namespace

}  // namespace query_cache_test
