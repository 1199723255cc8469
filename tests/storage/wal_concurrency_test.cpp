#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "storage/wal.h"
#include "storage/wal.hpp"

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

}  // namespace
