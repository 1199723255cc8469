// Collection aliases: a fixed open-addressing table of 256 slots addressed by FNV-1a, linear
// probing, and the alias file.
#include "api/alias.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/capi.hpp"
#include "core/clock.hpp"
#include "core/hash.hpp"
#include "core/io.hpp"

namespace {

constexpr size_t kSlots = 256;

// One slot of the table.
struct QZ_AliasEntry {
  int occupied;
  char alias_name[128];
  char collection_name[256];
  uint64_t created_at;
  uint64_t updated_at;
};

constexpr size_t kAliasMax = sizeof(QZ_AliasEntry::alias_name) - 1;
constexpr size_t kCollectionMax = sizeof(QZ_AliasEntry::collection_name) - 1;
// A record's fixed part: two u32 lengths and two u64 times.
constexpr size_t kRecordFixedBytes = 4 + 4 + 8 + 8;

constexpr size_t kNotFound = SIZE_MAX;

size_t home_slot(const char* name, size_t len) {
  return qz::fnv1a_32(std::string_view(name, len)) % kSlots;
}

}  // namespace

struct QZ_AliasManager {
  std::array<QZ_AliasEntry, kSlots> entries{};
  size_t count = 0;
  mutable std::shared_mutex lock;

  // Slot of `name`, or kNotFound; the walk stops at the first unoccupied slot. Lock held.
  size_t find(const char* name) const {
    size_t len = std::strlen(name);
    if (len > kAliasMax) return kNotFound;
    size_t h = home_slot(name, len);
    for (size_t i = 0; i < kSlots; ++i) {
      const QZ_AliasEntry& e = entries[(h + i) % kSlots];
      if (!e.occupied) return kNotFound;
      if (std::strcmp(e.alias_name, name) == 0) return (h + i) % kSlots;
    }
    return kNotFound;
  }

  // First unoccupied slot of the probe run of a name of `len` bytes, or kNotFound. Lock held.
  size_t free_slot(const char* name, size_t len) const {
    size_t h = home_slot(name, len);
    for (size_t i = 0; i < kSlots; ++i) {
      if (!entries[(h + i) % kSlots].occupied) return (h + i) % kSlots;
    }
    return kNotFound;
  }

  // Empties `slot`, then re-places every entry of the run that followed it, so that no search
  // for them stops early at the new hole. The run is walked at most once round the table: each
  // step either leaves the hole where it was or moves it to the step's slot, behind the walk.
  // Write lock held.
  void remove_at(size_t slot) {
    entries[slot].occupied = 0;
    --count;
    for (size_t i = 1; i < kSlots; ++i) {
      size_t s = (slot + i) % kSlots;
      if (!entries[s].occupied) break;
      QZ_AliasEntry moved = entries[s];
      entries[s].occupied = 0;
      size_t to = free_slot(moved.alias_name, std::strlen(moved.alias_name));
      entries[to] = moved;
    }
  }
};

namespace {

void set_name(char* dst, const char* src, size_t len) {
  std::memcpy(dst, src, len);
  dst[len] = '\0';
}

// Fills `info` with copies from `e`; on failure nothing is kept and `info` is untouched.
void copy_info(const QZ_AliasEntry& e, QZ_AliasInfo& info) {
  std::unique_ptr<char, decltype(&std::free)> alias(qz::dup_cstr(e.alias_name), &std::free);
  char* collection = qz::dup_cstr(e.collection_name);
  info.alias_name = alias.release();
  info.collection_name = collection;
  info.created_at = e.created_at;
  info.updated_at = e.updated_at;
}

// One record of the alias file into `e`; false for a short or refused record. The lengths are
// checked against their limits and the bytes left before anything is read into the slot.
bool read_alias_record(qz::Reader& r, QZ_AliasEntry& e) {
  uint32_t alias_len, collection_len;
  if (!r.u32(alias_len) || alias_len > kAliasMax || alias_len > r.remaining()) return false;
  if (!r.bytes(e.alias_name, alias_len)) return false;
  e.alias_name[alias_len] = '\0';
  if (!r.u32(collection_len) || collection_len > kCollectionMax || collection_len > r.remaining())
    return false;
  if (!r.bytes(e.collection_name, collection_len)) return false;
  e.collection_name[collection_len] = '\0';
  // A zero byte inside a name cannot come from a save, and would hash differently from the
  // name that lookups see.
  if (std::strlen(e.alias_name) != alias_len || std::strlen(e.collection_name) != collection_len)
    return false;
  return r.u64(e.created_at) && r.u64(e.updated_at);
}

}  // namespace

QZ_API QZ_AliasManager* alias_manager_create(void) {
  return qz::guarded<QZ_AliasManager*>(nullptr, [] { return new QZ_AliasManager(); });
}

QZ_API void alias_manager_destroy(QZ_AliasManager* mgr) { delete mgr; }

QZ_API int alias_create(QZ_AliasManager* mgr, const char* alias_name, const char* collection_name) {
  if (!mgr || !alias_name || !collection_name) return -1;
  size_t alias_len = std::strlen(alias_name);
  size_t collection_len = std::strlen(collection_name);
  if (alias_len > kAliasMax || collection_len > kCollectionMax) return -1;
  return qz::guarded(-1, [&] {
    std::unique_lock guard(mgr->lock);
    if (mgr->find(alias_name) != kNotFound || mgr->count >= kSlots) return -1;
    size_t slot = mgr->free_slot(alias_name, alias_len);
    QZ_AliasEntry& e = mgr->entries[slot];
    e.occupied = 1;
    set_name(e.alias_name, alias_name, alias_len);
    set_name(e.collection_name, collection_name, collection_len);
    e.created_at = e.updated_at = qz::wall_seconds_now();
    ++mgr->count;
    return 0;
  });
}

QZ_API int alias_update(QZ_AliasManager* mgr, const char* alias_name,
                        const char* new_collection_name) {
  if (!mgr || !alias_name || !new_collection_name) return -1;
  size_t collection_len = std::strlen(new_collection_name);
  if (collection_len > kCollectionMax) return -1;
  return qz::guarded(-1, [&] {
    std::unique_lock guard(mgr->lock);
    size_t slot = mgr->find(alias_name);
    if (slot == kNotFound) return -1;
    QZ_AliasEntry& e = mgr->entries[slot];
    set_name(e.collection_name, new_collection_name, collection_len);
    e.updated_at = qz::wall_seconds_now();
    return 0;
  });
}

QZ_API int alias_delete(QZ_AliasManager* mgr, const char* alias_name) {
  if (!mgr || !alias_name) return -1;
  return qz::guarded(-1, [&] {
    std::unique_lock guard(mgr->lock);
    size_t slot = mgr->find(alias_name);
    if (slot == kNotFound) return -1;
    mgr->remove_at(slot);
    return 0;
  });
}

QZ_API int alias_exists(const QZ_AliasManager* mgr, const char* alias_name) {
  if (!mgr || !alias_name) return 0;
  return qz::guarded(0, [&] {
    std::shared_lock guard(mgr->lock);
    return mgr->find(alias_name) != kNotFound ? 1 : 0;
  });
}

QZ_API int alias_swap(QZ_AliasManager* mgr, const char* alias_a, const char* alias_b) {
  if (!mgr || !alias_a || !alias_b) return -1;
  return qz::guarded(-1, [&] {
    std::unique_lock guard(mgr->lock);
    size_t a = mgr->find(alias_a);
    size_t b = mgr->find(alias_b);
    if (a == kNotFound || b == kNotFound) return -1;
    QZ_AliasEntry& ea = mgr->entries[a];
    QZ_AliasEntry& eb = mgr->entries[b];
    char held[sizeof ea.collection_name];
    std::memcpy(held, ea.collection_name, sizeof held);
    std::memcpy(ea.collection_name, eb.collection_name, sizeof held);
    std::memcpy(eb.collection_name, held, sizeof held);
    ea.updated_at = eb.updated_at = qz::wall_seconds_now();
    return 0;
  });
}

QZ_API const char* alias_resolve(const QZ_AliasManager* mgr, const char* alias_name) {
  if (!mgr || !alias_name) return nullptr;
  return qz::guarded<const char*>(nullptr, [&]() -> const char* {
    std::shared_lock guard(mgr->lock);
    size_t slot = mgr->find(alias_name);
    return slot == kNotFound ? nullptr : mgr->entries[slot].collection_name;
  });
}

QZ_API int alias_get_info(const QZ_AliasManager* mgr, const char* alias_name, QZ_AliasInfo* info) {
  if (!mgr || !alias_name || !info) return -1;
  return qz::guarded(-1, [&] {
    std::shared_lock guard(mgr->lock);
    size_t slot = mgr->find(alias_name);
    if (slot == kNotFound) return -1;
    copy_info(mgr->entries[slot], *info);
    return 0;
  });
}

QZ_API void alias_free_list(QZ_AliasInfo* list, size_t count) {
  if (!list) return;
  for (size_t i = 0; i < count; ++i) {
    std::free(list[i].alias_name);
    std::free(list[i].collection_name);
  }
  std::free(list);
}

QZ_API int alias_list(const QZ_AliasManager* mgr, QZ_AliasInfo** out_list, size_t* out_count) {
  if (!mgr || !out_list || !out_count) return -1;
  return qz::guarded(-1, [&] {
    std::shared_lock guard(mgr->lock);
    if (mgr->count == 0) {
      *out_list = nullptr;
      *out_count = 0;
      return 0;
    }
    auto* list = static_cast<QZ_AliasInfo*>(std::calloc(mgr->count, sizeof(QZ_AliasInfo)));
    if (!list) return -1;
    size_t n = 0;
    try {
      for (const QZ_AliasEntry& e : mgr->entries) {
        if (e.occupied) copy_info(e, list[n++]);
      }
    } catch (...) {
      alias_free_list(list, n);
      throw;
    }
    *out_list = list;
    *out_count = n;
    return 0;
  });
}

QZ_API size_t alias_count(const QZ_AliasManager* mgr) {
  if (!mgr) return 0;
  return qz::guarded<size_t>(0, [&] {
    std::shared_lock guard(mgr->lock);
    return mgr->count;
  });
}

QZ_API int alias_save(const QZ_AliasManager* mgr, const char* filepath) {
  if (!mgr || !filepath) return -1;
  return qz::guarded(-1, [&] {
    std::shared_lock guard(mgr->lock);
    qz::AtomicFile out(filepath);
    if (!out.file()) return -1;
    qz::Writer w(out.file());
    w.u32(static_cast<uint32_t>(mgr->count));
    for (const QZ_AliasEntry& e : mgr->entries) {
      if (!e.occupied) continue;
      w.string(e.alias_name);
      w.string(e.collection_name);
      w.u64(e.created_at);
      w.u64(e.updated_at);
    }
    return w.ok() && out.commit() ? 0 : -1;
  });
}

QZ_API QZ_AliasManager* alias_load(const char* filepath) {
  if (!filepath) return nullptr;
  return qz::guarded<QZ_AliasManager*>(nullptr, [&]() -> QZ_AliasManager* {
    qz::FilePtr file(qz::open_stream(filepath, "rb"));
    if (!file) return nullptr;
    qz::Reader r(file.get());
    uint32_t n;
    if (!r.u32(n) || n > kSlots || !r.count(n, kRecordFixedBytes)) return nullptr;
    auto mgr = std::make_unique<QZ_AliasManager>();
    for (uint32_t i = 0; i < n; ++i) {
      QZ_AliasEntry e{};
      if (!read_alias_record(r, e)) return nullptr;
      size_t slot = mgr->free_slot(e.alias_name, std::strlen(e.alias_name));
      if (slot == kNotFound) return nullptr;
      e.occupied = 1;
      mgr->entries[slot] = e;
      ++mgr->count;
    }
    return mgr.release();
  });
}
