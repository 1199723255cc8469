// The context graph's handle and the pieces its table and extraction sources share.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/context_graph.h"

namespace qz::graph {

constexpr size_t kChains = 1024;

// The chain of a name or id: djb2 over signed bytes, modulo the table size.
uint32_t chain_of(const char* s) noexcept;

struct Entity {
  std::string id, name;
  uint32_t type = 0;  // the caller's raw value
  std::vector<float> embedding;
  time_t created = 0, updated = 0;
  uint64_t mentions = 0;
  std::optional<std::string> user_id, agent_id, run_id;
};

struct Relationship {
  std::string id, source, destination, type;
  time_t created = 0, updated = 0;
  uint64_t mentions = 0;
  uint64_t seq = 0;    // creation order: a chain lists its newest node first
  uint32_t chain = 0;  // chain of the source id
};

// Scraped from a model's answer.
struct ScrapedEntity {
  std::string name;
  uint32_t type = QZ_ENTITY_TYPE_PERSON;
};
struct ScrapedRelationship {
  std::string source, type, destination;  // endpoints already "ent_<name>"
};

// The entity list of an answer: -1 when it holds no '[', else 0 with what was read.
int scrape_entities(const char* answer, std::vector<ScrapedEntity>* out);
// The relationship list of an answer: -1 when it holds no '[' or a relationship has no
// destination, else 0.
int scrape_relationships(const char* answer, std::vector<ScrapedRelationship>* out);
// The entity type named in an answer; PERSON for any other name.
uint32_t entity_type_named(const std::string& name) noexcept;

}  // namespace qz::graph

struct QZ_ContextGraph {
  QZ_ContextGraphConfig config{};  // the pointers inside are borrowed
  std::mutex mutex;                // the whole graph, embedding_dimension included
  uint64_t next_entity_id = 1;
  uint64_t next_relationship_id = 1;
  uint64_t next_seq = 1;
  // Each chain in insertion order; the chain's order is newest first, so walks run backwards.
  std::array<std::vector<std::unique_ptr<qz::graph::Entity>>, qz::graph::kChains> entities;
  std::array<std::vector<std::unique_ptr<qz::graph::Relationship>>, qz::graph::kChains>
      relationships;
  // Lookups the chains would need a whole-table scan for; ids are unique.
  std::unordered_map<std::string, qz::graph::Entity*> entity_by_id;
  std::unordered_map<std::string, qz::graph::Relationship*> relationship_by_id;
  std::unordered_map<std::string, std::vector<qz::graph::Relationship*>> by_destination;
};
