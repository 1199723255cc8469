// TTL cleanups, on demand and from the background thread, beside threads that insert, delete,
// search and set TTLs; start and stop races; a stop ending a long interval at once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "admin/ttl.h"
#include "schema/vector.h"
#include "storage/database.h"

namespace ttl_concurrency_test {

namespace {

struct MgrDel {
  void operator()(QZ_TTLManager* m) const { ttl_destroy(m); }
};
struct DbDel {
  void operator()(QZ_Database* d) const { db_close(d); }
};
using Mgr = std::unique_ptr<QZ_TTLManager, MgrDel>;
using Db = std::unique_ptr<QZ_Database, DbDel>;

}  // namespace

TEST(TtlRace, CleanupsBesideWritersReadersAndSetters) {
  Db db(db_open(nullptr, 2, QZ_INDEX_TYPE_FLAT));
  QZ_TTLConfig c;
  ttl_config_init(&c);
  c.cleanup_interval_seconds = 0;
  c.max_expired_per_cleanup = 7;
  Mgr m(ttl_create(&c));
  ASSERT_EQ(ttl_start_background_cleanup(m.get(), db.get()), 0);
  std::atomic<bool> done{false};
  std::vector<std::thread> ts;
  ts.emplace_back([&] {
    for (uint64_t i = 0; i < 800; ++i) {
      float v[2] = {float(i), 0};
      EXPECT_EQ(db_add_vector(db.get(), v, 2), 0);
      // Every other row expired at once, the rest far in the future.
      EXPECT_EQ(ttl_set_absolute(m.get(), i, i % 2 ? 1 : UINT64_MAX), 0);
    }
  });
  ts.emplace_back([&] {
    for (uint64_t i = 0; i < 800; i += 5) {
      ttl_remove(m.get(), i + 1);
      db_delete_vector_by_index(db.get(), static_cast<size_t>(i));
    }
  });
  ts.emplace_back([&] {
    std::vector<QZ_SearchResult> r(4);
    uint64_t out[16];
    QZ_TTLStats s;
    while (!done) {
      float q[2] = {100, 0};
      int n = db_search(db.get(), q, 4, r.data(), QZ_DISTANCE_EUCLIDEAN);
      if (n > 0) qz_search_results_free(r.data(), static_cast<size_t>(n));
      EXPECT_GE(ttl_get_expiring_before(m.get(), 2, out, 16), 0);
      EXPECT_EQ(ttl_get_stats(m.get(), &s), 0);
      EXPECT_GE(ttl_is_expired(m.get(), 3), 0);
    }
  });
  ts.emplace_back([&] {
    while (!done) EXPECT_GE(ttl_cleanup_expired(m.get(), db.get()), 0);
  });
  ts[0].join();
  ts[1].join();
  done = true;
  ts[2].join();
  ts[3].join();
  ttl_stop_background_cleanup(m.get());
  // Drain what is left: every expired row that the database holds ends deleted.
  while (ttl_cleanup_expired(m.get(), db.get()) > 0) {
  }
  uint64_t out[8];
  EXPECT_EQ(ttl_get_expiring_before(m.get(), 2, out, 8), 0);
  QZ_ScrollResult page[256];
  for (size_t off = 0;; off += 256) {
    int n = db_scroll(db.get(), off, 256, page);
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      uint64_t at = 0;
      ASSERT_EQ(ttl_get(m.get(), page[i].index, &at), 0);
      EXPECT_TRUE(at == 0 || at == UINT64_MAX) << page[i].index;
    }
  }
}

TEST(TtlRace, StartAndStopRacesAndPromptStops) {
  Db db(db_open(nullptr, 2, QZ_INDEX_TYPE_FLAT));
  QZ_TTLConfig c;
  ttl_config_init(&c);
  c.cleanup_interval_seconds = UINT64_MAX;  // a stop must not wait for it
  Mgr m(ttl_create(&c));
  std::atomic<int> started{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if ((i + t) % 2) {
          if (ttl_start_background_cleanup(m.get(), db.get()) == 0) ++started;
        } else {
          ttl_stop_background_cleanup(m.get());
        }
        EXPECT_GE(ttl_is_background_cleanup_running(m.get()), 0);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_GT(started.load(), 0);
  ttl_stop_background_cleanup(m.get());
  EXPECT_EQ(ttl_is_background_cleanup_running(m.get()), 0);
  ASSERT_EQ(ttl_start_background_cleanup(m.get(), db.get()), 0);
  // Destroy with the thread running stops it.
}

}  // namespace ttl_concurrency_test
