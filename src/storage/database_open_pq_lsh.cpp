// The open variants that take a PQ or an LSH configuration.
#include "core/enum_arg.hpp"
#include "storage/database.hpp"

extern "C" {

QZ_API QZ_Database* db_open_with_pq_config(const char* filepath, size_t dimension,
                                           QZ_IndexType index_type, const QZ_PQConfig* config) {
  // Compared raw: the caller's value may lie outside QZ_IndexType.
  if (qz::raw_enum(index_type) != QZ_INDEX_TYPE_PQ)
    return qz::db::open_raw(filepath, dimension, qz::raw_enum(index_type));
  return qz::db::open_guarded(
      [&] { return qz::db::open_configured(filepath, dimension, index_type, config); });
}

QZ_API QZ_Database* db_open_with_lsh_config(const char* filepath, size_t dimension,
                                            QZ_IndexType index_type, const QZ_LSHConfig* config) {
  // Compared raw: the caller's value may lie outside QZ_IndexType.
  if (qz::raw_enum(index_type) != QZ_INDEX_TYPE_LSH)
    return qz::db::open_raw(filepath, dimension, qz::raw_enum(index_type));
  return qz::db::open_guarded(
      [&] { return qz::db::open_configured(filepath, dimension, index_type, config); });
}

}  // extern "C"
