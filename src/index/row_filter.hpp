// The one filter shape every index search takes: which entries may be hits. The database builds
// it from a key/value pair (a bitmap over entry numbers from its metadata index) or from a parsed
// expression (evaluated on the entry's metadata list when a search reaches the entry); a
// standalone index's own key/value calls build the pair form, matched on the list.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/types.h"
#include "index/hits.hpp"

namespace qz::index_detail {

struct RowFilter {
  // Bitmap form: entry `id` passes when id < nbits and its bit is set.
  const uint64_t* bits = nullptr;
  size_t nbits = 0;
  // Test form: test(ctx, id, list) with the entry's metadata list.
  bool (*test)(const void* ctx, size_t id, const QZ_Metadata* list) = nullptr;
  const void* ctx = nullptr;
  // Pair form: one pair of the entry's list equals both, byte for byte.
  const char* key = nullptr;
  const char* value = nullptr;
  // The live entries that pass, ascending, when the caller listed them (null otherwise).
  const size_t* ids = nullptr;
  size_t nids = 0;
  // Without ids: entries, ascending, among which every passing one is (null: no such bound);
  // each still has to pass the filter.
  const size_t* within = nullptr;
  size_t nwithin = 0;
  // Live entries that pass: exact when `counted`, else an estimate (SIZE_MAX: unknown).
  size_t matches = SIZE_MAX;
  bool counted = false;
  // The caller's plan: so few entries pass that scoring exactly the ones that pass beats the
  // index's own filtered search. Indexes that can do so score only those.
  bool scan_matches = false;

  static RowFilter pair(const char* k, const char* v) noexcept {
    RowFilter f;
    if (k && v) {
      f.key = k;
      f.value = v;
    }
    return f;
  }

  bool active() const noexcept { return bits || test || key; }

  // Whether entry `id`, whose metadata list is `list`, may be a hit (deleted entries are the
  // caller's to skip). True for an inactive filter.
  bool admits(size_t id, const QZ_Metadata* list) const noexcept {
    if (bits) return id < nbits && ((bits[id >> 6] >> (id & 63)) & 1u) != 0;
    if (test) return test(ctx, id, list);
    if (key) return metadata_matches(list, key, value);
    return true;
  }
  // Hits a search must return for k: min(k, matches) when counted, else k.
  size_t due(size_t k) const noexcept { return counted && matches < k ? matches : k; }
  // The bitmap form needs no list: callers that can skip fetching it ask first.
  bool needs_list() const noexcept { return !bits && (test || key); }
};

inline const RowFilter& no_filter() noexcept {
  static const RowFilter none;
  return none;
}

}  // namespace qz::index_detail
