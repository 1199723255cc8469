// SQL statements run against a database: result shapes and metadata text, filtered ANN, ORDER BY,
// UPDATE's merge, DELETE, changes that fail in the log, the execution messages, and EXPLAIN plans
// byte for byte.
#include "features/sql.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/fault_io.hpp"
#include "core/temp_dir_util.hpp"
#include "schema/vector.h"
#include "storage/database.h"
#include "storage/database_ivf.h"
#include "storage/database_ivfturboquant.h"

namespace sql_test {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct DbClose {
  void operator()(QZ_Database* db) const { db_close(db); }
};
using Db = std::unique_ptr<QZ_Database, DbClose>;

// Adds a row (1, y) whose metadata list holds `pairs` in the given order (each new key is put
// at the head of the list, so they are handed over last first).
void add_row(QZ_Database* db, float y, const Pairs& pairs) {
  std::vector<const char*> k, v;
  for (size_t i = pairs.size(); i-- > 0;) {
    k.push_back(pairs[i].first.c_str());
    v.push_back(pairs[i].second.c_str());
  }
  const float row[2] = {1.0f, y};
  ASSERT_EQ(db_add_vector_with_rich_metadata(db, row, 2, k.data(), v.data(), k.size()), 0);
}

// Eight rows (1, i), rows 2 and 5 deleted; nearer to (1, 0) means a lower row number.
void fill(QZ_Database* db) {
  const Pairs rows[] = {
      {{"name", "alice"}, {"score", "10"}, {"grp", "a"}},
      {{"name", "bob"}, {"score", "9.5"}, {"grp", "b"}},
      {{"name", "carol"}, {"score", "3"}, {"grp", "a"}},
      {{"name", "dave"}, {"score", "abc"}, {"grp", "a"}},
      {},
      {{"name", "gone"}, {"grp", "b"}},
      {{"name", "a\"b\\c\t\x01\xc3\xa9"}, {"score", "-2"}, {"grp", "b"}},
      {{"name", "eve"}, {"score", "1e1"}, {"grp", "a"}},
  };
  for (size_t i = 0; i < 8; ++i) add_row(db, float(i), rows[i]);
  ASSERT_EQ(db_delete_vector_by_index(db, 2), 0);
  ASSERT_EQ(db_delete_vector_by_index(db, 5), 0);
}

// A result read back as plain values; the record is released.
struct Rows {
  std::vector<std::string> columns;
  std::vector<size_t> indices;
  std::vector<float> distances;
  std::vector<std::string> metadata;
  bool has_distances = false;
  bool has_metadata = false;
};

class Sql {
 public:
  explicit Sql(QZ_Database* db) : eng_(sql_create(db)) { EXPECT_TRUE(eng_); }
  ~Sql() { sql_destroy(eng_); }
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;

  // The rows of a statement that must succeed.
  Rows rows(const std::string& q) {
    QZ_SQLResult r{};
    Rows out;
    EXPECT_EQ(sql_execute(eng_, q.c_str(), &r), 0) << q << ": " << sql_last_error(eng_);
    EXPECT_STREQ(sql_last_error(eng_), "");
    for (size_t i = 0; i < r.column_count; ++i) out.columns.push_back(r.column_names[i]);
    out.has_distances = r.distances != nullptr;
    out.has_metadata = r.metadata_jsons != nullptr;
    for (size_t i = 0; i < r.row_count; ++i) {
      out.indices.push_back(r.indices[i]);
      if (r.distances) out.distances.push_back(r.distances[i]);
      if (r.metadata_jsons) out.metadata.push_back(r.metadata_jsons[i]);
    }
    sql_free_result(&r);
    return out;
  }
  std::vector<size_t> indices(const std::string& q) { return rows(q).indices; }
  size_t count(const std::string& q) {
    Rows r = rows(q);
    EXPECT_EQ(r.indices.size(), 1u) << q;
    return r.indices.empty() ? SIZE_MAX : r.indices[0];
  }
  // The message of a statement that must fail; the result record stays as it was.
  std::string error(const std::string& q) {
    QZ_SQLResult r{};
    r.row_count = 77;
    EXPECT_EQ(sql_execute(eng_, q.c_str(), &r), -1) << q;
    EXPECT_EQ(r.row_count, 77u) << "a failed statement writes no result";
    EXPECT_EQ(r.indices, nullptr);
    return sql_last_error(eng_);
  }
  std::string explain(const std::string& q, size_t size = 4096) {
    std::vector<char> plan(size, 'X');
    if (sql_explain(eng_, q.c_str(), plan.data(), size) != 0)
      return std::string("!") + sql_last_error(eng_);
    return plan.data();
  }
  QZ_SQLEngine* get() { return eng_; }

 private:
  QZ_SQLEngine* eng_;
};

using V = std::vector<size_t>;

}  // namespace

TEST(Sql, ResultShapesAndMetadataText) {
  Db db(db_open(nullptr, 2, QZ_INDEX_TYPE_FLAT));
  fill(db.get());
  Sql sql(db.get());

  Rows c = sql.rows("SELECT COUNT(*) FROM t");
  EXPECT_EQ(c.columns, (std::vector<std::string>{"count"}));
  EXPECT_EQ(c.indices, V{6});
  EXPECT_FALSE(c.has_metadata);
  EXPECT_FALSE(c.has_distances);
  EXPECT_EQ(sql.count("select count(*) from t where grp = 'a'"), 3u);

  Rows all = sql.rows("SELECT * FROM t");
  EXPECT_EQ(all.columns, (std::vector<std::string>{"index", "metadata"}));
  EXPECT_FALSE(all.has_distances);
  EXPECT_EQ(all.indices, (V{0, 1, 3, 4, 6, 7}));
  ASSERT_EQ(all.metadata.size(), 6u);
  EXPECT_EQ(all.metadata[0], R"({"name":"alice","score":"10","grp":"a"})");
  EXPECT_EQ(all.metadata[3], "{}");
  EXPECT_EQ(all.metadata[4],
            "{\"name\":\"a\\\"b\\\\c\\t\\u0001\xc3\xa9\",\"score\":\"-2\",\"grp\":\"b\"}");

  Rows none = sql.rows("SELECT * FROM t LIMIT 0");
  EXPECT_EQ(none.columns, (std::vector<std::string>{"index", "metadata"}));
  EXPECT_TRUE(none.indices.empty());
  EXPECT_EQ(sql.indices("SELECT name, score FROM t WHERE grp = 'a' LIMIT 2"), (V{0, 3}));
  EXPECT_EQ(sql.indices("SELECT * FROM t WHERE name LIKE '%e'"), (V{0, 3, 7}));
  EXPECT_EQ(sql.indices("SELECT * FROM t WHERE score > 5"), (V{0, 1, 7}));
  EXPECT_EQ(sql.indices("SELECT * FROM t WHERE NOT score > 5"), (V{3, 4, 6}));

  // Null arguments and releases.
  QZ_SQLResult r{};
  EXPECT_EQ(sql_execute(nullptr, "SELECT * FROM t", &r), -1);
  EXPECT_EQ(sql_execute(sql.get(), nullptr, &r), -1);
  EXPECT_EQ(sql_execute(sql.get(), "SELECT * FROM t", nullptr), -1);
  EXPECT_STREQ(sql_last_error(nullptr), "");
  EXPECT_EQ(sql_create(nullptr), nullptr);
  sql_destroy(nullptr);
  sql_free_result(nullptr);
  ASSERT_EQ(sql_execute(sql.get(), "SELECT * FROM t", &r), 0);
  sql_free_result(&r);
  EXPECT_EQ(r.row_count, 0u);
  EXPECT_EQ(r.column_names, nullptr);
  sql_free_result(&r);  // a second release does nothing
}

TEST(Sql, AnnSearchAndItsFilter) {
  Db db(db_open(nullptr, 2, QZ_INDEX_TYPE_FLAT));
  fill(db.get());
  Sql sql(db.get());

  Rows r = sql.rows("SELECT * FROM t ANN(query=[1, 0], k=3, metric=euclidean)");
  EXPECT_EQ(r.columns, (std::vector<std::string>{"index", "distance", "metadata"}));
  EXPECT_EQ(r.indices, (V{0, 1, 3}));
  ASSERT_EQ(r.distances.size(), 3u);
  {
    const float q[2] = {1, 0};
    std::vector<QZ_SearchResult> hits(3);
    ASSERT_EQ(db_search(db.get(), q, 3, hits.data(), QZ_DISTANCE_EUCLIDEAN), 3);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(r.distances[i], hits[i].distance);
    qz_search_results_free(hits.data(), 3);
  }
  // A hit's text lists the row's pairs in list order, as a scan does, though the flat index's
  // hit copies hold them last first.
  EXPECT_EQ(r.metadata[1], R"({"name":"bob","score":"9.5","grp":"b"})");
  EXPECT_EQ(r.metadata[2], R"({"name":"dave","score":"abc","grp":"a"})");

  // Filtered: fewer than k only when fewer live rows match.
  EXPECT_EQ(sql.indices("SELECT * FROM t ANN(query=[1,0], k=5, metric=euclidean) WHERE grp = 'b'"),
            (V{1, 6}));
  // k=1 first looks at 4 candidates (rows 0, 1, 3, 4), then widens until it meets eve, the sixth
  // nearest.
  EXPECT_EQ(sql.indices("SELECT * FROM t ANN(query=[1,0], k=1, metric=euclidean) "
                        "WHERE name = 'eve'"),
            V{7});
  EXPECT_EQ(sql.indices("SELECT * FROM t ANN(query=[1,0], k=2, metric=euclidean) "
                        "WHERE name = 'eve'"),
            V{7});
  // k beyond the count, LIMIT after the search, ORDER BY over the kept hits.
  EXPECT_EQ(sql.indices("SELECT * FROM t ANN(query=[1,0], k=9007199254740991, metric=euclidean)"),
            (V{0, 1, 3, 4, 6, 7}));
  EXPECT_EQ(sql.indices("SELECT * FROM t ANN(query=[1,0], k=4, metric=euclidean) LIMIT 2"),
            (V{0, 1}));
  EXPECT_EQ(sql.indices("SELECT * FROM t ANN(query=[1,0], k=4, metric=euclidean) "
                        "ORDER BY score LIMIT 3"),
            (V{1, 0, 3}));
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM t ANN(query=[1,0], k=1)"), 6u) << "ANN ignored";

  EXPECT_EQ(sql.error("SELECT * FROM t ANN(query=[1,2,3])"),
            "ANN query dimension 3 does not match database dimension 2");

  Db empty(db_open(nullptr, 2, QZ_INDEX_TYPE_HNSW));
  Sql on_empty(empty.get());
  Rows e = on_empty.rows("SELECT * FROM t ANN(query=[1,0], k=5) WHERE a = 1");
  EXPECT_EQ(e.columns.size(), 3u);
  EXPECT_TRUE(e.indices.empty());
}

// A predicate that 5 of 500 rows meet, those rows far from the query: the ANN search still
// returns min(k, 5) of them, nearest first, on an exact and on an approximate index.
TEST(Sql, AnnWhereOfRareRowsReturnsMinOfKAndMatches) {
  for (const QZ_IndexType type : {QZ_INDEX_TYPE_FLAT, QZ_INDEX_TYPE_HNSW}) {
    Db db(db_open(nullptr, 2, type));
    for (size_t i = 0; i < 500; ++i)
      add_row(db.get(), float(i),
              {{"tag", i % 100 == 50 ? "hit" : "miss"}, {"n", std::to_string(i)}});
    Sql sql(db.get());
    struct Case {
      const char* query;
      V expect;
    } cases[] = {
        {"SELECT * FROM t ANN(query=[1,0], k=10, metric=euclidean) WHERE tag = 'hit'",
         {50, 150, 250, 350, 450}},
        {"SELECT * FROM t ANN(query=[1,0], k=3, metric=euclidean) WHERE tag = 'hit'",
         {50, 150, 250}},
        {"SELECT * FROM t ANN(query=[1,0], k=10, metric=euclidean) WHERE tag = 'hit' AND n > 200",
         {250, 350, 450}},
        {"SELECT * FROM t ANN(query=[1,500], k=2, metric=euclidean) WHERE n LIKE '1%'", {199, 198}},
        {"SELECT * FROM t ANN(query=[1,0], k=10, metric=euclidean) WHERE tag = 'none'", {}},
    };
    for (const Case& c : cases) {
      Rows r = sql.rows(c.query);
      EXPECT_EQ(r.indices, c.expect) << c.query << " type " << type;
      EXPECT_TRUE(std::is_sorted(r.distances.begin(), r.distances.end())) << c.query;
    }
  }
}

// ANN rows list each row's pairs in list order, as a scan does, for every dense index type:
// some copy a row's list for their hits as it stands, others set its pairs one by one and so
// hold them last first.
namespace {

// Rows (1, i): lists of two and three pairs in orders that are neither sorted nor the reverse
// of one another, texts to escape, and a row without pairs.
const Pairs kAnnOrderRows[] = {
    {{"k1", "v1"}, {"k2", "v2"}},
    {{"b", "2"}, {"c", "3"}, {"a", "1"}},
    {{"z", "q\"t"}, {"y", ""}, {"x", "\\"}},
    {},
    {{"k2", "w2"}, {"k1", "w1"}},
};
const char* const kAnnOrderTexts[] = {
    R"({"k1":"v1","k2":"v2"})",        R"({"b":"2","c":"3","a":"1"})",
    R"({"z":"q\"t","y":"","x":"\\"})", "{}",
    R"({"k2":"w2","k1":"w1"})",
};

struct AnnOrderKind {
  const char* name;
  QZ_Database* (*open)(const float* rows, size_t n);
  bool scans;  // the type keeps a row store, so a plain SELECT reads the same rows
};

// Buckets far wider than the rows' spread, so every row is a candidate of every query.
QZ_Database* ann_order_open_lsh(const float*, size_t) {
  const QZ_LSHConfig c{4, 1, 42, 1e6f};
  return db_open_with_lsh_config(nullptr, 2, QZ_INDEX_TYPE_LSH, &c);
}
QZ_Database* ann_order_open_ivfflat(const float* rows, size_t n) {
  const QZ_IVFFlatConfig c{1, 1, 5, 0};
  QZ_Database* db = db_open_with_ivfflat_config(nullptr, 2, QZ_INDEX_TYPE_IVFFLAT, &c);
  if (db && db_ivfflat_train(db, rows, n, 2) != 0) db_close(db), db = nullptr;
  return db;
}
QZ_Database* ann_order_open_ivfsq8(const float* rows, size_t n) {
  const QZ_IVFSQ8Config c{1, 1, 5, 0, 0, 16};
  QZ_Database* db = db_open_with_ivfsq8_config(nullptr, 2, QZ_INDEX_TYPE_IVFSQ8, &c);
  if (db && db_ivfsq8_train(db, rows, n, 2) != 0) db_close(db), db = nullptr;
  return db;
}
QZ_Database* ann_order_open_ivftq(const float* rows, size_t n) {
  const QZ_IVFTurboQuantConfig c{1, 1, 5, 0, 16, {8, 3, 42, 1, QZ_TURBOQUANT_ROTATION_AUTO}};
  QZ_Database* db = db_open_with_ivfturboquant_config(nullptr, 2, QZ_INDEX_TYPE_IVFTURBOQUANT, &c);
  if (db && db_ivfturboquant_train(db, rows, n, 2) != 0) db_close(db), db = nullptr;
  return db;
}
QZ_Database* ann_order_open_ivfpq(const float* rows, size_t n) {
  QZ_IVFPQConfig c{};
  c.nlist = 1;
  c.m = 1;
  c.nbits = 2;
  c.nprobe = 1;
  c.train_iters = 5;
  QZ_Database* db = db_open_with_ivfpq_config(nullptr, 2, QZ_INDEX_TYPE_IVFPQ, &c);
  if (db && db_ivfpq_train(db, rows, n, 2) != 0) db_close(db), db = nullptr;
  return db;
}
QZ_Database* ann_order_open_pq(const float* rows, size_t n) {
  const QZ_PQConfig c{1, 2, 5};
  QZ_Database* db = db_open_with_pq_config(nullptr, 2, QZ_INDEX_TYPE_PQ, &c);
  if (db && db_pq_train(db, rows, n, 2) != 0) db_close(db), db = nullptr;
  return db;
}

}  // namespace

TEST(Sql, AnnRowsListPairsInListOrderForEveryIndexType) {
  const float vecs[] = {1, 0, 1, 1, 1, 2, 1, 3, 1, 4};
  const AnnOrderKind kinds[] = {
      {"flat", [](const float*, size_t) { return db_open(nullptr, 2, QZ_INDEX_TYPE_FLAT); }, true},
      {"kdtree", [](const float*, size_t) { return db_open(nullptr, 2, QZ_INDEX_TYPE_KDTREE); },
       true},
      {"hnsw", [](const float*, size_t) { return db_open(nullptr, 2, QZ_INDEX_TYPE_HNSW); }, true},
      {"lsh", ann_order_open_lsh, true},
      {"ivfflat", ann_order_open_ivfflat, false},
      {"ivfsq8", ann_order_open_ivfsq8, false},
      {"ivfturboquant", ann_order_open_ivftq, false},
      {"ivfpq", ann_order_open_ivfpq, false},
      {"pq", ann_order_open_pq, false},
  };
  struct Stmt {
    const char* query;
    size_t rows;  // rows the statement gives (every index here finds all five at k 5)
  };
  const Stmt stmts[] = {
      {"SELECT * FROM t ANN(query=[1, 0], k=5, metric=euclidean)", 5},
      {"SELECT * FROM t ANN(query=[1, 4], k=5, metric=euclidean) LIMIT 4", 4},
      {"SELECT k1, b FROM t ANN(query=[1, 2], k=5, metric=dot) WHERE k1 LIKE '%1' OR a = 1 OR y = "
       "''",
       4},
      {"SELECT * FROM t ANN(query=[1, 1], k=5, metric=euclidean) ORDER BY k1 DESC", 5},
      {"SELECT * FROM t ANN(query=[1, 3], k=5) WHERE NOT k2 = 'w2'", 4},
  };
  for (const AnnOrderKind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    Db db(kind.open(vecs, 5));
    ASSERT_TRUE(db);
    for (size_t i = 0; i < 5; ++i) add_row(db.get(), float(i), kAnnOrderRows[i]);
    Sql sql(db.get());
    if (kind.scans) {
      const Rows scan = sql.rows("SELECT * FROM t");
      ASSERT_EQ(scan.indices, (V{0, 1, 2, 3, 4}));
      for (size_t i = 0; i < 5; ++i) EXPECT_EQ(scan.metadata[i], kAnnOrderTexts[i]) << "scan";
    }
    for (const Stmt& st : stmts) {
      const Rows r = sql.rows(st.query);
      EXPECT_EQ(r.indices.size(), st.rows) << st.query;
      ASSERT_EQ(r.metadata.size(), r.indices.size()) << st.query;
      for (size_t i = 0; i < r.indices.size(); ++i) {
        ASSERT_LT(r.indices[i], 5u) << st.query;
        EXPECT_EQ(r.metadata[i], kAnnOrderTexts[r.indices[i]]) << st.query;
      }
    }
  }
}

TEST(Sql, AnnWithKZeroGivesNoRows) {
  Db flat(db_open(nullptr, 2, QZ_INDEX_TYPE_FLAT));
  fill(flat.get());
  QZ_IVFFlatConfig cfg{1, 1, 2, 0};
  Db ivf(db_open_with_ivfflat_config(nullptr, 2, QZ_INDEX_TYPE_IVFFLAT, &cfg));
  const float train[] = {1, 0, 1, 1, 1, 2};
  ASSERT_EQ(db_ivfflat_train(ivf.get(), train, 3, 2), 0);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(db_add_vector_with_metadata(ivf.get(), train + 2 * i, 2, "grp", "a"), 0);
  Db empty(db_open(nullptr, 2, QZ_INDEX_TYPE_HNSW));
  const char* const queries[] = {
      "SELECT * FROM t ANN(query=[1, 0], k=0)",
      "SELECT * FROM t ANN(K = 0, query=[1, 0], metric=euclidean);",
      "SELECT * FROM t ANN(query=[1, 0], k=0.75, metric=dot)",
      "SELECT * FROM t ANN(query=[1, 0], k=0e3) WHERE grp = 'a'",
      "SELECT name, score FROM t ANN(query=[1, 0] k=000) WHERE NOT grp = 'zz' ORDER BY score DESC "
      "LIMIT 3",
  };
  for (QZ_Database* db : {flat.get(), ivf.get(), empty.get()}) {
    Sql sql(db);
    for (const char* q : queries) {
      const Rows r = sql.rows(q);
      EXPECT_EQ(r.columns, (std::vector<std::string>{"index", "distance", "metadata"})) << q;
      EXPECT_TRUE(r.indices.empty()) << q;
      EXPECT_NE(sql.explain(q).find("\n  k: 0\n"), std::string::npos) << q;
    }
    // The same engine goes on answering, and k 1 still finds its row.
    EXPECT_EQ(sql.rows("SELECT * FROM t ANN(query=[1, 0], k=1)").indices.size(),
              db == empty.get() ? 0u : 1u);
  }
  Sql sql(flat.get());
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM t ANN(query=[1, 0], k=0)"), 6u) << "ANN ignored";
  EXPECT_EQ(sql.error("SELECT * FROM t ANN(query=[1, 2, 3], k=0)"),
            "ANN query dimension 3 does not match database dimension 2");
  EXPECT_EQ(sql.error("SELECT * FROM t ANN(query=[1, 0], k=-1)"),
            "Parse error: invalid SQL syntax");
}

TEST(Sql, OrderBy) {
  Db db(db_open(nullptr, 2, QZ_INDEX_TYPE_FLAT));
  fill(db.get());
  add_row(db.get(), 8, {{"score", "10.0"}, {"grp", "c"}});    // row 8: ties alice and eve
  add_row(db.get(), 9, {{"score", "Abc"}, {"grp", "c"}});     // row 9: a text before "abc"
  add_row(db.get(), 10, {{"score", "1e999"}, {"grp", "c"}});  // row 10: infinity is a number
  add_row(db.get(), 11, {{"score", " 5"}, {"grp", "c"}});     // row 11: not the whole text
  Sql sql(db.get());
  struct Case {
    const char* query;
    V expect;
  };
  // scores: 0 "10", 1 "9.5", 3 "abc", 4 none, 6 "-2", 7 "1e1", 8 "10.0", 9 "Abc", 10 "1e999",
  // 11 " 5"
  const Case cases[] = {
      {"SELECT * FROM t ORDER BY score", {6, 1, 0, 7, 8, 10, 11, 9, 3, 4}},
      {"SELECT * FROM t ORDER BY score ASC", {6, 1, 0, 7, 8, 10, 11, 9, 3, 4}},
      {"SELECT * FROM t ORDER BY score DESC", {3, 9, 11, 10, 0, 7, 8, 1, 6, 4}},
      {"SELECT * FROM t ORDER BY score LIMIT 4", {6, 1, 0, 7}},
      {"SELECT * FROM t ORDER BY score DESC LIMIT 1", {3}},
      {"SELECT * FROM t WHERE grp = 'a' ORDER BY score DESC", {3, 0, 7}},
      {"SELECT * FROM t ORDER BY name", {6, 0, 1, 3, 7, 4, 8, 9, 10, 11}},
      {"SELECT * FROM t ORDER BY name DESC", {7, 3, 1, 0, 6, 4, 8, 9, 10, 11}},
      {"SELECT * FROM t ORDER BY nothing DESC LIMIT 3", {0, 1, 3}},
      {"SELECT * FROM t ORDER BY grp(x) DESC", {8, 9, 10, 11, 1, 6, 0, 3, 7, 4}},
      {"SELECT * FROM t ANN(query=[1,0], k=10, metric=euclidean) ORDER BY score DESC",
       {3, 9, 11, 10, 0, 7, 8, 1, 6, 4}},
      {"SELECT * FROM t ANN(query=[1,0], k=10, metric=euclidean) WHERE grp != 'c' "
       "ORDER BY score LIMIT 2",
       {6, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(sql.indices(c.query), c.expect) << c.query;
}

// ORDER BY with and without LIMIT against the order written out plainly (a stable sort of the
// matching rows in row order): many equal keys, numbers in every spelling the dialect reads and
// some it does not, texts, rows without the key, deleted rows, and limits from 0 past the match
// count, so the kept-first-k path meets its ties and boundaries.
namespace {

struct ModelKey {
  int kind = 2;  // 0 number, 1 text, 2 missing
  double num = 0;
  std::string text;
};

ModelKey model_key(const Pairs& pairs, const std::string& field) {
  static const std::regex number("-?[0-9]+(\\.[0-9]+)?([eE][+-]?[0-9]+)?");
  ModelKey k;
  for (const auto& [key, value] : pairs) {
    if (key != field) continue;
    if (std::regex_match(value, number)) {
      k.kind = 0;
      k.num = std::strtod(value.c_str(), nullptr);
    } else {
      k.kind = 1;
      k.text = value;
    }
    break;
  }
  return k;
}

bool model_less(const ModelKey& a, const ModelKey& b) {
  if (a.kind != b.kind) return a.kind < b.kind;
  if (a.kind == 0) return a.num < b.num;
  if (a.kind == 1) return std::strcmp(a.text.c_str(), b.text.c_str()) < 0;
  return false;
}

}  // namespace

TEST(Sql, OrderByLimitMatchesStableSortModel) {
  const char* const values[] = {"10", "9.5",    "1e1",   "10.0",   "-2",  "0",   "-0",
                                "00", "1e-400", "1e999", "-1e999", "abc", "Abc", "",
                                " 5", "5.",     "+5",    "0x10",   "nan", "z",   "3"};
  Db db(db_open(nullptr, 2, QZ_INDEX_TYPE_FLAT));
  std::mt19937 gen(99);
  std::vector<Pairs> rows;
  std::vector<bool> live;
  for (size_t i = 0; i < 240; ++i) {
    Pairs p = {{"grp", gen() % 3 ? "a" : "b"}};
    if (gen() % 8) p.push_back({"score", values[gen() % std::size(values)]});
    add_row(db.get(), float(i), p);
    rows.push_back(p);
    live.push_back(true);
  }
  for (size_t r : {5, 17, 100, 239}) {
    ASSERT_EQ(db_delete_vector_by_index(db.get(), r), 0);
    live[r] = false;
  }
  Sql sql(db.get());
  for (const char* dir : {"", " ASC", " DESC"}) {
    const bool desc = std::strcmp(dir, " DESC") == 0;
    for (const char* where : {"", " WHERE grp = 'a'"}) {
      std::vector<size_t> match;
      for (size_t r = 0; r < rows.size(); ++r)
        if (live[r] && (!*where || rows[r][0].second == "a")) match.push_back(r);
      std::vector<size_t> model = match;
      std::stable_sort(model.begin(), model.end(), [&](size_t a, size_t b) {
        const ModelKey ka = model_key(rows[a], "score"), kb = model_key(rows[b], "score");
        if (!desc) return model_less(ka, kb);
        if (ka.kind == 2 || kb.kind == 2) return ka.kind != 2 && kb.kind == 2;
        return model_less(kb, ka);
      });
      const std::string q = std::string("SELECT * FROM t") + where + " ORDER BY score" + dir;
      EXPECT_EQ(sql.indices(q), model) << q;
      const size_t n = match.size();
      for (size_t limit : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{50}, n - 1, n, n + 1,
                           size_t{9007199254740991}}) {
        const std::string ql = q + " LIMIT " + std::to_string(limit);
        const V want(model.begin(), model.begin() + std::min(limit, n));
        EXPECT_EQ(sql.indices(ql), want) << ql;
      }
    }
  }
}

TEST(Sql, UpdateMergesAndDeleteCounts) {
  Db db(db_open(nullptr, 2, QZ_INDEX_TYPE_KDTREE));
  fill(db.get());
  Sql sql(db.get());

  // Named keys take their values in place, a repeated clause's last value wins, keys the row
  // lacks follow in clause order; other pairs stay.
  EXPECT_EQ(sql.count("UPDATE t SET score = 99, extra = 'x', grp = z, extra = 'y', n = 1.50 "
                      "WHERE name = 'bob' OR name = 'gone'"),
            1u);
  EXPECT_EQ(sql.rows("SELECT * FROM t WHERE name = 'bob'").metadata,
            (std::vector<std::string>{
                R"({"name":"bob","score":"99","grp":"z","extra":"y","n":"1.50"})"}));
  EXPECT_EQ(sql.rows("UPDATE t SET grp = 'q' WHERE grp = 'nothing'").columns,
            (std::vector<std::string>{"updated_count"}));
  EXPECT_EQ(sql.count("UPDATE t SET grp = 'q' WHERE grp = 'nothing'"), 0u);
  EXPECT_EQ(sql.rows("SELECT * FROM t WHERE NOT name = 'x'").metadata.size(), 6u)
      << "a row without the key satisfies the NOT";

  Rows d = sql.rows("DELETE FROM t WHERE grp = 'a'");
  EXPECT_EQ(d.columns, (std::vector<std::string>{"deleted_count"}));
  EXPECT_EQ(d.indices, V{3});
  EXPECT_EQ(sql.count("DELETE FROM t WHERE grp = 'a'"), 0u) << "deleted rows are skipped";
  EXPECT_EQ(sql.indices("SELECT * FROM t"), (V{1, 4, 6}));
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM t"), 3u);
}

// A change whose log record cannot be written stops the statement at that row with -1; the rows
// changed before it stay changed, and a reopen agrees. A failed sync fails the statement too.
TEST(Sql, FailingChangesReportTheirRow) {
  qz_test::TempDir dir("sql_fail");
  const std::string path = dir.file("db");
  {
    Db db(db_open(path.c_str(), 2, QZ_INDEX_TYPE_FLAT));
    ASSERT_TRUE(db);
    fill(db.get());
    Sql sql(db.get());
    {
      qz_test::FaultIo io;
      io.fail_nth(qz_test::FaultIo::kWrite, 2, EIO);  // the second record: row 3's
      EXPECT_EQ(sql.error("DELETE FROM t WHERE grp = 'a'"), "DELETE failed at row 3");
      EXPECT_TRUE(io.fired());
    }
    EXPECT_EQ(sql.indices("SELECT * FROM t WHERE grp = 'a'"), (V{3, 7})) << "row 0 stays deleted";
    {
      qz_test::FaultIo io;
      io.fail_nth(qz_test::FaultIo::kWrite, 2, ENOSPC);
      EXPECT_EQ(sql.error("UPDATE t SET grp = 'z', new = 1 WHERE grp = 'b'"),
                "UPDATE failed at row 6");
    }
    EXPECT_EQ(sql.indices("SELECT * FROM t WHERE grp = 'z'"), V{1});
    {
      qz_test::FaultIo io;
      io.fail_nth(qz_test::FaultIo::kSync, 1, EIO);
      EXPECT_EQ(sql.error("UPDATE t SET seen = 1 WHERE grp = 'a'"), "UPDATE failed at row 7");
    }
    EXPECT_EQ(sql.count("SELECT COUNT(*) FROM t WHERE seen = 1"), 2u) << "the changes stay";
    // The log refuses appends after a failed fsync: the next change fails at its first row.
    EXPECT_EQ(sql.error("UPDATE t SET grp = 'y' WHERE grp = 'b'"), "UPDATE failed at row 6");
    EXPECT_EQ(sql.count("SELECT COUNT(*) FROM t WHERE grp = 'y'"), 0u);
  }
  Db db(db_open(path.c_str(), 2, QZ_INDEX_TYPE_FLAT));
  ASSERT_TRUE(db);
  Sql sql(db.get());
  EXPECT_EQ(sql.indices("SELECT * FROM t"), (V{1, 3, 4, 6, 7}));
  Rows r = sql.rows("SELECT * FROM t WHERE grp != 'a'");
  EXPECT_EQ(r.indices, (V{1, 6}));
  ASSERT_EQ(r.metadata.size(), 2u);
  EXPECT_EQ(r.metadata[0], R"({"name":"bob","score":"9.5","grp":"z","new":"1"})");
  EXPECT_EQ(r.metadata[1], R"({"name":"a\"b\\c\t\u0001é","score":"-2","grp":"b"})");
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM t WHERE seen = 1"), 2u);
}

TEST(Sql, ExecutionMessages) {
  // An index without a row store answers ANN but no scan.
  QZ_IVFFlatConfig cfg{1, 1, 2, 0};
  Db ivf(db_open_with_ivfflat_config(nullptr, 2, QZ_INDEX_TYPE_IVFFLAT, &cfg));
  ASSERT_TRUE(ivf);
  const float train[] = {1, 0, 1, 1, 1, 2};
  ASSERT_EQ(db_ivfflat_train(ivf.get(), train, 3, 2), 0);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(db_add_vector_with_metadata(ivf.get(), train + 2 * i, 2, "g", "x"), 0);
  Sql sql(ivf.get());
  for (const char* q : {"SELECT COUNT(*) FROM t", "SELECT * FROM t", "DELETE FROM t WHERE g = x",
                        "UPDATE t SET a = 1 WHERE g = x"})
    EXPECT_EQ(sql.error(q), "Database has no storage") << q;
  Rows r = sql.rows("SELECT * FROM t ANN(query=[1,0], k=2, metric=euclidean) WHERE g = x");
  EXPECT_EQ(r.indices, (V{0, 1}));
  EXPECT_EQ(r.metadata, (std::vector<std::string>{R"({"g":"x"})", R"({"g":"x"})"}));

  // A search the database refuses.
  Db sparse(db_open(nullptr, 4, QZ_INDEX_TYPE_SPARSE));
  const uint32_t idx[] = {1};
  const float val[] = {1};
  ASSERT_EQ(db_add_sparse_vector(sparse.get(), idx, val, 1, 4, "g", "x"), 0);
  Sql on_sparse(sparse.get());
  EXPECT_EQ(on_sparse.error("SELECT * FROM t ANN(query=[1,0,0,0])"), "ANN search failed");

  // Parse messages come through as they stand, and a success empties the message.
  EXPECT_EQ(sql.error("SELECT * FROM t x"), "Parse error: unexpected tokens after statement");
  EXPECT_EQ(sql.error("SELECT * FROM t WHERE a = 'x"),
            "Tokenization error: Unterminated string literal");
  sql.rows("SELECT * FROM t ANN(query=[1,0])");
}

TEST(Sql, ExplainPlans) {
  Db db(db_open(nullptr, 2, QZ_INDEX_TYPE_FLAT));
  fill(db.get());
  Sql sql(db.get());
  struct Case {
    const char* query;
    const char* plan;
  };
  const Case cases[] = {
      {"DELETE FROM t WHERE a = 1",
       "EXPLAIN: DELETE\n  Strategy: FULL_SCAN + DELETE\n  Index: FLAT\n"
       "  Estimated rows scanned: 8\n  Filter: WHERE predicate\n"},
      {"UPDATE t SET a = 1, b = 2 WHERE c = 3",
       "EXPLAIN: UPDATE\n  Strategy: FULL_SCAN + METADATA_UPDATE\n  Index: FLAT\n"
       "  Estimated rows scanned: 8\n  Filter: WHERE predicate\n  SET clauses: 2\n"},
      {"SELECT COUNT(*) FROM t",
       "EXPLAIN: SELECT COUNT(*)\n  Strategy: FULL_SCAN\n  Index: FLAT\n  Estimated rows: 8\n"
       "  Filter: NONE\n"},
      {"SELECT COUNT(*) FROM t WHERE a = 1 ORDER BY s LIMIT 5",
       "EXPLAIN: SELECT COUNT(*)\n  Strategy: FULL_SCAN\n  Index: FLAT\n  Estimated rows: 8\n"
       "  Filter: WHERE predicate (post-filter)\n  Limit: 5\n  Order by: s ASC\n"},
      {"SELECT * FROM t ANN(query=[1,2,3], k=7, metric=euclidean)",
       "EXPLAIN: SELECT with ANN\n  Strategy: INDEX_ANN_SEARCH\n  Index: FLAT\n"
       "  Metric: EUCLIDEAN\n  k: 7\n  Query dimension: 3\n  Total vectors: 8\n  Filter: NONE\n"},
      {"SELECT * FROM t ANN(query=[1,2], metric=dot) WHERE a = 1 ORDER BY score DESC LIMIT 2;",
       "EXPLAIN: SELECT with ANN\n  Strategy: INDEX_ANN_SEARCH\n  Index: FLAT\n"
       "  Metric: DOT_PRODUCT\n  k: 10\n  Query dimension: 2\n  Total vectors: 8\n"
       "  Filter: WHERE predicate (post-filter on ANN results)\n  Oversample factor: 4x\n"
       "  Limit: 2\n  Order by: score DESC\n"},
      {"SELECT * FROM t ANN(query=[1])",
       "EXPLAIN: SELECT with ANN\n  Strategy: INDEX_ANN_SEARCH\n  Index: FLAT\n"
       "  Metric: COSINE\n  k: 10\n  Query dimension: 1\n  Total vectors: 8\n  Filter: NONE\n"},
      {"SELECT * FROM t",
       "EXPLAIN: SELECT with WHERE\n  Strategy: FULL_SCAN\n"
       "  Index: FLAT (not used for metadata-only query)\n  Estimated rows: 8\n"
       "  Filter: WHERE predicate\n"},
      {"SELECT * FROM t WHERE a = 1 ORDER BY A.b DESC",
       "EXPLAIN: SELECT with WHERE\n  Strategy: FULL_SCAN\n"
       "  Index: FLAT (not used for metadata-only query)\n  Estimated rows: 8\n"
       "  Filter: WHERE predicate\n  Order by: A.b DESC\n"},
      {"SELECT * FROM t x", "!Parse error: unexpected tokens after statement"},
  };
  for (const Case& c : cases) EXPECT_EQ(sql.explain(c.query), c.plan) << c.query;

  EXPECT_EQ(sql.explain("SELECT COUNT(*) FROM t", 16), "EXPLAIN: SELECT");
  EXPECT_EQ(sql.explain("SELECT COUNT(*) FROM t", 1), "");
  char plan[8];
  EXPECT_EQ(sql_explain(sql.get(), "SELECT * FROM t", plan, 0), -1);
  EXPECT_EQ(sql_explain(sql.get(), nullptr, plan, sizeof plan), -1);
  EXPECT_EQ(sql_explain(nullptr, "SELECT * FROM t", plan, sizeof plan), -1);

  Db kd(db_open(nullptr, 2, QZ_INDEX_TYPE_KDTREE));
  Db hnsw(db_open(nullptr, 2, QZ_INDEX_TYPE_HNSW));
  Sql on_kd(kd.get()), on_hnsw(hnsw.get());
  EXPECT_EQ(on_kd.explain("DELETE FROM t WHERE a = 1"),
            "EXPLAIN: DELETE\n  Strategy: FULL_SCAN + DELETE\n  Index: KDTREE\n"
            "  Estimated rows scanned: 0\n  Filter: WHERE predicate\n");
  EXPECT_NE(on_hnsw.explain("DELETE FROM t WHERE a = 1").find("\n  Index: HNSW\n"),
            std::string::npos);
}

}  // namespace sql_test
