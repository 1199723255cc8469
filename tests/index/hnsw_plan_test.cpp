// A single HNSW insert in two halves: a plan made while only reading the graph, then its commit.
// Plan and commit build the graph single inserts build, a plan made stale by another change is
// redone as a whole insert, and a plan held in the index is taken only by the insert of its
// floats, while one that is dropped leaves the index as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/random_rows.hpp"
#include "index/hnsw.h"
#include "index/hnsw_graph_test_util.hpp"
#include "index/hnsw_index.hpp"
#include "schema/vector.h"
#include "storage/index_ops.hpp"

namespace hnsw_plan_test {

namespace {

using qz::hnsw::Index;
using qz::hnsw::InsertPlan;
using qz_test::expect_same_graph;
using qz_test::gaussian_rows;

constexpr size_t kDim = 12;

struct Handle {
  explicit Handle(QZ_DistanceType metric = QZ_DISTANCE_EUCLIDEAN, size_t M = 6,
                  bool quantized = false) {
    QZ_HNSWConfig c{};
    c.M = M;
    c.efConstruction = 24;
    c.distance_type = metric;
    c.use_binary_quant = quantized ? 1 : 0;
    h = qz_hnsw_create(kDim, &c, nullptr);
    ix()->set_level_seed(77);
  }
  ~Handle() { qz_hnsw_destroy(h); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Index* ix() const { return static_cast<Index*>(h); }
  void* h = nullptr;
};

QZ_Vector* vec(const std::vector<float>& rows, size_t i) {
  return vector_create_from_data(kDim, &rows[i * kDim]);
}

int insert_one_phase(Index& ix, const std::vector<float>& rows, size_t i) {
  QZ_Vector* v = vec(rows, i);
  const int rc = ix.insert_vector(v);
  if (rc != 0) vector_destroy(v);
  return rc;
}

int insert_planned(Index& ix, const std::vector<float>& rows, size_t i) {
  InsertPlan plan;
  if (ix.prepare_insert(&rows[i * kDim], kDim, plan) != 0) return -1;
  QZ_Vector* v = vec(rows, i);
  const int rc = ix.commit_insert(plan, v);
  if (rc != 0) vector_destroy(v);
  return rc;
}

// Every list names existing nodes of its layer, none twice, never itself.
void expect_sound(const Index& ix) {
  for (size_t i = 0; i < ix.count(); ++i) {
    for (size_t l = 0; l <= ix.level(i); ++l) {
      size_t n = 0;
      const int32_t* p = ix.links(i, l, &n);
      for (size_t j = 0; j < n; ++j) {
        ASSERT_GE(p[j], 0);
        ASSERT_LT(static_cast<size_t>(p[j]), ix.count());
        EXPECT_NE(static_cast<size_t>(p[j]), i);
        EXPECT_GE(ix.level(static_cast<size_t>(p[j])), l);
        for (size_t k = 0; k < j; ++k) EXPECT_NE(p[j], p[k]);
      }
    }
  }
}

TEST(HnswPlan, PlanAndCommitBuildTheGraphOfSingleInserts) {
  // Deletes between the inserts give the commits repair slices to run and lists naming nodes
  // whose repair waits, which the plans' walks pass through.
  const struct {
    QZ_DistanceType metric;
    size_t M;
  } cases[] = {
      {QZ_DISTANCE_EUCLIDEAN, 6},
      {QZ_DISTANCE_COSINE, 6},
      {QZ_DISTANCE_DOT_PRODUCT, 4},
      {QZ_DISTANCE_MANHATTAN, 8},
  };
  const size_t n = 600;
  const std::vector<float> rows = gaussian_rows(n, kDim, 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "metric " << c.metric << " M " << c.M);
    Handle one(c.metric, c.M), two(c.metric, c.M);
    one.ix()->set_repair_threshold(8);
    two.ix()->set_repair_threshold(8);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(insert_one_phase(*one.ix(), rows, i), 0);
      ASSERT_EQ(insert_planned(*two.ix(), rows, i), 0);
      if (i % 7 == 3) {
        ASSERT_EQ(one.ix()->remove(i / 2), two.ix()->remove(i / 2));
      }
    }
    expect_same_graph(*one.ix(), *two.ix());
    expect_sound(*two.ix());
  }
}

TEST(HnswPlan, CommitsBesideSearchesBuildTheGraphOfSingleInserts) {
  // A held plan's commit runs beside searches where it can (its back links made on copies, then
  // written into place); a delete now and then sends the commits back to the write lock until
  // its repair is done, and growing tables do too.
  const struct {
    QZ_DistanceType metric;
    size_t M;
    bool quantized;  // searches read the codes without a view: never beside them
  } cases[] = {
      {QZ_DISTANCE_EUCLIDEAN, 6, false}, {QZ_DISTANCE_DOT_PRODUCT, 4, false},
      {QZ_DISTANCE_MANHATTAN, 8, false}, {QZ_DISTANCE_COSINE, 6, false},
      {QZ_DISTANCE_EUCLIDEAN, 6, true},
  };
  const size_t n = 600;
  const std::vector<float> rows = gaussian_rows(n, kDim, 15);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "metric " << c.metric << " M " << c.M << " quantized " << c.quantized);
    Handle one(c.metric, c.M, c.quantized), held(c.metric, c.M, c.quantized);
    size_t beside = 0, whole = 0;
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(insert_one_phase(*one.ix(), rows, i), 0);
      ASSERT_EQ(held.ix()->plan_next_insert(&rows[i * kDim], kDim), 0);
      (held.ix()->commits_beside_searches() ? beside : whole) += 1;
      ASSERT_EQ(insert_one_phase(*held.ix(), rows, i), 0);
      if (i % 50 == 25) {
        ASSERT_EQ(one.ix()->remove(i / 3), 0);
        ASSERT_EQ(held.ix()->remove(i / 3), 0);
      }
    }
    expect_same_graph(*one.ix(), *held.ix());
    expect_sound(*held.ix());
    if (!c.quantized) {
      EXPECT_GT(beside, n / 2);
      EXPECT_GT(whole, 0u);
    } else {
      EXPECT_EQ(beside, 0u);
    }
  }
}

TEST(HnswPlan, AStalePlanIsRedoneAsAWholeInsert) {
  const std::vector<float> rows = gaussian_rows(300, kDim, 8);
  // What moves the graph between the plan and its commit.
  enum class Change { insert, remove, update };
  for (Change change : {Change::insert, Change::remove, Change::update}) {
    SCOPED_TRACE(static_cast<int>(change));
    Handle planned, plain;
    for (size_t i = 0; i < 200; ++i) {
      ASSERT_EQ(insert_one_phase(*planned.ix(), rows, i), 0);
      ASSERT_EQ(insert_one_phase(*plain.ix(), rows, i), 0);
    }
    auto apply = [&](Index& ix) {
      switch (change) {
        case Change::insert:
          return insert_one_phase(ix, rows, 250);
        case Change::remove:
          return ix.remove(ix.entry_point());  // the plan's walks started there
        case Change::update:
          return ix.update(3, &rows[260 * kDim], kDim);
      }
      return -1;
    };
    InsertPlan plan;
    ASSERT_EQ(planned.ix()->prepare_insert(&rows[200 * kDim], kDim, plan), 0);
    EXPECT_EQ(plan.version, planned.ix()->version());
    ASSERT_EQ(apply(*planned.ix()), 0);
    EXPECT_NE(plan.version, planned.ix()->version());
    QZ_Vector* v = vec(rows, 200);
    ASSERT_EQ(planned.ix()->commit_insert(plan, v), 0);

    // The same change, then the row inserted whole.
    ASSERT_EQ(apply(*plain.ix()), 0);
    ASSERT_EQ(insert_one_phase(*plain.ix(), rows, 200), 0);
    expect_same_graph(*plain.ix(), *planned.ix());
    expect_sound(*planned.ix());
    QZ_Vector* q = vec(rows, 200);
    QZ_SearchResult r[1] = {};
    ASSERT_EQ(planned.ix()->search(q, 1, r, QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr, 64), 1);
    EXPECT_EQ(r[0].id, planned.ix()->count() - 1);
    qz_search_results_free(r, 1);
    vector_destroy(q);
  }
}

TEST(HnswPlan, APlanHeldInTheIndexIsTakenByTheInsertOfItsFloats) {
  const std::vector<float> rows = gaussian_rows(120, kDim, 2);
  Handle planned, plain;
  const qz::db::IndexOps& ops = qz::db::kHnswOps;
  ASSERT_NE(ops.prepare_insert, nullptr);
  ASSERT_NE(ops.abandon_insert, nullptr);
  // From the empty graph on, where the first node's plan only says it becomes the entry.
  for (size_t i = 0; i < 100; ++i) {
    const uint64_t version = planned.ix()->version();
    // A plan dropped, or one for other floats, changes nothing and draws no level.
    ASSERT_EQ(ops.prepare_insert(planned.h, &rows[(i + 1) * kDim], kDim), 0);
    ops.abandon_insert(planned.h);
    EXPECT_FALSE(planned.ix()->has_planned_insert());
    EXPECT_EQ(planned.ix()->version(), version);
    EXPECT_EQ(planned.ix()->count(), i);
    ASSERT_EQ(ops.prepare_insert(planned.h, &rows[(i + 1) * kDim], kDim), 0);
    if (i % 10 == 5) {
      ASSERT_EQ(insert_one_phase(*planned.ix(), rows, i), 0);
    } else {
      ASSERT_EQ(ops.prepare_insert(planned.h, &rows[i * kDim], kDim), 0);
      // The commit draws no level of its own but adopts the plan's: a seed changed meanwhile
      // would show in the levels if the insert planned afresh.
      planned.ix()->set_level_seed(12345);
      size_t id = SIZE_MAX;
      QZ_Vector* v = vec(rows, i);
      ASSERT_EQ(ops.insert(planned.h, v, &id), 0);
      EXPECT_EQ(id, i);
    }
    EXPECT_FALSE(planned.ix()->has_planned_insert());
    ASSERT_EQ(insert_one_phase(*plain.ix(), rows, i), 0);
  }
  expect_same_graph(*plain.ix(), *planned.ix());
  // Refusals keep no plan and change nothing.
  EXPECT_EQ(ops.prepare_insert(planned.h, &rows[0], kDim - 1), -1);
  EXPECT_EQ(ops.prepare_insert(planned.h, nullptr, kDim), -1);
  EXPECT_FALSE(planned.ix()->has_planned_insert());
  EXPECT_EQ(planned.ix()->count(), 100u);
}

TEST(HnswPlan, AnUpdatePlanGivesTheListsOfAWholeUpdate) {
  const std::vector<float> rows = gaussian_rows(260, kDim, 6);
  Handle planned, plain;
  for (size_t i = 0; i < 200; ++i) {
    ASSERT_EQ(insert_one_phase(*planned.ix(), rows, i), 0);
    ASSERT_EQ(insert_one_phase(*plain.ix(), rows, i), 0);
  }
  // The entry point among the rows moved: its walks start from a neighbour instead.
  std::vector<size_t> moved = {planned.ix()->entry_point()};
  for (size_t i = 3; i < 200; i += 7) moved.push_back(i);
  for (size_t k = 0; k < moved.size(); ++k) {
    const size_t node = moved[k];
    const float* to = &rows[(200 + k % 60) * kDim];
    ASSERT_EQ(planned.ix()->plan_next_update(node, to, kDim), 0);
    if (k % 5 == 2) {
      // A plan for other floats, or made stale by a delete, is not taken.
      ASSERT_EQ(planned.ix()->update(node, &rows[(201 + k % 50) * kDim], kDim), 0);
      ASSERT_EQ(plain.ix()->update(node, &rows[(201 + k % 50) * kDim], kDim), 0);
      ASSERT_EQ(planned.ix()->plan_next_update(node, to, kDim), 0);
      size_t victim = 199 - k;
      while (std::count(moved.begin(), moved.end(), victim) || plain.ix()->is_deleted(victim))
        --victim;
      ASSERT_EQ(planned.ix()->remove(victim), 0);
      ASSERT_EQ(plain.ix()->remove(victim), 0);
    }
    ASSERT_EQ(planned.ix()->update(node, to, kDim), 0);
    ASSERT_EQ(plain.ix()->update(node, to, kDim), 0);
  }
  expect_same_graph(*plain.ix(), *planned.ix());
  expect_sound(*planned.ix());
  EXPECT_EQ(planned.ix()->plan_next_update(planned.ix()->count(), &rows[0], kDim), -1);
  EXPECT_EQ(planned.ix()->plan_next_update(0, &rows[0], kDim - 1), -1);
}

}  // namespace

}  // namespace hnsw_plan_test
