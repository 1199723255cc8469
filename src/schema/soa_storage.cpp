#include "storage/soa_storage.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/checked.hpp"
#include "schema/soa_storage.hpp"
#include "schema/vector.h"

namespace {

constexpr size_t kDefaultCapacity = 1024;
constexpr size_t kHugePage = size_t{2} << 20;
// Float tables from this size are mapped on their own (huge pages; freed memory returns to the
// system at once instead of staying with the allocator as a grown table's old copies would).
constexpr size_t kMappedFrom = 2 * kHugePage;

float* alloc_rows(size_t bytes) noexcept {
  if (bytes < kMappedFrom) return static_cast<float*>(std::malloc(bytes));
  return static_cast<float*>(qz::soa::map_table(bytes));
}

void free_rows(float* p, size_t bytes) noexcept {
  if (!p) return;
  if (bytes < kMappedFrom)
    std::free(p);
  else
    qz::soa::unmap_table(p, bytes);
}

// Moves a mapped table's pages to the start of the larger mapped table `to`, in place of a copy,
// and releases the old table: growing costs the page tables, not the bytes, so a store grown by
// many batches costs the same per row as one grown once. False (both tables untouched) when the
// kernel refuses; the caller copies then.
bool move_table_pages(float* from, size_t from_bytes, float* to) noexcept {
#ifdef MREMAP_FIXED
  const size_t span = qz::soa::table_span(from_bytes);
  return mremap(from, span, span, MREMAP_MAYMOVE | MREMAP_FIXED, to) != MAP_FAILED;
#else
  (void)from;
  (void)from_bytes;
  (void)to;
  return false;
#endif
}

// The size of the store's float table; it was allocated, so the product does not overflow.
size_t rows_bytes(const QZ_SoAStorage* s) noexcept {
  return s->capacity * s->dimension * sizeof(float);
}

}  // namespace

namespace qz::soa {

size_t table_span(size_t bytes) noexcept {
  if (bytes > SIZE_MAX - kHugePage) return 0;
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

void* map_table(size_t bytes, bool huge) noexcept {
  const size_t span = table_span(bytes);
  if (span == 0 || span > SIZE_MAX - kHugePage) return nullptr;
  // One huge page more than needed, then the ends cut off, for the alignment.
  void* raw =
      mmap(nullptr, span + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t at = (reinterpret_cast<uintptr_t>(raw) + kHugePage - 1) & ~(kHugePage - 1);
  const size_t head = at - reinterpret_cast<uintptr_t>(raw);
  if (head) munmap(raw, head);
  if (kHugePage - head) munmap(reinterpret_cast<char*>(at) + span, kHugePage - head);
  void* p = reinterpret_cast<void*>(at);
#ifdef MADV_HUGEPAGE
  if (huge && span >= 2 * kHugePage) madvise(p, span, MADV_HUGEPAGE);
#endif
  return p;
}

void unmap_table(void* p, size_t bytes) noexcept {
  if (p) munmap(p, table_span(bytes));
}

bool reserve_rows(QZ_SoAStorage* s, size_t rows) noexcept {
  if (s->capacity >= rows) return true;
  size_t data_bytes, meta_bytes, flag_bytes;
  if (!qz::checked_mul3(s->dimension, rows, sizeof(float), &data_bytes) ||
      !qz::checked_mul(rows, sizeof(QZ_Metadata*), &meta_bytes) ||
      !qz::checked_mul(rows, sizeof(int), &flag_bytes))
    return false;
  // The float table always has exactly `capacity` rows (its release depends on its size), so it
  // is replaced only once the other two arrays have grown; those may stay larger on a failure.
  float* data = alloc_rows(data_bytes);
  if (!data) return false;
  auto* meta = static_cast<QZ_Metadata**>(std::realloc(s->metadata, meta_bytes));
  if (meta) s->metadata = meta;
  auto* flags = meta ? static_cast<int*>(std::realloc(s->deleted, flag_bytes)) : nullptr;
  if (flags) s->deleted = flags;
  if (!meta || !flags) {
    free_rows(data, data_bytes);
    return false;
  }
  const size_t old_bytes = rows_bytes(s);
  if (!(old_bytes >= kMappedFrom && move_table_pages(s->data, old_bytes, data))) {
    if (s->count) std::memcpy(data, s->data, s->count * s->dimension * sizeof(float));
    free_rows(s->data, old_bytes);
  }
  s->data = data;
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
    free_rows(s->data, data_bytes);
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
  free_rows(s->data, rows_bytes(s));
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
