/*
 * Keeps vectors as rows of one float table, with two parallel tables for each row's metadata list
 * and deleted flag, all indexed by row number. Rows are appended at the end, and a full store
 * doubles its capacity through reserve_rows, which may move the tables. Deleting only sets a flag:
 * the row keeps its number, floats and list, and the flag makes later updates fail. The store owns
 * the lists it accepts and frees them on replacement or destruction. Nothing here takes a lock.
 */
#include "storage/soa_storage.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/checked.hpp"
#include "core/grow_table.hpp"
#include "schema/soa_storage.hpp"
#include "schema/vector.h"

namespace {

// Rows reserved when the caller asks for an initial capacity of 0.
constexpr size_t kDefaultCapacity = 1024;

}  // namespace

namespace qz::soa {

bool reserve_rows(QZ_SoAStorage* s, size_t rows) noexcept {
  if (s->capacity >= rows) return true;
  size_t data_bytes, meta_bytes, flag_bytes;
  // All three sizes are checked before any table is touched, so an overflow changes nothing.
  if (!qz::checked_mul3(s->dimension, rows, sizeof(float), &data_bytes) ||
      !qz::checked_mul(rows, sizeof(QZ_Metadata*), &meta_bytes) ||
      !qz::checked_mul(rows, sizeof(int), &flag_bytes)) {
    errno = ENOMEM;
    return false;
  }
  // The tables grow without copying their rows (grow_table.hpp) and what they gain reads 0: new
  // list heads are null and new flags 0 without a pass over them. The float table grows last, so
  // that a failure leaves it where it was; the others may keep the room they gained.
  void* meta = qz::grow_table::grow(s->metadata, meta_bytes);
  if (!meta) return false;
  // Stored at once, before the next table is tried: grow may have moved the table, and a later
  // failure must not leave the old address behind.
  s->metadata = static_cast<QZ_Metadata**>(meta);
  void* flags = qz::grow_table::grow(s->deleted, flag_bytes);
  if (!flags) return false;
  s->deleted = static_cast<int*>(flags);
  void* data = qz::grow_table::grow(s->data, data_bytes);
  if (!data) return false;
  s->data = static_cast<float*>(data);
  // Raised only when all three tables have the room, so capacity never promises more rows than the
  // smallest table holds.
  s->capacity = rows;
  return true;
}

bool reserve_rows_in_place(QZ_SoAStorage* s, size_t rows) noexcept {
  if (s->capacity >= rows) return true;
  size_t data_bytes, meta_bytes, flag_bytes;
  if (!qz::checked_mul3(s->dimension, rows, sizeof(float), &data_bytes) ||
      !qz::checked_mul(rows, sizeof(QZ_Metadata*), &meta_bytes) ||
      !qz::checked_mul(rows, sizeof(int), &flag_bytes))
    return false;
  // A failure part way may leave an earlier table with more room than capacity says, which is
  // harmless: the pointers are the same and capacity is not raised.
  if (!qz::grow_table::grow_in_place(s->metadata, meta_bytes) ||
      !qz::grow_table::grow_in_place(s->deleted, flag_bytes) ||
      !qz::grow_table::grow_in_place(s->data, data_bytes))
    return false;
  s->capacity = rows;
  return true;
}

}  // namespace qz::soa

extern "C" {

// Null for dimension 0 or when memory runs out. The zeroed struct gives reserve_rows null tables
// and capacity 0 to start from, and lets soa_storage_destroy clean up after a partial failure.
QZ_API QZ_SoAStorage* soa_storage_create(size_t dimension, size_t initial_capacity) {
  if (dimension == 0) return nullptr;
  auto* s = static_cast<QZ_SoAStorage*>(std::calloc(1, sizeof(QZ_SoAStorage)));
  if (!s) return nullptr;
  s->dimension = dimension;
  if (!qz::soa::reserve_rows(s, initial_capacity ? initial_capacity : kDefaultCapacity)) {
    soa_storage_destroy(s);
    return nullptr;
  }
  return s;
}

QZ_API void soa_storage_destroy(QZ_SoAStorage* s) {
  if (!s) return;
  // The table may be null when creation failed early. Rows marked deleted still own their lists,
  // so the loop covers all rows up to count.
  if (s->metadata)
    for (size_t i = 0; i < s->count; ++i) metadata_free(s->metadata[i]);
  qz::grow_table::release(s->data);
  qz::grow_table::release(s->metadata);
  qz::grow_table::release(s->deleted);
  std::free(s);
}

// Doubles the capacity.
static bool grow(QZ_SoAStorage* s) {
  // With the top bit set, doubling would wrap: 2^63 * 2 is 0 in 64 bits, and reserve_rows would
  // report success with no new room.
  if (s->capacity >> (sizeof(size_t) * 8 - 1)) return false;
  return qz::soa::reserve_rows(s, s->capacity * 2);
}

// Returns the new row's number, or SIZE_MAX on failure. The list passes to the store only on
// success; after SIZE_MAX it is still the caller's.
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

// The pointer leads into the store's table, so it holds only until the store grows or is
// destroyed. Deleted rows are still returned.
QZ_API float* soa_storage_get_data(const QZ_SoAStorage* s, size_t index) {
  if (!s || index >= s->count) return nullptr;
  return s->data + index * s->dimension;
}

QZ_API QZ_Metadata* soa_storage_get_metadata(const QZ_SoAStorage* s, size_t index) {
  if (!s || index >= s->count) return nullptr;
  return s->metadata[index];
}

// Fills out with borrowed pointers and copies no floats; the list remains the store's, so the view
// must not be freed as an owned vector.
QZ_API int soa_storage_get_vector_view(const QZ_SoAStorage* s, size_t index, QZ_Vector* out) {
  if (!s || !out || index >= s->count) return -1;
  out->dimension = s->dimension;
  out->data = s->data + index * s->dimension;
  out->metadata = s->metadata[index];
  return 0;
}

// Counts deleted rows too, since they keep their place.
QZ_API size_t soa_storage_count(const QZ_SoAStorage* s) { return s ? s->count : 0; }

QZ_API size_t soa_storage_dimension(const QZ_SoAStorage* s) { return s ? s->dimension : 0; }

QZ_API int soa_storage_mark_deleted(QZ_SoAStorage* s, size_t index) {
  if (!s || index >= s->count) return -1;
  s->deleted[index] = 1;
  return 0;
}

// Three answers: 1 deleted, 0 live, -1 for a null store or an index past the end.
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

// On 0 the store owns the new list, which may be null to clear the row; on -1 the caller keeps it.
QZ_API int soa_storage_update_metadata(QZ_SoAStorage* s, size_t index, QZ_Metadata* metadata) {
  if (!s || index >= s->count || s->deleted[index]) return -1;
  // The row's own list handed back: releasing it first would leave the row pointing at freed nodes.
  if (metadata == s->metadata[index]) return 0;
  metadata_free(s->metadata[index]);
  s->metadata[index] = metadata;
  return 0;
}

}  // extern "C"
