/* The embedding service, which turns text into a vector, and its cache, a thread-safe map from
 * text to vector with least-recently-used eviction that is also offered on its own.
 *
 * The providers are outside services reached over an HTTP client (OpenAI, custom, Google) or a
 * local model (Hugging Face); the library links neither. So a service can be created only for
 * the Hugging Face provider (or a provider value outside the enumeration), and it answers from
 * its cache alone: nothing in the library puts vectors into a service's cache, so every generate
 * call on a service reports -1.
 *
 * Locking: the cache holds one mutex around every operation and may be shared by threads. A
 * service has no lock of its own; its only shared state is its cache. Nothing here prints. */
#ifndef QZ_AGENT_EMBEDDING_H
#define QZ_AGENT_EMBEDDING_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

/* Embedding providers; stored as an int (3 is "none", 4 comes after it). */
typedef enum QZ_EmbeddingProvider {
  QZ_EMBEDDING_PROVIDER_OPENAI = 0,
  QZ_EMBEDDING_PROVIDER_HUGGINGFACE = 1,
  QZ_EMBEDDING_PROVIDER_CUSTOM = 2,
  QZ_EMBEDDING_PROVIDER_NONE = 3,
  QZ_EMBEDDING_PROVIDER_GOOGLE = 4
} QZ_EmbeddingProvider;

/* The caller's record; its strings, when set, are malloc-allocated and released by
 * embedding_config_free. A service keeps its own copies of them. */
typedef struct QZ_EmbeddingConfig {
  QZ_EmbeddingProvider provider; /* QZ_EMBEDDING_PROVIDER_NONE */
  char* api_key;                 /* null; credential for the provider */
  char* model;                   /* null; model name */
  char* base_url;                /* null; endpoint (custom provider) */
  size_t embedding_dimension;    /* 0; expected vector length (0: any) */
  size_t batch_size;             /* 100; texts per provider request */
  int enable_cache;              /* 1; keep a cache in the service */
  size_t cache_size;             /* 1000; cache capacity in entries (0 = unbounded) */
  int timeout_seconds;           /* 30; request time-out */
  char* huggingface_model_path;  /* null; local model for the Hugging Face provider */
} QZ_EmbeddingConfig;

typedef struct QZ_EmbeddingService QZ_EmbeddingService;
typedef struct QZ_EmbeddingCache QZ_EmbeddingCache;

/* The defaults shown beside the fields above. */
QZ_API QZ_EmbeddingConfig embedding_config_default(void);

/* Releases api_key, model, base_url and huggingface_model_path where set (with free) and sets
 * each to null; the record itself is the caller's. Null is ignored. */
QZ_API void embedding_config_free(QZ_EmbeddingConfig* config);

/* A service with a copy of the record (its strings copied; a string that cannot be copied stays
 * null) and, when enable_cache is non-zero, a cache of cache_size entries (a cache that cannot be
 * made leaves none; that is not an error). Null for a null record or provider NONE, and for
 * OpenAI, custom and Google, which need the HTTP client. Hugging Face and a provider value outside
 * the enumeration keep the service. Release with embedding_service_destroy. */
QZ_API QZ_EmbeddingService* embedding_service_create(const QZ_EmbeddingConfig* config);

/* Destroys the cache, wipes the copy of the API key, releases the copied strings and the
 * service. Null is ignored. */
QZ_API void embedding_service_destroy(QZ_EmbeddingService* service);

/* The vector of `text`: 0 with *embedding_dim its length and *embedding a new malloc-allocated
 * copy that the caller releases with free; -1 (outputs untouched) for null arguments, a service
 * without a cache, or a text the cache does not hold (a miss would need the provider). The copy
 * is taken under the cache's mutex. A cache lookup counts as a hit or a miss of the cache. */
QZ_API int embedding_generate(QZ_EmbeddingService* service, const char* text, size_t* embedding_dim,
                              float** embedding);

/* Vectors of `text_count` texts. -1 for a null service, texts or out pointer, text_count 0, or
 * arrays whose size overflows. Otherwise two zero-filled arrays of text_count entries are made
 * (every length 0, every vector null) and handed out; for the Hugging Face provider, which needs
 * the model runtime, both are then released, the out pointers set to null and the result is -1.
 * For a provider value outside the enumeration the result is 0 with every entry empty. On a
 * result of 0 or more the caller owns both arrays (release with free) and every non-null vector
 * in them; a positive result is the number of vectors produced. */
QZ_API int embedding_generate_batch(QZ_EmbeddingService* service, const char** texts,
                                    size_t text_count, size_t** embedding_dims,
                                    float*** embeddings);

/* A cache of 1024 chains holding at most `max_size` entries (0 = unbounded), counters at 0; null
 * when memory runs out. Release with embedding_cache_destroy. */
QZ_API QZ_EmbeddingCache* embedding_cache_create(size_t max_size);

/* Looks `text` up. 1 on a hit: the entry becomes the most recently used, the hit counter rises,
 * *embedding_dim gets the length and *embedding a pointer to the cached vector, owned by the
 * cache and valid only until that entry is replaced, evicted or cleared, so a cache shared by
 * threads must not be read through it while another thread puts, clears or destroys. 0 on a miss
 * (the miss counter rises); -1 for a null argument (no counter changes). */
QZ_API int embedding_cache_get(QZ_EmbeddingCache* cache, const char* text, size_t* embedding_dim,
                               const float** embedding);

/* Stores a copy of the vector under a copy of `text`. An existing entry is overwritten (a new
 * length replaces the old one; a failed allocation leaves the entry as it was) and becomes the
 * most recently used. A new text in a full cache (max_size non-zero and reached) first evicts the
 * least recently used entry. 0, or -1 for a null cache, text or vector, a length of 0, or out of
 * memory (an eviction already made stays made). */
QZ_API int embedding_cache_put(QZ_EmbeddingCache* cache, const char* text, size_t embedding_dim,
                               const float* embedding);

/* Releases every entry and sets the size and both counters to 0. Null is ignored. */
QZ_API void embedding_cache_clear(QZ_EmbeddingCache* cache);

/* Writes the entry count, hits and misses through each non-null pointer; a null cache writes
 * nothing. */
QZ_API void embedding_cache_stats(QZ_EmbeddingCache* cache, size_t* size, uint64_t* hits,
                                  uint64_t* misses);

/* Clears and releases the cache. Null is ignored. */
QZ_API void embedding_cache_destroy(QZ_EmbeddingCache* cache);

QZ_EXTERN_C_END

#endif
