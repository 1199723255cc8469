/* The inference module: a text-in, text-out front of one database. Texts (each with an optional
 * JSON metadata text) are embedded by the engine's own automatic embedder (agent/auto_embed.h)
 * and stored beside their vectors as the metadata pairs "_text" (the text) and "_meta" (the JSON
 * text, only when given and not empty), so hits come back as texts.
 *
 * No embedding service is reachable in this library, so every add, upsert and search ends at the
 * embedding step with -1 (the embedder's counters record the attempts).
 *
 * The engine's mutex serialises its operations; the embedder and the database lock themselves.
 * Every failure is -1; nothing prints. */
#ifndef QZ_AGENT_INFERENCE_H
#define QZ_AGENT_INFERENCE_H

#include <stddef.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

/* Filled by inference_config_init; the strings are borrowed for the create call. */
typedef struct QZ_InferenceConfig {
  const char* embed_provider; /* "openai"; "google" and "huggingface" select those, anything
                                 else (or null) OpenAI */
  const char* api_key;        /* null */
  const char* model;          /* "text-embedding-3-small" (null at create means the same) */
  size_t dimension;           /* 1536 (0 at create means 1536) */
  int distance_type;          /* 1, cosine (a QZ_DistanceType) */
  size_t cache_size;          /* 10000 (0 at create means 10000) */
} QZ_InferenceConfig;

typedef struct QZ_InferenceEngine QZ_InferenceEngine;

/* One hit; arrays are the caller's, the strings owned by the record (release with
 * inference_free_results). */
typedef struct QZ_InferenceResult {
  size_t index; /* row number */
  float distance;
  char* text;          /* the stored "_text", null when absent */
  char* metadata_json; /* the stored "_meta", null when absent */
} QZ_InferenceResult;

/* Fills the defaults; null is ignored. */
QZ_API void inference_config_init(QZ_InferenceConfig* config);

/* An engine over `db` (a QZ_Database, borrowed: it must outlive the engine) with its own
 * embedder (caching on, the cache size, provider, key, model and dimension of the record). Null
 * for a null database or record, or when the embedder cannot be made. Release with
 * inference_destroy. */
QZ_API QZ_InferenceEngine* inference_create(void* db, const QZ_InferenceConfig* config);

/* Destroys the embedder (its key copy wiped) and releases the engine. Null is ignored. */
QZ_API void inference_destroy(QZ_InferenceEngine* eng);

/* Embeds the text and adds its vector with "_text" and, when metadata_json is given and not
 * empty, "_meta". The row number the insert gave the vector, or -1 (null engine or text, a text
 * that cannot be embedded, a refused insert). */
QZ_API int inference_add(QZ_InferenceEngine* eng, const char* text, const char* metadata_json);

/* inference_add for each text in order ("_meta" from the same position of metadata_jsons, which
 * may be null). 0 when every text was added; -1 when any failed (the others stay added), for a
 * null engine or texts, or count 0. */
QZ_API int inference_add_batch(QZ_InferenceEngine* eng, const char** texts,
                               const char** metadata_jsons, size_t count);

/* The min(k, hits) nearest texts to the query under the engine's distance, into the caller's
 * `results` (room for k records; each filled record is cleared first). The number of results, or
 * -1 for null arguments, k 0, a query that cannot be embedded or a failed search. The filtered
 * form keeps only rows that the filter expression (search/filter.h) accepts; a null or
 * unparsable expression is -1. */
QZ_API int inference_search(QZ_InferenceEngine* eng, const char* query_text, size_t k,
                            QZ_InferenceResult* results);
QZ_API int inference_search_filtered(QZ_InferenceEngine* eng, const char* query_text, size_t k,
                                     const char* filter_expr, QZ_InferenceResult* results);

/* Embeds the text and calls db_upsert_with_metadata at `index` with the same pairs as an add:
 * below the count the row's vector and pairs are replaced, at the count a new row is added. The
 * database's result, or -1 for a null engine or text or a text that cannot be embedded. */
QZ_API int inference_upsert(QZ_InferenceEngine* eng, size_t index, const char* text,
                            const char* metadata_json);

/* Releases `text` and `metadata_json` of each of the `count` results and sets them to null; null
 * is ignored. */
QZ_API void inference_free_results(QZ_InferenceResult* results, size_t count);

QZ_EXTERN_C_END

#endif
