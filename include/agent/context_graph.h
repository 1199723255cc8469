/* The context graph: the entities an agent's conversations mention (people, organisations,
 * places, events, objects, concepts, the user) and the relationships between them, scoped by
 * user, agent and run. It lives in memory only.
 *
 * Entities are keyed by name: adding a name that is already there joins it (one more mention)
 * when either side has no user id or both have the same one, so one name may stand for several
 * users' entities. Added entities get ids "ent_1", "ent_2", ... and relationships "rel_1", ...
 * in the order they are first made; ids in the caller's records are ignored. Relationships
 * join their endpoints by entity id: a relationship is followed only to endpoints that are ids
 * of stored entities.
 *
 * Extraction asks the configured LLM client for entities and relationships of a text and hands
 * them to the caller; nothing is added to the graph. Extracted relationships name their
 * endpoints "ent_<name>", which no stored entity id ever is, so they are kept but reach no
 * entity once added. This library never makes an LLM client (see agent/llm.h), so extraction on
 * a graph made from a public configuration answers -1.
 *
 * Locking: one mutex guards the whole graph; a graph may be shared by threads. Extraction calls
 * the model, the embedding service and the callback without it. Adding entities calls the
 * embedding service or the callback under the mutex: the callback must not call back into the
 * same graph. Nothing is printed. */
#ifndef QZ_AGENT_CONTEXT_GRAPH_H
#define QZ_AGENT_CONTEXT_GRAPH_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

/* Entity kinds; their names in extraction answers are "person", "organization", "location",
 * "event", "object", "concept" and "user". Stored as an int. */
typedef enum QZ_EntityType {
  QZ_ENTITY_TYPE_PERSON = 0,
  QZ_ENTITY_TYPE_ORGANIZATION = 1,
  QZ_ENTITY_TYPE_LOCATION = 2,
  QZ_ENTITY_TYPE_EVENT = 3,
  QZ_ENTITY_TYPE_OBJECT = 4,
  QZ_ENTITY_TYPE_CONCEPT = 5,
  QZ_ENTITY_TYPE_USER = 6
} QZ_EntityType;

/* An entity. Records handed out by extraction own every string and the embedding (release with
 * graph_entity_free); records passed to context_graph_add_entities are only read. */
typedef struct QZ_GraphEntity {
  char* entity_id;
  char* name;
  QZ_EntityType entity_type;
  float* embedding; /* may be null */
  size_t embedding_dim;
  time_t created;
  time_t updated;
  uint64_t mentions;
  char* user_id;  /* may be null */
  char* agent_id; /* may be null */
  char* run_id;   /* may be null */
} QZ_GraphEntity;

/* A relationship from a source entity id to a destination entity id. Extraction's records own
 * their strings (release with graph_relationship_free). */
typedef struct QZ_GraphRelationship {
  char* relationship_id;
  char* source_entity_id;
  char* destination_entity_id;
  char* relationship_type;
  time_t created;
  time_t updated;
  uint64_t mentions;
} QZ_GraphRelationship;

/* One search or walk result; the strings are owned by the record (graph_query_result_free), the
 * array is the caller's. */
typedef struct QZ_GraphQueryResult {
  char* source_name;
  char* relationship_type;
  char* destination_name;
  float similarity;
} QZ_GraphQueryResult;

/* Embeddings for entity names when the graph has no embedding service: returns a malloc'd
 * vector (the graph takes it over and releases it with free) or null. `*dimension` holds the
 * graph's embedding_dimension on entry and must hold the vector's length on return. */
typedef float* (*QZ_EmbeddingCallback)(const char* text, size_t* dimension, void* user_data);

/* Defaults from context_graph_config_default. The two pointers are borrowed. */
typedef struct QZ_ContextGraphConfig {
  void* llm;                               /* null; a QZ_LLM* used by extraction */
  void* embedding_service;                 /* null; a QZ_EmbeddingService* for new entities */
  double similarity_threshold;             /* 0.7; least cosine similarity of a search hit */
  int enable_entity_extraction;            /* 1 */
  int enable_relationship_extraction;      /* 1; needs entity extraction */
  size_t max_traversal_depth;              /* 3; carried */
  size_t max_results;                      /* 100; carried */
  QZ_EmbeddingCallback embedding_callback; /* null */
  void* embedding_user_data;               /* null; passed to the callback */
  size_t embedding_dimension;              /* 0 until the first generated embedding sets it */
} QZ_ContextGraphConfig;

typedef struct QZ_ContextGraph QZ_ContextGraph;

QZ_API QZ_ContextGraphConfig context_graph_config_default(void);

/* An empty graph with a copy of `config` (null: the defaults); null when memory runs out.
 * Release with context_graph_destroy. */
QZ_API QZ_ContextGraph* context_graph_create(const QZ_ContextGraphConfig* config);
/* Releases every entity and relationship and the handle; the LLM client and the embedding
 * service are not touched. Null is ignored. */
QZ_API void context_graph_destroy(QZ_ContextGraph* graph);

/* Adds or joins each entity in order (see the top of this file). A new entity's embedding is a
 * copy of the record's when it has one, else the embedding service's vector for the name, else
 * the callback's; the first generated one sets embedding_dimension when it is 0. Records without
 * a name are passed over. 0, or -1 for a null graph or array. */
QZ_API int context_graph_add_entities(QZ_ContextGraph* graph, const QZ_GraphEntity* entities,
                                      size_t entity_count);
/* Adds each relationship, or gives an existing one with the same source, destination and type
 * one more mention. Records without source, destination or type are passed over. 0, or -1 for
 * a null graph or array. */
QZ_API int context_graph_add_relationships(QZ_ContextGraph* graph,
                                           const QZ_GraphRelationship* relationships,
                                           size_t relationship_count);

/* The relationships of the entities whose embedding (of exactly embedding_dim components) has a
 * cosine similarity of at least similarity_threshold with the query, each as {entity's name,
 * type, destination's name, similarity}; relationships to ids that are not entities are passed
 * over. A given user, agent or run id keeps only entities with that same id. Up to max_results
 * records are filled (each the caller's to release). The number filled, or -1 for a null graph,
 * query or array, or when memory runs out (nothing then stays filled). */
QZ_API int context_graph_search(QZ_ContextGraph* graph, const float* query_embedding,
                                size_t embedding_dim, const char* user_id, const char* agent_id,
                                const char* run_id, QZ_GraphQueryResult* results,
                                size_t max_results);

/* Breadth-first walk from the entity with id `entity_id`: each entity reached at depth
 * d < max_depth reports its relationships (outgoing first, then incoming, at most 100) with
 * similarity 1 / (d + 1), and its neighbours are walked at depth d + 1. Which entities count as
 * already visited goes by a 1024-way hash of their ids, so an entity whose id shares that hash
 * with one already queued is not walked from; a relationship between two walked entities may be
 * reported from each side. The number of results filled (0 for an unknown id or max_depth 0),
 * or -1 for a null argument or when memory runs out (nothing then stays filled). */
QZ_API int context_graph_get_related(QZ_ContextGraph* graph, const char* entity_id,
                                     size_t max_depth, QZ_GraphQueryResult* results,
                                     size_t max_results);

/* Asks the graph's LLM client for the entities of `text` and then, when relationship extraction
 * is on, for the relationships between them. `user_id` (or "user") names the self-references of
 * the text; extracted entities carry copies of agent_id and run_id and the embeddings the
 * service or callback gives their names. On success the caller owns both arrays (malloc'd, may
 * be null with a count of 0) and every record in them. Outputs are cleared first. 0 (nothing
 * found, or both extraction switches off), or -1 for a null argument, no LLM client, a failed
 * model call or an answer without a list, or a relationship without destination; on -1 nothing
 * is handed out. */
QZ_API int context_graph_extract(QZ_ContextGraph* graph, const char* text, const char* user_id,
                                 const char* agent_id, const char* run_id,
                                 QZ_GraphEntity** entities, size_t* entity_count,
                                 QZ_GraphRelationship** relationships, size_t* relationship_count);

/* Delete each listed id that is found; others are passed over. Deleting an entity keeps the
 * relationships that name it. 0, or -1 for a null graph or id array. */
QZ_API int context_graph_delete_entities(QZ_ContextGraph* graph, const char** entity_ids,
                                         size_t entity_count);
QZ_API int context_graph_delete_relationships(QZ_ContextGraph* graph, const char** relationship_ids,
                                              size_t relationship_count);

/* Release the strings (and an entity's embedding) of a record and clear it; the record itself
 * is the caller's. Null is ignored. */
QZ_API void graph_entity_free(QZ_GraphEntity* entity);
QZ_API void graph_relationship_free(QZ_GraphRelationship* relationship);
QZ_API void graph_query_result_free(QZ_GraphQueryResult* result);

QZ_EXTERN_C_END

#endif
