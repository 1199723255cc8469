// Single inserts into an HNSW database plan beside searches and commit under the write lock:
// searches running beside them always see one whole state (every hit a row that exists, with
// its own floats and pairs, counts never going back), and the inserts interleave with deletes,
// updates and compactions without losing or reviving a row.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/random_rows.hpp"
#include "index/hnsw.h"
#include "index/hnsw_index.hpp"
#include "storage/database.hpp"
#include "storage/database_test_util.hpp"

namespace database_insert_concurrency_test {

using namespace qz_test;

namespace {

constexpr size_t kDim = 8;

QZ_Database* open_hnsw() {
  QZ_HNSWConfig c{};
  c.M = 6;
  c.efConstruction = 24;
  c.efSearch = 32;
  return db_open_with_hnsw_config(nullptr, kDim, QZ_INDEX_TYPE_HNSW, &c);
}

// The row's "n" pair as a number, or SIZE_MAX without one.
size_t number_of(const QZ_SearchResult& r) {
  if (!r.vector) return SIZE_MAX;
  for (const QZ_Metadata* m = r.vector->metadata; m; m = m->next)
    if (std::strcmp(m->key, "n") == 0) return std::stoul(m->value);
  return SIZE_MAX;
}

bool same_floats(const QZ_SearchResult& r, const float* want) {
  return r.vector && r.vector->dimension == kDim &&
         std::memcmp(r.vector->data, want, kDim * sizeof(float)) == 0;
}

int add(QZ_Database* db, const std::vector<float>& rows, size_t i) {
  const std::string n = std::to_string(i);
  return db_add_vector_with_metadata(db, &rows[i * kDim], kDim, "n", n.c_str());
}

TEST(DatabaseInsertConcurrency, SearchesBesideSingleInsertsSeeWholeRows) {
  const size_t base = 100, grow = 500;
  const std::vector<float> rows = gaussian_rows(base + grow, kDim, 31);
  const std::vector<float> moved = gaussian_rows(base, kDim, 35);
  Db db(open_hnsw());
  ASSERT_TRUE(db);
  for (size_t i = 0; i < base; ++i) ASSERT_EQ(add(db.get(), rows, i), 0);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, went_back{0}, searches{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      size_t last = 0, q = static_cast<size_t>(t);
      while (!done.load()) {
        const size_t before = database_count(db.get());
        if (before < last) went_back.fetch_add(1);
        Hits h(8);
        const int got = db_search(db.get(), &rows[(q % (base + grow)) * kDim], 8, h.data(),
                                  QZ_DISTANCE_EUCLIDEAN);
        const size_t after = database_count(db.get());
        if (after < before) went_back.fetch_add(1);
        last = after;
        if (got < 1) bad.fetch_add(1);
        for (int i = 0; i < got; ++i) {
          // A row the count holds, with its own floats and pair: never a row half taken in.
          // The base rows move (db_update_vector) meanwhile: before or after, never a mix.
          const size_t id = h[i].id;
          if (id >= after || number_of(h[i]) != id ||
              !(same_floats(h[i], &rows[id * kDim]) ||
                (id < base && same_floats(h[i], &moved[id * kDim]))))
            bad.fetch_add(1);
        }
        searches.fetch_add(1);
        q += 13;
      }
    });
  }
  std::atomic<int> failed{0};
  std::thread mover([&] {
    for (size_t i = 0; i < base; i += 2)
      if (db_update_vector(db.get(), i, &moved[i * kDim], kDim) != 0) failed.fetch_add(1);
  });
  for (size_t i = base; i < base + grow; ++i)
    if (add(db.get(), rows, i) != 0) failed.fetch_add(1);
  mover.join();
  done.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(went_back.load(), 0);
  EXPECT_GT(searches.load(), 0);
  ASSERT_EQ(database_count(db.get()), base + grow);
  size_t found = 0;
  for (size_t i = 0; i < base + grow; ++i) {
    Hits h(1);
    const float* q = i < base && i % 2 == 0 ? &moved[i * kDim] : &rows[i * kDim];
    found += db_search(db.get(), q, 1, h.data(), QZ_DISTANCE_EUCLIDEAN) == 1 && h[0].id == i;
  }
  EXPECT_GE(found, (base + grow) * 98 / 100);
}

TEST(DatabaseInsertConcurrency, InsertsBesideDeletesUpdatesAndCompactions) {
  // Rows are named by their "n" pair, which compaction's renumbering keeps.
  const size_t base = 300, grow = 400;
  const std::vector<float> rows = gaussian_rows(base + grow, kDim, 32);
  const std::vector<float> moved = gaussian_rows(base, kDim, 33);
  Db db(open_hnsw());
  ASSERT_TRUE(db);
  db_set_deleted_ratio_threshold(db.get(), 0.0);
  for (size_t i = 0; i < base; ++i) ASSERT_EQ(add(db.get(), rows, i), 0);
  std::vector<std::atomic<bool>> deleted(base);
  std::vector<std::atomic<bool>> updated(base);
  std::atomic<size_t> inserted{base};  // rows whose insert has returned
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, failed{0}, compactions{0};

  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // deletes every third base row
    for (size_t i = 0; i < base; i += 3) {
      const std::string f = "n == '" + std::to_string(i) + "'";
      if (db_delete_by_filter(db.get(), f.c_str()) != 1) failed.fetch_add(1);
      deleted[i].store(true);
    }
  });
  threads.emplace_back([&] {  // moves the rows after them
    for (size_t i = 1; i < base; i += 3) {
      const std::string f = "n == '" + std::to_string(i) + "'";
      if (db_update_by_filter(db.get(), f.c_str(), &moved[i * kDim], kDim) != 1)
        failed.fetch_add(1);
      updated[i].store(true);
    }
  });
  threads.emplace_back([&] {
    while (!done.load()) {
      if (db_compact(db.get()) != 0) failed.fetch_add(1);
      compactions.fetch_add(1);
    }
  });
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      size_t q = static_cast<size_t>(t);
      while (!done.load()) {
        const size_t upper = inserted.load();
        std::vector<bool> gone(base);
        for (size_t i = 0; i < base; ++i) gone[i] = deleted[i].load();
        Hits h(8);
        const int got =
            db_search(db.get(), &rows[(q % upper) * kDim], 8, h.data(), QZ_DISTANCE_EUCLIDEAN);
        const size_t now = inserted.load();
        if (got < 1) bad.fetch_add(1);
        for (int i = 0; i < got; ++i) {
          const size_t n = number_of(h[i]);
          // A row that was inserted, not deleted before the search began, holding its floats
          // from before or after its update, never a mix.
          if (n >= now + 1 || (n < base && gone[n])) {
            bad.fetch_add(1);
            continue;
          }
          if (!same_floats(h[i], &rows[n * kDim]) &&
              !(n < base && same_floats(h[i], &moved[n * kDim])))
            bad.fetch_add(1);
        }
        q += 11;
      }
    });
  }
  for (size_t i = base; i < base + grow; ++i) {
    if (add(db.get(), rows, i) != 0) failed.fetch_add(1);
    inserted.store(i + 1);
  }
  threads[0].join();
  threads[1].join();
  done.store(true);
  for (size_t t = 2; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(compactions.load(), 0);

  ASSERT_EQ(db_compact(db.get()), 0);
  size_t live = 0;
  for (size_t i = 0; i < base + grow; ++i) {
    const bool gone = i < base && deleted[i].load();
    const std::string f = "n == '" + std::to_string(i) + "'";
    EXPECT_EQ(db_count_by_filter(db.get(), f.c_str()), gone ? 0 : 1) << i;
    live += !gone;
  }
  EXPECT_EQ(database_count(db.get()), live);
  size_t found = 0;
  for (size_t i = base; i < base + grow; ++i) {
    Hits h(1);
    found += db_search(db.get(), &rows[i * kDim], 1, h.data(), QZ_DISTANCE_EUCLIDEAN) == 1 &&
             number_of(h[0]) == i;
  }
  EXPECT_GE(found, grow * 98 / 100);
}

TEST(DatabaseInsertConcurrency, SearchesGoOnThroughACommitThatWaitsForAnOlderSearch) {
  // An insert's commit beside searches publishes its row, then waits for the searches that may
  // still walk the graph as it was before (here one held open) before it writes its links into
  // place: searches started meanwhile finish, and plain readers wait for the commit.
  const size_t base = 300;
  const std::vector<float> rows = gaussian_rows(base + 1, kDim, 36);
  Db db(open_hnsw());
  ASSERT_TRUE(db);
  for (size_t i = 0; i < base; ++i) ASSERT_EQ(add(db.get(), rows, i), 0);
  auto* ix = static_cast<qz::hnsw::Index*>(db->index);
  ASSERT_EQ(ix->plan_next_insert(&rows[base * kDim], kDim), 0);
  ASSERT_TRUE(ix->commits_beside_searches());  // no table grows, nothing waits for repair
  ix->drop_planned_insert();
  std::optional<qz::hnsw::Index::Reading> older;
  older.emplace(*ix);
  std::atomic<bool> inserted{false};
  std::thread writer([&] {
    EXPECT_EQ(add(db.get(), rows, base), 0);
    inserted.store(true);
  });
  // The count holds the row from before the index takes it.
  while (database_count(db.get()) != base + 1) std::this_thread::yield();
  for (size_t q = 0; q < 20; ++q) {
    Hits h(4);
    EXPECT_GE(
        db_search(db.get(), &rows[q * 13 % (base + 1) * kDim], 4, h.data(), QZ_DISTANCE_EUCLIDEAN),
        1);
  }
  EXPECT_FALSE(inserted.load());  // still waiting for the older search
  older.reset();
  writer.join();
  Hits h(1);
  ASSERT_EQ(db_search(db.get(), &rows[base * kDim], 1, h.data(), QZ_DISTANCE_EUCLIDEAN), 1);
  EXPECT_EQ(h[0].id, base);
}

}  // namespace

}  // namespace database_insert_concurrency_test
