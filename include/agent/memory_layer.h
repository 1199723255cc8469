/* The agent-memory layer: an agent's memories (facts, preferences, relationships, events) kept
 * in a database the host owns, one vector (the memory's embedding) per memory, with the memory's
 * text and attributes as string metadata:
 *   "content" the text, "memory_id" the id ("mem_1", "mem_2", ...), "memory_type" "%d",
 *   "source" (when set), "timestamp" seconds "%ld", "importance_score" "%.6f",
 *   "extraction_metadata" (when set), "consolidated" "%d", "related_memories" the related ids
 *   joined by commas (when any), "memory_links" the link list (when any):
 *   [{"target":"mem_2","type":1,"strength":0.9000,"created":1700000000,"reason":"why"},...]
 *   with "reason" only for links that have one; strings are written without escaping.
 *
 * A memory is found by its id on every index type (the first live row whose "memory_id" is the
 * id). Searches rank hits by similarity and importance (agent/importance.h).
 *
 * The layer borrows the database for its whole life: destroy the layer before closing it. Adds
 * and link changes are serialised by the layer's mutex; every other operation relies on the
 * database's own locks, so one layer may be shared by several threads. Nothing is printed. */
#ifndef QZ_AGENT_MEMORY_LAYER_H
#define QZ_AGENT_MEMORY_LAYER_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "../core/export.h"
#include "../core/types.h"
#include "../storage/database.h"

QZ_EXTERN_C_BEGIN

typedef enum QZ_MemoryType {
  QZ_MEMORY_TYPE_FACT = 0,
  QZ_MEMORY_TYPE_PREFERENCE = 1,
  QZ_MEMORY_TYPE_RELATIONSHIP = 2,
  QZ_MEMORY_TYPE_EVENT = 3
} QZ_MemoryType;

typedef enum QZ_MemoryLinkType {
  QZ_LINK_SIMILAR = 0,
  QZ_LINK_SUPPORTS = 1,
  QZ_LINK_CONTRADICTS = 2,
  QZ_LINK_EXTENDS = 3,
  QZ_LINK_CAUSAL = 4,
  QZ_LINK_EXAMPLE = 5,
  QZ_LINK_PREREQUISITE = 6,
  QZ_LINK_TEMPORAL = 7
} QZ_MemoryLinkType;

typedef enum QZ_ConsolidationStrategy {
  QZ_CONSOLIDATION_MERGE = 0,
  QZ_CONSOLIDATION_UPDATE = 1,
  QZ_CONSOLIDATION_LINK = 2,
  QZ_CONSOLIDATION_ARCHIVE = 3
} QZ_ConsolidationStrategy;

/* Defaults from memory_layer_config_default. The two pointers are borrowed. */
typedef struct QZ_MemoryLayerConfig {
  double extraction_threshold;               /* 0.5 */
  double consolidation_threshold;            /* 0.85 */
  QZ_ConsolidationStrategy default_strategy; /* QZ_CONSOLIDATION_MERGE */
  int enable_temporal_weighting;             /* 1; 0: searches give time no weight in importance */
  int enable_relationship_retrieval;         /* 1; carried */
  size_t max_related_memories;               /* 5; carried */
  void* llm_config;                          /* a QZ_LLMConfig*, or null: the layer's LLM client */
  int use_llm_extraction;                    /* 1 */
  int use_llm_consolidation;                 /* 0; carried */
  void* context_graph_config;                /* null */
  int enable_context_graph;                  /* 0 */
} QZ_MemoryLayerConfig;

typedef struct QZ_MemoryLayer QZ_MemoryLayer;

/* A typed link to another memory; both strings owned by the record. */
typedef struct QZ_MemoryLink {
  char* target_memory_id;
  QZ_MemoryLinkType link_type;
  float strength;
  time_t created_at;
  char* reason; /* may be null */
} QZ_MemoryLink;

/* A memory's attributes; every string and array is owned by the record (release with
 * memory_metadata_free). last_accessed and access_count are not stored. */
typedef struct QZ_MemoryMetadata {
  char* memory_id;
  QZ_MemoryType memory_type;
  char* source;
  time_t timestamp; /* creation time, seconds since the epoch */
  time_t last_accessed;
  uint32_t access_count;
  double importance_score;
  char* extraction_metadata;
  char** related_memory_ids;
  size_t related_count;
  QZ_MemoryLink* links;
  size_t link_count;
  int consolidated;
} QZ_MemoryMetadata;

/* One memory found; the record is the caller's, everything it points to is owned by it (release
 * with memory_result_free). */
typedef struct QZ_MemoryResult {
  char* memory_id;
  char* content;
  float relevance_score;
  float distance;
  QZ_MemoryMetadata* metadata;
  QZ_MemoryMetadata** related;
  size_t related_count;
} QZ_MemoryResult;

/* Defaults from memory_search_options_default. */
typedef struct QZ_MemorySearchOptions {
  float temporal_weight;   /* 0: share of recency in a hit's relevance */
  float importance_weight; /* 0.4: share of importance in the final score */
  int include_linked;      /* 0; carried */
  float link_boost;        /* 0.1; carried */
  time_t min_timestamp; /* 0: no bound; else memories created earlier (or undated) are left out */
  time_t max_timestamp; /* 0: no bound; else memories created later are left out */
  int memory_type;      /* -1: all; else the QZ_MemoryType to keep */
  const char* source;   /* null: all; else the source to keep (borrowed) */
} QZ_MemorySearchOptions;

QZ_API QZ_MemoryLayerConfig memory_layer_config_default(void);

/* A layer over `db` (borrowed) with a copy of `config` (null: the defaults). Ids continue after
 * the largest "mem_N" already stored in the database. With llm_config set the layer asks
 * llm_create for a client, which this library never makes, so it has none. With
 * enable_context_graph set and context_graph_config given (a QZ_ContextGraphConfig*), the
 * layer first stores its LLM client (null here) into that caller-owned record's `llm` field and
 * then creates its own context graph from it, which extraction feeds. Null for a null database
 * or out of memory. */
QZ_API QZ_MemoryLayer* memory_layer_create(QZ_Database* db, const QZ_MemoryLayerConfig* config);
/* Releases the layer, its context graph and its LLM client; the database is untouched. Null is
 * ignored. */
QZ_API void memory_layer_destroy(QZ_MemoryLayer* layer);

/* Stores a memory: `embedding` (the database's dimension) with `content` and the attributes of
 * `metadata` (null: a fact of importance 0.5; a timestamp of 0 means now; its memory_id is
 * ignored). The new id, a malloc'd string the caller releases with free, or null for a null
 * layer, content or embedding, when ids are spent, or when the database refuses the vector.
 * Ids are never reused: the counter stops before mem_18446744073709551615 (2^64-1), which is
 * never handed out, and a layer over a database holding that id has none left. */
QZ_API char* memory_add(QZ_MemoryLayer* layer, const char* content, const float* embedding,
                        QZ_MemoryMetadata* metadata);
/* Fills `result` with the memory: its content, the id, relevance 1, its vector's Euclidean
 * norm as distance, its metadata (null when it cannot be allocated) and no related records.
 * 0; -1 for a null argument or an id not found; -2 when the memory's vector cannot be read. */
QZ_API int memory_get(QZ_MemoryLayer* layer, const char* memory_id, QZ_MemoryResult* result);
/* Deletes the memory's vector. 0, or -1 when not found or the database refuses. */
QZ_API int memory_delete(QZ_MemoryLayer* layer, const char* memory_id);
/* Replaces the memory's stored attributes with those of `new_metadata` (content and id kept);
 * without it nothing changes. A non-null `new_embedding` is refused: an embedding cannot change.
 * 0, or -1 for a null layer or id, an id not found, an embedding, or when the database refuses
 * (databases whose index keeps its own copies of the vectors take no metadata changes). */
QZ_API int memory_update(QZ_MemoryLayer* layer, const char* memory_id, const float* new_embedding,
                         QZ_MemoryMetadata* new_metadata);

/* Release what a record holds (not the record); null is ignored. */
QZ_API void memory_metadata_free(QZ_MemoryMetadata* metadata);
QZ_API void memory_result_free(QZ_MemoryResult* result);

/* The k best memories for the query: up to min(3k, 100) (at least 10) nearest hits, ranked by
 * 0.6 relevance + 0.4 importance (relevance max(0, 1 - distance / 2)), which becomes each
 * result's relevance_score. `results` holds at least k records. The number filled, or -1 for a
 * null argument or a failed search. */
QZ_API int memory_search(QZ_MemoryLayer* layer, const float* query_embedding, size_t k,
                         QZ_MemoryResult* results, QZ_DistanceType distance_type);
/* The k nearest memories of `memory_type` (-1: any) and `source` (null: any), created within
 * [min_timestamp, max_timestamp] (0: no bound; undated memories are kept), with relevance scores
 * only: fewer than k only when fewer memories qualify. -1 also for a source holding '"' or
 * '\\'. */
QZ_API int memory_search_filtered(QZ_MemoryLayer* layer, const float* query_embedding, size_t k,
                                  QZ_MemoryResult* results, QZ_DistanceType distance_type,
                                  int memory_type, const char* source, time_t min_timestamp,
                                  time_t max_timestamp);
QZ_API QZ_MemorySearchOptions memory_search_options_default(void);
/* As memory_search under `options` (null: the defaults): type, source and time window narrow the
 * hits (with min_timestamp set, undated memories are left out) before the nearest min(3k, 100)
 * (at least 10) that pass are taken, recency can share the relevance, and hits rank by
 * importance_weight * importance + (1 - importance_weight) * relevance. */
QZ_API int memory_search_advanced(QZ_MemoryLayer* layer, const float* query_embedding, size_t k,
                                  QZ_MemoryResult* results, QZ_DistanceType distance_type,
                                  const QZ_MemorySearchOptions* options);
/* Up to k of the memory's related memories, in the order of its related ids; ids not found are
 * passed over. The number filled, or -1 for a null argument or a memory not found. */
QZ_API int memory_get_related(QZ_MemoryLayer* layer, const char* memory_id, size_t k,
                              QZ_MemoryResult* results);

/* Links source to target (strength clamped to [0.1, 1]) and target back to source with the
 * reciprocal type and 0.9 of the strength (at least 0.1); an existing link to the same target
 * takes the new type, strength and reason and keeps its creation time. -1 for a null argument,
 * a memory not found, an id or reason holding '"', or a failed write. */
QZ_API int memory_link_create(QZ_MemoryLayer* layer, const char* source_id, const char* target_id,
                              QZ_MemoryLinkType link_type, float strength, const char* reason);
/* Removes the link from source to target and the one back; a link that does not exist counts as
 * removed. -1 for a null argument or a source not found. */
QZ_API int memory_link_remove(QZ_MemoryLayer* layer, const char* source_id, const char* target_id);
/* Copies up to max_links of the memory's links into `links` (their strings are the caller's to
 * free). The number copied, or -1 for a null argument or a memory not found. */
QZ_API int memory_link_get(QZ_MemoryLayer* layer, const char* memory_id, QZ_MemoryLink* links,
                           size_t max_links);
/* The type of the reverse link: the same for SUPPORTS to TEMPORAL, SIMILAR for anything else. */
QZ_API QZ_MemoryLinkType memory_link_reciprocal(QZ_MemoryLinkType link_type);
/* Records an access (the stored form keeps no access fields, so the stored metadata is written
 * back unchanged). 0, or -1 for a null argument, a memory not found or a failed write;
 * `relevance` is not used. */
QZ_API int memory_record_access(QZ_MemoryLayer* layer, const char* memory_id, float relevance);

QZ_EXTERN_C_END

#endif
