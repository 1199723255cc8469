// Threads sharing a quota manager: checks and records on the same tenants, with a tenant set and
// removed beside them. With the clock held still no token comes back, so exactly the bucket's
// worth of checks pass, no bucket goes below zero, and the totals add up.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/quota.h"
#include "api/quota.hpp"

namespace quota_concurrency_test {

namespace {

struct QuotaDel {
  void operator()(QZ_QuotaManager* m) const { qz_quota_destroy(m); }
};

TEST(QuotaConcurrency, ChecksTakeEachTokenOnceAndTotalsAddUp) {
  std::unique_ptr<QZ_QuotaManager, QuotaDel> mgr(qz_quota_create());
  ASSERT_TRUE(mgr);
  mgr->clock = [] { return 500.0; };
  constexpr int kThreads = 4, kRounds = 600;
  constexpr int kInsertTokens = 1000, kQueryTokens = 700;
  const char* tenants[] = {"alpha", "beta"};
  QZ_QuotaConfig c;
  qz_quota_config_init(&c);
  c.max_ips = kInsertTokens;
  c.max_qps = kQueryTokens;
  for (const char* t : tenants) ASSERT_EQ(qz_quota_set(mgr.get(), t, &c), 0);

  std::atomic<int> inserts_ok[2]{}, queries_ok[2]{}, errors{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        const int t = (i + w) % 2;
        const QZ_QuotaResult r = qz_quota_check_insert(mgr.get(), tenants[t], 1);
        if (r == QZ_QUOTA_OK) {
          ++inserts_ok[t];
          if (qz_quota_record_insert(mgr.get(), tenants[t], 1, 64) != 0) ++errors;
        } else if (r != QZ_QUOTA_THROTTLED) {
          ++errors;
        }
        if (qz_quota_check_query(mgr.get(), tenants[t]) == QZ_QUOTA_OK) ++queries_ok[t];
        if (qz_quota_record_query(mgr.get(), tenants[t]) != 0) ++errors;
        QZ_QuotaUsage u;
        if (qz_quota_get_usage(mgr.get(), tenants[t], &u) != 0 || u.current_ips > kInsertTokens ||
            u.current_qps > kQueryTokens)
          ++errors;
      }
    });
  }
  // Slot churn beside the metered tenants.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      const std::string id = "churn-" + std::to_string(i % 3);
      if (qz_quota_set(mgr.get(), id.c_str(), &c) != 0) ++errors;
      qz_quota_check_insert(mgr.get(), id.c_str(), 1);
      if (qz_quota_remove(mgr.get(), id.c_str()) != 0) ++errors;
    }
  });
  for (auto& th : threads) th.join();

  EXPECT_EQ(errors.load(), 0);
  const int per_tenant = kThreads * kRounds / 2;  // checks of each kind per tenant
  for (int t = 0; t < 2; ++t) {
    QZ_QuotaUsage u;
    ASSERT_EQ(qz_quota_get_usage(mgr.get(), tenants[t], &u), 0);
    EXPECT_EQ(inserts_ok[t].load(), kInsertTokens) << tenants[t];
    EXPECT_EQ(queries_ok[t].load(), kQueryTokens) << tenants[t];
    EXPECT_EQ(u.current_vectors, size_t{kInsertTokens});
    EXPECT_EQ(u.current_memory_bytes, size_t{64 * kInsertTokens});
    EXPECT_EQ(u.current_ips, double{kInsertTokens});  // the bucket is empty, not below it
    EXPECT_EQ(u.current_qps, double{kQueryTokens});
    EXPECT_EQ(u.total_throttled, uint64_t{2 * per_tenant - kInsertTokens - kQueryTokens});
    EXPECT_EQ(u.total_rejected, 0u);
  }
  EXPECT_EQ(mgr->tenant_count, 2u);
}

}  // namespace

}  // namespace quota_concurrency_test
