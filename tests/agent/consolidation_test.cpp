// Memory consolidation: pairs found once per couple on the row-store types, the layer's defaults,
// what each strategy leaves behind, an UPDATE whose write fails keeping both memories, and the
// merged embedding as the unit mean of its sources.
#include "agent/consolidation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "agent/memory_layer.hpp"
#include "agent/memory_test_util.hpp"
#include "core/fault_io.hpp"
#include "schema/vector.h"
#include "storage/database_file_util.hpp"
#include "storage/database_lookup.hpp"

namespace consolidation_test {

using namespace qz_test;

namespace {

constexpr size_t kDim = 8;

// A unit vector in the plane of components i and j at `degrees` from component i.
std::vector<float> at(size_t i, size_t j, double degrees) {
  std::vector<float> v(kDim, 0.0f);
  const double r = degrees * M_PI / 180.0;
  v[i] = static_cast<float>(std::cos(r));
  v[j] = static_cast<float>(std::sin(r));
  return v;
}

// The stored floats of the memory (empty when not found).
std::vector<float> stored_vector(QZ_Database* db, const std::string& id) {
  size_t row;
  QZ_Vector* copy = nullptr;
  if (qz::db::find_first_by_pair(db, "memory_id", id.c_str(), &row, &copy) != 1 || !copy) return {};
  std::vector<float> v(copy->data, copy->data + copy->dimension);
  vector_destroy(copy);
  return v;
}

// The stored metadata of the memory as a map ("" key: not found).
std::map<std::string, std::string> stored_pairs(QZ_Database* db, const std::string& id) {
  size_t row;
  QZ_Vector* copy = nullptr;
  if (qz::db::find_first_by_pair(db, "memory_id", id.c_str(), &row, &copy) != 1 || !copy)
    return {{"", "not found"}};
  std::map<std::string, std::string> m;
  for (const QZ_Metadata* p = copy->metadata; p; p = p->next) m.emplace(p->key, p->value);
  vector_destroy(copy);
  return m;
}

bool exists(QZ_MemoryLayer* layer, const std::string& id) {
  MemResults r(1);
  return memory_get(layer, id.c_str(), r.data()) == 0;
}

struct Pairs {
  explicit Pairs(size_t n) : p(n) {}
  ~Pairs() { memory_pairs_free(p.data(), p.size()); }
  std::vector<QZ_MemoryPair> p;
  size_t n = 0;
  int find(QZ_MemoryLayer* layer, double threshold) { return find(layer, threshold, p.size()); }
  int find(QZ_MemoryLayer* layer, double threshold, size_t max_pairs) {
    memory_pairs_free(p.data(), p.size());
    return memory_find_similar(layer, threshold, p.data(), max_pairs, &n);
  }
};

std::string take(char* s) {
  std::string out = s ? s : "<null>";
  std::free(s);
  return out;
}

QZ_MemoryMetadata record(int type, double importance, const char* source) {
  QZ_MemoryMetadata md{};
  md.memory_type = static_cast<QZ_MemoryType>(type);
  md.importance_score = importance;
  md.source = const_cast<char*>(source);
  md.timestamp = 1000;
  return md;
}

class PairFinding : public ::testing::TestWithParam<QZ_IndexType> {};

// Each identical couple gives one pair (the first-walked memory first), a couple of different
// directions none, a deleted memory none; every unordered couple of three equal memories once.
TEST_P(PairFinding, OnePairPerCoupleOfTheRowStore) {
  Db db = open_db(kDim, GetParam());
  Layer layer(memory_layer_create(db.get(), nullptr));
  add(layer.get(), "a", at(0, 1, 0));     // mem_1
  add(layer.get(), "a'", at(0, 1, 0));    // mem_2: the same as mem_1
  add(layer.get(), "b", at(2, 3, 0));     // mem_3
  add(layer.get(), "b'", at(2, 3, 0));    // mem_4: the same as mem_3
  add(layer.get(), "c", at(4, 5, 0));     // mem_5: alone
  add(layer.get(), "gone", at(4, 5, 0));  // mem_6: would pair with mem_5, but deleted
  ASSERT_EQ(memory_delete(layer.get(), "mem_6"), 0);

  Pairs pairs(10);
  ASSERT_EQ(pairs.find(layer.get(), 0.85), 0);
  ASSERT_EQ(pairs.n, 2u);
  EXPECT_STREQ(pairs.p[0].memory_id_1, "mem_1");
  EXPECT_STREQ(pairs.p[0].memory_id_2, "mem_2");
  EXPECT_STREQ(pairs.p[1].memory_id_1, "mem_3");
  EXPECT_STREQ(pairs.p[1].memory_id_2, "mem_4");
  for (size_t i = 0; i < pairs.n; ++i) EXPECT_NEAR(pairs.p[i].similarity, 1.0f, 1e-5f);

  add(layer.get(), "a''", at(0, 1, 0));  // mem_7: a third equal memory
  ASSERT_EQ(pairs.find(layer.get(), 0.85), 0);
  std::vector<std::string> got;
  for (size_t i = 0; i < pairs.n; ++i)
    got.push_back(std::string(pairs.p[i].memory_id_1) + "-" + pairs.p[i].memory_id_2);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got,
            (std::vector<std::string>{"mem_1-mem_2", "mem_1-mem_7", "mem_2-mem_7", "mem_3-mem_4"}));
}

INSTANTIATE_TEST_SUITE_P(Types, PairFinding,
                         ::testing::Values(QZ_INDEX_TYPE_KDTREE, QZ_INDEX_TYPE_HNSW,
                                           QZ_INDEX_TYPE_FLAT));

TEST(PairFinding, BoundsArgumentsAndDatabasesWithoutPairs) {
  Db db = open_db(kDim, QZ_INDEX_TYPE_FLAT);
  Layer layer(memory_layer_create(db.get(), nullptr));
  Pairs pairs(4);
  EXPECT_EQ(memory_find_similar(nullptr, 0.5, pairs.p.data(), 4, &pairs.n), -1);
  EXPECT_EQ(memory_find_similar(layer.get(), 0.5, nullptr, 4, &pairs.n), -1);
  EXPECT_EQ(memory_find_similar(layer.get(), 0.5, pairs.p.data(), 4, nullptr), -1);
  EXPECT_EQ(memory_consolidate(nullptr, 0, -1), -1);

  // One memory, or none: nothing to pair.
  EXPECT_EQ(pairs.find(layer.get(), 0.5), 0);
  EXPECT_EQ(pairs.n, 0u);
  add(layer.get(), "x", at(0, 1, 0));
  pairs.n = 7;
  EXPECT_EQ(pairs.find(layer.get(), 0.5), 0);
  EXPECT_EQ(pairs.n, 0u);
  // A row that is not a memory (no "memory_id") is passed over, as a row and as a hit.
  const std::vector<float> same = at(0, 1, 0);
  ASSERT_EQ(db_add_vector(db.get(), same.data(), kDim), 0);
  EXPECT_EQ(pairs.find(layer.get(), 0.5), 0);
  EXPECT_EQ(pairs.n, 0u);

  // The walk stops at max_pairs.
  for (int i = 0; i < 4; ++i) add(layer.get(), "x", at(0, 1, 0));
  EXPECT_EQ(pairs.find(layer.get(), 0.5, 3), 0);
  EXPECT_EQ(pairs.n, 3u);
  EXPECT_EQ(pairs.find(layer.get(), 0.5), 0);
  EXPECT_EQ(pairs.n, 4u);
  EXPECT_EQ(pairs.find(layer.get(), 0.5, 0), 0);
  EXPECT_EQ(pairs.n, 0u);

  // An index that keeps its own copies has no row store to walk.
  Db ivf = open_db(kDim, QZ_INDEX_TYPE_IVFFLAT);
  const std::vector<float> training = random_rows(300, kDim, 3);
  ASSERT_EQ(db_ivfflat_train(ivf.get(), training.data(), 300, kDim), 0);
  Layer on_ivf(memory_layer_create(ivf.get(), nullptr));
  add(on_ivf.get(), "x", at(0, 1, 0));
  add(on_ivf.get(), "x", at(0, 1, 0));
  EXPECT_EQ(pairs.find(on_ivf.get(), 0.5), 0);
  EXPECT_EQ(pairs.n, 0u);
  EXPECT_EQ(memory_consolidate(on_ivf.get(), 0, -1), 0);
}

// Threshold 0 takes the layer's consolidation_threshold and a negative strategy its default:
// 0.85 and MERGE by default, or what the layer's configuration says.
TEST(Consolidate, ThresholdAndStrategyDefaultToTheLayers) {
  struct Case {
    double config_threshold;
    QZ_ConsolidationStrategy config_strategy;
    double threshold;
    int strategy;
    int consolidated;
    size_t live_after;
  };
  const Case cases[] = {
      {0.85, QZ_CONSOLIDATION_MERGE, 0.0, -1, 1, 4},   // the 20-degree couple only, merged
      {0.85, QZ_CONSOLIDATION_MERGE, -2.0, -5, 1, 4},  // any threshold <= 0, any strategy < 0
      {0.75, QZ_CONSOLIDATION_MERGE, 0.0, -1, 2, 3},   // both couples merged
      {0.85, QZ_CONSOLIDATION_MERGE, 0.75, -1, 2, 3},  // the caller's threshold holds
      {0.75, QZ_CONSOLIDATION_LINK, 0.0, -1, 2, 5},    // the layer's strategy: linked, all kept
      {0.75, QZ_CONSOLIDATION_LINK, 0.0, QZ_CONSOLIDATION_ARCHIVE, 2, 5},
      {0.75, QZ_CONSOLIDATION_MERGE, 0.0, 9, 0, 5},  // an unknown strategy resolves nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.config_threshold << " " << c.threshold << " " << c.strategy);
    Db db = open_db(kDim, QZ_INDEX_TYPE_FLAT);
    QZ_MemoryLayerConfig cfg = memory_layer_config_default();
    cfg.consolidation_threshold = c.config_threshold;
    cfg.default_strategy = c.config_strategy;
    Layer layer(memory_layer_create(db.get(), &cfg));
    // Similarities: cos 20 = 0.94 (mem_1, mem_2), cos 37 = 0.80 (mem_3, mem_4); mem_5 alone.
    add(layer.get(), "p", at(0, 1, 0));
    add(layer.get(), "q", at(0, 1, 20));
    add(layer.get(), "r", at(2, 3, 0));
    add(layer.get(), "s", at(2, 3, 37));
    add(layer.get(), "t", at(4, 5, 0));
    EXPECT_EQ(memory_consolidate(layer.get(), c.threshold, c.strategy), c.consolidated);
    std::vector<QZ_ScrollResult> rows(16);
    EXPECT_EQ(db_scroll(db.get(), 0, rows.size(), rows.data()), static_cast<int>(c.live_after));
  }
}

TEST(ConsolidatePair, EachStrategyLeavesItsResult) {
  Db db = open_db(kDim, QZ_INDEX_TYPE_FLAT);
  Layer layer(memory_layer_create(db.get(), nullptr));
  QZ_MemoryMetadata first = record(QZ_MEMORY_TYPE_PREFERENCE, 0.2, "chat");
  QZ_MemoryMetadata second = record(QZ_MEMORY_TYPE_EVENT, 0.6, "mail");
  auto fresh_pair = [&](const char* c1, const char* c2) {
    const std::string a = add(layer.get(), c1, at(0, 1, 0), &first);
    const std::string b = add(layer.get(), c2, at(0, 1, 10), &second);
    return std::make_pair(a, b);
  };

  {  // MERGE: one new memory "A. B" of the first's type and the mean importance; both gone.
    const auto [a, b] = fresh_pair("A", "B");
    const time_t before = std::time(nullptr);
    const std::string m =
        take(memory_consolidate_pair(layer.get(), a.c_str(), b.c_str(), QZ_CONSOLIDATION_MERGE));
    EXPECT_EQ(m, "mem_3");
    EXPECT_FALSE(exists(layer.get(), a));
    EXPECT_FALSE(exists(layer.get(), b));
    auto s = stored_pairs(db.get(), m);
    EXPECT_EQ(s["content"], "A. B");
    EXPECT_EQ(s["memory_type"], "1");
    EXPECT_EQ(s["importance_score"], "0.400000");
    EXPECT_EQ(s["consolidated"], "1");
    EXPECT_EQ(s.count("source"), 0u);
    EXPECT_GE(std::strtoll(s["timestamp"].c_str(), nullptr, 10), before);
  }
  {  // UPDATE: the first keeps its content and id and takes the second's attributes.
    const auto [a, b] = fresh_pair("old", "new");
    EXPECT_EQ(
        take(memory_consolidate_pair(layer.get(), a.c_str(), b.c_str(), QZ_CONSOLIDATION_UPDATE)),
        a);
    EXPECT_FALSE(exists(layer.get(), b));
    auto s = stored_pairs(db.get(), a);
    EXPECT_EQ(s["content"], "old");
    EXPECT_EQ(s["memory_id"], a);
    EXPECT_EQ(s["source"], "mail");
    EXPECT_EQ(s["memory_type"], "3");
    EXPECT_EQ(s["importance_score"], "0.600000");
    EXPECT_NE(s["timestamp"], "1000");  // created now
  }
  {  // LINK twice: the second id twice in the first's related list; both kept.
    const auto [a, b] = fresh_pair("x", "y");
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(
          take(memory_consolidate_pair(layer.get(), a.c_str(), b.c_str(), QZ_CONSOLIDATION_LINK)),
          a);
    EXPECT_EQ(stored_pairs(db.get(), a)["related_memories"], b + "," + b);
    EXPECT_TRUE(exists(layer.get(), b));
    EXPECT_EQ(memory_link(layer.get(), a.c_str(), "mem_404"), -1);
  }
  {  // ARCHIVE: nothing changes.
    const auto [a, b] = fresh_pair("k", "l");
    const auto before_a = stored_pairs(db.get(), a), before_b = stored_pairs(db.get(), b);
    EXPECT_EQ(
        take(memory_consolidate_pair(layer.get(), a.c_str(), b.c_str(), QZ_CONSOLIDATION_ARCHIVE)),
        a);
    EXPECT_EQ(stored_pairs(db.get(), a), before_a);
    EXPECT_EQ(stored_pairs(db.get(), b), before_b);
    EXPECT_EQ(memory_archive(layer.get(), "mem_404"), -1);
  }
  {  // Missing memories, null arguments and unknown strategies give null and change nothing.
    const auto [a, b] = fresh_pair("m", "n");
    for (int s = -1; s <= 4; ++s) {
      SCOPED_TRACE(s);
      const auto how = static_cast<QZ_ConsolidationStrategy>(s);
      EXPECT_EQ(memory_consolidate_pair(layer.get(), a.c_str(), "mem_404", how), nullptr);
      if (s != QZ_CONSOLIDATION_ARCHIVE) {  // ARCHIVE reads only the second
        EXPECT_EQ(memory_consolidate_pair(layer.get(), "mem_404", b.c_str(), how), nullptr);
      }
      EXPECT_EQ(memory_consolidate_pair(nullptr, a.c_str(), b.c_str(), how), nullptr);
      EXPECT_EQ(memory_consolidate_pair(layer.get(), nullptr, b.c_str(), how), nullptr);
    }
    EXPECT_EQ(memory_consolidate_pair(layer.get(), a.c_str(), b.c_str(),
                                      static_cast<QZ_ConsolidationStrategy>(4)),
              nullptr);
    EXPECT_EQ(memory_merge(layer.get(), a.c_str(), nullptr), nullptr);
    EXPECT_EQ(memory_update_from_new(nullptr, a.c_str(), b.c_str()), -1);
    EXPECT_TRUE(exists(layer.get(), a));
    EXPECT_TRUE(exists(layer.get(), b));
    // A memory updated from itself is kept.
    EXPECT_EQ(memory_update_from_new(layer.get(), a.c_str(), a.c_str()), -1);
    EXPECT_TRUE(exists(layer.get(), a));
  }
  memory_pair_free(nullptr);
  memory_pairs_free(nullptr, 3);
}

// The write over the older memory fails (the log refuses it, or the index takes no metadata
// changes): -1, and both memories stay as they were.
TEST(ConsolidatePair, UpdateWhoseWriteFailsKeepsBoth) {
  QZ_MemoryMetadata older = record(QZ_MEMORY_TYPE_FACT, 0.3, "old");
  QZ_MemoryMetadata newer = record(QZ_MEMORY_TYPE_EVENT, 0.9, "new");
  auto check_both_kept = [](QZ_Database* db, QZ_MemoryLayer* layer) {
    ASSERT_TRUE(exists(layer, "mem_1"));
    ASSERT_TRUE(exists(layer, "mem_2"));
    EXPECT_EQ(stored_pairs(db, "mem_1")["source"], "old");
    EXPECT_EQ(stored_pairs(db, "mem_1")["timestamp"], "1000");
    EXPECT_EQ(stored_pairs(db, "mem_2")["source"], "new");
  };
  {
    TempDir dir;
    Db db(db_open(dir.file("m.db").c_str(), kDim, QZ_INDEX_TYPE_FLAT));
    ASSERT_TRUE(db);
    Layer layer(memory_layer_create(db.get(), nullptr));
    add(layer.get(), "o", at(0, 1, 0), &older);
    add(layer.get(), "n", at(0, 1, 0), &newer);
    FaultIo io;
    io.fail_nth(FaultIo::kWrite, 1, ENOSPC);  // the update's log record
    EXPECT_EQ(memory_update_from_new(layer.get(), "mem_1", "mem_2"), -1);
    EXPECT_TRUE(io.fired());
    check_both_kept(db.get(), layer.get());
  }
  {
    Db db = open_db(kDim, QZ_INDEX_TYPE_IVFFLAT);
    const std::vector<float> training = random_rows(300, kDim, 4);
    ASSERT_EQ(db_ivfflat_train(db.get(), training.data(), 300, kDim), 0);
    Layer layer(memory_layer_create(db.get(), nullptr));
    add(layer.get(), "o", at(0, 1, 0), &older);
    add(layer.get(), "n", at(0, 1, 0), &newer);
    EXPECT_EQ(memory_update_from_new(layer.get(), "mem_1", "mem_2"), -1);
    EXPECT_EQ(memory_consolidate_pair(layer.get(), "mem_1", "mem_2", QZ_CONSOLIDATION_UPDATE),
              nullptr);
    check_both_kept(db.get(), layer.get());
  }
}

// The merged memory's embedding is the unit-length mean of the two stored embeddings, so two
// unrelated merged memories are not similar and a second pass merges nothing.
TEST(Merge, EmbeddingIsTheUnitMeanOfItsSources) {
  Db db = open_db(kDim, QZ_INDEX_TYPE_FLAT);
  Layer layer(memory_layer_create(db.get(), nullptr));
  std::vector<float> a(kDim, 0.0f), b(kDim, 0.0f);
  a[0] = 3.0f;
  b[1] = 4.0f;
  add(layer.get(), "a", a);
  add(layer.get(), "b", b);
  const std::string m = take(memory_merge(layer.get(), "mem_1", "mem_2"));
  const std::vector<float> got = stored_vector(db.get(), m);
  ASSERT_EQ(got.size(), kDim);
  // Mean (1.5, 2), length 2.5.
  EXPECT_NEAR(got[0], 0.6f, 1e-6f);
  EXPECT_NEAR(got[1], 0.8f, 1e-6f);
  for (size_t i = 2; i < kDim; ++i) EXPECT_EQ(got[i], 0.0f);

  // Opposite embeddings: a zero mean stays zero.
  std::vector<float> c = a, d = a;
  d[0] = -3.0f;
  add(layer.get(), "c", c);
  add(layer.get(), "d", d);
  const std::string z = take(memory_merge(layer.get(), "mem_4", "mem_5"));
  EXPECT_EQ(stored_vector(db.get(), z), std::vector<float>(kDim, 0.0f));
  ASSERT_EQ(memory_delete(layer.get(), z.c_str()), 0);
  ASSERT_EQ(memory_delete(layer.get(), m.c_str()), 0);

  // Two unrelated couples merged in one pass; the two merged memories stay apart.
  add(layer.get(), "e", at(0, 1, 0));
  add(layer.get(), "e'", at(0, 1, 5));
  add(layer.get(), "f", at(2, 3, 0));
  add(layer.get(), "f'", at(2, 3, 5));
  EXPECT_EQ(memory_consolidate(layer.get(), 0.9, QZ_CONSOLIDATION_MERGE), 2);
  Pairs pairs(8);
  EXPECT_EQ(pairs.find(layer.get(), 0.9), 0);
  EXPECT_EQ(pairs.n, 0u);
  EXPECT_EQ(memory_consolidate(layer.get(), 0.9, QZ_CONSOLIDATION_MERGE), 0);
  std::vector<QZ_ScrollResult> rows(16);
  ASSERT_EQ(db_scroll(db.get(), 0, rows.size(), rows.data()), 2);
  const std::vector<float> e = stored_vector(db.get(), "mem_11");
  ASSERT_EQ(e.size(), kDim);
  EXPECT_NEAR(e[0], std::cos(2.5 * M_PI / 180.0), 1e-6);
  EXPECT_NEAR(e[1], std::sin(2.5 * M_PI / 180.0), 1e-6);
}

}  // namespace

}  // namespace consolidation_test
