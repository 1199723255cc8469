// The open variants that take a PQ or an LSH configuration.
#include "core/capi.hpp"
#include "core/enum_arg.hpp"
#include "storage/database.hpp"

namespace {

QZ_Database* open_with(const char* filepath, size_t dimension, QZ_IndexType type,
                       const void* config) {
  if (dimension == 0) return nullptr;
  // With a path: an existing file is loaded and its log replayed, as db_open does, instead of
  // being replaced by an empty database at the next save.
  if (filepath) return qz::db::open_file_database(filepath, dimension, type, config);
  QZ_Database* db = qz::db::new_handle(dimension, type);
  if (!db) return nullptr;
  try {
    if (qz::db::create_index(db, config) != 0) {
      qz::db::destroy_handle(db);
      return nullptr;
    }
  } catch (...) {
    qz::db::destroy_handle(db);
    throw;
  }
  return db;
}

}  // namespace

extern "C" {

QZ_API QZ_Database* db_open_with_pq_config(const char* filepath, size_t dimension,
                                           QZ_IndexType index_type, const QZ_PQConfig* config) {
  // Compared raw: the caller's value may lie outside QZ_IndexType.
  if (qz::raw_enum(index_type) != QZ_INDEX_TYPE_PQ)
    return qz::db::open_raw(filepath, dimension, qz::raw_enum(index_type));
  return qz::guarded(static_cast<QZ_Database*>(nullptr),
                     [&] { return open_with(filepath, dimension, index_type, config); });
}

QZ_API QZ_Database* db_open_with_lsh_config(const char* filepath, size_t dimension,
                                            QZ_IndexType index_type, const QZ_LSHConfig* config) {
  // Compared raw: the caller's value may lie outside QZ_IndexType.
  if (qz::raw_enum(index_type) != QZ_INDEX_TYPE_LSH)
    return qz::db::open_raw(filepath, dimension, qz::raw_enum(index_type));
  return qz::guarded(static_cast<QZ_Database*>(nullptr),
                     [&] { return open_with(filepath, dimension, index_type, config); });
}

}  // extern "C"
