// Hybrid search: a database k-NN search and a BM25 search fused into one ranked list.
#include "search/hybrid_search.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/clock.hpp"
#include "core/enum_arg.hpp"
#include "math/score_order.hpp"
#include "multimodal/bm25.hpp"
#include "schema/search_hits.hpp"
#include "search/fetch_hits.hpp"

// Runs a query against the database and the BM25 index, merges both hit lists by id into one
// table, scores the rows with the configured fusion and hands back the best k. The other search
// entry points are thin calls into hybrid_search_with_stats, which pass null for a side they leave
// out. The searcher borrows the database and the index, so both must outlive it. Its mutex covers
// the configuration and is held for a whole search, so a setter waits until a running search ends.
struct QZ_HybridSearcher {
  const QZ_Database* db;
  QZ_BM25Index* bm25;
  QZ_HybridConfig config;
  std::mutex mutex;
};

namespace {

// The configuration's enumerations as raw integers: set_config stores whatever a caller gave.
template <class E>
int raw_int(const E& e) {
  return static_cast<int>(qz::raw_enum(e));
}

// The dot-product "distance" is the negated dot product, which reaches -1 and below, where
// 1 / (1 + d) divides by zero and then reverses the order; the logistic form stays monotone.
double similarity(float distance, int type) {
  // Both forms fall as the distance grows, so larger means better, as with BM25. A cosine distance
  // of 1 gives 0.5; a dot-product distance of -2 gives 1 / (1 + e^-2), about 0.88, where the other
  // form would give -1.
  const double d = static_cast<double>(distance);
  return type == QZ_DISTANCE_DOT_PRODUCT ? 1.0 / (1.0 + std::exp(d)) : 1.0 / (1.0 + d);
}

// One document as seen by both sides. Ranks start at 1, and 0 means that side did not return the
// id; test the rank for presence, since a score of 0 can also be genuine.
struct CandidateEntry {
  size_t id;
  double vector_score;
  double text_score;
  size_t vector_rank;
  size_t text_rank;
  double combined_score;
};

// Rows sit in one vector so they can be fused and sorted in place, with a map from id to row
// position. Sorting makes those positions stale, so row() must not be called after the ranking
// step.
class FusionTable {
 public:
  explicit FusionTable(size_t room) {
    rows_.reserve(room);
    where_.reserve(room);
  }
  // Finds or creates the row for an id. try_emplace proposes the next free position and keeps the
  // old one if the id is known: ids 7, 9, 7 yield positions 0, 1, 0.
  CandidateEntry& row(size_t id) {
    const auto [it, added] = where_.try_emplace(id, rows_.size());
    if (added) rows_.push_back(CandidateEntry{id, 0.0, 0.0, 0, 0, 0.0});
    return rows_[it->second];
  }
  std::vector<CandidateEntry>& rows() { return rows_; }

 private:
  std::vector<CandidateEntry> rows_;
  std::unordered_map<size_t, size_t> where_;
};

// Running minimum and maximum. The first value seeds both ends, so scores 0.4 and 0.9 give 0.4 to
// 0.9 and not 0 to 0.9.
struct Range {
  double lo = 0.0, hi = 0.0;
  bool any = false;
  void take(double s) {
    lo = any ? std::min(lo, s) : s;
    hi = any ? std::max(hi, s) : s;
    any = true;
  }
};

}  // namespace

extern "C" {

QZ_API void hybrid_config_init(QZ_HybridConfig* config) {
  if (!config) return;
  config->fusion_type = QZ_FUSION_LINEAR;
  config->vector_weight = 0.5;
  config->text_weight = 0.5;
  config->rrf_k = 60.0;
  config->distance_type = QZ_DISTANCE_COSINE;
  // Zero lets the search derive the depth from k.
  config->prefetch_k = 0;
}

// Copies the configuration, or fills in the defaults when it is null. The BM25 index is required
// even if the caller plans vector searches alone.
QZ_API QZ_HybridSearcher* hybrid_create(const QZ_Database* db, QZ_BM25Index* bm25,
                                        const QZ_HybridConfig* config) {
  if (!db || !bm25) return nullptr;
  return qz::guarded<QZ_HybridSearcher*>(nullptr, [&] {
    auto* s = new QZ_HybridSearcher{db, bm25, {}, {}};
    if (config)
      s->config = *config;
    else
      hybrid_config_init(&s->config);
    return s;
  });
}

// Frees the searcher but not the database or the index. No other call may still be using it.
QZ_API void hybrid_destroy(QZ_HybridSearcher* searcher) { delete searcher; }

QZ_API double hybrid_linear_fusion(double vector_score, double text_score, double vector_weight,
                                   double text_weight) {
  return vector_weight * vector_score + text_weight * text_score;
}

// A rank of 0 contributes nothing. Ranks 1 and 3 with k = 60 give 1/61 + 1/63, about 0.0323.
QZ_API double hybrid_rrf_fusion(size_t vector_rank, size_t text_rank, double k) {
  double s = 0.0;
  if (vector_rank != 0) s += 1.0 / (static_cast<double>(vector_rank) + k);
  if (text_rank != 0) s += 1.0 / (static_cast<double>(text_rank) + k);
  return s;
}

QZ_API double hybrid_normalize_score(double score, double min_score, double max_score) {
  // The negated comparison catches equal, inverted and NaN bounds, which would otherwise spoil the
  // division. A side with a single hit therefore normalises to 0.5; a score of 0.8 within 0.5 to
  // 0.9 becomes 0.75.
  if (!(min_score < max_score)) return 0.5;
  return (score - min_score) / (max_score - min_score);
}

// Returns the number of results written, at most k, or -1. A side that fails or has an invalid
// setting adds no error of its own: the search goes on with whatever rows the table holds.
QZ_API int hybrid_search_with_stats(QZ_HybridSearcher* searcher, const float* query_vector,
                                    const char* query_text, size_t k, QZ_HybridResult* results,
                                    QZ_HybridStats* stats) {
  if (!searcher || !results || k == 0 || (!query_vector && !query_text)) return -1;
  return qz::guarded(-1, [&]() -> int {
    const uint64_t t_start = qz::monotonic_ns();
    QZ_HybridStats st{};
    // Taken after the start time, so the total includes any wait for another search on this
    // searcher.
    std::lock_guard<std::mutex> lock(searcher->mutex);
    const QZ_HybridConfig& c = searcher->config;

    // F saturates rather than wraps; each side is then asked for no more than it holds, so a huge
    // k or prefetch_k sizes nothing beyond the data.
    size_t fetch = c.prefetch_k != 0 ? c.prefetch_k : qz::saturating_mul<size_t>(k, 3);
    // A configured depth below k is raised to k: prefetch_k = 20 with k = 50 fetches 50. With
    // prefetch_k = 0 and k = 10 the depth is 30.
    fetch = std::max(fetch, k);
    const size_t vec_fetch =
        query_vector ? qz::math::bounded_fetch(fetch, database_count(searcher->db)) : 0;
    const size_t text_fetch =
        query_text ? qz::math::bounded_fetch(fetch, qz::bm25::document_count(searcher->bm25)) : 0;
    // Room for the case where the two sides share no id.
    FusionTable table(vec_fetch + text_fetch);

    Range vrange, trange;
    if (query_vector) {
      const uint64_t t0 = qz::monotonic_ns();
      const int type = raw_int(c.distance_type);
      if (vec_fetch > 0 && qz::valid_distance_raw(type)) {
        // The inner guard confines an exception to this side, so the text search still runs.
        qz::guarded_void([&] {
          qz::SearchHits hits;
          if (qz::fetch::search(hits, searcher->db, query_vector, vec_fetch, type) < 0) return;
          for (size_t i = 0; i < hits.size(); ++i) {
            const double s = similarity(hits[i].distance, type);
            vrange.take(s);
            CandidateEntry& row = table.row(hits[i].id);
            row.vector_score = s;
            // Counted from 1, because 0 marks an absent side.
            row.vector_rank = i + 1;
          }
        });
      }
      // Records the requested depth, before it is bounded by the collection size, not the number
      // of hits.
      st.vector_candidates = fetch;
      st.vector_search_time_ms = qz::ms_since(t0);
    }
    if (query_text) {
      const uint64_t t0 = qz::monotonic_ns();
      if (text_fetch > 0) {
        qz::guarded_void([&] {
          std::vector<QZ_BM25Result> hits(text_fetch);
          const int m = bm25_search(searcher->bm25, query_text, text_fetch, hits.data());
          // A negative return skips the loop and so counts as no text hits.
          for (int j = 0; j < m; ++j) {
            const double s = hits[static_cast<size_t>(j)].score;
            trange.take(s);
            // Merging compares doc_id with database ids directly, so documents must be indexed
            // under their database id.
            CandidateEntry& row = table.row(hits[static_cast<size_t>(j)].doc_id);
            row.text_score = s;
            row.text_rank = static_cast<size_t>(j) + 1;
          }
        });
      }
      st.text_candidates = fetch;
      st.text_search_time_ms = qz::ms_since(t0);
    }

    const uint64_t t_fuse = qz::monotonic_ns();
    const int fusion = raw_int(c.fusion_type);
    for (CandidateEntry& r : table.rows()) {
      // A missing side gets 0 rather than the 0.5 used for a flat range. The two sides are scaled
      // separately because BM25 scores and similarities have different ranges.
      const double nv =
          r.vector_rank != 0 ? hybrid_normalize_score(r.vector_score, vrange.lo, vrange.hi) : 0.0;
      const double nt =
          r.text_rank != 0 ? hybrid_normalize_score(r.text_score, trange.lo, trange.hi) : 0.0;
      switch (fusion) {
        case QZ_FUSION_LINEAR:
          r.combined_score = hybrid_linear_fusion(nv, nt, c.vector_weight, c.text_weight);
          break;
        case QZ_FUSION_RRF:
          r.combined_score = hybrid_rrf_fusion(r.vector_rank, r.text_rank, c.rrf_k);
          break;
        // Each reciprocal carries its own weight, so the plain helper does not fit. Weights 0.7
        // and 0.3 with ranks 2 and 1 and rrf_k = 60 give 0.7/62 + 0.3/61, about 0.0162.
        case QZ_FUSION_WEIGHTED_RRF: {
          double s = 0.0;
          if (r.vector_rank != 0)
            s += c.vector_weight / (static_cast<double>(r.vector_rank) + c.rrf_k);
          if (r.text_rank != 0) s += c.text_weight / (static_cast<double>(r.text_rank) + c.rrf_k);
          r.combined_score = s;
          break;
        }
        default:
          r.combined_score = 0.0;
          break;
      }
    }
    st.fusion_time_ms = qz::ms_since(t_fuse);

    std::vector<CandidateEntry>& rows = table.rows();
    const size_t n = std::min(k, rows.size());
    // Orders just the first n rows; the order among equal scores is unspecified.
    std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n), rows.end(),
                      [](const CandidateEntry& a, const CandidateEntry& b) {
                        return qz::math::score_before(a.combined_score, b.combined_score);
                      });
    for (size_t i = 0; i < n; ++i) {
      const CandidateEntry& r = rows[i];
      // The per-side scores go out as measured, before normalisation.
      results[i] = QZ_HybridResult{r.id,         r.combined_score, r.vector_score,
                                   r.text_score, r.vector_rank,    r.text_rank};
    }
    st.unique_candidates = rows.size();
    // Written on success alone; after a -1 the caller's struct is unchanged.
    if (stats) {
      st.total_time_ms = qz::ms_since(t_start);
      *stats = st;
    }
    return static_cast<int>(n);
  });
}

QZ_API int hybrid_search(QZ_HybridSearcher* searcher, const float* query_vector,
                         const char* query_text, size_t k, QZ_HybridResult* results) {
  return hybrid_search_with_stats(searcher, query_vector, query_text, k, results, nullptr);
}

QZ_API int hybrid_search_vector_only(QZ_HybridSearcher* searcher, const float* query_vector,
                                     size_t k, QZ_HybridResult* results) {
  return hybrid_search_with_stats(searcher, query_vector, nullptr, k, results, nullptr);
}

QZ_API int hybrid_search_text_only(QZ_HybridSearcher* searcher, const char* query_text, size_t k,
                                   QZ_HybridResult* results) {
  return hybrid_search_with_stats(searcher, nullptr, query_text, k, results, nullptr);
}

QZ_API int hybrid_set_config(QZ_HybridSearcher* searcher, const QZ_HybridConfig* config) {
  if (!searcher || !config) return -1;
  std::lock_guard<std::mutex> lock(searcher->mutex);
  searcher->config = *config;
  return 0;
}

QZ_API int hybrid_get_config(QZ_HybridSearcher* searcher, QZ_HybridConfig* config) {
  if (!searcher || !config) return -1;
  std::lock_guard<std::mutex> lock(searcher->mutex);
  *config = searcher->config;
  return 0;
}

QZ_API int hybrid_set_weights(QZ_HybridSearcher* searcher, double vector_weight,
                              double text_weight) {
  // Written as negations so that NaN is rejected too.
  if (!searcher || !(vector_weight >= 0.0) || !(text_weight >= 0.0)) return -1;
  const double sum = vector_weight + text_weight;
  if (!(sum > 0.0)) return -1;
  std::lock_guard<std::mutex> lock(searcher->mutex);
  // Scaled to sum to 1: weights 3 and 1 are stored as 0.75 and 0.25.
  searcher->config.vector_weight = vector_weight / sum;
  searcher->config.text_weight = text_weight / sum;
  return 0;
}

}  // extern "C"
