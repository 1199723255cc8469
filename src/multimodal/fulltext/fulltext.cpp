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
#include "multimodal/fulltext.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/capi.hpp"
#include "core/file_header.hpp"
#include "core/hash.hpp"
#include "core/io.hpp"
#include "math/bm25_score.hpp"
#include "math/topk.hpp"
#include "multimodal/fulltext/fulltext_stats.hpp"
#include "multimodal/fulltext/stemmer.hpp"

namespace {

constexpr size_t kTermBuckets = 4096;
constexpr size_t kDocBuckets = 1024;
constexpr size_t kMaxQueryTerms = 256;
constexpr uint64_t kEndOfDocuments = UINT64_MAX;
// The file opens with its magic alone: what follows is the index's settings, no version.
constexpr qz::Magic kMagic("QZ_FT01");
// Bounds are compared with float sums taken in another order than the scores' own; this
// margin covers the rounding so a bound never falls below a score it stands for.
constexpr double kBoundSlack = 1.0 + 1e-4;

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

Posting make_posting(uint64_t doc_id) noexcept {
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

  uint64_t tf(const Posting& p) const noexcept {
    return p.tf != kWide ? p.tf : wide_of(p).tf;
  }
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
uint64_t term_hash(const char* s, size_t n) noexcept {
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

// A document's tokens as add_document keeps them between tokenizing (outside the lock) and
// indexing: the texts end to end, and per token where its text is, its hash and position.
struct TokenBuffer final : FtTokenSink {
  struct Ref {
    size_t at, len, position;
    uint64_t hash;
  };
  std::string text;
  std::vector<Ref> refs;
  void token(const char* t, size_t len, size_t position) override {
    refs.push_back({text.size(), len, position, term_hash(t, len)});
    text.append(t, len);
  }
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

struct Tokens {
  FT_TokenList list{nullptr, 0, 0};
  ~Tokens() { ft_token_list_free(&list); }
  bool tokenize(const char* text, int lang, int stem) {
    return ft_tokenize(text, lang, stem, &list) == 0;
  }
};

struct QueryTerm {
  const PostingList* list;
  float idf;
};

}  // namespace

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
              : ps.back().doc() == doc_id ? ps.end() - 1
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
    return static_cast<float>(qz::bm25::term_score(static_cast<double>(tf),
                                                   static_cast<double>(dl), avgdl,
                                                   static_cast<double>(idf)));
  }

  // The document's length, or null without a record (only in a damaged file).
  const DocInfo* doc(size_t id) const {
    return docs.find(id);
  }

  std::shared_ptr<const BlockMaxima> maxima(const PostingList& l, float list_idf, double avg) const {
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

namespace {

struct TextHeapEntry {
  float score;
  size_t doc_id;
};

// The running top-k: smallest score at the root; a later document replaces the root only with
// a strictly higher score. Equal scores keep the order the standard library's heap steps and
// final sort have always given them.
class TextTopK {
 public:
  // `most` bounds the room taken up front: no more documents than that can be offered.
  TextTopK(size_t limit, size_t most) : heap_(limit, most) {}
  bool full() const noexcept { return heap_.full(); }
  float threshold() const noexcept { return full() ? heap_.worst().score : 0.0f; }
  void push(size_t doc_id, float score) { heap_.offer({score, doc_id}); }
  int write(QZ_FTResult* out) {
    std::vector<TextHeapEntry> kept = heap_.items();
    std::sort(kept.begin(), kept.end(),
              [](const TextHeapEntry& a, const TextHeapEntry& b) { return a.score > b.score; });
    for (size_t i = 0; i < kept.size(); ++i) out[i] = {kept[i].doc_id, kept[i].score, nullptr, 0};
    return static_cast<int>(kept.size());
  }

 private:
  qz::topk::TopK<TextHeapEntry,
                 qz::topk::ByScore<TextHeapEntry, &TextHeapEntry::score, qz::topk::Better::kLarger,
                                   qz::topk::Nan::kCompared, qz::topk::kNoTie,
                                   qz::topk::Boundary::kStrictScore>,
                 qz::topk::Steps::kPopPush>
      heap_;
};

uint64_t search_naive(const QZ_FTIndex& idx, const std::vector<QueryTerm>& q, TextTopK& top) {
  const double avg = idx.avgdl();
  uint64_t scored = 0;
  std::unordered_map<size_t, size_t> slot_of;
  std::vector<TextHeapEntry> slots;  // creation order
  for (const QueryTerm& t : q) {
    for (const Posting& p : t.list->postings) {
      const DocInfo* d = idx.doc(p.doc());
      if (!d) continue;
      const float s = QZ_FTIndex::term_score(t.idf, t.list->tf(p), d->length, avg);
      ++scored;
      auto [it, fresh] = slot_of.try_emplace(p.doc(), slots.size());
      if (fresh) {
        slots.push_back({s, p.doc()});
      } else {
        slots[it->second].score += s;
      }
    }
  }
  for (const TextHeapEntry& e : slots) {
    if (e.score > 0) top.push(e.doc_id, e.score);
  }
  return scored;
}

struct Cursor {
  const PostingList* list;
  size_t term;  // index into the query, which fixes the summation order
  size_t at;
  float idf;
  float ub;  // the list's overall bound
  const BlockMaxima* bm;
  bool live() const noexcept { return at < list->postings.size(); }
  size_t doc() const noexcept { return list->postings[at].doc(); }
  // Moves to the first posting whose id is at least `target`.
  void seek(size_t target) {
    const auto& ps = list->postings;
    if (at >= ps.size() || ps[at].doc() >= target) return;
    auto it = std::lower_bound(ps.begin() + static_cast<std::ptrdiff_t>(at), ps.end(), target,
                               before);
    at = static_cast<size_t>(it - ps.begin());
  }
};

// Block-max WAND. The pivot is chosen with each list's overall bound, which holds for every
// later posting, so no skip can pass over a document that could enter the top k; the current
// blocks' maxima then only veto scoring the pivot document and let its cursors jump to the end
// of their blocks.
uint64_t search_wand(const QZ_FTIndex& idx, const std::vector<QueryTerm>& q, TextTopK& top) {
  const double avg = idx.avgdl();
  uint64_t scored = 0;
  const size_t bs = idx.block_size;
  std::vector<std::shared_ptr<const BlockMaxima>> keep;
  std::vector<Cursor> cursors;
  for (size_t i = 0; i < q.size(); ++i) {
    if (q[i].list->postings.empty()) continue;
    Cursor c{q[i].list, i, 0, q[i].idf, 0.0f, nullptr};
    if (bs > 0) {
      keep.push_back(idx.maxima(*q[i].list, q[i].idf, avg));
      c.bm = keep.back().get();
      c.ub = c.bm->overall;
    } else {
      c.ub = std::max(0.0f, static_cast<float>(qz::bm25::score_bound(q[i].idf)));
    }
    cursors.push_back(c);
  }
  std::vector<float> parts(q.size(), 0.0f);
  std::vector<char> has(q.size(), 0);
  auto by_doc = [](const Cursor& a, const Cursor& b) {
    if (a.live() != b.live()) return a.live();
    return a.live() && a.doc() < b.doc();
  };
  for (;;) {
    std::sort(cursors.begin(), cursors.end(), by_doc);
    size_t live = 0;
    while (live < cursors.size() && cursors[live].live()) ++live;
    if (live == 0) return scored;
    const double theta = top.threshold();
    double sum = 0;
    size_t pivot = live;
    for (size_t i = 0; i < live; ++i) {
      sum += cursors[i].ub;
      if (sum * kBoundSlack > theta) {
        pivot = i;
        break;
      }
    }
    if (pivot == live) return scored;  // nothing left can beat the k-th score
    const size_t d = cursors[pivot].doc();
    if (cursors[0].doc() != d) {
      for (size_t i = 0; i < pivot; ++i) cursors[i].seek(d);
      continue;
    }
    size_t on = pivot + 1;
    while (on < live && cursors[on].doc() == d) ++on;
    if (bs > 0) {
      double block_sum = 0;
      for (size_t i = 0; i < on; ++i) block_sum += std::max(0.0f, cursors[i].bm->maxes[cursors[i].at / bs]);
      if (block_sum * kBoundSlack <= theta) {
        // No document before the end of these blocks can score above θ from these lists alone,
        // and the other lists start later.
        size_t next = on < live ? cursors[on].doc() : SIZE_MAX;
        for (size_t i = 0; i < on; ++i) {
          const auto& ps = cursors[i].list->postings;
          const size_t last = std::min(ps.size(), (cursors[i].at / bs + 1) * bs) - 1;
          const size_t after = ps[last].doc() == SIZE_MAX ? SIZE_MAX : ps[last].doc() + 1;
          next = std::min(next, after);
        }
        if (next <= d) next = d + 1;
        for (size_t i = 0; i < on; ++i) cursors[i].seek(next);
        if (next == SIZE_MAX) {
          for (size_t i = 0; i < on; ++i) cursors[i].at = cursors[i].list->postings.size();
        }
        continue;
      }
    }
    const DocInfo* info = idx.doc(d);
    if (info) {
      for (size_t i = 0; i < on; ++i) {
        const Posting& p = cursors[i].list->postings[cursors[i].at];
        parts[cursors[i].term] =
            QZ_FTIndex::term_score(cursors[i].idf, cursors[i].list->tf(p), info->length, avg);
        has[cursors[i].term] = 1;
      }
      scored += on;
      float score = 0;
      bool first = true;
      for (size_t t = 0; t < q.size(); ++t) {
        if (!has[t]) continue;
        score = first ? parts[t] : score + parts[t];
        first = false;
        has[t] = 0;
      }
      if (score > 0) top.push(d, score);
    }
    for (size_t i = 0; i < on; ++i) ++cursors[i].at;
  }
}

// The distinct tokens in first-seen order, at most kMaxQueryTerms.
std::vector<std::string> distinct_terms(const FT_TokenList& list) {
  std::vector<std::string> out;
  for (size_t i = 0; i < list.count && out.size() < kMaxQueryTerms; ++i) {
    std::string t = list.tokens[i].text;
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  }
  return out;
}

// The posting of `doc_id` in `l`, searching from `*at` on (ids asked for never decrease), or
// null; *at is left at the first posting not below doc_id. Gallops: steps of 1, 2, 4, ...
// until past the id, then a binary search of the last step.
const Posting* seek_posting(const PostingList& l, size_t& at, size_t doc_id) noexcept {
  const auto& ps = l.postings;
  size_t lo = at, step = 1;
  if (lo < ps.size() && ps[lo].doc() < doc_id) {
    size_t hi = lo + 1;
    while (hi < ps.size() && ps[hi].doc() < doc_id) {
      lo = hi;
      hi = lo + (step *= 2);
    }
    hi = std::min(hi, ps.size());
    lo = static_cast<size_t>(
        std::lower_bound(ps.begin() + static_cast<std::ptrdiff_t>(lo + 1),
                         ps.begin() + static_cast<std::ptrdiff_t>(hi), doc_id, before) -
        ps.begin());
  }
  at = lo;
  return lo < ps.size() && ps[lo].doc() == doc_id ? &ps[lo] : nullptr;
}

}  // namespace

namespace qz::fulltext {
std::atomic<uint64_t>& postings_scored() noexcept {
  static std::atomic<uint64_t> count{0};
  return count;
}
}  // namespace qz::fulltext

QZ_API void ft_config_init(QZ_FTConfig* config) {
  if (!config) return;
  config->language = QZ_LANG_ENGLISH;
  config->enable_stemming = 1;
  config->enable_phrase_match = 1;
  config->use_blockmax_wand = 1;
  config->block_size = 128;
}

namespace {

QZ_FTIndex* create_raw(int language, int stem, int phrase, int wand, size_t block_size) {
  auto idx = std::make_unique<QZ_FTIndex>();
  idx->language = language;
  idx->enable_stemming = stem;
  idx->enable_phrase_match = phrase;
  idx->use_blockmax_wand = wand;
  idx->block_size = block_size;
  return idx.release();
}

}  // namespace

QZ_API QZ_FTIndex* ft_create(const QZ_FTConfig* config) {
  return qz::guarded<QZ_FTIndex*>(nullptr, [&]() -> QZ_FTIndex* {
    QZ_FTConfig c;
    ft_config_init(&c);
    if (config) c = *config;
    int language = 0;
    std::memcpy(&language, &c.language, sizeof language);  // any int a C caller stored
    return create_raw(language, c.enable_stemming, c.enable_phrase_match, c.use_blockmax_wand,
                      c.block_size);
  });
}

QZ_API void ft_destroy(QZ_FTIndex* idx) { delete idx; }

QZ_API int ft_add_document(QZ_FTIndex* idx, size_t doc_id, const char* text) {
  if (!idx || !text || doc_id == SIZE_MAX) return -1;
  return qz::guarded(-1, [&] {
    // One buffer per thread, reused, so that an add allocates nothing for its tokens.
    thread_local TokenBuffer tokens;
    tokens.text.clear();
    tokens.refs.clear();
    if (!ft_tokenize_each(text, idx->language, idx->enable_stemming, tokens)) return -1;
    std::unique_lock lock(idx->rwlock);
    auto [d, fresh] = idx->docs.try_emplace(doc_id, idx->stamps);
    if (fresh) ++idx->stamps;
    idx->total_doc_length = idx->total_doc_length - d->length + tokens.refs.size();
    d->length = tokens.refs.size();
    ++idx->generation;
    thread_local std::vector<PostingList*> moved;  // lists where a run moved (re-adds)
    moved.clear();
    // Each token's slot, list and list tail lie anywhere in a large index: they are fetched a
    // few tokens ahead, in three steps, so that the misses of several tokens overlap.
    constexpr size_t kSlotAhead = 12, kListAhead = 8, kTailAhead = 4;
    const size_t count = tokens.refs.size();
    for (size_t i = 0; i < count; ++i) {
      if (i + kSlotAhead < count) idx->terms.prefetch_slot(tokens.refs[i + kSlotAhead].hash);
      if (i + kListAhead < count) {
        if (const PostingList* l = idx->terms.guess(tokens.refs[i + kListAhead].hash)) {
          __builtin_prefetch(&l->term);  // the term find() compares
          __builtin_prefetch(&l->postings);
        }
      }
      if (i + kTailAhead < count) {
        if (const PostingList* l = idx->terms.guess(tokens.refs[i + kTailAhead].hash)) {
          if (!l->postings.empty()) __builtin_prefetch(&l->postings.back(), 1);
        }
      }
      const TokenBuffer::Ref& t = tokens.refs[i];
      try {
        PostingList& l = idx->list_for(tokens.text.data() + t.at, t.len, t.hash);
        const size_t holes = l.position_holes;
        idx->add_occurrence(l, doc_id, t.position);
        if (l.position_holes != holes) moved.push_back(&l);
      } catch (const std::bad_alloc&) {
        // An occurrence that cannot be stored is left out; the document stays indexed.
      }
    }
    for (PostingList* l : moved) {
      try {
        l->compact();
      } catch (const std::bad_alloc&) {
        // The holes stay until a later change squeezes them out.
      }
    }
    return 0;
  });
}

QZ_API int ft_remove_document(QZ_FTIndex* idx, size_t doc_id) {
  if (!idx) return -1;
  return qz::guarded(-1, [&] {
    std::unique_lock lock(idx->rwlock);
    const DocInfo* d = idx->docs.find(doc_id);
    if (!d) return -1;
    idx->total_doc_length -= d->length;
    idx->docs.erase(doc_id);
    ++idx->generation;
    for (const auto& l : idx->lists) {
      auto& ps = l->postings;
      auto p = std::lower_bound(ps.begin(), ps.end(), doc_id, before);
      if (p == ps.end() || p->doc() != doc_id) continue;
      l->drop_positions(*p);
      ps.erase(p);
      try {
        l->compact();
      } catch (const std::bad_alloc&) {
        // The holes stay until a later change squeezes them out.
      }
    }
    return 0;
  });
}

QZ_API int ft_search(QZ_FTIndex* idx, const char* query, size_t limit, QZ_FTResult* results) {
  if (!idx || !query || !results || limit == 0) return -1;
  return qz::guarded(-1, [&] {
    Tokens tokens;
    if (!tokens.tokenize(query, idx->language, idx->enable_stemming)) return -1;
    if (tokens.list.count == 0) return 0;
    const std::vector<std::string> words = distinct_terms(tokens.list);
    std::shared_lock lock(idx->rwlock);
    if (idx->docs.empty()) return 0;
    std::vector<QueryTerm> q;
    for (const std::string& w : words) {
      const PostingList* l = idx->find_list(w.c_str());
      if (l && !l->postings.empty()) q.push_back({l, idx->idf(l->postings.size())});
    }
    TextTopK top(limit, idx->docs.size());
    const uint64_t scored = idx->use_blockmax_wand ? search_wand(*idx, q, top) : search_naive(*idx, q, top);
    qz::fulltext::postings_scored().fetch_add(scored, std::memory_order_relaxed);
    return top.write(results);
  });
}

QZ_API int ft_search_phrase(QZ_FTIndex* idx, const char* phrase, size_t limit,
                            QZ_FTResult* results) {
  if (!idx || !phrase || !results || limit == 0 || !idx->enable_phrase_match) return -1;
  struct Kept {
    size_t doc_id;
    float score;
    std::vector<size_t> starts;
  };
  std::vector<Kept> kept;
  const int n = qz::guarded(-1, [&] {
    Tokens tokens;
    if (!tokens.tokenize(phrase, idx->language, idx->enable_stemming)) return -1;
    const size_t nt = std::min(tokens.list.count, kMaxQueryTerms);
    if (nt == 0) return 0;
    std::shared_lock lock(idx->rwlock);
    if (idx->docs.empty()) return 0;
    std::vector<const PostingList*> ls(nt);
    size_t rarest = 0;
    for (size_t i = 0; i < nt; ++i) {
      ls[i] = idx->find_list(tokens.list.tokens[i].text);
      if (!ls[i] || ls[i]->postings.empty()) return 0;
      if (ls[i]->postings.size() < ls[rarest]->postings.size()) rarest = i;
    }
    const double avg = idx->avgdl();
    std::vector<const Posting*> ps(nt);
    // The rarest list's documents come in increasing id, so each term's posting is found by
    // galloping on from where the last one was, not by a search of its whole list.
    std::vector<size_t> cursor(nt, 0);
    for (const Posting& r : ls[rarest]->postings) {
      if (kept.size() >= limit) break;
      bool ok = true;
      for (size_t i = 0; i < nt && ok; ++i) {
        ps[i] = seek_posting(*ls[i], cursor[i], r.doc());
        ok = ps[i] && ls[i]->count(*ps[i]) != 0;
      }
      if (!ok) continue;
      std::vector<size_t> starts;
      const Positions first = ls[0]->positions_of(*ps[0]);
      for (size_t j = 0; j < first.size; ++j) {
        const size_t p = first[j];
        bool match = true;
        for (size_t k = 1; k < nt && match; ++k) {
          match = ls[k]->positions_of(*ps[k]).contains(p + k);
        }
        if (match) starts.push_back(p);
      }
      if (starts.empty()) continue;
      float score = 0;
      if (const DocInfo* d = idx->doc(r.doc())) {
        for (size_t i = 0; i < nt; ++i) {
          score += QZ_FTIndex::term_score(idx->idf(ls[i]->postings.size()), ls[i]->tf(*ps[i]),
                                          d->length, avg);
        }
      }
      kept.push_back({r.doc(), score, std::move(starts)});
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Kept& a, const Kept& b) { return a.score > b.score; });
    return static_cast<int>(kept.size());
  });
  if (n <= 0) return n;
  for (size_t i = 0; i < kept.size(); ++i) {
    const auto& s = kept[i].starts;
    auto* arr = static_cast<size_t*>(std::malloc(s.size() * sizeof(size_t)));
    if (!arr) {
      ft_free_results(results, i);
      return -1;
    }
    std::memcpy(arr, s.data(), s.size() * sizeof(size_t));
    results[i] = {kept[i].doc_id, kept[i].score, arr, s.size()};
  }
  return n;
}

QZ_API void ft_free_results(QZ_FTResult* results, size_t count) {
  if (!results) return;
  for (size_t i = 0; i < count; ++i) {
    std::free(results[i].match_positions);
    results[i].match_positions = nullptr;
    results[i].match_count = 0;
  }
}

QZ_API size_t ft_doc_count(QZ_FTIndex* idx) {
  if (!idx) return 0;
  std::shared_lock lock(idx->rwlock);
  return idx->docs.size();
}

QZ_API int ft_save(const QZ_FTIndex* idx, const char* path) {
  if (!idx || !path) return -1;
  return qz::guarded(-1, [&] {
    qz::AtomicFile file(path);
    if (!file.file()) return -1;
    {
      std::shared_lock lock(idx->rwlock);
      qz::Writer w(file.file());
      w.bytes(kMagic.data(), kMagic.size());
      w.i32(idx->language);
      w.u32((idx->enable_stemming ? 1u : 0u) | (idx->enable_phrase_match ? 2u : 0u) |
            (idx->use_blockmax_wand ? 4u : 0u));
      w.u64(idx->block_size);
      w.u64(idx->docs.size());
      w.u64(idx->lists.size());
      w.u64(idx->total_doc_length);
      struct DocRow {
        size_t id;
        const DocInfo* info;
      };
      std::vector<DocRow> docs;
      docs.reserve(idx->docs.size());
      idx->docs.for_each([&](uint64_t id, const DocInfo& info) { docs.push_back({id, &info}); });
      std::sort(docs.begin(), docs.end(), [](const DocRow& a, const DocRow& b) {
        const size_t ba = a.id % kDocBuckets, bb = b.id % kDocBuckets;
        return ba != bb ? ba < bb : a.info->stamp > b.info->stamp;
      });
      for (const DocRow& d : docs) {
        w.u64(d.id);
        w.u64(d.info->length);
      }
      w.u64(kEndOfDocuments);
      std::vector<const PostingList*> ls;
      ls.reserve(idx->lists.size());
      for (const auto& l : idx->lists) ls.push_back(l.get());
      std::sort(ls.begin(), ls.end(), [](const PostingList* a, const PostingList* b) {
        return a->bucket != b->bucket ? a->bucket < b->bucket : a->stamp > b->stamp;
      });
      for (const PostingList* l : ls) {
        w.u32(static_cast<uint32_t>(l->term.size()));
        w.bytes(l->term.data(), l->term.size());
        w.u64(l->postings.size());
        for (const Posting& p : l->postings) {
          w.u64(p.doc());
          w.u64(l->tf(p));
          const Positions pos = l->positions_of(p);
          w.u64(pos.size);
          for (size_t k = 0; k < pos.size; ++k) w.u64(pos[k]);
        }
      }
      w.u32(0);
      if (!w.ok()) return -1;
    }
    return file.commit() ? 0 : -1;
  });
}

namespace {

// Reads the records after the header until the end or the first record cut short.
void read_records(QZ_FTIndex& idx, qz::Reader& r) {
  for (;;) {
    uint64_t id = 0, length = 0;
    if (!r.u64(id) || id == kEndOfDocuments || !r.u64(length)) {
      if (id == kEndOfDocuments) break;
      return;
    }
    auto [d, fresh] = idx.docs.try_emplace(id, idx.stamps);
    if (fresh) ++idx.stamps;
    d->length = static_cast<size_t>(length);
  }
  for (;;) {
    uint32_t len = 0;
    if (!r.u32(len) || len == 0 || len > r.remaining()) return;
    std::string term(len, '\0');
    if (!r.bytes(term.data(), term.size())) return;
    // Terms are C strings to every caller: a NUL inside cannot come from a save.
    if (term.find('\0') != std::string::npos) return;
    uint64_t n = 0;
    if (!r.u64(n) || !r.count(n, 3 * sizeof(uint64_t))) {
      // Postings cut short: those read whole still count, so fall through with a bounded n.
      if (r.failed()) return;
    }
    PostingList& l = idx.list_for(term);
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t doc_id = 0, tf = 0, c = 0;
      if (!r.u64(doc_id) || !r.u64(tf) || !r.u64(c) || !r.count(c, sizeof(uint64_t))) return;
      std::vector<uint64_t> pos(static_cast<size_t>(c));
      for (uint64_t& p : pos) {
        if (!r.u64(p)) return;
      }
      std::sort(pos.begin(), pos.end());
      auto& ps = l.postings;
      auto it = ps.empty() || ps.back().doc() < doc_id
                    ? ps.end()
                    : std::lower_bound(ps.begin(), ps.end(), doc_id, before);
      if (it != ps.end() && it->doc() == doc_id) {
        // The same document twice in one list (a damaged file): one posting, occurrences merged.
        const Positions old = l.positions_of(*it);
        std::vector<uint64_t> merged;
        merged.reserve(old.size + pos.size());
        size_t k = 0;
        for (uint64_t v : pos) {
          while (k < old.size && old[k] <= v) merged.push_back(old[k++]);
          merged.push_back(v);
        }
        while (k < old.size) merged.push_back(old[k++]);
        l.set(*it, l.tf(*it) + tf, merged);
      } else {
        Posting p = make_posting(doc_id);
        l.set(p, tf, pos);
        try {
          ps.insert(it, p);
        } catch (...) {
          l.drop_positions(p);
          throw;
        }
      }
    }
  }
}

}  // namespace

QZ_API QZ_FTIndex* ft_load(const char* path) {
  if (!path) return nullptr;
  return qz::guarded<QZ_FTIndex*>(nullptr, [&]() -> QZ_FTIndex* {
    qz::FilePtr f(qz::open_stream(path, "rb"));
    if (!f) return nullptr;
    qz::Reader r(f.get());
    int32_t language = 0;
    uint32_t flags = 0;
    uint64_t block_size = 0;
    if (!kMagic.read(r)) return nullptr;
    if (!r.i32(language) || !r.u32(flags) || !r.u64(block_size)) return nullptr;
    std::unique_ptr<QZ_FTIndex> idx(create_raw(language, (flags & 1u) ? 1 : 0,
                                               (flags & 2u) ? 1 : 0, (flags & 4u) ? 1 : 0,
                                               static_cast<size_t>(block_size)));
    uint64_t documents = 0, terms = 0, length = 0;
    if (!r.u64(documents) || !r.u64(terms) || !r.u64(length)) return nullptr;
    idx->total_doc_length = static_cast<size_t>(length);
    // Records come in the file's bucket order, not by id: without the hint most ids would be
    // beyond the array's bound when they come. Each record takes 16 bytes.
    if (r.remaining() != SIZE_MAX)
      idx->docs.expect(static_cast<size_t>(std::min<uint64_t>(documents, r.remaining() / 16)));
    try {
      read_records(*idx, r);
    } catch (const std::bad_alloc&) {
      // Memory ran out: keep what was read whole.
    }
    return idx.release();
  });
}
