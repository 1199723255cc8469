// Phased ranking pipelines: phase rules, the ANN phase's order and scores, expression, callback,
// MMR and filter phases on top of it, texts that fail only when their phase has candidates, and
// the statistics of the last run.
#include "search/phased_ranking.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "search/mmr.h"
#include "storage/database.h"
#include "storage/database_ivf.h"
#include "storage/database_test_util.hpp"

namespace phased_ranking_test {

namespace {

// Lets unique_ptr end a pipeline through pipeline_destroy, so an ASSERT that returns early from a
// test still releases it.
struct PipeDel {
  void operator()(QZ_Pipeline* p) const { pipeline_destroy(p); }
};
using Pipe = std::unique_ptr<QZ_Pipeline, PipeDel>;

// Owns the arrays that pipeline_get_stats puts in s. It starts zeroed because the destructor frees
// it even in a test that leaves before filling it.
struct Stats {
  QZ_PipelineStats s{};
  ~Stats() { pipeline_free_stats(&s); }
};

// With output_k left at 0 this phase hands on at most 100 rows, which the counts in the tests
// below depend on.
QZ_PhaseConfig ann(size_t output_k = 0) {
  QZ_PhaseConfig c{};
  c.type = QZ_PHASE_ANN;
  c.output_k = output_k;
  c.params.ann.distance_type = QZ_DISTANCE_EUCLIDEAN;
  return c;
}
// Only the pointer is stored in the config, so text must stay alive while the config is in use;
// the tests pass string literals or null.
QZ_PhaseConfig expr(const char* text, size_t output_k = 0) {
  QZ_PhaseConfig c{};
  c.type = QZ_PHASE_RERANK_EXPR;
  c.output_k = output_k;
  c.params.expr.expression = text;
  return c;
}
QZ_PhaseConfig filter(const char* text) {
  QZ_PhaseConfig c{};
  c.type = QZ_PHASE_FILTER;
  c.params.filter.filter_expr = text;
  return c;
}
QZ_PhaseConfig mmr(float lambda, size_t output_k) {
  QZ_PhaseConfig c{};
  c.type = QZ_PHASE_RERANK_MMR;
  c.output_k = output_k;
  c.params.mmr.lambda = lambda;
  return c;
}
// data travels unread to fn as its last argument. output_k stays 0 here, so a test that wants a
// cut sets it on the returned config.
QZ_PhaseConfig callback(QZ_RerankCallback fn, const void* data = nullptr) {
  QZ_PhaseConfig c{};
  c.type = QZ_PHASE_RERANK_CALLBACK;
  c.params.callback.fn = fn;
  c.params.callback.data = data;
  return c;
}

// Keeps the distance as the score. Since callback results are sorted highest first, this turns the
// ANN order round: the farthest row comes out on top.
float same(size_t, float s, const void*) { return s; }
float negated(size_t, float s, const void*) { return -s; }
// Reads d without a null check, so the config's data must point to a float that is still alive
// when the pipeline runs.
float scaled(size_t, float s, const void* d) { return s * *static_cast<const float*>(d); }

// 300 rows of 2 floats, row i = {i, 0} at distance i from the query {0, 0}, with "parity" even or
// odd and "tens" the tens digit.
class Pipeline : public testing::Test {
 protected:
  // Rows go in one by one, so a result's index equals i and the tests can compare the two
  // directly.
  void SetUp() override {
    db_ = qz_test::open_db(2, QZ_INDEX_TYPE_FLAT);
    for (size_t i = 0; i < 300; ++i) {
      const float v[] = {static_cast<float>(i), 0.0f};
      // Row 137 gives 13 % 10 = "3", so the tens repeat every hundred rows. The string is a named
      // local because values holds a pointer into it during the insert.
      const std::string tens = std::to_string(i / 10 % 10);
      const char* keys[] = {"parity", "tens"};
      const char* values[] = {i % 2 ? "odd" : "even", tens.c_str()};
      ASSERT_EQ(db_add_vector_with_rich_metadata(db_.get(), v, 2, keys, values, 2), 0);
    }
    pipe_.reset(pipeline_create(db_.get()));
    ASSERT_NE(pipe_, nullptr);
  }
  // Gives the pipeline final_k zeroed slots, then shrinks out_ to the rows written. Failure and an
  // empty answer both leave out_ empty, so tests must look at the returned number to tell -1 from
  // 0.
  int run(size_t final_k = 300) {
    out_.assign(final_k, QZ_PhasedResult{});
    const int n = pipeline_execute(pipe_.get(), q_, 2, final_k, out_.data());
    out_.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return n;
  }
  // A failed ASSERT here leaves only this helper, and the calling test goes on with the phase
  // missing.
  void add(const QZ_PhaseConfig& c) { ASSERT_GE(pipeline_add_phase(pipe_.get(), &c), 0); }

  // Declared before pipe_: members are destroyed in reverse order, so the pipeline goes while its
  // database still exists.
  qz_test::Db db_;
  Pipe pipe_;
  const float q_[2] = {0.0f, 0.0f};
  std::vector<QZ_PhasedResult> out_;
};

TEST_F(Pipeline, PhaseRules) {
  const QZ_PhaseConfig f = filter("parity == 'odd'");
  EXPECT_EQ(pipeline_add_phase(pipe_.get(), &f), -1);  // the first must be ANN
  const QZ_PhaseConfig a = ann();
  EXPECT_EQ(pipeline_add_phase(pipe_.get(), &a), 0);
  // A successful add returns the position of the new phase, so after the ANN phase at 0 seven
  // filters take 1 to 7 and fill the pipeline.
  for (int i = 1; i < 8; ++i) EXPECT_EQ(pipeline_add_phase(pipe_.get(), &f), i);
  EXPECT_EQ(pipeline_add_phase(pipe_.get(), &f), -1);  // a ninth
  EXPECT_EQ(pipeline_phase_count(pipe_.get()), 8u);
  // The first filter cuts 100 rows to 50; the six repeats of it keep all 50.
  EXPECT_EQ(run(), 50);  // the odd rows among the 100 nearest
  pipeline_clear_phases(pipe_.get());
  EXPECT_EQ(pipeline_phase_count(pipe_.get()), 0u);
  // The run above left statistics for eight phases; clearing the phases must drop those too, down
  // to null arrays.
  Stats st;
  EXPECT_EQ(pipeline_get_stats(pipe_.get(), &st.s), 0);
  EXPECT_EQ(st.s.phase_count, 0u);
  EXPECT_EQ(st.s.phase_input_counts, nullptr);
  EXPECT_EQ(run(), -1);  // no phases

  // On null, the calls that return a status give -1, the count gives 0, and the void ones must
  // simply return.
  EXPECT_EQ(pipeline_add_phase(nullptr, &a), -1);
  EXPECT_EQ(pipeline_add_phase(pipe_.get(), nullptr), -1);
  EXPECT_EQ(pipeline_create(nullptr), nullptr);
  EXPECT_EQ(pipeline_phase_count(nullptr), 0u);
  pipeline_clear_phases(nullptr);
  pipeline_destroy(nullptr);
  pipeline_free_stats(nullptr);
  EXPECT_EQ(pipeline_get_stats(nullptr, &st.s), -1);
  EXPECT_EQ(pipeline_get_stats(pipe_.get(), nullptr), -1);
}

TEST_F(Pipeline, AnnPhaseGivesDistancesInOrder) {
  add(ann());
  ASSERT_EQ(run(100), 100);
  for (size_t i = 0; i < 100; ++i) {
    EXPECT_EQ(out_[i].index, i);
    // The plain Euclidean distance, not its square: row 3 scores 3, not 9.
    EXPECT_FLOAT_EQ(out_[i].score, static_cast<float>(i));
    // phase_reached is the zero-based position of the last phase that a row came through.
    EXPECT_EQ(out_[i].phase_reached, 0);
  }
  EXPECT_EQ(run(300), 100);  // 100 without output_k
  EXPECT_EQ(run(7), 7);
  // output_k beyond the rows held is bounded by them.
  pipeline_clear_phases(pipe_.get());
  add(ann(SIZE_MAX));
  // 1000 slots are offered and 300 filled, so the return value, not final_k, says how many results
  // are valid.
  EXPECT_EQ(run(1000), 300);

  // Argument checks.
  QZ_PhasedResult r[1];
  EXPECT_EQ(pipeline_execute(pipe_.get(), q_, 3, 1, r), -1);  // dimension
  EXPECT_EQ(pipeline_execute(pipe_.get(), q_, 2, 0, r), -1);
  EXPECT_EQ(pipeline_execute(pipe_.get(), nullptr, 2, 1, r), -1);
  EXPECT_EQ(pipeline_execute(pipe_.get(), q_, 2, 1, nullptr), -1);
  EXPECT_EQ(pipeline_execute(nullptr, q_, 2, 1, r), -1);
  QZ_PhaseConfig bad = ann();
  // add() still succeeds with this value: the distance type is checked when the pipeline runs, not
  // when the phase is added.
  bad.params.ann.distance_type = 17;
  pipeline_clear_phases(pipe_.get());
  add(bad);
  EXPECT_EQ(run(), -1);
}

TEST_F(Pipeline, ExpressionSeesTheDistanceAndCuts) {
  add(ann());
  // Scores are sorted highest first, so the formula has to fall as the distance grows: distance 0
  // gives 1, 1 gives 0.5 and 9 gives 0.1. That keeps the nearest rows in front and the cut to 10
  // leaves rows 0 to 9.
  add(expr("1 / (1 + _score)", 10));
  ASSERT_EQ(run(), 10);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(out_[i].index, i);
    EXPECT_FLOAT_EQ(out_[i].score, 1.0f / (1.0f + static_cast<float>(i)));
    EXPECT_EQ(out_[i].phase_reached, 1);
  }
  Stats st;
  ASSERT_EQ(pipeline_get_stats(pipe_.get(), &st.s), 0);
  ASSERT_EQ(st.s.phase_count, 2u);
  // The first phase has no candidates handed to it, so its input count is 0; from then on each
  // input equals the output before it.
  EXPECT_EQ(st.s.phase_input_counts[0], 0u);
  EXPECT_EQ(st.s.phase_output_counts[0], 100u);
  EXPECT_EQ(st.s.phase_input_counts[1], 100u);
  EXPECT_EQ(st.s.phase_output_counts[1], 10u);
  EXPECT_GE(st.s.phase_latencies_ms[0], 0.0);
  EXPECT_GE(st.s.total_latency_ms, st.s.phase_latencies_ms[0]);
  // The destructor of st will free this again, which works because the call resets the pointers
  // and the count.
  pipeline_free_stats(&st.s);
  EXPECT_EQ(st.s.phase_input_counts, nullptr);
  EXPECT_EQ(st.s.phase_count, 0u);
}

TEST_F(Pipeline, NaNScoresSortLast) {
  add(ann(20));
  add(expr("_score * (1 - _score / _score)"));  // 0 elsewhere, 0 * (1 - 0 / 0) at distance 0
  ASSERT_EQ(run(), 20);
  // row 0 scores NaN (0 / 0): it goes after every number.
  EXPECT_EQ(out_.back().index, 0u);
  // NaN is unequal even to itself, so EXPECT_EQ could not check it. It also compares false with
  // every number, so the sort needs a rule of its own to place it.
  EXPECT_TRUE(std::isnan(out_.back().score));
  EXPECT_EQ(out_[0].index, 1u);  // the rest tie at 0 and keep their order
}

TEST_F(Pipeline, CallbacksSortHighestFirst) {
  add(ann(50));
  add(callback(same));
  ASSERT_EQ(run(), 50);
  EXPECT_EQ(out_[0].index, 49u);  // the farthest first
  EXPECT_EQ(out_[49].index, 0u);
  EXPECT_EQ(out_[0].phase_reached, 1);

  pipeline_clear_phases(pipe_.get());
  add(ann(50));
  QZ_PhaseConfig neg = callback(negated);
  // The scores become 0, -1, -2 and so on, so the three highest belong to rows 0, 1 and 2.
  neg.output_k = 3;
  add(neg);
  ASSERT_EQ(run(), 3);
  EXPECT_EQ(out_[0].index, 0u);
  EXPECT_EQ(out_[2].index, 2u);
  EXPECT_FLOAT_EQ(out_[2].score, -2.0f);

  const float factor = -0.5f;
  pipeline_clear_phases(pipe_.get());
  add(ann(5));
  add(callback(scaled, &factor));
  ASSERT_EQ(run(), 5);
  // The five distances 0 to 4 become 0, -0.5, -1, -1.5 and -2, already highest first, so row 4
  // stays last.
  EXPECT_FLOAT_EQ(out_[4].score, -2.0f);

  pipeline_clear_phases(pipe_.get());
  add(ann(5));
  // A null function is accepted by add() and fails only at the run.
  add(callback(nullptr));
  EXPECT_EQ(run(), -1);
}

TEST_F(Pipeline, FilterOnRowMetadata) {
  add(ann());
  // Metadata is stored as text, yet the bare number 3 matches "3". Rows 131 to 139 and 231 to 239
  // match as well but lie outside the 100 nearest.
  add(filter("parity == 'odd' AND tens == 3"));
  ASSERT_EQ(run(), 5);  // 31, 33, ..., 39 among the 100 nearest
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(out_[i].index, 31 + 2 * i);
    // A filter passes order and scores through unchanged; only phase_reached moves on.
    EXPECT_FLOAT_EQ(out_[i].score, static_cast<float>(31 + 2 * i));
    EXPECT_EQ(out_[i].phase_reached, 1);
  }
  // A filter that matches nothing: 0; a later expression then does nothing, even an invalid one.
  pipeline_clear_phases(pipe_.get());
  add(ann());
  add(filter("parity == 'none'"));
  // Neither this text nor the next one parses, so a result of 0 instead of -1 shows that a phase
  // without input never gets as far as parsing.
  add(expr("1 +"));
  add(filter("((("));
  EXPECT_EQ(run(), 0);
  Stats st;
  ASSERT_EQ(pipeline_get_stats(pipe_.get(), &st.s), 0);
  EXPECT_EQ(st.s.phase_output_counts[1], 0u);
  EXPECT_EQ(st.s.phase_input_counts[2], 0u);
  EXPECT_EQ(st.s.phase_output_counts[2], 0u);
}

TEST_F(Pipeline, InvalidTextsFailOnlyWithCandidatesAndKeepEarlierStats) {
  for (const QZ_PhaseConfig& bad : {expr("1 +"), expr(nullptr), filter("a =="), filter(nullptr)}) {
    pipeline_clear_phases(pipe_.get());
    add(ann(40));
    add(filter("parity == 'even'"));
    add(bad);
    EXPECT_EQ(run(), -1);
    Stats st;
    ASSERT_EQ(pipeline_get_stats(pipe_.get(), &st.s), 0);
    // The failed run still reports all three phases: 40 rows from ANN, 20 even ones from the
    // filter, and those 20 as input of the phase that failed.
    ASSERT_EQ(st.s.phase_count, 3u);
    EXPECT_EQ(st.s.phase_output_counts[0], 40u);
    EXPECT_EQ(st.s.phase_input_counts[1], 40u);
    EXPECT_EQ(st.s.phase_output_counts[1], 20u);
    EXPECT_EQ(st.s.phase_input_counts[2], 20u);
  }
  // A phase type outside the enumeration fails.
  QZ_PhaseConfig odd = expr("1");
  odd.type = 9;
  pipeline_clear_phases(pipe_.get());
  add(ann(4));
  add(odd);
  EXPECT_EQ(run(), -1);
}

TEST_F(Pipeline, MmrPhaseMatchesMmrRerankOverTheRows) {
  add(ann(30));
  add(mmr(0.4f, 6));
  ASSERT_EQ(run(), 6);
  // The same picks straight from mmr_rerank: the rows' vectors, the distances as distances.
  std::vector<float> vecs;
  std::vector<size_t> ids;
  std::vector<float> dists;
  for (size_t i = 0; i < 30; ++i) {
    vecs.insert(vecs.end(), {static_cast<float>(i), 0.0f});
    ids.push_back(i);
    dists.push_back(static_cast<float>(i));
  }
  QZ_MMRConfig cfg;
  mmr_config_init(&cfg);
  // Everything but lambda keeps its default, so the comparison holds only while the phase uses the
  // same defaults.
  cfg.lambda = 0.4f;
  QZ_MMRResult want[6];
  ASSERT_EQ(mmr_rerank(q_, 2, vecs.data(), ids.data(), dists.data(), 30, 6, &cfg, want), 6);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(out_[i].index, want[i].index);
    // Exact equality on floats: the phase must do the same arithmetic as mmr_rerank, not just come
    // close.
    EXPECT_EQ(out_[i].score, want[i].score);
    EXPECT_EQ(out_[i].phase_reached, 1);
  }
  // output_k 0 or beyond the count picks every candidate.
  pipeline_clear_phases(pipe_.get());
  add(ann(12));
  add(mmr(0.5f, 0));
  EXPECT_EQ(run(), 12);
}

TEST(PipelineMmr, RowsWithoutVectorsAreDropped) {
  // An IVF database keeps no row store: its candidates have no row to read, so the MMR phase
  // leaves none, and a later phase does nothing.
  QZ_IVFFlatConfig c{1, 1, 4, 0};
  qz_test::Db db(db_open_with_ivfflat_config(nullptr, 2, QZ_INDEX_TYPE_IVFFLAT, &c));
  ASSERT_NE(db, nullptr);
  std::vector<float> rows;
  for (int i = 0; i < 20; ++i) rows.insert(rows.end(), {static_cast<float>(i), 1.0f});
  // The index is trained on the rows before they are added.
  ASSERT_EQ(db_ivfflat_train(db.get(), rows.data(), 20, 2), 0);
  ASSERT_EQ(db_add_vectors(db.get(), rows.data(), 20, 2), 0);
  Pipe p(pipeline_create(db.get()));
  const QZ_PhaseConfig phases[] = {ann(10), mmr(0.5f, 5), expr("1 +")};
  for (const QZ_PhaseConfig& ph : phases) ASSERT_GE(pipeline_add_phase(p.get(), &ph), 0);
  const float q[] = {0, 0};
  QZ_PhasedResult r[10];
  // The answer is 0, not -1, although the last phase holds an invalid expression, because the MMR
  // phase leaves it no input.
  EXPECT_EQ(pipeline_execute(p.get(), q, 2, 10, r), 0);
  Stats st;
  ASSERT_EQ(pipeline_get_stats(p.get(), &st.s), 0);
  EXPECT_EQ(st.s.phase_output_counts[0], 10u);
  EXPECT_EQ(st.s.phase_input_counts[1], 10u);
  EXPECT_EQ(st.s.phase_output_counts[1], 0u);
}

}  // namespace

}  // namespace phased_ranking_test
