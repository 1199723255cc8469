// Flat index: exact results ordered by (distance, row number), the filter, range cut-off in row
// order, row bookkeeping, and a section that round-trips and refuses damage.
#include "index/flat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "index/flat.hpp"
#include "index/index_test_util.hpp"
#include "schema/vector.h"
#include "search/distance.h"
#include "storage/soa_storage.h"

namespace flat_test {

namespace {

using qz_test::capture;
using qz_test::feed;
using qz_test::Hits;
using qz_test::put_f32;
using qz_test::put_u32;

// Lets a Flat release its index through flat_destroy. A unique_ptr skips its deleter when it holds
// null, so a Flat left empty by a failed load needs no special care.
struct FlatDel {
  void operator()(QZ_FlatIndex* i) const { flat_destroy(i); }
};
using Flat = std::unique_ptr<QZ_FlatIndex, FlatDel>;

// The result is meant for flat_insert, which takes it over on success. After a failed insert the
// caller still owns it and must call vector_destroy, as the wrong-dimension case in FlatRows does.
QZ_Vector* vec(std::vector<float> v, const char* key = nullptr, const char* value = nullptr) {
  QZ_Vector* x = vector_create_from_data(v.size(), v.data());
  if (key) vector_set_metadata(x, key, value);
  return x;
}

// Rows are inserted in list order into an index with its own store, so a row's position in the
// braces is the id the tests expect. EXPECT rather than ASSERT, because a fatal gtest assertion
// can't be used in a function that returns a value.
Flat flat_of(size_t dim, const std::vector<std::vector<float>>& rows) {
  Flat f(flat_create(dim, nullptr, nullptr));
  for (auto& r : rows) EXPECT_EQ(flat_insert(f.get(), vec(r)), 0);
  return f;
}

// n is the count a search returned; entries of h past it are not read.
std::vector<size_t> ids(Hits& h, int n) {
  std::vector<size_t> out;
  for (int i = 0; i < n; ++i) out.push_back(h[i].id);
  return out;
}

// The reference is built by calling distance() on each live row that passes the filter and sorting
// the results; the index must give the same ids, distances, vectors and metadata.
TEST(FlatSearch, MatchesBruteForceForEveryTypeAndFilter) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-5, 5);
  const size_t dim = 13, n = 700;  // not a multiple of the scoring batch
  Flat f(flat_create(dim, nullptr, nullptr));
  std::vector<std::vector<float>> rows;
  for (size_t i = 0; i < n; ++i) {
    std::vector<float> r(dim);
    for (auto& x : r) x = u(rng);
    rows.push_back(r);
    ASSERT_EQ(flat_insert(f.get(), vec(r, "g", i % 2 ? "odd" : "even")), 0);
  }
  // Deletes rows 0, 9, ... 693, which is 78 of the 700. That leaves 622 live rows, 311 of them
  // odd.
  for (size_t r = 0; r < n; r += 9) flat_delete(f.get(), r);
  for (int t = 0; t <= 4; ++t) {
    auto type = static_cast<QZ_DistanceType>(t);
    std::vector<float> qv(dim);
    for (auto& x : qv) x = u(rng);
    QZ_Vector q{dim, qv.data(), nullptr};
    for (const char* filter : {static_cast<const char*>(nullptr), "odd"}) {
      // Pairs compare by distance first and row number second, so a plain sort yields the tie rule
      // the index must follow.
      std::vector<std::pair<float, size_t>> ref;
      for (size_t r = 0; r < n; ++r) {
        // Repeats the delete step and the even/odd labels given at insertion; change either of
        // those and this condition must change with it.
        if (r % 9 == 0 || (filter && r % 2 == 0)) continue;
        QZ_Vector row{dim, rows[r].data(), nullptr};
        ref.emplace_back(distance(&q, &row, type), r);
      }
      std::sort(ref.begin(), ref.end());
      // 1000 is more than the live rows, so the search must stop at 622 hits without a filter and
      // 311 with one.
      for (size_t k : {1u, 10u, 1000u}) {
        Hits h(k);
        int got = flat_search(f.get(), &q, k, h.data(), type, filter ? "g" : nullptr, filter);
        ASSERT_EQ(got, static_cast<int>(std::min(k, ref.size())));
        for (int i = 0; i < got; ++i) {
          ASSERT_EQ(h[i].id, ref[i].second) << "type " << t << " k " << k << " i " << i;
          // Exact equality, not a tolerance: the index has to arrive at the same float as
          // distance() does.
          ASSERT_EQ(h[i].distance, ref[i].first);
          ASSERT_NE(h[i].vector, nullptr);
          EXPECT_EQ(0, std::memcmp(h[i].vector->data, rows[h[i].id].data(), dim * 4));
          EXPECT_STREQ(vector_get_metadata(h[i].vector, "g"), h[i].id % 2 ? "odd" : "even");
        }
      }
    }
  }
}

TEST(FlatSearch, TiesOrderByDistanceThenRowNumber) {
  // Distances from 0: 1, 1, 0.5, 1, 2.
  Flat f = flat_of(1, {{1}, {-1}, {0.5f}, {1}, {2}});
  float z = 0;
  QZ_Vector q{1, &z, nullptr};
  // Rows 0, 1 and 3 tie at distance 1 behind row 2 at 0.5. So k 2 cuts through the tie and keeps
  // row 0, k 3 adds row 1, and k 9 returns just the five rows there are.
  struct Case {
    size_t k;
    std::vector<size_t> want;
  } cases[] = {
      {1, {2}},       {2, {2, 0}},  // of three rows at the boundary distance the lowest number
                                    // stays
      {3, {2, 0, 1}}, {4, {2, 0, 1, 3}}, {9, {2, 0, 1, 3, 4}},
  };
  for (auto& c : cases) {
    Hits h(c.k);
    int got = flat_search(f.get(), &q, c.k, h.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr);
    EXPECT_EQ(ids(h, got), c.want) << "k=" << c.k;
  }
}

TEST(FlatSearch, TiesAtTheKthPlaceAcrossBatchesMatchBruteForce) {
  // Rows drawn from a handful of distinct vectors, so nearly every distance is tied many times
  // over and the k-th place is contested in every batch; the dimension is no multiple of any
  // block width. Without deletes whole batches are scored from the contiguous rows; with a few
  // deletes some batches take the gathered path.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-3, 3);
  const size_t dim = 37, n = 1000;
  std::vector<std::vector<float>> protos(6, std::vector<float>(dim));
  // Rounding leaves whole coordinates from -3 to 3. With six prototypes for 1000 rows, a query
  // sees at most six distinct distances.
  for (auto& p : protos)
    for (auto& x : p) x = std::round(u(rng));
  std::vector<std::vector<float>> rows;
  for (size_t i = 0; i < n; ++i) rows.push_back(protos[rng() % protos.size()]);
  // Each pass builds a new index over the same rows, so the deletes of the second pass can't
  // affect the first.
  for (bool deletes : {false, true}) {
    Flat f = flat_of(dim, rows);
    std::vector<bool> gone(n, false);
    // A row is marked gone only if flat_delete reported success, which keeps the reference in step
    // with what the index really dropped.
    if (deletes)
      for (size_t r : {3u, 300u, 301u, 777u}) gone[r] = flat_delete(f.get(), r) == 0;
    for (int t = 0; t <= 4; ++t) {
      auto type = static_cast<QZ_DistanceType>(t);
      // The query is itself one of the prototypes, so rows copied from it are exact matches and
      // tie with one another.
      QZ_Vector q{dim, protos[t % protos.size()].data(), nullptr};
      std::vector<std::pair<float, size_t>> ref;
      for (size_t r = 0; r < n; ++r) {
        if (gone[r]) continue;
        QZ_Vector row{dim, rows[r].data(), nullptr};
        ref.emplace_back(distance(&q, &row, type), r);
      }
      std::sort(ref.begin(), ref.end());
      for (size_t k : {1u, 7u, 10u, 64u, 300u}) {
        Hits h(k);
        int got = flat_search(f.get(), &q, k, h.data(), type, nullptr, nullptr);
        // At least 996 rows stay live and the largest k is 300, so each search must fill all k
        // places.
        ASSERT_EQ(got, static_cast<int>(k));
        for (int i = 0; i < got; ++i) {
          ASSERT_EQ(h[i].id, ref[i].second)
              << "type " << t << " k " << k << " i " << i << " deletes " << deletes;
          // Compares the bytes of the two floats, which is stricter than ==: a zero of the other
          // sign would fail here.
          ASSERT_EQ(std::memcmp(&h[i].distance, &ref[i].first, 4), 0);
        }
      }
    }
  }
}

// The NaN coordinate makes the distance of row 0 NaN, which has no place in an ordering. The row
// must drop out and leave rows 1 and 2 to fill both places.
TEST(FlatSearch, NaNRowIsSkippedAndEmptyStoresReturnZero) {
  Flat f = flat_of(2, {{NAN, 0}, {0, 1}, {0, 2}});
  float qd[2] = {0, 0};
  QZ_Vector q{2, qd, nullptr};
  Hits h(2);
  ASSERT_EQ(flat_search(f.get(), &q, 2, h.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr), 2);
  EXPECT_EQ(ids(h, 2), (std::vector<size_t>{1, 2}));
  h.clear();
  // The radius is far beyond the distances of rows 1 and 2, so only the NaN row can be missing
  // from the count.
  EXPECT_EQ(
      flat_range_search(f.get(), &q, 1e30f, h.data(), 3, QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr),
      2);
  h.clear();

  Flat empty(flat_create(2, nullptr, nullptr));
  // A marker value: both searches of the empty index must return 0 without writing to the hit
  // array.
  h[0].id = 42;
  EXPECT_EQ(flat_search(empty.get(), &q, 2, h.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr), 0);
  EXPECT_EQ(
      flat_range_search(empty.get(), &q, 1, h.data(), 2, QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr),
      0);
  EXPECT_EQ(h[0].id, 42u);  // untouched
  // With all its rows deleted, the index must answer like an empty one, although it was filled
  // before.
  for (size_t r = 0; r < 3; ++r) flat_delete(f.get(), r);
  EXPECT_EQ(flat_search(f.get(), &q, 2, h.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr), 0);
  EXPECT_EQ(flat_count(f.get()), 0u);
}

TEST(FlatRange, RowOrderRadiusBoundAndTruncation) {
  // The distances from 0 are 9, 3, 1, 2, 3, 0, 1 for rows 0 to 6. Hits come in row order, not by
  // distance: with max 2 rows 1 and 2 are returned even though row 5 is the exact match.
  Flat f = flat_of(1, {{9}, {3}, {-1}, {2}, {-3}, {0}, {1}});
  float z = 0;
  QZ_Vector q{1, &z, nullptr};
  const auto E = QZ_DISTANCE_EUCLIDEAN;
  struct Case {
    float radius;
    size_t max;
    std::vector<size_t> want;
  } cases[] = {
      {3, 10, {1, 2, 3, 4, 5, 6}},  // a distance equal to the radius is inside
      {3, 2, {1, 2}},               // five or more inside, max 2: the two lowest-numbered
      {0, 10, {5}},
      {1, 10, {2, 5, 6}},
  };
  for (auto& c : cases) {
    Hits h(c.max);
    int got = flat_range_search(f.get(), &q, c.radius, h.data(), c.max, E, nullptr, nullptr);
    EXPECT_EQ(ids(h, got), c.want) << "radius " << c.radius << " max " << c.max;
  }
  Hits h(2);
  // A negative radius and a max of zero are errors with their own return value, distinct from a
  // search that finds nothing.
  EXPECT_EQ(flat_range_search(f.get(), &q, -0.5f, h.data(), 2, E, nullptr, nullptr), -1);
  EXPECT_EQ(flat_range_search(f.get(), &q, 1, h.data(), 0, E, nullptr, nullptr), -1);
}

// The last row stores the pair the other way round, key "en" and value "lang", so a filter that
// mixed up keys and values would return row 3 for lang=en.
TEST(FlatFilter, HalfFilterMeansNoneAndPairsMustMatchBoth) {
  Flat f(flat_create(1, nullptr, nullptr));
  ASSERT_EQ(flat_insert(f.get(), vec({1}, "lang", "en")), 0);
  ASSERT_EQ(flat_insert(f.get(), vec({2}, "lang", "de")), 0);
  ASSERT_EQ(flat_insert(f.get(), vec({3})), 0);
  ASSERT_EQ(flat_insert(f.get(), vec({4}, "en", "lang")), 0);
  float z = 0;
  QZ_Vector q{1, &z, nullptr};
  struct Case {
    const char *key, *value;
    std::vector<size_t> want;
  } cases[] = {
      {"lang", "en", {0}},
      {"lang", nullptr, {0, 1, 2, 3}},
      {nullptr, "en", {0, 1, 2, 3}},
      {"lang", "fr", {}},
      {"lang", "e", {}},  // byte for byte, not a prefix
  };
  for (auto& c : cases) {
    Hits h(4);
    int got = flat_search(f.get(), &q, 4, h.data(), QZ_DISTANCE_EUCLIDEAN, c.key, c.value);
    EXPECT_EQ(ids(h, got), c.want);
    h.clear();
    // Radius 10 takes in all four rows, and their distances 1 to 4 rise with the row number.
    // Distance order and row order therefore agree, and one expected list serves both searches.
    got = flat_range_search(f.get(), &q, 10, h.data(), 4, QZ_DISTANCE_EUCLIDEAN, c.key, c.value);
    EXPECT_EQ(ids(h, got), c.want);
  }
}

TEST(FlatRows, InsertDeleteUpdateCountAndErrors) {
  // The store is created here and lent to the index, so the test can look into it directly and
  // must destroy it itself.
  QZ_SoAStorage* store = soa_storage_create(2, 0);
  Flat f(flat_create(2, nullptr, store));
  EXPECT_EQ(flat_create(3, nullptr, store), nullptr);  // a borrowed store must match
  EXPECT_EQ(flat_create(0, nullptr, nullptr), nullptr);
  QZ_Vector* wrong = vec({1, 2, 3}, "k", "v");
  EXPECT_EQ(flat_insert(f.get(), wrong), -1);  // stays the caller's, unchanged
  EXPECT_STREQ(vector_get_metadata(wrong, "k"), "v");
  vector_destroy(wrong);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(flat_insert(f.get(), vec({float(i), 0}, "k", "v")), 0);
  EXPECT_EQ(store->count, 3u);
  ASSERT_NE(store->metadata[0], nullptr);  // the row took the list

  float nd[2] = {7, 7};
  // The calls run while the array is initialised, and a braced list is evaluated from left to
  // right. The order matters: row 1 must be deleted before the update that expects to be refused,
  // and deleting it again still returns 0.
  struct Case {
    const char* what;
    int got, want;
  } cases[] = {
      {"delete", flat_delete(f.get(), 1), 0},
      {"delete again", flat_delete(f.get(), 1), 0},
      {"delete past end", flat_delete(f.get(), 3), -1},
      {"update deleted", flat_update(f.get(), 1, nd, 2), -1},
      {"update wrong dimension", flat_update(f.get(), 0, nd, 3), -1},
      {"update past end", flat_update(f.get(), 5, nd, 2), -1},
      {"update null data", flat_update(f.get(), 0, nullptr, 2), -1},
      {"update", flat_update(f.get(), 2, nd, 2), 0},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // The repeated delete is counted once, so three rows less one leaves 2. The store's own count
  // stays at 3, because a deleted row keeps its slot and the row numbers don't shift.
  EXPECT_EQ(flat_count(f.get()), 2u);
  // Row 2 starts at 2 * 2 = 4 in the contiguous data, so this is its first coordinate after the
  // update.
  EXPECT_EQ(store->data[4], 7.0f);
  EXPECT_STREQ(store->metadata[2]->value, "v");  // update keeps the metadata
  f.reset();
  EXPECT_EQ(store->count, 3u);  // a borrowed store outlives the index
  soa_storage_destroy(store);
}

// ---- the section -------------------------------------------------------------------------------

std::string save(const QZ_FlatIndex* f, int* rc) {
  // Returns the bytes flat_save wrote to the stream; its return code goes to the caller through
  // rc.
  return capture([&](FILE* out) { return flat_save(f, out, 4); }, rc);
}

// Whatever out held is destroyed. Since p starts as null, out ends up null unless flat_load stored
// an index, which is how the tests check that a refused section hands nothing back.
int load(const std::string& bytes, Flat& out, size_t dim) {
  void* p = nullptr;
  int rc = feed(bytes, [&](FILE* in) { return flat_load(&p, in, dim, 4); });
  out.reset(static_cast<QZ_FlatIndex*>(p));
  return rc;
}

// Both rows are deleted before saving, yet their coordinates and metadata must still be written
// and come back on load.
TEST(FlatSection, BytesRoundTripDeletedRowsAndReversedPairs) {
  QZ_FlatConfig cfg{0};
  Flat f(flat_create(2, &cfg, nullptr));
  const char* ks[] = {"a", "b"};
  const char* vs[] = {"1", "2"};
  QZ_Vector* v = vec({1, 2});
  v->metadata = metadata_from_keys_values(ks, vs, 2);
  ASSERT_EQ(flat_insert(f.get(), v), 0);
  ASSERT_EQ(flat_insert(f.get(), vec({3, 4})), 0);
  flat_delete(f.get(), 0);
  flat_delete(f.get(), 1);
  int rc;
  std::string bytes = save(f.get(), &rc);
  ASSERT_EQ(rc, 0);
  // The section starts with the dimension, use_simd and the row count. Each row then has its
  // deleted flag, its coordinates and its number of pairs, and each pair is a length and bytes for
  // the key, then the same for the value. The second row has no pairs and ends with 0.
  std::string want;
  put_u32(want, 2);
  put_u32(want, 0);
  put_u32(want, 2);
  put_u32(want, 1);
  put_f32(want, 1);
  put_f32(want, 2);
  put_u32(want, 2);
  put_u32(want, 1);
  want += "a";
  put_u32(want, 1);
  want += "1";
  put_u32(want, 1);
  want += "b";
  put_u32(want, 1);
  want += "2";
  put_u32(want, 1);
  put_f32(want, 3);
  put_f32(want, 4);
  put_u32(want, 0);
  EXPECT_EQ(bytes, want);

  Flat back;
  ASSERT_EQ(load(bytes, back, 0), 0);  // 0 takes the stored dimension
  EXPECT_EQ(flat_count(back.get()), 0u);
  QZ_SoAStorage* s = back->storage;
  ASSERT_EQ(s->count, 2u);
  EXPECT_EQ(s->deleted[0], 1);
  EXPECT_EQ(s->data[3], 4.0f);
  EXPECT_EQ(back->config.use_simd, 0);
  // Unlike the index over a lent store in FlatRows, a loaded index owns the storage it was read
  // into.
  EXPECT_EQ(back->owns_storage, 1);
  ASSERT_NE(s->metadata[0], nullptr);
  EXPECT_STREQ(s->metadata[0]->key, "b");  // a=1, b=2 loads with b=2 first
  EXPECT_STREQ(s->metadata[0]->next->key, "a");

  Flat other;
  // A nonzero dimension must equal the stored one, here 2, or the load is refused.
  EXPECT_EQ(load(bytes, other, 16), -1);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(flat_save(nullptr, stdout, 4), -1);
  EXPECT_EQ(flat_load(nullptr, stdin, 0, 4), -1);
}

TEST(FlatSection, EveryTruncationAndRandomFlipsLoadCleanlyOrFail) {
  std::mt19937 rng(11);
  Flat f(flat_create(3, nullptr, nullptr));
  for (int i = 0; i < 30; ++i) {
    QZ_Vector* v = vec({float(i), float(-i), 0.5f});
    if (i % 3 == 0) vector_set_metadata(v, "key", i % 2 ? "odd" : "");
    if (i % 5 == 0) vector_set_metadata(v, "second", "x");
    ASSERT_EQ(flat_insert(f.get(), v), 0);
    // Rows 0, 7, 14, 21 and 28 are deleted, so the section holds both live and deleted rows, with
    // and without metadata.
    if (i % 7 == 0) flat_delete(f.get(), i);
  }
  int rc;
  std::string bytes = save(f.get(), &rc);
  ASSERT_EQ(rc, 0);
  // Tries each proper prefix, the empty input included; the full length is left out because it
  // loads.
  for (size_t len = 0; len < bytes.size(); ++len) {
    Flat b;
    ASSERT_EQ(load(bytes.substr(0, len), b, 3), -1) << len;
    ASSERT_EQ(b, nullptr);
  }
  // Counts and lengths that promise more than the input holds are refused up front.
  std::string huge;
  // Dimension 3 and a row count of 4,294,967,295, with no row bytes behind it.
  put_u32(huge, 3);
  put_u32(huge, 1);
  put_u32(huge, 0xffffffffu);
  Flat b0;
  EXPECT_EQ(load(huge, b0, 0), -1);
  std::string wide;
  put_u32(wide, 0xfffffff0u);
  put_u32(wide, 1);
  put_u32(wide, 1);
  EXPECT_EQ(load(wide, b0, 0), -1);
  std::string wide_empty;  // no rows to vouch for a dimension of two billion
  put_u32(wide_empty, 0x7fffffffu);
  put_u32(wide_empty, 1);
  put_u32(wide_empty, 0);
  EXPECT_EQ(load(wide_empty, b0, 0), -1);
  std::string empty;
  // The counterpart to the refused header above: having no rows is fine in itself when the
  // dimension is modest.
  put_u32(empty, 5);
  put_u32(empty, 1);
  put_u32(empty, 0);
  ASSERT_EQ(load(empty, b0, 0), 0);
  EXPECT_EQ(flat_count(b0.get()), 0u);
  EXPECT_EQ(b0->dimension, 5u);

  float qd[3] = {1, 1, 1};
  QZ_Vector q{3, qd, nullptr};
  // Each trial flips one to four random bits. A flip inside a coordinate still leaves a
  // well-formed section, and two flips can cancel out, so success and refusal are both accepted.
  for (int trial = 0; trial < 3000; ++trial) {
    std::string bad = bytes;
    for (int k = 0; k <= trial % 4; ++k)
      bad[rng() % bad.size()] ^= static_cast<char>(1u << (rng() % 8));
    Flat b;
    // Dimension 0 accepts the stored value, so a damaged dimension field isn't turned away merely
    // for differing from 3.
    int r = load(bad, b, 0);
    ASSERT_TRUE(r == 0 || r == -1);
    ASSERT_EQ(r == 0, b != nullptr);
    // The query has three coordinates, so an index whose dimension was changed by a flip can't be
    // searched with it.
    if (b && b->dimension == 3) {
      Hits h(4);
      // Flips may have altered flags, coordinates or metadata, so the hits can't be predicted; the
      // search only has to finish without an error.
      EXPECT_GE(flat_search(b.get(), &q, 4, h.data(), QZ_DISTANCE_EUCLIDEAN, "key", "odd"), 0);
    }
  }
}

}  // namespace

}  // namespace flat_test
