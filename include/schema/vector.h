/* Dense vectors, their metadata lists, and search-hit release. Every operation accepts null
 * handles and then does nothing or fails. */
#ifndef QZ_SCHEMA_VECTOR_H
#define QZ_SCHEMA_VECTOR_H

#include <stddef.h>

#include "../core/export.h"
#include "../core/types.h"

QZ_EXTERN_C_BEGIN

/* A new vector of `dimension` zeros with no metadata; null for dimension 0 or out of memory.
 * The caller owns it and releases it with vector_destroy. */
QZ_API QZ_Vector* vector_create(size_t dimension);
/* As vector_create, then copies `dimension` floats from `data`; null for dimension 0 or null data.
 */
QZ_API QZ_Vector* vector_create_from_data(size_t dimension, const float* data);
/* Releases the metadata list, the floats and the record; null is ignored. */
QZ_API void vector_destroy(QZ_Vector* vector);
/* 0; -1 for a null vector or data, or index not below dimension. */
QZ_API int vector_set(QZ_Vector* vector, size_t index, float value);
/* 0 and the float in *out_value; -1 for null arguments or index not below dimension. */
QZ_API int vector_get(const QZ_Vector* vector, size_t index, float* out_value);
/* Sets every float to 0 (metadata untouched); -1 for a null vector or data. */
QZ_API int vector_clear(QZ_Vector* vector);

/* Replaces the value of the first node whose key equals `key`, or puts a new node at the head.
 * Both strings are copied. -1 for null arguments or out of memory (the list is then as before). */
QZ_API int vector_set_metadata(QZ_Vector* vector, const char* key, const char* value);
/* The stored value of the first node with `key` (borrowed, valid while the node lives), or null. */
QZ_API const char* vector_get_metadata(const QZ_Vector* vector, const char* key);
/* Unlinks and releases the first node with `key`; 0 whether or not it existed; -1 for null args. */
QZ_API int vector_remove_metadata(QZ_Vector* vector, const char* key);
/* Releases every node and sets metadata to null. */
QZ_API void vector_clear_metadata(QZ_Vector* vector);
/* Releases every node of a list; null is ignored. */
QZ_API void metadata_free(QZ_Metadata* metadata);
/* A new list of `count` copied pairs in array order (keys[0] first); null for count 0, a null
 * array, any null key or value, or out of memory (nothing is left allocated). Caller owns it. */
QZ_API QZ_Metadata* metadata_from_keys_values(const char** keys, const char** values, size_t count);

/* For each of the first `count` slots whose vector is not null: destroys it and nulls the slot.
 * The array itself and any sparse_vector are left alone; a null array is ignored. */
QZ_API void qz_search_results_free(QZ_SearchResult* results, size_t count);

QZ_EXTERN_C_END

#endif
