// TTL: set, absolute, remove, remaining, the boundary second, bulk; cleanups capped, resuming past
// rows whose delete keeps failing, dropping rows already deleted; a far-future TTL.
#include "admin/ttl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/periodic.hpp"
#include "storage/database.h"

namespace ttl_test {

namespace {

struct MgrDel {
  void operator()(QZ_TTLManager* m) const { ttl_destroy(m); }
};
struct DbDel {
  void operator()(QZ_Database* d) const { db_close(d); }
};
using Mgr = std::unique_ptr<QZ_TTLManager, MgrDel>;
using Db = std::unique_ptr<QZ_Database, DbDel>;

Mgr with_cap(uint64_t cap) {
  QZ_TTLConfig c;
  ttl_config_init(&c);
  c.max_expired_per_cleanup = cap;
  return Mgr(ttl_create(&c));
}

Db rows(size_t n, QZ_IndexType t = QZ_INDEX_TYPE_KDTREE) {
  Db db(db_open(nullptr, 2, t));
  for (size_t i = 0; i < n; ++i) {
    float v[2] = {float(i), 0};
    EXPECT_EQ(db_add_vector(db.get(), v, 2), 0);
  }
  return db;
}

bool deleted(const QZ_Database* db, size_t row) {
  QZ_ScrollResult r[64];
  int n = db_scroll(db, 0, 64, r);
  for (int i = 0; i < n; ++i)
    if (r[i].index == row) return false;
  return true;
}

uint64_t get(const QZ_TTLManager* m, uint64_t row) {
  uint64_t at = 99;
  EXPECT_EQ(ttl_get(m, row, &at), 0);
  return at;
}

}  // namespace

TEST(Ttl, SetRemoveAndRead) {
  Mgr m(ttl_create(nullptr));
  const uint64_t now = qz::wall_seconds_now();
  EXPECT_EQ(ttl_set(m.get(), 7, 0), -1);  // removing a TTL the row does not have
  ASSERT_EQ(ttl_set(m.get(), 7, 100), 0);
  EXPECT_GE(get(m.get(), 7), now + 100);
  EXPECT_LE(get(m.get(), 7), qz::wall_seconds_now() + 100);
  uint64_t left = 0;
  ASSERT_EQ(ttl_get_remaining(m.get(), 7, &left), 0);
  EXPECT_GE(left, 99u);
  EXPECT_LE(left, 100u);
  EXPECT_EQ(ttl_is_expired(m.get(), 7), 0);
  EXPECT_EQ(ttl_set(m.get(), 7, 0), 0);  // removes it
  EXPECT_EQ(get(m.get(), 7), 0u);
  EXPECT_EQ(ttl_remove(m.get(), 7), -1);

  // Rows 3 and 1027 share a bucket and keep their own expiries; a set replaces.
  ASSERT_EQ(ttl_set_absolute(m.get(), 3, 1000), 0);
  ASSERT_EQ(ttl_set_absolute(m.get(), 1027, 2000), 0);
  ASSERT_EQ(ttl_set_absolute(m.get(), 3, 1500), 0);
  EXPECT_EQ(get(m.get(), 3), 1500u);
  EXPECT_EQ(get(m.get(), 1027), 2000u);
  QZ_TTLStats s;
  ASSERT_EQ(ttl_get_stats(m.get(), &s), 0);
  EXPECT_EQ(s.total_vectors_with_ttl, 2u);
  EXPECT_EQ(s.next_expiration_time, 1500u);
  EXPECT_EQ(ttl_set_absolute(m.get(), 1027, 0), 0);  // 0 removes
  EXPECT_EQ(ttl_set_absolute(m.get(), 1027, 0), -1);
  EXPECT_EQ(ttl_remove(m.get(), 3), 0);
  ASSERT_EQ(ttl_get_stats(m.get(), &s), 0);
  EXPECT_EQ(s.total_vectors_with_ttl, 0u);
  EXPECT_EQ(s.next_expiration_time, 0u);

  // Expired rows answer no remaining time; rows without TTL are never expired.
  ASSERT_EQ(ttl_set_absolute(m.get(), 9, now - 5), 0);
  EXPECT_EQ(ttl_is_expired(m.get(), 9), 1);
  ASSERT_EQ(ttl_get_remaining(m.get(), 9, &left), 0);
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(ttl_is_expired(m.get(), 10), 0);
  ASSERT_EQ(ttl_get_remaining(m.get(), 10, &left), 0);
  EXPECT_EQ(left, 0u);
  // The expiry second itself counts as expired.
  ASSERT_EQ(ttl_set_absolute(m.get(), 11, qz::wall_seconds_now()), 0);
  EXPECT_EQ(ttl_is_expired(m.get(), 11), 1);
  // A TTL past the end of the clock saturates and never expires.
  ASSERT_EQ(ttl_set(m.get(), 12, UINT64_MAX - 3), 0);
  EXPECT_EQ(get(m.get(), 12), UINT64_MAX);
  EXPECT_EQ(ttl_is_expired(m.get(), 12), 0);
}

TEST(Ttl, ExpiringBeforeAndBulk) {
  Mgr m(ttl_create(nullptr));
  ASSERT_EQ(ttl_set_absolute(m.get(), 5, 100), 0);
  ASSERT_EQ(ttl_set_absolute(m.get(), 1029, 50), 0);  // same bucket, newer: scanned first
  ASSERT_EQ(ttl_set_absolute(m.get(), 2, 200), 0);
  uint64_t out[8];
  // Strictly earlier: the row expiring at 100 is left out at 100.
  ASSERT_EQ(ttl_get_expiring_before(m.get(), 100, out, 8), 1);
  EXPECT_EQ(out[0], 1029u);
  ASSERT_EQ(ttl_get_expiring_before(m.get(), 201, out, 8), 3);
  EXPECT_EQ(std::vector<uint64_t>(out, out + 3), (std::vector<uint64_t>{2, 1029, 5}));
  ASSERT_EQ(ttl_get_expiring_before(m.get(), 201, out, 2), 2);
  EXPECT_EQ(ttl_get_expiring_before(m.get(), 201, out, 0), -1);
  EXPECT_EQ(ttl_get_expiring_before(m.get(), 201, nullptr, 2), -1);

  const uint64_t idx[] = {40, 41, 42};
  EXPECT_EQ(ttl_set_bulk(m.get(), idx, 3, 60), 3);
  EXPECT_GT(get(m.get(), 41), 0u);
  EXPECT_EQ(ttl_set_bulk(m.get(), idx, 3, 0), 3);  // removals
  EXPECT_EQ(ttl_set_bulk(m.get(), idx, 3, 0), 0);  // nothing left to remove
  EXPECT_EQ(ttl_set_bulk(m.get(), idx, 0, 60), -1);
  EXPECT_EQ(ttl_set_bulk(m.get(), nullptr, 3, 60), -1);
}

TEST(Ttl, NullArguments) {
  uint64_t x;
  QZ_TTLStats s;
  EXPECT_EQ(ttl_set(nullptr, 1, 1), -1);
  EXPECT_EQ(ttl_set_absolute(nullptr, 1, 1), -1);
  EXPECT_EQ(ttl_remove(nullptr, 1), -1);
  EXPECT_EQ(ttl_get(nullptr, 1, &x), -1);
  EXPECT_EQ(ttl_is_expired(nullptr, 1), -1);
  EXPECT_EQ(ttl_get_remaining(nullptr, 1, &x), -1);
  EXPECT_EQ(ttl_cleanup_expired(nullptr, nullptr), -1);
  EXPECT_EQ(ttl_start_background_cleanup(nullptr, nullptr), -1);
  EXPECT_EQ(ttl_is_background_cleanup_running(nullptr), -1);
  EXPECT_EQ(ttl_get_stats(nullptr, &s), -1);
  ttl_stop_background_cleanup(nullptr);
  ttl_destroy(nullptr);
  Mgr m(ttl_create(nullptr));
  EXPECT_EQ(ttl_get(m.get(), 1, nullptr), -1);
  EXPECT_EQ(ttl_get_remaining(m.get(), 1, nullptr), -1);
  EXPECT_EQ(ttl_get_stats(m.get(), nullptr), -1);
  EXPECT_EQ(ttl_cleanup_expired(m.get(), nullptr), -1);
}

TEST(Ttl, CleanupsAreCappedAndResume) {
  Db db = rows(10);
  Mgr m = with_cap(2);
  for (uint64_t r : {1, 3, 5, 7, 9}) ASSERT_EQ(ttl_set_absolute(m.get(), r, 1), 0);
  ASSERT_EQ(ttl_set(m.get(), 0, 1000), 0);  // not expired
  EXPECT_EQ(ttl_cleanup_expired(m.get(), db.get()), 2);
  EXPECT_EQ(ttl_cleanup_expired(m.get(), db.get()), 2);
  EXPECT_EQ(ttl_cleanup_expired(m.get(), db.get()), 1);
  EXPECT_EQ(ttl_cleanup_expired(m.get(), db.get()), 0);
  for (size_t r = 0; r < 10; ++r) EXPECT_EQ(deleted(db.get(), r), r % 2 == 1) << r;
  QZ_TTLStats s;
  ASSERT_EQ(ttl_get_stats(m.get(), &s), 0);
  EXPECT_EQ(s.total_expired, 5u);
  EXPECT_EQ(s.total_vectors_with_ttl, 1u);
  EXPECT_GE(s.last_cleanup_time, qz::wall_seconds_now() - 1);
}

TEST(Ttl, StuckRowsNeitherCountNorStarveTheRest) {
  Db db = rows(10);
  Mgr m = with_cap(2);
  // Rows the database does not hold, scanned before the rows it does (buckets 672, 673).
  ASSERT_EQ(ttl_set_absolute(m.get(), 100000, 1), 0);
  ASSERT_EQ(ttl_set_absolute(m.get(), 100001, 1), 0);
  ASSERT_EQ(ttl_set_absolute(m.get(), 4, 1), 0);  // bucket 4: scanned first
  ASSERT_EQ(ttl_set_absolute(m.get(), 6, 1), 0);
  EXPECT_EQ(ttl_cleanup_expired(m.get(), db.get()), 2);  // rows 4 and 6
  EXPECT_TRUE(deleted(db.get(), 4));
  EXPECT_TRUE(deleted(db.get(), 6));
  EXPECT_EQ(ttl_cleanup_expired(m.get(), db.get()), 2);  // the two stuck rows, kept
  uint64_t at = 0;
  ASSERT_EQ(ttl_get(m.get(), 100000, &at), 0);
  EXPECT_EQ(at, 1u);
  // A new expired row after the stuck ones is reached although they stay expired.
  ASSERT_EQ(ttl_set_absolute(m.get(), 8, 1), 0);
  EXPECT_EQ(ttl_cleanup_expired(m.get(), db.get()), 2);
  EXPECT_TRUE(deleted(db.get(), 8));
  QZ_TTLStats s;
  ASSERT_EQ(ttl_get_stats(m.get(), &s), 0);
  EXPECT_EQ(s.total_expired, 3u);
  EXPECT_EQ(s.total_vectors_with_ttl, 2u);
}

TEST(Ttl, RowsAlreadyDeletedLoseTheirEntry) {
  Db db = rows(4);
  ASSERT_EQ(db_delete_vector_by_index(db.get(), 2), 0);
  Mgr m(ttl_create(nullptr));
  ASSERT_EQ(ttl_set_absolute(m.get(), 2, 1), 0);
  EXPECT_EQ(ttl_cleanup_expired(m.get(), db.get()), 1);
  QZ_TTLStats s;
  ASSERT_EQ(ttl_get_stats(m.get(), &s), 0);
  EXPECT_EQ(s.total_vectors_with_ttl, 0u);
  EXPECT_EQ(s.total_expired, 0u);  // this cleanup deleted nothing
  EXPECT_EQ(ttl_cleanup_expired(m.get(), db.get()), 0);
}

TEST(Ttl, BackgroundStartAndStop) {
  Db db = rows(3);
  QZ_TTLConfig c;
  ttl_config_init(&c);
  c.cleanup_interval_seconds = 0;  // back to back
  Mgr m(ttl_create(&c));
  ASSERT_EQ(ttl_set_absolute(m.get(), 1, 1), 0);
  EXPECT_EQ(ttl_is_background_cleanup_running(m.get()), 0);
  ttl_stop_background_cleanup(m.get());  // none runs
  ASSERT_EQ(ttl_start_background_cleanup(m.get(), db.get()), 0);
  EXPECT_EQ(ttl_start_background_cleanup(m.get(), db.get()), -1);
  EXPECT_EQ(ttl_is_background_cleanup_running(m.get()), 1);
  // The thread deletes the row; a hang guard only.
  QZ_TTLStats s{};
  for (int i = 0; i < 12000 && s.total_expired == 0; ++i) {
    ASSERT_EQ(ttl_get_stats(m.get(), &s), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(s.total_expired, 1u);
  ttl_stop_background_cleanup(m.get());
  EXPECT_EQ(ttl_is_background_cleanup_running(m.get()), 0);
  EXPECT_TRUE(deleted(db.get(), 1));
  ASSERT_EQ(ttl_start_background_cleanup(m.get(), db.get()), 0);  // again after a stop
}

}  // namespace ttl_test
