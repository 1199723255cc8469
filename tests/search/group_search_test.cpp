// Grouped search over a real in-memory database: bucket and hit order, the two cuts, hits that
// join no group, the fetch size and its defaults, and the argument checks.
#include "search/group_search.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "storage/database.h"
#include "storage/database_test_util.hpp"

namespace group_search_test {

namespace {

using qz_test::Db;

struct Row {
  float x;            // one-dimensional: the distance from the query 0 is |x|
  const char* value;  // the "author" pair, or null for a row without it
};

Db db_of(const std::vector<Row>& rows) {
  Db db(db_open(nullptr, 1, QZ_INDEX_TYPE_FLAT));
  for (const Row& r : rows) {
    const int rc = r.value ? db_add_vector_with_metadata(db.get(), &r.x, 1, "author", r.value)
                           : db_add_vector(db.get(), &r.x, 1);
    EXPECT_EQ(rc, 0);
  }
  return db;
}

struct Result {
  QZ_GroupedResult r{};
  ~Result() { group_search_free_result(&r); }
};

QZ_GroupSearchConfig by_author() {
  QZ_GroupSearchConfig c;
  group_search_config_init(&c);
  c.group_by = "author";
  return c;
}

// The groups as (value, [(position, distance)...]).
using Group = std::pair<std::string, std::vector<std::pair<size_t, float>>>;
std::vector<Group> groups_of(const QZ_GroupedResult& r) {
  std::vector<Group> out;
  for (size_t g = 0; g < r.group_count; ++g) {
    Group x{r.groups[g].group_value, {}};
    for (size_t i = 0; i < r.groups[g].hit_count; ++i)
      x.second.emplace_back(r.groups[g].hits[i].index, r.groups[g].hits[i].distance);
    out.push_back(x);
  }
  return out;
}

const float q0 = 0.0f;

TEST(GroupSearch, ConfigDefaults) {
  QZ_GroupSearchConfig c;
  std::memset(&c, 0xAB, sizeof c);
  group_search_config_init(&c);
  EXPECT_EQ(c.group_by, nullptr);
  EXPECT_EQ(c.group_limit, 10u);
  EXPECT_EQ(c.hits_per_group, 3u);
  EXPECT_EQ(c.distance_type, QZ_DISTANCE_EUCLIDEAN);
  EXPECT_EQ(c.oversample, 0u);
  group_search_config_init(nullptr);
}

TEST(GroupSearch, BucketsByBestDistanceHitsNearestFirst) {
  // Inserted out of distance order; the hit list is 0.1 (a), 0.2 (none), 0.3 (b), 0.5 (a).
  Db db = db_of({{0.5f, "a"}, {0.3f, "b"}, {-0.1f, "a"}, {0.2f, nullptr}});
  QZ_GroupSearchConfig c = by_author();
  Result res;
  ASSERT_EQ(group_search(db.get(), &q0, 1, &c, &res.r), 0);
  EXPECT_EQ(res.r.total_hits, 4u);
  const std::vector<Group> want = {{"a", {{0, 0.1f}, {3, 0.5f}}}, {"b", {{2, 0.3f}}}};
  EXPECT_EQ(groups_of(res.r), want);

  c.hits_per_group = 1;
  Result one;
  ASSERT_EQ(group_search(db.get(), &q0, 1, &c, &one.r), 0);
  const std::vector<Group> want_one = {{"a", {{0, 0.1f}}}, {"b", {{2, 0.3f}}}};
  EXPECT_EQ(groups_of(one.r), want_one);
}

TEST(GroupSearch, GroupLimitAndHitsPerGroupCut) {
  // Five authors, four rows each; author g's rows sit at g + 0.1 * j, so groups come in author
  // order and hits in row order.
  std::vector<Row> rows;
  static const char* names[] = {"g0", "g1", "g2", "g3", "g4"};
  for (int j = 0; j < 4; ++j)
    for (int g = 4; g >= 0; --g) rows.push_back({1.0f + g + 0.1f * j, names[g]});
  Db db = db_of(rows);
  QZ_GroupSearchConfig c = by_author();
  c.group_limit = 2;
  c.hits_per_group = 2;
  c.oversample = 20;
  Result res;
  ASSERT_EQ(group_search(db.get(), &q0, 1, &c, &res.r), 0);
  EXPECT_EQ(res.r.total_hits, 20u);
  ASSERT_EQ(res.r.group_count, 2u);
  std::vector<Group> got = groups_of(res.r);
  EXPECT_EQ(got[0].first, "g0");
  EXPECT_EQ(got[1].first, "g1");
  for (const Group& g : got) {
    ASSERT_EQ(g.second.size(), 2u);
    EXPECT_LT(g.second[0].second, g.second[1].second);
  }
  // Positions are places in the database's hit list: g0's rows are the four nearest.
  EXPECT_EQ(got[0].second[0].first, 0u);
  EXPECT_EQ(got[0].second[1].first, 1u);
  EXPECT_EQ(got[1].second[0].first, 4u);
}

TEST(GroupSearch, NoGroupAnswersZeroWithTotalHits) {
  Db db = db_of({{0.1f, nullptr}, {0.2f, nullptr}, {0.3f, nullptr}});
  QZ_GroupSearchConfig c = by_author();
  Result res;
  ASSERT_EQ(group_search(db.get(), &q0, 1, &c, &res.r), 0);
  EXPECT_EQ(res.r.total_hits, 3u);
  EXPECT_EQ(res.r.group_count, 0u);
  EXPECT_EQ(res.r.groups, nullptr);

  Db empty = db_of({});
  Result none;
  ASSERT_EQ(group_search(empty.get(), &q0, 1, &c, &none.r), 0);
  EXPECT_EQ(none.r.total_hits, 0u);
  EXPECT_EQ(none.r.group_count, 0u);
}

TEST(GroupSearch, GroupsByTheExactValueAndOtherKeysDoNotCount) {
  Db db(db_open(nullptr, 1, QZ_INDEX_TYPE_FLAT));
  const float xs[] = {0.1f, 0.2f, 0.3f, 0.4f};
  const char* k1[] = {"title", "author"};
  const char* v1[] = {"x", "A"};
  ASSERT_EQ(db_add_vector_with_rich_metadata(db.get(), &xs[0], 1, k1, v1, 2), 0);
  ASSERT_EQ(db_add_vector_with_metadata(db.get(), &xs[1], 1, "author", "a"), 0);
  ASSERT_EQ(db_add_vector_with_metadata(db.get(), &xs[2], 1, "Author", "a"), 0);
  ASSERT_EQ(db_add_vector_with_metadata(db.get(), &xs[3], 1, "author", ""), 0);
  QZ_GroupSearchConfig c = by_author();
  Result res;
  ASSERT_EQ(group_search(db.get(), &q0, 1, &c, &res.r), 0);
  const std::vector<Group> want = {{"A", {{0, 0.1f}}}, {"a", {{1, 0.2f}}}, {"", {{3, 0.4f}}}};
  EXPECT_EQ(groups_of(res.r), want);
}

TEST(GroupSearch, FetchSizeDefaultsAndBounds) {
  // 200 rows across 20 authors: the default fetch is 4 x 10 x 3 = 120 hits.
  std::vector<std::string> names;
  for (int a = 0; a < 20; ++a) names.push_back("au" + std::to_string(a));
  std::vector<Row> rows;
  for (int i = 0; i < 200; ++i)
    rows.push_back({0.01f * static_cast<float>(i), names[i % 20].c_str()});
  Db db = db_of(rows);

  QZ_GroupSearchConfig zero{};  // every field but group_by zero: all defaults
  zero.group_by = "author";
  Result def;
  ASSERT_EQ(group_search(db.get(), &q0, 1, &zero, &def.r), 0);
  EXPECT_EQ(def.r.total_hits, 120u);
  ASSERT_EQ(def.r.group_count, 10u);
  for (size_t g = 0; g < def.r.group_count; ++g) {
    EXPECT_EQ(def.r.groups[g].hit_count, 3u);
    EXPECT_EQ(def.r.groups[g].group_value, names[g]);  // row i is author i % 20, at 0.01 i
  }

  struct Case {
    size_t oversample, group_limit, hits_per_group, total;
  } cases[] = {
      {7, 0, 0, 7},                  // the caller's oversample as given
      {SIZE_MAX, 0, 0, 200},         // any size beyond the rows fetches every row
      {0, SIZE_MAX, SIZE_MAX, 200},  // a default product too large to hold
      {0, 1, 1, 4},
  };
  for (const Case& k : cases) {
    QZ_GroupSearchConfig c = by_author();
    c.oversample = k.oversample;
    c.group_limit = k.group_limit;
    c.hits_per_group = k.hits_per_group;
    Result r;
    ASSERT_EQ(group_search(db.get(), &q0, 1, &c, &r.r), 0) << k.oversample;
    EXPECT_EQ(r.r.total_hits, k.total) << k.oversample << " " << k.group_limit;
  }
}

TEST(GroupSearch, ArgumentChecks) {
  Db db = db_of({{0.1f, "a"}});
  Db wide(db_open(nullptr, 4, QZ_INDEX_TYPE_FLAT));
  const float q4[4] = {};
  QZ_GroupSearchConfig c = by_author();
  QZ_GroupSearchConfig no_key = c;
  no_key.group_by = nullptr;
  QZ_GroupSearchConfig bad_type = c;
  bad_type.distance_type = 5;
  QZ_GroupSearchConfig negative_type = c;
  negative_type.distance_type = -1;
  QZ_GroupedResult r{};
  EXPECT_EQ(group_search(nullptr, &q0, 1, &c, &r), -1);
  EXPECT_EQ(group_search(db.get(), nullptr, 1, &c, &r), -1);
  EXPECT_EQ(group_search(db.get(), &q0, 1, nullptr, &r), -1);
  EXPECT_EQ(group_search(db.get(), &q0, 1, &c, nullptr), -1);
  EXPECT_EQ(group_search(db.get(), &q0, 1, &no_key, &r), -1);
  EXPECT_EQ(group_search(db.get(), &q0, 0, &c, &r), -1);
  // A query shorter than the database's vectors is refused, never read past.
  EXPECT_EQ(group_search(wide.get(), q4, 1, &c, &r), -1);
  EXPECT_EQ(group_search(db.get(), q4, 4, &c, &r), -1);
  EXPECT_EQ(group_search(db.get(), &q0, 1, &bad_type, &r), -1);
  EXPECT_EQ(group_search(db.get(), &q0, 1, &negative_type, &r), -1);
  EXPECT_EQ(r.groups, nullptr);
  EXPECT_EQ(r.group_count, 0u);
  // Every distance type groups.
  for (int t = QZ_DISTANCE_EUCLIDEAN; t <= QZ_DISTANCE_HAMMING; ++t) {
    QZ_GroupSearchConfig ct = c;
    ct.distance_type = t;
    Result res;
    EXPECT_EQ(group_search(db.get(), &q0, 1, &ct, &res.r), 0) << t;
    EXPECT_EQ(res.r.group_count, 1u) << t;
  }
  group_search_free_result(nullptr);
  group_search_free_result(&r);  // an empty record is accepted, twice
  group_search_free_result(&r);
}

}  // namespace

}  // namespace group_search_test
