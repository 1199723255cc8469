#include "index/hits.hpp"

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
    if (!m->key || !m->value) continue;
    if (vector_set_metadata(v, m->key, m->value) != 0) {
      vector_destroy(v);
      return nullptr;
    }
  }
  return v;
}

}  // namespace qz::index_detail
