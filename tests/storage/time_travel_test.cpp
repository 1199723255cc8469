// Time travel: recording, queries at versions and times against models of the log, the
// collection and its limits, listings, and the "QZTT" file with its hostile inputs.
#include "storage/time_travel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/fault_io.hpp"
#include "core/temp_dir_util.hpp"
#include "lifecycle_test_util.hpp"

namespace time_travel_test {

namespace {

using qz_test::read_bytes;
using qz_test::write_bytes;

using qz_test::Bytes;
using Vec = std::vector<float>;

using Mgr = qz_test::Owned<QZ_TimeTravelManager, tt_destroy>;

QZ_TimeTravelConfig config(uint64_t max_versions, uint64_t max_mb, int auto_gc, uint64_t keep) {
  QZ_TimeTravelConfig c;
  c.max_versions = max_versions;
  c.max_storage_mb = max_mb;
  c.auto_gc = auto_gc;
  c.gc_keep_count = keep;
  return c;
}

QZ_TimeTravelConfig no_collection() { return config(0, 0, 0, 0); }

// The row's answer at a version: the vector, or nothing; -1 answers fail the test.
std::optional<Vec> at_version(QZ_TimeTravelManager* m, uint64_t version, size_t row, size_t dim) {
  Vec out(dim, -12345.0f);
  const int rc = tt_query_at_version(m, version, row, out.data(), dim);
  EXPECT_TRUE(rc == 0 || rc == 1) << rc;
  if (rc != 1) {
    EXPECT_EQ(out, Vec(dim, -12345.0f)) << "output written without an answer";
    return std::nullopt;
  }
  return out;
}

std::optional<Vec> at_time(QZ_TimeTravelManager* m, uint64_t t, size_t row, size_t dim) {
  Vec out(dim, -12345.0f);
  const int rc = tt_query_at_timestamp(m, t, row, out.data(), dim);
  EXPECT_TRUE(rc == 0 || rc == 1) << rc;
  if (rc != 1) return std::nullopt;
  return out;
}

std::vector<QZ_VersionEntry> listing(QZ_TimeTravelManager* m) {
  std::vector<QZ_VersionEntry> out(4096);
  const int n = tt_list_versions(m, out.data(), out.size());
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

TEST(TimeTravel, OneRowInsertUpdateDelete) {
  Mgr m(tt_create(nullptr));
  const Vec a = {1, 2, 3, 4}, b = {5, 6, 7, 8};
  EXPECT_EQ(tt_current_version(m.get()), 0u);
  ASSERT_EQ(tt_record_insert(m.get(), 5, a.data(), 4), 1u);
  ASSERT_EQ(tt_record_update(m.get(), 5, a.data(), b.data(), 4), 2u);
  ASSERT_EQ(tt_record_delete(m.get(), 5, b.data(), 4), 3u);
  EXPECT_EQ(tt_current_version(m.get()), 3u);

  EXPECT_EQ(at_version(m.get(), 1, 5, 4), a);
  EXPECT_EQ(at_version(m.get(), 2, 5, 4), b);
  EXPECT_EQ(at_version(m.get(), 3, 5, 4), std::nullopt);
  EXPECT_EQ(at_version(m.get(), 99, 5, 4), std::nullopt);
  EXPECT_EQ(at_version(m.get(), 2, 4, 4), std::nullopt);  // another row
  EXPECT_EQ(at_version(m.get(), 1, 5, 8), std::nullopt);  // another dimension
  EXPECT_EQ(at_version(m.get(), 2, 5, 2), std::nullopt);
  EXPECT_EQ(tt_count_at_version(m.get(), 1), 1u);
  EXPECT_EQ(tt_count_at_version(m.get(), 2), 1u);
  EXPECT_EQ(tt_count_at_version(m.get(), 3), 0u);
  EXPECT_EQ(tt_count_at_version(m.get(), 4), 0u);  // no such record

  // A version older than the row's insert.
  ASSERT_EQ(tt_record_insert(m.get(), 9, a.data(), 4), 4u);
  EXPECT_EQ(at_version(m.get(), 3, 9, 4), std::nullopt);
  EXPECT_EQ(at_version(m.get(), 4, 9, 4), a);
  EXPECT_EQ(tt_count_at_version(m.get(), 4), 1u);

  const auto list = listing(m.get());
  ASSERT_EQ(list.size(), 4u);
  const char* texts[] = {"insert at index 5 (dim=4)", "update at index 5 (dim=4)",
                         "delete at index 5 (dim=4)", "insert at index 9 (dim=4)"};
  const uint64_t counts[] = {1, 1, 0, 1};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(list[i].version_id, i + 1);
    EXPECT_EQ(std::string(list[i].description), texts[i]);
    EXPECT_EQ(list[i].vector_count, counts[i]);
    EXPECT_EQ(list[i].description[127], '\0');
    if (i) {
      EXPECT_LE(list[i - 1].timestamp, list[i].timestamp);
    }
  }
  EXPECT_GT(list[0].timestamp, uint64_t{1600000000} * 1000000);  // wall clock, microseconds
  QZ_VersionEntry two[2];
  EXPECT_EQ(tt_list_versions(m.get(), two, 2), 2);
  EXPECT_EQ(two[1].version_id, 2u);

  // A time before every record answers nothing; the newest record's time answers the present.
  EXPECT_EQ(at_time(m.get(), list[0].timestamp - 1, 9, 4), std::nullopt);
  EXPECT_EQ(at_time(m.get(), list[3].timestamp, 9, 4), a);
  EXPECT_EQ(at_time(m.get(), UINT64_MAX, 5, 4), std::nullopt);
}

TEST(TimeTravel, ArgumentsAndFailures) {
  Mgr m(tt_create(nullptr));
  const Vec v = {1, 2};
  float out[2];
  EXPECT_EQ(tt_record_insert(nullptr, 0, v.data(), 2), 0u);
  EXPECT_EQ(tt_record_insert(m.get(), 0, nullptr, 2), 0u);
  EXPECT_EQ(tt_record_insert(m.get(), 0, v.data(), 0), 0u);
  EXPECT_EQ(tt_record_insert(m.get(), 0, v.data(), SIZE_MAX / 2), 0u);  // bytes overflow
  EXPECT_EQ(tt_record_update(m.get(), 0, v.data(), nullptr, 2), 0u);
  EXPECT_EQ(tt_record_update(m.get(), 0, nullptr, v.data(), 2), 0u);
  EXPECT_EQ(tt_record_delete(m.get(), 0, nullptr, 2), 0u);
  EXPECT_EQ(tt_current_version(m.get()), 0u);  // nothing was recorded
  // An empty log, version 0 and bad arguments all answer -1.
  EXPECT_EQ(tt_query_at_version(m.get(), 1, 0, out, 2), -1);
  ASSERT_EQ(tt_record_insert(m.get(), 0, v.data(), 2), 1u);  // failed records took no version
  EXPECT_EQ(tt_query_at_version(m.get(), 0, 0, out, 2), -1);
  EXPECT_EQ(tt_query_at_version(nullptr, 1, 0, out, 2), -1);
  EXPECT_EQ(tt_query_at_version(m.get(), 1, 0, nullptr, 2), -1);
  EXPECT_EQ(tt_query_at_version(m.get(), 1, 0, out, 0), -1);
  EXPECT_EQ(tt_query_at_timestamp(nullptr, 1, 0, out, 2), -1);
  EXPECT_EQ(tt_query_at_timestamp(m.get(), UINT64_MAX, 0, nullptr, 2), -1);
  EXPECT_EQ(tt_query_at_timestamp(m.get(), UINT64_MAX, 0, out, 0), -1);
  EXPECT_EQ(tt_query_at_timestamp(m.get(), 0, 0, out, 2), 0);  // before the first record
  QZ_VersionEntry e[1];
  EXPECT_EQ(tt_list_versions(m.get(), e, 0), -1);
  EXPECT_EQ(tt_list_versions(m.get(), nullptr, 1), -1);
  EXPECT_EQ(tt_list_versions(nullptr, e, 1), -1);
  EXPECT_EQ(tt_gc(nullptr), -1);
  EXPECT_EQ(tt_count_at_version(nullptr, 1), 0u);
  EXPECT_EQ(tt_current_version(nullptr), 0u);
  EXPECT_EQ(tt_save(nullptr, "x"), -1);
  EXPECT_EQ(tt_save(m.get(), nullptr), -1);
  EXPECT_EQ(tt_load(nullptr), nullptr);
  tt_destroy(nullptr);
  tt_config_init(nullptr);

  QZ_TimeTravelConfig c;
  tt_config_init(&c);
  EXPECT_EQ(c.max_versions, 1000u);
  EXPECT_EQ(c.max_storage_mb, 512u);
  EXPECT_EQ(c.auto_gc, 1);
  EXPECT_EQ(c.gc_keep_count, 100u);
}

// A caller that records what it really does to a few rows; each version's state is replayed in
// a plain map, and every row is asked at every version and at every record's time.
TEST(TimeTravel, RandomHistoriesMatchAReplay) {
  constexpr size_t kDim = 3, kRows = 5;
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    const QZ_TimeTravelConfig c = no_collection();
    Mgr m(tt_create(&c));
    std::map<size_t, Vec> now;
    std::vector<std::map<size_t, Vec>> states(1);  // states[v]: after version v
    std::vector<uint64_t> counts(1, 0);
    for (int step = 0; step < 120; ++step) {
      const size_t row = rng() % kRows;
      Vec fresh(kDim);
      for (float& x : fresh) x = float(rng() % 1000) / 8.0f;
      uint64_t version;
      auto it = now.find(row);
      if (it == now.end()) {
        version = tt_record_insert(m.get(), row, fresh.data(), kDim);
        now[row] = fresh;
      } else if (rng() % 2) {
        version = tt_record_update(m.get(), row, it->second.data(), fresh.data(), kDim);
        it->second = fresh;
      } else {
        version = tt_record_delete(m.get(), row, it->second.data(), kDim);
        now.erase(it);
      }
      ASSERT_EQ(version, states.size());
      states.push_back(now);
      counts.push_back(now.size());
    }
    const uint64_t last = states.size() - 1;
    for (uint64_t v = 1; v <= last + 2; ++v) {
      const auto& state = states[std::min(v, last)];
      if (v <= last) {
        EXPECT_EQ(tt_count_at_version(m.get(), v), counts[v]);
      }
      for (size_t row = 0; row <= kRows; ++row) {
        auto want = state.find(row);
        const auto got = at_version(m.get(), v, row, kDim);
        if (want == state.end()) {
          EXPECT_EQ(got, std::nullopt) << "seed " << seed << " version " << v << " row " << row;
        } else {
          EXPECT_EQ(got, want->second) << "seed " << seed << " version " << v << " row " << row;
        }
      }
    }
    // Times: records can share a microsecond, so a time picks the last record not after it.
    const auto list = listing(m.get());
    ASSERT_EQ(list.size(), last);
    for (size_t i = 0; i < list.size(); ++i) {
      for (uint64_t t : {list[i].timestamp - 1, list[i].timestamp, list[i].timestamp + 1}) {
        uint64_t expect = 0;
        for (const QZ_VersionEntry& e : list)
          if (e.timestamp <= t) expect = e.version_id;
        for (size_t row = 0; row < kRows; ++row) {
          const auto got = at_time(m.get(), t, row, kDim);
          if (expect == 0) {
            EXPECT_EQ(got, std::nullopt);
            continue;
          }
          auto want = states[expect].find(row);
          if (want == states[expect].end()) {
            EXPECT_EQ(got, std::nullopt) << "time " << t;
          } else {
            EXPECT_EQ(got, want->second) << "time " << t;
          }
        }
      }
    }
  }
}

// The log's rule taken literally: a forward pass over every kept record of the row, then a
// backward pass undoing the records newer than the version.
struct RefRecord {
  uint64_t version;
  int type;
  size_t row, dim;
  std::optional<Vec> old_v, new_v;
};

std::optional<Vec> reference(const std::vector<RefRecord>& log, uint64_t version, size_t row,
                             size_t dim) {
  std::optional<Vec> cur;
  for (const RefRecord& r : log) {
    if (r.row != row) continue;
    if ((r.type == TT_CHANGE_INSERT || r.type == TT_CHANGE_UPDATE) && r.new_v && r.dim == dim)
      cur = r.new_v;
    if (r.type == TT_CHANGE_DELETE) cur.reset();
  }
  for (auto it = log.rbegin(); it != log.rend() && it->version > version; ++it) {
    if (it->row != row) continue;
    if (it->type == TT_CHANGE_INSERT) cur.reset();
    if ((it->type == TT_CHANGE_UPDATE || it->type == TT_CHANGE_DELETE) && it->old_v &&
        it->dim == dim)
      cur = it->old_v;
  }
  return cur;
}

// Changes no real caller would make (updates of absent rows, mixed dimensions), with the
// collection on, against the literal rule over the records the listing says are kept.
TEST(TimeTravel, RandomLogsMatchTheTwoPassRule) {
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    std::mt19937 rng(seed);
    const QZ_TimeTravelConfig c = config(40, 0, 1, 25);
    Mgr m(tt_create(&c));
    std::vector<RefRecord> all;
    for (int step = 0; step < 150; ++step) {
      RefRecord r;
      r.type = static_cast<int>(rng() % 3);
      r.row = rng() % 4;
      r.dim = 2 + rng() % 2;
      Vec a(r.dim), b(r.dim);
      for (size_t j = 0; j < r.dim; ++j) {
        a[j] = float(step * 10 + int(j));
        b[j] = -a[j];
      }
      if (r.type == TT_CHANGE_INSERT) {
        r.version = tt_record_insert(m.get(), r.row, b.data(), r.dim);
        r.new_v = b;
      } else if (r.type == TT_CHANGE_UPDATE) {
        r.version = tt_record_update(m.get(), r.row, a.data(), b.data(), r.dim);
        r.old_v = a;
        r.new_v = b;
      } else {
        r.version = tt_record_delete(m.get(), r.row, a.data(), r.dim);
        r.old_v = a;
      }
      ASSERT_EQ(r.version, uint64_t(step + 1));
      all.push_back(r);

      if (step % 7 != 6) continue;
      std::vector<RefRecord> kept;
      for (const QZ_VersionEntry& e : listing(m.get())) kept.push_back(all.at(e.version_id - 1));
      ASSERT_LE(kept.size(), 40u);
      for (uint64_t v = 1; v <= r.version + 1; ++v) {
        for (size_t row = 0; row < 5; ++row) {
          for (size_t dim : {2, 3}) {
            EXPECT_EQ(at_version(m.get(), v, row, dim), reference(kept, v, row, dim))
                << "seed " << seed << " step " << step << " version " << v << " row " << row
                << " dim " << dim;
          }
        }
      }
    }
  }
}

TEST(TimeTravel, CollectedRecordsAreForgotten) {
  // Six records with room for five: the sixth drops the oldest three.
  const QZ_TimeTravelConfig c = config(5, 0, 1, 3);
  Mgr m(tt_create(&c));
  const Vec a = {1, 1}, b = {2, 2}, x = {7, 7}, y = {8, 8};
  ASSERT_EQ(tt_record_insert(m.get(), 0, a.data(), 2), 1u);  // row 0: only this record
  ASSERT_EQ(tt_record_insert(m.get(), 1, x.data(), 2), 2u);  // row 1: insert collected...
  ASSERT_EQ(tt_record_insert(m.get(), 2, b.data(), 2), 3u);
  ASSERT_EQ(tt_record_update(m.get(), 1, x.data(), y.data(), 2), 4u);  // ...its update kept
  ASSERT_EQ(tt_record_delete(m.get(), 2, b.data(), 2), 5u);
  EXPECT_EQ(listing(m.get()).size(), 5u);
  ASSERT_EQ(tt_record_insert(m.get(), 3, a.data(), 2), 6u);
  const auto list = listing(m.get());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].version_id, 4u);
  EXPECT_EQ(tt_current_version(m.get()), 6u);

  for (uint64_t v = 1; v <= 6; ++v) {
    EXPECT_EQ(at_version(m.get(), v, 0, 2), std::nullopt) << v;  // every record of row 0 is gone
    EXPECT_EQ(at_version(m.get(), v, 2, 2), v < 5 ? std::optional<Vec>(b) : std::nullopt) << v;
  }
  // Before its kept update, row 1 answers the update's old vector: the undo still knows it.
  EXPECT_EQ(at_version(m.get(), 1, 1, 2), x);
  EXPECT_EQ(at_version(m.get(), 4, 1, 2), y);
  EXPECT_EQ(tt_count_at_version(m.get(), 2), 0u);  // collected
  EXPECT_EQ(tt_count_at_version(m.get(), 5), 2u);
}

// Inserts (or updates) of dimension `dim` until `records` were made; the log size after each
// record whose number (from 1) is in `at`.
std::map<size_t, size_t> log_sizes(const QZ_TimeTravelConfig& c, size_t dim, size_t records,
                                   bool updates, std::vector<size_t> at) {
  Mgr m(tt_create(&c));
  const Vec v(dim, 0.5f);
  std::map<size_t, size_t> sizes;
  for (size_t i = 1; i <= records; ++i) {
    const uint64_t version = updates ? tt_record_update(m.get(), i % 7, v.data(), v.data(), dim)
                                     : tt_record_insert(m.get(), i % 7, v.data(), dim);
    EXPECT_EQ(version, i);
    if (std::find(at.begin(), at.end(), i) != at.end()) sizes[i] = listing(m.get()).size();
  }
  EXPECT_EQ(tt_current_version(m.get()), records);
  return sizes;
}

TEST(TimeTravel, CollectionUnderEachLimit) {
  QZ_TimeTravelConfig defaults;
  tt_config_init(&defaults);
  using Sizes = std::map<size_t, size_t>;
  // 1000 records are at the default limit and kept; the 1001st drops to the newest 100.
  EXPECT_EQ(log_sizes(defaults, 2, 1001, false, {1000, 1001}), (Sizes{{1000, 1000}, {1001, 100}}));
  // Each update of dimension 1024 is estimated at 64 + 2 * 4096 bytes: 127 fit in 1 MiB.
  EXPECT_EQ(log_sizes(config(0, 1, 1, 5), 1024, 130, true, {127, 128, 130}),
            (Sizes{{127, 127}, {128, 5}, {130, 7}}));
  // A limit whose bytes overflow a u64 (2^44 + 1 MiB) is one no log reaches; wrapped, it would
  // be 1 MiB and collect as above.
  EXPECT_EQ(log_sizes(config(0, (uint64_t{1} << 44) + 1, 1, 5), 1024, 130, true, {130}),
            (Sizes{{130, 130}}));
  // Both limits off: nothing is ever dropped.
  EXPECT_EQ(log_sizes(config(0, 0, 1, 0), 2, 1500, false, {1500}), (Sizes{{1500, 1500}}));
  // Keeping more than the limit: the log stays at the keep count.
  EXPECT_EQ(log_sizes(config(10, 0, 1, 50), 2, 80, false, {50, 51, 80}),
            (Sizes{{50, 50}, {51, 50}, {80, 50}}));
  {
    // Collection off until asked: tt_gc answers how many it dropped.
    const QZ_TimeTravelConfig c = config(10, 0, 0, 4);
    Mgr m(tt_create(&c));
    const Vec v = {1};
    for (int i = 0; i < 10; ++i) tt_record_insert(m.get(), 0, v.data(), 1);
    EXPECT_EQ(tt_gc(m.get()), 0);  // at the limit, not over it
    for (int i = 0; i < 15; ++i) tt_record_insert(m.get(), 0, v.data(), 1);
    EXPECT_EQ(listing(m.get()).size(), 25u);
    EXPECT_EQ(tt_gc(m.get()), 21);
    EXPECT_EQ(tt_gc(m.get()), 0);
    const auto list = listing(m.get());
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].version_id, 22u);
    EXPECT_EQ(tt_record_insert(m.get(), 0, v.data(), 1), 26u);  // versions go on
    const QZ_TimeTravelConfig off = config(0, 0, 0, 0);
    Mgr never(tt_create(&off));
    for (int i = 0; i < 10; ++i) tt_record_insert(never.get(), 0, v.data(), 1);
    EXPECT_EQ(tt_gc(never.get()), 0);
  }
}

TEST(TimeTravel, VectorCountFollowsInsertsAndDeletes) {
  const QZ_TimeTravelConfig c = no_collection();
  Mgr m(tt_create(&c));
  const Vec v = {1};
  EXPECT_EQ(tt_record_delete(m.get(), 0, v.data(), 1), 1u);  // not below 0
  EXPECT_EQ(tt_count_at_version(m.get(), 1), 0u);
  tt_record_insert(m.get(), 0, v.data(), 1);
  tt_record_insert(m.get(), 1, v.data(), 1);
  tt_record_update(m.get(), 1, v.data(), v.data(), 1);
  EXPECT_EQ(tt_count_at_version(m.get(), 2), 1u);
  EXPECT_EQ(tt_count_at_version(m.get(), 4), 2u);
}

// Configuration 7/3/0/2; insert row 2 = {1, 2} (dim 2), update it to {3, 4}, delete it.
Mgr file_fixture() {
  const QZ_TimeTravelConfig c = config(7, 3, 0, 2);
  Mgr m(tt_create(&c));
  const Vec a = {1, 2}, b = {3, 4};
  EXPECT_EQ(tt_record_insert(m.get(), 2, a.data(), 2), 1u);
  EXPECT_EQ(tt_record_update(m.get(), 2, a.data(), b.data(), 2), 2u);
  EXPECT_EQ(tt_record_delete(m.get(), 2, b.data(), 2), 3u);
  return m;
}

TEST(TimeTravel, FileLayoutFieldByField) {
  qz_test::TempDir dir("tt_layout");
  const std::string path = dir.file("log.qztt");
  Mgr m = file_fixture();
  ASSERT_EQ(tt_save(m.get(), path.c_str()), 0);
  const auto list = listing(m.get());
  const Bytes b = read_bytes(path);
  ASSERT_EQ(b.size(), 60u + (46 + 8) + (46 + 16) + (46 + 8));
  EXPECT_EQ(qz_test::text_at(b, 0, 4), "QZTT");
  EXPECT_EQ(qz_test::get_u32(b, 4), 1u);   // version
  EXPECT_EQ(qz_test::get_u64(b, 8), 7u);   // max_versions
  EXPECT_EQ(qz_test::get_u64(b, 16), 3u);  // max_storage_mb
  EXPECT_EQ(qz_test::get_u32(b, 24), 0u);  // auto_gc
  EXPECT_EQ(qz_test::get_u64(b, 28), 2u);  // gc_keep_count
  EXPECT_EQ(qz_test::get_u64(b, 36), 4u);  // next_version
  EXPECT_EQ(qz_test::get_u64(b, 44), 0u);  // current_vector_count
  EXPECT_EQ(qz_test::get_u64(b, 52), 3u);  // records
  struct Rec {
    size_t at;
    uint32_t type;
    uint64_t count;
    unsigned has_old, has_new;
    std::vector<float> floats;
  } recs[] = {
      {60, 0, 1, 0, 1, {1, 2}},
      {60 + 54, 1, 1, 1, 1, {1, 2, 3, 4}},
      {60 + 54 + 62, 2, 0, 1, 0, {3, 4}},
  };
  for (size_t i = 0; i < 3; ++i) {
    const Rec& r = recs[i];
    EXPECT_EQ(qz_test::get_u64(b, r.at), i + 1);  // version_id
    EXPECT_EQ(qz_test::get_u64(b, r.at + 8), list[i].timestamp);
    EXPECT_EQ(qz_test::get_u32(b, r.at + 16), r.type);
    EXPECT_EQ(qz_test::get_u64(b, r.at + 20), 2u);       // index
    EXPECT_EQ(qz_test::get_u64(b, r.at + 28), 2u);       // dimension
    EXPECT_EQ(qz_test::get_u64(b, r.at + 36), r.count);  // vector_count
    EXPECT_EQ(b[r.at + 44], r.has_old);
    EXPECT_EQ(b[r.at + 45], r.has_new);
    for (size_t j = 0; j < r.floats.size(); ++j)
      EXPECT_EQ(qz_test::get_f32(b, r.at + 46 + 4 * j), r.floats[j]);
  }
  EXPECT_FALSE(std::ifstream(path + ".tmp").good());
}

TEST(TimeTravel, SaveLoadKeepsEverything) {
  qz_test::TempDir dir("tt_roundtrip");
  const std::string path = dir.file("log.qztt"), again = dir.file("again.qztt");
  Mgr m = file_fixture();
  const Vec c = {9, 9};
  ASSERT_EQ(tt_record_insert(m.get(), 4, c.data(), 2), 4u);
  ASSERT_EQ(tt_save(m.get(), path.c_str()), 0);
  Mgr back(tt_load(path.c_str()));
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(tt_save(back.get(), again.c_str()), 0);
  EXPECT_EQ(read_bytes(again), read_bytes(path));
  for (uint64_t v = 1; v <= 4; ++v) {
    EXPECT_EQ(at_version(back.get(), v, 2, 2), at_version(m.get(), v, 2, 2));
    EXPECT_EQ(tt_count_at_version(back.get(), v), tt_count_at_version(m.get(), v));
  }
  // next_version and current_vector_count carry on; the configuration (auto_gc 0, keep 2, at
  // most 7 records) came back too.
  ASSERT_EQ(tt_record_insert(back.get(), 5, c.data(), 2), 5u);
  EXPECT_EQ(tt_count_at_version(back.get(), 5), 2u);
  for (int i = 0; i < 4; ++i) tt_record_insert(back.get(), 5, c.data(), 2);
  EXPECT_EQ(listing(back.get()).size(), 9u);
  EXPECT_EQ(tt_gc(back.get()), 7);

  // An empty log saves as a header alone.
  Mgr empty(tt_create(nullptr));
  ASSERT_EQ(tt_save(empty.get(), path.c_str()), 0);
  EXPECT_EQ(read_bytes(path).size(), 60u);
  Mgr empty_back(tt_load(path.c_str()));
  ASSERT_NE(empty_back, nullptr);
  EXPECT_EQ(tt_record_insert(empty_back.get(), 0, c.data(), 2), 1u);
}

TEST(TimeTravel, FailedSaveKeepsTheOldFile) {
  qz_test::TempDir dir("tt_faults");
  const std::string path = dir.file("log.qztt");
  Mgr m = file_fixture();
  ASSERT_EQ(tt_save(m.get(), path.c_str()), 0);
  const Bytes before = read_bytes(path);
  const Vec v = {5, 5};
  ASSERT_NE(tt_record_insert(m.get(), 1, v.data(), 2), 0u);
  struct Case {
    unsigned kinds;
    size_t nth;
  } cases[] = {
      {qz_test::FaultIo::kOpen, 1},   {qz_test::FaultIo::kWrite, 1}, {qz_test::FaultIo::kSync, 1},
      {qz_test::FaultIo::kRename, 1}, {qz_test::FaultIo::kClose, 1},
  };
  for (const Case& c : cases) {
    qz_test::FaultIo io;
    io.fail_nth(c.kinds, c.nth, ENOSPC);
    EXPECT_EQ(tt_save(m.get(), path.c_str()), -1) << c.kinds;
    EXPECT_TRUE(io.fired()) << c.kinds;
    EXPECT_EQ(read_bytes(path), before) << c.kinds;
    EXPECT_FALSE(std::ifstream(path + ".tmp").good()) << c.kinds;
  }
  {
    qz_test::FaultIo io;
    io.short_nth(1);  // a short write is continued, not mistaken for the end
    EXPECT_EQ(tt_save(m.get(), path.c_str()), 0);
  }
  Mgr back(tt_load(path.c_str()));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(tt_current_version(back.get()), 4u);
  EXPECT_EQ(tt_save(m.get(), dir.file("missing/dir/log").c_str()), -1);
  EXPECT_EQ(tt_load(dir.file("absent").c_str()), nullptr);
}

TEST(TimeTravel, TimesThatStepBackUseLogOrder) {
  // A log whose clock stepped back between its second and third records.
  qz_test::TempDir dir("tt_times");
  const std::string path = dir.file("log.qztt");
  Mgr m = file_fixture();
  ASSERT_EQ(tt_save(m.get(), path.c_str()), 0);
  Bytes b = read_bytes(path);
  qz_test::put_u64(b, 60 + 8, 100);
  qz_test::put_u64(b, 114 + 8, 300);
  qz_test::put_u64(b, 176 + 8, 200);
  write_bytes(path, b);
  Mgr back(tt_load(path.c_str()));
  ASSERT_NE(back, nullptr);
  const Vec a = {1, 2};
  EXPECT_EQ(at_time(back.get(), 99, 2, 2), std::nullopt);
  EXPECT_EQ(at_time(back.get(), 150, 2, 2), a);             // version 1
  EXPECT_EQ(at_time(back.get(), 250, 2, 2), std::nullopt);  // version 3, the last not after 250
  EXPECT_EQ(at_time(back.get(), 299, 2, 2), std::nullopt);
  EXPECT_EQ(at_time(back.get(), 1000, 2, 2), std::nullopt);  // version 3
}

Bytes saved_fixture(const qz_test::TempDir& dir) {
  const std::string path = dir.file("fixture.qztt");
  Mgr m = file_fixture();
  EXPECT_EQ(tt_save(m.get(), path.c_str()), 0);
  return read_bytes(path);
}

Mgr load_bytes(const qz_test::TempDir& dir, const Bytes& b) {
  const std::string path = dir.file("input.qztt");
  write_bytes(path, b);
  return Mgr(tt_load(path.c_str()));
}

TEST(TimeTravel, LoadRefusesHostileFiles) {
  qz_test::TempDir dir("tt_hostile");
  const Bytes good = saved_fixture(dir);
  ASSERT_NE(load_bytes(dir, good), nullptr);
  struct Case {
    const char* what;
    size_t at;
    uint64_t value;
    int width;  // 1, 4 or 8 bytes
  } cases[] = {
      {"magic", 3, 'X', 1},
      {"version 2", 4, 2, 4},
      {"records beyond the file", 52, 4, 8},
      {"records huge", 52, UINT64_MAX, 8},
      {"has_old 2", 60 + 44, 2, 1},
      {"has_new 255", 60 + 45, 255, 1},
      {"versions repeat", 114, 1, 8},
      {"versions fall", 176, 1, 8},
      {"dimension beyond the file", 60 + 28, 1000, 8},
      {"dimension bytes overflow", 60 + 28, uint64_t{1} << 62, 8},
  };
  for (const Case& c : cases) {
    Bytes b = good;
    if (c.width == 1) {
      b[c.at] = static_cast<unsigned char>(c.value);
    } else if (c.width == 4) {
      qz_test::put_u32(b, c.at, static_cast<uint32_t>(c.value));
    } else {
      qz_test::put_u64(b, c.at, c.value);
    }
    EXPECT_EQ(load_bytes(dir, b), nullptr) << c.what;
  }

  // next_version is raised above the last record's when the header lags behind.
  Bytes lag = good;
  qz_test::put_u64(lag, 36, 1);
  qz_test::put_u64(lag, 176, 50);
  Mgr m = load_bytes(dir, lag);
  ASSERT_NE(m, nullptr);
  const Vec v = {1, 1};
  EXPECT_EQ(tt_record_insert(m.get(), 0, v.data(), 2), 51u);
  // A last version of 2^64 - 1 leaves no version to hand out.
  qz_test::put_u64(lag, 176, UINT64_MAX);
  m = load_bytes(dir, lag);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(tt_record_insert(m.get(), 0, v.data(), 2), 0u);
  EXPECT_EQ(tt_current_version(m.get()), UINT64_MAX);
  // A log saved with its versions spent and every record collected keeps them spent.
  Bytes spent(good.begin(), good.begin() + 60);
  qz_test::put_u64(spent, 36, 0);  // next_version
  qz_test::put_u64(spent, 52, 0);  // record count
  m = load_bytes(dir, spent);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(tt_record_insert(m.get(), 0, v.data(), 2), 0u);
  // A type no change has is kept and listed as unknown; queries pass over it.
  Bytes odd = good;
  qz_test::put_u32(odd, 114 + 16, 9);
  m = load_bytes(dir, odd);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(std::string(listing(m.get())[1].description), "unknown at index 2 (dim=2)");
  EXPECT_EQ(at_version(m.get(), 2, 2, 2),
            (Vec{3, 4}));  // the delete's undo; the unknown record is skipped
}

TEST(TimeTravel, LoaderFuzz) {
  qz_test::TempDir dir("tt_fuzz");
  const Bytes good = saved_fixture(dir);
  for (size_t n = 0; n < good.size(); ++n) {
    const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(load_bytes(dir, cut), nullptr) << n;
  }
  qz_test::for_each_flip(good, [&](const Bytes& b) {
    Mgr m = load_bytes(dir, b);
    if (!m) return;
    // Whatever loads answers every question without reading out of bounds.
    const auto list = listing(m.get());
    for (const QZ_VersionEntry& e : list) {
      for (size_t row = 0; row < 4; ++row) {
        float out[4];
        tt_query_at_version(m.get(), e.version_id, row, out, 2);
        tt_query_at_timestamp(m.get(), e.timestamp, row, out, 2);
      }
      tt_count_at_version(m.get(), e.version_id);
    }
    const Vec v = {1, 2};
    tt_record_update(m.get(), 2, v.data(), v.data(), 2);
    tt_gc(m.get());
    EXPECT_EQ(tt_save(m.get(), dir.file("resaved.qztt").c_str()), 0);
  });
}

}  // namespace

}  // namespace time_travel_test
