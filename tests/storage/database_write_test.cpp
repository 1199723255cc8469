// Inserts, upserts, deletes, updates, metadata updates, limits and the log records they append.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/fault_io.hpp"
#include "core/temp_dir_util.hpp"
#include "storage/database_test_util.hpp"

namespace database_write_test {

using namespace qz_test;

namespace {

class DatabaseWrite : public ::testing::TestWithParam<QZ_IndexType> {};

const float kA[4] = {1, 2, 3, 4};
const float kB[4] = {4, 3, 2, 1};
const float kC[4] = {0, 0, 1, 0};

std::vector<size_t> query_meta(QZ_Database* db, const char* key, const char* value) {
  // Rows whose pair matches, through a filtered search over every row.
  Hits hits(64);
  float q[4] = {0, 0, 0, 0};
  int n = db_search_filtered(db, q, 64, hits.data(), QZ_DISTANCE_EUCLIDEAN, key, value);
  std::vector<size_t> out;
  for (int i = 0; i < n; ++i) out.push_back(hits[i].id);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST_P(DatabaseWrite, ArgumentAndDimensionErrors) {
  Db db = open_db(4, GetParam());
  ASSERT_TRUE(db);
  EXPECT_EQ(db_add_vector(nullptr, kA, 4), -1);
  EXPECT_EQ(db_add_vector(db.get(), nullptr, 4), -1);
  EXPECT_EQ(db_add_vector(db.get(), kA, 0), -1);
  EXPECT_EQ(db_add_vector(db.get(), kA, 3), -1);
  EXPECT_EQ(db_add_vector_with_metadata(db.get(), kA, 4, "k", nullptr), -1);
  EXPECT_EQ(db_add_vector_with_metadata(db.get(), kA, 4, nullptr, "v"), -1);
  EXPECT_EQ(db_add_vector_with_rich_metadata(db.get(), kA, 4, nullptr, nullptr, 2), -1);
  EXPECT_EQ(db_add_vectors(db.get(), kA, 0, 4), -1);
  EXPECT_EQ(db_add_vectors(db.get(), kA, 1, 3), -1);
  EXPECT_EQ(db_update_vector(db.get(), 0, kA, 4), -1);  // nothing there yet
  EXPECT_EQ(db_delete_vectors(db.get(), nullptr, 1), -1);
  size_t one = 0;
  EXPECT_EQ(db_delete_vectors(db.get(), &one, 0), -1);
  EXPECT_EQ(db_add_sparse_vector(db.get(), nullptr, nullptr, 0, 4, nullptr, nullptr), -1);
  EXPECT_EQ(database_count(db.get()), 0u);
  QZ_DBStats st;
  db_get_stats(db.get(), &st);
  EXPECT_EQ(st.total_inserts, 0u);
}

TEST_P(DatabaseWrite, InsertsNumberRowsAndKeepMetadata) {
  Db db = open_db(4, GetParam());
  ASSERT_EQ(db_add_vector(db.get(), kA, 4), 0);
  ASSERT_EQ(db_add_vector_with_metadata(db.get(), kB, 4, "color", "red"), 0);
  const char* keys[] = {"a", nullptr, "b", "a"};
  const char* vals[] = {"1", "x", "2", "3"};
  ASSERT_EQ(db_add_vector_with_rich_metadata(db.get(), kC, 4, keys, vals, 4), 0);
  std::vector<float> batch = random_rows(5, 4, 7);
  ASSERT_EQ(db_add_vectors(db.get(), batch.data(), 5, 4), 0);
  const char* bk[] = {"n", "n"};
  const char* bv[] = {"x", "y"};
  ASSERT_EQ(db_add_vectors_with_metadata(db.get(), batch.data(), bk, bv, 2, 4), 0);
  EXPECT_EQ(database_count(db.get()), 10u);

  QZ_ScrollResult rows[16];
  ASSERT_EQ(db_scroll(db.get(), 0, 16, rows), 10);
  EXPECT_EQ(rows[1].data[0], 4.0f);
  ASSERT_NE(rows[1].metadata, nullptr);
  EXPECT_STREQ(rows[1].metadata->value, "red");
  // Repeated key: later value wins; list reads in reverse order of first appearance.
  const QZ_Metadata* m = rows[2].metadata;
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->key, "b");
  ASSERT_NE(m->next, nullptr);
  EXPECT_STREQ(m->next->key, "a");
  EXPECT_STREQ(m->next->value, "3");
  EXPECT_EQ(m->next->next, nullptr);
  EXPECT_EQ(query_meta(db.get(), "a", "3"), std::vector<size_t>{2});
  EXPECT_TRUE(query_meta(db.get(), "a", "1").empty());
  EXPECT_EQ(query_meta(db.get(), "n", "y"), std::vector<size_t>{9});
  // A batch stops at the first refused vector and keeps those before it.
  const char* partial_k[] = {"n", nullptr};
  const char* partial_v[] = {"z", "z"};
  EXPECT_EQ(db_add_vectors_with_metadata(db.get(), batch.data(), partial_k, partial_v, 2, 4), -1);
  EXPECT_EQ(database_count(db.get()), 11u);
  EXPECT_EQ(database_get_vector(db.get(), 10)[0], batch[0]);
  EXPECT_EQ(database_get_vector(db.get(), 11), nullptr);
}

// A row's list as inserts and metadata updates leave it is the list that setting the pairs one
// by one (vector_set_metadata, in array order) gives: a repeated key keeps its first place and
// takes its last value, new keys go to the head, pairs with a null key or value are skipped.
TEST_P(DatabaseWrite, RowListIsThePairsSetInOrder) {
  using Pairs = std::vector<std::pair<const char*, const char*>>;
  const Pairs cases[] = {
      {},
      {{"a", "1"}},
      {{"a", "1"}, {"b", "2"}, {"c", "3"}},
      {{"a", "1"}, {"b", "2"}, {"a", "3"}},
      {{"a", "1"}, {"a", "2"}, {"a", "3"}},
      {{"a", "1"}, {"b", "2"}, {"a", "3"}, {"c", "4"}, {"b", "5"}, {"c", "6"}},
      {{nullptr, "x"}, {"a", nullptr}, {"b", "2"}, {nullptr, nullptr}, {"a", "1"}},
      {{"", ""}, {"ab", "c"}, {"a", "bc"}, {"", "e"}},
  };
  auto text = [](const QZ_Metadata* m) {
    std::string out;
    for (; m; m = m->next) out += std::string(m->key) + "=" + m->value + ";";
    return out;
  };
  Db db = open_db(4, GetParam());
  size_t row = 0;
  for (const Pairs& c : cases) {
    std::vector<const char*> k, v;
    QZ_Vector* expect = vector_create(1);
    for (const auto& [key, value] : c) {
      k.push_back(key);
      v.push_back(value);
      if (key && value) {
        ASSERT_EQ(vector_set_metadata(expect, key, value), 0);
      }
    }
    const std::string want = text(expect->metadata);
    vector_destroy(expect);
    SCOPED_TRACE(want);
    ASSERT_EQ(db_add_vector_with_rich_metadata(db.get(), kA, 4, k.data(), v.data(), k.size()), 0);
    QZ_ScrollResult inserted[1];
    ASSERT_EQ(db_scroll(db.get(), row, 1, inserted), 1);
    EXPECT_EQ(text(inserted[0].metadata), want) << "insert";
    // An update replaces the list of the row before it with the same pairs.
    if (row > 0) {
      ASSERT_EQ(db_update_vector_metadata(db.get(), row - 1, k.data(), v.data(), k.size()), 0);
      QZ_ScrollResult updated[1];
      ASSERT_EQ(db_scroll(db.get(), row - 1, 1, updated), 1);
      EXPECT_EQ(text(updated[0].metadata), want) << "update";
    }
    ++row;
  }
}

TEST_P(DatabaseWrite, UpsertAtAndPastCount) {
  Db db = open_db(4, GetParam());
  EXPECT_EQ(db_upsert(db.get(), 1, kA, 4), -1);  // past count
  EXPECT_EQ(db_upsert(db.get(), 0, kA, 4), 0);   // at count: insert
  EXPECT_EQ(database_count(db.get()), 1u);
  EXPECT_EQ(db_upsert(db.get(), 0, kB, 4), 0);  // below: update
  EXPECT_EQ(database_count(db.get()), 1u);
  EXPECT_EQ(database_get_vector(db.get(), 0)[0], 4.0f);
  const char* k[] = {"tag"};
  const char* v1[] = {"one"};
  const char* v2[] = {"two"};
  EXPECT_EQ(db_upsert_with_metadata(db.get(), 1, kC, 4, k, v1, 1), 0);  // insert with pairs
  EXPECT_EQ(query_meta(db.get(), "tag", "one"), std::vector<size_t>{1});
  EXPECT_EQ(db_upsert_with_metadata(db.get(), 1, kA, 4, k, v2, 1), 0);  // update + re-index
  EXPECT_TRUE(query_meta(db.get(), "tag", "one").empty());
  EXPECT_EQ(query_meta(db.get(), "tag", "two"), std::vector<size_t>{1});
  EXPECT_EQ(db_upsert_with_metadata(db.get(), 3, kA, 4, k, v2, 1), -1);
  EXPECT_EQ(db_upsert(db.get(), 0, kA, 3), -1);
}

TEST_P(DatabaseWrite, DeleteUpdateAndMetadataReindex) {
  Db db = open_db(4, GetParam());
  ASSERT_EQ(db_add_vector_with_metadata(db.get(), kA, 4, "g", "x"), 0);
  ASSERT_EQ(db_add_vector_with_metadata(db.get(), kB, 4, "g", "x"), 0);
  ASSERT_EQ(db_add_vector_with_metadata(db.get(), kC, 4, "g", "y"), 0);
  EXPECT_EQ(query_meta(db.get(), "g", "x"), (std::vector<size_t>{0, 1}));

  const char* k[] = {"g", "h"};
  const char* v[] = {"y", "z"};
  ASSERT_EQ(db_update_vector_metadata(db.get(), 0, k, v, 2), 0);
  EXPECT_EQ(query_meta(db.get(), "g", "x"), std::vector<size_t>{1});
  EXPECT_EQ(query_meta(db.get(), "g", "y"), (std::vector<size_t>{0, 2}));
  EXPECT_EQ(query_meta(db.get(), "h", "z"), std::vector<size_t>{0});
  EXPECT_EQ(db_update_vector_metadata(db.get(), 3, k, v, 2), -1);  // not below count
  EXPECT_EQ(db_update_vector_metadata(db.get(), 0, nullptr, nullptr, 1), -1);
  ASSERT_EQ(db_update_vector_metadata(db.get(), 2, nullptr, nullptr, 0), 0);  // empties the list
  EXPECT_EQ(query_meta(db.get(), "g", "y"), std::vector<size_t>{0});

  float moved[4] = {9, 9, 9, 9};
  ASSERT_EQ(db_update_vector(db.get(), 1, moved, 4), 0);
  EXPECT_EQ(database_get_vector(db.get(), 1)[0], 9.0f);
  Hits hits(1);
  ASSERT_EQ(db_search(db.get(), moved, 1, hits.data(), QZ_DISTANCE_EUCLIDEAN), 1);
  EXPECT_EQ(hits[0].id, 1u);

  size_t del[] = {0, 7, 2};
  EXPECT_EQ(db_delete_vectors(db.get(), del, 3), 2);
  EXPECT_EQ(database_count(db.get()), 3u);  // deletes keep the count
  EXPECT_TRUE(query_meta(db.get(), "g", "y").empty());
  EXPECT_EQ(db_update_vector(db.get(), 0, moved, 4), -1);  // deleted
  EXPECT_EQ(db_update_vector_metadata(db.get(), 0, k, v, 2), -1);
  QZ_ScrollResult rows[4];
  ASSERT_EQ(db_scroll(db.get(), 0, 4, rows), 1);
  EXPECT_EQ(rows[0].index, 1u);
  EXPECT_NE(database_get_vector(db.get(), 0), nullptr);  // deleted rows are still readable
}

TEST_P(DatabaseWrite, LimitsAndRunningCount) {
  Db db = open_db(4, GetParam());
  QZ_ResourceLimits lim{0, 2, 1};
  EXPECT_EQ(db_set_resource_limits(db.get(), nullptr), -1);
  ASSERT_EQ(db_set_resource_limits(db.get(), &lim), 0);
  QZ_ResourceLimits got{9, 9, 9};
  db_get_resource_limits(db.get(), &got);
  EXPECT_EQ(got.max_vectors, 2u);
  EXPECT_EQ(got.max_concurrent_operations, 1u);
  EXPECT_EQ(db_add_vector(db.get(), kA, 4), 0);
  EXPECT_EQ(db_add_vector(db.get(), kB, 4), 0);
  EXPECT_EQ(db_add_vector(db.get(), kC, 4), -1);
  EXPECT_EQ(database_count(db.get()), 2u);
  EXPECT_EQ(db_get_concurrent_operations(db.get()), 0u);
  // Memory: the next insert needs dimension*4 + 76 bytes beyond the estimate.
  lim = QZ_ResourceLimits{db_get_memory_usage(db.get()) + 4 * 4 + 75, 0, 0};
  ASSERT_EQ(db_set_resource_limits(db.get(), &lim), 0);
  EXPECT_EQ(db_add_vector(db.get(), kC, 4), -1);
  lim.max_memory_bytes += 1;
  ASSERT_EQ(db_set_resource_limits(db.get(), &lim), 0);
  EXPECT_EQ(db_add_vector(db.get(), kC, 4), 0);
  EXPECT_EQ(db_get_concurrent_operations(db.get()), 0u);
}

TEST_P(DatabaseWrite, CosineModeStoresScaledAndUpdatesUnscaled) {
  Db db = open_db(2, GetParam());
  db_set_cosine_normalized(db.get(), 7);
  float v34[2] = {3, 4}, zero[2] = {0, 0};
  ASSERT_EQ(db_add_vector(db.get(), v34, 2), 0);
  ASSERT_EQ(db_add_vector(db.get(), zero, 2), 0);
  const float* r0 = database_get_vector(db.get(), 0);
  EXPECT_FLOAT_EQ(r0[0], 0.6f);
  EXPECT_FLOAT_EQ(r0[1], 0.8f);
  EXPECT_EQ(database_get_vector(db.get(), 1)[0], 0.0f);
  EXPECT_EQ(database_get_vector(db.get(), 1)[1], 0.0f);
  // The query is used as given: distance from (3, 4) to the stored (0.6, 0.8) is 4.
  Hits hits(1);
  ASSERT_EQ(db_search(db.get(), v34, 1, hits.data(), QZ_DISTANCE_EUCLIDEAN), 1);
  EXPECT_EQ(hits[0].id, 0u);
  EXPECT_NEAR(hits[0].distance, 4.0f, 1e-5);
  ASSERT_EQ(db_update_vector(db.get(), 1, v34, 2), 0);
  EXPECT_EQ(database_get_vector(db.get(), 1)[0], 3.0f);
  db_set_cosine_normalized(db.get(), 0);
  ASSERT_EQ(db_add_vector(db.get(), v34, 2), 0);
  EXPECT_EQ(database_get_vector(db.get(), 2)[0], 3.0f);
}

TEST_P(DatabaseWrite, TrainingEntryPointsFailForOtherTypes) {
  Db db = open_db(4, GetParam());
  using TrainFn = int (*)(QZ_Database*, const float*, size_t, size_t);
  for (TrainFn f :
       {db_ivfpq_train, db_ivfflat_train, db_ivfsq8_train, db_ivfturboquant_train, db_pq_train}) {
    EXPECT_EQ(f(db.get(), kA, 1, 4), -1);
    EXPECT_EQ(f(nullptr, kA, 1, 4), -1);
    EXPECT_EQ(f(db.get(), nullptr, 1, 4), -1);
  }
}

TEST_P(DatabaseWrite, LogRecordsOfEachWrite) {
  TempPath log;
  Db db = open_db(4, GetParam());
  ASSERT_EQ(db_set_wal(db.get(), log.path.c_str()), 0);
  db_set_cosine_normalized(db.get(), 1);
  float v34[4] = {3, 4, 0, 0};
  ASSERT_EQ(db_add_vector(db.get(), v34, 4), 0);
  db_set_cosine_normalized(db.get(), 0);
  ASSERT_EQ(db_add_vector_with_metadata(db.get(), kA, 4, "k", "v"), 0);
  const char* rk[] = {"x", nullptr, "y"};
  const char* rv[] = {"1", "2", "3"};
  ASSERT_EQ(db_add_vector_with_rich_metadata(db.get(), kB, 4, rk, rv, 3), 0);
  EXPECT_EQ(db_add_vector(db.get(), kA, 3), -1);  // refused: nothing logged
  ASSERT_EQ(db_update_vector(db.get(), 1, kC, 4), 0);
  const char* mk[] = {"m"};
  const char* mv[] = {"n"};
  ASSERT_EQ(db_update_vector_metadata(db.get(), 2, mk, mv, 1), 0);
  ASSERT_EQ(db_delete_vector_by_index(db.get(), 0), 0);
  EXPECT_EQ(db_delete_vector_by_index(db.get(), 9), -1);  // refused: nothing logged

  std::vector<LogRecord> recs = read_log(log.path, 4, GetParam());
  ASSERT_EQ(recs.size(), 6u);
  EXPECT_EQ(recs[0].type, 'I');
  EXPECT_FLOAT_EQ(recs[0].data[0], 0.6f);  // floats as stored, scaled
  EXPECT_FLOAT_EQ(recs[0].data[1], 0.8f);
  EXPECT_TRUE(recs[0].pairs.empty());
  EXPECT_EQ(recs[1].pairs, (std::vector<std::pair<std::string, std::string>>{{"k", "v"}}));
  EXPECT_EQ(recs[2].pairs,
            (std::vector<std::pair<std::string, std::string>>{{"x", "1"}, {"y", "3"}}));
  EXPECT_EQ(recs[3].type, 'U');
  EXPECT_EQ(recs[3].index, 1u);
  EXPECT_EQ(recs[3].data, std::vector<float>(kC, kC + 4));
  EXPECT_TRUE(recs[3].pairs.empty());
  EXPECT_EQ(recs[4].type, 'U');  // metadata update: the row's floats and the new pairs
  EXPECT_EQ(recs[4].index, 2u);
  EXPECT_EQ(recs[4].data, std::vector<float>(kB, kB + 4));
  EXPECT_EQ(recs[4].pairs, (std::vector<std::pair<std::string, std::string>>{{"m", "n"}}));
  EXPECT_EQ(recs[5].type, 'D');
  EXPECT_EQ(recs[5].index, 0u);
  QZ_DBStats st;
  db_get_stats(db.get(), &st);
  EXPECT_EQ(st.total_wal_records, 6u);
  EXPECT_EQ(st.total_inserts, 3u);
}

// A batch on a logged database writes the very records its rows would write one by one (so a
// replay cannot tell them apart), with one write and one sync for the whole batch. A batch
// stopped by a refused row keeps, and makes durable, the rows before it.
TEST_P(DatabaseWrite, LoggedBatchesWriteOnceAndMatchSingleInserts) {
  const float rows[3 * 4] = {1, 2, 3, 4, 4, 3, 2, 1, 0, 0, 1, 0};
  const char* keys[] = {"a", "b", "c"};
  const char* values[] = {"1", "2", "3"};
  TempPath single, batch;
  {
    Db db = open_db(4, GetParam());
    ASSERT_EQ(db_set_wal(db.get(), single.path.c_str()), 0);
    for (size_t i = 0; i < 3; ++i) ASSERT_EQ(db_add_vector(db.get(), rows + 4 * i, 4), 0);
    for (size_t i = 0; i < 3; ++i)
      ASSERT_EQ(db_add_vector_with_metadata(db.get(), rows + 4 * i, 4, keys[i], values[i]), 0);
  }
  Db db = open_db(4, GetParam());
  ASSERT_EQ(db_set_wal(db.get(), batch.path.c_str()), 0);
  {
    FaultIo io;
    ASSERT_EQ(db_add_vectors(db.get(), rows, 3, 4), 0);
    EXPECT_EQ(io.calls(FaultIo::kWrite), 1u);
    EXPECT_EQ(io.calls(FaultIo::kSync), 1u);
    ASSERT_EQ(db_add_vectors_with_metadata(db.get(), rows, keys, values, 3, 4), 0);
    EXPECT_EQ(io.calls(FaultIo::kWrite), 2u);
    EXPECT_EQ(io.calls(FaultIo::kSync), 2u);
  }
  EXPECT_EQ(read_bytes(batch.path), read_bytes(single.path));

  const char* holed[] = {"x", "y", nullptr};
  EXPECT_EQ(db_add_vectors_with_metadata(db.get(), rows, keys, holed, 3, 4), -1);
  std::vector<LogRecord> recs = read_log(batch.path, 4, GetParam());
  ASSERT_EQ(recs.size(), 8u) << "the two rows before the refused one are logged";
  EXPECT_EQ(recs[7].pairs, (std::vector<std::pair<std::string, std::string>>{{"b", "y"}}));
  QZ_DBStats st;
  db_get_stats(db.get(), &st);
  EXPECT_EQ(st.total_inserts, 8u);
  EXPECT_EQ(st.total_wal_records, 8u);
}

// A logged batch writes its records before applying its rows; a row the memory limit then
// refuses stops the batch, and the records of that row and the ones after it leave the log:
// the batch keeps exactly the rows, and the log exactly the bytes, that single inserts under the
// same limit would.
TEST_P(DatabaseWrite, LoggedBatchStoppedByTheMemoryLimitKeepsWhatSingleInsertsWould) {
  const float rows[4 * 4] = {1, 2, 3, 4, 4, 3, 2, 1, 0, 0, 1, 0, 5, 5, 5, 5};
  TempPath single, batch;
  Db one = open_db(4, GetParam()), all = open_db(4, GetParam());
  ASSERT_EQ(db_set_wal(one.get(), single.path.c_str()), 0);
  ASSERT_EQ(db_set_wal(all.get(), batch.path.c_str()), 0);
  ASSERT_EQ(db_get_memory_usage(one.get()), db_get_memory_usage(all.get()));
  // Room for about two rows.
  const QZ_ResourceLimits lim{db_get_memory_usage(one.get()) + 2 * (4 * 4 + 76) + 150, 0, 0};
  ASSERT_EQ(db_set_resource_limits(one.get(), &lim), 0);
  ASSERT_EQ(db_set_resource_limits(all.get(), &lim), 0);
  size_t taken = 0;
  while (taken < 4 && db_add_vector(one.get(), rows + 4 * taken, 4) == 0) ++taken;
  ASSERT_GT(taken, 0u);
  ASSERT_LT(taken, 4u) << "the limit must stop the batch inside it";
  EXPECT_EQ(db_add_vectors(all.get(), rows, 4, 4), -1);
  EXPECT_EQ(database_count(all.get()), taken);
  EXPECT_EQ(read_bytes(batch.path), read_bytes(single.path));
  QZ_DBStats st;
  db_get_stats(all.get(), &st);
  EXPECT_EQ(st.total_wal_records, taken);
  EXPECT_EQ(db_get_memory_usage(all.get()), db_get_memory_usage(one.get()));
}

// Batches of any size, with and without a log and in cosine mode, store and log exactly what
// single inserts do: the saved files and the logs match byte for byte. (A batch reserves room
// for its rows and appends them without making a vector per row.)
TEST_P(DatabaseWrite, BatchesOfAnySizeStoreAndLogWhatSingleInsertsDo) {
  constexpr size_t kRows = 2100;
  std::vector<float> rows(kRows * 4);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = float(int(i * 7919 % 101) - 50) / 8.0f;
  std::vector<std::string> text(kRows);
  std::vector<const char*> keys(kRows), values(kRows);
  for (size_t i = 0; i < kRows; ++i) {
    text[i] = std::to_string(i % 13);
    keys[i] = i % 3 ? "k" : "j";
    values[i] = text[i].c_str();
  }
  // Batch sizes, 0 standing for single inserts.
  const std::vector<std::vector<size_t>> plans = {{0}, {kRows}, {1, 7, 1000, kRows - 1008}};
  for (int cosine : {0, 1}) {
    for (bool logged : {false, true}) {
      for (bool pairs : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << "cosine " << cosine << " logged " << logged << " pairs " << pairs);
        std::vector<std::vector<unsigned char>> files, logs;
        for (const std::vector<size_t>& plan : plans) {
          TempPath log, file;
          Db db = open_db(4, GetParam());
          db_set_cosine_normalized(db.get(), cosine);
          if (logged) {
            ASSERT_EQ(db_set_wal(db.get(), log.path.c_str()), 0);
          }
          if (plan[0] == 0) {
            for (size_t i = 0; i < kRows; ++i)
              ASSERT_EQ(
                  pairs ? db_add_vector_with_metadata(db.get(), &rows[4 * i], 4, keys[i], values[i])
                        : db_add_vector(db.get(), &rows[4 * i], 4),
                  0);
          } else {
            size_t at = 0;
            for (size_t n : plan) {
              ASSERT_EQ(pairs ? db_add_vectors_with_metadata(db.get(), &rows[4 * at], &keys[at],
                                                             &values[at], n, 4)
                              : db_add_vectors(db.get(), &rows[4 * at], n, 4),
                        0);
              at += n;
            }
          }
          EXPECT_EQ(database_count(db.get()), kRows);
          ASSERT_EQ(db_save(db.get(), file.path.c_str()), 0);
          files.push_back(read_bytes(file.path));
          if (logged) logs.push_back(read_bytes(log.path));
        }
        for (size_t p = 1; p < plans.size(); ++p) {
          EXPECT_EQ(files[p], files[0]) << "plan " << p;
          if (logged) {
            EXPECT_EQ(logs[p], logs[0]) << "plan " << p;
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Types, DatabaseWrite,
                         ::testing::Values(QZ_INDEX_TYPE_KDTREE, QZ_INDEX_TYPE_FLAT),
                         [](const ::testing::TestParamInfo<QZ_IndexType>& p) {
                           return p.param == QZ_INDEX_TYPE_KDTREE ? "KdTree" : "Flat";
                         });

// A second delete of one row: the KD-tree refuses it and logs nothing; the flat index answers 0
// again and logs a second record.
TEST(DatabaseWriteTypes, DoubleDeletePerType) {
  struct Case {
    QZ_IndexType type;
    int second;
    size_t records;
  } cases[] = {{QZ_INDEX_TYPE_KDTREE, -1, 1}, {QZ_INDEX_TYPE_FLAT, 0, 2}};
  for (const Case& c : cases) {
    TempPath log;
    Db db = open_db(4, c.type);
    ASSERT_EQ(db_set_wal(db.get(), log.path.c_str()), 0);
    ASSERT_EQ(db_add_vector(db.get(), kA, 4), 0);
    ASSERT_EQ(db_add_vector(db.get(), kB, 4), 0);
    EXPECT_EQ(db_delete_vector_by_index(db.get(), 0), 0);
    EXPECT_EQ(db_delete_vector_by_index(db.get(), 0), c.second) << c.type;
    std::vector<LogRecord> recs = read_log(log.path, 4, c.type);
    size_t deletes = 0;
    for (const auto& r : recs) deletes += r.type == 'D';
    EXPECT_EQ(deletes, c.records) << c.type;
  }
}

}  // namespace database_write_test
