/* A query result cache: remembers the hits (row numbers and distances) of k-nearest-neighbour
 * searches keyed by the exact query vector, k and the distance type, so a host can answer a
 * repeated query without searching. Entries expire after a time to live (wall clock, seconds),
 * are evicted by least-recent or least-frequent use when the cache is full by count or by
 * estimated memory, and are all dropped after a given number of reported mutations. The host
 * stores results after its searches and reports its mutations; the cache reaches no database.
 *
 * Each cache carries one mutex, taken by every operation but cache_free_result, so a cache may be
 * shared between threads. Nothing prints. */
#ifndef QZ_SEARCH_QUERY_CACHE_H
#define QZ_SEARCH_QUERY_CACHE_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

typedef enum QZ_CachePolicy {
  QZ_CACHE_LRU = 0, /* evict the least recently used entry */
  QZ_CACHE_LFU = 1  /* evict the least often used; among equal counts the least recently used */
} QZ_CachePolicy;

typedef struct QZ_CacheConfig {
  uint64_t max_entries;                /* default 1,024 */
  uint64_t max_memory_bytes;           /* default 64 MiB, against the entries' estimates */
  uint32_t ttl_seconds;                /* default 60; 0: entries never expire */
  uint64_t invalidate_after_mutations; /* default 0: mutations never drop entries */
  QZ_CachePolicy policy;               /* default QZ_CACHE_LRU; other values act as LRU */
} QZ_CacheConfig;

/* Opaque cache handle. */
typedef struct QZ_Cache QZ_Cache;

/* The hits of a cached query, copied for the caller: count row numbers and count distances in the
 * order they were stored (both null when count is 0). Release with cache_free_result. */
typedef struct QZ_CachedResult {
  uint64_t* indices;
  float* distances;
  size_t count;
} QZ_CachedResult;

typedef struct QZ_CacheStats {
  uint64_t hits;
  uint64_t misses;
  uint64_t evictions;     /* entries pushed out by the count or memory limit */
  uint64_t invalidations; /* entries dropped by expiry, mutations or cache_invalidate_all */
  uint64_t current_entries;
  uint64_t current_memory; /* sum of the entries' estimates, (3 * count + dimension + 30) * 4 */
  double hit_rate;         /* hits / (hits + misses), 0 when both are 0 */
} QZ_CacheStats;

/* Fills the defaults listed above. Nothing for null. */
QZ_API void cache_config_init(QZ_CacheConfig* config);

/* A new empty cache with a copy of the configuration (null means the defaults). Null when out of
 * memory. Release with cache_destroy. */
QZ_API QZ_Cache* cache_create(const QZ_CacheConfig* config);

/* Releases the cache and every entry; null is ignored. */
QZ_API void cache_destroy(QZ_Cache* cache);

/* Looks up the query (dimension floats, compared byte for byte) with this k and distance type. An
 * entry older than ttl_seconds is dropped (one invalidation) and the lookup misses. On a hit the
 * entry's hits are copied into *result (the caller owns them), the entry becomes the most recently
 * used and its use count grows by one. 1 hit, 0 miss (result untouched), -1 for a null cache,
 * query or result, a zero dimension or k, or when the copies cannot be allocated (the result is
 * then zeroed). */
QZ_API int cache_lookup(QZ_Cache* cache, const float* query_data, size_t dimension, size_t k,
                        int distance_type, QZ_CachedResult* result);

/* Stores copies of the query and its count hits, as the most recently used entry with a use count
 * of 1, replacing an entry with the same query, k and distance type. First, while the cache holds
 * max_entries or more entries, and then while the entries' estimates plus this one's exceed
 * max_memory_bytes, one entry is evicted; so an entry larger than max_memory_bytes empties the
 * cache and is still stored. indices and distances may be null only when count is 0. 0, or -1 for
 * a null cache or query, missing hit arrays, a zero dimension, an estimate that overflows, or out
 * of memory (no part of the new entry is then kept). */
QZ_API int cache_store(QZ_Cache* cache, const float* query_data, size_t dimension, size_t k,
                       int distance_type, const uint64_t* indices, const float* distances,
                       size_t count);

/* Counts a mutation of the data behind the cache; when invalidate_after_mutations is non-zero and
 * the count reaches it, every entry is dropped (one invalidation each) and the count starts again
 * from 0. Nothing for null. */
QZ_API void cache_notify_mutation(QZ_Cache* cache);

/* Drops every entry now (one invalidation each) and sets the mutation count to 0. Nothing for
 * null. */
QZ_API void cache_invalidate_all(QZ_Cache* cache);

/* Frees the arrays of a result filled by cache_lookup and zeroes the record. Nothing for null. */
QZ_API void cache_free_result(QZ_CachedResult* result);

/* Copies the counters into *stats. 0, or -1 for null arguments. */
QZ_API int cache_get_stats(QZ_Cache* cache, QZ_CacheStats* stats);

/* Sets hits, misses, evictions and invalidations to 0; the entries stay. Nothing for null. */
QZ_API void cache_reset_stats(QZ_Cache* cache);

QZ_EXTERN_C_END

#endif
