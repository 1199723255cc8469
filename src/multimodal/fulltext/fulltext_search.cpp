// Searching the full-text index: terms by block-max WAND or by scoring every posting, and
// phrases by their positions.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/capi.hpp"
#include "math/bm25_score.hpp"
#include "math/topk.hpp"
#include "multimodal/fulltext.h"
#include "multimodal/fulltext/fulltext_index.hpp"
#include "multimodal/fulltext/fulltext_stats.hpp"
#include "multimodal/fulltext/stemmer.hpp"

namespace {

constexpr size_t kMaxQueryTerms = 256;
// Bounds are compared with float sums taken in another order than the scores' own; this
// margin covers the rounding so a bound never falls below a score it stands for.
constexpr double kBoundSlack = 1.0 + 1e-4;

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
    auto it =
        std::lower_bound(ps.begin() + static_cast<std::ptrdiff_t>(at), ps.end(), target, before);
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
      for (size_t i = 0; i < on; ++i)
        block_sum += std::max(0.0f, cursors[i].bm->maxes[cursors[i].at / bs]);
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
    lo = static_cast<size_t>(std::lower_bound(ps.begin() + static_cast<std::ptrdiff_t>(lo + 1),
                                              ps.begin() + static_cast<std::ptrdiff_t>(hi), doc_id,
                                              before) -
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
    const uint64_t scored =
        idx->use_blockmax_wand ? search_wand(*idx, q, top) : search_naive(*idx, q, top);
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
