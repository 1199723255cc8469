/* The plain records every module passes around: dense and sparse vectors, metadata lists,
 * search hits, and the distance and index-type enumerations. */
#ifndef QZ_CORE_TYPES_H
#define QZ_CORE_TYPES_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

/* One node of a singly linked list of string pairs; the first node stands for the list.
 * Each node owns copies of its key and value. */
typedef struct QZ_Metadata {
  char* key;
  char* value;
  struct QZ_Metadata* next;
} QZ_Metadata;

/* One dense vector. Owns `data` (dimension floats) and `metadata`. */
typedef struct QZ_Vector {
  size_t dimension;
  float* data;
  QZ_Metadata* metadata;
} QZ_Vector;

/* One stored component of a sparse vector. */
typedef struct QZ_SparseEntry {
  uint32_t index;
  float value;
} QZ_SparseEntry;

/* A sparse vector. Owns `entries` (nnz of them, null when nnz is 0) and `metadata`.
 * Entries keep the order in which they were given. */
typedef struct QZ_SparseVector {
  size_t dimension;
  size_t nnz;
  QZ_SparseEntry* entries;
  QZ_Metadata* metadata;
} QZ_SparseVector;

/* One hit of a search, an element of a caller-allocated array.
 * `vector` is a copy owned by the caller (release with qz_search_results_free);
 * `sparse_vector` is borrowed from the sparse index for sparse hits. */
typedef struct QZ_SearchResult {
  QZ_Vector* vector;
  QZ_SparseVector* sparse_vector;
  int is_sparse;
  float distance;
  size_t id;
} QZ_SearchResult;

/* Every function taking a distance type or an index type refuses a value outside its
 * enumeration with the function's failure return (the value is read as a raw integer first). */
typedef enum QZ_DistanceType {
  QZ_DISTANCE_EUCLIDEAN = 0,
  QZ_DISTANCE_COSINE = 1,
  QZ_DISTANCE_DOT_PRODUCT = 2,
  QZ_DISTANCE_MANHATTAN = 3,
  QZ_DISTANCE_HAMMING = 4
} QZ_DistanceType;

/* Index kinds of a database; stored as a u32 in files. */
typedef enum QZ_IndexType {
  QZ_INDEX_TYPE_KDTREE = 0,
  QZ_INDEX_TYPE_HNSW = 1,
  QZ_INDEX_TYPE_IVFPQ = 2,
  QZ_INDEX_TYPE_SPARSE = 3,
  QZ_INDEX_TYPE_FLAT = 4,
  QZ_INDEX_TYPE_IVFFLAT = 5,
  QZ_INDEX_TYPE_PQ = 6,
  QZ_INDEX_TYPE_LSH = 7,
  QZ_INDEX_TYPE_IVFSQ8 = 8,
  QZ_INDEX_TYPE_IVFTURBOQUANT = 9
} QZ_IndexType;

QZ_EXTERN_C_END

#endif
