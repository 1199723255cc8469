/*
 * Checks the IVF-Flat index: training, insertion, nearest and range search, filters, deletion,
 * update and the saved section. An index has to be trained before it takes entries, so the tests
 * train first, then insert, then compare hits with a brute-force scan or with points placed by
 * hand. Ids count up from 0 in insertion order, which lets a test use an id as a row number.
 * Saving into a byte vector and loading from it lets tests read fields at known offsets, patch
 * them or cut the bytes short.
 */
#include "index/ivfflat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "index/ivf_test_util.hpp"
#include "index/ivfflat.hpp"
#include "schema/vector.h"

namespace ivfflat_test {

namespace {

using namespace ivftest;

// With this deleter the index is released even when a failing ASSERT returns from the test early.
// unique_ptr skips the deleter for null, so an empty Index is a valid "no index" value.
struct IndexDeleter {
  void operator()(QZ_IVFFlatIndex* i) const { ivfflat_destroy(i); }
};
using Index = std::unique_ptr<QZ_IVFFlatIndex, IndexDeleter>;

// Passing iters = 0 keeps the seed vectors as centroids, which is how tests put lists at chosen
// places.
Index make(size_t dim, size_t nlist, size_t nprobe, size_t iters = 10) {
  QZ_IVFFlatConfig c{nlist, nprobe, iters, 0};
  return Index(ivfflat_create(dim, &c));
}

// An index trained on `rows` with every row inserted in order (ids = row numbers).
Index filled(const std::vector<float>& rows, size_t dim, size_t nlist, size_t nprobe) {
  // Training has to come before the loop, as an untrained index refuses every insert.
  Index idx = make(dim, nlist, nprobe);
  // EXPECT rather than ASSERT, here and below: ASSERT returns without a value and does not compile
  // in a function that returns one.
  EXPECT_EQ(ivfflat_train(idx.get(), rows.data(), rows.size() / dim), 0);
  for (size_t i = 0; i < rows.size() / dim; ++i) {
    // Tags cycle 0, 1, 2 with the row number, so filtering on one tag keeps every third row: 30 of
    // 90.
    std::string tag = std::to_string(i % 3);
    EXPECT_EQ(ivfflat_insert(idx.get(), vec(rows.data() + i * dim, dim, {{"tag", tag.c_str()}})),
              0);
  }
  return idx;
}

// load_bytes passes the same 4, so both directions agree on that argument.
std::vector<unsigned char> save_bytes(const QZ_IVFFlatIndex* idx) {
  return section_bytes([&](FILE* f) { return ivfflat_save(idx, f, 4); });
}

// Loads only the first `len` bytes, so a caller can cut a section short. With `dim` 0 the
// section's own dimension is accepted; any other value has to match it. Failure gives an empty
// Index, which tests check with EXPECT_FALSE.
Index load_bytes(const std::vector<unsigned char>& b, size_t len, size_t dim = 0) {
  FILE* f = stream_of(b, len);
  // A marker that is never dereferenced. Being non-null, it shows the difference between an output
  // left alone and one set to null.
  void* out = reinterpret_cast<void*>(0x1);
  int rc = ivfflat_load(&out, f, dim, 4);
  std::fclose(f);
  if (rc != 0) {
    EXPECT_EQ(out, reinterpret_cast<void*>(0x1));  // untouched on failure
    return Index();
  }
  return Index(static_cast<QZ_IVFFlatIndex*>(out));
}

TEST(IvfFlat, ProbingEveryListGivesTheExactResult) {
  const size_t dim = 24, n = 600;
  std::vector<float> rows = clustered(n, dim, 12, 1);
  // 16 lists and 16 probes: every row is scored, so any difference from the full scan is an error
  // in scoring or ordering, not a missed list.
  Index idx = filled(rows, dim, 16, 16);
  std::vector<float> queries = clustered(20, dim, 12, 2);
  for (auto type : {QZ_DISTANCE_EUCLIDEAN, QZ_DISTANCE_COSINE, QZ_DISTANCE_DOT_PRODUCT,
                    QZ_DISTANCE_MANHATTAN}) {
    for (size_t qi = 0; qi < 20; ++qi) {
      const float* q = queries.data() + qi * dim;
      QZ_Vector qv{dim, const_cast<float*>(q), nullptr};
      Results res(10);
      int got = ivfflat_search(idx.get(), &qv, 10, res.data(), type, nullptr, nullptr);
      auto want = brute_knn(rows, dim, q, 10, type);
      // The count is taken from the reference rather than fixed at 10, because brute_knn drops
      // negative scores except under dot product.
      ASSERT_EQ(got, static_cast<int>(want.size()));
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(res[i].id, want[i].id) << "type " << type << " q " << qi << " i " << i;
        // Comparing bytes is stricter than comparing floats: 0.0f and -0.0f would be equal as
        // floats but fail here.
        EXPECT_EQ(std::memcmp(&res[i].distance, &want[i].dist, 4), 0);
        ASSERT_NE(res[i].vector, nullptr);
        // Works because filled() inserts in row order, so the id gives the offset of the row that
        // the hit must carry.
        EXPECT_EQ(std::memcmp(res[i].vector->data, rows.data() + res[i].id * dim, dim * 4), 0);
        EXPECT_EQ(res[i].sparse_vector, nullptr);
        EXPECT_EQ(res[i].is_sparse, 0);
      }
    }
  }
}

TEST(IvfFlat, PerCallProbeCountOverridesTheConfiguration) {
  const size_t dim = 16, n = 400;
  std::vector<float> rows = clustered(n, dim, 10, 3);
  // One probe out of 20 lists is configured, so the plain search below sees a single list while
  // the per-call count reaches all of them.
  Index idx = filled(rows, dim, 20, 1);
  std::vector<float> queries = clustered(10, dim, 10, 4);
  size_t differ = 0;
  for (size_t qi = 0; qi < 10; ++qi) {
    QZ_Vector qv{dim, queries.data() + qi * dim, nullptr};
    Results all(8), one(8);
    int a = qz::ivf::ivfflat_search_nprobe(idx.get(), &qv, 8, all.data(), QZ_DISTANCE_EUCLIDEAN,
                                           nullptr, nullptr, 1000);  // lowered to nlist
    int b = ivfflat_search(idx.get(), &qv, 8, one.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr);
    auto want = brute_knn(rows, dim, qv.data, 8, QZ_DISTANCE_EUCLIDEAN);
    ASSERT_EQ(a, 8);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(all[i].id, want[i].id);
    ASSERT_GE(b, 0);  // the nearest list may even be empty
    // The count is tested first because slot 7 is filled only when eight hits came back. Looking
    // at the last hit is enough: one probe sees a subset of the rows, so if its eighth best is the
    // true eighth, the seven before it are the true ones as well, ties aside.
    if (b != 8 || one[7].id != want[7].id) ++differ;
  }
  EXPECT_GT(differ, 0u);  // one probe alone is not exhaustive on this data
}

TEST(IvfFlat, RefusalsBeforeAndDuringTraining) {
  const size_t dim = 4;
  std::vector<float> rows = clustered(10, dim, 2, 5);
  EXPECT_EQ(ivfflat_create(0, nullptr), nullptr);
  Index idx = make(dim, 8, 2);
  EXPECT_EQ(ivfflat_is_trained(idx.get()), 0);
  EXPECT_EQ(ivfflat_is_trained(nullptr), 0);
  // This vector is offered twice. The refused insert leaves it with the test, so it can be offered
  // again after training; once that insert returns 0 it belongs to the index and must not be
  // destroyed here.
  QZ_Vector* v = vec(rows.data(), dim);
  EXPECT_EQ(ivfflat_insert(idx.get(), v), -1);  // untrained: stays the caller's
  QZ_Vector qv{dim, rows.data(), nullptr};
  Results res(4);
  EXPECT_EQ(ivfflat_search(idx.get(), &qv, 4, res.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr),
            -1);
  EXPECT_EQ(ivfflat_range_search(idx.get(), &qv, 1.0f, res.data(), 4, QZ_DISTANCE_EUCLIDEAN,
                                 nullptr, nullptr),
            -1);
  EXPECT_EQ(ivfflat_train(idx.get(), rows.data(), 7), -1);  // fewer rows than lists
  EXPECT_EQ(ivfflat_train(idx.get(), nullptr, 10), -1);
  EXPECT_EQ(ivfflat_train(idx.get(), rows.data(), 0), -1);
  // None of the three refused calls may leave the index half trained.
  EXPECT_EQ(ivfflat_is_trained(idx.get()), 0);
  // Eight rows for eight lists is the smallest training set accepted; seven failed above.
  ASSERT_EQ(ivfflat_train(idx.get(), rows.data(), 8), 0);
  // Refused for its dimension, so the test still owns it and has to destroy it.
  QZ_Vector* wrong = vector_create(dim + 1);
  EXPECT_EQ(ivfflat_insert(idx.get(), wrong), -1);
  vector_destroy(wrong);
  EXPECT_EQ(ivfflat_insert(idx.get(), v), 0);
  EXPECT_EQ(ivfflat_count(idx.get()), 1u);
  QZ_Vector bad{dim + 1, rows.data(), nullptr};
  EXPECT_EQ(ivfflat_search(idx.get(), &bad, 4, res.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr),
            -1);
  // Asking for zero results is an error, not an empty answer.
  EXPECT_EQ(ivfflat_search(idx.get(), &qv, 0, res.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr),
            -1);
  QZ_Vector nodata{dim, nullptr, nullptr};
  EXPECT_EQ(
      ivfflat_search(idx.get(), &nodata, 4, res.data(), QZ_DISTANCE_DOT_PRODUCT, nullptr, nullptr),
      -1);
  EXPECT_EQ(ivfflat_range_search(idx.get(), &qv, -1.0f, res.data(), 4, QZ_DISTANCE_EUCLIDEAN,
                                 nullptr, nullptr),
            -1);

  // nlist 0: created, never trained; nprobe 0 finds nothing.
  Index none = make(dim, 0, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(ivfflat_train(none.get(), rows.data(), 10), -1);
  // Unlike k = 0, a probe count of 0 is legal: the search succeeds with no hits even though an
  // entry equal to the query is stored.
  Index zero_probe = make(dim, 2, 0);
  ASSERT_EQ(ivfflat_train(zero_probe.get(), rows.data(), 10), 0);
  ASSERT_EQ(ivfflat_insert(zero_probe.get(), vec(rows.data(), dim)), 0);
  EXPECT_EQ(
      ivfflat_search(zero_probe.get(), &qv, 4, res.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr),
      0);
}

TEST(IvfFlat, SeedsAreTheFirstVectorsAndAnEmptyClusterKeepsItsCentroid) {
  // 1-D, nlist 2: with 0 iterations the centroids are the first two vectors.
  const float rows[] = {3.0f, 7.0f, 7.5f, 8.0f};
  Index a = make(1, 2, 2, 0);
  ASSERT_EQ(ivfflat_train(a.get(), rows, 4), 0);
  auto b = save_bytes(a.get());
  // The header takes 28 bytes (seven 32-bit words) and the centroids follow as floats, so in one
  // dimension they stand at 28 and 32.
  EXPECT_EQ(rd_f32(b, 28), 3.0f);
  EXPECT_EQ(rd_f32(b, 32), 7.0f);
  // Equal seeds: the lower one wins every tie, the other receives nothing and stays put.
  const float dup[] = {5.0f, 5.0f, 5.0f, 9.0f};
  // One iteration over 5, 5, 5, 9 with both seeds at 5: every vector is equally far from both, so
  // centroid 0 takes all four and moves to 24 / 4 = 6. Centroid 1 has nothing to average and stays
  // at 5.
  Index c = make(1, 2, 2, 1);
  ASSERT_EQ(ivfflat_train(c.get(), dup, 4), 0);
  b = save_bytes(c.get());
  EXPECT_EQ(rd_f32(b, 28), 6.0f);
  EXPECT_EQ(rd_f32(b, 32), 5.0f);
}

TEST(IvfFlat, TiesKeepTheFirstVisitedEntry) {
  const float train[] = {0.0f, 10.0f};
  Index idx = make(1, 2, 2, 0);
  ASSERT_EQ(ivfflat_train(idx.get(), train, 2), 0);
  // List 0: ids 0, 1, 3 at 4.0; list 1: id 2 at 5.5.
  const float vals[] = {4.0f, 4.0f, 5.5f, 4.0f};
  // Centroids are 0 and 10, so 4.0 goes to list 0 (squared distance 16 against 36) and 5.5 to list
  // 1 (30.25 against 20.25).
  for (float v : vals) ASSERT_EQ(ivfflat_insert(idx.get(), vec(&v, 1)), 0);
  // Inside one list the newer entries come first: of three equal ones, 3 and 1 stay.
  float q = 4.5f;
  // All three entries at 4.0 are 0.5 away and id 2 is 1.0 away. List 0 is walked 3, 1, 0: the
  // first two fill the result, and id 0 only equals the worst kept, so it does not displace it.
  QZ_Vector qv{1, &q, nullptr};
  Results res(2);
  ASSERT_EQ(ivfflat_search(idx.get(), &qv, 2, res.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr),
            2);
  std::vector<size_t> ids = {res[0].id, res[1].id};
  // Sorted because this check is about which two entries stay, not about the order of equal
  // distances.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<size_t>{1, 3}));
  // Across lists the nearer list comes first: 4.0 and 5.5 are both 0.75 from 4.75.
  res.clear();
  // qv points at q, so this assignment changes the query. List 0 is still visited first, its
  // centroid being 4.75 away against 5.25.
  q = 4.75f;
  ASSERT_EQ(ivfflat_search(idx.get(), &qv, 1, res.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr),
            1);
  EXPECT_EQ(res[0].distance, 0.75f);
  // Id 3 is the first entry visited; ids 1, 0 and 2 have the same distance and cannot replace it.
  EXPECT_EQ(res[0].id, 3u);
}

TEST(IvfFlat, RangeSearchKeepsVisitingOrderAndStopsAtTheMaximum) {
  const float train[] = {0.0f, 10.0f};
  Index idx = make(1, 2, 2, 0);
  ASSERT_EQ(ivfflat_train(idx.get(), train, 2), 0);
  // Ids 0, 2 and 4 (values 1, 2, 3) fall in list 0, ids 1 and 3 (values 9, 11) in list 1.
  const float vals[] = {1.0f, 9.0f, 2.0f, 11.0f, 3.0f};
  for (float v : vals) ASSERT_EQ(ivfflat_insert(idx.get(), vec(&v, 1)), 0);
  float q = 2.0f;
  QZ_Vector qv{1, &q, nullptr};
  Results res(5);
  // List 0 first (ids 4, 2, 0 newest first), then list 1 (3, 1); radius 1 counts exactly 1.
  int n = ivfflat_range_search(idx.get(), &qv, 1.0f, res.data(), 5, QZ_DISTANCE_EUCLIDEAN, nullptr,
                               nullptr);
  ASSERT_EQ(n, 3);
  // The distances in this order are 1, 0, 1: range hits come as they are visited and are not
  // sorted by distance.
  EXPECT_EQ(res[0].id, 4u);
  EXPECT_EQ(res[1].id, 2u);
  EXPECT_EQ(res[2].id, 0u);
  // The hits own their vectors, so they are released before the same slots are filled again.
  res.clear();
  n = ivfflat_range_search(idx.get(), &qv, 100.0f, res.data(), 4, QZ_DISTANCE_EUCLIDEAN, nullptr,
                           nullptr);
  ASSERT_EQ(n, 4);
  // All five entries lie within radius 100, but the walk 4, 2, 0, 3 fills the four slots and never
  // reaches id 1.
  EXPECT_EQ(res[3].id, 3u);
  res.clear();
  n = ivfflat_range_search(idx.get(), &qv, 100.0f, res.data(), 5, QZ_DISTANCE_EUCLIDEAN, "k", "v");
  EXPECT_EQ(n, 0);  // no entry has metadata
}

TEST(IvfFlat, FilterDotProductAndNegativeScores) {
  const size_t dim = 8;
  std::vector<float> rows = clustered(90, dim, 3, 9);
  Index idx = filled(rows, dim, 4, 4);
  QZ_Vector qv{dim, rows.data(), nullptr};
  Results res(90);
  int n = ivfflat_search(idx.get(), &qv, 90, res.data(), QZ_DISTANCE_EUCLIDEAN, "tag", "1");
  // 90 rows with tags cycling through three values leave exactly 30 with tag 1, and k = 90 leaves
  // room for all of them.
  ASSERT_EQ(n, 30);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(res[i].id % 3, 1u);
    ASSERT_NE(res[i].vector, nullptr);
    EXPECT_STREQ(vector_get_metadata(res[i].vector, "tag"), "1");
  }
  res.clear();
  n = ivfflat_search(idx.get(), &qv, 90, res.data(), QZ_DISTANCE_DOT_PRODUCT, nullptr, nullptr);
  ASSERT_EQ(n, 90);  // negative dot-product scores are kept
  // Hits are ordered by ascending score, so the first one has the lowest score of all.
  EXPECT_LT(res[0].distance, 0.0f);
  auto want = brute_knn(rows, dim, rows.data(), 90, QZ_DISTANCE_DOT_PRODUCT);
  for (int i = 0; i < n; ++i) EXPECT_EQ(res[i].id, want[i].id);
}

TEST(IvfFlat, DeleteUpdateAndCount) {
  const size_t dim = 2;
  const float train[] = {0, 0, 100, 100};
  // One probe and no iterations: a search sees only the list of the nearer corner, (0,0) or
  // (100,100), so its hits reveal which list an entry is in.
  Index idx = make(dim, 2, 1, 0);
  ASSERT_EQ(ivfflat_train(idx.get(), train, 2), 0);
  const float a[] = {1, 1}, b[] = {2, 2}, c[] = {99, 99};
  ASSERT_EQ(ivfflat_insert(idx.get(), vec(a, dim, {{"name", "a"}})), 0);
  ASSERT_EQ(ivfflat_insert(idx.get(), vec(b, dim)), 0);
  ASSERT_EQ(ivfflat_insert(idx.get(), vec(c, dim)), 0);
  EXPECT_EQ(ivfflat_count(idx.get()), 3u);
  EXPECT_EQ(ivfflat_delete(idx.get(), 1), 0);
  // A deleted id stays known but flagged, and deleting it again fails just like the unknown id 7
  // below.
  EXPECT_EQ(ivfflat_delete(idx.get(), 1), -1);
  EXPECT_EQ(ivfflat_delete(idx.get(), 7), -1);
  EXPECT_EQ(ivfflat_count(idx.get()), 2u);
  EXPECT_EQ(ivfflat_update(idx.get(), 1, a, dim), -1);  // deleted
  EXPECT_EQ(ivfflat_update(idx.get(), 0, a, dim + 1), -1);
  EXPECT_EQ(ivfflat_update(idx.get(), 9, a, dim), -1);
  // Entry 0 moves near the second centroid: a one-probe search there finds it, with its id and
  // metadata; one near the first centroid no longer does.
  const float far[] = {98, 98};
  // (98,98) is nearer to (100,100) than to (0,0), so the update has to move the entry to the other
  // list and not merely overwrite its values.
  ASSERT_EQ(ivfflat_update(idx.get(), 0, far, dim), 0);
  QZ_Vector qfar{dim, const_cast<float*>(far), nullptr};
  Results res(3);
  // The second list now holds entry 0 and entry 2, hence two hits although three were asked for.
  ASSERT_EQ(
      ivfflat_search(idx.get(), &qfar, 3, res.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr), 2);
  EXPECT_EQ(res[0].id, 0u);
  EXPECT_EQ(res[0].distance, 0.0f);
  EXPECT_STREQ(vector_get_metadata(res[0].vector, "name"), "a");
  res.clear();
  QZ_Vector qnear{dim, const_cast<float*>(a), nullptr};
  // The first list has only the deleted entry 1 left, so the search succeeds with nothing to
  // return.
  EXPECT_EQ(
      ivfflat_search(idx.get(), &qnear, 3, res.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr), 0);
  // The deleted entry still travels in the section, with its flag.
  auto bytes = save_bytes(idx.get());
  Index back = load_bytes(bytes, bytes.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(ivfflat_count(back.get()), 2u);
  // Refused because the flag came back with the entry; the live id 2 can still be deleted.
  EXPECT_EQ(ivfflat_delete(back.get(), 1), -1);
  EXPECT_EQ(ivfflat_delete(back.get(), 2), 0);
}

TEST(IvfFlat, RetrainingReplacesEveryEntry) {
  const size_t dim = 2;
  const float first[] = {0, 0, 1, 1};
  Index idx = make(dim, 2, 1, 0);
  ASSERT_EQ(ivfflat_train(idx.get(), first, 2), 0);
  const float pts[] = {50, 50, -50, -50, 51, 51};
  // Under the first centroids, (50,50) and (51,51) share the list of (1,1), while (-50,-50) goes
  // to the list of (0,0).
  for (int i = 0; i < 3; ++i) ASSERT_EQ(ivfflat_insert(idx.get(), vec(pts + 2 * i, dim)), 0);
  ASSERT_EQ(ivfflat_delete(idx.get(), 2), 0);
  // New centroids at the data: each one-probe search now finds its own entry.
  const float second[] = {50, 50, -50, -50};
  // Training an index that already has entries keeps them and sorts them into lists again by the
  // new centroids.
  ASSERT_EQ(ivfflat_train(idx.get(), second, 2), 0);
  for (int i = 0; i < 2; ++i) {
    QZ_Vector q{dim, const_cast<float*>(pts + 2 * i), nullptr};
    Results res(3);
    // Only one hit for k = 3: the list at (50,50) also holds id 2, which is deleted, and the other
    // list holds id 1 alone.
    ASSERT_EQ(ivfflat_search(idx.get(), &q, 3, res.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr),
              1);
    EXPECT_EQ(res[0].id, static_cast<size_t>(i));
  }
  EXPECT_EQ(ivfflat_count(idx.get()), 2u);
  EXPECT_EQ(ivfflat_delete(idx.get(), 2), -1);  // still there, still deleted
  const float next[] = {-49, -49};
  ASSERT_EQ(ivfflat_insert(idx.get(), vec(next, dim)), 0);
  QZ_Vector q{dim, const_cast<float*>(next), nullptr};
  Results res(1);
  ASSERT_EQ(ivfflat_search(idx.get(), &q, 1, res.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr),
            1);
  // The new entry is 3, not a reused 2: deleting an entry does not free its id.
  EXPECT_EQ(res[0].id, 3u);  // ids keep counting
}

TEST(IvfFlat, SectionRoundTripLayoutAndResults) {
  const size_t dim = 6;
  std::vector<float> rows = clustered(120, dim, 5, 13);
  QZ_IVFFlatConfig cfg{4, 10, 5, 1};  // nprobe above nlist is lowered
  Index idx(ivfflat_create(dim, &cfg));
  ASSERT_EQ(ivfflat_train(idx.get(), rows.data(), 120), 0);
  for (size_t i = 0; i < 120; ++i)
    ASSERT_EQ(ivfflat_insert(idx.get(), vec(rows.data() + i * dim, dim, {{"a", "1"}, {"b", "2"}})),
              0);
  ASSERT_EQ(ivfflat_delete(idx.get(), 5), 0);
  auto bytes = save_bytes(idx.get());
  // Dimension 6, 4 lists, probes already lowered from 10 to 4, 5 iterations, two words of 1, and
  // the next id. The next id counts ids handed out, so deleting entry 5 leaves it at 120.
  const uint32_t head[] = {6, 4, 4, 5, 1, 1, 120};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(rd_u32(bytes, 4 * i), head[i]) << i;
  // Four centroids of six floats take 96 bytes, which puts the list count at byte 124.
  EXPECT_EQ(rd_u32(bytes, 28 + 4 * 4 * 6), 4u);  // list count after the centroids
  // Saved pairs stand in list order: b (set last) first.
  size_t first_entry = 28 + 96 + 4 + 4;
  // The first entry starts at 132, after the list count and the first list's entry count; this
  // needs list 0 to hold an entry. Eight bytes beginning with the id and 24 bytes of vector
  // follow, so the pair count is at 164.
  size_t pairs = first_entry + 8 + dim * 4;
  EXPECT_EQ(rd_u32(bytes, pairs), 2u);
  EXPECT_EQ(bytes[pairs + 8], 'b');

  Index back = load_bytes(bytes, bytes.size(), dim);
  ASSERT_TRUE(back);
  // 120 inserted less the one deleted, which is still in the section but not counted.
  EXPECT_EQ(ivfflat_count(back.get()), 119u);
  // A caller that states a dimension gets a section of that dimension or nothing: 7 is refused for
  // 6.
  EXPECT_FALSE(load_bytes(bytes, bytes.size(), dim + 1));
  // Loading reverses each entry's pairs, so saving again swaps them back: a second round trip
  // reproduces the original bytes.
  auto again = save_bytes(back.get());
  EXPECT_EQ(again.size(), bytes.size());
  Index third = load_bytes(again, again.size());
  ASSERT_TRUE(third);
  // Equal bytes also show that centroids, ids, delete flags and the order inside each list survive
  // loading.
  EXPECT_EQ(save_bytes(third.get()), bytes);
  std::vector<float> queries = clustered(8, dim, 5, 14);
  for (size_t qi = 0; qi < 8; ++qi) {
    QZ_Vector qv{dim, queries.data() + qi * dim, nullptr};
    Results r1(10), r2(10);
    int n1 = ivfflat_search(idx.get(), &qv, 10, r1.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr);
    int n2 =
        ivfflat_search(back.get(), &qv, 10, r2.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr);
    ASSERT_EQ(n1, n2);
    for (int i = 0; i < n1; ++i) {
      EXPECT_EQ(r1[i].id, r2[i].id);
      // Exact equality holds because the vectors are stored as raw floats and come back unchanged.
      EXPECT_EQ(r1[i].distance, r2[i].distance);
    }
  }
  // Loaded pairs come back reversed: a first.
  QZ_Vector qv{dim, rows.data(), nullptr};
  Results r(1);
  ASSERT_EQ(ivfflat_search(back.get(), &qv, 1, r.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr),
            1);
  EXPECT_EQ(r[0].id, 0u);
}

TEST(IvfFlat, UntrainedSectionAndCraftedDamage) {
  Index idx = make(3, 5, 2);
  auto bytes = save_bytes(idx.get());
  // An untrained section has no centroids: the header, the list count 5, and five entry counts
  // make 28 + 4 + 20 = 52 bytes.
  ASSERT_EQ(bytes.size(), 28u + 4 + 5 * 4);
  Index back = load_bytes(bytes, bytes.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(ivfflat_is_trained(back.get()), 0);

  const size_t dim = 2;
  const float train[] = {0, 0, 5, 5};
  Index t = make(dim, 2, 2, 0);
  ASSERT_EQ(ivfflat_train(t.get(), train, 2), 0);
  ASSERT_EQ(ivfflat_insert(t.get(), vec(train, dim)), 0);
  ASSERT_EQ(ivfflat_insert(t.get(), vec(train, dim)), 0);
  auto good = save_bytes(t.get());
  // Both entries sit in list 0, newest first: ids at 28+16+4+4 and after one entry.
  const size_t e0 = 28 + 16 + 4 + 4, e1 = e0 + 8 + 8 + 4;
  // These two checks tie the offsets to the real layout; if it changes, the test stops here
  // instead of patching the wrong bytes.
  ASSERT_EQ(rd_u32(good, e0), 1u);
  ASSERT_EQ(rd_u32(good, e1), 0u);
  auto dup = good;
  wr_u32(dup, e1, 1);  // the same id twice
  EXPECT_FALSE(load_bytes(dup, dup.size()));
  auto past = good;
  // Two inserts make the next id 2, so 2 is the smallest id that has to be refused.
  wr_u32(past, e0, 2);  // not below next_id
  EXPECT_FALSE(load_bytes(past, past.size()));
  auto lists = good;
  wr_u32(lists, 28 + 16, 3);  // list count differs from nlist
  EXPECT_FALSE(load_bytes(lists, lists.size()));
  auto huge = good;
  // Such a count would claim about 34 GB of centroids (2^32 lists of 8 bytes), so the load has to
  // fail on a section this small.
  wr_u32(huge, 4, 0xFFFFFFFFu);  // nlist beyond what the bytes could hold
  EXPECT_FALSE(load_bytes(huge, huge.size()));
  auto many = good;
  wr_u32(many, 28 + 16 + 4, 0x7FFFFFFFu);  // entry count beyond the bytes
  EXPECT_FALSE(load_bytes(many, many.size()));
  void* out = nullptr;
  EXPECT_EQ(ivfflat_load(nullptr, nullptr, 0, 4), -1);
  EXPECT_EQ(ivfflat_load(&out, nullptr, 0, 4), -1);
  EXPECT_EQ(ivfflat_save(nullptr, nullptr, 4), -1);
}

TEST(IvfFlat, IdsRunOutBeforeTheSectionCannotHoldTheNextId) {
  const size_t dim = 2;
  const float rows[] = {0, 0, 5, 5};
  // Both lists are probed and nothing is deleted, as expect_ids_run_out needs: its search must
  // reach the new entry, and it requires the next id to equal the count.
  Index idx = make(dim, 2, 2, 0);
  ASSERT_EQ(ivfflat_train(idx.get(), rows, 2), 0);
  for (size_t i = 0; i < 2; ++i) ASSERT_EQ(ivfflat_insert(idx.get(), vec(rows + i * dim, dim)), 0);
  // The functions stand in the member order of IvfCalls. Byte 24 is the seventh header word, the
  // next id.
  expect_ids_run_out<QZ_IVFFlatIndex>(
      {ivfflat_insert, ivfflat_count, ivfflat_search, ivfflat_save, ivfflat_load, ivfflat_destroy},
      idx.get(), dim, 24);
}

TEST(IvfFlat, EveryTruncationAndRandomFlipsFailCleanly) {
  const size_t dim = 3;
  std::vector<float> rows = clustered(30, dim, 3, 21);
  Index idx = make(dim, 3, 3);
  ASSERT_EQ(ivfflat_train(idx.get(), rows.data(), 30), 0);
  for (size_t i = 0; i < 12; ++i)
    ASSERT_EQ(ivfflat_insert(idx.get(), vec(rows.data() + i * dim, dim, {{"k", "v"}})), 0);
  auto bytes = save_bytes(idx.get());
  // Every length short of the full one must fail, down to an empty stream and up to a single
  // missing byte. load_bytes also checks that the output pointer was left alone.
  for (size_t len = 0; len < bytes.size(); ++len) EXPECT_FALSE(load_bytes(bytes, len)) << len;
  std::mt19937 rng(5);
  QZ_Vector qv{dim, rows.data(), nullptr};
  for (int round = 0; round < 400; ++round) {
    auto b = bytes;
    // Flips up to three random bits; the seed is fixed, so a failing round can be repeated.
    for (int f = 0; f < 3; ++f)
      b[rng() % b.size()] ^= static_cast<unsigned char>(1u << (rng() % 8));
    Index got = load_bytes(b, b.size());
    // Either outcome is fine: a flip inside a float, for instance, still leaves a well-formed
    // section. What loads has to withstand the searches and the save below.
    if (!got) continue;
    Results res(5);
    // The return value is not checked, since the flips may have changed stored settings or vectors
    // and with them the right answer.
    ivfflat_search(got.get(), &qv, 5, res.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr);
    res.clear();
    ivfflat_range_search(got.get(), &qv, 10.0f, res.data(), 5, QZ_DISTANCE_EUCLIDEAN, "k", "v");
    // section_bytes expects the save to return 0, so an index that loaded must also be able to
    // write itself out.
    auto re = save_bytes(got.get());
    EXPECT_FALSE(re.empty());
  }
}

}  // namespace

}  // namespace ivfflat_test
