// The named-vector store: field limits, capacity growth and refused point numbers, insert,
// update and delete semantics, exact search (partial fields, ties at the k-th place, an unknown
// distance type), the file byte for byte, truncated, flipped and hostile files, failed saves.
#include "specialized/named_vectors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/fault_io.hpp"
#include "core/temp_dir_util.hpp"
#include "core/types.h"
#include "search/distance.h"

namespace named_vectors_test {

namespace {

using qz_test::read_file;
using qz_test::write_file;

// Drives the named-vector store through its C functions and checks return codes, stored values,
// search results and file bytes. A Store owns one handle, either new or loaded from a file, and
// destroys it at the end of its scope; it cannot be copied, which would destroy the handle twice.
// The small helpers wrap single calls so that tests can compare plain vectors and lists of hits.
// The file tests fill a store with fixed contents, save it, then reload it, damage its bytes or
// make the save fail.
struct Store {
  QZ_NamedVectorStore* p = named_vectors_create();
  Store() = default;
  explicit Store(QZ_NamedVectorStore* loaded) : p(loaded) {}
  ~Store() { named_vectors_destroy(p); }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
};

// The distance type is a plain int, so a test can also register a number that names no known
// distance, such as 7.
int add(QZ_NamedVectorStore* s, const char* name, size_t dim, int type = QZ_DISTANCE_EUCLIDEAN) {
  const QZ_VectorFieldConfig c{name, dim, type};
  return named_vectors_add_field(s, &c);
}

// The dimension sent is the length of v, so the braced list at the call decides whether it matches
// the field.
int insert1(QZ_NamedVectorStore* s, size_t point, const char* field, std::vector<float> v) {
  const QZ_NamedVector nv{field, v.data(), v.size()};
  return named_vectors_insert(s, point, &nv, 1);
}

// A point without a vector in the field gives an empty list, which compares unequal to an expected
// vector instead of dereferencing null. The copy reads dim floats, so dim must not exceed the
// field's dimension.
std::vector<float> got(QZ_NamedVectorStore* s, size_t point, const char* field, size_t dim) {
  const float* v = named_vectors_get(s, point, field);
  return v ? std::vector<float>(v, v + dim) : std::vector<float>{};
}

using Hits = std::vector<std::pair<size_t, float>>;

// The query's length is not passed on, so q must have the field's dimension. A negative return
// fails the expectation and gives an empty list, since the loop then never runs.
Hits search(QZ_NamedVectorStore* s, const char* field, std::vector<float> q, size_t k) {
  std::vector<QZ_NamedSearchResult> out(k);
  const int n = named_vectors_search(s, field, q.data(), k, out.data());
  EXPECT_GE(n, 0);
  Hits hits;
  for (int i = 0; i < n; ++i) {
    EXPECT_STREQ(out[i].field_name, field);
    hits.emplace_back(out[i].point_index, out[i].distance);
  }
  return hits;
}

TEST(NamedVectorFields, LimitsAndDescriptions) {
  Store s;
  for (int i = 0; i < 32; ++i) ASSERT_EQ(add(s.p, ("f" + std::to_string(i)).c_str(), 2), 0) << i;
  // The store is full at 32 fields. The same name is accepted below once f7 is removed, which
  // shows that the count, not the name, caused this refusal.
  EXPECT_EQ(add(s.p, "f32", 2), -1);
  EXPECT_EQ(named_vectors_field_count(s.p), 32u);
  ASSERT_EQ(named_vectors_remove_field(s.p, "f7"), 0);
  EXPECT_EQ(named_vectors_remove_field(s.p, "f7"), -1);
  EXPECT_EQ(add(s.p, "f32", 3, QZ_DISTANCE_COSINE), 0);
  QZ_VectorFieldConfig out{};
  ASSERT_EQ(named_vectors_get_field(s.p, "f32", &out), 0);
  EXPECT_STREQ(out.name, "f32");
  EXPECT_EQ(out.dimension, 3u);
  EXPECT_EQ(out.distance_type, QZ_DISTANCE_COSINE);
  EXPECT_EQ(named_vectors_get_field(s.p, "f7", &out), -1);

  Store t;
  const QZ_VectorFieldConfig no_name{nullptr, 2, 0};
  EXPECT_EQ(named_vectors_add_field(t.p, &no_name), -1);
  EXPECT_EQ(named_vectors_add_field(t.p, nullptr), -1);
  EXPECT_EQ(named_vectors_add_field(nullptr, &no_name), -1);
  EXPECT_EQ(add(t.p, "zero", 0), -1);
  EXPECT_EQ(add(t.p, "a", 2), 0);
  // A name already in use is refused even with another dimension, and the field count stays at 1.
  EXPECT_EQ(add(t.p, "a", 4), -1);
  EXPECT_EQ(named_vectors_field_count(t.p), 1u);
}

TEST(NamedVectorPoints, GrowthCoversThePointAndRefusesNumbersThatWouldOverflow) {
  Store s;
  ASSERT_EQ(add(s.p, "v", 2), 0);
  // The first insert jumps straight to number 100, so the store has to grow far enough in one
  // step. The count is of live points, not of the highest number, and so is 1.
  ASSERT_EQ(insert1(s.p, 100, "v", {1, 2}), 0);
  EXPECT_EQ(named_vectors_count(s.p), 1u);
  EXPECT_EQ(got(s.p, 100, "v", 2), (std::vector<float>{1, 2}));
  // A field added later covers the points already there.
  ASSERT_EQ(add(s.p, "w", 1), 0);
  EXPECT_EQ(named_vectors_get(s.p, 100, "w"), nullptr);
  const std::vector<float> one{5};
  const QZ_NamedVector w{"w", one.data(), 1};
  EXPECT_EQ(named_vectors_update(s.p, 100, &w, 1), 0);
  EXPECT_EQ(got(s.p, 100, "w", 1), one);
  // With a 64-bit size_t these break different sums: SIZE_MAX + 1 wraps to 0, doubling 2^63 wraps
  // to 0, and 2^62 points of two 4-byte floats need 2^65 bytes.
  for (size_t point : {SIZE_MAX, SIZE_MAX / 2 + 1, size_t{1} << 62})
    EXPECT_EQ(insert1(s.p, point, "v", {1, 2}), -1) << point;
  EXPECT_EQ(named_vectors_count(s.p), 1u);
  // The refused numbers must leave the store usable for an ordinary insert.
  EXPECT_EQ(insert1(s.p, 3, "v", {3, 4}), 0);
}

TEST(NamedVectorPoints, InsertUpdateDelete) {
  Store s;
  ASSERT_EQ(add(s.p, "img", 2), 0);
  ASSERT_EQ(add(s.p, "txt", 3), 0);
  const std::vector<float> a{1, 2}, b{3, 4}, t{5, 6, 7}, t2{8, 9, 10};
  const QZ_NamedVector both[] = {{"img", a.data(), 2}, {"txt", t.data(), 3}, {"img", b.data(), 2}};
  ASSERT_EQ(named_vectors_insert(s.p, 4, both, 3), 0);
  EXPECT_EQ(got(s.p, 4, "img", 2), b);  // named twice: the later vector
  EXPECT_EQ(got(s.p, 4, "txt", 3), t);
  EXPECT_EQ(named_vectors_insert(s.p, 4, both, 1), -1);  // live

  // A refused insert writes nothing, whichever vector is at fault.
  const QZ_NamedVector unknown[] = {{"img", a.data(), 2}, {"nope", t.data(), 3}};
  const QZ_NamedVector wrong_dim[] = {{"img", a.data(), 2}, {"txt", t.data(), 2}};
  const QZ_NamedVector no_data[] = {{"img", a.data(), 2}, {"txt", nullptr, 3}};
  const QZ_NamedVector no_name[] = {{"img", a.data(), 2}, {nullptr, t.data(), 3}};
  // Each bad list starts with a valid "img" vector. A store that wrote while still checking would
  // leave it at point 9, or replace b with a at point 4, before reaching the faulty second entry.
  for (const QZ_NamedVector* bad : {unknown, wrong_dim, no_data, no_name}) {
    EXPECT_EQ(named_vectors_insert(s.p, 9, bad, 2), -1);
    EXPECT_EQ(named_vectors_get(s.p, 9, "img"), nullptr);
    EXPECT_EQ(named_vectors_update(s.p, 4, bad, 2), -1);
    EXPECT_EQ(got(s.p, 4, "img", 2), b);
  }
  EXPECT_EQ(named_vectors_count(s.p), 1u);
  // An empty list and a null list are both refused, so an insert cannot create a point with no
  // vectors.
  EXPECT_EQ(named_vectors_insert(s.p, 9, both, 0), -1);
  EXPECT_EQ(named_vectors_insert(s.p, 9, nullptr, 1), -1);

  // Update replaces the named field only, and only on a live point.
  const QZ_NamedVector upd{"txt", t2.data(), 3};
  EXPECT_EQ(named_vectors_update(s.p, 4, &upd, 1), 0);
  EXPECT_EQ(got(s.p, 4, "txt", 3), t2);
  EXPECT_EQ(got(s.p, 4, "img", 2), b);
  // Point 5 was never inserted and 1000 is far above the numbers used so far; an update creates
  // neither.
  EXPECT_EQ(named_vectors_update(s.p, 5, &upd, 1), -1);
  EXPECT_EQ(named_vectors_update(s.p, 1000, &upd, 1), -1);

  // Delete drops every field's vector; the number can be inserted again with fewer fields.
  EXPECT_EQ(named_vectors_delete(s.p, 4), 0);
  EXPECT_EQ(named_vectors_delete(s.p, 4), -1);
  EXPECT_EQ(named_vectors_delete(s.p, 1000), -1);
  EXPECT_EQ(named_vectors_count(s.p), 0u);
  EXPECT_EQ(named_vectors_update(s.p, 4, &upd, 1), -1);
  ASSERT_EQ(insert1(s.p, 4, "img", {7, 7}), 0);
  // The earlier life of point 4 had a "txt" vector. It must not reappear now that the number is
  // live again with "img" alone, neither here nor in the search below.
  EXPECT_EQ(named_vectors_get(s.p, 4, "txt"), nullptr);
  EXPECT_TRUE(search(s.p, "txt", {0, 0, 0}, 5).empty());

  // Removing a field keeps the points and the other fields.
  ASSERT_EQ(insert1(s.p, 6, "txt", {1, 1, 1}), 0);
  ASSERT_EQ(named_vectors_remove_field(s.p, "txt"), 0);
  // Points 4 and 6 are both live. Point 6 had nothing but "txt", so it now has no vector at all
  // and still counts.
  EXPECT_EQ(named_vectors_count(s.p), 2u);
  EXPECT_EQ(got(s.p, 4, "img", 2), (std::vector<float>{7, 7}));
  EXPECT_EQ(named_vectors_get(s.p, 6, "txt"), nullptr);
}

TEST(NamedVectorSearch, ScansOnlyPointsWithAVectorInTheField) {
  Store s;
  ASSERT_EQ(add(s.p, "a", 2), 0);
  ASSERT_EQ(add(s.p, "b", 2, QZ_DISTANCE_MANHATTAN), 0);
  // The fixed seed makes the points the same on each run with a given standard library.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<std::vector<float>> in_b(40);
  for (size_t p = 0; p < 40; ++p) {
    ASSERT_EQ(insert1(s.p, p, "a", {u(rng), u(rng)}), 0);
    if (p % 3 == 0) {
      // The vector is kept here as well, so that the expected distance can be computed later
      // without asking the store.
      in_b[p] = {u(rng), u(rng)};
      const QZ_NamedVector nv{"b", in_b[p].data(), 2};
      ASSERT_EQ(named_vectors_update(s.p, p, &nv, 1), 0);
    }
  }
  ASSERT_EQ(named_vectors_delete(s.p, 9), 0);
  const std::vector<float> q{0.25f, -0.5f};
  const Hits hits = search(s.p, "b", q, 100);
  ASSERT_EQ(hits.size(), 13u);  // 0, 3, ..., 39 without the deleted 9
  for (size_t i = 0; i < hits.size(); ++i) {
    const size_t p = hits[i].first;
    EXPECT_TRUE(p % 3 == 0 && p != 9) << p;
    // QZ_Vector holds a non-const pointer, hence the cast. The distances are compared exactly, so
    // the search has to produce the same float as distance() does for the pair.
    QZ_Vector qa{2, const_cast<float*>(q.data()), nullptr}, sb{2, in_b[p].data(), nullptr};
    EXPECT_EQ(hits[i].second, distance(&qa, &sb, QZ_DISTANCE_MANHATTAN));
    if (i > 0) {
      EXPECT_LE(hits[i - 1].second, hits[i].second);
    }
  }
  // A smaller k must give the start of the longer list, in the same order.
  EXPECT_EQ(search(s.p, "b", q, 4), Hits(hits.begin(), hits.begin() + 4));

  std::vector<QZ_NamedSearchResult> out(2);
  EXPECT_EQ(named_vectors_search(s.p, "nope", q.data(), 2, out.data()), -1);
  // A k of 0 is an error here, not a search that finds nothing.
  EXPECT_EQ(named_vectors_search(s.p, "a", q.data(), 0, out.data()), -1);
  EXPECT_EQ(named_vectors_search(s.p, "a", nullptr, 2, out.data()), -1);
  EXPECT_EQ(named_vectors_search(s.p, "a", q.data(), 2, nullptr), -1);
}

TEST(NamedVectorSearch, TiesAtTheBoundaryKeepLowerNumbersAndUnknownTypesScoreMinusOne) {
  Store s;
  ASSERT_EQ(add(s.p, "e", 1), 0);
  ASSERT_EQ(add(s.p, "odd", 1, 7), 0);
  // Points 10..2 all at distance 1 from the query, inserted from the highest number down.
  for (size_t p = 10; p >= 2; --p) {
    // The loop counts down in an unsigned type and ends when p reaches 1, so it never wraps below
    // zero.
    ASSERT_EQ(insert1(s.p, p, "e", {1}), 0);
    const std::vector<float> z{0};
    const QZ_NamedVector nv{"odd", z.data(), 1};
    ASSERT_EQ(named_vectors_update(s.p, p, &nv, 1), 0);
  }
  ASSERT_EQ(insert1(s.p, 20, "e", {0.5f}), 0);
  // Ten points compete for four places. Point 20 wins at 0.5, and of the nine tied at distance 1
  // the three lowest numbers stay, although they were inserted after the higher ones.
  EXPECT_EQ(search(s.p, "e", {0}, 4), (Hits{{20, 0.5f}, {2, 1}, {3, 1}, {4, 1}}));
  Hits odd = search(s.p, "odd", {0}, 3);
  // Sorting here means that the test fixes which of the tied points are kept, but not the order in
  // which they are returned.
  std::sort(odd.begin(), odd.end());
  EXPECT_EQ(odd, (Hits{{2, -1}, {3, -1}, {4, -1}}));
}

// A distance that is not a number ranks after every number, NaNs by point number among
// themselves, so each k keeps a prefix of one order.
TEST(NamedVectorSearch, NaNDistancesRankLast) {
  Store s;
  ASSERT_EQ(add(s.p, "e", 1), 0);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> xs = {1, nan, 0.5f, nan, 1};
  for (size_t p = 0; p < xs.size(); ++p) ASSERT_EQ(insert1(s.p, p, "e", {xs[p]}), 0);
  // From a query of 0 the distances are 1, NaN, 0.5, NaN and 1. Point 2 comes first, then 0 and 4
  // tied at 1, then the NaN points 1 and 3.
  const std::vector<size_t> order = {2, 0, 4, 1, 3};
  // The last k is 6, one more than there are points, so the result must stop at five hits.
  for (size_t k = 1; k <= order.size() + 1; ++k) {
    const Hits h = search(s.p, "e", {0}, k);
    ASSERT_EQ(h.size(), std::min(k, order.size()));
    // Point numbers are compared and distances are not, because NaN is unequal to itself.
    for (size_t i = 0; i < h.size(); ++i)
      EXPECT_EQ(h[i].first, order[i]) << "k " << k << " at " << i;
  }
}

// Gives the file tests a temporary directory, a store with known contents, and helpers that turn a
// store into bytes and bytes into a load attempt.
class NamedVectorFile : public ::testing::Test {
 protected:
  qz_test::TempDir dir_{"named_vectors"};

  // Two fields sharing a bucket ("image" and "f139"), one elsewhere, points with and without
  // vectors, a deleted point.
  static void fill(QZ_NamedVectorStore* s) {
    // The ASSERT macros return without a value, so fill has to be void; a failure ends fill itself
    // and not the test that called it.
    ASSERT_EQ(add(s, "image", 2), 0);
    ASSERT_EQ(add(s, "f139", 1, QZ_DISTANCE_DOT_PRODUCT), 0);
    ASSERT_EQ(add(s, "text", 3, QZ_DISTANCE_COSINE), 0);
    const std::vector<float> a{1, 2}, b{3}, c{4, 5, 6};
    const QZ_NamedVector all[] = {
        {"image", a.data(), 2}, {"f139", b.data(), 1}, {"text", c.data(), 3}};
    ASSERT_EQ(named_vectors_insert(s, 0, all, 3), 0);
    // Starting at all + 1 skips "image", so point 2 has just "f139" and "text"; point 5 below gets
    // just "image".
    ASSERT_EQ(named_vectors_insert(s, 2, all + 1, 2), 0);
    ASSERT_EQ(named_vectors_insert(s, 5, all, 1), 0);
    ASSERT_EQ(named_vectors_insert(s, 3, all, 3), 0);
    // Point 3 ends up deleted and 1 and 4 were never inserted, so the live flags for points 0 to 5
    // are 1, 0, 1, 0, 0, 1.
    ASSERT_EQ(named_vectors_delete(s, 3), 0);
  }
  std::string save(QZ_NamedVectorStore* s, const char* name) {
    const std::string path = dir_.file(name);
    EXPECT_EQ(named_vectors_save(s, path.c_str()), 0);
    return read_file(path);
  }
  bool loads(const std::string& bytes) {
    const std::string path = dir_.file("damaged.nv");
    write_file(path, bytes);
    QZ_NamedVectorStore* l = named_vectors_load(path.c_str());
    // This also runs for a refused file, with a null handle.
    named_vectors_destroy(l);
    return l != nullptr;
  }
};

TEST_F(NamedVectorFile, LoadsBackAndSavesTheSameBytes) {
  Store s;
  fill(s.p);
  const std::string bytes = save(s.p, "a.nv");
  // Header: magic, version, 3 fields, 6 points, their live flags.
  ASSERT_GE(bytes.size(), 26u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x56\x4E\x5A\x51", 4));
  // The lengths are given explicitly because the literals contain zero bytes, at which a plain C
  // string would stop.
  EXPECT_EQ(bytes.substr(4, 8), std::string("\x01\0\0\0\x03\0\0\0", 8));
  EXPECT_EQ(bytes.substr(12, 8), std::string("\x06\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(bytes.substr(20, 6), std::string("\x01\0\x01\0\0\x01", 6));
  // "text" is in bucket 10 and comes before the bucket of "f139" (newer, so first) and "image".
  EXPECT_LT(bytes.find("text"), bytes.find("f139"));
  EXPECT_LT(bytes.find("f139"), bytes.find("image"));

  Store back(named_vectors_load(dir_.file("a.nv").c_str()));
  ASSERT_NE(back.p, nullptr);
  EXPECT_EQ(named_vectors_count(back.p), 3u);
  EXPECT_EQ(named_vectors_field_count(back.p), 3u);
  EXPECT_EQ(got(back.p, 0, "text", 3), (std::vector<float>{4, 5, 6}));
  EXPECT_EQ(got(back.p, 2, "f139", 1), (std::vector<float>{3}));
  EXPECT_EQ(named_vectors_get(back.p, 2, "image"), nullptr);
  EXPECT_EQ(got(back.p, 5, "image", 2), (std::vector<float>{1, 2}));
  EXPECT_EQ(named_vectors_get(back.p, 5, "text"), nullptr);
  EXPECT_EQ(named_vectors_get(back.p, 3, "image"), nullptr);
  EXPECT_EQ(search(back.p, "f139", {1}, 5), search(s.p, "f139", {1}, 5));
  // The same bytes come out again only if loading keeps the order of fields within a bucket. A
  // loader that put each field read at the front would swap "f139" and "image".
  EXPECT_EQ(save(back.p, "b.nv"), bytes);

  Store empty;
  // The comma operator finishes the save before the path is built and passed to the load, so the
  // file exists by then.
  Store empty_back(named_vectors_load((save(empty.p, "e.nv"), dir_.file("e.nv")).c_str()));
  ASSERT_NE(empty_back.p, nullptr);
  EXPECT_EQ(named_vectors_count(empty_back.p), 0u);
}

TEST_F(NamedVectorFile, RefusesDamagedAndHostileFiles) {
  Store s;
  fill(s.p);
  const std::string valid = save(s.p, "a.nv");
  ASSERT_TRUE(loads(valid));
  // Tries each proper prefix of the file, from the empty one to the one lacking just the last
  // byte.
  for (size_t cut = 0; cut < valid.size(); ++cut) EXPECT_FALSE(loads(valid.substr(0, cut))) << cut;

  // Works on a copy, so patches do not add up. The range from at to at + n must lie inside the
  // file.
  auto patched = [&](size_t at, const void* v, size_t n) {
    std::string b = valid;
    std::memcpy(&b[at], v, n);
    return b;
  };
  // The correct magic reads as 0x515A4E56 in little-endian order, so this one is off by one. The
  // patches are copied in the machine's own byte order, and 33 is one above the field limit.
  const uint32_t magic = 0x515A4E57, v2 = 2, f33 = 33, huge32 = 0xFFFFFFF0u;
  const uint64_t huge = uint64_t{1} << 60, zero = 0;
  EXPECT_FALSE(loads(patched(0, &magic, 4)));
  EXPECT_FALSE(loads(patched(4, &v2, 4)));
  EXPECT_FALSE(loads(patched(8, &f33, 4)));
  EXPECT_FALSE(loads(patched(12, &huge, 8)));          // point count
  const size_t first = 26;                             // the first field: "text"
  EXPECT_FALSE(loads(patched(first, &huge32, 4)));     // its name length
  // The 4-byte name length and the four letters of "text" come before the dimension, which puts it
  // at offset 34.
  EXPECT_FALSE(loads(patched(first + 8, &huge, 8)));   // its dimension
  EXPECT_FALSE(loads(patched(first + 8, &zero, 8)));   // dimension 0
  // Both names have four letters, so the length stays right and the sole fault is that "f139" now
  // occurs twice.
  EXPECT_FALSE(loads(patched(first + 4, "f139", 4)));  // a repeated name
  // A field count above the fields that follow.
  const uint32_t four = 4;
  EXPECT_FALSE(loads(patched(8, &four, 4)));

  // Random flips: whatever loads must be usable.
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    std::string b = valid;
    // Each step flips one bit, so a round changes at most three bits; two flips can hit the same
    // bit and cancel out.
    for (int i = 0; i < 3; ++i) b[rng() % b.size()] ^= static_cast<char>(1u << (rng() % 8));
    const std::string path = dir_.file("flip.nv");
    write_file(path, b);
    Store l(named_vectors_load(path.c_str()));
    // Being refused is a fine outcome for a flipped file; the checks below are for those that
    // load.
    if (!l.p) continue;
    std::vector<float> q(4, 0.5f);
    std::vector<QZ_NamedSearchResult> out(8);
    for (const char* f : {"image", "text", "f139"}) {
      QZ_VectorFieldConfig c{};
      // A flip can change a field's name or dimension and still load. The search is not told how
      // long the query is, so a field with more than four dimensions is skipped to keep it from
      // reading past q.
      if (named_vectors_get_field(l.p, f, &c) == 0 && c.dimension <= q.size()) {
        EXPECT_GE(named_vectors_search(l.p, f, q.data(), 8, out.data()), 0);
      }
    }
    named_vectors_count(l.p);
  }
  EXPECT_EQ(named_vectors_load(dir_.file("missing.nv").c_str()), nullptr);
  EXPECT_EQ(named_vectors_load(nullptr), nullptr);
}

TEST_F(NamedVectorFile, FailedSaveLeavesTheOldFile) {
  Store s;
  fill(s.p);
  const std::string path = dir_.file("a.nv");
  const std::string before = save(s.p, "a.nv");
  // This makes the store differ from the saved file. Without it a save that replaced the file
  // would write the same bytes and go unnoticed.
  ASSERT_EQ(insert1(s.p, 7, "image", {9, 9}), 0);
  for (unsigned kind :
       {qz_test::FaultIo::kWrite, qz_test::FaultIo::kSync, qz_test::FaultIo::kRename}) {
    qz_test::FaultIo io;
    // Makes the first operation of this kind fail with EIO, so the save is stopped in turn at its
    // write, its sync and its rename.
    io.fail_nth(kind, 1, EIO);
    EXPECT_EQ(named_vectors_save(s.p, path.c_str()), -1) << kind;
    EXPECT_EQ(read_file(path), before) << kind;
  }
  // The parent directory does not exist, so the file cannot be created.
  EXPECT_EQ(named_vectors_save(s.p, dir_.file("no/dir/a.nv").c_str()), -1);
  EXPECT_EQ(named_vectors_save(nullptr, path.c_str()), -1);
  EXPECT_EQ(named_vectors_save(s.p, nullptr), -1);
}

}  // namespace

}  // namespace named_vectors_test
