// Snapshots: the live limit and id counter, labels, empty snapshots, read handles, and the
// "QZSNAP" stream with its hostile inputs.
#include "storage/snapshot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lifecycle_test_util.hpp"

namespace snapshot_test {

namespace {

using qz_test::Bytes;

using Mgr = qz_test::Owned<QZ_SnapshotManager, snapshot_manager_destroy>;
using Snap = qz_test::Owned<QZ_Snapshot, snapshot_close>;

// Gathers what snapshot_save writes into bytes, which the tests measure, compare and patch by
// offset.
Bytes saved(const QZ_SnapshotManager* m) { return qz_test::saved_with(snapshot_save, m); }

// A null result means the stream was refused. Tests run both kinds of stream because an unseekable
// one cannot be measured by seeking, so oversized counts have to be caught another way.
Mgr loaded(const Bytes& b, bool seekable = true) {
  return Mgr(qz_test::loaded_with<QZ_SnapshotManager>(snapshot_load, b, seekable));
}

// Live snapshots come in creation order with deleted ones left out, so infos[1] of the fixture
// below is snapshot 3.
std::vector<QZ_SnapshotInfo> listing(const QZ_SnapshotManager* m) {
  return qz_test::listed_with<QZ_SnapshotInfo>(snapshot_list, m);
}

TEST(Snapshot, LiveLimitAndIdsNeverReused) {
  Mgr m(snapshot_manager_create(2));
  const float v[4] = {1, 2, 3, 4};
  EXPECT_EQ(snapshot_create(m.get(), 2, v, 2, "a"), 1u);
  EXPECT_EQ(snapshot_create(m.get(), 2, v, 2, "b"), 2u);
  EXPECT_EQ(snapshot_create(m.get(), 2, v, 2, "c"), 0u);  // two live: the limit
  EXPECT_EQ(snapshot_delete(m.get(), 1), 0);
  EXPECT_EQ(snapshot_delete(m.get(), 1), -1);
  EXPECT_EQ(snapshot_open(m.get(), 1), nullptr);
  EXPECT_EQ(snapshot_create(m.get(), 2, v, 2, "d"), 3u);  // a refused create takes no id
  EXPECT_EQ(snapshot_delete(m.get(), 3), 0);
  // Snapshots 2 and 4 are now live, which fills the limit of two again.
  EXPECT_EQ(snapshot_create(m.get(), 2, v, 2, "e"), 4u);

  // A reload continues above every id ever handed out, deleted ones included.
  Mgr back = loaded(saved(m.get()));
  ASSERT_NE(back, nullptr);
  // The reloaded manager is full too, so without this delete the next create would be refused by
  // the limit and show nothing about the counter.
  EXPECT_EQ(snapshot_delete(back.get(), 4), 0);
  EXPECT_EQ(snapshot_create(back.get(), 1, v, 4, "f"), 5u);

  // A limit of 0 means no snapshots at all, not an unlimited number.
  Mgr none(snapshot_manager_create(0));
  EXPECT_EQ(snapshot_create(none.get(), 1, v, 4, "x"), 0u);
  EXPECT_EQ(listing(none.get()).size(), 0u);
}

TEST(Snapshot, CreateRefusesBadArrays) {
  Mgr m(snapshot_manager_create(10));
  const float v[2] = {1, 2};
  EXPECT_EQ(snapshot_create(nullptr, 1, v, 2, "x"), 0u);
  EXPECT_EQ(snapshot_create(m.get(), 1, nullptr, 2, "x"), 0u);           // null data, 2 floats
  EXPECT_EQ(snapshot_create(m.get(), SIZE_MAX, v, 2, "x"), 0u);          // product overflows
  // With a 64-bit size_t the count is 2^62: the element product fits, but four bytes each make
  // 2^64, which wraps to 0. A check on the product alone would miss it.
  EXPECT_EQ(snapshot_create(m.get(), SIZE_MAX / 4 + 1, v, 1, "x"), 0u);  // bytes overflow
  EXPECT_EQ(listing(m.get()).size(), 0u);
  // Null data is fine when nothing is to be copied.
  EXPECT_EQ(snapshot_create(m.get(), 0, nullptr, 8, "empty"), 1u);
  // Either factor being zero makes the copy empty, so three rows of dimension 0 also accept null
  // data.
  EXPECT_EQ(snapshot_create(m.get(), 3, nullptr, 0, "flat"), 2u);
}

TEST(Snapshot, LabelsAreCutAt63Bytes) {
  Mgr m(snapshot_manager_create(4));
  const std::string long_label(100, 'L');
  const float v = 1;
  ASSERT_EQ(snapshot_create(m.get(), 1, &v, 1, long_label.c_str()), 1u);
  ASSERT_EQ(snapshot_create(m.get(), 1, &v, 1, nullptr), 2u);
  // 63 characters is the longest label kept whole; the 64th byte is the terminator.
  ASSERT_EQ(snapshot_create(m.get(), 1, &v, 1, std::string(63, 'x').c_str()), 3u);
  const auto infos = listing(m.get());
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(std::string(infos[0].label), std::string(63, 'L'));
  EXPECT_EQ(std::string(infos[1].label), "");
  EXPECT_EQ(std::string(infos[2].label), std::string(63, 'x'));
  // Zero-filled after the text: the stream carries all 64 bytes.
  const Bytes b = saved(m.get());
  // Skips the 34-byte header, the first entry with its single float, and the four u64 fields (id,
  // time, count, dimension) ahead of the second label: offset 166.
  const size_t second_label = 34 + (96 + 4) + 32;
  EXPECT_EQ(qz_test::text_at(b, second_label, 64), std::string(64, '\0'));
}

TEST(Snapshot, EmptySnapshotIsLive) {
  Mgr m(snapshot_manager_create(4));
  const uint64_t id = snapshot_create(m.get(), 0, nullptr, 3, "nothing");
  // 0 is the refusal value, so this tells an empty snapshot from a failed create.
  ASSERT_NE(id, 0u);
  const auto infos = listing(m.get());
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].vector_count, 0u);
  Snap s(snapshot_open(m.get(), id));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(snapshot_count(s.get()), 0u);
  EXPECT_EQ(snapshot_dimension(s.get()), 3u);
  // Row 0 is already out of range when the count is 0.
  EXPECT_EQ(snapshot_get_vector(s.get(), 0), nullptr);
  // Saved with no floats: the header and one 96-byte entry.
  EXPECT_EQ(saved(m.get()).size(), 34u + 96u);
}

TEST(Snapshot, HandlesReadTheCopyAndSurviveGrowthAndDelete) {
  Mgr m(snapshot_manager_create(100));
  std::vector<float> rows = {0, 1, 2, 10, 11, 12};
  const uint64_t id = snapshot_create(m.get(), 2, rows.data(), 3, "rows");
  rows.assign(rows.size(), -1);  // the snapshot is a copy
  // Declared after m, so the handle is closed before the manager is destroyed.
  Snap s(snapshot_open(m.get(), id));
  ASSERT_NE(s, nullptr);
  // Enough later creates to grow the entry list many times over.
  for (int i = 0; i < 50; ++i) ASSERT_NE(snapshot_create(m.get(), 2, rows.data(), 3, "more"), 0u);
  EXPECT_EQ(snapshot_count(s.get()), 2u);
  EXPECT_EQ(snapshot_dimension(s.get()), 3u);
  for (size_t r = 0; r < 2; ++r) {
    const float* v = snapshot_get_vector(s.get(), r);
    ASSERT_NE(v, nullptr);
    // Row 1 must read 10, 11, 12. A -1 would mean the handle sees the overwritten source or one of
    // the later snapshots.
    for (size_t j = 0; j < 3; ++j) EXPECT_EQ(v[j], float(r * 10 + j));
  }
  EXPECT_EQ(snapshot_get_vector(s.get(), 2), nullptr);
  // SIZE_MAX * 3 wraps, so the index has to be compared with the count before it is scaled to an
  // offset.
  EXPECT_EQ(snapshot_get_vector(s.get(), SIZE_MAX), nullptr);

  Snap other(snapshot_open(m.get(), id));  // two handles on one snapshot
  ASSERT_EQ(snapshot_delete(m.get(), id), 0);
  // Deleting does not invalidate open handles: each one reads as empty from then on and still has
  // to be closed.
  EXPECT_EQ(snapshot_count(s.get()), 0u);
  EXPECT_EQ(snapshot_get_vector(s.get(), 0), nullptr);
  EXPECT_EQ(snapshot_count(other.get()), 0u);

  EXPECT_EQ(snapshot_open(m.get(), 999), nullptr);
  // Id 2 is live in m, so only the null manager can account for the refusal.
  EXPECT_EQ(snapshot_open(nullptr, 2), nullptr);
  EXPECT_EQ(snapshot_count(nullptr), 0u);
  EXPECT_EQ(snapshot_dimension(nullptr), 0u);
  EXPECT_EQ(snapshot_get_vector(nullptr, 0), nullptr);
  snapshot_close(nullptr);
  snapshot_manager_destroy(nullptr);
}

TEST(Snapshot, ListingStopsAtTheArray) {
  Mgr m(snapshot_manager_create(10));
  const float v = 5;
  // Labels run one behind the ids: id 1 is "0" and id 3 is "2".
  for (int i = 0; i < 4; ++i) snapshot_create(m.get(), 1, &v, 1, std::to_string(i).c_str());
  snapshot_delete(m.get(), 2);
  QZ_SnapshotInfo infos[2];
  // Three snapshots are live; the return value is the number written, not the number that exist.
  ASSERT_EQ(snapshot_list(m.get(), infos, 2), 2);
  EXPECT_EQ(infos[0].snapshot_id, 1u);
  EXPECT_EQ(infos[1].snapshot_id, 3u);  // the deleted one is skipped
  EXPECT_EQ(std::string(infos[1].label), "2");
  EXPECT_LE(infos[0].timestamp_us, infos[1].timestamp_us);  // monotonic clock
  // No room is a valid request that writes nothing, while a null pointer is an error.
  EXPECT_EQ(snapshot_list(m.get(), infos, 0), 0);
  EXPECT_EQ(snapshot_list(nullptr, infos, 2), -1);
  EXPECT_EQ(snapshot_list(m.get(), nullptr, 2), -1);
}

// Manager limit 3: snapshot 1 (two rows of dimension 2, "a"), snapshot 2 deleted, snapshot 3
// empty ("c").
Mgr fixture() {
  Mgr m(snapshot_manager_create(3));
  const float rows[4] = {1.5f, -2, 0.25f, 8};
  // EXPECT_* rather than ASSERT_*, which returns without a value and so cannot be used in a
  // function that returns a Mgr.
  EXPECT_EQ(snapshot_create(m.get(), 2, rows, 2, "a"), 1u);
  EXPECT_EQ(snapshot_create(m.get(), 1, rows, 4, "b"), 2u);
  EXPECT_EQ(snapshot_create(m.get(), 0, nullptr, 5, "c"), 3u);
  EXPECT_EQ(snapshot_delete(m.get(), 2), 0);
  return m;
}

TEST(Snapshot, StreamLayoutFieldByField) {
  Mgr m = fixture();
  const auto infos = listing(m.get());
  const Bytes b = saved(m.get());
  // Snapshot 1 carries 2 * 2 floats, 16 bytes, and snapshot 3 none: 242 bytes in all.
  ASSERT_EQ(b.size(), 34u + (96 + 16) + 96);
  EXPECT_EQ(qz_test::text_at(b, 0, 6), "QZSNAP");
  EXPECT_EQ(qz_test::get_u32(b, 6), 1u);   // version
  EXPECT_EQ(qz_test::get_u64(b, 10), 2u);  // live snapshots only
  EXPECT_EQ(qz_test::get_u64(b, 18), 3u);  // max_snapshots
  EXPECT_EQ(qz_test::get_u64(b, 26), 4u);  // next_id
  // Snapshot 1.
  EXPECT_EQ(qz_test::get_u64(b, 34), 1u);
  EXPECT_EQ(qz_test::get_u64(b, 42), infos[0].timestamp_us);
  EXPECT_EQ(qz_test::get_u64(b, 50), 2u);  // vector_count
  EXPECT_EQ(qz_test::get_u64(b, 58), 2u);  // dimension
  EXPECT_EQ(qz_test::text_at(b, 66, 64), std::string("a") + std::string(63, '\0'));
  const float expect[4] = {1.5f, -2, 0.25f, 8};
  // Floats follow the label directly at 66 + 64 = 130 and end at 146, where the next entry starts.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(qz_test::get_f32(b, 130 + 4 * i), expect[i]);
  // Snapshot 3, no floats.
  EXPECT_EQ(qz_test::get_u64(b, 146), 3u);
  EXPECT_EQ(qz_test::get_u64(b, 154), infos[1].timestamp_us);
  EXPECT_EQ(qz_test::get_u64(b, 162), 0u);
  EXPECT_EQ(qz_test::get_u64(b, 170), 5u);
  EXPECT_EQ(qz_test::text_at(b, 178, 64), std::string("c") + std::string(63, '\0'));
}

TEST(Snapshot, SaveLoadSaveIsIdentical) {
  Mgr m = fixture();
  const Bytes b = saved(m.get());
  for (bool seekable : {true, false}) {
    Mgr back = loaded(b, seekable);
    ASSERT_NE(back, nullptr) << seekable;
    // Equal bytes also mean that ids, timestamps and next_id were restored rather than made
    // afresh.
    EXPECT_EQ(saved(back.get()), b);
    Snap s(snapshot_open(back.get(), 1));
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(snapshot_count(s.get()), 2u);
    // Row 1 is {0.25, 8}, so a loader that mixed up count, dimension or row order would show here.
    EXPECT_EQ(snapshot_get_vector(s.get(), 1)[1], 8.0f);
    EXPECT_EQ(snapshot_open(back.get(), 2), nullptr);
    // The limit came back too: two live of three.
    const float v = 0;
    // Takes the third and last place with the stored next_id of 4, so the create after it meets
    // the limit.
    EXPECT_EQ(snapshot_create(back.get(), 1, &v, 1, "x"), 4u);
    EXPECT_EQ(snapshot_create(back.get(), 1, &v, 1, "y"), 0u);
  }
  // A stream is read from its position and the reader stops after the manager.
  Bytes framed = {'z', 'z'};
  framed.insert(framed.end(), b.begin(), b.end());
  framed.push_back('!');
  qz_test::InStream in(framed, true);
  // Moves past the two leading bytes; a loader that rewound or used offsets from the start of the
  // file would read "zz" as the magic.
  std::fseek(in.get(), 2, SEEK_SET);
  QZ_SnapshotManager* out = nullptr;
  ASSERT_EQ(snapshot_load(&out, in.get()), 0);
  EXPECT_EQ(std::fgetc(in.get()), '!');
  snapshot_manager_destroy(out);
}

TEST(Snapshot, SaveReportsFailedWrites) {
  Mgr m = fixture();
  const size_t full = saved(m.get()).size();
  qz_test::expect_failed_writes_reported([&](FILE* f) { return snapshot_save(m.get(), f); }, full);
  qz_test::FailingOut enough(full, true);
  EXPECT_EQ(snapshot_save(nullptr, enough.get()), -1);
  EXPECT_EQ(snapshot_save(m.get(), nullptr), -1);
}

TEST(Snapshot, LoadRefusesHostileStreams) {
  // The temporary manager lives until the end of this full expression, long enough for the save.
  const Bytes good = saved(fixture().get());
  // One field of the good stream to overwrite: `at` is its byte offset, and `u32` selects a
  // four-byte write instead of eight. A live count of 3 is within the manager's limit, so there it
  // is the absent third entry that matters.
  struct Case {
    const char* what;
    size_t at;
    uint64_t value;
    bool u32;
  } cases[] = {
      {"version 2", 6, 2, true},
      {"version 0", 6, 0, true},
      {"live count beyond the stream", 10, 3, false},
      {"live count huge", 10, UINT64_MAX / 2, false},
      {"repeated id", 146, 1, false},
      {"vector count beyond the stream", 50, 1000, false},
      {"count times dimension overflows", 50, uint64_t{1} << 33, false},
      {"count times dimension times 4 overflows", 50, uint64_t{1} << 31, false},
  };
  for (const Case& c : cases) {
    Bytes b = good;
    if (c.u32) {
      qz_test::put_u32(b, c.at, static_cast<uint32_t>(c.value));
    } else {
      qz_test::put_u64(b, c.at, c.value);
    }
    // The overflow cases also need a dimension of 2^31 at offset 58. Then 2^33 * 2^31 wraps to 0
    // elements, while 2^31 * 2^31 = 2^62 elements fits and only the byte size wraps. The match is
    // on the case's text, so rewording it changes what is tested.
    if (std::string(c.what).find("overflows") != std::string::npos)
      qz_test::put_u64(b, 58, uint64_t{1} << 31);
    for (bool seekable : {true, false})
      EXPECT_EQ(loaded(b, seekable), nullptr) << c.what << " " << seekable;
  }
  // Wrong last letter, wrong case, and an embedded NUL, which memcpy copies because it takes six
  // bytes regardless.
  for (const char* magic : {"QZSNAq", "qzsnap", "QZSNA\0"}) {
    Bytes b = good;
    std::memcpy(b.data(), magic, 6);
    EXPECT_EQ(loaded(b), nullptr) << magic;
  }
  // An unseekable stream that claims 2^40 floats fails at its end without allocating them.
  Bytes lying = good;
  // 2^20 * 2^20 floats is 2^42 bytes, which does not overflow, so arithmetic checks alone let it
  // through.
  qz_test::put_u64(lying, 50, uint64_t{1} << 20);
  qz_test::put_u64(lying, 58, uint64_t{1} << 20);
  EXPECT_EQ(loaded(lying, false), nullptr);

  QZ_SnapshotManager* out = nullptr;
  qz_test::InStream in(good, true);
  EXPECT_EQ(snapshot_load(nullptr, in.get()), -1);
  EXPECT_EQ(snapshot_load(&out, nullptr), -1);
  EXPECT_EQ(out, nullptr);
}

TEST(Snapshot, LoadedIdsKeepTheCounterAbove) {
  Bytes b = saved(fixture().get());
  qz_test::put_u64(b, 146, 40);  // snapshot 3 stored as 40, next_id still 4
  Mgr m = loaded(b);
  ASSERT_NE(m, nullptr);
  const float v = 1;
  EXPECT_EQ(snapshot_delete(m.get(), 1), 0);
  // The counter resumes from the larger of the stored next_id, 4, and the highest id plus one, 41.
  EXPECT_EQ(snapshot_create(m.get(), 1, &v, 1, "x"), 41u);

  // The largest id a u64 holds leaves nothing to hand out, rather than wrapping to 0 or 1.
  qz_test::put_u64(b, 146, UINT64_MAX);
  m = loaded(b);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(snapshot_delete(m.get(), 1), 0);
  // One of three places is in use, so this 0 comes from the spent counter and not from the limit.
  EXPECT_EQ(snapshot_create(m.get(), 1, &v, 1, "x"), 0u);
  Snap s(snapshot_open(m.get(), UINT64_MAX));
  EXPECT_NE(s, nullptr);
  // Closes the handle before its snapshot is deleted and m is replaced; it would otherwise outlive
  // its manager.
  s.reset();

  // Spent stays spent through a save that no longer holds that id: a reload must not hand out
  // 1, 2, ... again.
  EXPECT_EQ(snapshot_delete(m.get(), UINT64_MAX), 0);
  const Bytes resaved = saved(m.get());
  // 0 is what UINT64_MAX + 1 wraps to, and it serves in the stream as the mark of a spent counter.
  EXPECT_EQ(qz_test::get_u64(resaved, 26), 0u);  // next_id
  m = loaded(resaved);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(snapshot_create(m.get(), 1, &v, 1, "x"), 0u);
}

TEST(Snapshot, LoaderFuzz) {
  const Bytes good = saved(fixture().get());
  // Every strict prefix must be refused, from the empty stream to one byte short.
  for (size_t n = 0; n < good.size(); ++n) {
    const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    for (bool seekable : {true, false}) EXPECT_EQ(loaded(cut, seekable), nullptr) << n;
  }
  qz_test::for_each_flip(good, [](const Bytes& b) {
    for (bool seekable : {true, false}) {
      Mgr m = loaded(b, seekable);
      // Refusal is a fine outcome, but so is loading: a changed float, for instance, still leaves
      // a well-formed stream.
      if (!m) continue;
      // Whatever loads is a consistent manager: it lists, opens and saves what it holds.
      for (const QZ_SnapshotInfo& info : listing(m.get())) {
        Snap s(snapshot_open(m.get(), info.snapshot_id));
        ASSERT_NE(s, nullptr);
        const uint64_t count = snapshot_count(s.get());
        if (count != 0 && snapshot_dimension(s.get()) != 0) {
          // The last float of the last row is the one out of bounds if count and dimension
          // disagree with the stored data.
          const float* last = snapshot_get_vector(s.get(), count - 1);
          ASSERT_NE(last, nullptr);
          // volatile keeps the read from being optimised away, so a memory checker can see it.
          volatile float x = last[snapshot_dimension(s.get()) - 1];
          (void)x;
        }
        // Holds even when the changed byte was the label's last one.
        EXPECT_EQ(info.label[63], '\0');
      }
      Bytes again = saved(m.get());
      // Even a manager with nothing live writes its 34-byte header.
      EXPECT_FALSE(again.empty());
    }
  });
}

}  // namespace

}  // namespace snapshot_test
