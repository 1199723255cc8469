// The BM25 index. Terms and documents live in flat tables with hash lookups instead of the
// bucket chains the file is ordered by; each record carries its bucket and a creation stamp, so
// the file's bucket order (bucket ascending, each chain newest first) is recovered by sorting
// when saving. A search accumulates into one slot per document record.
#include "multimodal/bm25.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/capi.hpp"
#include "core/file_header.hpp"
#include "core/hash.hpp"
#include "core/io.hpp"
#include "math/bm25_score.hpp"
#include "multimodal/bm25.hpp"

namespace {

// The two bucket counts no longer govern lookups, which go through hash maps. They still fix the
// order of records in a saved file and the size of the table arrays in the memory estimate, so
// changing either one alters both.
constexpr size_t kBm25TermBuckets = 4096;
constexpr size_t kBm25DocBuckets = 1024;
constexpr size_t kFirstPostingCapacity = 16;
// Closes the document section of a saved file, where a document id would otherwise stand. A
// document with this id would end the section early when read back, which is why the functions
// that add or update a document refuse SIZE_MAX.
constexpr uint64_t kBm25EndOfDocuments = UINT64_MAX;
constexpr qz::FileHeader kBm25Header{qz::Magic("QZ_BM25"), 1};
// Means "no record". doc_for stops growing the table before a slot could reach this value, so it
// can't collide with a real slot.
constexpr uint32_t kNoDocSlot = UINT32_MAX;

// The records the memory estimate is stated in: the index's chained layout, whatever this
// implementation keeps instead.
struct EstimatedPosting {
  size_t doc_id;
  size_t term_freq;
};
struct EstimatedPostingList {
  char* term;
  EstimatedPosting* postings;
  size_t count;
  size_t capacity;
  EstimatedPostingList* next;
};
struct EstimatedDocInfo {
  size_t doc_id;
  size_t doc_length;
  EstimatedDocInfo* next;
};
// Used only through sizeof, in stats(); no object of it is built. Its fields therefore matter for
// their sizes alone, and adding or dropping one changes the reported memory_bytes.
struct EstimatedIndex {
  QZ_BM25Config config;
  QZ_Tokenizer* tokenizer;
  EstimatedPostingList* term_buckets[kBm25TermBuckets];
  size_t total_terms;
  EstimatedDocInfo* doc_buckets[kBm25DocBuckets];
  size_t total_documents;
  size_t total_doc_length;
  pthread_rwlock_t rwlock;
};

// A posting can outlive or precede the record its slot names: a loaded posting whose id has no
// document carries kNoDocSlot. Code that needs the record must go through resolve() and not index
// docs with the slot directly.
struct Bm25Posting {
  size_t doc_id;
  size_t term_freq;
  // Slot of the document's record when the posting was made; a hint, checked against doc_id.
  uint32_t slot;
};

// One term's postings. A list stays in the index once made, even when removals leave it empty, so
// total_terms does not fall and an emptied term is still saved with a count of 0.
struct Bm25PostingList {
  std::string term;
  uint32_t bucket;
  uint64_t stamp;  // creation order: later lists sit nearer the head of their chain
  // Feeds the memory estimate only and is independent of the vector's real capacity. It starts at
  // 16 and doubles when full, so the 17th posting makes it 32.
  size_t capacity = kFirstPostingCapacity;  // as the chained layout would have grown it
  std::vector<Bm25Posting> postings;
};

// A slot of the document table. When live is false the other fields are leftovers of a removed
// document, or placeholders of one whose creation did not finish, and must not be counted or
// saved.
struct Bm25DocInfo {
  size_t doc_id;
  size_t doc_length;
  uint64_t stamp;
  bool live;
};

// The bucket only places the list in the saved file; finding a term uses the `terms` map. Reading
// bytes as signed matters for bytes above 127, which would otherwise hash to other buckets and
// change the file order.
size_t term_bucket(std::string_view term) {
  return qz::djb2(term, qz::Djb2Bytes::kSigned) % kBm25TermBuckets;
}

double compute_idf(double n, double df) { return qz::bm25::idf(n, df); }

double compute_bm25_term_score(double tf, double dl, double avgdl, double k1, double b,
                               double idf) {
  return qz::bm25::term_score(tf, dl, avgdl, idf, k1, b);
}

// A term and how often it occurs, in first-seen order.
using TermCounts = std::vector<std::pair<std::string_view, size_t>>;

// The result holds views into the caller's strings, so those must outlive it. Null and empty
// entries are skipped: an empty term would be written with length 0, which marks the end of the
// terms in a saved file. For "a", "b", "a" the result is (a, 2), (b, 1).
TermCounts count_terms(const char* const* terms, size_t n) {
  TermCounts out;
  out.reserve(n);
  // Short texts are counted by a scan of the terms found so far, long ones through a table.
  constexpr size_t kScanLimit = 64;
  std::unordered_map<std::string_view, size_t> where;
  if (n > kScanLimit) where.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (!terms[i] || terms[i][0] == '\0') continue;
    const std::string_view t(terms[i]);
    if (n <= kScanLimit) {
      auto seen = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == t; });
      if (seen == out.end()) {
        out.emplace_back(t, 1);
      } else {
        ++seen->second;
      }
      continue;
    }
    // The table maps a term to its index in `out`, not to its count, so `out` keeps first-seen
    // order on this path too. When the term is already known, emplace changes nothing and returns
    // the existing entry.
    auto [it, fresh] = where.emplace(t, out.size());
    if (fresh) {
      out.emplace_back(t, 1);
    } else {
      ++out[it->second].second;
    }
  }
  return out;
}

// A text's tokens, released with the object.
struct Bm25Tokens {
  QZ_TokenList list{nullptr, 0, 0};
  std::vector<const char*> texts;
  ~Bm25Tokens() { token_list_free(&list); }
  bool tokenize(const QZ_Tokenizer* tokenizer, const char* text) {
    if (tokenizer_tokenize(tokenizer, text, 0, &list) != 0) return false;
    texts.reserve(list.count);
    for (size_t i = 0; i < list.count; ++i) texts.push_back(list.tokens[i].text);
    return true;
  }
  // The distinct texts in first-seen order.
  std::vector<const char*> distinct() const {
    std::vector<const char*> out;
    std::unordered_set<std::string_view> seen;
    seen.reserve(texts.size());
    for (const char* t : texts) {
      if (seen.insert(t).second) out.push_back(t);
    }
    return out;
  }
};

}  // namespace

// The index proper. add, remove, search, score_one and stats take rwlock themselves, so they must
// not be called by a thread that already holds it, as the mutex is not recursive. The other
// methods take no lock and rely on the caller: exclusive for list_for, doc_for and add_frequency,
// at least shared for those that only read. read_records runs unlocked because bm25_load has not
// yet handed the index to anyone.
struct QZ_BM25Index {
  QZ_BM25Config config{};
  QZ_Tokenizer* tokenizer = nullptr;
  size_t total_terms = 0;
  size_t total_documents = 0;
  size_t total_doc_length = 0;
  mutable std::shared_mutex rwlock;

  // Lists are only added or dropped at the back, which leaves the other elements of a deque where
  // they are. A vector would move its strings when growing, and short strings keep their
  // characters inside the object, so the keys of `terms` would dangle.
  std::deque<Bm25PostingList> lists;  // stable addresses: `terms` points into the term strings
  std::unordered_map<std::string_view, uint32_t> terms;
  std::vector<Bm25DocInfo> docs;  // slots; a removed document's slot is reused
  std::vector<uint32_t> free_slots;
  std::unordered_map<size_t, uint32_t> doc_slots;
  // Ids that may have a posting somewhere. An id outside it has none, so its postings are
  // appended without looking for an existing one.
  std::unordered_set<size_t> posted;
  // Shared by documents and lists. Only the relative order of two stamps is used, so gaps left by
  // a failed insertion do no harm.
  uint64_t next_stamp = 0;

  ~QZ_BM25Index() { tokenizer_destroy(tokenizer); }

  Bm25PostingList* find_list(std::string_view term) {
    auto it = terms.find(term);
    return it == terms.end() ? nullptr : &lists[it->second];
  }
  const Bm25PostingList* find_list(std::string_view term) const {
    // The cast is sound because the other overload only looks up and changes nothing; the result
    // is const again on return.
    return const_cast<QZ_BM25Index*>(this)->find_list(term);
  }

  // Returns the term's list, creating an empty one when new. The map key must view l.term and not
  // the argument, whose characters belong to the caller and may be gone after the call.
  Bm25PostingList& list_for(std::string_view term) {
    if (Bm25PostingList* l = find_list(term)) return *l;
    Bm25PostingList& l = lists.emplace_back();
    try {
      l.term.assign(term);
      l.bucket = static_cast<uint32_t>(term_bucket(term));
      l.stamp = next_stamp++;
      terms.emplace(l.term, static_cast<uint32_t>(lists.size() - 1));
    } catch (...) {
      // Takes back the half-made list if the string or the map entry could not be allocated.
      // Otherwise the deque would hold a list that no lookup finds but that saving and stats still
      // count.
      lists.pop_back();
      throw;
    }
    ++total_terms;
    return l;
  }

  uint32_t slot_of(size_t doc_id) const {
    auto it = doc_slots.find(doc_id);
    return it == doc_slots.end() ? kNoDocSlot : it->second;
  }

  // The live record of a posting's document, or kNoSlot.
  uint32_t resolve(const Bm25Posting& p) const {
    // All three tests are needed: the slot may lie beyond the table (kNoDocSlot does), its
    // document may have been removed, or it may have been reused for another id. When one fails,
    // the id is looked up in doc_slots, which is authoritative.
    if (p.slot < docs.size() && docs[p.slot].live && docs[p.slot].doc_id == p.doc_id) {
      return p.slot;
    }
    return slot_of(p.doc_id);
  }

  // The document's slot, creating its record when new.
  uint32_t doc_for(size_t doc_id) {
    uint32_t slot = slot_of(doc_id);
    if (slot != kNoDocSlot) return slot;
    const bool reuse = !free_slots.empty();
    if (reuse) {
      slot = free_slots.back();
    } else {
      if (docs.size() >= kNoDocSlot) throw std::bad_alloc();
      // Pushed as not live, so if the map insertion below throws, the record is ignored by the
      // code that walks the table.
      docs.push_back(Bm25DocInfo{doc_id, 0, 0, false});
      slot = static_cast<uint32_t>(docs.size() - 1);
    }
    doc_slots.emplace(doc_id, slot);
    // The free slot is given up only after the map has accepted it. If emplace throws, the slot is
    // still on the free list and can serve the next document.
    if (reuse) free_slots.pop_back();
    docs[slot] = Bm25DocInfo{doc_id, 0, next_stamp++, true};
    ++total_documents;
    return slot;
  }

  // Adds tf to the document's posting in this list or appends a new one. With may_exist false the
  // scan is skipped, so the caller must be sure the id has no posting here; a wrong false would
  // leave two postings for one document and inflate the document frequency taken from the list's
  // size.
  void add_frequency(Bm25PostingList& l, size_t doc_id, uint32_t slot, size_t tf, bool may_exist) {
    if (may_exist) {
      for (Bm25Posting& p : l.postings) {
        if (p.doc_id == doc_id) {
          p.term_freq += tf;
          return;
        }
      }
    }
    if (l.postings.size() == l.capacity) l.capacity *= 2;
    l.postings.push_back(Bm25Posting{doc_id, tf, slot});
  }

  // Files `counts` under doc_id with the given length, under the write lock.
  void add(size_t doc_id, size_t length, const TermCounts& counts) {
    std::unique_lock lock(rwlock);
    const uint32_t slot = doc_for(doc_id);
    Bm25DocInfo& d = docs[slot];
    // The old length leaves the total before the new one enters; a new record has length 0. With a
    // total of 100, replacing a length of 10 by 4 gives 94. Adding to a live id replaces its
    // length, while term frequencies are summed onto its existing postings.
    total_doc_length = total_doc_length - d.doc_length + length;
    d.doc_length = length;
    // Must be read before the insert below, or each id would look already posted and each append
    // would scan its whole list. The insert in turn comes before the postings, so an exception
    // halfway still leaves the id marked as possibly posted.
    const bool may_exist = posted.count(doc_id) != 0;
    if (!counts.empty()) posted.insert(doc_id);
    for (const auto& [term, tf] : counts) {
      add_frequency(list_for(term), doc_id, slot, tf, may_exist);
    }
  }

  // Returns false when the id has no record. There is no map from a document to its terms, so
  // removing one that has postings walks all lists, at a cost that grows with the whole index.
  bool remove(size_t doc_id) {
    std::unique_lock lock(rwlock);
    auto it = doc_slots.find(doc_id);
    if (it == doc_slots.end()) return false;
    const uint32_t slot = it->second;
    doc_slots.erase(it);
    total_documents -= 1;
    total_doc_length -= docs[slot].doc_length;
    docs[slot].live = false;
    free_slots.push_back(slot);
    // A document whose terms were all skipped as empty has no postings, so the walk over the lists
    // can be left out.
    if (posted.count(doc_id) == 0) return true;
    bool left = false;  // a list held this id twice (only a damaged file does that)
    for (Bm25PostingList& l : lists) {
      auto& ps = l.postings;
      auto p = std::find_if(ps.begin(), ps.end(),
                            [&](const Bm25Posting& q) { return q.doc_id == doc_id; });
      if (p == ps.end()) continue;
      // erase returns the position after the removed posting. Since find_if found the first match,
      // looking from there on is enough to tell whether another one remains.
      p = ps.erase(p);
      if (!left)
        left = std::any_of(p, ps.end(), [&](const Bm25Posting& q) { return q.doc_id == doc_id; });
    }
    // The id stays in `posted` while some list still holds it, so that a later add looks for the
    // leftover posting instead of appending a second one.
    if (!left) posted.erase(doc_id);
    return true;
  }

  // Needs at least one document, as the count is the divisor; callers test for that or have
  // already found a live record.
  double avgdl() const {
    return static_cast<double>(total_doc_length) / static_cast<double>(total_documents);
  }

  double term_score(const Bm25Posting& p, const Bm25DocInfo& d, double idf, double avg) const {
    return compute_bm25_term_score(static_cast<double>(p.term_freq),
                                   static_cast<double>(d.doc_length), avg, config.k1, config.b,
                                   idf);
  }

  // Walks the postings of each query term and adds each term's share to its document's slot, then
  // ranks the slots touched. A term that occurs twice in `query` counts twice. `results` needs
  // room for k entries or for all documents, whichever is fewer; the return value is the number
  // written.
  int search(const std::vector<const char*>& query, size_t k, QZ_BM25Result* results) const {
    std::shared_lock lock(rwlock);
    if (total_documents == 0) return 0;
    const double n = static_cast<double>(total_documents);
    const double avg = avgdl();
    std::vector<double> score(docs.size(), 0.0);
    // Kept apart from the scores because a sum can still be 0 after a posting was added, and
    // testing the score would then list the slot twice in `touched`.
    std::vector<char> hit(docs.size(), 0);
    std::vector<uint32_t> touched;
    for (const char* term : query) {
      const Bm25PostingList* l = find_list(term);
      if (!l) continue;
      // The document frequency is the length of the list, so postings without a live record,
      // skipped below, still count towards it.
      const double idf = compute_idf(n, static_cast<double>(l->postings.size()));
      for (const Bm25Posting& p : l->postings) {
        const uint32_t slot = resolve(p);
        if (slot == kNoDocSlot) continue;
        if (!hit[slot]) {
          hit[slot] = 1;
          touched.push_back(slot);
        }
        score[slot] += term_score(p, docs[slot], idf, avg);
      }
    }
    std::vector<QZ_BM25Result> ranked;
    ranked.reserve(touched.size());
    for (uint32_t slot : touched) {
      // Documents whose sum is not positive are left out, so fewer than k results may come back
      // even when more documents contain a query term.
      if (score[slot] > 0) ranked.push_back(QZ_BM25Result{docs[slot].doc_id, score[slot]});
    }
    const size_t take = std::min({k, total_documents, ranked.size()});
    // Equal scores are ordered by lower id. Ids are unique among the results, so the output does
    // not depend on the order in which slots were touched.
    auto better = [](const QZ_BM25Result& a, const QZ_BM25Result& b) {
      return a.score > b.score || (a.score == b.score && a.doc_id < b.doc_id);
    };
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(take),
                      ranked.end(), better);
    std::copy_n(ranked.begin(), take, results);
    return static_cast<int>(take);
  }

  // Scores one document with the same formula and statistics as search(). It scans each query
  // term's whole list for the id, and an unknown id scores 0.
  double score_one(size_t doc_id, const std::vector<const char*>& query) const {
    std::shared_lock lock(rwlock);
    const uint32_t slot = slot_of(doc_id);
    if (slot == kNoDocSlot) return 0.0;
    const double n = static_cast<double>(total_documents);
    const double avg = avgdl();
    double sum = 0.0;
    for (const char* term : query) {
      const Bm25PostingList* l = find_list(term);
      if (!l) continue;
      const double idf = compute_idf(n, static_cast<double>(l->postings.size()));
      for (const Bm25Posting& p : l->postings) {
        if (p.doc_id == doc_id) sum += term_score(p, docs[slot], idf, avg);
      }
    }
    return sum;
  }

  void stats(QZ_BM25Stats* s) const {
    std::shared_lock lock(rwlock);
    size_t postings = 0;
    size_t memory = sizeof(EstimatedIndex);
    for (const Bm25PostingList& l : lists) {
      postings += l.postings.size();
      // One list in the chained layout: the node, the term with its closing NUL, and the posting
      // array at its grown capacity. With 8-byte pointers and size_t, "cat" with 17 postings gives
      // 40 + 4 + 32 * 16 = 556 bytes.
      memory +=
          sizeof(EstimatedPostingList) + l.term.size() + 1 + l.capacity * sizeof(EstimatedPosting);
    }
    memory += total_documents * sizeof(EstimatedDocInfo);
    s->total_documents = total_documents;
    s->total_terms = total_terms;
    s->total_postings = postings;
    s->avg_document_length = total_documents == 0 ? 0.0 : avgdl();
    s->memory_bytes = memory;
  }

  // Records in file order: bucket ascending, each chain newest first.
  std::vector<const Bm25DocInfo*> docs_in_bucket_order() const {
    std::vector<const Bm25DocInfo*> out;
    out.reserve(total_documents);
    for (const Bm25DocInfo& d : docs) {
      if (d.live) out.push_back(&d);
    }
    std::sort(out.begin(), out.end(), [](const Bm25DocInfo* a, const Bm25DocInfo* b) {
      const size_t ba = a->doc_id % kBm25DocBuckets, bb = b->doc_id % kBm25DocBuckets;
      return ba != bb ? ba < bb : a->stamp > b->stamp;
    });
    return out;
  }
  std::vector<const Bm25PostingList*> lists_in_bucket_order() const {
    std::vector<const Bm25PostingList*> out;
    out.reserve(lists.size());
    for (const Bm25PostingList& l : lists) out.push_back(&l);
    std::sort(out.begin(), out.end(), [](const Bm25PostingList* a, const Bm25PostingList* b) {
      return a->bucket != b->bucket ? a->bucket < b->bucket : a->stamp > b->stamp;
    });
    return out;
  }

  // Layout: header, k1 and b, three totals, (id, length) pairs up to the end marker, then per term
  // its length, bytes, posting count and (id, frequency) pairs, closed by a length of 0.
  // read_records and bm25_load read the same sequence, so any change must be made on both sides.
  bool write(qz::Writer& w) const {
    kBm25Header.write(w);
    w.f64(config.k1);
    w.f64(config.b);
    w.u64(total_documents);
    w.u64(total_terms);
    w.u64(total_doc_length);
    for (const Bm25DocInfo* d : docs_in_bucket_order()) {
      w.u64(d->doc_id);
      w.u64(d->doc_length);
    }
    w.u64(kBm25EndOfDocuments);
    for (const Bm25PostingList* l : lists_in_bucket_order()) {
      w.u64(l->term.size());
      w.bytes(l->term.data(), l->term.size());
      w.u64(l->postings.size());
      for (const Bm25Posting& p : l->postings) {
        w.u64(p.doc_id);
        w.u64(p.term_freq);
      }
    }
    w.u64(0);
    return w.ok();
  }

  // Reads the records after the header; false on a damaged file.
  bool read_records(qz::Reader& r) {
    for (;;) {
      // Input that ends exactly between two records is accepted as complete, here and in the term
      // loop; input that ends inside a record is refused.
      if (r.remaining() == 0) return true;
      uint64_t id = 0, length = 0;
      if (!r.u64(id)) return false;
      if (id == kBm25EndOfDocuments) break;
      if (!r.u64(length)) return false;
      // Sets the length directly, without touching total_doc_length, which bm25_load has already
      // taken from the file. Going through add() would count the lengths a second time.
      docs[doc_for(static_cast<size_t>(id))].doc_length = static_cast<size_t>(length);
    }
    for (;;) {
      if (r.remaining() == 0) return true;
      uint64_t len = 0, n = 0;
      if (!r.u64(len)) return false;
      if (len == 0) return true;
      // Checked before the string is allocated, so a corrupt length can't ask for more memory than
      // the file has bytes left. The posting count below is checked ahead of its vector in the
      // same way, at 16 bytes per posting.
      if (len > r.remaining()) return false;
      std::string term(static_cast<size_t>(len), '\0');
      if (!r.bytes(term.data(), term.size())) return false;
      // Terms are C strings to every caller: a NUL inside cannot come from a save.
      if (term.find('\0') != std::string::npos) return false;
      if (!r.u64(n) || !r.count(n, 2 * sizeof(uint64_t))) return false;
      std::vector<Bm25Posting> postings(static_cast<size_t>(n));
      for (Bm25Posting& p : postings) {
        uint64_t id = 0, tf = 0;
        if (!r.u64(id) || !r.u64(tf)) return false;
        // The documents come first in the file, so their slots are known by now. A posting whose
        // document is absent gets kNoDocSlot, and search skips it unless that id is added later.
        p = Bm25Posting{static_cast<size_t>(id), static_cast<size_t>(tf),
                        slot_of(static_cast<size_t>(id))};
        posted.insert(p.doc_id);
      }
      Bm25PostingList& l = list_for(term);
      // The estimate takes the loaded count when it exceeds 16. A list loaded with 20 postings has
      // capacity 20, and the next append makes it 40.
      l.capacity = std::max(l.capacity, postings.size());
      l.postings = std::move(postings);
    }
  }
};

QZ_API void bm25_config_init(QZ_BM25Config* config) {
  if (!config) return;
  config->k1 = qz::bm25::kK1;
  config->b = qz::bm25::kB;
  tokenizer_config_init(&config->tokenizer);
}

// With a null config the defaults apply. The tokenizer is made from the index's own copy of the
// settings, and the index owns it from then on; if it can't be made, the half-built index is
// deleted and null returned.
QZ_API QZ_BM25Index* bm25_create(const QZ_BM25Config* config) {
  return qz::guarded<QZ_BM25Index*>(nullptr, [&]() -> QZ_BM25Index* {
    auto index = std::make_unique<QZ_BM25Index>();
    if (config) {
      index->config = *config;
    } else {
      bm25_config_init(&index->config);
    }
    index->tokenizer = tokenizer_create(&index->config.tokenizer);
    if (!index->tokenizer) return nullptr;
    return index.release();
  });
}

QZ_API void bm25_destroy(QZ_BM25Index* index) { delete index; }

// Tokenizing and counting are done before add() takes the write lock, so searches are held up only
// while the postings are filed. The document's length is the number of tokens, repeats included.
QZ_API int bm25_add_document(QZ_BM25Index* index, size_t doc_id, const char* text) {
  if (!index || !text || doc_id == SIZE_MAX) return -1;
  return qz::guarded(-1, [&] {
    Bm25Tokens tokens;
    if (!tokens.tokenize(index->tokenizer, text)) return -1;
    const TermCounts counts = count_terms(tokens.texts.data(), tokens.texts.size());
    index->add(doc_id, tokens.texts.size(), counts);
    return 0;
  });
}

// The terms are used as given, without the tokenizer. The length is term_count, null and empty
// entries included, although those are not indexed.
QZ_API int bm25_add_document_terms(QZ_BM25Index* index, size_t doc_id, const char** terms,
                                   size_t term_count) {
  if (!index || !terms || term_count == 0 || doc_id == SIZE_MAX) return -1;
  return qz::guarded(-1, [&] {
    index->add(doc_id, term_count, count_terms(terms, term_count));
    return 0;
  });
}

QZ_API int bm25_remove_document(QZ_BM25Index* index, size_t doc_id) {
  if (!index) return -1;
  return qz::guarded(-1, [&] { return index->remove(doc_id) ? 0 : -1; });
}

QZ_API int bm25_update_document(QZ_BM25Index* index, size_t doc_id, const char* text) {
  if (!index || !text || doc_id == SIZE_MAX) return -1;
  return qz::guarded(-1, [&] {
    Bm25Tokens tokens;
    // Done before the removal, so a text that fails to tokenize leaves the old document as it was.
    if (!tokens.tokenize(index->tokenizer, text)) return -1;
    const TermCounts counts = count_terms(tokens.texts.data(), tokens.texts.size());
    // Without this, add() would sum the new frequencies onto the old postings. The result is
    // ignored on purpose: updating an unknown id simply adds it.
    index->remove(doc_id);
    index->add(doc_id, tokens.texts.size(), counts);
    return 0;
  });
}

QZ_API int bm25_search(QZ_BM25Index* index, const char* query, size_t k, QZ_BM25Result* results) {
  if (!index || !query || !results || k == 0) return -1;
  return qz::guarded(-1, [&] {
    Bm25Tokens tokens;
    if (!tokens.tokenize(index->tokenizer, query)) return -1;
    const std::vector<const char*> distinct = tokens.distinct();
    // A query without tokens is an error (-1), unlike a query that matches nothing, which returns
    // 0.
    if (distinct.empty()) return -1;
    return index->search(distinct, k, results);
  });
}

// Unlike bm25_search, repeated terms are kept, so a term given twice weighs double. Null entries
// are dropped, and if nothing is left the result is 0, not -1.
QZ_API int bm25_search_terms(QZ_BM25Index* index, const char** terms, size_t term_count, size_t k,
                             QZ_BM25Result* results) {
  if (!index || !terms || !results || term_count == 0 || k == 0) return -1;
  return qz::guarded(-1, [&] {
    std::vector<const char*> query;
    query.reserve(term_count);
    for (size_t i = 0; i < term_count; ++i) {
      if (terms[i]) query.push_back(terms[i]);
    }
    return index->search(query, k, results);
  });
}

QZ_API int bm25_score_document(QZ_BM25Index* index, size_t doc_id, const char* query,
                               double* score) {
  if (!index || !query || !score) return -1;
  return qz::guarded(-1, [&] {
    Bm25Tokens tokens;
    if (!tokens.tokenize(index->tokenizer, query)) return -1;
    *score = index->score_one(doc_id, tokens.distinct());
    return 0;
  });
}

namespace qz::bm25 {
size_t document_count(QZ_BM25Index* index) noexcept {
  if (!index) return 0;
  return guarded<size_t>(0, [&] {
    std::shared_lock lock(index->rwlock);
    return index->total_documents;
  });
}
}  // namespace qz::bm25

QZ_API int bm25_get_stats(QZ_BM25Index* index, QZ_BM25Stats* stats) {
  if (!index || !stats) return -1;
  index->stats(stats);
  return 0;
}

// The term is looked up exactly as given, without the tokenizer, so it must already have the form
// in which it was indexed.
QZ_API size_t bm25_get_doc_freq(QZ_BM25Index* index, const char* term) {
  if (!index || !term) return 0;
  std::shared_lock lock(index->rwlock);
  const Bm25PostingList* l = index->find_list(term);
  return l ? l->postings.size() : 0;
}

QZ_API int bm25_has_document(QZ_BM25Index* index, size_t doc_id) {
  if (!index) return 0;
  std::shared_lock lock(index->rwlock);
  return index->slot_of(doc_id) != kNoDocSlot ? 1 : 0;
}

QZ_API int bm25_save(const QZ_BM25Index* index, const char* filepath) {
  if (!index || !filepath) return -1;
  return qz::guarded(-1, [&] {
    qz::AtomicFile file(filepath);
    if (!file.file()) return -1;
    {
      // The lock covers the writing; syncing and renaming need no view of the index.
      std::shared_lock lock(index->rwlock);
      qz::Writer w(file.file());
      // Returning here skips commit(), so an incomplete write is not committed to the target path.
      if (!index->write(w)) return -1;
    }
    return file.commit() ? 0 : -1;
  });
}

QZ_API QZ_BM25Index* bm25_load(const char* filepath) {
  if (!filepath) return nullptr;
  return qz::guarded<QZ_BM25Index*>(nullptr, [&]() -> QZ_BM25Index* {
    qz::FilePtr f(qz::open_stream(filepath, "rb"));
    if (!f) return nullptr;
    qz::Reader r(f.get());
    QZ_BM25Config config;
    bm25_config_init(&config);
    if (!kBm25Header.read(r)) return nullptr;
    if (!r.f64(config.k1) || !r.f64(config.b)) return nullptr;
    // Of the settings only k1 and b come from the file; the tokenizer is built from the defaults
    // set above, whatever the saved index used.
    std::unique_ptr<QZ_BM25Index, void (*)(QZ_BM25Index*)> index(bm25_create(&config),
                                                                 &bm25_destroy);
    if (!index) return nullptr;
    // All three are read to keep the position in the stream, but only the length is used. The
    // document and term counts are rebuilt as doc_for and list_for create the records.
    uint64_t documents = 0, terms = 0, length = 0;
    if (!r.u64(documents) || !r.u64(terms) || !r.u64(length)) return nullptr;
    index->total_doc_length = static_cast<size_t>(length);
    if (!index->read_records(r)) return nullptr;
    return index.release();
  });
}
