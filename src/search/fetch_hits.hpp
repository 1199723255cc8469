// A database search into hit slots of our own (qz::SearchHits), for the modules that fetch hits,
// read what they need and drop them (grouped, thresholded and recommendation searches, the memory
// layer).
#pragma once

#include <algorithm>
#include <cstddef>

#include "core/types.h"
#include "schema/search_hits.hpp"
#include "storage/database.h"

namespace qz::fetch {

// Hit slots for a fetch of `wanted`: never more than the database holds, since no search returns
// more hits than rows, so a caller's size alone cannot size an allocation; at least one, so an
// empty database still answers with no hits.
inline size_t slots_for(const QZ_Database* db, size_t wanted) noexcept {
  return std::max<size_t>(1, std::min(wanted, database_count(db)));
}

// db_search into `hits` for `wanted` hits (its slots bounded by slots_for) under `type`, which
// passed valid_distance_raw, through db_search_with_filter_expr when `expr` is neither null nor
// empty; the copies of an earlier search are released first. The number of hits (hits.size()),
// or -1. Throws std::bad_alloc.
inline int search(SearchHits& hits, const QZ_Database* db, const float* query, size_t wanted,
                  int type, const char* expr) {
  hits.assign(slots_for(db, wanted));
  const auto t = static_cast<QZ_DistanceType>(type);
  const int n = expr && *expr
                    ? db_search_with_filter_expr(db, query, hits.slots(), hits.data(), t, expr)
                    : db_search(db, query, hits.slots(), hits.data(), t);
  hits.found(n);
  return n < 0 ? -1 : static_cast<int>(hits.size());
}
// The same without a filter.
inline int search(SearchHits& hits, const QZ_Database* db, const float* query, size_t wanted,
                  int type) {
  return search(hits, db, query, wanted, type, nullptr);
}

}  // namespace qz::fetch
