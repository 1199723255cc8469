// The quota manager's handle, reachable from tests: its clock is a member they can replace.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>

#include "api/quota.h"

namespace qz::quota {

// Seconds of the monotonic clock (seconds + nanoseconds / 1e9), the buckets' time line.
double monotonic_seconds() noexcept;

// Tokens refill continuously at refill_rate per second up to max_tokens; last_refill 0 means
// the bucket has not been drawn from since it was filled.
struct TokenBucket {
  double tokens = 0;
  double max_tokens = 0;
  double refill_rate = 0;
  double last_refill = 0;
};

inline constexpr size_t kMaxTenants = 256;
inline constexpr size_t kIdCapacity = 128;  // ids hold at most kIdCapacity - 1 characters

struct QuotaTenantEntry {
  char tenant_id[kIdCapacity] = {};
  int active = 0;
  QZ_QuotaConfig config{};
  QZ_QuotaUsage usage{};
  TokenBucket qps_bucket;
  TokenBucket ips_bucket;
};

}  // namespace qz::quota

struct QZ_QuotaManager {
  std::array<qz::quota::QuotaTenantEntry, qz::quota::kMaxTenants> tenants{};
  size_t tenant_count = 0;
  std::mutex mutex;
  // Read under the mutex on every bucket draw. Tests set it before sharing the manager.
  std::function<double()> clock = qz::quota::monotonic_seconds;
};
