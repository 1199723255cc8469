// Learned-sparse index: posting lists indexed by token id, WAND with block skipping or an
// exhaustive accumulator, and the "QZ_LSPA" file.
#include "multimodal/learned_sparse.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/capi.hpp"
#include "core/file_header.hpp"
#include "core/io.hpp"
#include "core/rw_lock.hpp"
#include "math/topk.hpp"

namespace {

constexpr qz::FileHeader kLearnedSparseHeader{qz::Magic("QZ_LSPA"), 1};
constexpr size_t kDocRecordBytes = 12;  // u64 entry count, i32 deleted; also one posting's size
constexpr uint64_t kMaxVocab = uint64_t{1} << 32;

struct SparsePosting {
  size_t doc_id;
  float weight;
};

struct SparsePostingList {
  std::vector<SparsePosting> postings;  // ascending document id: ids are handed out in order
  // The largest total weight one document holds in this list (a document may repeat a token),
  // the bound WAND needs; and the smallest single weight, which bounds a negative query weight.
  double max_doc_weight = 0.0;
  double run = 0.0;  // the last document's total so far
  float min_weight = 0.0f;

  void append(size_t doc, float w) {
    const bool same = !postings.empty() && postings.back().doc_id == doc;
    postings.push_back({doc, w});
    run = same ? run + w : w;
    max_doc_weight = std::max(max_doc_weight, run);
    min_weight = postings.size() == 1 ? w : std::min(min_weight, w);
  }
};

struct DocMeta {
  size_t entry_count;
  int deleted;
};

bool usable_weight(float w) { return std::isfinite(w) && w > 0.0f; }

// Best first: higher score, then lower document id, so both search paths agree on ties (the
// accumulator meets documents in query-entry order, WAND in id order). No NaN score qualifies.
struct SparseItem {
  float score;
  size_t doc;
};
using SparseTopK =
    qz::topk::TopK<SparseItem,
                   qz::topk::ByScore<SparseItem, &SparseItem::score, qz::topk::Better::kLarger,
                                     qz::topk::Nan::kLast, &SparseItem::doc>>;

int write_hits(SparseTopK& top, QZ_LearnedSparseResult* out) {
  const std::vector<SparseItem>& best = top.sorted();
  for (size_t i = 0; i < best.size(); ++i) out[i] = {best[i].doc, best[i].score};
  return static_cast<int>(best.size());
}

}  // namespace

struct QZ_LearnedSparseIndex {
  QZ_LearnedSparseConfig config{};
  // Grown to cover the largest token id stored, so a huge vocabulary costs nothing up front.
  std::vector<SparsePostingList> lists;
  std::vector<DocMeta> docs;  // docs.size() is doc_count
  size_t active_docs = 0;
  size_t total_postings = 0;
  size_t total_entry_count = 0;
  mutable qz::SharedMutex rwlock;

  const SparsePostingList* list(uint32_t token) const {
    if (token >= config.vocab_size || token >= lists.size()) return nullptr;
    const SparsePostingList& l = lists[token];
    return l.postings.empty() ? nullptr : &l;
  }

  // Appends a document's usable entries. Room is made before anything changes, so running out
  // of memory leaves the index as it was.
  int64_t insert(const QZ_LSSparseEntry* entries, size_t count) QZ_REQUIRES(rwlock) {
    size_t top = lists.size();
    for (size_t i = 0; i < count; ++i)
      if (entries[i].token_id < config.vocab_size && usable_weight(entries[i].weight))
        top = std::max<size_t>(top, size_t{entries[i].token_id} + 1);
    if (top > lists.size()) lists.resize(top);
    if (docs.size() == docs.capacity()) docs.reserve(std::max<size_t>(64, docs.capacity() * 2));
    std::vector<uint32_t> toks;
    toks.reserve(count);
    for (size_t i = 0; i < count; ++i)
      if (entries[i].token_id < config.vocab_size && usable_weight(entries[i].weight))
        toks.push_back(entries[i].token_id);
    std::sort(toks.begin(), toks.end());
    for (size_t i = 0; i < toks.size();) {
      size_t j = i;
      while (j < toks.size() && toks[j] == toks[i]) ++j;  // a token may repeat in one document
      std::vector<SparsePosting>& p = lists[toks[i]].postings;
      const size_t need = p.size() + (j - i);
      if (need > p.capacity()) p.reserve(std::max({need, p.capacity() * 2, size_t{16}}));
      i = j;
    }
    const size_t id = docs.size();
    for (size_t i = 0; i < count; ++i) {
      if (entries[i].token_id >= config.vocab_size || !usable_weight(entries[i].weight)) continue;
      lists[entries[i].token_id].append(id, entries[i].weight);
      ++total_postings;
    }
    docs.push_back({count, 0});
    ++active_docs;
    total_entry_count += count;
    return static_cast<int64_t>(id);
  }

  void advance_to(const std::vector<SparsePosting>& p, size_t& pos, size_t target) const {
    if (config.use_wand) {
      const size_t b = config.wand_block_size;
      while (pos < p.size()) {
        const size_t end = std::min(p.size(), (pos / b + 1) * b);
        if (p[end - 1].doc_id >= target) break;
        pos = end;
      }
    }
    while (pos < p.size() && p[pos].doc_id < target) ++pos;
  }

  int accumulate(const QZ_LSSparseEntry* q, size_t n, float min_score, SparseTopK& top) const {
    std::vector<float> score(docs.size(), 0.0f);
    std::vector<unsigned char> seen(docs.size(), 0);
    std::vector<size_t> touched;
    for (size_t e = 0; e < n; ++e) {
      const SparsePostingList* l = std::isfinite(q[e].weight) ? list(q[e].token_id) : nullptr;
      if (!l) continue;
      const float qw = q[e].weight;
      for (const SparsePosting& p : l->postings) {
        if (docs[p.doc_id].deleted) continue;
        if (!seen[p.doc_id]) {
          seen[p.doc_id] = 1;
          touched.push_back(p.doc_id);
        }
        score[p.doc_id] += qw * p.weight;
      }
    }
    for (size_t d : touched)
      if (score[d] >= min_score) top.offer({score[d], d});
    return 0;
  }

  struct Cursor {
    const std::vector<SparsePosting>* p;
    float qw;
    size_t entry;  // position in the query: scores are summed in query order
    size_t pos;
    double bound;  // an upper bound of the contribution to one document, never below 0
    size_t doc() const { return pos < p->size() ? (*p)[pos].doc_id : SIZE_MAX; }
  };

  int wand(const QZ_LSSparseEntry* q, size_t n, float min_score, SparseTopK& top) const {
    std::vector<Cursor> cur;
    double abs_sum = 0.0;
    for (size_t e = 0; e < n; ++e) {
      const SparsePostingList* l = std::isfinite(q[e].weight) ? list(q[e].token_id) : nullptr;
      if (!l) continue;
      const double qw = q[e].weight;
      // A negative weight's largest contribution is qw * the smallest weight, below 0; since a
      // document need not hold the token, it adds 0 to a bound.
      const double bound = qw > 0 ? qw * l->max_doc_weight : 0.0;
      abs_sum += std::fabs(qw) * l->max_doc_weight;
      cur.push_back({&l->postings, q[e].weight, e, 0, bound});
    }
    if (cur.empty()) return 0;
    // Float scores may round above the exact sum of the bounds; this margin covers that, so no
    // document the accumulator would keep is passed over.
    const double slack = abs_sum * static_cast<double>(cur.size() + 2) * 0x1p-22;
    std::vector<Cursor*> on;
    // Between rounds only the cursors that moved are out of place, so an insertion sort
    // restores the order in about one pass where a full sort per round dominated the search.
    // The pivot document is the same whatever the order among cursors on one document.
    auto restore_order = [&cur] {
      for (size_t i = 1; i < cur.size(); ++i) {
        const size_t d = cur[i].doc();
        if (cur[i - 1].doc() <= d) continue;
        Cursor c = cur[i];
        size_t j = i;
        for (; j > 0 && cur[j - 1].doc() > d; --j) cur[j] = cur[j - 1];
        cur[j] = c;
      }
    };
    for (;;) {
      restore_order();
      while (!cur.empty() && cur.back().doc() == SIZE_MAX) cur.pop_back();
      if (cur.empty()) break;
      const double threshold = top.full() ? std::max<double>(top.worst().score, min_score)
                                          : static_cast<double>(min_score);
      size_t pivot = cur.size();
      double sum = 0.0;
      for (size_t i = 0; i < cur.size(); ++i) {
        sum += cur[i].bound;
        if (sum + slack >= threshold) {
          pivot = i;
          break;
        }
      }
      if (pivot == cur.size()) break;
      const size_t d = cur[pivot].doc();
      if (cur[0].doc() == d) {
        on.clear();
        for (Cursor& c : cur) {
          if (c.doc() != d) break;
          on.push_back(&c);
        }
        std::sort(on.begin(), on.end(),
                  [](const Cursor* a, const Cursor* b) { return a->entry < b->entry; });
        const bool live = !docs[d].deleted;
        float s = 0.0f;
        for (Cursor* c : on) {
          const std::vector<SparsePosting>& p = *c->p;
          for (; c->pos < p.size() && p[c->pos].doc_id == d; ++c->pos)
            if (live) s += c->qw * p[c->pos].weight;
        }
        if (live && s >= min_score) top.offer({s, d});
      } else {
        for (size_t i = 0; i < pivot; ++i) advance_to(*cur[i].p, cur[i].pos, d);
      }
    }
    return 0;
  }

  bool write(qz::Writer& w) const {
    kLearnedSparseHeader.write(w);
    w.u64(config.vocab_size);
    w.u64(config.max_nonzeros);
    w.i32(config.use_wand);
    w.u64(config.wand_block_size);
    w.u64(docs.size());
    for (const DocMeta& d : docs) {
      w.u64(d.entry_count);
      w.i32(d.deleted);
    }
    uint64_t used = 0;
    for (const SparsePostingList& l : lists) used += l.postings.empty() ? 0 : 1;
    w.u64(used);
    for (size_t t = 0; t < lists.size(); ++t) {
      if (lists[t].postings.empty()) continue;
      w.u32(static_cast<uint32_t>(t));
      w.u64(lists[t].postings.size());
      for (const SparsePosting& p : lists[t].postings) {
        w.u64(p.doc_id);
        w.f32(p.weight);
      }
    }
    return w.ok();
  }

  bool read_body(qz::Reader& r) {
    uint64_t n = 0;
    if (!r.u64(n) || !r.count(n, kDocRecordBytes)) return false;
    docs.resize(static_cast<size_t>(n));
    for (DocMeta& d : docs) {
      uint64_t entries = 0;
      int32_t deleted = 0;
      if (!r.u64(entries) || !r.i32(deleted)) return false;
      d = {static_cast<size_t>(entries), deleted != 0};
      if (!d.deleted) {
        ++active_docs;
        total_entry_count += d.entry_count;
      }
    }
    uint64_t nlists = 0;
    if (!r.u64(nlists)) return false;
    for (uint64_t i = 0; i < nlists; ++i) {
      uint32_t token = 0;
      uint64_t count = 0;
      if (!r.u32(token) || token >= config.vocab_size) return false;
      if (!r.u64(count) || !r.count(count, kDocRecordBytes)) return false;
      if (token >= lists.size()) lists.resize(size_t{token} + 1);
      SparsePostingList& l = lists[token];
      l.postings.reserve(l.postings.size() + static_cast<size_t>(count));
      for (uint64_t j = 0; j < count; ++j) {
        uint64_t doc = 0;
        float w = 0.0f;
        if (!r.u64(doc) || !r.f32(w)) return false;
        // Searches rely on ascending ids and positive weights, which every save writes.
        if (doc >= docs.size() || !usable_weight(w)) return false;
        if (!l.postings.empty() && doc < l.postings.back().doc_id) return false;
        l.append(static_cast<size_t>(doc), w);
        ++total_postings;
      }
    }
    return true;
  }
};

extern "C" {

QZ_API void ls_config_init(QZ_LearnedSparseConfig* config) {
  if (!config) return;
  config->vocab_size = 30522;
  config->max_nonzeros = 256;
  config->use_wand = 1;
  config->wand_block_size = 128;
}

QZ_API QZ_LearnedSparseIndex* ls_create(const QZ_LearnedSparseConfig* config) {
  return qz::guarded<QZ_LearnedSparseIndex*>(nullptr, [&] {
    auto idx = std::make_unique<QZ_LearnedSparseIndex>();
    QZ_LearnedSparseConfig d;
    ls_config_init(&d);
    if (config) {
      idx->config = *config;
      if (idx->config.vocab_size == 0) idx->config.vocab_size = d.vocab_size;
      if (idx->config.max_nonzeros == 0) idx->config.max_nonzeros = d.max_nonzeros;
      if (idx->config.wand_block_size == 0) idx->config.wand_block_size = d.wand_block_size;
    } else {
      idx->config = d;
    }
    idx->docs.reserve(64);
    return idx.release();
  });
}

QZ_API void ls_destroy(QZ_LearnedSparseIndex* idx) { delete idx; }

QZ_API int64_t ls_insert(QZ_LearnedSparseIndex* idx, const QZ_LSSparseEntry* entries,
                         size_t count) {
  if (!idx || !entries || count == 0) return -1;
  return qz::guarded<int64_t>(-1, [&] {
    qz::WriteLock lock(idx->rwlock);
    if (count > idx->config.max_nonzeros) return int64_t{-1};
    return idx->insert(entries, count);
  });
}

QZ_API int ls_delete(QZ_LearnedSparseIndex* idx, size_t doc_id) {
  if (!idx) return -1;
  qz::WriteLock lock(idx->rwlock);
  if (doc_id >= idx->docs.size() || idx->docs[doc_id].deleted) return -1;
  idx->docs[doc_id].deleted = 1;
  --idx->active_docs;
  idx->total_entry_count -= idx->docs[doc_id].entry_count;
  return 0;
}

QZ_API int ls_search_with_threshold(QZ_LearnedSparseIndex* idx, const QZ_LSSparseEntry* query,
                                    size_t query_count, float min_score, size_t k,
                                    QZ_LearnedSparseResult* results) {
  if (!idx || !query || !results || query_count == 0 || k == 0) return -1;
  return qz::guarded(-1, [&] {
    qz::ReadLock lock(idx->rwlock);
    if (idx->active_docs == 0) return 0;
    SparseTopK top(k, idx->active_docs);
    if (idx->config.use_wand)
      idx->wand(query, query_count, min_score, top);
    else
      idx->accumulate(query, query_count, min_score, top);
    return write_hits(top, results);
  });
}

QZ_API int ls_search(QZ_LearnedSparseIndex* idx, const QZ_LSSparseEntry* query, size_t query_count,
                     size_t k, QZ_LearnedSparseResult* results) {
  return ls_search_with_threshold(idx, query, query_count, 0.0f, k, results);
}

QZ_API int ls_get_stats(QZ_LearnedSparseIndex* idx, QZ_LearnedSparseStats* stats) {
  if (!idx || !stats) return -1;
  qz::ReadLock lock(idx->rwlock);
  stats->doc_count = idx->active_docs;
  stats->total_postings = idx->total_postings;
  stats->avg_doc_length = idx->active_docs == 0 ? 0.0
                                                : static_cast<double>(idx->total_entry_count) /
                                                      static_cast<double>(idx->active_docs);
  size_t used = 0;
  for (const SparsePostingList& l : idx->lists) used += l.postings.empty() ? 0 : 1;
  stats->vocab_used = used;
  return 0;
}

QZ_API size_t ls_count(QZ_LearnedSparseIndex* idx) {
  if (!idx) return 0;
  qz::ReadLock lock(idx->rwlock);
  return idx->active_docs;
}

QZ_API int ls_save(const QZ_LearnedSparseIndex* idx, const char* path) {
  if (!idx || !path) return -1;
  return qz::guarded(-1, [&] {
    qz::AtomicFile file(path);
    if (!file.file()) return -1;
    {
      qz::ReadLock lock(idx->rwlock);
      qz::Writer w(file.file());
      if (!idx->write(w)) return -1;
    }
    return file.commit() ? 0 : -1;
  });
}

QZ_API QZ_LearnedSparseIndex* ls_load(const char* path) {
  if (!path) return nullptr;
  return qz::guarded<QZ_LearnedSparseIndex*>(nullptr, [&]() -> QZ_LearnedSparseIndex* {
    qz::FilePtr f(qz::open_stream(path, "rb"));
    if (!f) return nullptr;
    qz::Reader r(f.get());
    if (!kLearnedSparseHeader.read(r)) return nullptr;
    uint64_t vocab = 0, nonzeros = 0, block = 0;
    int32_t wand = 0;
    if (!r.u64(vocab) || !r.u64(nonzeros) || !r.i32(wand) || !r.u64(block)) return nullptr;
    if (vocab > kMaxVocab) return nullptr;  // token ids are u32
    QZ_LearnedSparseConfig c{static_cast<size_t>(vocab), static_cast<size_t>(nonzeros), wand,
                             static_cast<size_t>(block)};
    std::unique_ptr<QZ_LearnedSparseIndex, void (*)(QZ_LearnedSparseIndex*)> idx(ls_create(&c),
                                                                                 &ls_destroy);
    if (!idx || !idx->read_body(r)) return nullptr;
    return idx.release();
  });
}

}  // extern "C"
