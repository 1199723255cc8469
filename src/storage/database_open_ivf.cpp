// The IVF configuration variants of db_open.
#include <cerrno>

#include "core/enum_arg.hpp"
#include "storage/database.hpp"
#include "storage/database_ivf.h"

namespace qz::db {

QZ_Database* open_configured(const char* filepath, size_t dimension, QZ_IndexType type,
                             const void* config) {
  if (dimension == 0) return open_failure(EINVAL);
  // With a path: an existing file is loaded and its log replayed, as db_open does, instead of
  // being replaced by an empty database at the next save.
  if (filepath) return open_file_database(filepath, dimension, type, config);
  QZ_Database* db = qz::db::new_handle(dimension, type);
  if (!db) return open_failure(ENOMEM);
  try {
    if (qz::db::create_index(db, config) != 0) {
      qz::db::destroy_handle(db);
      return open_failure(EINVAL);
    }
  } catch (...) {
    qz::db::destroy_handle(db);
    throw;
  }
  return db;
}

}  // namespace qz::db

extern "C" {

QZ_API QZ_Database* db_open_with_ivfflat_config(const char* filepath, size_t dimension,
                                                QZ_IndexType index_type,
                                                const QZ_IVFFlatConfig* config) {
  // Compared raw: the caller's value may lie outside QZ_IndexType.
  if (qz::raw_enum(index_type) != QZ_INDEX_TYPE_IVFFLAT)
    return qz::db::open_raw(filepath, dimension, qz::raw_enum(index_type));
  return qz::db::open_guarded(
      [&] { return qz::db::open_configured(filepath, dimension, index_type, config); });
}

QZ_API QZ_Database* db_open_with_ivfsq8_config(const char* filepath, size_t dimension,
                                               QZ_IndexType index_type,
                                               const QZ_IVFSQ8Config* config) {
  // Compared raw: the caller's value may lie outside QZ_IndexType.
  if (qz::raw_enum(index_type) != QZ_INDEX_TYPE_IVFSQ8)
    return qz::db::open_raw(filepath, dimension, qz::raw_enum(index_type));
  return qz::db::open_guarded(
      [&] { return qz::db::open_configured(filepath, dimension, index_type, config); });
}

}  // extern "C"
