/* The embedded store: a small self-contained store of vectors of one dimension for constrained
 * hosts. Every structure it owns is charged to a memory budget; it optionally keeps 4-bit or
 * 8-bit scalar codes of each vector, and answers k-nearest searches by exact scan, through a
 * k-nearest-neighbour graph (index type 1) or through random-hyperplane hashing (index type 2).
 *
 * The store has no lock: a handle is used by one thread at a time and the caller serialises
 * access. Nothing prints. Every failure answers -1 (null for the constructors). */
#ifndef QZ_SPECIALIZED_EMBEDDED_H
#define QZ_SPECIALIZED_EMBEDDED_H

#include <stddef.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

/* `dimension` > 0; `index_type` 0 exact scan, 1 neighbour graph, 2 hashing; `max_vectors` 0 for
 * no limit; `memory_limit_mb` the budget in MiB (0 at open means the default 64); `quantize` 0,
 * 4 or 8 bits. `mmap_storage` and `storage_path` are carried for the host; nothing reads them. */
typedef struct QZ_EmbeddedConfig {
  size_t dimension;
  int index_type;
  size_t max_vectors;
  size_t memory_limit_mb;
  int mmap_storage;
  const char* storage_path;
  int quantize;
} QZ_EmbeddedConfig;

typedef struct QZ_EmbeddedResult {
  size_t index; /* the vector's number */
  float distance;
} QZ_EmbeddedResult;

/* Opaque store handle. */
typedef struct QZ_EmbeddedDB QZ_EmbeddedDB;

/* Every field zero or null, `memory_limit_mb` 64. Null is ignored. */
QZ_API void embedded_config_init(QZ_EmbeddedConfig* config);

/* A new store (the configuration is copied; storage_path is not kept), or null for a null
 * configuration, dimension 0, an index type outside 0..2, a quantize other than 0, 4, 8, or when
 * the first structures do not fit the budget. Release with embedded_close. */
QZ_API QZ_EmbeddedDB* embedded_open(const QZ_EmbeddedConfig* config);
QZ_API void embedded_close(QZ_EmbeddedDB* db);

/* Stores `vector` (dimension floats, copied) under the next number and returns it; -1 for null
 * arguments, a full store (max_vectors), a refused growth, or a failed index insert (then the
 * vector stays stored and counted). */
QZ_API long long embedded_add(QZ_EmbeddedDB* db, const float* vector);

/* Stores `vector` under number `id`, replacing what was there; numbers between the count and id
 * become deleted slots. 0, or -1 as embedded_add (and for an id at or past max_vectors). */
QZ_API int embedded_add_with_id(QZ_EmbeddedDB* db, size_t id, const float* vector);

/* The k nearest live vectors to `query` under `distance_type` (1 cosine, 2 negated dot product,
 * 3 Manhattan, any other value Euclidean), written to the caller's `results` (k entries) in
 * ascending distance. Returns the number written, 0 for an empty store, -1 for null arguments or
 * k 0. A graph or hashing store returns what its index reaches. */
QZ_API int embedded_search(QZ_EmbeddedDB* db, const float* query, size_t k, int distance_type,
                           QZ_EmbeddedResult* results);

/* Marks number `id` deleted; -1 when it is not in use or already deleted. */
QZ_API int embedded_delete(QZ_EmbeddedDB* db, size_t id);

/* Copies vector `id` into the caller's `out` (dimension floats); -1 when not in use or deleted. */
QZ_API int embedded_get(QZ_EmbeddedDB* db, size_t id, float* out);

/* The number of vectors not deleted (0 for null). */
QZ_API size_t embedded_count(const QZ_EmbeddedDB* db);

/* The bytes charged to the budget (0 for null). */
QZ_API size_t embedded_memory_usage(const QZ_EmbeddedDB* db);

/* Writes the store to `path` atomically ("QZEM" version 1); 0, or -1 with the old file kept. */
QZ_API int embedded_save(const QZ_EmbeddedDB* db, const char* path);

/* A new store read from `path`, or null for a missing, damaged or truncated file or a store that
 * does not fit its budget. A file whose budget field is 0 gives a store without a budget. */
QZ_API QZ_EmbeddedDB* embedded_load(const char* path);

/* Renumbers the live vectors densely 0..live-1 in their order, re-encodes their codes and
 * rebuilds the index. 0, or -1 for null or a refused allocation (a graph store whose graph could
 * not be remade then searches by exact scan). */
QZ_API int embedded_compact(QZ_EmbeddedDB* db);

QZ_EXTERN_C_END

#endif
