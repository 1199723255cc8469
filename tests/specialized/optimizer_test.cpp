// Search-plan optimizer: each plan at its boundaries, the ef and nprobe rules, explanations,
// the moving averages and null handles.
#include "specialized/optimizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "specialized/optimizer.hpp"

namespace optimizer_test {

namespace {

// Feeds collection statistics to the query optimizer and compares the chosen plan, its parameters,
// costs and explanation text with values worked out by hand. Most tests build an optimizer of a
// given size and dimension and ask it for one plan, while the rule tables call the ef and nprobe
// recommendations directly. The moving averages have no getter in use here, so they are read from
// the struct's own fields. The deleter lets a unique_ptr release the handle through
// optimizer_destroy.
struct Del {
  void operator()(QZ_QueryOptimizer* o) const { optimizer_destroy(o); }
};
using Optimizer = std::unique_ptr<QZ_QueryOptimizer, Del>;

Optimizer with(uint64_t n, uint64_t d) {
  Optimizer o(optimizer_create());
  QZ_CollectionStats s{};
  s.total_vectors = n;
  s.dimension = d;
  s.index_type = 1;
  s.deleted_ratio = 0.5;  // not part of any plan
  optimizer_update_stats(o.get(), &s);
  return o;
}

// The optimizer is destroyed on return while the plan is handed back by value, so the explanation
// that callers read must not depend on the optimizer.
QZ_QueryPlan plan_of(uint64_t n, uint64_t d, size_t k, int has_filter, double sel) {
  Optimizer o = with(n, d);
  QZ_QueryPlan p;
  std::memset(&p, 0x5a, sizeof p);  // the planner zeroes what it does not set
  EXPECT_EQ(optimizer_plan(o.get(), k, has_filter, sel, &p), 0);
  return p;
}

TEST(Optimizer, ExactScanUpToTheThreshold) {
  for (uint64_t n : {0u, 800u, 1000u}) {
    for (int filter : {0, 1}) {
      // Above 1000 vectors a filter with selectivity 0.001 leads to oversampling. Here the size is
      // decided first, so the filter changes nothing.
      const QZ_QueryPlan p = plan_of(n, 64, 10, filter, 0.001);
      EXPECT_EQ(p.strategy, QZ_PLAN_EXACT_SCAN) << n;
      EXPECT_EQ(p.estimated_recall, 1.0);
      EXPECT_EQ(p.estimated_cost, static_cast<double>(n) * 64);
      EXPECT_EQ(p.ef_search, 0u);
      EXPECT_EQ(p.nprobe, 0u);
      EXPECT_EQ(p.rerank_top, 0u);
      EXPECT_EQ(p.oversample_k, 0u);
      EXPECT_EQ(p.use_metadata_index, 0);
      EXPECT_EQ(std::string(p.explanation),
                "Exact scan: collection has " + std::to_string(n) + " vectors (<= 1000 threshold)");
    }
  }
  EXPECT_EQ(plan_of(1001, 64, 10, 0, 0).strategy, QZ_PLAN_INDEX_SEARCH);
}

TEST(Optimizer, IndexSearchPlans) {
  QZ_QueryPlan p = plan_of(50000, 128, 10, 0, 0);
  EXPECT_EQ(p.strategy, QZ_PLAN_INDEX_SEARCH);
  // Twice k is 20, which the floor raises to 50. With 50000 vectors nprobe is 50000 / 5000 = 10.
  EXPECT_EQ(p.ef_search, 50u);
  EXPECT_EQ(p.nprobe, 10u);
  EXPECT_EQ(p.rerank_top, 10u);
  EXPECT_EQ(p.use_metadata_index, 0);
  EXPECT_EQ(p.oversample_k, 0u);
  // The recall estimate is 1 - 1 / (ef / k + 1); here ef / k is 50 / 10 = 5, which gives 1 - 1/6.
  EXPECT_DOUBLE_EQ(p.estimated_recall, 1 - 1.0 / 6);
  EXPECT_DOUBLE_EQ(p.estimated_cost, 128.0 * 10 * 50 * std::log2(50000.0));
  EXPECT_STREQ(p.explanation,
               "Index search: 50000 vectors, ef_search=50, nprobe=10, est. recall=0.83");

  p = plan_of(1000000, 768, 100, 0, 0);
  EXPECT_EQ(p.ef_search, 200u);  // 300 by the dimension, 200 above 100,000 vectors
  EXPECT_EQ(p.nprobe, 50u);
  EXPECT_DOUBLE_EQ(p.estimated_recall, 1 - 1.0 / 3);

  // A filter that is not selective enough, or a selectivity of 0: index search over the
  // metadata pre-filter.
  for (double sel : {0.0, 0.01, 0.5, -1.0, std::nan("")}) {
    // Oversampling needs a selectivity above 0 and below 0.01. The value 0.01 itself is not below
    // the limit, and NaN fails both comparisons.
    p = plan_of(5000, 32, 7, 1, sel);
    EXPECT_EQ(p.strategy, QZ_PLAN_INDEX_SEARCH) << sel;
    EXPECT_EQ(p.use_metadata_index, 1) << sel;
    EXPECT_EQ(p.ef_search, 50u);
    EXPECT_EQ(p.nprobe, 5u);
    EXPECT_DOUBLE_EQ(p.estimated_recall, 1 - 1 / (50.0 / 7 + 1));  // real division
    EXPECT_STREQ(p.explanation,
                 "Index search: 5000 vectors, ef_search=50, nprobe=5, est. recall=0.88 (with "
                 "metadata pre-filter)");
  }
  // k 0 counts as 1 in the recall.
  p = plan_of(5000, 32, 0, 0, 0);
  EXPECT_DOUBLE_EQ(p.estimated_recall, 1 - 1 / 51.0);
  EXPECT_EQ(p.rerank_top, 0u);
}

TEST(Optimizer, OversampledFilterPlans) {
  QZ_QueryPlan p = plan_of(50000, 128, 10, 1, 0.001);
  EXPECT_EQ(p.strategy, QZ_PLAN_OVERSAMPLE_FILTER);
  // The candidate number is k / selectivity * 1.5, so 10 / 0.001 * 1.5 = 15000. Twice that would
  // be the ef, which the cap holds at 500.
  EXPECT_EQ(p.oversample_k, 15000u);
  EXPECT_EQ(p.rerank_top, 15000u);
  EXPECT_EQ(p.ef_search, 500u);
  EXPECT_EQ(p.nprobe, 10u);
  EXPECT_EQ(p.use_metadata_index, 1);
  EXPECT_EQ(p.estimated_recall, 0.95);
  // The second term is the cost of rescoring: 15000 candidates of 128 dimensions each.
  EXPECT_DOUBLE_EQ(p.estimated_cost, 500.0 * 15000 * 128 * std::log2(50000.0) + 15000.0 * 128);
  EXPECT_STREQ(
      p.explanation,
      "Oversample+filter: selectivity 0.0010 < 0.0100, fetching 15000 candidates for k=10");

  // Just below the threshold; no filter flag means no oversampling whatever the selectivity.
  p = plan_of(50000, 128, 10, 1, 0.0099);
  EXPECT_EQ(p.strategy, QZ_PLAN_OVERSAMPLE_FILTER);
  EXPECT_EQ(p.oversample_k, 1515u);  // floor(10 / 0.0099 * 1.5)
  EXPECT_EQ(p.ef_search, 500u);
  EXPECT_EQ(plan_of(50000, 128, 10, 0, 0.001).strategy, QZ_PLAN_INDEX_SEARCH);

  // o never exceeds n, even for a selectivity so small that k / selectivity overflows a u64.
  for (double sel : {1e-300, 4.9e-324}) {
    // The quotient is far beyond 64 bits, so the limit of n = 2000 has to be applied while the
    // value is still a double; converting it to an integer first would be undefined.
    p = plan_of(2000, 16, SIZE_MAX, 1, sel);
    EXPECT_EQ(p.oversample_k, 2000u) << sel;
    EXPECT_EQ(p.ef_search, 500u);
  }
  // Small oversampling keeps the ef floor.
  p = plan_of(2000000, 16, 1, 1, 0.009);
  // 1 / 0.009 * 1.5 is 166.67, which is cut to 166.
  EXPECT_EQ(p.oversample_k, 166u);
  EXPECT_EQ(p.ef_search, 200u);  // 332, capped at 200 above 100,000 vectors
  EXPECT_EQ(p.nprobe, 100u);
}

TEST(Optimizer, EfAndNprobeRules) {
  // The expected ef is 2k with a floor of 50, times 1.5 above 256 dimensions, then capped at 500,
  // or at 200 above 100000 vectors. For d = 300 and k = 33 that is 66 * 1.5 = 99; for k = 200 it
  // is 600, cut to 500.
  struct Ef {
    uint64_t n, d;
    size_t k;
    uint64_t ef;
  } efs[] = {
      {5000, 128, 1, 50},        {5000, 128, 25, 50},    {5000, 128, 26, 52},
      {5000, 128, 250, 500},     {5000, 128, 251, 500},  {5000, 257, 10, 75},
      {5000, 256, 10, 50},       {5000, 300, 33, 99},    {5000, 300, 200, 500},
      {100000, 64, 150, 300},    {100001, 64, 150, 200}, {100001, 64, 10, 50},
      {5000, 64, SIZE_MAX, 500},
  };
  for (const Ef& c : efs) {
    Optimizer o = with(c.n, c.d);
    EXPECT_EQ(optimizer_recommend_ef_search(o.get(), c.k), c.ef) << c.n << " " << c.d << " " << c.k;
  }
  // The divisor changes with size: n / 1000 but at least 4 below 10000, n / 5000 but at least 8
  // below 100000, and n / 20000 between 16 and 128 from there on. This is why nprobe drops from 9
  // to 8 at 10000 and from 19 to 16 at 100000.
  struct Np {
    uint64_t n, nprobe;
  } nps[] = {
      {0, 4},       {3999, 4},      {5000, 5},      {9999, 9},         {10000, 8},
      {44999, 8},   {45000, 9},     {99999, 19},    {100000, 16},      {320000, 16},
      {340000, 17}, {2560000, 128}, {2580000, 128}, {UINT64_MAX, 128},
  };
  for (const Np& c : nps) {
    Optimizer o = with(c.n, 8);
    EXPECT_EQ(optimizer_recommend_nprobe(o.get(), 99), c.nprobe) << c.n;
  }
  EXPECT_EQ(optimizer_recommend_ef_search(nullptr, 10), 50u);
  EXPECT_EQ(optimizer_recommend_ef_search(nullptr, 400), 800u);  // no cap without an optimizer
  EXPECT_EQ(optimizer_recommend_nprobe(nullptr, 10), 8u);
}

TEST(Optimizer, MovingAveragesAndNullHandles) {
  Optimizer o(optimizer_create());
  ASSERT_NE(o, nullptr);
  // The first sample becomes the average as it is, instead of being blended with the initial
  // value.
  optimizer_record_result(o.get(), nullptr, 100, 0.9);
  EXPECT_EQ(o->avg_latency_us, 100.0);
  EXPECT_EQ(o->avg_recall, 0.9);
  optimizer_record_result(o.get(), nullptr, 200, 0.5);
  // Later samples weigh one tenth: 0.9 * 100 + 0.1 * 200 = 110, and for the recall 0.9 * 0.9 + 0.1
  // * 0.5 = 0.86.
  EXPECT_DOUBLE_EQ(o->avg_latency_us, 110.0);
  EXPECT_DOUBLE_EQ(o->avg_recall, 0.86);
  optimizer_record_result(o.get(), nullptr, 0, 1.0);
  EXPECT_DOUBLE_EQ(o->avg_latency_us, 99.0);
  EXPECT_DOUBLE_EQ(o->avg_recall, 0.874);
  EXPECT_EQ(o->sample_count, 3u);

  // Zero statistics until updated: an exact scan of nothing.
  QZ_QueryPlan p;
  ASSERT_EQ(optimizer_plan(o.get(), 5, 0, 0, &p), 0);
  EXPECT_EQ(p.strategy, QZ_PLAN_EXACT_SCAN);
  EXPECT_EQ(p.estimated_cost, 0.0);

  EXPECT_EQ(optimizer_plan(nullptr, 5, 0, 0, &p), -1);
  EXPECT_EQ(optimizer_plan(o.get(), 5, 0, 0, nullptr), -1);
  optimizer_update_stats(nullptr, nullptr);
  optimizer_update_stats(o.get(), nullptr);
  optimizer_record_result(nullptr, &p, 1, 1);
  optimizer_destroy(nullptr);
  // The null update above must leave the statistics as they were, which is still zero.
  EXPECT_EQ(o->stats.total_vectors, 0u);
}

}  // namespace

}  // namespace optimizer_test
