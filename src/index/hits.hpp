// Shared pieces of the exhaustive and tree searches: the rule for which scores count, the
// key/value filter, the top-k of their hits, and hit copies.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/types.h"
#include "math/kernels.hpp"
#include "math/topk.hpp"

namespace qz::index_detail {

// Whether d is the distance function's answer for a pair it cannot score (math/kernels.hpp).
inline bool failed_score(float d) noexcept {
  return d == kernels::kScoreFailed || d == kernels::kCosinePairFailed;
}

// A score the search may keep. NaN never is: it compares false both ways, so one such row could
// otherwise sit at the boundary of a result and block every later candidate. Nor is a failure
// answer, except under dot product, where any value is a valid (negated inner product) score. A
// cosine score that rounding put just below 0 is kept as computed: it is the nearest row's.
inline bool usable_score(float d, QZ_DistanceType type) noexcept {
  if (std::isnan(d)) return false;
  return type == QZ_DISTANCE_DOT_PRODUCT || !failed_score(d);
}

inline bool filter_active(const char* key, const char* value) noexcept { return key && value; }

// True when one pair of the list equals both key and value, byte for byte.
inline bool metadata_matches(const QZ_Metadata* list, const char* key, const char* value) noexcept {
  for (const QZ_Metadata* m = list; m; m = m->next)
    if (m->key && m->value && std::strcmp(m->key, key) == 0 && std::strcmp(m->value, value) == 0)
      return true;
  return false;
}

// A candidate of the exhaustive and tree searches: its distance, the key that orders equal
// distances (scan position or row number, so which of several equal candidates stays at the
// boundary is fixed) and its id.
struct Hit {
  float dist;
  uint64_t tie;
  size_t id;
};

// The k best candidates by (distance, tie), smallest first. Distances compare as floats: the
// callers keep NaN out (usable_score), except PQ, whose NaN distances then stay where the heap
// steps leave them.
using TopK = topk::TopK<
    Hit, topk::ByScore<Hit, &Hit::dist, topk::Better::kSmaller, topk::Nan::kCompared, &Hit::tie>>;

// A caller-owned copy of a row: its floats and its metadata list in the same order, null keys and
// values kept as null. Null when any allocation fails (nothing is left allocated).
QZ_Vector* copy_row_keep_order(size_t dim, const float* data, const QZ_Metadata* list) noexcept;

// A caller-owned copy of a row: its floats, then each pair with both key and value present set
// with vector_set_metadata in list order. Null when any allocation fails.
QZ_Vector* copy_row_set_pairs(size_t dim, const float* data, const QZ_Metadata* list) noexcept;

// Fills one hit record (vector copy made by the caller).
inline void fill_hit(QZ_SearchResult& r, QZ_Vector* v, float d, size_t id) noexcept {
  r.vector = v;
  r.sparse_vector = nullptr;
  r.is_sparse = 0;
  r.distance = d;
  r.id = id;
}

// The answer of a batch search when a hit's copy could not be made (out of memory): the slots it
// wrote (query q's first written[q], for q < queries) are released and cleared, so no slot holds
// part of an answer; -1 with errno ENOMEM. Slots it did not write stay as the caller passed them.
int release_batch_hits(QZ_SearchResult* results, size_t k, const uint32_t* written,
                       size_t queries) noexcept;

// Candidates scored per batch: large enough to keep the SIMD lanes busy, small enough for the
// stack.
inline constexpr size_t kScoreBatch = 256;

}  // namespace qz::index_detail
