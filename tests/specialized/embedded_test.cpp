// Embedded store: the budget figures, numbering, scalar codes, the neighbour graph and hashing
// indexes, and a file that round-trips and refuses damage.
#include "specialized/embedded.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/random_rows.hpp"
#include "core/temp_dir_util.hpp"

namespace embedded_test {

namespace {

using qz_test::gaussian_rows;
using qz_test::read_file;
using qz_test::TempDir;

struct Close {
  void operator()(QZ_EmbeddedDB* db) const { embedded_close(db); }
};
using Db = std::unique_ptr<QZ_EmbeddedDB, Close>;

Db open_db(size_t dim, int index_type = 0, int quantize = 0, size_t max_vectors = 0,
           size_t mb = 64) {
  QZ_EmbeddedConfig c;
  embedded_config_init(&c);
  c.dimension = dim;
  c.index_type = index_type;
  c.quantize = quantize;
  c.max_vectors = max_vectors;
  c.memory_limit_mb = mb;
  return Db(embedded_open(&c));
}

void write_file(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

template <class T>
void put(std::string& s, size_t at, T v) {
  std::memcpy(&s[at], &v, sizeof v);
}
template <class T>
T get(const std::string& s, size_t at) {
  T v;
  std::memcpy(&v, &s[at], sizeof v);
  return v;
}

constexpr size_t kHeader = 48;

// Offsets in a saved file of a store without codes.
size_t graph_section(size_t count, size_t dim) {
  return kHeader + (count + 7) / 8 + count * dim * 4;
}

// Neighbour lists as written in a graph store's file.
std::vector<std::vector<uint64_t>> saved_graph(QZ_EmbeddedDB* db, size_t dim, const TempDir& dir) {
  const std::string path = dir.file("g.qzem");
  EXPECT_EQ(embedded_save(db, path.c_str()), 0);
  const std::string s = read_file(path);
  const size_t count = get<uint64_t>(s, 16);
  size_t at = graph_section(count, dim) + 16;
  std::vector<std::vector<uint64_t>> lists(count);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t n = get<uint32_t>(s, at);
    at += 4;
    for (uint32_t j = 0; j < n; ++j, at += 8) lists[i].push_back(get<uint64_t>(s, at));
  }
  EXPECT_EQ(at, s.size());
  return lists;
}

std::string saved(QZ_EmbeddedDB* db, const std::string& path) {
  EXPECT_EQ(embedded_save(db, path.c_str()), 0);
  return read_file(path);
}

TEST(EmbeddedStore, OpenRefusesBadConfigurations) {
  EXPECT_EQ(embedded_open(nullptr), nullptr);
  EXPECT_FALSE(open_db(0));
  EXPECT_FALSE(open_db(4, 3));
  EXPECT_FALSE(open_db(4, -1));
  EXPECT_FALSE(open_db(4, 0, 2));
  // Slot bytes past size_t and a first capacity larger than the budget.
  EXPECT_FALSE(open_db(std::numeric_limits<size_t>::max() / 8));
  EXPECT_FALSE(open_db(size_t{1} << 18, 0, 0, 0, 64));
  QZ_EmbeddedConfig c;
  embedded_config_init(&c);
  EXPECT_EQ(c.memory_limit_mb, 64u);
  EXPECT_EQ(c.dimension, 0u);
  EXPECT_EQ(c.storage_path, nullptr);
}

TEST(EmbeddedStore, ChargedBytesFollowEveryStructure) {
  const std::vector<float> v(4, 1.0f);
  struct Case {
    int index_type, quantize;
    size_t at_open, after_one_add;
  };
  // handle 112 + 64 slots × 16 + bitmap 8 = 1144; codes 32 + 2 × 16 + slots × bytes per vector;
  // graph 32 + 16 per node, 128 per neighbour array; hashing 880 + 96 planes × 16 + 8 × 98,304,
  // then one 8-entry bucket per table.
  const Case cases[] = {
      {0, 0, 1144, 1144},
      {0, 8, 1144 + 32 + 32 + 64 * 4, 1144 + 32 + 32 + 64 * 4},
      {0, 4, 1144 + 32 + 32 + 64 * 2, 1144 + 32 + 32 + 64 * 2},
      {1, 0, 1144 + 32 + 64 * 16, 1144 + 32 + 64 * 16 + 128},
      {2, 0, 1144 + 880 + 1536 + 786432, 1144 + 880 + 1536 + 786432 + 8 * 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "index " << c.index_type << " quantize " << c.quantize);
    Db db = open_db(4, c.index_type, c.quantize);
    ASSERT_TRUE(db);
    EXPECT_EQ(embedded_memory_usage(db.get()), c.at_open);
    ASSERT_EQ(embedded_add(db.get(), v.data()), 0);
    EXPECT_EQ(embedded_memory_usage(db.get()), c.after_one_add);
  }
  // Growth: the 65th vector doubles to 128 slots; deletes and compaction of an exact store
  // change no charge.
  Db db = open_db(4);
  for (int i = 0; i < 65; ++i) ASSERT_EQ(embedded_add(db.get(), v.data()), i);
  EXPECT_EQ(embedded_memory_usage(db.get()), 112u + 128 * 16 + 16);
  for (size_t i = 0; i < 60; ++i) ASSERT_EQ(embedded_delete(db.get(), i), 0);
  ASSERT_EQ(embedded_compact(db.get()), 0);
  EXPECT_EQ(embedded_memory_usage(db.get()), 112u + 128 * 16 + 16);
  // Compacting a graph store of 5 live vectors: a new graph of 128 nodes and 5 arrays.
  Db g = open_db(4, 1);
  for (int i = 0; i < 65; ++i) ASSERT_EQ(embedded_add(g.get(), v.data()), i);
  EXPECT_EQ(embedded_memory_usage(g.get()), 112u + 128 * 16 + 16 + 32 + 128 * 16 + 65 * 128);
  for (size_t i = 0; i < 60; ++i) ASSERT_EQ(embedded_delete(g.get(), i), 0);
  ASSERT_EQ(embedded_compact(g.get()), 0);
  EXPECT_EQ(embedded_memory_usage(g.get()), 112u + 128 * 16 + 16 + 32 + 128 * 16 + 5 * 128);
}

TEST(EmbeddedStore, BudgetRefusalKeepsEarlierVectors) {
  const size_t dim = 256;  // 1 KiB a slot: 1024 slots pass a 1 MiB budget
  Db db = open_db(dim, 0, 0, 0, 1);
  ASSERT_TRUE(db);
  const auto data = gaussian_rows(513, dim, 3);
  for (long long i = 0; i < 512; ++i) ASSERT_EQ(embedded_add(db.get(), &data[i * dim]), i);
  const size_t before = embedded_memory_usage(db.get());
  EXPECT_EQ(embedded_add(db.get(), &data[512 * dim]), -1);
  EXPECT_EQ(embedded_memory_usage(db.get()), before);
  EXPECT_EQ(embedded_count(db.get()), 512u);
  QZ_EmbeddedResult r[1];
  ASSERT_EQ(embedded_search(db.get(), &data[511 * dim], 1, 0, r), 1);
  EXPECT_EQ(r[0].index, 511u);
  EXPECT_EQ(r[0].distance, 0.0f);
}

TEST(EmbeddedStore, NumbersGapsAndDeletes) {
  const float a[2] = {1, 2}, b[2] = {3, 4};
  float out[2];
  Db lim = open_db(2, 0, 0, 10);
  EXPECT_EQ(embedded_memory_usage(lim.get()), 112u + 10 * 8 + 2);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(embedded_add(lim.get(), a), i);
  EXPECT_EQ(embedded_add(lim.get(), a), -1);
  EXPECT_EQ(embedded_add_with_id(lim.get(), 10, a), -1);
  EXPECT_EQ(embedded_add_with_id(lim.get(), 9, b), 0);  // replaces a live slot
  ASSERT_EQ(embedded_get(lim.get(), 9, out), 0);
  EXPECT_EQ(out[1], 4.0f);

  Db db = open_db(2);
  ASSERT_EQ(embedded_add_with_id(db.get(), 5, a), 0);
  EXPECT_EQ(embedded_count(db.get()), 1u);
  EXPECT_EQ(embedded_get(db.get(), 4, out), -1);  // gap, deleted
  EXPECT_EQ(embedded_delete(db.get(), 4), -1);
  EXPECT_EQ(embedded_get(db.get(), 6, out), -1);  // unused
  EXPECT_EQ(embedded_delete(db.get(), 6), -1);
  EXPECT_EQ(embedded_add(db.get(), b), 6);
  EXPECT_EQ(embedded_add_with_id(db.get(), 2, b), 0);  // fills a gap
  EXPECT_EQ(embedded_count(db.get()), 3u);
  EXPECT_EQ(embedded_delete(db.get(), 5), 0);
  EXPECT_EQ(embedded_delete(db.get(), 5), -1);
  EXPECT_EQ(embedded_get(db.get(), 5, out), -1);
  // Numbers whose slots cannot be represented.
  EXPECT_EQ(embedded_add_with_id(db.get(), std::numeric_limits<size_t>::max(), a), -1);
  EXPECT_EQ(embedded_add_with_id(db.get(), size_t{1} << 62, a), -1);
  EXPECT_EQ(embedded_count(db.get()), 2u);
  // Compaction renumbers 2 -> 0 and 6 -> 1.
  ASSERT_EQ(embedded_compact(db.get()), 0);
  EXPECT_EQ(embedded_count(db.get()), 2u);
  ASSERT_EQ(embedded_get(db.get(), 0, out), 0);
  EXPECT_EQ(out[0], 3.0f);
  ASSERT_EQ(embedded_get(db.get(), 1, out), 0);
  EXPECT_EQ(out[0], 3.0f);
  EXPECT_EQ(embedded_get(db.get(), 2, out), -1);
  EXPECT_EQ(embedded_add(db.get(), a), 2);
  QZ_EmbeddedResult r[4];
  EXPECT_EQ(embedded_search(db.get(), a, 0, 0, r), -1);
  EXPECT_EQ(embedded_search(db.get(), nullptr, 1, 0, r), -1);
}

TEST(EmbeddedStore, EveryIndexRenumbersOnCompaction) {
  const size_t dim = 8;
  const auto data = gaussian_rows(200, dim, 11);
  for (int type = 0; type <= 2; ++type) {
    SCOPED_TRACE(type);
    Db db = open_db(dim, type);
    for (long long i = 0; i < 200; ++i) ASSERT_EQ(embedded_add(db.get(), &data[i * dim]), i);
    for (size_t i = 0; i < 200; i += 2) ASSERT_EQ(embedded_delete(db.get(), i), 0);
    ASSERT_EQ(embedded_compact(db.get()), 0);
    ASSERT_EQ(embedded_count(db.get()), 100u);
    for (size_t j = 0; j < 100; ++j) {
      QZ_EmbeddedResult r[1];
      ASSERT_EQ(embedded_search(db.get(), &data[(2 * j + 1) * dim], 1, 0, r), 1);
      EXPECT_EQ(r[0].index, j);
      EXPECT_EQ(r[0].distance, 0.0f);
    }
  }
}

TEST(EmbeddedStore, DistanceTypes) {
  Db db = open_db(2);
  const float zero[2] = {0, 0}, x[2] = {3, 4};
  ASSERT_EQ(embedded_add(db.get(), zero), 0);
  ASSERT_EQ(embedded_add(db.get(), x), 1);
  const float q[2] = {1, 0};
  struct Case {
    int type;
    float to_zero, to_x;
  };
  const Case cases[] = {
      {0, 1.0f, std::sqrt(20.0f)},
      {4, 1.0f, std::sqrt(20.0f)},
      {7, 1.0f, std::sqrt(20.0f)},
      {1, 0.0f, 1.0f - 3.0f / 5.0f},
      {2, 0.0f, -3.0f},
      {3, 1.0f, 6.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    QZ_EmbeddedResult r[2];
    ASSERT_EQ(embedded_search(db.get(), q, 2, c.type, r), 2);
    const float d0 = r[0].index == 0 ? r[0].distance : r[1].distance;
    const float d1 = r[0].index == 1 ? r[0].distance : r[1].distance;
    EXPECT_FLOAT_EQ(d0, c.to_zero);
    EXPECT_FLOAT_EQ(d1, c.to_x);
    EXPECT_LE(r[0].distance, r[1].distance);
  }
  // Equal distances at the k-th place: the earlier vector stays.
  Db ties = open_db(1);
  const float one = 1, minus = -1, q0 = 0;
  ASSERT_EQ(embedded_add(ties.get(), &one), 0);
  ASSERT_EQ(embedded_add(ties.get(), &minus), 1);
  QZ_EmbeddedResult r[1];
  ASSERT_EQ(embedded_search(ties.get(), &q0, 1, 0, r), 1);
  EXPECT_EQ(r[0].index, 0u);
}

// The code bytes of a saved quantizing store.
std::string saved_codes(QZ_EmbeddedDB* db, size_t dim, size_t bytes_per_vector,
                        const TempDir& dir) {
  const std::string path = dir.file("c.qzem");
  EXPECT_EQ(embedded_save(db, path.c_str()), 0);
  const std::string s = read_file(path);
  const size_t count = get<uint64_t>(s, 16);
  return s.substr(kHeader + (count + 7) / 8 + count * dim * 4 + 2 * dim * 4,
                  count * bytes_per_vector);
}

TEST(EmbeddedStore, ScalarCodes) {
  TempDir dir("emb_codes");
  // 8 bits, two coordinates: levels with the ranges as they stand at each add.
  Db b8 = open_db(2, 0, 8);
  const float v8[3][2] = {{0, 0}, {1, 2}, {0.5f, 0.5f}};
  for (auto& v : v8) ASSERT_GE(embedded_add(b8.get(), v), 0);
  EXPECT_EQ(saved_codes(b8.get(), 2, 2, dir), std::string("\x00\x00\xff\xff\x80\x40", 6));
  // 4 bits, three coordinates in two bytes, least significant first; NaN gives level 0.
  Db b4 = open_db(3, 0, 4);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float v4[3][3] = {{0, 0, 0}, {1, 1, 1}, {0.5f, 0.2f, nan}};
  for (auto& v : v4) ASSERT_GE(embedded_add(b4.get(), v), 0);
  EXPECT_EQ(saved_codes(b4.get(), 3, 2, dir), std::string("\x00\x00\xff\x0f\x38\x00", 6));
  // Earlier codes stand when the range widens; compaction re-encodes with the current range.
  Db w = open_db(1, 0, 8);
  for (float x : {0.0f, 10.0f, 5.0f, 20.0f}) ASSERT_GE(embedded_add(w.get(), &x), 0);
  EXPECT_EQ(saved_codes(w.get(), 1, 1, dir), std::string("\x00\xff\x80\xff", 4));
  ASSERT_EQ(embedded_delete(w.get(), 0), 0);
  ASSERT_EQ(embedded_compact(w.get()), 0);
  EXPECT_EQ(saved_codes(w.get(), 1, 1, dir), std::string("\x80\x40\xff", 3));
}

TEST(EmbeddedGraph, LinksAndBackLinks) {
  TempDir dir("emb_graph");
  Db db = open_db(1, 1);
  const float zero = 0;
  ASSERT_EQ(embedded_add(db.get(), &zero), 0);
  EXPECT_TRUE(saved_graph(db.get(), 1, dir)[0].empty());
  const float one = 1;
  ASSERT_EQ(embedded_add(db.get(), &one), 1);
  auto two = saved_graph(db.get(), 1, dir);
  EXPECT_EQ(two[0], std::vector<uint64_t>{1});
  EXPECT_EQ(two[1], std::vector<uint64_t>{0});
  for (int i = 2; i <= 16; ++i) {
    const float x = static_cast<float>(i);
    ASSERT_EQ(embedded_add(db.get(), &x), i);
  }
  auto lists = saved_graph(db.get(), 1, dir);
  std::vector<uint64_t> all(16);
  for (int i = 0; i < 16; ++i) all[i] = i + 1;
  EXPECT_EQ(lists[0], all);
  // A near newcomer takes the farthest place of a full list; the list stays at 16.
  const float near = 0.5f;
  ASSERT_EQ(embedded_add(db.get(), &near), 17);
  lists = saved_graph(db.get(), 1, dir);
  all[15] = 17;
  EXPECT_EQ(lists[0], all);
  ASSERT_EQ(lists[17].size(), 16u);
  EXPECT_EQ(lists[17][0], 0u);  // nearest first (0 and 1 tie at 0.5; the lower number first)
  // A far newcomer that no full list would keep still gets one way in.
  const float far = -100;
  ASSERT_EQ(embedded_add(db.get(), &far), 18);
  lists = saved_graph(db.get(), 1, dir);
  size_t named = 0;
  for (auto& l : lists) {
    EXPECT_LE(l.size(), 16u);
    named += std::count(l.begin(), l.end(), 18u);
  }
  EXPECT_EQ(named, 1u);
}

// The graph search offers the vectors in the walk's order, not by number, and a candidate equal
// to the k-th distance never displaces it: the vector met first stays even when its number is
// higher. Equal distances come out by number, and a NaN distance ranks after every number.
TEST(EmbeddedGraph, TiesKeepTheVectorMetFirstAndNaNRanksLast) {
  TempDir dir("emb_ties");
  // Vectors 0..16 at 0..16, then 17 at 0.5, which takes 16's place in 0's full list, so the walk
  // (0, then 0's list) meets 17 before 16. Query 8.25: 1..15 are nearer than 7.75, 17 and 16
  // both at 7.75 contest the 16th place, 0 is at 8.25.
  for (int type : {0, 1}) {
    SCOPED_TRACE(type);
    Db db = open_db(1, type);
    for (int i = 0; i <= 16; ++i) {
      const float x = static_cast<float>(i);
      ASSERT_EQ(embedded_add(db.get(), &x), i);
    }
    const float half = 0.5f;
    ASSERT_EQ(embedded_add(db.get(), &half), 17);
    if (type == 1) {
      const auto lists = saved_graph(db.get(), 1, dir);
      ASSERT_EQ(lists[0].size(), 16u);
      EXPECT_EQ(lists[0][15], 17u);
    }
    const float q = 8.25f;
    std::vector<QZ_EmbeddedResult> r(18);
    ASSERT_EQ(embedded_search(db.get(), &q, 16, 0, r.data()), 16);
    EXPECT_EQ(r[15].index, type == 1 ? 17u : 16u);  // the one offered first
    EXPECT_EQ(r[15].distance, 7.75f);
    ASSERT_EQ(embedded_search(db.get(), &q, 18, 0, r.data()), 18);
    EXPECT_EQ(r[15].index, 16u);  // equal distances by number
    EXPECT_EQ(r[16].index, 17u);
    EXPECT_EQ(r[17].index, 0u);
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (int type : {0, 1}) {
    SCOPED_TRACE(type);
    Db db = open_db(1, type);
    for (float x : {nan, 3.0f, nan, 1.0f}) ASSERT_GE(embedded_add(db.get(), &x), 0);
    const float q = 2;  // vectors 1 and 3 both at 1, 0 and 2 at NaN
    QZ_EmbeddedResult r[4];
    for (size_t k = 1; k <= 4; ++k) {
      ASSERT_EQ(embedded_search(db.get(), &q, k, 0, r), static_cast<int>(k));
      const size_t order[] = {1, 3, 0, 2};
      for (size_t i = 0; i < k; ++i) EXPECT_EQ(r[i].index, order[i]) << "k " << k << " at " << i;
    }
  }
}

// Searches for vector i of `db`, stored from row source[i] of `data`, for every i, and counts
// the vectors not found first at distance 0.
size_t missed_vectors(QZ_EmbeddedDB* db, const std::vector<float>& data, size_t dim,
                      const std::vector<size_t>& source, size_t k) {
  size_t missed = 0;
  std::vector<QZ_EmbeddedResult> r(k);
  for (size_t i = 0; i < source.size(); ++i) {
    const int n = embedded_search(db, &data[source[i] * dim], k, 0, r.data());
    missed += n < 1 || r[0].index != i || r[0].distance != 0.0f;
  }
  return missed;
}

TEST(EmbeddedGraph, EveryVectorIsFoundAfterAddsDeletesAndCompaction) {
  TempDir dir("emb_reach");
  const size_t n = 10000, dim = 4;
  const auto data = gaussian_rows(n, dim, 5);
  Db db = open_db(dim, 1);
  for (size_t i = 0; i < n; ++i)
    ASSERT_EQ(embedded_add(db.get(), &data[i * dim]), static_cast<long long>(i));
  std::vector<size_t> source(n);
  for (size_t i = 0; i < n; ++i) source[i] = i;
  // The walk queues at most 64 numbers at a time for k 1 and 10, far fewer than the store holds.
  EXPECT_EQ(missed_vectors(db.get(), data, dim, source, 1), 0u);
  std::vector<size_t> sample;
  for (size_t i = 0; i < n; i += 97) sample.push_back(i);
  for (size_t j = 0; j < sample.size(); ++j) {
    QZ_EmbeddedResult r[10];
    ASSERT_EQ(embedded_search(db.get(), &data[sample[j] * dim], 10, 0, r), 10);
    EXPECT_EQ(r[0].index, sample[j]);
  }
  // Deletes leave the graph as it is; walking through deleted vectors keeps every live one in
  // reach, the lowest live one (0 is deleted) being the entry. Searching by number: the
  // numbers of live vectors are unchanged until compaction.
  std::vector<size_t> live;
  for (size_t i = 0; i < n; ++i) {
    if (i % 3 == 0 || (i > 4000 && i < 4500))
      ASSERT_EQ(embedded_delete(db.get(), i), 0);
    else
      live.push_back(i);
  }
  size_t missed = 0;
  for (size_t i : live) {
    QZ_EmbeddedResult r[1];
    ASSERT_EQ(embedded_search(db.get(), &data[i * dim], 1, 0, r), 1);
    missed += r[0].index != i || r[0].distance != 0.0f;
  }
  EXPECT_EQ(missed, 0u);
  // Loading rebuilds what the lists do not store; adds after it stay in reach too.
  const std::string path = dir.file("r.qzem");
  ASSERT_EQ(embedded_save(db.get(), path.c_str()), 0);
  Db back(embedded_load(path.c_str()));
  ASSERT_TRUE(back);
  const auto more = gaussian_rows(300, dim, 6);
  for (size_t i = 0; i < 300; ++i)
    ASSERT_EQ(embedded_add(back.get(), &more[i * dim]), static_cast<long long>(n + i));
  missed = 0;
  for (size_t i = 0; i < 300; ++i) {
    QZ_EmbeddedResult r[1];
    ASSERT_EQ(embedded_search(back.get(), &more[i * dim], 1, 0, r), 1);
    missed += r[0].index != n + i || r[0].distance != 0.0f;
  }
  EXPECT_EQ(missed, 0u);
  // Compaction renumbers the live vectors 0..live-1 and links them again.
  ASSERT_EQ(embedded_compact(db.get()), 0);
  ASSERT_EQ(embedded_count(db.get()), live.size());
  EXPECT_EQ(missed_vectors(db.get(), data, dim, live, 1), 0u);
}

TEST(EmbeddedGraph, VectorsOverwrittenOrAddedAfterDeletingAllStayInReach) {
  const size_t n = 600, dim = 3;
  const auto data = gaussian_rows(2 * n, dim, 12);
  Db db = open_db(dim, 1);
  for (size_t i = 0; i < n; ++i) ASSERT_GE(embedded_add(db.get(), &data[i * dim]), 0);
  // Overwriting relinks a vector; the ways into and out of the vectors hung off it stay.
  for (size_t i = 0; i < n; i += 2)
    ASSERT_EQ(embedded_add_with_id(db.get(), i, &data[(n + i) * dim]), 0);
  for (size_t i = 0; i < n; ++i) {
    QZ_EmbeddedResult r[1];
    const size_t row = i % 2 == 0 ? n + i : i;
    ASSERT_EQ(embedded_search(db.get(), &data[row * dim], 1, 0, r), 1);
    EXPECT_EQ(r[0].index, i);
    EXPECT_EQ(r[0].distance, 0.0f);
  }
  // With every vector deleted, the next ones start afresh and find each other.
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(embedded_delete(db.get(), i), 0);
  for (size_t i = 0; i < 100; ++i)
    ASSERT_EQ(embedded_add(db.get(), &data[i * dim]), static_cast<long long>(n + i));
  // A gap filled by number is linked like any add.
  ASSERT_EQ(embedded_add_with_id(db.get(), n + 150, &data[200 * dim]), 0);
  ASSERT_EQ(embedded_add_with_id(db.get(), n + 120, &data[201 * dim]), 0);
  for (size_t i = 0; i < 102; ++i) {
    QZ_EmbeddedResult r[1];
    const size_t row = i < 100 ? i : 100 + i,
                 want = i < 100 ? n + i : (i == 100 ? n + 150 : n + 120);
    ASSERT_EQ(embedded_search(db.get(), &data[row * dim], 1, 0, r), 1);
    EXPECT_EQ(r[0].index, want);
    EXPECT_EQ(r[0].distance, 0.0f);
  }
}

TEST(EmbeddedGraph, RefusedNodeGrowthKeepsTheVectorCounted) {
  // Dimension 1005 under 1 MiB: the 129th add doubles the slots to 256 within the budget, but
  // doubling the graph's nodes then passes it.
  const size_t dim = 1005;
  const auto data = gaussian_rows(140, dim, 14);
  Db db = open_db(dim, 1, 0, 0, 1);
  for (long long i = 0; i < 128; ++i) ASSERT_EQ(embedded_add(db.get(), &data[i * dim]), i);
  EXPECT_EQ(embedded_add(db.get(), &data[128 * dim]), -1);
  EXPECT_EQ(embedded_add(db.get(), &data[129 * dim]), -1);
  EXPECT_EQ(embedded_count(db.get()), 130u);
  float out[dim];
  EXPECT_EQ(embedded_get(db.get(), 129, out), 0);
  for (size_t i = 0; i < 128; i += 9) {
    QZ_EmbeddedResult r[1];
    ASSERT_EQ(embedded_search(db.get(), &data[i * dim], 1, 0, r), 1);
    EXPECT_EQ(r[0].index, i);
  }
}

TEST(EmbeddedGraph, LoadLinksVectorsAnOlderFileLeftOutOfReach) {
  TempDir dir("emb_old");
  // Three vectors on a line whose lists (as an older writer left them) name 0 and 1 but never 2.
  Db db = open_db(1, 1);
  const float xs[3] = {0, 1, 2};
  for (const float& x : xs) ASSERT_GE(embedded_add(db.get(), &x), 0);
  std::string f = saved(db.get(), dir.file("a"));
  const size_t sec = graph_section(3, 1) + 16;
  std::string lists;
  auto u32 = [&](uint32_t v) { lists.append(reinterpret_cast<const char*>(&v), 4); };
  auto u64 = [&](uint64_t v) { lists.append(reinterpret_cast<const char*>(&v), 8); };
  u32(1), u64(1);          // 0: [1]
  u32(1), u64(0);          // 1: [0]
  u32(2), u64(1), u64(0);  // 2: [1, 0]
  f = f.substr(0, sec) + lists;
  write_file(dir.file("old"), f);
  Db old(embedded_load(dir.file("old").c_str()));
  ASSERT_TRUE(old);
  QZ_EmbeddedResult r[1];
  ASSERT_EQ(embedded_search(old.get(), &xs[2], 1, 0, r), 1);
  EXPECT_EQ(r[0].index, 2u);
  const auto after = saved_graph(old.get(), 1, dir);
  EXPECT_EQ(after[1], (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(after[2], (std::vector<uint64_t>{1, 0}));
}

double recall_at_10(QZ_EmbeddedDB* approx, QZ_EmbeddedDB* exact, const std::vector<float>& queries,
                    size_t dim) {
  size_t hit = 0, total = 0;
  for (size_t q = 0; q * dim < queries.size(); ++q) {
    QZ_EmbeddedResult a[10], e[10];
    const int na = embedded_search(approx, &queries[q * dim], 10, 0, a);
    const int ne = embedded_search(exact, &queries[q * dim], 10, 0, e);
    std::set<size_t> truth;
    for (int i = 0; i < ne; ++i) truth.insert(e[i].index);
    for (int i = 0; i < na; ++i) hit += truth.count(a[i].index);
    total += static_cast<size_t>(ne);
  }
  return static_cast<double>(hit) / static_cast<double>(total);
}

TEST(EmbeddedIndexes, RecallAgainstExactScan) {
  const size_t n = 2000, dim = 16;
  const auto data = gaussian_rows(n, dim, 21);
  const auto queries = gaussian_rows(50, dim, 22);
  Db exact = open_db(dim), graph = open_db(dim, 1), hash = open_db(dim, 2);
  for (size_t i = 0; i < n; ++i) {
    ASSERT_GE(embedded_add(exact.get(), &data[i * dim]), 0);
    ASSERT_GE(embedded_add(graph.get(), &data[i * dim]), 0);
    ASSERT_GE(embedded_add(hash.get(), &data[i * dim]), 0);
  }
  const double rg = recall_at_10(graph.get(), exact.get(), queries, dim);
  const double rh = recall_at_10(hash.get(), exact.get(), queries, dim);
  RecordProperty("graph_recall", std::to_string(rg));
  RecordProperty("hash_recall", std::to_string(rh));
  EXPECT_GE(rg, 0.5);
  EXPECT_GE(rh, 0.05);
}

TEST(EmbeddedHashing, PlanesFromSeed42AndEmptyBuckets) {
  TempDir dir("emb_hash");
  const size_t dim = 3;
  Db db = open_db(dim, 2);
  const float x[3] = {0.3f, -0.7f, 0.9f}, minus[3] = {-0.3f, 0.7f, -0.9f};
  ASSERT_EQ(embedded_add(db.get(), x), 0);
  const std::string path = dir.file("h.qzem");
  ASSERT_EQ(embedded_save(db.get(), path.c_str()), 0);
  const std::string s = read_file(path);
  size_t at = kHeader + 1 + dim * 4;
  EXPECT_EQ(get<uint64_t>(s, at), 8u);
  EXPECT_EQ(get<uint64_t>(s, at + 8), 12u);
  EXPECT_EQ(get<uint64_t>(s, at + 16), 4096u);
  at += 24;
  ASSERT_EQ(s.size(), at + 96 * dim * 4);
  uint64_t state = 42;
  auto uniform = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const float u = static_cast<float>(static_cast<double>(state) / 18446744073709551616.0);
    return u < 1e-9f ? 1e-9f : u;
  };
  for (size_t i = 0; i < 96 * dim; ++i) {
    const float u1 = uniform(), u2 = uniform();
    const float want = std::sqrt(-2.0f * std::log(u1)) * std::cos(6.2831855f * u2);
    ASSERT_EQ(get<float>(s, at + 4 * i), want) << i;
  }
  // The negated vector flips every hash bit, so no table's bucket holds anything.
  QZ_EmbeddedResult r[4];
  EXPECT_EQ(embedded_search(db.get(), minus, 4, 0, r), 0);
  ASSERT_EQ(embedded_search(db.get(), x, 4, 0, r), 1);
  // A slot overwritten by number is bucketed again but found once.
  ASSERT_EQ(embedded_add_with_id(db.get(), 0, x), 0);
  EXPECT_EQ(embedded_search(db.get(), x, 4, 0, r), 1);
}

TEST(EmbeddedFile, RoundTripsEveryKind) {
  TempDir dir("emb_file");
  const size_t dim = 5;
  const auto data = gaussian_rows(70, dim, 8);
  const int kinds[][2] = {{0, 0}, {0, 4}, {0, 8}, {1, 0}, {1, 8}, {2, 0}, {2, 4}};
  for (auto& k : kinds) {
    SCOPED_TRACE(testing::Message() << k[0] << "/" << k[1]);
    Db db = open_db(dim, k[0], k[1], 0, 3);
    for (size_t i = 0; i < 70; ++i) ASSERT_GE(embedded_add(db.get(), &data[i * dim]), 0);
    ASSERT_EQ(embedded_delete(db.get(), 3), 0);
    const std::string a = saved(db.get(), dir.file("a"));
    Db back(embedded_load(dir.file("a").c_str()));
    ASSERT_TRUE(back);
    EXPECT_EQ(embedded_count(back.get()), 69u);
    EXPECT_EQ(saved(back.get(), dir.file("b")), a);
    QZ_EmbeddedResult r1[5], r2[5];
    ASSERT_EQ(embedded_search(db.get(), &data[10 * dim], 5, 0, r1),
              embedded_search(back.get(), &data[10 * dim], 5, 0, r2));
    EXPECT_EQ(r1[0].index, r2[0].index);
    // Every truncation of a small file of the kind fails; random flips never crash.
    Db small = open_db(2, k[0], k[1]);
    for (size_t i = 0; i < 9; ++i) ASSERT_GE(embedded_add(small.get(), &data[i * dim]), 0);
    ASSERT_EQ(embedded_delete(small.get(), 3), 0);
    const std::string sm = saved(small.get(), dir.file("s"));
    for (size_t len = 0; len < sm.size(); ++len) {
      write_file(dir.file("t"), sm.substr(0, len));
      Db t(embedded_load(dir.file("t").c_str()));
      ASSERT_FALSE(t) << len;
    }
    std::mt19937 rng(k[0] * 10 + k[1]);
    for (int round = 0; round < 100; ++round) {
      std::string f = sm;
      for (int j = 0; j < 3; ++j) f[rng() % f.size()] ^= static_cast<char>(1 + rng() % 255);
      write_file(dir.file("f"), f);
      Db t(embedded_load(dir.file("f").c_str()));
      if (t) {
        QZ_EmbeddedResult r[3];
        embedded_search(t.get(), &data[0], 3, 0, r);
      }
    }
  }
  // An empty store is only its header.
  Db empty = open_db(dim, 1, 8);
  const std::string e = saved(empty.get(), dir.file("e"));
  Db back(embedded_load(dir.file("e").c_str()));
  ASSERT_TRUE(back);
  EXPECT_EQ(embedded_count(back.get()), 0u);
  EXPECT_EQ(embedded_load(dir.file("missing").c_str()), nullptr);
}

TEST(EmbeddedFile, HostileFieldsAreRefused) {
  TempDir dir("emb_hostile");
  Db g = open_db(2, 1);
  const float v[2] = {1, 2}, w[2] = {2, 1};
  ASSERT_EQ(embedded_add(g.get(), v), 0);
  ASSERT_EQ(embedded_add(g.get(), w), 1);
  const std::string good = saved(g.get(), dir.file("g"));
  const size_t sec = graph_section(2, 2);
  struct Case {
    const char* what;
    size_t at;
    uint64_t value;
    int width;
  };
  const Case cases[] = {
      {"count", 16, uint64_t{1} << 40, 8},
      {"count overflowing", 16, UINT64_MAX, 8},
      {"dimension", 8, uint64_t{1} << 61, 8},
      {"index type", 24, 9, 4},
      {"quantize", 28, 3, 4},
      {"version", 4, 2, 4},
      {"M zero", sec, 0, 8},
      {"M huge", sec, uint64_t{1} << 62, 8},
      {"neighbour count above M", sec + 16, 17, 4},
      {"neighbour count huge", sec + 16, UINT32_MAX, 4},
  };
  for (const Case& c : cases) {
    for (uint64_t budget : {uint64_t{64}, uint64_t{0}}) {
      SCOPED_TRACE(testing::Message() << c.what << " budget " << budget);
      std::string f = good;
      put<uint64_t>(f, 40, budget);
      if (c.width == 8)
        put<uint64_t>(f, c.at, c.value);
      else
        put<uint32_t>(f, c.at, static_cast<uint32_t>(c.value));
      write_file(dir.file("h"), f);
      Db t(embedded_load(dir.file("h").c_str()));
      EXPECT_FALSE(t);
    }
  }
  // Hashing section whose plane count cannot be in the file.
  Db h = open_db(2, 2);
  ASSERT_EQ(embedded_add(h.get(), v), 0);
  std::string hf = saved(h.get(), dir.file("hh"));
  const size_t hs = kHeader + 1 + 8;
  for (uint64_t tables : {uint64_t{1} << 40, UINT64_MAX}) {
    put<uint64_t>(hf, hs, tables);
    write_file(dir.file("h"), hf);
    Db t(embedded_load(dir.file("h").c_str()));
    EXPECT_FALSE(t);
  }
  // A larger M from the file is kept until compaction remakes the graph with 16 and 64.
  std::string big = good;
  put<uint64_t>(big, sec, 40);
  put<uint64_t>(big, sec + 8, 7);
  write_file(dir.file("m"), big);
  Db m(embedded_load(dir.file("m").c_str()));
  ASSERT_TRUE(m);
  EXPECT_EQ(saved(m.get(), dir.file("m2")), big);
  ASSERT_EQ(embedded_delete(m.get(), 0), 0);
  ASSERT_EQ(embedded_compact(m.get()), 0);
  const std::string after = saved(m.get(), dir.file("m3"));
  EXPECT_EQ(get<uint64_t>(after, graph_section(1, 2)), 16u);
  EXPECT_EQ(get<uint64_t>(after, graph_section(1, 2) + 8), 64u);
}

TEST(EmbeddedFile, ZeroBudgetFieldLiftsTheBudget) {
  TempDir dir("emb_budget");
  const size_t dim = 256;
  const auto data = gaussian_rows(600, dim, 9);
  Db db = open_db(dim, 0, 0, 0, 1);
  ASSERT_EQ(embedded_add(db.get(), data.data()), 0);
  std::string f = saved(db.get(), dir.file("a"));
  for (uint64_t budget : {uint64_t{1}, uint64_t{0}}) {
    put<uint64_t>(f, 40, budget);
    write_file(dir.file("b"), f);
    Db t(embedded_load(dir.file("b").c_str()));
    ASSERT_TRUE(t);
    long long last = 0;
    for (size_t i = 1; i < 600; ++i) last = embedded_add(t.get(), &data[i * dim]);
    EXPECT_EQ(last, budget == 0 ? 599 : -1);
  }
}

TEST(EmbeddedFile, FailedSaveKeepsTheOldFile) {
  TempDir dir("emb_save");
  Db db = open_db(2);
  const float v[2] = {1, 2};
  ASSERT_EQ(embedded_add(db.get(), v), 0);
  const std::string path = dir.file("a");
  const std::string old = saved(db.get(), path);
  ASSERT_EQ(embedded_add(db.get(), v), 1);
  EXPECT_EQ(embedded_save(db.get(), dir.file("no/such/dir").c_str()), -1);
  EXPECT_EQ(embedded_save(nullptr, path.c_str()), -1);
  EXPECT_EQ(read_file(path), old);
}

}  // namespace

}  // namespace embedded_test
