// The tiered-tenant manager's handle, reachable from tests: its clock is a member they can
// replace, and the rate window rule is exposed to be tested on its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "core/clock.hpp"
#include "schema/tiered.h"

namespace qz::tiered {

inline constexpr size_t kBuckets = 1024;
inline constexpr size_t kIdCapacity = 128;  // ids hold at most kIdCapacity - 1 characters
inline constexpr size_t kWindow = 60;       // seconds in a rate window

// Operations per second over the last 60 seconds; second s is counted in slot s mod 60.
struct QpsTracker {
  uint32_t counts[kWindow] = {};
  uint64_t base_time = 0;  // the last second the window was moved to; 0 before first use
  uint64_t total = 0;      // sum of the slots
};

// Moves the window to second `now`, clearing the slots of the seconds it passes. A gap of a
// whole window or more, or a clock that went back, clears everything.
void move_window(QpsTracker& w, uint64_t now) noexcept;

struct TenantEntry {
  char tenant_id[kIdCapacity] = {};
  uint32_t tier = QZ_TIER_SHARED;  // always 0, 1 or 2
  size_t vector_count = 0;
  size_t memory_bytes = 0;
  uint64_t created_at = 0;
  uint64_t last_active = 0;
  QpsTracker qps;
};

// A bucket's chain, its head at the back: adding pushes back, walking goes from back to front.
// Entries are held by pointer so the ids handed out in QZ_TenantInfo stay put.
using Chain = std::vector<std::unique_ptr<TenantEntry>>;

}  // namespace qz::tiered

struct QZ_TieredManager {
  QZ_TieredTenantConfig config{};
  std::array<qz::tiered::Chain, qz::tiered::kBuckets> buckets;
  size_t tenant_count = 0;
  size_t shared_count = 0;  // tenants in the shared tier, kept so adding need not count them
  std::shared_mutex lock;
  // Read under the lock. Tests set it before sharing the manager.
  std::function<uint64_t()> clock = qz::wall_seconds_now;  // the tiers' time line
};
