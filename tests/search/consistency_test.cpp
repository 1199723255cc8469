// Read consistency: the decision table of every level, session positions, eviction of the oldest
// session, and levels outside the enumeration.
#include "search/consistency.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace consistency_test {

namespace {

struct MgrDel {
  void operator()(QZ_ConsistencyManager* m) const { consistency_destroy(m); }
};
using Mgr = std::unique_ptr<QZ_ConsistencyManager, MgrDel>;

// A level number that need not be one of the enumeration's, as a C caller may pass it.
QZ_ConsistencyLevel level_of(int32_t v) { return static_cast<QZ_ConsistencyLevel>(v); }

QZ_ConsistencyConfig config_of(int32_t level) {
  QZ_ConsistencyConfig c;
  consistency_config_init(&c);
  std::memcpy(&c.level, &level, sizeof level);
  return c;
}

int32_t raw(QZ_ConsistencyLevel l) {
  int32_t v;
  std::memcpy(&v, &l, sizeof v);
  return v;
}

TEST(Consistency, DecisionTableOfTheFixedLevels) {
  Mgr m(consistency_create(QZ_CONSISTENCY_EVENTUAL));
  struct Case {
    QZ_ConsistencyConfig config;
    uint64_t lag, position;
    int want;
  } cases[] = {
      {consistency_strong(), 0, 0, 0},  // even a replica with no lag
      {consistency_strong(), 0, UINT64_MAX, 0},
      {consistency_eventual(), UINT64_MAX, 0, 1},
      {consistency_bounded(100), 100, 0, 1},  // lag equal to the bound
      {consistency_bounded(100), 99, 0, 1},
      {consistency_bounded(100), 101, 0, 0},
      {consistency_bounded(0), 0, 0, 1},
      {consistency_bounded(0), 1, 0, 0},
      {consistency_bounded(UINT64_MAX), UINT64_MAX, 0, 1},
      {consistency_session(0), 5, 0, 1},  // no session carries token 0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(consistency_check(m.get(), c.config, c.lag, c.position), c.want)
        << raw(c.config.level) << " " << c.config.max_staleness_ms << " lag " << c.lag;
  }
  EXPECT_EQ(consistency_check(nullptr, consistency_eventual(), 0, 0), -1);
  for (int32_t bad : {4, -1, 1000}) {
    EXPECT_EQ(consistency_check(m.get(), config_of(bad), 0, 0), -1) << bad;
  }
}

TEST(Consistency, ConfigurationRecords) {
  QZ_ConsistencyConfig c;
  std::memset(&c, 0xab, sizeof c);
  consistency_config_init(&c);
  EXPECT_EQ(c.level, QZ_CONSISTENCY_STRONG);
  EXPECT_EQ(c.max_staleness_ms, 0u);
  EXPECT_EQ(c.session_token, 0u);
  consistency_config_init(nullptr);
  QZ_ConsistencyConfig b = consistency_bounded(250), s = consistency_session(9);
  EXPECT_EQ(b.level, QZ_CONSISTENCY_BOUNDED_STALENESS);
  EXPECT_EQ(b.max_staleness_ms, 250u);
  EXPECT_EQ(b.session_token, 0u);
  EXPECT_EQ(s.level, QZ_CONSISTENCY_SESSION);
  EXPECT_EQ(s.max_staleness_ms, 0u);
  EXPECT_EQ(s.session_token, 9u);
  EXPECT_EQ(consistency_eventual().level, QZ_CONSISTENCY_EVENTUAL);
}

TEST(Consistency, DefaultLevelIsStoredNotUsed) {
  Mgr m(consistency_create(QZ_CONSISTENCY_SESSION));
  EXPECT_EQ(consistency_get_default(m.get()), QZ_CONSISTENCY_SESSION);
  EXPECT_EQ(consistency_set_default(m.get(), QZ_CONSISTENCY_BOUNDED_STALENESS), 0);
  EXPECT_EQ(consistency_get_default(m.get()), QZ_CONSISTENCY_BOUNDED_STALENESS);
  for (int32_t bad : {4, -1, 77}) {
    EXPECT_EQ(consistency_set_default(m.get(), level_of(bad)), -1) << bad;
    EXPECT_EQ(consistency_get_default(m.get()), QZ_CONSISTENCY_BOUNDED_STALENESS);
  }
  EXPECT_EQ(consistency_set_default(nullptr, QZ_CONSISTENCY_EVENTUAL), -1);
  EXPECT_EQ(consistency_get_default(nullptr), QZ_CONSISTENCY_STRONG);
  // The check follows the configuration, never the default.
  EXPECT_EQ(consistency_check(m.get(), consistency_strong(), 0, 0), 0);

  // Creation stores the level without a range check.
  Mgr odd(consistency_create(level_of(9)));
  ASSERT_TRUE(odd);
  QZ_ConsistencyLevel got = consistency_get_default(odd.get());
  EXPECT_EQ(raw(got), 9);
}

TEST(Consistency, SessionPositionsOnlyRiseAndGateReplicas) {
  Mgr m(consistency_create(QZ_CONSISTENCY_STRONG));
  uint64_t t = consistency_new_session(m.get());
  EXPECT_EQ(t, 1u);
  EXPECT_EQ(consistency_new_session(m.get()), 2u);
  QZ_ConsistencyConfig c = consistency_session(t);
  // No write recorded: every replica qualifies.
  EXPECT_EQ(consistency_get_session_position(m.get(), t), 0u);
  EXPECT_EQ(consistency_check(m.get(), c, 1000, 0), 1);

  struct Step {
    uint64_t write;
    uint64_t position_after;
  } steps[] = {{50, 50}, {40, 50}, {50, 50}, {0, 50}, {UINT64_MAX - 1, UINT64_MAX - 1}};
  for (const Step& s : steps) {
    EXPECT_EQ(consistency_update_session(m.get(), t, s.write), 0);
    EXPECT_EQ(consistency_get_session_position(m.get(), t), s.position_after) << s.write;
  }
  Mgr m2(consistency_create(QZ_CONSISTENCY_STRONG));
  uint64_t u = consistency_new_session(m2.get());
  ASSERT_EQ(consistency_update_session(m2.get(), u, 70), 0);
  QZ_ConsistencyConfig cu = consistency_session(u);
  EXPECT_EQ(consistency_check(m2.get(), cu, 0, 70), 1);  // at the write
  EXPECT_EQ(consistency_check(m2.get(), cu, 0, 69), 0);  // one short, even with no lag
  EXPECT_EQ(consistency_check(m2.get(), cu, 5000, UINT64_MAX), 1);

  // Tokens the table never issued: no update, no position, and the read goes to the leader.
  EXPECT_EQ(consistency_update_session(m2.get(), 999, 1), -1);
  EXPECT_EQ(consistency_get_session_position(m2.get(), 999), 0u);
  EXPECT_EQ(consistency_check(m2.get(), consistency_session(999), 0, UINT64_MAX), 0);
  EXPECT_EQ(consistency_update_session(m2.get(), 0, 1), -1);
  EXPECT_EQ(consistency_get_session_position(m2.get(), 0), 0u);
  EXPECT_EQ(consistency_update_session(nullptr, u, 1), -1);
  EXPECT_EQ(consistency_get_session_position(nullptr, u), 0u);
  EXPECT_EQ(consistency_new_session(nullptr), 0u);
  consistency_destroy(nullptr);
}

TEST(Consistency, OldestSessionEvictedAfter1024) {
  Mgr m(consistency_create(QZ_CONSISTENCY_SESSION));
  std::vector<uint64_t> tokens;
  for (int i = 0; i < 1024; ++i) tokens.push_back(consistency_new_session(m.get()));
  for (size_t i = 0; i < tokens.size(); ++i) ASSERT_EQ(tokens[i], i + 1);
  ASSERT_EQ(consistency_update_session(m.get(), tokens[0], 10), 0);
  ASSERT_EQ(consistency_update_session(m.get(), tokens[1], 20), 0);

  uint64_t t1025 = consistency_new_session(m.get());
  EXPECT_EQ(t1025, 1025u);
  // The first session is gone: its writes are unknown, so no replica may answer for it.
  EXPECT_EQ(consistency_update_session(m.get(), tokens[0], 11), -1);
  EXPECT_EQ(consistency_get_session_position(m.get(), tokens[0]), 0u);
  EXPECT_EQ(consistency_check(m.get(), consistency_session(tokens[0]), 0, UINT64_MAX), 0);
  // The rest, and the newcomer, are kept.
  EXPECT_EQ(consistency_get_session_position(m.get(), tokens[1]), 20u);
  EXPECT_EQ(consistency_update_session(m.get(), tokens[1023], 5), 0);
  EXPECT_EQ(consistency_update_session(m.get(), t1025, 7), 0);
  EXPECT_EQ(consistency_check(m.get(), consistency_session(t1025), 0, 6), 0);
  EXPECT_EQ(consistency_check(m.get(), consistency_session(t1025), 0, 7), 1);

  // Each further session drops the next oldest, in order of creation.
  for (int i = 0; i < 1023; ++i) consistency_new_session(m.get());
  EXPECT_EQ(consistency_update_session(m.get(), tokens[1023], 6), -1);
  EXPECT_EQ(consistency_get_session_position(m.get(), t1025), 7u);
  EXPECT_EQ(consistency_new_session(m.get()), 2049u);
  EXPECT_EQ(consistency_get_session_position(m.get(), t1025), 0u);
}

}  // namespace

}  // namespace consistency_test
