// Helpers of the file, compaction, JSON-lines, bulk and crash tests: a scratch directory, whole
// files as bytes, and a database's live contents as a comparable set.
#pragma once

#include <dirent.h>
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

#include <gtest/gtest.h>

#include "storage/database.h"
#include "storage/database_test_util.hpp"

namespace qz_test {
// api/temp_dir_util.hpp and backup_test_util.hpp have their own TempDir and exists(), and files
// using either share a test program with files using these: the names must not meet at link.
inline namespace database_file {

// A fresh directory under /tmp, removed with its files at scope end.
struct TempDir {
  TempDir() {
    char buf[] = "/tmp/qz_persist_XXXXXX";
    char* p = mkdtemp(buf);
    // Never fall back to a shared directory: removing it at scope end would take other tests'
    // files. Under a path that cannot exist every file operation fails instead.
    if (!p) ADD_FAILURE() << "mkdtemp failed";
    path = p ? p : "/dev/null/qz_no_temp_dir";
  }
  ~TempDir() { remove_tree(path); }
  std::string file(const std::string& name) const { return path + "/" + name; }
  static void remove_tree(const std::string& dir) {
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string p = dir + "/" + n;
        struct stat st;
        if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) remove_tree(p);
        else unlink(p.c_str());
      }
      closedir(d);
    }
    rmdir(dir.c_str());
  }
  std::string path;
};

inline std::vector<unsigned char> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::string& path, const std::vector<unsigned char>& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

inline long file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// One live row: its floats and its pairs (sorted), comparable across renumberings.
struct Row {
  std::vector<float> data;
  std::vector<std::pair<std::string, std::string>> pairs;
  bool operator<(const Row& o) const {
    return data != o.data ? data < o.data : pairs < o.pairs;
  }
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
      for (const QZ_Metadata* m = page[i].metadata; m; m = m->next) r.pairs.emplace_back(m->key, m->value);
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
