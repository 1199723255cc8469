// Read consistency: the per-level replica decision and the table of read-your-writes sessions.
#include "search/consistency.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "core/capi.hpp"

namespace {

constexpr size_t kMaxSessions = 1024;

// A level as the raw number a C caller passed: it may lie outside the enumeration, which C++ may
// not hold in the enum type, so it is copied out before any check.
int32_t raw_level(const QZ_ConsistencyLevel& level) {
  int32_t v;
  static_assert(sizeof v == sizeof level);
  std::memcpy(&v, &level, sizeof v);
  return v;
}

bool valid_level(int32_t v) { return v >= QZ_CONSISTENCY_STRONG && v <= QZ_CONSISTENCY_SESSION; }

}  // namespace

struct QZ_ConsistencyManager {
  // Read without the mutex by consistency_get_default.
  std::atomic<int32_t> default_level;
  std::atomic<uint64_t> next_token{1};

  // Guards the session table. Sessions are held oldest first in a ring of tokens, so dropping
  // the oldest is one step; their positions are looked up by token in a hash map. Tokens are
  // unique, so this answers as a scan from the oldest would.
  std::mutex mutex;
  std::array<uint64_t, kMaxSessions> ring{};
  size_t oldest = 0;
  size_t session_count = 0;
  std::unordered_map<uint64_t, uint64_t> positions;

  explicit QZ_ConsistencyManager(int32_t level) : default_level(level) {
    positions.reserve(kMaxSessions);
  }

  // Mutex held.
  void add_session(uint64_t token) {
    // Insert first, so a failed allocation leaves the table as it was.
    positions.emplace(token, 0);
    if (session_count < kMaxSessions) {
      ring[(oldest + session_count) % kMaxSessions] = token;
      ++session_count;
      return;
    }
    positions.erase(ring[oldest]);
    ring[oldest] = token;
    oldest = (oldest + 1) % kMaxSessions;
  }
};

QZ_API QZ_ConsistencyManager* consistency_create(QZ_ConsistencyLevel default_level) {
  int32_t level = raw_level(default_level);
  return qz::guarded<QZ_ConsistencyManager*>(nullptr,
                                             [&] { return new QZ_ConsistencyManager(level); });
}

QZ_API void consistency_destroy(QZ_ConsistencyManager* manager) { delete manager; }

QZ_API int consistency_set_default(QZ_ConsistencyManager* manager, QZ_ConsistencyLevel level) {
  int32_t v = raw_level(level);
  if (!manager || !valid_level(v)) return -1;
  return qz::guarded(-1, [&] {
    std::lock_guard guard(manager->mutex);
    manager->default_level.store(v);
    return 0;
  });
}

QZ_API QZ_ConsistencyLevel consistency_get_default(const QZ_ConsistencyManager* manager) {
  if (!manager) return QZ_CONSISTENCY_STRONG;
  // The level is handed back as stored, also when it lies outside the enumeration.
  return static_cast<QZ_ConsistencyLevel>(manager->default_level.load());
}

QZ_API int consistency_check(QZ_ConsistencyManager* manager, QZ_ConsistencyConfig config,
                             uint64_t replica_lag_ms, uint64_t replica_position) {
  int32_t level = raw_level(config.level);
  if (!manager || !valid_level(level)) return -1;
  switch (level) {
    case QZ_CONSISTENCY_STRONG:
      return 0;
    case QZ_CONSISTENCY_EVENTUAL:
      return 1;
    case QZ_CONSISTENCY_BOUNDED_STALENESS:
      return replica_lag_ms <= config.max_staleness_ms ? 1 : 0;
    default:
      break;
  }
  if (config.session_token == 0) return 1;
  return qz::guarded(-1, [&] {
    std::lock_guard guard(manager->mutex);
    auto it = manager->positions.find(config.session_token);
    // A session the table no longer knows may have written anything: only the leader is safe.
    if (it == manager->positions.end()) return 0;
    return it->second == 0 || replica_position >= it->second ? 1 : 0;
  });
}

QZ_API uint64_t consistency_new_session(QZ_ConsistencyManager* manager) {
  if (!manager) return 0;
  uint64_t token = manager->next_token.fetch_add(1);
  return qz::guarded<uint64_t>(0, [&] {
    std::lock_guard guard(manager->mutex);
    manager->add_session(token);
    return token;
  });
}

QZ_API int consistency_update_session(QZ_ConsistencyManager* manager, uint64_t token,
                                      uint64_t write_position) {
  if (!manager || token == 0) return -1;
  return qz::guarded(-1, [&] {
    std::lock_guard guard(manager->mutex);
    auto it = manager->positions.find(token);
    if (it == manager->positions.end()) return -1;
    if (write_position > it->second) it->second = write_position;
    return 0;
  });
}

QZ_API uint64_t consistency_get_session_position(QZ_ConsistencyManager* manager, uint64_t token) {
  if (!manager || token == 0) return 0;
  return qz::guarded<uint64_t>(0, [&]() -> uint64_t {
    std::lock_guard guard(manager->mutex);
    auto it = manager->positions.find(token);
    return it == manager->positions.end() ? 0 : it->second;
  });
}

QZ_API void consistency_config_init(QZ_ConsistencyConfig* config) {
  if (config) std::memset(config, 0, sizeof *config);
}

QZ_API QZ_ConsistencyConfig consistency_strong(void) { return {QZ_CONSISTENCY_STRONG, 0, 0}; }

QZ_API QZ_ConsistencyConfig consistency_eventual(void) { return {QZ_CONSISTENCY_EVENTUAL, 0, 0}; }

QZ_API QZ_ConsistencyConfig consistency_bounded(uint64_t max_staleness_ms) {
  return {QZ_CONSISTENCY_BOUNDED_STALENESS, max_staleness_ms, 0};
}

QZ_API QZ_ConsistencyConfig consistency_session(uint64_t token) {
  return {QZ_CONSISTENCY_SESSION, 0, token};
}
