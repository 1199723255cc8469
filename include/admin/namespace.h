/* Namespaces: up to 256 named databases kept by one host in one base directory. A namespace named
 * N is the database file "<base>/N.qzdb" with a text manifest "<base>/N.manifest.json" beside it
 * (dimension, index type and two insert quotas), so that a later process reopens every namespace
 * of the directory with namespace_manager_load_all. A manager without a base path keeps its
 * namespaces in memory only: no files, no manifests, no load.
 *
 * Names: 1 to 63 bytes, each a letter, a digit, '_', '.' or '-', the first not '.'; compared
 * exactly (case-sensitive). No name can reach outside the base directory. A file of the
 * directory named like a namespace's is adopted as it stands; the network servers' SAVE never
 * writes a copy under such a name (api/rest.h), so a client of one namespace's database cannot
 * plant another's.
 *
 * Durability: nothing is saved implicitly (neither delete nor destroy saves). A namespace created
 * on a missing file writes the empty database file at once, so the database's write-ahead log,
 * which keeps every insert made since the last save, is replayed whenever the directory is loaded
 * again, also after a crash or a destroy without namespace_manager_save_all.
 *
 * The manifest: the line "{", then the lines `  "dimension": D,`, `  "index_type": T,`,
 * `  "max_vectors": V,` and `  "max_memory_bytes": M` (decimal, T the configuration's number as
 * given), then "}", each line ended by a newline. It is replaced atomically. Its reader does not
 * parse JSON: for each key it takes the first occurrence of the quoted key, the first ':' after
 * it and the decimal number after that (leading blanks skipped); an absent key takes its default
 * (dimension 128, index type 1, no limits).
 *
 * Locking: the manager's read-write lock guards its table (the write lock for create and delete,
 * the read lock for get, exists, list and save_all); each namespace's mutex is held around every
 * call into its database, so operations on one namespace run one at a time while different
 * namespaces run in parallel. Order: the manager's lock, then a namespace's mutex, then the
 * database's own locks. No other thread may use a namespace handle, or its database, once the
 * namespace is deleted or its manager destroyed. The module starts no thread and prints nothing. */
#ifndef QZ_ADMIN_NAMESPACE_H
#define QZ_ADMIN_NAMESPACE_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"
#include "../core/types.h"
#include "../storage/database.h"

QZ_EXTERN_C_BEGIN

/* The same numbers as the database's QZ_INDEX_TYPE_KDTREE, _HNSW, _IVFPQ and _SPARSE. */
typedef enum QZ_NSIndexType {
  QZ_NS_INDEX_KDTREE = 0,
  QZ_NS_INDEX_HNSW = 1,
  QZ_NS_INDEX_IVFPQ = 2,
  QZ_NS_INDEX_SPARSE = 3
} QZ_NSIndexType;

/* Filled by the caller and read during the call only. `dimension` must be above 0; a limit of 0
 * is no limit. An `index_type` of 4 or more (read as unsigned, so negative ones too) opens the
 * database as HNSW; the manifest keeps the number as given. */
typedef struct QZ_NamespaceConfig {
  const char* name;
  size_t dimension;
  QZ_NSIndexType index_type;
  size_t max_vectors;
  size_t max_memory_bytes;
} QZ_NamespaceConfig;

/* Filled by namespace_get_info; `name` is an owned copy released by namespace_free_info. Times
 * are wall-clock seconds since the epoch and live in memory only (a reload starts both anew). */
typedef struct QZ_NamespaceInfo {
  char* name;
  size_t dimension;
  QZ_NSIndexType index_type;
  size_t vector_count; /* inserted vectors, deleted ones included */
  size_t memory_bytes; /* the database's memory estimate */
  uint64_t created_at;
  uint64_t last_modified; /* advanced by every successful insert or delete */
} QZ_NamespaceInfo;

typedef struct QZ_Namespace QZ_Namespace;
typedef struct QZ_NamespaceManager QZ_NamespaceManager;

/* Every field zero or null, index_type QZ_NS_INDEX_HNSW. Nothing for null. */
QZ_API void namespace_config_init(QZ_NamespaceConfig* config);

/* A manager over `base_path` (copied; null: in memory only), creating that directory with mode
 * 0755 (an existing directory or a failure is ignored: creations then fail when their database
 * cannot be made there). Null when out of memory. Release with namespace_manager_destroy. */
QZ_API QZ_NamespaceManager* namespace_manager_create(const char* base_path);
/* Closes every namespace's database without saving and releases everything; takes no lock.
 * Null ignored. */
QZ_API void namespace_manager_destroy(QZ_NamespaceManager* manager);

/* Creates the namespace and opens its database: with a base path the file "<base>/<name>.qzdb",
 * which is loaded when it exists (a file of another dimension or index type is refused) and
 * otherwise written empty at once; then the manifest is written (a manifest that cannot be
 * written does not fail the creation). The namespace (owned by the manager), or null for null
 * arguments, dimension 0, a refused name, a name already present, a full table (256), a path of
 * 512 bytes or more (the database file's, its manifest's or its log's), or a database that does
 * not open or cannot be written. */
QZ_API QZ_Namespace* namespace_create(QZ_NamespaceManager* manager,
                                      const QZ_NamespaceConfig* config);
/* The namespace of that name (borrowed), or null. */
QZ_API QZ_Namespace* namespace_get(QZ_NamespaceManager* manager, const char* name);
/* Removes the namespace: closes its database without saving and removes its database file and
 * the log at the path the database was opened with (db_build_wal_path at creation, so QZ_WAL_DIR
 * is honoured), then syncs the directories holding them, so that a removal answered with 0
 * survives a power loss; the manifest stays. The handle is void afterwards. 0; -1 for null
 * arguments or a name not present, and -1 when a file that exists could not be removed or a
 * directory sync failed: the namespace is then gone from the table and its database closed all
 * the same, but its files may be left (or come back after a power loss), so a later
 * namespace_manager_load_all may bring it back with its rows. */
QZ_API int namespace_delete(QZ_NamespaceManager* manager, const char* name);
/* Stores the count and, when it is not 0, a new malloc'd array of new malloc'd copies of the
 * names in table order (the caller frees each name and the array); with no namespaces the array
 * is set to null. 0; -1 for null arguments or out of memory (then nothing is stored). */
QZ_API int namespace_list(QZ_NamespaceManager* manager, char*** names, size_t* count);
/* 1 present, 0 not, -1 for null arguments. */
QZ_API int namespace_exists(QZ_NamespaceManager* manager, const char* name);

/* Fills `info` (the index type from the database's: KD-tree, IVF-PQ and sparse as themselves,
 * every other type as HNSW). 0; -1 for null arguments or out of memory. */
QZ_API int namespace_get_info(QZ_Namespace* ns, QZ_NamespaceInfo* info);
/* Frees the name copy and zeroes the record; null ignored. */
QZ_API void namespace_free_info(QZ_NamespaceInfo* info);

/* db_add_vector, after the quotas: -1 without inserting for null arguments, when max_vectors is
 * set and the database's count (deleted vectors included) has reached it, or when
 * max_memory_bytes is set and the database's memory estimate has reached it. */
QZ_API int namespace_add_vector(QZ_Namespace* ns, const float* data, size_t dimension);
/* db_add_vector_with_rich_metadata (the pairs become the row's metadata), after the max_vectors
 * quota only: the memory quota does not apply. */
QZ_API int namespace_add_vector_with_metadata(QZ_Namespace* ns, const float* data, size_t dimension,
                                              const char** keys, const char** values, size_t count);
/* db_search and db_search_filtered into the caller's k results; -1 for null arguments. */
QZ_API int namespace_search(QZ_Namespace* ns, const float* query, size_t k,
                            QZ_SearchResult* results, QZ_DistanceType distance_type);
QZ_API int namespace_search_filtered(QZ_Namespace* ns, const float* query, size_t k,
                                     QZ_SearchResult* results, QZ_DistanceType distance_type,
                                     const char* filter_key, const char* filter_value);
/* db_delete_vector_by_index; -1 for null. */
QZ_API int namespace_delete_vector(QZ_Namespace* ns, size_t vector_index);
/* The database's count of inserted vectors (deleted ones included); 0 for null. */
QZ_API size_t namespace_count(QZ_Namespace* ns);
/* db_save to the namespace's file (an in-memory namespace has none: -1). 0 or -1. */
QZ_API int namespace_save(QZ_Namespace* ns);
/* namespace_save of every namespace in table order, trying all after a failure. 0 when all
 * succeeded; -1 when any failed or for null. */
QZ_API int namespace_manager_save_all(QZ_NamespaceManager* manager);
/* Creates a namespace for every entry "<name>.qzdb" of the base directory whose name is
 * accepted, in the directory's order: with the manifest's values when the manifest can be read
 * whole, else with the dimension of the file's header (1 to 65536), HNSW and no limits. Entries
 * that are refused (a bad name, a path of 512 bytes or more, a name already present, a database
 * that does not open) are skipped. The number created, or -1 for null, a manager without a base
 * path, or a directory that cannot be opened. */
QZ_API int namespace_manager_load_all(QZ_NamespaceManager* manager);
/* The namespace's database (borrowed; valid while the namespace exists), or null. */
QZ_API QZ_Database* namespace_get_db(QZ_Namespace* ns);

QZ_EXTERN_C_END

#endif
