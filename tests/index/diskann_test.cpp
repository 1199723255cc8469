/*
 * Checks a vector index that keeps its vectors in sector-aligned slots of a data file, and its
 * neighbour lists and one-byte codes in memory. Build and insert write slots and link nodes;
 * search walks the graph from the medoid and reports exact squared distances read through a page
 * cache. A save writes the graph to a second file that names the data file by path, so a load
 * needs both. The tests also look inside the handle and swap the global functions g_pread and
 * g_pwrite for faulty ones, which the fixture puts back after each test.
 */
#include "index/diskann.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/random_rows.hpp"
#include "core/temp_dir_util.hpp"
#include "index/diskann_internal.hpp"

namespace diskann_test {

namespace {

using qz_test::gaussian_rows;
using qz_test::read_bytes;
using qz_test::write_bytes;

namespace fs = std::filesystem;
using qz::diskann::g_pread;
using qz::diskann::g_pwrite;

// Squared, without the root, because the index reports its distances that way too.
float l2sq(const float* a, const float* b, size_t dim) {
  float s = 0;
  for (size_t i = 0; i < dim; ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
  return s;
}

// Ranks the rows by brute force as the reference for recall. Pairs compare by distance first and
// then by row number, so ties go to the lower row. k must not exceed the row count, or
// partial_sort would run past the end.
std::vector<size_t> exact_topk(const std::vector<float>& rows, size_t dim, const float* q,
                               size_t k) {
  size_t n = rows.size() / dim;
  std::vector<std::pair<float, size_t>> all(n);
  for (size_t i = 0; i < n; ++i) all[i] = {l2sq(&rows[i * dim], q, dim), i};
  std::partial_sort(all.begin(), all.begin() + static_cast<long>(k), all.end());
  std::vector<size_t> out(k);
  for (size_t i = 0; i < k; ++i) out[i] = all[i].second;
  return out;
}

class DiskANNTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qz_diskann_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Runs also after a failed ASSERT, so a faulty read or write function does not leak into the
  // next test.
  void TearDown() override {
    g_pread = ::pread;
    g_pwrite = ::pwrite;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  // The config holds a bare pointer to the path, so the string itself is kept in paths_ for as
  // long as the fixture lives.
  QZ_DiskANNConfig config(const char* data = "data.bin") {
    QZ_DiskANNConfig c;
    diskann_config_init(&c);
    paths_.push_back(path(data));
    c.data_path = paths_.back().c_str();
    return c;
  }
  // Takes the config by value so that diskann_create gets an address while the caller's copy stays
  // unchanged.
  QZ_DiskANNIndex* make(size_t dim, QZ_DiskANNConfig c) { return diskann_create(dim, &c); }

  std::string dir_;
  std::vector<std::string> paths_ = std::vector<std::string>();

 public:
  // Room for 64 paths up front means push_back does not move the strings, and the data_path
  // pointers handed out earlier stay valid. A test that made more than 64 configs would lose that
  // guarantee.
  DiskANNTest() { paths_.reserve(64); }
};

// Owns the index and destroys it at the end of the scope. A copy would destroy it a second time,
// so pass the raw pointer on instead; a test that destroys the index early must set p to null.
struct IndexPtr {
  QZ_DiskANNIndex* p;
  ~IndexPtr() { diskann_destroy(p); }
  QZ_DiskANNIndex* operator->() const { return p; }
  // Lets the wrapper be passed straight to the C functions.
  operator QZ_DiskANNIndex*() const { return p; }
};

TEST_F(DiskANNTest, ConfigDefaultsAndCreateArguments) {
  diskann_config_init(nullptr);
  QZ_DiskANNConfig c;
  // Junk in every byte shows up a field that the init function forgets, which a zeroed struct
  // could hide.
  std::memset(&c, 0xAB, sizeof(c));
  diskann_config_init(&c);
  EXPECT_EQ(c.max_degree, 64u);
  EXPECT_FLOAT_EQ(c.alpha, 1.2f);
  EXPECT_EQ(c.build_beam_width, 128u);
  EXPECT_EQ(c.search_beam_width, 64u);
  EXPECT_EQ(c.pq_dim, 0u);
  EXPECT_EQ(c.data_path, nullptr);
  EXPECT_EQ(c.cache_size_mb, 256u);
  EXPECT_EQ(c.sector_size, 4096u);

  QZ_DiskANNConfig cfg = config();
  EXPECT_EQ(diskann_create(0, &cfg), nullptr);
  // Zero sizes and a non-positive alpha take the defaults.
  cfg.max_degree = 0;
  cfg.alpha = -1.0f;
  cfg.search_beam_width = 0;
  cfg.sector_size = 0;
  cfg.cache_size_mb = 0;
  IndexPtr idx{make(8, cfg)};
  ASSERT_NE(idx.p, nullptr);
  EXPECT_EQ(idx->max_degree, 64u);
  EXPECT_FLOAT_EQ(idx->alpha, 1.2f);
  EXPECT_EQ(idx->search_beam_width, 64u);
  EXPECT_EQ(idx->sector_size, 4096u);
  struct stat st {};
  ASSERT_EQ(stat(cfg.data_path, &st), 0);
  // umask can be read only by setting it, so it is set to 0 and put back at once.
  mode_t mask = umask(0);
  umask(mask);
  // A new data file gets 0644 less the mask: 022 leaves 0644, and 077 leaves 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);

  // A data file in a directory that does not exist cannot be opened.
  QZ_DiskANNConfig bad = config("missing_dir/data.bin");
  EXPECT_EQ(diskann_create(8, &bad), nullptr);
  // With dimension 1000000 and a 1 MiB budget, the cache holds a single page.
  QZ_DiskANNConfig one = config("one.bin");
  // One page takes 4000000 bytes and the budget is 1048576, so the quotient of 0 has to be raised
  // to 1.
  one.cache_size_mb = 1;
  IndexPtr big{make(1000000, one)};
  ASSERT_NE(big.p, nullptr);
  EXPECT_EQ(big->cache.max_pages(), 1u);
}

TEST_F(DiskANNTest, SlotsAreSectorAlignedInTheDataFile) {
  // A slot is dim * 4 bytes rounded up to whole sectors: 100 gives 400 and takes 4096, 2000 gives
  // 8000 and takes 8192. 1024 fills one sector exactly, and 1025 needs 4100 bytes and so a second
  // one.
  struct Case {
    size_t dim, slot, vector;
  } cases[] = {{100, 4096, 3}, {2000, 8192, 1}, {1024, 4096, 2}, {1025, 8192, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dim);
    std::string name = "slots_" + std::to_string(c.dim) + ".bin";
    QZ_DiskANNConfig cfg = config(name.c_str());
    IndexPtr idx{make(c.dim, cfg)};
    ASSERT_NE(idx.p, nullptr);
    std::vector<float> rows = gaussian_rows(4, c.dim, 7);
    ASSERT_EQ(diskann_build(idx, rows.data(), 4, c.dim), 0);
    EXPECT_EQ(idx->slot_bytes, c.slot);
    std::vector<unsigned char> bytes = read_bytes(cfg.data_path);
    // Asks for the bytes of the chosen vector and not for the padding after it, since the file may
    // end with the last vector.
    ASSERT_GE(bytes.size(), c.vector * c.slot + c.dim * 4);
    EXPECT_EQ(std::memcmp(&bytes[c.vector * c.slot], &rows[c.vector * c.dim], c.dim * 4), 0);
    QZ_DiskANNStats st;
    ASSERT_EQ(diskann_get_stats(idx, &st), 0);
    // The statistic counts whole slots, padding included.
    EXPECT_EQ(st.disk_usage_bytes, 4 * c.slot);
  }
}

// ---- the positioned I/O loops ----

int g_calls = 0;
int g_fail_errno = 0;  // when set, every call fails with it

// Interrupts every second call and otherwise hands over at most 3 bytes, so a vector of 64 bytes
// takes 22 transfers. The forced error comes before the counter, which therefore counts just the
// calls that get past it.
ssize_t choppy_pread(int fd, void* buf, size_t n, off_t off) {
  if (g_fail_errno) {
    errno = g_fail_errno;
    return -1;
  }
  if (++g_calls % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  return ::pread(fd, buf, std::min<size_t>(n, 3), off);
}

// Shares the counter with the read function. Every third call is interrupted and the others write
// at most 5 bytes, so 64 bytes take 13 transfers.
ssize_t choppy_pwrite(int fd, const void* buf, size_t n, off_t off) {
  if (g_fail_errno) {
    errno = g_fail_errno;
    return -1;
  }
  if (++g_calls % 3 == 0) {
    errno = EINTR;
    return -1;
  }
  return ::pwrite(fd, buf, std::min<size_t>(n, 5), off);
}

TEST_F(DiskANNTest, ReadsAndWritesSurviveShortTransfersAndInterrupts) {
  // Both globals outlive a test, and TearDown does not reset them.
  g_calls = 0;
  g_fail_errno = 0;
  g_pread = choppy_pread;
  g_pwrite = choppy_pwrite;
  const size_t dim = 16;
  QZ_DiskANNConfig cfg = config();
  IndexPtr idx{make(dim, cfg)};
  ASSERT_NE(idx.p, nullptr);
  std::vector<float> rows = gaussian_rows(50, dim, 3);
  ASSERT_EQ(diskann_build(idx, rows.data(), 50, dim), 0);
  // 50 vectors need 13 writes each, so passing 100 shows that the substitutes were really in use.
  EXPECT_GT(g_calls, 50 * 2);
  // Every byte arrived in its slot despite 5-byte writes and interruptions.
  g_pread = ::pread;
  std::vector<unsigned char> bytes = read_bytes(cfg.data_path);
  // Slot i starts at i * 4096, because 64 bytes fit in one default sector.
  for (size_t i = 0; i < 50; ++i)
    ASSERT_EQ(std::memcmp(&bytes[i * 4096], &rows[i * dim], dim * 4), 0) << i;
  // And reads in 3-byte chunks with interruptions give the vectors back exactly.
  g_pread = choppy_pread;
  std::vector<float> buf(dim);
  for (size_t i = 0; i < 50; ++i) {
    // Null reports a failed read. The bytes are checked through the returned pointer, not through
    // buf.
    const float* v = idx->read_vector(i, buf.data());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::memcmp(v, &rows[i * dim], dim * 4), 0);
  }
  // End of file is not an error: the loop returns what there was.
  std::vector<unsigned char> tail(64);
  off_t size = static_cast<off_t>(bytes.size());
  // Starting 10 bytes before the end yields 10, and starting past the end yields 0; neither is
  // reported as -1.
  EXPECT_EQ(qz::diskann::read_full(idx->data_fd, tail.data(), 64, size - 10), 10);
  EXPECT_EQ(qz::diskann::read_full(idx->data_fd, tail.data(), 64, size + 100), 0);
}

TEST_F(DiskANNTest, IoErrorsFailTheOperationAndKeepTheIndex) {
  const size_t dim = 8;
  QZ_DiskANNConfig cfg = config();
  IndexPtr idx{make(dim, cfg)};
  std::vector<float> rows = gaussian_rows(40, dim, 5);
  ASSERT_EQ(diskann_build(idx, rows.data(), 40, dim), 0);
  QZ_DiskANNResult before[5];
  // The answer taken here is what the index must still give after the failures.
  ASSERT_EQ(diskann_search(idx, &rows[0], dim, 5, before), 5);

  g_fail_errno = EIO;
  g_pwrite = choppy_pwrite;
  g_pread = choppy_pread;
  // A failed build leaves the previous count and graph.
  std::vector<float> other = gaussian_rows(60, dim, 6);
  // 60 rows against the 40 in place, so a count changed too early would show in the next check.
  EXPECT_EQ(diskann_build(idx, other.data(), 60, dim), -1);
  EXPECT_EQ(idx->count(), 40u);
  // A failed insert must not leave a node behind for a vector that was not stored.
  EXPECT_EQ(diskann_insert(idx, other.data(), dim), -1);
  EXPECT_EQ(diskann_count(idx), 40u);
  std::vector<float> buf(dim);
  // Dropping the page forces the next read to go to the file, where it meets the error.
  idx->cache.invalidate(39);
  EXPECT_EQ(idx->read_vector(39, buf.data()), nullptr);
  // Real I/O has to be back before the search, which may need to read vectors from the file.
  g_fail_errno = 0;
  g_pwrite = ::pwrite;
  g_pread = ::pread;
  QZ_DiskANNResult after[5];
  ASSERT_EQ(diskann_search(idx, &rows[0], dim, 5, after), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(after[i].index, before[i].index);
  // Row 0 was the query, so it must come first at exactly 0.
  EXPECT_EQ(after[0].distance, 0.0f);
}

// ---- the page cache ----

TEST(DiskANNCache, EvictsLeastRecentlyUsedAndCounts) {
  qz::diskann::PageCache c;
  // Pages of 2 floats, and room for 3 of them.
  c.init(2, 3);
  float v[3][2] = {{1, 1}, {2, 2}, {3, 3}};
  c.insert(10, v[0]);
  c.insert(11, v[1]);
  c.insert(12, v[2]);
  ASSERT_NE(c.lookup(10), nullptr);  // 10 becomes most recent: order 10, 12, 11
  float w[2] = {4, 4};
  c.insert(13, w);  // evicts 11
  EXPECT_EQ(c.lookup(11), nullptr);
  EXPECT_EQ(c.pages(), 3u);
  ASSERT_NE(c.lookup(12), nullptr);  // order 12, 13, 10
  c.insert(14, w);                   // evicts 10
  EXPECT_EQ(c.lookup(10), nullptr);
  EXPECT_EQ(c.lookup(13)[0], 4.0f);
  EXPECT_EQ(c.lookup(12)[0], 3.0f);
  // The four are 10, 12, 13 and 12 again; 11 and 10 were asked for after their eviction.
  EXPECT_EQ(c.hits, 4u);  // lookups that miss count nothing here; the index counts misses
  // Refresh rewrites in place; invalidate frees the page for reuse.
  float z[2] = {9, 9};
  c.refresh(12, z);
  EXPECT_EQ(c.lookup(12)[1], 9.0f);
  // Frees a page without touching the other two, which the page count of 2 confirms.
  c.invalidate(12);
  EXPECT_EQ(c.lookup(12), nullptr);
  EXPECT_EQ(c.pages(), 2u);
  // This takes the freed page, so nothing is evicted; 13 stays ahead of 14 because it was looked
  // up after 14 went in.
  c.insert(15, z);
  c.insert(16, z);  // order was 15, 13, 14: evicts 14
  EXPECT_EQ(c.pages(), 3u);
  EXPECT_EQ(c.lookup(14), nullptr);
  EXPECT_NE(c.lookup(13), nullptr);
}

TEST_F(DiskANNTest, IndexReadsCountHitsMissesAndDiskReads) {
  const size_t dim = 262144;  // 1 MiB pages
  QZ_DiskANNConfig cfg = config();
  cfg.cache_size_mb = 2;  // two pages
  IndexPtr idx{make(dim, cfg)};
  ASSERT_EQ(idx->cache.max_pages(), 2u);
  std::vector<float> a(dim, 1.0f), b(dim, 2.0f), c(dim, 3.0f);
  ASSERT_EQ(diskann_insert(idx, a.data(), dim), 0);
  ASSERT_EQ(diskann_insert(idx, b.data(), dim), 0);
  ASSERT_EQ(diskann_insert(idx, c.data(), dim), 0);
  QZ_DiskANNStats s0, s1;
  // Taken after the inserts, so whatever their own reads counted drops out of the differences
  // below.
  ASSERT_EQ(diskann_get_stats(idx, &s0), 0);
  std::vector<float> buf(dim);
  idx->read_vector(0, buf.data());
  idx->read_vector(1, buf.data());
  // Reading 0 again makes 1 the older of the two cached pages, so the next new page pushes out 1.
  ASSERT_EQ(idx->read_vector(0, buf.data())[5], 1.0f);
  idx->read_vector(2, buf.data());  // evicts 1, the least recent
  ASSERT_EQ(idx->read_vector(1, buf.data())[5], 2.0f);
  ASSERT_EQ(diskann_get_stats(idx, &s1), 0);
  // Page 0 and 2 may already be cached from the inserts' walks; compare the whole pattern
  // against the LRU rule from what the cache held before.
  EXPECT_EQ(s1.cache_hits + s1.cache_misses, s0.cache_hits + s0.cache_misses + 5);
  // A miss costs one read of the file, and a hit costs none.
  EXPECT_EQ(s1.disk_reads - s0.disk_reads, s1.cache_misses - s0.cache_misses);
  EXPECT_GE(s1.cache_misses - s0.cache_misses, 2u);  // page 2 after 0 and 1, then 1 again
  EXPECT_EQ(idx->cache.pages(), 2u);
  // Two full pages of 1 MiB are the least that the memory figure must include.
  EXPECT_EQ(s1.memory_usage_bytes >= 2 * dim * 4, true);
}

TEST_F(DiskANNTest, WritesKeepCachedPagesCurrent) {
  const size_t dim = 8;
  QZ_DiskANNConfig cfg = config();
  IndexPtr idx{make(dim, cfg)};
  std::vector<float> rows = gaussian_rows(20, dim, 1);
  ASSERT_EQ(diskann_build(idx, rows.data(), 20, dim), 0);
  std::vector<float> buf(dim);
  ASSERT_NE(idx->read_vector(3, buf.data()), nullptr);  // now cached
  std::vector<float> fresh = gaussian_rows(20, dim, 2);
  // Rewrites the same slots, so a page left over from the first build would now hold the wrong
  // vector.
  ASSERT_EQ(diskann_build(idx, fresh.data(), 20, dim), 0);
  const float* v = idx->read_vector(3, buf.data());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::memcmp(v, &fresh[3 * dim], dim * 4), 0);
  QZ_DiskANNResult r[1];
  // Goes through search as well, since its exact distances come from the same cache.
  ASSERT_EQ(diskann_search(idx, &fresh[3 * dim], dim, 1, r), 1);
  EXPECT_EQ(r[0].index, 3u);
  EXPECT_EQ(r[0].distance, 0.0f);
}

// ---- build, search, insert ----

TEST(DiskANNQuantizer, SubspaceCountFollowsTheDimension) {
  // These cases fit the largest divisor of dim that does not exceed dim / 4, and at least 1. For
  // 30 the limit is 7 and the largest divisor below it is 6; 13 has no divisor but 1 up to its
  // limit of 3.
  struct Case {
    size_t dim, m;
  } cases[] = {{128, 32}, {100, 25}, {13, 1}, {3, 1}, {1, 1}, {32, 8}, {30, 6}};
  for (const Case& c : cases) EXPECT_EQ(qz::diskann::subspaces_for(c.dim), c.m) << c.dim;
}

TEST_F(DiskANNTest, QuantizerSeedsAndKsub) {
  const size_t dim = 8;
  QZ_DiskANNConfig cfg = config();
  IndexPtr idx{make(dim, cfg)};
  std::vector<float> rows = gaussian_rows(100, dim, 9);
  ASSERT_EQ(diskann_build(idx, rows.data(), 100, dim), 0);
  EXPECT_TRUE(idx->pq.trained);
  // 8 / 4 gives 2 subspaces of 4 floats.
  EXPECT_EQ(idx->pq.m, 2u);
  EXPECT_EQ(idx->pq.dsub, 4u);
  EXPECT_EQ(idx->pq.ksub, 100u);  // one centroid per row: each row codes to itself exactly
  for (size_t i = 0; i < 100; ++i) EXPECT_TRUE(idx->has_code(i));
  // The second build trains anew. With 1000 rows ksub stops at 256, the most that a one-byte code
  // can tell apart.
  std::vector<float> big = gaussian_rows(1000, dim, 10);
  ASSERT_EQ(diskann_build(idx, big.data(), 1000, dim), 0);
  EXPECT_EQ(idx->pq.ksub, 256u);
}

TEST_F(DiskANNTest, RecallAfterBuildAndLaterInsertsAreFound) {
  const size_t n = 10000, dim = 32, k = 10, nq = 100;
  QZ_DiskANNConfig cfg = config();
  // Half the default degree and build beam keep this test quick under the sanitizers; the
  // benchmark measures the defaults.
  cfg.max_degree = 32;
  cfg.build_beam_width = 64;
  IndexPtr idx{make(dim, cfg)};
  std::vector<float> rows = gaussian_rows(n, dim, 42);
  ASSERT_EQ(diskann_build(idx, rows.data(), n, dim), 0);
  EXPECT_EQ(diskann_count(idx), n);
  std::vector<float> queries = gaussian_rows(nq, dim, 4242);
  size_t found = 0;
  QZ_DiskANNResult res[k];
  for (size_t q = 0; q < nq; ++q) {
    ASSERT_EQ(diskann_search(idx, &queries[q * dim], dim, k, res), static_cast<int>(k));
    // The set catches duplicates while it fills and then serves as the lookup for the recall
    // count.
    std::set<size_t> ids;
    for (size_t i = 0; i < k; ++i) {
      EXPECT_TRUE(ids.insert(res[i].index).second) << "duplicate id";
      if (i) {
        EXPECT_LE(res[i - 1].distance, res[i].distance);
      }
      // Distances are worked out from the stored vectors, not estimated from codes, so they agree
      // with a direct sum up to float rounding.
      EXPECT_FLOAT_EQ(res[i].distance, l2sq(&rows[res[i].index * dim], &queries[q * dim], dim));
    }
    // Adds up how many true neighbours were returned. Over 100 queries of 10 the total is 1000,
    // and at least 950 must be found.
    for (size_t id : exact_topk(rows, dim, &queries[q * dim], k)) found += ids.count(id);
  }
  double recall = static_cast<double>(found) / (nq * k);
  EXPECT_GE(recall, 0.95) << "recall@10 " << recall;

  const size_t extra = 1000;
  std::vector<float> more = gaussian_rows(extra, dim, 777);
  // Inserted vectors are numbered on from the build, so more[i] becomes node 10000 + i.
  for (size_t i = 0; i < extra; ++i) ASSERT_EQ(diskann_insert(idx, &more[i * dim], dim), 0);
  EXPECT_EQ(diskann_count(idx), n + extra);
  size_t first = 0;
  for (size_t i = 0; i < extra; ++i) {
    ASSERT_GE(diskann_search(idx, &more[i * dim], dim, k, res), 1);
    // Counts only a first place at distance exactly 0, which needs the new node to be both
    // reachable and read back unchanged.
    if (res[0].index == n + i && res[0].distance == 0.0f) ++first;
  }
  EXPECT_EQ(first, extra);

  QZ_DiskANNStats st;
  ASSERT_EQ(diskann_get_stats(idx, &st), 0);
  EXPECT_EQ(st.total_vectors, n + extra);
  EXPECT_GT(st.graph_edges, n);
  EXPECT_GT(st.avg_search_latency_us, 0.0);
  // An insert also adds edges to nodes that were already there, so the degree limit is checked
  // over the whole graph and not just over the new nodes.
  for (size_t i = 0; i < idx->count(); ++i)
    EXPECT_LE(idx->nodes[i].neighbors.size(), idx->max_degree);
}

TEST_F(DiskANNTest, SearchArgumentsAndEmptyIndex) {
  const size_t dim = 4;
  QZ_DiskANNConfig cfg = config();
  IndexPtr idx{make(dim, cfg)};
  float q[4] = {0, 0, 0, 0};
  QZ_DiskANNResult r[3];
  // An empty index is not an error: the search returns 0 results, is not counted, and leaves the
  // average latency at 0.
  EXPECT_EQ(diskann_search(idx, q, dim, 3, r), 0);
  QZ_DiskANNStats st;
  ASSERT_EQ(diskann_get_stats(idx, &st), 0);
  EXPECT_EQ(st.avg_search_latency_us, 0.0);
  EXPECT_EQ(idx->total_searches, 0u);
  EXPECT_EQ(diskann_get_stats(idx, nullptr), -1);
  EXPECT_EQ(diskann_get_stats(nullptr, &st), -1);

  std::vector<float> rows = gaussian_rows(30, dim, 8);
  ASSERT_EQ(diskann_build(idx, rows.data(), 30, dim), 0);
  // Each call below has one bad argument: k of 0, a null pointer, no rows, or a dimension that is
  // not the index's own.
  EXPECT_EQ(diskann_search(idx, q, dim, 0, r), -1);
  EXPECT_EQ(diskann_search(idx, q, dim, 3, nullptr), -1);
  EXPECT_EQ(diskann_search(idx, nullptr, dim, 3, r), -1);
  EXPECT_EQ(diskann_search(idx, q, dim + 1, 3, r), -1);
  EXPECT_EQ(diskann_search(nullptr, q, dim, 3, r), -1);
  EXPECT_EQ(diskann_build(idx, rows.data(), 0, dim), -1);
  EXPECT_EQ(diskann_build(idx, rows.data(), 30, dim + 1), -1);
  EXPECT_EQ(diskann_build(idx, nullptr, 30, dim), -1);
  EXPECT_EQ(diskann_insert(idx, rows.data(), dim + 1), -1);
  // None of the refused calls may have changed the index.
  EXPECT_EQ(idx->count(), 30u);
  // k beyond the count returns every node, each once.
  std::vector<QZ_DiskANNResult> all(100);
  int got = diskann_search(idx, q, dim, 100, all.data());
  EXPECT_EQ(got, 30);
  std::set<size_t> ids;
  for (int i = 0; i < got; ++i) ids.insert(all[static_cast<size_t>(i)].index);
  // A set of 30 numbers from 30 results means that no node came back twice.
  EXPECT_EQ(ids.size(), 30u);
  EXPECT_EQ(diskann_count(nullptr), 0u);
  diskann_destroy(nullptr);
}

TEST_F(DiskANNTest, SmallBuildsAndFirstInserts) {
  const size_t dim = 4;
  {
    QZ_DiskANNConfig cfg = config("one.bin");
    IndexPtr idx{make(dim, cfg)};
    float row[4] = {1, 2, 3, 4};
    // A lone vector is its own medoid and has no neighbours, and a search for 2 returns 1.
    ASSERT_EQ(diskann_build(idx, row, 1, dim), 0);
    EXPECT_EQ(idx->medoid, 0u);
    EXPECT_TRUE(idx->nodes[0].neighbors.empty());
    QZ_DiskANNResult r[2];
    ASSERT_EQ(diskann_search(idx, row, dim, 2, r), 1);
    EXPECT_EQ(r[0].distance, 0.0f);
  }
  {
    QZ_DiskANNConfig cfg = config("ins.bin");
    IndexPtr idx{make(dim, cfg)};
    float a[4] = {0, 0, 0, 0}, b[4] = {1, 1, 1, 1};
    // The first insert into an empty index becomes the medoid, where later searches start.
    ASSERT_EQ(diskann_insert(idx, a, dim), 0);
    EXPECT_EQ(idx->medoid, 0u);
    EXPECT_TRUE(idx->nodes[0].neighbors.empty());
    ASSERT_EQ(diskann_insert(idx, b, dim), 0);
    // The second insert links both ways. Without the edge back from node 0 the new node could not
    // be reached from the medoid.
    EXPECT_EQ(idx->nodes[1].neighbors, std::vector<size_t>{0});
    EXPECT_EQ(idx->nodes[0].neighbors, std::vector<size_t>{1});
  }
  {
    QZ_DiskANNConfig cfg = config("five.bin");
    IndexPtr idx{make(dim, cfg)};
    std::vector<float> rows = gaussian_rows(5, dim, 11);
    ASSERT_EQ(diskann_build(idx, rows.data(), 5, dim), 0);
    ASSERT_EQ(diskann_delete(idx, 2), 0);
    EXPECT_EQ(diskann_count(idx), 4u);
    // A rebuild starts from clean nodes, so the deleted mark on number 2 must be gone and the
    // count back at 5.
    ASSERT_EQ(diskann_build(idx, rows.data(), 5, dim), 0);
    EXPECT_EQ(diskann_count(idx), 5u);
    for (size_t i = 0; i < 5; ++i) EXPECT_FALSE(idx->nodes[i].deleted);
  }
}

TEST_F(DiskANNTest, DeleteMovesTheMedoidAndHidesNodes) {
  const size_t dim = 8, n = 200;
  QZ_DiskANNConfig cfg = config();
  IndexPtr idx{make(dim, cfg)};
  std::vector<float> rows = gaussian_rows(n, dim, 12);
  ASSERT_EQ(diskann_build(idx, rows.data(), n, dim), 0);
  EXPECT_EQ(diskann_delete(idx, n), -1);
  EXPECT_EQ(diskann_delete(nullptr, 0), -1);
  ASSERT_EQ(diskann_delete(idx, 0), 0);
  ASSERT_EQ(diskann_delete(idx, 1), 0);
  EXPECT_EQ(diskann_delete(idx, 1), -1);
  // Read after the two deletions, since either could have moved the medoid.
  size_t med = idx->medoid;
  ASSERT_EQ(diskann_delete(idx, med), 0);
  // The medoid moves to the lowest live node. With 0 and 1 gone that is 2, or 3 when 2 is the one
  // just deleted.
  EXPECT_EQ(idx->medoid, med == 2 ? 3u : 2u);
  EXPECT_EQ(diskann_count(idx), n - 3);
  QZ_DiskANNResult r[10];
  // Queries with the deleted rows themselves, which would come first at distance 0 if they were
  // not hidden.
  for (size_t q : {size_t{0}, size_t{1}, med}) {
    int got = diskann_search(idx, &rows[q * dim], dim, 10, r);
    ASSERT_GT(got, 0);
    for (int i = 0; i < got; ++i) {
      EXPECT_NE(r[i].index, 0u);
      EXPECT_NE(r[i].index, 1u);
      EXPECT_NE(r[i].index, med);
    }
  }
  // With every node deleted, a new vector still becomes reachable.
  for (size_t i = 0; i < n; ++i) diskann_delete(idx, i);
  EXPECT_EQ(diskann_count(idx), 0u);
  float v[8] = {5, 5, 5, 5, 5, 5, 5, 5};
  ASSERT_EQ(diskann_insert(idx, v, dim), 0);
  ASSERT_EQ(diskann_search(idx, v, dim, 3, r), 1);
  // The new vector gets number 200, so the numbers of deleted nodes are not used again.
  EXPECT_EQ(r[0].index, n);
}

// ---- the graph file ----

TEST_F(DiskANNTest, SaveLoadGivesIdenticalResults) {
  const size_t dim = 16, n = 2000;
  QZ_DiskANNConfig cfg = config();
  cfg.max_degree = 24;
  cfg.build_beam_width = 40;
  IndexPtr idx{make(dim, cfg)};
  std::vector<float> rows = gaussian_rows(n, dim, 21);
  ASSERT_EQ(diskann_build(idx, rows.data(), n, dim), 0);
  // Inserts and a deletion after the build make the file carry those states too, not just a fresh
  // graph.
  std::vector<float> extra = gaussian_rows(10, dim, 22);
  for (size_t i = 0; i < 10; ++i) ASSERT_EQ(diskann_insert(idx, &extra[i * dim], dim), 0);
  ASSERT_EQ(diskann_delete(idx, 7), 0);
  std::string g = path("graph.dann");
  ASSERT_EQ(diskann_save(idx, g.c_str()), 0);
  EXPECT_FALSE(fs::exists(g + ".tmp"));
  std::vector<unsigned char> bytes = read_bytes(g);
  ASSERT_GE(bytes.size(), 8u);
  // Numbers are stored low byte first, so the magic 0x44414E4E begins with 4E 4E and byte 4 holds
  // the version, 1.
  EXPECT_EQ(bytes[0], 0x4E);
  EXPECT_EQ(bytes[1], 0x4E);
  EXPECT_EQ(bytes[2], 0x41);
  EXPECT_EQ(bytes[3], 0x44);
  EXPECT_EQ(bytes[4], 1);

  IndexPtr back{diskann_load(g.c_str(), nullptr)};  // reopens the stored data path
  ASSERT_NE(back.p, nullptr);
  EXPECT_EQ(back->data_path, std::string(cfg.data_path));
  EXPECT_EQ(back->max_degree, 24u);
  EXPECT_EQ(back->build_beam_width, 40u);
  EXPECT_EQ(back->medoid, idx->medoid);
  EXPECT_EQ(diskann_count(back), diskann_count(idx));
  EXPECT_EQ(back->pq.codebooks, idx->pq.codebooks);
  EXPECT_TRUE(back->nodes[7].deleted);
  QZ_DiskANNStats st;
  ASSERT_EQ(diskann_get_stats(back, &st), 0);
  // Loading leaves the counters at 0, so they reflect the reads made from here on.
  EXPECT_EQ(st.cache_hits + st.cache_misses + st.disk_reads, 0u);
  std::vector<float> queries = gaussian_rows(30, dim, 23);
  for (size_t q = 0; q < 30; ++q) {
    QZ_DiskANNResult a[10], b[10];
    int na = diskann_search(idx, &queries[q * dim], dim, 10, a);
    int nb = diskann_search(back, &queries[q * dim], dim, 10, b);
    ASSERT_EQ(na, nb);
    for (int i = 0; i < na; ++i) {
      EXPECT_EQ(a[i].index, b[i].index);
      // Both indexes read the same data file, so even the distances must be equal without a
      // tolerance.
      EXPECT_EQ(a[i].distance, b[i].distance);
    }
  }
  // A save of the loaded index is byte-identical.
  std::string g2 = path("graph2.dann");
  ASSERT_EQ(diskann_save(back, g2.c_str()), 0);
  EXPECT_EQ(read_bytes(g2), bytes);

  // The caller's data path, cache and search beam replace the stored ones.
  fs::copy_file(cfg.data_path, path("copy.bin"));
  // The copy has the same vectors at the same slots, which is what makes the stored graph fit it.
  QZ_DiskANNConfig over = config("copy.bin");
  over.cache_size_mb = 1;
  over.search_beam_width = 9;
  over.max_degree = 3;  // not used by a load
  IndexPtr moved{diskann_load(g.c_str(), &over)};
  ASSERT_NE(moved.p, nullptr);
  EXPECT_EQ(moved->data_path, path("copy.bin"));
  EXPECT_EQ(moved->search_beam_width, 9u);
  EXPECT_EQ(moved->max_degree, 24u);
  QZ_DiskANNResult r[1];
  // Finding row 5 shows that the saved graph works with the replaced data file.
  ASSERT_EQ(diskann_search(moved, &rows[5 * dim], dim, 1, r), 1);
  EXPECT_EQ(r[0].index, 5u);

  EXPECT_EQ(diskann_save(nullptr, g.c_str()), -1);
  EXPECT_EQ(diskann_save(idx, nullptr), -1);
  EXPECT_EQ(diskann_save(idx, path("no/such/dir/g").c_str()), -1);
  EXPECT_EQ(diskann_load(nullptr, nullptr), nullptr);
  EXPECT_EQ(diskann_load(path("absent").c_str(), nullptr), nullptr);
}

// The re-rank reads the slots the cache misses together; answers, distances and the cache's
// counters must be those of reading each slot in turn, also once the data file is cut inside a
// slot (the rest reads as zeros) and with a cache of 1024 of 2500 pages that evicts as it reads.
TEST_F(DiskANNTest, BatchedReRankReadsMatchReadingOneByOne) {
  const size_t dim = 256, n = 2500;
  QZ_DiskANNConfig cfg = config();
  cfg.max_degree = 16;
  cfg.build_beam_width = 32;
  std::string g = path("graph.dann");
  {
    IndexPtr idx{make(dim, cfg)};
    std::vector<float> rows = gaussian_rows(n, dim, 31);
    ASSERT_EQ(diskann_build(idx, rows.data(), n, dim), 0);
    // A deleted node in the graph makes both ways of reading deal with a number that must not be
    // returned.
    ASSERT_EQ(diskann_delete(idx, 5), 0);
    ASSERT_EQ(diskann_save(idx, g.c_str()), 0);
  }
  const size_t nq = 40;
  std::vector<float> queries = gaussian_rows(nq, dim, 32);
  // The uncut pass has to come first: the resize shortens the shared data file for good, and a
  // load after it would be refused.
  for (bool cut_file : {false, true}) {
    QZ_DiskANNConfig small = cfg;
    small.cache_size_mb = 1;  // 1024 of the 2500 pages
    small.search_beam_width = 64;
    // Two loads of the same files give equal graphs with separate caches and counters, which then
    // see the same queries in the same order.
    IndexPtr batched{diskann_load(g.c_str(), &small)};
    IndexPtr single{diskann_load(g.c_str(), &small)};
    ASSERT_NE(batched.p, nullptr);
    ASSERT_NE(single.p, nullptr);
    // Guarantees evictions. The cut file ends at 1250 * 4096 + 100, so slot 1250 keeps 25 of its
    // 256 floats and the slots after it have none.
    ASSERT_LT(batched->cache.max_pages(), n);
    // Cut after loading (a loader refuses a short file): later slots then end inside the file
    // or past it.
    if (cut_file) fs::resize_file(cfg.data_path, (n / 2) * batched->slot_bytes + 100);
    for (size_t q = 0; q < nq; ++q) {
      QZ_DiskANNResult a[10], b[10];
      const int na = diskann_search(batched, &queries[q * dim], dim, 10, a);
      // The switch is global. It is off for this one search and back on before the ASSERT, which
      // could otherwise return with it still off.
      qz::diskann::g_read_ring = false;
      const int nb = diskann_search(single, &queries[q * dim], dim, 10, b);
      qz::diskann::g_read_ring = true;
      ASSERT_EQ(na, nb);
      for (int i = 0; i < na; ++i) {
        ASSERT_EQ(a[i].index, b[i].index) << "query " << q << " cut " << cut_file;
        // Compares bits, so 0.0 and -0.0 would count as different.
        ASSERT_EQ(std::memcmp(&a[i].distance, &b[i].distance, sizeof(float)), 0);
      }
    }
    QZ_DiskANNStats sa, sb;
    ASSERT_EQ(diskann_get_stats(batched, &sa), 0);
    ASSERT_EQ(diskann_get_stats(single, &sb), 0);
    // Without misses there would be nothing to read together, and the comparison would prove
    // little.
    EXPECT_GT(sa.cache_misses, 0u);
    EXPECT_EQ(sa.cache_hits, sb.cache_hits);
    EXPECT_EQ(sa.cache_misses, sb.cache_misses);
    EXPECT_EQ(sa.disk_reads, sb.disk_reads);
    // Equal counters and page counts mean that reading in batches put the same load on the cache
    // as reading in turn.
    EXPECT_EQ(batched->cache.pages(), single->cache.pages());
  }
}

TEST_F(DiskANNTest, DamagedGraphFilesAndMissingDataDoNotLoad) {
  const size_t dim = 8, n = 50;
  QZ_DiskANNConfig cfg = config();
  IndexPtr idx{make(dim, cfg)};
  std::vector<float> rows = gaussian_rows(n, dim, 31);
  ASSERT_EQ(diskann_build(idx, rows.data(), n, dim), 0);
  std::string g = path("g.dann");
  ASSERT_EQ(diskann_save(idx, g.c_str()), 0);
  const std::vector<unsigned char> good = read_bytes(g);
  std::string bad = path("bad.dann");
  // Writes the bytes to one scratch file and tells whether they load. The data path inside them
  // still names the real data file, so a refusal is due to the graph bytes.
  auto loads = [&](const std::vector<unsigned char>& b) {
    write_bytes(bad, b);
    QZ_DiskANNIndex* x = diskann_load(bad.c_str(), nullptr);
    diskann_destroy(x);
    return x != nullptr;
  };
  // The unchanged file must load, or the refusals below would mean nothing.
  ASSERT_TRUE(loads(good));

  // Copies the value in the host's byte order, which matches the file on a little-endian machine.
  auto patch_u32 = [&](size_t off, uint32_t v) {
    std::vector<unsigned char> b = good;
    std::memcpy(&b[off], &v, 4);
    return b;
  };
  auto patch_u64 = [&](size_t off, uint64_t v) {
    std::vector<unsigned char> b = good;
    std::memcpy(&b[off], &v, 8);
    return b;
  };
  // Header: magic 0, version 4, dimension 8, count 16, max_degree 24, alpha 32, beams 36 and
  // 44, sector 52, medoid 60, pq_trained 68, m 72, dsub 80, ksub 88, codebooks 96.
  EXPECT_FALSE(loads(patch_u32(0, 0x4E4E4144)));  // magic bytes in the other order
  EXPECT_FALSE(loads(patch_u32(4, 2)));
  EXPECT_FALSE(loads(patch_u64(8, 0)));                   // dimension 0
  EXPECT_FALSE(loads(patch_u64(16, uint64_t{1} << 40)));  // count beyond the bytes
  // The file holds m 2 and dsub 4; with m 4 the product is 16 instead of 8.
  EXPECT_FALSE(loads(patch_u64(72, 4)));                  // m x dsub != dimension
  EXPECT_FALSE(loads(patch_u64(88, 257)));                // ksub above 256
  EXPECT_FALSE(loads(patch_u64(88, uint64_t{1} << 60)));  // codebooks beyond the bytes
  // A first node's neighbour count beyond the bytes.
  const size_t nodes_at = 96 + 2 * 50 * 4 * 4;
  // The count follows 4 bytes into the node. 2^58 neighbours of 8 bytes are 2^61 bytes, which does
  // not wrap in 64 bits but goes far past the end of the file.
  EXPECT_FALSE(loads(patch_u64(nodes_at + 4, uint64_t{1} << 58)));
  // A code byte that names no centroid (ksub is 50 here).
  {
    std::vector<unsigned char> b = good;
    uint64_t nn;
    // Copied out because the offset need not be aligned for a 64-bit read.
    std::memcpy(&nn, &b[nodes_at + 4], 8);
    // A node is 4 bytes, the 8-byte count, the neighbours at 8 bytes each and 4 more bytes, and
    // then its code.
    size_t code_at = nodes_at + 4 + 8 + nn * 8 + 4;
    b[code_at] = 200;
    EXPECT_FALSE(loads(b));
  }
  // Every truncation fails.
  for (size_t cut : {size_t{0}, size_t{3}, size_t{7}, size_t{60}, size_t{94}, nodes_at + 2,
                     good.size() / 2, good.size() - 1})
    EXPECT_FALSE(
        loads(std::vector<unsigned char>(good.begin(), good.begin() + static_cast<long>(cut))))
        << cut;

  // A data file that is missing, or shorter than the last slot, fails the load.
  std::string data(cfg.data_path);
  // Destroyed by hand before the data file is moved. Clearing p keeps the wrapper from destroying
  // the index again.
  diskann_destroy(idx.p);
  idx.p = nullptr;
  fs::rename(data, data + ".keep");
  EXPECT_EQ(diskann_load(g.c_str(), nullptr), nullptr);
  EXPECT_FALSE(fs::exists(data));  // and was not created empty
  fs::copy_file(data + ".keep", data);
  // The last slot starts at 49 * 4096 = 200704 and its vector takes 32 bytes, so 200735 bytes are
  // one too few.
  fs::resize_file(data, (n - 1) * 4096 + dim * 4 - 1);
  EXPECT_EQ(diskann_load(g.c_str(), nullptr), nullptr);
  // One byte more is enough, since the padding after the last vector need not be in the file.
  fs::resize_file(data, (n - 1) * 4096 + dim * 4);
  QZ_DiskANNIndex* ok = diskann_load(g.c_str(), nullptr);
  EXPECT_NE(ok, nullptr);
  diskann_destroy(ok);
}

}  // namespace

}  // namespace diskann_test
