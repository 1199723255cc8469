// The JSON-path index: the path forms, which values each kind takes, the order of equal values,
// removals, lookups against a brute-force model under interleaved inserts and removals, the file
// byte for byte, files the loader must refuse, and failed saves.
#include "features/json_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/fault_io.hpp"
#include "core/temp_dir_util.hpp"

namespace json_index_test {

namespace {

// Owns one index handle and destroys it when the scope ends. Copying is deleted because two owners
// would destroy the same handle. The handle may be null after a failed load, since destroy accepts
// null.
struct Index {
  // Runs only for the default constructor. The constructor that takes a loaded handle initialises
  // p itself, so no extra index is created and lost there.
  QZ_JSONPathIndex* p = json_index_create();
  Index() = default;
  explicit Index(QZ_JSONPathIndex* loaded) : p(loaded) {}
  ~Index() { json_index_destroy(p); }
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;
  int add(const char* path, QZ_JSONPathType type) {
    QZ_JSONPathConfig c{path, type};
    return json_index_add_path(p, &c);
  }
};

// The hits of one lookup, `lookup(out, max)` returning the count written.
template <class Lookup>
std::vector<size_t> hits(size_t max, Lookup lookup) {
  // The buffer holds exactly max slots and is then cut to the count returned. A negative return
  // fails the expectation but yields an empty vector, so the caller can still compare and report.
  std::vector<size_t> out(max);
  const int n = lookup(out.data(), max);
  EXPECT_GE(n, 0);
  out.resize(n < 0 ? 0 : size_t(n));
  return out;
}

// The default of 64 is also the cap passed to the lookup, so a test that expects more hits must
// pass a larger max or the tail is dropped without an error.
std::vector<size_t> strings(QZ_JSONPathIndex* ix, const char* path, const char* v,
                            size_t max = 64) {
  return hits(max,
              [&](size_t* o, size_t m) { return json_index_lookup_string(ix, path, v, o, m); });
}

// Both ends belong to the range: lo = hi = 3 finds the entries holding 3.
std::vector<size_t> ints(QZ_JSONPathIndex* ix, const char* path, int64_t lo, int64_t hi,
                         size_t max = 64) {
  return hits(max, [&](size_t* o, size_t m) {
    return json_index_lookup_int_range(ix, path, lo, hi, o, m);
  });
}

std::vector<size_t> floats(QZ_JSONPathIndex* ix, const char* path, double lo, double hi,
                           size_t max = 64) {
  return hits(max, [&](size_t* o, size_t m) {
    return json_index_lookup_float_range(ix, path, lo, hi, o, m);
  });
}

using Ids = std::vector<size_t>;

using qz_test::read_file;
using qz_test::write_file;

// Paths that find nothing are still accepted, even the empty text, and inserting a document they
// miss still returns 0. Only the count tells a hit from a miss.
TEST(JsonIndexPaths, FormsFindTheValueOrNothing) {
  struct Case {
    const char* doc;
    const char* path;
    const char* found;  // null: nothing indexed
  };
  // Several refused forms would reach "b" if the number were read leniently: "+1", " 1" and an
  // unclosed "[1" all parse as 1 with strtoul, and 18446744073709551617 is 2^64 + 1, which wraps
  // to 1 in 64 bits.
  const Case cases[] = {
      {R"("whole")", "$", "whole"},
      {R"({"a":"x"})", "$.a", "x"},
      {R"({"a":"x"})", "a", "x"},
      {R"({"$a":"x"})", "$a", "x"},  // a '$' not followed by '.' belongs to the key
      {R"({"a":{"b":"x"}})", "a..b", "x"},
      {R"({"a":{"b":"x"}})", ".a.b.", "x"},
      {R"({"tags":["a","b"]})", "tags[1]", "b"},
      {R"({"tags":["a","b"]})", "tags.1", "b"},
      {R"({"tags":["a","b"]})", "tags[2]", nullptr},
      {R"({"tags":["a","b"]})", "tags[-1]", nullptr},
      {R"({"tags":["a","b"]})", "tags[+1]", nullptr},
      {R"({"tags":["a","b"]})", "tags[ 1]", nullptr},
      {R"({"tags":["a","b"]})", "tags[]", nullptr},
      {R"({"tags":["a","b"]})", "tags[1", nullptr},
      {R"({"tags":["a","b"]})", "tags.-1", nullptr},
      {R"({"tags":["a","b"]})", "tags[18446744073709551617]", nullptr},  // past size_t
      {R"({"tags":["a","b"]})", "tags.18446744073709551617", nullptr},
      {R"({"m":[["a","b"]]})", "m[0][1]", "b"},
      {R"({"m":[["a","b"]]})", "m.0.1", "b"},
      {R"({"items":[{"name":"n"}]})", "items.0.name", "n"},
      {R"({"items":[{"name":"n"}]})", "items[0].name", "n"},
      {R"(["a","b"])", "[1]", "b"},
      {R"(["a","b"])", "1", "b"},
      {R"({"1":"k"})", "1", "k"},        // on an object a number is a key
      {R"({"a":"x"})", "a.b", nullptr},  // a string has no members
      {R"({"a":["x"]})", "a.b", nullptr},
      {R"({"a":"x"})", "", nullptr},
      {R"({"a":"x"})", "b", nullptr},
  };
  for (const Case& c : cases) {
    // A new index for each case lets every document use number 1 and makes the expected count
    // exactly 0 or 1.
    Index ix;
    ASSERT_EQ(ix.add(c.path, QZ_JP_STRING), 0) << c.path;
    ASSERT_EQ(json_index_insert(ix.p, 1, c.doc), 0) << c.doc;
    EXPECT_EQ(json_index_count(ix.p, c.path), c.found ? 1u : 0u) << c.path;
    if (c.found) {
      EXPECT_EQ(strings(ix.p, c.path, c.found), Ids{1}) << c.path;
    }
  }
}

TEST(JsonIndexPaths, EachKindTakesOnlyItsOwnValues) {
  Index ix;
  ASSERT_EQ(ix.add("price", QZ_JP_FLOAT), 0);
  ASSERT_EQ(ix.add("n", QZ_JP_INT), 0);
  ASSERT_EQ(ix.add("flag", QZ_JP_BOOL), 0);
  ASSERT_EQ(ix.add("name", QZ_JP_STRING), 0);
  // The integer 5 counts as a float and 3.9 is stored as 3, but the number 4 is not turned into a
  // string, so "name" gets no entry from this document.
  ASSERT_EQ(json_index_insert(ix.p, 1, R"({"price": 5, "n": 3.9, "flag": true, "name": 4})"), 0);
  // The string "true" is no boolean. The flag entries come from documents 1 and 3 only, which
  // gives the count of 2 below.
  ASSERT_EQ(json_index_insert(ix.p, 2, R"({"price": 2.5, "n": -3.9, "flag": "true"})"), 0);
  ASSERT_EQ(json_index_insert(ix.p, 3, R"({"price": "7", "n": "1", "flag": false, "name": "x"})"),
            0);
  // Integers: the fraction dropped toward zero; numbers an int64 cannot hold are skipped.
  ASSERT_EQ(json_index_insert(ix.p, 4, R"({"n": -9223372036854775808})"), 0);
  // This is 2^63, one more than INT64_MAX, while -2^63 in document 4 just fits. The insert still
  // succeeds; only this path gets no entry.
  ASSERT_EQ(json_index_insert(ix.p, 5, R"({"n": 9223372036854775808})"), 0);
  ASSERT_EQ(json_index_insert(ix.p, 6, R"({"n": 1e300, "price": null})"), 0);

  // The bounds equal the two stored prices, so both ends must be inclusive. Hits come by value,
  // hence document 2 (2.5) before document 1 (5).
  EXPECT_EQ(floats(ix.p, "price", 2.5, 5), (Ids{2, 1}));
  EXPECT_EQ(json_index_count(ix.p, "price"), 2u);
  EXPECT_EQ(ints(ix.p, "n", 3, 3), Ids{1});
  EXPECT_EQ(ints(ix.p, "n", -3, -3), Ids{2});
  // The widest range shows everything stored: INT64_MIN, -3 and 3. Documents 5 and 6 are out of
  // range and the "1" in document 3 is a string.
  EXPECT_EQ(ints(ix.p, "n", INT64_MIN, INT64_MAX), (Ids{4, 2, 1}));
  EXPECT_EQ(json_index_count(ix.p, "flag"), 2u);
  EXPECT_EQ(strings(ix.p, "name", "x"), Ids{3});
  EXPECT_EQ(json_index_count(ix.p, "name"), 1u);
  // Text that does not parse is an error, unlike a document that merely has no matching value, and
  // it leaves the existing entries alone.
  EXPECT_EQ(json_index_insert(ix.p, 7, "{not json"), -1);
  EXPECT_EQ(json_index_count(ix.p, "n"), 3u);
}

// A document holding U+0000 in a string or key is refused whole: indexed, "ab\u0000cd" would be
// found as "ab", and a key "name\u0000x" would be matched by the path "name".
TEST(JsonIndexPaths, DocumentsWithANulCharacterAreRefused) {
  Index ix;
  ASSERT_EQ(ix.add("name", QZ_JP_STRING), 0);
  ASSERT_EQ(ix.add("n", QZ_JP_INT), 0);
  // Each document also carries a good "n", so a count of 0 for that path shows that the refusal
  // comes before any path is filled. In the third one the character sits in a member that no path
  // reads.
  for (const char* doc : {R"({"name": "ab\u0000cd", "n": 1})", R"({"name\u0000x": "ab", "n": 1})",
                          R"({"n": 1, "other": ["\u0000"]})"}) {
    EXPECT_EQ(json_index_insert(ix.p, 1, doc), -1) << doc;
  }
  EXPECT_EQ(json_index_count(ix.p, "name"), 0u);
  EXPECT_EQ(json_index_count(ix.p, "n"), 0u);
  // Other control characters are accepted; only U+0000 would end a C string early.
  ASSERT_EQ(json_index_insert(ix.p, 2, R"({"name": "ab\u0001cd", "n": 1})"), 0);
  // The literal is split because a hex escape takes every hex digit that follows: "\x01cd" would
  // be read as one escape and not as \x01, c, d.
  EXPECT_EQ(strings(ix.p, "name",
                    "ab\x01"
                    "cd"),
            Ids{2});
  EXPECT_EQ(strings(ix.p, "name", "ab"), Ids{});
}

TEST(JsonIndexLookups, EqualValuesNewestFirstAndCapped) {
  Index ix;
  ASSERT_EQ(ix.add("s", QZ_JP_STRING), 0);
  ASSERT_EQ(ix.add("i", QZ_JP_INT), 0);
  // The numbers go in as 10, 110, 11, 111, 12, 112, so the two values are interleaved and the
  // index has to group them. "same" and "samf" differ only in the last character.
  for (size_t v : {10, 11, 12}) {
    ASSERT_EQ(json_index_insert(ix.p, v, R"({"s": "same", "i": 5})"), 0);
    ASSERT_EQ(json_index_insert(ix.p, v + 100, R"({"s": "samf", "i": 6})"), 0);
  }
  EXPECT_EQ(strings(ix.p, "s", "same"), (Ids{12, 11, 10}));
  EXPECT_EQ(strings(ix.p, "s", "same", 1), Ids{12});
  // A prefix is not a match; strings are compared whole.
  EXPECT_EQ(strings(ix.p, "s", "sam"), Ids{});
  EXPECT_EQ(ints(ix.p, "i", 5, 6), (Ids{12, 11, 10, 112, 111, 110}));
  // The cap keeps the first hits in index order: all three with value 5, then only the newest with
  // value 6.
  EXPECT_EQ(ints(ix.p, "i", 5, 6, 4), (Ids{12, 11, 10, 112}));
  // A reversed range is an empty result and not an error, since the helper would fail on a
  // negative return.
  EXPECT_EQ(ints(ix.p, "i", 6, 5), Ids{});
  // A later insert of an equal value goes before the merged ones.
  ASSERT_EQ(json_index_insert(ix.p, 13, R"({"s": "same"})"), 0);
  EXPECT_EQ(strings(ix.p, "s", "same"), (Ids{13, 12, 11, 10}));
}

TEST(JsonIndexLookups, FloatRangesWithInfinitiesAndNaN) {
  Index ix;
  ASSERT_EQ(ix.add("f", QZ_JP_FLOAT), 0);
  ASSERT_EQ(json_index_insert(ix.p, 1, R"({"f": -1e308})"), 0);
  ASSERT_EQ(json_index_insert(ix.p, 2, R"({"f": 0})"), 0);
  ASSERT_EQ(json_index_insert(ix.p, 3, R"({"f": 1e308})"), 0);
  EXPECT_EQ(floats(ix.p, "f", -INFINITY, INFINITY), (Ids{1, 2, 3}));
  // The two zeros compare equal, so this range holds just the value 0.
  EXPECT_EQ(floats(ix.p, "f", -0.0, 0.0), Ids{2});
  // NaN compares false with everything, so a NaN at either end must give no hits. Without special
  // care a search for the range ends could return entries here.
  EXPECT_EQ(floats(ix.p, "f", NAN, INFINITY), Ids{});
  EXPECT_EQ(floats(ix.p, "f", -INFINITY, NAN), Ids{});
}

TEST(JsonIndexRemoval, RemovesEveryEntryOfTheNumberKeepingOrder) {
  Index ix;
  ASSERT_EQ(ix.add("s", QZ_JP_STRING), 0);
  ASSERT_EQ(ix.add("b", QZ_JP_BOOL), 0);
  const char* doc = R"({"s": "v", "b": false})";
  ASSERT_EQ(json_index_insert(ix.p, 7, doc), 0);
  ASSERT_EQ(json_index_insert(ix.p, 8, doc), 0);
  ASSERT_EQ(json_index_insert(ix.p, 7, doc), 0);  // the same document twice: indexed twice
  ASSERT_EQ(json_index_insert(ix.p, 9, doc), 0);
  EXPECT_EQ(json_index_count(ix.p, "s"), 4u);
  // One call drops both entries of number 7, from every path. The others keep their newest-first
  // order, 9 before 8.
  EXPECT_EQ(json_index_remove(ix.p, 7), 0);
  EXPECT_EQ(strings(ix.p, "s", "v"), (Ids{9, 8}));
  EXPECT_EQ(json_index_count(ix.p, "b"), 2u);
  EXPECT_EQ(json_index_remove(ix.p, 7), 0);  // nothing left: still 0
  EXPECT_EQ(json_index_remove(nullptr, 7), -1);
}

TEST(JsonIndexPathsDeclared, LimitsDuplicatesKindsAndRemoval) {
  Index ix;
  char name[8];
  // Fills the index to its limit of 64 paths, p0 to p63, so that p64 is the first one refused.
  for (int i = 0; i < 64; ++i) {
    std::snprintf(name, sizeof name, "p%d", i);
    ASSERT_EQ(ix.add(name, QZ_JP_INT), 0);
  }
  EXPECT_EQ(ix.add("p64", QZ_JP_INT), -1);
  EXPECT_EQ(ix.add("p3", QZ_JP_STRING), -1);
  ASSERT_EQ(json_index_insert(ix.p, 1, R"({"p3": 1, "p4": 2})"), 0);
  // Takes away a path that already has an entry. The entry of p4 must survive and still be found
  // under its own path afterwards.
  ASSERT_EQ(json_index_remove_path(ix.p, "p3"), 0);
  EXPECT_EQ(json_index_remove_path(ix.p, "p3"), -1);
  EXPECT_EQ(json_index_count(ix.p, "p3"), 0u);
  EXPECT_EQ(ints(ix.p, "p4", 2, 2), Ids{1});
  EXPECT_EQ(ix.add("p3", QZ_JP_STRING), 0);     // room again, and the text is free
  EXPECT_EQ(json_index_count(ix.p, "p3"), 0u);  // a new path does not index old documents

  // Texts are cut to 255 characters; a text that agrees in those is the same path.
  Index cut;
  // long_a is cut from 300 to 255 letters and long_b loses its final "b", so both end up as the
  // same 255 letters and the second add is refused as a duplicate.
  const std::string long_a(300, 'a'), long_b = std::string(255, 'a') + "b";
  EXPECT_EQ(cut.add(long_a.c_str(), QZ_JP_INT), 0);
  EXPECT_EQ(cut.add(long_b.c_str(), QZ_JP_INT), -1);
}

TEST(JsonIndexPathsDeclared, RefusedArgumentsAndKinds) {
  Index ix;
  ASSERT_EQ(ix.add("s", QZ_JP_STRING), 0);
  // An unknown type is accepted when the path is added, but inserts store nothing for it and the
  // string lookup below refuses it.
  ASSERT_EQ(ix.add("odd", static_cast<QZ_JSONPathType>(9)), 0);  // kept, never filled
  ASSERT_EQ(json_index_insert(ix.p, 1, R"({"s": "x", "odd": "x"})"), 0);
  EXPECT_EQ(json_index_count(ix.p, "odd"), 0u);
  size_t out[4];
  // Asking a path for another kind than its own gives -1, which keeps a wrong call apart from a
  // search that found nothing.
  EXPECT_EQ(json_index_lookup_int_range(ix.p, "s", 0, 1, out, 4), -1);
  EXPECT_EQ(json_index_lookup_float_range(ix.p, "s", 0, 1, out, 4), -1);
  EXPECT_EQ(json_index_lookup_string(ix.p, "odd", "x", out, 4), -1);
  EXPECT_EQ(json_index_lookup_string(ix.p, "missing", "x", out, 4), -1);
  EXPECT_EQ(json_index_lookup_string(ix.p, "s", "x", out, 0), -1);
  EXPECT_EQ(json_index_lookup_string(ix.p, "s", nullptr, out, 4), -1);
  EXPECT_EQ(json_index_lookup_string(ix.p, "s", "x", nullptr, 4), -1);
  EXPECT_EQ(json_index_lookup_string(nullptr, "s", "x", out, 4), -1);
  // The count has no error value: a missing path, a null index and an empty path all give 0.
  EXPECT_EQ(json_index_count(ix.p, "missing"), 0u);
  EXPECT_EQ(json_index_count(nullptr, "s"), 0u);
  QZ_JSONPathConfig no_text{nullptr, QZ_JP_INT};
  EXPECT_EQ(json_index_add_path(ix.p, &no_text), -1);
  EXPECT_EQ(json_index_add_path(ix.p, nullptr), -1);
  EXPECT_EQ(json_index_insert(ix.p, 1, nullptr), -1);
  json_index_destroy(nullptr);
}

// A model of one path: (value, owner, insert sequence), read in the index's order.
template <class V>
struct Model {
  // The sequence number in each row is unique and is not reused after a removal, so it orders
  // equal values by age.
  std::vector<std::tuple<V, size_t, size_t>> rows;
  size_t seq = 0;
  void add(V v, size_t owner) { rows.emplace_back(v, owner, seq++); }
  void remove(size_t owner) {
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [&](const auto& r) { return std::get<1>(r) == owner; }),
               rows.end());
  }
  // Sorts a copy and scans it whole, which is slow but simple enough to check the index against.
  // Both ends are inclusive.
  Ids range(V lo, V hi) const {
    auto sorted = rows;
    // Smaller values come first and, among equals, the higher sequence number, meaning the newest.
    // No two rows tie, so the unstable std::sort still gives one fixed order.
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
      if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) < std::get<0>(b);
      return std::get<2>(a) > std::get<2>(b);
    });
    Ids out;
    for (const auto& r : sorted)
      if (!(std::get<0>(r) < lo) && !(hi < std::get<0>(r))) out.push_back(std::get<1>(r));
    return out;
  }
};

TEST(JsonIndexLookups, MatchBruteForceUnderInterleavedChanges) {
  Index ix;
  ASSERT_EQ(ix.add("n", QZ_JP_INT), 0);
  ASSERT_EQ(ix.add("meta.f", QZ_JP_FLOAT), 0);
  ASSERT_EQ(ix.add("tags[0]", QZ_JP_STRING), 0);
  Model<int64_t> mi;
  Model<double> mf;
  Model<std::string> ms;
  // The fixed seed repeats the same run, so a step number printed by a failure can be reached
  // again.
  std::mt19937 gen(42);
  for (int step = 0; step < 3000; ++step) {
    // Only 200 numbers for 3000 steps, so many are inserted several times and a removal often has
    // to drop more than one entry.
    const size_t owner = gen() % 200;
    // Of ten values, 0 to 5 insert, 6 removes and 7 to 9 look up. Lookups thus fall between
    // changes and see the index in many intermediate states.
    const int action = static_cast<int>(gen() % 10);
    if (action < 6) {
      // The cast comes before the subtraction because the generator is unsigned; 3 - 25 would
      // otherwise wrap instead of giving -22. The range is -25 to 24.
      const int64_t n = static_cast<int64_t>(gen() % 50) - 25;
      // Quarter steps from -5 to 4.75 are exact in binary and in the six decimals of
      // std::to_string, so the parsed number equals the one in the model.
      const double f = static_cast<double>(gen() % 40) / 4.0 - 5.0;
      // One or two copies of a letter from a to d: eight possible strings, including pairs such as
      // "a" and "aa" where one is a prefix of the other.
      const std::string s(1 + gen() % 2, static_cast<char>('a' + gen() % 4));
      std::string doc = "{\"n\": " + std::to_string(n) +
                        ", \"meta\": {\"f\": " + std::to_string(f) + "}, \"tags\": [\"" + s +
                        "\"]}";
      ASSERT_EQ(json_index_insert(ix.p, owner, doc.c_str()), 0);
      mi.add(n, owner);
      mf.add(f, owner);
      ms.add(s, owner);
    } else if (action < 7) {
      ASSERT_EQ(json_index_remove(ix.p, owner), 0);
      mi.remove(owner);
      mf.remove(owner);
      ms.remove(owner);
    } else {
      // The bounds run a little past the stored values on both sides, so some ranges are partly or
      // wholly empty.
      const int64_t lo = static_cast<int64_t>(gen() % 60) - 30, hi = lo + gen() % 20;
      // 4096 is more than the 3000 entries that could ever be inserted, so the cap cannot hide a
      // missing or an extra hit.
      ASSERT_EQ(ints(ix.p, "n", lo, hi, 4096), mi.range(lo, hi)) << step;
      const double flo = static_cast<double>(gen() % 40) / 4.0 - 5.0, fhi = flo + 1.25;
      ASSERT_EQ(floats(ix.p, "meta.f", flo, fhi, 4096), mf.range(flo, fhi)) << step;
      const std::string s(1 + gen() % 2, static_cast<char>('a' + gen() % 4));
      // An exact match is the same as a range whose two ends are equal, so the one model serves
      // all three kinds.
      ASSERT_EQ(strings(ix.p, "tags[0]", s.c_str(), 4096), ms.range(s, s)) << step;
      ASSERT_EQ(json_index_count(ix.p, "n"), mi.rows.size());
    }
  }
}

class JsonIndexFile : public ::testing::Test {
 protected:
  // The fixture is built anew for each test, so each works in a directory object of its own.
  qz_test::TempDir dir_{"json_index"};
  std::string file(const char* name) const { return dir_.file(name); }
};

TEST_F(JsonIndexFile, BytesOfASmallIndex) {
  Index ix;
  ASSERT_EQ(ix.add("s", QZ_JP_STRING), 0);
  ASSERT_EQ(ix.add("b", QZ_JP_BOOL), 0);
  ASSERT_EQ(json_index_insert(ix.p, 2, R"({"s": "hi", "b": true})"), 0);
  // Number 1 comes after number 2, and false after true, so the expected bytes show that entries
  // are written by value and not by insertion. It has no "s", which leaves one entry on that path.
  ASSERT_EQ(json_index_insert(ix.p, 1, R"({"b": false})"), 0);
  const std::string path = file("small.jpi");
  ASSERT_EQ(json_index_save(ix.p, path.c_str()), 0);
  // The length must be given because the literal is full of zero bytes and would otherwise end at
  // the first. The sum has one term per field or entry, 80 bytes in all. Integers are
  // little-endian: 1 is written 01 00 00 00. Path texts stand in separate literals so that "b" is
  // not taken as part of the hex escape before it.
  const std::string expected = std::string(
      "QZ_JPI"            // magic
      "\x01\x00\x00\x00"  // version 1
      "\x02\x00\x00\x00"  // two paths
      "\x01\x00\x00\x00"
      "s"                                 // path text "s"
      "\x00\x00\x00\x00"                  // type string
      "\x01\x00\x00\x00\x00\x00\x00\x00"  // one entry
      "\x02\x00\x00\x00"
      "hi"                                // "hi"
      "\x02\x00\x00\x00\x00\x00\x00\x00"  // vector 2
      "\x01\x00\x00\x00"
      "b"                                 // path text "b"
      "\x03\x00\x00\x00"                  // type boolean
      "\x02\x00\x00\x00\x00\x00\x00\x00"  // two entries, false first
      "\x00"
      "\x01\x00\x00\x00\x00\x00\x00\x00"
      "\x01"
      "\x02\x00\x00\x00\x00\x00\x00\x00",
      6 + 4 + 4 + 5 + 4 + 8 + 6 + 8 + 5 + 4 + 8 + 9 + 9);
  EXPECT_EQ(read_file(path), expected);
}

TEST_F(JsonIndexFile, RoundTripKeepsPathsOrderAndBytes) {
  Index ix;
  ASSERT_EQ(ix.add("i", QZ_JP_INT), 0);
  ASSERT_EQ(ix.add("f", QZ_JP_FLOAT), 0);
  ASSERT_EQ(ix.add("s", QZ_JP_STRING), 0);
  ASSERT_EQ(ix.add("b", QZ_JP_BOOL), 0);
  ASSERT_EQ(ix.add("odd", static_cast<QZ_JSONPathType>(7)), 0);
  std::mt19937 gen(5);
  // 300 documents share 20 integers, 30 floats and 9 strings, so there are long runs of equal
  // values whose order the file has to keep.
  for (size_t v = 0; v < 300; ++v) {
    std::string doc = "{\"i\": " + std::to_string(gen() % 20) +
                      ", \"f\": " + std::to_string((gen() % 30) * 0.5) + ", \"s\": \"k" +
                      std::to_string(gen() % 9) + "\", \"b\": " + (gen() % 2 ? "true" : "false") +
                      "}";
    ASSERT_EQ(json_index_insert(ix.p, v, doc.c_str()), 0);
  }
  const std::string a = file("a.jpi"), b = file("b.jpi");
  ASSERT_EQ(json_index_save(ix.p, a.c_str()), 0);
  Index back(json_index_load(a.c_str()));
  ASSERT_NE(back.p, nullptr);
  // The vectors are compared in order, so equal values that came back reversed would fail here.
  EXPECT_EQ(ints(back.p, "i", 3, 7, 512), ints(ix.p, "i", 3, 7, 512));
  EXPECT_EQ(floats(back.p, "f", 1, 9, 512), floats(ix.p, "f", 1, 9, 512));
  EXPECT_EQ(strings(back.p, "s", "k4", 512), strings(ix.p, "s", "k4", 512));
  EXPECT_EQ(json_index_count(back.p, "b"), 300u);
  size_t out[1];
  // A path that was lost would also give -1. The byte comparison below is what shows that this one
  // and its type came back.
  EXPECT_EQ(json_index_lookup_string(back.p, "odd", "x", out, 1), -1);  // kept with its type
  ASSERT_EQ(json_index_save(back.p, b.c_str()), 0);
  EXPECT_EQ(read_file(a), read_file(b));

  // An index without paths is valid too: it replaces a.jpi, loads as a usable index and accepts
  // new paths.
  Index empty;
  ASSERT_EQ(json_index_save(empty.p, a.c_str()), 0);
  Index none(json_index_load(a.c_str()));
  ASSERT_NE(none.p, nullptr);
  EXPECT_EQ(none.add("x", QZ_JP_INT), 0);
}

// A file made field by field, to hold what the index never writes.
struct Bytes {
  std::string s = std::string("QZ_JPI", 6);
  // Numbers are copied in the byte order of the host, which matches the file format on
  // little-endian machines.
  Bytes& u32(uint32_t v) { return raw(&v, 4); }
  Bytes& u64(uint64_t v) { return raw(&v, 8); }
  Bytes& f64(double v) { return raw(&v, 8); }
  Bytes& u8(uint8_t v) { return raw(&v, 1); }
  // A text is its 32-bit length followed by the bytes, with no terminator, so it can hold a NUL or
  // be too long for the loader.
  Bytes& text(const std::string& t) {
    u32(static_cast<uint32_t>(t.size()));
    s += t;
    return *this;
  }
  Bytes& raw(const void* p, size_t n) {
    s.append(static_cast<const char*>(p), n);
    return *this;
  }
};

TEST_F(JsonIndexFile, LoaderRefusesWhatLookupsCannotTrust) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool loads;
  };
  // The chain ends in a reference to the temporary, but the lambda's plain auto return type copies
  // it, so the caller gets a Bytes of its own.
  auto head = [](uint32_t version, uint32_t paths) { return Bytes().u32(version).u32(paths); };
  std::vector<Case> cases;
  // One path of type 1 with two entries, each a value and then its number: -5 for 1 and 7 for 2.
  // Read as unsigned, -5 would be larger than 7 and the file would look descending.
  cases.push_back(
      {"good ints",
       head(1, 1).text("i").u32(1).u64(2).u64(static_cast<uint64_t>(-5)).u64(1).u64(7).u64(2),
       true});
  cases.push_back({"version 2", head(2, 0), false});
  {
    Bytes b;
    b.s[0] = 'X';
    b.u32(1).u32(0);
    cases.push_back({"magic", b, false});
  }
  {
    Bytes b = head(1, 65);
    // Each path is well formed and has a different text, so only their number, one past the limit
    // of 64, can be the reason for refusal.
    for (int i = 0; i < 65; ++i) b.text("p" + std::to_string(i)).u32(1).u64(0);
    cases.push_back({"65 paths", b, false});
  }
  cases.push_back({"text of 256", head(1, 1).text(std::string(256, 'a')).u32(1).u64(0), false});
  cases.push_back({"text of 255", head(1, 1).text(std::string(255, 'a')).u32(1).u64(0), true});
  cases.push_back({"text with NUL", head(1, 1).text(std::string("a\0b", 3)).u32(1).u64(0), false});
  // The types differ, yet the file is refused: the text alone identifies a path, as it does when
  // paths are added.
  cases.push_back(
      {"same text twice", head(1, 2).text("a").u32(1).u64(0).text("a").u32(0).u64(0), false});
  cases.push_back({"unknown type, empty", head(1, 1).text("a").u32(9).u64(0), true});
  cases.push_back(
      {"unknown type with entries", head(1, 1).text("a").u32(9).u64(1).u64(0).u64(0), false});
  cases.push_back(
      {"ints descending", head(1, 1).text("i").u32(1).u64(2).u64(5).u64(1).u64(4).u64(2), false});
  cases.push_back({"floats descending",
                   head(1, 1).text("f").u32(2).u64(2).f64(2.5).u64(1).f64(1.0).u64(2), false});
  // A single entry cannot be out of order, so NaN needs its own check; it would break the sorting
  // that range lookups depend on.
  cases.push_back({"float NaN", head(1, 1).text("f").u32(2).u64(1).f64(NAN).u64(1), false});
  cases.push_back({"strings descending",
                   head(1, 1).text("s").u32(0).u64(2).text("b").u64(1).text("a").u64(2), false});
  cases.push_back({"string with NUL",
                   head(1, 1).text("s").u32(0).u64(1).text(std::string("a\0", 2)).u64(1), false});
  cases.push_back(
      {"true before false", head(1, 1).text("b").u32(3).u64(2).u8(1).u64(1).u8(0).u64(2), false});
  // Claims 2^30 entries and then ends. At 16 bytes per integer entry that would be 16 GiB, so the
  // count has to be checked against the data and not trusted.
  cases.push_back({"count beyond the file", head(1, 1).text("i").u32(1).u64(1u << 30), false});
  for (const Case& c : cases) {
    const std::string path = file("case.jpi");
    write_file(path, c.bytes.s);
    QZ_JSONPathIndex* l = json_index_load(path.c_str());
    EXPECT_EQ(l != nullptr, c.loads) << c.what;
    json_index_destroy(l);
  }
  EXPECT_EQ(json_index_load(file("missing.jpi").c_str()), nullptr);
  EXPECT_EQ(json_index_load(nullptr), nullptr);
}

TEST_F(JsonIndexFile, FailedSaveLeavesTheOldFile) {
  Index ix;
  ASSERT_EQ(ix.add("i", QZ_JP_INT), 0);
  ASSERT_EQ(json_index_insert(ix.p, 1, R"({"i": 1})"), 0);
  const std::string path = file("keep.jpi");
  ASSERT_EQ(json_index_save(ix.p, path.c_str()), 0);
  const std::string before = read_file(path);
  // Changes the index, so that a save which did get through would leave different bytes and be
  // noticed below.
  ASSERT_EQ(json_index_insert(ix.p, 2, R"({"i": 2})"), 0);
  for (unsigned kind :
       {qz_test::FaultIo::kWrite, qz_test::FaultIo::kSync, qz_test::FaultIo::kRename}) {
    // A new fault for each round, set to fail the first call of that kind with ENOSPC. Checking
    // fired() makes sure the save really reached that call and did not fail earlier for another
    // reason.
    qz_test::FaultIo io;
    io.fail_nth(kind, 1, ENOSPC);
    EXPECT_EQ(json_index_save(ix.p, path.c_str()), -1) << kind;
    EXPECT_TRUE(io.fired()) << kind;
    EXPECT_EQ(read_file(path), before) << kind;
  }
  // The failed saves must leave no content behind in the temporary file beside the target.
  EXPECT_EQ(read_file(path + ".tmp"), "");
  EXPECT_EQ(json_index_save(ix.p, file("no/such/dir.jpi").c_str()), -1);
  EXPECT_EQ(json_index_save(nullptr, path.c_str()), -1);
  // The earlier failures must not have harmed the index: the same save now works and the file
  // finally holds the second document.
  EXPECT_EQ(json_index_save(ix.p, path.c_str()), 0);
  EXPECT_NE(read_file(path), before);
}

}  // namespace

}  // namespace json_index_test
