// Tenant quotas over a clock the test sets: size limits in their order and without overflow,
// token buckets that refill with time, usage that saturates and stops at zero, new limits and
// resets, the 256 slots, id bounds and every refusal.
#include "api/quota.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/quota.hpp"

namespace quota_test {

namespace {

struct QuotaDel {
  void operator()(QZ_QuotaManager* m) const { qz_quota_destroy(m); }
};

// A manager whose monotonic clock reads `now`, which starts well away from 0 (0 means "never").
struct Quotas {
  Quotas() : mgr(qz_quota_create()) {
    mgr->clock = [this] { return now; };
  }
  QZ_QuotaManager* get() const { return mgr.get(); }
  QZ_QuotaUsage usage(const char* id) const {
    QZ_QuotaUsage u{};
    EXPECT_EQ(qz_quota_get_usage(mgr.get(), id, &u), 0);
    return u;
  }
  void set(const char* id, const QZ_QuotaConfig& c) const {
    ASSERT_EQ(qz_quota_set(get(), id, &c), 0);
  }

  double now = 1000.0;
  std::unique_ptr<QZ_QuotaManager, QuotaDel> mgr;
};

QZ_QuotaConfig limits(size_t vectors, size_t memory, size_t storage, double qps = 0,
                      double ips = 0) {
  QZ_QuotaConfig c;
  qz_quota_config_init(&c);
  c.max_vectors = vectors;
  c.max_memory_bytes = memory;
  c.max_storage_bytes = storage;
  c.max_qps = qps;
  c.max_ips = ips;
  return c;
}

TEST(QuotaLimits, SizeLimitsComeBeforeRatesAndCountRejections) {
  struct Case {
    const char* what;
    QZ_QuotaConfig config;
    size_t recorded, bytes, check;
    QZ_QuotaResult want;
  };
  const Case cases[] = {
      {"up to max_vectors", limits(100, 0, 0), 90, 0, 10, QZ_QUOTA_OK},
      {"one past max_vectors", limits(100, 0, 0), 90, 0, 11, QZ_QUOTA_EXCEEDED},
      {"memory below its limit", limits(0, 1000, 0), 0, 999, 1, QZ_QUOTA_OK},
      {"memory at its limit", limits(0, 1000, 0), 0, 1000, 1, QZ_QUOTA_EXCEEDED},
      {"storage at its limit", limits(0, 0, 500), 0, 500, 1, QZ_QUOTA_EXCEEDED},
      {"size refused before the rate is asked", limits(10, 0, 0, 0, 1), 10, 0, 1,
       QZ_QUOTA_EXCEEDED},
      {"no limits", limits(0, 0, 0), SIZE_MAX, SIZE_MAX, SIZE_MAX, QZ_QUOTA_OK},
      // current + count would wrap past SIZE_MAX to a small number
      {"overflowing count", limits(100, 0, 0), 90, 0, SIZE_MAX - 50, QZ_QUOTA_EXCEEDED},
      {"already over", limits(100, 0, 0), 150, 0, 0, QZ_QUOTA_EXCEEDED},
      {"largest limit, last one", limits(SIZE_MAX, 0, 0), SIZE_MAX - 1, 0, 1, QZ_QUOTA_OK},
      {"largest limit, one past", limits(SIZE_MAX, 0, 0), SIZE_MAX - 1, 0, 2, QZ_QUOTA_EXCEEDED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Quotas q;
    q.set("t", c.config);
    ASSERT_EQ(qz_quota_record_insert(q.get(), "t", c.recorded, c.bytes), 0);
    EXPECT_EQ(qz_quota_check_insert(q.get(), "t", c.check), c.want);
    const QZ_QuotaUsage u = q.usage("t");
    EXPECT_EQ(u.total_rejected, c.want == QZ_QUOTA_EXCEEDED ? 1u : 0u);
    EXPECT_EQ(u.total_throttled, 0u);
    EXPECT_EQ(u.current_vectors, c.recorded);  // a check records nothing
  }
  // A refused size takes no tokens: the one insert token is still there.
  Quotas q;
  q.set("t", limits(10, 0, 0, 0, 1));
  ASSERT_EQ(qz_quota_record_insert(q.get(), "t", 10, 0), 0);
  EXPECT_EQ(qz_quota_check_insert(q.get(), "t", 1), QZ_QUOTA_EXCEEDED);
  ASSERT_EQ(qz_quota_record_delete(q.get(), "t", 1, 0), 0);
  EXPECT_EQ(qz_quota_check_insert(q.get(), "t", 1), QZ_QUOTA_OK);
}

TEST(QuotaBuckets, RefillWithTheClock) {
  Quotas q;
  q.set("t", limits(0, 0, 0, 2, 5));
  // Inserts: the bucket holds 5, then refills 5 per second.
  EXPECT_EQ(qz_quota_check_insert(q.get(), "t", 5), QZ_QUOTA_OK);
  EXPECT_EQ(qz_quota_check_insert(q.get(), "t", 1), QZ_QUOTA_THROTTLED);
  EXPECT_EQ(q.usage("t").current_ips, 5.0);
  q.now += 1.0;
  EXPECT_EQ(qz_quota_check_insert(q.get(), "t", 5), QZ_QUOTA_OK);
  EXPECT_EQ(qz_quota_check_insert(q.get(), "t", 1), QZ_QUOTA_THROTTLED);
  q.now += 0.5;  // 2.5 tokens back
  EXPECT_EQ(qz_quota_check_insert(q.get(), "t", 3), QZ_QUOTA_THROTTLED);
  EXPECT_EQ(qz_quota_check_insert(q.get(), "t", 2), QZ_QUOTA_OK);
  q.now += 100.0;  // never more than the bucket holds
  EXPECT_EQ(qz_quota_check_insert(q.get(), "t", 6), QZ_QUOTA_THROTTLED);
  EXPECT_EQ(qz_quota_check_insert(q.get(), "t", 5), QZ_QUOTA_OK);

  // Queries: ok, ok, throttled; a clock that goes back refills nothing.
  EXPECT_EQ(qz_quota_check_query(q.get(), "t"), QZ_QUOTA_OK);
  EXPECT_EQ(qz_quota_check_query(q.get(), "t"), QZ_QUOTA_OK);
  EXPECT_EQ(qz_quota_check_query(q.get(), "t"), QZ_QUOTA_THROTTLED);
  q.now -= 50.0;
  EXPECT_EQ(qz_quota_check_query(q.get(), "t"), QZ_QUOTA_THROTTLED);
  q.now += 50.5;  // half a second past the last refill: one token
  EXPECT_EQ(qz_quota_check_query(q.get(), "t"), QZ_QUOTA_OK);
  EXPECT_EQ(qz_quota_check_query(q.get(), "t"), QZ_QUOTA_THROTTLED);

  const QZ_QuotaUsage u = q.usage("t");
  EXPECT_EQ(u.total_throttled, 7u);
  EXPECT_EQ(u.total_rejected, 0u);
  EXPECT_EQ(u.current_qps, 2.0);
  EXPECT_EQ(u.current_ips, 5.0);
}

TEST(QuotaUsage, RecordsSaturateAndStopAtZero) {
  Quotas q;
  q.set("t", limits(0, 0, 0, 4, 4));
  ASSERT_EQ(qz_quota_record_insert(q.get(), "t", SIZE_MAX - 1, SIZE_MAX - 1), 0);
  ASSERT_EQ(qz_quota_record_insert(q.get(), "t", 5, 5), 0);
  QZ_QuotaUsage u = q.usage("t");
  EXPECT_EQ(u.current_vectors, SIZE_MAX);
  EXPECT_EQ(u.current_memory_bytes, SIZE_MAX);
  EXPECT_EQ(u.current_storage_bytes, SIZE_MAX);
  ASSERT_EQ(qz_quota_record_delete(q.get(), "t", 1, 2), 0);
  u = q.usage("t");
  EXPECT_EQ(u.current_vectors, SIZE_MAX - 1);
  EXPECT_EQ(u.current_memory_bytes, SIZE_MAX - 2);
  ASSERT_EQ(qz_quota_record_delete(q.get(), "t", SIZE_MAX, SIZE_MAX), 0);
  u = q.usage("t");
  EXPECT_EQ(u.current_vectors, 0u);
  EXPECT_EQ(u.current_memory_bytes, 0u);
  EXPECT_EQ(u.current_storage_bytes, 0u);
  EXPECT_EQ(u.current_collections, 0u);

  // The recorded rates are the tokens missing when the record is made.
  ASSERT_EQ(qz_quota_check_query(q.get(), "t"), QZ_QUOTA_OK);
  ASSERT_EQ(qz_quota_check_insert(q.get(), "t", 3), QZ_QUOTA_OK);
  ASSERT_EQ(qz_quota_record_query(q.get(), "t"), 0);
  ASSERT_EQ(qz_quota_record_insert(q.get(), "t", 3, 0), 0);
  u = q.usage("t");
  EXPECT_EQ(u.current_qps, 1.0);
  EXPECT_EQ(u.current_ips, 3.0);
}

TEST(QuotaUsage, NewLimitsKeepUsageAndResetClearsIt) {
  Quotas q;
  q.set("t", limits(100, 0, 0, 1, 5));
  ASSERT_EQ(qz_quota_check_insert(q.get(), "t", 5), QZ_QUOTA_OK);
  ASSERT_EQ(qz_quota_check_insert(q.get(), "t", 1), QZ_QUOTA_THROTTLED);
  ASSERT_EQ(qz_quota_check_query(q.get(), "t"), QZ_QUOTA_OK);
  ASSERT_EQ(qz_quota_record_insert(q.get(), "t", 40, 4096), 0);

  QZ_QuotaConfig tighter = limits(50, 0, 0, 1, 5);
  q.set("t", tighter);
  QZ_QuotaConfig got;
  ASSERT_EQ(qz_quota_get(q.get(), "t", &got), 0);
  EXPECT_EQ(got.max_vectors, 50u);
  QZ_QuotaUsage u = q.usage("t");
  EXPECT_EQ(u.current_vectors, 40u);
  EXPECT_EQ(u.current_memory_bytes, 4096u);
  EXPECT_EQ(u.total_throttled, 1u);
  EXPECT_EQ(u.current_ips, 0.0);  // both buckets full again, with no time passed
  EXPECT_EQ(u.current_qps, 0.0);
  EXPECT_EQ(qz_quota_check_insert(q.get(), "t", 5), QZ_QUOTA_OK);
  EXPECT_EQ(qz_quota_check_insert(q.get(), "t", 11), QZ_QUOTA_EXCEEDED);

  ASSERT_EQ(qz_quota_reset_usage(q.get(), "t"), 0);
  u = q.usage("t");
  EXPECT_EQ(u.current_vectors, 0u);
  EXPECT_EQ(u.current_memory_bytes, 0u);
  EXPECT_EQ(u.current_storage_bytes, 0u);
  EXPECT_EQ(u.total_throttled, 0u);
  EXPECT_EQ(u.total_rejected, 0u);
  EXPECT_EQ(qz_quota_check_insert(q.get(), "t", 5), QZ_QUOTA_OK);
  EXPECT_EQ(qz_quota_check_query(q.get(), "t"), QZ_QUOTA_OK);
  EXPECT_EQ(qz_quota_check_query(q.get(), "t"), QZ_QUOTA_THROTTLED);
}

TEST(QuotaTenants, TwoHundredFiftySixSlotsReusedAfterRemove) {
  Quotas q;
  const QZ_QuotaConfig c = limits(10, 0, 0);
  for (int i = 0; i < 256; ++i) q.set(("tenant-" + std::to_string(i)).c_str(), c);
  EXPECT_EQ(qz_quota_set(q.get(), "one-too-many", &c), -1);
  EXPECT_EQ(q.mgr->tenant_count, 256u);
  // A known tenant can still change its limits when the table is full.
  q.set("tenant-7", limits(20, 0, 0));

  ASSERT_EQ(qz_quota_record_insert(q.get(), "tenant-3", 9, 0), 0);
  ASSERT_EQ(qz_quota_remove(q.get(), "tenant-3"), 0);
  EXPECT_EQ(qz_quota_remove(q.get(), "tenant-3"), -1);
  EXPECT_EQ(qz_quota_check_insert(q.get(), "tenant-3", 1), QZ_QUOTA_ERROR);
  q.set("one-too-many", c);
  EXPECT_EQ(qz_quota_set(q.get(), "and-another", &c), -1);
  EXPECT_STREQ(q.mgr->tenants[3].tenant_id, "one-too-many");  // the freed slot
  EXPECT_EQ(q.usage("one-too-many").current_vectors, 0u);     // nothing of the old tenant
  // Re-adding the removed id starts from zero usage too.
  ASSERT_EQ(qz_quota_remove(q.get(), "one-too-many"), 0);
  q.set("tenant-3", c);
  EXPECT_EQ(q.usage("tenant-3").current_vectors, 0u);
}

TEST(QuotaTenants, IdLengthBounds) {
  Quotas q;
  const QZ_QuotaConfig c = limits(0, 0, 0);
  const std::string id127(127, 'a'), id128(128, 'a'), id200(200, 'a');
  EXPECT_EQ(qz_quota_set(q.get(), id127.c_str(), &c), 0);
  EXPECT_EQ(qz_quota_set(q.get(), id128.c_str(), &c), -1);
  EXPECT_EQ(qz_quota_set(q.get(), id200.c_str(), &c), -1);
  EXPECT_EQ(qz_quota_set(q.get(), "", &c), -1);
  EXPECT_EQ(qz_quota_check_query(q.get(), id127.c_str()), QZ_QUOTA_OK);
  // A longer id that starts with a known one names no tenant.
  EXPECT_EQ(qz_quota_check_query(q.get(), id128.c_str()), QZ_QUOTA_ERROR);
  EXPECT_EQ(qz_quota_check_query(q.get(), ""), QZ_QUOTA_ERROR);
  EXPECT_EQ(q.mgr->tenant_count, 1u);
}

TEST(QuotaTenants, EveryRefusal) {
  Quotas q;
  const QZ_QuotaConfig c = limits(0, 0, 0);
  q.set("t", c);
  QZ_QuotaConfig cfg;
  QZ_QuotaUsage use;
  QZ_QuotaManager* m = q.get();
  struct Call {
    const char* what;
    int rc;
  };
  const Call calls[] = {
      {"set null mgr", qz_quota_set(nullptr, "t", &c)},
      {"set null id", qz_quota_set(m, nullptr, &c)},
      {"set null config", qz_quota_set(m, "t", nullptr)},
      {"get null mgr", qz_quota_get(nullptr, "t", &cfg)},
      {"get null id", qz_quota_get(m, nullptr, &cfg)},
      {"get null out", qz_quota_get(m, "t", nullptr)},
      {"get unknown", qz_quota_get(m, "u", &cfg)},
      {"remove null mgr", qz_quota_remove(nullptr, "t")},
      {"remove null id", qz_quota_remove(m, nullptr)},
      {"remove unknown", qz_quota_remove(m, "u")},
      {"check_insert null mgr", qz_quota_check_insert(nullptr, "t", 1)},
      {"check_insert null id", qz_quota_check_insert(m, nullptr, 1)},
      {"check_insert unknown", qz_quota_check_insert(m, "u", 1)},
      {"check_query null mgr", qz_quota_check_query(nullptr, "t")},
      {"check_query null id", qz_quota_check_query(m, nullptr)},
      {"check_query unknown", qz_quota_check_query(m, "u")},
      {"record_insert null mgr", qz_quota_record_insert(nullptr, "t", 1, 1)},
      {"record_insert null id", qz_quota_record_insert(m, nullptr, 1, 1)},
      {"record_insert unknown", qz_quota_record_insert(m, "u", 1, 1)},
      {"record_query null mgr", qz_quota_record_query(nullptr, "t")},
      {"record_query null id", qz_quota_record_query(m, nullptr)},
      {"record_query unknown", qz_quota_record_query(m, "u")},
      {"record_delete null mgr", qz_quota_record_delete(nullptr, "t", 1, 1)},
      {"record_delete null id", qz_quota_record_delete(m, nullptr, 1, 1)},
      {"record_delete unknown", qz_quota_record_delete(m, "u", 1, 1)},
      {"get_usage null mgr", qz_quota_get_usage(nullptr, "t", &use)},
      {"get_usage null id", qz_quota_get_usage(m, nullptr, &use)},
      {"get_usage null out", qz_quota_get_usage(m, "t", nullptr)},
      {"get_usage unknown", qz_quota_get_usage(m, "u", &use)},
      {"reset null mgr", qz_quota_reset_usage(nullptr, "t")},
      {"reset null id", qz_quota_reset_usage(m, nullptr)},
      {"reset unknown", qz_quota_reset_usage(m, "u")},
  };
  for (const Call& call : calls) EXPECT_EQ(call.rc, -1) << call.what;
  qz_quota_config_init(nullptr);
  qz_quota_destroy(nullptr);
  EXPECT_EQ(q.usage("t").current_vectors, 0u);  // nothing reached the known tenant
}

}  // namespace

}  // namespace quota_test
