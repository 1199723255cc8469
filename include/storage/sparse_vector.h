/* Sparse vectors: (index, value) entries kept in the order given. */
#ifndef QZ_STORAGE_SPARSE_VECTOR_H
#define QZ_STORAGE_SPARSE_VECTOR_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"
#include "../core/types.h"

QZ_EXTERN_C_BEGIN

/* A new sparse vector whose entry i is (indices[i], values[i]), with no metadata. Null for
 * dimension 0, for nnz > 0 with a null array, or out of memory. Entries are neither sorted,
 * merged nor checked against dimension. Release with sparse_vector_destroy. */
QZ_API QZ_SparseVector* sparse_vector_create(size_t dimension, const uint32_t* indices,
                                             const float* values, size_t nnz);
/* Releases the entries, the metadata list and the record; null is ignored. */
QZ_API void sparse_vector_destroy(QZ_SparseVector* vector);

QZ_EXTERN_C_END

#endif
