/* Stand-alone product-quantization codebook: vectors of a fixed dimension are split into m equal
 * subvectors, each encoded as the one-byte number of its nearest of 2^nbits learned centroids.
 * A codebook has no lock: encode, decode, the asymmetric distance, copy and save only read it
 * and may run together; training and destroy need exclusive use. Nothing is printed. */
#ifndef QZ_INDEX_CODEBOOK_H
#define QZ_INDEX_CODEBOOK_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

/* Made by codebook_create, codebook_copy or a load; released by codebook_destroy. Read the
 * fields freely; change them only through the operations below. */
typedef struct QZ_Codebook {
  size_t dimension; /* never 0 */
  size_t m;         /* subspaces; divides dimension */
  size_t ksub;      /* 2^nbits centroids per subspace (2 to 256) */
  uint8_t nbits;    /* 1 to 8 */
  size_t dsub;      /* dimension / m */
  float* centroids; /* owned, m x ksub x dsub floats: centroid c of subspace s at
                       (s * ksub + c) * dsub; zero until trained */
  int trained;      /* 0 at creation, 1 after training, the stored value after a load */
} QZ_Codebook;

/* A new untrained codebook with zeroed centroids. Null when dimension or m is 0, nbits is
 * outside 1..8, m does not divide dimension, or out of memory. */
QZ_API QZ_Codebook* codebook_create(size_t dimension, size_t m, uint8_t nbits);
/* Releases the centroids and the record; null is ignored. */
QZ_API void codebook_destroy(QZ_Codebook* codebook);

/* Learns the centroids from `count` rows of `dimension` floats (row-major) by k-means with
 * `train_iters` iterations per subspace, from a deterministic seeded start: the same data, count
 * and m always give the same centroids. Empty centroids are re-seeded from random training rows.
 * 0, or -1 for a null codebook or data, count 0, count above 2^32 - 1, train_iters 0, or out of
 * memory for the training buffer (the codebook is then unchanged). */
QZ_API int codebook_train(QZ_Codebook* codebook, const float* data, size_t count,
                          size_t train_iters);

/* Writes m bytes to `codes`: byte s is the nearest centroid of subspace s (squared Euclidean;
 * ties go to the lower number). 0, or -1 for null arguments or an untrained codebook. */
QZ_API int codebook_encode(const QZ_Codebook* codebook, const float* vector, uint8_t* codes);
/* Writes the `dimension` floats of the centroids that the m code bytes name into `output`.
 * 0, or -1 for null arguments, an untrained codebook, or a code byte not below ksub (output is
 * then untouched). */
QZ_API int codebook_decode(const QZ_Codebook* codebook, const uint8_t* codes, float* output);
/* The approximate Euclidean distance (not squared) between `query` and the vector the m code
 * bytes stand for: the square root of the sum over subspaces of the squared distance to the
 * selected centroid. Never negative on success; -1.0 for null arguments, an untrained codebook,
 * or a code byte not below ksub. */
QZ_API float codebook_distance_adc(const QZ_Codebook* codebook, const float* query,
                                   const uint8_t* codes);

/* A new codebook with the same shape, centroids and trained flag; null for null or out of
 * memory. */
QZ_API QZ_Codebook* codebook_copy(const QZ_Codebook* codebook);

/* Writes the codebook at the stream's position: "QZCB", u32 version 1, u32 dimension, u32 m,
 * u8 nbits, u32 trained, then every centroid float (little-endian). 0, or -1 for null arguments,
 * a dimension or m above 2^32 - 1, or a failed write (what was written stays in the stream). */
QZ_API int codebook_save_fp(const QZ_Codebook* codebook, FILE* out);
/* Reads a codebook written by codebook_save_fp from the stream's position. Null for a null
 * stream, a short read, another magic or version, invalid dimension, m or nbits, or centroids
 * that the input cannot hold. The caller owns the result. */
QZ_API QZ_Codebook* codebook_load_fp(FILE* in);
/* Saves to `filepath` atomically: the old file stays as it was unless the whole new one is
 * written. 0, or -1 for null arguments or when the file cannot be written. */
QZ_API int codebook_save(const QZ_Codebook* codebook, const char* filepath);
/* Loads a file written by codebook_save; null for a null path, a file that cannot be opened,
 * or what codebook_load_fp refuses. */
QZ_API QZ_Codebook* codebook_load(const char* filepath);

QZ_EXTERN_C_END

#endif
