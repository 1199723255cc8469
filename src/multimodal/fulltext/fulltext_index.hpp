// The full-text index. Terms and documents live in hash tables; each record carries its bucket
// and a creation stamp so saving can recover the file's bucket order (bucket ascending, each
// chain newest first). Posting lists are kept in increasing document id, which the WAND walk
// and the phrase lookups rely on.
//
// A posting holds its one position in itself; a posting with more keeps them as a run in its
// list's position array, so that an add allocates nothing per posting. Runs are appended as
// documents are added (a document's occurrences of a term come in one add, in text order); a
// run that must grow where it is not last moves to the end, and the holes it leaves are
// squeezed out once they outnumber the positions in use.
//
// Block maxima are cached per list with the index's change generation: any add or removal
// changes N and avgdl and so every score, so a cache built at another generation counts as none.
// Searches build them under a small per-list lock, in full, then publish them in one store.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/hash.hpp"
#include "math/bm25_score.hpp"
#include "multimodal/fulltext.h"

namespace qz::fulltext {

constexpr size_t kTermBuckets = 4096;

// Room for `extra` more elements, growing geometrically (reserve alone would grow to the exact
// size, and appending one at a time would copy the whole array each time).
template <class V>
void room_for(V& v, size_t extra) {
  if (v.capacity() - v.size() >= extra) return;
  v.reserve(std::max(v.size() + extra, v.capacity() * 2));
}

// 16 bytes: postings are most of an index's memory. The id is any 64-bit value, so it is kept
// whole (in halves, for 4-byte alignment). A posting holds as many positions as occurrences in
// an index that keeps positions and none in one that does not, so the frequency gives the
// count; the rare posting that breaks this or needs more than 32 bits (only a file or a text of
// billions of words holds one) is marked wide and kept whole in its list's side table.
struct Posting {
  uint32_t id_lo, id_hi;
  uint32_t tf;  // the term frequency, or kWide
  uint32_t at;  // the position itself with one, else where the run starts
  uint64_t doc() const noexcept { return static_cast<uint64_t>(id_hi) << 32 | id_lo; }
};
static_assert(sizeof(Posting) == 16);

constexpr uint32_t kWide = UINT32_MAX;

inline Posting make_posting(uint64_t doc_id) noexcept {
  return {static_cast<uint32_t>(doc_id), static_cast<uint32_t>(doc_id >> 32), 0, 0};
}

inline bool before(const Posting& p, uint64_t id) noexcept { return p.doc() < id; }

struct WidePosting {
  uint64_t tf;
  std::vector<uint64_t> positions;  // ascending
};

// A posting's positions, ascending, whichever way they are held.
struct Positions {
  const uint32_t* narrow;
  const uint64_t* wide;  // used when narrow is null
  size_t size;
  uint64_t operator[](size_t i) const noexcept { return narrow ? narrow[i] : wide[i]; }
  bool contains(uint64_t v) const noexcept {
    if (!narrow) return std::binary_search(wide, wide + size, v);
    return v <= UINT32_MAX && std::binary_search(narrow, narrow + size, static_cast<uint32_t>(v));
  }
};

struct BlockMaxima {
  uint64_t generation;
  std::vector<float> maxes;
  float overall;  // the largest block maximum, at least 0
};

struct PostingList {
  std::string term;
  uint32_t bucket;
  bool positional = true;  // the index keeps positions
  uint64_t stamp;
  std::vector<Posting> postings;    // increasing doc()
  std::vector<uint32_t> positions;  // runs of the postings with two or more positions
  size_t position_holes = 0;        // entries of `positions` no posting uses
  // The wide postings by document id; null while there is none.
  std::unique_ptr<std::unordered_map<uint64_t, WidePosting>> wide;
  // The cache searches fill under the read lock.
  mutable std::mutex bm_mutex;
  mutable std::shared_ptr<const BlockMaxima> bm;

  WidePosting& wide_of(const Posting& p) const { return wide->find(p.doc())->second; }
  std::vector<uint32_t>::iterator run_at(size_t at) {
    return positions.begin() + static_cast<std::ptrdiff_t>(at);
  }
  // Positions held by a narrow posting.
  uint32_t narrow_count(const Posting& p) const noexcept { return positional ? p.tf : 0; }

  uint64_t tf(const Posting& p) const noexcept { return p.tf != kWide ? p.tf : wide_of(p).tf; }
  size_t count(const Posting& p) const noexcept {
    return p.tf != kWide ? narrow_count(p) : wide_of(p).positions.size();
  }
  Positions positions_of(const Posting& p) const noexcept {
    if (p.tf == kWide) {
      const auto& w = wide_of(p).positions;
      return {nullptr, w.data(), w.size()};
    }
    const uint32_t n = narrow_count(p);
    return {n == 1 ? &p.at : positions.data() + p.at, nullptr, n};
  }

  // Whether a narrow posting can take the frequency `tf` with `n` positions, the largest
  // `last`, as a new run if it has several.
  bool fits(uint64_t tf, size_t n, uint64_t last) const noexcept {
    return tf < kWide && n == (positional ? tf : 0) && (n == 0 || last <= UINT32_MAX) &&
           (n < 2 || positions.size() + n <= UINT32_MAX);
  }

  // Gives a posting the frequency `tf` and the ascending positions `pos`, dropping those it
  // held. May throw bad_alloc, the posting then unchanged.
  void set(Posting& p, uint64_t tf, const std::vector<uint64_t>& pos) {
    if (!fits(tf, pos.size(), pos.empty() ? 0 : pos.back())) {
      if (!wide) wide = std::make_unique<std::unordered_map<uint64_t, WidePosting>>();
      wide->insert_or_assign(p.doc(), WidePosting{tf, pos});
      if (p.tf != kWide && narrow_count(p) > 1) position_holes += narrow_count(p);
      p.tf = kWide;
      p.at = 0;
      return;
    }
    if (pos.size() > 1) {
      room_for(positions, pos.size());
      const auto at = static_cast<uint32_t>(positions.size());
      positions.insert(positions.end(), pos.begin(), pos.end());
      drop_positions(p);
      p.at = at;
    } else {
      drop_positions(p);
      p.at = pos.empty() ? 0 : static_cast<uint32_t>(pos[0]);
    }
    p.tf = static_cast<uint32_t>(tf);
  }

  // One more occurrence, at `pos` in a positional index (equal positions kept). May throw
  // bad_alloc, the posting then unchanged.
  void add_occurrence(Posting& p, uint64_t pos) {
    if (p.tf != kWide && !fits(uint64_t{p.tf} + 1, narrow_count(p) + (positional ? 1 : 0), pos)) {
      // Wide from now on: its positions and the new one.
      const Positions old = positions_of(p);
      std::vector<uint64_t> held;
      held.reserve(old.size + 1);
      for (size_t i = 0; i < old.size; ++i) held.push_back(old[i]);
      if (positional) held.insert(std::upper_bound(held.begin(), held.end(), pos), pos);
      set(p, uint64_t{p.tf} + 1, held);
      return;
    }
    if (p.tf == kWide) {
      WidePosting& w = wide_of(p);
      if (positional) {
        w.positions.insert(std::upper_bound(w.positions.begin(), w.positions.end(), pos), pos);
      }
      ++w.tf;
      return;
    }
    if (!positional) {
      ++p.tf;
      return;
    }
    const auto narrow = static_cast<uint32_t>(pos);
    if (p.tf == 0) {
      p.at = narrow;
    } else if (p.tf == 1) {
      const auto at = static_cast<uint32_t>(positions.size());
      const uint32_t first = p.at;
      room_for(positions, 2);
      positions.push_back(std::min(first, narrow));
      positions.push_back(std::max(first, narrow));
      p.at = at;
    } else {
      if (p.at + p.tf != positions.size()) {
        // Not the last run: it moves to the end, where it can grow.
        const auto at = static_cast<uint32_t>(positions.size());
        room_for(positions, p.tf + 1);
        positions.insert(positions.end(), run_at(p.at), run_at(p.at + p.tf));
        position_holes += p.tf;
        p.at = at;
      }
      positions.insert(std::upper_bound(run_at(p.at), positions.end(), narrow), narrow);
    }
    ++p.tf;
  }

  // Forgets the posting's positions (and its side table entry), for its removal or its new ones.
  void drop_positions(const Posting& p) noexcept {
    if (p.tf == kWide) {
      wide->erase(p.doc());
    } else if (narrow_count(p) > 1) {
      position_holes += narrow_count(p);
    }
  }

  // Squeezes the holes out once they are most of the array.
  void compact() {
    if (position_holes < 64 || position_holes * 2 < positions.size()) return;
    std::vector<uint32_t> packed;
    packed.reserve(positions.size() - position_holes);
    for (Posting& p : postings) {
      if (p.tf == kWide || narrow_count(p) < 2) continue;
      const auto at = static_cast<uint32_t>(packed.size());
      packed.insert(packed.end(), run_at(p.at), run_at(p.at + p.tf));
      p.at = at;
    }
    positions.swap(packed);
    position_holes = 0;
  }
};

// Hash of a term for the term index (not the file's bucket hash): eight bytes at a time.
inline uint64_t term_hash(const char* s, size_t n) noexcept {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, s + i, 8);
    h = (h ^ v) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  // The tail, zero-padded: terms hold no NUL, and the length went into the seed.
  if (i < n) {
    uint64_t v = 0;
    std::memcpy(&v, s + i, n - i);
    h ^= v;
  }
  // Every bit of the input reaches the low bits, which pick the slot.
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  return h ^ (h >> 33);
}

// a[0, n) == b[0, n), inline for the short terms most texts are made of.
inline bool same_bytes(const char* a, const char* b, size_t n) noexcept {
  if (n > 16) return std::memcmp(a, b, n) == 0;
  if (n >= 8) {
    uint64_t x, y, u, v;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    std::memcpy(&u, a + n - 8, 8);
    std::memcpy(&v, b + n - 8, 8);
    return x == y && u == v;
  }
  if (n >= 4) {
    uint32_t x, y, u, v;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    std::memcpy(&u, a + n - 4, 4);
    std::memcpy(&v, b + n - 4, 4);
    return x == y && u == v;
  }
  return n == 0 || (a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1]);
}

// Term to list: open addressing with linear probing over (hash, list) slots, at most half
// full. A plain structure: no lock.
class TermIndex {
 public:
  PostingList* find(const char* term, size_t n, uint64_t h) const noexcept {
    if (slots_.empty()) return nullptr;
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.list) return nullptr;
      if (s.hash == h && s.list->term.size() == n && same_bytes(s.list->term.data(), term, n))
        return s.list;
    }
  }
  // For a lookup some tokens ahead, hints only (they change nothing and read no list): the
  // slot where the probe for `h` starts.
  void prefetch_slot(uint64_t h) const noexcept {
    if (!slots_.empty()) __builtin_prefetch(&slots_[h & mask_]);
  }
  // The list in the first slot of the probe whose hash is `h`, without comparing terms (a
  // guess, for prefetching), or null.
  PostingList* guess(uint64_t h) const noexcept {
    if (slots_.empty()) return nullptr;
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.list || s.hash == h) return s.list;
    }
  }
  // Adds a list whose term is not in the index; may throw bad_alloc (then nothing changed).
  void insert(uint64_t h, PostingList* l) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    place(h, l);
    ++count_;
  }

 private:
  struct Slot {
    uint64_t hash;
    PostingList* list;
  };
  void place(uint64_t h, PostingList* l) noexcept {
    size_t i = h & mask_;
    while (slots_[i].list) i = (i + 1) & mask_;
    slots_[i] = {h, l};
  }
  void grow() {
    std::vector<Slot> old(slots_.empty() ? 1024 : slots_.size() * 2, Slot{0, nullptr});
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const Slot& s : old)
      if (s.list) place(s.hash, s.list);
  }
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
};

struct DocInfo {
  size_t length;
  uint64_t stamp;
};

// Document id to record. Ids are the caller's, most often 0, 1, 2, ...: an id below a bound
// that grows with the number of documents has its record in an array at that index (16 bytes,
// where a hash node takes three times that), any other in a hash map.
class DocTable {
 public:
  size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }

  const DocInfo* find(uint64_t id) const noexcept {
    if (id < dense_.size()) {
      if (dense_[id].stamp != kAbsent) return &dense_[id];
    }
    if (sparse_.empty()) return nullptr;
    auto it = sparse_.find(id);
    return it == sparse_.end() ? nullptr : &it->second;
  }
  DocInfo* find(uint64_t id) noexcept {
    return const_cast<DocInfo*>(static_cast<const DocTable*>(this)->find(id));
  }

  // The record of `id`, and whether it was created (length 0, stamp `stamp`). May throw
  // bad_alloc, the table then unchanged.
  std::pair<DocInfo*, bool> try_emplace(uint64_t id, uint64_t stamp) {
    if (DocInfo* d = find(id)) return {d, false};
    const size_t bound = std::max(expected_, 2 * count_ + 64);
    if (id < bound) {
      if (id >= dense_.size()) {
        const size_t grown = std::min(bound, std::max<size_t>(id + 1, dense_.size() * 2));
        dense_.resize(grown, DocInfo{0, kAbsent});
      }
      dense_[id] = {0, stamp};
      ++count_;
      return {&dense_[id], true};
    }
    DocInfo& d = sparse_.try_emplace(id, DocInfo{0, stamp}).first->second;
    ++count_;
    return {&d, true};
  }

  void erase(uint64_t id) noexcept {
    if (id < dense_.size() && dense_[id].stamp != kAbsent) {
      dense_[id].stamp = kAbsent;
      --count_;
    } else if (sparse_.erase(id)) {
      --count_;
    }
  }

  // Lets ids below about twice `n` have array records from the first (a load's hint, bounded by
  // the bytes left; allocates nothing).
  void expect(size_t n) noexcept { expected_ = std::max(expected_, 2 * n + 64); }

  // f(id, record) for every document, in no particular order.
  template <class F>
  void for_each(F&& f) const {
    for (size_t id = 0; id < dense_.size(); ++id)
      if (dense_[id].stamp != kAbsent) f(static_cast<uint64_t>(id), dense_[id]);
    for (const auto& [id, d] : sparse_) f(id, d);
  }

 private:
  static constexpr uint64_t kAbsent = UINT64_MAX;  // no stamp counts that far
  std::vector<DocInfo> dense_;
  std::unordered_map<uint64_t, DocInfo> sparse_;
  size_t count_ = 0;
  size_t expected_ = 0;
};

// A new index with these settings, taken as they are. Throws std::bad_alloc.
QZ_FTIndex* create_raw(int language, int stem, int phrase, int wand, size_t block_size);

}  // namespace qz::fulltext

// The index's own files name its parts unqualified (they alone include this header).
using qz::fulltext::before;
using qz::fulltext::BlockMaxima;
using qz::fulltext::create_raw;
using qz::fulltext::DocInfo;
using qz::fulltext::DocTable;
using qz::fulltext::kTermBuckets;
using qz::fulltext::make_posting;
using qz::fulltext::Positions;
using qz::fulltext::Posting;
using qz::fulltext::PostingList;
using qz::fulltext::room_for;
using qz::fulltext::term_hash;
using qz::fulltext::TermIndex;

struct QZ_FTIndex {
  int language = QZ_LANG_ENGLISH;
  int enable_stemming = 1;
  int enable_phrase_match = 1;
  int use_blockmax_wand = 1;
  size_t block_size = 128;

  TermIndex terms;
  std::vector<std::unique_ptr<PostingList>> lists;  // creation order
  DocTable docs;
  size_t total_doc_length = 0;
  uint64_t stamps = 0;
  uint64_t generation = 0;
  mutable std::shared_mutex rwlock;

  PostingList& list_for(const char* term, size_t n, uint64_t h) {
    if (PostingList* l = terms.find(term, n, h)) return *l;
    auto l = std::make_unique<PostingList>();
    l->term.assign(term, n);
    l->bucket = qz::djb2(l->term, qz::Djb2Bytes::kSigned) % kTermBuckets;
    l->positional = enable_phrase_match != 0;
    PostingList* raw = l.get();
    room_for(lists, 1);
    terms.insert(h, raw);
    l->stamp = stamps++;
    lists.push_back(std::move(l));
    return *raw;
  }
  PostingList& list_for(const std::string& term) {
    return list_for(term.data(), term.size(), term_hash(term.data(), term.size()));
  }

  const PostingList* find_list(const char* term) const {
    const size_t n = std::strlen(term);
    return terms.find(term, n, term_hash(term, n));
  }

  // Adds one occurrence; phrase positions kept ascending even across re-adds.
  void add_occurrence(PostingList& l, size_t doc_id, size_t position) {
    auto& ps = l.postings;
    // A document's occurrences come one after another, so the one before is most often its own
    // posting, the last of the list: no search of the whole list for it.
    auto it = ps.empty() || ps.back().doc() < doc_id ? ps.end()
              : ps.back().doc() == doc_id            ? ps.end() - 1
                                          : std::lower_bound(ps.begin(), ps.end(), doc_id, before);
    if (it != ps.end() && it->doc() == doc_id) {
      l.add_occurrence(*it, position);
      return;
    }
    Posting p = make_posting(doc_id);
    if (!l.positional || position <= UINT32_MAX) {
      p.tf = 1;
      if (l.positional) p.at = static_cast<uint32_t>(position);
      ps.insert(it, p);
      return;
    }
    it = ps.insert(it, p);
    try {
      l.add_occurrence(*it, position);  // goes wide
    } catch (...) {
      ps.erase(it);
      throw;
    }
  }

  float idf(size_t df) const noexcept {
    const double n = static_cast<double>(docs.size());
    const double d = static_cast<double>(df);
    return static_cast<float>(qz::bm25::idf(n, d));
  }

  double avgdl() const noexcept {
    return static_cast<double>(total_doc_length) / static_cast<double>(docs.size());
  }

  static float term_score(float idf, size_t tf, size_t dl, double avgdl) noexcept {
    return static_cast<float>(qz::bm25::term_score(static_cast<double>(tf), static_cast<double>(dl),
                                                   avgdl, static_cast<double>(idf)));
  }

  // The document's length, or null without a record (only in a damaged file).
  const DocInfo* doc(size_t id) const { return docs.find(id); }

  std::shared_ptr<const BlockMaxima> maxima(const PostingList& l, float list_idf,
                                            double avg) const {
    std::lock_guard lock(l.bm_mutex);
    if (l.bm && l.bm->generation == generation) return l.bm;
    auto bm = std::make_shared<BlockMaxima>();
    bm->generation = generation;
    bm->overall = 0;
    const size_t blocks = l.postings.size() / block_size + (l.postings.size() % block_size != 0);
    bm->maxes.assign(blocks, 0.0f);
    for (size_t i = 0; i < l.postings.size(); ++i) {
      const Posting& p = l.postings[i];
      const DocInfo* d = doc(p.doc());
      if (!d) continue;  // never scored
      const float s = term_score(list_idf, l.tf(p), d->length, avg);
      float& m = bm->maxes[i / block_size];
      if (s > m) m = s;
    }
    for (float m : bm->maxes) bm->overall = std::max(bm->overall, m);
    l.bm = bm;
    return bm;
  }
};
