// Threads sharing a tiered-tenant manager: usage records on the same tenants beside reviews,
// listings, reads, saves and tenants coming and going, with a clock that one thread moves on.
// Every record is counted and the tier bookkeeping stays consistent.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "schema/tiered.h"
#include "schema/tiered.hpp"
#include "storage/database_file_util.hpp"

namespace tiered_concurrency_test {

namespace {

struct TierDel {
  void operator()(QZ_TieredManager* m) const { tiered_destroy(m); }
};

TEST(TieredConcurrency, RecordReviewListShareOneManager) {
  std::unique_ptr<QZ_TieredManager, TierDel> mgr(tiered_create(nullptr));
  ASSERT_TRUE(mgr);
  std::atomic<uint64_t> now{1700000000};
  mgr->clock = [&now] { return now.load(); };
  constexpr int kTenants = 8, kWriters = 3, kRounds = 400;
  for (int i = 0; i < kTenants; ++i)
    ASSERT_EQ(tiered_add_tenant(mgr.get(), ("t" + std::to_string(i)).c_str(), QZ_TIER_SHARED), 0);

  std::atomic<bool> done{false};
  std::atomic<int> errors{0};
  std::vector<std::thread> writers, others;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string id = "t" + std::to_string((i + w) % kTenants);
        if (tiered_record_usage(mgr.get(), id.c_str(), 100, 4096) != 0) ++errors;
      }
    });
  }
  others.emplace_back([&] {  // reviews: shared tenants pass 10000 vectors and move up
    while (!done) {
      if (tiered_check_promote(mgr.get()) < 0) ++errors;
      now.fetch_add(1);
    }
  });
  others.emplace_back([&] {  // listings and reads
    std::vector<QZ_TenantInfo> out(kTenants + 4);
    while (!done) {
      int listed = 0;
      for (QZ_TenantTier tier : {QZ_TIER_SHARED, QZ_TIER_DEDICATED, QZ_TIER_PREMIUM}) {
        const int n = tiered_list_tenants(mgr.get(), tier, out.data(), out.size());
        if (n < 0) ++errors;
        listed += n;
      }
      if (listed < kTenants) ++errors;  // tenants only move between tiers, and extras come and go
      QZ_TenantInfo i;
      if (tiered_get_info(mgr.get(), "t0", &i) != 0 || i.qps_avg < 0) ++errors;
    }
  });
  others.emplace_back([&] {  // tenants coming and going, and saves
    qz_test::TempDir dir;
    const std::string path = dir.file("tiers");
    for (int i = 0; !done; ++i) {
      const std::string id = "extra" + std::to_string(i % 4);
      if (tiered_add_tenant(mgr.get(), id.c_str(), QZ_TIER_DEDICATED) != 0) ++errors;
      if (tiered_promote(mgr.get(), id.c_str(), QZ_TIER_SHARED) != 0) ++errors;
      if (i % 16 == 0 && tiered_save(mgr.get(), path.c_str()) != 0) ++errors;
      if (tiered_remove_tenant(mgr.get(), id.c_str()) != 0) ++errors;
      if (tiered_tenant_count(mgr.get()) < size_t{kTenants}) ++errors;
    }
  });
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : others) t.join();

  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(tiered_tenant_count(mgr.get()), size_t{kTenants});
  tiered_check_promote(mgr.get());
  size_t vectors = 0, shared = 0;
  for (int i = 0; i < kTenants; ++i) {
    QZ_TenantInfo info;
    ASSERT_EQ(tiered_get_info(mgr.get(), ("t" + std::to_string(i)).c_str(), &info), 0);
    vectors += info.vector_count;
    shared += info.tier == QZ_TIER_SHARED;
    EXPECT_EQ(info.memory_bytes, info.vector_count / 100 * 4096);
  }
  EXPECT_EQ(vectors, size_t{kWriters} * kRounds * 100);
  EXPECT_EQ(shared, 0u);  // each passed 10000 vectors
  EXPECT_EQ(mgr->shared_count, shared);
}

}  // namespace

}  // namespace tiered_concurrency_test
