/* Binary quantizer: a float vector as a sign-bit code, one bit per component, and the Hamming
 * distance between two codes. Component i is bit 7 - (i mod 8) of byte i / 8 (the first
 * component is the top bit of the first byte); a bit is 1 when the component is >= 0 (so -0.0
 * gives 1 and a NaN gives 0). Padding bits of the last byte are 0 in codes made here and are
 * ignored by the distance. */
#ifndef QZ_SPECIALIZED_BINARY_QUANT_H
#define QZ_SPECIALIZED_BINARY_QUANT_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

typedef struct QZ_BinaryVector {
  uint8_t* bits;           /* the code, owned by the record (malloc-allocated) */
  size_t dimension;        /* components (bits that count) */
  size_t bytes_per_vector; /* (dimension + 7) / 8 */
} QZ_BinaryVector;

/* (dimension + 7) / 8 (no overflow for any dimension). */
QZ_API size_t binary_bytes_needed(size_t dimension);

/* A new code of `dimension` components; null for null data, dimension 0 or out of memory.
 * Release with binary_vector_destroy. */
QZ_API QZ_BinaryVector* binary_quantize(const float* data, size_t dimension);

/* A new record over the caller's buffer (at least binary_bytes_needed(dimension) bytes, allocated
 * with malloc), taken as it is and owned by the record from then on: binary_vector_destroy frees
 * it. Null for a null buffer, dimension 0 or out of memory (the buffer then stays the caller's). */
QZ_API QZ_BinaryVector* binary_vector_wrap(uint8_t* bits, size_t dimension);

/* Releases the byte buffer and the record; null is ignored. */
QZ_API void binary_vector_destroy(QZ_BinaryVector* vector);

/* Number of differing bits over the first `dimension` bits. SIZE_MAX when either record or
 * buffer is null, the dimensions differ, or the records disagree on bytes_per_vector. */
QZ_API size_t binary_hamming_distance_fast(const QZ_BinaryVector* a, const QZ_BinaryVector* b);
/* The same checks and result as binary_hamming_distance_fast. */
QZ_API size_t binary_hamming_distance(const QZ_BinaryVector* a, const QZ_BinaryVector* b);

QZ_EXTERN_C_END

#endif
