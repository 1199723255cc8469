// One time-travel manager shared by recorders and queriers with the automatic collection on:
// every answer is a vector that some record held, and the listing, counts, collections and
// saves running alongside stay consistent.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/temp_dir_util.hpp"
#include "storage/time_travel.h"

namespace time_travel_concurrency_test {

namespace {

constexpr size_t kDim = 4;
constexpr int kRecorders = 3, kQueriers = 3, kRowsEach = 4, kChanges = 400;

// Vector number `serial` written to `row`: its components say which it is, so an answer can be
// checked on its own, and a torn copy shows.
std::vector<float> vector_for(size_t row, uint32_t serial) {
  return {float(row), float(serial), float(row * 1000 + serial), -float(serial)};
}

TEST(TimeTravelConcurrency, QueriesAnswerRecordedVectors) {
  QZ_TimeTravelConfig c;
  tt_config_init(&c);
  c.max_versions = 64;
  c.gc_keep_count = 16;
  QZ_TimeTravelManager* m = tt_create(&c);
  ASSERT_NE(m, nullptr);
  qz_test::TempDir dir("tt_concurrency");
  const std::string path = dir.file("log.qztt");

  std::mutex seen_mutex;
  std::set<std::pair<size_t, uint32_t>> recorded;  // (row, serial) of every vector handed over
  std::atomic<int> recorders_left{kRecorders};

  std::vector<std::thread> threads;
  for (int t = 0; t < kRecorders; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<uint32_t>(t + 1));
      // Each recorder owns its rows, as a caller serialises the changes of one row.
      std::vector<std::pair<bool, uint32_t>> rows(kRowsEach, {false, 0});  // present, serial
      std::set<std::pair<size_t, uint32_t>> mine;
      for (int i = 0; i < kChanges; ++i) {
        const size_t slot = rng() % kRowsEach;
        const size_t row = static_cast<size_t>(t) * 10 + slot;
        const uint32_t serial = static_cast<uint32_t>(i + 1);
        const std::vector<float> next = vector_for(row, serial);
        auto& [present, current] = rows[slot];
        const std::vector<float> old = vector_for(row, current);
        uint64_t version;
        if (!present) {
          version = tt_record_insert(m, row, next.data(), kDim);
          present = true;
          current = serial;
        } else if (rng() % 3) {
          version = tt_record_update(m, row, old.data(), next.data(), kDim);
          current = serial;
        } else {
          version = tt_record_delete(m, row, old.data(), kDim);
          present = false;
        }
        EXPECT_NE(version, 0u);
        mine.insert({row, serial});
      }
      std::lock_guard<std::mutex> l(seen_mutex);
      recorded.insert(mine.begin(), mine.end());
      recorders_left.fetch_sub(1);
    });
  }

  std::vector<std::vector<std::pair<size_t, uint32_t>>> answers(kQueriers);
  for (int q = 0; q < kQueriers; ++q) {
    threads.emplace_back([&, q] {
      std::mt19937 rng(static_cast<uint32_t>(100 + q));
      std::vector<QZ_VersionEntry> list(32);
      float out[kDim];
      // At least a few hundred rounds each, so a querier the scheduler starts late still asks
      // questions (after the recorders end, of the versions they left).
      for (int rounds = 0; recorders_left.load() > 0 || rounds < 300; ++rounds) {
        const uint64_t current = tt_current_version(m);
        if (current == 0) continue;
        const uint64_t version = 1 + rng() % current;
        const size_t row = static_cast<size_t>(rng() % kRecorders) * 10 + rng() % kRowsEach;
        for (int how = 0; how < 2; ++how) {
          int rc;
          if (how == 0) {
            rc = tt_query_at_version(m, version, row, out, kDim);
          } else {
            const int n = tt_list_versions(m, list.data(), list.size());
            ASSERT_GT(n, 0);
            for (int i = 1; i < n; ++i) ASSERT_LT(list[i - 1].version_id, list[i].version_id);
            rc = tt_query_at_timestamp(m, list[static_cast<size_t>(rng() % n)].timestamp, row, out,
                                       kDim);
          }
          ASSERT_TRUE(rc == 0 || rc == 1) << rc;
          if (rc != 1) continue;
          const auto serial = static_cast<uint32_t>(out[1]);
          ASSERT_EQ(std::vector<float>(out, out + kDim), vector_for(row, serial));
          answers[static_cast<size_t>(q)].push_back({row, serial});
        }
        tt_count_at_version(m, version);
        if (rng() % 50 == 0) {
          ASSERT_GE(tt_gc(m), 0);
        }
        if (q == 0 && rng() % 100 == 0) {
          ASSERT_EQ(tt_save(m, path.c_str()), 0);
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  size_t found = 0;
  for (const auto& mine : answers) {
    found += mine.size();
    for (const auto& a : mine) EXPECT_TRUE(recorded.count(a)) << a.first << " " << a.second;
  }
  EXPECT_GT(found, 0u);  // the check above saw real answers
  EXPECT_EQ(tt_current_version(m), uint64_t{kRecorders} * kChanges);
  // The collection kept the log within its limit all along, and the saved file loads.
  std::vector<QZ_VersionEntry> all(128);
  EXPECT_LE(tt_list_versions(m, all.data(), all.size()), 64);
  ASSERT_EQ(tt_save(m, path.c_str()), 0);
  QZ_TimeTravelManager* back = tt_load(path.c_str());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(tt_current_version(back), tt_current_version(m));
  tt_destroy(back);
  tt_destroy(m);
}

}  // namespace

}  // namespace time_travel_concurrency_test
