// The store under the snapshot and version managers: labelled copies of float arrays with ids
// from a counter, a limit on live copies, deletion that keeps the slot, and one stream body
// (live count, limit, next id, then the live entries). Entries live in their own allocations,
// so a pointer to one stays valid however the list grows. No lock: its owner says who
// serialises.
#pragma once

#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/io.hpp"
#include "storage/lifecycle_common.hpp"

namespace qz::lifecycle {

template <size_t LabelBytes>
struct LabelledEntry {
  uint64_t id = 0;
  uint64_t timestamp_us = 0;
  uint64_t count = 0;
  uint64_t dimension = 0;
  std::vector<float> data;  // count * dimension floats; empty after a delete
  char label[LabelBytes] = {};
  bool active = true;
};

template <size_t LabelBytes>
class LabelledStore {
 public:
  using Entry = LabelledEntry<LabelBytes>;
  // id, time, count and dimension words and the label: the least a stored entry takes.
  static constexpr size_t kEntryHeaderBytes = 4 * 8 + LabelBytes;

  explicit LabelledStore(uint64_t limit = 0) noexcept : limit_(limit) {}

  uint64_t limit() const noexcept { return limit_; }
  size_t live_count() const noexcept { return live_.size(); }
  const std::vector<std::unique_ptr<Entry>>& entries() const noexcept { return entries_; }

  // A new live entry copying count * dimension floats of `data` (read only when that is not 0),
  // stamped with `timestamp_us`: its id, or 0 at the live limit, with the id counter spent,
  // when the byte size overflows, or for null data with a non-zero size. Throws bad_alloc with
  // nothing changed.
  uint64_t add(const float* data, size_t count, size_t dimension, const char* label,
               uint64_t timestamp_us) {
    size_t floats = 0;
    if (live_.size() >= limit_ || next_id_ == 0 || !float_count(count, dimension, &floats))
      return 0;
    if (floats != 0 && !data) return 0;
    auto e = std::make_unique<Entry>();
    e->id = next_id_;
    e->timestamp_us = timestamp_us;
    e->count = count;
    e->dimension = dimension;
    e->data.assign(data, data + floats);
    copy_label(e->label, LabelBytes, label);
    entries_.reserve(entries_.size() + 1);
    live_.emplace(e->id, e.get());
    entries_.push_back(std::move(e));  // cannot throw after the reserve
    return next_id_++;
  }

  const Entry* find(uint64_t id) const noexcept {
    auto it = live_.find(id);
    return it == live_.end() ? nullptr : it->second;
  }

  // Frees the entry's floats and marks it deleted; false when no live entry has the id.
  bool remove(uint64_t id) noexcept {
    auto it = live_.find(id);
    if (it == live_.end()) return false;
    it->second->active = false;
    std::vector<float>().swap(it->second->data);
    live_.erase(it);
    return true;
  }

  void write(Writer& w) const noexcept {
    w.u64(live_.size());
    w.u64(limit_);
    w.u64(next_id_);
    for (const auto& e : entries_) {
      if (!e->active) continue;
      w.u64(e->id);
      w.u64(e->timestamp_us);
      w.u64(e->count);
      w.u64(e->dimension);
      w.bytes(e->label, LabelBytes);
      w.floats(e->data.data(), e->data.size());
    }
  }

  // Reads what write() wrote into this empty store; false on a short read, a byte size that
  // overflows or exceeds what remains of a seekable input, or a repeated id. `accept_limit`
  // may refuse the stored limit, `accept_shape` an entry's (count, dimension) before its floats
  // are read. The id counter continues above every loaded id.
  template <class AcceptLimit, class AcceptShape>
  bool read(Reader& r, AcceptLimit&& accept_limit, AcceptShape&& accept_shape) {
    uint64_t n = 0, stored_next = 0;
    if (!r.u64(n) || !r.u64(limit_) || !r.u64(stored_next) || !accept_limit(limit_)) return false;
    if (!r.count(n, kEntryHeaderBytes)) return false;
    uint64_t largest = 0;
    for (uint64_t i = 0; i < n; ++i) {
      auto e = std::make_unique<Entry>();
      if (!r.u64(e->id) || !r.u64(e->timestamp_us) || !r.u64(e->count) || !r.u64(e->dimension) ||
          !r.bytes(e->label, LabelBytes))
        return false;
      e->label[LabelBytes - 1] = '\0';  // a listed label is always a C string
      if (!accept_shape(e->count, e->dimension)) return false;
      size_t floats = 0;
      if (!float_count(e->count, e->dimension, &floats) || !read_floats(r, floats, e->data))
        return false;
      if (!live_.emplace(e->id, e.get()).second) return false;
      largest = std::max(largest, e->id);
      entries_.push_back(std::move(e));
    }
    next_id_ = next_id_after_load(stored_next, n != 0, largest);
    return true;
  }

 private:
  std::vector<std::unique_ptr<Entry>> entries_;  // creation order, deleted ones included
  std::unordered_map<uint64_t, Entry*> live_;    // id -> its live entry
  uint64_t limit_;
  uint64_t next_id_ = 1;  // 0: spent
};

}  // namespace qz::lifecycle
