// The metadata index. Each distinct (key, value) pair owns a posting list of row numbers in the
// order they were added. Removal marks a slot dead instead of shifting the rest (so a delete does
// not move a long list), and a list is compacted once its dead slots outnumber the live ones.
// Each row also keeps the list of its own postings, so deleting a row visits only the pairs it
// carries rather than the whole index.
#include "multimodal/metadata_index.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/capi.hpp"

namespace {

// Top bit of a slot's stamp: the posting was removed. Stamps count up from 0 and never reach it.
constexpr uint64_t kDeadBit = uint64_t{1} << 63;

struct Slot {
  uint64_t seq;  // position stamp (plus kDeadBit), increasing along the list; survives compaction
  size_t row;
  bool dead() const noexcept { return (seq & kDeadBit) != 0; }
  uint64_t stamp() const noexcept { return seq & ~kDeadBit; }
};

struct Entry {
  std::string key;
  std::string value;
  std::vector<Slot> slots;  // ascending seq; live and dead
  size_t live = 0;
  uint64_t next_seq = 0;

  // Index of the slot stamped `seq`, which must exist.
  size_t find(uint64_t seq) const {
    auto it = std::lower_bound(slots.begin(), slots.end(), seq,
                               [](const Slot& s, uint64_t q) { return s.stamp() < q; });
    return static_cast<size_t>(it - slots.begin());
  }

  void kill(uint64_t seq) noexcept {
    size_t i = find(seq);
    slots[i].seq |= kDeadBit;
    --live;
    size_t dead = slots.size() - live;
    if (dead > live && dead >= 16) {
      // Dropping dead slots keeps the order and the stamps, so postings stay valid.
      slots.erase(std::remove_if(slots.begin(), slots.end(), [](const Slot& s) { return s.dead(); }),
                  slots.end());
      if (slots.capacity() > 4 * (slots.size() + 16)) {
        try {
          slots.shrink_to_fit();
        } catch (...) {  // keeping the larger buffer is fine
        }
      }
    }
  }
};

struct Posting {
  Entry* entry;
  uint64_t seq;
};

// Map key viewing the strings an Entry owns; lookups view the caller's strings instead.
struct PairKey {
  std::string_view key;
  std::string_view value;
  bool operator==(const PairKey&) const = default;
};

struct PairHash {
  size_t operator()(const PairKey& p) const noexcept {
    size_t h = std::hash<std::string_view>{}(p.key);
    return h ^ (std::hash<std::string_view>{}(p.value) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

}  // namespace

struct QZ_MetadataIndex {
  std::unordered_map<PairKey, std::unique_ptr<Entry>, PairHash> entries;
  std::unordered_map<size_t, std::vector<Posting>> rows;  // row -> its postings, in no order
  size_t total_entries = 0;                               // pairs ever created; never shrinks

  Entry* find(const char* key, const char* value) const {
    auto it = entries.find(PairKey{key, value});
    return it == entries.end() ? nullptr : it->second.get();
  }

  // Entries, once made, stay for the life of the index, also when their lists empty out.
  Entry* find_or_create(const char* key, const char* value) {
    if (Entry* e = find(key, value)) return e;
    auto e = std::make_unique<Entry>();
    e->key = key;
    e->value = value;
    e->slots.reserve(16);
    Entry* raw = e.get();
    entries.emplace(PairKey{raw->key, raw->value}, std::move(e));
    ++total_entries;
    return raw;
  }

  int add(const char* key, const char* value, size_t row) {
    Entry* e = find_or_create(key, value);
    std::vector<Posting>& mine = rows[row];
    for (const Posting& p : mine)
      if (p.entry == e) return 0;
    // Make room in both lists first so that the commit below cannot fail halfway.
    try {
      if (e->slots.size() == e->slots.capacity()) e->slots.reserve(e->slots.size() * 2);
      mine.reserve(mine.size() + 1);
    } catch (...) {
      if (mine.empty()) rows.erase(row);
      throw;
    }
    uint64_t seq = e->next_seq++;
    e->slots.push_back(Slot{seq, row});
    ++e->live;
    mine.push_back(Posting{e, seq});
    return 0;
  }

  void remove(const char* key, const char* value, size_t row) noexcept {
    Entry* e = find(key, value);
    if (!e) return;
    auto it = rows.find(row);
    if (it == rows.end()) return;
    std::vector<Posting>& mine = it->second;
    for (size_t i = 0; i < mine.size(); ++i) {
      if (mine[i].entry != e) continue;
      e->kill(mine[i].seq);
      mine[i] = mine.back();
      mine.pop_back();
      break;
    }
    if (mine.empty()) rows.erase(it);
  }

  void remove_row(size_t row) noexcept {
    auto it = rows.find(row);
    if (it == rows.end()) return;
    for (const Posting& p : it->second) p.entry->kill(p.seq);
    rows.erase(it);
  }
};

extern "C" {

QZ_API QZ_MetadataIndex* metadata_index_create(void) {
  return qz::guarded<QZ_MetadataIndex*>(nullptr, [] { return new QZ_MetadataIndex(); });
}

QZ_API void metadata_index_destroy(QZ_MetadataIndex* index) { delete index; }

QZ_API int metadata_index_add(QZ_MetadataIndex* index, const char* key, const char* value,
                              size_t vector_index) {
  if (!index || !key || !value) return -1;
  return qz::guarded(-1, [&] { return index->add(key, value, vector_index); });
}

QZ_API int metadata_index_remove(QZ_MetadataIndex* index, const char* key, const char* value,
                                 size_t vector_index) {
  if (!index || !key || !value) return -1;
  index->remove(key, value, vector_index);
  return 0;
}

QZ_API int metadata_index_query(const QZ_MetadataIndex* index, const char* key, const char* value,
                                size_t* out_indices, size_t max_indices) {
  if (!index || !key || !value || !out_indices || max_indices == 0) return -1;
  return qz::guarded(-1, [&] {
    const Entry* e = index->find(key, value);
    if (!e) return 0;
    // The count is an int: never report more than it can carry.
    size_t want = std::min({e->live, max_indices, static_cast<size_t>(INT_MAX)});
    size_t n = 0;
    for (size_t i = 0; n < want && i < e->slots.size(); ++i)
      if (!e->slots[i].dead()) out_indices[n++] = e->slots[i].row;
    return static_cast<int>(n);
  });
}

QZ_API size_t metadata_index_count(const QZ_MetadataIndex* index, const char* key, const char* value) {
  if (!index || !key || !value) return 0;
  return qz::guarded<size_t>(0, [&] {
    const Entry* e = index->find(key, value);
    return e ? e->live : size_t{0};
  });
}

QZ_API int metadata_index_remove_vector(QZ_MetadataIndex* index, size_t vector_index) {
  if (!index) return -1;
  index->remove_row(vector_index);
  return 0;
}

QZ_API int metadata_index_update(QZ_MetadataIndex* index, size_t vector_index,
                                 const QZ_Metadata* old_metadata, const QZ_Metadata* new_metadata) {
  if (!index) return -1;
  for (const QZ_Metadata* m = old_metadata; m; m = m->next)
    if (m->key && m->value) index->remove(m->key, m->value, vector_index);
  for (const QZ_Metadata* m = new_metadata; m; m = m->next)
    if (m->key && m->value) (void)qz::guarded(-1, [&] { return index->add(m->key, m->value, vector_index); });
  return 0;
}

}  // extern "C"
