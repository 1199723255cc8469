// A per-test temporary directory, removed with everything in it when the test ends, and whole
// files as bytes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qz_test {

// `path` is made by mkdtemp; where that fails it names a path that cannot exist, never a shared
// directory, so the removal at scope end cannot take other tests' files.
class TempDir {
 public:
  // `tag` names the directory, so a leftover one says which test made it.
  explicit TempDir(const std::string& tag = "persist") {
    std::string tmpl = ::testing::TempDir() + "qz_" + tag + "_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()))
      path = buf.data();
    else
      ADD_FAILURE() << "mkdtemp failed for " << tmpl;
  }
  ~TempDir() {
    std::error_code ec;  // a destructor must not throw
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return path + "/" + name; }

  std::string path = "/dev/null/qz_no_temp_dir";
};

// The bytes of a file; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// Replaces a file with `bytes`.
inline void write_file(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  ASSERT_EQ(std::fclose(f), 0);
}

inline std::vector<unsigned char> read_bytes(const std::string& path) {
  const std::string s = read_file(path);
  return std::vector<unsigned char>(s.begin(), s.end());
}

inline void write_bytes(const std::string& path, const std::vector<unsigned char>& b) {
  write_file(path, std::string(b.begin(), b.end()));
}

// Writes `bytes` into the FIFO at `path` from a thread of its own (opening a FIFO blocks until a
// reader opens it too); join it once the reader is done.
inline std::thread feed_fifo(const std::string& path, std::string bytes) {
  return std::thread([path, bytes = std::move(bytes)] {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  });
}

inline bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// -1 when there is no such file.
inline long file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

}  // namespace qz_test
