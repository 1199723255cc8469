#include "index/hits.hpp"

#include <cstdlib>

#include "schema/vector.h"

namespace qz::index_detail {

namespace {

// strdup keeping null as null; false on allocation failure.
bool dup_nullable(const char* s, char** out) noexcept {
  if (!s) {
    *out = nullptr;
    return true;
  }
  size_t n = std::strlen(s) + 1;
  *out = static_cast<char*>(std::malloc(n));
  if (!*out) return false;
  std::memcpy(*out, s, n);
  return true;
}

}  // namespace

QZ_Vector* copy_row_keep_order(size_t dim, const float* data, const QZ_Metadata* list) noexcept {
  QZ_Vector* v = vector_create_from_data(dim, data);
  if (!v) return nullptr;
  QZ_Metadata** tail = &v->metadata;
  for (const QZ_Metadata* m = list; m; m = m->next) {
    auto* node = static_cast<QZ_Metadata*>(std::malloc(sizeof(QZ_Metadata)));
    if (!node) {
      vector_destroy(v);
      return nullptr;
    }
    node->next = nullptr;
    node->key = nullptr;
    node->value = nullptr;
    *tail = node;  // linked first, so vector_destroy releases it on a later failure
    tail = &node->next;
    if (!dup_nullable(m->key, &node->key) || !dup_nullable(m->value, &node->value)) {
      vector_destroy(v);
      return nullptr;
    }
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
