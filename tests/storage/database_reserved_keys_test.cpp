// Caller keys under the prefix of the file's own settings ("__qz__."): on every index type they
// survive a save and a reopen byte for byte and are never read as a setting, while files whose
// rows carry such keys unescaped (as every save wrote them before the escape) open as they did.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/crc32.hpp"
#include "storage/database.h"
#include "storage/database_file_util.hpp"
#include "storage/sparse_vector.h"

namespace database_reserved_keys_test {

using namespace qz_test;

namespace {

constexpr size_t kDim = 8;
constexpr size_t kRows = 10;
constexpr size_t kDeleted = 4;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Every row carries these (values suffixed with the row number) after its "n" pair: keys that
// name the settings of the types' sections, the bare prefix, one that looks like a doubled
// prefix, and values that hold the prefix.
const std::vector<std::pair<std::string, std::string>> kKeys = {
    {"__qz__.deleted", "1"},        {"__qz__.id", "7"},     {"__qz__.hnsw.distance", "1"},
    {"__qz__.hnsw.acorn", "1"},     {"__qz__.x", "v"},      {"__qz__.", "bare"},
    {"__qz__.__qz__.deleted", "1"}, {"__qz__.__qz__.", ""}, {"plain", "__qz__.deleted"},
    {"__qz_.near", "miss"},
};

Pairs pairs_of(const QZ_Metadata* m) {
  Pairs out;
  for (; m; m = m->next) out.emplace_back(m->key, m->value);
  return out;
}

std::string name_of(const Pairs& p) {
  for (const auto& [k, v] : p)
    if (k == "n") return v;
  return "?";
}

bool has_row_store(QZ_IndexType t) {
  return t == QZ_INDEX_TYPE_KDTREE || t == QZ_INDEX_TYPE_FLAT || t == QZ_INDEX_TYPE_HNSW ||
         t == QZ_INDEX_TYPE_LSH;
}

// Every live row's pairs, in list order, by the value of its "n" pair. Rows of a type without a
// row store are read from a filtered search for their own "n", which also shows the search finds
// them.
std::map<std::string, Pairs> live_rows(const QZ_Database* db, QZ_IndexType t) {
  std::map<std::string, Pairs> out;
  if (has_row_store(t)) {
    std::vector<QZ_ScrollResult> page(64);
    const int n = db_scroll(db, 0, page.size(), page.data());
    for (int i = 0; i < n; ++i) {
      Pairs p = pairs_of(page[i].metadata);
      out[name_of(p)] = p;
    }
  }
  const std::vector<float> rows = random_rows(kRows, kDim, 29);
  for (size_t i = 0; i < kRows; ++i) {
    const std::string n = std::to_string(i);
    Hits hits(2);
    const int got = db_search_filtered(db, &rows[i * kDim], 2, hits.data(), QZ_DISTANCE_EUCLIDEAN,
                                       "n", n.c_str());
    EXPECT_EQ(got, i == kDeleted ? 0 : 1) << t << " row " << i;
    if (got != 1 || !hits[0].vector) continue;
    Pairs p = pairs_of(hits[0].vector->metadata);
    EXPECT_EQ(name_of(p), n) << t;
    if (!has_row_store(t)) out[n] = p;
  }
  return out;
}

class ReservedKeys : public ::testing::TestWithParam<QZ_IndexType> {};

}  // namespace

TEST_P(ReservedKeys, CallerPairsSurviveSaveAndReopen) {
  const QZ_IndexType t = GetParam();
  TempDir dir;
  const std::string p = dir.file("db");
  const std::vector<float> train = random_rows(600, kDim, 17);
  const std::vector<float> rows = random_rows(kRows, kDim, 29);
  std::map<std::string, Pairs> before;
  {
    Db db(db_open(p.c_str(), kDim, t));
    ASSERT_TRUE(db) << t;
    ASSERT_EQ(train_for_type(db.get(), t, train.data(), 600, kDim), 0);
    for (size_t i = 0; i < kRows; ++i) {
      std::vector<std::string> values{std::to_string(i)};
      for (const auto& kv : kKeys) values.push_back(kv.second + std::to_string(i));
      std::vector<const char*> k{"n"}, v;
      for (const auto& kv : kKeys) k.push_back(kv.first.c_str());
      for (const auto& s : values) v.push_back(s.c_str());
      ASSERT_EQ(db_add_vector_with_rich_metadata(db.get(), &rows[i * kDim], kDim, k.data(),
                                                 v.data(), k.size()),
                0);
    }
    ASSERT_EQ(db_delete_vector_by_index(db.get(), kDeleted), 0);
    before = live_rows(db.get(), t);
    ASSERT_EQ(before.size(), kRows - 1) << t;
    for (const auto& [n, pairs] : before) ASSERT_EQ(pairs.size(), kKeys.size() + 1) << t;
    ASSERT_EQ(db_save(db.get(), nullptr), 0);
  }
  Db db(db_open(p.c_str(), kDim, t));
  ASSERT_TRUE(db) << t;
  const std::map<std::string, Pairs> after = live_rows(db.get(), t);
  ASSERT_EQ(after.size(), before.size()) << t;
  for (const auto& [n, pairs] : before) {
    Pairs want = pairs;
    if (t != QZ_INDEX_TYPE_LSH) std::reverse(want.begin(), want.end());
    ASSERT_TRUE(after.count(n)) << t << " row " << n;
    EXPECT_EQ(after.at(n), want) << t << " row " << n;
  }
  Hits hits(1);
  EXPECT_EQ(db_search(db.get(), &rows[0], 1, hits.data(), QZ_DISTANCE_EUCLIDEAN), 1) << t;
}

INSTANTIATE_TEST_SUITE_P(Types, ReservedKeys,
                         ::testing::Values(QZ_INDEX_TYPE_KDTREE, QZ_INDEX_TYPE_FLAT,
                                           QZ_INDEX_TYPE_HNSW, QZ_INDEX_TYPE_LSH, QZ_INDEX_TYPE_PQ,
                                           QZ_INDEX_TYPE_IVFFLAT, QZ_INDEX_TYPE_IVFSQ8,
                                           QZ_INDEX_TYPE_IVFTURBOQUANT, QZ_INDEX_TYPE_IVFPQ));

namespace {

constexpr size_t kSparseDim = 16;

// Each live document of a sparse database by its one term: its pairs in list order.
std::map<uint32_t, Pairs> sparse_docs(const QZ_Database* db) {
  std::vector<uint32_t> idx(kSparseDim);
  std::vector<float> val(kSparseDim, 1.0f);
  for (uint32_t i = 0; i < kSparseDim; ++i) idx[i] = i;
  QZ_SearchResult r[kSparseDim] = {};
  const int n = db_search_sparse(db, idx.data(), val.data(), kSparseDim, kSparseDim, r,
                                 QZ_DISTANCE_DOT_PRODUCT);
  std::map<uint32_t, Pairs> out;
  for (int i = 0; i < n; ++i)
    if (r[i].sparse_vector && r[i].sparse_vector->nnz == 1)
      out[r[i].sparse_vector->entries[0].index] = pairs_of(r[i].sparse_vector->metadata);
  qz_search_results_free(r, kSparseDim);
  return out;
}

}  // namespace

// A sparse database takes one pair per document: one document per key, and one deleted.
TEST(ReservedKeysSparse, CallerPairsSurviveSaveAndReopen) {
  TempDir dir;
  const std::string p = dir.file("db");
  std::map<uint32_t, Pairs> want;
  {
    Db db(db_open(p.c_str(), kSparseDim, QZ_INDEX_TYPE_SPARSE));
    ASSERT_TRUE(db);
    for (uint32_t d = 0; d <= kKeys.size(); ++d) {
      const float one = 1.0f;
      const bool plain = d == kKeys.size();
      const char* k = plain ? "n" : kKeys[d].first.c_str();
      const char* v = plain ? "last" : kKeys[d].second.c_str();
      ASSERT_EQ(db_add_sparse_vector(db.get(), &d, &one, 1, kSparseDim, k, v), 0);
      want[d] = {{k, v}};
    }
    ASSERT_EQ(db_delete_vector_by_index(db.get(), 2), 0);
    want.erase(2);
    ASSERT_EQ(sparse_docs(db.get()), want);
    ASSERT_EQ(db_save(db.get(), nullptr), 0);
  }
  Db db(db_open(p.c_str(), kSparseDim, QZ_INDEX_TYPE_SPARSE));
  ASSERT_TRUE(db);
  EXPECT_EQ(sparse_docs(db.get()), want);
}

namespace {

// The bytes of a saved file with every "__qY__." turned into "__qz__." and its trailing CRC made
// good again: what a save before the escape wrote for rows whose keys carried the prefix.
std::vector<unsigned char> as_unescaped(std::vector<unsigned char> b) {
  const std::string from = "__qY__.", to = "__qz__.";
  size_t turned = 0;
  for (size_t at = 0; at + from.size() <= b.size(); ++at) {
    if (std::memcmp(&b[at], from.data(), from.size()) != 0) continue;
    std::memcpy(&b[at], to.data(), to.size());
    ++turned;
  }
  EXPECT_GT(turned, 0u);
  EXPECT_GE(b.size(), 4u);
  const uint32_t crc = qz::crc32(b.data(), b.size() - 4);
  for (int i = 0; i < 4; ++i) b[b.size() - 4 + i] = static_cast<unsigned char>(crc >> (8 * i));
  return b;
}

}  // namespace

// In such a file a row's "__qz__.deleted" still marks it deleted and its other "__qz__." pairs
// are still dropped; rows deleted through the database stay deleted.
TEST(ReservedKeysOldFiles, UnescapedPairsReadAsBefore) {
  TempDir dir;
  {
    const std::string p = dir.file("hnsw");
    const std::vector<float> rows = random_rows(6, kDim, 31);
    {
      Db db(db_open(p.c_str(), kDim, QZ_INDEX_TYPE_HNSW));
      ASSERT_TRUE(db);
      for (size_t i = 0; i < 6; ++i) {
        const std::string n = std::to_string(i);
        const char* k[] = {"n", i == 2 ? "__qY__.deleted" : "__qY__.x"};
        const char* v[] = {n.c_str(), "1"};
        ASSERT_EQ(db_add_vector_with_rich_metadata(db.get(), &rows[i * kDim], kDim, k, v, 2), 0);
      }
      ASSERT_EQ(db_delete_vector_by_index(db.get(), 1), 0);
      ASSERT_EQ(db_save(db.get(), nullptr), 0);
    }
    const std::vector<unsigned char> old = as_unescaped(read_bytes(p));
    Db db(db_open_from_memory(old.data(), old.size(), kDim, QZ_INDEX_TYPE_HNSW));
    ASSERT_TRUE(db);
    std::vector<QZ_ScrollResult> page(8);
    ASSERT_EQ(db_scroll(db.get(), 0, page.size(), page.data()), 4);
    const size_t live[] = {0, 3, 4, 5};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(page[i].index, live[i]);
      EXPECT_EQ(pairs_of(page[i].metadata), (Pairs{{"n", std::to_string(live[i])}}));
    }
  }
  {
    const std::string p = dir.file("sparse");
    {
      Db db(db_open(p.c_str(), kSparseDim, QZ_INDEX_TYPE_SPARSE));
      ASSERT_TRUE(db);
      const float one = 1.0f;
      for (uint32_t d = 0; d < 4; ++d) {
        const char* k = d == 1 ? "__qY__.deleted" : d == 3 ? "__qY__.x" : "n";
        ASSERT_EQ(db_add_sparse_vector(db.get(), &d, &one, 1, kSparseDim, k, "1"), 0);
      }
      ASSERT_EQ(db_delete_vector_by_index(db.get(), 0), 0);
      ASSERT_EQ(db_save(db.get(), nullptr), 0);
    }
    const std::vector<unsigned char> old = as_unescaped(read_bytes(p));
    Db db(db_open_from_memory(old.data(), old.size(), kSparseDim, QZ_INDEX_TYPE_SPARSE));
    ASSERT_TRUE(db);
    EXPECT_EQ(sparse_docs(db.get()), (std::map<uint32_t, Pairs>{{2, {{"n", "1"}}}, {3, {}}}));
  }
}

}  // namespace database_reserved_keys_test
