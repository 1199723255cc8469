/* TurboQuant quantizer: compresses vectors of one fixed, even dimension and estimates inner
 * products, squared Euclidean distances and cosine distances between a float query and a code
 * without decompressing it. A quantizer holds a seeded random orthogonal rotation (randomized
 * Walsh-Hadamard or a dense Gram-Schmidt matrix) and, with the QJL option, a seeded Gaussian
 * projection matrix; it never changes after creation, so encoding, preparing and scoring may run
 * on any number of threads at once. Two quantizers created with the same dimension and
 * configuration hold identical data, so a code is a deterministic function of its vector. */
#ifndef QZ_STORAGE_TURBOQUANT_H
#define QZ_STORAGE_TURBOQUANT_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"
#include "../core/types.h"

QZ_EXTERN_C_BEGIN

/* Stored as a 32-bit value. */
typedef enum QZ_TurboQuantRotation {
  QZ_TURBOQUANT_ROTATION_AUTO = 0, /* Walsh-Hadamard for a power of two, else the dense matrix */
  QZ_TURBOQUANT_ROTATION_FHWT = 1, /* Walsh-Hadamard; the dimension must be a power of two */
  QZ_TURBOQUANT_ROTATION_QR = 2    /* dense orthogonal matrix; any value but 0 and 1 acts so */
} QZ_TurboQuantRotation;

/* Passed by pointer; null selects the defaults (bits 8, projections dimension / 4, seed 42,
 * use_qjl 1, AUTO). A given record is used field by field: a zero field is not a default. */
typedef struct QZ_TurboQuantConfig {
  uint8_t bits;       /* 1 to 16; angle bits are bits - 1 with QJL (so >= 2), bits without */
  size_t projections; /* QJL sign bits per code; 1 to 8 x dimension with QJL, ignored (0) without */
  uint64_t seed;      /* seed of every random draw */
  int use_qjl;        /* non-zero: keep a one-bit sketch of the residual */
  QZ_TurboQuantRotation rotation;
} QZ_TurboQuantConfig;

/* Opaque; made by turboquant_create, released by turboquant_destroy. */
typedef struct QZ_TurboQuantizer QZ_TurboQuantizer;

/* One encoded vector (malloc-allocated; release with turboquant_code_destroy). Refers to nothing
 * in the quantizer, but is only meaningful with the quantizer that made it or an identically
 * configured one. */
typedef struct QZ_TurboQuantCode {
  size_t dim;              /* the dimension */
  uint8_t bits;            /* angle bits b of the quantizer that made it */
  size_t projections;      /* the quantizer's projection count (0 without QJL) */
  float* radii;            /* dim / 2 pair radii, unquantized */
  uint16_t* angle_indices; /* dim / 2 quantized angles, 0 to 2^b - 1 */
  int8_t* qjl_signs;       /* projections signs (+1 / -1); null without QJL */
  float residual_norm;     /* Euclidean norm of the residual; 0 without QJL */
} QZ_TurboQuantCode;

/* A prepared query. The record belongs to the caller (usually on its stack); its buffers
 * belong to it until turboquant_query_destroy. Use it only with the quantizer that prepared it
 * (or an identically configured one): its length is the quantizer's dimension. */
typedef struct QZ_TurboQuantQuery {
  float* rotated_query; /* dim floats: the rotated query */
  float* qjl_projected; /* projections floats of the unrotated query; null without QJL */
  size_t projections;   /* the quantizer's projection count */
} QZ_TurboQuantQuery;

/* A new quantizer, or null for a dimension of 0 or odd, bits outside 1 to 16, QJL with bits 1,
 * no projections or more than 8 per dimension (the projection matrix holds projections x
 * dimension floats, and a saved index must load with the same limit), FHWT on a dimension that is
 * not a power of two, a degenerate Gram-Schmidt column, sizes that overflow, or out of memory.
 * `config` may be null (defaults). */
QZ_API QZ_TurboQuantizer* turboquant_create(size_t dimension, const QZ_TurboQuantConfig* config);
/* Releases the quantizer's matrices and the record; null is ignored. */
QZ_API void turboquant_destroy(QZ_TurboQuantizer* quantizer);
/* The dimension; 0 for null. */
QZ_API size_t turboquant_dimension(const QZ_TurboQuantizer* quantizer);

/* A new code of `vector` (dim floats), or null for null arguments or out of memory. */
QZ_API QZ_TurboQuantCode* turboquant_encode(const QZ_TurboQuantizer* quantizer,
                                            const float* vector);
/* Releases the code's arrays and the record; null is ignored. */
QZ_API void turboquant_code_destroy(QZ_TurboQuantCode* code);

/* Zeroes *out, then fills it with the rotated query (and its projections with QJL). 0, or -1
 * for null arguments (the record is then untouched) or out of memory (the record is then left
 * empty). Buffers the record already holds are not released: destroy it before re-preparing. */
QZ_API int turboquant_prepare_query(const QZ_TurboQuantizer* quantizer, const float* query,
                                    QZ_TurboQuantQuery* out);
/* Releases the record's buffers and clears it (null pointers, projections 0); the record itself
 * is not released. Null is ignored; destroying twice is harmless. */
QZ_API void turboquant_query_destroy(QZ_TurboQuantQuery* query);

/* Estimate of <query, vector>; -1.0 for a null argument, a query without a rotated query, or a
 * code that does not fit the quantizer (other dimension, missing arrays, other projection count).
 * -1.0 can also be a genuine estimate. */
QZ_API float turboquant_inner_product(const QZ_TurboQuantizer* quantizer,
                                      const QZ_TurboQuantCode* code,
                                      const QZ_TurboQuantQuery* query);
/* Estimate of the squared Euclidean distance, never negative; -1.0 on the same bad arguments. */
QZ_API float turboquant_l2_squared(const QZ_TurboQuantizer* quantizer,
                                   const QZ_TurboQuantCode* code, const QZ_TurboQuantQuery* query);
/* Distance estimate, smaller is nearer: EUCLIDEAN the squared estimate (no square root), COSINE
 * 1 - clamped cosine estimate (1.0 when either norm is 0), DOT_PRODUCT the negated inner-product
 * estimate. -1.0 on bad arguments or any other type. */
QZ_API float turboquant_distance_prepared(const QZ_TurboQuantizer* quantizer,
                                          const QZ_TurboQuantCode* code,
                                          const QZ_TurboQuantQuery* query,
                                          QZ_DistanceType distance_type);
/* As turboquant_distance_prepared for a query given as dim floats; -1.0 also when preparing
 * fails. */
QZ_API float turboquant_distance(const QZ_TurboQuantizer* quantizer, const QZ_TurboQuantCode* code,
                                 const float* query, QZ_DistanceType distance_type);

QZ_EXTERN_C_END

#endif
