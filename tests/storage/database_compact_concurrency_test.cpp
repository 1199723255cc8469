// The background compaction thread: start, stop, the interval (including 0 and very large
// values), and compaction running beside inserts, deletes, searches and snapshots.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "storage/database.hpp"
#include "storage/database_face.hpp"
#include "storage/database_file_util.hpp"

namespace database_compact_concurrency_test {

using namespace qz_test;
using Clock = std::chrono::steady_clock;

namespace {

// Waits until f holds; the default bound is only a hang guard, never reached on a busy machine.
template <class F>
bool eventually(F&& f, int ms = 60000) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

Db filled(size_t n, const char* path = nullptr) {
  Db db(db_open(path, 2, QZ_INDEX_TYPE_KDTREE));
  for (size_t i = 0; i < n; ++i) {
    float v[2] = {float(i), 0};
    EXPECT_EQ(db_add_vector(db.get(), v, 2), 0);
  }
  return db;
}

}  // namespace

TEST(CompactionThread, StartStopAndInterval) {
  Db db = filled(20);
  db_set_compaction_interval(db.get(), 3600);
  ASSERT_EQ(db_start_background_compaction(db.get()), 0);
  ASSERT_EQ(db_start_background_compaction(db.get()), 0);  // already running
  for (size_t r : {1, 2, 3, 4}) ASSERT_EQ(db_delete_vector_by_index(db.get(), r), 0);
  // Nothing happens within the hour-long interval ...
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(database_count(db.get()), 20u);
  // ... until the interval is set again, which compacts at once.
  db_set_compaction_interval(db.get(), 3600);
  EXPECT_TRUE(eventually([&] { return database_count(db.get()) == 16u; }));
  auto t0 = Clock::now();
  db_stop_background_compaction(db.get());
  EXPECT_LT(Clock::now() - t0, std::chrono::minutes(1));  // hang guard
  db_stop_background_compaction(db.get());                // stopping twice is harmless
  // Stopped: setting the interval compacts nothing.
  for (size_t r : {0, 1, 2}) ASSERT_EQ(db_delete_vector_by_index(db.get(), r), 0);
  db_set_compaction_interval(db.get(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(database_count(db.get()), 16u);
  // And it can be started again; a 1-second interval compacts without a nudge.
  ASSERT_EQ(db_start_background_compaction(db.get()), 0);
  EXPECT_TRUE(eventually([&] { return database_count(db.get()) == 13u; }));
  db_stop_background_compaction(db.get());
}

TEST(CompactionThread, VeryLargeIntervalSaturates) {
  Db db = filled(4);
  db_set_compaction_interval(db.get(), SIZE_MAX);
  ASSERT_EQ(db_start_background_compaction(db.get()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto t0 = Clock::now();
  db_stop_background_compaction(db.get());
  EXPECT_LT(Clock::now() - t0, std::chrono::minutes(1));  // hang guard
  // Closing a database whose thread runs stops it first.
  ASSERT_EQ(db_start_background_compaction(db.get()), 0);
  db.reset();
}

TEST(CompactionThread, BackToBackBesideWritersAndSearchers) {
  Db db = filled(200);
  db_set_deleted_ratio_threshold(db.get(), 0.0);
  db_set_compaction_interval(db.get(), 0);
  ASSERT_EQ(db_start_background_compaction(db.get()), 0);
  std::atomic<bool> stop{false};
  std::atomic<size_t> inserted{200}, deleted{0}, bad_hits{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      float v[2] = {float(1000 + i), 1};
      if (db_add_vector(db.get(), v, 2) == 0) ++inserted;
    }
  });
  threads.emplace_back([&] {
    for (unsigned i = 0; !stop; ++i) {
      size_t n = database_count(db.get());
      if (n > 0 && db_delete_vector_by_index(db.get(), (i * 7919u) % n) == 0) ++deleted;
    }
  });
  for (int s = 0; s < 2; ++s)
    threads.emplace_back([&] {
      Hits hits(5);
      float q[2] = {100, 0};
      while (!stop) {
        int n = db_search(db.get(), q, 5, hits.data(), QZ_DISTANCE_EUCLIDEAN);
        if (n < 0) ++bad_hits;
        for (int i = 0; i < n; ++i)
          if (!hits[i].vector) ++bad_hits;
        qz_search_results_free(hits.data(), n > 0 ? static_cast<size_t>(n) : 0);
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  stop = true;
  for (auto& t : threads) t.join();
  auto t0 = Clock::now();
  db_stop_background_compaction(db.get());
  EXPECT_LT(Clock::now() - t0, std::chrono::minutes(1));  // hang guard
  EXPECT_EQ(bad_hits.load(), 0u);
  EXPECT_EQ(contents(db.get()).size(), inserted.load() - deleted.load());
  ASSERT_EQ(db_compact(db.get()), 0);
  EXPECT_EQ(database_count(db.get()), inserted.load() - deleted.load());
}

// Batches of inserts on the unlogged path beside compactions that replace the index: every
// acknowledged row is there afterwards, exactly once, and every row deleted before a compaction
// is gone. The doomed rows lie ahead of every insert, so the compactor deletes them by number:
// only its own compactions renumber them.
TEST(CompactionThread, BatchInsertsBesideCompactionsKeepEveryRow) {
  constexpr size_t kDoomed = 12, kBatch = 8, kMinBatches = 30, kMaxBatches = 400;
  Db db(db_open(nullptr, 2, QZ_INDEX_TYPE_HNSW));
  ASSERT_TRUE(db);
  db_set_deleted_ratio_threshold(db.get(), 0.0);
  for (size_t i = 0; i < kDoomed; ++i) {
    float v[2] = {-1.0f - float(i), 0};
    ASSERT_EQ(db_add_vector(db.get(), v, 2), 0);
  }
  std::atomic<bool> compactor_done{false};
  std::atomic<size_t> failed_compactions{0};
  std::thread compactor([&] {
    for (size_t i = 0; i < kDoomed; ++i)
      if (db_delete_vector_by_index(db.get(), 0) != 0 || db_compact(db.get()) != 0)
        ++failed_compactions;
    compactor_done = true;
  });
  std::vector<float> acked;
  size_t failed_batches = 0;
  for (size_t b = 0; b < kMaxBatches && (b < kMinBatches || !compactor_done); ++b) {
    std::vector<float> rows;
    for (size_t j = 0; j < kBatch; ++j) {
      rows.push_back(float(b * kBatch + j));
      rows.push_back(1);
    }
    if (db_add_vectors(db.get(), rows.data(), kBatch, 2) != 0) {
      ++failed_batches;
      continue;
    }
    for (size_t j = 0; j < kBatch; ++j) acked.push_back(rows[2 * j]);
  }
  compactor.join();
  EXPECT_EQ(failed_compactions.load(), 0u);
  EXPECT_EQ(failed_batches, 0u);
  std::map<float, int> found;
  for (const Row& r : contents(db.get())) ++found[r.data[0]];
  for (float id : acked) EXPECT_EQ(found[id], 1) << "row " << id;
  EXPECT_EQ(found.size(), acked.size());  // no doomed row left, nothing unannounced
  EXPECT_EQ(database_count(db.get()), acked.size());
}

// The nearest row to (x, 0) among the database's k nearest, on a thread of its own: -1 when the
// search failed, -2 when it did not finish within the hang guard (`unblock` then lets go of
// whatever holds it up). Deleted rows show as -3.
long nearest_row(
    QZ_Database* db, float x, const std::function<void()>& unblock = [] {}) {
  auto search = std::async(std::launch::async, [db, x] {
    Hits hits(3);
    float q[2] = {x, 0};
    const int n = db_search(db, q, 3, hits.data(), QZ_DISTANCE_EUCLIDEAN);
    if (n <= 0) return -1L;
    for (int i = 0; i < n; ++i)
      if (!hits[i].vector || hits[i].vector->data[0] < 10.0f) return -3L;  // rows 0..9 are gone
    return static_cast<long>(hits[0].id);
  });
  if (search.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    unblock();
    search.wait();
    return -2;
  }
  return search.get();
}

// A compaction held in the middle of its build: searches beside it finish and see the rows as
// they were (old numbers, old count), a writer waits for the build and goes to the new rows,
// and after the swap searches see the renumbered rows.
TEST(CompactionBuild, SearchesFinishBesideTheBuildAndSeeTheOldRows) {
  Db db(db_open(nullptr, 2, QZ_INDEX_TYPE_HNSW));
  ASSERT_TRUE(db);
  for (int i = 0; i < 30; ++i) {
    float v[2] = {float(i), 0};
    ASSERT_EQ(db_add_vector(db.get(), v, 2), 0);
  }
  for (size_t r = 0; r < 10; ++r) ASSERT_EQ(db_delete_vector_by_index(db.get(), r), 0);
  std::mutex m;
  std::condition_variable cv;
  bool building = false, go_on = false;
  qz::db::CompactPass pass;
  size_t walked = 0;
  pass.after_row = [&] {
    if (++walked != 15) return;
    std::unique_lock<std::mutex> l(m);
    building = true;
    cv.notify_all();
    cv.wait(l, [&] { return go_on; });
  };
  int rc = 1;
  std::thread compactor([&] { rc = qz::db::compact_pass(db.get(), pass); });
  {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return building; });
  }
  std::atomic<int> inserted{1};
  std::thread writer([&] {
    float v[2] = {100, 0};
    inserted = db_add_vector(db.get(), v, 2);
  });
  // The writer is inside its insert (counted in flight) before the searches start.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (bool in = false; !in && std::chrono::steady_clock::now() < guard;) {
    {
      qz::MutexLock l(db->resource_mutex);
      in = db->current_concurrent_ops == 1;
    }
    if (!in) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto release = [&] {
    {
      std::lock_guard<std::mutex> l(m);
      go_on = true;
    }
    cv.notify_all();
  };
  EXPECT_EQ(nearest_row(db.get(), 15, release), 15);  // the old number
  EXPECT_EQ(nearest_row(db.get(), 2, release), 10);   // no deleted row is a hit
  EXPECT_EQ(database_count(db.get()), 30u);
  EXPECT_EQ(inserted.load(), 1);  // the writer waits for the build
  release();
  compactor.join();
  writer.join();
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(pass.renumbered);
  EXPECT_EQ(pass.dropped, 10u);
  EXPECT_EQ(inserted.load(), 0);
  EXPECT_EQ(database_count(db.get()), 21u);
  EXPECT_EQ(nearest_row(db.get(), 15), 5);    // renumbered
  EXPECT_EQ(nearest_row(db.get(), 100), 20);  // the writer's row follows the kept ones
}

TEST(CompactionThread, SnapshotsBesideWritersSurviveAReopen) {
  TempDir dir;
  std::string p = dir.file("db");
  std::vector<Row> want;
  {
    Db db = filled(50, p.c_str());
    db_set_wal_compaction_threshold(db.get(), 0);  // every pass writes a snapshot
    db_set_deleted_ratio_threshold(db.get(), 0.0);
    db_set_compaction_interval(db.get(), 0);
    ASSERT_EQ(db_start_background_compaction(db.get()), 0);
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w)
      threads.emplace_back([&, w] {
        for (int i = 0; i < 40; ++i) {
          float v[2] = {float(10000 * (w + 1) + i), 2};
          ASSERT_EQ(db_add_vector(db.get(), v, 2), 0);
          if (i % 3 == 0) db_delete_vector_by_index(db.get(), static_cast<size_t>(i) % 40);
          if (i % 20 == 0) {
            ASSERT_EQ(db_save(db.get(), nullptr), 0);
          }
        }
      });
    for (auto& t : threads) t.join();
    db_stop_background_compaction(db.get());
    want = contents(db.get());
  }
  Db db(db_open(p.c_str(), 2, QZ_INDEX_TYPE_KDTREE));
  ASSERT_TRUE(db);
  EXPECT_EQ(contents(db.get()), want);
}

}  // namespace database_compact_concurrency_test
