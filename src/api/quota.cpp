// Tenant quotas: a fixed table of 256 slots scanned in index order, size limits checked without
// overflow, and token buckets on the monotonic clock. Every operation holds the manager's mutex
// throughout, so a check and the tokens it takes are one step.
#include "api/quota.hpp"

#include <algorithm>
#include <cstring>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/clock.hpp"

namespace qz::quota {

// Whole seconds are split off in integer arithmetic before the conversion, so a large nanosecond
// count is never squeezed into a double at once. 2500000000 ns gives 2 + 0.5 = 2.5.
double monotonic_seconds() noexcept {
  const uint64_t ns = qz::monotonic_ns();
  return static_cast<double>(ns / 1000000000u) + static_cast<double>(ns % 1000000000u) / 1e9;
}

namespace {

// A bucket starts full, and its capacity equals one second of refill: a limit of 50 allows a burst
// of 50, then 50 tokens per second. The zero in last_refill means no draw has happened yet.
void fill(TokenBucket& b, double limit) noexcept {
  b.tokens = b.max_tokens = b.refill_rate = limit;
  b.last_refill = 0;
}

void fill_buckets(QuotaTenantEntry& t) noexcept {
  fill(t.qps_bucket, t.config.max_qps);
  fill(t.ips_bucket, t.config.max_ips);
}

// Refills for the time since the last draw, then takes n tokens when the bucket holds them.
bool take(TokenBucket& b, double n, double now) noexcept {
  // After fill() the bucket is already full, so the first draw only starts its clock.
  if (b.last_refill == 0) {
    b.last_refill = now;
  } else if (now - b.last_refill > 0) {
    // Idle time earns no more than max_tokens. With a limit of 10 and 4 tokens left, half a second
    // gives min(10, 4 + 5) = 9. If the time has not moved forward, nothing is added.
    b.tokens = std::min(b.max_tokens, b.tokens + (now - b.last_refill) * b.refill_rate);
    b.last_refill = now;
  }
  // All or nothing: a refused draw leaves the tokens in place. An n above max_tokens is refused
  // however long the caller waits.
  if (b.tokens >= n) {
    b.tokens -= n;
    return true;
  }
  return false;
}

// The rate a bucket shows in the usage: the tokens it is missing.
double drawn(const TokenBucket& b) noexcept {
  return b.refill_rate > 0 ? std::max(0.0, b.max_tokens - b.tokens) : 0.0;
}

void bump(uint64_t& counter) noexcept { counter = saturating_add<uint64_t>(counter, 1); }

size_t minus_to_zero(size_t a, size_t b) noexcept { return a > b ? a - b : 0; }

// Call with the mutex held, and use the returned pointer only while it stays held, because it
// points into the table itself.
QuotaTenantEntry* find(QZ_QuotaManager* m, const char* id) noexcept {
  for (QuotaTenantEntry& t : m->tenants)
    if (t.active && std::strncmp(t.tenant_id, id, kIdCapacity) == 0) return &t;
  return nullptr;
}

// Runs fn(tenant) under the mutex for a known tenant; `missing` for null arguments or an
// unknown id.
template <class R, class Fn>
R with_tenant(QZ_QuotaManager* m, const char* id, R missing, Fn&& fn) noexcept {
  if (!m || !id) return missing;
  return guarded<R>(missing, [&]() -> R {
    // std::mutex is not recursive, so fn must not call another qz_quota function that locks the
    // same manager.
    std::lock_guard<std::mutex> lock(m->mutex);
    QuotaTenantEntry* t = find(m, id);
    return t ? fn(*t) : missing;
  });
}

// A limit of 0 means unlimited. With a maximum of 100 and 90 stored, 10 more pass and 11 do not.
// Testing for usage already above the maximum comes first, as the subtraction would otherwise
// wrap.
bool exceeds_sizes(const QZ_QuotaConfig& c, const QZ_QuotaUsage& u, size_t vector_count) noexcept {
  // current + count > max, asked without forming a sum that could wrap.
  if (c.max_vectors &&
      (u.current_vectors > c.max_vectors || vector_count > c.max_vectors - u.current_vectors))
    return true;
  // No byte size is known here, so memory and storage are refused once usage has reached the
  // limit, while vectors may fill theirs exactly.
  if (c.max_memory_bytes && u.current_memory_bytes >= c.max_memory_bytes) return true;
  return c.max_storage_bytes && u.current_storage_bytes >= c.max_storage_bytes;
}

}  // namespace
}  // namespace qz::quota

using qz::quota::QuotaTenantEntry;

extern "C" {

QZ_API void qz_quota_config_init(QZ_QuotaConfig* config) {
  if (config) *config = QZ_QuotaConfig{};
}

QZ_API QZ_QuotaManager* qz_quota_create(void) {
  return qz::guarded<QZ_QuotaManager*>(nullptr, [] { return new QZ_QuotaManager(); });
}

// Takes no lock, so every other call on this manager must have finished first. Null is accepted,
// as delete ignores it.
QZ_API void qz_quota_destroy(QZ_QuotaManager* mgr) { delete mgr; }

// Adds a tenant or replaces the limits of a known one, whose usage is kept. Returns -1 for null
// arguments, an empty or overlong id, or a full table.
QZ_API int qz_quota_set(QZ_QuotaManager* mgr, const char* tenant_id, const QZ_QuotaConfig* config) {
  if (!mgr || !tenant_id || !config) return -1;
  // A length equal to kIdCapacity means no terminator was found within the field, so the longest
  // accepted id is one character shorter.
  const size_t len = strnlen(tenant_id, qz::quota::kIdCapacity);
  if (len == 0 || len >= qz::quota::kIdCapacity) return -1;
  return qz::guarded(-1, [&] {
    std::lock_guard<std::mutex> lock(mgr->mutex);
    QuotaTenantEntry* t = qz::quota::find(mgr, tenant_id);
    if (!t) {
      for (QuotaTenantEntry& slot : mgr->tenants) {
        if (!slot.active) {
          t = &slot;
          break;
        }
      }
      if (!t) return -1;
      *t = QuotaTenantEntry{};
      // Copies no terminator; the entry was reset just before, which leaves a zero after the id.
      std::memcpy(t->tenant_id, tenant_id, len);
      t->active = 1;
      ++mgr->tenant_count;
    }
    t->config = *config;
    // The buckets hold their own copy of the limits, so they must be rebuilt whenever the config
    // changes. This also hands the tenant full buckets.
    qz::quota::fill_buckets(*t);
    return 0;
  });
}

QZ_API int qz_quota_get(QZ_QuotaManager* mgr, const char* tenant_id, QZ_QuotaConfig* out) {
  if (!out) return -1;
  return qz::quota::with_tenant(mgr, tenant_id, -1, [&](QuotaTenantEntry& t) {
    *out = t.config;
    return 0;
  });
}

QZ_API int qz_quota_remove(QZ_QuotaManager* mgr, const char* tenant_id) {
  return qz::quota::with_tenant(mgr, tenant_id, -1, [&](QuotaTenantEntry& t) {
    // Clearing the entry also clears active, which frees the slot for the next new tenant and
    // discards the usage.
    t = QuotaTenantEntry{};
    --mgr->tenant_count;
    return 0;
  });
}

// Sizes are tested before the rate, so an insert refused for size costs no tokens. Passing takes
// vector_count tokens but leaves the stored sizes alone; the caller reports those through
// qz_quota_record_insert.
QZ_API QZ_QuotaResult qz_quota_check_insert(QZ_QuotaManager* mgr, const char* tenant_id,
                                            size_t vector_count) {
  return qz::quota::with_tenant(mgr, tenant_id, QZ_QUOTA_ERROR, [&](QuotaTenantEntry& t) {
    if (qz::quota::exceeds_sizes(t.config, t.usage, vector_count)) {
      qz::quota::bump(t.usage.total_rejected);
      return QZ_QUOTA_EXCEEDED;
    }
    if (t.config.max_ips > 0 && t.ips_bucket.refill_rate > 0 &&
        !qz::quota::take(t.ips_bucket, static_cast<double>(vector_count), mgr->clock())) {
      qz::quota::bump(t.usage.total_throttled);
      return QZ_QUOTA_THROTTLED;
    }
    return QZ_QUOTA_OK;
  });
}

QZ_API QZ_QuotaResult qz_quota_check_query(QZ_QuotaManager* mgr, const char* tenant_id) {
  return qz::quota::with_tenant(mgr, tenant_id, QZ_QUOTA_ERROR, [&](QuotaTenantEntry& t) {
    if (t.config.max_qps > 0 && t.qps_bucket.refill_rate > 0 &&
        !qz::quota::take(t.qps_bucket, 1.0, mgr->clock())) {
      qz::quota::bump(t.usage.total_throttled);
      return QZ_QUOTA_THROTTLED;
    }
    return QZ_QUOTA_OK;
  });
}

QZ_API int qz_quota_record_insert(QZ_QuotaManager* mgr, const char* tenant_id, size_t count,
                                  size_t bytes) {
  return qz::quota::with_tenant(mgr, tenant_id, -1, [&](QuotaTenantEntry& t) {
    QZ_QuotaUsage& u = t.usage;
    u.current_vectors = qz::saturating_add(u.current_vectors, count);
    u.current_memory_bytes = qz::saturating_add(u.current_memory_bytes, bytes);
    u.current_storage_bytes = qz::saturating_add(u.current_storage_bytes, bytes);
    // Only reads the bucket; the tokens were taken by the check.
    u.current_ips = qz::quota::drawn(t.ips_bucket);
    return 0;
  });
}

QZ_API int qz_quota_record_query(QZ_QuotaManager* mgr, const char* tenant_id) {
  return qz::quota::with_tenant(mgr, tenant_id, -1, [&](QuotaTenantEntry& t) {
    t.usage.current_qps = qz::quota::drawn(t.qps_bucket);
    return 0;
  });
}

QZ_API int qz_quota_record_delete(QZ_QuotaManager* mgr, const char* tenant_id, size_t count,
                                  size_t bytes) {
  return qz::quota::with_tenant(mgr, tenant_id, -1, [&](QuotaTenantEntry& t) {
    QZ_QuotaUsage& u = t.usage;
    // Stops at zero when more is deleted than was recorded: 3 minus 5 gives 0 instead of wrapping.
    // Deleting returns no tokens to the buckets.
    u.current_vectors = qz::quota::minus_to_zero(u.current_vectors, count);
    u.current_memory_bytes = qz::quota::minus_to_zero(u.current_memory_bytes, bytes);
    u.current_storage_bytes = qz::quota::minus_to_zero(u.current_storage_bytes, bytes);
    return 0;
  });
}

QZ_API int qz_quota_get_usage(QZ_QuotaManager* mgr, const char* tenant_id, QZ_QuotaUsage* out) {
  if (!out) return -1;
  return qz::quota::with_tenant(mgr, tenant_id, -1, [&](QuotaTenantEntry& t) {
    *out = t.usage;
    // The rates are worked out afresh in the caller's copy, so they include draws made since the
    // last record call. A bucket of 10 with 7 tokens left shows 3.
    out->current_qps = qz::quota::drawn(t.qps_bucket);
    out->current_ips = qz::quota::drawn(t.ips_bucket);
    return 0;
  });
}

QZ_API int qz_quota_reset_usage(QZ_QuotaManager* mgr, const char* tenant_id) {
  return qz::quota::with_tenant(mgr, tenant_id, -1, [&](QuotaTenantEntry& t) {
    t.usage = QZ_QuotaUsage{};
    // The limits stay, but both buckets are full again, so the tenant can burst at once.
    qz::quota::fill_buckets(t);
    return 0;
  });
}

}  // extern "C"
