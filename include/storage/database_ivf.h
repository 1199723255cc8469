/* Opening a database with an IVF-Flat or IVF-SQ8 index configuration (storage/database.h holds
 * every other database operation). */
#ifndef QZ_STORAGE_DATABASE_IVF_H
#define QZ_STORAGE_DATABASE_IVF_H

#include <stddef.h>

#include "../core/export.h"
#include "../core/types.h"
#include "../index/ivfflat.h"
#include "../index/ivfsq8.h"

QZ_EXTERN_C_BEGIN

struct QZ_Database;

/* For QZ_INDEX_TYPE_IVFFLAT: a new empty database whose index is created with a copy of `config`
 * (null: nlist 64, nprobe 4, train_iters 15, use_cosine 0). With a path: as "The configuration
 * variants with a path" in storage/database.h says (the file keeps the whole record). Null for
 * dimension 0 or any failure of db_open with a path, errno set as storage/database.h lists. Any
 * other type: exactly db_open. Train with db_ivfflat_train before inserting. */
QZ_API struct QZ_Database* db_open_with_ivfflat_config(const char* filepath, size_t dimension,
                                                       QZ_IndexType index_type,
                                                       const QZ_IVFFlatConfig* config);

/* As db_open_with_ivfflat_config for QZ_INDEX_TYPE_IVFSQ8 (null config: nlist 64, nprobe 4,
 * train_iters 15, use_cosine 0, per_dimension 0, default_rerank 200). */
QZ_API struct QZ_Database* db_open_with_ivfsq8_config(const char* filepath, size_t dimension,
                                                      QZ_IndexType index_type,
                                                      const QZ_IVFSQ8Config* config);

QZ_EXTERN_C_END

#endif
