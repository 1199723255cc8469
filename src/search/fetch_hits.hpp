// A database search into a hit array of our own, for the modules that fetch hits, read what they
// need and drop them (grouped, thresholded and recommendation searches, the memory layer).
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/types.h"
#include "schema/vector.h"
#include "storage/database.h"

namespace qz::fetch {

// Hit slots for a fetch of `wanted`: never more than the database holds, since no search returns
// more hits than rows, so a caller's size alone cannot size an allocation; at least one, so an
// empty database still answers with no hits.
inline size_t slots_for(const QZ_Database* db, size_t wanted) noexcept {
  return std::max<size_t>(1, std::min(wanted, database_count(db)));
}

// The hits of one search; every hit's vector copy is released with the buffer, on every path.
class Hits {
 public:
  Hits() = default;
  Hits(const Hits&) = delete;
  Hits& operator=(const Hits&) = delete;
  ~Hits() { qz_search_results_free(r_.data(), r_.size()); }

  // db_search for `wanted` hits (bounded by slots_for) under `type`, which passed
  // valid_distance_raw; the number of hits, or -1. Throws std::bad_alloc.
  int search(const QZ_Database* db, const float* query, size_t wanted, int type) {
    return search(db, query, wanted, type, nullptr);
  }
  // The same through db_search_with_filter_expr when `expr` is neither null nor empty.
  int search(const QZ_Database* db, const float* query, size_t wanted, int type, const char* expr) {
    qz_search_results_free(r_.data(), r_.size());
    r_.assign(slots_for(db, wanted), QZ_SearchResult{});
    const auto t = static_cast<QZ_DistanceType>(type);
    const int n = expr && *expr
                      ? db_search_with_filter_expr(db, query, r_.size(), r_.data(), t, expr)
                      : db_search(db, query, r_.size(), r_.data(), t);
    n_ = n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), r_.size());
    return n < 0 ? -1 : static_cast<int>(n_);
  }

  size_t size() const noexcept { return n_; }
  const QZ_SearchResult& operator[](size_t i) const noexcept { return r_[i]; }

 private:
  std::vector<QZ_SearchResult> r_;
  size_t n_ = 0;
};

}  // namespace qz::fetch
