// Point ids: an open-addressing table from string ids to internal numbers, the reverse
// direction, the point-id file and UUID generation.
#include "storage/point_id.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/clock.hpp"
#include "core/file_io.hpp"
#include "core/hash.hpp"
#include "core/io.hpp"
#include "core/rw_lock.hpp"

namespace {

constexpr double kMaxLoad = 0.7;
constexpr size_t kDefaultSlots = 64;
constexpr uint64_t kMaxIdBytes = 104857600;  // 100 MiB
// An entry of the file: its u64 length and u64 number, the id's bytes besides.
constexpr size_t kEntryMinBytes = 16;
constexpr size_t kNoPoint = SIZE_MAX;

// A slot; free while `id` is null. The id's bytes live on the heap, so moving a slot (growth,
// re-placement after a removal) never moves the string that reverse look-ups hand out. The
// stored hash settles nearly every mismatch before the strings are compared.
struct PointSlot {
  char* id = nullptr;
  size_t index = 0;
  uint64_t hash = 0;
};

// The next power of two at or above n (n >= 1), or 0 when it does not fit.
size_t next_pow2(size_t n) {
  size_t p = 1;
  while (p < n) {
    if (p > SIZE_MAX / 2) return 0;
    p <<= 1;
  }
  return p;
}

std::vector<PointSlot> make_slots(size_t n) {
  size_t bytes;
  if (n == 0 || !qz::checked_mul(n, sizeof(PointSlot), &bytes)) throw std::bad_alloc();
  return std::vector<PointSlot>(n);
}

// First free slot of the run that starts at `hash`. The table is never full (load <= 0.7, and
// growth happens before an insertion), so the walk ends.
size_t free_slot(const std::vector<PointSlot>& slots, uint64_t hash) {
  const size_t mask = slots.size() - 1;
  for (size_t i = 0;; ++i) {
    const size_t j = (static_cast<size_t>(hash) + i) & mask;
    if (!slots[j].id) return j;
  }
}

}  // namespace

struct QZ_PointIDMap {
  std::vector<PointSlot> slots;
  size_t count = 0;
  // The reverse direction: `dense[i]` for numbers inside the array, `sparse` for numbers far
  // beyond the ids held, so that one huge number (from a caller or a hostile file) costs one
  // entry instead of an array reaching up to it. Both hold pointers to slot strings.
  std::vector<const char*> dense;
  std::unordered_map<size_t, const char*> sparse;
  mutable qz::SharedMutex lock;

  explicit QZ_PointIDMap(size_t slot_count) : slots(make_slots(slot_count)) {}
  ~QZ_PointIDMap() {
    for (PointSlot& s : slots) delete[] s.id;
  }
  QZ_PointIDMap(const QZ_PointIDMap&) = delete;
  QZ_PointIDMap& operator=(const QZ_PointIDMap&) = delete;

  // Slot of the NUL-terminated id, or kNone.
  size_t find(const char* id, uint64_t hash) const QZ_REQUIRES_SHARED(lock) {
    const size_t mask = slots.size() - 1;
    for (size_t i = 0; i < slots.size(); ++i) {
      const size_t j = (static_cast<size_t>(hash) + i) & mask;
      const PointSlot& s = slots[j];
      if (!s.id) return kNoPoint;
      if (s.hash == hash && std::strcmp(s.id, id) == 0) return j;
    }
    return kNoPoint;
  }

  // Doubles the table, placing the slots again in old slot order. Throws when out of memory,
  // leaving the table as it was.
  void grow() QZ_REQUIRES(lock) {
    if (slots.size() > SIZE_MAX / 2) throw std::bad_alloc();
    std::vector<PointSlot> bigger = make_slots(slots.size() * 2);
    for (const PointSlot& s : slots)
      if (s.id) bigger[free_slot(bigger, s.hash)] = s;
    slots.swap(bigger);
  }

  const char* reverse(size_t index) const {
    if (index < dense.size()) return dense[index];
    if (sparse.empty()) return nullptr;
    auto it = sparse.find(index);
    return it == sparse.end() ? nullptr : it->second;
  }

  void reverse_clear_if(size_t index, const char* id) {
    if (index < dense.size()) {
      if (dense[index] == id) dense[index] = nullptr;
      return;
    }
    auto it = sparse.find(index);
    if (it != sparse.end() && it->second == id) sparse.erase(it);
  }

  // Makes `index` answer `id`. A number the array could never cover is left out; running out of
  // memory likewise leaves the reverse direction as it was.
  void reverse_set(size_t index, const char* id) noexcept QZ_REQUIRES(lock) {
    try {
      if (index < dense.size()) {
        dense[index] = id;
        return;
      }
      // The array's size by its growth rule: from empty 64 (or 128 for a number at 64 or
      // above), then doubling until it exceeds the number.
      size_t cap = dense.empty() ? (index < 64 ? 64 : 128) : dense.size();
      while (cap <= index) {
        if (cap > SIZE_MAX / 2) return;
        cap *= 2;
      }
      size_t bytes;
      if (!qz::checked_mul(cap, sizeof(const char*), &bytes)) return;
      // Up to four entries per table slot, the array costs no more than the table itself.
      if (cap <= dense_limit()) {
        dense.resize(cap, nullptr);
        for (auto it = sparse.begin(); it != sparse.end();) {
          if (it->first < cap) {
            dense[it->first] = it->second;
            it = sparse.erase(it);
          } else {
            ++it;
          }
        }
        dense[index] = id;
      } else {
        sparse[index] = id;
      }
    } catch (...) {
    }
  }

  size_t dense_limit() const {
    const size_t limit = qz::saturating_mul(slots.size(), size_t{4});
    return limit < 4096 ? 4096 : limit;
  }

  // point_id_set of the NUL-terminated id of `len` bytes; throws std::bad_alloc with the map's
  // contents unchanged.
  void set(const char* id, size_t len, size_t index) QZ_REQUIRES(lock) {
    if (static_cast<double>(count + 1) / static_cast<double>(slots.size()) > kMaxLoad) grow();
    const uint64_t hash = qz::fnv1a_64(std::string_view(id, len));
    const char* stored;
    size_t j = find(id, hash);
    if (j != kNoPoint) {
      PointSlot& s = slots[j];
      reverse_clear_if(s.index, s.id);
      s.index = index;
      stored = s.id;
    } else {
      char* copy = new char[len + 1];
      std::memcpy(copy, id, len);
      copy[len] = '\0';
      j = free_slot(slots, hash);
      slots[j] = PointSlot{copy, index, hash};
      ++count;
      stored = copy;
    }
    reverse_set(index, stored);
  }

  bool remove(const char* id) QZ_REQUIRES(lock) {
    const size_t at = find(id, qz::fnv1a_64(id));
    if (at == kNoPoint) return false;
    reverse_clear_if(slots[at].index, slots[at].id);
    delete[] slots[at].id;
    slots[at] = PointSlot{};
    --count;
    // The rest of the run goes back to the first free slot of its own run, so no look-up stops
    // early at the new hole. Reverse entries need no change: the strings do not move.
    const size_t mask = slots.size() - 1;
    for (size_t j = (at + 1) & mask; slots[j].id; j = (j + 1) & mask) {
      const PointSlot moved = slots[j];
      slots[j] = PointSlot{};
      slots[free_slot(slots, moved.hash)] = moved;
    }
    return true;
  }
};

namespace {

std::unique_ptr<QZ_PointIDMap> make_map(size_t initial_capacity) {
  const size_t n = next_pow2(initial_capacity == 0 ? kDefaultSlots : initial_capacity);
  if (n == 0) return nullptr;
  size_t bytes;
  if (!qz::checked_mul(n, sizeof(PointSlot), &bytes)) return nullptr;
  return std::make_unique<QZ_PointIDMap>(n);
}

// Bits 33 to 40 of a 64-bit LCG seeded by the buffer's address and the real-time clock: the
// fallback when "/dev/urandom" cannot be read.
void lcg_bytes(const void* buffer, unsigned char* out) {
  uint64_t state = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(buffer)) ^ qz::wall_ns();
  for (int k = 0; k < 16; ++k) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    out[k] = static_cast<unsigned char>(state >> 33);
  }
}

bool urandom_bytes(unsigned char* out) {
  const int fd = qz::open_retry("/dev/urandom", O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t n = qz::pread_full(fd, out, 16, 0);
  qz::file_io().close(fd);
  return n == 16;
}

}  // namespace

QZ_API QZ_PointIDMap* point_id_create(size_t initial_capacity) {
  return qz::guarded<QZ_PointIDMap*>(nullptr, [&] { return make_map(initial_capacity).release(); });
}

QZ_API void point_id_destroy(QZ_PointIDMap* map) { delete map; }

QZ_API int point_id_set(QZ_PointIDMap* map, const char* string_id, size_t internal_index) {
  if (!map || !string_id) return -1;
  return qz::guarded(-1, [&] {
    qz::WriteLock guard(map->lock);
    map->set(string_id, std::strlen(string_id), internal_index);
    return 0;
  });
}

QZ_API int point_id_get(const QZ_PointIDMap* map, const char* string_id, size_t* out_index) {
  if (!map || !string_id || !out_index) return -1;
  const uint64_t hash = qz::fnv1a_64(string_id);
  qz::ReadLock guard(map->lock);
  const size_t j = map->find(string_id, hash);
  if (j == kNoPoint) return -1;
  *out_index = map->slots[j].index;
  return 0;
}

QZ_API int point_id_remove(QZ_PointIDMap* map, const char* string_id) {
  if (!map || !string_id) return -1;
  qz::WriteLock guard(map->lock);
  return map->remove(string_id) ? 0 : -1;
}

QZ_API int point_id_has(const QZ_PointIDMap* map, const char* string_id) {
  if (!map || !string_id) return -1;
  const uint64_t hash = qz::fnv1a_64(string_id);
  qz::ReadLock guard(map->lock);
  return map->find(string_id, hash) == kNoPoint ? 0 : 1;
}

QZ_API const char* point_id_reverse_lookup(const QZ_PointIDMap* map, size_t internal_index) {
  if (!map) return nullptr;
  qz::ReadLock guard(map->lock);
  return map->reverse(internal_index);
}

QZ_API size_t point_id_count(const QZ_PointIDMap* map) {
  if (!map) return 0;
  qz::ReadLock guard(map->lock);
  return map->count;
}

QZ_API int point_id_iterate(const QZ_PointIDMap* map, QZ_PointIDCallback callback, void* context) {
  if (!map || !callback) return -1;
  qz::ReadLock guard(map->lock);
  for (const PointSlot& s : map->slots) {
    if (!s.id) continue;
    const int rc = callback(s.id, s.index, context);
    if (rc != 0) return rc;
  }
  return 0;
}

QZ_API int point_id_save(const QZ_PointIDMap* map, const char* path) {
  if (!map || !path) return -1;
  return qz::guarded(-1, [&] {
    qz::ReadLock guard(map->lock);
    qz::AtomicFile out{std::string(path)};
    if (!out.file()) return -1;
    qz::Writer w(out.file());
    w.u64(map->count);
    for (const PointSlot& s : map->slots) {
      if (!s.id) continue;
      const size_t len = std::strlen(s.id);
      w.u64(len);
      w.bytes(s.id, len);
      w.u64(s.index);
    }
    return w.ok() && out.commit() ? 0 : -1;
  });
}

QZ_API QZ_PointIDMap* point_id_load(const char* path) {
  if (!path) return nullptr;
  return qz::guarded<QZ_PointIDMap*>(nullptr, [&]() -> QZ_PointIDMap* {
    qz::FilePtr file(qz::open_stream(path, "rb"));
    if (!file) return nullptr;
    qz::Reader r(file.get());
    uint64_t count;
    if (!r.u64(count) || !r.count(count, kEntryMinBytes)) return nullptr;
    // The count is bounded by the file's size, so count / 0.7 is far inside a size_t. A pipe has
    // no size to bound it by: its map starts small and grows as the entries arrive.
    const double wanted = static_cast<double>(count) / kMaxLoad;
    if (!(wanted < 9007199254740992.0)) return nullptr;  // 2^53: exact and convertible
    size_t slots = static_cast<size_t>(wanted) + 1;
    if (r.remaining() == SIZE_MAX) slots = std::min<size_t>(slots, kDefaultSlots);
    auto map = make_map(slots);
    if (!map) return nullptr;
    map->lock.assume_held();  // not shared yet
    std::string id;
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t len, index;
      if (!r.u64(len) || len > kMaxIdBytes || len > r.remaining()) return nullptr;
      id.resize(static_cast<size_t>(len));
      if (!r.bytes(id.data(), id.size()) || !r.u64(index)) return nullptr;
      // A NUL inside would cut the id short for every caller of the C interface.
      if (id.find('\0') != std::string::npos) return nullptr;
      map->set(id.data(), id.size(), static_cast<size_t>(index));
    }
    return map.release();
  });
}

QZ_API int point_id_generate_uuid(char* buffer, size_t buffer_size) {
  if (!buffer || buffer_size < 37) return -1;
  unsigned char b[16];
  if (!urandom_bytes(b)) lcg_bytes(buffer, b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::snprintf(buffer, buffer_size,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return 0;
}
