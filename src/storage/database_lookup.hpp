// Finding rows by an exact metadata pair through the database's metadata index, for modules that
// address their records by a stored key (the memory layer's "memory_id"), on every index type.
// A nearest-neighbour search with a key/value filter cannot do this: approximate indexes visit
// only part of their entries, so a row far from the query could be missed.
#pragma once

#include <cstddef>

#include "core/types.h"
#include "storage/database.h"

namespace qz::db {

// Under the read lock: the lowest-numbered live row whose metadata holds (key, value) (its first
// value for the key equals the value). 1 when found, with *row set and *copy a caller-owned copy
// of the row's floats and metadata (null when this index type cannot hand out its rows); 0 when
// no live row holds the pair; -1 for a null argument. Throws std::bad_alloc.
int find_first_by_pair(const QZ_Database* db, const char* key, const char* value, size_t* row,
                       QZ_Vector** copy);

// Under the write lock, so no change can renumber rows between the lookup and the change: the
// row find_first_by_pair would find gets `count` new pairs (db_update_vector_metadata) or is
// deleted (db_delete_vector_by_index). 0, or -1 when no live row holds the pair or the database
// refuses the change.
int update_metadata_by_pair(QZ_Database* db, const char* key, const char* value, const char** keys,
                            const char** values, size_t count);
int delete_by_pair(QZ_Database* db, const char* key, const char* value);

// Under the read lock: fn(ctx, row, list) with the borrowed metadata list of every live row, in
// ascending row order. Nothing for a null database.
void for_each_live_metadata(const QZ_Database* db,
                            void (*fn)(void* ctx, size_t row, const QZ_Metadata* list), void* ctx);

}  // namespace qz::db
