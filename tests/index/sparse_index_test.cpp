// Sparse inverted index: BM25 scores of a hand-worked fixture, distance-type gating, result
// resets, deletions kept across save and load, updates, and sections that refuse damage.
#include "index/sparse_index.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "core/reserved.hpp"
#include "index/index_test_util.hpp"
#include "schema/vector.h"
#include "storage/sparse_vector.h"

namespace sparse_index_test {

namespace {

using qz_test::capture;
using qz_test::feed;

struct SparseDel {
  void operator()(QZ_SparseIndex* i) const { sparse_index_destroy(i); }
};
using Sparse = std::unique_ptr<QZ_SparseIndex, SparseDel>;

QZ_SparseVector* sv(size_t dim, std::vector<std::pair<uint32_t, float>> entries) {
  std::vector<uint32_t> idx;
  std::vector<float> val;
  for (auto& e : entries) {
    idx.push_back(e.first);
    val.push_back(e.second);
  }
  return sparse_vector_create(dim, idx.data(), val.data(), idx.size());
}

// Three documents over ten terms (lengths 3, 1 and 4; average 8/3).
Sparse fixture() {
  Sparse s(sparse_index_create(10));
  EXPECT_EQ(sparse_index_add(s.get(), sv(10, {{1, 2.0f}, {3, 1.0f}})), 0);
  EXPECT_EQ(sparse_index_add(s.get(), sv(10, {{1, 1.0f}})), 0);
  EXPECT_EQ(sparse_index_add(s.get(), sv(10, {{2, 4.0f}})), 0);
  return s;
}

std::string save_bytes(const QZ_SparseIndex* s) {
  int rc;
  std::string b = capture([&](FILE* f) { return sparse_index_save(s, f, 4); }, &rc);
  EXPECT_EQ(rc, 0);
  return b;
}

Sparse load_bytes(const std::string& bytes, size_t dim, size_t count, int* rc) {
  QZ_SparseIndex* out = nullptr;
  *rc = feed(bytes, [&](FILE* f) { return sparse_index_load(&out, f, dim, count, 4); });
  return Sparse(out);
}

TEST(SparseSearch, HandComputedBM25Scores) {
  Sparse s = fixture();
  // Term 1: df 2 of N 3, idf = ln(1.5 / 2.5 + 1) = ln 1.6 = 0.4700036.
  //   doc 0: tf 2, L 3: denominator (3 * 0.75 / (8/3) + 0.25) * 1.5 + 2 = 3.640625,
  //          score 2 * 2.5 / 3.640625 * 0.4700036 = 0.6454985.
  //   doc 1: tf 1, L 1: denominator (0.28125 + 0.25) * 1.5 + 1 = 1.796875,
  //          score 2.5 / 1.796875 * 0.4700036 = 0.6539180.
  // Term 2 weighted 0.5: df 1, idf = ln(2.5 / 1.5 + 1) = 0.9808293.
  //   doc 2: tf 4, L 4: denominator (1.125 + 0.25) * 1.5 + 4 = 6.0625,
  //          score 0.5 * 4 * 2.5 / 6.0625 * 0.9808293 = 0.8089314.
  QZ_SparseVector* q = sv(10, {{1, 1.0f}, {2, 0.5f}});
  QZ_SearchResult r[4] = {};
  r[3].distance = 123.0f;
  ASSERT_EQ(sparse_index_search(s.get(), q, 4, r, QZ_DISTANCE_DOT_PRODUCT), 3);
  EXPECT_EQ(r[0].id, 2u);
  EXPECT_NEAR(r[0].distance, -0.8089314, 1e-6);
  EXPECT_EQ(r[1].id, 1u);
  EXPECT_NEAR(r[1].distance, -0.6539180, 1e-6);
  EXPECT_EQ(r[2].id, 0u);
  EXPECT_NEAR(r[2].distance, -0.6454985, 1e-6);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r[i].is_sparse, 1);
    EXPECT_EQ(r[i].vector, nullptr);
  }
  EXPECT_EQ(r[2].sparse_vector->entries[0].value, 2.0f);  // the index's own document
  EXPECT_EQ(r[3].distance, 123.0f);  // k beyond the document count: only three reset
  // Cosine ranks the same way; k 1 keeps the best.
  ASSERT_EQ(sparse_index_search(s.get(), q, 1, r, QZ_DISTANCE_COSINE), 1);
  EXPECT_EQ(r[0].id, 2u);
  sparse_vector_destroy(q);
}

TEST(SparseSearch, DistanceTypeGatingAndResets) {
  Sparse s = fixture();
  QZ_SparseVector* q = sv(10, {{1, 1.0f}});
  for (QZ_DistanceType t : {QZ_DISTANCE_EUCLIDEAN, QZ_DISTANCE_MANHATTAN, QZ_DISTANCE_HAMMING}) {
    QZ_SearchResult r[2];
    r[0].distance = 5.0f;
    r[0].is_sparse = 0;
    EXPECT_EQ(sparse_index_search(s.get(), q, 2, r, t), 0);
    EXPECT_EQ(r[0].distance, -FLT_MAX);  // reset, though no hit follows
    EXPECT_EQ(r[0].is_sparse, 1);
  }
  QZ_SearchResult r[3];
  EXPECT_EQ(sparse_index_search(s.get(), q, 0, r, QZ_DISTANCE_COSINE), -1);
  QZ_SparseVector* other = sv(11, {{1, 1.0f}});
  EXPECT_EQ(sparse_index_search(s.get(), other, 1, r, QZ_DISTANCE_COSINE), -1);
  sparse_vector_destroy(other);
  Sparse empty(sparse_index_create(10));
  EXPECT_EQ(sparse_index_search(empty.get(), q, 1, r, QZ_DISTANCE_COSINE), 0);
  // A term no document shares, and a term every document shares (df = N, idf still positive).
  QZ_SparseVector* none = sv(10, {{7, 1.0f}, {12, 1.0f}});
  EXPECT_EQ(sparse_index_search(s.get(), none, 3, r, QZ_DISTANCE_COSINE), 0);
  sparse_vector_destroy(none);
  Sparse all(sparse_index_create(4));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(sparse_index_add(all.get(), sv(4, {{0, 1.0f}})), 0);
  QZ_SparseVector* q0 = sv(4, {{0, 1.0f}});
  ASSERT_EQ(sparse_index_search(all.get(), q0, 3, r, QZ_DISTANCE_COSINE), 3);
  EXPECT_LT(r[0].distance, 0.0f);
  // Equal scores: lower document numbers first.
  EXPECT_EQ(r[0].id, 0u);
  EXPECT_EQ(r[1].id, 1u);
  EXPECT_EQ(r[2].id, 2u);
  sparse_vector_destroy(q0);
  sparse_vector_destroy(q);
}

TEST(SparseSearch, OutOfRangeTermsAndZeroLengthDocuments) {
  Sparse s(sparse_index_create(4));
  ASSERT_EQ(sparse_index_add(s.get(), sv(4, {{9, 1.0f}})), 0);              // nothing indexed
  ASSERT_EQ(sparse_index_add(s.get(), sv(4, {{1, 2.0f}})), 0);              // length 2
  ASSERT_EQ(sparse_index_add(s.get(), sv(4, {{1, 1.0f}, {2, -1.0f}})), 0);  // length 0
  QZ_SparseVector* q = sv(4, {{1, 1.0f}, {9, 1.0f}});
  QZ_SearchResult r[3];
  ASSERT_EQ(sparse_index_search(s.get(), q, 3, r, QZ_DISTANCE_COSINE), 2);
  // Average length (0 + 2 + 0) / 3; doc 2 is scored with the average in place of its length.
  const double idf = std::log((3 - 2 + 0.5) / (2 + 0.5) + 1), a = 2.0 / 3.0;
  const double d1 = (2 * 0.75 / a + 0.25) * 1.5 + 2, d2 = (a * 0.75 / a + 0.25) * 1.5 + 1;
  EXPECT_EQ(r[0].id, 2u);
  EXPECT_FLOAT_EQ(r[0].distance, -static_cast<float>(1 * 2.5 / d2 * idf));
  EXPECT_EQ(r[1].id, 1u);
  EXPECT_FLOAT_EQ(r[1].distance, -static_cast<float>(2 * 2.5 / d1 * idf));
  sparse_vector_destroy(q);
  // The out-of-range entry is still saved.
  int rc;
  Sparse back = load_bytes(save_bytes(s.get()), 4, 3, &rc);
  ASSERT_EQ(rc, 0);
  QZ_SparseVector* q9 = sv(4, {{1, 1.0f}});
  ASSERT_EQ(sparse_index_search(back.get(), q9, 3, r, QZ_DISTANCE_COSINE), 2);
  sparse_vector_destroy(q9);
}

TEST(SparseIndex, DeletionsSurviveSaveAndLoad) {
  Sparse s = fixture();
  QZ_SparseIndex* raw = s.get();
  // Pairs on document 0: set b then a, so its list reads a, b.
  QZ_SparseVector* d3 = sv(10, {{1, 3.0f}});
  QZ_Vector holder{1, nullptr, nullptr};
  vector_set_metadata(&holder, "b", "2");
  vector_set_metadata(&holder, "a", "1");
  d3->metadata = holder.metadata;
  ASSERT_EQ(sparse_index_add(raw, d3), 0);  // document 3
  ASSERT_EQ(sparse_index_delete(raw, 1), 0);
  EXPECT_EQ(sparse_index_delete(raw, 1), -1);
  EXPECT_EQ(sparse_index_delete(raw, 4), -1);
  const std::string bytes = save_bytes(raw);
  // Document 1 is written with no entries and only the reserved marker.
  const std::string doc0(8 + 2 * 8 + 4, '\0');
  const size_t at = doc0.size();
  std::string marker;
  qz_test::put_u32(marker, 0);
  qz_test::put_u32(marker, 0);
  qz_test::put_u32(marker, 1);
  qz_test::put_u32(marker, static_cast<uint32_t>(std::strlen(qz::kReservedDeletedKey)));
  marker += qz::kReservedDeletedKey;
  qz_test::put_u32(marker, 1);
  marker += "1";
  EXPECT_EQ(bytes.substr(at, marker.size()), marker);

  int rc;
  Sparse back = load_bytes(bytes, 10, 4, &rc);
  ASSERT_EQ(rc, 0);
  QZ_SparseVector* q = sv(10, {{1, 1.0f}});
  QZ_SearchResult r[4];
  ASSERT_EQ(sparse_index_search(back.get(), q, 4, r, QZ_DISTANCE_COSINE), 2);
  EXPECT_EQ(r[0].id, 3u);  // numbering kept
  EXPECT_EQ(r[1].id, 0u);
  // Pairs come back reversed; the marker is gone.
  const QZ_Metadata* m = r[0].sparse_vector->metadata;
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->key, "b");
  ASSERT_NE(m->next, nullptr);
  EXPECT_STREQ(m->next->key, "a");
  EXPECT_EQ(m->next->next, nullptr);
  EXPECT_EQ(sparse_index_delete(back.get(), 1), -1);  // still deleted
  EXPECT_EQ(sparse_index_delete(back.get(), 2), 0);
  // Saved again, the deleted documents keep their places.
  Sparse again = load_bytes(save_bytes(back.get()), 10, 4, &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(sparse_index_search(again.get(), q, 4, r, QZ_DISTANCE_COSINE), 2);
  EXPECT_EQ(r[0].id, 3u);
  sparse_vector_destroy(q);
  // An empty index writes nothing and loads with count 0.
  Sparse none(sparse_index_create(3));
  EXPECT_EQ(save_bytes(none.get()), "");
  Sparse e = load_bytes("", 3, 0, &rc);
  EXPECT_EQ(rc, 0);
}

TEST(SparseIndex, UpdateMovesPostings) {
  Sparse s = fixture();
  ASSERT_EQ(sparse_index_update(s.get(), 2, sv(10, {{1, 5.0f}})), 0);
  QZ_SparseVector *q2 = sv(10, {{2, 1.0f}}), *q1 = sv(10, {{1, 1.0f}});
  QZ_SearchResult r[3];
  EXPECT_EQ(sparse_index_search(s.get(), q2, 3, r, QZ_DISTANCE_COSINE), 0);
  ASSERT_EQ(sparse_index_search(s.get(), q1, 3, r, QZ_DISTANCE_COSINE), 3);
  EXPECT_EQ(r[0].id, 2u);
  EXPECT_EQ(r[0].sparse_vector->entries[0].value, 5.0f);
  sparse_index_delete(s.get(), 0);
  QZ_SparseVector* nv = sv(10, {{1, 1.0f}});
  EXPECT_EQ(sparse_index_update(s.get(), 0, nv), -1);  // deleted: still the caller's
  EXPECT_EQ(sparse_index_update(s.get(), 3, nv), -1);
  sparse_vector_destroy(nv);
  sparse_vector_destroy(q1);
  sparse_vector_destroy(q2);
}

TEST(SparseIndex, AddRules) {
  Sparse s(sparse_index_create(5));
  EXPECT_EQ(sparse_index_create(0), nullptr);
  QZ_SparseVector* wrong = sv(6, {{1, 1.0f}});
  EXPECT_EQ(sparse_index_add(s.get(), wrong), -1);
  sparse_vector_destroy(wrong);
  EXPECT_EQ(sparse_index_add(s.get(), nullptr), -1);
  // More documents than the initial room.
  for (int i = 0; i < 3000; ++i)
    ASSERT_EQ(sparse_index_add(s.get(), sv(5, {{static_cast<uint32_t>(i % 5), 1.0f}})), 0);
  QZ_SparseVector* q = sv(5, {{4, 1.0f}});
  QZ_SearchResult r[2];
  ASSERT_EQ(sparse_index_search(s.get(), q, 2, r, QZ_DISTANCE_COSINE), 2);
  EXPECT_EQ(r[0].id, 4u);
  EXPECT_EQ(r[1].id, 9u);
  sparse_vector_destroy(q);
}

TEST(SparseSection, DamageFailsCleanly) {
  Sparse s = fixture();
  QZ_SparseVector* d = sv(10, {{4, 1.0f}});
  QZ_Vector holder{1, nullptr, nullptr};
  vector_set_metadata(&holder, "k", "v");
  d->metadata = holder.metadata;
  ASSERT_EQ(sparse_index_add(s.get(), d), 0);
  sparse_index_delete(s.get(), 0);
  const std::string bytes = save_bytes(s.get());
  int rc;
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    QZ_SparseIndex* out = reinterpret_cast<QZ_SparseIndex*>(0x1);
    ASSERT_EQ(
        feed(bytes.substr(0, cut), [&](FILE* f) { return sparse_index_load(&out, f, 10, 4, 4); }),
        -1)
        << cut;
    ASSERT_EQ(out, reinterpret_cast<QZ_SparseIndex*>(0x1));
  }
  // A header count beyond what the bytes could hold, and a huge entry count.
  load_bytes(bytes, 10, SIZE_MAX / 2, &rc);
  EXPECT_EQ(rc, -1);
  std::string bad = bytes;
  bad[7] = 0x7f;
  load_bytes(bad, 10, 4, &rc);
  EXPECT_EQ(rc, -1);
  std::mt19937 rng(5);
  for (int round = 0; round < 400; ++round) {
    std::string flip = bytes;
    for (int j = 0; j < 3; ++j) flip[rng() % flip.size()] ^= static_cast<char>(1 + rng() % 255);
    Sparse got = load_bytes(flip, 10, 4, &rc);
    if (rc == 0) {
      QZ_SparseVector* q = sv(10, {{1, 1.0f}, {4, 1.0f}});
      QZ_SearchResult r[4];
      EXPECT_GE(sparse_index_search(got.get(), q, 4, r, QZ_DISTANCE_COSINE), 0);
      sparse_vector_destroy(q);
    }
  }
}

}  // namespace

}  // namespace sparse_index_test
