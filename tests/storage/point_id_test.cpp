// Point ids: slot counts and growth (seen through slot order), removal inside probe runs, the
// reverse direction, iteration, UUIDs, and the file with a hostile loader input.
#include "storage/point_id.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/fault_io.hpp"
#include "core/hash.hpp"
#include "core/temp_dir_util.hpp"

namespace point_id_test {

namespace {

using qz_test::read_file;
using qz_test::write_file;

struct Del {
  void operator()(QZ_PointIDMap* m) const { point_id_destroy(m); }
};
using Map = std::unique_ptr<QZ_PointIDMap, Del>;

uint64_t hash_of(const std::string& s) { return qz::fnv1a_64(s); }

// The first `n` ids "<prefix><k>" whose hash satisfies `pred`.
std::vector<std::string> ids_where(const std::string& prefix, size_t n,
                                   const std::function<bool(uint64_t)>& pred) {
  std::vector<std::string> out;
  for (uint64_t k = 0; out.size() < n; ++k) {
    std::string id = prefix + std::to_string(k);
    if (pred(hash_of(id))) out.push_back(id);
  }
  return out;
}

// Ids in slot order, with their numbers.
std::vector<std::pair<std::string, size_t>> listing(const QZ_PointIDMap* m) {
  std::vector<std::pair<std::string, size_t>> out;
  EXPECT_EQ(point_id_iterate(
                m,
                [](const char* id, size_t index, void* ctx) {
                  static_cast<std::vector<std::pair<std::string, size_t>>*>(ctx)->emplace_back(
                      id, index);
                  return 0;
                },
                &out),
            0);
  return out;
}

size_t position(const QZ_PointIDMap* m, const std::string& id) {
  const auto l = listing(m);
  for (size_t i = 0; i < l.size(); ++i)
    if (l[i].first == id) return i;
  return SIZE_MAX;
}

std::string le64(uint64_t v) {
  std::string s(8, '\0');
  for (size_t i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

std::string entry(const std::string& id, uint64_t index) {
  return le64(id.size()) + id + le64(index);
}

// The slot count, and the moment it doubles, through slot order: `a` lies just below the middle
// of a table of C slots and `b` near its start, so b comes first in C slots; with 2C slots b's
// home moves past C and a comes first. Fillers go to the upper half (their spill wraps round to
// the start of the table, which a and b, inserted first, already hold).
TEST(PointId, SlotCountFromCapacityAndGrowthPastTheLoadLimit) {
  struct Case {
    size_t requested, slots, growing_insert;
  } cases[] = {{0, 64, 45}, {64, 64, 45}, {65, 128, 90}, {100, 128, 90}, {256, 256, 180}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    const uint64_t C = c.slots;
    const std::string a = ids_where(
        "a", 1, [&](uint64_t h) { return h % (2 * C) >= C / 2 - 8 && h % (2 * C) < C / 2; })[0];
    const std::string b =
        ids_where("b", 1, [&](uint64_t h) { return h % (2 * C) >= C && h % (2 * C) < C + 8; })[0];
    const auto fillers =
        ids_where("f", c.growing_insert, [&](uint64_t h) { return h % (2 * C) >= 3 * C / 2; });
    Map m(point_id_create(c.requested));
    ASSERT_TRUE(m);
    ASSERT_EQ(point_id_set(m.get(), a.c_str(), 0), 0);
    ASSERT_EQ(point_id_set(m.get(), b.c_str(), 1), 0);
    for (size_t n = 3; n <= c.growing_insert; ++n) {
      ASSERT_LT(position(m.get(), b), position(m.get(), a)) << "grew before insertion " << n;
      ASSERT_EQ(point_id_set(m.get(), fillers[n - 3].c_str(), n), 0);
    }
    EXPECT_LT(position(m.get(), a), position(m.get(), b))
        << "no growth at insertion " << c.growing_insert;
    EXPECT_EQ(point_id_count(m.get()), c.growing_insert);
  }
  // Setting a present id grows the table too once (count + 1) / slots passes the limit.
  Map m(point_id_create(64));
  const auto fillers = ids_where("g", 44, [](uint64_t) { return true; });
  for (size_t i = 0; i < fillers.size(); ++i)
    ASSERT_EQ(point_id_set(m.get(), fillers[i].c_str(), i), 0);
  const auto before = listing(m.get());
  ASSERT_EQ(point_id_set(m.get(), fillers[0].c_str(), 0), 0);
  EXPECT_NE(listing(m.get()), before);
  EXPECT_EQ(point_id_count(m.get()), 44u);
}

TEST(PointId, CreateRefusesSlotCountsThatCannotBeHeld) {
  EXPECT_EQ(point_id_create(SIZE_MAX), nullptr);
  EXPECT_EQ(point_id_create((SIZE_MAX >> 1) + 2), nullptr);
  EXPECT_EQ(point_id_create(size_t{1} << 62), nullptr);  // slot bytes overflow
}

// Removing any id of long runs (several ids on one home slot, one run wrapping past the last
// slot, interleaved with neighbours) leaves every other id findable with its number.
TEST(PointId, RemovalFromAnywhereInProbeRunsKeepsTheRestFindable) {
  std::vector<std::string> ids;
  for (uint64_t home : {5u, 6u, 62u, 63u}) {
    auto run =
        ids_where("r" + std::to_string(home) + "_", 6, [&](uint64_t h) { return h % 64 == home; });
    ids.insert(ids.end(), run.begin(), run.end());
  }
  // Interleave the homes so the runs push into each other.
  std::vector<std::string> order;
  for (size_t i = 0; i < 6; ++i)
    for (size_t r = 0; r < 4; ++r) order.push_back(ids[r * 6 + i]);
  for (size_t victim = 0; victim < order.size(); ++victim) {
    SCOPED_TRACE(order[victim]);
    Map m(point_id_create(64));
    for (size_t i = 0; i < order.size(); ++i)
      ASSERT_EQ(point_id_set(m.get(), order[i].c_str(), 100 + i), 0);
    ASSERT_EQ(point_id_remove(m.get(), order[victim].c_str()), 0);
    EXPECT_EQ(point_id_has(m.get(), order[victim].c_str()), 0);
    EXPECT_EQ(point_id_remove(m.get(), order[victim].c_str()), -1);
    EXPECT_EQ(point_id_count(m.get()), order.size() - 1);
    for (size_t i = 0; i < order.size(); ++i) {
      if (i == victim) continue;
      size_t got = 0;
      ASSERT_EQ(point_id_get(m.get(), order[i].c_str(), &got), 0) << order[i];
      EXPECT_EQ(got, 100 + i);
      EXPECT_STREQ(point_id_reverse_lookup(m.get(), 100 + i), order[i].c_str());
    }
    EXPECT_EQ(point_id_reverse_lookup(m.get(), 100 + victim), nullptr);
  }
  // Emptying the table entirely, in insertion order, leaves nothing behind.
  Map m(point_id_create(64));
  for (size_t i = 0; i < order.size(); ++i)
    ASSERT_EQ(point_id_set(m.get(), order[i].c_str(), i), 0);
  for (size_t i = 0; i < order.size(); ++i) {
    ASSERT_EQ(point_id_remove(m.get(), order[i].c_str()), 0);
    for (size_t j = i + 1; j < order.size(); ++j)
      ASSERT_EQ(point_id_has(m.get(), order[j].c_str()), 1);
  }
  EXPECT_EQ(point_id_count(m.get()), 0u);
  EXPECT_TRUE(listing(m.get()).empty());
}

// A step of a reverse-direction scenario: set (index given) or remove (index SIZE_MAX).
struct Step {
  const char* id;
  size_t index;
};
constexpr size_t kRemove = SIZE_MAX - 1;

TEST(PointId, ReverseLookupAnswersTheIdSetLast) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::pair<size_t, const char*>> expect;  // number -> id (null: none)
  } cases[] = {
      {"moved id frees its old number", {{"a", 5}, {"a", 7}}, {{5, nullptr}, {7, "a"}}},
      {"second id on a number wins", {{"a", 5}, {"b", 5}}, {{5, "b"}}},
      {"moving the overwritten id keeps the winner",
       {{"a", 5}, {"b", 5}, {"a", 6}},
       {{5, "b"}, {6, "a"}}},
      {"removing the winner leaves none", {{"a", 5}, {"b", 5}, {"b", kRemove}}, {{5, nullptr}}},
      {"removing the loser keeps the winner", {{"a", 5}, {"b", 5}, {"a", kRemove}}, {{5, "b"}}},
      {"same number again", {{"a", 5}, {"a", 5}}, {{5, "a"}}},
      {"large sparse numbers",
       {{"a", size_t{1} << 40}, {"b", (size_t{1} << 60) - 1}, {"c", 3}},
       {{size_t{1} << 40, "a"},
        {(size_t{1} << 60) - 1, "b"},
        {3, "c"},
        {(size_t{1} << 40) + 1, nullptr}}},
      {"numbers no array could cover stay forward only",
       {{"a", size_t{1} << 60}, {"b", SIZE_MAX}},
       {{size_t{1} << 60, nullptr}, {SIZE_MAX, nullptr}}},
      {"sparse number removed",
       {{"a", size_t{1} << 40}, {"a", kRemove}},
       {{size_t{1} << 40, nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Map m(point_id_create(0));
    for (const Step& s : c.steps) {
      if (s.index == kRemove)
        ASSERT_EQ(point_id_remove(m.get(), s.id), 0);
      else
        ASSERT_EQ(point_id_set(m.get(), s.id, s.index), 0);
    }
    for (const auto& [index, id] : c.expect) {
      const char* got = point_id_reverse_lookup(m.get(), index);
      if (!id) {
        EXPECT_EQ(got, nullptr) << index;
      } else {
        EXPECT_STREQ(got, id) << index;
      }
    }
  }
  // The forward direction keeps numbers the reverse one cannot hold.
  Map m(point_id_create(0));
  ASSERT_EQ(point_id_set(m.get(), "max", SIZE_MAX), 0);
  size_t got = 0;
  ASSERT_EQ(point_id_get(m.get(), "max", &got), 0);
  EXPECT_EQ(got, SIZE_MAX);
}

// Re-placing a run after a removal must not hand a number back to a moved id that another id
// has taken since.
TEST(PointId, RemovalReplacementKeepsALaterIdOnTheSameNumber) {
  const auto run =
      ids_where("c", 2, [](uint64_t h) { return h % 64 == 9; });  // x, then y displaced
  Map m(point_id_create(64));
  ASSERT_EQ(point_id_set(m.get(), run[0].c_str(), 1), 0);
  ASSERT_EQ(point_id_set(m.get(), run[1].c_str(), 2), 0);
  ASSERT_EQ(point_id_set(m.get(), "later", 2), 0);
  ASSERT_EQ(point_id_remove(m.get(), run[0].c_str()), 0);  // y moves into x's slot
  EXPECT_STREQ(point_id_reverse_lookup(m.get(), 2), "later");
  size_t got = 0;
  ASSERT_EQ(point_id_get(m.get(), run[1].c_str(), &got), 0);
  EXPECT_EQ(got, 2u);
}

TEST(PointId, ReverseStringsSurviveGrowthAndMoves) {
  Map m(point_id_create(1));
  ASSERT_EQ(point_id_set(m.get(), "first", 0), 0);
  const char* p = point_id_reverse_lookup(m.get(), 0);
  ASSERT_STREQ(p, "first");
  for (size_t i = 1; i < 2000; ++i)
    ASSERT_EQ(point_id_set(m.get(), ("id" + std::to_string(i)).c_str(), i), 0);
  for (size_t i = 1; i < 2000; i += 2)
    ASSERT_EQ(point_id_remove(m.get(), ("id" + std::to_string(i)).c_str()), 0);
  EXPECT_EQ(point_id_reverse_lookup(m.get(), 0), p);
  EXPECT_STREQ(p, "first");
  EXPECT_EQ(point_id_count(m.get()), 1000u);
  for (size_t i = 2; i < 2000; i += 2)
    EXPECT_STREQ(point_id_reverse_lookup(m.get(), i), ("id" + std::to_string(i)).c_str());
}

TEST(PointId, IterateStopsAtTheFirstNonZeroAnswer) {
  Map m(point_id_create(0));
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(point_id_set(m.get(), ("k" + std::to_string(i)).c_str(), i), 0);
  int seen = 0;
  auto stop_at_third = [](const char*, size_t, void* ctx) {
    return ++*static_cast<int*>(ctx) == 3 ? -7 : 0;
  };
  EXPECT_EQ(point_id_iterate(m.get(), stop_at_third, &seen), -7);
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(listing(m.get()).size(), 10u);
  EXPECT_EQ(point_id_iterate(m.get(), nullptr, nullptr), -1);
  EXPECT_EQ(point_id_iterate(nullptr, stop_at_third, &seen), -1);
}

TEST(PointId, NullArgumentsAndAbsentIds) {
  Map m(point_id_create(0));
  size_t out = 0;
  EXPECT_EQ(point_id_set(nullptr, "a", 1), -1);
  EXPECT_EQ(point_id_set(m.get(), nullptr, 1), -1);
  EXPECT_EQ(point_id_get(nullptr, "a", &out), -1);
  EXPECT_EQ(point_id_get(m.get(), nullptr, &out), -1);
  EXPECT_EQ(point_id_get(m.get(), "a", &out), -1);
  EXPECT_EQ(point_id_remove(nullptr, "a"), -1);
  EXPECT_EQ(point_id_remove(m.get(), nullptr), -1);
  EXPECT_EQ(point_id_remove(m.get(), "a"), -1);
  EXPECT_EQ(point_id_has(nullptr, "a"), -1);
  EXPECT_EQ(point_id_has(m.get(), nullptr), -1);
  EXPECT_EQ(point_id_reverse_lookup(nullptr, 0), nullptr);
  EXPECT_EQ(point_id_reverse_lookup(m.get(), 0), nullptr);
  EXPECT_EQ(point_id_count(nullptr), 0u);
  EXPECT_EQ(point_id_save(nullptr, "x"), -1);
  EXPECT_EQ(point_id_save(m.get(), nullptr), -1);
  EXPECT_EQ(point_id_load(nullptr), nullptr);
  point_id_destroy(nullptr);
  // The empty id is an id like any other; ids differing only after a common prefix are distinct.
  ASSERT_EQ(point_id_set(m.get(), "", 4), 0);
  ASSERT_EQ(point_id_set(m.get(), "ab", 5), 0);
  EXPECT_EQ(point_id_has(m.get(), "a"), 0);
  ASSERT_EQ(point_id_get(m.get(), "", &out), 0);
  EXPECT_EQ(out, 4u);
}

void expect_uuid_shape(const char* u) {
  ASSERT_EQ(std::strlen(u), 36u) << u;
  for (size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(u[i], '-') << u;
    } else {
      EXPECT_TRUE((u[i] >= '0' && u[i] <= '9') || (u[i] >= 'a' && u[i] <= 'f')) << u;
    }
  }
  EXPECT_EQ(u[14], '4') << u;
  EXPECT_NE(std::strchr("89ab", u[19]), nullptr) << u;
}

TEST(PointId, UuidLayoutVersionAndVariant) {
  char buf[64];
  EXPECT_EQ(point_id_generate_uuid(nullptr, 64), -1);
  EXPECT_EQ(point_id_generate_uuid(buf, 36), -1);
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 2000; ++i) {
    std::memset(buf, 'x', sizeof buf);
    ASSERT_EQ(point_id_generate_uuid(buf, 37), 0);
    expect_uuid_shape(buf);
    variants.insert(buf[19]);
    seen.insert(buf);
  }
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(variants.size(),
            4u);  // all of 8, 9, a and b occur: the two low variant bits are random
}

TEST(PointId, UuidFallsBackWhenTheRandomDeviceFails) {
  for (unsigned kind : {qz_test::FaultIo::kOpen, qz_test::FaultIo::kRead}) {
    SCOPED_TRACE(kind);
    qz_test::FaultIo io;
    io.fail_nth(kind, 1, EIO);
    char buf[37];
    ASSERT_EQ(point_id_generate_uuid(buf, sizeof buf), 0);
    EXPECT_TRUE(io.fired());
    expect_uuid_shape(buf);
  }
}

TEST(PointId, FileBytesAndRoundTrip) {
  qz_test::TempDir dir("point_id");
  const std::string path = dir.file("ids.bin");
  Map one(point_id_create(0));
  ASSERT_EQ(point_id_set(one.get(), "ab", 3), 0);
  ASSERT_EQ(point_id_save(one.get(), path.c_str()), 0);
  // count 1 | length 2 | "ab" | number 3
  EXPECT_EQ(read_file(path), std::string("\x01\0\0\0\0\0\0\0"
                                         "\x02\0\0\0\0\0\0\0"
                                         "ab"
                                         "\x03\0\0\0\0\0\0\0",
                                         26));

  Map m(point_id_create(0));
  for (size_t i = 0; i < 300; ++i)
    ASSERT_EQ(point_id_set(m.get(), ("point-" + std::to_string(i)).c_str(), i * 3), 0);
  for (size_t i = 0; i < 300; i += 7)
    ASSERT_EQ(point_id_remove(m.get(), ("point-" + std::to_string(i)).c_str()), 0);
  ASSERT_EQ(point_id_save(m.get(), path.c_str()), 0);
  const std::string first = read_file(path);
  Map back(point_id_load(path.c_str()));
  ASSERT_TRUE(back);
  EXPECT_EQ(point_id_count(back.get()), point_id_count(m.get()));
  EXPECT_EQ(listing(back.get()), listing(m.get()));
  EXPECT_STREQ(point_id_reverse_lookup(back.get(), 3), "point-1");
  ASSERT_EQ(point_id_save(back.get(), path.c_str()), 0);
  EXPECT_EQ(read_file(path), first);
  EXPECT_EQ(read_file(path + ".tmp"), "");
}

TEST(PointId, FailedSaveLeavesTheOldFile) {
  qz_test::TempDir dir("point_id_save");
  const std::string path = dir.file("ids.bin");
  Map m(point_id_create(0));
  for (size_t i = 0; i < 50; ++i)
    ASSERT_EQ(point_id_set(m.get(), ("p" + std::to_string(i)).c_str(), i), 0);
  const std::string old = "old contents";
  EXPECT_EQ(point_id_save(m.get(), dir.file("missing/ids.bin").c_str()), -1);
  for (unsigned kind : {qz_test::FaultIo::kOpen, qz_test::FaultIo::kWrite, qz_test::FaultIo::kSync,
                        qz_test::FaultIo::kRename}) {
    SCOPED_TRACE(kind);
    write_file(path, old);
    int rc;
    {
      qz_test::FaultIo io;
      io.fail_nth(kind, 1, ENOSPC);
      rc = point_id_save(m.get(), path.c_str());
      EXPECT_TRUE(io.fired());
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(read_file(path), old);
  }
  {  // a short write is continued, not mistaken for success or failure
    qz_test::FaultIo io;
    io.short_nth(1);
    ASSERT_EQ(point_id_save(m.get(), path.c_str()), 0);
  }
  Map back(point_id_load(path.c_str()));
  ASSERT_TRUE(back);
  EXPECT_EQ(listing(back.get()), listing(m.get()));
}

class PointIdLoad : public ::testing::Test {
 protected:
  Map load(const std::string& bytes) {
    write_file(path, bytes);
    return Map(point_id_load(path.c_str()));
  }
  qz_test::TempDir dir{"point_id_load"};
  std::string path = dir.file("ids.bin");
};

TEST_F(PointIdLoad, HostileCountsLengthsAndIds) {
  struct Case {
    const char* name;
    std::string bytes;
    bool loads;
  } cases[] = {
      {"empty file", "", false},
      {"short count", std::string(7, '\0'), false},
      {"count beyond the bytes", le64(UINT64_MAX) + entry("a", 1), false},
      {"count one above the entries", le64(2) + entry("a", 1), false},
      {"length above 100 MiB", le64(1) + le64(104857601) + std::string(16, 'x'), false},
      {"length beyond the bytes", le64(1) + le64(9) + "abcdefgh", false},
      {"huge length", le64(1) + le64(uint64_t{1} << 63) + std::string(16, 'x'), false},
      {"id holding a NUL", le64(1) + entry(std::string("a\0b", 3), 1), false},
      {"missing number", le64(1) + le64(1) + "a", false},
      {"count 0", le64(0), true},
      {"trailing bytes ignored", le64(1) + entry("a", 1) + "junk", true},
      {"huge number", le64(1) + entry("a", uint64_t{1} << 59), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Map m = load(c.bytes);
    EXPECT_EQ(m != nullptr, c.loads);
  }
  EXPECT_EQ(point_id_load(dir.file("absent").c_str()), nullptr);

  // A later duplicate wins, in both directions' final state.
  Map dup = load(le64(3) + entry("a", 1) + entry("b", 2) + entry("a", 7));
  ASSERT_TRUE(dup);
  EXPECT_EQ(point_id_count(dup.get()), 2u);
  size_t got = 0;
  ASSERT_EQ(point_id_get(dup.get(), "a", &got), 0);
  EXPECT_EQ(got, 7u);
  EXPECT_EQ(point_id_reverse_lookup(dup.get(), 1), nullptr);

  // The empty map from a count of 0 takes insertions (it starts at one slot).
  Map empty = load(le64(0));
  ASSERT_TRUE(empty);
  EXPECT_EQ(point_id_count(empty.get()), 0u);
  for (size_t i = 0; i < 20; ++i)
    ASSERT_EQ(point_id_set(empty.get(), ("e" + std::to_string(i)).c_str(), i), 0);
  for (size_t i = 0; i < 20; ++i)
    EXPECT_EQ(point_id_has(empty.get(), ("e" + std::to_string(i)).c_str()), 1);
}

// A pipe has no size to bound the count by: a map read from one starts small and grows, so a
// count of 2^28 ahead of one entry is refused without sizing a table for it, and a good map
// still loads.
TEST_F(PointIdLoad, FromAPipeTheCountSizesNothing) {
  const std::string fifo = dir.file("ids.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string good = [] {
    std::string b = le64(100);
    for (size_t i = 0; i < 100; ++i) b += entry("p" + std::to_string(i), i);
    return b;
  }();
  const std::string hostile = le64(uint64_t{1} << 28) + entry("a", 1);
  for (const std::string* input : {&hostile, &good}) {
    std::thread writer = qz_test::feed_fifo(fifo, *input);
    Map m(point_id_load(fifo.c_str()));
    writer.join();
    if (input == &hostile) {
      EXPECT_EQ(m, nullptr);
      continue;
    }
    ASSERT_TRUE(m);
    EXPECT_EQ(point_id_count(m.get()), 100u);
    size_t got = 0;
    ASSERT_EQ(point_id_get(m.get(), "p99", &got), 0);
    EXPECT_EQ(got, 99u);
  }
}

TEST_F(PointIdLoad, EveryTruncationAndRandomFlips) {
  Map m(point_id_create(0));
  for (size_t i = 0; i < 12; ++i)
    ASSERT_EQ(point_id_set(m.get(), ("id-" + std::to_string(i)).c_str(), i), 0);
  ASSERT_EQ(point_id_save(m.get(), path.c_str()), 0);
  const std::string good = read_file(path);
  for (size_t n = 0; n < good.size(); ++n) EXPECT_EQ(load(good.substr(0, n)), nullptr) << n;

  std::mt19937 rng(54);
  for (int round = 0; round < 400; ++round) {
    std::string bad = good;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) bad[rng() % bad.size()] ^= static_cast<char>(1u << (rng() % 8));
    Map got = load(bad);
    if (!got) continue;
    // Whatever loads is a consistent map: every listed id answers its listed number.
    const auto l = listing(got.get());
    EXPECT_EQ(l.size(), point_id_count(got.get()));
    for (const auto& [id, index] : l) {
      size_t at = 0;
      ASSERT_EQ(point_id_get(got.get(), id.c_str(), &at), 0);
      EXPECT_EQ(at, index);
    }
  }
}

}  // namespace

}  // namespace point_id_test
