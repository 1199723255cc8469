/*
 * Checks the shard manager from one thread, through its C calls and by reading its ring, clock and
 * rebalancing flag directly. Placement is compared with a second ring built here from the same
 * hash, while the table tests follow rows through add, state change, removal and listing. The
 * rebalance tests fill databases, attach them to shards, start a rebalance, then compare the
 * counts the manager recorded with the rows still live in the databases. Attaching is what records
 * a count, so its order relative to the writes decides what a rebalance plans.
 */
#include "admin/shard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "admin/admin_test_util.hpp"
#include "admin/shard.hpp"

namespace shard_test {

namespace {

using qz_test::AdminDb;

struct MgrDel {
  void operator()(QZ_ShardManager* m) const { shard_manager_destroy(m); }
};
using Mgr = std::unique_ptr<QZ_ShardManager, MgrDel>;

// Overrides two defaults and leaves virtual_nodes at 150, which the ring sizes expected below rely
// on. The shard count matters to the modulo placement and not to the ring.
Mgr make(QZ_ShardStrategy strategy = QZ_SHARD_CONSISTENT, uint32_t shard_count = 8) {
  QZ_ShardConfig c;
  shard_config_init(&c);
  c.strategy = strategy;
  c.shard_count = shard_count;
  return Mgr(shard_manager_create(&c));
}

// FNV-1a written out here again, so the ring is checked against more than itself.
uint32_t fnv(const unsigned char* p, size_t n) {
  // The result for zero bytes is this starting value, which is what the empty key below hashes to.
  uint32_t h = 2166136261u;
  // The xor comes before the multiplication, and the product wraps at 32 bits; swapping the two
  // steps would give a different hash.
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}
// Hashes the eight bytes lowest first, whatever the byte order of the host. For 258 they are 2, 1
// and six zeros.
uint32_t fnv_u64(uint64_t x) {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(x >> (8 * i));
  return fnv(b, 8);
}

struct Point {
  uint32_t hash, shard;
};
// A point hashes the shard id in the upper 32 bits and the virtual node number in the lower 32.
// Shard 7, node 2 therefore hashes the bytes 2 0 0 0 7 0 0 0.
std::vector<Point> expected_ring(const std::vector<uint32_t>& ids, uint32_t vnodes) {
  std::vector<Point> ring;
  for (uint32_t id : ids)
    for (uint32_t v = 0; v < vnodes; ++v)
      ring.push_back({fnv_u64((static_cast<uint64_t>(id) << 32) | v), id});
  // A stable sort leaves points with equal hashes in insertion order, so ids must be passed in the
  // order in which the shards were added.
  std::stable_sort(ring.begin(), ring.end(),
                   [](const Point& a, const Point& b) { return a.hash < b.hash; });
  return ring;
}
// The first point at or above the hash wins, and a hash beyond the last point wraps to the first.
// With points at 10, 20 and 30, hash 20 goes to the second point and hash 31 to the first. An
// empty ring gives 0.
int expected_lookup(const std::vector<Point>& ring, uint32_t h) {
  for (const Point& p : ring)
    if (p.hash >= h) return static_cast<int>(p.shard);
  return ring.empty() ? 0 : static_cast<int>(ring.front().shard);
}

TEST(Shard, RingPointsAndLookupsMatchAnIndependentRing) {
  Mgr m = make();
  for (uint32_t id : {7u, 3u, 250u}) ASSERT_EQ(shard_add(m.get(), id, "node:1"), 0);
  const auto ring = expected_ring({7, 3, 250}, 150);
  // Three shards with 150 points each make 450. The sizes must agree before the loop indexes both
  // rings.
  ASSERT_EQ(m->ring.size(), ring.size());
  for (size_t i = 0; i < ring.size(); ++i) {
    EXPECT_EQ(m->ring[i].hash, ring[i].hash);
    EXPECT_EQ(m->ring[i].shard_id, ring[i].shard);
  }
  for (uint64_t id = 0; id < 300; ++id)
    EXPECT_EQ(shard_for_vector(m.get(), id), expected_lookup(ring, fnv_u64(id))) << id;
  for (const char* key : {"", "alpha", "beta", "a longer key with spaces"}) {
    const uint32_t h = fnv(reinterpret_cast<const unsigned char*>(key), std::strlen(key));
    EXPECT_EQ(shard_for_key(m.get(), key, std::strlen(key)), expected_lookup(ring, h)) << key;
  }
  // A hash above the largest point wraps to the smallest point's shard.
  uint64_t past = 0;
  while (fnv_u64(past) <= ring.back().hash) ++past;
  // No point satisfies hash >= h for this id, so the plain search finds nothing and the wrap has
  // to answer.
  EXPECT_EQ(shard_for_vector(m.get(), past), static_cast<int>(ring.front().shard));

  // The range strategy places ids exactly as the consistent one.
  Mgr range = make(QZ_SHARD_RANGE);
  for (uint32_t id : {7u, 3u, 250u}) ASSERT_EQ(shard_add(range.get(), id, "node:1"), 0);
  for (uint64_t id = 0; id < 50; ++id)
    EXPECT_EQ(shard_for_vector(range.get(), id), shard_for_vector(m.get(), id));
}

// The ring holds 150 points for a shard that is active, read-only or migrating, and none for one
// that is offline. The sizes 300, 150 and 0 follow from that.
TEST(Shard, StatesOnTheRingAndEmptyRings) {
  Mgr m = make();
  EXPECT_EQ(shard_for_vector(m.get(), 12345), 0);  // no shards
  EXPECT_EQ(shard_for_key(m.get(), "k", 1), 0);
  ASSERT_EQ(shard_add(m.get(), 1, "a"), 0);
  ASSERT_EQ(shard_add(m.get(), 2, "b"), 0);
  ASSERT_EQ(m->ring.size(), 300u);
  ASSERT_EQ(shard_set_state(m.get(), 1, QZ_SHARD_READONLY), 0);
  EXPECT_EQ(m->ring.size(), 300u);
  ASSERT_EQ(shard_set_state(m.get(), 1, QZ_SHARD_MIGRATING), 0);
  EXPECT_EQ(m->ring.size(), 300u);
  ASSERT_EQ(shard_set_state(m.get(), 1, QZ_SHARD_OFFLINE), 0);
  ASSERT_EQ(m->ring.size(), 150u);
  for (const auto& p : m->ring) EXPECT_EQ(p.shard_id, 2u);
  for (uint64_t id = 0; id < 100; ++id) EXPECT_EQ(shard_for_vector(m.get(), id), 2);
  ASSERT_EQ(shard_set_state(m.get(), 2, QZ_SHARD_OFFLINE), 0);
  EXPECT_TRUE(m->ring.empty());
  EXPECT_EQ(shard_for_vector(m.get(), 99), 0);
  // Returning to active puts the points back without adding the shard again.
  ASSERT_EQ(shard_set_state(m.get(), 1, QZ_SHARD_ACTIVE), 0);
  EXPECT_EQ(shard_for_vector(m.get(), 99), 1);
  // Shard 2 is still in the table but offline, so the ring is empty although the table is not.
  ASSERT_EQ(shard_remove(m.get(), 1), 0);
  EXPECT_TRUE(m->ring.empty());
}

// Under this strategy a vector id is placed by id modulo shard_count without looking at the table,
// so 10 % 8 gives 2 even though no shard 2 exists.
TEST(Shard, ModuloPlacementUnderTheHashStrategy) {
  Mgr m = make(QZ_SHARD_HASH, 8);
  EXPECT_EQ(shard_for_vector(m.get(), 10), 2);  // no shard was added
  // The unsigned remainder is 7; treating the id as signed would give -1.
  EXPECT_EQ(shard_for_vector(m.get(), UINT64_MAX), static_cast<int>(UINT64_MAX % 8));
  ASSERT_EQ(shard_add(m.get(), 40, "x"), 0);
  EXPECT_EQ(shard_for_vector(m.get(), 10), 2);
  EXPECT_EQ(shard_for_key(m.get(), "any", 3), 40);  // keys still use the ring
  // A modulo by zero has no result, so the call answers -1. That differs from the 0 an empty ring
  // gives.
  Mgr zero = make(QZ_SHARD_HASH, 0);
  EXPECT_EQ(shard_for_vector(zero.get(), 10), -1);
  EXPECT_EQ(shard_for_vector(nullptr, 1), -1);
  EXPECT_EQ(shard_for_key(m.get(), nullptr, 0), -1);
}

TEST(Shard, TableAddRemoveInfoAndList) {
  QZ_ShardConfig c;
  shard_config_init(&c);
  EXPECT_EQ(c.shard_count, 8u);
  EXPECT_EQ(c.virtual_nodes, 150u);
  EXPECT_EQ(c.strategy, QZ_SHARD_CONSISTENT);
  EXPECT_EQ(c.replication_factor, 1u);
  c.replication_factor = 3;
  // Two points per shard keep the ring small: 256 shards make 512 points.
  c.virtual_nodes = 2;
  Mgr m(shard_manager_create(&c));
  // The clock is replaced before the adds because adding a shard stamps its heartbeat, which is
  // compared with 4242 below.
  m->clock = [] { return uint64_t{4242}; };
  EXPECT_EQ(shard_add(m.get(), 1, nullptr), -1);
  // Fills the 256 rows of the table, and shows that 0 is accepted as a shard id.
  for (uint32_t id = 0; id < 256; ++id) ASSERT_EQ(shard_add(m.get(), id, "n"), 0);
  EXPECT_EQ(shard_add(m.get(), 999, "n"), -1);  // full
  ASSERT_EQ(shard_remove(m.get(), 5), 0);
  EXPECT_EQ(shard_remove(m.get(), 5), -1);
  // The removal left a free row, so this refusal comes from the duplicate id and not from a full
  // table.
  EXPECT_EQ(shard_add(m.get(), 6, "n"), -1);  // present
  ASSERT_EQ(shard_add(m.get(), 999, "far:9"), 0);
  EXPECT_EQ(m->ring.size(), 256u * 2);

  QZ_ShardInfo info;
  EXPECT_EQ(shard_get_info(m.get(), 5, &info), -1);
  ASSERT_EQ(shard_get_info(m.get(), 999, &info), 0);
  EXPECT_STREQ(info.node_address, "far:9");
  EXPECT_EQ(info.state, QZ_SHARD_ACTIVE);
  EXPECT_EQ(info.replica_count, 3u);
  EXPECT_EQ(info.last_heartbeat, 4242u);
  EXPECT_EQ(info.vector_count, 0u);
  EXPECT_EQ(info.capacity, 0u);
  free(info.node_address);

  // The state is kept as given.
  ASSERT_EQ(shard_set_state(m.get(), 999, static_cast<QZ_ShardState>(9)), 0);
  ASSERT_EQ(shard_get_info(m.get(), 999, &info), 0);
  int raw = 0;  // read as a number: 9 is no QZ_ShardState
  std::memcpy(&raw, &info.state, sizeof raw);
  EXPECT_EQ(raw, 9);
  free(info.node_address);
  EXPECT_EQ(shard_set_state(m.get(), 5, QZ_SHARD_ACTIVE), -1);

  QZ_ShardInfo* list = nullptr;
  size_t n = 0;
  ASSERT_EQ(shard_list(m.get(), &list, &n), 0);
  ASSERT_EQ(n, 256u);
  // Rows 0 to 4 are untouched. With id 5 gone, 6 moves to index 5, 255 moves to 254, and 999 lands
  // at the end.
  EXPECT_EQ(list[4].shard_id, 4u);
  EXPECT_EQ(list[5].shard_id, 6u);  // later rows moved down, order kept
  EXPECT_EQ(list[255].shard_id, 999u);
  shard_free_list(list, n);

  Mgr empty = make();
  // Both variables still hold values from the previous listing, so this also shows that an empty
  // table overwrites them.
  ASSERT_EQ(shard_list(empty.get(), &list, &n), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(shard_list(nullptr, &list, &n), -1);
  EXPECT_EQ(shard_attach_local(empty.get(), 1, nullptr), -1);
  EXPECT_EQ(shard_get_local_db(empty.get(), 1), nullptr);
  // Starting from -1 shows that the call writes the progress even when no rebalance has run.
  double progress = -1;
  EXPECT_EQ(shard_rebalance_status(empty.get(), &progress), 0);
  EXPECT_EQ(progress, 0.0);
  EXPECT_EQ(shard_rebalance_status(empty.get(), nullptr), -1);
  EXPECT_EQ(shard_rebalance_cancel(nullptr), -1);
  EXPECT_EQ(shard_rebalance_start(nullptr), -1);
  shard_manager_destroy(nullptr);
}

// Row r holds {r, -r} and, when `tagged`, the pairs id=<r> then tag=t (in list order).
AdminDb filled(size_t rows, size_t dim = 2, bool tagged = true) {
  AdminDb db = qz_test::admin_db(dim);
  for (size_t r = 0; r < rows; ++r) {
    std::vector<float> v(dim, -static_cast<float>(r));
    v[0] = static_cast<float>(r);
    // The string must outlive the call below, since the values array holds a pointer into it.
    const std::string id = std::to_string(r);
    const char* keys[] = {"tag", "id"};
    const char* values[] = {"t", id.c_str()};
    // The pairs go in as tag, then id, and the stored list reads back as id, then tag.
    EXPECT_EQ(
        db_add_vector_with_rich_metadata(db.get(), v.data(), dim, keys, values, tagged ? 2 : 0), 0);
  }
  return db;
}

struct LiveRow {
  size_t index;
  float first;
  std::vector<std::pair<std::string, std::string>> pairs;
};
// The row count includes deleted rows while the scroll returns live ones, so the buffer is large
// enough. The extra slot keeps it non-empty for an empty database. Strings are copied out, so the
// result stays valid after later changes to the database.
std::vector<LiveRow> live_rows(QZ_Database* db) {
  std::vector<QZ_ScrollResult> res(database_count(db) + 1);
  const int n = db_scroll(db, 0, res.size(), res.data());
  std::vector<LiveRow> out;
  for (int i = 0; i < n; ++i) {
    LiveRow r{res[i].index, res[i].data[0], {}};
    for (const QZ_Metadata* m = res[i].metadata; m; m = m->next)
      r.pairs.emplace_back(m->key, m->value);
    out.push_back(std::move(r));
  }
  return out;
}

// Reads the count the manager has recorded, which can differ from what the database itself
// reports.
uint64_t count_of(QZ_ShardManager* m, uint32_t id) {
  QZ_ShardInfo info;
  EXPECT_EQ(shard_get_info(m, id, &info), 0);
  free(info.node_address);
  return info.vector_count;
}

// The average of 300 and 0 is 150 and the tolerance is a tenth of it, 15. The source is brought
// down to 165, so 135 rows move.
TEST(ShardRebalance, MovesTheExcessKeepingMetadataAndNeverARowTwice) {
  AdminDb src = filled(300), dst = filled(0);
  Mgr m = make();
  ASSERT_EQ(shard_add(m.get(), 1, "a"), 0);
  ASSERT_EQ(shard_add(m.get(), 2, "b"), 0);
  ASSERT_EQ(shard_attach_local(m.get(), 1, src.get()), 0);
  ASSERT_EQ(shard_attach_local(m.get(), 2, dst.get()), 0);
  EXPECT_EQ(shard_get_local_db(m.get(), 1), src.get());
  ASSERT_EQ(count_of(m.get(), 1), 300u);

  ASSERT_EQ(shard_rebalance_start(m.get()), 0);
  double progress = 0;
  EXPECT_EQ(shard_rebalance_status(m.get(), &progress), 0);
  EXPECT_EQ(progress, 1.0);
  EXPECT_EQ(count_of(m.get(), 1), 165u);
  EXPECT_EQ(count_of(m.get(), 2), 135u);

  // The top 135 rows moved with their values and pairs; the source keeps them as deleted rows.
  const auto moved = live_rows(dst.get());
  ASSERT_EQ(moved.size(), 135u);
  for (size_t i = 0; i < moved.size(); ++i) {
    // Rows leave the source from the top down: the first to arrive is 299 and the last is 299 -
    // 134 = 165.
    const size_t from = 299 - i;
    EXPECT_EQ(moved[i].first, static_cast<float>(from));
    const std::vector<std::pair<std::string, std::string>> want = {{"id", std::to_string(from)},
                                                                   {"tag", "t"}};
    EXPECT_EQ(moved[i].pairs, want);
  }
  EXPECT_EQ(database_count(src.get()), 300u);
  EXPECT_EQ(live_rows(src.get()).size(), 165u);

  // Re-attaching resets the recorded counts to the databases' row counts, deleted rows included;
  // the second rebalance passes over the rows already moved.
  ASSERT_EQ(shard_attach_local(m.get(), 1, src.get()), 0);
  ASSERT_EQ(shard_attach_local(m.get(), 2, dst.get()), 0);
  // The counts restart at 300 and 135, so the source looks overfull again although just its rows 0
  // to 164 are live.
  ASSERT_EQ(shard_rebalance_start(m.get()), 0);
  std::multiset<float> seen;
  for (const auto& r : live_rows(src.get())) seen.insert(r.first);
  for (const auto& r : live_rows(dst.get())) seen.insert(r.first);
  ASSERT_EQ(seen.size(), 300u);
  for (size_t r = 0; r < 300; ++r) EXPECT_EQ(seen.count(static_cast<float>(r)), 1u) << r;
  // Shows that the second run did move rows; otherwise the uniqueness check above would say
  // nothing about it.
  EXPECT_GT(live_rows(dst.get()).size(), 135u);
}

TEST(ShardRebalance, RowsTheHostDeletedStayBehind) {
  AdminDb src = filled(300), dst = filled(0);
  // Deleted rows still count when the database is attached, so the manager records 300 and plans
  // to move 135.
  for (size_t r = 290; r < 300; ++r) ASSERT_EQ(db_delete_vector_by_index(src.get(), r), 0);
  Mgr m = make();
  ASSERT_EQ(shard_add(m.get(), 1, "a"), 0);
  ASSERT_EQ(shard_add(m.get(), 2, "b"), 0);
  ASSERT_EQ(shard_attach_local(m.get(), 1, src.get()), 0);
  ASSERT_EQ(shard_attach_local(m.get(), 2, dst.get()), 0);
  ASSERT_EQ(shard_rebalance_start(m.get()), 0);
  const auto moved = live_rows(dst.get());
  ASSERT_EQ(moved.size(), 135u);
  // The walk passes over 299 to 290 and takes the next 135 live rows, 289 down to 155.
  EXPECT_EQ(moved.front().first, 289.0f);
  EXPECT_EQ(moved.back().first, 155.0f);
  // The skipped rows leave the recorded count too: 300 - 10 - 135 = 155, the number of live rows
  // that remain.
  EXPECT_EQ(count_of(m.get(), 1), 155u);
}

TEST(ShardRebalance, PlansThatMoveNothing) {
  // For 105 and 95 the average is 100 and the limit 110, so neither is over. For 20 and 0 the
  // average is 10 and the tolerance 10, so 20 sits exactly on the limit. The other cases have a
  // real excess but no usable receiver. A plan that moves nothing still ends with progress 1.
  struct Case {
    const char* what;
    size_t rows_a, rows_b;
    size_t dim_b;
    bool attach_b;
    QZ_ShardState state_b;
    double progress;
  } cases[] = {
      {"within the tolerance", 105, 95, 2, true, QZ_SHARD_ACTIVE, 1.0},
      {"below 100 the tolerance is 10", 20, 0, 2, true, QZ_SHARD_ACTIVE, 1.0},
      {"dimensions differ", 300, 0, 3, true, QZ_SHARD_ACTIVE, 1.0},
      {"receiver without a database", 300, 0, 2, false, QZ_SHARD_ACTIVE, 1.0},
      {"receiver not active", 300, 0, 2, true, QZ_SHARD_READONLY, 1.0},
  };
  for (const Case& k : cases) {
    AdminDb a = filled(k.rows_a, 2, false), b = filled(k.rows_b, k.dim_b, false);
    Mgr m = make();
    ASSERT_EQ(shard_add(m.get(), 1, "a"), 0);
    ASSERT_EQ(shard_add(m.get(), 2, "b"), 0);
    ASSERT_EQ(shard_attach_local(m.get(), 1, a.get()), 0);
    if (k.attach_b) {
      ASSERT_EQ(shard_attach_local(m.get(), 2, b.get()), 0);
    }
    ASSERT_EQ(shard_set_state(m.get(), 2, k.state_b), 0);
    EXPECT_EQ(shard_rebalance_start(m.get()), 0) << k.what;
    double progress = -1;
    EXPECT_EQ(shard_rebalance_status(m.get(), &progress), 0);
    EXPECT_EQ(progress, k.progress) << k.what;
    // Live rows show that nothing was deleted from the source, and the full count shows that
    // nothing was appended to the receiver.
    EXPECT_EQ(live_rows(a.get()).size(), k.rows_a) << k.what;
    EXPECT_EQ(database_count(b.get()), k.rows_b) << k.what;
  }
  // No active shard: answered at once, the progress stays as it was.
  Mgr m = make();
  ASSERT_EQ(shard_rebalance_start(m.get()), 0);
  ASSERT_EQ(shard_add(m.get(), 1, "a"), 0);
  ASSERT_EQ(shard_set_state(m.get(), 1, QZ_SHARD_OFFLINE), 0);
  ASSERT_EQ(shard_rebalance_start(m.get()), 0);
  double progress = -1;
  EXPECT_EQ(shard_rebalance_status(m.get(), &progress), 0);
  EXPECT_EQ(progress, 0.0);
  // A flagged rebalance refuses a second; a cancel clears the flag.
  m->rebalancing = true;
  // A start returns after its work is finished, so the flag is set by hand to show the state a
  // second caller would meet.
  EXPECT_EQ(shard_rebalance_start(m.get()), -1);
  EXPECT_EQ(shard_rebalance_status(m.get(), &progress), 1);
  EXPECT_EQ(shard_rebalance_cancel(m.get()), 0);
  EXPECT_EQ(shard_rebalance_status(m.get(), &progress), 0);
}

// The two attachments record 0 and 300 for the same database, which looks like an excess of 135.
// Moving it would append rows to the database they are being deleted from, so the pair is skipped
// and both counts stay.
TEST(ShardRebalance, OneDatabaseOnTwoShardsIsPassedOver) {
  AdminDb db = filled(0);
  Mgr m = make();
  ASSERT_EQ(shard_add(m.get(), 1, "a"), 0);
  ASSERT_EQ(shard_add(m.get(), 2, "b"), 0);
  // Attached before the rows are added, so that 0 is recorded; the later attachment of shard 1
  // records 300.
  ASSERT_EQ(shard_attach_local(m.get(), 2, db.get()), 0);  // recorded empty
  std::vector<float> v = {1, 2};
  for (int i = 0; i < 300; ++i) ASSERT_EQ(db_add_vector(db.get(), v.data(), 2), 0);
  ASSERT_EQ(shard_attach_local(m.get(), 1, db.get()), 0);  // recorded full
  ASSERT_EQ(shard_rebalance_start(m.get()), 0);
  EXPECT_EQ(database_count(db.get()), 300u);
  EXPECT_EQ(live_rows(db.get()).size(), 300u);
  EXPECT_EQ(count_of(m.get(), 1), 300u);
  EXPECT_EQ(count_of(m.get(), 2), 0u);
}

// Receivers are filled to the upper limit of 220 and not to the average, in the order they were
// added, so the last one ends up with the remainder.
TEST(ShardRebalance, SpreadsAcrossSeveralReceivers) {
  AdminDb a = filled(600), b = filled(0), c = filled(0);
  Mgr m = make();
  for (uint32_t id : {1u, 2u, 3u}) ASSERT_EQ(shard_add(m.get(), id, "n"), 0);
  ASSERT_EQ(shard_attach_local(m.get(), 1, a.get()), 0);
  ASSERT_EQ(shard_attach_local(m.get(), 2, b.get()), 0);
  ASSERT_EQ(shard_attach_local(m.get(), 3, c.get()), 0);
  ASSERT_EQ(shard_rebalance_start(m.get()), 0);
  // Average 200, tolerance 20: the source gives 380, the first receiver takes 220, the next 160.
  EXPECT_EQ(count_of(m.get(), 1), 220u);
  EXPECT_EQ(count_of(m.get(), 2), 220u);
  EXPECT_EQ(count_of(m.get(), 3), 160u);
  // The database agrees with the recorded count: 600 - 380 rows are still live.
  EXPECT_EQ(live_rows(a.get()).size(), 220u);
}

}  // namespace

}  // namespace shard_test
