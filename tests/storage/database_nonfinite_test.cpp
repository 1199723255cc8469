// NaN and infinities: refused by every insert, update and search of the database, with the
// call's usual failure and nothing changed; still loaded from files and logs that hold them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/temp_dir_util.hpp"
#include "storage/backup.h"
#include "storage/conditional.h"
#include "storage/database_face.hpp"
#include "storage/database_test_util.hpp"

namespace database_nonfinite_test {

using namespace qz_test;

namespace {

constexpr size_t kNfDim = 19;  // one whole block of the check and a tail of three
const float kNfNaN = std::numeric_limits<float>::quiet_NaN();
const float kNfInf = std::numeric_limits<float>::infinity();

// One non-finite value at one component.
struct NfBad {
  const char* name;
  size_t at;
  float value;
};
// Indexes 0 and 9 fall in the block of sixteen and index 18 in the tail of three, so both parts of
// the check meet bad values. Several tests pick entries by position, for example kNfBads[3] for a
// NaN in the tail, so reordering the table changes what they test.
const NfBad kNfBads[] = {
    {"NaN first", 0, kNfNaN},
    {"+inf first", 0, kNfInf},
    {"-inf first", 0, -kNfInf},
    {"NaN last", kNfDim - 1, kNfNaN},
    {"-inf last", kNfDim - 1, -kNfInf},
    {"+inf inside the block", 9, kNfInf},
    {"negative NaN last", kNfDim - 1, -kNfNaN},
};

// Component 0 equals base, which lets tests recognise a row by its first float. Steps of 0.25 are
// exact in binary: base 1.0 runs from 1.0 to 5.5 with no rounding.
std::vector<float> nf_row(float base) {
  std::vector<float> v(kNfDim);
  for (size_t i = 0; i < kNfDim; ++i) v[i] = base + 0.25f * static_cast<float>(i);
  return v;
}

// Base 0.5 differs from the 1.0 and 2.0 of the stored rows, so a bad row that got in would not
// look like one of them.
std::vector<float> nf_bad_row(const NfBad& b) {
  std::vector<float> v = nf_row(0.5f);
  v[b.at] = b.value;
  return v;
}

// Rows are compared as bytes because NaN is unequal to itself, and because plain comparison would
// treat 0 and -0 as the same.
std::string nf_bits(const float* v, size_t n) {
  return std::string(reinterpret_cast<const char*>(v), n * sizeof(float));
}

uint32_t index_type_of(QZ_Database* db) { return qz::db::index_type(db); }

// What a refused change must leave as it was.
struct NfState {
  size_t count = 0;
  uint64_t inserts = 0;
  // The database's own counter of log records; log_records below is counted from the log file
  // instead, so the two can disagree if a record is written but not counted.
  uint64_t wal_records = 0;
  std::vector<std::string> rows;  // each row's float bits, for types with a row store
  // Stays 0 for a database in memory, which has no log to read.
  size_t log_records = 0;

  // The defaulted comparison covers each field, so a field added here joins the check without
  // further code.
  bool operator==(const NfState&) const = default;
};

// Takes the snapshot through public calls and, when log_path is not empty, by reading the log
// while the database is still open. A row without a pointer is left out of rows, yet it still
// counts in count.
NfState nf_state(QZ_Database* db, const std::string& log_path) {
  NfState s;
  s.count = database_count(db);
  QZ_DBStats st{};
  db_get_stats(db, &st);
  s.inserts = st.total_inserts;
  s.wal_records = st.total_wal_records;
  for (size_t r = 0; r < s.count; ++r)
    if (const float* v = database_get_vector(db, r)) s.rows.push_back(nf_bits(v, kNfDim));
  if (!log_path.empty()) s.log_records = read_log(log_path, kNfDim, index_type_of(db)).size();
  return s;
}

// A database of two rows tagged k=v, in memory or on a file with its log.
struct NfMode {
  const char* name;
  QZ_IndexType type;
  // True opens on a path in the test's directory, which brings a log with it; false opens with a
  // null path.
  bool file;
};
const NfMode kNfModes[] = {
    {"flat, logged", QZ_INDEX_TYPE_FLAT, true},
    {"HNSW, logged", QZ_INDEX_TYPE_HNSW, true},
    {"HNSW in memory (raw batch path)", QZ_INDEX_TYPE_HNSW, false},
    {"KD-tree in memory", QZ_INDEX_TYPE_KDTREE, false},
};

// An empty log path marks a database in memory and makes nf_state skip the log.
struct NfDb {
  Db db;
  std::string log;
};

// Leaves rows 0 and 1 with first floats 1.0 and 2.0. The write table depends on exactly this
// state: its upserts use id 2 as the count, and its filter k == 'v' matches both rows.
NfDb nf_open(const NfMode& m, const TempDir& dir) {
  NfDb out;
  if (m.file) {
    const std::string path = dir.file("nf.qdb");
    out.db.reset(db_open(path.c_str(), kNfDim, m.type));
    char* log = db_build_wal_path(path.c_str());
    // The path comes back as an allocated C string, so it is copied into the std::string and then
    // freed.
    out.log = log;
    std::free(log);
  } else {
    out.db.reset(db_open(nullptr, kNfDim, m.type));
  }
  // A fatal ASSERT cannot be used in a function that returns a value, so callers assert on d.db
  // again before going on.
  EXPECT_TRUE(out.db);
  for (float base : {1.0f, 2.0f}) {
    const std::vector<float> v = nf_row(base);
    EXPECT_EQ(db_add_vector_with_metadata(out.db.get(), v.data(), kNfDim, "k", "v"), 0);
  }
  return out;
}

// Every way a caller inserts, updates or upserts a vector; each answers its failure code.
struct NfWrite {
  const char* name;
  // What the call returns for a refused vector; the conditional update has its own code, the
  // others return -1.
  int failure;
  std::function<int(QZ_Database*, const float*)> call;
};

// Gives each entry point the same shape, a database and a vector in and a result code out, so one
// loop can drive them all. A new way of writing vectors needs an entry here to be covered by the
// refusal and the finite-extremes tests.
std::vector<NfWrite> nf_writes() {
  // Static storage lets the lambdas use these arrays without capturing them, and keeps them valid
  // after this function has returned.
  static const char* keys[] = {"k"};
  static const char* values[] = {"w"};
  return {
      {"db_add_vector", -1,
       [](QZ_Database* d, const float* v) { return db_add_vector(d, v, kNfDim); }},
      {"db_add_vector_with_metadata", -1,
       [](QZ_Database* d, const float* v) {
         return db_add_vector_with_metadata(d, v, kNfDim, "k", "w");
       }},
      {"db_add_vector_with_rich_metadata", -1,
       [](QZ_Database* d, const float* v) {
         return db_add_vector_with_rich_metadata(d, v, kNfDim, keys, values, 1);
       }},
      {"db_add_vectors", -1,
       [](QZ_Database* d, const float* v) { return db_add_vectors(d, v, 1, kNfDim); }},
      {"db_add_vectors_with_metadata", -1,
       [](QZ_Database* d, const float* v) {
         return db_add_vectors_with_metadata(d, v, keys, values, 1, kNfDim);
       }},
      {"db_upsert at the count", -1,
       [](QZ_Database* d, const float* v) { return db_upsert(d, 2, v, kNfDim); }},
      {"db_upsert below the count", -1,
       [](QZ_Database* d, const float* v) { return db_upsert(d, 1, v, kNfDim); }},
      {"db_upsert_with_metadata at the count", -1,
       [](QZ_Database* d, const float* v) {
         // Id 2 equals the row count, so this upsert takes the insert route; the entry below uses
         // id 0 and takes the replace route.
         return db_upsert_with_metadata(d, 2, v, kNfDim, keys, values, 1);
       }},
      {"db_upsert_with_metadata below the count", -1,
       [](QZ_Database* d, const float* v) {
         return db_upsert_with_metadata(d, 0, v, kNfDim, keys, values, 1);
       }},
      {"db_update_vector", -1,
       [](QZ_Database* d, const float* v) { return db_update_vector(d, 0, v, kNfDim); }},
      {"db_update_by_filter", -1,
       [](QZ_Database* d, const float* v) {
         return db_update_by_filter(d, "k == 'v'", v, kNfDim);
       }},
      {"insert_with_id (REST, model inserts)", -1,
       [](QZ_Database* d, const float* v) {
         // Receives the new row's id, which the table has no use for.
         size_t id = 0;
         return qz::db::insert_with_id(d, v, kNfDim, keys, values, 1, &id);
       }},
      {"RowWriter::update (other modules)", -1,
       [](QZ_Database* d, const float* v) {
         int rc = 0;
         // The result of the update is carried out through rc, so it is the writer's own answer
         // that is tested and not that of write_rows.
         qz::db::write_rows(d, [&](qz::db::RowWriter& w) { rc = w.update(1, v, kNfDim); });
         return rc;
       }},
      {"cond_update_vector", QZ_COND_FAILED,
       [](QZ_Database* d, const float* v) {
         QZ_CondManager* m = cond_create(d);
         const int rc = cond_update_vector(m, 0, v, kNfDim, nullptr, 0);
         // Read before the manager is destroyed. If the update failed but the version is no longer
         // 0, the lambda returns 1000 in place of the failure code, and the comparison in the test
         // fails.
         const uint64_t version = cond_get_version(m, 0);
         cond_destroy(m);
         // A refused change raises no version.
         return rc != QZ_COND_OK && version != 0 ? 1000 : rc;
       }},
  };
}

}  // namespace

// Four modes, fourteen calls and seven bad values make 392 cases. Each one opens a fresh database
// in its own directory, so a row wrongly accepted in one case cannot disturb the next.
TEST(DatabaseNonFinite, EveryWriteRefusesAndChangesNothing) {
  const std::vector<NfWrite> writes = nf_writes();
  for (const NfMode& m : kNfModes) {
    for (const NfWrite& w : writes) {
      for (const NfBad& b : kNfBads) {
        SCOPED_TRACE(std::string(m.name) + " / " + w.name + " / " + b.name);
        TempDir dir("nonfinite_write");
        NfDb d = nf_open(m, dir);
        ASSERT_TRUE(d.db);
        // Taken after the two setup inserts, so any difference afterwards comes from the refused
        // call.
        const NfState before = nf_state(d.db.get(), d.log);
        ASSERT_EQ(before.count, 2u);
        const std::vector<float> v = nf_bad_row(b);
        EXPECT_EQ(w.call(d.db.get(), v.data()), w.failure);
        EXPECT_TRUE(nf_state(d.db.get(), d.log) == before);
        // A reopen finds what was there, and nothing else.
        if (m.file) {
          // The first database must be closed before its path is opened again. The reopen then
          // shows whether a refused row reached the disk even though the state in memory looked
          // unchanged.
          d.db.reset();
          d = NfDb{Db(db_open(dir.file("nf.qdb").c_str(), kNfDim, m.type)), d.log};
          ASSERT_TRUE(d.db);
          EXPECT_EQ(database_count(d.db.get()), 2u);
        }
      }
    }
  }
}

// The same calls take the extremes of the finite range, so the check is no stricter than needed.
TEST(DatabaseNonFinite, EveryWriteTakesTheFiniteExtremes) {
  // The squares of these values overflow to infinity, so a check on a sum of squares would refuse
  // this row; it passes only if the components are judged one by one. The last component puts an
  // extreme into the tail as well.
  std::vector<float> v = nf_row(0.0f);
  v[0] = FLT_MAX;
  v[1] = -FLT_MAX;
  v[2] = std::numeric_limits<float>::denorm_min();
  v[3] = -0.0f;
  v[kNfDim - 1] = -FLT_MAX;
  for (const NfWrite& w : nf_writes()) {
    SCOPED_TRACE(w.name);
    TempDir dir("nonfinite_extremes");
    NfDb d = nf_open(kNfModes[0], dir);
    ASSERT_TRUE(d.db);
    const int rc = w.call(d.db.get(), v.data());
    // This call answers with the number of rows it changed, where the others answer 0 for success.
    if (std::string(w.name) == "db_update_by_filter")
      EXPECT_EQ(rc, 2);  // both rows hold k=v
    else
      EXPECT_EQ(rc, 0);
  }
}

// A batch stops at its first non-finite row, keeping (and logging) the rows before it.
TEST(DatabaseNonFinite, BatchKeepsTheRowsBeforeTheRefusedOne) {
  for (const NfMode& m : kNfModes) {
    SCOPED_TRACE(m.name);
    TempDir dir("nonfinite_batch");
    NfDb d = nf_open(m, dir);
    ASSERT_TRUE(d.db);
    // Builds three rows back to back: a good one starting at 5.0, one with NaN in its last
    // component, and a good one starting at 6.0.
    std::vector<float> rows = nf_row(5.0f);
    const std::vector<float> bad = nf_bad_row(kNfBads[3]);
    rows.insert(rows.end(), bad.begin(), bad.end());
    const std::vector<float> after = nf_row(6.0f);
    rows.insert(rows.end(), after.begin(), after.end());
    // The result is -1 although a row was stored, so a caller cannot read -1 as nothing inserted.
    // The count goes from 2 to 3, and the good row after the bad one is not reached.
    EXPECT_EQ(db_add_vectors(d.db.get(), rows.data(), 3, kNfDim), -1);
    EXPECT_EQ(database_count(d.db.get()), 3u);
    // The content is compared when the database can hand out a pointer to the row; the count above
    // holds either way.
    if (const float* kept = database_get_vector(d.db.get(), 2)) {
      EXPECT_EQ(kept[0], 5.0f);
    }
    if (m.file) {
      const std::vector<LogRecord> log = read_log(d.log, kNfDim, m.type);
      // Two records from the setup and one for the kept row, which is therefore log[2].
      ASSERT_EQ(log.size(), 3u);
      EXPECT_EQ(log[2].data[0], 5.0f);
    }
    const char* keys[] = {"a", "b", "c"};
    const char* values[] = {"1", "2", "3"};
    // The same three rows go through the batch call with metadata, which again keeps the first and
    // stops at the second: 3 becomes 4.
    EXPECT_EQ(db_add_vectors_with_metadata(d.db.get(), rows.data(), keys, values, 3, kNfDim), -1);
    EXPECT_EQ(database_count(d.db.get()), 4u);
  }
}

// Sparse vectors come in through their own insert and search calls, which take index and value
// arrays, so they need a check of their own.
TEST(DatabaseNonFinite, SparseInsertAndSearchRefuseNonFiniteValues) {
  Db db = open_db(8, QZ_INDEX_TYPE_SPARSE);
  ASSERT_TRUE(db);
  const uint32_t idx[] = {1, 5};
  const float good[] = {0.5f, 2.0f};
  ASSERT_EQ(db_add_sparse_vector(db.get(), idx, good, 2, 8, nullptr, nullptr), 0);
  for (const NfBad& b : kNfBads) {
    SCOPED_TRACE(b.name);
    // Uses the bad value but not its position: the value always goes second, behind a finite one.
    const float vals[] = {1.0f, b.value};
    EXPECT_EQ(db_add_sparse_vector(db.get(), idx, vals, 2, 8, "k", "v"), -1);
    EXPECT_EQ(database_count(db.get()), 1u);
    Hits hits(2);
    EXPECT_EQ(db_search_sparse(db.get(), idx, vals, 2, 2, hits.data(), QZ_DISTANCE_DOT_PRODUCT),
              -1);
  }
  Hits hits(2);
  // Two results are asked for but one row is stored, so 1 also proves that none of the refused
  // inserts can be found.
  EXPECT_EQ(db_search_sparse(db.get(), idx, good, 2, 2, hits.data(), QZ_DISTANCE_DOT_PRODUCT), 1);
}

// Every search refuses the query before it clears or fills a slot, and counts no query.
TEST(DatabaseNonFinite, EverySearchRefusesTheQuery) {
  using Search = std::function<int(QZ_Database*, const float*, QZ_SearchResult*)>;
  // The lambdas capture e and params by reference, which is sound because the table does not
  // outlive this test.
  const QZ_DistanceType e = QZ_DISTANCE_EUCLIDEAN;
  const QZ_SearchParams params{16, 2, 10};
  const struct {
    const char* name;
    Search call;
  } searches[] = {
      {"db_search", [&](QZ_Database* d, const float* q,
                        QZ_SearchResult* r) { return db_search(d, q, 2, r, e); }},
      {"db_search_with_params",
       [&](QZ_Database* d, const float* q, QZ_SearchResult* r) {
         return db_search_with_params(d, q, 2, r, e, &params);
       }},
      {"db_search_ivfpq_opts",
       [&](QZ_Database* d, const float* q, QZ_SearchResult* r) {
         // Runs on flat, HNSW and KD-tree databases too, where the finite query at the end must
         // still get an answer.
         return db_search_ivfpq_opts(d, q, 2, r, e, 4, 8);
       }},
      {"db_search_filtered",
       [&](QZ_Database* d, const float* q, QZ_SearchResult* r) {
         return db_search_filtered(d, q, 2, r, e, "k", "v");
       }},
      {"db_search_with_filter_expr",
       [&](QZ_Database* d, const float* q, QZ_SearchResult* r) {
         return db_search_with_filter_expr(d, q, 2, r, e, "k == 'v'");
       }},
      {"db_search_batch, the second query",
       [&](QZ_Database* d, const float* q, QZ_SearchResult* r) {
         // The first query is finite and the second bad, with one result each. The slots must stay
         // untouched, so the whole batch has to be checked before the first query is answered.
         std::vector<float> two = nf_row(1.0f);
         two.insert(two.end(), q, q + kNfDim);
         return db_search_batch(d, two.data(), 2, 1, r, e);
       }},
      {"db_range_search",
       [&](QZ_Database* d, const float* q, QZ_SearchResult* r) {
         // The radius lies far beyond both rows, so distance cannot be the reason for an empty
         // answer.
         return db_range_search(d, q, 1e30f, r, 2, e);
       }},
      {"db_range_search_filtered",
       [&](QZ_Database* d, const float* q, QZ_SearchResult* r) {
         return db_range_search_filtered(d, q, 1e30f, r, 2, e, "k", "v");
       }},
  };
  for (QZ_IndexType type : {QZ_INDEX_TYPE_FLAT, QZ_INDEX_TYPE_HNSW, QZ_INDEX_TYPE_KDTREE}) {
    TempDir dir("nonfinite_search");
    // One database serves all searches of a type, since searching changes no rows.
    NfDb d = nf_open(NfMode{"", type, false}, dir);
    ASSERT_TRUE(d.db);
    for (const auto& s : searches) {
      for (const NfBad& b : kNfBads) {
        SCOPED_TRACE(std::to_string(type) + " / " + s.name + " / " + b.name);
        QZ_DBStats before{}, after{};
        // Read anew for each case, because the finite search that ends each round may raise the
        // counters.
        db_get_stats(d.db.get(), &before);
        QZ_SearchResult slots[2] = {};
        // The marker 42 tells a slot that was left alone from one that was cleared to zero.
        for (QZ_SearchResult& r : slots) r.distance = 42.0f;
        const std::vector<float> q = nf_bad_row(b);
        EXPECT_EQ(s.call(d.db.get(), q.data(), slots), -1);
        for (const QZ_SearchResult& r : slots) {
          EXPECT_EQ(r.distance, 42.0f);
          EXPECT_EQ(r.vector, nullptr);
        }
        db_get_stats(d.db.get(), &after);
        // Both counters are compared after each search, whichever of the two that search would
        // normally raise.
        EXPECT_EQ(after.total_queries, before.total_queries);
        EXPECT_EQ(after.total_range_queries, before.total_range_queries);
      }
      // The same search with a finite query answers.
      Hits hits(2);
      // Equals row 0, which carries k=v, so the filtered searches have a match as well.
      const std::vector<float> q = nf_row(1.0f);
      EXPECT_GE(s.call(d.db.get(), q.data(), hits.data()), 1) << s.name;
    }
  }
}

TEST(DatabaseNonFinite, JsonImportSkipsLinesThatAreNoFiniteFloats) {
  TempDir dir("nonfinite_jsonl");
  const std::string in = dir.file("in.jsonl");
  write_file(in,
             "{\"vector\":[1,2]}\n"
             "{\"vector\":[1e39,2]}\n"  // beyond the float range: an infinity as a float
             "{\"vector\":[3.5e38,2]}\n"
             "{\"vector\":[1,-1e999]}\n"
             "{\"vector\":[2,3.4028234e38]}\n"  // rounds to the largest float: kept
             "{\"vector\":[1e-50,2]}\n");       // underflows to zero: kept
  Db db = open_db(2, QZ_INDEX_TYPE_FLAT);
  // Lines one, five and six are kept. 1e39 and 3.5e38 fit a double but exceed the largest float,
  // about 3.4028235e38, while -1e999 exceeds even a double.
  EXPECT_EQ(db_import_json(db.get(), in.c_str()), 3);
  EXPECT_EQ(database_count(db.get()), 3u);
  // Skipped lines use up no row number, so the fifth line of the file becomes row 1.
  EXPECT_EQ(database_get_vector(db.get(), 1)[1], FLT_MAX);
  // Everything the database holds comes back from its own export.
  const std::string out = dir.file("out.jsonl");
  EXPECT_EQ(db_export_json(db.get(), out.c_str()), 3);
  Db again = open_db(2, QZ_INDEX_TYPE_FLAT);
  // The largest float must therefore be exported in a form that does not round up past the limit
  // on the way back in.
  EXPECT_EQ(db_import_json(again.get(), out.c_str()), 3);
}

// A log holding non-finite vectors (written before they were refused) still replays.
TEST(DatabaseNonFinite, LogWithNonFiniteRecordsStillReplays) {
  for (QZ_IndexType type : {QZ_INDEX_TYPE_FLAT, QZ_INDEX_TYPE_HNSW}) {
    SCOPED_TRACE(type);
    TempDir dir("nonfinite_log");
    const std::string path = dir.file("old.qdb");
    {
      // The scope closes this database before the log is opened again below. It leaves one finite
      // insert in the log, which the appended update then refers to as row 0.
      Db db(db_open(path.c_str(), kNfDim, type));
      ASSERT_TRUE(db);
      const std::vector<float> v = nf_row(1.0f);
      ASSERT_EQ(db_add_vector(db.get(), v.data(), kNfDim), 0);
    }
    char* log_path = db_build_wal_path(path.c_str());
    const std::string log = log_path;
    std::free(log_path);
    {
      // The log as an earlier version wrote it, straight through the log's own writer.
      QZ_WAL* wal = wal_open(log.c_str(), kNfDim, type);
      ASSERT_NE(wal, nullptr);
      const std::vector<float> nan_row = nf_bad_row(kNfBads[0]);
      const std::vector<float> inf_row = nf_bad_row(kNfBads[4]);
      // Appending straight to the log goes around the database's check. The insert becomes row 1
      // on replay, and the update puts -inf into the last component of row 0.
      EXPECT_EQ(wal_append_insert(wal, nan_row.data(), kNfDim, "k", "nan"), 0);
      EXPECT_EQ(wal_append_update(wal, 0, inf_row.data(), kNfDim, nullptr, nullptr, 0), 0);
      // Closed before the database opens the same log for replay.
      wal_close(wal);
    }
    Db db(db_open(path.c_str(), kNfDim, type));
    ASSERT_TRUE(db);
    // One insert from the database and one appended; the update adds no row.
    ASSERT_EQ(database_count(db.get()), 2u);
    // NaN is unequal to everything, itself included, so it needs isnan; the infinity below can be
    // compared directly.
    EXPECT_TRUE(std::isnan(database_get_vector(db.get(), 1)[0]));
    EXPECT_EQ(database_get_vector(db.get(), 0)[kNfDim - 1], -kNfInf);
    // The replay callbacks take them when called by hand too, as documented.
    const std::vector<float> nan_row = nf_bad_row(kNfBads[3]);
    EXPECT_EQ(db_wal_apply_rich(db.get(), nan_row.data(), kNfDim, nullptr, nullptr, 0), 0);
    // Updates row 2, which the call before it has just added, so the count ends at 3.
    EXPECT_EQ(db_wal_apply_update(db.get(), 2, nan_row.data(), kNfDim, nullptr, nullptr, 0), 0);
    EXPECT_EQ(database_count(db.get()), 3u);
    // Finite searches still answer over such rows.
    Hits hits(3);
    const std::vector<float> q = nf_row(1.0f);
    // By now each of the three rows holds a NaN or an infinity, so no distance is meaningful and
    // just the absence of a failure is required.
    EXPECT_GE(db_search(db.get(), q.data(), 3, hits.data(), QZ_DISTANCE_EUCLIDEAN), 0);
  }
}

// A database file holding non-finite rows opens from the file, from memory and mapped, and a
// backup of such rows restores them.
TEST(DatabaseNonFinite, FilesWithNonFiniteRowsStillLoad) {
  for (QZ_IndexType type : {QZ_INDEX_TYPE_FLAT, QZ_INDEX_TYPE_HNSW, QZ_INDEX_TYPE_KDTREE}) {
    SCOPED_TRACE(type);
    TempDir dir("nonfinite_file");
    const std::string path = dir.file("old.qdb");
    // The bits of each row in insertion order, gathered in the first half and compared with both
    // the backup and the reopened files.
    std::vector<std::string> want;
    {
      Db db(db_open(path.c_str(), kNfDim, type));
      ASSERT_TRUE(db);
      for (const NfBad& b : {kNfBads[0], kNfBads[2], kNfBads[4]}) {
        const std::vector<float> v = nf_bad_row(b);
        // The ordinary inserts would refuse these rows, so they go in through insert_stored, which
        // takes them as they are.
        ASSERT_EQ(qz::db::insert_stored(db.get(), v.data(), kNfDim, nullptr, nullptr, 0), 0);
        want.push_back(nf_bits(v.data(), kNfDim));
      }
      // With a null path the save goes to the file the database was opened on, which the second
      // half of the loop reads.
      ASSERT_EQ(db_save(db.get(), nullptr), 0);
      const std::string backup = dir.file("b.qzbak");
      QZ_BackupResult* made = backup_create(db.get(), backup.c_str(), nullptr, nullptr, nullptr);
      ASSERT_NE(made, nullptr);
      EXPECT_EQ(made->success, 1) << (made->error_message ? made->error_message : "");
      // The result object and the restored database are released separately; the Db holder below
      // takes over the latter.
      backup_result_free(made);
      QZ_Database* restored = nullptr;
      QZ_BackupResult* r = backup_restore_to_db(backup.c_str(), nullptr, &restored);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->success, 1) << (r->error_message ? r->error_message : "");
      backup_result_free(r);
      Db held(restored);
      ASSERT_TRUE(held);
      ASSERT_EQ(database_count(held.get()), 3u);
      // The backup must keep the row order even for a KD-tree, so rows are compared position by
      // position here and sorted only for the file.
      for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(nf_bits(database_get_vector(held.get(), i), kNfDim), want[i]) << i;
    }
    const std::string bytes = read_file(path);
    ASSERT_FALSE(bytes.empty());
    Db from_file(db_open(path.c_str(), kNfDim, type));
    // The byte string is declared before this database and so outlives it, whether or not the open
    // keeps pointing into the buffer.
    Db from_memory(db_open_from_memory(bytes.data(), bytes.size(), kNfDim, type));
    Db mapped(db_open_mmap(path.c_str(), kNfDim, type));
    for (QZ_Database* db : {from_file.get(), from_memory.get(), mapped.get()}) {
      ASSERT_NE(db, nullptr);
      ASSERT_EQ(database_count(db), 3u);
      // A KD-tree file renumbers its rows (pre-order): compare as a set.
      std::vector<std::string> got;
      // Each row becomes a byte string, which can be sorted reliably; floats with NaN among them
      // have no consistent order.
      for (size_t i = 0; i < 3; ++i) got.push_back(nf_bits(database_get_vector(db, i), kNfDim));
      std::sort(got.begin(), got.end());
      std::vector<std::string> sorted = want;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(got, sorted);
    }
  }
}

// Item 0 carries an infinity and item 1 is good, so the batch must go on past a failed item,
// unlike the plain batch insert, which stops there.
TEST(DatabaseNonFinite, ConditionalBatchRefusesOnlyTheNonFiniteItem) {
  TempDir dir("nonfinite_cond");
  NfDb d = nf_open(kNfModes[0], dir);
  ASSERT_TRUE(d.db);
  QZ_CondManager* m = cond_create(d.db.get());
  ASSERT_NE(m, nullptr);
  const std::vector<float> good = nf_row(9.0f);
  const std::vector<float> bad = nf_bad_row(kNfBads[1]);
  const size_t rows[] = {0, 1};
  const float* values[] = {bad.data(), good.data()};
  // A null condition with a count of 0 makes each update unconditional, so a failure can come only
  // from the values.
  const QZ_Condition* conds[] = {nullptr, nullptr};
  const size_t counts[] = {0, 0};
  int results[2] = {};
  // The return value is the number of items applied, and results holds one code for each item in
  // input order.
  EXPECT_EQ(cond_batch_update(m, rows, values, conds, counts, 2, results), 1);
  EXPECT_EQ(results[0], QZ_COND_FAILED);
  EXPECT_EQ(results[1], QZ_COND_OK);
  // Versions count successful changes: row 0 stays at 0 and row 1 goes to 1.
  EXPECT_EQ(cond_get_version(m, 0), 0u);
  EXPECT_EQ(cond_get_version(m, 1), 1u);
  EXPECT_EQ(database_get_vector(d.db.get(), 0)[0], 1.0f);
  EXPECT_EQ(database_get_vector(d.db.get(), 1)[0], 9.0f);
  // The embedding migration refuses the same bad vector, and row 1 stays at version 1.
  EXPECT_EQ(cond_migrate_embedding(m, 1, bad.data(), kNfDim, 1), QZ_COND_FAILED);
  EXPECT_EQ(cond_get_version(m, 1), 1u);
  // The manager was created on this database, so it is destroyed while the database is still open.
  cond_destroy(m);
  // Neither the refused item nor the refused migration left a record in the log.
  EXPECT_EQ(read_log(d.log, kNfDim, QZ_INDEX_TYPE_FLAT).size(), 3u);  // two inserts, one update
}

}  // namespace database_nonfinite_test
