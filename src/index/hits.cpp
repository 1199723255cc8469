/*
 * Makes the copies of rows that search results hand out, and takes them back when a batch search
 * fails. Each copy function creates the vector before its metadata, so a failure midway leaves a
 * single vector to destroy.
 */
#include "index/hits.hpp"

#include <cerrno>

#include "schema/metadata_copy.hpp"
#include "schema/vector.h"

namespace qz::index_detail {

QZ_Vector* copy_row_keep_order(size_t dim, const float* data, const QZ_Metadata* list) noexcept {
  QZ_Vector* v = vector_create_from_data(dim, data);
  if (v && !copy_metadata_in_order(list, &v->metadata)) {
    vector_destroy(v);
    return nullptr;
  }
  return v;
}

QZ_Vector* copy_row_set_pairs(size_t dim, const float* data, const QZ_Metadata* list) noexcept {
  QZ_Vector* v = vector_create_from_data(dim, data);
  if (!v) return nullptr;
  for (const QZ_Metadata* m = list; m; m = m->next) {
    // A pair lacking its key or value is skipped, not treated as a failure.
    if (!m->key || !m->value) continue;
    if (vector_set_metadata(v, m->key, m->value) != 0) {
      vector_destroy(v);
      return nullptr;
    }
  }
  return v;
}

int release_batch_hits(QZ_SearchResult* results, size_t k, const uint32_t* written,
                       size_t queries) noexcept {
  for (size_t q = 0; q < queries; ++q)
    for (size_t h = 0; h < written[q]; ++h) {
      // With k = 10, hit 1 of query 2 is slot 21.
      QZ_SearchResult& r = results[q * k + h];
      vector_destroy(r.vector);
      r = QZ_SearchResult{};
    }
  errno = ENOMEM;
  return -1;
}

}  // namespace qz::index_detail
