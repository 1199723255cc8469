// Namespaces under concurrent use: inserts and searches on several namespaces from several
// threads while other threads create, list, inspect, save and delete; and a quota that many
// threads race against.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "admin/namespace.h"
#include "namespace_test_util.hpp"

namespace namespace_concurrency_test {

using namespace qz_test;

namespace {

constexpr size_t kDim = 4;

// The first component serves as the row's id, which rows_by_id reads back after the reload.
std::vector<float> row(float id, float salt) { return {id, salt, 0.5f, 1.0f}; }

}  // namespace

TEST(NamespaceConcurrency, WorkOnNamespacesBesideCreateListAndSaveAll) {
  TempDir dir;
  // 4 workers with 60 inserts each make the 240 rows expected at the end.
  const int kSpaces = 3, kWorkers = 4, kPerWorker = 60;
  {
    // The scope ends the first manager before a second one opens the same directory.
    Manager m = make_manager(dir.path);
    std::vector<std::string> names;
    for (int s = 0; s < kSpaces; ++s) {
      names.push_back("space" + std::to_string(s));
      QZ_NamespaceConfig c =
          ns_config(names.back().c_str(), kDim, s % 2 ? QZ_NS_INDEX_KDTREE : QZ_NS_INDEX_HNSW);
      ASSERT_TRUE(namespace_create(m.get(), &c));
    }
    // Threads count their failures here instead of asserting; the test body checks the sum after
    // the joins.
    std::atomic<int> failures{0};
    // Tells the two helper threads when the inserting is over.
    std::atomic<int> workers_left{kWorkers};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < kPerWorker; ++i) {
          // The sum rotates the target: worker 1 goes through space1, space2, space0 and so on, so
          // workers keep meeting in the same namespaces.
          QZ_Namespace* ns = namespace_get(m.get(), names[(w + i) % kSpaces].c_str());
          // Ids do not overlap between workers: worker 3 uses 3000 to 3059. A row that appears
          // twice later is therefore a real duplicate.
          float id = static_cast<float>(w * 1000 + i);
          std::vector<float> v = row(id, static_cast<float>(w));
          int rc;
          if (i % 3 == 0) {
            std::string s = std::to_string(w);
            const char* k[] = {"worker"};
            const char* val[] = {s.c_str()};
            rc = namespace_add_vector_with_metadata(ns, v.data(), kDim, k, val, 1);
          } else {
            rc = namespace_add_vector(ns, v.data(), kDim);
          }
          if (rc != 0) ++failures;
          Hits hits(3);
          int n = i % 2 ? namespace_search(ns, v.data(), 3, hits.data(), QZ_DISTANCE_EUCLIDEAN)
                        : namespace_search_filtered(ns, v.data(), 3, hits.data(),
                                                    QZ_DISTANCE_EUCLIDEAN, "worker", "0");
          // A plain search must find something, since this thread has just inserted a row. The
          // filtered one may be empty, for instance before worker 0 has stored a tagged row in
          // that namespace.
          if (n < 0 || (i % 2 && n == 0)) ++failures;
        }
        --workers_left;
      });
    }
    // Creates, uses and deletes namespaces of its own; nobody else touches their handles.
    threads.emplace_back([&] {
      // Runs at least 4 rounds even if the workers finish first, and at most 40.
      for (int i = 0; i < 40 && (workers_left > 0 || i < 4); ++i) {
        std::string name = "temp" + std::to_string(i);
        QZ_NamespaceConfig c = ns_config(name.c_str(), kDim, QZ_NS_INDEX_KDTREE);
        QZ_Namespace* ns = namespace_create(m.get(), &c);
        if (!ns) {
          ++failures;
          continue;
        }
        if (namespace_add_vector(ns, row(1, 1).data(), kDim) != 0) ++failures;
        // Odd rounds delete their namespace and even ones leave it, so temp0 and temp2 at least
        // are still there at the reload.
        if (i % 2 && namespace_delete(m.get(), name.c_str()) != 0) ++failures;
      }
    });
    // Lists, inspects and saves everything.
    threads.emplace_back([&] {
      while (workers_left > 0) {
        // Null and zero at the start make the cleanup below harmless if the listing fails.
        char** list = nullptr;
        size_t count = 0;
        if (namespace_list(m.get(), &list, &count) != 0) ++failures;
        for (size_t i = 0; i < count; ++i) {
          // A listed name may be deleted before this call, so both 0 and 1 are valid answers and
          // only a negative one is an error.
          if (namespace_exists(m.get(), list[i]) < 0) ++failures;
          std::free(list[i]);
        }
        std::free(list);
        for (const std::string& n : names) {
          QZ_NamespaceInfo info;
          if (namespace_get_info(namespace_get(m.get(), n.c_str()), &info) != 0) ++failures;
          namespace_free_info(&info);
        }
        if (namespace_manager_save_all(m.get()) != 0) ++failures;
      }
    });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    size_t total = 0;
    for (const std::string& n : names) total += namespace_count(namespace_get(m.get(), n.c_str()));
    EXPECT_EQ(total, static_cast<size_t>(kWorkers * kPerWorker));
  }  // destroyed without a final save: the logs carry what the last save_all missed
  Manager m = make_manager(dir.path);
  // At least, not exactly: the temp namespaces that were not deleted are loaded as well.
  ASSERT_GE(namespace_manager_load_all(m.get()), kSpaces);
  size_t total = 0;
  for (int s = 0; s < kSpaces; ++s) {
    auto rows = rows_by_id(namespace_get(m.get(), ("space" + std::to_string(s)).c_str()));
    // A row present both in the saved file and in the replayed log would show up here with two
    // copies.
    for (const auto& [id, f] : rows) EXPECT_EQ(f.copies, 1) << id;
    total += rows.size();
  }
  EXPECT_EQ(total, static_cast<size_t>(kWorkers * kPerWorker));
}

// Six threads make 300 attempts for 150 places, so the limit is reached while they are still
// racing.
TEST(NamespaceConcurrency, QuotaHoldsUnderRacingInserts) {
  Manager m(namespace_manager_create(nullptr));
  const size_t kQuota = 150;
  QZ_NamespaceConfig c = ns_config("shared", kDim, QZ_NS_INDEX_HNSW, kQuota);
  QZ_Namespace* ns = namespace_create(m.get(), &c);
  ASSERT_TRUE(ns);
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::vector<float> v = row(static_cast<float>(t * 100 + i), 0);
        const char* k[] = {"t"};
        const char* val[] = {"x"};
        // Alternates between the two insert functions, which have to share one quota.
        int rc = i % 2 ? namespace_add_vector(ns, v.data(), kDim)
                       : namespace_add_vector_with_metadata(ns, v.data(), kDim, k, val, 1);
        if (rc == 0) ++accepted;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // More than 150 would mean that check and insert can be split by another thread; fewer, that an
  // insert was refused while there was room.
  EXPECT_EQ(accepted.load(), static_cast<int>(kQuota));
  EXPECT_EQ(namespace_count(ns), kQuota);
}

}  // namespace namespace_concurrency_test
