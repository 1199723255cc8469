// Namespaces: names, manifests, quotas, loading a directory, deletes and reopening.
#include "admin/namespace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/fault_io.hpp"
#include "namespace_test_util.hpp"

namespace namespace_test {

using namespace qz_test;

namespace {

// Only the first component varies, so the Euclidean distance between two rows of the same
// dimension is simply the difference of their ids.
std::vector<float> row(size_t dim, float id) {
  std::vector<float> v(dim, 0.5f);
  v[0] = id;
  return v;
}

// A database file of that dimension and type, saved empty or with `rows` rows.
void make_db_file(const std::string& path, size_t dim, QZ_IndexType type, int rows = 0) {
  // A failed ASSERT in this helper ends only the helper; the calling test carries on with whatever
  // file exists.
  Db db(db_open(path.c_str(), dim, type));
  ASSERT_TRUE(db);
  for (int i = 0; i < rows; ++i)
    ASSERT_EQ(db_add_vector(db.get(), row(dim, float(i)).data(), dim), 0);
  ASSERT_EQ(db_save(db.get(), nullptr), 0);
}

// Returns the names in the order the manager lists them, which the table test relies on. The
// caller of namespace_list owns the array and each string in it, so both are freed here.
std::vector<std::string> listed(QZ_NamespaceManager* m) {
  char** names = nullptr;
  // Starts at a value that a successful call must overwrite.
  size_t n = 99;
  EXPECT_EQ(namespace_list(m, &names, &n), 0);
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    out.emplace_back(names[i]);
    std::free(names[i]);
  }
  std::free(names);
  return out;
}

}  // namespace

// Compares whole files, so key order, spacing and the final newline are all fixed by this test.
TEST(Namespace, ManifestTextIsExact) {
  TempDir dir;
  Manager m = make_manager(dir.path);
  // The defaults of the helper appear in the manifest as index type 1 and 0 for both limits.
  QZ_NamespaceConfig plain = ns_config("plain", 128);
  // The shift gives 1048576, the number expected in the text.
  QZ_NamespaceConfig limited = ns_config("limited", 6, QZ_NS_INDEX_KDTREE, 1000, 1u << 20);
  ASSERT_TRUE(namespace_create(m.get(), &plain));
  ASSERT_TRUE(namespace_create(m.get(), &limited));
  EXPECT_EQ(read_file(dir.file("plain.manifest.json")),
            "{\n  \"dimension\": 128,\n  \"index_type\": 1,\n  \"max_vectors\": 0,\n"
            "  \"max_memory_bytes\": 0\n}\n");
  EXPECT_EQ(read_file(dir.file("limited.manifest.json")),
            "{\n  \"dimension\": 6,\n  \"index_type\": 0,\n  \"max_vectors\": 1000,\n"
            "  \"max_memory_bytes\": 1048576\n}\n");
  // The database file exists from the start, before any save.
  EXPECT_TRUE(exists(dir.file("plain.qzdb")));
  EXPECT_TRUE(exists(dir.file("limited.qzdb")));
  // No temporary file of this name may remain once the create has returned.
  EXPECT_FALSE(exists(dir.file("plain.manifest.json.tmp")));
}

// The manifest is scanned for quoted keys and not parsed as JSON. Each case pairs a real database
// file with a handwritten manifest, and the load succeeds only if the dimension and type read from
// the text agree with the file.
TEST(Namespace, ManifestReaderSearchesKeysAndFallsBack) {
  struct Case {
    const char* name;
    // What the database file really has, as opposed to what the manifest claims.
    size_t file_dim;
    QZ_IndexType file_type;
    const char* manifest;
    bool loads;
    // Compared only for cases that load; in the others it is a filler.
    QZ_NSIndexType type;
    // Zero skips the quota check.
    size_t max_vectors;  // checked by filling up to it
  };
  // In the first case the unquoted max_vectors is passed over and the quoted one gives 2; the
  // dimension is 5, from the first of its two occurrences, and the 9 is ignored.
  const Case cases[] = {
      // Keys in any order, with text around them; the first occurrence counts.
      {"reordered", 5, QZ_INDEX_TYPE_KDTREE,
       "max_vectors? \"max_vectors\" : 2 \"index_type\":\t 0 junk \"dimension\"  :\n 5 "
       "\"dimension\": 9",
       true, QZ_NS_INDEX_KDTREE, 2},
      // An empty manifest: dimension 128 and HNSW.
      {"empty", 128, QZ_INDEX_TYPE_HNSW, "", true, QZ_NS_INDEX_HNSW, 0},
      // A key without a colon after it takes its default (128), which the file does not have.
      {"nocolon", 7, QZ_INDEX_TYPE_HNSW, "\"dimension\" 7", false, QZ_NS_INDEX_HNSW, 0},
      // The bare word without quotes is not the key.
      {"unquoted", 128, QZ_INDEX_TYPE_HNSW, "dimension: 12", true, QZ_NS_INDEX_HNSW, 0},
      // Index type as a number of 4 or more opens as HNSW.
      {"bigtype", 3, QZ_INDEX_TYPE_HNSW, "\"dimension\": 3, \"index_type\": -7", true,
       QZ_NS_INDEX_HNSW, 0},
      // A manifest that disagrees with its file.
      {"disagree", 4, QZ_INDEX_TYPE_HNSW, "\"dimension\": 8", false, QZ_NS_INDEX_HNSW, 0},
      {"othertype", 4, QZ_INDEX_TYPE_KDTREE, "\"dimension\": 4, \"index_type\": 1", false,
       QZ_NS_INDEX_HNSW, 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    make_db_file(dir.file(std::string(c.name) + ".qzdb"), c.file_dim, c.file_type);
    std::string text = c.manifest;
    write_bytes(dir.file(std::string(c.name) + ".manifest.json"),
                std::vector<unsigned char>(text.begin(), text.end()));
  }
  Manager m = make_manager(dir.path);
  int expected = 0;
  // Adds each bool as 0 or 1, which gives 4 for the table above.
  for (const Case& c : cases) expected += c.loads;
  EXPECT_EQ(namespace_manager_load_all(m.get()), expected);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QZ_Namespace* ns = namespace_get(m.get(), c.name);
    // Checks both directions: a case that must load is present, and a refused one has left no
    // entry under its name.
    ASSERT_EQ(ns != nullptr, c.loads);
    if (!ns) continue;
    QZ_NamespaceInfo info;
    ASSERT_EQ(namespace_get_info(ns, &info), 0);
    EXPECT_STREQ(info.name, c.name);
    EXPECT_EQ(info.dimension, c.file_dim);
    // For the case with index type -7 the info reports HNSW, the type in effect, while the
    // rewritten manifest checked below keeps the -7.
    EXPECT_EQ(info.index_type, c.type);
    namespace_free_info(&info);
    // Freeing also clears the pointer, so the struct does not keep a dangling name.
    EXPECT_EQ(info.name, nullptr);
    if (c.max_vectors) {
      // For the reordered manifest this stores rows 0 and 1, and the third insert is the one
      // refused.
      for (size_t i = 0; i < c.max_vectors; ++i)
        EXPECT_EQ(namespace_add_vector(ns, row(c.file_dim, float(i)).data(), c.file_dim), 0);
      EXPECT_EQ(namespace_add_vector(ns, row(c.file_dim, 9).data(), c.file_dim), -1);
    }
  }
  // The load rewrote each loaded namespace's manifest from its configuration.
  EXPECT_EQ(read_file(dir.file("bigtype.manifest.json")),
            "{\n  \"dimension\": 3,\n  \"index_type\": -7,\n  \"max_vectors\": 0,\n"
            "  \"max_memory_bytes\": 0\n}\n");
}

// Taken together the cases describe the rule: 1 to 63 characters from letters, digits, underscore,
// dot and hyphen, with no dot in front. Two dots inside a name are harmless, and bytes outside
// ASCII are refused.
TEST(Namespace, NamesAreCheckedAndStayInsideTheBase) {
  struct Case {
    std::string name;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"a", true},
      {"Tenant_01.v2-x", true},
      {"a..b", true},
      {"trailing.", true},
      {"ABC", true},
      {"abc", true},  // names are case-sensitive: a second namespace
      {std::string(63, 'n'), true},
      {std::string(64, 'n'), false},
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"../escape", false},
      {"a/b", false},
      {"/abs", false},
      {"back\\slash", false},
      {"sp ace", false},
      {"tab\t", false},
      {"ctl\x01", false},
      {"caf\xc3\xa9", false},
      {"semi;colon", false},
  };
  TempDir dir;
  // The base is a subdirectory of the temporary one, so that a file written through a name like
  // "../escape" would land where the test can see it.
  const std::string base = dir.file("base");
  Manager m = make_manager(base);
  std::set<std::string> want;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QZ_NamespaceConfig cfg = ns_config(c.name.c_str(), 4);
    EXPECT_EQ(namespace_create(m.get(), &cfg) != nullptr, c.accepted);
    if (c.accepted) want.insert(c.name);
  }
  // Every accepted name is listed and no refused one has left an entry behind.
  std::vector<std::string> names = listed(m.get());
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), want);
  // Nothing was written beside the base directory.
  std::vector<std::string> outside;
  // Collects whatever lies next to the base directory, leaving out the two entries that every
  // directory has.
  if (DIR* d = opendir(dir.path.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) outside.push_back(e->d_name);
    closedir(d);
  }
  EXPECT_EQ(outside, std::vector<std::string>{"base"});
  // A name already present is refused, the original untouched.
  QZ_NamespaceConfig again = ns_config("a", 8);
  // The second create asks for dimension 8, so the check for 4 below would notice if it had
  // replaced the first.
  EXPECT_EQ(namespace_create(m.get(), &again), nullptr);
  EXPECT_EQ(database_dimension(namespace_get_db(namespace_get(m.get(), "a"))), 4u);
}

TEST(Namespace, TableHolds256InCreationOrder) {
  // A null base directory makes a manager that lives in memory only.
  Manager m(namespace_manager_create(nullptr));
  ASSERT_TRUE(m);
  // The odd starting values show that listing an empty table writes both outputs; the pointer is
  // never dereferenced.
  char** none = reinterpret_cast<char**>(1);
  size_t count = 7;
  EXPECT_EQ(namespace_list(m.get(), &none, &count), 0);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(count, 0u);
  std::vector<std::string> want;
  for (int i = 0; i < 256; ++i) {
    want.push_back("ns" + std::to_string(i));
    QZ_NamespaceConfig c = ns_config(want.back().c_str(), 2, QZ_NS_INDEX_KDTREE);
    ASSERT_TRUE(namespace_create(m.get(), &c)) << i;
  }
  QZ_NamespaceConfig extra = ns_config("extra", 2);
  // The 257th namespace is refused, and the next check shows that the attempt leaves no trace in
  // the table.
  EXPECT_EQ(namespace_create(m.get(), &extra), nullptr);
  EXPECT_EQ(namespace_exists(m.get(), "extra"), 0);
  EXPECT_EQ(namespace_delete(m.get(), "ns10"), 0);
  EXPECT_EQ(namespace_delete(m.get(), "ns10"), -1);
  EXPECT_EQ(namespace_exists(m.get(), "ns10"), 0);
  // The erased position is that of ns10. The names behind it move up and keep their order.
  want.erase(want.begin() + 10);
  // The delete has made room for one more, and the new name goes to the end of the list, not into
  // the gap.
  ASSERT_TRUE(namespace_create(m.get(), &extra));
  want.push_back("extra");
  EXPECT_EQ(listed(m.get()), want);
  // Lookup is case-sensitive, as creation is.
  EXPECT_EQ(namespace_exists(m.get(), "NS11"), 0);
  EXPECT_EQ(namespace_exists(m.get(), "ns11"), 1);
  // In memory: nothing to save to and no directory to load.
  QZ_Namespace* ns = namespace_get(m.get(), "ns11");
  ASSERT_EQ(namespace_add_vector(ns, row(2, 1).data(), 2), 0);
  EXPECT_EQ(namespace_count(ns), 1u);
  EXPECT_EQ(namespace_save(ns), -1);
  EXPECT_EQ(namespace_manager_save_all(m.get()), -1);
  EXPECT_EQ(namespace_manager_load_all(m.get()), -1);
}

// The two limits behave differently: the vector limit holds for both insert functions, while the
// memory limit stops only inserts without metadata.
TEST(Namespace, QuotasCountDeletedRowsAndMetadataInsertsIgnoreMemory) {
  TempDir dir;
  Manager m = make_manager(dir.path);
  QZ_NamespaceConfig c = ns_config("q", 4, QZ_NS_INDEX_KDTREE, 3);
  QZ_Namespace* ns = namespace_create(m.get(), &c);
  ASSERT_TRUE(ns);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(namespace_add_vector(ns, row(4, float(i)).data(), 4), 0);
  // The deleted row keeps counting, so the quota of 3 stays used up and both inserts below are
  // refused.
  ASSERT_EQ(namespace_delete_vector(ns, 1), 0);
  const char* k[] = {"id"};
  const char* v[] = {"x"};
  EXPECT_EQ(namespace_add_vector(ns, row(4, 7).data(), 4), -1);
  EXPECT_EQ(namespace_add_vector_with_metadata(ns, row(4, 7).data(), 4, k, v, 1), -1);
  EXPECT_EQ(namespace_count(ns), 3u);

  // The probe measures what one row costs, so the memory limit below needs no fixed number that
  // would change with the storage layout.
  QZ_NamespaceConfig probe = ns_config("probe", 4, QZ_NS_INDEX_KDTREE);
  QZ_Namespace* p = namespace_create(m.get(), &probe);
  ASSERT_TRUE(p);
  ASSERT_EQ(namespace_add_vector(p, row(4, 0).data(), 4), 0);
  const size_t one_row = db_get_memory_usage(namespace_get_db(p));
  // The limit equals the usage after one row: the first insert still passes and the second plain
  // one is refused.
  QZ_NamespaceConfig mc = ns_config("mem", 4, QZ_NS_INDEX_KDTREE, 0, one_row);
  QZ_Namespace* mem = namespace_create(m.get(), &mc);
  ASSERT_TRUE(mem);
  ASSERT_EQ(namespace_add_vector(mem, row(4, 0).data(), 4), 0);
  EXPECT_EQ(namespace_add_vector(mem, row(4, 1).data(), 4), -1);
  // The same namespace has just refused a plain row, yet it accepts two rows with metadata and
  // ends with three.
  EXPECT_EQ(namespace_add_vector_with_metadata(mem, row(4, 1).data(), 4, k, v, 1), 0);
  EXPECT_EQ(namespace_add_vector_with_metadata(mem, row(4, 2).data(), 4, k, v, 1), 0);
  EXPECT_EQ(namespace_count(mem), 3u);
  // A refused insert is not a modification, and a wrong dimension is the database's refusal.
  EXPECT_EQ(namespace_add_vector(ns, row(3, 1).data(), 3), -1);
  // This namespace has no limits, so only the wrong dimension can be the reason for the refusal.
  EXPECT_EQ(namespace_add_vector_with_metadata(p, row(3, 1).data(), 3, k, v, 1), -1);
}

// Five of 500 rows hold the pair, each behind nearer rows that do not: the filtered search returns
// min(k, 5) of them, nearest first, every one holding the pair.
TEST(Namespace, FilteredSearchReturnsMinOfKAndMatches) {
  // Both index types have to give the same answer.
  for (const QZ_NSIndexType type : {QZ_NS_INDEX_KDTREE, QZ_NS_INDEX_HNSW}) {
    TempDir dir;
    Manager m = make_manager(dir.path);
    QZ_NamespaceConfig c = ns_config("rare", 3, type);
    QZ_Namespace* ns = namespace_create(m.get(), &c);
    ASSERT_TRUE(ns);
    const char* k[] = {"tag"};
    const char* hit[] = {"hit"};
    const char* miss[] = {"miss"};
    for (int i = 0; i < 500; ++i)
      ASSERT_EQ(namespace_add_vector_with_metadata(ns, row(3, float(i)).data(), 3, k,
                                                   i % 100 == 50 ? hit : miss, 1),
                0);
    // The query sits on row 0, so 50 rows without the pair are nearer than the first match.
    // Filtering only the nearest 10 or 3 rows would return nothing.
    const std::vector<float> q = row(3, 0.0f);
    // Asking for 10 returns all 5 matches; asking for 3 returns 3.
    for (const size_t want : {size_t{10}, size_t{3}}) {
      Hits hits(want);
      const int n = namespace_search_filtered(ns, q.data(), want, hits.data(),
                                              QZ_DISTANCE_EUCLIDEAN, "tag", "hit");
      ASSERT_EQ(n, static_cast<int>(std::min<size_t>(want, 5))) << type << " k " << want;
      for (int i = 0; i < n; ++i) {
        // Ids are insertion positions, so the matches are rows 50, 150, 250, 350 and 450, in order
        // of distance from the query.
        EXPECT_EQ(hits[i].id, size_t(50 + 100 * i)) << type << " k " << want;
        // An ASSERT, because the next line reads the metadata through this pointer.
        ASSERT_TRUE(hits[i].vector);
        EXPECT_STREQ(vector_get_metadata(hits[i].vector, "tag"), "hit");
      }
    }
  }
}

TEST(Namespace, OperationsForwardToTheDatabase) {
  TempDir dir;
  Manager m = make_manager(dir.path);
  QZ_NamespaceConfig c = ns_config("ops", 3, QZ_NS_INDEX_KDTREE);
  QZ_Namespace* ns = namespace_create(m.get(), &c);
  ASSERT_TRUE(ns);
  const char* k[] = {"color"};
  const char* red[] = {"red"};
  const char* blue[] = {"blue"};
  // Rows 1, 3 and 5 are red, rows 0, 2 and 4 blue.
  for (int i = 0; i < 6; ++i)
    ASSERT_EQ(namespace_add_vector_with_metadata(ns, row(3, float(i)).data(), 3, k,
                                                 i % 2 ? red : blue, 1),
              0);
  // The fraction avoids ties: rows 2, 3 and 1 lie at distances 0.2, 0.8 and 1.2.
  std::vector<float> q = row(3, 2.2f);
  {
    Hits hits(3);
    ASSERT_EQ(namespace_search(ns, q.data(), 3, hits.data(), QZ_DISTANCE_EUCLIDEAN), 3);
    EXPECT_EQ(hits[0].id, 2u);
    EXPECT_EQ(hits[1].id, 3u);
    EXPECT_EQ(hits[2].id, 1u);
  }
  {
    Hits hits(2);
    // Row 2 is the nearest but blue, so the red rows 3 and 1 are returned; row 5, at 2.8, is the
    // third red one and falls outside k.
    ASSERT_EQ(namespace_search_filtered(ns, q.data(), 2, hits.data(), QZ_DISTANCE_EUCLIDEAN,
                                        "color", "red"),
              2);
    EXPECT_EQ(hits[0].id, 3u);
    EXPECT_EQ(hits[1].id, 1u);
  }
  ASSERT_EQ(namespace_delete_vector(ns, 3), 0);
  EXPECT_EQ(namespace_delete_vector(ns, 3), -1);  // the KD-tree refuses a deleted row
  QZ_NamespaceInfo info;
  ASSERT_EQ(namespace_get_info(ns, &info), 0);
  // Still 6 after the delete above, since deleted rows stay in the count.
  EXPECT_EQ(info.vector_count, 6u);
  EXPECT_EQ(info.index_type, QZ_NS_INDEX_KDTREE);
  EXPECT_EQ(info.memory_bytes, db_get_memory_usage(namespace_get_db(ns)));
  // At least, not greater: both times may fall on the same clock reading.
  EXPECT_GE(info.last_modified, info.created_at);
  EXPECT_GT(info.created_at, 0u);
  namespace_free_info(&info);
  // Null arguments.
  QZ_SearchResult r[1];
  // The calls with a status answer -1 for a null argument, the count answers 0, and functions
  // returning a pointer answer null.
  EXPECT_EQ(namespace_search(nullptr, q.data(), 1, r, QZ_DISTANCE_EUCLIDEAN), -1);
  EXPECT_EQ(namespace_search(ns, nullptr, 1, r, QZ_DISTANCE_EUCLIDEAN), -1);
  EXPECT_EQ(namespace_search_filtered(ns, q.data(), 1, nullptr, QZ_DISTANCE_EUCLIDEAN, "a", "b"),
            -1);
  EXPECT_EQ(namespace_add_vector(nullptr, q.data(), 3), -1);
  EXPECT_EQ(namespace_add_vector(ns, nullptr, 3), -1);
  EXPECT_EQ(namespace_count(nullptr), 0u);
  EXPECT_EQ(namespace_get_db(nullptr), nullptr);
  EXPECT_EQ(namespace_get_info(nullptr, &info), -1);
  EXPECT_EQ(namespace_exists(nullptr, "ops"), -1);
  EXPECT_EQ(namespace_exists(m.get(), nullptr), -1);
  EXPECT_EQ(namespace_delete(m.get(), nullptr), -1);
  EXPECT_EQ(namespace_create(m.get(), nullptr), nullptr);
  // A dimension of zero is refused like a missing config.
  QZ_NamespaceConfig zero = ns_config("zero", 0);
  EXPECT_EQ(namespace_create(m.get(), &zero), nullptr);
  EXPECT_EQ(namespace_manager_save_all(nullptr), -1);
  EXPECT_EQ(namespace_manager_load_all(nullptr), -1);
  // Neither of these two calls returns anything; they pass by coming back from a null argument.
  namespace_free_info(nullptr);
  namespace_manager_destroy(nullptr);
}

// Of all the files prepared here only a.b and kdm load. The others are skipped one by one, and
// none of them makes the load as a whole fail.
TEST(Namespace, LoadAllOverAPreparedDirectory) {
  TempDir dir;
  // Only the .qzdb suffix is cut off, so the dot inside the name remains.
  make_db_file(dir.file("a.b.qzdb"), 4, QZ_INDEX_TYPE_HNSW, 3);  // no manifest: header dimension
  // The suffix must match in case and stand at the very end, which this file and the next one
  // miss.
  make_db_file(dir.file("x.QZDB"), 4, QZ_INDEX_TYPE_HNSW);
  make_db_file(dir.file("x.qzdb.bak"), 4, QZ_INDEX_TYPE_HNSW);
  // Without a manifest the file is taken for HNSW, which does not agree with its contents.
  make_db_file(dir.file("kd.qzdb"), 4, QZ_INDEX_TYPE_KDTREE);  // KD-tree without a manifest
  make_db_file(dir.file(".dot.qzdb"), 4, QZ_INDEX_TYPE_HNSW);
  make_db_file(dir.file("sp ace.qzdb"), 4, QZ_INDEX_TYPE_HNSW);
  write_bytes(dir.file("junk.qzdb"), {1, 2, 3});  // too short for a header
  const std::string other = "\"dimension\": 5, \"index_type\": 0";
  // The manifest supplies the index type that the file kd.qzdb lacks.
  make_db_file(dir.file("kdm.qzdb"), 5, QZ_INDEX_TYPE_KDTREE, 2);
  write_bytes(dir.file("kdm.manifest.json"),
              std::vector<unsigned char>(other.begin(), other.end()));
  // A directory may carry the suffix too and must not be opened as a database.
  mkdir(dir.file("sub.qzdb").c_str(), 0755);

  Manager m = make_manager(dir.path);
  EXPECT_EQ(namespace_manager_load_all(m.get()), 2);
  std::vector<std::string> names = listed(m.get());
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"a.b", "kdm"}));
  EXPECT_EQ(namespace_count(namespace_get(m.get(), "a.b")), 3u);
  EXPECT_EQ(namespace_count(namespace_get(m.get(), "kdm")), 2u);
  // The load has written the manifest that was absent, with the dimension from the file's header
  // and no limits.
  EXPECT_EQ(read_file(dir.file("a.b.manifest.json")),
            "{\n  \"dimension\": 4,\n  \"index_type\": 1,\n  \"max_vectors\": 0,\n"
            "  \"max_memory_bytes\": 0\n}\n");
  // Namespaces already in the table are neither counted nor added a second time.
  EXPECT_EQ(namespace_manager_load_all(m.get()), 0);
  EXPECT_EQ(listed(m.get()).size(), 2u);

  // A directory that is not there (and cannot be made) is an error.
  Manager gone = make_manager(dir.file("no/such/dir"));
  EXPECT_EQ(namespace_manager_load_all(gone.get()), -1);
  QZ_NamespaceConfig c = ns_config("n", 4);
  EXPECT_EQ(namespace_create(gone.get(), &c), nullptr);
}

// Three managers open the directory in turn: the first is destroyed without a save, the second
// saves after a delete, and the third checks what remains.
TEST(Namespace, ReopensWithoutSavingAndAfterSaveAll) {
  TempDir dir;
  {
    Manager m = make_manager(dir.path);
    QZ_NamespaceConfig a = ns_config("alpha", 4, QZ_NS_INDEX_KDTREE);
    QZ_NamespaceConfig b = ns_config("beta", 8, QZ_NS_INDEX_HNSW, 100);
    QZ_Namespace* na = namespace_create(m.get(), &a);
    QZ_Namespace* nb = namespace_create(m.get(), &b);
    ASSERT_TRUE(na && nb);
    const char* k[] = {"id"};
    for (int i = 0; i < 20; ++i) {
      std::string id = std::to_string(i);
      // The array points into `id`, which has to live until the insert has returned.
      const char* v[] = {id.c_str()};
      // One namespace gets metadata and the other plain rows, so both kinds of log entry are
      // replayed.
      ASSERT_EQ(namespace_add_vector_with_metadata(na, row(4, float(i)).data(), 4, k, v, 1), 0);
      ASSERT_EQ(namespace_add_vector(nb, row(8, float(i)).data(), 8), 0);
    }
  }  // destroyed without a save: the logs hold everything
  {
    Manager m = make_manager(dir.path);
    ASSERT_EQ(namespace_manager_load_all(m.get()), 2);
    auto a = rows_by_id(namespace_get(m.get(), "alpha"));
    auto b = rows_by_id(namespace_get(m.get(), "beta"));
    ASSERT_EQ(a.size(), 20u);
    ASSERT_EQ(b.size(), 20u);
    for (long i = 0; i < 20; ++i) {
      // A row replayed twice from the log would have two copies.
      EXPECT_EQ(a[i].copies, 1);
      EXPECT_EQ(a[i].meta, std::to_string(i));
      EXPECT_EQ(b[i].copies, 1);
    }
    // The quota came back from the manifest.
    QZ_Namespace* nb = namespace_get(m.get(), "beta");
    // The 20 replayed rows count towards the limit, so 80 more fill it and the next insert is
    // refused.
    for (int i = 20; i < 100; ++i)
      ASSERT_EQ(namespace_add_vector(nb, row(8, float(i)).data(), 8), 0);
    EXPECT_EQ(namespace_add_vector(nb, row(8, 100).data(), 8), -1);
    // Deletes a row just before the save, to see below whether it stays deleted and whether it
    // still uses quota.
    ASSERT_EQ(namespace_delete_vector(nb, 99), 0);
    ASSERT_EQ(namespace_manager_save_all(m.get()), 0);
  }
  Manager m = make_manager(dir.path);
  ASSERT_EQ(namespace_manager_load_all(m.get()), 2);
  QZ_Namespace* nb = namespace_get(m.get(), "beta");
  auto b = rows_by_id(nb);
  // 100 rows were stored and one deleted; rows_by_id sees only the live ones.
  EXPECT_EQ(b.size(), 99u);
  EXPECT_EQ(b.count(99), 0u);
  // The deleted row is still counted after the save and the reload, so the limit of 100 remains
  // reached.
  EXPECT_EQ(namespace_add_vector(nb, row(8, 100).data(), 8), -1);
  EXPECT_EQ(rows_by_id(namespace_get(m.get(), "alpha")).size(), 20u);
}

TEST(Namespace, CreateOnAnExistingFileLoadsItOrRefusesAMismatch) {
  TempDir dir;
  make_db_file(dir.file("kept.qzdb"), 4, QZ_INDEX_TYPE_KDTREE, 5);
  Manager m = make_manager(dir.path);
  QZ_NamespaceConfig wrong_dim = ns_config("kept", 6, QZ_NS_INDEX_KDTREE);
  QZ_NamespaceConfig wrong_type = ns_config("kept", 4, QZ_NS_INDEX_HNSW);
  QZ_NamespaceConfig right = ns_config("kept", 4, QZ_NS_INDEX_KDTREE);
  // Both mismatches are refused before anything is written, which the absent manifest below
  // confirms.
  EXPECT_EQ(namespace_create(m.get(), &wrong_dim), nullptr);
  EXPECT_EQ(namespace_create(m.get(), &wrong_type), nullptr);
  EXPECT_FALSE(exists(dir.file("kept.manifest.json")));
  QZ_Namespace* ns = namespace_create(m.get(), &right);
  ASSERT_TRUE(ns);
  // The five rows already in the file belong to the new namespace.
  EXPECT_EQ(namespace_count(ns), 5u);
}

TEST(Namespace, DeleteRemovesTheRealLogAndTheNameCanBeReused) {
  TempDir dir;
  const std::string wal_dir = dir.file("wal");
  ASSERT_EQ(mkdir(wal_dir.c_str(), 0755), 0);
  const std::string base = dir.file("db");
  // A guard object, so that the variable is removed even when an ASSERT leaves the test early;
  // later tests would otherwise put their logs into a deleted directory.
  struct EnvGuard {
    EnvGuard(const std::string& v) { setenv("QZ_WAL_DIR", v.c_str(), 1); }
    ~EnvGuard() { unsetenv("QZ_WAL_DIR"); }
  } env(wal_dir);
  {
    Manager m = make_manager(base);
    QZ_NamespaceConfig c = ns_config("t", 4, QZ_NS_INDEX_KDTREE);
    QZ_Namespace* ns = namespace_create(m.get(), &c);
    ASSERT_TRUE(ns);
    ASSERT_EQ(namespace_add_vector(ns, row(4, 1).data(), 4), 0);
    // The log is named after the database file and lies in the directory that the variable names.
    const std::string log = wal_dir + "/t.qzdb.wal";
    ASSERT_TRUE(exists(log));
    EXPECT_FALSE(exists(base + "/t.qzdb.wal"));
    ASSERT_EQ(namespace_delete(m.get(), "t"), 0);
    EXPECT_FALSE(exists(log));
    EXPECT_FALSE(exists(base + "/t.qzdb"));
    // A delete removes the database file and the log but leaves the manifest, which the next
    // create under the same name overwrites.
    EXPECT_TRUE(exists(base + "/t.manifest.json"));
    // A stale log of dimension 4 would refuse this.
    QZ_NamespaceConfig again = ns_config("t", 8, QZ_NS_INDEX_HNSW);
    // Dimension and index type both differ from the deleted namespace, so anything left over from
    // it would clash.
    ns = namespace_create(m.get(), &again);
    ASSERT_TRUE(ns);
    EXPECT_EQ(namespace_count(ns), 0u);
    ASSERT_EQ(namespace_add_vector(ns, row(8, 2).data(), 8), 0);
    EXPECT_NE(read_file(base + "/t.manifest.json").find("\"dimension\": 8,"), std::string::npos);
  }
  {
    Manager m = make_manager(base);
    // After the reload there is one row, the new one; the row of the deleted namespace has not
    // come back.
    ASSERT_EQ(namespace_manager_load_all(m.get()), 1);
    EXPECT_EQ(namespace_count(namespace_get(m.get(), "t")), 1u);
  }
}

namespace {

// A delete answered with 0 survives a power loss right after it: load_all does not bring the
// namespace back, nor does a new namespace of the name replay the old log. The double watches
// the directory of the log: beside the database file, or under QZ_WAL_DIR.
void delete_then_lose_power(bool log_elsewhere) {
  TempDir dir;
  const std::string base = dir.file("db"), wal_dir = dir.file("wal");
  ASSERT_EQ(mkdir(wal_dir.c_str(), 0755), 0);
  // Set before the manager exists, so that the logs are created in the right place from the start.
  if (log_elsewhere) setenv("QZ_WAL_DIR", wal_dir.c_str(), 1);
  struct EnvGuard {
    ~EnvGuard() { unsetenv("QZ_WAL_DIR"); }
  } env;
  // The log's directory is the one whose loss matters here. With the log elsewhere, the database
  // file is outside the watched directory.
  const std::string watched = log_elsewhere ? wal_dir : base;
  // Declared outside the scope because it is needed after the manager and the double are gone.
  FaultIo::Image image;
  {
    Manager m = make_manager(base);
    FaultIo io;
    // Watching begins before the first create, so the double sees the files from their beginning.
    io.watch(watched);
    QZ_NamespaceConfig gone = ns_config("gone", 4), kept = ns_config("kept", 4);
    QZ_Namespace* g = namespace_create(m.get(), &gone);
    QZ_Namespace* k = namespace_create(m.get(), &kept);
    ASSERT_TRUE(g && k);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(namespace_add_vector(g, row(4, float(i)).data(), 4), 0);
      ASSERT_EQ(namespace_add_vector(k, row(4, float(10 + i)).data(), 4), 0);
    }
    // Durable before the delete, so the power loss could bring them back.
    const FaultIo::Image before = io.snapshot(FaultIo::Loss::drop);
    ASSERT_EQ(before.count("gone.qzdb.wal"), 1u);
    // With the log elsewhere the watched directory never holds the database file, hence 0.
    ASSERT_EQ(before.count("gone.qzdb"), log_elsewhere ? 0u : 1u);
    ASSERT_EQ(namespace_delete(m.get(), "gone"), 0);
    // Taken directly after the delete, before closing the manager could write or sync anything
    // more.
    image = io.snapshot(FaultIo::Loss::drop);
  }
  EXPECT_EQ(image.count("gone.qzdb"), 0u);
  EXPECT_EQ(image.count("gone.qzdb.wal"), 0u);
  // Puts the directory into the state after the power loss, undoing what the manager did while
  // closing.
  FaultIo::restore(watched, image);
  Manager m = make_manager(base);
  EXPECT_EQ(namespace_manager_load_all(m.get()), 1);
  EXPECT_EQ(namespace_exists(m.get(), "gone"), 0);
  // The neighbour keeps its three rows, so the delete has not cost it any synced data.
  EXPECT_EQ(namespace_count(namespace_get(m.get(), "kept")), 3u);
  QZ_NamespaceConfig again = ns_config("gone", 4);
  QZ_Namespace* fresh = namespace_create(m.get(), &again);
  ASSERT_TRUE(fresh);
  // An old log that had survived would give the new namespace three rows here.
  EXPECT_EQ(namespace_count(fresh), 0u);
}

}  // namespace

// A removal or a directory sync that fails answers -1. The namespace has left the table all the
// same, and a file the failure left on disk comes back at the next load.
TEST(Namespace, DeleteReportsAFailedRemovalOrSync) {
  TempDir dir;
  Manager m = make_manager(dir.path);
  // Creates a namespace with one saved row, so that its database file can be loaded again without
  // the log.
  auto make = [&](const char* name) {
    QZ_NamespaceConfig c = ns_config(name, 4);
    QZ_Namespace* ns = namespace_create(m.get(), &c);
    ASSERT_TRUE(ns);
    ASSERT_EQ(namespace_add_vector(ns, row(4, 1).data(), 4), 0);
    ASSERT_EQ(namespace_save(ns), 0);
  };
  // The syncs a clean delete makes: the directory's comes last.
  make("probe");
  size_t syncs = 0;
  {
    FaultIo io;
    ASSERT_EQ(namespace_delete(m.get(), "probe"), 0);
    // The number of syncs is measured and not written down, so the test still hits the last one if
    // the delete comes to make more of them.
    syncs = io.calls(FaultIo::kSync);
  }
  ASSERT_GE(syncs, 1u);
  make("nosync");
  {
    FaultIo io;
    // Fails the last sync, at which point the files are already gone; only the durability of their
    // removal is in doubt.
    io.fail_nth(FaultIo::kSync, syncs, EIO);
    EXPECT_EQ(namespace_delete(m.get(), "nosync"), -1);
    // Proves that the injected fault was reached and that the -1 did not come from something else.
    EXPECT_TRUE(io.fired());
  }
  EXPECT_EQ(namespace_exists(m.get(), "nosync"), 0);
  EXPECT_FALSE(exists(dir.file("nosync.qzdb")));
  make("kept");
  {
    FaultIo io;
    io.fail_nth(FaultIo::kUnlink, 1, EACCES);  // the database file's removal
    EXPECT_EQ(namespace_delete(m.get(), "kept"), -1);
    EXPECT_TRUE(io.fired());
  }
  EXPECT_EQ(namespace_exists(m.get(), "kept"), 0);
  EXPECT_TRUE(exists(dir.file("kept.qzdb")));
  // A file already missing is no failure.
  make("nolog");
  // Removes the log behind the manager's back, so the delete finds one of its files missing.
  ASSERT_EQ(::unlink(dir.file("nolog.qzdb.wal").c_str()), 0);
  EXPECT_EQ(namespace_delete(m.get(), "nolog"), 0);
  Manager again = make_manager(dir.path);
  // Only "kept" still has its database file; the other three namespaces left nothing that could be
  // loaded.
  EXPECT_EQ(namespace_manager_load_all(again.get()), 1);
  EXPECT_EQ(namespace_count(namespace_get(again.get(), "kept")), 1u);
}

TEST(Namespace, AcknowledgedDeleteSurvivesAPowerLoss) {
  for (bool log_elsewhere : {false, true}) {
    SCOPED_TRACE(log_elsewhere ? "log under QZ_WAL_DIR" : "log beside the file");
    delete_then_lose_power(log_elsewhere);
  }
}

TEST(Namespace, PathsThatDoNotFitAreRefusedNotCut) {
  TempDir dir;
  // A base directory whose paths come close to the 512-byte limit.
  std::string base = dir.path;
  // Each round adds 61 characters, so a shorter start ends between 440 and 500. The levels are
  // made one by one because mkdir creates only the last component.
  for (int i = 0; base.size() < 440; ++i) {
    base += "/" + std::string(60, char('a' + i));
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
  }
  Manager m = make_manager(base);
  // The manifest path is the longest: base + "/" + name + ".manifest.json" must stay below 512.
  const size_t longest = 511 - base.size() - 1 - std::strlen(".manifest.json");
  // Keeps the limit of 63 characters for names out of play, so the refusal below can only come
  // from the length of the path.
  ASSERT_LT(longest, 63u);
  std::string fits(longest, 'f'), too_long(longest + 1, 'f');
  QZ_NamespaceConfig a = ns_config(fits.c_str(), 4);
  QZ_NamespaceConfig b = ns_config(too_long.c_str(), 4);
  EXPECT_TRUE(namespace_create(m.get(), &a));
  EXPECT_EQ(namespace_create(m.get(), &b), nullptr);
  // The refusal comes before the database file is made, although that shorter path would have
  // fitted.
  EXPECT_FALSE(exists(base + "/" + too_long + ".qzdb"));
  // A file of that longer name placed there by hand is skipped by the load.
  make_db_file(base + "/" + too_long + ".qzdb", 4, QZ_INDEX_TYPE_HNSW);
  Manager again = make_manager(base);
  EXPECT_EQ(namespace_manager_load_all(again.get()), 0);  // `fits` is still open in `m`
  // Closing the first manager releases the file, and the same load then succeeds for it while
  // still skipping the longer name.
  m.reset();
  EXPECT_EQ(namespace_manager_load_all(again.get()), 1);
  EXPECT_EQ(namespace_exists(again.get(), fits.c_str()), 1);
}

}  // namespace namespace_test
