// The metadata index: posting-list order, duplicates, removal, re-indexing, and that deleting a
// row costs only that row's own pairs.
#include "multimodal/metadata_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "multimodal/metadata_index_rows.hpp"
#include "schema/vector.h"

namespace metadata_index_test {

namespace {

struct IndexPtr {
  QZ_MetadataIndex* p = metadata_index_create();
  ~IndexPtr() { metadata_index_destroy(p); }
  operator QZ_MetadataIndex*() const { return p; }
};

std::vector<size_t> rows_of(const QZ_MetadataIndex* idx, const char* k, const char* v) {
  std::vector<size_t> out(metadata_index_count(idx, k, v) + 1);
  int n = metadata_index_query(idx, k, v, out.data(), out.size());
  EXPECT_GE(n, 0);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  EXPECT_EQ(out.size(), metadata_index_count(idx, k, v));
  return out;
}

enum class Do { Add, Remove, RemoveRow };
struct Op {
  Do what;
  const char* key;
  const char* value;
  size_t row;
};

struct Case {
  const char* name;
  std::vector<Op> ops;
  const char* key;
  const char* value;
  std::vector<size_t> want;
};

TEST(MetadataIndex, PostingListOrderTable) {
  std::vector<Op> seventeen;
  for (size_t r : {40, 3, 17, 99, 0, 5, 12, 8, 77, 61, 2, 33, 21, 14, 90, 6, 1000})
    seventeen.push_back({Do::Add, "c", "x", r});
  const std::vector<Case> cases = {
      {"duplicate add keeps one", {{Do::Add, "c", "x", 7}, {Do::Add, "c", "x", 7}}, "c", "x", {7}},
      {"seventeen rows keep add order (list grows past 16)",
       seventeen,
       "c",
       "x",
       {40, 3, 17, 99, 0, 5, 12, 8, 77, 61, 2, 33, 21, 14, 90, 6, 1000}},
      {"remove middle keeps order",
       {{Do::Add, "c", "x", 3},
        {Do::Add, "c", "x", 5},
        {Do::Add, "c", "x", 9},
        {Do::Remove, "c", "x", 5}},
       "c",
       "x",
       {3, 9}},
      {"re-added row goes to the end",
       {{Do::Add, "c", "x", 3},
        {Do::Add, "c", "x", 5},
        {Do::Remove, "c", "x", 3},
        {Do::Add, "c", "x", 3}},
       "c",
       "x",
       {5, 3}},
      {"every row removed leaves an empty pair",
       {{Do::Add, "c", "x", 1},
        {Do::Add, "c", "x", 2},
        {Do::Remove, "c", "x", 2},
        {Do::Remove, "c", "x", 1}},
       "c",
       "x",
       {}},
      {"remove of an unlisted row or pair changes nothing",
       {{Do::Add, "c", "x", 1},
        {Do::Remove, "c", "x", 2},
        {Do::Remove, "c", "y", 1},
        {Do::Remove, "d", "x", 1}},
       "c",
       "x",
       {1}},
      {"letter case makes a different key",
       {{Do::Add, "c", "x", 1}, {Do::Add, "C", "x", 2}},
       "c",
       "x",
       {1}},
      {"letter case makes a different value",
       {{Do::Add, "c", "x", 1}, {Do::Add, "c", "X", 2}},
       "c",
       "X",
       {2}},
      {"key and value do not run together",
       {{Do::Add, "ab", "c", 1}, {Do::Add, "a", "bc", 2}},
       "a",
       "bc",
       {2}},
      {"empty strings are a pair like any other",
       {{Do::Add, "", "", 4}, {Do::Add, "", "x", 5}},
       "",
       "",
       {4}},
      {"largest row number is stored",
       {{Do::Add, "c", "x", SIZE_MAX}, {Do::Add, "c", "x", 0}},
       "c",
       "x",
       {SIZE_MAX, 0}},
      {"remove_vector drops the row from every pair, order kept",
       {{Do::Add, "c", "x", 1},
        {Do::Add, "c", "x", 2},
        {Do::Add, "d", "y", 2},
        {Do::Add, "c", "x", 3},
        {Do::RemoveRow, nullptr, nullptr, 2}},
       "c",
       "x",
       {1, 3}},
      {"remove_vector of an unknown row changes nothing",
       {{Do::Add, "c", "x", 1}, {Do::RemoveRow, nullptr, nullptr, 9}},
       "c",
       "x",
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexPtr idx;
    ASSERT_NE(idx.p, nullptr);
    for (const Op& op : c.ops) {
      int rc = op.what == Do::Add      ? metadata_index_add(idx, op.key, op.value, op.row)
               : op.what == Do::Remove ? metadata_index_remove(idx, op.key, op.value, op.row)
                                       : metadata_index_remove_vector(idx, op.row);
      ASSERT_EQ(rc, 0);
    }
    EXPECT_EQ(rows_of(idx, c.key, c.value), c.want);
  }
}

TEST(MetadataIndex, QueryLimitsAndNullArguments) {
  IndexPtr idx;
  for (size_t r : {8, 6, 4, 2, 0}) ASSERT_EQ(metadata_index_add(idx, "k", "v", r), 0);
  size_t out[5] = {};
  EXPECT_EQ(metadata_index_query(idx, "k", "v", out, 2), 2);
  EXPECT_EQ(out[0], 8u);
  EXPECT_EQ(out[1], 6u);
  EXPECT_EQ(out[2], 0u);  // nothing beyond max_indices is written
  EXPECT_EQ(metadata_index_query(idx, "k", "v", out, 0), -1);
  EXPECT_EQ(metadata_index_query(idx, "k", "nope", out, 5), 0);
  EXPECT_EQ(metadata_index_query(nullptr, "k", "v", out, 5), -1);
  EXPECT_EQ(metadata_index_query(idx, nullptr, "v", out, 5), -1);
  EXPECT_EQ(metadata_index_query(idx, "k", nullptr, out, 5), -1);
  EXPECT_EQ(metadata_index_query(idx, "k", "v", nullptr, 5), -1);

  EXPECT_EQ(metadata_index_count(idx, "k", "v"), 5u);
  EXPECT_EQ(metadata_index_count(nullptr, "k", "v"), 0u);
  EXPECT_EQ(metadata_index_count(idx, nullptr, "v"), 0u);
  EXPECT_EQ(metadata_index_count(idx, "k", nullptr), 0u);

  EXPECT_EQ(metadata_index_add(nullptr, "k", "v", 1), -1);
  EXPECT_EQ(metadata_index_add(idx, nullptr, "v", 1), -1);
  EXPECT_EQ(metadata_index_add(idx, "k", nullptr, 1), -1);
  EXPECT_EQ(metadata_index_remove(nullptr, "k", "v", 1), -1);
  EXPECT_EQ(metadata_index_remove(idx, nullptr, "v", 1), -1);
  EXPECT_EQ(metadata_index_remove(idx, "k", nullptr, 1), -1);
  EXPECT_EQ(metadata_index_remove_vector(nullptr, 1), -1);
  EXPECT_EQ(metadata_index_update(nullptr, 1, nullptr, nullptr), -1);
  metadata_index_destroy(nullptr);
  EXPECT_EQ(metadata_index_count(idx, "k", "v"), 5u);
}

QZ_Metadata* list_of(std::vector<const char*> keys, std::vector<const char*> values) {
  return metadata_from_keys_values(keys.data(), values.data(), keys.size());
}

TEST(MetadataIndex, UpdateRemovesOldPairsThenAddsNew) {
  IndexPtr idx;
  QZ_Metadata* old_list = list_of({"color", "size"}, {"red", "L"});
  QZ_Metadata* new_list = list_of({"color", "size"}, {"blue", "L"});

  // A null old list only adds.
  ASSERT_EQ(metadata_index_update(idx, 1, nullptr, old_list), 0);
  ASSERT_EQ(metadata_index_add(idx, "size", "L", 2), 0);
  EXPECT_EQ(rows_of(idx, "color", "red"), (std::vector<size_t>{1}));
  EXPECT_EQ(rows_of(idx, "size", "L"), (std::vector<size_t>{1, 2}));

  // A pair in both lists is removed and added again, so the row moves to the end of its list.
  ASSERT_EQ(metadata_index_update(idx, 1, old_list, new_list), 0);
  EXPECT_EQ(rows_of(idx, "color", "red"), (std::vector<size_t>{}));
  EXPECT_EQ(rows_of(idx, "color", "blue"), (std::vector<size_t>{1}));
  EXPECT_EQ(rows_of(idx, "size", "L"), (std::vector<size_t>{2, 1}));

  // A null new list only removes.
  ASSERT_EQ(metadata_index_update(idx, 1, new_list, nullptr), 0);
  EXPECT_EQ(rows_of(idx, "color", "blue"), (std::vector<size_t>{}));
  EXPECT_EQ(rows_of(idx, "size", "L"), (std::vector<size_t>{2}));

  // Nodes without a key or value are passed over; the rest are still applied.
  QZ_Metadata hole{nullptr, const_cast<char*>("x"), nullptr};
  QZ_Metadata tail{const_cast<char*>("t"), const_cast<char*>("1"), nullptr};
  hole.next = &tail;
  EXPECT_EQ(metadata_index_update(idx, 3, nullptr, &hole), 0);
  EXPECT_EQ(rows_of(idx, "t", "1"), (std::vector<size_t>{3}));

  metadata_free(old_list);
  metadata_free(new_list);
}

// Random operations against a plain model with order-keeping erase: catches any drift between the
// compacted lists and the order callers see. Row numbers come close together (as a database's
// do) or also far beyond the rows held, so rows are kept both ways the index keeps them and
// move between them as the rows held grow.
struct RowDraw {
  const char* name;
  size_t (*draw)(std::mt19937&);
};

const RowDraw kRowDraws[] = {
    {"dense", [](std::mt19937& g) -> size_t { return g() % 300; }},
    {"dense and far",
     [](std::mt19937& g) -> size_t {
       switch (g() % 4) {
         case 0:
           return g() % 300;
         case 1:
           return 1000 + g() % 4000;
         case 2:
           return size_t{1} << (20 + g() % 40);
         default:
           return SIZE_MAX - g() % 3;
       }
     }},
};

void churn(size_t (*draw)(std::mt19937&)) {
  std::mt19937 rng(20240611);
  const char* keys[] = {"a", "b", "c"};
  const char* values[] = {"0", "1", "2", "3"};
  std::map<std::pair<std::string, std::string>, std::vector<size_t>> model;
  auto model_add = [&](const char* k, const char* v, size_t r) {
    auto& l = model[{k, v}];
    if (std::find(l.begin(), l.end(), r) == l.end()) l.push_back(r);
  };
  auto model_remove = [&](const char* k, const char* v, size_t r) {
    auto& l = model[{k, v}];
    l.erase(std::remove(l.begin(), l.end(), r), l.end());
  };
  IndexPtr idx;
  for (int step = 0; step < 40000; ++step) {
    const char* k = keys[rng() % 3];
    const char* v = values[rng() % 4];
    size_t r = draw(rng);
    switch (rng() % 10) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
        ASSERT_EQ(metadata_index_add(idx, k, v, r), 0);
        model_add(k, v, r);
        break;
      case 5:
      case 6:
      case 7:
        ASSERT_EQ(metadata_index_remove(idx, k, v, r), 0);
        model_remove(k, v, r);
        break;
      case 8:
        ASSERT_EQ(metadata_index_remove_vector(idx, r), 0);
        for (auto& [pair, l] : model) l.erase(std::remove(l.begin(), l.end(), r), l.end());
        break;
      default: {
        QZ_Metadata* o = list_of({k}, {v});
        QZ_Metadata* n = list_of({keys[rng() % 3]}, {values[rng() % 4]});
        ASSERT_EQ(metadata_index_update(idx, r, o, n), 0);
        model_remove(o->key, o->value, r);
        model_add(n->key, n->value, r);
        metadata_free(o);
        metadata_free(n);
      }
    }
    if (step % 97 == 0) {
      for (auto& [pair, l] : model)
        ASSERT_EQ(rows_of(idx, pair.first.c_str(), pair.second.c_str()), l) << "step " << step;
    }
  }
}

TEST(MetadataIndex, LongListsKeepTheirRowsAcrossGrowthAndCompaction) {
  // One pair on every row, another on every third, added one row at a time: the long list
  // leaves its vector at 4096 slots and the rows' own lists span a dozen chunks. Every list must
  // read in insertion order at each growth, after most of its rows go (compaction, the list
  // back in a vector) and after it grows again.
  IndexPtr idx;
  constexpr size_t kRows = 12000;
  std::vector<size_t> all, thirds;
  for (size_t r = 0; r < kRows; ++r) {
    ASSERT_EQ(metadata_index_add(idx, "t", "a", r), 0);
    all.push_back(r);
    if (r % 3 == 0) {
      ASSERT_EQ(metadata_index_add(idx, "t", "b", r), 0);
      thirds.push_back(r);
    }
    if ((r & (r + 1)) == 0 || r == 4096 || r == kRows - 1) {  // 2^k - 1, and past the boundary
      ASSERT_EQ(rows_of(idx, "t", "a"), all) << "row " << r;
      ASSERT_EQ(rows_of(idx, "t", "b"), thirds) << "row " << r;
    }
  }
  // Most rows go, from the front: dead slots outnumber live ones and the list is compacted.
  std::vector<size_t> left;
  for (size_t r = 0; r < kRows; ++r) {
    if (r % 10 != 0) {
      ASSERT_EQ(metadata_index_remove_vector(idx, r), 0);
    } else {
      left.push_back(r);
    }
  }
  ASSERT_EQ(rows_of(idx, "t", "a"), left);
  std::vector<size_t> thirds_left;
  for (size_t r : thirds)
    if (r % 10 == 0) thirds_left.push_back(r);
  ASSERT_EQ(rows_of(idx, "t", "b"), thirds_left);
  for (size_t r = kRows; r < kRows + 5000; ++r) {
    ASSERT_EQ(metadata_index_add(idx, "t", "a", r), 0);
    left.push_back(r);
  }
  EXPECT_EQ(rows_of(idx, "t", "a"), left);
  const std::shared_ptr<const qz::meta::RowSet> set = qz::meta::pair_rows(idx, "t", "a");
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->ids, left);
}

TEST(MetadataIndex, MatchesPlainModelUnderRandomChurn) {
  for (const RowDraw& rd : kRowDraws) {
    SCOPED_TRACE(rd.name);
    churn(rd.draw);
  }
}

// Deleting rows one by one from a large index: a whole-index scan per delete would make this
// take minutes (tens of billions of visits); visiting only the row's own pairs takes milliseconds.
TEST(MetadataIndex, RemoveVectorTouchesOnlyTheRowsPairs) {
  IndexPtr idx;
  const size_t rows = 100000;
  for (size_t r = 0; r < rows; ++r) {
    ASSERT_EQ(metadata_index_add(idx, "id", std::to_string(r).c_str(), r), 0);
    ASSERT_EQ(metadata_index_add(idx, "parity", r % 2 ? "odd" : "even", r), 0);
  }
  auto start = std::chrono::steady_clock::now();
  for (size_t r = 0; r < rows; r += 2) ASSERT_EQ(metadata_index_remove_vector(idx, r), 0);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(secs, 120.0);  // a hang guard on a busy machine; the scan per delete takes far longer
  EXPECT_EQ(metadata_index_count(idx, "parity", "even"), 0u);
  EXPECT_EQ(metadata_index_count(idx, "parity", "odd"), rows / 2);
  EXPECT_EQ(metadata_index_count(idx, "id", "4"), 0u);
  EXPECT_EQ(rows_of(idx, "id", "5"), (std::vector<size_t>{5}));
  size_t first[3];
  ASSERT_EQ(metadata_index_query(idx, "parity", "odd", first, 3), 3);
  EXPECT_EQ(first[0], 1u);
  EXPECT_EQ(first[1], 3u);
  EXPECT_EQ(first[2], 5u);
}

// The row set a filtered search tests: the live rows ascending, with their bits in kept (large)
// sets only, and never a set from before a change to the pair's list.
TEST(MetadataIndex, PairRowsFollowEveryChange) {
  for (size_t rows : {size_t{50}, qz::meta::kCachedRows * 2}) {
    IndexPtr idx;
    // Added out of order: the set comes back ascending.
    for (size_t r = rows; r-- > 0;)
      ASSERT_EQ(metadata_index_add(idx, "tag", r % 3 ? "b" : "a", r), 0);
    auto check = [&](const std::vector<size_t>& want) {
      auto set = qz::meta::pair_rows(idx, "tag", "b");
      ASSERT_TRUE(set);
      EXPECT_EQ(set->ids, want);
      if (want.size() < qz::meta::kCachedRows) {
        EXPECT_TRUE(set->bits.empty());
        return;
      }
      size_t bits = 0;
      for (uint64_t w : set->bits) bits += static_cast<size_t>(__builtin_popcountll(w));
      EXPECT_EQ(bits, want.size());
      for (size_t r : want) EXPECT_TRUE((set->bits[r / 64] >> (r % 64)) & 1u) << r;
    };
    std::vector<size_t> want;
    for (size_t r = 0; r < rows; ++r)
      if (r % 3) want.push_back(r);
    check(want);
    check(want);  // asked again: the same set
    ASSERT_EQ(metadata_index_remove_vector(idx, 1), 0);
    want.erase(want.begin());
    check(want);
    ASSERT_EQ(metadata_index_add(idx, "tag", "b", rows + 7), 0);
    want.push_back(rows + 7);
    check(want);
    const char* key[] = {"tag"};
    const char* b[] = {"b"};
    const char* a[] = {"a"};
    QZ_Metadata* before = metadata_from_keys_values(key, b, 1);
    QZ_Metadata* after = metadata_from_keys_values(key, a, 1);
    ASSERT_EQ(metadata_index_update(idx, 2, before, after), 0);
    metadata_free(before);
    metadata_free(after);
    want.erase(std::find(want.begin(), want.end(), size_t{2}));
    check(want);
    EXPECT_FALSE(qz::meta::pair_rows(idx, "tag", "none"));
    EXPECT_FALSE(qz::meta::pair_rows(idx, nullptr, "b"));
  }
}

}  // namespace

}  // namespace metadata_index_test
