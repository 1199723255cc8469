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

#include "core/export.h"

QZ_EXTERN_C_BEGIN

typedef struct QZ_KGConfig {
  size_t entity_bucket_count;      /* 4096: slots of the entity table (0 takes the default) */
  size_t relation_bucket_count;    /* 8192: slots of the relation table and of each index (0: default) */
  size_t embedding_dimension;      /* 128: floats of an embedding that enters the matrix; 0: none */
  float similarity_threshold;      /* 0.7: least cosine at which resolution reuses an entity */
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

/* Id of the new entity, or 0 (null argument, max_entities reached, out of memory). An
 * embedding of exactly embedding_dimension floats also enters the similarity matrix; one of
 * another dimension is kept by the entity only (and is not saved). */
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

/* Id of the new relation, or 0 (null argument, unknown subject or object: then no id is used). */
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

QZ_EXTERN_C_END

#endif
