#include "storage/soa_storage.h"

#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include "core/checked.hpp"
#include "schema/vector.h"
#include "storage/soa_storage.hpp"

namespace {

constexpr size_t kDefaultCapacity = 1024;
constexpr size_t kHugePage = size_t{2} << 20;

// Float rows of `bytes`: a large table starts on a huge-page boundary and asks for huge pages
// (advice only), as graph walks read its rows in random order and would otherwise spend much of
// their time in page-table walks; a small one is plain malloc. Either is released with free.
float* alloc_rows(size_t bytes) noexcept {
  if (bytes < 2 * kHugePage) return static_cast<float*>(std::malloc(bytes));
  const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  if (rounded < bytes) return nullptr;
  void* p = std::aligned_alloc(kHugePage, rounded);
#ifdef MADV_HUGEPAGE
  if (p) madvise(p, rounded, MADV_HUGEPAGE);
#endif
  return static_cast<float*>(p);
}

}  // namespace

namespace qz::soa {

bool reserve_rows(QZ_SoAStorage* s, size_t rows) noexcept {
  if (s->capacity >= rows) return true;
  size_t data_bytes, meta_bytes, flag_bytes;
  if (!qz::checked_mul3(s->dimension, rows, sizeof(float), &data_bytes) ||
      !qz::checked_mul(rows, sizeof(QZ_Metadata*), &meta_bytes) ||
      !qz::checked_mul(rows, sizeof(int), &flag_bytes))
    return false;
  // The rows are copied rather than reallocated, so that the new table gets its alignment.
  float* data = alloc_rows(data_bytes);
  if (data) {
    if (s->count) std::memcpy(data, s->data, s->count * s->dimension * sizeof(float));
    std::free(s->data);
    s->data = data;
  }
  auto* meta = static_cast<QZ_Metadata**>(std::realloc(s->metadata, meta_bytes));
  if (meta) s->metadata = meta;
  auto* flags = static_cast<int*>(std::realloc(s->deleted, flag_bytes));
  if (flags) s->deleted = flags;
  if (!data || !meta || !flags) return false;
  std::memset(s->metadata + s->capacity, 0, (rows - s->capacity) * sizeof(QZ_Metadata*));
  std::memset(s->deleted + s->capacity, 0, (rows - s->capacity) * sizeof(int));
  s->capacity = rows;
  return true;
}

}  // namespace qz::soa

extern "C" {

QZ_API QZ_SoAStorage* soa_storage_create(size_t dimension, size_t initial_capacity) {
  if (dimension == 0) return nullptr;
  size_t cap = initial_capacity ? initial_capacity : kDefaultCapacity;
  size_t data_bytes, meta_bytes, flag_bytes;
  if (!qz::checked_mul3(dimension, cap, sizeof(float), &data_bytes) ||
      !qz::checked_mul(cap, sizeof(QZ_Metadata*), &meta_bytes) ||
      !qz::checked_mul(cap, sizeof(int), &flag_bytes))
    return nullptr;
  auto* s = static_cast<QZ_SoAStorage*>(std::calloc(1, sizeof(QZ_SoAStorage)));
  if (!s) return nullptr;
  s->data = alloc_rows(data_bytes);
  s->metadata = static_cast<QZ_Metadata**>(std::calloc(cap, sizeof(QZ_Metadata*)));
  s->deleted = static_cast<int*>(std::calloc(cap, sizeof(int)));
  if (!s->data || !s->metadata || !s->deleted) {
    std::free(s->data);
    std::free(s->metadata);
    std::free(s->deleted);
    std::free(s);
    return nullptr;
  }
  s->dimension = dimension;
  s->capacity = cap;
  return s;
}

QZ_API void soa_storage_destroy(QZ_SoAStorage* s) {
  if (!s) return;
  if (s->metadata)
    for (size_t i = 0; i < s->count; ++i) metadata_free(s->metadata[i]);
  std::free(s->data);
  std::free(s->metadata);
  std::free(s->deleted);
  std::free(s);
}

// Doubles the capacity.
static bool grow(QZ_SoAStorage* s) {
  if (s->capacity >> (sizeof(size_t) * 8 - 1)) return false;
  return qz::soa::reserve_rows(s, s->capacity * 2);
}

QZ_API size_t soa_storage_add(QZ_SoAStorage* s, const float* data, QZ_Metadata* metadata) {
  if (!s || !data) return SIZE_MAX;
  if (s->count == s->capacity && !grow(s)) return SIZE_MAX;
  size_t row = s->count;
  std::memcpy(s->data + row * s->dimension, data, s->dimension * sizeof(float));
  s->metadata[row] = metadata;
  s->deleted[row] = 0;
  s->count = row + 1;
  return row;
}

QZ_API float* soa_storage_get_data(const QZ_SoAStorage* s, size_t index) {
  if (!s || index >= s->count) return nullptr;
  return s->data + index * s->dimension;
}

QZ_API QZ_Metadata* soa_storage_get_metadata(const QZ_SoAStorage* s, size_t index) {
  if (!s || index >= s->count) return nullptr;
  return s->metadata[index];
}

QZ_API int soa_storage_get_vector_view(const QZ_SoAStorage* s, size_t index, QZ_Vector* out) {
  if (!s || !out || index >= s->count) return -1;
  out->dimension = s->dimension;
  out->data = s->data + index * s->dimension;
  out->metadata = s->metadata[index];
  return 0;
}

QZ_API size_t soa_storage_count(const QZ_SoAStorage* s) { return s ? s->count : 0; }

QZ_API size_t soa_storage_dimension(const QZ_SoAStorage* s) { return s ? s->dimension : 0; }

QZ_API int soa_storage_mark_deleted(QZ_SoAStorage* s, size_t index) {
  if (!s || index >= s->count) return -1;
  s->deleted[index] = 1;
  return 0;
}

QZ_API int soa_storage_is_deleted(const QZ_SoAStorage* s, size_t index) {
  if (!s || index >= s->count) return -1;
  return s->deleted[index];
}

QZ_API int soa_storage_update_data(QZ_SoAStorage* s, size_t index, const float* data) {
  if (!s || !data || index >= s->count || s->deleted[index]) return -1;
  // memmove: the caller may hand in a pointer into this very row.
  std::memmove(s->data + index * s->dimension, data, s->dimension * sizeof(float));
  return 0;
}

QZ_API int soa_storage_update_metadata(QZ_SoAStorage* s, size_t index, QZ_Metadata* metadata) {
  if (!s || index >= s->count || s->deleted[index]) return -1;
  // The row's own list handed back: releasing it first would leave the row pointing at freed nodes.
  if (metadata == s->metadata[index]) return 0;
  metadata_free(s->metadata[index]);
  s->metadata[index] = metadata;
  return 0;
}

}  // extern "C"
