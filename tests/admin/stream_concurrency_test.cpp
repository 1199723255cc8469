// Stream consumers under contention: pause, resume, seek, statistics and stop racing batches that
// write to a shared database, several consumers on one database, and start/stop from two threads.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "quazimbrel.h"

namespace stream_concurrency_test {

namespace {

// Runs stream consumers against other threads and checks that their counters still add up once
// everything has stopped. One test has two consumers fill a shared database while a control thread
// for each and one searching thread keep calling in; these helpers are joined before the consumers
// stop, and the consumers are destroyed before the database closes. The other has two threads
// start and stop the same consumer.
struct DbCloser {
  void operator()(QZ_Database* d) const { db_close(d); }
};

QZ_StreamConfig fast(uint64_t batch) {
  QZ_StreamConfig c;
  stream_config_init(&c);
  c.batch_size = batch;
  c.batch_timeout_ms = 1;
  return c;
}

TEST(StreamConcurrency, ControlsRaceBatchesOnASharedDatabase) {
  std::unique_ptr<QZ_Database, DbCloser> db(db_open(nullptr, 4, QZ_INDEX_TYPE_FLAT));
  ASSERT_TRUE(db);
  QZ_StreamConfig cfg = fast(8);
  std::vector<QZ_StreamConsumer*> consumers;
  for (int i = 0; i < 2; ++i) {
    consumers.push_back(stream_create(db.get(), &cfg));
    ASSERT_NE(consumers.back(), nullptr);
    ASSERT_EQ(stream_start(consumers.back()), 0);
  }
  std::atomic<bool> done{false};
  std::vector<std::thread> controls;
  for (QZ_StreamConsumer* c : consumers) {
    controls.emplace_back([c, &done] {
      int i = 0;
      while (!done.load()) {
        stream_pause(c);
        stream_resume(c);
        // Seeks on passes 7, 14 and so on, to the pass number itself. A seek changes which offsets
        // come next, not how many vectors were stored, so the final count still has to match.
        if (++i % 7 == 0) stream_seek(c, i);
        QZ_StreamStats s;
        stream_get_stats(c, &s);
        stream_commit(c);
        (void)stream_get_state(c);
        std::this_thread::yield();
      }
    });
  }
  std::thread searcher([&] {
    float q[4] = {0, 0, 0, 0};
    QZ_SearchResult r[4];
    while (!done.load()) {
      int n = db_search(db.get(), q, 4, r, QZ_DISTANCE_EUCLIDEAN);
      // Only the first n entries are released, because r starts uninitialised.
      if (n > 0) qz_search_results_free(r, static_cast<size_t>(n));
    }
  });
  // Run until both consumers have ingested something (hang guard by ctest).
  for (QZ_StreamConsumer* c : consumers) {
    for (;;) {
      QZ_StreamStats s;
      ASSERT_EQ(stream_get_stats(c, &s), 0);
      // With batches of 8, reaching 64 takes at least eight batches per consumer.
      if (s.vectors_ingested >= 64) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  done.store(true);
  for (auto& t : controls) t.join();
  searcher.join();
  uint64_t ingested = 0;
  for (QZ_StreamConsumer* c : consumers) {
    ASSERT_EQ(stream_stop(c), 0);
    EXPECT_EQ(stream_get_state(c), QZ_STREAM_STOPPED);
    QZ_StreamStats s;
    ASSERT_EQ(stream_get_stats(c, &s), 0);
    EXPECT_EQ(s.messages_received, s.messages_processed + s.messages_failed);
    ingested += s.vectors_ingested;
    stream_destroy(c);
  }
  EXPECT_EQ(database_count(db.get()), ingested);
}

TEST(StreamConcurrency, StartAndStopFromTwoThreads) {
  std::unique_ptr<QZ_Database, DbCloser> db(db_open(nullptr, 2, QZ_INDEX_TYPE_FLAT));
  QZ_StreamConfig cfg = fast(1);
  QZ_StreamConsumer* c = stream_create(db.get(), &cfg);
  ASSERT_NE(c, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([c] {
      for (int i = 0; i < 200; ++i) {
        int r = stream_start(c);
        // -1 is the answer when the other thread's start came first.
        EXPECT_TRUE(r == 0 || r == -1);
        // The result is ignored because the other thread may already have stopped the consumer.
        if (i % 3 == 0) stream_pause(c);
        EXPECT_EQ(stream_stop(c), 0);
      }
    });
  for (auto& t : threads) t.join();
  // Each thread ends with a stop, so whichever finishes last leaves the consumer stopped.
  EXPECT_EQ(stream_get_state(c), QZ_STREAM_STOPPED);
  ASSERT_EQ(stream_start(c), 0);
  stream_destroy(c);  // stops a running consumer
}

}  // namespace

}  // namespace stream_concurrency_test
