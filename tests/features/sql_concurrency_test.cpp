// SQL DELETE and UPDATE racing inserts and back-to-back background compaction on one
// file-backed database: every row a statement changed matched its predicate when it was changed
// (compaction renumbering rows between the match and the change would hit the wrong rows), and a
// reopen from the file and log agrees with what the handle held.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/temp_dir_util.hpp"
#include "features/sql.h"
#include "storage/database.h"

namespace sql_concurrency_test {

namespace {

constexpr size_t kPreloaded = 200;
constexpr size_t kPerInserter = 300;
constexpr size_t kInserters = 2;
constexpr size_t kIds = kPreloaded + kInserters * kPerInserter;

// Row `id`: n=<id>, kill=1 for every fifth id, grp=<id mod 3>, state=new.
int add(QZ_Database* db, size_t id) {
  const std::string n = std::to_string(id), g = std::to_string(id % 3);
  const char* keys[] = {"n", "kill", "grp", "state"};
  const char* values[] = {n.c_str(), id % 5 == 0 ? "1" : "0", g.c_str(), "new"};
  const float v[2] = {float(id % 17), float(id % 5)};
  return db_add_vector_with_rich_metadata(db, v, 2, keys, values, 4);
}

// A row's metadata text as its sorted pairs: a reload may give the pairs in another order.
std::string pairs_of(const std::string& json) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : json.substr(1, json.size() - 2)) {  // values here hold no comma
    if (c == ',') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const std::string& p : parts) out += p + ";";
  return out;
}

// Runs a statement that must succeed and returns its first index (the count for counts).
size_t run(QZ_SQLEngine* e, const char* q, std::vector<std::string>* metadata = nullptr) {
  QZ_SQLResult r{};
  if (sql_execute(e, q, &r) != 0) {
    ADD_FAILURE() << q << ": " << sql_last_error(e);
    return SIZE_MAX;
  }
  const size_t first = r.row_count > 0 ? r.indices[0] : 0;
  if (metadata)
    for (size_t i = 0; i < r.row_count; ++i) metadata->push_back(pairs_of(r.metadata_jsons[i]));
  sql_free_result(&r);
  return first;
}

// What every row must satisfy once the statements have run to the end.
void check_final(QZ_SQLEngine* e) {
  EXPECT_EQ(run(e, "SELECT COUNT(*) FROM t WHERE kill = 1"), 0u);
  EXPECT_EQ(run(e, "SELECT COUNT(*) FROM t WHERE kill = 0"), kIds - kIds / 5)
      << "a row that did not match was deleted";
  EXPECT_EQ(run(e, "SELECT COUNT(*) FROM t WHERE state = 'seen' AND NOT grp = 1"), 0u)
      << "a row that did not match was updated";
  EXPECT_EQ(run(e, "SELECT COUNT(*) FROM t WHERE who = 'u' AND NOT grp = 1"), 0u);
  EXPECT_EQ(run(e, "SELECT COUNT(*) FROM t WHERE grp = 1 AND NOT state = 'seen'"), 0u);
  size_t updated = 0;
  for (size_t id = 0; id < kIds; ++id) updated += id % 3 == 1 && id % 5 != 0;
  EXPECT_EQ(run(e, "SELECT COUNT(*) FROM t WHERE grp = 1 AND state = 'seen' AND who = 'u'"),
            updated)
      << "a matching row was left out";
}

}  // namespace

TEST(SqlConcurrency, ChangesRaceInsertsAndCompaction) {
  qz_test::TempDir dir("sql_race");
  const std::string path = dir.file("db");
  std::vector<std::string> before;
  {
    QZ_Database* db = db_open(path.c_str(), 2, QZ_INDEX_TYPE_FLAT);
    ASSERT_NE(db, nullptr);
    for (size_t id = 0; id < kPreloaded; ++id) ASSERT_EQ(add(db, id), 0);
    db_set_deleted_ratio_threshold(db, 0.0);
    db_set_compaction_interval(db, 0);  // back to back
    ASSERT_EQ(db_start_background_compaction(db), 0);
    QZ_SQLEngine* deleter = sql_create(db);
    QZ_SQLEngine* shared = sql_create(db);  // the updater and a reader, one statement at a time
    ASSERT_TRUE(deleter && shared);

    std::atomic<size_t> inserters_left{kInserters};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kInserters; ++t) {
      threads.emplace_back([&, t] {
        for (size_t i = 0; i < kPerInserter; ++i)
          EXPECT_EQ(add(db, kPreloaded + t * kPerInserter + i), 0);
        inserters_left.fetch_sub(1);
      });
    }
    threads.emplace_back([&] {
      do {
        run(deleter, "DELETE FROM t WHERE kill = 1");
      } while (inserters_left.load() > 0);
    });
    threads.emplace_back([&] {
      do {
        run(shared, "UPDATE t SET state = 'seen', who = 'u' WHERE grp = 1 AND state = 'new'");
      } while (inserters_left.load() > 0);
    });
    threads.emplace_back([&] {
      do {
        run(shared, "SELECT * FROM t WHERE state = 'seen' ORDER BY n DESC LIMIT 5");
        run(shared, "SELECT * FROM t ANN(query=[1, 1], k=5) WHERE kill = 0");
        EXPECT_EQ(run(shared, "SELECT COUNT(*) FROM t WHERE state = 'seen' AND NOT grp = 1"), 0u);
      } while (inserters_left.load() > 0);
    });
    for (std::thread& th : threads) th.join();

    // The last inserts may have come after the last statements.
    run(deleter, "DELETE FROM t WHERE kill = 1");
    run(shared, "UPDATE t SET state = 'seen', who = 'u' WHERE grp = 1 AND state = 'new'");
    db_stop_background_compaction(db);
    check_final(shared);
    run(shared, "SELECT * FROM t ORDER BY n", &before);
    sql_destroy(deleter);
    sql_destroy(shared);
    db_close(db);
  }
  QZ_Database* db = db_open(path.c_str(), 2, QZ_INDEX_TYPE_FLAT);
  ASSERT_NE(db, nullptr);
  QZ_SQLEngine* e = sql_create(db);
  check_final(e);
  std::vector<std::string> after;
  run(e, "SELECT * FROM t ORDER BY n", &after);
  EXPECT_EQ(after, before);
  sql_destroy(e);
  db_close(db);
}

}  // namespace sql_concurrency_test
