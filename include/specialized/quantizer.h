/* General quantizer: learns per-component statistics from training vectors and packs vectors
 * of that dimension into binary, ternary, 2-, 4- or 8-bit codes, unpacks them, and measures
 * query-to-code and code-to-code distances. Binary codes may be taken after a seeded random
 * orthogonal rotation. A codebook never changes once made and has no lock: any number of threads
 * may encode, decode and measure at once. Nothing is printed. */
#ifndef QZ_SPECIALIZED_QUANTIZER_H
#define QZ_SPECIALIZED_QUANTIZER_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

/* Code kind; stored as a u32. Bits per component and reconstruction levels:
 * binary 1 bit / 2 levels, ternary 2 / 3, 2-bit 2 / 4, 4-bit 4 / 16, 8-bit 8 / 256. */
typedef enum QZ_QuantType {
  QZ_QUANT_BINARY = 0,
  QZ_QUANT_TERNARY = 1,
  QZ_QUANT_2BIT = 2,
  QZ_QUANT_4BIT = 3,
  QZ_QUANT_8BIT = 4
} QZ_QuantType;

/* Range of a component for the 2-, 4- and 8-bit kinds; stored as a u32. Symmetric: mean plus
 * or minus three standard deviations; asymmetric: training minimum to maximum. Any value other
 * than QZ_QUANT_ASYMMETRIC behaves as QZ_QUANT_SYMMETRIC. */
typedef enum QZ_QuantMode { QZ_QUANT_SYMMETRIC = 0, QZ_QUANT_ASYMMETRIC = 1 } QZ_QuantMode;

typedef struct QZ_QuantConfig {
  QZ_QuantType type;
  QZ_QuantMode mode;
  int use_rabitq;       /* non-zero asks for the random rotation; honoured only for binary codes */
  uint64_t rabitq_seed; /* rotation seed; 0 selects the built-in seed 0x123456789ABC */
} QZ_QuantConfig;

/* Opaque; made by quant_train or quant_codebook_load, released by quant_codebook_destroy. */
typedef struct QZ_QuantCodebook QZ_QuantCodebook;

/* Fills *config with QZ_QUANT_8BIT, QZ_QUANT_SYMMETRIC, no rotation, seed 0; null is ignored. */
QZ_API void quant_config_init(QZ_QuantConfig* config);

/* Learns per-component minimum, maximum, mean and population standard deviation (at least 1e-9)
 * from `count` rows of `dimension` floats (row-major), and for binary codes with use_rabitq a
 * dimension x dimension rotation from the seed. The same data and configuration always give the
 * same codebook. Null for a null array or configuration, count or dimension 0, a type outside
 * QZ_QUANT_BINARY..QZ_QUANT_8BIT, or out of memory. The caller owns the result. */
QZ_API QZ_QuantCodebook* quant_train(const float* vectors, size_t count, size_t dimension,
                                     const QZ_QuantConfig* config);

/* Bytes per code for `dimension` components under the codebook's type: (dimension x bits + 7) / 8.
 * 0 for a null codebook or dimension 0. */
QZ_API size_t quant_code_size(const QZ_QuantCodebook* cb, size_t dimension);
/* (dimension x 4) / code size as floats: 32, 16, 8 or 4 when the components fill whole bytes;
 * 0.0 when the code size is 0. */
QZ_API float quant_memory_ratio(const QZ_QuantCodebook* cb, size_t dimension);

/* Writes the quant_code_size bytes of the code of `vector` into `codes` (most significant bit
 * first; unused trailing bits 0). 0, or -1 for null arguments, a dimension other than the
 * codebook's, or out of memory (the code is then zeroed). */
QZ_API int quant_encode(const QZ_QuantCodebook* cb, const float* vector, size_t dimension,
                        uint8_t* codes);
/* Writes the `dimension` floats that `codes` stand for into `output`. 0, or -1 for null
 * arguments, a dimension other than the codebook's, or out of memory. */
QZ_API int quant_decode(const QZ_QuantCodebook* cb, const uint8_t* codes, size_t dimension,
                        float* output);
/* Query against a code. Binary: the number of the first `dimension` bits in which the query's
 * own code differs from `codes`. Other kinds: the squared Euclidean distance between the query
 * and the decoded code (no square root). -1.0 for null arguments, a dimension other than the
 * codebook's, or out of memory. */
QZ_API float quant_distance(const QZ_QuantCodebook* cb, const float* query, size_t dimension,
                            const uint8_t* codes);
/* Code against code: binary, the number of differing bits among the first `dimension`; other
 * kinds, the squared Euclidean distance between the two decoded vectors. -1.0 as above. */
QZ_API float quant_distance_qq(const QZ_QuantCodebook* cb, const uint8_t* codes_a,
                               const uint8_t* codes_b, size_t dimension);

/* Writes the codebook to `path` ("QZQT", version 1) atomically: the old file stays as it was
 * unless the whole new one is written. 0, or -1 for null arguments, a dimension above
 * 2^32 - 1, or when the file cannot be written. */
QZ_API int quant_codebook_save(const QZ_QuantCodebook* cb, const char* path);
/* Reads a file written by quant_codebook_save. Null for a null path, a file that cannot be
 * opened, a short read, another magic or version, a dimension of 0, a type outside
 * QZ_QUANT_BINARY..QZ_QUANT_8BIT, arrays that the file cannot hold, or out of memory.
 * The caller owns the result. */
QZ_API QZ_QuantCodebook* quant_codebook_load(const char* path);
/* Releases the codebook; null is ignored. */
QZ_API void quant_codebook_destroy(QZ_QuantCodebook* cb);

QZ_EXTERN_C_END

#endif
