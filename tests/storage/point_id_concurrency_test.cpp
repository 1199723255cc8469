// Point ids shared between threads: writers set, move and remove their own ids (growing the
// table and re-placing probe runs) while readers look up, reverse-look-up, iterate and save.
// Built under ThreadSanitizer with the other *_concurrency_test files.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/temp_dir_util.hpp"
#include "storage/point_id.h"

namespace point_id_concurrency_test {

namespace {

struct Del {
  void operator()(QZ_PointIDMap* m) const { point_id_destroy(m); }
};
using Map = std::unique_ptr<QZ_PointIDMap, Del>;

constexpr size_t kStable = 200;
constexpr int kWriters = 3;
constexpr size_t kPerWriter = 400;

std::string stable_id(size_t i) { return "stable-" + std::to_string(i); }
std::string writer_id(int w, size_t k) { return "w" + std::to_string(w) + "-" + std::to_string(k); }
// Writer numbers lie far above the stable ones and never overlap between writers.
size_t writer_number(int w, size_t k) { return 1000000 * static_cast<size_t>(w + 1) + k; }

TEST(PointIdConcurrency, ReadersFindStableIdsWhileWritersChurn) {
  qz_test::TempDir dir("point_id_conc");
  Map m(point_id_create(16));  // small, so the writers grow it many times
  for (size_t i = 0; i < kStable; ++i) ASSERT_EQ(point_id_set(m.get(), stable_id(i).c_str(), i), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int round = 0; round < 5; ++round) {
        for (size_t k = 0; k < kPerWriter; ++k)
          if (point_id_set(m.get(), writer_id(w, k).c_str(), writer_number(w, k)) != 0) failures++;
        for (size_t k = 0; k < kPerWriter; k += 2)  // move every other id to a new number
          if (point_id_set(m.get(), writer_id(w, k).c_str(), writer_number(w, k) + 500) != 0)
            failures++;
        for (size_t k = 0; k < kPerWriter; ++k) {
          size_t got = 0;
          const size_t want = writer_number(w, k) + (k % 2 == 0 ? 500 : 0);
          if (point_id_get(m.get(), writer_id(w, k).c_str(), &got) != 0 || got != want) failures++;
        }
        // The last round keeps the odd ids, so the final contents are known.
        for (size_t k = 0; k < kPerWriter; ++k) {
          if (round == 4 && k % 2 == 1) continue;
          if (point_id_remove(m.get(), writer_id(w, k).c_str()) != 0) failures++;
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      for (size_t i = 0; i < kStable; ++i) {
        size_t got = 0;
        if (point_id_get(m.get(), stable_id(i).c_str(), &got) != 0 || got != i) failures++;
        // Stable ids are never removed, so the borrowed string stays valid.
        const char* back = point_id_reverse_lookup(m.get(), i);
        if (!back || stable_id(i) != back) failures++;
      }
    }
  });
  threads.emplace_back([&] {
    while (!stop.load()) {
      size_t stable_seen = 0;
      point_id_iterate(
          m.get(),
          [](const char* id, size_t, void* ctx) {
            if (std::strncmp(id, "stable-", 7) == 0) ++*static_cast<size_t*>(ctx);
            return 0;
          },
          &stable_seen);
      if (stable_seen != kStable) failures++;
      if (point_id_save(m.get(), dir.file("ids.bin").c_str()) != 0) failures++;
    }
  });
  for (int w = 0; w < kWriters; ++w) threads[static_cast<size_t>(w)].join();
  stop = true;
  for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(point_id_count(m.get()), kStable + kWriters * kPerWriter / 2);
  for (int w = 0; w < kWriters; ++w) {
    for (size_t k = 0; k < kPerWriter; ++k) {
      EXPECT_EQ(point_id_has(m.get(), writer_id(w, k).c_str()), k % 2 == 1 ? 1 : 0);
      const char* back = point_id_reverse_lookup(m.get(), writer_number(w, k));
      if (k % 2 == 1) {
        EXPECT_STREQ(back, writer_id(w, k).c_str());
      } else {
        EXPECT_EQ(back, nullptr);
        EXPECT_EQ(point_id_reverse_lookup(m.get(), writer_number(w, k) + 500), nullptr);
      }
    }
  }
  // The last save of a complete state loads back to a consistent map.
  ASSERT_EQ(point_id_save(m.get(), dir.file("final.bin").c_str()), 0);
  Map back(point_id_load(dir.file("final.bin").c_str()));
  ASSERT_TRUE(back);
  EXPECT_EQ(point_id_count(back.get()), point_id_count(m.get()));
}

}  // namespace

}  // namespace point_id_concurrency_test
