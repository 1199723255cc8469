#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/temp_dir_util.hpp"
#include "core/fault_io.hpp"
#include "storage/wal.h"
#include "storage/wal.hpp"

using qz::wal::Ticket;
using qz_test::FaultIo;

namespace {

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

// Sixteen writers queue under one lock (as the database's writers do under its write lock) and
// commit outside it, so commits run beside appends and beside each other: every record comes
// back whole, exactly once, in the order it was queued.
TEST(WalConcurrency, GroupCommitKeepsEveryRecordInQueueOrder) {
  qz_test::TempDir dir("wal_conc");
  const std::string path = dir.file("log.wal");
  QZ_WAL* w = wal_open(path.c_str(), 2, 0);
  ASSERT_NE(w, nullptr);
  constexpr int kWriters = 16, kEach = 60;
  std::mutex append_lock;
  std::vector<std::pair<float, float>> queued;
  std::vector<int> failures(kWriters, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const float v[2] = {static_cast<float>(t), static_cast<float>(i)};
        Ticket ticket;
        {
          std::lock_guard<std::mutex> l(append_lock);
          if (qz::wal::append_insert_nosync(w, v, 2, nullptr, nullptr, 0, &ticket) != 0) {
            ++failures[t];
            continue;
          }
          queued.emplace_back(v[0], v[1]);
        }
        if (qz::wal::commit(w, ticket) != 0) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kWriters; ++t) EXPECT_EQ(failures[t], 0) << "writer " << t;
  // Everything acknowledged is on disk before the handle closes.
  int rc = -1;
  EXPECT_EQ(replay_pairs(path, &rc), queued);
  EXPECT_EQ(rc, 0);
  wal_close(w);
}

// Records queued before any commit form one group, written by whichever committer leads: when
// that group's write or sync fails, every writer of the group is told so.
TEST(WalConcurrency, FailedGroupWriteOrSyncFailsEveryWriterOfTheGroup) {
  for (unsigned kind : {FaultIo::kWrite, FaultIo::kSync}) {
    SCOPED_TRACE(kind == FaultIo::kWrite ? "write" : "sync");
    qz_test::TempDir dir("wal_group_fail");
    const std::string path = dir.file("log.wal");
    QZ_WAL* w = wal_open(path.c_str(), 2, 0);
    ASSERT_NE(w, nullptr);
    FaultIo io;
    constexpr int kWriters = 4;
    Ticket tickets[kWriters];
    for (int t = 0; t < kWriters; ++t) {
      const float v[2] = {static_cast<float>(t), 0};
      ASSERT_EQ(qz::wal::append_insert_nosync(w, v, 2, nullptr, nullptr, 0, &tickets[t]), 0);
    }
    io.fail_nth(kind, 1, EIO);
    int results[kWriters];
    std::vector<std::thread> threads;
    for (int t = 0; t < kWriters; ++t)
      threads.emplace_back([&, t] { results[t] = qz::wal::commit(w, tickets[t]); });
    for (auto& th : threads) th.join();
    EXPECT_TRUE(io.fired());
    for (int t = 0; t < kWriters; ++t) EXPECT_EQ(results[t], -1) << "writer " << t;
    EXPECT_EQ(io.calls(FaultIo::kWrite), 1u) << "one write for the whole group";

    const float next[2] = {9, 9};
    Ticket later;
    if (kind == FaultIo::kSync) {
      // The records reached the kernel but their durability is unknown: no more appends.
      EXPECT_TRUE(qz::wal::refuses_appends(w));
      EXPECT_EQ(qz::wal::append_insert_nosync(w, next, 2, nullptr, nullptr, 0, &later), -1);
    } else {
      // Nothing reached the file; the group goes first into the next write, in order.
      EXPECT_FALSE(qz::wal::refuses_appends(w));
      ASSERT_EQ(qz::wal::append_insert_nosync(w, next, 2, nullptr, nullptr, 0, &later), 0);
      ASSERT_EQ(qz::wal::commit(w, later), 0);
      int rc = -1;
      const std::vector<std::pair<float, float>> want = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {9, 9}};
      EXPECT_EQ(replay_pairs(path, &rc), want);
      EXPECT_EQ(rc, 0);
    }
    wal_close(w);
  }
}

}  // namespace
