// PQ index: creation and training rules, recall of the asymmetric scan with exact re-rank, hit
// order, range pre-filter, retraining, and a section that keeps positions and refuses damage.
#include "index/pq.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "core/random_rows.hpp"
#include "index/index_test_util.hpp"
#include "index/pq.hpp"
#include "schema/vector.h"
#include "search/distance.h"

namespace pq_test {

namespace {

using qz_test::capture;
using qz_test::feed;
using qz_test::gaussian_rows;
using qz_test::Hits;

struct PQDel {
  void operator()(QZ_PQIndex* i) const { pq_destroy(i); }
};
using PQ = std::unique_ptr<QZ_PQIndex, PQDel>;

QZ_Vector* vec(const float* v, size_t dim, const char* key = nullptr, const char* value = nullptr) {
  QZ_Vector* x = vector_create_from_data(dim, v);
  if (key) vector_set_metadata(x, key, value);
  return x;
}

PQ make(size_t dim, size_t m, uint8_t nbits, size_t iters) {
  QZ_PQConfig c{m, nbits, iters};
  return PQ(pq_create(dim, &c));
}

PQ load_bytes(const std::string& bytes, size_t dim, int* rc) {
  void* out = nullptr;
  *rc = feed(bytes, [&](FILE* f) { return pq_load(&out, f, dim, 4); });
  return PQ(static_cast<QZ_PQIndex*>(out));
}

std::string save_bytes(const QZ_PQIndex* index) {
  int rc;
  std::string s = capture([&](FILE* f) { return pq_save(index, f, 4); }, &rc);
  EXPECT_EQ(rc, 0);
  return s;
}

TEST(PQCreate, ShapeRules) {
  struct Case {
    size_t dim;
    bool with_config;
    QZ_PQConfig config;
    bool ok;
  } cases[] = {
      {16, false, {}, true},         {12, false, {}, false},  // 8 does not divide 12
      {0, false, {}, false},         {16, true, {4, 9, 15}, false}, {16, true, {4, 0, 15}, false},
      {16, true, {0, 8, 15}, false}, {16, true, {3, 8, 15}, false}, {16, true, {4, 8, 0}, true},
      {16, true, {16, 1, 2}, true},
  };
  for (const auto& c : cases) {
    PQ p(pq_create(c.dim, c.with_config ? &c.config : nullptr));
    EXPECT_EQ(p != nullptr, c.ok) << c.dim << " m" << c.config.m << " nbits" << int(c.config.nbits);
  }
  PQ p = make(16, 4, 8, 15);
  EXPECT_EQ(p->dsub, 4u);
  EXPECT_EQ(p->ksub, 256u);
  EXPECT_EQ(pq_is_trained(p.get()), 0);
  EXPECT_EQ(pq_is_trained(nullptr), 0);
}

TEST(PQCreate, UntrainedRefusesWorkButDeletesAndCounts) {
  PQ p = make(4, 2, 2, 1);
  std::vector<float> v{1, 2, 3, 4};
  QZ_Vector* x = vec(v.data(), 4);
  EXPECT_EQ(pq_insert(p.get(), x), -1);  // still the caller's
  EXPECT_EQ(x->data[3], 4.0f);
  vector_destroy(x);
  QZ_Vector q{4, v.data(), nullptr};
  Hits h(2);
  EXPECT_EQ(pq_search(p.get(), &q, 1, h.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr), -1);
  EXPECT_EQ(
      pq_range_search(p.get(), &q, 1.0f, h.data(), 2, QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr), -1);
  EXPECT_EQ(pq_update(p.get(), 0, v.data(), 4), -1);
  EXPECT_EQ(pq_delete(p.get(), 0), -1);  // nothing at position 0
  EXPECT_EQ(pq_count(p.get()), 0u);
  EXPECT_EQ(pq_train(p.get(), v.data(), 0), -1);
  EXPECT_EQ(pq_train(p.get(), nullptr, 1), -1);
}

TEST(PQTrain, FewerRowsThanCentroidsSeedsOneRowEach) {
  const size_t dim = 8, rows = 10;
  PQ p = make(dim, 2, 8, 0);
  std::vector<float> data = gaussian_rows(rows, dim, 1);
  ASSERT_EQ(pq_train(p.get(), data.data(), rows), 0);
  EXPECT_EQ(pq_is_trained(p.get()), 1);
  for (size_t s = 0; s < 2; ++s)
    for (size_t c = 0; c < 256; ++c)
      for (size_t j = 0; j < 4; ++j) {
        float want = c < rows ? data[c * dim + s * 4 + j] : 0.0f;
        ASSERT_EQ(p->codebooks[(s * 256 + c) * 4 + j], want) << s << " " << c;
      }
}

TEST(PQTrain, EnoughRowsSeedsEvenlyAndKMeansMovesToMeans) {
  const size_t dim = 4;
  PQ p = make(dim, 2, 8, 0);
  std::vector<float> data = gaussian_rows(512, dim, 2);
  ASSERT_EQ(pq_train(p.get(), data.data(), 512), 0);
  for (size_t s = 0; s < 2; ++s)
    for (size_t c = 0; c < 256; ++c)
      for (size_t j = 0; j < 2; ++j)
        ASSERT_EQ(p->codebooks[(s * 256 + c) * 2 + j], data[2 * c * dim + s * 2 + j]);

  // One-float subspaces, two centroids: seeds rows 0 and 2 (values 0 and 1); the first step
  // moves them to 0 and 22/3, the second to 0.5 and 10.5.
  PQ q = make(2, 2, 1, 2);
  std::vector<float> d2{0, 5, 10, 5, 1, 5, 11, 5};
  ASSERT_EQ(pq_train(q.get(), d2.data(), 4), 0);
  EXPECT_EQ(q->codebooks[0], 0.5f);
  EXPECT_EQ(q->codebooks[1], 10.5f);
  EXPECT_EQ(q->codebooks[2], 5.0f);  // subspace 1: all rows equal; the empty centroid stays
  EXPECT_EQ(q->codebooks[3], 5.0f);
}

struct Fixture {
  size_t dim = 32, n = 20000;
  std::vector<float> data = gaussian_rows(n, dim, 7);
  PQ p;
  Fixture() {
    p = make(dim, 8, 8, 10);
    // Training on a sample keeps the test fast; every row is stored.
    EXPECT_EQ(pq_train(p.get(), data.data(), 4096), 0);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(pq_insert(p.get(), vec(&data[i * dim], dim)), 0);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

TEST(PQSearch, RecallAtTenWithExactRerank) {
  Fixture& f = fixture();
  const size_t nq = 100, k = 10;
  std::vector<float> queries = gaussian_rows(nq, f.dim, 99);
  size_t found = 0;
  for (size_t qi = 0; qi < nq; ++qi) {
    QZ_Vector q{f.dim, &queries[qi * f.dim], nullptr};
    std::vector<std::pair<float, size_t>> ref(f.n);
    for (size_t i = 0; i < f.n; ++i) {
      QZ_Vector row{f.dim, &f.data[i * f.dim], nullptr};
      ref[i] = {distance(&row, &q, QZ_DISTANCE_EUCLIDEAN), i};
    }
    std::partial_sort(ref.begin(), ref.begin() + k, ref.end());
    Hits h(k);
    int got = pq_search(f.p.get(), &q, k, h.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr);
    ASSERT_EQ(got, 10);
    for (int i = 0; i < got; ++i) {
      // Ascending exact distances, each the exact score of its entry.
      QZ_Vector row{f.dim, &f.data[h[i].id * f.dim], nullptr};
      EXPECT_EQ(h[i].distance, distance(&row, &q, QZ_DISTANCE_EUCLIDEAN));
      if (i > 0) {
        EXPECT_LE(h[i - 1].distance, h[i].distance);
      }
      EXPECT_EQ(std::memcmp(h[i].vector->data, row.data, f.dim * 4), 0);
      for (size_t j = 0; j < k; ++j) found += ref[j].second == h[i].id;
    }
  }
  double recall = static_cast<double>(found) / (nq * k);
  EXPECT_GE(recall, 0.99) << recall;
  RecordProperty("recall_at_10", std::to_string(recall));
}

TEST(PQSearch, EdgeCasesOfTheCandidateSet) {
  PQ p = make(4, 2, 2, 5);
  std::vector<float> rows{0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 9, 9, 9, 9, -1, -1, 0, 0};
  ASSERT_EQ(pq_train(p.get(), rows.data(), 5), 0);
  Hits h(8);
  std::vector<float> qv{1.2f, 1.2f, 1.2f, 1.2f};
  QZ_Vector q{4, qv.data(), nullptr};
  EXPECT_EQ(pq_search(p.get(), &q, 3, h.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr), 0);
  const char* tags[] = {"a", "b", "a", "b", "a"};
  for (size_t i = 0; i < 5; ++i)
    ASSERT_EQ(pq_insert(p.get(), vec(&rows[i * 4], 4, "t", tags[i])), 0);
  // k beyond the qualifying entries: all of them, ascending exact distance.
  int got = pq_search(p.get(), &q, 8, h.data(), QZ_DISTANCE_EUCLIDEAN, "t", "a");
  ASSERT_EQ(got, 3);
  EXPECT_EQ(h[0].id, 2u);
  EXPECT_EQ(h[1].id, 0u);
  EXPECT_EQ(h[2].id, 4u);
  EXPECT_STREQ(vector_get_metadata(h[0].vector, "t"), "a");
  h.clear();
  // Dot product: negative exact scores are kept and sorted ascending.
  got = pq_search(p.get(), &q, 2, h.data(), QZ_DISTANCE_DOT_PRODUCT, nullptr, nullptr);
  ASSERT_EQ(got, 2);
  EXPECT_EQ(h[0].id, 3u);
  EXPECT_FLOAT_EQ(h[0].distance, -4 * 9 * 1.2f);
  EXPECT_LT(h[0].distance, h[1].distance);
  h.clear();
  for (size_t i = 0; i < 5; ++i) ASSERT_EQ(pq_delete(p.get(), i), 0);
  EXPECT_EQ(pq_delete(p.get(), 0), 0);  // again: still 0
  EXPECT_EQ(pq_count(p.get()), 0u);
  EXPECT_EQ(pq_update(p.get(), 1, qv.data(), 4), -1);
  EXPECT_EQ(pq_search(p.get(), &q, 3, h.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr), 0);
  EXPECT_EQ(pq_search(p.get(), &q, 0, h.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr), -1);
  QZ_Vector wrong{3, qv.data(), nullptr};
  EXPECT_EQ(pq_search(p.get(), &wrong, 1, h.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr), -1);
}

TEST(PQSearch, EqualDistancesKeepTheEarlierEntry) {
  PQ p = make(2, 1, 1, 0);
  std::vector<float> rows{0, 0, 5, 5};
  ASSERT_EQ(pq_train(p.get(), rows.data(), 2), 0);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(pq_insert(p.get(), vec(rows.data(), 2)), 0);
  std::vector<float> qv{1, 1};
  QZ_Vector q{2, qv.data(), nullptr};
  Hits h(3);
  ASSERT_EQ(pq_search(p.get(), &q, 3, h.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr), 3);
  // All thirty tie; the candidates are the first twenty and the selection order keeps 0, 1, 2.
  EXPECT_EQ(h[0].id, 0u);
  EXPECT_EQ(h[1].id, 1u);
  EXPECT_EQ(h[2].id, 2u);
}

// A NaN query makes every approximate and exact distance NaN, which compares false both ways:
// the candidates are the first entries met and come out as the heap's emptying steps leave
// them (the root, then each last item moved up), and the selection keeps that order.
TEST(PQSearch, NaNQueryKeepsTheHeapsEmptyingOrder) {
  PQ p = make(2, 1, 1, 0);
  std::vector<float> rows{0, 0, 5, 5};
  ASSERT_EQ(pq_train(p.get(), rows.data(), 2), 0);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(pq_insert(p.get(), vec(rows.data() + 2 * (i % 2), 2)), 0);
  std::vector<float> qv{NAN, 1};
  QZ_Vector q{2, qv.data(), nullptr};
  Hits h(5);
  ASSERT_EQ(pq_search(p.get(), &q, 5, h.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr), 5);
  const size_t want[] = {1, 2, 3, 4, 0};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(h[i].id, want[i]) << i;
    EXPECT_TRUE(std::isnan(h[i].distance)) << i;
  }
}

TEST(PQRange, EntryOrderRadiusAndEuclideanPrefilter) {
  // Two centroids per one-subspace index: [0,0] and [10,10].
  PQ p = make(2, 1, 1, 0);
  std::vector<float> train{0, 0, 10, 10};
  ASSERT_EQ(pq_train(p.get(), train.data(), 2), 0);
  std::vector<float> e{4, 4}, far{3, 0}, near{6, 6};
  ASSERT_EQ(pq_insert(p.get(), vec(e.data(), 2)), 0);     // coded as [0,0]
  ASSERT_EQ(pq_insert(p.get(), vec(far.data(), 2)), 0);   // coded as [0,0]
  ASSERT_EQ(pq_insert(p.get(), vec(near.data(), 2)), 0);  // coded as [10,10]
  QZ_Vector q{2, near.data(), nullptr};
  Hits h(4);
  // Exact distance of entry 0 is sqrt(8) <= 4, but its approximate one (8.49) exceeds 6; entry
  // 2's (5.66) does not.
  int got =
      pq_range_search(p.get(), &q, 4.0f, h.data(), 4, QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr);
  ASSERT_EQ(got, 1);
  EXPECT_EQ(h[0].id, 2u);
  EXPECT_EQ(h[0].distance, 0.0f);
  h.clear();
  // Under another distance the estimate does not apply: Manhattan 4 equals the radius.
  got = pq_range_search(p.get(), &q, 4.0f, h.data(), 4, QZ_DISTANCE_MANHATTAN, nullptr, nullptr);
  ASSERT_EQ(got, 2);
  EXPECT_EQ(h[0].id, 0u);  // entry order
  EXPECT_EQ(h[0].distance, 4.0f);
  EXPECT_EQ(h[1].id, 2u);
  h.clear();
  got = pq_range_search(p.get(), &q, 100.0f, h.data(), 2, QZ_DISTANCE_MANHATTAN, nullptr, nullptr);
  ASSERT_EQ(got, 2);
  EXPECT_EQ(h[1].id, 1u);  // the first qualifying ones in entry order
  h.clear();
  EXPECT_EQ(
      pq_range_search(p.get(), &q, -1.0f, h.data(), 2, QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr),
      -1);
  // A distance type outside the enumeration is refused.
  EXPECT_EQ(pq_range_search(p.get(), &q, 1.0f, h.data(), 2, static_cast<QZ_DistanceType>(7),
                            nullptr, nullptr),
            -1);
}

TEST(PQTrain, RetrainReencodesStoredEntries) {
  const size_t dim = 8, n = 300;
  std::vector<float> a = gaussian_rows(n, dim, 11), b = gaussian_rows(n, dim, 12);
  for (auto& x : b) x = x * 3.0f + 1.0f;
  PQ p = make(dim, 4, 4, 5), fresh = make(dim, 4, 4, 5);
  ASSERT_EQ(pq_train(p.get(), a.data(), n), 0);
  ASSERT_EQ(pq_train(fresh.get(), b.data(), n), 0);
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(pq_insert(p.get(), vec(&a[i * dim], dim)), 0);
    ASSERT_EQ(pq_insert(fresh.get(), vec(&a[i * dim], dim)), 0);
  }
  ASSERT_EQ(pq_train(p.get(), b.data(), n), 0);
  EXPECT_EQ(p->codes, fresh->codes);
  EXPECT_EQ(save_bytes(p.get()), save_bytes(fresh.get()));
}

TEST(PQSection, RoundTripKeepsPositionsFlagsCodesAndReversesPairs) {
  const size_t dim = 8;
  PQ p = make(dim, 4, 4, 3);
  std::vector<float> data = gaussian_rows(40, dim, 5);
  ASSERT_EQ(pq_train(p.get(), data.data(), 40), 0);
  for (size_t i = 0; i < 40; ++i) {
    QZ_Vector* v = vec(&data[i * dim], dim);
    vector_set_metadata(v, "b", "2");  // list reads a=1, b=2
    vector_set_metadata(v, "a", "1");
    ASSERT_EQ(pq_insert(p.get(), v), 0);
  }
  for (size_t i = 0; i < 40; i += 3) ASSERT_EQ(pq_delete(p.get(), i), 0);
  const std::string bytes = save_bytes(p.get());
  // Header layout: dimension, m, nbits (one byte), train_iters, trained.
  ASSERT_GE(bytes.size(), 17u);
  std::string head;
  qz_test::put_u32(head, 8);
  qz_test::put_u32(head, 4);
  head.push_back(4);
  qz_test::put_u32(head, 3);
  qz_test::put_u32(head, 1);
  EXPECT_EQ(bytes.substr(0, 17), head);
  EXPECT_EQ(bytes.size(), 17 + 4 * 16 * 8 + 4 + 40 * (4 + 4 + 4 + dim * 4 + 4 + 2 * 10));

  int rc;
  PQ back = load_bytes(bytes, 0, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(back->codes, p->codes);
  EXPECT_EQ(back->deleted, p->deleted);
  EXPECT_EQ(back->codebooks, p->codebooks);
  EXPECT_EQ(pq_count(back.get()), pq_count(p.get()));
  EXPECT_STREQ(back->metadata[1]->key, "b");  // reversed by the load
  EXPECT_STREQ(back->metadata[1]->next->key, "a");
  // Same hits at the same positions.
  QZ_Vector q{dim, &data[5 * dim], nullptr};
  Hits h1(10), h2(10);
  int n1 = pq_search(p.get(), &q, 10, h1.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr);
  int n2 = pq_search(back.get(), &q, 10, h2.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr);
  ASSERT_EQ(n1, n2);
  for (int i = 0; i < n1; ++i) {
    EXPECT_EQ(h1[i].id, h2[i].id);
    EXPECT_EQ(h1[i].distance, h2[i].distance);
  }
  EXPECT_EQ(h1[0].id, 5u);
  // Saved again, the pairs read a=1, b=2 once more after a second load.
  PQ again = load_bytes(save_bytes(back.get()), 8, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_STREQ(again->metadata[1]->key, "a");

  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(feed(bytes, [&](FILE* f) { return pq_load(&out, f, 16, 4); }), -1);
  EXPECT_EQ(out, reinterpret_cast<void*>(0x1));
}

TEST(PQSection, UntrainedSectionLoadsUntrained) {
  PQ p = make(8, 2, 2, 1);
  int rc;
  PQ back = load_bytes(save_bytes(p.get()), 8, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(pq_is_trained(back.get()), 0);
  EXPECT_EQ(pq_count(back.get()), 0u);
}

TEST(PQSection, DamageFailsCleanly) {
  const size_t dim = 8;
  PQ p = make(dim, 2, 2, 2);  // ksub 4: code bytes above 3 name no centroid
  std::vector<float> data = gaussian_rows(12, dim, 9);
  ASSERT_EQ(pq_train(p.get(), data.data(), 12), 0);
  for (size_t i = 0; i < 12; ++i)
    ASSERT_EQ(pq_insert(p.get(), vec(&data[i * dim], dim, "k", "v")), 0);
  const std::string bytes = save_bytes(p.get());
  int rc;
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    PQ back = load_bytes(bytes.substr(0, cut), 0, &rc);
    ASSERT_EQ(rc, -1) << cut;
    ASSERT_EQ(back, nullptr);
  }
  // A stored nbits of 0 or a code at or beyond ksub.
  std::string bad = bytes;
  bad[8] = 0;
  load_bytes(bad, 0, &rc);
  EXPECT_EQ(rc, -1);
  const size_t first_codes = 17 + 2 * 4 * 4 * 4 + 4 + 8;
  bad = bytes;
  bad[first_codes] = 4;
  load_bytes(bad, 0, &rc);
  EXPECT_EQ(rc, -1);
  // A huge entry count or dimension is refused before anything is sized from it.
  bad = bytes;
  bad[0] = bad[1] = bad[2] = static_cast<char>(0xff);
  bad[3] = 0x7f;
  load_bytes(bad, 0, &rc);
  EXPECT_EQ(rc, -1);
  std::mt19937 rng(4);
  for (int round = 0; round < 400; ++round) {
    std::string flip = bytes;
    for (int j = 0; j < 3; ++j) flip[rng() % flip.size()] ^= static_cast<char>(1 + rng() % 255);
    PQ back = load_bytes(flip, 0, &rc);
    if (rc == 0) {  // still well formed: it must be usable
      ASSERT_NE(back, nullptr);
      if (pq_is_trained(back.get()) && back->dimension == dim) {
        QZ_Vector q{dim, data.data(), nullptr};
        Hits h(3);
        EXPECT_GE(pq_search(back.get(), &q, 3, h.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr),
                  0);
      }
    }
  }
}

}  // namespace

}  // namespace pq_test
