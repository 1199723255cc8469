// Helpers of the namespace tests: an owning manager, configurations, and a namespace's live rows
// keyed by the id each test stores in a vector's first float.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "admin/namespace.h"
#include "schema/vector.h"
#include "storage/database_file_util.hpp"

namespace qz_test {

struct ManagerCloser {
  void operator()(QZ_NamespaceManager* m) const { namespace_manager_destroy(m); }
};
using Manager = std::unique_ptr<QZ_NamespaceManager, ManagerCloser>;

inline Manager make_manager(const std::string& base) {
  return Manager(namespace_manager_create(base.c_str()));
}

inline QZ_NamespaceConfig ns_config(const char* name, size_t dim,
                                    QZ_NSIndexType type = QZ_NS_INDEX_HNSW, size_t max_vectors = 0,
                                    size_t max_memory = 0) {
  QZ_NamespaceConfig c;
  namespace_config_init(&c);
  c.name = name;
  c.dimension = dim;
  c.index_type = type;
  c.max_vectors = max_vectors;
  c.max_memory_bytes = max_memory;
  return c;
}

// Row id (the first float) -> how many live rows carry it and the value of their "id" pair
// ("" without one).
struct Found {
  int copies = 0;
  std::string meta;
};
inline std::map<long, Found> rows_by_id(QZ_Namespace* ns) {
  std::map<long, Found> out;
  std::vector<QZ_ScrollResult> page(256);
  for (size_t offset = 0;; offset += page.size()) {
    int n = db_scroll(namespace_get_db(ns), offset, page.size(), page.data());
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      QZ_Vector view{page[i].dimension, const_cast<float*>(page[i].data), page[i].metadata};
      Found& f = out[static_cast<long>(page[i].data[0])];
      ++f.copies;
      const char* m = vector_get_metadata(&view, "id");
      f.meta = m ? m : "";
    }
    if (static_cast<size_t>(n) < page.size()) break;
  }
  return out;
}

}  // namespace qz_test
