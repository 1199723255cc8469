// Grouped search: one oversampled database search, its hits bucketed by one metadata value, the
// buckets ordered by their nearest hit.
#include "search/group_search.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/enum_arg.hpp"
#include "math/oversample.hpp"
#include "schema/search_hits.hpp"
#include "search/fetch_hits.hpp"

namespace {

constexpr size_t kDefaultGroupLimit = 10;
constexpr size_t kDefaultHitsPerGroup = 3;

struct GroupEntry {
  size_t index;  // position in the database's hit list
  float distance;
};

struct GroupBucket {
  std::string_view key;  // borrowed from the hit copy, which outlives the buckets
  std::vector<GroupEntry> hits;
  float best = std::numeric_limits<float>::max();
};

// Nearest first with NaN last, a total order (NaN would break the sort's ordering rule).
bool group_nearer(float a, float b) noexcept {
  if (std::isnan(a)) return false;
  return std::isnan(b) || a < b;
}

// The value of the hit's first pair with `key`, or null when it has none or the pair no value.
const char* group_value_of(const QZ_SearchResult& hit, const char* key) noexcept {
  if (!hit.vector) return nullptr;
  for (const QZ_Metadata* m = hit.vector->metadata; m; m = m->next)
    if (m->key && std::strcmp(m->key, key) == 0) return m->value;
  return nullptr;
}

// Builds the owned output from the ordered buckets; false (after freeing what was built) when
// memory runs out.
bool emit(const std::vector<const GroupBucket*>& order, size_t hits_per_group,
          QZ_GroupedResult* out) {
  if (order.empty()) return true;
  out->groups = static_cast<QZ_SearchGroup*>(std::calloc(order.size(), sizeof(QZ_SearchGroup)));
  if (!out->groups) return false;
  out->group_count = order.size();
  for (size_t g = 0; g < order.size(); ++g) {
    const GroupBucket& b = *order[g];
    QZ_SearchGroup& dst = out->groups[g];
    dst.group_value = static_cast<char*>(std::malloc(b.key.size() + 1));
    const size_t n = std::min(b.hits.size(), hits_per_group);
    dst.hits = static_cast<QZ_GroupHit*>(std::malloc(n * sizeof(QZ_GroupHit)));
    if (!dst.group_value || !dst.hits) {
      group_search_free_result(out);
      return false;
    }
    std::memcpy(dst.group_value, b.key.data(), b.key.size());
    dst.group_value[b.key.size()] = '\0';
    for (size_t i = 0; i < n; ++i) dst.hits[i] = QZ_GroupHit{b.hits[i].index, b.hits[i].distance};
    dst.hit_count = n;
  }
  return true;
}

int run_group_search(const QZ_Database* db, const float* query, const QZ_GroupSearchConfig& cfg,
                     QZ_GroupedResult* result) {
  const size_t group_limit = cfg.group_limit ? cfg.group_limit : kDefaultGroupLimit;
  const size_t hits_per_group = cfg.hits_per_group ? cfg.hits_per_group : kDefaultHitsPerGroup;
  if (!qz::valid_distance_raw(cfg.distance_type)) return -1;
  // A product too large to hold asks for every row, which is what any such size amounts to.
  const size_t wanted =
      cfg.oversample ? cfg.oversample
                     : qz::math::oversampled(qz::saturating_mul(group_limit, hits_per_group));

  qz::SearchHits hits;
  const int n = qz::fetch::search(hits, db, query, wanted, cfg.distance_type);
  if (n < 0) return -1;
  result->total_hits = hits.size();
  if (hits.size() == 0) return 0;

  std::vector<GroupBucket> buckets;
  std::unordered_map<std::string_view, size_t> by_key;
  for (size_t i = 0; i < hits.size(); ++i) {
    const char* value = group_value_of(hits[i], cfg.group_by);
    if (!value) continue;
    // A hit whose bucket or slot cannot be allocated is left out of the groups.
    try {
      auto [it, fresh] = by_key.try_emplace(std::string_view(value), buckets.size());
      if (fresh) {
        try {
          buckets.push_back(GroupBucket{it->first, {}, std::numeric_limits<float>::max()});
        } catch (const std::bad_alloc&) {
          by_key.erase(it);
          throw;
        }
      }
      GroupBucket& b = buckets[it->second];
      const float d = hits[i].distance;
      b.hits.push_back(GroupEntry{i, d});
      if (d < b.best) b.best = d;
    } catch (const std::bad_alloc&) {
    }
  }
  if (buckets.empty()) return 0;

  // Stable sorts: equal distances keep the database's order, equal best distances first-seen.
  for (GroupBucket& b : buckets)
    std::stable_sort(b.hits.begin(), b.hits.end(), [](const GroupEntry& x, const GroupEntry& y) {
      return group_nearer(x.distance, y.distance);
    });
  std::vector<const GroupBucket*> order;
  order.reserve(buckets.size());
  for (const GroupBucket& b : buckets) order.push_back(&b);
  std::stable_sort(order.begin(), order.end(), [](const GroupBucket* x, const GroupBucket* y) {
    return group_nearer(x->best, y->best);
  });
  if (order.size() > group_limit) order.resize(group_limit);
  return emit(order, hits_per_group, result) ? 0 : -1;
}

}  // namespace

extern "C" {

QZ_API void group_search_config_init(QZ_GroupSearchConfig* config) {
  if (!config) return;
  *config = QZ_GroupSearchConfig{nullptr, kDefaultGroupLimit, kDefaultHitsPerGroup,
                                 QZ_DISTANCE_EUCLIDEAN, 0};
}

QZ_API int group_search(const QZ_Database* db, const float* query, size_t dimension,
                        const QZ_GroupSearchConfig* config, QZ_GroupedResult* result) {
  if (!db || !query || !config || !result || !config->group_by) return -1;
  // The database reads its own dimension's worth of floats from the query.
  if (dimension == 0 || dimension != database_dimension(db)) return -1;
  *result = QZ_GroupedResult{};
  const int rc = qz::guarded(-1, [&] { return run_group_search(db, query, *config, result); });
  if (rc != 0) group_search_free_result(result);
  return rc;
}

QZ_API void group_search_free_result(QZ_GroupedResult* result) {
  if (!result) return;
  if (result->groups) {
    for (size_t g = 0; g < result->group_count; ++g) {
      std::free(result->groups[g].group_value);
      std::free(result->groups[g].hits);
    }
    std::free(result->groups);
  }
  *result = QZ_GroupedResult{};
}

}  // extern "C"
