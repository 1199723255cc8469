// The metadata index. Each distinct (key, value) pair owns a posting list of row numbers in the
// order they were added. Removal marks a slot dead instead of shifting the rest (so a delete does
// not move a long list), and a list is compacted once its dead slots outnumber the live ones.
// Each row also keeps the list of its own postings, so deleting a row visits only the pairs it
// carries rather than the whole index.
//
// Loads add one row after another, most of them with a pair no other row has (an id, a name), so
// what an add costs beyond its own slot must not grow with the index: pairs live in chunks of a
// pool (no allocation each), the pair table is open addressing over their hashes (one probe
// sequence, no node per pair), and the rows' own lists sit in an array by row number.
#include "multimodal/metadata_index.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/capi.hpp"
#include "core/grow_table.hpp"
#include "multimodal/metadata_index_rows.hpp"

namespace {

// Top bit of a slot's stamp: the posting was removed. Stamps count up from 0 and never reach it.
constexpr uint64_t kDeadBit = uint64_t{1} << 63;

struct MetaSlot {
  uint64_t seq;  // position stamp (plus kDeadBit), increasing along the list; survives compaction
  size_t row;
  bool dead() const noexcept { return (seq & kDeadBit) != 0; }
  uint64_t stamp() const noexcept { return seq & ~kDeadBit; }
};

// A pair's slots: a vector while short, then a table that grows without copying
// (core/grow_table.hpp), so that a pair most rows carry is not copied whole, under the write
// lock, each time its list doubles.
class SlotList {
 public:
  size_t size() const noexcept { return big_ ? big_->size() : small_.size(); }
  size_t capacity() const noexcept { return big_ ? big_->capacity() : small_.capacity(); }
  MetaSlot* begin() noexcept { return big_ ? big_->begin() : small_.data(); }
  MetaSlot* end() noexcept { return begin() + size(); }
  const MetaSlot* begin() const noexcept { return big_ ? big_->begin() : small_.data(); }
  const MetaSlot* end() const noexcept { return begin() + size(); }
  MetaSlot& operator[](size_t i) noexcept { return begin()[i]; }
  const MetaSlot& operator[](size_t i) const noexcept { return begin()[i]; }

  // Room for n slots; throws std::bad_alloc, and then nothing changed.
  void reserve(size_t n) {
    if (n <= capacity()) return;
    if (big_) {
      big_->reserve(n);
    } else if (n < kBigFrom) {
      small_.reserve(n);
    } else {
      auto big = std::make_unique<qz::GrowArray<MetaSlot>>();
      big->reserve(n);
      for (const MetaSlot& s : small_) big->push_back(s);
      big_ = std::move(big);
      std::vector<MetaSlot>().swap(small_);
    }
  }
  // Within the room reserve gave.
  void push_back(const MetaSlot& s) noexcept {
    if (big_)
      big_->push_back(s);
    else
      small_.push_back(s);
  }
  // Drops the dead slots, keeping the order and the stamps.
  void drop_dead() noexcept {
    MetaSlot* b = begin();
    const size_t n = size();
    size_t w = 0;
    for (size_t i = 0; i < n; ++i)
      if (!b[i].dead()) b[w++] = b[i];
    if (big_)
      big_->resize(w);
    else
      small_.resize(w);
  }
  // Gives back room far beyond the slots (throws std::bad_alloc; keeping it is fine).
  void shrink() {
    if (!big_) {
      small_.shrink_to_fit();
      return;
    }
    if (size() >= kBigFrom / 2) return;
    std::vector<MetaSlot> small(begin(), end());
    small_.swap(small);
    big_.reset();
  }

 private:
  // Slots from which a list leaves the vector: 64 KiB, the size up to which a copy costs less
  // than a mapping.
  static constexpr size_t kBigFrom = 4096;
  std::vector<MetaSlot> small_;
  std::unique_ptr<qz::GrowArray<MetaSlot>> big_;
};

struct MetaEntry {
  std::string key;
  std::string value;
  SlotList slots;  // ascending seq; live and dead
  size_t live = 0;
  uint64_t next_seq = 0;
  // The live rows as a search's set, while unchanged since built (large lists only); read and
  // set under the index's cache lock, dropped by every change to the list.
  std::shared_ptr<const qz::meta::RowSet> rows;

  // Index of the slot stamped `seq`, which must exist.
  size_t find(uint64_t seq) const {
    auto it = std::lower_bound(slots.begin(), slots.end(), seq,
                               [](const MetaSlot& s, uint64_t q) { return s.stamp() < q; });
    return static_cast<size_t>(it - slots.begin());
  }

  void kill(uint64_t seq) noexcept {
    rows.reset();
    size_t i = find(seq);
    slots[i].seq |= kDeadBit;
    --live;
    size_t dead = slots.size() - live;
    if (dead > live && dead >= 16) {
      // Dropping dead slots keeps the order and the stamps, so postings stay valid.
      slots.drop_dead();
      if (slots.capacity() > 4 * (slots.size() + 16)) {
        try {
          slots.shrink();
        } catch (...) {  // keeping the larger buffer is fine
        }
      }
    }
  }
};

struct MetaPosting {
  MetaEntry* entry;
  uint64_t seq;
};

uint64_t pair_hash(std::string_view key, std::string_view value) noexcept {
  const uint64_t h = std::hash<std::string_view>{}(key);
  return h ^ (std::hash<std::string_view>{}(value) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// Every pair's entry, in chunks that never move: postings point at entries, and entries stay
// for the life of the index.
class EntryPool {
 public:
  // A fresh entry holding copies of the strings; nothing changes when it throws.
  MetaEntry* make(std::string_view key, std::string_view value) {
    if (chunks_.empty() || used_ == chunk_size_) {
      // Chunks grow with the index, so a small index stays small and a large one allocates
      // rarely.
      const size_t size = std::clamp<size_t>(total_, 16, 4096);
      chunks_.reserve(chunks_.size() + 1);
      chunks_.push_back(std::make_unique<MetaEntry[]>(size));
      chunk_size_ = size;
      used_ = 0;
    }
    MetaEntry& e = chunks_.back()[used_];
    try {
      e.key.assign(key);
      e.value.assign(value);
    } catch (...) {
      e.key.clear();
      e.value.clear();
      throw;
    }
    ++used_;
    ++total_;
    return &e;
  }

 private:
  std::vector<std::unique_ptr<MetaEntry[]>> chunks_;
  size_t chunk_size_ = 0;
  size_t used_ = 0;   // entries taken from the last chunk
  size_t total_ = 0;  // pairs ever created; never shrinks
};

// The pairs by hash: linear probing over a power-of-two array, at most 70% full. Entries are
// never removed, so there are no tombstones.
class PairTable {
 public:
  MetaEntry* find(std::string_view key, std::string_view value, uint64_t h) const noexcept {
    if (cells_.empty()) return nullptr;
    const size_t mask = cells_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Cell& c = cells_[i];
      if (!c.entry) return nullptr;
      if (c.hash == h && c.entry->key == key && c.entry->value == value) return c.entry;
    }
  }
  // Room for one more entry, so that insert cannot fail; nothing changes when it throws.
  void reserve_one() {
    if ((used_ + 1) * 10 <= cells_.size() * 7) return;
    std::vector<Cell> bigger(cells_.empty() ? 64 : cells_.size() * 2);
    const size_t mask = bigger.size() - 1;
    for (const Cell& c : cells_) {
      if (!c.entry) continue;
      size_t i = c.hash & mask;
      while (bigger[i].entry) i = (i + 1) & mask;
      bigger[i] = c;
    }
    cells_.swap(bigger);
  }
  void insert(uint64_t h, MetaEntry* e) noexcept {
    const size_t mask = cells_.size() - 1;
    size_t i = h & mask;
    while (cells_[i].entry) i = (i + 1) & mask;
    cells_[i] = Cell{h, e};
    ++used_;
  }

 private:
  struct Cell {
    uint64_t hash = 0;
    MetaEntry* entry = nullptr;  // null: empty
  };
  std::vector<Cell> cells_;
  size_t used_ = 0;
};

using Postings = std::vector<MetaPosting>;

// Each row's postings, in no order. Row numbers from a database are dense, so they index an
// array; a number far beyond the rows held (a host may use any) goes to a side map instead, so
// the array stays within twice the rows held plus a chunk. The array is in chunks that never
// move: growing it adds a chunk instead of moving every row's list under the write lock.
class RowTable {
 public:
  // The row's postings, null when it has none.
  Postings* find(size_t row) noexcept {
    if (!sparse_.empty()) {
      auto it = sparse_.find(row);
      if (it != sparse_.end()) return &it->second;
    }
    if (row < dense_rows() && !dense(row).empty()) return &dense(row);
    return nullptr;
  }
  // The row's postings, made empty when it has none; a row that stays empty must be released.
  Postings& get(size_t row) {
    if (Postings* p = find(row)) return *p;
    if (row < dense_rows()) return dense(row);
    const size_t bound = 2 * held_ + 1024;
    if (row < bound) {
      chunks_.reserve(row / kChunkRows + 1);
      while (dense_rows() <= row) chunks_.push_back(std::make_unique<Postings[]>(kChunkRows));
      return dense(row);
    }
    return sparse_[row];
  }
  // Counts a row that got its first posting.
  void held() noexcept { ++held_; }
  // Frees the postings of a row that has none left (or never had any).
  void release(size_t row, bool was_held) noexcept {
    if (was_held) --held_;
    if (!sparse_.empty()) {
      auto it = sparse_.find(row);
      if (it != sparse_.end()) {
        sparse_.erase(it);
        return;
      }
    }
    if (row < dense_rows()) Postings().swap(dense(row));
  }

 private:
  static constexpr size_t kChunkRows = 1024;
  size_t dense_rows() const noexcept { return chunks_.size() * kChunkRows; }
  Postings& dense(size_t row) noexcept { return chunks_[row / kChunkRows][row % kChunkRows]; }

  std::vector<std::unique_ptr<Postings[]>> chunks_;
  std::unordered_map<size_t, Postings> sparse_;
  size_t held_ = 0;  // rows with at least one posting
};

}  // namespace

struct QZ_MetadataIndex {
  EntryPool pool;
  PairTable pairs;
  RowTable rows;
  mutable std::mutex cache_lock;  // the entries' kept row sets

  MetaEntry* find(const char* key, const char* value) const noexcept {
    return pairs.find(key, value, pair_hash(key, value));
  }

  // Entries, once made, stay for the life of the index, also when their lists empty out.
  MetaEntry* find_or_create(const char* key, const char* value) {
    const std::string_view k(key), v(value);
    const uint64_t h = pair_hash(k, v);
    if (MetaEntry* e = pairs.find(k, v, h)) return e;
    pairs.reserve_one();
    MetaEntry* e = pool.make(k, v);
    pairs.insert(h, e);
    return e;
  }

  int add(const char* key, const char* value, size_t row) {
    MetaEntry* e = find_or_create(key, value);
    Postings& mine = rows.get(row);
    for (const MetaPosting& p : mine)
      if (p.entry == e) return 0;
    // Make room in both lists first so that the commit below cannot fail halfway.
    try {
      if (e->slots.size() == e->slots.capacity())
        e->slots.reserve(std::max<size_t>(1, e->slots.size() * 2));
      if (mine.size() == mine.capacity()) mine.reserve(std::max<size_t>(4, mine.size() * 2));
    } catch (...) {
      if (mine.empty()) rows.release(row, false);
      throw;
    }
    uint64_t seq = e->next_seq++;
    e->rows.reset();
    e->slots.push_back(MetaSlot{seq, row});
    ++e->live;
    if (mine.empty()) rows.held();
    mine.push_back(MetaPosting{e, seq});
    return 0;
  }

  void remove(const char* key, const char* value, size_t row) noexcept {
    MetaEntry* e = find(key, value);
    if (!e) return;
    Postings* mine = rows.find(row);
    if (!mine) return;
    for (size_t i = 0; i < mine->size(); ++i) {
      if ((*mine)[i].entry != e) continue;
      e->kill((*mine)[i].seq);
      (*mine)[i] = mine->back();
      mine->pop_back();
      break;
    }
    if (mine->empty()) rows.release(row, true);
  }

  // Re-indexes `row` from the pairs of `old` to those of `fresh` (either may be null) as
  // metadata_index_update does, all or nothing: room for every new posting is made first, so
  // out of memory (false) leaves the index as it was.
  bool replace(size_t row, const QZ_Metadata* old, const QZ_Metadata* fresh) noexcept {
    Postings* mine = nullptr;
    bool had = false;
    try {
      size_t n = 0;
      for (const QZ_Metadata* m = fresh; m; m = m->next) {
        if (!m->key || !m->value) continue;
        MetaEntry* e = find_or_create(m->key, m->value);
        if (e->slots.size() == e->slots.capacity())
          e->slots.reserve(std::max<size_t>(1, e->slots.size() * 2));
        ++n;
      }
      had = rows.find(row) != nullptr;
      mine = &rows.get(row);
      if (mine->capacity() < mine->size() + n) mine->reserve(mine->size() + n);
    } catch (...) {
      if (mine && mine->empty()) rows.release(row, false);
      return false;
    }
    for (const QZ_Metadata* m = old; m; m = m->next) {
      if (!m->key || !m->value) continue;
      MetaEntry* e = find(m->key, m->value);
      for (size_t i = 0; e && i < mine->size(); ++i) {
        if ((*mine)[i].entry != e) continue;
        e->kill((*mine)[i].seq);
        (*mine)[i] = mine->back();
        mine->pop_back();
        break;
      }
    }
    for (const QZ_Metadata* m = fresh; m; m = m->next) {
      if (!m->key || !m->value) continue;
      MetaEntry* e = find(m->key, m->value);
      bool listed = false;
      for (const MetaPosting& p : *mine) listed |= p.entry == e;
      if (listed) continue;
      const uint64_t seq = e->next_seq++;
      e->rows.reset();
      e->slots.push_back(MetaSlot{seq, row});  // within the room made above
      ++e->live;
      mine->push_back(MetaPosting{e, seq});
    }
    if (mine->empty())
      rows.release(row, had);
    else if (!had)
      rows.held();
    return true;
  }

  void remove_row(size_t row) noexcept {
    Postings* mine = rows.find(row);
    if (!mine) return;
    for (const MetaPosting& p : *mine) p.entry->kill(p.seq);
    rows.release(row, true);
  }
};

namespace qz::meta {

namespace {

// The live rows of `e`, with their bitmap when `with_bits`.
std::shared_ptr<RowSet> build_row_set(const MetaEntry& e, bool with_bits) {
  auto set = std::make_shared<RowSet>();
  set->ids.reserve(e.live);
  for (const MetaSlot& s : e.slots)
    if (!s.dead()) set->ids.push_back(s.row);
  if (!std::is_sorted(set->ids.begin(), set->ids.end()))
    std::sort(set->ids.begin(), set->ids.end());
  if (!with_bits) return set;
  set->bits.assign(set->ids.empty() ? 1 : set->ids.back() / 64 + 1, 0);
  for (size_t r : set->ids) set->bits[r / 64] |= uint64_t{1} << (r % 64);
  return set;
}

}  // namespace

std::shared_ptr<const RowSet> pair_rows(const QZ_MetadataIndex* index, const char* key,
                                        const char* value) {
  if (!index || !key || !value) return nullptr;
  MetaEntry* e = index->find(key, value);
  if (!e || e->live == 0) return nullptr;
  if (e->live < kCachedRows) return build_row_set(*e, false);
  std::lock_guard<std::mutex> hold(index->cache_lock);
  if (!e->rows) e->rows = build_row_set(*e, true);
  return e->rows;
}

bool replace_row(QZ_MetadataIndex* index, size_t row, const QZ_Metadata* old,
                 const QZ_Metadata* fresh) noexcept {
  return index && index->replace(row, old, fresh);
}

}  // namespace qz::meta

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
    const MetaEntry* e = index->find(key, value);
    if (!e) return 0;
    // The count is an int: never report more than it can carry.
    size_t want = std::min({e->live, max_indices, static_cast<size_t>(INT_MAX)});
    size_t n = 0;
    for (size_t i = 0; n < want && i < e->slots.size(); ++i)
      if (!e->slots[i].dead()) out_indices[n++] = e->slots[i].row;
    return static_cast<int>(n);
  });
}

QZ_API size_t metadata_index_count(const QZ_MetadataIndex* index, const char* key,
                                   const char* value) {
  if (!index || !key || !value) return 0;
  return qz::guarded<size_t>(0, [&] {
    const MetaEntry* e = index->find(key, value);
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
    if (m->key && m->value)
      (void)qz::guarded(-1, [&] { return index->add(m->key, m->value, vector_index); });
  return 0;
}

}  // extern "C"
