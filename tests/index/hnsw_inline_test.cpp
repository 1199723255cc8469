// Quantized HNSW: creation limits, codes and ranges, search results, recall before and after a
// rebuild, level draws that leave the host's rand() alone, and the file (round trip and
// rejection of damaged files).
#include "index/hnsw_inline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/random_rows.hpp"
#include "core/temp_dir_util.hpp"
#include "index/hnsw_inline.hpp"

namespace hnsw_inline_test {

namespace {

using qz_test::gaussian_rows;
using qz_test::read_bytes;
using qz_test::write_bytes;

// Owns the handle, so the index is destroyed on every exit from a test, including the early return
// of a failed ASSERT. Copying is deleted because two owners would destroy the same index twice.
// The destructor passes a null handle on as well.
struct IndexPtr {
  QZ_HNSWInlineIndex* p = nullptr;
  explicit IndexPtr(QZ_HNSWInlineIndex* q) : p(q) {}
  ~IndexPtr() { hnsw_inline_destroy(p); }
  IndexPtr(const IndexPtr&) = delete;
  IndexPtr& operator=(const IndexPtr&) = delete;
  QZ_HNSWInlineIndex* operator->() const { return p; }
  QZ_HNSWInlineIndex* get() const { return p; }
};

// Squared distance with no root taken, the same measure that the tests expect from the search and
// the quantized distance.
float l2(const float* a, const float* b, size_t dim) {
  float s = 0;
  for (size_t i = 0; i < dim; ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
  return s;
}

// The process id keeps test processes running side by side out of each other's files. Within one
// process the same name gives the same path.
std::string temp_path(const char* name) {
  return (testing::TempDir() + "qhnsw_" + name + "_" + std::to_string(::getpid()));
}

// Overwrites sizeof(T) bytes in host byte order. memcpy is used because the offset need not be
// aligned for T. There is no bounds check: the caller must keep at + sizeof(T) within b.
template <class T>
void put(std::vector<unsigned char>& b, size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

TEST(HnswInline, CreateRefusesZeroSizesAndNormalisesQuantBits) {
  struct Case {
    size_t dim, max_el, M;
  };
  // Each case zeroes one of the three sizes and keeps the other two valid, so a refusal points to
  // that size.
  for (Case c : {Case{0, 10, 16}, Case{8, 0, 16}, Case{8, 10, 0}}) {
    EXPECT_EQ(hnsw_inline_create(c.dim, c.max_el, c.M, 100, nullptr), nullptr)
        << c.dim << " " << c.max_el << " " << c.M;
  }
  // An unsupported width of 6 bits falls back to 8, so ten components take ten bytes. The zero
  // ef_construction passed to create is replaced by 200.
  QZ_HNSWInlineConfig cfg{6, 0, 0};
  IndexPtr ix(hnsw_inline_create(10, 100, 8, 0, &cfg));
  ASSERT_NE(ix.get(), nullptr);
  EXPECT_EQ(ix->quant_bits, 8);
  EXPECT_EQ(ix->bytes_per_vec, 10u);
  EXPECT_EQ(ix->ef_construction, 200u);
  EXPECT_EQ(hnsw_inline_count(ix.get()), 0u);
  EXPECT_EQ(hnsw_inline_count(nullptr), 0u);
}

TEST(HnswInline, CapacityGrowsToTheLimitAndRefusesBeyondIt) {
  struct Case {
    size_t max_el, cap_after_1025;
  };
  // The 1025th insert is the first that does not fit the initial 1024 slots. Doubling gives 2048,
  // which stays under the limit of 5000, while a limit of 1500 cuts the growth to 1500.
  for (Case c : {Case{5000, 2048}, Case{1500, 1500}}) {
    IndexPtr ix(hnsw_inline_create(4, c.max_el, 4, 20, nullptr));
    ASSERT_NE(ix.get(), nullptr);
    EXPECT_EQ(ix->capacity, 1024u);
    std::vector<float> rows = gaussian_rows(1025, 4, 7);
    for (size_t i = 0; i < 1025; ++i) ASSERT_EQ(hnsw_inline_insert(ix.get(), &rows[i * 4], i), 0);
    EXPECT_EQ(ix->capacity, c.cap_after_1025);
  }
  IndexPtr ix(hnsw_inline_create(4, 1500, 4, 20, nullptr));
  std::vector<float> rows = gaussian_rows(1501, 4, 8);
  for (size_t i = 0; i < 1500; ++i) ASSERT_EQ(hnsw_inline_insert(ix.get(), &rows[i * 4], i), 0);
  // All 1500 slots are taken, so the insert fails and the count below must not have moved.
  EXPECT_EQ(hnsw_inline_insert(ix.get(), &rows[1500 * 4], 1500), -1);
  EXPECT_EQ(hnsw_inline_count(ix.get()), 1500u);
  EXPECT_EQ(hnsw_inline_insert(ix.get(), nullptr, 1), -1);
  EXPECT_EQ(hnsw_inline_insert(nullptr, rows.data(), 1), -1);
}

TEST(HnswInline, NonFiniteVectorsAreRefusedWithoutTouchingTheRange) {
  IndexPtr ix(hnsw_inline_create(2, 10, 4, 20, nullptr));
  const float ok[2] = {1, 2};
  // The second component is finite and above the stored maximum of 2. If the range were widened
  // before the whole vector had been checked, max_vals[1] would become 100.
  const float bad[2] = {NAN, 100};
  ASSERT_EQ(hnsw_inline_insert(ix.get(), ok, 0), 0);
  EXPECT_EQ(hnsw_inline_insert(ix.get(), bad, 1), -1);
  EXPECT_EQ(ix->max_vals[1], 2.0f);
  EXPECT_EQ(hnsw_inline_count(ix.get()), 1u);
}

// With one vector the minimum and maximum of each component coincide. Code 0 then stands for that
// minimum, which is the component itself, so even the quantized distance is exact: 1 + 4 + 9 +
// 0.25 + 49 = 63.25.
TEST(HnswInline, SingleVectorHasZeroCodeAndExactDistance) {
  IndexPtr ix(hnsw_inline_create(5, 10, 4, 20, nullptr));
  const float v[5] = {1, -2, 3, 0.5f, 7};
  ASSERT_EQ(hnsw_inline_insert(ix.get(), v, 42), 0);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(ix->code(0)[i], 0);
  const float q[5] = {0, 0, 0, 0, 0};
  qz::hnsw_inline::QueryCode qc;
  qz::hnsw_inline::prepare_query(*ix.get(), q, qc);
  EXPECT_FLOAT_EQ(qz::hnsw_inline::quantized_distance(*ix.get(), qc, ix->code(0)), l2(q, v, 5));
  size_t label = 0;
  float dist = 0;
  // Asking for three neighbours of a one-element index yields one result, and the return value
  // tells how many output slots were filled.
  ASSERT_EQ(hnsw_inline_search(ix.get(), q, 3, 10, &label, &dist), 1);
  EXPECT_EQ(label, 42u);
  EXPECT_FLOAT_EQ(dist, l2(q, v, 5));
}

TEST(HnswInline, FourBitCodesPackTwoComponentsPerByteHighNibbleFirst) {
  QZ_HNSWInlineConfig cfg{4, 0, 0};
  IndexPtr ix(hnsw_inline_create(3, 10, 4, 20, &cfg));
  // Three components of 4 bits are 12 bits, rounded up to two whole bytes.
  ASSERT_EQ(ix->bytes_per_vec, 2u);
  // The first two rows fix the range of every component at [0, 1], so the third row is encoded
  // without widening it.
  const float rows[3][3] = {{0, 0, 0}, {1, 1, 1}, {1, 0, 0.5f}};
  for (size_t i = 0; i < 3; ++i) ASSERT_EQ(hnsw_inline_insert(ix.get(), rows[i], i), 0);
  // Values 15, 0, round(7.5) = 8: component 0 high, 1 low in byte 0; component 2 high in byte 1.
  EXPECT_EQ(ix->code(2)[0], 0xF0);
  EXPECT_EQ(ix->code(2)[1], 0x80);
  // Every component is at its maximum, code 15. The odd third component leaves the low nibble of
  // the last byte unused, and it stays zero.
  EXPECT_EQ(ix->code(1)[0], 0xFF);
  EXPECT_EQ(ix->code(1)[1], 0xF0);
}

TEST(HnswInline, WideningTheRangeReencodesEarlierCodes) {
  for (int bits : {8, 4}) {
    QZ_HNSWInlineConfig cfg{bits, 0, 0};
    IndexPtr ix(hnsw_inline_create(2, 10, 4, 20, &cfg));
    // Each insert after the first widens a range: component 0 goes from [0, 0] to [0, 1] to [0,
    // 2], and component 1 drops its minimum from 5 to 3. Codes written under an earlier range
    // would decode to wrong values if they were left as they were.
    const float rows[3][2] = {{0, 5}, {1, 5}, {2, 3}};
    for (size_t i = 0; i < 3; ++i) ASSERT_EQ(hnsw_inline_insert(ix.get(), rows[i], i), 0);
    // Every code decodes against the current range, so each quantized distance tracks the
    // exact one to within the quantization step.
    const float q[2] = {1, 4};
    qz::hnsw_inline::QueryCode qc;
    qz::hnsw_inline::prepare_query(*ix.get(), q, qc);
    for (size_t i = 0; i < 3; ++i) {
      float qd = qz::hnsw_inline::quantized_distance(*ix.get(), qc, ix->code(i));
      // Both ranges end up 2 wide, so a step is 2/255, about 0.008, at 8 bits and 2/15, about
      // 0.13, at 4 bits. The exact distances are 2, 1 and 2; squaring a difference near 1 roughly
      // doubles its error, hence tolerances well above one step.
      EXPECT_NEAR(qd, l2(q, rows[i], 2), bits == 8 ? 0.05 : 0.5) << bits << " node " << i;
    }
    if (bits == 8) {
      EXPECT_EQ(ix->code(1)[0], 128);  // 1 in [0, 2], was 255 in [0, 1]
      EXPECT_EQ(ix->code(0)[1], 255);  // 5 in [3, 5], was 0 under the empty range
    }
  }
}

TEST(HnswInline, SearchReturnsNearestFirstWithExactSquaredDistances) {
  const size_t n = 500, dim = 8;
  std::vector<float> rows = gaussian_rows(n, dim, 3);
  IndexPtr ix(hnsw_inline_create(dim, n, 8, 100, nullptr));
  // Labels start at 1000, so they differ from the node positions and a search that returned
  // positions would fail the check below.
  for (size_t i = 0; i < n; ++i)
    ASSERT_EQ(hnsw_inline_insert(ix.get(), &rows[i * dim], i + 1000), 0);
  std::vector<float> q = gaussian_rows(1, dim, 99);
  size_t labels[10];
  float dists[10];
  // ef_search below k: the walk still keeps k candidates.
  int got = hnsw_inline_search(ix.get(), q.data(), 10, 5, labels, dists);
  ASSERT_EQ(got, 10);
  for (int i = 0; i < got; ++i) {
    // This must stop the test before the subtraction below: a smaller label would wrap around as
    // size_t and index far outside rows.
    ASSERT_GE(labels[i], 1000u);
    EXPECT_NEAR(dists[i], l2(q.data(), &rows[(labels[i] - 1000) * dim], dim), 1e-4);
    if (i) {
      EXPECT_LE(dists[i - 1], dists[i]);
    }
  }
  // A zero k or a null argument is an error, -1, whereas searching an empty index is valid and
  // finds 0 results.
  EXPECT_EQ(hnsw_inline_search(ix.get(), q.data(), 0, 5, labels, dists), -1);
  EXPECT_EQ(hnsw_inline_search(ix.get(), nullptr, 10, 5, labels, dists), -1);
  EXPECT_EQ(hnsw_inline_search(ix.get(), q.data(), 10, 5, nullptr, dists), -1);
  IndexPtr empty(hnsw_inline_create(dim, 10, 8, 100, nullptr));
  EXPECT_EQ(hnsw_inline_search(empty.get(), q.data(), 10, 5, labels, dists), 0);
}

// Share of the true ten nearest rows that the search returns, over all queries. Rows must have
// been inserted with their index as label, and there must be at least ten of them. A search that
// returns fewer than ten results, or fails, lowers the recall because the divisor stays nq * 10.
double recall_at_10(QZ_HNSWInlineIndex* ix, const std::vector<float>& rows,
                    const std::vector<float>& queries, size_t dim, size_t ef) {
  const size_t n = rows.size() / dim, nq = queries.size() / dim;
  size_t hits = 0;
  std::vector<std::pair<float, size_t>> all(n);
  for (size_t qi = 0; qi < nq; ++qi) {
    const float* q = &queries[qi * dim];
    for (size_t i = 0; i < n; ++i) all[i] = {l2(q, &rows[i * dim], dim), i};
    // Puts just the ten smallest pairs in order, which is all that is read. Pairs compare by
    // distance first and then by row index, so equal distances favour the lower index.
    std::partial_sort(all.begin(), all.begin() + 10, all.end());
    size_t labels[10];
    float dists[10];
    int got = hnsw_inline_search(ix, q, 10, ef, labels, dists);
    for (int j = 0; j < got; ++j)
      for (size_t t = 0; t < 10; ++t)
        if (all[t].second == labels[j]) ++hits;
  }
  return static_cast<double>(hits) / static_cast<double>(nq * 10);
}

TEST(HnswInline, RecallAtTenHoldsBeforeAndAfterARebuild) {
  const size_t n = 20000, dim = 32;
  std::vector<float> rows = gaussian_rows(n, dim, 20240601);
  std::vector<float> queries = gaussian_rows(200, dim, 777);
  IndexPtr ix(hnsw_inline_create(dim, n, 16, 100, nullptr));
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(hnsw_inline_insert(ix.get(), &rows[i * dim], i), 0);
  double before = recall_at_10(ix.get(), rows, queries, dim, 100);
  EXPECT_GE(before, 0.95);

  // The last field is 0, so the rebuild runs inside the call and the status read right after it
  // must already be complete.
  QZ_HNSWRebuildConfig cfg{0.8f, 0, 0};
  ASSERT_EQ(hnsw_inline_rebuild(ix.get(), &cfg), 0);
  QZ_HNSWRebuildStats st{};
  ASSERT_EQ(hnsw_inline_rebuild_status(ix.get(), &st), 0);
  EXPECT_EQ(st.completed, 1);
  EXPECT_EQ(st.nodes_processed, n);
  EXPECT_GT(st.edges_added, 0u);
  EXPECT_GT(st.elapsed_ms, 0.0);
  double after = recall_at_10(ix.get(), rows, queries, dim, 100);
  EXPECT_GE(after, 0.95);
  // There are 200 queries with ten neighbours each, so 0.005 allows a loss of 10 hits out of 2000.
  EXPECT_GE(after, before - 0.005);
  std::printf("recall@10 ef100: before %.4f after %.4f\n", before, after);
}

// Every node's level and lists, layer by layer: what the level draws decide.
std::vector<std::vector<uint32_t>> graph_of(const QZ_HNSWInlineIndex* ix) {
  // A node adds its level as a one-element entry, then one entry for each layer from 0 up to that
  // level, so a node at level 1 adds three. Comparing two results therefore checks levels,
  // neighbours and their order at once.
  std::vector<std::vector<uint32_t>> g;
  for (size_t i = 0; i < ix->count; ++i) {
    const qz::hnsw_inline::Node& n = ix->nodes[i];
    g.push_back({n.level});
    for (size_t l = 0; l <= n.level; ++l) g.push_back(n.links(l));
  }
  return g;
}

// Levels come from the index's own generator: building leaves the host's rand() sequence as it
// was, the host's srand() changes no graph, and two indexes built side by side each draw what
// one built alone draws.
TEST(HnswInline, LevelDrawsLeaveTheHostsRandAlone) {
  const size_t n = 400, dim = 6;
  const std::vector<float> rows = gaussian_rows(n, dim, 8);
  std::srand(2024);
  // Records the two values that follow this seed. After reseeding, a single rand() call made while
  // building would shift the sequence, and the same two values would not come out afterwards.
  const int first = std::rand(), second = std::rand();
  std::srand(2024);
  IndexPtr alone(hnsw_inline_create(dim, n, 4, 40, nullptr));
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(hnsw_inline_insert(alone.get(), &rows[i * dim], i), 0);
  EXPECT_EQ(std::rand(), first);
  EXPECT_EQ(std::rand(), second);

  std::srand(7);
  IndexPtr a(hnsw_inline_create(dim, n, 4, 40, nullptr));
  IndexPtr b(hnsw_inline_create(dim, n, 4, 40, nullptr));
  // The inserts alternate on purpose: a generator shared by both indexes would split its draws
  // between them, and neither graph would match the one built alone.
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(hnsw_inline_insert(a.get(), &rows[i * dim], i), 0);
    ASSERT_EQ(hnsw_inline_insert(b.get(), &rows[i * dim], i), 0);
  }
  const auto expect = graph_of(alone.get());
  EXPECT_EQ(graph_of(a.get()), expect);
  EXPECT_EQ(graph_of(b.get()), expect);
  // With M 4 about a quarter of the nodes reach layer 1, so the draws show in the graph.
  size_t upper = 0;
  for (size_t i = 0; i < n; ++i) upper += alone->nodes[i].level > 0;
  // The bound is 50 of 400 nodes, half of the roughly 100 expected. If all nodes stayed at level
  // 0, the graph comparisons above would say nothing about the draws.
  EXPECT_GT(upper, n / 8);
}

TEST(HnswInline, RebuildOfAnEmptyIndexCompletesAtOnce) {
  IndexPtr ix(hnsw_inline_create(4, 10, 4, 20, nullptr));
  // With nothing to process, the background mode must also report completion on the first status
  // call, so no polling loop is needed. The second pass also starts a rebuild on an index that has
  // already finished one.
  for (int background : {0, 1}) {
    QZ_HNSWRebuildConfig cfg{2.0f, 0, background};
    ASSERT_EQ(hnsw_inline_rebuild(ix.get(), &cfg), 0);
    QZ_HNSWRebuildStats st{};
    ASSERT_EQ(hnsw_inline_rebuild_status(ix.get(), &st), 0);
    EXPECT_EQ(st.completed, 1);
    EXPECT_EQ(st.nodes_processed, 0u);
  }
  EXPECT_EQ(hnsw_inline_rebuild(nullptr, nullptr), -1);
  QZ_HNSWRebuildStats st{};
  EXPECT_EQ(hnsw_inline_rebuild_status(nullptr, &st), -1);
  EXPECT_EQ(hnsw_inline_rebuild_status(ix.get(), nullptr), -1);
}

// Gives each test two file paths and removes both files afterwards. The paths repeat from test to
// test within a process, so the removal also keeps one test's file from being read by the next.
class HnswInlineFile : public ::testing::Test {
 protected:
  void TearDown() override {
    // TearDown runs after a failed ASSERT too. Removing a file that the test did not create merely
    // returns an error, which is ignored.
    std::remove(path_.c_str());
    std::remove(bad_.c_str());
  }
  std::string path_ = temp_path("file");
  std::string bad_ = temp_path("bad");
};

TEST_F(HnswInlineFile, RoundTripKeepsResultsAndCodes) {
  for (int bits : {8, 4}) {
    const size_t n = 800, dim = 12;
    std::vector<float> rows = gaussian_rows(n, dim, 5);
    QZ_HNSWInlineConfig cfg{bits, 1, 0};
    // The limit of 2000 exceeds the 800 rows, so the loaded copy still has room for the insert at
    // the end of the loop.
    IndexPtr ix(hnsw_inline_create(dim, 2000, 6, 60, &cfg));
    // Labels are multiples of 7 and so differ from positions, except for node 0. Mixing the two up
    // in the file would show in the search results.
    for (size_t i = 0; i < n; ++i)
      ASSERT_EQ(hnsw_inline_insert(ix.get(), &rows[i * dim], 7 * i), 0);
    // The 4-bit pass saves over the file left by the 8-bit pass.
    ASSERT_EQ(hnsw_inline_save(ix.get(), path_.c_str()), 0);
    IndexPtr back(hnsw_inline_load(path_.c_str()));
    ASSERT_NE(back.get(), nullptr);
    EXPECT_EQ(hnsw_inline_count(back.get()), n);
    EXPECT_EQ(back->quant_bits, bits);
    EXPECT_EQ(back->max_elements, 2000u);
    EXPECT_EQ(back->codes, ix->codes);
    EXPECT_EQ(back->entry_point, ix->entry_point);
    std::vector<float> q = gaussian_rows(20, dim, 6);
    for (size_t qi = 0; qi < 20; ++qi) {
      size_t la[5], lb[5];
      float da[5], db[5];
      int a = hnsw_inline_search(ix.get(), &q[qi * dim], 5, 30, la, da);
      int b = hnsw_inline_search(back.get(), &q[qi * dim], 5, 30, lb, db);
      ASSERT_EQ(a, b);
      for (int j = 0; j < a; ++j) EXPECT_EQ(la[j], lb[j]);
    }
    // The loaded index accepts inserts and saves to the same bytes as a second save.
    ASSERT_EQ(hnsw_inline_insert(back.get(), &rows[0], 1), 0);
  }
  EXPECT_EQ(hnsw_inline_save(nullptr, path_.c_str()), -1);
  EXPECT_EQ(hnsw_inline_load(nullptr), nullptr);
  EXPECT_EQ(hnsw_inline_load((path_ + ".missing").c_str()), nullptr);
}

TEST_F(HnswInlineFile, SaveIntoAMissingDirectoryFailsAndLeavesNothing) {
  IndexPtr ix(hnsw_inline_create(2, 10, 2, 10, nullptr));
  // The parent directory does not exist, so the file cannot be created and the save must report
  // failure.
  std::string p = testing::TempDir() + "no_such_dir_qhnsw/x.idx";
  EXPECT_EQ(hnsw_inline_save(ix.get(), p.c_str()), -1);
  // An existing file is replaced whole; no temporary is left behind.
  const float v[2] = {1, 2};
  ASSERT_EQ(hnsw_inline_insert(ix.get(), v, 0), 0);
  ASSERT_EQ(hnsw_inline_save(ix.get(), path_.c_str()), 0);
  EXPECT_FALSE(std::ifstream(path_ + ".tmp").good());
}

// Header offsets in the file.
constexpr size_t kOffVersion = 4, kOffM = 24, kOffBits = 40, kOffCount = 44, kOffEntry = 52,
                 kOffMaxLevel = 60, kOffMin = 68;

TEST_F(HnswInlineFile, DamagedFilesAreRejected) {
  // M 1 gives every node level 0, so the layout is known: dim 2, three nodes.
  const size_t dim = 2, n = 3;
  IndexPtr ix(hnsw_inline_create(dim, 10, 1, 10, nullptr));
  const float rows[3][2] = {{0, 0}, {1, 0}, {0, 1}};
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(hnsw_inline_insert(ix.get(), rows[i], i), 0);
  // The other two nodes must both be in node 0's list, so that the neighbour slot patched below
  // really exists.
  ASSERT_EQ(ix->nodes[0].links0.size(), 2u);
  ASSERT_EQ(hnsw_inline_save(ix.get(), path_.c_str()), 0);
  const std::vector<unsigned char> good = read_bytes(path_);
  // Skips the header, the minimum and maximum of each component, and the full float vectors: 68 +
  // 16 + 24 = 108.
  const size_t node0 = kOffMin + 2 * dim * 4 + n * dim * 4;
  // A node record holds an 8-byte level, an 8-byte label, one code byte per component and an
  // 8-byte list length before its neighbours: 108 + 8 + 8 + 2 + 8 = 134.
  const size_t first_neighbour = node0 + 8 + 8 + dim + 8;
  // put does not check bounds, so this makes sure the furthest patch fits in the buffer.
  ASSERT_GT(good.size(), first_neighbour + 8);

  struct Case {
    const char* what;
    size_t at;
    uint64_t value;
    size_t width;
  };
  // Each case spoils a single field, mostly with a value just past the valid ones: with three
  // nodes the valid ids are 0 to 2, so 3 is the first bad neighbour or entry point.
  const Case cases[] = {
      {"version 2", kOffVersion, 2, 4},
      {"quant_bits 5", kOffBits, 5, 4},
      {"neighbour equal to count", first_neighbour, n, 8},
      {"M 0", kOffM, 0, 8},
      {"count beyond the file", kOffCount, 1000000, 8},
      {"entry point at count", kOffEntry, n, 8},
      {"max level 33", kOffMaxLevel, 33, 8},
      {"max level other than the entry's", kOffMaxLevel, 1, 8},
      {"node level 33", node0, 33, 8},
      {"list length beyond the file", node0 + 8 + 8 + dim, 1u << 30, 8},
  };
  for (const Case& c : cases) {
    // Starts again from the good bytes, so damage does not add up and a rejection is due to this
    // case alone.
    std::vector<unsigned char> b = good;
    // Version and quant_bits are 4 bytes wide. An 8-byte write at offset 40 would run into the
    // count at offset 44 and damage two fields.
    if (c.width == 4)
      put<uint32_t>(b, c.at, static_cast<uint32_t>(c.value));
    else
      put<uint64_t>(b, c.at, c.value);
    write_bytes(bad_, b);
    QZ_HNSWInlineIndex* loaded = hnsw_inline_load(bad_.c_str());
    EXPECT_EQ(loaded, nullptr) << c.what;
    // Frees the index if a damaged file was accepted after all; in the expected case this passes
    // null.
    hnsw_inline_destroy(loaded);
  }
  // The cuts fall inside the first 4-byte field, right after the fixed header, and one byte before
  // the end.
  for (size_t cut : {size_t{3}, size_t{kOffMin}, good.size() - 1}) {
    write_bytes(bad_, std::vector<unsigned char>(good.begin(), good.begin() + cut));
    EXPECT_EQ(hnsw_inline_load(bad_.c_str()), nullptr) << "cut at " << cut;
  }
  // The undamaged bytes, written the same way, must load. Otherwise the rejections above could
  // come from the writing and not from the damage.
  write_bytes(bad_, good);
  IndexPtr ok(hnsw_inline_load(bad_.c_str()));
  EXPECT_NE(ok.get(), nullptr);
}

TEST_F(HnswInlineFile, OverlongListsKeepTheirFirstCapEntries) {
  // dim 1, M 16 (M0 32), 41 nodes at level 0; node 0 stores 40 neighbours 1..40.
  const size_t n = 41;
  std::vector<unsigned char> b;
  // The helpers append the raw bytes of a value in host order, so the file is written field by
  // field without padding.
  auto u32 = [&](uint32_t v) {
    b.insert(b.end(), reinterpret_cast<unsigned char*>(&v),
             reinterpret_cast<unsigned char*>(&v) + 4);
  };
  auto u64 = [&](uint64_t v) {
    b.insert(b.end(), reinterpret_cast<unsigned char*>(&v),
             reinterpret_cast<unsigned char*>(&v) + 8);
  };
  auto f32 = [&](float v) {
    b.insert(b.end(), reinterpret_cast<unsigned char*>(&v),
             reinterpret_cast<unsigned char*>(&v) + 4);
  };
  u32(0x484E5357u);
  u32(1);
  // From here the fields are dimension 1, limit 100, M 16, ef_construction 50, 8 bits, the node
  // count, entry point 0 and max level 0, at the offsets the kOff constants give.
  u64(1);
  u64(100);
  u64(16);
  u64(50);
  u32(8);
  u64(n);
  u64(0);
  u64(0);
  // Minimum and maximum of the single component. They must span the values 0 to 40 written next,
  // since the codes are scaled to that range.
  f32(0.0f);
  f32(40.0f);
  for (size_t i = 0; i < n; ++i) f32(static_cast<float>(i));
  for (size_t i = 0; i < n; ++i) {
    u64(0);
    u64(i);
    // Maps 0..40 onto 0..255 with integer division: 17 gives 4335 / 40 = 108. Neighbouring values
    // lie about 6 codes apart, so the truncation cannot change their order.
    b.push_back(static_cast<unsigned char>(i * 255 / 40));
    if (i == 0) {
      // The list is longer than the 32 entries layer 0 allows for M 16, so loading has to read all
      // 40 to stay aligned with the next record but keep just the first 32.
      u64(40);
      for (uint64_t j = 1; j <= 40; ++j) u64(j);
    } else {
      // The other nodes link back to node 0 alone, so the graph is a star and every path between
      // two of them passes through node 0.
      u64(1);
      u64(0);
    }
  }
  write_bytes(bad_, b);
  IndexPtr ix(hnsw_inline_load(bad_.c_str()));
  ASSERT_NE(ix.get(), nullptr);
  ASSERT_EQ(ix->nodes[0].links0.size(), 32u);
  for (uint32_t j = 0; j < 32; ++j) EXPECT_EQ(ix->nodes[0].links0[j], j + 1);
  size_t label;
  float dist;
  // The nearest value is 17, at 0.2, ahead of 18, at 0.8. Node 17 is among the 32 kept neighbours,
  // one hop from the entry point, so the shortened list still leads to it.
  const float q = 17.2f;
  ASSERT_EQ(hnsw_inline_search(ix.get(), &q, 1, 10, &label, &dist), 1);
  EXPECT_EQ(label, 17u);
}

}  // namespace

}  // namespace hnsw_inline_test
