// The IVF-TurboQuant configuration variant of db_open.
#include <cerrno>

#include "core/enum_arg.hpp"
#include "storage/database.hpp"
#include "storage/database_ivfturboquant.h"

extern "C" {

QZ_API QZ_Database* db_open_with_ivfturboquant_config(const char* filepath, size_t dimension,
                                                      QZ_IndexType index_type,
                                                      const QZ_IVFTurboQuantConfig* config) {
  // Compared raw: the caller's value may lie outside QZ_IndexType.
  if (qz::raw_enum(index_type) != QZ_INDEX_TYPE_IVFTURBOQUANT)
    return qz::db::open_raw(filepath, dimension, qz::raw_enum(index_type));
  // The quantizer pairs coordinates, so the dimension must be even (create refuses odd ones too).
  if (dimension % 2 != 0) return qz::db::open_failure(EINVAL);
  return qz::db::open_guarded(
      [&] { return qz::db::open_configured(filepath, dimension, index_type, config); });
}

}  // extern "C"
