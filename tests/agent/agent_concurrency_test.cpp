// Natural-language agent under threads: one agent serves requests from several threads while the
// database changes underneath; a transform's match and change hold against concurrent inserts
// and compaction, which renumbers rows.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/agent_test_util.hpp"
#include "storage/database_test_util.hpp"

namespace agent_concurrency_test {

namespace {

using qz_test::Result;

// ASSERT_EQ returns from this helper alone, so a failed insert records a test failure but the
// calling loop carries on with its next row.
void add_row(QZ_Database* db, float x, const char* color) {
  const float v[2] = {x, 0.0f};
  ASSERT_EQ(db_add_vector_with_metadata(db, v, 2, "color", color), 0);
}

// Four readers share one agent while a writer inserts. The first rows sit at x = 1 to 16 and the
// writer's at 100 and beyond, so the four nearest to the origin stay the same however the threads
// interleave.
TEST(AgentConcurrency, OneAgentServesThreadsWhileRowsArrive) {
  qz_test::Db db = qz_test::open_db(2, QZ_INDEX_TYPE_FLAT);
  for (int i = 0; i < 16; ++i) add_row(db.get(), static_cast<float>(i + 1), "red");
  auto chat = std::make_shared<qz_test::ScriptedChat>();
  chat->say("{\"search_vector\": [0, 0], \"distance\": \"euclidean\", \"k\": 4}");
  qz_test::Agent agent = qz_test::make(db.get(), QZ_AGENT_QUERY, chat);
  ASSERT_NE(agent, nullptr);

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The loop is bounded at 200 rows, and it ends sooner once the readers are done.
    for (int i = 0; i < 200 && !stop; ++i) add_row(db.get(), 100.0f + i, "blue");
  });
  std::vector<std::thread> readers;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Thread 0 replaces the hint on every fifth pass, so the agent's prompt changes while the
        // other readers are querying.
        if (t == 0 && i % 5 == 0) agent_set_schema_hint(agent.get(), "{\"color\": \"string\"}");
        Result r(agent_query(agent.get(), "nearest", 8));
        // Counting into an atomic keeps gtest checks out of the reader threads; 4 threads of 25
        // queries must give exactly 100.
        if (r && r->success == 1 && r->result_count == 4 && r->result_indices[0] == 0) ++good;
      }
    });
  }
  for (auto& th : readers) th.join();
  stop = true;
  writer.join();
  EXPECT_EQ(good.load(), 100);
}

// Odd rows are red, which gives 32 red and 32 blue. With the writer's 100 blue rows, 132 blue must
// remain; a delete that hit a renumbered row would leave a red one or lose a blue one.
TEST(AgentConcurrency, TransformAgainstInsertsAndCompaction) {
  qz_test::Db db = qz_test::open_db(2, QZ_INDEX_TYPE_FLAT);
  db_set_deleted_ratio_threshold(db.get(), 0.0);
  for (int i = 0; i < 64; ++i) add_row(db.get(), static_cast<float>(i), i % 2 ? "red" : "blue");
  auto chat = std::make_shared<qz_test::ScriptedChat>();
  chat->say("{\"operation\": \"delete\", \"filter\": \"color == red\"}");
  qz_test::Agent agent = qz_test::make(db.get(), QZ_AGENT_TRANSFORM, chat);
  ASSERT_NE(agent, nullptr);

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) add_row(db.get(), 1000.0f + i, "blue");
  });
  std::thread compactor([&] {
    while (!stop) db_compact(db.get());
  });
  size_t deleted = 0;
  for (int i = 0; i < 10; ++i) {
    Result r(agent_transform(agent.get(), "drop the red ones"));
    ASSERT_EQ(r->success, 1);
    // Later transforms find fewer red rows or none, so the sum over ten runs must be 32, with no
    // row counted twice.
    deleted += r->result_count;
  }
  // The writer is joined before stop is set, so the compactor keeps running until the last insert
  // is in.
  writer.join();
  stop = true;
  compactor.join();
  EXPECT_EQ(deleted, 32u);
  EXPECT_EQ(db_count_by_filter(db.get(), "color == red"), 0);
  EXPECT_EQ(db_count_by_filter(db.get(), "color == blue"), 132);
}

}  // namespace

}  // namespace agent_concurrency_test
