// Searches of an HNSW database running beside single inserts answer from one whole state of the
// database: the ids, their order and their scores bit for bit are those a twin database answers
// with the rows inserted up to some count, never a walk over parts of two states. Two databases
// built alike with the same level seed hold the same graph, so the twin, grown one row at a time,
// gives the answer of every state the growing database passes through.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/random_rows.hpp"
#include "index/hnsw.h"
#include "index/hnsw_graph_test_util.hpp"
#include "index/hnsw_index.hpp"
#include "storage/database.hpp"
#include "storage/database_test_util.hpp"

namespace database_snapshot_concurrency_test {

using namespace qz_test;

namespace {

constexpr size_t kDim = 8;
constexpr size_t kK = 10;
constexpr size_t kQueries = 16;
constexpr uint32_t kLevelSeed = 17;

qz::hnsw::Index* graph(const Db& db) { return static_cast<qz::hnsw::Index*>(db->index); }

// A small graph and a narrow search, so an insert near a query changes the walk's answer.
Db open_seeded(QZ_DistanceType metric) {
  QZ_HNSWConfig c{};
  c.distance_type = metric;
  c.M = 6;
  c.efConstruction = 24;
  c.efSearch = 16;
  Db db(db_open_with_hnsw_config(nullptr, kDim, QZ_INDEX_TYPE_HNSW, &c));
  if (db) graph(db)->set_level_seed(kLevelSeed);
  return db;
}

// A search's answer: the hit count (or -1), the ids in order and the scores' bits.
struct Answer {
  int got = -1;
  size_t id[kK] = {};
  uint32_t bits[kK] = {};
  bool operator==(const Answer& o) const {
    return got == o.got && std::equal(id, id + kK, o.id) && std::equal(bits, bits + kK, o.bits);
  }
};

Answer answer(const QZ_Database* db, const float* q, QZ_DistanceType metric) {
  Hits h(kK);
  Answer a;
  a.got = db_search(db, q, kK, h.data(), metric);
  for (int i = 0; i < a.got; ++i) {
    a.id[i] = h[i].id;
    std::memcpy(&a.bits[i], &h[i].distance, sizeof(float));
  }
  return a;
}

// The same graph: the premise that makes the twin's answers the growing database's.
void expect_same_graph(const Db& a, const Db& b) {
  qz_test::expect_same_graph(*graph(a), *graph(b));
}

struct Case {
  const char* name;
  size_t delete_every;  // 0: no deletes; else every such base row is deleted before the growth
  QZ_DistanceType metric;
};

TEST(DatabaseSnapshotConcurrency, SearchesBesideSingleInsertsAnswerFromOneState) {
  // With deletes, the growth's inserts repair the deleted nodes' lists a slice at a time, so the
  // searches also walk through deleted nodes and lists being repaired.
  // Cosine walks read each node's norm from a table the commits extend.
  const Case cases[] = {{"inserts only", 0, QZ_DISTANCE_EUCLIDEAN},
                        {"after deletes", 4, QZ_DISTANCE_EUCLIDEAN},
                        {"cosine", 0, QZ_DISTANCE_COSINE}};
  const size_t base = 200, grow = 400, total = base + grow;
  const std::vector<float> rows = gaussian_rows(total, kDim, 41);
  const std::vector<float> queries = gaussian_rows(kQueries, kDim, 42);
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Db live = open_seeded(cs.metric);
    Db twin = open_seeded(cs.metric);
    ASSERT_TRUE(live);
    ASSERT_TRUE(twin);
    for (QZ_Database* db : {live.get(), twin.get()}) {
      for (size_t i = 0; i < base; ++i) ASSERT_EQ(db_add_vector(db, &rows[i * kDim], kDim), 0);
      for (size_t i = 1; cs.delete_every != 0 && i < base; i += cs.delete_every)
        ASSERT_EQ(db_delete_vector_by_index(db, i), 0);
    }
    expect_same_graph(live, twin);
    if (HasFatalFailure()) return;

    // want[c - base][q]: query q's answer with c rows inserted.
    std::vector<std::vector<Answer>> want(grow + 1, std::vector<Answer>(kQueries));
    for (size_t q = 0; q < kQueries; ++q) {
      want[0][q] = answer(twin.get(), &queries[q * kDim], cs.metric);
      ASSERT_GT(want[0][q].got, 0);
      ASSERT_EQ(answer(live.get(), &queries[q * kDim], cs.metric), want[0][q]) << "query " << q;
    }
    size_t changes = 0;
    for (size_t c = 1; c <= grow; ++c) {
      ASSERT_EQ(db_add_vector(twin.get(), &rows[(base + c - 1) * kDim], kDim), 0);
      for (size_t q = 0; q < kQueries; ++q) {
        want[c][q] = answer(twin.get(), &queries[q * kDim], cs.metric);
        changes += !(want[c][q] == want[c - 1][q]);
      }
    }
    // The answers move often as the rows come in, or a search mixing states could go unseen.
    EXPECT_GE(changes, grow / 4);

    std::atomic<int> ready{0}, failed{0}, mismatches{0};
    std::atomic<size_t> searches{0};
    std::atomic<bool> done{false};
    std::mutex first_mu;
    std::string first;  // the first mismatch, for the failure message
    std::vector<std::thread> readers;
    for (size_t t = 0; t < 3; ++t) {
      readers.emplace_back([&, t] {
        size_t q = t;
        ready.fetch_add(1);
        do {
          const float* query = &queries[(q % kQueries) * kDim];
          const size_t c0 = database_count(live.get());
          const Answer a = answer(live.get(), query, cs.metric);
          const size_t c1 = database_count(live.get());
          // The database's count holds a row before searches beside its commit can find it (no
          // hit is ever past the count), so the state a search saw may be the one before c0.
          const size_t first_state = std::max(c0, base + 1) - 1;
          bool one_state = false;
          for (size_t c = first_state; c <= c1 && !one_state; ++c)
            one_state = a == want[c - base][q % kQueries];
          if (!one_state && mismatches.fetch_add(1) == 0) {
            std::lock_guard<std::mutex> g(first_mu);
            first = "query " + std::to_string(q % kQueries) + " between counts " +
                    std::to_string(c0) + " and " + std::to_string(c1);
          }
          searches.fetch_add(1);
          q += 5;
        } while (!done.load());
      });
    }
    while (ready.load() < 3) std::this_thread::yield();
    for (size_t i = base; i < total; ++i)
      if (db_add_vector(live.get(), &rows[i * kDim], kDim) != 0) failed.fetch_add(1);
    done.store(true);
    for (std::thread& t : readers) t.join();

    EXPECT_EQ(failed.load(), 0);
    EXPECT_GT(searches.load(), 0u);
    EXPECT_EQ(mismatches.load(), 0) << "of " << searches.load() << " searches; first: " << first;
    // The searches beside the inserts left the graph the twin's.
    ASSERT_EQ(database_count(live.get()), total);
    expect_same_graph(live, twin);
    for (size_t q = 0; q < kQueries; ++q)
      EXPECT_EQ(answer(live.get(), &queries[q * kDim], cs.metric), want[grow][q]) << "query " << q;
  }
}

}  // namespace

}  // namespace database_snapshot_concurrency_test
