// Shared by the property graph tests: an owning handle and a graph with a chosen integrity rule.
#pragma once

#include <memory>

#include "features/property_graph.h"

namespace qz_test {

struct GraphFree {
  void operator()(QZ_GraphDB* g) const { graph_destroy(g); }
};
using Graph = std::unique_ptr<QZ_GraphDB, GraphFree>;

inline Graph make_graph(int integrity = 1) {
  QZ_GraphDBConfig c;
  graph_config_init(&c);
  c.enforce_referential_integrity = integrity;
  return Graph(graph_create(&c));
}

}  // namespace qz_test
