/*
 * Builds and frees sparse vectors, each a struct owning a separate array of index and value pairs
 * and, once attached, a metadata list.
 */
#include "storage/sparse_vector.h"

#include <cstdlib>

#include "core/checked.hpp"
#include "schema/vector.h"

extern "C" {

QZ_API QZ_SparseVector* sparse_vector_create(size_t dimension, const uint32_t* indices,
                                             const float* values, size_t nnz) {
  // Null arrays are accepted only when nnz is 0.
  if (dimension == 0 || (nnz > 0 && (!indices || !values))) return nullptr;
  size_t bytes;
  if (!qz::checked_mul(nnz, sizeof(QZ_SparseEntry), &bytes)) return nullptr;
  auto* v = static_cast<QZ_SparseVector*>(std::malloc(sizeof(QZ_SparseVector)));
  if (!v) return nullptr;
  // Stays null for an empty vector, which free accepts.
  v->entries = nullptr;
  if (nnz > 0) {
    v->entries = static_cast<QZ_SparseEntry*>(std::malloc(bytes));
    if (!v->entries) {
      std::free(v);
      return nullptr;
    }
    // Entries keep the caller's order; nothing is sorted, merged or checked against dimension.
    for (size_t i = 0; i < nnz; ++i) v->entries[i] = QZ_SparseEntry{indices[i], values[i]};
  }
  v->dimension = dimension;
  v->nnz = nnz;
  v->metadata = nullptr;
  return v;
}

// Also frees any list attached since creation, so the vector must be its sole owner.
QZ_API void sparse_vector_destroy(QZ_SparseVector* vector) {
  if (!vector) return;
  std::free(vector->entries);
  metadata_free(vector->metadata);
  std::free(vector);
}

}  // extern "C"
