// HNSW deletes through the database beside searches and saves: the deletes' repairs wait for
// later writes, and meanwhile no search returns a row deleted before it began, a save taken
// beside them writes lists that name no deleted row, and a compaction leaves nothing waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "index/hnsw_index.hpp"
#include "storage/database.hpp"
#include "storage/database_test_util.hpp"

namespace hnsw_delete_concurrency_test {

using namespace qz_test;

namespace {

qz::hnsw::Index* index_of(QZ_Database* db) { return static_cast<qz::hnsw::Index*>(db->index); }

TEST(HnswDeleteConcurrency, SearchesAndSavesBesideDeletesWhoseRepairsWait) {
  const size_t dim = 16, initial = 2000, k = 10;
  std::mt19937 rng(11);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> data(initial * 2 * dim);
  for (float& x : data) x = nd(rng);
  QZ_HNSWConfig cfg{};
  cfg.M = 8;
  cfg.efConstruction = 64;
  Db db(db_open_with_hnsw_config(nullptr, dim, QZ_INDEX_TYPE_HNSW, &cfg));
  ASSERT_NE(db, nullptr);
  for (size_t i = 0; i < initial; ++i) ASSERT_EQ(db_add_vector(db.get(), &data[i * dim], dim), 0);

  // Rows deleted in this order; the k-th is gone once `deleted` passes k.
  std::vector<size_t> order(initial);
  for (size_t i = 0; i < initial; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  order.resize(initial / 2);
  std::vector<size_t> rank(initial * 2, SIZE_MAX);
  for (size_t r = 0; r < order.size(); ++r) rank[order[r]] = r;
  std::atomic<size_t> deleted{0};
  std::atomic<bool> done{false};
  std::atomic<size_t> searches{0}, bad{0}, short_results{0}, max_waiting{0};

  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      size_t qi = size_t(t);
      while (!done.load() || qi < size_t(t) + 40) {
        const size_t before = deleted.load();
        Hits hits(k);
        const float* q = &data[(qi % initial) * dim];
        QZ_SearchParams p{size_t(20 + 10 * t), 0, 0};
        const int n =
            t % 2 ? db_search_with_params(db.get(), q, k, hits.data(), QZ_DISTANCE_EUCLIDEAN, &p)
                  : db_range_search(db.get(), q, 1e9f, hits.data(), k, QZ_DISTANCE_EUCLIDEAN);
        if (n != int(k)) short_results.fetch_add(1);
        for (int i = 0; i < n; ++i)
          if (rank[hits[i].id] < before) bad.fetch_add(1);
        searches.fetch_add(1);
        qi += 4;
      }
    });
  }
  TempPath mid;
  std::thread saver([&] {
    while (deleted.load() < order.size() / 2) std::this_thread::yield();
    EXPECT_EQ(db_save(db.get(), mid.path.c_str()), 0);
  });
  size_t added = initial;
  for (size_t r = 0; r < order.size(); ++r) {
    ASSERT_EQ(db_delete_vector_by_index(db.get(), order[r]), 0);
    deleted.store(r + 1);
    if (r % 10 == 9) {
      ASSERT_EQ(db_add_vector(db.get(), &data[added * dim], dim), 0);
      ++added;
    }
    max_waiting.store(std::max(max_waiting.load(), index_of(db.get())->unrepaired()));
  }
  done.store(true);
  saver.join();
  for (auto& th : readers) th.join();
  EXPECT_GT(searches.load(), 4u * 40);
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_EQ(short_results.load(), 0u);
  EXPECT_GT(max_waiting.load(), 0u);

  // The save taken halfway: every row deleted by then is flagged, and no live list names one.
  {
    Db saved(db_open(mid.path.c_str(), dim, QZ_INDEX_TYPE_HNSW));
    ASSERT_NE(saved, nullptr);
    qz::hnsw::Index* six = index_of(saved.get());
    size_t flagged = 0, naming = 0;
    for (size_t i = 0; i < six->count(); ++i) {
      if (six->is_deleted(i)) {
        ++flagged;
        continue;
      }
      for (size_t l = 0; l <= six->level(i); ++l) {
        size_t cnt;
        const int32_t* lst = six->links(i, l, &cnt);
        for (size_t j = 0; j < cnt; ++j) naming += six->is_deleted(size_t(lst[j])) ? 1 : 0;
      }
    }
    EXPECT_GE(flagged, order.size() / 2);
    EXPECT_EQ(naming, 0u);
  }

  // A compaction rebuilds over the live rows: nothing is left to repair.
  ASSERT_GT(index_of(db.get())->unrepaired(), 0u);
  db_set_deleted_ratio_threshold(db.get(), 0.0);
  ASSERT_EQ(db_compact(db.get()), 0);
  EXPECT_EQ(index_of(db.get())->unrepaired(), 0u);
  EXPECT_EQ(index_of(db.get())->count(), added - order.size());
}

}  // namespace

}  // namespace hnsw_delete_concurrency_test
