// Version store: limits, labels, per-version queries, the row-by-row comparison, and the
// headerless stream with its hostile inputs.
#include "storage/version_store.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "lifecycle_test_util.hpp"

namespace version_store_test {

namespace {

using qz_test::Bytes;

using Mgr = qz_test::Owned<QZ_VersionManager, version_manager_destroy>;

Bytes saved(const QZ_VersionManager* m) { return qz_test::saved_with(version_save, m); }

// Ownership passes to the returned Mgr, which destroys the manager when it leaves scope. A refused
// stream comes back as a null Mgr, so callers test the pointer before using it. With seekable
// false the same bytes arrive as through a pipe, where the loader can't look up the length first.
Mgr loaded(const Bytes& b, bool seekable = true) {
  return Mgr(qz_test::loaded_with<QZ_VersionManager>(version_load, b, seekable));
}

std::vector<QZ_VersionInfo> listing(const QZ_VersionManager* m) {
  return qz_test::listed_with<QZ_VersionInfo>(version_list, m);
}

TEST(VersionStore, LimitsAndArguments) {
  EXPECT_EQ(version_manager_create(0), nullptr);
  Mgr m(version_manager_create(1));
  const float v[4] = {1, 2, 3, 4};
  EXPECT_EQ(version_create(m.get(), v, 2, 2, "one"), 1u);
  EXPECT_EQ(version_create(m.get(), v, 2, 2, "two"), 0u);  // the limit
  EXPECT_EQ(version_count(m.get()), 1);
  EXPECT_EQ(version_delete(m.get(), 1), 0);
  EXPECT_EQ(version_delete(m.get(), 1), -1);
  EXPECT_EQ(version_count(m.get()), 0);
  // The id is 2, which shows two rules at once: deleting version 1 does not free its id, and the
  // create refused at the limit did not use one up, or this would be 3.
  EXPECT_EQ(version_create(m.get(), v, 2, 2, "two"), 2u);  // ids are not reused

  Mgr big(version_manager_create(10));
  EXPECT_EQ(version_create(nullptr, v, 1, 4, "x"), 0u);
  EXPECT_EQ(version_create(big.get(), nullptr, 1, 4, "x"), 0u);
  EXPECT_EQ(version_create(big.get(), v, 0, 4, "x"), 0u);
  EXPECT_EQ(version_create(big.get(), v, 1, 0, "x"), 0u);
  EXPECT_EQ(version_create(big.get(), v, SIZE_MAX, 2, "x"), 0u);      // count * dimension overflows
  EXPECT_EQ(version_create(big.get(), v, SIZE_MAX / 8, 2, "x"), 0u);  // its bytes overflow
  // A refused create must leave nothing behind, so after all the bad calls above the count is
  // still 0.
  EXPECT_EQ(version_count(big.get()), 0);
  EXPECT_EQ(version_count(nullptr), -1);

  QZ_VersionInfo info[1];
  EXPECT_EQ(version_list(big.get(), info, 0), -1);
  EXPECT_EQ(version_list(big.get(), nullptr, 1), -1);
  EXPECT_EQ(version_list(nullptr, info, 1), -1);
  // An empty store lists 0 entries, which callers can tell from the -1 given for a zero capacity
  // or a null pointer.
  EXPECT_EQ(version_list(big.get(), info, 1), 0);
  EXPECT_EQ(version_get_info(big.get(), 1, info), -1);
  // Version 2 does exist in m, so the null info pointer is the sole reason for this refusal.
  EXPECT_EQ(version_get_info(m.get(), 2, nullptr), -1);
  EXPECT_EQ(version_get_data(big.get(), 1, nullptr, nullptr), nullptr);
  EXPECT_EQ(version_delete(nullptr, 1), -1);
  version_manager_destroy(nullptr);
}

TEST(VersionStore, InfoDataAndLabels) {
  Mgr m(version_manager_create(5));
  std::vector<float> rows(3 * 4);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = float(i) * 0.5f;
  // The label field holds 128 bytes with its terminator, so 200 characters are cut to the first
  // 127 rather than refused.
  const std::string long_label(200, 'v');
  ASSERT_EQ(version_create(m.get(), rows.data(), 3, 4, long_label.c_str()), 1u);
  // Takes the first two floats of the buffer, 0 and 0.5, as one row of dimension 2. A null label
  // is accepted and stored as an empty one.
  ASSERT_EQ(version_create(m.get(), rows.data(), 1, 2, nullptr), 2u);
  rows.assign(rows.size(), 9);  // the version is a copy

  QZ_VersionInfo info;
  ASSERT_EQ(version_get_info(m.get(), 1, &info), 0);
  EXPECT_EQ(info.version_id, 1u);
  EXPECT_EQ(info.vector_count, 3u);
  EXPECT_EQ(info.dimension, 4u);
  // 3 rows of 4 floats at 4 bytes each make 48.
  EXPECT_EQ(info.data_size_bytes, 48u);
  EXPECT_EQ(std::string(info.label), std::string(127, 'v'));
  // Wall clock: within this test's run.
  EXPECT_GT(info.timestamp_us, uint64_t{1600000000} * 1000000);

  size_t count = 0, dim = 0;
  // The caller owns the returned array and releases it with free, not delete. It is a second copy,
  // apart from the one the store keeps.
  float* data = version_get_data(m.get(), 1, &count, &dim);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(dim, 4u);
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(data[i], float(i) * 0.5f);
  std::free(data);
  data = version_get_data(m.get(), 2, nullptr, nullptr);  // out pointers are optional
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data[1], 0.5f);
  std::free(data);

  const auto infos = listing(m.get());
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(std::string(infos[1].label), "");
  EXPECT_EQ(infos[1].data_size_bytes, 8u);
  // Less-or-equal, because two creates in a row can fall within the same microsecond.
  EXPECT_LE(infos[0].timestamp_us, infos[1].timestamp_us);
  ASSERT_EQ(version_delete(m.get(), 1), 0);
  EXPECT_EQ(listing(m.get()).size(), 1u);
  // Version 1 was readable a moment ago, so null here comes from the deletion and not from a bad
  // argument.
  EXPECT_EQ(version_get_data(m.get(), 1, &count, &dim), nullptr);
}

TEST(VersionStore, CompareRowByRow) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> ten(10 * 4);
  for (size_t i = 0; i < ten.size(); ++i) ten[i] = float(i);
  std::vector<float> twelve(12 * 4);
  for (size_t i = 0; i < twelve.size(); ++i) twelve[i] = float(i);
  // Index 3 * 4 + 2 = 14 goes from 14 to 15. The other values of the first ten rows match those of
  // ten, so exactly one row counts as modified.
  twelve[3 * 4 + 2] += 1;  // row 3 differs
  // The two zeros differ in their sign bit but are equal as floats. The pair tells a comparison by
  // value from one by bytes.
  std::vector<float> neg_zero = {-0.0f, 1, 2, 3}, pos_zero = {0.0f, 1, 2, 3};
  std::vector<float> with_nan = {nan, 1, 2, 3};

  Mgr m(version_manager_create(16));
  const uint64_t v10 = version_create(m.get(), ten.data(), 10, 4, "ten");
  const uint64_t v12 = version_create(m.get(), twelve.data(), 12, 4, "twelve");
  const uint64_t vneg = version_create(m.get(), neg_zero.data(), 1, 4, "-0");
  const uint64_t vpos = version_create(m.get(), pos_zero.data(), 1, 4, "+0");
  const uint64_t vnan = version_create(m.get(), with_nan.data(), 1, 4, "nan");
  // Reads the same 40 floats as 5 rows of 8, so that the dimension is what makes this version
  // incomparable with v10.
  const uint64_t v8 = version_create(m.get(), ten.data(), 5, 8, "dimension 8");
  // An id that was handed out and then deleted takes another path to failure than 999, which was
  // never issued.
  const uint64_t gone = version_create(m.get(), ten.data(), 10, 4, "deleted");
  ASSERT_EQ(version_delete(m.get(), gone), 0);

  // On success the result is the sum of the three counts: v10 against v12 gives 2 added, 0 removed
  // and 1 modified, so 3. Swapping the arguments turns the added rows into removed ones and leaves
  // the modified count alone. NaN is unequal to itself, so its row counts as modified even within
  // one version.
  struct Case {
    const char* what;
    uint64_t a, b;
    int result;
    size_t added, removed, modified;
  } cases[] = {
      {"rows added, one changed", v10, v12, 3, 2, 0, 1},
      {"rows removed, one changed", v12, v10, 3, 0, 2, 1},
      {"itself", v10, v10, 0, 0, 0, 0},
      {"-0 against +0", vneg, vpos, 0, 0, 0, 0},
      {"NaN against itself", vnan, vnan, 1, 0, 0, 1},
      {"NaN against a number", vnan, vpos, 1, 0, 0, 1},
      {"dimension mismatch", v10, v8, -1, 7, 7, 7},
      {"a deleted version", v10, gone, -1, 7, 7, 7},
      {"an unknown version", 999, v10, -1, 7, 7, 7},
  };
  for (const Case& c : cases) {
    // The counts start at 7, a value no successful case yields, so the failing cases can show that
    // a refused comparison leaves the outputs untouched.
    size_t added = 7, removed = 7, modified = 7;
    EXPECT_EQ(version_compare(m.get(), c.a, c.b, &added, &removed, &modified), c.result) << c.what;
    EXPECT_EQ(added, c.added) << c.what;
    EXPECT_EQ(removed, c.removed) << c.what;
    EXPECT_EQ(modified, c.modified) << c.what;
  }
  size_t x;
  EXPECT_EQ(version_compare(m.get(), v10, v12, nullptr, &x, &x), -1);
  EXPECT_EQ(version_compare(m.get(), v10, v12, &x, nullptr, &x), -1);
  EXPECT_EQ(version_compare(m.get(), v10, v12, &x, &x, nullptr), -1);
  EXPECT_EQ(version_compare(nullptr, v10, v12, &x, &x, &x), -1);
}

// A count difference beyond INT_MAX, from a hostile-but-valid stream: the int result saturates
// and the size_t counts stay exact.
// Two versions of the given counts and dimensions, ids 1 and 2, labels empty, no floats: only
// shapes that hold no floats are built here.
Bytes two_versions(uint64_t count1, uint64_t dim1, uint64_t count2, uint64_t dim2) {
  // The stream opens with three 8-byte fields, 24 bytes in all. Each version then takes 32 bytes
  // of fixed fields and a 128-byte label, so the whole is 24 + 2 * 160 = 344 bytes. Zero fill
  // supplies the timestamps and the empty labels.
  Bytes b(24 + 2 * (32 + 128), 0);
  qz_test::put_u64(b, 0, 2);   // live versions
  qz_test::put_u64(b, 8, 4);   // max_versions
  qz_test::put_u64(b, 16, 3);  // next_id
  for (size_t v = 0; v < 2; ++v) {
    // The records start at 24 and 184. They lie back to back because no floats follow either one;
    // a shape that holds floats would move the second record.
    const size_t at = 24 + v * 160;
    qz_test::put_u64(b, at, v + 1);
    qz_test::put_u64(b, at + 16, v == 0 ? count1 : count2);
    qz_test::put_u64(b, at + 24, v == 0 ? dim1 : dim2);
  }
  return b;
}

// Rows need a dimension, as version_create requires: a count of rows of dimension 0 holds no
// floats, and a comparison would walk every row of it. Empty versions of any dimension load.
TEST(VersionStore, LoadRefusesRowsWithoutDimension) {
  // With dimension 0 the float count is 0 whatever the row count, so a check on sizes alone would
  // let 2^62 rows through. In the second case the first version is acceptable, which puts the
  // refusal on the second record.
  struct Case {
    const char* what;
    uint64_t count1, dim1, count2, dim2;
    bool loads;
  } cases[] = {
      {"2^62 rows of dimension 0", uint64_t{1} << 62, 0, uint64_t{1} << 62, 0, false},
      {"5 rows of dimension 0 after an empty one", 0, 0, 5, 0, false},
      {"empty, dimension 0", 0, 0, 0, 0, true},
      {"empty, dimension 2^62", 0, uint64_t{1} << 62, 0, uint64_t{1} << 62, true},
  };
  for (const Case& c : cases) {
    const Bytes b = two_versions(c.count1, c.dim1, c.count2, c.dim2);
    for (bool seekable : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (seekable ? " seekable" : " pipe"));
      Mgr m = loaded(b, seekable);
      ASSERT_EQ(m != nullptr, c.loads);
      if (!m) continue;
      size_t added = 9, removed = 9, modified = 9;
      EXPECT_EQ(version_compare(m.get(), 1, 2, &added, &removed, &modified), 0);
      EXPECT_EQ(added + removed + modified, 0u);
      size_t count = 9;
      float* data = version_get_data(m.get(), 2, &count, nullptr);
      // An empty version still yields a non-null pointer, since null is the answer for a version
      // that can't be had. The pointer has to be freed like any other.
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(count, 0u);
      std::free(data);
    }
  }
}

// Limit 4: version 1 (two rows of dimension 2, "first"), version 2 deleted, version 3 (one row
// of dimension 1, no label).
Mgr fixture() {
  // The checks here are EXPECT and not ASSERT because a fatal gtest assertion returns without a
  // value, which a function returning Mgr can't do.
  Mgr m(version_manager_create(4));
  const float rows[4] = {0.5f, -1, 3, 1e-3f};
  EXPECT_EQ(version_create(m.get(), rows, 2, 2, "first"), 1u);
  EXPECT_EQ(version_create(m.get(), rows, 4, 1, "second"), 2u);
  // Starts at the third float, so version 3 is the single value 3. Deleting version 2 then leaves
  // a gap in the ids, with two live versions and 4 as the next id.
  EXPECT_EQ(version_create(m.get(), rows + 2, 1, 1, nullptr), 3u);
  EXPECT_EQ(version_delete(m.get(), 2), 0);
  return m;
}

TEST(VersionStore, StreamLayoutFieldByField) {
  Mgr m = fixture();
  const auto infos = listing(m.get());
  const Bytes b = saved(m.get());
  // Version 1 has 160 bytes of fields and label plus 4 floats, version 3 has 160 plus 1 float: 24
  // + 176 + 164 = 364 bytes. Deleted version 2 takes no room.
  ASSERT_EQ(b.size(), 24u + (160 + 16) + (160 + 4));
  EXPECT_EQ(qz_test::get_u64(b, 0), 2u);   // live versions
  EXPECT_EQ(qz_test::get_u64(b, 8), 4u);   // max_versions
  EXPECT_EQ(qz_test::get_u64(b, 16), 4u);  // next_id
  // Within a record the id comes first, then at +8 the timestamp, at +16 the row count, at +24 the
  // dimension, at +32 the label and at +160 the floats. Version 1 therefore runs from 24 to 200,
  // where version 3 begins.
  EXPECT_EQ(qz_test::get_u64(b, 24), 1u);
  EXPECT_EQ(qz_test::get_u64(b, 32), infos[0].timestamp_us);
  EXPECT_EQ(qz_test::get_u64(b, 40), 2u);  // count
  EXPECT_EQ(qz_test::get_u64(b, 48), 2u);  // dimension
  // The label is compared over its full 128 bytes, so stray memory after the text would show up in
  // the file and fail here.
  EXPECT_EQ(qz_test::text_at(b, 56, 128), std::string("first") + std::string(123, '\0'));
  const float expect[4] = {0.5f, -1, 3, 1e-3f};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(qz_test::get_f32(b, 184 + 4 * i), expect[i]);
  EXPECT_EQ(qz_test::get_u64(b, 200), 3u);
  EXPECT_EQ(qz_test::get_u64(b, 208), infos[1].timestamp_us);
  EXPECT_EQ(qz_test::get_u64(b, 216), 1u);
  EXPECT_EQ(qz_test::get_u64(b, 224), 1u);
  EXPECT_EQ(qz_test::text_at(b, 232, 128), std::string(128, '\0'));
  EXPECT_EQ(qz_test::get_f32(b, 360), 3.0f);
}

TEST(VersionStore, SaveLoadSaveIsIdentical) {
  Mgr m = fixture();
  const Bytes b = saved(m.get());
  for (bool seekable : {true, false}) {
    Mgr back = loaded(b, seekable);
    ASSERT_NE(back, nullptr);
    // Equal bytes mean the timestamps, the gap left by version 2, the limit and the id counter all
    // survived the load.
    EXPECT_EQ(saved(back.get()), b);
    EXPECT_EQ(version_count(back.get()), 2);
    size_t added, removed, modified;
    EXPECT_EQ(version_compare(back.get(), 1, 3, &added, &removed, &modified),
              -1);  // dimensions differ
    const float v[2] = {1, 2};
    // Ids go on from the saved counter, 4 and then 5. With versions 1 and 3 that makes four live
    // ones, so the third create is refused.
    EXPECT_EQ(version_create(back.get(), v, 1, 2, "x"), 4u);
    EXPECT_EQ(version_create(back.get(), v, 1, 2, "y"), 5u);
    EXPECT_EQ(version_create(back.get(), v, 1, 2, "z"), 0u);  // the limit of 4 came back
  }
}

TEST(VersionStore, SaveReportsFailedWrites) {
  Mgr m = fixture();
  const size_t full = saved(m.get()).size();
  qz_test::expect_failed_writes_reported([&](FILE* f) { return version_save(m.get(), f); }, full);
}

TEST(VersionStore, LoadRefusesHostileStreams) {
  const Bytes good = saved(fixture().get());
  struct Case {
    const char* what;
    size_t at;
    uint64_t value;
    // Offset 0 holds the live count and no dimension, which leaves 0 free to mean that no second
    // field is patched.
    size_t dim_at;  // non-zero: also this dimension field
    uint64_t dim;
  } cases[] = {
      {"max_versions 0", 8, 0, 0, 0},
      {"live count beyond the stream", 0, 3, 0, 0},
      {"live count huge", 0, UINT64_MAX, 0, 0},
      {"repeated id", 200, 1, 0, 0},
      {"rows beyond the stream", 40, 100, 0, 0},
      {"count times dimension overflows", 40, uint64_t{1} << 40, 48, uint64_t{1} << 30},
      {"bytes overflow", 40, uint64_t{1} << 31, 48, uint64_t{1} << 31},
  };
  // Each case patches the good 364-byte stream. A row count of 100 at offset 40 claims 100 * 2 * 4
  // = 800 bytes of floats, more than the stream has. 2^40 * 2^30 overflows as a float count, while
  // 2^31 * 2^31 = 2^62 still fits and overflows once multiplied by 4 bytes.
  for (const Case& c : cases) {
    Bytes b = good;
    qz_test::put_u64(b, c.at, c.value);
    if (c.dim_at) qz_test::put_u64(b, c.dim_at, c.dim);
    for (bool seekable : {true, false})
      EXPECT_EQ(loaded(b, seekable), nullptr) << c.what << " " << seekable;
  }
  Bytes lying = good;
  // 2^20 rows of dimension 2^20 come to 2^42 bytes, which overflows nothing. On a pipe the length
  // can't be checked ahead, so the load has to fail by running out of data.
  qz_test::put_u64(lying, 40, uint64_t{1} << 20);
  qz_test::put_u64(lying, 48, uint64_t{1} << 20);
  EXPECT_EQ(loaded(lying, false), nullptr);

  // Ids above next_id move the counter up.
  Bytes high = good;
  // Offset 200 is the id of the second record. The stored counter still says 4, yet the next id
  // must be 78, or later creates could run into 77.
  qz_test::put_u64(high, 200, 77);
  Mgr m = loaded(high);
  ASSERT_NE(m, nullptr);
  const float v = 1;
  EXPECT_EQ(version_create(m.get(), &v, 1, 1, "x"), 78u);
  // A next_id of 0 is a counter saved spent: it stays spent, rather than handing out ids from 1
  // or past the largest one left again.
  Bytes spent = good;
  qz_test::put_u64(spent, 16, 0);
  m = loaded(spent);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(version_create(m.get(), &v, 1, 1, "x"), 0u);

  QZ_VersionManager* out = nullptr;
  qz_test::InStream in(good, true);
  // Each null argument is tried with the other one valid. The failed call must also leave the
  // caller's out pointer null.
  EXPECT_EQ(version_load(nullptr, in.get()), -1);
  EXPECT_EQ(version_load(&out, nullptr), -1);
  EXPECT_EQ(out, nullptr);
}

TEST(VersionStore, LoaderFuzz) {
  const Bytes good = saved(fixture().get());
  // Stops one short of the full size, because the whole stream is valid and each proper prefix has
  // to be refused.
  for (size_t n = 0; n < good.size(); ++n) {
    const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    for (bool seekable : {true, false}) EXPECT_EQ(loaded(cut, seekable), nullptr) << n;
  }
  qz_test::for_each_flip(good, [](const Bytes& b) {
    for (bool seekable : {true, false}) {
      Mgr m = loaded(b, seekable);
      // Some flips change just a float, a timestamp or a label character and still load, so both
      // outcomes are accepted here. What loads must then work in full.
      if (!m) continue;
      const auto infos = listing(m.get());
      for (const QZ_VersionInfo& a : infos) {
        // Holds even when the flip hit the last label byte in the stream, so readers may treat a
        // loaded label as a C string.
        EXPECT_EQ(a.label[127], '\0');
        size_t count = 0, dim = 0;
        float* data = version_get_data(m.get(), a.version_id, &count, &dim);
        ASSERT_NE(data, nullptr);
        std::free(data);
        for (const QZ_VersionInfo& c : infos) {
          // Versions may now differ in dimension, in which case the comparison fails and leaves
          // these unset. They are not read, as the point is that each pairing, including a version
          // with itself, runs without a fault.
          size_t x, y, z;
          version_compare(m.get(), a.version_id, c.version_id, &x, &y, &z);
        }
      }
      EXPECT_FALSE(saved(m.get()).empty());
    }
  });
}

}  // namespace

}  // namespace version_store_test
