#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/fault_io.hpp"
#include "core/temp_dir_util.hpp"
#include "storage/wal.h"
#include "storage/wal.hpp"

namespace wal_concurrency_test {

using qz_test::FaultIo;

namespace {

// Group commit: one thread writes records without fsync (as the database does under its log
// lock) while another makes them durable; every record must come back whole and in order.
TEST(WalConcurrency, SyncRunsBesideDeferredAppends) {
  char tmpl[] = "/tmp/qz_wal_conc_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, path = dir + "/log.wal";
  QZ_WAL* w = wal_open(path.c_str(), 2, 0);
  ASSERT_NE(w, nullptr);

  constexpr size_t kRecords = 300;
  std::atomic<uint64_t> last_end{0};
  std::atomic<bool> done{false};
  std::atomic<int> sync_failures{0};
  std::thread syncer([&] {
    while (!done.load()) {
      uint64_t upto = last_end.load();
      if (upto && qz::wal::sync(w, upto) != 0) sync_failures.fetch_add(1);
    }
  });
  int append_failures = 0;
  for (size_t i = 0; i < kRecords; ++i) {
    const float v[2] = {static_cast<float>(i), 0};
    uint64_t end = 0;
    if (i % 2 == 0) {
      if (qz::wal::append_insert_nosync(w, v, 2, nullptr, nullptr, 0, &end) != 0) ++append_failures;
    } else if (qz::wal::append_delete_nosync(w, i, &end) != 0) {
      ++append_failures;
    }
    last_end.store(end);
  }
  done.store(true);
  syncer.join();
  EXPECT_EQ(append_failures, 0);
  EXPECT_EQ(sync_failures.load(), 0);
  EXPECT_EQ(qz::wal::sync(w, qz::wal::end_offset(w)), 0);
  wal_close(w);

  struct Check {
    size_t next = 0;
    static int insert(void* ctx, const float* d, size_t, const char**, const char**, size_t) {
      auto* c = static_cast<Check*>(ctx);
      return d[0] == static_cast<float>(c->next++) ? 0 : 1;
    }
    static int del(void* ctx, size_t index) {
      auto* c = static_cast<Check*>(ctx);
      return index == c->next++ ? 0 : 1;
    }
  } check;
  EXPECT_EQ(wal_replay_rich(path.c_str(), 2, Check::insert, Check::del, nullptr, &check, 0), 0);
  EXPECT_EQ(check.next, kRecords);
  std::filesystem::remove_all(dir);
}

// Replays `path` (dimension 2) into (first float, second float) pairs, one per insert record.
std::vector<std::pair<float, float>> replay_pairs(const std::string& path, int* rc) {
  struct Out {
    std::vector<std::pair<float, float>> rows;
    static int insert(void* ctx, const float* d, size_t, const char**, const char**, size_t) {
      static_cast<Out*>(ctx)->rows.emplace_back(d[0], d[1]);
      return 0;
    }
  } out;
  *rc = wal_replay_rich(path.c_str(), 2, Out::insert, nullptr, nullptr, &out, 0);
  return out.rows;
}

// Sixteen writers append under one lock (as the database's writers do under its write lock)
// and sync outside it, so syncs run beside appends and beside each other: every record comes
// back whole, exactly once, in the order it was appended, and each acknowledged one is on disk.
TEST(WalConcurrency, GroupSyncKeepsEveryRecordInAppendOrder) {
  qz_test::TempDir dir("wal_conc");
  const std::string path = dir.file("log.wal");
  QZ_WAL* w = wal_open(path.c_str(), 2, 0);
  ASSERT_NE(w, nullptr);
  constexpr int kWriters = 16, kEach = 60;
  std::mutex append_lock;
  std::vector<std::pair<float, float>> appended;
  std::vector<int> failures(kWriters, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const float v[2] = {static_cast<float>(t), static_cast<float>(i)};
        uint64_t end = 0;
        {
          std::lock_guard<std::mutex> l(append_lock);
          if (qz::wal::append_insert_nosync(w, v, 2, nullptr, nullptr, 0, &end) != 0) {
            ++failures[t];
            continue;
          }
          appended.emplace_back(v[0], v[1]);
        }
        if (qz::wal::sync(w, end) != 0) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kWriters; ++t) EXPECT_EQ(failures[t], 0) << "writer " << t;
  int rc = -1;
  EXPECT_EQ(replay_pairs(path, &rc), appended);
  EXPECT_EQ(rc, 0);
  wal_close(w);
}

// Writers whose records were written before any sync share one: when it fails, every one of
// them is told so, and the handle refuses appends (the records' durability is unknown).
TEST(WalConcurrency, FailedSyncFailsEveryWriterItCovers) {
  qz_test::TempDir dir("wal_group_fail");
  const std::string path = dir.file("log.wal");
  QZ_WAL* w = wal_open(path.c_str(), 2, 0);
  ASSERT_NE(w, nullptr);
  FaultIo io;
  constexpr int kWriters = 4;
  uint64_t ends[kWriters];
  for (int t = 0; t < kWriters; ++t) {
    const float v[2] = {static_cast<float>(t), 0};
    ASSERT_EQ(qz::wal::append_insert_nosync(w, v, 2, nullptr, nullptr, 0, &ends[t]), 0);
  }
  io.fail_nth(FaultIo::kSync, 1, EIO);
  int results[kWriters];
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t)
    threads.emplace_back([&, t] { results[t] = qz::wal::sync(w, ends[t]); });
  for (auto& th : threads) th.join();
  EXPECT_TRUE(io.fired());
  for (int t = 0; t < kWriters; ++t) EXPECT_EQ(results[t], -1) << "writer " << t;
  EXPECT_EQ(io.calls(FaultIo::kSync), 1u) << "no second sync after the failed one";
  EXPECT_TRUE(qz::wal::refuses_appends(w));
  const float next[2] = {9, 9};
  EXPECT_EQ(qz::wal::append_insert_nosync(w, next, 2, nullptr, nullptr, 0, nullptr), -1);
  wal_close(w);
}

}  // namespace

}  // namespace wal_concurrency_test
