/* The metadata index: an inverted index from a metadata pair (key, value) to the row numbers of
 * the vectors that carry it. A database owns one and keeps it current under its write lock; hosts
 * may also use it directly. The index has no lock of its own: callers serialise changes (queries
 * and counts only read, so they may run together while nothing changes it).
 *
 * Keys and values are compared byte for byte (case-sensitive). A pair's posting list keeps row
 * numbers in the order they were added, each at most once; removing a row keeps the order of the
 * rest, and adding it again puts it at the end. Strings passed in are copied; nothing the caller
 * passes is kept. */
#ifndef QZ_MULTIMODAL_METADATA_INDEX_H
#define QZ_MULTIMODAL_METADATA_INDEX_H

#include <stddef.h>

#include "../core/export.h"
#include "../core/types.h"

QZ_EXTERN_C_BEGIN

typedef struct QZ_MetadataIndex QZ_MetadataIndex;

/* A new empty index, or null when out of memory. Release it with metadata_index_destroy. */
QZ_API QZ_MetadataIndex* metadata_index_create(void);
/* Releases the index and everything it holds; null is ignored. */
QZ_API void metadata_index_destroy(QZ_MetadataIndex* index);

/* Adds `vector_index` to the posting list of (key, value), at its end. 0 also when the row is
 * already listed (nothing changes); -1 for a null index, key or value, or out of memory (the
 * list is then as before). */
QZ_API int metadata_index_add(QZ_MetadataIndex* index, const char* key, const char* value,
                              size_t vector_index);
/* Removes `vector_index` from the posting list of (key, value), keeping the order of the rest.
 * 0 also when the pair or the row is not listed; -1 for a null index, key or value. */
QZ_API int metadata_index_remove(QZ_MetadataIndex* index, const char* key, const char* value,
                                 size_t vector_index);
/* Copies the first min(count, max_indices) row numbers of the pair's posting list, in list order,
 * into out_indices and returns how many were written (0 for a pair never added or whose rows were
 * all removed). -1 for a null index, key, value or out_indices, or max_indices 0. */
QZ_API int metadata_index_query(const QZ_MetadataIndex* index, const char* key, const char* value,
                                size_t* out_indices, size_t max_indices);
/* Number of rows listed under (key, value); 0 for a null argument or an unknown pair. */
QZ_API size_t metadata_index_count(const QZ_MetadataIndex* index, const char* key,
                                   const char* value);
/* Removes `vector_index` from every posting list that holds it; other row numbers are not
 * changed. Costs time in the number of pairs that row carries, not in the size of the index.
 * 0; -1 for a null index. */
QZ_API int metadata_index_remove_vector(QZ_MetadataIndex* index, size_t vector_index);
/* Re-indexes one row: removes it under each pair of `old_metadata`, in list order, then adds it
 * under each pair of `new_metadata`, in list order (either list may be null). A pair kept in both
 * lists so moves to the end of its posting list. Failures of the single steps are not reported:
 * 0; -1 only for a null index. The lists are read, not kept. */
QZ_API int metadata_index_update(QZ_MetadataIndex* index, size_t vector_index,
                                 const QZ_Metadata* old_metadata, const QZ_Metadata* new_metadata);

QZ_EXTERN_C_END

#endif
