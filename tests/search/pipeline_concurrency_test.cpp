// One pipeline run from several threads while the database takes inserts and metadata updates:
// the MMR and filter phases read rows under the database's read lock, runs serialise on the
// pipeline's mutex, and every run returns a consistent answer.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "search/phased_ranking.h"
#include "storage/database.h"
#include "storage/database_test_util.hpp"

namespace pipeline_concurrency_test {

namespace {

struct PipeDel {
  void operator()(QZ_Pipeline* p) const { pipeline_destroy(p); }
};

// Touches no shared state, so it needs no locking of its own when several threads run the
// pipeline.
float halve(size_t, float s, const void*) { return -0.5f * s; }

TEST(PipelineConcurrency, RunsBesideInserts) {
  const size_t dim = 8;
  qz_test::Db db = qz_test::open_db(dim, QZ_INDEX_TYPE_FLAT);
  const std::vector<float> seed_rows = qz_test::random_rows(200, dim, 5);
  for (size_t i = 0; i < 200; ++i) {
    const char* keys[] = {"kind"};
    // Every third row is "drop": 67 of the 200, leaving 133 for the filter to keep.
    const char* values[] = {i % 3 ? "keep" : "drop"};
    ASSERT_EQ(db_add_vector_with_rich_metadata(db.get(), seed_rows.data() + i * dim, dim, keys,
                                               values, 1),
              0);
  }
  std::unique_ptr<QZ_Pipeline, PipeDel> pipe(pipeline_create(db.get()));
  // The limits narrow from 60 to 20 to 10. Each run is expected to fill all 10 slots, so enough of
  // the 60 nearest rows must pass the filter whatever the writer has done so far.
  QZ_PhaseConfig phases[4] = {};
  phases[0].type = QZ_PHASE_ANN;
  phases[0].output_k = 60;
  phases[0].params.ann.distance_type = QZ_DISTANCE_COSINE;
  phases[1].type = QZ_PHASE_FILTER;
  phases[1].params.filter.filter_expr = "kind == 'keep'";
  phases[2].type = QZ_PHASE_RERANK_MMR;
  phases[2].output_k = 20;
  phases[2].params.mmr.lambda = 0.6f;
  phases[3].type = QZ_PHASE_RERANK_CALLBACK;
  phases[3].output_k = 10;
  phases[3].params.callback.fn = halve;
  for (const QZ_PhaseConfig& p : phases) ASSERT_GE(pipeline_add_phase(pipe.get(), &p), 0);

  std::atomic<bool> stop{false};
  // Threads only count failures; the main thread checks the total once, after all of them have
  // been joined.
  std::atomic<int> failures{0};
  std::thread writer([&] {
    const std::vector<float> rows = qz_test::random_rows(2000, dim, 9);
    for (size_t i = 0; i < 2000 && !stop; ++i) {
      const char* keys[] = {"kind"};
      const char* values[] = {i % 2 ? "keep" : "drop"};
      if (db_add_vector_with_rich_metadata(db.get(), rows.data() + i * dim, dim, keys, values, 1) !=
          0)
        failures++;
      // Rows 0 to 199 were inserted before the threads started, so the index is valid from the
      // first step. Updates write only "keep", so they never shrink what the filter lets through.
      if (i % 7 == 0) {
        const char* nv[] = {"keep"};
        if (db_update_vector_metadata(db.get(), i % 200, keys, nv, 1) != 0) failures++;
      }
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    // t is captured by value because the loop changes it; the rest is captured by reference and
    // outlives the threads, which are joined below.
    readers.emplace_back([&, t] {
      const std::vector<float> q = qz_test::random_rows(1, dim, 100 + t);
      for (int i = 0; i < 60; ++i) {
        QZ_PhasedResult r[10];
        const int n = pipeline_execute(pipe.get(), q.data(), dim, 10, r);
        if (n != 10) failures++;
        // After a failed run n is -1, so the loop reads nothing from r.
        for (int j = 0; j < n; ++j)
          if (r[j].phase_reached != 3) failures++;
        // These may describe another thread's run, so only the phase count, the same for every
        // run, is checked.
        QZ_PipelineStats st;
        if (pipeline_get_stats(pipe.get(), &st) != 0 || st.phase_count != 4) failures++;
        pipeline_free_stats(&st);
        if (pipeline_phase_count(pipe.get()) != 4) failures++;
      }
    });
  }
  // The readers are joined first, so the writer can keep inserting beside them until it is told to
  // stop or has added its 2000 rows.
  for (std::thread& r : readers) r.join();
  stop = true;
  writer.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace

}  // namespace pipeline_concurrency_test
