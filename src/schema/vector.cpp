#include "schema/vector.h"

#include <cstdlib>
#include <cstring>

#include "core/checked.hpp"

namespace {

char* copy_str(const char* s) {
  size_t n = std::strlen(s) + 1;
  auto* p = static_cast<char*>(std::malloc(n));
  if (p) std::memcpy(p, s, n);
  return p;
}

void free_node(QZ_Metadata* m) {
  std::free(m->key);
  std::free(m->value);
  std::free(m);
}

QZ_Metadata* new_node(const char* key, const char* value) {
  auto* node = static_cast<QZ_Metadata*>(std::malloc(sizeof(QZ_Metadata)));
  if (!node) return nullptr;
  node->key = copy_str(key);
  node->value = copy_str(value);
  node->next = nullptr;
  if (!node->key || !node->value) {
    free_node(node);
    return nullptr;
  }
  return node;
}

}  // namespace

extern "C" {

QZ_API QZ_Vector* vector_create(size_t dimension) {
  size_t bytes;
  if (dimension == 0 || !qz::checked_mul(dimension, sizeof(float), &bytes)) return nullptr;
  auto* v = static_cast<QZ_Vector*>(std::malloc(sizeof(QZ_Vector)));
  if (!v) return nullptr;
  v->data = static_cast<float*>(std::calloc(dimension, sizeof(float)));
  if (!v->data) {
    std::free(v);
    return nullptr;
  }
  v->dimension = dimension;
  v->metadata = nullptr;
  return v;
}

QZ_API QZ_Vector* vector_create_from_data(size_t dimension, const float* data) {
  if (!data) return nullptr;
  size_t bytes;
  if (dimension == 0 || !qz::checked_mul(dimension, sizeof(float), &bytes)) return nullptr;
  // Every search hit is one of these: the floats are copied over at once, not zeroed first.
  auto* v = static_cast<QZ_Vector*>(std::malloc(sizeof(QZ_Vector)));
  if (!v) return nullptr;
  v->data = static_cast<float*>(std::malloc(bytes));
  if (!v->data) {
    std::free(v);
    return nullptr;
  }
  std::memcpy(v->data, data, bytes);
  v->dimension = dimension;
  v->metadata = nullptr;
  return v;
}

QZ_API void vector_destroy(QZ_Vector* vector) {
  if (!vector) return;
  metadata_free(vector->metadata);
  std::free(vector->data);
  std::free(vector);
}

QZ_API int vector_set(QZ_Vector* vector, size_t index, float value) {
  if (!vector || !vector->data || index >= vector->dimension) return -1;
  vector->data[index] = value;
  return 0;
}

QZ_API int vector_get(const QZ_Vector* vector, size_t index, float* out_value) {
  if (!vector || !vector->data || !out_value || index >= vector->dimension) return -1;
  *out_value = vector->data[index];
  return 0;
}

QZ_API int vector_clear(QZ_Vector* vector) {
  if (!vector || !vector->data) return -1;
  std::memset(vector->data, 0, vector->dimension * sizeof(float));
  return 0;
}

QZ_API int vector_set_metadata(QZ_Vector* vector, const char* key, const char* value) {
  if (!vector || !key || !value) return -1;
  for (QZ_Metadata* m = vector->metadata; m; m = m->next) {
    if (std::strcmp(m->key, key) == 0) {
      char* fresh = copy_str(value);
      if (!fresh) return -1;
      std::free(m->value);  // only once the copy exists, so a failure leaves the list as it was
      m->value = fresh;
      return 0;
    }
  }
  QZ_Metadata* node = new_node(key, value);
  if (!node) return -1;
  node->next = vector->metadata;
  vector->metadata = node;
  return 0;
}

QZ_API const char* vector_get_metadata(const QZ_Vector* vector, const char* key) {
  if (!vector || !key) return nullptr;
  for (const QZ_Metadata* m = vector->metadata; m; m = m->next)
    if (std::strcmp(m->key, key) == 0) return m->value;
  return nullptr;
}

QZ_API int vector_remove_metadata(QZ_Vector* vector, const char* key) {
  if (!vector || !key) return -1;
  for (QZ_Metadata** link = &vector->metadata; *link; link = &(*link)->next) {
    if (std::strcmp((*link)->key, key) == 0) {
      QZ_Metadata* gone = *link;
      *link = gone->next;
      free_node(gone);
      break;
    }
  }
  return 0;
}

QZ_API void vector_clear_metadata(QZ_Vector* vector) {
  if (!vector) return;
  metadata_free(vector->metadata);
  vector->metadata = nullptr;
}

QZ_API void metadata_free(QZ_Metadata* metadata) {
  while (metadata) {
    QZ_Metadata* next = metadata->next;
    free_node(metadata);
    metadata = next;
  }
}

QZ_API QZ_Metadata* metadata_from_keys_values(const char** keys, const char** values,
                                              size_t count) {
  if (count == 0 || !keys || !values) return nullptr;
  QZ_Metadata* head = nullptr;
  QZ_Metadata** tail = &head;
  for (size_t i = 0; i < count; ++i) {
    QZ_Metadata* node = (keys[i] && values[i]) ? new_node(keys[i], values[i]) : nullptr;
    if (!node) {
      metadata_free(head);
      return nullptr;
    }
    *tail = node;
    tail = &node->next;
  }
  return head;
}

QZ_API void qz_search_results_free(QZ_SearchResult* results, size_t count) {
  if (!results) return;
  for (size_t i = 0; i < count; ++i) {
    if (results[i].vector) {
      vector_destroy(results[i].vector);
      results[i].vector = nullptr;
    }
  }
}

}  // extern "C"
