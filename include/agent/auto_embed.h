/* Automatic text embedding: add and search a database by text. A text becomes a vector from the
 * embedder's cache or from an outside embedding service; the vector is added (with an optional
 * metadata pair) or searched with. The embedder keeps usage statistics.
 *
 * No HTTP client is linked into the library, so a text that is not in the cache cannot be
 * embedded: the attempt counts as a service call and a service error, and nothing is returned.
 * No operation fills the cache, so in this library every text misses.
 *
 * An embedder may be shared by threads: its cache and its counters each have a mutex, and the
 * database locks itself. Failures are -1 or null, visible only in the counters; nothing prints. */
#ifndef QZ_AGENT_AUTO_EMBED_H
#define QZ_AGENT_AUTO_EMBED_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"
#include "../storage/database.h"

QZ_EXTERN_C_BEGIN

/* Embedding services; stored as an int. */
typedef enum QZ_AutoEmbedProvider {
  QZ_EMBED_PROVIDER_OPENAI = 0,
  QZ_EMBED_PROVIDER_GOOGLE = 1,
  QZ_EMBED_PROVIDER_HUGGINGFACE = 2,
  QZ_EMBED_PROVIDER_CUSTOM = 3
} QZ_AutoEmbedProvider;

/* Filled by auto_embed_config_init; the strings are borrowed for the create call. */
typedef struct QZ_AutoEmbedConfig {
  QZ_AutoEmbedProvider provider; /* OpenAI */
  const char* api_key;           /* null */
  const char* model_name;        /* null */
  const char* base_url;          /* null; endpoint of a custom service */
  size_t dimension;              /* 1536 (0 at create means 1536) */
  int cache_embeddings;          /* 1: keep a cache */
  size_t max_cache_entries;      /* 10000 (0 at create means 10000) */
  size_t max_text_length;        /* 8192: texts are cut to this many bytes (0 at create: 8192) */
  int batch_size;                /* 32 texts per chunk of a batch add (0 or less at create: 32) */
} QZ_AutoEmbedConfig;

typedef struct QZ_AutoEmbedder QZ_AutoEmbedder;

/* Usage counters; they only grow. avg_latency_ms is the total time of service attempts divided
 * by api_calls (0 when there were none). */
typedef struct QZ_AutoEmbedStats {
  uint64_t total_embeddings;
  uint64_t cache_hits;
  uint64_t cache_misses;
  uint64_t api_calls;
  uint64_t api_errors;
  double avg_latency_ms;
} QZ_AutoEmbedStats;

/* Fills the defaults; null is ignored. */
QZ_API void auto_embed_config_init(QZ_AutoEmbedConfig* config);

/* An embedder with copies of the strings and the zero defaults applied, and a cache (4096
 * chains) when cache_embeddings is set (one that cannot be made leaves none). Null for a null
 * record or out of memory. Release with auto_embed_destroy. */
QZ_API QZ_AutoEmbedder* auto_embed_create(const QZ_AutoEmbedConfig* config);

/* Wipes the copy of the API key and releases the cache, the strings and the handle. Null is
 * ignored. */
QZ_API void auto_embed_destroy(QZ_AutoEmbedder* embedder);

/* The vector of `text` (cut to max_text_length bytes first): a new malloc-allocated array that
 * the caller releases with free, its length in *out_dimension; null for null arguments or a text
 * that cannot be embedded. A cache hit counts in total_embeddings and cache_hits; a miss counts
 * in cache_misses (when there is a cache), api_calls and, when the service fails, api_errors. */
QZ_API float* auto_embed_text(QZ_AutoEmbedder* embedder, const char* text, size_t* out_dimension);

/* Embeds the text and adds its vector to `db` (db_add_vector_with_metadata when both key and
 * value are given, else db_add_vector). 0, or -1 when the text cannot be embedded or the
 * database refuses. */
QZ_API int auto_embed_add_text(QZ_AutoEmbedder* embedder, QZ_Database* db, const char* text,
                               const char* metadata_key, const char* metadata_value);

/* Adds `count` texts in chunks of batch_size, in input order: per chunk the cache is asked
 * first, then one batch request is made for the texts it missed (without an HTTP client it fails
 * and counts a service call and error) and each missed text is embedded singly. Text i carries
 * the pair (metadata_keys[i], metadata_values[i]) when both arrays and both entries are non-null.
 * The number of vectors added (texts that cannot be embedded or that the database refuses are
 * skipped); -1 for null arguments or count 0. Out of memory stops the work and answers the count
 * so far, or -1 when that is 0. */
QZ_API int auto_embed_add_texts(QZ_AutoEmbedder* embedder, QZ_Database* db, const char** texts,
                                size_t count, const char** metadata_keys,
                                const char** metadata_values);

/* Embeds the text and runs db_search for k hits with `distance_type` (a QZ_DistanceType). For
 * each hit in order, out_indices receives its row number and out_distances its distance (either
 * array may be null; each must hold k entries); *out_count the number of hits. 0, or -1 for null
 * embedder, database, text or out_count, k 0, a distance outside QZ_DistanceType, a text that
 * cannot be embedded or a failed search. */
QZ_API int auto_embed_search_text(QZ_AutoEmbedder* embedder, const QZ_Database* db,
                                  const char* text, size_t k, int distance_type,
                                  size_t* out_indices, float* out_distances, size_t* out_count);

/* Copies the counters into *stats under the counters' mutex. 0, or -1 for null arguments. */
QZ_API int auto_embed_get_stats(QZ_AutoEmbedder* embedder, QZ_AutoEmbedStats* stats);

/* Empties the cache; the counters stay. Null is ignored. */
QZ_API void auto_embed_clear_cache(QZ_AutoEmbedder* embedder);

QZ_EXTERN_C_END

#endif
