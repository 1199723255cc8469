// Several threads writing and searching one database at once: the counters and rows are those of
// a serial order (the log's), and a writer makes progress under a steady search load.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "storage/database.hpp"
#include "storage/database_face.hpp"
#include "storage/database_test_util.hpp"

namespace database_concurrency_test {

using namespace qz_test;

namespace {

class DatabaseConcurrency : public ::testing::TestWithParam<QZ_IndexType> {};

// Applies the log's records in file order to a fresh database.
Db replay_into_fresh(const std::vector<LogRecord>& recs, size_t dim, QZ_IndexType type) {
  Db db = open_db(dim, type);
  for (const LogRecord& r : recs) {
    std::vector<const char*> k, v;
    for (const auto& [a, b] : r.pairs) {
      k.push_back(a.c_str());
      v.push_back(b.c_str());
    }
    if (r.type == 'I') {
      EXPECT_EQ(db_add_vector_with_rich_metadata(db.get(), r.data.data(), dim, k.data(), v.data(),
                                                 k.size()),
                0);
    } else if (r.type == 'D') {
      EXPECT_EQ(db_delete_vector_by_index(db.get(), r.index), 0);
    } else if (r.type == 'U') {
      EXPECT_EQ(db_update_vector(db.get(), r.index, r.data.data(), dim), 0);
    }
  }
  return db;
}

}  // namespace

TEST_P(DatabaseConcurrency, MixedWritersAndSearchersFollowOneSerialOrder) {
  const size_t dim = 8;
  const int writers = 4, searchers = 3, per_writer = 150;
  TempPath log;
  Db db = open_db(dim, GetParam());
  ASSERT_EQ(db_set_wal(db.get(), log.path.c_str()), 0);
  std::atomic<int> inserted{0}, deleted{0}, updated{0}, bad_search{0};
  std::atomic<bool> stop{false};

  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 gen(static_cast<unsigned>(w) + 1);
      std::vector<float> rows = random_rows(per_writer, dim, static_cast<unsigned>(w) + 100);
      std::string tag = "w" + std::to_string(w);
      for (int i = 0; i < per_writer; ++i) {
        if (db_add_vector_with_metadata(db.get(), rows.data() + i * dim, dim, "writer",
                                        tag.c_str()) == 0)
          inserted.fetch_add(1);
        size_t n = database_count(db.get());
        if (i % 5 == 4 && n > 0) {
          size_t victim = std::uniform_int_distribution<size_t>(0, n - 1)(gen);
          if (db_delete_vector_by_index(db.get(), victim) == 0) deleted.fetch_add(1);
        }
        if (i % 7 == 6 && n > 0) {
          size_t target = std::uniform_int_distribution<size_t>(0, n - 1)(gen);
          if (db_update_vector(db.get(), target, rows.data(), dim) == 0) updated.fetch_add(1);
        }
      }
    });
  }
  for (int s = 0; s < searchers; ++s) {
    threads.emplace_back([&, s] {
      std::vector<float> q = random_rows(1, dim, static_cast<unsigned>(s) + 500);
      while (!stop.load()) {
        Hits hits(5);
        int n = db_search(db.get(), q.data(), 5, hits.data(), QZ_DISTANCE_EUCLIDEAN);
        for (int i = 1; i < n; ++i)
          if (hits[i - 1].distance > hits[i].distance) bad_search.fetch_add(1);
        Hits f(5);
        db_search_filtered(db.get(), q.data(), 5, f.data(), QZ_DISTANCE_EUCLIDEAN, "writer", "w1");
        QZ_ScrollResult page[8];
        db_scroll(db.get(), 0, 8, page);
      }
    });
  }
  for (int w = 0; w < writers; ++w) threads[static_cast<size_t>(w)].join();
  stop.store(true);
  for (size_t i = static_cast<size_t>(writers); i < threads.size(); ++i) threads[i].join();

  EXPECT_EQ(bad_search.load(), 0);
  EXPECT_EQ(inserted.load(), writers * per_writer);
  EXPECT_EQ(database_count(db.get()), static_cast<size_t>(writers * per_writer));
  QZ_DBStats st;
  db_get_stats(db.get(), &st);
  EXPECT_EQ(st.total_inserts, static_cast<uint64_t>(inserted.load()));
  EXPECT_EQ(st.total_wal_records,
            static_cast<uint64_t>(inserted.load() + deleted.load() + updated.load()));

  // The log, applied in order to a fresh database, gives exactly these rows.
  std::vector<LogRecord> recs = read_log(log.path, dim, GetParam());
  ASSERT_EQ(recs.size(), st.total_wal_records);
  Db again = replay_into_fresh(recs, dim, GetParam());
  std::vector<QZ_ScrollResult> a(writers * per_writer), b(writers * per_writer);
  int na = db_scroll(db.get(), 0, a.size(), a.data());
  int nb = db_scroll(again.get(), 0, b.size(), b.data());
  ASSERT_EQ(na, nb);
  for (int i = 0; i < na; ++i) {
    ASSERT_EQ(a[i].index, b[i].index);
    for (size_t j = 0; j < dim; ++j) ASSERT_EQ(a[i].data[j], b[i].data[j]);
    ASSERT_STREQ(a[i].metadata->value, b[i].metadata->value);
  }
}

TEST_P(DatabaseConcurrency, WriterProgressesUnderSteadySearchLoad) {
  const size_t dim = 16;
  Db db = open_db(dim, GetParam());
  std::vector<float> rows = random_rows(3000, dim, 5);
  ASSERT_EQ(db_add_vectors(db.get(), rows.data(), 3000, dim), 0);
  std::atomic<bool> writer_done{false};
  std::atomic<uint64_t> searches{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      std::vector<float> q = random_rows(1, dim, static_cast<unsigned>(r) + 9);
      // Searches overlap all the time: with a reader-preferring lock the writer would wait
      // for a moment when none holds it.
      while (!writer_done.load() && std::chrono::steady_clock::now() < deadline) {
        Hits hits(10);
        db_search(db.get(), q.data(), 10, hits.data(), QZ_DISTANCE_EUCLIDEAN);
        searches.fetch_add(1);
      }
    });
  }
  while (searches.load() < 20 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  int ok = 0;
  for (int i = 0; i < 50 && std::chrono::steady_clock::now() < deadline; ++i)
    ok += db_add_vector(db.get(), rows.data() + static_cast<size_t>(i) * dim, dim) == 0;
  const bool in_time = std::chrono::steady_clock::now() < deadline;
  writer_done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_TRUE(in_time);
  EXPECT_EQ(ok, 50);
  EXPECT_EQ(database_count(db.get()), 3050u);
}

// Once a writer waits, a new reader queues behind it even while another reader holds the lock:
// the property that keeps a steady search load from starving inserts.
TEST(DatabaseConcurrencyLock, NewReadersQueueBehindAWaitingWriter) {
  qz::db::RwLock lock;
  lock.lock_shared();
  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    lock.lock();
    writer_in.store(true);
    lock.unlock();
  });
  // Once the writer blocks on the held read lock, new readers are refused. Waits for that
  // instead of guessing how long the writer takes to get there; the bound is a hang guard.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() < guard) {
    if (lock.try_lock_shared()) {
      lock.unlock_shared();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(writer_in.load());
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(writer_in.load());
  EXPECT_TRUE(lock.try_lock_shared());
  lock.unlock_shared();
}

// A long reader (here the face's read_rows_long, as a backup holds it) and a writer waiting for
// it: the writer waits at the gate, so a search started afterwards is not queued behind it and
// finishes while the reader still holds the rows. The writer goes in once the reader is done.
TEST(DatabaseConcurrencyLock, SearchFinishesWhileAWriterWaitsBehindALongReader) {
  Db db = open_db(2, QZ_INDEX_TYPE_HNSW);
  for (int i = 0; i < 20; ++i) {
    float v[2] = {float(i), 0};
    ASSERT_EQ(db_add_vector(db.get(), v, 2), 0);
  }
  std::mutex m;
  std::condition_variable cv;
  bool reading = false, done_reading = false;
  std::thread reader([&] {
    qz::db::read_rows_long(db.get(), [&](const qz::db::Rows&) {
      std::unique_lock<std::mutex> l(m);
      reading = true;
      cv.notify_all();
      cv.wait(l, [&] { return done_reading; });
    });
  });
  {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return reading; });
  }
  std::atomic<int> inserted{1};
  std::thread writer([&] {
    float v[2] = {100, 0};
    inserted = db_add_vector(db.get(), v, 2);
  });
  // Waits until the writer is queued: the gate (or, were the writer not gated, the read lock)
  // then refuses a new reader. The bound is a hang guard.
  auto refuses = [](qz::db::RwLock& lock) {
    if (!lock.try_lock_shared()) return true;
    lock.unlock_shared();
    return false;
  };
  const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  bool queued = false;
  while (!queued && std::chrono::steady_clock::now() < guard) {
    queued = refuses(db->gate) || refuses(db->rwlock);
    if (!queued) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(queued);
  auto search = std::async(std::launch::async, [&] {
    Hits hits(1);
    float q[2] = {7, 0};
    const int n = db_search(db.get(), q, 1, hits.data(), QZ_DISTANCE_EUCLIDEAN);
    return n == 1 ? static_cast<long>(hits[0].id) : -1L;
  });
  const bool finished = search.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  EXPECT_TRUE(finished) << "the search waited behind the writer";
  EXPECT_EQ(inserted.load(), 1);  // still held off by the reader
  {
    std::lock_guard<std::mutex> l(m);
    done_reading = true;
  }
  cv.notify_all();
  reader.join();
  writer.join();
  EXPECT_EQ(search.get(), 7);
  EXPECT_EQ(inserted.load(), 0);
  EXPECT_EQ(database_count(db.get()), 21u);
}

TEST(DatabaseConcurrencyLimits, ConcurrentInsertsNeverPassTheVectorLimit) {
  Db db = open_db(4, QZ_INDEX_TYPE_FLAT);
  QZ_ResourceLimits lim{0, 100, 0};
  ASSERT_EQ(db_set_resource_limits(db.get(), &lim), 0);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      float v[4] = {1, 2, 3, 4};
      for (int i = 0; i < 40; ++i) ok += db_add_vector(db.get(), v, 4) == 0;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 100);
  EXPECT_EQ(database_count(db.get()), 100u);
  EXPECT_EQ(db_get_concurrent_operations(db.get()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Types, DatabaseConcurrency,
                         ::testing::Values(QZ_INDEX_TYPE_KDTREE, QZ_INDEX_TYPE_FLAT),
                         [](const ::testing::TestParamInfo<QZ_IndexType>& p) {
                           return p.param == QZ_INDEX_TYPE_KDTREE ? "KdTree" : "Flat";
                         });

}  // namespace database_concurrency_test
