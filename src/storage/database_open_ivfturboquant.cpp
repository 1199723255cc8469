// The IVF-TurboQuant configuration variant of db_open.
#include "core/capi.hpp"
#include "storage/database.hpp"
#include "storage/database_ivfturboquant.h"

extern "C" {

QZ_API QZ_Database* db_open_with_ivfturboquant_config(const char* filepath, size_t dimension,
                                                      QZ_IndexType index_type,
                                                      const QZ_IVFTurboQuantConfig* config) {
  if (index_type != QZ_INDEX_TYPE_IVFTURBOQUANT) return db_open(filepath, dimension, index_type);
  // The quantizer pairs coordinates, so the dimension must be even (create refuses odd ones too).
  if (dimension % 2 != 0) return nullptr;
  return qz::guarded(static_cast<QZ_Database*>(nullptr), [&] {
    return qz::db::open_configured(filepath, dimension, index_type, config);
  });
}

}  // extern "C"
