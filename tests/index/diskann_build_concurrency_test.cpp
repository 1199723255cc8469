// A DiskANN build on several threads: the same graph as on one thread, and a valid one (degree
// bound, no self or repeated edge, no edge out of range, every node reachable from the medoid).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index/diskann.h"
#include "index/diskann_internal.hpp"

namespace diskann_build_concurrency_test {

namespace {

namespace fs = std::filesystem;

// Path stays empty when the directory cannot be made, which the test checks before using it. The
// destructor takes an error code so that a failed removal does not throw.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/qz_diskann_build_XXXXXX";
    if (mkdtemp(tmpl)) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Sets the global thread count for one scope. The destructor puts back 0, not the former value, so
// these settings do not nest.
struct ThreadsSetting {
  explicit ThreadsSetting(size_t n) { qz::diskann::g_build_threads = n; }
  ~ThreadsSetting() { qz::diskann::g_build_threads = 0; }
};

// Rows around a few centres, so that pruning has real choices to make.
std::vector<float> clustered_rows(size_t n, size_t dim, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> centres(8 * dim);
  for (float& x : centres) x = 5.0f * g(rng);
  std::vector<float> v(n * dim);
  for (size_t i = 0; i < n; ++i)
    for (size_t d = 0; d < dim; ++d) v[i * dim + d] = centres[(i % 8) * dim + d] + g(rng);
  return v;
}

// Returns copies of the neighbour lists because the index is destroyed before returning. If
// creation fails, the result is empty and *medoid keeps its old value.
std::vector<std::vector<size_t>> build_graph(const std::string& data,
                                             const std::vector<float>& rows, size_t n, size_t dim,
                                             size_t threads, size_t* medoid) {
  ThreadsSetting setting(threads);
  QZ_DiskANNConfig cfg;
  diskann_config_init(&cfg);
  cfg.data_path = data.c_str();
  cfg.max_degree = 16;
  cfg.build_beam_width = 24;
  QZ_DiskANNIndex* idx = diskann_create(dim, &cfg);
  EXPECT_NE(idx, nullptr);
  if (!idx) return {};
  EXPECT_EQ(diskann_build(idx, rows.data(), n, dim), 0);
  std::vector<std::vector<size_t>> lists;
  // Copies keep the order of the neighbours, so the later comparison covers order as well as
  // membership.
  for (const auto& node : idx->nodes) lists.push_back(node.neighbors);
  *medoid = idx->medoid;
  diskann_destroy(idx);
  return lists;
}

TEST(DiskANNBuildThreads, GraphIsValidAndTheSameOnOneOrManyThreads) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const size_t n = 1500, dim = 12;
  const std::vector<float> rows = clustered_rows(n, dim, 5);
  size_t medoid1 = 0, medoid4 = 0;
  // Each build gets its own data file, so neither overwrites the other's vectors.
  const auto one = build_graph(dir.path + "/one.bin", rows, n, dim, 1, &medoid1);
  const auto four = build_graph(dir.path + "/four.bin", rows, n, dim, 4, &medoid4);
  ASSERT_EQ(one.size(), n);
  EXPECT_EQ(medoid1, medoid4);
  // A bare comparison inside EXPECT_TRUE prints the message on failure rather than 1500 lists.
  EXPECT_TRUE(one == four) << "the graph depends on the thread count";

  for (size_t i = 0; i < n; ++i) {
    const auto& list = four[i];
    EXPECT_FALSE(list.empty()) << "node " << i;
    EXPECT_LE(list.size(), 16u) << "node " << i;
    std::set<size_t> seen;
    for (size_t nb : list) {
      EXPECT_LT(nb, n);
      EXPECT_NE(nb, i);
      // insert reports false in second when the neighbour was already in the set.
      EXPECT_TRUE(seen.insert(nb).second) << "node " << i << " lists " << nb << " twice";
    }
  }
  std::vector<bool> reached(n, false);
  std::vector<size_t> todo{medoid4};
  reached[medoid4] = true;
  size_t count = 1;
  while (!todo.empty()) {
    size_t v = todo.back();
    todo.pop_back();
    // The bound is tested again here because a failed EXPECT_LT above does not stop the test, and
    // a bad number would index past reached.
    for (size_t nb : four[v])
      if (nb < n && !reached[nb]) {
        reached[nb] = true;
        ++count;
        todo.push_back(nb);
      }
  }
  EXPECT_EQ(count, n) << "nodes not reachable from the medoid";
}

}  // namespace

}  // namespace diskann_build_concurrency_test
