// Vacuum passes, on demand and from the background thread, beside inserting, deleting and
// searching threads; start and stop races; a stop ending a long interval at once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "schema/vector.h"
#include "storage/database.h"
#include "storage/vacuum.h"

namespace vacuum_concurrency_test {

namespace {

struct DbDel {
  void operator()(QZ_Database* d) const { db_close(d); }
};
struct MgrDel {
  void operator()(QZ_VacuumManager* m) const { vacuum_destroy(m); }
};
using Db = std::unique_ptr<QZ_Database, DbDel>;
using Mgr = std::unique_ptr<QZ_VacuumManager, MgrDel>;

QZ_VacuumConfig eager(uint64_t interval) {
  QZ_VacuumConfig c;
  vacuum_config_init(&c);
  c.min_deleted_count = 1;
  c.batch_size = 16;  // many pauses under the lock
  c.interval_sec = interval;
  return c;
}

class VacuumRace : public ::testing::TestWithParam<QZ_IndexType> {};

}  // namespace

TEST_P(VacuumRace, PassesBesideWritersAndReaders) {
  Db db(db_open(nullptr, 3, GetParam()));
  ASSERT_TRUE(db);
  QZ_VacuumConfig c = eager(0);  // the thread runs passes back to back
  Mgr m(vacuum_create(db.get(), &c));
  ASSERT_EQ(vacuum_start_auto(m.get()), 0);
  std::atomic<bool> done{false};
  std::atomic<int> inserted{0};
  std::vector<std::thread> ts;
  ts.emplace_back([&] {
    for (int i = 0; i < 600; ++i) {
      float v[3] = {float(i), 1, 2};
      if (db_add_vector_with_metadata(db.get(), v, 3, "k", i % 2 ? "odd" : "even") == 0) ++inserted;
    }
  });
  ts.emplace_back([&] {
    for (int i = 0; i < 600 && !done; ++i) {
      const size_t n = database_count(db.get());
      if (n) db_delete_vector_by_index(db.get(), static_cast<size_t>(i * 7) % n);
    }
  });
  for (int r = 0; r < 2; ++r)
    ts.emplace_back([&] {
      std::vector<QZ_SearchResult> res(8);
      while (!done) {
        float q[3] = {10, 1, 2};
        int n = db_search(db.get(), q, 8, res.data(), QZ_DISTANCE_EUCLIDEAN);
        const size_t count = database_count(db.get());
        for (int i = 0; i < n; ++i) EXPECT_LT(res[i].id, count + 600);
        if (n > 0) qz_search_results_free(res.data(), static_cast<size_t>(n));
        n = db_search_filtered(db.get(), q, 4, res.data(), QZ_DISTANCE_EUCLIDEAN, "k", "odd");
        if (n > 0) qz_search_results_free(res.data(), static_cast<size_t>(n));
        (void)vacuum_get_fragmentation(m.get());
        QZ_VacuumStats s;
        EXPECT_EQ(vacuum_get_stats(m.get(), &s), 0);
      }
    });
  ts.emplace_back([&] {
    while (!done) EXPECT_GE(vacuum_run(m.get()), -1);
  });
  ts[0].join();
  ts[1].join();
  done = true;
  for (size_t i = 2; i < ts.size(); ++i) ts[i].join();
  ASSERT_EQ(vacuum_stop_auto(m.get()), 0);
  EXPECT_EQ(inserted.load(), 600);
  // One last pass leaves only live rows, all readable.
  c.min_deleted_count = 0;
  Mgr last(vacuum_create(db.get(), &c));
  ASSERT_EQ(vacuum_run(last.get()), 0);
  EXPECT_EQ(vacuum_get_fragmentation(last.get()), 0.0);
  for (size_t i = 0; i < database_count(db.get()); ++i)
    ASSERT_TRUE(database_get_vector(db.get(), i)) << i;
}

INSTANTIATE_TEST_SUITE_P(Types, VacuumRace,
                         ::testing::Values(QZ_INDEX_TYPE_KDTREE, QZ_INDEX_TYPE_HNSW,
                                           QZ_INDEX_TYPE_FLAT, QZ_INDEX_TYPE_LSH));

TEST(VacuumThread, StartAndStopRacesAndPromptStops) {
  Db db(db_open(nullptr, 2, QZ_INDEX_TYPE_FLAT));
  // An interval of years: a stop must end the wait at once, not after it.
  QZ_VacuumConfig c = eager(UINT64_MAX);
  Mgr m(vacuum_create(db.get(), &c));
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if ((i + t) % 2) {
          EXPECT_EQ(vacuum_start_auto(m.get()), 0);
        } else {
          EXPECT_EQ(vacuum_stop_auto(m.get()), 0);
        }
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(vacuum_start_auto(m.get()), 0);
  EXPECT_EQ(vacuum_stop_auto(m.get()), 0);
  EXPECT_EQ(vacuum_start_auto(m.get()), 0);
  // Destroy with the thread running joins it.
}

}  // namespace vacuum_concurrency_test
