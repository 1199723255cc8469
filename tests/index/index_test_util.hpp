// Helpers shared by the index tests: sections through a temporary file, hit release.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/types.h"
#include "schema/vector.h"

namespace qz_test {

// Writes with `save(FILE*)` into a temporary file and returns the bytes written.
template <class Save>
std::string capture(Save&& save, int* rc) {
  FILE* f = std::tmpfile();
  *rc = save(f);
  std::fflush(f);
  long n = std::ftell(f);
  std::string bytes(static_cast<size_t>(n), '\0');
  std::rewind(f);
  size_t got = n > 0 ? std::fread(bytes.data(), 1, bytes.size(), f) : 0;
  bytes.resize(got);
  std::fclose(f);
  return bytes;
}

// Runs `load(FILE*)` over a temporary file holding `bytes`, positioned at its start.
template <class Load>
int feed(const std::string& bytes, Load&& load) {
  FILE* f = std::tmpfile();
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  int rc = load(f);
  std::fclose(f);
  return rc;
}

// A hit array that releases its copies.
struct Hits {
  explicit Hits(size_t n) : r(n) {}
  ~Hits() { qz_search_results_free(r.data(), r.size()); }
  QZ_SearchResult* data() { return r.data(); }
  QZ_SearchResult& operator[](size_t i) { return r[i]; }
  void clear() {
    qz_search_results_free(r.data(), r.size());
    for (auto& h : r) h = QZ_SearchResult{};
  }
  std::vector<QZ_SearchResult> r;
};

inline void put_u32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
inline void put_f32(std::string& s, float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  put_u32(s, u);
}

}  // namespace qz_test
