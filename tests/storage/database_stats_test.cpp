// Latency histograms, rates, recall, memory estimates, detailed statistics and health.
#include <gtest/gtest.h>

#include <vector>

#include "storage/database_test_util.hpp"

namespace database_stats_test {

using namespace qz_test;

TEST(DatabaseStats, HistogramBucketsAndFirstInsertRate) {
  Db db = open_db(2, QZ_INDEX_TYPE_FLAT);
  QZ_DetailedStats st;
  ASSERT_EQ(db_get_detailed_stats(db.get(), &st), 0);
  EXPECT_EQ(st.insert_latency.buckets, nullptr);
  EXPECT_EQ(st.insert_latency.bucket_count, 0u);
  EXPECT_EQ(st.search_latency.total_samples, 0u);
  EXPECT_EQ(st.inserts_per_second, 0.0);
  EXPECT_EQ(st.queries_per_second, 0.0);
  db_free_detailed_stats(&st);

  struct Case {
    uint64_t us;
    size_t bucket;
  } cases[] = {{0, 0},        {10, 0},       {11, 1},        {100, 1},      {101, 2},
               {10000000, 6}, {10000001, 7}, {100000000, 7}, {200000000, 7}};
  for (const Case& c : cases) db_record_latency(db.get(), c.us, 0);
  db_record_latency(db.get(), 5, 1);
  db_record_latency(nullptr, 5, 1);
  ASSERT_EQ(db_get_detailed_stats(db.get(), &st), 0);
  ASSERT_EQ(st.search_latency.bucket_count, 8u);
  std::vector<uint64_t> want(8, 0);
  uint64_t sum = 0;
  for (const Case& c : cases) {
    ++want[c.bucket];
    sum += c.us;
  }
  EXPECT_EQ(std::vector<uint64_t>(st.search_latency.buckets, st.search_latency.buckets + 8), want);
  EXPECT_EQ(st.search_latency.total_samples, 9u);
  EXPECT_EQ(st.search_latency.sum_latency_us, sum);
  double bound = 1.0;
  for (size_t i = 0; i < 8; ++i) {
    bound *= 10.0;
    EXPECT_EQ(st.search_latency.bucket_boundaries[i], bound);
  }
  EXPECT_EQ(st.insert_latency.total_samples, 1u);
  EXPECT_NE(st.last_qps_update_time, 0u);
  db_free_detailed_stats(&st);
  EXPECT_EQ(st.search_latency.buckets, nullptr);
  db_free_detailed_stats(&st);  // a second call does nothing
  db_free_detailed_stats(nullptr);
}

TEST(DatabaseStats, FirstInsertSampleGivesTenThousandPerSecond) {
  Db db = open_db(2, QZ_INDEX_TYPE_FLAT);
  db_record_latency(db.get(), 3, 1);
  // With no insert counted by the database, the rate is the current one from the first sample.
  QZ_DetailedStats st;
  ASSERT_EQ(db_get_detailed_stats(db.get(), &st), 0);
  // Rule 2 applies: one insert since the window began, at least 100 microseconds.
  EXPECT_GT(st.inserts_per_second, 0.0);
  EXPECT_LE(st.inserts_per_second, 10000.0);
  db_free_detailed_stats(&st);
}

TEST(DatabaseStats, InsertsCountTowardsRates) {
  Db db = open_db(2, QZ_INDEX_TYPE_KDTREE);
  float v[2] = {1, 2};
  for (int i = 0; i < 20; ++i) ASSERT_EQ(db_add_vector(db.get(), v, 2), 0);
  Hits hits(1);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(db_search(db.get(), v, 1, hits.data(), QZ_DISTANCE_EUCLIDEAN), 1);
    qz_search_results_free(hits.data(), 1);
  }
  QZ_DetailedStats st;
  ASSERT_EQ(db_get_detailed_stats(db.get(), &st), 0);
  EXPECT_EQ(st.basic_stats.total_inserts, 20u);
  EXPECT_EQ(st.basic_stats.total_queries, 5u);
  EXPECT_EQ(st.insert_latency.total_samples, 20u);
  EXPECT_EQ(st.search_latency.total_samples, 5u);
  EXPECT_GT(st.inserts_per_second, 0.0);
  EXPECT_GT(st.queries_per_second, 0.0);
  db_free_detailed_stats(&st);
  EXPECT_EQ(db_get_detailed_stats(db.get(), nullptr), -1);
  EXPECT_EQ(db_get_detailed_stats(nullptr, &st), -1);
}

TEST(DatabaseStats, Recall) {
  Db db = open_db(2, QZ_INDEX_TYPE_FLAT);
  db_record_recall(db.get(), 0.5);
  db_record_recall(db.get(), 1.0);
  db_record_recall(db.get(), 1.5);
  db_record_recall(db.get(), -0.1);
  db_record_recall(nullptr, 0.5);
  QZ_DetailedStats st;
  ASSERT_EQ(db_get_detailed_stats(db.get(), &st), 0);
  EXPECT_EQ(st.recall.total_queries, 2u);
  EXPECT_DOUBLE_EQ(st.recall.avg_recall, 0.75);
  EXPECT_EQ(st.recall.min_recall, 0.5);
  EXPECT_EQ(st.recall.max_recall, 1.0);
  db_free_detailed_stats(&st);
}

TEST(DatabaseStats, HealthFromDeletedRatioAndLimits) {
  struct Case {
    size_t deleted;
    size_t max_vectors;
    int want;
  } cases[] = {{0, 0, 0},  {2, 0, 0},  {3, 0, -1}, {5, 0, -1},
               {6, 0, -2}, {6, 5, -1}, {0, 5, -1}, {0, 10, 0}};
  for (const Case& c : cases) {
    Db db = open_db(2, QZ_INDEX_TYPE_FLAT);
    for (int i = 0; i < 10; ++i) {
      float v[2] = {static_cast<float>(i), 0};
      ASSERT_EQ(db_add_vector(db.get(), v, 2), 0);
    }
    for (size_t i = 0; i < c.deleted; ++i) ASSERT_EQ(db_delete_vector_by_index(db.get(), i), 0);
    QZ_ResourceLimits lim{0, c.max_vectors, 0};
    ASSERT_EQ(db_set_resource_limits(db.get(), &lim), 0);
    EXPECT_EQ(db_health_check(db.get()), c.want) << c.deleted << " " << c.max_vectors;
    QZ_DetailedStats st;
    ASSERT_EQ(db_get_detailed_stats(db.get(), &st), 0);
    EXPECT_EQ(st.deleted_vector_count, c.deleted);
    EXPECT_DOUBLE_EQ(st.deleted_ratio, static_cast<double>(c.deleted) / 10.0);
    EXPECT_EQ(st.health_status, c.deleted > 5 ? -2 : c.deleted > 2 ? -1 : 0);  // limits ignored
    db_free_detailed_stats(&st);
  }
  EXPECT_EQ(db_health_check(nullptr), -2);
  // A memory limit below the estimate makes the database unhealthy.
  Db db = open_db(2, QZ_INDEX_TYPE_FLAT);
  QZ_ResourceLimits lim{100, 0, 0};
  ASSERT_EQ(db_set_resource_limits(db.get(), &lim), 0);
  EXPECT_EQ(db_health_check(db.get()), -1);
}

TEST(DatabaseStats, MemoryEstimateFormula) {
  // (D*4 + 76)*R + C*12 + 712, plus count*40 (KD-tree) or nothing (flat), plus count*100 for the
  // metadata index; the detailed figures use 48 for the store and 24 per KD-tree vector.
  struct Case {
    QZ_IndexType type;
    size_t per_vector, stats_per_vector;
  } cases[] = {{QZ_INDEX_TYPE_KDTREE, 40, 24}, {QZ_INDEX_TYPE_FLAT, 0, 0}};
  for (const Case& c : cases) {
    const size_t d = 6;
    Db db = open_db(d, c.type);
    EXPECT_EQ(db_get_memory_usage(db.get()), 1024 * 12 + 712u);
    std::vector<float> rows = random_rows(1500, d, 3);  // grows the store past 1024
    ASSERT_EQ(db_add_vectors(db.get(), rows.data(), 1500, d), 0);
    const size_t r = 1500, cap = 2048;
    size_t want = (d * 4 + 76) * r + cap * 12 + 712 + r * c.per_vector + r * 100;
    EXPECT_EQ(db_get_memory_usage(db.get()), want) << c.type;
    QZ_DetailedStats st;
    ASSERT_EQ(db_get_detailed_stats(db.get(), &st), 0);
    EXPECT_EQ(st.memory.total_bytes, want);
    EXPECT_EQ(st.memory.soa_storage_bytes, (d * 4 + 76) * r + cap * 12 + 48);
    EXPECT_EQ(st.memory.index_bytes, r * c.stats_per_vector);
    EXPECT_EQ(st.memory.metadata_index_bytes, r * 100);
    EXPECT_EQ(st.memory.wal_bytes, 0u);
    db_free_detailed_stats(&st);

    // An attached log adds its size, kept from the appends without opening the file.
    TempPath log;
    ASSERT_EQ(db_set_wal(db.get(), log.path.c_str()), 0);
    ASSERT_EQ(db_add_vector(db.get(), rows.data(), d), 0);
    const size_t record = 1 + 4 + d * 4 + 4 + 4;  // type, dimension, floats, pair count, CRC
    const size_t log_bytes = 16 + record;
    want = (d * 4 + 76) * (r + 1) + cap * 12 + 712 + (r + 1) * (c.per_vector + 100) + log_bytes;
    EXPECT_EQ(db_get_memory_usage(db.get()), want);
    ASSERT_EQ(db_get_detailed_stats(db.get(), &st), 0);
    EXPECT_EQ(st.memory.wal_bytes, log_bytes);
    db_free_detailed_stats(&st);
  }
  EXPECT_EQ(db_get_memory_usage(nullptr), 0u);
}

// Types that keep their own copies of the vectors: the estimate grows by at least the floats and
// codes each entry stores, so that a limit with room for the floats and codes of `n` rows refuses
// inserts before more than `n` are in (and not long before: the rest of an entry is smaller).
TEST(DatabaseStats, MemoryLimitBoundsTypesThatKeepTheirOwnCopies) {
  const size_t d = 32, n = 400, train = 1000;
  struct Case {
    QZ_IndexType type;
    size_t stored;  // bytes of floats and codes each entry keeps, at least
  } cases[] = {
      {QZ_INDEX_TYPE_IVFFLAT, d * 4},
      {QZ_INDEX_TYPE_IVFSQ8, d * 4 + d},             // the floats and one byte a dimension
      {QZ_INDEX_TYPE_IVFPQ, d * 4 + 4},              // the floats for re-ranking and m codes
      {QZ_INDEX_TYPE_IVFTURBOQUANT, d * 4 + 3 * d},  // the floats and 6 bytes a pair
      {QZ_INDEX_TYPE_PQ, d * 4 + 8},
      {QZ_INDEX_TYPE_LSH, d * 4 + 8 * 4},  // a row and its number in each of 8 tables
  };
  const std::vector<float> rows = random_rows(train + 2 * n, d, 17);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Db db = open_db(d, c.type);
    ASSERT_EQ(train_for_type(db.get(), c.type, rows.data(), train, d), 0);
    const size_t empty = db_get_memory_usage(db.get());
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(db_add_vector(db.get(), &rows[i * d], d), 0);
    const size_t full = db_get_memory_usage(db.get());
    EXPECT_GE(full - empty, n * c.stored);
    QZ_DetailedStats st;
    ASSERT_EQ(db_get_detailed_stats(db.get(), &st), 0);
    EXPECT_EQ(st.memory.total_bytes, full);
    if (c.type != QZ_INDEX_TYPE_LSH) {
      EXPECT_GE(st.memory.index_bytes, n * c.stored);
    }
    db_free_detailed_stats(&st);

    Db bounded = open_db(d, c.type);
    ASSERT_EQ(train_for_type(bounded.get(), c.type, rows.data(), train, d), 0);
    const QZ_ResourceLimits lim{db_get_memory_usage(bounded.get()) + n * c.stored, 0, 0};
    ASSERT_EQ(db_set_resource_limits(bounded.get(), &lim), 0);
    size_t taken = 0;
    while (taken < 2 * n && db_add_vector(bounded.get(), &rows[taken * d], d) == 0) ++taken;
    EXPECT_LE(taken, n);
    // An LSH row of 32 floats has buckets of its own in most of its tables, which cost more than
    // the row.
    if (c.type != QZ_INDEX_TYPE_LSH) {
      EXPECT_GE(taken, n / 3);
    }
    EXPECT_EQ(database_count(bounded.get()), taken);
    // The batch path stops at the same row.
    Db batch = open_db(d, c.type);
    ASSERT_EQ(train_for_type(batch.get(), c.type, rows.data(), train, d), 0);
    ASSERT_EQ(db_set_resource_limits(batch.get(), &lim), 0);
    EXPECT_EQ(db_add_vectors(batch.get(), rows.data(), 2 * n, d), -1);
    EXPECT_EQ(database_count(batch.get()), taken);
  }
}

TEST(DatabaseStats, AccessorsAndBasicStats) {
  Db db = open_db(3, QZ_INDEX_TYPE_KDTREE);
  float v[3] = {1, 2, 3};
  ASSERT_EQ(db_add_vector(db.get(), v, 3), 0);
  EXPECT_EQ(database_count(nullptr), 0u);
  EXPECT_EQ(database_dimension(nullptr), 0u);
  EXPECT_EQ(database_get_vector(nullptr, 0), nullptr);
  EXPECT_EQ(database_get_vector(db.get(), 1), nullptr);
  ASSERT_NE(database_get_vector(db.get(), 0), nullptr);
  EXPECT_EQ(database_get_vector(db.get(), 0)[2], 3.0f);
  Hits hits(1);
  ASSERT_EQ(db_range_search(db.get(), v, 0.5f, hits.data(), 1, QZ_DISTANCE_EUCLIDEAN), 1);
  QZ_DBStats st{9, 9, 9, 9};
  db_get_stats(nullptr, &st);
  db_get_stats(db.get(), nullptr);
  db_get_stats(db.get(), &st);
  EXPECT_EQ(st.total_inserts, 1u);
  EXPECT_EQ(st.total_queries, 0u);
  EXPECT_EQ(st.total_range_queries, 1u);
  EXPECT_EQ(st.total_wal_records, 0u);
}

TEST(DatabaseStats, VectorPointersReadTheirRowsWhileTheStoreGrows) {
  // A row's floats taken before the store grows read the same after it: past its first rows the
  // store's table gains pages where it is instead of moving (the promise is only until the next
  // change; this is what the table gives). Several growths, flat and HNSW.
  struct Case {
    QZ_IndexType type;
    size_t rows;
  };
  constexpr size_t d = 64;  // 256 bytes a row: the table is mapped from the store's first rows
  for (const Case& c : {Case{QZ_INDEX_TYPE_FLAT, 20000}, Case{QZ_INDEX_TYPE_HNSW, 5000}}) {
    SCOPED_TRACE(c.type);
    Db db = open_db(d, c.type);
    const std::vector<float> rows = random_rows(c.rows, d, 11);
    ASSERT_EQ(db_add_vectors(db.get(), rows.data(), 10, d), 0);
    const float* early[2] = {database_get_vector(db.get(), 0), database_get_vector(db.get(), 9)};
    ASSERT_NE(early[0], nullptr);
    ASSERT_NE(early[1], nullptr);
    for (size_t i = 10; i < c.rows; ++i) ASSERT_EQ(db_add_vector(db.get(), &rows[i * d], d), 0);
    size_t wrong = 0;
    for (size_t k = 0; k < d; ++k)
      wrong += early[0][k] != rows[k] || early[1][k] != rows[9 * d + k];
    EXPECT_EQ(wrong, 0u);
    for (size_t i = 0; i < c.rows; i += 97) {
      const float* v = database_get_vector(db.get(), i);
      ASSERT_NE(v, nullptr);
      for (size_t k = 0; k < d; ++k) wrong += v[k] != rows[i * d + k];
    }
    EXPECT_EQ(wrong, 0u);
  }
}

}  // namespace database_stats_test
