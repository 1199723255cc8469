/* Named vector fields: a store of caller-numbered points, each carrying up to one vector in each
 * of up to 32 named fields (every field with its own dimension and distance type), searched one
 * field at a time by exact k-nearest-neighbour scan with distance(). The store lives in memory
 * and has its own file.
 *
 * Fields hash by djb2 of their name (5381, then hash * 33 + byte, modulo 2^64) into 64 buckets;
 * a new field goes to the front of its bucket. The point capacity grows for every field
 * together from 0 to 64, then by doubling, until it covers the point number.
 *
 * File (little-endian): u32 magic 0x515A4E56, u32 version 1, u32 field count (at most 32),
 * u64 point count n, n live flags (one byte each), then per field, bucket 0 to 63 and each
 * bucket from its front: u32 name length, the name's bytes, u64 dimension, u32 distance type,
 * n occupied flags, then the vector (dimension f32) of every occupied point in point order.
 *
 * Threads: a read-write lock guards the store; adding and removing fields, insert, update and
 * delete take it for writing, the queries, search and save for reading. Borrowed pointers
 * (stored vectors, field names in results and descriptions) stay valid only until the next
 * change of the store. Nothing prints. */
#ifndef QZ_SPECIALIZED_NAMED_VECTORS_H
#define QZ_SPECIALIZED_NAMED_VECTORS_H

#include <stddef.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

/* A field's declaration. `distance_type` is a QZ_DistanceType value; a field declared with
 * another value scores every point -1.0. */
typedef struct QZ_VectorFieldConfig {
  const char* name;
  size_t dimension; /* > 0 */
  int distance_type;
} QZ_VectorFieldConfig;

/* One vector handed in for a field; copied by the store. */
typedef struct QZ_NamedVector {
  const char* field_name;
  const float* data;
  size_t dimension;
} QZ_NamedVector;

/* One hit; `field_name` is borrowed from the field. */
typedef struct QZ_NamedSearchResult {
  size_t point_index;
  float distance;
  const char* field_name;
} QZ_NamedSearchResult;

typedef struct QZ_NamedVectorStore QZ_NamedVectorStore;

/* An empty store (release with named_vectors_destroy), or null when memory runs out. */
QZ_API QZ_NamedVectorStore* named_vectors_create(void);
/* Frees the store; null is accepted. */
QZ_API void named_vectors_destroy(QZ_NamedVectorStore* store);

/* Adds a field (the name is copied). 0, or -1 for a null argument or name, dimension 0, 32
 * fields already, a name already present or no memory. */
QZ_API int named_vectors_add_field(QZ_NamedVectorStore* store, const QZ_VectorFieldConfig* config);
/* Removes a field and its vectors; points and their other fields stay. 0, or -1 when absent. */
QZ_API int named_vectors_remove_field(QZ_NamedVectorStore* store, const char* name);
/* The number of fields (0 for null). */
QZ_API size_t named_vectors_field_count(const QZ_NamedVectorStore* store);
/* 0 with the field's name (borrowed), dimension and distance type in *out, or -1 when absent
 * or for null arguments. */
QZ_API int named_vectors_get_field(const QZ_NamedVectorStore* store, const char* name,
                                   QZ_VectorFieldConfig* out);

/* Makes `point` live with the given vectors (a field named twice takes the later vector;
 * fields not named hold no vector for it). -1 for a null store or array, count 0, a point
 * number the capacity cannot grow to cover, a live point, or any vector with a null name or
 * data, an unknown field or another dimension than its field's; then no vector is written
 * (a capacity growth that succeeded stays). */
QZ_API int named_vectors_insert(QZ_NamedVectorStore* store, size_t point,
                                const QZ_NamedVector* vectors, size_t count);
/* Replaces the given fields' vectors of a live point; the other fields keep theirs. -1 as
 * named_vectors_insert checks, or when the point is not live; then nothing changes. */
QZ_API int named_vectors_update(QZ_NamedVectorStore* store, size_t point,
                                const QZ_NamedVector* vectors, size_t count);
/* Makes a live point not live and drops its vector in every field; its number may be inserted
 * again. 0, or -1 when the point is not live. */
QZ_API int named_vectors_delete(QZ_NamedVectorStore* store, size_t point);

/* The k nearest live points holding a vector in the field, scored distance(query, stored)
 * under the field's distance type, written to results[0..] in ascending distance (equal
 * distances by point number); of equally distant points at the k-th place the lower numbers
 * are kept. The query has the field's dimension. Answers the number written (fewer than k
 * when fewer points qualify), or -1 for a null argument, k 0, an unknown field or no memory. */
QZ_API int named_vectors_search(QZ_NamedVectorStore* store, const char* field_name,
                                const float* query, size_t k, QZ_NamedSearchResult* results);
/* The point's stored vector in the field (borrowed), or null when the field is unknown or the
 * point has no vector there. */
QZ_API const float* named_vectors_get(QZ_NamedVectorStore* store, size_t point,
                                      const char* field_name);
/* The number of live points (0 for null). */
QZ_API size_t named_vectors_count(const QZ_NamedVectorStore* store);

/* Writes the store to `path` atomically (a failure leaves the old file). 0, or -1 for null
 * arguments or any failed write. */
QZ_API int named_vectors_save(QZ_NamedVectorStore* store, const char* path);
/* A new store read from `path` (release with named_vectors_destroy), or null when the file
 * cannot be read, has another magic or version, more than 32 fields, a field the store would
 * refuse (dimension 0, a repeated name), a count or length beyond the file's bytes, or ends
 * early. */
QZ_API QZ_NamedVectorStore* named_vectors_load(const char* path);

QZ_EXTERN_C_END

#endif
