// Helpers of the file, compaction, JSON-lines, bulk and crash tests: a database's live contents as
// a comparable set (the scratch directory and byte helpers are core/temp_dir_util.hpp's).
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/temp_dir_util.hpp"
#include "storage/database.h"
#include "storage/database_test_util.hpp"

namespace qz_test {
// Other test programs have rows of their own: these names must not meet theirs at link.
inline namespace database_file {

// One live row: its floats and its pairs (sorted), comparable across renumberings.
struct Row {
  std::vector<float> data;
  std::vector<std::pair<std::string, std::string>> pairs;
  bool operator<(const Row& o) const { return data != o.data ? data < o.data : pairs < o.pairs; }
  bool operator==(const Row& o) const { return data == o.data && pairs == o.pairs; }
};

inline void PrintTo(const Row& r, std::ostream* os) {
  *os << "{";
  for (float f : r.data) *os << f << " ";
  for (const auto& [k, v] : r.pairs) *os << k << "=" << v << " ";
  *os << "}";
}

// Every live row of a database with a row store, sorted.
inline std::vector<Row> contents(const QZ_Database* db) {
  std::vector<Row> out;
  std::vector<QZ_ScrollResult> page(256);
  for (size_t offset = 0;; offset += page.size()) {
    int n = db_scroll(db, offset, page.size(), page.data());
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      Row r;
      r.data.assign(page[i].data, page[i].data + page[i].dimension);
      for (const QZ_Metadata* m = page[i].metadata; m; m = m->next)
        r.pairs.emplace_back(m->key, m->value);
      std::sort(r.pairs.begin(), r.pairs.end());
      out.push_back(std::move(r));
    }
    if (static_cast<size_t>(n) < page.size()) break;
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace database_file
}  // namespace qz_test
