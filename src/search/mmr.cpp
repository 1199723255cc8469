// MMR re-ranking. Each candidate's redundancy is kept as a running maximum, updated against the
// newest pick only (one batch of distances per pick), which gives the same picks as comparing
// every candidate with every earlier pick.
#include "search/mmr.h"

#include <climits>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/enum_arg.hpp"
#include "math/kernels.hpp"
#include "math/score_order.hpp"
#include "schema/search_hits.hpp"
#include "schema/vector.h"
#include "search/fetch_hits.hpp"
#include "storage/database.h"

namespace {

// Picks results one at a time, trading a candidate's relevance against its similarity to what has
// already been picked. mmr_rerank takes candidates from the caller, while mmr_search fetches them
// from the database and copies their vectors; both end in rerank. There, relevances are normalised
// once, then each round picks the best remaining candidate and raises the redundancy of the
// others. Working buffers are local, so no state is kept between calls.
constexpr float kDefaultLambda = 0.7f;

// Turns a distance into a similarity where larger means closer. Cosine distances from 0 to 2 map
// to 1 down to 0, so 0.5 gives 0.75; in the last form negative distances count as 0, which keeps
// the divisor at 1 or more.
float distance_to_similarity(float d, int type) noexcept {
  if (type == QZ_DISTANCE_COSINE) return (2.0f - d) / 2.0f;
  if (type == QZ_DISTANCE_DOT_PRODUCT) return static_cast<float>(1.0 / (1.0 + std::exp(double{d})));
  return 1.0f / (1.0f + (d < 0.0f ? 0.0f : d));  // a NaN distance stays NaN
}

// Min-max normalisation over the numbers; NaN relevances stay NaN.
void normalize_scores(std::vector<float>& rel) noexcept {
  if (rel.size() == 1) {
    rel[0] = 1.0f;
    return;
  }
  bool any = false;
  float lo = 0.0f, hi = 0.0f;
  for (float r : rel) {
    if (std::isnan(r)) continue;
    if (!any) {
      lo = hi = r;
      any = true;
    }
    if (r < lo) lo = r;
    if (r > hi) hi = r;
  }
  if (!any) return;
  // Nearly equal relevances all become 1, which avoids dividing by almost nothing and leaves the
  // choice to redundancy. Otherwise 0.2, 0.5 and 0.8 become 0, 0.5 and 1.
  const bool flat = static_cast<double>(hi) - static_cast<double>(lo) < 1e-12;
  for (float& r : rel) {
    if (std::isnan(r)) continue;
    r = flat ? 1.0f : (r - lo) / (hi - lo);
  }
}

// distance(a, b) for every row b of `rows`: the library's kernels, or -1 for a type outside
// QZ_DistanceType (as distance() answers).
void distances_from(int type, const float* a, const float* rows, size_t n, size_t dim,
                    float* out) noexcept {
  if (!qz::valid_distance_raw(type)) {
    for (size_t j = 0; j < n; ++j) out[j] = -1.0f;
    return;
  }
  qz::kernels::score_rows(static_cast<QZ_DistanceType>(type), a, rows, dim, n, dim, out);
}

// True when value v at a later position should replace the best so far.
bool beats(float v, float best) noexcept { return qz::math::score_before(v, best); }

// Expects count above 0, vectors packed one after another and room in results for the smaller of k
// and count. Returns the number of picks, or -1.
int rerank(const float* candidates, size_t dimension, const size_t* ids, const float* dists,
           size_t count, size_t k, const QZ_MMRConfig* config, QZ_MMRResult* results) {
  float lambda = config ? config->lambda : kDefaultLambda;
  if (lambda < 0.0f) lambda = 0.0f;
  if (lambda > 1.0f) lambda = 1.0f;
  const int type = config ? config->distance_type : QZ_DISTANCE_COSINE;
  const size_t picks = k < count ? k : count;
  if (picks > static_cast<size_t>(INT_MAX)) return -1;
  size_t bytes;
  // The product itself is not used; the check ensures that the row offsets computed below cannot
  // wrap.
  if (!qz::checked_mul(count, dimension, &bytes)) return -1;

  std::vector<float> rel(count);
  for (size_t j = 0; j < count; ++j) rel[j] = distance_to_similarity(dists[j], type);
  normalize_scores(rel);

  // Where a pick's vector comes from: the first candidate carrying its id.
  std::vector<size_t> first_of(count);
  {
    std::unordered_map<size_t, size_t> seen;
    seen.reserve(count);
    // emplace keeps the first position for a repeated id: ids 4, 8, 4 give 0, 1, 0.
    for (size_t j = 0; j < count; ++j) first_of[j] = seen.emplace(ids[j], j).first->second;
  }

  // Starts at zero, so the first pick is decided by relevance alone.
  std::vector<float> redundancy(count, 0.0f);
  std::vector<float> scratch(count);
  std::vector<char> picked(count, 0);
  const float keep = 1.0f - lambda;
  for (size_t p = 0; p < picks; ++p) {
    // SIZE_MAX means nothing chosen yet. The first unpicked candidate is then accepted even if its
    // value is NaN, and since picks never exceeds count, best ends up a valid index.
    size_t best = SIZE_MAX;
    float best_value = 0.0f;
    for (size_t j = 0; j < count; ++j) {
      if (picked[j]) continue;
      // With lambda 0.7, relevance 1.0 and redundancy 0.9 give 0.43, while relevance 0.7 and
      // redundancy 0.1 give 0.46, so the less relevant but more distinct candidate wins.
      const float v = lambda * rel[j] - keep * redundancy[j];
      if (best == SIZE_MAX || beats(v, best_value)) {
        best = j;
        best_value = v;
      }
    }
    picked[best] = 1;
    // The last value is the distinctness from earlier picks, which is 1 for the first pick.
    results[p] = {ids[best], best_value, rel[best], 1.0f - redundancy[best]};
    // No later round would read the redundancies, so the final batch of distances is skipped.
    if (p + 1 == picks) break;
    distances_from(type, candidates + first_of[best] * dimension, candidates, count, dimension,
                   scratch.data());
    for (size_t j = 0; j < count; ++j) {
      if (picked[j]) continue;
      const float s = distance_to_similarity(scratch[j], type);
      // A NaN similarity fails this comparison and leaves the maximum as it was.
      if (s > redundancy[j]) redundancy[j] = s;
    }
  }
  return static_cast<int>(picks);
}

}  // namespace

extern "C" {

QZ_API void mmr_config_init(QZ_MMRConfig* config) {
  if (!config) return;
  config->lambda = kDefaultLambda;
  config->distance_type = QZ_DISTANCE_COSINE;
}

// The query is checked for null but not otherwise read: relevance comes from candidate_distances,
// which must be measured with the configured distance type.
QZ_API int mmr_rerank(const float* query, size_t dimension, const float* candidates,
                      const size_t* candidate_indices, const float* candidate_distances,
                      size_t candidate_count, size_t k, const QZ_MMRConfig* config,
                      QZ_MMRResult* results) {
  if (!query || !candidates || !candidate_indices || !candidate_distances || !results) return -1;
  if (dimension == 0 || candidate_count == 0 || k == 0) return -1;
  return qz::guarded(-1, [&] {
    return rerank(candidates, dimension, candidate_indices, candidate_distances, candidate_count, k,
                  config, results);
  });
}

QZ_API int mmr_search(const void* db_ptr, const float* query, size_t dimension, size_t k,
                      size_t oversample, const QZ_MMRConfig* config, QZ_MMRResult* results) {
  const auto* db = static_cast<const QZ_Database*>(db_ptr);
  if (!db || !query || !results || dimension == 0 || k == 0) return -1;
  // The query and the copied rows are read with this dimension, so it has to equal the database's.
  if (dimension != database_dimension(db)) return -1;
  QZ_MMRConfig cfg;
  mmr_config_init(&cfg);
  if (config) cfg = *config;
  if (!qz::valid_distance_raw(cfg.distance_type)) return -1;
  return qz::guarded(-1, [&]() -> int {
    // An oversample of 0 counts as 1; k = 10 with oversample 3 asks for 30 candidates.
    const size_t wanted = qz::saturating_mul(oversample == 0 ? size_t{1} : oversample, k);
    if (database_count(db) == 0) return 0;
    std::vector<float> vectors;
    std::vector<size_t> ids;
    std::vector<float> dists;
    {
      // The scope releases the hits before re-ranking, which works on the copies.
      qz::SearchHits hits;
      const int n = qz::fetch::search(hits, db, query, wanted < k ? k : wanted, cfg.distance_type);
      if (n < 0) return -1;
      const size_t rows = database_count(db);
      vectors.reserve(static_cast<size_t>(n) * dimension);
      for (int i = 0; i < n; ++i) {
        const QZ_SearchResult& h = hits[static_cast<size_t>(i)];
        // A hit without a usable vector is left out of all three arrays, which must stay parallel.
        if (!h.vector || !h.vector->data || h.vector->dimension != dimension || h.id >= rows)
          continue;
        vectors.insert(vectors.end(), h.vector->data, h.vector->data + dimension);
        ids.push_back(h.id);
        dists.push_back(h.distance);
      }
    }
    if (ids.empty()) return 0;
    return rerank(vectors.data(), dimension, ids.data(), dists.data(), ids.size(), k, &cfg,
                  results);
  });
}

}  // extern "C"
