// Tenant tiers: 1024 djb2 buckets of tenants, each with a 60-second rate window; one-tier reviews;
// and the "QZTIER" file, saved atomically and read against the bytes that remain.
#include "schema/tiered.hpp"

#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/enum_arg.hpp"
#include "core/file_header.hpp"
#include "core/hash.hpp"
#include "core/io.hpp"

namespace qz::tiered {

// Brings the ring of per-second counts up to the second now. Second s lives in slot s % kWindow,
// and total is kept equal to the sum of the slots. It must run before a slot is counted into or
// total is read, or counts from an earlier turn of the ring would be included.
void move_window(QpsTracker& w, uint64_t now) noexcept {
  // A base of 0 marks a window that has not started, so there is nothing to age yet.
  if (w.base_time == 0) {
    w.base_time = now;
    return;
  }
  if (now == w.base_time) return;
  // Unsigned on purpose: a clock that went back gives a huge gap and clears the window.
  if (now - w.base_time >= kWindow) {
    // A gap of a full window or more makes every slot stale.
    std::memset(w.counts, 0, sizeof w.counts);
    w.total = 0;
  } else {
    // Starts after base_time, whose own slot is still inside the window. With a 60-second window,
    // going from second 100 to 103 empties slots 41, 42 and 43, which held seconds 41 to 43, and
    // takes their counts off total.
    for (uint64_t s = w.base_time + 1; s <= now; ++s) {
      uint32_t& slot = w.counts[s % kWindow];
      w.total -= slot;
      slot = 0;
    }
  }
  w.base_time = now;
}

namespace {

constexpr uint64_t kDemoteIdleSeconds = 604800;  // 7 days
// Two zero bytes after the magic bring the version to offset 8.
constexpr FileHeader kFileHeader = FileHeader(Magic("QZTIER"), 1).padded(2);
// Size of what write_record writes: 128 bytes of id, 4 of tier, 4 of zeros and four 8-byte
// numbers, 128 + 8 + 32 = 168. A change to the record must change this too, as tiered_load checks
// the count with it.
constexpr size_t kRecordBytes = 168;

// A tier read from a caller or a file, as a raw number, before it is trusted.
// Taken by reference: a copy would load the caller's value as the enumeration.
int32_t raw_tier(const QZ_TenantTier& t) noexcept { return static_cast<int32_t>(qz::raw_enum(t)); }

// The 64-bit parameter holds both the signed number from a caller and the unsigned one from a file
// unchanged, so negative and very large numbers both fail.
bool valid_tier(int64_t t) noexcept { return t >= QZ_TIER_SHARED && t <= QZ_TIER_PREMIUM; }

// Accepts ids of 1 to 127 characters.
bool valid_id(const char* id) noexcept {
  // A result of kIdCapacity means no terminator was found in range, so the id is too long for an
  // entry.
  const size_t len = strnlen(id, kIdCapacity);
  return len > 0 && len < kIdCapacity;
}

// Hashes no more characters than find_in compares, so ids that compare equal land in the same
// bucket.
Chain& bucket_of(QZ_TieredManager* m, const char* id) noexcept {
  return m->buckets[djb2(std::string_view(id, strnlen(id, kIdCapacity)), Djb2Bytes::kSigned) %
                    kBuckets];
}

// The entry of `id`, or chain.rend() when absent. Ids compare over at most 128 characters.
Chain::reverse_iterator find_in(Chain& chain, const char* id) noexcept {
  // New entries are appended at the back, so the walk from there meets the newest first.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    if (std::strncmp((*it)->tenant_id, id, kIdCapacity) == 0) return it;
  return chain.rend();
}

// Null when absent. The caller must hold the manager's lock for as long as it uses the entry,
// since a removal frees it.
TenantEntry* find(QZ_TieredManager* m, const char* id) noexcept {
  Chain& chain = bucket_of(m, id);
  auto it = find_in(chain, id);
  return it == chain.rend() ? nullptr : it->get();
}

// Visits every tenant in bucket order, each chain from its head; fn returns false to stop.
template <class Fn>
void for_each_tenant(QZ_TieredManager* m, Fn&& fn) {
  for (Chain& chain : m->buckets)
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
      if (!fn(**it)) return;
}

// The one way to change the tier of an entry already counted: it keeps shared_count in step.
// Setting the same tier subtracts and adds the same amount, so the count is unchanged. Needs the
// exclusive lock.
void set_tier(QZ_TieredManager* m, TenantEntry& e, uint32_t tier) noexcept {
  m->shared_count -= e.tier == QZ_TIER_SHARED;
  m->shared_count += tier == QZ_TIER_SHARED;
  e.tier = tier;
}

void fill_info(TenantEntry& e, uint64_t now, QZ_TenantInfo* out) noexcept {
  // Moved first so that the average below leaves out seconds that have passed out of the window.
  move_window(e.qps, now);
  // Points into the entry rather than copying, so it holds only while the tenant exists.
  out->tenant_id = e.tenant_id;
  out->tier = static_cast<QZ_TenantTier>(e.tier);
  out->vector_count = e.vector_count;
  out->memory_bytes = e.memory_bytes;
  out->created_at = e.created_at;
  out->last_active = e.last_active;
  // Averages over the whole window, even for a tenant younger than that: 120 requests in 60
  // seconds give 2.0.
  out->qps_avg = static_cast<double>(e.qps.total) / static_cast<double>(kWindow);
}

// Half a threshold, computed in floating point and cut to a whole number.
size_t half(size_t x) noexcept { return static_cast<size_t>(static_cast<double>(x) / 2.0); }

// The byte limit of a tier; a size too large for bytes stays the largest value, not a wrapped one.
size_t mib(size_t mb) noexcept { return saturating_mul<size_t>(mb, size_t{1} << 20); }

// The tier a review moves the tenant to, or its own tier.
uint32_t reviewed_tier(const QZ_TieredTenantConfig& c, const TenantEntry& e,
                       uint64_t now) noexcept {
  // Decides only, changing nothing, and moves at most one tier. Promotion is tried first, so a
  // tenant over its limit goes up even if it has been idle.
  const QZ_TierThresholds& t = c.thresholds;
  // Limits are configured in MiB but usage is in bytes: 64 becomes 67108864.
  const size_t shared_mem = mib(t.shared_max_memory_mb);
  const size_t dedicated_mem = mib(t.dedicated_max_memory_mb);
  if (c.auto_promote) {
    // Either limit is enough to promote, and it must be exceeded: with a maximum of 10000 vectors,
    // 10000 stays and 10001 moves up.
    if (e.tier == QZ_TIER_SHARED &&
        (e.vector_count > t.shared_max_vectors || e.memory_bytes > shared_mem))
      return QZ_TIER_DEDICATED;
    if (e.tier == QZ_TIER_DEDICATED &&
        (e.vector_count > t.dedicated_max_vectors || e.memory_bytes > dedicated_mem))
      return QZ_TIER_PREMIUM;
  }
  if (c.auto_demote) {
    // A last_active ahead of the clock counts as no idle time instead of wrapping to a huge one.
    const uint64_t idle = now > e.last_active ? now - e.last_active : 0;
    if (idle < kDemoteIdleSeconds) return e.tier;
    // Going down needs both figures under half the lower tier's limits. With a maximum of 10000
    // vectors a tenant goes up above 10000 and comes back only below 5000, so small changes around
    // the limit do not move it to and fro.
    if (e.tier == QZ_TIER_DEDICATED && e.vector_count < half(t.shared_max_vectors) &&
        e.memory_bytes < half(shared_mem))
      return QZ_TIER_SHARED;
    if (e.tier == QZ_TIER_PREMIUM && e.vector_count < half(t.dedicated_max_vectors) &&
        e.memory_bytes < half(dedicated_mem))
      return QZ_TIER_DEDICATED;
  }
  return e.tier;
}

// The field order must match read_record. The rate window is not written, so a loaded tenant
// starts with an empty one.
void write_record(Writer& w, const TenantEntry& e) noexcept {
  w.bytes(e.tenant_id, kIdCapacity);
  w.u32(e.tier);
  // Fills the 4 bytes read_record skips and puts the 64-bit fields at offset 136, a multiple of 8.
  w.u32(0);
  w.u64(e.vector_count);
  w.u64(e.memory_bytes);
  w.u64(e.created_at);
  w.u64(e.last_active);
}

// Reads the header and configuration; false for a short header, another magic or version.
bool read_head(Reader& r, uint32_t& n, QZ_TieredTenantConfig& c) noexcept {
  if (!kFileHeader.read(r) || !r.u32(n)) return false;
  // The order of the fields follows tiered_save: four thresholds, two flags, two tenant limits. c
  // is written only after all of them were read.
  uint64_t v[4], shared, total;
  int32_t promote, demote;
  for (uint64_t& x : v)
    if (!r.u64(x)) return false;
  if (!r.i32(promote) || !r.i32(demote) || !r.u64(shared) || !r.u64(total)) return false;
  c.thresholds = {v[0], v[1], v[2], v[3]};
  c.auto_promote = promote;
  c.auto_demote = demote;
  c.max_shared_tenants = shared;
  c.max_total_tenants = total;
  return true;
}

// On false the entry may be partly filled, so the caller must drop it.
bool read_record(Reader& r, TenantEntry& e) noexcept {
  uint32_t tier;
  uint64_t vectors, memory;
  if (!r.bytes(e.tenant_id, kIdCapacity) || !r.u32(tier) || !r.skip(4) || !r.u64(vectors) ||
      !r.u64(memory) || !r.u64(e.created_at) || !r.u64(e.last_active))
    return false;
  // No tier rule applies to another number, and the enumeration cannot hold it.
  if (!valid_tier(tier)) return false;
  // The id comes from the file and may fill all its bytes; the rest of the code reads it as a
  // terminated string.
  e.tenant_id[kIdCapacity - 1] = '\0';
  e.tier = tier;
  e.vector_count = vectors;
  e.memory_bytes = memory;
  return true;
}

}  // namespace
}  // namespace qz::tiered

using qz::tiered::TenantEntry;

extern "C" {

QZ_API void tiered_config_init(QZ_TieredTenantConfig* config) {
  if (!config) return;
  config->thresholds.shared_max_vectors = 10000;
  config->thresholds.dedicated_max_vectors = 1000000;
  config->thresholds.shared_max_memory_mb = 64;
  config->thresholds.dedicated_max_memory_mb = 1024;
  // Promotion is on and demotion off, so under the defaults tiered_check_promote only moves
  // tenants up.
  config->auto_promote = 1;
  config->auto_demote = 0;
  config->max_shared_tenants = 1000;
  config->max_total_tenants = 10000;
}

// The configuration is copied, so the caller need not keep it; null selects the defaults.
QZ_API QZ_TieredManager* tiered_create(const QZ_TieredTenantConfig* config) {
  return qz::guarded<QZ_TieredManager*>(nullptr, [&] {
    auto* m = new QZ_TieredManager();
    if (config)
      m->config = *config;
    else
      tiered_config_init(&m->config);
    return m;
  });
}

QZ_API void tiered_destroy(QZ_TieredManager* mgr) { delete mgr; }

QZ_API int tiered_add_tenant(QZ_TieredManager* mgr, const char* tenant_id,
                             QZ_TenantTier initial_tier) {
  if (!mgr || !tenant_id || !qz::tiered::valid_id(tenant_id)) return -1;
  const int32_t tier = qz::tiered::raw_tier(initial_tier);
  if (!qz::tiered::valid_tier(tier)) return -1;
  return qz::guarded(-1, [&] {
    std::unique_lock<std::shared_mutex> lock(mgr->lock);
    // Both limits are tested under the same lock as the insertion, so two concurrent calls cannot
    // both take the last place. A full manager, a full shared tier and a duplicate id all return
    // -1.
    if (mgr->tenant_count >= mgr->config.max_total_tenants) return -1;
    if (tier == QZ_TIER_SHARED && mgr->shared_count >= mgr->config.max_shared_tenants) return -1;
    qz::tiered::Chain& chain = qz::tiered::bucket_of(mgr, tenant_id);
    if (qz::tiered::find_in(chain, tenant_id) != chain.rend()) return -1;
    auto e = std::make_unique<TenantEntry>();
    // Copies without the terminator and relies on the new entry's id being zeroed; valid_id has
    // already held the length to 127, so the last byte stays zero.
    std::memcpy(e->tenant_id, tenant_id, std::strlen(tenant_id));
    e->tier = static_cast<uint32_t>(tier);
    e->created_at = e->last_active = mgr->clock();
    // Appended before the counters change: if the append throws, they still match the chains.
    chain.push_back(std::move(e));
    ++mgr->tenant_count;
    mgr->shared_count += tier == QZ_TIER_SHARED;
    return 0;
  });
}

QZ_API int tiered_remove_tenant(QZ_TieredManager* mgr, const char* tenant_id) {
  if (!mgr || !tenant_id) return -1;
  return qz::guarded(-1, [&] {
    std::unique_lock<std::shared_mutex> lock(mgr->lock);
    qz::tiered::Chain& chain = qz::tiered::bucket_of(mgr, tenant_id);
    auto it = qz::tiered::find_in(chain, tenant_id);
    if (it == chain.rend()) return -1;
    // The tier must be read before the erase below, which frees the entry.
    mgr->shared_count -= (*it)->tier == QZ_TIER_SHARED;
    --mgr->tenant_count;
    // The base of a reverse iterator lies one element past the one it refers to, so it is advanced
    // once to make base() name the tenant itself.
    chain.erase(std::next(it).base());
    return 0;
  });
}

// Sets any valid tier, lower ones included, whatever the usage and the auto flags say.
QZ_API int tiered_promote(QZ_TieredManager* mgr, const char* tenant_id, QZ_TenantTier new_tier) {
  if (!mgr || !tenant_id) return -1;
  const int32_t tier = qz::tiered::raw_tier(new_tier);
  if (!qz::tiered::valid_tier(tier)) return -1;
  return qz::guarded(-1, [&] {
    std::unique_lock<std::shared_mutex> lock(mgr->lock);
    TenantEntry* e = qz::tiered::find(mgr, tenant_id);
    if (!e) return -1;
    qz::tiered::set_tier(mgr, *e, static_cast<uint32_t>(tier));
    // Counts as activity, so the idle time needed for a demotion starts again.
    e->last_active = mgr->clock();
    return 0;
  });
}

QZ_API int tiered_get_info(QZ_TieredManager* mgr, const char* tenant_id, QZ_TenantInfo* info) {
  if (!mgr || !tenant_id || !info) return -1;
  return qz::guarded(-1, [&] {
    // Writing: reporting moves the tenant's rate window.
    std::unique_lock<std::shared_mutex> lock(mgr->lock);
    TenantEntry* e = qz::tiered::find(mgr, tenant_id);
    if (!e) return -1;
    qz::tiered::fill_info(*e, mgr->clock(), info);
    return 0;
  });
}

// The deltas are unsigned, so usage only grows here, and stops at the largest value instead of
// wrapping. Each successful call also counts as one request in the rate window, even with both
// deltas 0.
QZ_API int tiered_record_usage(QZ_TieredManager* mgr, const char* tenant_id, size_t vectors_delta,
                               size_t memory_delta) {
  if (!mgr || !tenant_id) return -1;
  return qz::guarded(-1, [&] {
    std::unique_lock<std::shared_mutex> lock(mgr->lock);
    TenantEntry* e = qz::tiered::find(mgr, tenant_id);
    if (!e) return -1;
    const uint64_t now = mgr->clock();
    e->vector_count = qz::saturating_add(e->vector_count, vectors_delta);
    e->memory_bytes = qz::saturating_add(e->memory_bytes, memory_delta);
    e->last_active = now;
    // Must come before the slot is picked, which could otherwise still hold the count of an
    // earlier turn of the ring.
    qz::tiered::move_window(e->qps, now);
    uint32_t& slot = e->qps.counts[now % qz::tiered::kWindow];
    // The slot and the total stay in step, so a slot that is full counts no more.
    if (slot != UINT32_MAX) {
      ++slot;
      ++e->qps.total;
    }
    return 0;
  });
}

// Returns how many tenants changed tier, or -1. One call moves a tenant by one step: a shared
// tenant over the dedicated limits too needs a second call to reach premium.
QZ_API int tiered_check_promote(QZ_TieredManager* mgr) {
  if (!mgr) return -1;
  return qz::guarded(-1, [&] {
    std::unique_lock<std::shared_mutex> lock(mgr->lock);
    // Read once, so the whole review judges idle time against the same moment.
    const uint64_t now = mgr->clock();
    int changed = 0;
    qz::tiered::for_each_tenant(mgr, [&](TenantEntry& e) {
      const uint32_t tier = qz::tiered::reviewed_tier(mgr->config, e, now);
      if (tier != e.tier) {
        qz::tiered::set_tier(mgr, e, tier);
        // Restarts the idle time, so a tenant just demoted from premium needs another 7 idle days
        // before it can drop to shared.
        e.last_active = now;
        if (changed < INT_MAX) ++changed;
      }
      return true;
    });
    return changed;
  });
}

// Returns the number of records filled, 0 when no tenant has the tier. A tier number outside the
// enumeration matches no one rather than failing.
QZ_API int tiered_list_tenants(QZ_TieredManager* mgr, QZ_TenantTier tier, QZ_TenantInfo* out,
                               size_t max_count) {
  if (!mgr || !out || max_count == 0) return -1;
  const int32_t want = qz::tiered::raw_tier(tier);
  // The count is returned as an int, so no more than INT_MAX records are filled.
  const size_t cap = max_count < size_t{INT_MAX} ? max_count : size_t{INT_MAX};
  return qz::guarded(-1, [&] {
    // Writing: reporting moves the listed tenants' rate windows.
    std::unique_lock<std::shared_mutex> lock(mgr->lock);
    const uint64_t now = mgr->clock();
    size_t filled = 0;
    qz::tiered::for_each_tenant(mgr, [&](TenantEntry& e) {
      if (static_cast<int64_t>(e.tier) == want) qz::tiered::fill_info(e, now, &out[filled++]);
      // Tested after filling, which is sound because cap is at least 1: a max_count of 0 was
      // refused above.
      return filled < cap;
    });
    return static_cast<int>(filled);
  });
}

QZ_API size_t tiered_tenant_count(QZ_TieredManager* mgr) {
  if (!mgr) return 0;
  return qz::guarded<size_t>(0, [&] {
    // Shared, since this only reads and may run beside other readers.
    std::shared_lock<std::shared_mutex> lock(mgr->lock);
    return mgr->tenant_count;
  });
}

QZ_API int tiered_save(QZ_TieredManager* mgr, const char* path) {
  if (!mgr || !path) return -1;
  return qz::guarded(-1, [&] {
    // Held until the file is committed, so the count in the header matches the records that
    // follow.
    std::shared_lock<std::shared_mutex> lock(mgr->lock);
    // The file stores the count in 32 bits.
    if (mgr->tenant_count > UINT32_MAX) return -1;
    qz::AtomicFile file{std::string(path)};
    if (!file.file()) return -1;
    qz::Writer w(file.file());
    const QZ_TieredTenantConfig& c = mgr->config;
    qz::tiered::kFileHeader.write(w);
    w.u32(static_cast<uint32_t>(mgr->tenant_count));
    w.u64(c.thresholds.shared_max_vectors);
    w.u64(c.thresholds.dedicated_max_vectors);
    w.u64(c.thresholds.shared_max_memory_mb);
    w.u64(c.thresholds.dedicated_max_memory_mb);
    w.i32(c.auto_promote);
    w.i32(c.auto_demote);
    w.u64(c.max_shared_tenants);
    w.u64(c.max_total_tenants);
    qz::tiered::for_each_tenant(mgr, [&](const TenantEntry& e) {
      qz::tiered::write_record(w, e);
      // Stops the walk at the first failed write.
      return w.ok();
    });
    // Commits only when every write succeeded.
    return w.ok() && file.commit() ? 0 : -1;
  });
}

QZ_API QZ_TieredManager* tiered_load(const char* path) {
  if (!path) return nullptr;
  return qz::guarded<QZ_TieredManager*>(nullptr, [&]() -> QZ_TieredManager* {
    qz::FilePtr f(qz::open_stream(path, "rb"));
    if (!f) return nullptr;
    qz::Reader r(f.get());
    uint32_t n;
    QZ_TieredTenantConfig config{};
    if (!qz::tiered::read_head(r, n, config)) return nullptr;
    // The count must fit in the bytes that remain before a single record is made.
    if (!r.count(n, qz::tiered::kRecordBytes)) return nullptr;
    // Owns all that has been read so far, so each early return below frees it.
    std::unique_ptr<QZ_TieredManager> m(tiered_create(&config));
    if (!m) return nullptr;
    for (uint32_t i = 0; i < n; ++i) {
      auto e = std::make_unique<TenantEntry>();
      if (!qz::tiered::read_record(r, *e)) return nullptr;
      // Counters are rebuilt from the records, not read from the file. The tier is read here,
      // while e still owns the entry.
      m->shared_count += e->tier == QZ_TIER_SHARED;
      // Buckets are not stored either: each id is hashed again.
      qz::tiered::bucket_of(m.get(), e->tenant_id).push_back(std::move(e));
      ++m->tenant_count;
    }
    return m.release();
  });
}

}  // extern "C"
