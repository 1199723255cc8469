/* Scalar quantizer: float vectors as 4-, 8- or 16-bit unsigned codes by linear scaling between
 * a lower and an upper bound, one pair for all dimensions (global) or one pair per dimension.
 * One record serves as a trained range (bounds only, no codes) and as a quantized vector (codes
 * with the bounds they were made against). The module keeps no state of its own; records are
 * read-only once made, so any number of threads may decode and measure one record at once. */
#ifndef QZ_STORAGE_SCALAR_QUANT_H
#define QZ_STORAGE_SCALAR_QUANT_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"
#include "../core/types.h"

QZ_EXTERN_C_BEGIN

typedef struct QZ_ScalarQuantConfig {
  uint8_t bits;      /* 4, 8 or 16; anything else is refused by training and quantizing */
  int per_dimension; /* non-zero: one pair of bounds per dimension; 0: one global pair */
} QZ_ScalarQuantConfig;

/* Owns its three arrays (malloc-allocated); release with scalar_quant_vector_destroy.
 * Code layout: 8 bits one byte per dimension; 16 bits one little-endian u16 per dimension;
 * 4 bits two dimensions per byte, dimension 2j in the high nibble of byte j and 2j+1 in the
 * low nibble (the low nibble of the last byte stays 0 for an odd dimension). */
typedef struct QZ_ScalarQuantVector {
  uint8_t* quantized; /* bytes_per_vector code bytes; null in a trained range */
  float* min_vals;    /* dimension values when per_dimension is non-zero, else one */
  float* max_vals;    /* as min_vals */
  size_t dimension;
  uint8_t bits;
  int per_dimension;       /* copied unchanged from the configuration */
  size_t bytes_per_vector; /* scalar_quant_bytes_needed(dimension, bits) */
} QZ_ScalarQuantVector;

/* (dimension x bits + 7) / 8; 0 when either argument is 0 or the product overflows. */
QZ_API size_t scalar_quant_bytes_needed(size_t dimension, uint8_t bits);

/* A new trained range (no codes) over count x dimension floats: per dimension, or globally, the
 * smallest and largest value seen (a NaN never moves a bound). Null for null data or config,
 * count or dimension 0, bits other than 4, 8 and 16, an overflowing size, or out of memory. */
QZ_API QZ_ScalarQuantVector* scalar_quantize_train(const float* data, size_t count,
                                                   size_t dimension,
                                                   const QZ_ScalarQuantConfig* config);

/* A new quantized vector made against the vector's own bounds: per dimension, both bound
 * arrays are copies of the vector and every code is 0 (decoding is exact); globally, the bounds
 * are the vector's smallest and largest value. Null on the same failures as training. */
QZ_API QZ_ScalarQuantVector* scalar_quantize(const float* data, size_t dimension,
                                             const QZ_ScalarQuantConfig* config);

/* Decodes into `output` (dimension floats): value = (code / maxq) x (hi - lo) + lo. A record
 * whose bits is not 4, 8 or 16 decodes every dimension to its lower bound. 0; -1 for a null
 * record or output, a record without codes or bounds, or bytes_per_vector too small for its
 * dimension and bits. */
QZ_API int scalar_dequantize(const QZ_ScalarQuantVector* sqv, float* output);

/* distance(query, decoded vector, distance_type): the query (the record's dimension floats) is
 * the first operand. -1.0 for a null query or record, a record without codes, or a failed
 * decoding; otherwise whatever distance gives (which may itself be negative). */
QZ_API float scalar_quant_distance(const float* query, const QZ_ScalarQuantVector* sqv,
                                   int distance_type);

/* Releases the codes, both bound arrays and the record; null is ignored. */
QZ_API void scalar_quant_vector_destroy(QZ_ScalarQuantVector* sqv);

QZ_EXTERN_C_END

#endif
