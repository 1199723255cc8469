// KD-tree and exact search: the walk must give exactly what an exhaustive scan gives, keep its
// shape rules (equal coordinates right, deletes that keep every row findable), survive trees as
// deep as the data, and load only sound sections.
#include "index/kdtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "core/random_rows.hpp"
#include "index/index_test_util.hpp"
#include "schema/vector.h"
#include "search/distance.h"
#include "storage/soa_storage.h"

namespace kdtree_test {

namespace {

using qz_test::capture;
using qz_test::feed;
using qz_test::Hits;

struct StoreDel {
  void operator()(QZ_SoAStorage* s) const { soa_storage_destroy(s); }
};
using Store = std::unique_ptr<QZ_SoAStorage, StoreDel>;

// A store and its tree, released together.
struct Tree {
  explicit Tree(size_t dim) : store(soa_storage_create(dim, 0)) {}
  ~Tree() { kdtree_destroy_recursive(root); }
  size_t add(std::vector<float> v, QZ_Metadata* meta = nullptr, bool link = true) {
    size_t row = soa_storage_add(store.get(), v.data(), meta);
    if (link) {
      EXPECT_EQ(kdtree_insert(&root, store.get(), row, 0), 0);
    }
    return row;
  }
  Store store;
  QZ_KDNode* root = nullptr;
};

QZ_Metadata* pair(const char* k, const char* v) {
  const char* ks[] = {k};
  const char* vs[] = {v};
  return metadata_from_keys_values(ks, vs, 1);
}

// Reference: every live row that passes the filter, scored with distance(), kept under the same
// rule as the index (NaN never; negative only under dot product), sorted by (distance, row).
std::vector<std::pair<float, size_t>> brute(const QZ_SoAStorage* s, const QZ_Vector& q,
                                            QZ_DistanceType t, const char* key = nullptr,
                                            const char* value = nullptr) {
  std::vector<std::pair<float, size_t>> all;
  for (size_t r = 0; r < s->count; ++r) {
    if (s->deleted[r]) continue;
    if (key && value) {
      bool ok = false;
      for (QZ_Metadata* m = s->metadata[r]; m; m = m->next)
        ok |= std::strcmp(m->key, key) == 0 && std::strcmp(m->value, value) == 0;
      if (!ok) continue;
    }
    QZ_Vector row{s->dimension, s->data + r * s->dimension, nullptr};
    float d = distance(&row, &q, t);
    if (std::isnan(d) || (d < 0 && t != QZ_DISTANCE_DOT_PRODUCT)) continue;
    all.emplace_back(d, r);
  }
  std::sort(all.begin(), all.end());
  return all;
}

std::vector<float> random_row(std::mt19937& rng, size_t dim) {
  return qz_test::draw_rows(rng, std::uniform_real_distribution<float>(-10.0f, 10.0f), 1, dim);
}

// ---- agreement with the exhaustive scan ------------------------------------------------------

struct AgreeCase {
  size_t dim;
  QZ_DistanceType type;
};

class KdAgree : public ::testing::TestWithParam<AgreeCase> {};

TEST_P(KdAgree, KnnAndRangeEqualExhaustiveScan) {
  const auto [dim, type] = GetParam();
  std::mt19937 rng(static_cast<unsigned>(dim * 31 + type));
  Tree t(dim);
  const size_t n = 600;
  for (size_t i = 0; i < n; ++i)
    t.add(random_row(rng, dim), i % 3 == 0 ? pair("tag", "x") : nullptr);
  // Some deleted rows and a moved one, so the tree has been reshaped.
  for (size_t r = 5; r < n; r += 17) ASSERT_EQ(kdtree_delete(&t.root, t.store.get(), r), 0);
  auto moved = random_row(rng, dim);
  ASSERT_EQ(kdtree_update(&t.root, t.store.get(), 7, moved.data()), 0);

  const bool ties_possible = type == QZ_DISTANCE_HAMMING;  // integer scores tie all the time
  for (int qi = 0; qi < 12; ++qi) {
    auto qv = random_row(rng, dim);
    QZ_Vector q{dim, qv.data(), nullptr};
    for (const char* filter : {static_cast<const char*>(nullptr), "x"}) {
      auto ref = brute(t.store.get(), q, type, filter ? "tag" : nullptr, filter);
      for (size_t k : {1u, 7u, 1000u}) {
        Hits tree_hits(k), exact_hits(k);
        int got = kdtree_knn_search_filtered(t.root, t.store.get(), &q, k, tree_hits.data(), type,
                                             filter ? "tag" : nullptr, filter);
        size_t want = std::min(k, ref.size());
        ASSERT_EQ(got, static_cast<int>(want));
        for (size_t i = 0; i < want; ++i) {
          EXPECT_EQ(tree_hits[i].distance, ref[i].first) << "k=" << k << " i=" << i;
          if (!ties_possible) {
            EXPECT_EQ(tree_hits[i].id, ref[i].second);
          }
          ASSERT_NE(tree_hits[i].vector, nullptr);
          EXPECT_EQ(0, std::memcmp(tree_hits[i].vector->data, t.store->data + tree_hits[i].id * dim,
                                   dim * sizeof(float)));
        }
        if (!filter) {
          int ex =
              exact_knn_search_kdtree(t.root, t.store.get(), n, &q, k, exact_hits.data(), type);
          ASSERT_EQ(ex, got);
          for (size_t i = 0; i < want; ++i) {
            EXPECT_EQ(exact_hits[i].distance, tree_hits[i].distance);
            if (!ties_possible) {
              EXPECT_EQ(exact_hits[i].id, tree_hits[i].id);
            }
          }
        }
      }
      // Range: the same set as the scan, whatever the walk order.
      if (ref.empty()) continue;
      float radius = ref[ref.size() / 4].first;
      if (radius < 0) continue;  // dot product: keep the radius meaningful
      std::set<size_t> want;
      for (auto& [d, r] : ref)
        if (d <= radius) want.insert(r);
      Hits hits(n);
      int got = kdtree_range_search_filtered(t.root, t.store.get(), &q, radius, hits.data(), n,
                                             type, filter ? "tag" : nullptr, filter);
      ASSERT_EQ(got, static_cast<int>(want.size()));
      std::set<size_t> have;
      for (int i = 0; i < got; ++i) {
        have.insert(hits[i].id);
        EXPECT_LE(hits[i].distance, radius);
      }
      EXPECT_EQ(have, want);
    }
  }
}

std::string agree_name(const ::testing::TestParamInfo<AgreeCase>& info) {
  static const char* names[] = {"Euclidean", "Cosine", "Dot", "Manhattan", "Hamming"};
  return std::string(names[info.param.type]) + "Dim" + std::to_string(info.param.dim);
}

INSTANTIATE_TEST_SUITE_P(
    AllTypes, KdAgree,
    ::testing::Values(AgreeCase{1, QZ_DISTANCE_EUCLIDEAN}, AgreeCase{2, QZ_DISTANCE_EUCLIDEAN},
                      AgreeCase{3, QZ_DISTANCE_EUCLIDEAN}, AgreeCase{8, QZ_DISTANCE_EUCLIDEAN},
                      AgreeCase{3, QZ_DISTANCE_COSINE}, AgreeCase{3, QZ_DISTANCE_DOT_PRODUCT},
                      AgreeCase{3, QZ_DISTANCE_MANHATTAN}, AgreeCase{8, QZ_DISTANCE_HAMMING}),
    agree_name);

// ---- shape rules -------------------------------------------------------------------------------

TEST(KdShape, EqualCoordinateGoesRightAndDeleteFindsIt) {
  Tree t(2);
  t.add({1, 0});
  t.add({1, 5});  // equal on axis 0: right of the root
  t.add({0, 9});  // strictly below: left
  ASSERT_NE(t.root->right, nullptr);
  EXPECT_EQ(t.root->right->vector_index, 1u);
  EXPECT_EQ(t.root->right->axis, 1u);
  ASSERT_NE(t.root->left, nullptr);
  EXPECT_EQ(t.root->left->vector_index, 2u);

  ASSERT_EQ(kdtree_delete(&t.root, t.store.get(), 1), 0);
  EXPECT_EQ(t.root->right, nullptr);
  EXPECT_EQ(soa_storage_is_deleted(t.store.get(), 1), 1);
  EXPECT_EQ(kdtree_delete(&t.root, t.store.get(), 1), -1);  // already deleted
}

TEST(KdShape, DeletingRootWithOnlyLeftSubtreeKeepsEveryRowFindable) {
  Tree t(2);
  // Descending x: every later row goes left of the root somewhere.
  std::vector<std::vector<float>> rows = {{9, 0}, {7, 3}, {5, -2}, {8, 1}, {6, 6}, {4, 4}, {7, -5}};
  for (auto& r : rows) t.add(r);
  ASSERT_EQ(t.root->right, nullptr);
  ASSERT_EQ(kdtree_delete(&t.root, t.store.get(), 0), 0);
  ASSERT_NE(t.root, nullptr);
  EXPECT_EQ(t.root->left, nullptr);  // the left subtree moved to the right
  EXPECT_EQ(t.root->axis, 0u);       // the node keeps its own axis
  for (size_t r = 1; r < rows.size(); ++r) {
    QZ_Vector q{2, rows[r].data(), nullptr};
    Hits h(1);
    ASSERT_EQ(kdtree_knn_search(t.root, t.store.get(), &q, 1, h.data(), QZ_DISTANCE_EUCLIDEAN), 1);
    EXPECT_EQ(h[0].id, r);
    EXPECT_EQ(h[0].distance, 0.0f);
    Hits rh(8);
    ASSERT_EQ(
        kdtree_range_search(t.root, t.store.get(), &q, 0.0f, rh.data(), 8, QZ_DISTANCE_EUCLIDEAN),
        1);
  }
  // Every remaining node still honours the split rule.
  std::vector<const QZ_KDNode*> stack{t.root};
  size_t seen = 0;
  while (!stack.empty()) {
    const QZ_KDNode* n = stack.back();
    stack.pop_back();
    ++seen;
    float c = t.store->data[n->vector_index * 2 + n->axis];
    std::vector<std::pair<const QZ_KDNode*, bool>> sub = {{n->left, true}, {n->right, false}};
    for (auto [child, is_left] : sub) {
      std::vector<const QZ_KDNode*> s2{child};
      while (!s2.empty()) {
        const QZ_KDNode* m = s2.back();
        s2.pop_back();
        if (!m) continue;
        float v = t.store->data[m->vector_index * 2 + n->axis];
        if (is_left) {
          EXPECT_LT(v, c);
        } else {
          EXPECT_GE(v, c);
        }
        s2.push_back(m->left);
        s2.push_back(m->right);
      }
      if (child) stack.push_back(child);
    }
  }
  EXPECT_EQ(seen, rows.size() - 1);
}

// ---- search rules ------------------------------------------------------------------------------

TEST(KdSearch, RulesAndArgumentErrors) {
  Tree t(1);
  t.add({1}, pair("c", "a"));   // 0: root
  t.add({-1}, pair("c", "b"));  // 1: left, same distance from 0 as row 0
  t.add({3}, pair("c", "a"));   // 2
  t.add({-3}, pair("c", "a"));  // 3: below row 1
  float z = 0;
  QZ_Vector q{1, &z, nullptr};
  const auto E = QZ_DISTANCE_EUCLIDEAN;
  Hits h(8);

  // Equal distances keep walk order: row 0 is met before row 1.
  ASSERT_EQ(kdtree_knn_search(t.root, t.store.get(), &q, 1, h.data(), E), 1);
  EXPECT_EQ(h[0].id, 0u);
  h.clear();
  // More k than rows: all, ascending; the rest of the array stays zeroed.
  ASSERT_EQ(kdtree_knn_search(t.root, t.store.get(), &q, 6, h.data(), E), 4);
  EXPECT_EQ(h[0].id, 0u);
  EXPECT_EQ(h[1].id, 1u);
  EXPECT_EQ(h[3].distance, 3.0f);
  EXPECT_EQ(h[4].vector, nullptr);
  EXPECT_EQ(h[4].id, 0u);
  // Hit copies carry the metadata.
  ASSERT_NE(h[1].vector, nullptr);
  EXPECT_STREQ(vector_get_metadata(h[1].vector, "c"), "b");
  h.clear();

  // A filter rejecting a node still reaches its subtree; a half filter is no filter.
  ASSERT_EQ(kdtree_range_search_filtered(t.root, t.store.get(), &q, 10, h.data(), 8, E, "c", "a"),
            3);
  h.clear();
  ASSERT_EQ(kdtree_knn_search_filtered(t.root, t.store.get(), &q, 8, h.data(), E, "c", nullptr), 4);
  h.clear();
  // A deleted node is never a hit; the row below it is still found.
  ASSERT_EQ(kdtree_delete(&t.root, t.store.get(), 1), 0);
  soa_storage_mark_deleted(t.store.get(), 0);  // flag set behind the tree's back
  ASSERT_EQ(kdtree_range_search(t.root, t.store.get(), &q, 10, h.data(), 8, E), 2);
  std::set<size_t> ids{h[0].id, h[1].id};
  EXPECT_EQ(ids, (std::set<size_t>{2, 3}));
  h.clear();
  // Range cut at max_results keeps the first met.
  ASSERT_EQ(kdtree_range_search(t.root, t.store.get(), &q, 10, h.data(), 1, E), 1);
  h.clear();

  struct Bad {
    const char* what;
    int rc;
  } bad[] = {
      {"null root", kdtree_knn_search(nullptr, t.store.get(), &q, 1, h.data(), E)},
      {"k 0", kdtree_knn_search(t.root, t.store.get(), &q, 0, h.data(), E)},
      {"null results", kdtree_knn_search(t.root, t.store.get(), &q, 1, nullptr, E)},
      {"negative radius", kdtree_range_search(t.root, t.store.get(), &q, -0.5f, h.data(), 4, E)},
      {"max 0", kdtree_range_search(t.root, t.store.get(), &q, 1, h.data(), 0, E)},
      {"type outside the enumeration",
       kdtree_knn_search(t.root, t.store.get(), &q, 4, h.data(), static_cast<QZ_DistanceType>(7))},
      {"exact k 0", exact_knn_search_kdtree(t.root, t.store.get(), 4, &q, 0, h.data(), E)},
  };
  for (auto& b : bad) EXPECT_EQ(b.rc, -1) << b.what;
  float two[2] = {0, 0};
  QZ_Vector wrong{2, two, nullptr};
  EXPECT_EQ(kdtree_knn_search(t.root, t.store.get(), &wrong, 1, h.data(), E), -1);
  EXPECT_EQ(exact_knn_search_kdtree(t.root, t.store.get(), 4, &wrong, 1, h.data(), E), -1);
  EXPECT_EQ(exact_knn_search_kdtree(t.root, t.store.get(), 0, &q, 1, h.data(), E), 0);
}

TEST(KdSearch, DotProductTakesNegativeScoresOtherTypesDoNot) {
  Tree t(2);
  t.add({1, 1});
  t.add({-1, -1});
  float qd[2] = {1, 1};
  QZ_Vector q{2, qd, nullptr};
  Hits h(4);
  // Every dot-product score is within any radius when negative.
  ASSERT_EQ(
      kdtree_range_search(t.root, t.store.get(), &q, 0.0f, h.data(), 4, QZ_DISTANCE_DOT_PRODUCT),
      1);
  EXPECT_EQ(h[0].distance, -2.0f);
  h.clear();
  ASSERT_EQ(kdtree_knn_search(t.root, t.store.get(), &q, 4, h.data(), QZ_DISTANCE_DOT_PRODUCT), 2);
  EXPECT_EQ(h[0].id, 0u);
}

TEST(KdSearch, NaNRowNeverEntersAndDoesNotBlockOthers) {
  for (bool nan_first : {true, false}) {
    Tree t(2);
    if (nan_first) t.add({NAN, 0});
    t.add({0, 1});
    t.add({0, 2});
    t.add({0, 3});
    if (!nan_first) t.add({NAN, 0});
    float qd[2] = {0, 0};
    QZ_Vector q{2, qd, nullptr};
    for (int type = 0; type <= 3; ++type) {  // Hamming gives no NaN
      Hits h(2), e(2);
      auto ty = static_cast<QZ_DistanceType>(type);
      int got = kdtree_knn_search(t.root, t.store.get(), &q, 2, h.data(), ty);
      int ex = exact_knn_search_kdtree(t.root, t.store.get(), 4, &q, 2, e.data(), ty);
      ASSERT_EQ(got, ex);
      for (int i = 0; i < got; ++i) {
        EXPECT_FALSE(std::isnan(h[i].distance)) << type;
        EXPECT_FALSE(std::isnan(e[i].distance)) << type;
      }
      if (ty == QZ_DISTANCE_EUCLIDEAN) {
        ASSERT_EQ(got, 2);
        EXPECT_EQ(h[0].distance, 1.0f);
        EXPECT_EQ(h[1].distance, 2.0f);
      }
    }
  }
}

TEST(KdUpdate, RowMovesAndStaysLive) {
  Tree t(2);
  for (int i = 0; i < 20; ++i) t.add({static_cast<float>(i), static_cast<float>(i % 5)});
  float to[2] = {100, 100};
  ASSERT_EQ(kdtree_update(&t.root, t.store.get(), 0, to), 0);
  QZ_Vector q{2, to, nullptr};
  Hits h(1);
  ASSERT_EQ(kdtree_knn_search(t.root, t.store.get(), &q, 1, h.data(), QZ_DISTANCE_EUCLIDEAN), 1);
  EXPECT_EQ(h[0].id, 0u);
  EXPECT_EQ(h[0].distance, 0.0f);
  float old[2] = {0, 0};
  QZ_Vector oq{2, old, nullptr};
  Hits r(4);
  EXPECT_EQ(
      kdtree_range_search(t.root, t.store.get(), &oq, 0.0f, r.data(), 4, QZ_DISTANCE_EUCLIDEAN), 0);
  EXPECT_EQ(soa_storage_is_deleted(t.store.get(), 0), 0);
  ASSERT_EQ(kdtree_delete(&t.root, t.store.get(), 3), 0);
  EXPECT_EQ(kdtree_update(&t.root, t.store.get(), 3, to), -1);  // deleted
  EXPECT_EQ(kdtree_update(&t.root, t.store.get(), 99, to), -1);
}

// ---- exact search over an array
// ------------------------------------------------------------------

TEST(ExactVectors, SkipsBadEntriesKeepsArrayOrderOnTies) {
  float a[2] = {1, 0}, b[2] = {0, 1}, c[3] = {0, 0, 0}, d[2] = {3, 0};
  QZ_Vector va{2, a, pair("k", "v")}, vb{2, b, nullptr}, vc{3, c, nullptr}, vd{2, d, nullptr},
      vnull{2, nullptr, nullptr};
  const QZ_Vector* arr[] = {&va, nullptr, &vc, &vnull, &vb, &vd};
  float z[2] = {0, 0};
  QZ_Vector q{2, z, nullptr};
  Hits h(6);
  for (auto& x : h.r) x.id = 77;
  ASSERT_EQ(exact_knn_search_vectors(arr, 6, &q, 6, h.data(), QZ_DISTANCE_EUCLIDEAN), 3);
  EXPECT_EQ(h[0].id, 0u);  // tie with position 4: array order
  EXPECT_EQ(h[1].id, 4u);
  EXPECT_EQ(h[2].id, 5u);
  EXPECT_STREQ(vector_get_metadata(h[0].vector, "k"), "v");
  EXPECT_EQ(h[3].distance, FLT_MAX);  // reset slots
  EXPECT_EQ(h[3].id, 77u);            // ids of reset slots are left alone
  h.clear();
  ASSERT_EQ(exact_knn_search_vectors(arr, 6, &q, 1, h.data(), QZ_DISTANCE_EUCLIDEAN), 1);
  EXPECT_EQ(h[0].id, 0u);
  EXPECT_EQ(exact_knn_search_vectors(nullptr, 3, &q, 1, h.data(), QZ_DISTANCE_EUCLIDEAN), -1);
  EXPECT_EQ(exact_knn_search_vectors(nullptr, 0, &q, 1, h.data(), QZ_DISTANCE_EUCLIDEAN), 0);
  metadata_free(va.metadata);
}

TEST(ExactTree, WithoutRootScansRowNumbersUpToTotal) {
  Tree t(1);
  for (float v : {5.0f, 1.0f, 3.0f}) t.add({v}, nullptr, false);
  float z = 0;
  QZ_Vector q{1, &z, nullptr};
  Hits h(5);
  // Row numbers 3 and 4 are past the store: counted as views, never scored.
  ASSERT_EQ(
      exact_knn_search_kdtree(nullptr, t.store.get(), 5, &q, 5, h.data(), QZ_DISTANCE_EUCLIDEAN),
      3);
  EXPECT_EQ(h[0].id, 1u);
  EXPECT_EQ(h[1].id, 2u);
  EXPECT_EQ(h[2].id, 0u);
  EXPECT_EQ(h[3].distance, FLT_MAX);
  EXPECT_EQ(h[4].distance, FLT_MAX);
}

// ---- the file section -------------------------------------------------------------------------

std::string save(const Tree& t, uint32_t version, int* rc) {
  return capture([&](FILE* f) { return kdtree_save_recursive(t.root, t.store.get(), f, version); },
                 rc);
}

int load(const std::string& bytes, Tree& into, uint32_t version) {
  return feed(bytes, [&](FILE* f) {
    return kdtree_load_recursive(&into.root, into.store.get(), f, into.store->dimension, version);
  });
}

TEST(KdSection, BytesPreorderRenumberingAndReversedPairs) {
  Tree t(1);
  const char* ks[] = {"a", "b"};
  const char* vs[] = {"1", "2"};
  t.add({5});                                        // 0 root
  t.add({9});                                        // 1 right
  t.add({2}, metadata_from_keys_values(ks, vs, 2));  // 2 left
  int rc;
  std::string bytes = save(t, 4, &rc);
  ASSERT_EQ(rc, 0);
  std::string want;
  using qz_test::put_f32;
  using qz_test::put_u32;
  want += '\1';
  put_u32(want, 0);
  put_f32(want, 5);
  put_u32(want, 0);
  want += '\1';
  put_u32(want, 0);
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
  want += '\0';
  want += '\0';
  want += '\1';
  put_u32(want, 0);
  put_f32(want, 9);
  put_u32(want, 0);
  want += '\0';
  want += '\0';
  EXPECT_EQ(bytes, want);

  Tree back(1);
  ASSERT_EQ(load(bytes, back, 4), 0);
  ASSERT_EQ(back.store->count, 3u);
  // Pre-order numbering: 5, 2, 9.
  EXPECT_EQ(back.store->data[0], 5.0f);
  EXPECT_EQ(back.store->data[1], 2.0f);
  EXPECT_EQ(back.store->data[2], 9.0f);
  EXPECT_EQ(back.root->left->vector_index, 1u);
  EXPECT_EQ(back.root->right->vector_index, 2u);
  QZ_Metadata* m = back.store->metadata[1];
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->key, "b");  // reversed
  ASSERT_NE(m->next, nullptr);
  EXPECT_STREQ(m->next->key, "a");

  // Version 1 has no pairs; an empty tree is one zero byte.
  std::string v1 = save(t, 1, &rc);
  ASSERT_EQ(rc, 0);
  Tree b1(1);
  ASSERT_EQ(load(v1, b1, 1), 0);
  EXPECT_EQ(b1.store->metadata[1], nullptr);
  Tree empty(1);
  std::string e = save(empty, 4, &rc);
  EXPECT_EQ(e, std::string(1, '\0'));
  Tree be(1);
  EXPECT_EQ(load(e, be, 4), 0);
  EXPECT_EQ(be.root, nullptr);
}

TEST(KdSection, BadPresenceAxisAndDimensionFail) {
  Tree t(2);
  t.add({1, 2});
  int rc;
  std::string good = save(t, 4, &rc);
  std::string presence2 = good;
  presence2[0] = 2;
  std::string axis2 = good;
  axis2[1] = 2;  // axis 2 with dimension 2
  for (auto* bytes : {&presence2, &axis2}) {
    Tree b(2);
    EXPECT_EQ(load(*bytes, b, 4), -1);
    EXPECT_EQ(b.root, nullptr);
  }
  Tree other(3);
  EXPECT_EQ(
      feed(good,
           [&](FILE* f) { return kdtree_load_recursive(&other.root, other.store.get(), f, 2, 4); }),
      -1);
  EXPECT_EQ(kdtree_save_recursive(t.root, t.store.get(), nullptr, 4), -1);
}

TEST(KdSection, EveryTruncationAndRandomFlipsLoadCleanlyOrFail) {
  std::mt19937 rng(7);
  Tree t(3);
  for (int i = 0; i < 40; ++i)
    t.add(random_row(rng, 3), i % 4 == 0 ? pair("key", i % 8 ? "value" : "") : nullptr);
  int rc;
  std::string bytes = save(t, 4, &rc);
  ASSERT_EQ(rc, 0);
  for (size_t len = 0; len < bytes.size(); ++len) {
    Tree b(3);
    ASSERT_EQ(load(bytes.substr(0, len), b, 4), -1) << len;
    EXPECT_EQ(b.root, nullptr);
  }
  for (int trial = 0; trial < 3000; ++trial) {
    std::string bad = bytes;
    int flips = 1 + trial % 4;
    for (int f = 0; f < flips; ++f) bad[rng() % bad.size()] ^= static_cast<char>(1u << (rng() % 8));
    Tree b(3);
    int r = load(bad, b, 4);
    ASSERT_TRUE(r == 0 || r == -1);
    if (r == 0) {  // a loaded tree is usable
      std::vector<float> qv = random_row(rng, 3);
      QZ_Vector q{3, qv.data(), nullptr};
      Hits h(5);
      int got = kdtree_knn_search(b.root, b.store.get(), &q, 5, h.data(), QZ_DISTANCE_EUCLIDEAN);
      EXPECT_EQ(got < 0, b.root == nullptr);  // a flipped first byte leaves an empty tree
    }
  }
}

// ---- trees as deep as the data ------------------------------------------------------------------

// A section for a chain of n nodes over dimension 1, version 1: rows 0..n-1 as values, each the
// only child of the previous one (right chain for ascending values, left chain for descending).
std::string chain_section(size_t n, bool right) {
  std::string s;
  s.reserve(n * 10 + 1);
  for (size_t i = 0; i < n; ++i) {
    s += '\1';
    qz_test::put_u32(s, 0);
    qz_test::put_f32(s, right ? static_cast<float>(i) : -static_cast<float>(i));
    if (right) s += '\0';  // empty left, then the rest of the chain on the right
  }
  if (!right)
    for (size_t i = 0; i <= n; ++i) s += '\0';  // the innermost left, then every right
  else
    s += '\0';
  return s;
}

TEST(KdDeep, MillionNodeChainsSearchSaveLoadAndDestroy) {
  const size_t n = 1000000;
  for (bool right : {true, false}) {
    std::string bytes = chain_section(n, right);
    Tree t(1);
    ASSERT_EQ(load(bytes, t, 1), 0);
    ASSERT_EQ(t.store->count, n);
    float far_end = right ? static_cast<float>(n) : -static_cast<float>(n);
    QZ_Vector q{1, &far_end, nullptr};
    Hits h(3);
    ASSERT_EQ(kdtree_knn_search(t.root, t.store.get(), &q, 3, h.data(), QZ_DISTANCE_EUCLIDEAN), 3);
    EXPECT_EQ(h[0].id, n - 1);
    h.clear();
    ASSERT_EQ(
        kdtree_range_search(t.root, t.store.get(), &q, 2.5f, h.data(), 3, QZ_DISTANCE_EUCLIDEAN),
        2);
    h.clear();
    ASSERT_EQ(
        exact_knn_search_kdtree(t.root, t.store.get(), n, &q, 3, h.data(), QZ_DISTANCE_EUCLIDEAN),
        3);
    EXPECT_EQ(h[0].id, n - 1);
    h.clear();
    // Insert at the deep end and delete from the middle walk the chain too.
    size_t row = t.add({far_end});
    EXPECT_EQ(row, n);
    ASSERT_EQ(kdtree_delete(&t.root, t.store.get(), n / 2), 0);
    ASSERT_EQ(kdtree_delete(&t.root, t.store.get(), n), 0);
    ASSERT_EQ(kdtree_delete(&t.root, t.store.get(), 0), 0);  // the root, with one long subtree
    // The same bytes come back once the changes are undone by a fresh load.
    Tree again(1);
    ASSERT_EQ(load(bytes, again, 1), 0);
    int rc;
    EXPECT_EQ(save(again, 1, &rc), bytes);
    EXPECT_EQ(rc, 0);
  }
}

}  // namespace

}  // namespace kdtree_test
