/* Knowledge graph: an in-memory triple store. Entities are named, typed nodes with an optional
 * embedding and string properties; relations are directed, weighted subject-predicate-object
 * triples between two entities, with string properties of their own.
 *
 * Ids start at 1 and are never reused (0 never names a record). The graph copies every string
 * and embedding it is handed. Records returned by the getters are the graph's own and stay valid
 * until that record is changed or removed; the lock is released before the pointer is returned,
 * so a host sharing a graph between threads must not change a record while it uses its pointer.
 * Every operation takes the graph's read-write lock itself. Nothing prints. */
#ifndef QZ_FEATURES_KNOWLEDGE_GRAPH_H
#define QZ_FEATURES_KNOWLEDGE_GRAPH_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

typedef struct QZ_KGConfig {
  size_t entity_bucket_count; /* 4096: slots of the entity table (0 takes the default) */
  size_t
      relation_bucket_count;  /* 8192: slots of the relation table and of each index (0: default) */
  size_t embedding_dimension; /* 128: floats of an embedding that enters the matrix; 0: none */
  float similarity_threshold; /* 0.7: least cosine at which resolution reuses an entity */
  float link_prediction_threshold; /* 0.8: least cosine of a predicted link */
  size_t max_entities;             /* 1,000,000: entity count beyond which adds refuse */
} QZ_KGConfig;

/* One node of a property list; a key occurs at most once, a new key goes to the head. */
typedef struct QZ_KGProp {
  char* key;
  char* value;
  struct QZ_KGProp* next;
} QZ_KGProp;

typedef struct QZ_KGEntity {
  uint64_t entity_id;
  char* name;
  char* type;
  float* embedding; /* the entity's own copy, or null */
  size_t dimension; /* floats of embedding, 0 when there is none */
  QZ_KGProp* properties;
  size_t prop_count;
  uint64_t created_at; /* seconds since the Unix epoch */
  float confidence;    /* 1.0 when added */
} QZ_KGEntity;

typedef struct QZ_KGRelation {
  uint64_t relation_id;
  uint64_t subject_id;
  uint64_t object_id;
  char* predicate;
  float weight;
  QZ_KGProp* properties;
  uint64_t created_at;
} QZ_KGRelation;

typedef struct QZ_KnowledgeGraph QZ_KnowledgeGraph;

/* Fills the defaults; null is ignored. */
QZ_API void kg_config_init(QZ_KGConfig* config);
/* A new empty graph, or null. A null config means the defaults. */
QZ_API QZ_KnowledgeGraph* kg_create(const QZ_KGConfig* config);
/* Frees the graph and everything in it; null is ignored. */
QZ_API void kg_destroy(QZ_KnowledgeGraph* kg);

/* Id of the new entity, or 0 (null argument, max_entities reached, ids spent, out of memory).
 * Ids are never reused: the counter stops before 2^64-1, which is never handed out, and a
 * loaded graph holding that id has none left. An embedding of exactly embedding_dimension
 * floats also enters the similarity matrix; one of another dimension is kept by the entity only
 * (and is not saved). */
QZ_API uint64_t kg_add_entity(QZ_KnowledgeGraph* kg, const char* name, const char* type,
                              const float* embedding, size_t dimension);
/* Removes the entity and every relation that names it. 0, or -1 when no entity has the id. */
QZ_API int kg_remove_entity(QZ_KnowledgeGraph* kg, uint64_t entity_id);
QZ_API const QZ_KGEntity* kg_get_entity(const QZ_KnowledgeGraph* kg, uint64_t entity_id);
/* Sets or replaces a property. 0, or -1 on a null argument, unknown id or out of memory. */
QZ_API int kg_set_entity_prop(QZ_KnowledgeGraph* kg, uint64_t entity_id, const char* key,
                              const char* value);
/* The stored value (not a copy), or null. */
QZ_API const char* kg_get_entity_prop(const QZ_KnowledgeGraph* kg, uint64_t entity_id,
                                      const char* key);
/* Ids of the entities with exactly this type (name), in table order, at most max_count.
 * Number written, or -1 on a null argument or max_count 0. */
QZ_API int kg_find_entities_by_type(const QZ_KnowledgeGraph* kg, const char* type,
                                    uint64_t* out_ids, size_t max_count);
QZ_API int kg_find_entities_by_name(const QZ_KnowledgeGraph* kg, const char* name,
                                    uint64_t* out_ids, size_t max_count);

/* Id of the new relation, or 0 (null argument, unknown subject or object, ids spent: then no id
 * is used). Relation ids run out as entity ids do. */
QZ_API uint64_t kg_add_relation(QZ_KnowledgeGraph* kg, uint64_t subject, const char* predicate,
                                uint64_t object, float weight);
QZ_API int kg_remove_relation(QZ_KnowledgeGraph* kg, uint64_t relation_id);
QZ_API const QZ_KGRelation* kg_get_relation(const QZ_KnowledgeGraph* kg, uint64_t relation_id);
QZ_API int kg_set_relation_prop(QZ_KnowledgeGraph* kg, uint64_t relation_id, const char* key,
                                const char* value);

/* Writes the graph as one "QZKG" file, atomically: a failed save leaves the old file. 0 or -1. */
QZ_API int kg_save(const QZ_KnowledgeGraph* kg, const char* path);
/* A new graph from a file, or null (unreadable, damaged, truncated, repeated ids). A loaded
 * graph has the default bucket counts and entity limit. */
QZ_API QZ_KnowledgeGraph* kg_load(const char* path);

/* ---- Queries, resolution and analytics ----
 * Result records are arrays the caller allocates (k or max_count elements); the strings put in
 * them are new copies, so results stay valid after the graph changes. A string that cannot be
 * allocated is left null and the result still counts. Ranked searches order by descending score,
 * a NaN score (from a NaN in an embedding) after every number; equal scores keep scan order.
 * Every similarity is the cosine of two embeddings of the graph's dimension, 0 when either has
 * a squared norm below 1e-12. Read operations take the read lock, resolution and merging the
 * write lock. */

typedef struct QZ_KGTriple {
  uint64_t subject_id;
  char* subject_name; /* "?" when no entity has the id */
  char* predicate;
  uint64_t object_id;
  char* object_name;
  float score; /* the relation's weight */
} QZ_KGTriple;

typedef struct QZ_KGSearchResult {
  uint64_t entity_id;
  char* name;
  char* type;
  float similarity; /* the ranking score */
} QZ_KGSearchResult;

/* predicted_predicate comes from malloc (null when that failed): the caller frees it with free. */
typedef struct QZ_KGLinkPrediction {
  uint64_t entity_a;
  uint64_t entity_b;
  char* predicted_predicate;
  float confidence;
} QZ_KGLinkPrediction;

typedef struct QZ_KGStats {
  size_t entity_count;
  size_t relation_count;
  size_t triple_count; /* equals relation_count */
  size_t type_count;   /* distinct entity types */
  size_t predicate_count;
  size_t embedding_count; /* rows of the similarity matrix */
} QZ_KGStats;

/* Both arrays are the library's: release them with kg_free_subgraph. */
typedef struct QZ_KGSubgraph {
  uint64_t* entity_ids;
  size_t entity_count;
  uint64_t* relation_ids;
  size_t relation_count;
} QZ_KGSubgraph;

/* Triples matching a pattern; a null subject, predicate or object matches every relation. A
 * given subject walks that entity's subject relations, else a given object its object
 * relations, else a given predicate its relations, else the whole relation table. At most
 * max_count; number written, or -1 on a null graph or output array or max_count 0. Release each
 * element's strings with kg_free_triples. */
QZ_API int kg_query_triples(const QZ_KnowledgeGraph* kg, const uint64_t* subject,
                            const char* predicate, const uint64_t* object, QZ_KGTriple* out,
                            size_t max_count);
/* Frees the strings of count triples; null or 0 does nothing. */
QZ_API void kg_free_triples(QZ_KGTriple* triples, size_t count);

/* The k entities whose embeddings are most similar to the query (every row, negative
 * similarities included). Number of results; 0 when embeddings are off or none is stored; -1 on
 * a null argument, k 0, a dimension other than the graph's, or out of memory. */
QZ_API int kg_search_similar(const QZ_KnowledgeGraph* kg, const float* query_embedding,
                             size_t dimension, size_t k, QZ_KGSearchResult* results);
/* Entities scored 1.0 when the name equals text, 0.5 when it contains text, plus, when
 * text_embedding has the graph's dimension, the cosine of the entity's stored embedding; those
 * scoring above 0 are ranked. Number of results, or -1 (null graph, text or results, k 0, out of
 * memory). */
QZ_API int kg_search_by_text(const QZ_KnowledgeGraph* kg, const char* text,
                             const float* text_embedding, size_t dimension, size_t k,
                             QZ_KGSearchResult* results);
/* As kg_search_similar, over the entities of entity_type (null: any) that are subject or object
 * of a relation with predicate_filter (null: no such condition). */
QZ_API int kg_hybrid_search(const QZ_KnowledgeGraph* kg, const float* query_embedding,
                            size_t dimension, const char* entity_type, const char* predicate_filter,
                            size_t k, QZ_KGSearchResult* results);
/* Frees name and type of count results; null or 0 does nothing. */
QZ_API void kg_free_search_results(QZ_KGSearchResult* results, size_t count);

/* Finds or adds, in one step under the write lock: the first entity with this name and type;
 * else, when the embedding has the graph's dimension, the same-type entity of greatest positive
 * similarity if that reaches similarity_threshold; else a new entity added as kg_add_entity
 * does. Its id, or 0 (null graph, name or type; a failed add). */
QZ_API uint64_t kg_resolve_entity(QZ_KnowledgeGraph* kg, const char* name, const char* type,
                                  const float* embedding, size_t dimension);
/* Pairs of stored embeddings (earlier row first) whose similarity is at least threshold, with
 * predicted_predicate "duplicate" and the similarity as confidence. At most max_count; number
 * written, 0 when embeddings are off, -1 on a null graph or output array or max_count 0. */
QZ_API int kg_find_duplicates(const QZ_KnowledgeGraph* kg, float threshold,
                              QZ_KGLinkPrediction* out, size_t max_count);
/* Moves merge_id's missing properties and all its relations to keep_id (a relation between the
 * two becomes a relation from keep_id to itself) and removes merge_id. keep_id's name, type and
 * embedding stay. 0, or -1 (null graph, equal ids, an unknown id: nothing changes). */
QZ_API int kg_merge_entities(QZ_KnowledgeGraph* kg, uint64_t keep_id, uint64_t merge_id);
/* Entities not yet joined to entity_id whose embeddings reach link_prediction_threshold,
 * scored min(1, similarity + min(0.2, 0.1 x shared neighbours)), predicted_predicate
 * "related_to". Number written (0 when embeddings are off or the entity has no stored
 * embedding), or -1 (null graph or results, k 0, out of memory). */
QZ_API int kg_predict_links(const QZ_KnowledgeGraph* kg, uint64_t entity_id, size_t k,
                            QZ_KGLinkPrediction* results);

/* Objects of the entity's relations, then subjects of relations naming it as object, each id
 * once, at most max_count. Number written, or -1 (null graph or output, max_count 0, unknown
 * entity). */
QZ_API int kg_get_neighbors(const QZ_KnowledgeGraph* kg, uint64_t entity_id, uint64_t* out_ids,
                            size_t max_count);
/* Breadth-first walk from start to max_depth hops, relations followed both ways; the first
 * max_count ids in visit order (start first). Number written, or -1 (null graph or output,
 * max_count 0, unknown start, out of memory). */
QZ_API int kg_traverse(const QZ_KnowledgeGraph* kg, uint64_t start, size_t max_depth,
                       uint64_t* out_ids, size_t max_count);
/* A shortest unweighted path (relations followed both ways) from `from` to `to` of at most
 * max_len entities, written from `from` to `to`. Number of ids written; -1 when there is no such
 * path, on a null graph or path array, max_len 0, an unknown end, or out of memory. */
QZ_API int kg_shortest_path(const QZ_KnowledgeGraph* kg, uint64_t from, uint64_t to,
                            uint64_t* path_ids, size_t max_len);
/* The entities within radius hops of center (visit order) and the relations with both ends
 * among them. The record is zeroed first (when not null). 0, or -1 (null graph or record,
 * unknown center, out of memory). Release with kg_free_subgraph. */
QZ_API int kg_extract_subgraph(const QZ_KnowledgeGraph* kg, uint64_t center, size_t radius,
                               QZ_KGSubgraph* subgraph);
/* Frees both arrays and zeroes the record; null is ignored. */
QZ_API void kg_free_subgraph(QZ_KGSubgraph* subgraph);

/* 0, or -1 on a null argument. */
QZ_API int kg_get_stats(const QZ_KnowledgeGraph* kg, QZ_KGStats* stats);
/* (relations naming the entity as subject + as object) / (entity count - 1); a self-relation
 * counts twice. 0.0 with fewer than two entities, -1.0 for a null graph or unknown entity. */
QZ_API float kg_entity_centrality(const QZ_KnowledgeGraph* kg, uint64_t entity_id);
/* Distinct entity types (relation predicates) in table order of first occurrence, at most
 * max_count, each a new string from malloc that the caller frees. Number written, or -1 (null
 * graph or output, max_count 0). */
QZ_API int kg_get_entity_types(const QZ_KnowledgeGraph* kg, char** out_types, size_t max_count);
QZ_API int kg_get_predicates(const QZ_KnowledgeGraph* kg, char** out_predicates, size_t max_count);

QZ_EXTERN_C_END

#endif
