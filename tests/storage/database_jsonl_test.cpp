// JSON-lines export and import: the exact lines, a bit-exact round trip, the skip rules, and
// write errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "storage/database.hpp"
#include "storage/database_file_util.hpp"

namespace database_jsonl_test {

using namespace qz_test;

namespace {}  // namespace

TEST(DatabaseJsonl, ExportWritesLiveRowsInOrder) {
  TempDir dir;
  for (QZ_IndexType t : {QZ_INDEX_TYPE_FLAT, QZ_INDEX_TYPE_KDTREE}) {
    Db db = open_db(2, t);
    float a[2] = {0.1f, 2}, b[2] = {-3, 0.5f}, c[2] = {1e-7f, -0.0f};
    ASSERT_EQ(db_add_vector_with_metadata(db.get(), a, 2, "k", "v"), 0);
    ASSERT_EQ(db_add_vector(db.get(), b, 2), 0);
    const char* keys[] = {"a", "b", "a"};
    const char* values[] = {"1", "\"q\"", "3"};
    ASSERT_EQ(db_add_vector_with_rich_metadata(db.get(), c, 2, keys, values, 3), 0);
    ASSERT_EQ(db_delete_vector_by_index(db.get(), 1), 0);
    std::string p = dir.file("out.jsonl");
    ASSERT_EQ(db_export_json(db.get(), p.c_str()), 2);
    EXPECT_EQ(read_file(p),
              "{\"index\":0,\"vector\":[0.10000000149011612,2],\"metadata\":{\"k\":\"v\"}}\n"
              "{\"index\":2,\"vector\":[1.0000000116860974e-07,-0],"
              "\"metadata\":{\"b\":\"\\\"q\\\"\",\"a\":\"3\"}}\n")
        << t;
  }
  Db plain = open_db(2, QZ_INDEX_TYPE_FLAT);
  float v[2] = {1, 2};
  ASSERT_EQ(db_add_vector(plain.get(), v, 2), 0);
  std::string p = dir.file("plain.jsonl");
  ASSERT_EQ(db_export_json(plain.get(), p.c_str()), 1);
  EXPECT_EQ(read_file(p), "{\"index\":0,\"vector\":[1,2]}\n");  // no "metadata" member
  EXPECT_EQ(db_export_json(nullptr, p.c_str()), -1);
  EXPECT_EQ(db_export_json(plain.get(), nullptr), -1);
  EXPECT_EQ(db_export_json(plain.get(), dir.file("no/such/dir").c_str()), -1);
  // A full device: the lines never reach the file, which is reported.
  if (exists("/dev/full")) {
    Db big = open_db(64, QZ_INDEX_TYPE_FLAT);
    std::vector<float> rows = random_rows(200, 64, 1);
    for (size_t i = 0; i < 200; ++i) ASSERT_EQ(db_add_vector(big.get(), &rows[i * 64], 64), 0);
    EXPECT_EQ(db_export_json(big.get(), "/dev/full"), -1);
  }
}

TEST(DatabaseJsonl, RoundTripIsBitExact) {
  TempDir dir;
  const size_t dim = 7;
  std::vector<float> rows = random_rows(50, dim, 9);
  rows[3] = std::numeric_limits<float>::denorm_min();
  rows[4] = std::numeric_limits<float>::max();
  rows[5] = -0.0f;
  rows[6] = 16777217.0f;
  rows[7] = 1.0f / 3.0f;
  Db src = open_db(dim, QZ_INDEX_TYPE_KDTREE);
  for (size_t i = 0; i < 50; ++i) {
    std::string id = std::to_string(i), text = "caf\xC3\xA9 \"" + id + "\"\n";
    const char* keys[] = {"id", "text"};
    const char* values[] = {id.c_str(), text.c_str()};
    ASSERT_EQ(db_add_vector_with_rich_metadata(src.get(), &rows[i * dim], dim, keys, values,
                                               i % 4 ? 2 : 0),
              0);
  }
  ASSERT_EQ(db_delete_vector_by_index(src.get(), 10), 0);
  std::string p = dir.file("rt.jsonl");
  ASSERT_EQ(db_export_json(src.get(), p.c_str()), 49);
  Db dst = open_db(dim, QZ_INDEX_TYPE_FLAT);
  ASSERT_EQ(db_import_json(dst.get(), p.c_str()), 49);
  std::vector<Row> a = contents(src.get()), b = contents(dst.get());
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i].data.size(), b[i].data.size());
    EXPECT_EQ(std::memcmp(a[i].data.data(), b[i].data.data(), a[i].data.size() * 4), 0) << i;
    EXPECT_EQ(a[i].pairs, b[i].pairs);
  }
  // Imported in file order: row k of the copy is the k-th live row of the source.
  EXPECT_EQ(database_get_vector(dst.get(), 10)[0], rows[11 * dim]);
}

TEST(DatabaseJsonl, ImportSkipsWhatDoesNotFit) {
  TempDir dir;
  std::string p = dir.file("in.jsonl");
  write_file(p,
             "{\"vector\":[1,2,3]}\n"      // inserted
             "\n"                          // empty line
             "x\n"                         // not JSON
             "{\"vector\":[1,2,3,4]}\n"    // one element too many
             "{\"vector\":[1,\"2\",3]}\n"  // a string element
             "[1,2,3]\n"                   // not an object
             "{\"vector\":{\"0\":1}}\n"    // not an array
             "{\"index\":99,\"vector\":[4,5,6],\"metadata\":{\"n\":7,\"s\":\"t\"}}\n"
             "{\"vector\":[7,8,9],\"metadata\":{}}\n"     // no pairs
             "{\"vector\":[7,8,9],\"metadata\":\"m\"}\n"  // metadata not an object
             "{\"vector\":[1,2,3]"                        // no newline, not closed
  );
  Db db = open_db(3, QZ_INDEX_TYPE_FLAT);
  ASSERT_EQ(db_import_json(db.get(), p.c_str()), 4);
  std::vector<QZ_ScrollResult> rows(8);
  ASSERT_EQ(db_scroll(db.get(), 0, 8, rows.data()), 4);
  EXPECT_EQ(rows[0].metadata, nullptr);
  EXPECT_EQ(rows[1].data[0], 4.0f);  // numbered in file order, "index" ignored
  ASSERT_TRUE(rows[1].metadata);
  QZ_Vector view{3, const_cast<float*>(rows[1].data), rows[1].metadata};
  EXPECT_STREQ(vector_get_metadata(&view, "n"), "");
  EXPECT_STREQ(vector_get_metadata(&view, "s"), "t");
  EXPECT_EQ(rows[2].metadata, nullptr);
  EXPECT_EQ(rows[3].metadata, nullptr);
  // A database that refuses an insert (a limit) skips it without stopping.
  Db limited = open_db(3, QZ_INDEX_TYPE_FLAT);
  QZ_ResourceLimits lim{0, 2, 0};
  ASSERT_EQ(db_set_resource_limits(limited.get(), &lim), 0);
  EXPECT_EQ(db_import_json(limited.get(), p.c_str()), 2);
  EXPECT_EQ(db_import_json(db.get(), dir.file("missing").c_str()), -1);
  EXPECT_EQ(db_import_json(nullptr, p.c_str()), -1);
  EXPECT_EQ(db_import_json(db.get(), nullptr), -1);
}

// Lines whose strings would be stored as other C strings than the line says, or that hold a zero
// byte, are skipped like any line that does not parse; escaped text that is whole (pairs, UTF-8,
// bytes from 0x80 up as an export writes them) goes in as written.
TEST(DatabaseJsonl, ImportSkipsLinesWhoseTextWouldBeCut) {
  using namespace std::string_literals;
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const struct {
    std::string line;
    bool inserted;
    Pairs pairs;
  } cases[] = {
      {R"({"vector":[1,2],"metadata":{"tag":"ab\u0000cd"}})", false, {}},
      {R"({"vector":[1,2],"metadata":{"ab\u0000cd":"x"}})", false, {}},
      {R"({"vector":[1,2],"metadata":{"t":"\u0000"}})", false, {}},
      {"{\"vector\":[1,2]}\0garbage"s, false, {}},
      {"{\"vector\":[1,2],\"metadata\":{\"t\":\"a\0b\"}}"s, false, {}},
      {"\0{\"vector\":[1,2]}"s, false, {}},
      {R"({"vector":[1,2],"metadata":{"t":"\ud800"}})", false, {}},
      {R"({"vector":[1,2],"metadata":{"\udc00":"x"}})", false, {}},
      {R"({"vector":[1,2],"metadata":{"t":"caf\u00e9 \ud83d\ude00"}})",
       true,
       {{"t", "caf\xc3\xa9 \xf0\x9f\x98\x80"}}},
      {"{\"vector\":[1,2],\"metadata\":{\"t\":\"\xff\xfe\"}}", true, {{"t", "\xff\xfe"}}},
      {R"({"vector":[1,2],"metadata":{"t":"\u0001"}})", true, {{"t", "\x01"}}},
      {"{\"vector\":[1,2]}  \r", true, {}},
  };
  TempDir dir;
  const std::string p = dir.file("in.jsonl");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    write_file(p, c.line + "\n");
    Db db = open_db(2, QZ_INDEX_TYPE_FLAT);
    ASSERT_EQ(db_import_json(db.get(), p.c_str()), c.inserted ? 1 : 0);
    std::vector<Row> rows = contents(db.get());
    ASSERT_EQ(rows.size(), c.inserted ? 1u : 0u);
    if (c.inserted) {
      EXPECT_EQ(rows[0].pairs, c.pairs);
    }
  }
}

TEST(DatabaseJsonl, ImportedRowsAreLoggedAndSurviveAReopen) {
  TempDir dir;
  std::string p = dir.file("in.jsonl");
  write_file(p, "{\"vector\":[1,2],\"metadata\":{\"k\":\"v\"}}\n{\"vector\":[3,4]}\n");
  std::string dbp = dir.file("db");
  {
    Db db(db_open(dbp.c_str(), 2, QZ_INDEX_TYPE_KDTREE));
    ASSERT_EQ(db_import_json(db.get(), p.c_str()), 2);
  }
  Db db(db_open(dbp.c_str(), 2, QZ_INDEX_TYPE_KDTREE));
  ASSERT_TRUE(db);
  EXPECT_EQ(database_count(db.get()), 2u);
  Hits hits(2);
  float q[2] = {1, 2};
  EXPECT_EQ(db_search_filtered(db.get(), q, 2, hits.data(), QZ_DISTANCE_EUCLIDEAN, "k", "v"), 1);
}

}  // namespace database_jsonl_test
