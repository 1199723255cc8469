// Tenant tiers over a clock the test sets: the two caps, one-tier promotions and idle demotions
// at their thresholds, the 60-second rate window (its wrap, a clock that goes back), listing in
// bucket order, and the "QZTIER" file: exact bytes, round trip, refusals, atomic replacement and
// a fuzz loop over damaged files.
#include "schema/tiered.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/fault_io.hpp"
#include "core/hash.hpp"
#include "schema/tiered.hpp"
#include "storage/database_file_util.hpp"

namespace tiered_test {

namespace {

using qz_test::read_bytes;
using qz_test::TempDir;
using qz_test::write_bytes;

constexpr uint64_t kDay = 86400;
constexpr size_t kMiB = size_t{1} << 20;

struct TierDel {
  void operator()(QZ_TieredManager* m) const { tiered_destroy(m); }
};
using Manager = std::unique_ptr<QZ_TieredManager, TierDel>;

// A manager whose real-time clock reads `now`.
struct Tiers {
  // A null config gives the default settings. A test that wants others passes its own struct.
  explicit Tiers(const QZ_TieredTenantConfig* c = nullptr) { adopt(tiered_create(c)); }
  void adopt(QZ_TieredManager* m) {
    // Taking over a manager destroys the one held before, so a test can build a default Tiers and
    // then swap in a loaded one. A failed load hands over null; get() is then null too, which
    // callers check before going on.
    mgr.reset(m);
    // The clock captures this, so the manager reads the now of this very object. A Tiers must stay
    // where it was built as long as its manager is used.
    if (m) m->clock = [this] { return now; };
  }
  QZ_TieredManager* get() const { return mgr.get(); }
  // ASSERT macros need a void function, so a failed lookup is recorded by EXPECT and the caller
  // goes on with the zeroed struct. Reading also brings the tenant's rate window up to now.
  QZ_TenantInfo info(const std::string& id) const {
    QZ_TenantInfo i{};
    EXPECT_EQ(tiered_get_info(get(), id.c_str(), &i), 0) << id;
    return i;
  }
  void add(const std::string& id, QZ_TenantTier tier, size_t vectors = 0, size_t memory = 0) const {
    ASSERT_EQ(tiered_add_tenant(get(), id.c_str(), tier), 0) << id;
    // A usage record counts as a request even with zero vectors and zero bytes, so it is left out
    // when there is nothing to add. Tenants added without numbers therefore start with a rate of
    // 0, which the rate tests rely on.
    if (vectors || memory) {
      ASSERT_EQ(tiered_record_usage(get(), id.c_str(), vectors, memory), 0);
    }
  }
  // The default max lies above the default cap of 10000 tenants, so a plain list(tier) returns the
  // whole tier. A smaller max tests the cut.
  std::vector<std::string> list(QZ_TenantTier tier, size_t max = 100000) const {
    std::vector<QZ_TenantInfo> out(std::min<size_t>(max, 100000));
    const int n = tiered_list_tenants(get(), tier, out.data(), max);
    // On a refusal n is -1: the check fails, the loop below does not run and the result is empty.
    EXPECT_GE(n, 0);
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) ids.emplace_back(out[static_cast<size_t>(i)].tenant_id);
    return ids;
  }

  // Declared before mgr, so it has its value when the constructor body runs, and it outlives the
  // manager, whose clock reads it: members are destroyed in reverse order.
  uint64_t now = 1700000000;
  Manager mgr;
};

QZ_TieredTenantConfig defaults() {
  QZ_TieredTenantConfig c;
  tiered_config_init(&c);
  return c;
}

// Repeats the manager's placement of ids: djb2 over signed bytes, modulo 1024 buckets. The listing
// test derives its expected order from this, so it has to change together with the manager's hash
// or table size.
size_t bucket(const std::string& id) { return qz::djb2(id, qz::Djb2Bytes::kSigned) % 1024; }

TEST(TieredTenants, SharedAndTotalCaps) {
  const QZ_TieredTenantConfig c = defaults();
  EXPECT_EQ(c.thresholds.shared_max_vectors, 10000u);
  EXPECT_EQ(c.thresholds.dedicated_max_vectors, 1000000u);
  EXPECT_EQ(c.thresholds.shared_max_memory_mb, 64u);
  EXPECT_EQ(c.thresholds.dedicated_max_memory_mb, 1024u);
  EXPECT_EQ(c.auto_promote, 1);
  EXPECT_EQ(c.auto_demote, 0);
  EXPECT_EQ(c.max_shared_tenants, 1000u);
  EXPECT_EQ(c.max_total_tenants, 10000u);

  Tiers t;  // the defaults
  for (int i = 0; i < 1000; ++i) t.add("s" + std::to_string(i), QZ_TIER_SHARED);
  // The thousandth shared tenant took the last place. The dedicated one on the next line still
  // fits, since the total is far from its own cap.
  EXPECT_EQ(tiered_add_tenant(t.get(), "s-extra", QZ_TIER_SHARED), -1);
  EXPECT_EQ(tiered_add_tenant(t.get(), "d0", QZ_TIER_DEDICATED), 0);
  // A shared place comes free by removal and by moving a tenant out of the tier.
  ASSERT_EQ(tiered_remove_tenant(t.get(), "s5"), 0);
  EXPECT_EQ(tiered_remove_tenant(t.get(), "s5"), -1);
  EXPECT_EQ(tiered_add_tenant(t.get(), "s-extra", QZ_TIER_SHARED), 0);
  EXPECT_EQ(tiered_add_tenant(t.get(), "s-extra2", QZ_TIER_SHARED), -1);
  // s6 leaves the shared tier and s-extra2 takes its place, making 1000 again. Moving s6 back is
  // then allowed although the tier is full, which gives the 1001 listed below.
  ASSERT_EQ(tiered_promote(t.get(), "s6", QZ_TIER_PREMIUM), 0);
  EXPECT_EQ(tiered_add_tenant(t.get(), "s-extra2", QZ_TIER_SHARED), 0);
  ASSERT_EQ(tiered_promote(t.get(), "s6", QZ_TIER_SHARED), 0);  // no cap on a move
  EXPECT_EQ(t.list(QZ_TIER_SHARED).size(), 1001u);

  // 1001 shared tenants and d0 are there already, so the loop adds 8998 more, odd numbers
  // dedicated and even ones premium, until the total reaches its cap.
  for (int i = 1; tiered_tenant_count(t.get()) < 10000; ++i)
    t.add("d" + std::to_string(i), i % 2 ? QZ_TIER_DEDICATED : QZ_TIER_PREMIUM);
  // Both tiers took tenants a moment ago, so these refusals come from the total cap.
  EXPECT_EQ(tiered_add_tenant(t.get(), "p-extra", QZ_TIER_PREMIUM), -1);
  EXPECT_EQ(tiered_add_tenant(t.get(), "d-extra", QZ_TIER_DEDICATED), -1);
  EXPECT_EQ(tiered_tenant_count(t.get()), 10000u);
}

TEST(TieredTenants, IdsTiersAndRefusals) {
  Tiers t;
  // 127 characters is the longest id accepted, since the id field holds 128 bytes with its
  // terminator. A longer id is refused, not cut, or it would end up under the name of another
  // tenant.
  const std::string id127(127, 'x'), id128(128, 'x');
  EXPECT_EQ(tiered_add_tenant(t.get(), id127.c_str(), QZ_TIER_SHARED), 0);
  EXPECT_EQ(tiered_add_tenant(t.get(), id128.c_str(), QZ_TIER_SHARED), -1);
  EXPECT_EQ(tiered_add_tenant(t.get(), "", QZ_TIER_SHARED), -1);
  EXPECT_EQ(tiered_add_tenant(t.get(), id127.c_str(), QZ_TIER_PREMIUM), -1);  // duplicate
  // The valid tiers are 0 to 2; the two casts try the values just outside that range.
  EXPECT_EQ(tiered_add_tenant(t.get(), "bad", static_cast<QZ_TenantTier>(3)), -1);
  EXPECT_EQ(tiered_add_tenant(t.get(), "bad", static_cast<QZ_TenantTier>(-1)), -1);
  QZ_TenantInfo i{};
  EXPECT_EQ(tiered_get_info(t.get(), id128.c_str(), &i), -1);  // starts like a known id
  EXPECT_STREQ(t.info(id127).tenant_id, id127.c_str());
  EXPECT_EQ(t.info(id127).created_at, t.now);

  // Moving the clock on separates last_active from created_at, so the check below shows that a
  // promotion marks the tenant active.
  t.now += 30;
  EXPECT_EQ(tiered_promote(t.get(), id127.c_str(), static_cast<QZ_TenantTier>(7)), -1);
  EXPECT_EQ(tiered_promote(t.get(), id127.c_str(), QZ_TIER_DEDICATED), 0);
  EXPECT_EQ(t.info(id127).tier, QZ_TIER_DEDICATED);
  EXPECT_EQ(t.info(id127).last_active, t.now);
  EXPECT_EQ(tiered_tenant_count(t.get()), 1u);

  QZ_TenantInfo out[2];
  struct Call {
    const char* what;
    long rc;
  };
  // The calls run while the table is being built, from top to bottom, and the loop below compares
  // their results afterwards. The tenant "a" is never added, so it serves as the absent id.
  const Call calls[] = {
      {"add null mgr", tiered_add_tenant(nullptr, "a", QZ_TIER_SHARED)},
      {"add null id", tiered_add_tenant(t.get(), nullptr, QZ_TIER_SHARED)},
      {"remove null mgr", tiered_remove_tenant(nullptr, "a")},
      {"remove null id", tiered_remove_tenant(t.get(), nullptr)},
      {"remove absent", tiered_remove_tenant(t.get(), "a")},
      {"promote null mgr", tiered_promote(nullptr, "a", QZ_TIER_SHARED)},
      {"promote null id", tiered_promote(t.get(), nullptr, QZ_TIER_SHARED)},
      {"promote absent", tiered_promote(t.get(), "a", QZ_TIER_SHARED)},
      {"info null mgr", tiered_get_info(nullptr, "a", &i)},
      {"info null id", tiered_get_info(t.get(), nullptr, &i)},
      {"info null out", tiered_get_info(t.get(), id127.c_str(), nullptr)},
      {"info absent", tiered_get_info(t.get(), "a", &i)},
      {"record null mgr", tiered_record_usage(nullptr, "a", 1, 1)},
      {"record null id", tiered_record_usage(t.get(), nullptr, 1, 1)},
      {"record absent", tiered_record_usage(t.get(), "a", 1, 1)},
      {"review null", tiered_check_promote(nullptr)},
      {"list null mgr", tiered_list_tenants(nullptr, QZ_TIER_SHARED, out, 2)},
      {"list null out", tiered_list_tenants(t.get(), QZ_TIER_SHARED, nullptr, 2)},
      {"list max 0", tiered_list_tenants(t.get(), QZ_TIER_SHARED, out, 0)},
      {"save null mgr", tiered_save(nullptr, "/tmp/x")},
      {"save null path", tiered_save(t.get(), nullptr)},
  };
  for (const Call& c : calls) EXPECT_EQ(c.rc, -1) << c.what;
  // A tier outside the enum is not an error for listing: no tenant has it, so the answer is 0 and
  // not -1.
  EXPECT_EQ(tiered_list_tenants(t.get(), static_cast<QZ_TenantTier>(5), out, 2), 0);
  EXPECT_EQ(tiered_tenant_count(nullptr), 0u);
  EXPECT_EQ(tiered_load(nullptr), nullptr);
  // These two calls return nothing to compare; coming back from them without a crash is the check.
  tiered_config_init(nullptr);
  tiered_destroy(nullptr);
}

TEST(TieredReview, PromotesAboveThresholdsOneTierPerReview) {
  struct Case {
    const char* id;
    QZ_TenantTier from;
    size_t vectors, memory;
    QZ_TenantTier want;
  };
  const Case cases[] = {
      {"shared-at-vectors", QZ_TIER_SHARED, 10000, 0, QZ_TIER_SHARED},
      {"shared-over-vectors", QZ_TIER_SHARED, 10001, 0, QZ_TIER_DEDICATED},
      {"shared-at-memory", QZ_TIER_SHARED, 0, 64 * kMiB, QZ_TIER_SHARED},
      {"shared-over-memory", QZ_TIER_SHARED, 0, 64 * kMiB + 1, QZ_TIER_DEDICATED},
      // One tier only, even when far above the dedicated thresholds too.
      {"shared-huge", QZ_TIER_SHARED, 5000000, 0, QZ_TIER_DEDICATED},
      {"dedicated-at-vectors", QZ_TIER_DEDICATED, 1000000, 1024 * kMiB, QZ_TIER_DEDICATED},
      {"dedicated-over-vectors", QZ_TIER_DEDICATED, 1000001, 0, QZ_TIER_PREMIUM},
      {"dedicated-over-memory", QZ_TIER_DEDICATED, 0, 1024 * kMiB + 1, QZ_TIER_PREMIUM},
      {"premium-huge", QZ_TIER_PREMIUM, SIZE_MAX, SIZE_MAX, QZ_TIER_PREMIUM},
  };
  Tiers t;
  for (const Case& c : cases) t.add(c.id, c.from, c.vectors, c.memory);
  // The clock moves after the tenants were added, so a last_active equal to now can come only from
  // the review itself.
  t.now += 100;
  // The five are the two shared and the two dedicated tenants just over a limit, plus shared-huge.
  // A limit is exceeded only above its value, so 10000 vectors stay and 10001 move, and either
  // vectors or memory alone is enough.
  EXPECT_EQ(tiered_check_promote(t.get()), 5);
  for (const Case& c : cases) {
    const QZ_TenantInfo i = t.info(c.id);
    EXPECT_EQ(i.tier, c.want) << c.id;
    EXPECT_EQ(i.last_active, c.want != c.from ? t.now : t.now - 100) << c.id;
  }
  // The next review takes the huge shared tenant one tier further, and then nothing moves.
  EXPECT_EQ(tiered_check_promote(t.get()), 1);
  // Its 5000000 vectors are also above the dedicated limit of 1000000. The other tenants that just
  // became dedicated are far below that limit and stay.
  EXPECT_EQ(t.info("shared-huge").tier, QZ_TIER_PREMIUM);
  EXPECT_EQ(tiered_check_promote(t.get()), 0);

  QZ_TieredTenantConfig off = defaults();
  off.auto_promote = 0;
  Tiers quiet(&off);
  quiet.add("big", QZ_TIER_SHARED, 20000, 0);
  EXPECT_EQ(tiered_check_promote(quiet.get()), 0);
  // A memory limit too large for bytes does not wrap to a small one.
  QZ_TieredTenantConfig wide = defaults();
  // With a 64-bit size_t this is 2^44 + 1 megabytes. Multiplied by 2^20 it would wrap to 1 MiB,
  // and the tenant below with 64 MiB + 1 bytes would be promoted by mistake.
  wide.thresholds.shared_max_memory_mb = (SIZE_MAX >> 20) + 2;
  Tiers w(&wide);
  w.add("m", QZ_TIER_SHARED, 0, 64 * kMiB + 1);
  EXPECT_EQ(tiered_check_promote(w.get()), 0);
}

TEST(TieredReview, DemotesSmallTenantsIdleForSevenDays) {
  QZ_TieredTenantConfig c = defaults();
  c.auto_demote = 1;
  Tiers t(&c);
  // Thirty days after the start leaves room to place the longest idle time, 20 days, before the
  // review.
  const uint64_t review = t.now + 30 * kDay;
  struct Case {
    const char* id;
    QZ_TenantTier from;
    size_t vectors, memory;
    uint64_t idle;
    QZ_TenantTier want;
  };
  const Case cases[] = {
      {"ded-small-8d", QZ_TIER_DEDICATED, 4999, 1000, 8 * kDay, QZ_TIER_SHARED},
      {"ded-half-vectors", QZ_TIER_DEDICATED, 5000, 1000, 8 * kDay, QZ_TIER_DEDICATED},
      {"ded-small-6d", QZ_TIER_DEDICATED, 4999, 1000, 6 * kDay, QZ_TIER_DEDICATED},
      {"ded-small-7d", QZ_TIER_DEDICATED, 10, 0, 7 * kDay, QZ_TIER_SHARED},
      {"ded-small-7d-less-1s", QZ_TIER_DEDICATED, 10, 0, 7 * kDay - 1, QZ_TIER_DEDICATED},
      {"ded-half-memory", QZ_TIER_DEDICATED, 10, 32 * kMiB, 8 * kDay, QZ_TIER_DEDICATED},
      {"ded-under-half-memory", QZ_TIER_DEDICATED, 10, 32 * kMiB - 1, 8 * kDay, QZ_TIER_SHARED},
      {"prem-small", QZ_TIER_PREMIUM, 499999, 512 * kMiB - 1, 8 * kDay, QZ_TIER_DEDICATED},
      {"prem-half-vectors", QZ_TIER_PREMIUM, 500000, 0, 8 * kDay, QZ_TIER_PREMIUM},
      {"shared-idle", QZ_TIER_SHARED, 0, 0, 20 * kDay, QZ_TIER_SHARED},
  };
  for (const Case& k : cases) {
    // Adding a tenant with the clock set back makes that moment its last activity. For an idle
    // time of 8 days the clock stands at start + 22 days.
    t.now = review - k.idle;
    t.add(k.id, k.from, k.vectors, k.memory);
  }
  // Active "in the future" (the clock went back since): idle counts as 0.
  t.now = review + kDay;
  t.add("future", QZ_TIER_DEDICATED, 1, 0);

  t.now = review;
  // A demotion needs both numbers below half the limits of the tier underneath and at least seven
  // idle days. For dedicated tenants that means under 5000 vectors and under 32 MiB, for premium
  // ones under 500000 and 512 MiB. Four cases meet this; exactly half does not.
  EXPECT_EQ(tiered_check_promote(t.get()), 4);
  for (const Case& k : cases) {
    const QZ_TenantInfo i = t.info(k.id);
    EXPECT_EQ(i.tier, k.want) << k.id;
    if (k.want != k.from) {
      EXPECT_EQ(i.last_active, review) << k.id;
    }
  }
  // Review time minus last activity is minus one day here. In unsigned arithmetic that would wrap
  // to an enormous idle time and demote the tenant.
  EXPECT_EQ(t.info("future").tier, QZ_TIER_DEDICATED);

  // One tier per review: a tiny premium tenant steps to dedicated, and being marked active by
  // that step, waits another week before it reaches shared.
  Tiers one(&c);
  one.add("tiny", QZ_TIER_PREMIUM, 10, 0);
  one.now += 8 * kDay;
  EXPECT_EQ(tiered_check_promote(one.get()), 1);
  EXPECT_EQ(one.info("tiny").tier, QZ_TIER_DEDICATED);
  EXPECT_EQ(tiered_check_promote(one.get()), 0);
  // 604799 seconds after the step is still too early; the one second added below completes the
  // 604800 of seven days.
  one.now += 7 * kDay - 1;
  EXPECT_EQ(tiered_check_promote(one.get()), 0);
  one.now += 1;
  EXPECT_EQ(tiered_check_promote(one.get()), 1);
  EXPECT_EQ(one.info("tiny").tier, QZ_TIER_SHARED);
}

TEST(TieredRate, SixtySecondWindow) {
  Tiers t;
  // Start one second before a multiple of 60, so the window wraps from slot 59 to slot 0.
  t.now = 1700000039;
  ASSERT_EQ(t.now % 60, 59u);
  t.add("a", QZ_TIER_SHARED);
  t.add("b", QZ_TIER_SHARED);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(tiered_record_usage(t.get(), "a", 0, 0), 0);
  // The rate is the number of records in the window divided by the full 60 seconds, even when they
  // all fell into one second.
  EXPECT_DOUBLE_EQ(t.info("a").qps_avg, 10.0 / 60);
  const uint64_t t0 = t.now;
  ASSERT_EQ(tiered_record_usage(t.get(), "b", 1, 0), 0);
  t.now = t0 + 1;  // slot 0
  ASSERT_EQ(tiered_record_usage(t.get(), "b", 1, 0), 0);
  // The window covers the current second and the 59 before it, so a record made at t0 still counts
  // here.
  t.now = t0 + 59;
  EXPECT_DOUBLE_EQ(t.info("a").qps_avg, 10.0 / 60);
  EXPECT_DOUBLE_EQ(t.info("b").qps_avg, 2.0 / 60);
  // t0 + 60 falls into slot 59 again, the slot of t0, so its old counts must go. Tenant b keeps
  // the record made one second later, which leaves at t0 + 61.
  t.now = t0 + 60;
  EXPECT_EQ(t.info("a").qps_avg, 0.0);
  EXPECT_DOUBLE_EQ(t.info("b").qps_avg, 1.0 / 60);
  t.now = t0 + 61;
  EXPECT_EQ(t.info("b").qps_avg, 0.0);

  // Listing moves windows as reading one does.
  ASSERT_EQ(tiered_record_usage(t.get(), "a", 0, 0), 0);
  t.now += 200;
  QZ_TenantInfo out[4];
  ASSERT_EQ(tiered_list_tenants(t.get(), QZ_TIER_SHARED, out, 4), 2);
  // The last record of a is 200 seconds old. Had listing returned stored totals without moving the
  // windows, it would still show 1/60.
  EXPECT_EQ(out[0].qps_avg + out[1].qps_avg, 0.0);

  // A clock that goes back clears the window; counting resumes from there.
  ASSERT_EQ(tiered_record_usage(t.get(), "a", 0, 0), 0);
  ASSERT_EQ(tiered_record_usage(t.get(), "a", 0, 0), 0);
  EXPECT_DOUBLE_EQ(t.info("a").qps_avg, 2.0 / 60);
  t.now -= 5;
  EXPECT_EQ(t.info("a").qps_avg, 0.0);
  ASSERT_EQ(tiered_record_usage(t.get(), "a", 0, 0), 0);
  // The clock returns to the second in which the two earlier records were made. A rate of 1/60
  // shows that they were really dropped and do not come back.
  t.now += 5;
  EXPECT_DOUBLE_EQ(t.info("a").qps_avg, 1.0 / 60);
  // Last activity follows the clock of the latest record, even though an earlier record carried a
  // later time.
  EXPECT_EQ(t.info("a").last_active, t.now - 5);
  // Only the rate window expires; vector counts keep adding up.
  EXPECT_EQ(t.info("b").vector_count, 2u);
}

TEST(TieredRate, CountsSaturate) {
  Tiers t;
  t.add("a", QZ_TIER_PREMIUM, SIZE_MAX - 1, SIZE_MAX - 1);
  // Plain addition would wrap SIZE_MAX - 1 + 5 to 3, making the largest tenant look tiny to a
  // review.
  ASSERT_EQ(tiered_record_usage(t.get(), "a", 5, 5), 0);
  EXPECT_EQ(t.info("a").vector_count, SIZE_MAX);
  EXPECT_EQ(t.info("a").memory_bytes, SIZE_MAX);
  // A slot that is full counts no more, and the total stays its sum.
  qz::tiered::QpsTracker w;
  // Second 120 is a multiple of 60 and so belongs to slot 0. At 179 it is 59 seconds old and
  // stays; at 180 its slot is needed again, and the total must drop by what the slot held.
  w.base_time = 120;
  w.counts[0] = UINT32_MAX;
  w.total = UINT32_MAX;
  qz::tiered::move_window(w, 179);
  EXPECT_EQ(w.total, UINT32_MAX);
  qz::tiered::move_window(w, 180);
  EXPECT_EQ(w.total, 0u);
}

TEST(TieredList, ByTierInBucketOrderUpToMaxCount) {
  // Find ids that share a bucket, so chain order (latest added first) shows.
  std::vector<std::string> same;
  const size_t target = bucket("t0");
  // The search starts at t0 itself, so same[0] is "t0" and two later ids with the same bucket
  // follow.
  for (int i = 0; same.size() < 3; ++i) {
    const std::string id = "t" + std::to_string(i);
    if (bucket(id) == target) same.push_back(id);
  }
  Tiers t;
  std::vector<std::string> added;
  for (int i = 0; i < 20; ++i) added.push_back("x" + std::to_string(i));
  // The three land at positions 20, 21 and 22. By the rule of three below, the first becomes
  // premium and the other two shared.
  added.insert(added.end(), same.begin(), same.end());
  for (size_t i = 0; i < added.size(); ++i)
    t.add(added[i], i % 3 == 2 ? QZ_TIER_PREMIUM : QZ_TIER_SHARED);

  for (QZ_TenantTier tier : {QZ_TIER_SHARED, QZ_TIER_PREMIUM, QZ_TIER_DEDICATED}) {
    std::vector<std::string> want;
    for (size_t i = 0; i < added.size(); ++i)
      if ((i % 3 == 2 ? QZ_TIER_PREMIUM : QZ_TIER_SHARED) == tier) want.push_back(added[i]);
    // The expected order is bucket number first, then latest added first within a bucket.
    // Positions are unique, so no two ids compare equal.
    std::stable_sort(want.begin(), want.end(), [&](const std::string& a, const std::string& b) {
      if (bucket(a) != bucket(b)) return bucket(a) < bucket(b);
      auto pos = [&](const std::string& s) {
        return std::find(added.begin(), added.end(), s) - added.begin();
      };
      return pos(a) > pos(b);
    });
    EXPECT_EQ(t.list(tier), want) << tier;
    if (want.size() > 2) {
      EXPECT_EQ(t.list(tier, 2), std::vector<std::string>(want.begin(), want.begin() + 2));
    }
  }
  // Two of the three in one bucket are shared: the later one comes first.
  const std::vector<std::string> shared = t.list(QZ_TIER_SHARED);
  EXPECT_LT(std::find(shared.begin(), shared.end(), same[2]) - shared.begin(),
            std::find(shared.begin(), shared.end(), same[1]) - shared.begin());
  // Removing from the middle of a chain keeps the rest.
  ASSERT_EQ(tiered_remove_tenant(t.get(), same[1].c_str()), 0);
  // A null output is refused even for an id that exists.
  EXPECT_EQ(tiered_get_info(t.get(), same[0].c_str(), nullptr), -1);
  QZ_TenantInfo i{};
  // This id was added first and so sits behind the removed one in the chain; it would be lost if
  // removal failed to relink the rest.
  EXPECT_EQ(tiered_get_info(t.get(), same[0].c_str(), &i), 0);
  EXPECT_EQ(tiered_get_info(t.get(), same[2].c_str(), &i), 0);
  EXPECT_EQ(tiered_get_info(t.get(), same[1].c_str(), &i), -1);
}

// Little-endian field helpers for spelling a file out.
void put_u32(std::vector<unsigned char>& b, uint32_t v) {
  // Shifting writes the lowest byte first whatever the byte order of the host: 0x0102 becomes 02
  // 01 00 00.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void put_u64(std::vector<unsigned char>& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

TEST(TieredFile, ExactBytesAndRoundTrip) {
  TempDir dir;
  const std::string path = dir.file("tiers.qztier");
  QZ_TieredTenantConfig c = defaults();
  c.thresholds.shared_max_vectors = 11;
  c.thresholds.dedicated_max_vectors = 22;
  c.thresholds.shared_max_memory_mb = 33;
  c.thresholds.dedicated_max_memory_mb = 44;
  c.auto_promote = 0;
  // A value other than 0 or 1 shows that the setting is stored as it is, sign included, and not
  // reduced to a flag.
  c.auto_demote = -3;
  c.max_shared_tenants = 55;
  c.max_total_tenants = 66;
  Tiers t(&c);
  // The memory figure has a different value in each of its five low bytes, so a wrong byte order
  // would show.
  t.add("only", QZ_TIER_DEDICATED, 7, 0x0102030405);
  // Nine seconds between adding and recording make created_at and last_active differ, so swapped
  // fields would be noticed. The record adds nothing to the counts.
  t.now += 9;
  ASSERT_EQ(tiered_record_usage(t.get(), "only", 0, 0), 0);
  ASSERT_EQ(tiered_save(t.get(), path.c_str()), 0);
  EXPECT_FALSE(qz_test::exists(path + ".tmp"));

  std::vector<unsigned char> want = {'Q', 'Z', 'T', 'I', 'E', 'R', 0, 0};
  put_u32(want, 1);  // version
  put_u32(want, 1);  // tenants
  for (uint64_t v : {11, 22, 33, 44}) put_u64(want, v);
  put_u32(want, 0);           // auto_promote
  put_u32(want, 0xFFFFFFFD);  // auto_demote -3
  put_u64(want, 55);          // max_shared_tenants
  put_u64(want, 66);          // max_total_tenants
  ASSERT_EQ(want.size(), 72u);
  // The array's remaining bytes are zero, so the saved id field must be zero-filled behind its
  // terminator as well.
  const char id[128] = "only";
  want.insert(want.end(), id, id + 128);
  put_u32(want, 1);             // tier: dedicated
  put_u32(want, 0);             // padding
  put_u64(want, 7);             // vector_count
  put_u64(want, 0x0102030405);  // memory_bytes
  put_u64(want, t.now - 9);     // created_at
  put_u64(want, t.now);         // last_active
  EXPECT_EQ(read_bytes(path), want);

  // Many tenants through save and load: same tenants, tiers, counts, times and settings; the
  // rate window starts empty.
  Tiers many;
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) {
    // The padding varies the id length up to 126 characters (7 for the prefix, 3 digits, 116 times
    // z), still within the 127 allowed.
    ids.push_back("tenant/" + std::to_string(i) + std::string(static_cast<size_t>(i % 117), 'z'));
    many.now += 1;
    many.add(ids.back(), static_cast<QZ_TenantTier>(i % 3), static_cast<size_t>(i) * 3,
             static_cast<size_t>(i) << 20);
  }
  for (const std::string& s : ids) ASSERT_EQ(tiered_record_usage(many.get(), s.c_str(), 0, 0), 0);
  ASSERT_EQ(tiered_save(many.get(), path.c_str()), 0);
  EXPECT_EQ(read_bytes(path).size(), 72u + 168u * 300u);
  Tiers back;
  back.adopt(tiered_load(path.c_str()));
  ASSERT_TRUE(back.get());
  // Both managers read the same second, in which the records were just made. A rate of 0 after
  // loading therefore means that the window is not saved, not that it ran out.
  back.now = many.now;
  EXPECT_EQ(tiered_tenant_count(back.get()), 300u);
  for (const std::string& s : ids) {
    const QZ_TenantInfo a = many.info(s), b = back.info(s);
    EXPECT_EQ(b.tier, a.tier) << s;
    EXPECT_EQ(b.vector_count, a.vector_count) << s;
    EXPECT_EQ(b.memory_bytes, a.memory_bytes) << s;
    EXPECT_EQ(b.created_at, a.created_at) << s;
    EXPECT_EQ(b.last_active, a.last_active) << s;
    EXPECT_GT(a.qps_avg, 0.0) << s;
    EXPECT_EQ(b.qps_avg, 0.0) << s;
  }
  for (QZ_TenantTier tier : {QZ_TIER_SHARED, QZ_TIER_DEDICATED, QZ_TIER_PREMIUM}) {
    // Order within a bucket depends on the order of insertion, which loading need not repeat, so
    // both lists are sorted and compared as sets.
    std::vector<std::string> x = many.list(tier), y = back.list(tier);
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    EXPECT_EQ(x, y);
  }
  // Shared places were counted while loading.
  Tiers small(&c);
  for (int i = 0; i < 55; ++i) small.add("s" + std::to_string(i), QZ_TIER_SHARED);
  ASSERT_EQ(tiered_save(small.get(), path.c_str()), 0);
  // This manager starts with the default cap of 1000 shared tenants. Refusing the 56th shows that
  // the cap of 55 came from the file along with the count of places taken.
  Tiers reloaded;
  reloaded.adopt(tiered_load(path.c_str()));
  ASSERT_TRUE(reloaded.get());
  EXPECT_EQ(tiered_add_tenant(reloaded.get(), "s55", QZ_TIER_SHARED), -1);
  EXPECT_EQ(tiered_add_tenant(reloaded.get(), "d", QZ_TIER_DEDICATED), 0);
  EXPECT_EQ(reloaded.mgr->config.auto_demote, -3);
  EXPECT_EQ(reloaded.mgr->config.max_total_tenants, 66u);
}

TEST(TieredFile, RefusesDamagedFilesAndKeepsTheOldOneOnFailure) {
  TempDir dir;
  const std::string path = dir.file("t.qztier");
  Tiers t;
  t.add("a", QZ_TIER_SHARED, 1, 1);
  t.add("b", QZ_TIER_PREMIUM, 2, 2);
  ASSERT_EQ(tiered_save(t.get(), path.c_str()), 0);
  const std::vector<unsigned char> good = read_bytes(path);
  ASSERT_EQ(good.size(), 72u + 2 * 168u);

  auto loads = [&](std::vector<unsigned char> bytes) {
    const std::string p = dir.file("case");
    write_bytes(p, bytes);
    Manager m(tiered_load(p.c_str()));
    return m != nullptr;
  };
  // Returns a copy of the good file with the patch written over it at the given offset; the patch
  // has to end within the file.
  auto with = [&](size_t at, std::vector<unsigned char> patch) {
    std::vector<unsigned char> b = good;
    std::copy(patch.begin(), patch.end(), b.begin() + static_cast<long>(at));
    return b;
  };
  EXPECT_TRUE(loads(good));
  EXPECT_TRUE(loads(with(6, {0xAB, 0xCD})));  // the two bytes after the magic are not read
  std::vector<unsigned char> trailing = good;
  trailing.insert(trailing.end(), 50, 0xEE);
  // The tenant count in the header decides how much is read, so bytes after the last record do no
  // harm.
  EXPECT_TRUE(loads(trailing));
  EXPECT_FALSE(loads(with(0, {'Q', 'Z', 'T', 'I', 'E', 'X'})));
  EXPECT_FALSE(loads(with(8, {2, 0, 0, 0})));                  // version 2
  EXPECT_FALSE(loads(with(12, {3, 0, 0, 0})));                 // three records, two present
  EXPECT_FALSE(loads(with(12, {0xFF, 0xFF, 0xFF, 0xFF})));     // far more than the file holds
  // Records begin at byte 72 and carry the tier behind a 128-byte id, which puts the first tier at
  // 200 and the second at 368. One bad record refuses the whole file, even when a good one comes
  // before it.
  EXPECT_FALSE(loads(with(72 + 128, {3, 0, 0, 0})));           // tier 3
  EXPECT_FALSE(loads(with(72 + 168 + 128, {0, 0, 0, 0x80})));  // a negative tier
  // An id without its terminator is cut to 127 characters.
  std::vector<unsigned char> full = good;
  std::fill(full.begin() + 72, full.begin() + 72 + 128, 'k');
  write_bytes(dir.file("full"), full);
  Tiers cut;
  cut.adopt(tiered_load(dir.file("full").c_str()));
  ASSERT_TRUE(cut.get());
  // Byte 136 of a record is the lowest byte of its vector count, enough for counts of 1 and 2.
  // Taking it from the file avoids assuming which tenant was written first.
  EXPECT_EQ(cut.info(std::string(127, 'k')).vector_count, good[72 + 136]);
  EXPECT_EQ(tiered_load(dir.file("missing").c_str()), nullptr);

  // A save that cannot complete leaves the old file as it was.
  ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0700), 0);
  // A third tenant makes the new contents differ from the old file, so a replacement that should
  // not happen would be seen.
  t.add("c", QZ_TIER_DEDICATED);
  EXPECT_EQ(tiered_save(t.get(), path.c_str()), -1);
  EXPECT_EQ(read_bytes(path), good);
  rmdir((path + ".tmp").c_str());  // a save never removes a directory in its way
  EXPECT_EQ(tiered_save(t.get(), dir.file("no/such/dir").c_str()), -1);
  {  // A disk that fills up: the first write to the temporary file fails.
    qz_test::FaultIo io;
    io.fail_nth(qz_test::FaultIo::kWrite, 1, ENOSPC);
    EXPECT_EQ(tiered_save(t.get(), path.c_str()), -1);
  }
  EXPECT_EQ(read_bytes(path), good);
  EXPECT_EQ(tiered_save(t.get(), path.c_str()), 0);
  EXPECT_EQ(read_bytes(path).size(), 72u + 3 * 168u);
}

TEST(TieredFile, FuzzTruncatedAndFlippedFiles) {
  TempDir dir;
  const std::string path = dir.file("seed");
  Tiers t;
  for (int i = 0; i < 5; ++i)
    t.add("f" + std::to_string(i), static_cast<QZ_TenantTier>(i % 3), 20000, 1);
  ASSERT_EQ(tiered_save(t.get(), path.c_str()), 0);
  const std::vector<unsigned char> good = read_bytes(path);
  const std::string p = dir.file("case");

  // Every shorter length is tried, from the empty file to one byte short of the last record's end;
  // none may load in part.
  for (size_t len = 0; len < good.size(); ++len) {
    write_bytes(p, std::vector<unsigned char>(good.begin(), good.begin() + static_cast<long>(len)));
    EXPECT_EQ(tiered_load(p.c_str()), nullptr) << len;
  }

  // The fixed seed makes each run try the same damage, so a failure can be repeated.
  std::mt19937 rng(24);
  int loaded = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<unsigned char> b = good;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f)
      b[rng() % b.size()] ^= static_cast<unsigned char>(1 + rng() % 255);
    write_bytes(p, b);
    Tiers m;
    m.adopt(tiered_load(p.c_str()));
    if (!m.get()) continue;
    ++loaded;
    // Whatever loaded is a working manager.
    const size_t n = tiered_tenant_count(m.get());
    size_t listed = 0;
    for (QZ_TenantTier tier : {QZ_TIER_SHARED, QZ_TIER_DEDICATED, QZ_TIER_PREMIUM})
      listed += m.list(tier).size();
    // Each tenant must appear in exactly one of the three lists; one loaded with an unknown tier
    // would be missing from the sum.
    EXPECT_EQ(listed, n);
    EXPECT_GE(tiered_check_promote(m.get()), 0);
    // The result is left unchecked because a flipped bit may have lowered a cap so far that the
    // tenant is refused. The comparison below therefore uses the count after this call.
    tiered_add_tenant(m.get(), "new", QZ_TIER_DEDICATED);
    ASSERT_EQ(tiered_save(m.get(), dir.file("resaved").c_str()), 0);
    Manager again(tiered_load(dir.file("resaved").c_str()));
    ASSERT_TRUE(again);
    EXPECT_EQ(tiered_tenant_count(again.get()), tiered_tenant_count(m.get()));
  }
  // Without this check the loop would also pass if every damaged file were refused, and nothing
  // after the load would have been tested.
  EXPECT_GT(loaded, 0);  // flips inside ids and counts load; the loop exercised both roads
}

}  // namespace

}  // namespace tiered_test
