// Helpers shared by the replication, cluster and shard tests: owning handles and a clock that
// tests move by hand.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/periodic.hpp"
#include "storage/database.h"

namespace qz_test {

struct AdminDbCloser {
  void operator()(QZ_Database* db) const { db_close(db); }
};
using AdminDb = std::unique_ptr<QZ_Database, AdminDbCloser>;

inline AdminDb admin_db(size_t dim = 2) {
  return AdminDb(db_open(nullptr, dim, QZ_INDEX_TYPE_FLAT));
}

// A wall clock in seconds that only moves when told, or by `step` on every read. It starts at
// the real time, which the handles read once at creation before a test can swap their clock.
struct FakeClock {
  std::atomic<uint64_t> now{qz::wall_seconds_now()};
  std::atomic<uint64_t> step{0};
  uint64_t read() { return now.fetch_add(step.load()); }
};

}  // namespace qz_test
