/* Opening a database with an IVF-TurboQuant index configuration (storage/database.h holds every
 * other database operation). */
#ifndef QZ_STORAGE_DATABASE_IVFTURBOQUANT_H
#define QZ_STORAGE_DATABASE_IVFTURBOQUANT_H

#include <stddef.h>

#include "../core/export.h"
#include "../core/types.h"
#include "../index/ivfturboquant.h"

QZ_EXTERN_C_BEGIN

struct QZ_Database;

/* For QZ_INDEX_TYPE_IVFTURBOQUANT: a new empty database whose index is created with a copy of
 * `config` (null: nlist 64, nprobe 4, train_iters 15, use_cosine 0, default_rerank 200, turbo
 * bits 8, projections 2 for a dimension below 4 else dimension / 4, seed 42, use_qjl 1,
 * QZ_TURBOQUANT_ROTATION_AUTO). With a path: as "The configuration variants with a path" in
 * storage/database.h says (the file keeps the whole record). Null for a dimension of 0 or odd,
 * quantizer settings that cannot be used, or any failure of db_open with a path, errno set as
 * storage/database.h lists. Any other type: exactly db_open. Train with db_ivfturboquant_train
 * before inserting. */
QZ_API struct QZ_Database* db_open_with_ivfturboquant_config(const char* filepath, size_t dimension,
                                                             QZ_IndexType index_type,
                                                             const QZ_IVFTurboQuantConfig* config);

QZ_EXTERN_C_END

#endif
