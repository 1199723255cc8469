// The database under disk faults and in the states they leave: changes whose log record cannot
// be appended, logs torn by a power loss, saves whose rename fails, rows an index takes and then
// refuses, reopened KD-tree files, the configuration opens' logs, and compaction's and the
// searches' answers. Disk faults come from the file-interface double (core/fault_io.hpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/fault_io.hpp"
#include "schema/vector.h"
#include "storage/database.hpp"
#include "storage/database_file_util.hpp"
#include "storage/database_ivf.h"
#include "storage/database_ivfturboquant.h"
#include "storage/database_test_util.hpp"

namespace database_faults_test {

using namespace qz_test;

namespace {

constexpr size_t kDim = 3;

Db open_file(const std::string& path, QZ_IndexType type) {
  return Db(db_open(path.c_str(), kDim, type));
}

// Rows 0..n-1 with floats {i, i+0.5, -i} and the pair k=<i>.
void insert_rows(QZ_Database* db, size_t n, size_t first = 0) {
  for (size_t i = first; i < first + n; ++i) {
    const float v[kDim] = {float(i), float(i) + 0.5f, -float(i)};
    std::string value = std::to_string(i);
    ASSERT_EQ(db_add_vector_with_metadata(db, v, kDim, "k", value.c_str()), 0);
  }
}

const QZ_IndexType kRowStoreTypes[] = {QZ_INDEX_TYPE_KDTREE, QZ_INDEX_TYPE_FLAT,
                                       QZ_INDEX_TYPE_HNSW};

// The row insert_rows writes as row i.
Row row_of(size_t i) {
  return Row{{float(i), float(i) + 0.5f, -float(i)}, {{"k", std::to_string(i)}}};
}

// Inserts rows first..first+n-1 one by one and adds those acknowledged to `acked`, those refused
// to `maybe` (a refusal after the record reached the log, such as a failed sync, leaves it
// unknown whether a reopen brings the row back).
void try_rows(QZ_Database* db, size_t first, size_t n, std::vector<Row>& acked,
              std::vector<Row>* maybe = nullptr) {
  for (size_t i = first; i < first + n; ++i) {
    const Row r = row_of(i);
    if (db_add_vector_with_metadata(db, r.data.data(), kDim, "k", r.pairs[0].second.c_str()) == 0)
      acked.push_back(r);
    else if (maybe)
      maybe->push_back(r);
  }
}

std::vector<Row> sorted(std::vector<Row> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The double, with every rename failing at a fixed rate drawn from a seeded generator.
class FlakyRenames : public FaultIo {
 public:
  FlakyRenames(unsigned seed, double rate) : rng_(seed), rate_(rate) {}
  int rename(const char* from, const char* to) noexcept override {
    if (std::uniform_real_distribution<double>(0, 1)(rng_) < rate_) {
      errno = EIO;
      return -1;
    }
    return FaultIo::rename(from, to);
  }

 private:
  std::mt19937 rng_;
  double rate_;
};

}  // namespace

// A change (delete, vector update, metadata update, insert, or a batch of inserts written with
// one write) whose record cannot be appended (the disk is full or fails, at once or after part
// of the record) is refused and leaves nothing applied, now and after a reopen, so a caller
// that retries gets exactly one change; the handle goes on taking changes.
TEST(DatabaseFaults, ChangeWhoseRecordCannotBeAppendedIsNotApplied) {
  const float nine[kDim] = {9, 9, 9};
  const char* key[] = {"colour"};
  const char* value[] = {"red"};
  struct Change {
    const char* name;
    int (*run)(QZ_Database*, const float*, const char**, const char**);
  };
  const Change changes[] = {
      {"delete", [](QZ_Database* db, const float*, const char**,
                    const char**) { return db_delete_vector_by_index(db, 1); }},
      {"update", [](QZ_Database* db, const float* v, const char**,
                    const char**) { return db_update_vector(db, 2, v, kDim); }},
      {"metadata", [](QZ_Database* db, const float*, const char** k,
                      const char** v) { return db_update_vector_metadata(db, 3, k, v, 1); }},
      {"insert",
       [](QZ_Database* db, const float* v, const char** k, const char** val) {
         return db_add_vector_with_metadata(db, v, kDim, k[0], val[0]);
       }},
      {"batch",
       [](QZ_Database* db, const float* v, const char** k, const char** val) {
         const float two[2 * kDim] = {v[0], v[1], v[2], v[0] + 1, v[1], v[2]};
         const char* keys[] = {k[0], k[0]};
         const char* values[] = {val[0], "blue"};
         return db_add_vectors_with_metadata(db, two, keys, values, 2, kDim);
       }},
  };
  for (QZ_IndexType type : kRowStoreTypes) {
    for (const Change& c : changes) {
      for (int mode = 0; mode < 3; ++mode) {
        SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(type) + " mode " +
                     std::to_string(mode));
        TempDir dir;
        const std::string path = dir.file("db");
        Db db = open_file(path, type);
        ASSERT_TRUE(db);
        insert_rows(db.get(), 5);
        const std::vector<Row> before = contents(db.get());
        const long log_size = file_size(path + ".wal");
        {
          FaultIo io;
          if (mode == 0) io.fail_nth(FaultIo::kWrite, 1, ENOSPC);
          if (mode == 1) io.fail_nth(FaultIo::kWrite, 1, EIO);
          if (mode == 2) {  // part of the record, then a full disk
            io.short_nth(1);
            io.fail_nth(FaultIo::kWrite, 2, ENOSPC);
          }
          EXPECT_EQ(c.run(db.get(), nine, key, value), -1);
          EXPECT_TRUE(io.fired());
        }
        EXPECT_EQ(contents(db.get()), before) << "a refused change is not applied";
        EXPECT_EQ(file_size(path + ".wal"), log_size) << "nor left in the log";
        EXPECT_EQ(c.run(db.get(), nine, key, value), 0) << "the handle goes on";
        const std::vector<Row> after = contents(db.get());
        EXPECT_NE(after, before);
        db.reset();
        db = open_file(path, type);
        ASSERT_TRUE(db);
        EXPECT_EQ(contents(db.get()), after);
      }
    }
  }
}

// A log of only zeros (its header never reached the disk, as after a power loss during a first
// write or the emptying of a save) holds no record: the database opens with its file's rows,
// and a finished temporary file beside such a log (the save had emptied it) is rolled forward.
TEST(DatabaseFaults, LogOfOnlyZerosHoldsNoRecord) {
  TempDir dir;
  const std::string path = dir.file("db"), wal = path + ".wal";
  std::vector<unsigned char> saved, next;
  {
    Db db = open_file(path, QZ_INDEX_TYPE_FLAT);
    ASSERT_TRUE(db);
    insert_rows(db.get(), 3);
    ASSERT_EQ(db_save(db.get(), nullptr), 0);
    saved = read_bytes(path);
    insert_rows(db.get(), 2, 3);
    ASSERT_EQ(db_save(db.get(), dir.file("next").c_str()), 0);
    next = read_bytes(dir.file("next"));
  }
  for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{4096}}) {
    SCOPED_TRACE(n);
    for (bool stranded : {false, true}) {
      write_bytes(path, saved);
      write_bytes(wal, std::vector<unsigned char>(n, 0));
      if (stranded) write_bytes(path + ".tmp", next);
      Db db = open_file(path, QZ_INDEX_TYPE_FLAT);
      ASSERT_TRUE(db) << "stranded " << stranded;
      EXPECT_EQ(database_count(db.get()), stranded ? 5u : 3u);
      EXPECT_FALSE(exists(path + ".tmp"));
      EXPECT_EQ(file_size(wal), 16) << "a fresh header";
    }
  }
}

// A change the index refuses after its record was appended leaves no record behind.
TEST(DatabaseFaults, ChangeRefusedByTheIndexLeavesNoRecord) {
  TempDir dir;
  const std::string path = dir.file("db");
  Db db = open_file(path, QZ_INDEX_TYPE_KDTREE);
  ASSERT_TRUE(db);
  insert_rows(db.get(), 4);
  ASSERT_EQ(db_delete_vector_by_index(db.get(), 2), 0);
  const long log_size = file_size(path + ".wal");
  EXPECT_EQ(db_delete_vector_by_index(db.get(), 2), -1);  // no longer in the tree
  EXPECT_EQ(db_delete_vector_by_index(db.get(), 7), -1);
  const float v[kDim] = {1, 1, 1};
  EXPECT_EQ(db_update_vector(db.get(), 2, v, kDim), -1);
  EXPECT_EQ(file_size(path + ".wal"), log_size);
  const std::vector<Row> before = contents(db.get());
  db.reset();
  db = open_file(path, QZ_INDEX_TYPE_KDTREE);
  ASSERT_TRUE(db);
  EXPECT_EQ(contents(db.get()), before);
}

// What a power loss leaves at the end of a log (zeros or stale bytes where the size reached the
// disk before the data, a first write cut short) is cut off and the database opens with every
// whole record; damage followed by a whole record still fails the open.
TEST(DatabaseFaults, LogTornByAPowerLossOpensAndDamageDoesNot) {
  TempDir dir;
  const std::string path = dir.file("db"), wal = path + ".wal";
  {
    Db db = open_file(path, QZ_INDEX_TYPE_FLAT);
    ASSERT_TRUE(db);
    insert_rows(db.get(), 3);
    ASSERT_EQ(db_delete_vector_by_index(db.get(), 0), 0);
  }
  const std::vector<unsigned char> good = read_bytes(wal);
  std::vector<Row> expected;
  {
    Db db = open_file(path, QZ_INDEX_TYPE_FLAT);
    ASSERT_TRUE(db);
    expected = contents(db.get());
  }
  ASSERT_EQ(expected.size(), 2u);
  std::vector<unsigned char> stale(40);
  for (size_t i = 0; i < stale.size(); ++i) stale[i] = static_cast<unsigned char>(i * 37 + 101);
  std::vector<unsigned char> last_zeroed = good;
  std::fill(last_zeroed.end() - 6, last_zeroed.end(), 0);

  auto with_tail = [&](const std::vector<unsigned char>& tail) {
    std::vector<unsigned char> b = good;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  for (const auto& log :
       {with_tail(std::vector<unsigned char>(64, 0)), with_tail(stale), last_zeroed}) {
    write_bytes(wal, log);
    Db db = open_file(path, QZ_INDEX_TYPE_FLAT);
    ASSERT_TRUE(db);
    std::vector<Row> got = contents(db.get());
    if (log == last_zeroed) {
      // The delete of row 0 was the torn record.
      EXPECT_EQ(got.size(), 3u);
    } else {
      EXPECT_EQ(got, expected);
      EXPECT_EQ(file_size(wal), static_cast<long>(good.size())) << "the torn tail is cut";
    }
  }

  // Zeros, then a whole record: damage in the middle of the log.
  std::vector<unsigned char> delete_record(good.end() - 13, good.end());
  std::vector<unsigned char> damaged = with_tail(std::vector<unsigned char>(8, 0));
  damaged.insert(damaged.end(), delete_record.begin(), delete_record.end());
  write_bytes(wal, damaged);
  EXPECT_FALSE(open_file(path, QZ_INDEX_TYPE_FLAT));
  EXPECT_EQ(read_bytes(wal), damaged) << "a log that fails the open is left as it was";

  // A first write cut short: the log of a new database holds a part of its header only.
  for (size_t n : {4u, 9u, 12u, 15u}) {
    SCOPED_TRACE(n);
    TempDir fresh;
    const std::string p = fresh.file("db");
    write_bytes(p + ".wal", std::vector<unsigned char>(good.begin(), good.begin() + long(n)));
    Db db = open_file(p, QZ_INDEX_TYPE_FLAT);
    ASSERT_TRUE(db);
    insert_rows(db.get(), 1);
    db.reset();
    db = open_file(p, QZ_INDEX_TYPE_FLAT);
    ASSERT_TRUE(db);
    EXPECT_EQ(database_count(db.get()), 1u);
  }
}

// An index that takes the row into the row store and then refuses it (an HNSW node that cannot
// be linked) uses the row's number up: the count, the log and a reopen all agree on it, so the
// records that follow still reach their rows.
namespace {

qz::db::IndexOps g_refusing_ops;
bool g_refuse_next = false;

// The HNSW insert, failing after the row was taken in the way a failed link does: the node and
// the row stay, flagged deleted.
int refusing_insert(void* index, QZ_Vector* v, size_t* id) {
  if (!g_refuse_next) return qz::db::kHnswOps.insert(index, v, id);
  g_refuse_next = false;
  // The row takes the vector's floats and its list; the vector itself stays the caller's.
  QZ_Vector* row = vector_create_from_data(v->dimension, v->data);
  if (!row) return -1;
  row->metadata = v->metadata;
  v->metadata = nullptr;
  size_t taken = 0;
  if (qz::db::kHnswOps.insert(index, row, &taken) != 0) return -1;
  qz::db::kHnswOps.del(index, taken);
  return -1;
}

}  // namespace

TEST(DatabaseFaults, RowRefusedAfterTheStoreTookItKeepsTheNumbering) {
  TempDir dir;
  const std::string path = dir.file("db");
  Db db = open_file(path, QZ_INDEX_TYPE_HNSW);
  ASSERT_TRUE(db);
  g_refusing_ops = qz::db::kHnswOps;
  g_refusing_ops.insert = refusing_insert;
  db->ops = &g_refusing_ops;
  insert_rows(db.get(), 3);
  g_refuse_next = true;
  const float v[kDim] = {7, 7, 7};
  EXPECT_EQ(db_add_vector(db.get(), v, kDim), -1);
  EXPECT_EQ(database_count(db.get()), 4u) << "row 3 is used up";
  EXPECT_EQ(db->soa_storage->count, 4u);
  insert_rows(db.get(), 2, 4);  // rows 4 and 5
  ASSERT_EQ(db_delete_vector_by_index(db.get(), 5), 0);
  const float moved[kDim] = {-1, -2, -3};
  ASSERT_EQ(db_update_vector(db.get(), 4, moved, kDim), 0);
  const std::vector<Row> expected = contents(db.get());
  ASSERT_EQ(expected.size(), 4u);
  db.reset();

  db = open_file(path, QZ_INDEX_TYPE_HNSW);
  ASSERT_TRUE(db) << "every record reaches its row on replay";
  EXPECT_EQ(contents(db.get()), expected);
  EXPECT_EQ(database_count(db.get()), 6u);
  size_t id = 0;
  ASSERT_EQ(qz::db::insert_with_id(db.get(), v, kDim, nullptr, nullptr, 0, &id), 0);
  EXPECT_EQ(id, 6u);
}

// A KD-tree file holds only the live rows, renumbered in tree order: after any reopen the count
// is the rows stored, the next insert takes the next number, and records written after the save
// still reach their rows.
TEST(DatabaseFaults, KdTreeSavedWithDeletedRowsReopensConsistent) {
  TempDir dir;
  const std::string path = dir.file("db");
  Db db = open_file(path, QZ_INDEX_TYPE_KDTREE);
  ASSERT_TRUE(db);
  insert_rows(db.get(), 10);
  for (size_t row : {2u, 5u, 8u}) ASSERT_EQ(db_delete_vector_by_index(db.get(), row), 0);
  ASSERT_EQ(db_save(db.get(), nullptr), 0);
  const std::vector<Row> saved = contents(db.get());

  auto check_numbering = [](QZ_Database* d, size_t rows) {
    EXPECT_EQ(database_count(d), rows);
    EXPECT_EQ(d->soa_storage->count, rows);
    const float probe[kDim] = {100, 100, 100};
    size_t id = 0;
    ASSERT_EQ(qz::db::insert_with_id(d, probe, kDim, nullptr, nullptr, 0, &id), 0);
    EXPECT_EQ(id, rows);
    EXPECT_EQ(database_count(d), rows + 1);
    EXPECT_EQ(db_update_vector(d, rows, probe, kDim), 0);
    EXPECT_EQ(db_delete_vector_by_index(d, rows), 0);
  };
  db.reset();
  db = open_file(path, QZ_INDEX_TYPE_KDTREE);
  ASSERT_TRUE(db);
  EXPECT_EQ(contents(db.get()), saved);
  check_numbering(db.get(), 7);  // its insert and delete go to the log

  // Records after a save name rows as the reopened database numbers them.
  ASSERT_EQ(db_save(db.get(), nullptr), 0);
  insert_rows(db.get(), 1, 20);  // in memory row 8, after a reopen row 7
  ASSERT_EQ(db_delete_vector_by_index(db.get(), 0), 0);
  const float moved[kDim] = {-5, -5, -5};
  ASSERT_EQ(db_update_vector(db.get(), 8, moved, kDim), 0);
  const std::vector<Row> expected = contents(db.get());
  db.reset();
  db = open_file(path, QZ_INDEX_TYPE_KDTREE);
  ASSERT_TRUE(db);
  EXPECT_EQ(contents(db.get()), expected);
  check_numbering(db.get(), 8);
}

// The configuration opens keep their log from the first session on, as db_open does: writes
// after the first save (and, for a type without training, before it) survive a closing without
// a save.
TEST(DatabaseFaults, ConfigurationOpensKeepTheirLog) {
  const size_t dim = 8;
  struct Kind {
    const char* name;
    QZ_IndexType type;
    QZ_Database* (*open)(const char*, size_t);
    int (*train)(QZ_Database*, const float*, size_t, size_t);
  };
  const Kind kinds[] = {
      {"ivfflat", QZ_INDEX_TYPE_IVFFLAT,
       [](const char* p, size_t d) {
         return db_open_with_ivfflat_config(p, d, QZ_INDEX_TYPE_IVFFLAT, nullptr);
       },
       db_ivfflat_train},
      {"ivfsq8", QZ_INDEX_TYPE_IVFSQ8,
       [](const char* p, size_t d) {
         return db_open_with_ivfsq8_config(p, d, QZ_INDEX_TYPE_IVFSQ8, nullptr);
       },
       db_ivfsq8_train},
      {"ivfturboquant", QZ_INDEX_TYPE_IVFTURBOQUANT,
       [](const char* p, size_t d) {
         return db_open_with_ivfturboquant_config(p, d, QZ_INDEX_TYPE_IVFTURBOQUANT, nullptr);
       },
       db_ivfturboquant_train},
      {"pq", QZ_INDEX_TYPE_PQ,
       [](const char* p, size_t d) {
         return db_open_with_pq_config(p, d, QZ_INDEX_TYPE_PQ, nullptr);
       },
       db_pq_train},
      {"lsh", QZ_INDEX_TYPE_LSH,
       [](const char* p, size_t d) {
         return db_open_with_lsh_config(p, d, QZ_INDEX_TYPE_LSH, nullptr);
       },
       nullptr},
  };
  const std::vector<float> rows = random_rows(300, dim, 5);
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const std::string path = dir.file("db");
    Db db(k.open(path.c_str(), dim));
    ASSERT_TRUE(db);
    EXPECT_NE(db->wal, nullptr);
    size_t expected = 0;
    if (k.train) {
      ASSERT_EQ(k.train(db.get(), rows.data(), 256, dim), 0);
      ASSERT_EQ(db_add_vectors(db.get(), rows.data(), 20, dim), 0);
      ASSERT_EQ(db_save(db.get(), nullptr), 0);
      expected = 20;
    }
    ASSERT_EQ(db_add_vectors(db.get(), rows.data() + 20 * dim, 10, dim), 0);
    expected += 10;
    db.reset();
    db = Db(db_open(path.c_str(), dim, k.type));
    ASSERT_TRUE(db);
    EXPECT_EQ(database_count(db.get()), expected);
    Hits hits(1);
    ASSERT_EQ(db_search(db.get(), rows.data() + 29 * dim, 1, hits.data(), QZ_DISTANCE_EUCLIDEAN),
              1);
    EXPECT_EQ(hits[0].id, expected - 1) << "the last logged row is back";
  }
}

// Training is not logged, so a trained file-backed database writes its file at once: inserts
// logged after training and before any save replay onto the trained index after a crash.
TEST(DatabaseFaults, TrainedIndexSurvivesACrashBeforeTheFirstSave) {
  const size_t dim = 8;
  const std::vector<float> rows = random_rows(300, dim, 7);
  TempDir dir;
  const std::string path = dir.file("db");
  Db db(db_open_with_ivfflat_config(path.c_str(), dim, QZ_INDEX_TYPE_IVFFLAT, nullptr));
  ASSERT_TRUE(db);
  ASSERT_EQ(db_ivfflat_train(db.get(), rows.data(), 256, dim), 0);
  ASSERT_EQ(db_add_vectors(db.get(), rows.data(), 30, dim), 0);
  db.reset();  // closed without a save, as a crash would leave it
  db = Db(db_open(path.c_str(), dim, QZ_INDEX_TYPE_IVFFLAT));
  ASSERT_TRUE(db);
  EXPECT_EQ(database_count(db.get()), 30u);
  Hits hits(1);
  ASSERT_EQ(db_search(db.get(), rows.data() + 29 * dim, 1, hits.data(), QZ_DISTANCE_EUCLIDEAN), 1);
  EXPECT_EQ(hits[0].id, 29u);
}

// Compaction reports a rebuild or a snapshot that was due and failed; the database, its file and
// its log stay as they were.
namespace {
qz::db::IndexOps g_no_rebuild_ops;
void* failing_rebuild(const void*, QZ_SoAStorage*) { return nullptr; }
}  // namespace

// A save whose rename fails has emptied the log: its temporary file is the only copy of the
// acknowledged writes. Whatever the next save meets (nothing, or a failing write, fsync, rename
// or open), the files as that save leaves them (a crash then) open with every acknowledged
// insert; and after more inserts and saves, so does a close and reopen, each insert once.
TEST(DatabaseFaults, SaveWhoseRenameFailedLosesNothingLater) {
  const struct {
    const char* what;
    unsigned kind;  // 0: the next save meets no fault
  } nexts[] = {{"nothing", 0},
               {"write", FaultIo::kWrite},
               {"fsync", FaultIo::kSync},
               {"rename", FaultIo::kRename},
               {"open", FaultIo::kOpen}};
  for (QZ_IndexType type : kRowStoreTypes) {
    for (const auto& next : nexts) {
      SCOPED_TRACE(std::to_string(type) + ", the next save meets: " + next.what);
      TempDir dir, crashed;
      const std::string path = dir.file("db");
      std::vector<Row> acked;
      {
        Db db = open_file(path, type);
        ASSERT_TRUE(db);
        try_rows(db.get(), 0, 100, acked);
        ASSERT_EQ(db_save(db.get(), nullptr), 0);
        try_rows(db.get(), 100, 50, acked);
        ASSERT_EQ(acked.size(), 150u);
        FaultIo io;
        io.fail_nth(FaultIo::kRename, 1, EIO);
        EXPECT_EQ(db_save(db.get(), nullptr), -1);
        EXPECT_TRUE(io.fired());
        try_rows(db.get(), 150, 10, acked);
        if (next.kind) io.fail_nth(next.kind, 1, ENOSPC);
        db_save(db.get(), nullptr);
        if (next.kind) {
          EXPECT_TRUE(io.fired());
        }
        for (const auto& e : std::filesystem::directory_iterator(dir.path))
          std::filesystem::copy_file(e.path(), crashed.file(e.path().filename().string()));
        {
          Db copy = open_file(crashed.file("db"), type);
          ASSERT_TRUE(copy) << "the files the save left open";
          EXPECT_EQ(contents(copy.get()), sorted(acked)) << acked.size() << " acknowledged";
        }
        try_rows(db.get(), 160, 10, acked);
        db_save(db.get(), nullptr);
        try_rows(db.get(), 170, 10, acked);
      }
      Db db = open_file(path, type);
      ASSERT_TRUE(db) << "the database reopens";
      EXPECT_EQ(contents(db.get()), sorted(acked)) << acked.size() << " acknowledged";
    }
  }
}

// Cycles of inserts and saves under a disk where 30% of the renames fail and, before about half
// of the saves, another call (a write, fsync, open, read, truncation or removal) fails once, each
// cycle ending with a close and a clean reopen: the reopen holds every acknowledged insert
// exactly once, and nothing but those and the inserts whose outcome a failure left unknown.
TEST(DatabaseFaults, RepeatedFaultsNeverLoseAcknowledgedInserts) {
  const unsigned kinds[] = {FaultIo::kWrite, FaultIo::kSync,     FaultIo::kOpen,
                            FaultIo::kRead,  FaultIo::kTruncate, FaultIo::kUnlink};
  TempDir dir;
  const std::string path = dir.file("db");
  std::mt19937 rng(20240611);
  std::vector<Row> state;  // what the database holds after the last clean reopen
  size_t next_row = 0;
  for (int cycle = 0; cycle < 60; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    std::vector<Row> acked = state, maybe;
    {
      FlakyRenames io(rng(), 0.3);
      Db db;
      // An open that meets a fault fails whole; it is tried again, as a caller would.
      for (int attempt = 0; attempt < 50 && !db; ++attempt)
        db = open_file(path, QZ_INDEX_TYPE_FLAT);
      ASSERT_TRUE(db);
      for (int round = 0; round < 4; ++round) {
        try_rows(db.get(), next_row, 5, acked, &maybe);
        next_row += 5;
        if (rng() % 2)
          io.fail_nth(kinds[rng() % std::size(kinds)], 1 + rng() % 6, rng() % 2 ? EIO : ENOSPC);
        db_save(db.get(), nullptr);
      }
    }
    Db db = open_file(path, QZ_INDEX_TYPE_FLAT);
    ASSERT_TRUE(db) << "the database reopens";
    const std::vector<Row> got = contents(db.get());
    std::vector<Row> missing, extra;
    const std::vector<Row> want = sorted(acked);
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
                        std::back_inserter(missing));
    std::set_difference(got.begin(), got.end(), want.begin(), want.end(),
                        std::back_inserter(extra));
    EXPECT_TRUE(missing.empty()) << missing.size() << " acknowledged inserts lost";
    for (const Row& r : extra)
      EXPECT_NE(std::find(maybe.begin(), maybe.end(), r), maybe.end()) << "an insert never made";
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "a row twice";
    if (!missing.empty()) break;
    state = got;
  }
}

TEST(DatabaseFaults, CompactionReportsWhatFailed) {
  TempDir dir;
  const std::string path = dir.file("db");
  Db db = open_file(path, QZ_INDEX_TYPE_FLAT);
  ASSERT_TRUE(db);
  insert_rows(db.get(), 6);
  EXPECT_EQ(db_compact(db.get()), 0) << "nothing due";
  ASSERT_EQ(db_delete_vector_by_index(db.get(), 1), 0);
  const std::vector<Row> before = contents(db.get());

  g_no_rebuild_ops = qz::db::kFlatOps;
  g_no_rebuild_ops.rebuild = failing_rebuild;
  db->ops = &g_no_rebuild_ops;
  EXPECT_EQ(db_compact(db.get()), -1);
  db->ops = &qz::db::kFlatOps;
  EXPECT_EQ(database_count(db.get()), 6u);
  EXPECT_EQ(contents(db.get()), before);

  {
    FaultIo io;
    io.fail_nth(FaultIo::kWrite, 1, ENOSPC);  // the snapshot's first write
    EXPECT_EQ(db_compact(db.get()), -1);
    EXPECT_TRUE(io.fired());
  }
  EXPECT_EQ(database_count(db.get()), 6u) << "not renumbered without its snapshot";
  EXPECT_EQ(contents(db.get()), before);
  EXPECT_EQ(db_compact(db.get()), 0);
  EXPECT_EQ(database_count(db.get()), 5u);
  db.reset();
  db = open_file(path, QZ_INDEX_TYPE_FLAT);
  ASSERT_TRUE(db);
  EXPECT_EQ(contents(db.get()), before);
}

// An open() that a signal interrupts (EINTR, as a network file system may answer) is tried
// again: whichever open of a call meets it, the call succeeds as without the signal.
TEST(DatabaseFaults, InterruptedOpensAreRetried) {
  TempDir dir;
  const std::string saved = dir.file("saved");
  {
    Db db = open_file(saved, QZ_INDEX_TYPE_FLAT);
    ASSERT_TRUE(db);
    insert_rows(db.get(), 6);
    ASSERT_EQ(db_save(db.get(), nullptr), 0);
  }
  std::vector<Row> want;
  for (size_t i = 0; i < 6; ++i) want.push_back(row_of(i));
  want = sorted(want);

  // `setup` runs before the fault is armed and makes the state each try starts from; `call`
  // meets an interrupted n-th open, for every n up to the last open the call makes.
  int tries = 0;
  auto every_open = [&](const char* what, auto&& setup, auto&& call) {
    for (size_t n = 1; n < 40; ++n) {
      SCOPED_TRACE(std::string(what) + ", open " + std::to_string(n) + " interrupted");
      Db db = setup(++tries);
      FaultIo io;
      io.fail_nth(FaultIo::kOpen, n, EINTR);
      EXPECT_TRUE(call(db));
      if (!io.fired()) return;
    }
    ADD_FAILURE() << what << " opens without end";
  };
  auto none = [](int) { return Db(); };
  auto fresh = [&](int t) {  // six rows, one deleted: a compaction is due
    Db db = open_file(dir.file("fresh" + std::to_string(t)), QZ_INDEX_TYPE_FLAT);
    if (db) insert_rows(db.get(), 6);
    if (db) db_delete_vector_by_index(db.get(), 1);
    return db;
  };
  every_open("db_open of a new file", none, [&](Db&) {
    Db db = open_file(dir.file("new" + std::to_string(tries)), QZ_INDEX_TYPE_FLAT);
    return db && database_count(db.get()) == 0;
  });
  every_open("db_open of a saved file", none, [&](Db&) {
    Db db = open_file(saved, QZ_INDEX_TYPE_FLAT);
    return db && contents(db.get()) == want;
  });
  every_open("db_open_mmap", none, [&](Db&) {
    Db db(db_open_mmap(saved.c_str(), kDim, QZ_INDEX_TYPE_FLAT));
    return db && contents(db.get()) == want;
  });
  every_open("db_save", fresh, [&](Db& db) { return db_save(db.get(), nullptr) == 0; });
  every_open("db_compact", fresh,
             [&](Db& db) { return db_compact(db.get()) == 0 && database_count(db.get()) == 5; });
  every_open("db_export_json", fresh, [&](Db& db) {
    return db_export_json(db.get(), dir.file("export" + std::to_string(tries)).c_str()) == 5;
  });
}

// The batch and IVF-PQ-option searches of a KD-tree database take the exhaustive road when
// db_search does (forced, or few vectors): the tree's own search prunes by coordinates, which
// gives other hits for a Hamming score, so the answers show which road was taken.
TEST(DatabaseFaults, EverySearchHonoursTheExactSwitch) {
  const size_t dim = 4, n = 400, k = 5, nq = 40;
  Db db = open_db(dim, QZ_INDEX_TYPE_KDTREE);
  ASSERT_TRUE(db);
  std::vector<float> rows = random_rows(n, dim, 9);
  ASSERT_EQ(db_add_vectors(db.get(), rows.data(), n, dim), 0);
  std::vector<float> queries = random_rows(nq, dim, 10);
  for (int mode = 0; mode < 3; ++mode) {  // tree search; forced; few enough vectors
    SCOPED_TRACE(mode);
    db_set_force_exact_search(db.get(), mode == 1);
    db_set_exact_search_threshold(db.get(), mode == 2 ? 1000 : 0);
    Hits batch(nq * k);
    ASSERT_EQ(db_search_batch(db.get(), queries.data(), nq, k, batch.data(), QZ_DISTANCE_HAMMING),
              int(nq * k));
    for (size_t q = 0; q < nq; ++q) {
      const float* query = queries.data() + q * dim;
      Hits plain(k), opts(k);
      ASSERT_EQ(db_search(db.get(), query, k, plain.data(), QZ_DISTANCE_HAMMING), int(k));
      ASSERT_EQ(db_search_ivfpq_opts(db.get(), query, k, opts.data(), QZ_DISTANCE_HAMMING, 0, 0),
                int(k));
      for (size_t i = 0; i < k; ++i) {
        EXPECT_EQ(batch[q * k + i].id, plain[i].id) << "query " << q;
        EXPECT_EQ(opts[i].id, plain[i].id) << "query " << q;
      }
    }
  }
}

}  // namespace database_faults_test
