// Backups taken beside writers: each file verifies and restores to one consistent state (no row
// half updated, no row beyond the count it states), and backups of one database on separate
// files run in parallel.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/temp_dir_util.hpp"
#include "storage/backup.h"
#include "storage/backup_test_util.hpp"

namespace backup_concurrency_test {

namespace {

using namespace qz_test;

constexpr size_t kDim = 16;
constexpr size_t kStart = 3000;

// Every element of a row holds the same value, so a row read while it changes would show.
void fill(std::vector<float>& row, float v) { std::fill(row.begin(), row.end(), v); }

bool uniform_rows(const QZ_Database* db) {
  for (size_t i = 0; i < database_count(db); ++i) {
    const float* p = database_get_vector(db, i);
    if (!p) return false;
    for (size_t j = 1; j < kDim; ++j)
      if (p[j] != p[0]) return false;
  }
  return true;
}

TEST(BackupConcurrency, BackupsBesideWritersAreConsistent) {
  TempDir dir("backup_conc");
  BackupDb db(db_open(nullptr, kDim, QZ_INDEX_TYPE_FLAT));
  ASSERT_NE(db, nullptr);
  std::vector<float> row(kDim);
  for (size_t i = 0; i < kStart; ++i) {
    fill(row, static_cast<float>(i));
    ASSERT_EQ(db_add_vector(db.get(), row.data(), kDim), 0);
  }
  const std::string base = dir.file("base.qzbak");
  ASSERT_TRUE(Result(backup_create(db.get(), base.c_str(), nullptr, nullptr, nullptr))->success);

  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t)
    writers.emplace_back([&, t] {
      std::vector<float> r(kDim);
      for (int n = 0; !stop.load() && n < 20000; ++n) {
        fill(r, static_cast<float>(100000 * (t + 1) + n));
        db_add_vector(db.get(), r.data(), kDim);
      }
    });
  writers.emplace_back([&] {
    std::mt19937 gen(7);
    std::vector<float> r(kDim);
    for (int n = 0; !stop.load(); ++n) {
      fill(r, static_cast<float>(-n));
      db_update_vector(db.get(), gen() % kStart, r.data(), kDim);
    }
  });

  std::vector<std::string> fulls, incs;
  for (int k = 0; k < 4; ++k) {
    fulls.push_back(dir.file(("full" + std::to_string(k)).c_str()));
    Result f(backup_create(db.get(), fulls.back().c_str(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(f && f->success) << message(f);
    incs.push_back(dir.file(("inc" + std::to_string(k)).c_str()));
    Result i(backup_create_incremental(db.get(), incs.back().c_str(), base.c_str(), nullptr));
    ASSERT_TRUE(i && i->success) << message(i);
  }
  stop.store(true);
  for (auto& w : writers) w.join();

  const size_t final_count = database_count(db.get());
  for (const std::string& f : fulls) {
    SCOPED_TRACE(f);
    QZ_Database* out = nullptr;
    Result r(backup_restore_to_db(f.c_str(), nullptr, &out));
    BackupDb back(out);
    ASSERT_TRUE(r && r->success) << message(r);
    EXPECT_GE(database_count(back.get()), kStart);
    EXPECT_LE(database_count(back.get()), final_count);
    EXPECT_TRUE(uniform_rows(back.get()));
  }
  for (const std::string& i : incs) {
    if (!exists(i)) continue;  // nothing had been added yet
    SCOPED_TRACE(i);
    const char* list[] = {i.c_str()};
    const std::string merged = i + ".merged";
    Result m(backup_merge(base.c_str(), list, 1, merged.c_str()));
    ASSERT_TRUE(m && m->success) << message(m);
    QZ_Database* out = nullptr;
    Result r(backup_restore_to_db(merged.c_str(), nullptr, &out));
    BackupDb back(out);
    ASSERT_TRUE(r && r->success) << message(r);
    EXPECT_GT(database_count(back.get()), kStart);
    EXPECT_TRUE(uniform_rows(back.get()));
    // Rows added after the base are the database's own rows at those numbers (inserts never
    // change a row afterwards).
    for (size_t n = kStart; n < database_count(back.get()); ++n)
      ASSERT_EQ(database_get_vector(back.get(), n)[0], database_get_vector(db.get(), n)[0]);
  }
}

TEST(BackupConcurrency, ParallelBackupsOfOneDatabase) {
  TempDir dir("backup_parallel");
  BackupDb db = db_with_rows(2000, 8);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      const std::string path = dir.file(("p" + std::to_string(t)).c_str());
      Result r(backup_create(db.get(), path.c_str(), nullptr, nullptr, nullptr));
      if (r && r->success) ok.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  const Bytes first = read_bytes(dir.file("p0"));
  for (int t = 1; t < 4; ++t) {
    const Bytes b = read_bytes(dir.file(("p" + std::to_string(t)).c_str()));
    // Identical apart from created_at and the checksum that covers it.
    ASSERT_EQ(b.size(), first.size());
    EXPECT_TRUE(std::equal(b.begin() + 117, b.end(), first.begin() + 117));
  }
}

}  // namespace

}  // namespace backup_concurrency_test
