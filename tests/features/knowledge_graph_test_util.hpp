// Knowledge graph handles for tests: an owning pointer and a configuration with the defaults
// but for the embedding dimension and the bucket counts (0 takes the default).
#pragma once

#include <cstddef>
#include <memory>

#include "features/knowledge_graph.h"

namespace qz_test {

struct KgDeleter {
  void operator()(QZ_KnowledgeGraph* g) const { kg_destroy(g); }
};
using Kg = std::unique_ptr<QZ_KnowledgeGraph, KgDeleter>;

inline QZ_KGConfig kg_config(size_t dim, size_t entity_buckets = 0, size_t relation_buckets = 0) {
  QZ_KGConfig c;
  kg_config_init(&c);
  c.embedding_dimension = dim;
  c.entity_bucket_count = entity_buckets;
  c.relation_bucket_count = relation_buckets;
  return c;
}

}  // namespace qz_test
