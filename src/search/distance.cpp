/*
 * Scores two vectors by one of five measures, passing their arrays to the math kernels once the
 * pair is found comparable. Failure is reported through the returned float itself, as there is no
 * separate status. The run-time choice by type forwards to the per-measure functions, which keep
 * the pair check.
 */
#include "search/distance.h"

#include "core/enum_arg.hpp"
#include "math/kernels.hpp"

namespace {

// The kernels get one length for both arrays, so 3 floats against 4 are refused, as are 0 against
// 0.
inline bool valid_pair(const QZ_Vector* a, const QZ_Vector* b) {
  return a && b && a->data && b->data && a->dimension == b->dimension && a->dimension != 0;
}

}  // namespace

extern "C" {

QZ_API float distance_euclidean(const QZ_Vector* a, const QZ_Vector* b) {
  return valid_pair(a, b) ? qz::kernels::euclidean(a->data, b->data, a->dimension)
                          : qz::kernels::kScoreFailed;
}

QZ_API float distance_cosine(const QZ_Vector* a, const QZ_Vector* b) {
  // Cosine alone has its own failure constant; the other four share kScoreFailed.
  return valid_pair(a, b) ? qz::kernels::cosine(a->data, b->data, a->dimension)
                          : qz::kernels::kCosinePairFailed;
}

QZ_API float distance_dot_product(const QZ_Vector* a, const QZ_Vector* b) {
  return valid_pair(a, b) ? qz::kernels::dot_product(a->data, b->data, a->dimension)
                          : qz::kernels::kScoreFailed;
}

QZ_API float distance_manhattan(const QZ_Vector* a, const QZ_Vector* b) {
  return valid_pair(a, b) ? qz::kernels::manhattan(a->data, b->data, a->dimension)
                          : qz::kernels::kScoreFailed;
}

QZ_API float distance_hamming(const QZ_Vector* a, const QZ_Vector* b) {
  return valid_pair(a, b) ? qz::kernels::hamming(a->data, b->data, a->dimension)
                          : qz::kernels::kScoreFailed;
}

QZ_API float distance(const QZ_Vector* a, const QZ_Vector* b, QZ_DistanceType type) {
  if (!qz::valid_distance(type)) return qz::kernels::kScoreFailed;
  // Without this, a null under the cosine type would give kCosinePairFailed; a dimension mismatch
  // still does.
  if (!a || !b) return qz::kernels::kScoreFailed;
  switch (type) {
    case QZ_DISTANCE_EUCLIDEAN:
      return distance_euclidean(a, b);
    case QZ_DISTANCE_COSINE:
      return distance_cosine(a, b);
    case QZ_DISTANCE_DOT_PRODUCT:
      return distance_dot_product(a, b);
    case QZ_DISTANCE_MANHATTAN:
      return distance_manhattan(a, b);
    case QZ_DISTANCE_HAMMING:
      return distance_hamming(a, b);
  }
  // Reached only by a type that passes the check above but has no case.
  return qz::kernels::kScoreFailed;
}

}  // extern "C"
