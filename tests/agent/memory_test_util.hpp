// Helpers of the memory layer tests: owning handles, result arrays that release what they hold,
// and embeddings placed at chosen distances from a query.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "agent/memory_layer.h"
#include "storage/database_test_util.hpp"

namespace qz_test {

struct LayerDel {
  void operator()(QZ_MemoryLayer* l) const { memory_layer_destroy(l); }
};
using Layer = std::unique_ptr<QZ_MemoryLayer, LayerDel>;

struct MemResults {
  explicit MemResults(size_t n) : r(n) {}
  ~MemResults() {
    for (auto& x : r) memory_result_free(&x);
  }
  QZ_MemoryResult* data() { return r.data(); }
  QZ_MemoryResult& operator[](size_t i) { return r[i]; }
  std::vector<QZ_MemoryResult> r;
};

// The id memory_add returns, taken over into a std::string ("" for null).
inline std::string add(QZ_MemoryLayer* layer, const char* content, const std::vector<float>& v,
                       QZ_MemoryMetadata* md = nullptr) {
  char* id = memory_add(layer, content, v.data(), md);
  std::string s = id ? id : "";
  std::free(id);
  return s;
}

// A vector of `dim` floats: x in the first component, the rest y.
inline std::vector<float> vec(size_t dim, float x, float y = 0.0f) {
  std::vector<float> v(dim, y);
  v[0] = x;
  return v;
}

}  // namespace qz_test
