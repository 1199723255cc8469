// Memory search (plain, filtered, advanced), related memories, typed links in both directions
// and access recording.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "agent/importance.hpp"
#include "agent/memory_layer.hpp"
#include "agent/model_seams.hpp"
#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/clock.hpp"
#include "core/enum_arg.hpp"
#include "schema/search_hits.hpp"
#include "schema/vector.h"
#include "search/fetch_hits.hpp"

namespace qz::memory {
namespace {

using model::dup_c;

// Answers memory queries by reading vector hits into Candidates, scoring them and copying the best
// into the caller's results, and maintains typed links between memories. A search runs from a
// fetch through read_hit to one score per candidate and an order of indexes, from which place
// writes the first k. Candidates borrow metadata from the SearchHits, so the hits must stay alive
// and unchanged until place returns. A link is stored at both ends, in each memory's own metadata,
// and is edited by reading the memory, changing that copy and passing it to memory_update;
// layer->mutex is held over both ends.
constexpr size_t kMaxFetch = 100;
constexpr size_t kMaxFilterLength = 511;

// Hits a reranking search reads: 3k, at most 100 and at least 10 (3k is never formed for a k
// that would overflow it).
size_t fetch_size(size_t k) noexcept {
  // Comparing with 100 / 3 = 33 avoids the multiplication for a large k: 33 gives 99, 34 goes
  // straight to 100, and 2 gives 6, which the floor below raises to 10.
  const size_t f = k > kMaxFetch / 3 ? kMaxFetch : 3 * k;
  return std::max<size_t>(f, 10);
}

}  // namespace

// Each type from QZ_LINK_SUPPORTS to QZ_LINK_TEMPORAL is its own reverse; every other value,
// including one outside the enum, becomes QZ_LINK_SIMILAR. The test relies on those types being
// contiguous in the enum.
int reciprocal(int type) noexcept {
  return type >= QZ_LINK_SUPPORTS && type <= QZ_LINK_TEMPORAL ? type : QZ_LINK_SIMILAR;
}

namespace {

// Maps distance linearly to relevance, with a floor of 0: distance 0 gives 1.0, 0.5 gives 0.75,
// and 2 or more gives 0.
float relevance_of(float d) noexcept { return std::max(0.0f, 1.0f - 0.5f * d); }

// The filter expression for a type (-1: any) and a source (null: any); false when the source
// could change the expression or the expression would not fit its bound. An empty expression
// means no filter.
bool filter_text(int memory_type, const char* source, std::string* out) {
  // Type 2 with source chat yields memory_type == "2" AND source == "chat". The type is quoted
  // like the source, so both clauses compare against strings.
  out->clear();
  if (memory_type >= 0) *out = "memory_type == \"" + std::to_string(memory_type) + "\"";
  if (source) {
    // The source is pasted between quotes without escaping, so a quote or backslash in it could
    // end the literal early or alter it; such a source is refused, not rewritten.
    if (std::strpbrk(source, "\"\\")) return false;
    if (!out->empty()) *out += " AND ";
    *out += "source == \"";
    *out += source;
    *out += "\"";
  }
  return out->size() <= kMaxFilterLength;
}

// A hit read into the pieces of a result; owns them until handed over.
struct Candidate {
  std::string content;
  bool has_content = false;
  std::string id;
  bool has_id = false;
  time_t created = 0;
  // Set when a timestamp entry exists, even one that parses to 0, so `created` == 0 alone does not
  // mean undated.
  bool dated = false;
  float relevance = 0.0f;
  float distance = 0.0f;
  size_t link_count = 0;
  const QZ_Metadata* list = nullptr;  // the hit copy's metadata (borrowed from the fetch)
};

Candidate read_hit(const QZ_SearchResult& hit) {
  Candidate c;
  c.distance = hit.distance;
  c.relevance = relevance_of(hit.distance);
  // A hit without metadata still yields a candidate with its distance and relevance. The null
  // `list` marks it, and the filtered and advanced searches reject it on that.
  if (!hit.vector || !hit.vector->metadata) return c;
  c.list = hit.vector->metadata;
  if (const char* v = find_value(c.list, "content")) c.content = v, c.has_content = true;
  if (const char* v = find_value(c.list, "memory_id")) c.id = v, c.has_id = true;
  if (const char* v = find_value(c.list, "timestamp")) {
    c.created = static_cast<time_t>(std::strtoll(v, nullptr, 10));
    c.dated = true;
  }
  return c;
}

// Fills one result from a candidate; false when memory fails (nothing left allocated).
bool fill_result(const Candidate& c, float relevance, QZ_MemoryResult* out) noexcept {
  // Built in a local record and copied out only when complete, so a failure leaves *out untouched.
  // The zeroed start lets memory_result_free run on a half-filled record.
  QZ_MemoryResult r{};
  r.content = c.has_content ? dup_c(c.content.c_str()) : nullptr;
  r.memory_id = c.has_id ? dup_c(c.id.c_str()) : nullptr;
  r.metadata = c.list ? new_metadata(c.list) : nullptr;
  if ((c.has_content && !r.content) || (c.has_id && !r.memory_id) || (c.list && !r.metadata)) {
    memory_result_free(&r);
    return false;
  }
  r.relevance_score = relevance;
  r.distance = c.distance;
  *out = r;
  return true;
}

// Default weights, with the temporal one set to zero when the layer has temporal weighting
// switched off; the remaining weights are not rescaled here.
QZ_ImportanceConfig search_importance(const QZ_MemoryLayer* layer) noexcept {
  QZ_ImportanceConfig cfg = importance_config_default();
  if (layer->config.enable_temporal_weighting == 0) cfg.weights.temporal_weight = 0.0;
  return cfg;
}

// The context points at the candidate's own string, so the candidate must neither move nor change
// while the context is in use.
QZ_ImportanceContext context_of(const Candidate& c, time_t now) noexcept {
  QZ_ImportanceContext x{};
  if (c.has_content) {
    x.content = c.content.c_str();
    x.content_length = c.content.size();
  }
  x.creation_time = c.created;
  x.current_time = now;
  x.semantic_similarity = c.relevance;
  return x;
}

// Reads into `cands`, in hit order, the first `want` hits under `filter` that `keep` accepts, for
// the conditions the filter language cannot state. The request starts at `want` and doubles
// until that many are kept or it spans the whole database, so a narrow time window still finds
// its memories among farther hits. `hits` holds the fetch the candidates borrow from. 0, or -1
// when a search fails. Throws std::bad_alloc.
template <class Keep>
int gather(const QZ_Database* db, const float* query, size_t want, int type,
           const std::string& filter, Keep&& keep, qz::SearchHits* hits,
           std::vector<Candidate>* cands) {
  // Counted once, before the loop, as the ceiling for the request. With 12 rows and `want` 5 the
  // requests are 5, 10 and 12, and then the loop ends however few were kept.
  const size_t rows = database_count(db);
  size_t ask = want;
  for (;;) {
    if (qz::fetch::search(*hits, db, query, ask, type, filter.c_str()) < 0) return -1;
    // Each round starts over, because the larger fetch returns the nearer hits again and the old
    // candidates borrowed from the previous one.
    cands->clear();
    for (size_t i = 0; i < hits->size() && cands->size() < want; ++i) {
      Candidate c = read_hit((*hits)[i]);
      if (keep(c)) cands->push_back(std::move(c));
    }
    // A `want` of 0 is met in the first round, so the doubling never has to grow from zero.
    if (cands->size() >= want || ask >= rows) return 0;
    ask = std::min(qz::saturating_mul(ask, size_t{2}), rows);
  }
}

// Places the candidates `order` names into results, up to k; the number placed. A failure after
// some are placed keeps those; before any, -1.
int place(const std::vector<Candidate>& cands, const std::vector<size_t>& order,
          const std::vector<float>& scores, size_t k, QZ_MemoryResult* results) {
  size_t placed = 0;
  // `order` holds candidate indexes, best first, while `scores` is indexed by candidate, not by
  // rank; hence scores[order[i]].
  for (size_t i = 0; i < order.size() && placed < k; ++i) {
    if (!fill_result(cands[order[i]], scores[order[i]], &results[placed]))
      return placed ? static_cast<int>(placed) : -1;
    ++placed;
  }
  return static_cast<int>(placed);
}

// Adds or updates the link from `from` to `to`; 0 or -1.
int upsert_link(QZ_MemoryLayer* layer, const char* from, const char* to, int type, float strength,
                const char* reason) QZ_REQUIRES(layer->mutex) {
  QZ_MemoryResult got{};
  // The whole memory is read as a private copy, and nothing is stored until memory_update at the
  // end, so every earlier return leaves this memory as it was.
  if (memory_get(layer, from, &got) != 0) return -1;
  // `got` itself is on the stack; the deleter releases what it holds, including `md` and its
  // links, on every path out.
  std::unique_ptr<QZ_MemoryResult, void (*)(QZ_MemoryResult*)> hold(&got, memory_result_free);
  QZ_MemoryMetadata* md = got.metadata;
  if (!md) return -1;
  QZ_MemoryLink* existing = nullptr;
  // Matching is by target alone, whatever the type, so a second link to the same target replaces
  // the type, strength and reason of the first.
  for (size_t i = 0; i < md->link_count; ++i)
    if (md->links[i].target_memory_id && std::strcmp(md->links[i].target_memory_id, to) == 0) {
      existing = &md->links[i];
      break;
    }
  char* why = nullptr;
  // Copied before either branch touches the metadata, so running out of memory here needs no
  // undoing. A null reason stays null and clears an earlier one.
  if (reason && !(why = dup_c(reason))) return -1;
  if (existing) {
    set_link_type(&existing->link_type, type);
    existing->strength = strength;
    std::free(existing->reason);
    existing->reason = why;  // the creation time stays
  } else {
    char* target = dup_c(to);
    auto* grown = target ? static_cast<QZ_MemoryLink*>(std::realloc(
                               md->links, (md->link_count + 1) * sizeof(QZ_MemoryLink)))
                         : nullptr;
    // When realloc fails the old array is still valid and still owned by `md`, so only the two new
    // strings are released here.
    if (!grown) {
      std::free(target);
      std::free(why);
      return -1;
    }
    // Stored at once, since realloc may have moved the array and `hold` must free the new address.
    // From here the record also owns `target` and `why`.
    md->links = grown;
    QZ_MemoryLink& l = md->links[md->link_count++];
    l = QZ_MemoryLink{};
    l.target_memory_id = target;
    set_link_type(&l.link_type, type);
    l.strength = strength;
    l.created_at = qz::wall_time_now();
    l.reason = why;
  }
  return memory_update(layer, from, nullptr, md);
}

// Removes the first link from `from` to `to`; 0 (also without such a link) or -1.
int drop_link(QZ_MemoryLayer* layer, const char* from, const char* to) {
  QZ_MemoryResult got{};
  if (memory_get(layer, from, &got) != 0) return -1;
  std::unique_ptr<QZ_MemoryResult, void (*)(QZ_MemoryResult*)> hold(&got, memory_result_free);
  QZ_MemoryMetadata* md = got.metadata;
  // No metadata means no links, so the removal counts as done; upsert_link treats the same case as
  // a failure because it has nowhere to put the link.
  if (!md) return 0;
  for (size_t i = 0; i < md->link_count; ++i) {
    if (!md->links[i].target_memory_id || std::strcmp(md->links[i].target_memory_id, to) != 0)
      continue;
    // Releases what the record holds, not the array. The move then closes the gap over it:
    // removing index 1 of 3 shifts one record, and removing the last shifts none.
    memory_link_free(&md->links[i]);
    std::memmove(md->links + i, md->links + i + 1,
                 (md->link_count - i - 1) * sizeof(QZ_MemoryLink));
    // Must follow the move: the old tail slot now duplicates its neighbour, and leaving it counted
    // would free the same strings twice.
    --md->link_count;
    return memory_update(layer, from, nullptr, md);
  }
  return 0;
}

}  // namespace
}  // namespace qz::memory

using qz::memory::Candidate;
using qz::memory::find_value;

extern "C" {

QZ_API int memory_search(QZ_MemoryLayer* layer, const float* query_embedding, size_t k,
                         QZ_MemoryResult* results, QZ_DistanceType distance_type) {
  if (!layer || !query_embedding || !results || !qz::valid_distance(distance_type)) return -1;
  return qz::guarded(-1, [&] {
    qz::SearchHits hits;
    // Fetches more than k because reranking can lift a farther hit into the first k. With the cap
    // of 100, a larger k still returns at most 100 results.
    const int n = qz::fetch::search(hits, layer->db, query_embedding, qz::memory::fetch_size(k),
                                    distance_type);
    if (n < 0) return -1;
    std::vector<Candidate> cands;
    for (size_t i = 0; i < hits.size(); ++i) cands.push_back(qz::memory::read_hit(hits[i]));
    if (cands.empty()) return 0;
    const time_t now = qz::wall_time_now();
    const QZ_ImportanceConfig cfg = qz::memory::search_importance(layer);
    std::vector<QZ_ImportanceContext> ctx;
    // Built only after `cands` is complete: a growing vector moves its candidates, and a short
    // string's characters move with it, which would leave content pointers dangling.
    for (const Candidate& c : cands) ctx.push_back(qz::memory::context_of(c, now));
    std::vector<QZ_ImportanceResult> scored(cands.size());
    std::vector<size_t> order(cands.size());
    std::vector<float> scores(cands.size());
    // The 0.6 handed to the rerank is the same relevance share used in the scores below. For a
    // final score of 0.5 and relevance 0.8 the result carries 0.2 + 0.48 = 0.68.
    if (importance_rerank(&cfg, ctx.data(), scored.data(), order.data(), cands.size(), 0.6) == 0) {
      for (size_t i = 0; i < cands.size(); ++i)
        scores[i] = static_cast<float>(0.4 * scored[i].final_score + 0.6 * cands[i].relevance);
    } else {
      // Without the ordering the hits go out in fetch order with their relevance.
      for (size_t i = 0; i < cands.size(); ++i) order[i] = i, scores[i] = cands[i].relevance;
    }
    return qz::memory::place(cands, order, scores, k, results);
  });
}

QZ_API int memory_search_filtered(QZ_MemoryLayer* layer, const float* query_embedding, size_t k,
                                  QZ_MemoryResult* results, QZ_DistanceType distance_type,
                                  int memory_type, const char* source, time_t min_timestamp,
                                  time_t max_timestamp) {
  if (!layer || !query_embedding || !results || !qz::valid_distance(distance_type)) return -1;
  return qz::guarded(-1, [&] {
    std::string filter;
    if (!qz::memory::filter_text(memory_type, source, &filter)) return -1;
    // A bound of 0 or less means no bound on that side.
    const bool windowed = min_timestamp > 0 || max_timestamp > 0;
    auto in_window = [&](const Candidate& c) {
      if (!c.list) return false;
      // An undated memory passes any window here, whereas memory_search_advanced drops it once a
      // lower bound is set.
      if (!windowed || !c.dated) return true;
      const time_t t = std::max<time_t>(c.created, 0);
      return t >= min_timestamp && (max_timestamp <= 0 || t <= max_timestamp);
    };
    qz::SearchHits hits;
    std::vector<Candidate> cands;
    // Asks for exactly k, without the 3k margin, since fetch order is the final order and no
    // reranking follows.
    if (qz::memory::gather(layer->db, query_embedding, k, distance_type, filter, in_window, &hits,
                           &cands) < 0)
      return -1;
    std::vector<size_t> order(cands.size());
    std::vector<float> scores(cands.size());
    for (size_t i = 0; i < cands.size(); ++i) order[i] = i, scores[i] = cands[i].relevance;
    return qz::memory::place(cands, order, scores, k, results);
  });
}

QZ_API QZ_MemorySearchOptions memory_search_options_default(void) {
  QZ_MemorySearchOptions o{};
  o.temporal_weight = 0.0f;
  // The same 0.4 share of importance that memory_search uses.
  o.importance_weight = 0.4f;
  o.include_linked = 0;
  o.link_boost = 0.1f;
  o.min_timestamp = 0;
  o.max_timestamp = 0;
  // Has to be set explicitly: the zero from the initializer would filter on type 0, while a
  // negative value means any type.
  o.memory_type = -1;
  o.source = nullptr;
  return o;
}

QZ_API int memory_search_advanced(QZ_MemoryLayer* layer, const float* query_embedding, size_t k,
                                  QZ_MemoryResult* results, QZ_DistanceType distance_type,
                                  const QZ_MemorySearchOptions* options) {
  if (!layer || !query_embedding || !results || !qz::valid_distance(distance_type)) return -1;
  return qz::guarded(-1, [&] {
    // Null options mean the defaults. The copy is shallow, so `source` still points at the
    // caller's string.
    const QZ_MemorySearchOptions o = options ? *options : memory_search_options_default();
    std::string filter;
    if (!qz::memory::filter_text(o.memory_type, o.source, &filter)) return -1;
    auto in_window = [&](const Candidate& c) {
      if (!c.list) return false;
      // An undated memory counts as time 0: it fails any positive lower bound and passes any upper
      // one.
      if (!c.dated) return o.min_timestamp <= 0;
      return std::max<time_t>(c.created, 0) >= o.min_timestamp &&
             (o.max_timestamp <= 0 || c.created <= o.max_timestamp);
    };
    qz::SearchHits hits;
    std::vector<Candidate> cands;
    if (qz::memory::gather(layer->db, query_embedding, qz::memory::fetch_size(k), distance_type,
                           filter, in_window, &hits, &cands) < 0)
      return -1;
    const time_t now = qz::wall_time_now();
    std::vector<float> relevance;
    for (Candidate& c : cands) {
      float rel = c.relevance;
      const float w = o.temporal_weight;
      // A creation time of 0, which undated memories also have, carries no age, so relevance
      // stands unblended.
      if (w > 0.0f && c.created != 0) {
        const double days = (static_cast<double>(now) - static_cast<double>(c.created)) / 86400.0;
        // Recency decays with a seven-day constant: 1.0 now, about 0.37 after a week. The cap
        // holds a timestamp in the future at 1.0. With weight 0.5 and relevance 0.8, a week-old
        // memory gets about 0.58.
        const float recency = static_cast<float>(std::min(1.0, std::exp(-days / 7.0)));
        rel = w * recency + (1.0f - w) * c.relevance;
      }
      // `list` cannot be null here, as in_window rejected such hits. The links are parsed only to
      // be counted, then each record and the array are released.
      if (const char* links = find_value(c.list, "memory_links")) {
        size_t n = 0;
        QZ_MemoryLink* l = qz::memory::read_links(links, &n);
        for (size_t j = 0; j < n; ++j) qz::memory::memory_link_free(&l[j]);
        std::free(l);
        c.link_count = n;
      }
      relevance.push_back(rel);
    }
    if (cands.empty()) return 0;
    const QZ_ImportanceConfig cfg = qz::memory::search_importance(layer);
    std::vector<float> scores(cands.size());
    for (size_t i = 0; i < cands.size(); ++i) {
      QZ_ImportanceContext x = qz::memory::context_of(cands[i], now);
      x.relationship_count = cands[i].link_count;
      // The count is split in half rather than by direction; the odd one goes to outgoing, so 5
      // links give 2 and 3.
      x.incoming_links = cands[i].link_count / 2;
      x.outgoing_links = cands[i].link_count - x.incoming_links;
      QZ_ImportanceResult r;
      qz::importance::calculate(cfg, x, r);
      const float iw = o.importance_weight;
      // `relevance[i]` already includes recency, while the importance context was given the plain
      // similarity.
      scores[i] = iw * static_cast<float>(r.final_score) + (1.0f - iw) * relevance[i];
    }
    // The exchange sort: each position in turn takes every later hit with a strictly higher
    // score, which fixes where equal scores end up.
    std::vector<size_t> order(cands.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Scores 0.5, 0.5, 0.9 end as indexes 2, 1, 0: the swap that brings the best forward sends the
    // first hit behind its equal. A stable sort would give 2, 0, 1. There are at most 100
    // candidates, so the quadratic cost stays small.
    for (size_t i = 0; i < order.size(); ++i)
      for (size_t j = i + 1; j < order.size(); ++j)
        if (scores[order[j]] > scores[order[i]]) std::swap(order[i], order[j]);
    return qz::memory::place(cands, order, scores, k, results);
  });
}

QZ_API int memory_get_related(QZ_MemoryLayer* layer, const char* memory_id, size_t k,
                              QZ_MemoryResult* results) {
  if (!layer || !memory_id || !results) return -1;
  return qz::guarded(-1, [&] {
    QZ_MemoryResult self{};
    if (memory_get(layer, memory_id, &self) != 0) return -1;
    std::unique_ptr<QZ_MemoryResult, void (*)(QZ_MemoryResult*)> hold(&self, memory_result_free);
    size_t placed = 0;
    const QZ_MemoryMetadata* md = self.metadata;
    // Follows the stored order of the related ids, with no scoring. An id that cannot be read is
    // skipped without using up one of the k places.
    for (size_t i = 0; md && i < md->related_count && placed < k; ++i) {
      QZ_MemoryResult r{};
      // On 0 the record's contents pass to the caller's slot and must not be freed here; on -2
      // whatever was filled in is released.
      const int rc = memory_get(layer, md->related_memory_ids[i], &r);
      if (rc == 0)
        results[placed++] = r;
      else if (rc == -2)
        memory_result_free(&r);
    }
    return static_cast<int>(placed);
  });
}

QZ_API int memory_link_create(QZ_MemoryLayer* layer, const char* source_id, const char* target_id,
                              QZ_MemoryLinkType link_type, float strength, const char* reason) {
  if (!layer || !source_id || !target_id) return -1;
  // The link text carries these strings unescaped: a quote would end them early and change what
  // a reader finds.
  if (std::strchr(source_id, '"') || std::strchr(target_id, '"') ||
      (reason && std::strchr(reason, '"')))
    return -1;
  return qz::guarded(-1, [&] {
    float s = strength;
    // Written as a negated comparison so that NaN also lands on 0.1.
    if (!(s >= 0.1f)) s = 0.1f;
    if (s > 1.0f) s = 1.0f;
    const int type = qz::memory::raw_link_type(link_type);
    // Held over both halves, so another link create or remove cannot slip in between a read and
    // its write-back.
    qz::MutexLock lock(layer->mutex);
    if (qz::memory::upsert_link(layer, source_id, target_id, type, s, reason) != 0) return -1;
    // The way back is a tenth weaker, with the same floor: 1.0 is stored as 0.9, while 0.1 would
    // become 0.09 and stays 0.1. If this half fails, the call returns -1 with the first half
    // already stored; a repeat call updates that link instead of adding another.
    return qz::memory::upsert_link(layer, target_id, source_id, qz::memory::reciprocal(type),
                                   std::max(0.1f, 0.9f * s), reason);
  });
}

QZ_API int memory_link_remove(QZ_MemoryLayer* layer, const char* source_id, const char* target_id) {
  if (!layer || !source_id || !target_id) return -1;
  return qz::guarded(-1, [&] {
    qz::MutexLock lock(layer->mutex);
    // A missing link counts as success, so a link present at only one end can still be removed
    // from either side.
    if (qz::memory::drop_link(layer, source_id, target_id) != 0) return -1;
    return qz::memory::drop_link(layer, target_id, source_id);
  });
}

QZ_API int memory_link_get(QZ_MemoryLayer* layer, const char* memory_id, QZ_MemoryLink* links,
                           size_t max_links) {
  if (!layer || !memory_id || !links) return -1;
  return qz::guarded(-1, [&] {
    QZ_MemoryResult got{};
    if (memory_get(layer, memory_id, &got) != 0) return -1;
    std::unique_ptr<QZ_MemoryResult, void (*)(QZ_MemoryResult*)> hold(&got, memory_result_free);
    const QZ_MemoryMetadata* md = got.metadata;
    size_t n = 0;
    for (; md && n < md->link_count && n < max_links; ++n)
      if (!qz::memory::copy_link(md->links[n], &links[n])) break;
    return static_cast<int>(n);
  });
}

QZ_API QZ_MemoryLinkType memory_link_reciprocal(QZ_MemoryLinkType link_type) {
  return static_cast<QZ_MemoryLinkType>(
      qz::memory::reciprocal(qz::memory::raw_link_type(link_type)));
}

QZ_API int memory_record_access(QZ_MemoryLayer* layer, const char* memory_id, float relevance) {
  (void)relevance;
  if (!layer || !memory_id) return -1;
  return qz::guarded(-1, [&] {
    QZ_MemoryResult got{};
    if (memory_get(layer, memory_id, &got) != 0) return -1;
    std::unique_ptr<QZ_MemoryResult, void (*)(QZ_MemoryResult*)> hold(&got, memory_result_free);
    // Without metadata there is no counter to raise, so the call succeeds without writing.
    if (!got.metadata) return 0;
    ++got.metadata->access_count;
    got.metadata->last_accessed = qz::wall_time_now();
    return memory_update(layer, memory_id, nullptr, got.metadata);
  });
}

}  // extern "C"
