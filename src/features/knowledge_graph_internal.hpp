// The knowledge graph's tables, indexes and matrix, shared by the store and the query code.
// Every helper here expects the caller to hold the graph's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "features/knowledge_graph.h"

namespace qz::kg {

// An id counter at this value has no id left to hand out.
inline constexpr uint64_t kIdsSpent = UINT64_MAX;

struct EntityNode {
  QZ_KGEntity e{};
  EntityNode* next = nullptr;
};

struct RelationNode {
  QZ_KGRelation r{};
  RelationNode* next = nullptr;
};

struct IndexEntry {
  uint64_t key = 0;
  std::vector<uint64_t> list;
  IndexEntry* next = nullptr;
};

// The finalising mix of splitmix64.
inline uint64_t mix64(uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

// The chain of an id in a table of `buckets` slots: mix64(key) mod buckets.
uint64_t hash_uint64(uint64_t key, size_t buckets) noexcept;
uint64_t hash_string(const char* s) noexcept;

// Appends `id` to the list of `key` (the entry made at the head of its chain when absent); may
// throw when out of memory. index_remove overwrites the first `id` with the list's last id.
void index_append(std::vector<IndexEntry*>& index, uint64_t key, uint64_t id);
void index_remove(std::vector<IndexEntry*>& index, uint64_t key, uint64_t id) noexcept;

}  // namespace qz::kg

struct QZ_KnowledgeGraph {
  QZ_KGConfig config{};
  std::vector<qz::kg::EntityNode*> entity_buckets;
  size_t entity_count = 0;
  // The next id to hand out, above every id held; it stops at kIdsSpent, which is never handed
  // out (a loaded graph may hold it), so a counter that would wrap refuses adds instead.
  uint64_t next_entity_id = 1;
  std::vector<qz::kg::RelationNode*> relation_buckets;
  size_t relation_count = 0;
  uint64_t next_relation_id = 1;  // as next_entity_id
  std::vector<qz::kg::IndexEntry*> subject_index, object_index, predicate_index;
  std::vector<float> all_embeddings;
  std::vector<uint64_t> embedding_entity_ids;
  // Squared norm of each row, summed in index order: the searches divide by its root.
  std::vector<float> embedding_norms;
  std::unordered_map<uint64_t, size_t> embedding_row;  // entity id -> matrix row
  // Entities by name (the key views the entity's own name), so that resolution finds an exact
  // match without walking the table.
  std::unordered_multimap<std::string_view, QZ_KGEntity*> name_index;
  mutable std::shared_mutex rwlock;

  explicit QZ_KnowledgeGraph(const QZ_KGConfig& c);
  ~QZ_KnowledgeGraph();
  QZ_KnowledgeGraph(const QZ_KnowledgeGraph&) = delete;
  QZ_KnowledgeGraph& operator=(const QZ_KnowledgeGraph&) = delete;

  size_t embedding_count() const noexcept { return embedding_entity_ids.size(); }
  const float* embedding_row_data(size_t row) const noexcept {
    return all_embeddings.data() + row * config.embedding_dimension;
  }
  // The matrix row of an entity, or SIZE_MAX when it has none.
  size_t row_of(uint64_t id) const noexcept {
    auto it = embedding_row.find(id);
    return it == embedding_row.end() ? SIZE_MAX : it->second;
  }
  QZ_KGEntity* find_entity(uint64_t id) const noexcept;
  QZ_KGRelation* find_relation(uint64_t id) const noexcept;
  // The entry for `key` in an index, or null.
  const qz::kg::IndexEntry* index_entry(const std::vector<qz::kg::IndexEntry*>& index,
                                        uint64_t key) const noexcept;
  const qz::kg::IndexEntry* predicate_entry(const char* predicate) const noexcept;

  // Adds an entity as kg_add_entity does (lock held); 0 on failure.
  uint64_t add_entity_locked(const char* name, const char* type, const float* embedding,
                             size_t dimension);
  int remove_entity_locked(uint64_t id);
  int remove_relation_internal(uint64_t id);
  // The entity's subject relations in list order, then its object relations not yet listed.
  std::vector<uint64_t> collect_relations_for_entity(uint64_t id) const;
  void embedding_add(uint64_t id, const float* v);
  // Drops the entity's row, if any; the last row moves into its place.
  void embedding_remove(uint64_t id) noexcept;
  // Links a complete record into its chain and the indexes. link_entity may throw when out of
  // memory, before anything changes.
  void link_entity(qz::kg::EntityNode* n);
  // The first entity in table order with this name and type, or null.
  const QZ_KGEntity* find_by_name_and_type(const char* name, const char* type) const;
  void link_relation(qz::kg::RelationNode* n);
};
