// Recommendation: examples turned into one query vector, searched once with oversampling.
#include "features/recommend.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/enum_arg.hpp"
#include "schema/search_hits.hpp"
#include "search/fetch_hits.hpp"
#include "storage/database_face.hpp"

namespace {

constexpr float kDefaultPositiveWeight = 1.0f;
constexpr float kDefaultNegativeWeight = 0.5f;
constexpr size_t kDefaultOversample = 2;
constexpr double kNearZeroSumOfSquares = 1e-30;

QZ_RecommendConfig defaults() noexcept {
  return QZ_RecommendConfig{kDefaultPositiveWeight, kDefaultNegativeWeight, QZ_DISTANCE_COSINE,
                            kDefaultOversample, 1};
}

// Scales q to unit length; a vector too close to zero to have a direction stays as it is.
void l2_normalize(std::vector<float>& q) noexcept {
  double sum = 0.0;
  for (float x : q) sum += static_cast<double>(x) * static_cast<double>(x);
  if (sum < kNearZeroSumOfSquares) return;
  const double inv = 1.0 / std::sqrt(sum);
  for (float& x : q) x = static_cast<float>(static_cast<double>(x) * inv);
}

// The component-wise sum of `count` rows of `dim` floats, in row order, in floats.
std::vector<float> row_sum(const float* rows, size_t count, size_t dim) {
  std::vector<float> s(dim, 0.0f);
  for (size_t r = 0; r < count; ++r)
    for (size_t j = 0; j < dim; ++j) s[j] += rows[r * dim + j];
  return s;
}

// positive_weight x mean(positives) - negative_weight x mean(negatives), normalised.
std::vector<float> example_query(const float* pos, size_t npos, const float* neg, size_t nneg,
                                 size_t dim, const QZ_RecommendConfig& cfg) {
  std::vector<float> q = row_sum(pos, npos, dim);
  const float pscale = cfg.positive_weight / static_cast<float>(npos);
  for (float& x : q) x *= pscale;
  if (neg && nneg) {
    const std::vector<float> n = row_sum(neg, nneg, dim);
    const float nscale = cfg.negative_weight / static_cast<float>(nneg);
    for (size_t j = 0; j < dim; ++j) q[j] = q[j] - nscale * n[j];
  }
  l2_normalize(q);
  return q;
}

// k x factor, at least k (a factor of 0); a product too large to hold asks for every row.
size_t search_size(size_t k, size_t factor_times) { return std::max(k, factor_times); }

// Searches with q and writes, in hit order, up to k results for hits that carry a vector and
// name a row below the count, skipping the rows in `excluded` (sorted). The number written, or -1.
int search_and_convert(const QZ_Database* db, const std::vector<float>& q, size_t size, size_t k,
                       int type, const std::vector<size_t>& excluded, QZ_RecommendResult* results) {
  qz::SearchHits hits;
  if (qz::fetch::search(hits, db, q.data(), size, type) < 0) return -1;
  const size_t count = database_count(db);
  size_t written = 0;
  for (size_t i = 0; i < hits.size() && written < k; ++i) {
    const QZ_SearchResult& h = hits[i];
    if (!h.vector || h.id >= count) continue;
    if (std::binary_search(excluded.begin(), excluded.end(), h.id)) continue;
    results[written++] = QZ_RecommendResult{h.id, h.distance};
  }
  return static_cast<int>(written);
}

// Copies the example rows, positives then negatives, under the database's read lock, so no write
// can move or free the row store while they are read. False for a row the database cannot
// return (not below the count, or no row store).
bool copy_rows(const QZ_Database* db, const size_t* ids, size_t n, size_t dim, float* out) {
  bool copied = true;
  qz::db::read_rows(db, [&](const qz::db::Rows& rows) {
    const QZ_SoAStorage* store = rows.store;
    if (!store || store->dimension != dim) {
      copied = n == 0;
      return;
    }
    for (size_t i = 0; i < n; ++i) {
      const size_t row = ids[i];
      if (!rows.holds(row)) {
        copied = false;
        return;
      }
      std::copy_n(store->data + row * dim, dim, out + i * dim);
    }
  });
  return copied;
}

bool dims_fit(size_t rows, size_t dim) {
  size_t n;
  return qz::checked_mul(rows, dim, &n);
}

}  // namespace

extern "C" {

QZ_API void recommend_config_init(QZ_RecommendConfig* config) {
  if (config) *config = defaults();
}

QZ_API int recommend_by_vector(const QZ_Database* db, const float* positive_vectors,
                               size_t positive_count, const float* negative_vectors,
                               size_t negative_count, size_t dimension, size_t k,
                               const QZ_RecommendConfig* config, QZ_RecommendResult* results) {
  if (!db || !positive_vectors || !results || k == 0 || positive_count == 0) return -1;
  if (dimension == 0 || dimension != database_dimension(db)) return -1;
  const QZ_RecommendConfig cfg = config ? *config : defaults();
  if (!qz::valid_distance_raw(cfg.distance_type)) return -1;
  if (!dims_fit(positive_count, dimension) || !dims_fit(negative_count, dimension)) return -1;
  return qz::guarded(-1, [&] {
    const std::vector<float> q = example_query(positive_vectors, positive_count, negative_vectors,
                                               negative_count, dimension, cfg);
    const size_t size = search_size(k, qz::saturating_mul(k, cfg.oversample));
    return search_and_convert(db, q, size, k, cfg.distance_type, {}, results);
  });
}

QZ_API int recommend_by_id(const QZ_Database* db, const size_t* positive_ids, size_t positive_count,
                           const size_t* negative_ids, size_t negative_count, size_t k,
                           const QZ_RecommendConfig* config, QZ_RecommendResult* results) {
  if (!db || !positive_ids || !results || k == 0 || positive_count == 0) return -1;
  const size_t dim = database_dimension(db);
  if (dim == 0) return -1;
  const QZ_RecommendConfig cfg = config ? *config : defaults();
  if (!qz::valid_distance_raw(cfg.distance_type)) return -1;
  const size_t nneg = negative_ids ? negative_count : 0;
  if (!dims_fit(positive_count, dim) || !dims_fit(nneg, dim)) return -1;
  return qz::guarded(-1, [&] {
    std::vector<float> pos(positive_count * dim);
    std::vector<float> neg(nneg * dim);
    if (!copy_rows(db, positive_ids, positive_count, dim, pos.data()) ||
        !copy_rows(db, negative_ids, nneg, dim, neg.data()))
      return -1;
    const std::vector<float> q =
        example_query(pos.data(), positive_count, neg.data(), nneg, dim, cfg);

    std::vector<size_t> excluded;
    if (cfg.exclude_input) {
      excluded.assign(positive_ids, positive_ids + positive_count);
      if (nneg) excluded.insert(excluded.end(), negative_ids, negative_ids + nneg);
      std::sort(excluded.begin(), excluded.end());
    }
    // Room for the examples themselves, so leaving them out can still leave k results.
    const size_t wanted = qz::saturating_add(k, excluded.size());
    const size_t size = search_size(k, qz::saturating_mul(cfg.oversample, wanted));
    return search_and_convert(db, q, size, k, cfg.distance_type, excluded, results);
  });
}

QZ_API int recommend_discover(const QZ_Database* db, const float* target, const float* context,
                              size_t dimension, size_t k, const QZ_RecommendConfig* config,
                              QZ_RecommendResult* results) {
  if (!db || !target || !context || !results || k == 0) return -1;
  if (dimension == 0 || dimension != database_dimension(db)) return -1;
  const QZ_RecommendConfig cfg = config ? *config : defaults();
  if (!qz::valid_distance_raw(cfg.distance_type)) return -1;
  return qz::guarded(-1, [&] {
    std::vector<float> q(dimension);
    for (size_t j = 0; j < dimension; ++j) q[j] = target[j] - context[j];
    l2_normalize(q);
    const size_t size = search_size(k, qz::saturating_mul(k, cfg.oversample));
    return search_and_convert(db, q, size, k, cfg.distance_type, {}, results);
  });
}

}  // extern "C"
