/* Near-duplicate detection: an index that keeps its own copy of the vectors inserted into it and
 * finds, for a new vector or among all stored ones, vectors within Euclidean distance epsilon,
 * picking candidates by random-hyperplane locality-sensitive hashing. Inserting a vector that
 * already has a near duplicate is refused. Vectors are numbered by insertion from 0.
 *
 * Hashing: num_hash_tables tables of 2^hash_bits buckets. Bit j of a vector's bucket in table t
 * is set when its dot product with hyperplane (t, j) is 0 or more. The hyperplanes,
 * num_hash_tables x hash_bits x dimension floats with plane (t, j) starting at
 * (t * hash_bits + j) * dimension, come from a xorshift64 generator seeded with `seed`
 * (state ^= state << 13, state ^= state >> 7, state ^= state << 17): each component takes two
 * steps, u1 and u2 being the state after each converted to float and multiplied by 2^-64, and
 * is sqrtf(-2 logf(max(u1, 1e-9))) * cosf(2 pi u2) in single precision. The same seed and
 * configuration give the same hyperplanes and so the same buckets.
 *
 * A vector is a near duplicate of a stored one when their squared distance is at most
 * epsilon^2; only vectors sharing a bucket in some table are compared, so a near duplicate in no
 * common bucket goes unnoticed.
 *
 * Threads: no lock; the caller serialises every call on one index (checks included: they share
 * the index's scratch marks). Nothing prints. */
#ifndef QZ_SPECIALIZED_DEDUP_H
#define QZ_SPECIALIZED_DEDUP_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

/* Caller-owned; fields at 0 take their defaults at creation. */
typedef struct QZ_DedupConfig {
  float epsilon;            /* 0 or less (or NaN): 1e-5 */
  uint64_t num_hash_tables; /* 0: 8 */
  uint64_t hash_bits;       /* 0: 12; above 24: 24 */
  uint64_t seed;            /* 0: 42 */
} QZ_DedupConfig;

typedef struct QZ_DedupResult {
  uint64_t original_index;  /* the earlier vector's number */
  uint64_t duplicate_index; /* the later one's */
  float distance;           /* Euclidean */
} QZ_DedupResult;

typedef struct QZ_DedupIndex QZ_DedupIndex;

/* A new empty index for vectors of `dimension`, with a copy of `config` (null: all defaults).
 * Null for dimension 0, when the hyperplanes or tables cannot be sized or memory runs out.
 * Release with dedup_destroy. */
QZ_API QZ_DedupIndex* dedup_create(size_t dimension, const QZ_DedupConfig* config);
/* Frees the index; null is accepted. */
QZ_API void dedup_destroy(QZ_DedupIndex* dedup);

/* The number of the first stored vector within epsilon of `data`, looking table by table, each
 * bucket newest first, every stored vector at most once. -1 when there is none, nothing is
 * stored, `dimension` is not the index's, or for null arguments. */
QZ_API int dedup_check(QZ_DedupIndex* dedup, const float* data, size_t dimension);
/* 0: the vector is copied in under the next number and entered at the head of its bucket in
 * every table. 1: refused, a near duplicate is stored (nothing changes). -1: null arguments,
 * another dimension, a number that would not fit dedup_check's result, or out of memory. */
QZ_API int dedup_insert(QZ_DedupIndex* dedup, const float* data, size_t dimension);
/* Pairs of stored vectors within epsilon that share a bucket: for each vector i in order, the
 * vectors j > i in its buckets (table by table, newest first, each j once for this i), written
 * as {i, j, distance} until max_results are written. Their number; 0 with fewer than 2 vectors;
 * -1 for null arguments, max_results 0, or out of memory. */
QZ_API int dedup_scan(QZ_DedupIndex* dedup, QZ_DedupResult* results, size_t max_results);
/* Stored vectors; 0 for null. */
QZ_API uint64_t dedup_count(const QZ_DedupIndex* dedup);
/* Empties every bucket and sets the count to 0; the storage and hyperplanes stay. Null is
 * ignored. */
QZ_API void dedup_clear(QZ_DedupIndex* dedup);

QZ_EXTERN_C_END

#endif
