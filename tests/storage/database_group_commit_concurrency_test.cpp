// Many writers sharing the log's group writes: an insert is acknowledged only once its record is
// durable, also when a group's sync fails under them.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/fault_io.hpp"
#include "storage/database_file_util.hpp"

namespace database_group_commit_concurrency_test {

using namespace qz_test;

namespace {

constexpr size_t kDim = 4;
constexpr int kWriters = 16;
constexpr int kEach = 40;

// The ids found in a database, read back from each row's "id" pair.
std::set<long> ids_in(QZ_Database* db) {
  std::set<long> out;
  std::vector<QZ_ScrollResult> page(256);
  for (size_t offset = 0;; offset += page.size()) {
    int n = db_scroll(db, offset, page.size(), page.data());
    for (int i = 0; i < n; ++i) {
      QZ_Vector view{kDim, const_cast<float*>(page[i].data), page[i].metadata};
      const char* id = vector_get_metadata(&view, "id");
      if (id) out.insert(std::stol(id));
    }
    if (n < static_cast<int>(page.size())) break;
  }
  return out;
}

// Sixteen writers insert while the n-th sync of the log fails. What a power loss at the end
// would leave reopens with every acknowledged insert: no writer of the failed group, nor any
// later one, is told its insert succeeded.
TEST(DatabaseGroupCommit, FailedSyncAcknowledgesNoWriterOfItsGroup) {
  for (size_t failing_sync : {1u, 5u, 12u}) {
    SCOPED_TRACE("failing sync " + std::to_string(failing_sync));
    TempDir dir, again;
    const std::string path = dir.file("db");
    std::vector<std::vector<long>> acked(kWriters);
    int refused = 0;
    FaultIo::Image image;
    {
      FaultIo io;
      io.watch(dir.path);
      Db db(db_open(path.c_str(), kDim, QZ_INDEX_TYPE_FLAT));
      ASSERT_TRUE(db);
      io.fail_nth(FaultIo::kSync, failing_sync, EIO);
      std::vector<std::thread> threads;
      std::vector<int> failures(kWriters, 0);
      for (int t = 0; t < kWriters; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < kEach; ++i) {
            const long id = t * 1000 + i;
            const float v[kDim] = {float(t), float(i), 0, 1};
            const std::string s = std::to_string(id);
            if (db_add_vector_with_metadata(db.get(), v, kDim, "id", s.c_str()) == 0) {
              acked[t].push_back(id);
            } else {
              ++failures[t];
            }
          }
        });
      }
      for (auto& th : threads) th.join();
      for (int f : failures) refused += f;
      EXPECT_TRUE(io.fired());
      image = io.snapshot(FaultIo::Loss::drop);
    }
    EXPECT_GT(refused, 0) << "the log refuses writes after a failed sync";
    FaultIo::restore(again.path, image);
    Db db(db_open(again.file("db").c_str(), kDim, QZ_INDEX_TYPE_FLAT));
    ASSERT_TRUE(db);
    const std::set<long> found = ids_in(db.get());
    size_t total = 0;
    for (int t = 0; t < kWriters; ++t) {
      total += acked[t].size();
      for (long id : acked[t]) EXPECT_TRUE(found.count(id)) << "acknowledged insert " << id;
    }
    EXPECT_GE(found.size(), total);
  }
}

}  // namespace

}  // namespace database_group_commit_concurrency_test
