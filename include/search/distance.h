/* The distance function every index scores with. Each sum is one float accumulator adding its
 * terms in ascending index order, so results are bit-identical to a plain loop. */
#ifndef QZ_SEARCH_DISTANCE_H
#define QZ_SEARCH_DISTANCE_H

#include "../core/export.h"
#include "../core/types.h"

QZ_EXTERN_C_BEGIN

/* The kernel's value for `type`; smaller is nearer. -1.0 for a null vector or a type outside
 * 0..4. An invalid pair (null data, unequal or zero dimensions) gives -1.0, or -2.0 for cosine.
 * A valid dot-product or cosine score can itself be negative. */
QZ_API float distance(const QZ_Vector* a, const QZ_Vector* b, QZ_DistanceType type);
/* sqrt(sum (a-b)^2) */
QZ_API float distance_euclidean(const QZ_Vector* a, const QZ_Vector* b);
/* 1 - dot/(|b|*|a|); 1.0 when either norm is 0 */
QZ_API float distance_cosine(const QZ_Vector* a, const QZ_Vector* b);
/* -sum a*b */
QZ_API float distance_dot_product(const QZ_Vector* a, const QZ_Vector* b);
/* sum |a-b| */
QZ_API float distance_manhattan(const QZ_Vector* a, const QZ_Vector* b);
/* positions where (a > 0) differs from (b > 0), as a float */
QZ_API float distance_hamming(const QZ_Vector* a, const QZ_Vector* b);

QZ_EXTERN_C_END

#endif
