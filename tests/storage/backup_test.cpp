// Backups: the file layout and checksum against an outside reference, progress calls, row-for-row
// round trips, every failure text, failed writes leaving the old file, the restored log, merges
// and their refusals, and the description.
#include "storage/backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/fault_io.hpp"
#include "core/temp_dir_util.hpp"
#include "schema/vector.h"
#include "storage/backup_test_util.hpp"
#include "storage/database.h"
#include "storage/database.hpp"

namespace backup_test {

namespace {

using namespace qz_test;

// Compared as whole text, dash included, so any change of wording in the library has to be made
// here too. Verification, restore and merge all share it.
const char* const kMismatch = "Checksum mismatch \u2014 backup may be corrupted";
const char* const kTruncated = "Backup file appears truncated";

Result full_backup(QZ_Database* db, const std::string& path, const QZ_BackupOptions* o = nullptr) {
  return Result(backup_create(db, path.c_str(), o, nullptr, nullptr));
}

// Skips the checksum step so the restore's own checks get tested. The raw handle starts as null
// and is handed to the caller's BackupDb on success and failure alike, which lets callers test for
// null after a refused restore.
Result no_verify_restore_to_db(const std::string& path, BackupDb* out) {
  QZ_RestoreOptions o;
  restore_options_init(&o);
  o.verify_checksum = 0;
  QZ_Database* db = nullptr;
  Result r(backup_restore_to_db(path.c_str(), &o, &db));
  out->reset(db);
  return r;
}

// ---- layout ---------------------------------------------------------------------------------

TEST(BackupFile, FullBackupFieldByFieldWithReferenceChecksum) {
  // The offsets below follow from the field sizes: 5 bytes of magic, then 4, 4, 8, 8, 4, 4, 8 and
  // 8 bytes reach 53, and 64 checksum characters end the header at 117. Four rows of three floats
  // add 48 bytes, so the file has 165.
  TempDir dir("backup_layout");
  BackupDb db = db_with_rows(4, 3, QZ_INDEX_TYPE_HNSW);
  const std::string path = dir.file("full.qzbak");
  // Read before the backup runs, so created_at can be bracketed: no earlier than this second and
  // at most 60 seconds later.
  const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  Result r = full_backup(db.get(), path);
  ASSERT_TRUE(r && r->success) << message(r);
  EXPECT_EQ(r->vectors_processed, 4u);
  EXPECT_EQ(r->bytes_processed, 4u * 3 * 4);
  EXPECT_EQ(r->error_message, nullptr);

  // Decoded by hand at fixed offsets, so a change of layout shows here even if the library's
  // writer and reader changed together.
  Bytes b = read_bytes(path);
  ASSERT_EQ(b.size(), 117u + 4 * 3 * 4);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 5), "QZBAK");
  EXPECT_EQ(le32(b, 5), 1u);       // version
  EXPECT_EQ(le32(b, 9), 0u);       // flags
  EXPECT_GE(le64(b, 13), before);  // created_at
  EXPECT_LE(le64(b, 13), before + 60);
  EXPECT_EQ(le64(b, 21), 4u);   // vector_count
  EXPECT_EQ(le32(b, 29), 3u);   // dimension
  EXPECT_EQ(le32(b, 33), 1u);   // index_type HNSW
  EXPECT_EQ(le64(b, 37), 48u);  // original_size
  EXPECT_EQ(le64(b, 45), 0u);   // compressed_size
  EXPECT_EQ(std::string(b.begin() + 53, b.begin() + 117), expected_checksum(b));
  // The rows start at byte 117, which is not a multiple of four, so they are copied into a float
  // vector instead of being read through a cast pointer.
  std::vector<float> data((b.size() - 117) / 4);
  std::memcpy(data.data(), b.data() + 117, b.size() - 117);
  EXPECT_EQ(data, expected_rows(4, 3));

  // Room for the 64 characters and the terminator that the string built below depends on.
  char sum[65];
  ASSERT_EQ(backup_compute_checksum(path.c_str(), sum), 0);
  EXPECT_EQ(std::string(sum), expected_checksum(b));

  QZ_BackupHeader h;
  ASSERT_EQ(backup_read_header(path.c_str(), &h), 0);
  EXPECT_EQ(h.vector_count, 4u);
  EXPECT_EQ(h.dimension, 3u);
  EXPECT_EQ(h.original_size, 48u);
  EXPECT_EQ(std::string(h.checksum), expected_checksum(b));
}

TEST(BackupFile, FlagsFollowOptions) {
  TempDir dir("backup_flags");
  BackupDb db = db_with_rows(2, 2);
  QZ_BackupOptions o = plain_options();
  o.compression = QZ_BACKUP_COMPRESS_LZ4;  // a label only
  Result r = full_backup(db.get(), dir.file("c.qzbak"), &o);
  ASSERT_TRUE(r && r->success) << message(r);
  Bytes b = read_bytes(dir.file("c.qzbak"));
  // Flags are single bits that add up: 1 for compression, 4 for an incremental, and 2 for
  // encryption in the encryption tests, where an encrypted incremental reads 6.
  EXPECT_EQ(le32(b, 9), 1u);
  EXPECT_EQ(b.size(), 117u + 16);  // the data is not compressed
}

TEST(BackupFile, IncrementalFieldByField) {
  TempDir dir("backup_incr_layout");
  BackupDb db = db_with_rows(5, 2, QZ_INDEX_TYPE_KDTREE);
  const std::string base = dir.file("base.qzbak"), inc = dir.file("inc.qzbak");
  ASSERT_TRUE(full_backup(db.get(), base)->success);
  // Adds rows 5, 6 and 7. The base holds rows 0 to 4, so the incremental must carry exactly three.
  add_rows(db.get(), 5, 8);
  Result r(backup_create_incremental(db.get(), inc.c_str(), base.c_str(), nullptr));
  ASSERT_TRUE(r && r->success) << message(r);
  EXPECT_EQ(r->vectors_processed, 3u);

  Bytes bb = read_bytes(base), b = read_bytes(inc);
  // An incremental has no checksum field, so its rows begin at byte 53 where a full backup keeps
  // the checksum. Three rows of two floats make 24 bytes, 77 in all.
  ASSERT_EQ(b.size(), 53u + 3 * 2 * 4);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 5), "QZBAK");
  EXPECT_EQ(le32(b, 5), 1u);
  EXPECT_EQ(le32(b, 9), 4u);   // incremental
  EXPECT_EQ(le64(b, 21), 3u);  // rows since the base
  EXPECT_EQ(le32(b, 29), 2u);
  EXPECT_EQ(le32(b, 33), 0u);            // KD-tree
  // The fields at 37 and 45 change meaning with the incremental flag. A full backup keeps
  // original_size and compressed_size there, an incremental its first row number and the identity
  // of its base.
  EXPECT_EQ(le64(b, 37), 5u);            // start_index
  EXPECT_EQ(le64(b, 45), le64(bb, 13));  // the base's created_at
  std::vector<float> data(6);
  std::memcpy(data.data(), b.data() + 53, 24);
  std::vector<float> want = expected_rows(8, 2);
  // Eight rows of two floats are 16 values; skipping the base's five rows drops the first 10 and
  // leaves the six that were added.
  EXPECT_EQ(data, std::vector<float>(want.begin() + 10, want.end()));

  // Nothing added since the chain's end: success, no file.
  const std::string none = dir.file("none.qzbak");
  // The previous incremental serves as the base here. It starts at row 5 and holds 3 rows, so the
  // chain ends at 8, which is also the database's row count.
  Result same(backup_create_incremental(db.get(), none.c_str(), inc.c_str(), nullptr));
  ASSERT_TRUE(same && same->success);
  EXPECT_EQ(same->vectors_processed, 0u);
  EXPECT_FALSE(exists(none));
}

TEST(BackupFile, EmptyDatabaseIsAHeaderThatVerifiesAndRestores) {
  TempDir dir("backup_empty");
  BackupDb db = db_with_rows(0, 8);
  const std::string path = dir.file("e.qzbak");
  Result r = full_backup(db.get(), path);
  ASSERT_TRUE(r && r->success) << message(r);
  EXPECT_EQ(read_bytes(path).size(), 117u);
  EXPECT_TRUE(Result(backup_verify(path.c_str(), nullptr))->success);
  const std::string dest = dir.file("e.qzdb");
  Result rr(backup_restore(path.c_str(), dest.c_str(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(rr && rr->success) << message(rr);
  // Opened with dimension 0, so the 8 expected below can only come from the restored file.
  BackupDb back(db_open(dest.c_str(), 0, QZ_INDEX_TYPE_FLAT));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(database_count(back.get()), 0u);
  EXPECT_EQ(database_dimension(back.get()), 8u);
}

// ---- progress and round trips ------------------------------------------------------------

struct Calls {
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  // A static member, so it fits the plain callback pointer; the last argument given to the backup
  // or restore comes back as `self` and leads to the recording object.
  static void record(uint64_t done, uint64_t total, void* self) {
    static_cast<Calls*>(self)->seen.emplace_back(done, total);
  }
};

TEST(BackupProgress, BackupAndRestoreSequences) {
  TempDir dir("backup_progress");
  BackupDb db = db_with_rows(2500, 2);
  const std::string path = dir.file("p.qzbak");
  Calls b;
  Result r(backup_create(db.get(), path.c_str(), nullptr, &Calls::record, &b));
  ASSERT_TRUE(r && r->success) << message(r);
  using P = std::pair<uint64_t, uint64_t>;
  // One call before the first row, one after each 1000 rows and one at the end. The count of 2500
  // is no multiple of 1000, so the last call differs from the periodic ones.
  EXPECT_EQ(b.seen, (std::vector<P>{{0, 2500}, {1000, 2500}, {2000, 2500}, {2500, 2500}}));

  Calls rs;
  Result rr(backup_restore(path.c_str(), dir.file("p.qzdb").c_str(), nullptr, &Calls::record, &rs));
  ASSERT_TRUE(rr && rr->success) << message(rr);
  // Unlike a backup, a restore makes no opening call with 0 rows done.
  EXPECT_EQ(rs.seen, (std::vector<P>{{1000, 2500}, {2000, 2500}, {2500, 2500}}));

  BackupDb empty = db_with_rows(0, 2);
  Calls e;
  Result er(backup_create(empty.get(), dir.file("e.qzbak").c_str(), nullptr, &Calls::record, &e));
  ASSERT_TRUE(er && er->success);
  // With no rows there is one call, 0 of 0, and no separate closing call.
  EXPECT_EQ(e.seen, (std::vector<P>{{0, 0}}));
}

TEST(BackupRoundTrip, RowForRowForEveryRowStoreType) {
  const QZ_IndexType types[] = {QZ_INDEX_TYPE_KDTREE, QZ_INDEX_TYPE_FLAT, QZ_INDEX_TYPE_HNSW,
                                QZ_INDEX_TYPE_LSH};
  for (QZ_IndexType type : types) {
    SCOPED_TRACE(static_cast<int>(type));
    TempDir dir("backup_roundtrip");
    BackupDb db = db_with_rows(300, 5, type);
    // A deleted row is kept like any other (compaction is what drops it).
    ASSERT_EQ(db_delete_vector_by_index(db.get(), 7), 0);
    const std::string path = dir.file("r.qzbak"), dest = dir.file("r.qzdb");
    Result r = full_backup(db.get(), path);
    ASSERT_TRUE(r && r->success) << message(r);

    QZ_Database* mem = nullptr;
    Result m(backup_restore_to_db(path.c_str(), nullptr, &mem));
    // Takes the handle before the assertion, which leaves the test when it fails and would
    // otherwise drop an open database.
    BackupDb mem_db(mem);
    ASSERT_TRUE(m && m->success) << message(m);
    EXPECT_EQ(m->vectors_processed, 300u);
    // Deleted row 7 comes back with its values in its old place, so the rows after it keep their
    // numbers.
    EXPECT_EQ(rows_of(mem_db.get()), expected_rows(300, 5));

    Result f(backup_restore(path.c_str(), dest.c_str(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(f && f->success) << message(f);
    EXPECT_EQ(f->bytes_processed, 300u * 5 * 4);
    EXPECT_EQ(f->vectors_processed, 300u);
    BackupDb back(db_open(dest.c_str(), 0, type));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(rows_of(back.get()).size(), 300u * 5);
    // A search finds a restored row at distance 0.
    std::vector<float> q(5);
    // The query is row 42 itself, not the deleted row 7. Equal vectors hash alike, so the
    // approximate LSH index can be held to an exact hit as well.
    for (size_t j = 0; j < 5; ++j) q[j] = cell(42, j);
    std::vector<QZ_SearchResult> hits(1);
    ASSERT_EQ(db_search(back.get(), q.data(), 1, hits.data(), QZ_DISTANCE_EUCLIDEAN), 1);
    EXPECT_FLOAT_EQ(hits[0].distance, 0.0f);
    qz_search_results_free(hits.data(), hits.size());
  }
}

// ---- failure texts ---------------------------------------------------------------------

// Edits a full backup's bytes and writes the result as a new file.
std::string edited(const TempDir& dir, const std::string& from, const char* name,
                   void (*edit)(Bytes&)) {
  // Works on bytes read into memory and writes them under another name, so one good backup can
  // serve as the source of many damaged ones.
  Bytes b = read_bytes(from);
  // `edit` is a plain function pointer, so only lambdas without captures fit; each one changes or
  // resizes the bytes in place.
  edit(b);
  const std::string path = dir.file(name);
  write_bytes(path, b);
  return path;
}

TEST(BackupFailures, EveryTextFromAFixture) {
  // Ten rows of four floats are 160 bytes of data, which makes the good backup 277 bytes long. The
  // edits below are chosen against that size.
  TempDir dir("backup_fail");
  BackupDb db = db_with_rows(10, 4);
  const std::string good = dir.file("good.qzbak");
  ASSERT_TRUE(full_backup(db.get(), good)->success);
  // The parent directories do not exist, so opening anything under this path for writing fails.
  // The create, incremental, restore and merge cases all use it.
  const std::string missing_dir = dir.file("no/such/dir/x");
  QZ_RestoreOptions nv;
  restore_options_init(&nv);
  // Lets the damaged files reach the restore's own checks. With verification on, as in the
  // "restore verifies" case, that step would answer first with its own text.
  nv.verify_checksum = 0;

  // Resealed, so the checksum matches and the version number is the only thing wrong.
  const std::string v2 = edited(dir, good, "v2", [](Bytes& b) { b[5] = 2, reseal(b); });
  // Byte 120 belongs to the first float of the first row, at 117 to 120. Header and length stay
  // correct, so only the checksum can tell.
  const std::string flipped = edited(dir, good, "flip", [](Bytes& b) { b[120] ^= 1; });
  const std::string cut = edited(dir, good, "cut", [](Bytes& b) { b.resize(b.size() - 3); });
  // Byte 53 is the first checksum character. A zero there turns the field into an empty string,
  // which is reported as a missing checksum and not as a mismatch.
  const std::string nosum = edited(dir, good, "nosum", [](Bytes& b) { b[53] = 0; });
  const std::string magic = edited(dir, good, "magic", [](Bytes& b) { b[0] = 'X'; });
  // Sixty bytes hold the fields up to 53 and only seven checksum characters, so the header itself
  // is incomplete.
  const std::string short_hdr = edited(dir, good, "short", [](Bytes& b) { b.resize(60); });
  // Shorter than the five-byte magic. A restore calls this an invalid format, whereas the 60-byte
  // file, whose magic is whole, counts as truncated.
  const std::string tiny = edited(dir, good, "tiny", [](Bytes& b) { b.resize(3); });
  // Dimension 4 fits in the low byte, so clearing byte 29 makes it 0. The row count is zeroed too,
  // leaving the dimension as the reason to refuse.
  const std::string dim0 = edited(dir, good, "dim0", [](Bytes& b) { b[29] = 0, put64(b, 21, 0); });
  const std::string ivf = edited(dir, good, "ivf", [](Bytes& b) { b[33] = 5; });  // untrained
  // Will hold rows 10 to 19 in 53 + 160 = 213 bytes. A full backup of ten such rows needs 277,
  // which fits the "truncated" text expected when this file is verified as if it were a full one.
  const std::string base_inc = dir.file("inc.qzbak");
  add_rows(db.get(), 10, 20);
  ASSERT_TRUE(Result(backup_create_incremental(db.get(), base_inc.c_str(), good.c_str(), nullptr))
                  ->success);
  // Twelve rows, more than the ten in the base, so the refusal comes from the dimension, 3 against
  // 4, and not from a lack of new rows.
  BackupDb other_dim = db_with_rows(12, 3);

  QZ_BackupOptions empty_key = plain_options();
  empty_key.encryption_key = "";
  BackupDb ivf_db(db_open(nullptr, 4, QZ_INDEX_TYPE_IVFFLAT));
  {
    std::vector<float> train(400 * 4);
    // Repeatable training values between 0 and 2: i = 1 gives 37 / 50 = 0.74, and i = 3 gives 111
    // % 101 = 10, so 0.2.
    for (size_t i = 0; i < train.size(); ++i) train[i] = static_cast<float>((i * 37) % 101) / 50.0f;
    ASSERT_EQ(db_ivfflat_train(ivf_db.get(), train.data(), 400, 4), 0);
    // Needs the training above to have succeeded. The row gives the backup something to read back,
    // which is what it must report as impossible.
    ASSERT_EQ(db_add_vector(ivf_db.get(), train.data(), 4), 0);
  }
  const std::string kd_file = dir.file("kd.qzdb");
  {
    // Saved and closed at the end of this block, before the "from kd-tree" case opens the file by
    // its path.
    BackupDb kd(db_open(kd_file.c_str(), 4, QZ_INDEX_TYPE_KDTREE));
    add_rows(kd.get(), 0, 3);
    ASSERT_EQ(db_save(kd.get(), nullptr), 0);
  }
  const std::string occupied = dir.file("occupied.qzdb");
  // Three bytes that are no database: the refusal must rest on the file being there at all, and
  // the bytes are compared again after the cases have run.
  write_bytes(occupied, Bytes{1, 2, 3});
  const std::string merged = dir.file("merged.qzbak");

  struct Case {
    const char* what;
    // Holds the call back until the loop reaches it, so each one runs under its own trace.
    std::function<Result()> run;
    const char* text;
  };
  const char* inc_list[] = {base_inc.c_str()};
  // The cases share files and output names, and they run in this order. That works because a
  // failed call must leave inputs untouched and outputs absent: `merged` is the target of many
  // cases, and "magic" and "tiny" both aim at d3.
  std::vector<Case> cases = {
      {"create null",
       [&] { return Result(backup_create(nullptr, good.c_str(), nullptr, nullptr, nullptr)); },
       "Invalid parameters"},
      {"verify null", [&] { return Result(backup_verify(nullptr, nullptr)); },
       "Invalid parameters"},
      {"restore null",
       [&] { return Result(backup_restore(good.c_str(), nullptr, nullptr, nullptr, nullptr)); },
       "Invalid parameters"},
      {"restore_to_db null",
       [&] { return Result(backup_restore_to_db(good.c_str(), nullptr, nullptr)); },
       "Invalid parameters"},
      {"merge null", [&] { return Result(backup_merge(nullptr, nullptr, 0, merged.c_str())); },
       "Invalid parameters"},
      {"incremental null",
       [&] {
         return Result(backup_create_incremental(db.get(), merged.c_str(), nullptr, nullptr));
       },
       "Invalid parameters"},
      {"empty key", [&] { return full_backup(db.get(), dir.file("k.qzbak"), &empty_key); },
       "Encryption key is empty"},
      {"own copies", [&] { return full_backup(ivf_db.get(), dir.file("ivf.qzbak")); },
       "Database rows cannot be read back"},
      {"create dir", [&] { return full_backup(db.get(), missing_dir); },
       "Failed to create backup file"},
      {"from missing",
       [&] {
         return Result(backup_create_from_file(dir.file("none.qzdb").c_str(),
                                               dir.file("n.qzbak").c_str(), nullptr, nullptr,
                                               nullptr));
       },
       "Failed to open database"},
      {"from kd-tree",
       [&] {
         // A properly saved KD-tree file gets the same text as a missing one, while an HNSW file
         // is accepted in BackupFromFile below.
         return Result(backup_create_from_file(kd_file.c_str(), dir.file("n.qzbak").c_str(),
                                               nullptr, nullptr, nullptr));
       },
       "Failed to open database"},
      {"base missing",
       [&] {
         return Result(backup_create_incremental(db.get(), merged.c_str(), dir.file("none").c_str(),
                                                 nullptr));
       },
       "Failed to read base backup header"},
      {"base dimension",
       [&] {
         return Result(
             backup_create_incremental(other_dim.get(), merged.c_str(), good.c_str(), nullptr));
       },
       "Dimension mismatch with base backup"},
      {"incremental dir",
       [&] {
         return Result(
             backup_create_incremental(db.get(), missing_dir.c_str(), good.c_str(), nullptr));
       },
       "Failed to create incremental backup file"},
      {"verify missing", [&] { return Result(backup_verify(dir.file("none").c_str(), nullptr)); },
       "Failed to read backup header"},
      {"verify short", [&] { return Result(backup_verify(short_hdr.c_str(), nullptr)); },
       "Failed to read backup header"},
      {"version", [&] { return Result(backup_verify(v2.c_str(), nullptr)); },
       "Unsupported backup version"},
      {"flipped data", [&] { return Result(backup_verify(flipped.c_str(), nullptr)); }, kMismatch},
      {"cut", [&] { return Result(backup_verify(cut.c_str(), nullptr)); }, kTruncated},
      {"verify incremental", [&] { return Result(backup_verify(base_inc.c_str(), nullptr)); },
       kTruncated},
      {"no checksum", [&] { return Result(backup_verify(nosum.c_str(), nullptr)); },
       "Backup checksum is missing"},
      {"restore verifies",
       [&] {
         // Null options leave verification on, so the flipped byte is found before any row is
         // restored.
         return Result(
             backup_restore(flipped.c_str(), dir.file("d1").c_str(), nullptr, nullptr, nullptr));
       },
       kMismatch},
      {"destination",
       [&] {
         return Result(backup_restore(good.c_str(), occupied.c_str(), nullptr, nullptr, nullptr));
       },
       "Destination file already exists"},
      {"restore missing",
       [&] {
         return Result(backup_restore(dir.file("none").c_str(), dir.file("d2").c_str(), &nv,
                                      nullptr, nullptr));
       },
       "Failed to open backup file"},
      {"magic",
       [&] {
         return Result(
             backup_restore(magic.c_str(), dir.file("d3").c_str(), &nv, nullptr, nullptr));
       },
       "Invalid backup file format"},
      {"tiny",
       [&] {
         return Result(backup_restore(tiny.c_str(), dir.file("d3").c_str(), &nv, nullptr, nullptr));
       },
       "Invalid backup file format"},
      {"short header",
       [&] {
         return Result(
             backup_restore(short_hdr.c_str(), dir.file("d4").c_str(), &nv, nullptr, nullptr));
       },
       "Backup file truncated \u2014 failed to read header"},
      {"restore incremental",
       [&] {
         return Result(
             backup_restore(base_inc.c_str(), dir.file("d5").c_str(), &nv, nullptr, nullptr));
       },
       "Cannot restore an incremental backup"},
      {"restore cut",
       [&] {
         return Result(backup_restore(cut.c_str(), dir.file("d6").c_str(), &nv, nullptr, nullptr));
       },
       kTruncated},
      {"dimension 0",
       [&] {
         return Result(backup_restore(dim0.c_str(), dir.file("d7").c_str(), &nv, nullptr, nullptr));
       },
       "Failed to create database"},
      {"insert refused",
       [&] {
         return Result(backup_restore(ivf.c_str(), dir.file("d8").c_str(), &nv, nullptr, nullptr));
       },
       "Failed to insert vector into database"},
      {"save dir",
       [&] {
         // The backup is good and passes verification, so the failure comes at the very last step,
         // writing the database file.
         return Result(
             backup_restore(good.c_str(), missing_dir.c_str(), nullptr, nullptr, nullptr));
       },
       "Failed to save database"},
      {"merge base missing",
       [&] { return Result(backup_merge(dir.file("none").c_str(), nullptr, 0, merged.c_str())); },
       "Failed to read base backup header"},
      {"merge incremental base",
       [&] { return Result(backup_merge(base_inc.c_str(), nullptr, 0, merged.c_str())); },
       "Base backup is not a full backup"},
      {"merge onto base",
       [&] { return Result(backup_merge(good.c_str(), nullptr, 0, good.c_str())); },
       "Output file is one of the inputs"},
      {"merge onto incremental",
       [&] { return Result(backup_merge(good.c_str(), inc_list, 1, base_inc.c_str())); },
       "Output file is one of the inputs"},
      {"merge damaged base",
       [&] { return Result(backup_merge(flipped.c_str(), nullptr, 0, merged.c_str())); },
       kMismatch},
      {"merge output dir",
       [&] { return Result(backup_merge(good.c_str(), nullptr, 0, missing_dir.c_str())); },
       "Failed to create output file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result r = c.run();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->success, 0);
    EXPECT_EQ(message(r), c.text);
    // Zero also for calls that fail late, such as the restore that had read its rows before the
    // save was refused. Callers may not take this number for partial progress.
    EXPECT_EQ(r->vectors_processed, 0u);
  }
  // A refused restore leaves the destination alone; failures left no file behind.
  EXPECT_EQ(read_bytes(occupied), (Bytes{1, 2, 3}));
  // Asking to back up a missing database must not create it, nor a log beside it.
  EXPECT_FALSE(exists(dir.file("none.qzdb")));
  EXPECT_FALSE(exists(dir.file("none.qzdb.wal")));
  EXPECT_FALSE(exists(dir.file("ivf.qzbak")));
  EXPECT_FALSE(exists(dir.file("ivf.qzbak.tmp")));
  // Covers all the failed merges and incrementals that named this output.
  EXPECT_FALSE(exists(merged));
}

TEST(BackupVerify, RestoreWithoutVerificationReadsAnotherVersion) {
  TempDir dir("backup_version");
  BackupDb db = db_with_rows(3, 2);
  const std::string path = dir.file("v.qzbak");
  ASSERT_TRUE(full_backup(db.get(), path)->success);
  Bytes b = read_bytes(path);
  // Verification refuses an unknown version, as the "version" case shows with 2. A restore that
  // skips it goes by the layout and must still return the rows.
  b[5] = 7;
  reseal(b);
  write_bytes(path, b);
  BackupDb out;
  Result r = no_verify_restore_to_db(path, &out);
  ASSERT_TRUE(r && r->success) << message(r);
  EXPECT_EQ(rows_of(out.get()), expected_rows(3, 2));
}

TEST(BackupVerify, EveryDamagedByteIsCaught) {
  TempDir dir("backup_damage");
  BackupDb db = db_with_rows(6, 3);
  const std::string path = dir.file("d.qzbak"), bad = dir.file("bad.qzbak");
  ASSERT_TRUE(full_backup(db.get(), path)->success);
  const Bytes good = read_bytes(path);
  // Six rows of three floats make a 189-byte file, so 189 damaged copies are tried, among them
  // ones hit in the magic, in the header fields and in the checksum itself.
  for (size_t at = 0; at < good.size(); ++at) {
    Bytes b = good;
    // Flipping a bit is certain to change the byte. In the checksum text it turns a '1' into '!',
    // so the result is not just another spelling of the same digit.
    b[at] ^= 0x10;
    write_bytes(bad, b);
    Result r(backup_verify(bad.c_str(), nullptr));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->success, 0) << "byte " << at;
  }
}

// ---- failed writes ---------------------------------------------------------------------

// Runs `op` with the n-th write, sync, rename or open failing, for every n until one run sees no
// failure: each failed run must report failure, leave `path` as it was and no "<path>.tmp".
// `tmp_left` (when given) judges a run that left "<path>.tmp" behind instead.
template <class Op>
void each_failure_keeps_old(const std::string& path, unsigned kinds, Op op,
                            std::function<void()> tmp_left = nullptr) {
  // Both the yardstick for each failed run and the content put back whenever a run has changed the
  // file.
  const Bytes old = read_bytes(path);
  // Counts from 1, the first matching call. The limit of 200 only ends the loop for an operation
  // that would keep meeting the failure.
  for (size_t n = 1; n < 200; ++n) {
    SCOPED_TRACE(n);
    bool fired;
    Result r;
    {
      // The injected failure lasts only for this block, so the reads, writes and existence checks
      // below use ordinary file access. Hence `fired` is copied out before the block ends.
      FaultIo io;
      io.fail_nth(kinds, n, ENOSPC);
      r = op();
      fired = io.fired();
    }
    ASSERT_NE(r, nullptr);
    // The operation made fewer than n matching calls, so a larger n could not hit anything either.
    // This clean run must succeed, and it ends the search.
    if (!fired) {
      EXPECT_TRUE(r->success) << message(r);
      return;
    }
    if (r->success) {
      // A failure the operation rides over (a directory sync, an input it may skip): put the
      // old file back for the next run.
      write_bytes(path, old);
      continue;
    }
    EXPECT_EQ(read_bytes(path), old) << message(r);
    if (tmp_left && exists(path + ".tmp")) {
      tmp_left();
      // The callback may open the database and so replace the file with the temporary one. The old
      // bytes go back before the next n, or later comparisons would be made against the wrong
      // content.
      write_bytes(path, old);
      // Does nothing if the callback's open already used up the temporary file;
      // std::filesystem::remove reports a missing path as false, not as an error.
      std::filesystem::remove(path + ".tmp");
      continue;
    }
    EXPECT_FALSE(exists(path + ".tmp"));
  }
  // Reached only when every n up to 199 met a failure, since the clean run returns from inside the
  // loop.
  ADD_FAILURE() << "the operation never ran without a failure";
}

TEST(BackupFaults, FailedWritesLeaveThePreviousFile) {
  TempDir dir("backup_faults");
  BackupDb db = db_with_rows(400, 8);
  const std::string base = dir.file("base.qzbak"), inc = dir.file("inc.qzbak");
  const std::string out = dir.file("out.qzbak"), dest = dir.file("dest.qzdb");
  ASSERT_TRUE(full_backup(db.get(), base)->success);
  add_rows(db.get(), 400, 450);
  ASSERT_TRUE(
      Result(backup_create_incremental(db.get(), inc.c_str(), base.c_str(), nullptr))->success);
  // Any content will do as the previous file, because the helper compares bytes and does not read
  // it as a backup.
  write_bytes(out, Bytes{'o', 'l', 'd'});
  {
    // Closed again by the end of the block. A destination still held open is refused, as
    // DestinationHeldOpenIsNotReplaced shows, and the clean run could then not succeed.
    BackupDb old(db_open(dest.c_str(), 8, QZ_INDEX_TYPE_FLAT));
    add_rows(old.get(), 0, 5);
    ASSERT_EQ(db_save(old.get(), nullptr), 0);
  }
  // The four kinds are combined in one mask, so the helper steps through them together and fails a
  // single call per run.
  const unsigned kinds = FaultIo::kWrite | FaultIo::kSync | FaultIo::kRename | FaultIo::kOpen;

  // Verification runs on the finished file, which then stays: only the writing is tested here.
  QZ_BackupOptions no_verify = plain_options();
  no_verify.verify_after = 0;
  each_failure_keeps_old(out, kinds, [&] { return full_backup(db.get(), out, &no_verify); });
  // The last, clean run of the helper replaced the file with a real backup, so the old content is
  // set up again for the next operation.
  write_bytes(out, Bytes{'o', 'l', 'd'});
  each_failure_keeps_old(out, kinds, [&] {
    return Result(backup_create_incremental(db.get(), out.c_str(), base.c_str(), nullptr));
  });
  write_bytes(out, Bytes{'o', 'l', 'd'});
  const char* list[] = {inc.c_str()};
  each_failure_keeps_old(out, kinds,
                         [&] { return Result(backup_merge(base.c_str(), list, 1, out.c_str())); });
  QZ_RestoreOptions o;
  restore_options_init(&o);
  // The destination exists already, and without this flag each run would stop at that check before
  // writing anything.
  o.overwrite = 1;
  // A restore whose log reset went through but whose rename failed keeps the finished
  // temporary file, which the next open rolls forward: the restored rows, never a mix.
  each_failure_keeps_old(
      dest, kinds,
      [&] { return Result(backup_restore(base.c_str(), dest.c_str(), &o, nullptr, nullptr)); },
      [&] {
        BackupDb back(db_open(dest.c_str(), 0, QZ_INDEX_TYPE_FLAT));
        ASSERT_NE(back, nullptr);
        // The old destination had 5 rows and the base backup has 400, so finding 400 shows that
        // the open took over the finished temporary file.
        EXPECT_EQ(rows_of(back.get()), expected_rows(400, 8));
      });
}

TEST(BackupFaults, EachWriteStepNamesItself) {
  TempDir dir("backup_steps");
  BackupDb db = db_with_rows(3, 2);
  const std::string path = dir.file("s.qzbak");
  // Listed in the order the writer issues its writes: the checksum is first written as a
  // placeholder and filled in last, after the rows. Splitting, joining or moving a write shifts
  // the texts, so this table has to change with it.
  const char* texts[] = {"Failed to write backup magic",
                         "Failed to write backup header",
                         "Failed to write backup placeholders",
                         "Failed to write checksum placeholder",
                         "Failed to write vector data (disk full?)",
                         "Failed to write backup checksum"};
  // A new FaultIo in each round starts the count again, so n = 5 lets four writes through and
  // fails the one carrying the rows.
  for (size_t n = 1; n <= 6; ++n) {
    FaultIo io;
    io.fail_nth(FaultIo::kWrite, n, ENOSPC);
    EXPECT_EQ(message(full_backup(db.get(), path)), texts[n - 1]);
  }
  {
    FaultIo io;
    // All six writes succeed here and the first sync fails, which has a text of its own.
    io.fail_nth(FaultIo::kSync, 1, EIO);
    EXPECT_EQ(message(full_backup(db.get(), path)), "Failed to finalize backup file");
  }
  EXPECT_FALSE(exists(path));
  EXPECT_FALSE(exists(path + ".tmp"));
}

// ---- restore over an existing database ------------------------------------------------

TEST(BackupRestore, StaleLogOfTheDestinationIsReset) {
  TempDir dir("backup_stale_log");
  BackupDb src = db_with_rows(20, 4);
  const std::string path = dir.file("s.qzbak"), dest = dir.file("dest.qzdb");
  ASSERT_TRUE(full_backup(src.get(), path)->success);
  {
    // The destination's own database, with unsaved deletes in its log.
    BackupDb old(db_open(dest.c_str(), 4, QZ_INDEX_TYPE_FLAT));
    ASSERT_NE(old, nullptr);
    add_rows(old.get(), 0, 30);
    // The save puts the 30 rows in the database file. The deletes that follow are not saved, so
    // they are only in the log when the block closes the database.
    ASSERT_EQ(db_save(old.get(), nullptr), 0);
    for (size_t i = 0; i < 10; ++i) ASSERT_EQ(db_delete_vector_by_index(old.get(), i), 0);
  }
  QZ_RestoreOptions o;
  restore_options_init(&o);
  o.overwrite = 1;
  Result r(backup_restore(path.c_str(), dest.c_str(), &o, nullptr, nullptr));
  ASSERT_TRUE(r && r->success) << message(r);
  BackupDb back(db_open(dest.c_str(), 0, QZ_INDEX_TYPE_FLAT));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(rows_of(back.get()), expected_rows(20, 4));
  // Replaying the old log over the restored file would mark rows 0 to 9 of the 20 as deleted. Zero
  // deleted rows shows that the log did not outlive the restore.
  QZ_DetailedStats st{};
  ASSERT_EQ(db_get_detailed_stats(back.get(), &st), 0);
  EXPECT_EQ(st.deleted_vector_count, 0u);
  db_free_detailed_stats(&st);
}

TEST(BackupRestore, DestinationHeldOpenIsNotReplaced) {
  TempDir dir("backup_open_dest");
  BackupDb src = db_with_rows(5, 2);
  const std::string path = dir.file("s.qzbak"), dest = dir.file("dest.qzdb");
  ASSERT_TRUE(full_backup(src.get(), path)->success);
  // Stays open to the end of the test, so the restore meets a destination that is in use.
  BackupDb held(db_open(dest.c_str(), 2, QZ_INDEX_TYPE_FLAT));
  add_rows(held.get(), 0, 3);
  QZ_RestoreOptions o;
  restore_options_init(&o);
  o.overwrite = 1;
  Result r(backup_restore(path.c_str(), dest.c_str(), &o, nullptr, nullptr));
  // Overwriting is allowed, so it is the open handle that stops the restore, and only at the save.
  EXPECT_EQ(message(r), "Failed to save database");
  EXPECT_FALSE(exists(dest + ".tmp"));
}

// ---- merge -------------------------------------------------------------------------------

TEST(BackupMerge, ChainIsTakenAndStrayIncrementalsSkipped) {
  TempDir dir("backup_merge");
  BackupDb db = db_with_rows(100, 3);
  const std::string base = dir.file("base.qzbak");
  ASSERT_TRUE(full_backup(db.get(), base)->success);
  // The rows are split as follows: base 0 to 99, inc1 100 to 149, inc2 150 to 169, and overlap 100
  // to 169. A merge takes an incremental only if it starts where the rows gathered so far end.
  add_rows(db.get(), 100, 150);
  const std::string inc1 = dir.file("inc1.qzbak"), inc2 = dir.file("inc2.qzbak");
  ASSERT_TRUE(
      Result(backup_create_incremental(db.get(), inc1.c_str(), base.c_str(), nullptr))->success);
  add_rows(db.get(), 150, 170);
  // Chained from the previous incremental: starts at 150.
  ASSERT_TRUE(
      Result(backup_create_incremental(db.get(), inc2.c_str(), inc1.c_str(), nullptr))->success);
  // Overlapping: also from the base, so it starts at 100 again.
  const std::string overlap = dir.file("overlap.qzbak");
  // The database has 170 rows by now, so this file carries 70 rows, repeating those of inc1 and
  // inc2.
  ASSERT_TRUE(
      Result(backup_create_incremental(db.get(), overlap.c_str(), base.c_str(), nullptr))->success);
  // Another base: a full backup taken at another time with another created_at.
  const std::string other_base = dir.file("other.qzbak"), foreign = dir.file("foreign.qzbak");
  {
    Bytes b = read_bytes(base);
    // An incremental names its base by created_at, which counts whole seconds. Two backups taken
    // in the same second could share it, so the difference is made by hand.
    put64(b, 13, le64(b, 13) - 1000);
    reseal(b);
    write_bytes(other_base, b);
  }
  ASSERT_TRUE(
      Result(backup_create_incremental(db.get(), foreign.c_str(), other_base.c_str(), nullptr))
          ->success);
  // Another dimension, a full file and a missing file are skipped too.
  const std::string wide = dir.file("wide.qzbak");
  {
    Bytes b = read_bytes(inc1);
    // Raises the dimension from 3 to 4 through its low byte. Incrementals have no checksum, so
    // nothing needs resealing.
    b[29] = 4;
    write_bytes(wide, b);
  }

  struct Case {
    const char* what;
    std::vector<std::string> incs;
    uint64_t total;
  };
  // The list is walked once, in order. With inc2 first, 150 does not match the 100 rows gathered,
  // so it is skipped; inc1 then fits and the total is 150. After inc1, overlap starts at 100
  // instead of 150 and is passed over, and inc2 still brings the total to 170.
  const std::vector<Case> cases = {
      {"chain", {inc1, inc2}, 170},
      {"out of order", {inc2, inc1}, 150},
      {"overlap after chain", {inc1, overlap, inc2}, 170},
      {"other base", {foreign}, 100},
      {"other dimension", {wide, inc1}, 150},
      {"full and missing files", {base, dir.file("missing"), inc1}, 150},
      {"none", {}, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Points into the strings of the current case, which outlive the merge call.
    std::vector<const char*> list;
    for (const auto& s : c.incs) list.push_back(s.c_str());
    // The same name in every round, so from the second case on the merge also has to replace an
    // existing output.
    const std::string out = dir.file("merged.qzbak");
    Result r(backup_merge(base.c_str(), list.data(), list.size(), out.c_str()));
    ASSERT_TRUE(r && r->success) << message(r);
    EXPECT_EQ(r->vectors_processed, c.total);
    // A merge writes a full backup with a checksum of its own, so it can be verified like any
    // other.
    EXPECT_TRUE(Result(backup_verify(out.c_str(), nullptr))->success);
    Bytes b = read_bytes(out), bb = read_bytes(base);
    EXPECT_EQ(le64(b, 21), c.total);
    EXPECT_EQ(le64(b, 37), c.total * 3 * 4);
    // Kept from the base, not set to the time of the merge; this is the value by which
    // incrementals recognise their base.
    EXPECT_EQ(le64(b, 13), le64(bb, 13));
    BackupDb back;
    Result rr = no_verify_restore_to_db(out, &back);
    ASSERT_TRUE(rr && rr->success) << message(rr);
    // Comparing with the first `total` rows also proves the order and shows that no row of the
    // overlapping file was copied twice.
    EXPECT_EQ(rows_of(back.get()), expected_rows(c.total, 3));
  }
}

TEST(BackupMerge, CutIncrementalCountsTheRowsCopied) {
  TempDir dir("backup_merge_cut");
  BackupDb db = db_with_rows(10, 2);
  const std::string base = dir.file("base.qzbak"), inc = dir.file("inc.qzbak");
  ASSERT_TRUE(full_backup(db.get(), base)->success);
  add_rows(db.get(), 10, 20);
  ASSERT_TRUE(
      Result(backup_create_incremental(db.get(), inc.c_str(), base.c_str(), nullptr))->success);
  Bytes b = read_bytes(inc);
  // Leaves 90 of the 133 bytes while the header still claims ten rows. With no checksum in an
  // incremental, the merge has to go by the bytes it can read.
  b.resize(53 + 4 * 8 + 5);  // four whole rows and part of a fifth
  write_bytes(inc, b);
  const char* list[] = {inc.c_str()};
  const std::string out = dir.file("m.qzbak");
  Result r(backup_merge(base.c_str(), list, 1, out.c_str()));
  ASSERT_TRUE(r && r->success) << message(r);
  // Ten rows of the base and four whole ones from the cut file; the five loose bytes are dropped.
  EXPECT_EQ(r->vectors_processed, 14u);
  BackupDb back;
  // The restore reports a file shorter than its header says, so success shows that the merged
  // header states 14 rows and not 20.
  ASSERT_TRUE(no_verify_restore_to_db(out, &back)->success);
  EXPECT_EQ(rows_of(back.get()), expected_rows(14, 2));
}

// ---- description and odds and ends -------------------------------------------------------

TEST(BackupInfo, TextAndCut) {
  TempDir dir("backup_info");
  BackupDb db = db_with_rows(7, 3, QZ_INDEX_TYPE_HNSW);
  const std::string path = dir.file("i.qzbak");
  ASSERT_TRUE(full_backup(db.get(), path)->success);
  QZ_BackupHeader h;
  ASSERT_EQ(backup_read_header(path.c_str(), &h), 0);
  char created[32];
  // The description shows local time, so the expected text is made from the header's own
  // created_at through localtime_r and holds in any time zone.
  const auto t = static_cast<time_t>(h.created_at);
  struct tm local;
  localtime_r(&t, &local);
  std::strftime(created, sizeof created, "%Y-%m-%d %H:%M:%S", &local);
  // The size is 7 rows of 3 floats, 84 bytes, and of the 64 checksum characters only the first 16
  // are shown.
  const std::string want = std::string("Quazimbrel Backup\n  Version: 1\n  Created: ") + created +
                           "\n  Vectors: 7\n  Dimension: 3\n  Index Type: HNSW\n"
                           "  Original Size: 84 bytes\n  Compressed: No\n  Encrypted: No\n"
                           "  Checksum: " +
                           std::string(h.checksum, 16) + "...";
  char buf[512];
  ASSERT_EQ(backup_get_info(path.c_str(), buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), want);
  // Ten bytes leave room for nine characters and the terminator. A cut text still counts as
  // success, so the return value does not tell a caller that something is missing.
  char small[10];
  ASSERT_EQ(backup_get_info(path.c_str(), small, sizeof small), 0);
  EXPECT_EQ(std::string(small), want.substr(0, 9));
  ASSERT_EQ(backup_get_info(dir.file("none").c_str(), buf, sizeof buf), -1);
  // A file that cannot be read returns -1 but still fills the buffer with a message fit for
  // display.
  EXPECT_STREQ(buf, "Error: Failed to read backup header");
  // A buffer of size 0 has no room even for a terminator, so the call is refused.
  EXPECT_EQ(backup_get_info(path.c_str(), buf, 0), -1);
  EXPECT_EQ(backup_get_info(nullptr, buf, sizeof buf), -1);
  EXPECT_EQ(backup_read_header(nullptr, &h), -1);
  EXPECT_EQ(backup_compute_checksum(dir.file("none").c_str(), buf), -1);

  // Pairs of raw value and name. Values on either side of the known range, 3 and -1, must give
  // "unknown".
  const std::pair<int, const char*> names[] = {
      {0, "none"}, {1, "zlib"}, {2, "lz4"}, {3, "unknown"}, {-1, "unknown"}};
  for (const auto& [v, s] : names)
    EXPECT_STREQ(backup_compression_string(static_cast<QZ_BackupCompression>(v)), s);
}

TEST(BackupFromFile, BacksUpAnHnswDatabaseFile) {
  TempDir dir("backup_from_file");
  const std::string file = dir.file("h.qzdb"), path = dir.file("h.qzbak");
  {
    BackupDb db(db_open(file.c_str(), 3, QZ_INDEX_TYPE_HNSW));
    add_rows(db.get(), 0, 40);
    ASSERT_EQ(db_save(db.get(), nullptr), 0);
    add_rows(db.get(), 40, 45);  // in the log only: replayed by the open
  }
  Result r(backup_create_from_file(file.c_str(), path.c_str(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(r && r->success) << message(r);
  // Forty rows from the saved file and five from the log; a count of 40 would mean the log had
  // been passed over.
  EXPECT_EQ(r->vectors_processed, 45u);
  BackupDb back;
  ASSERT_TRUE(no_verify_restore_to_db(path, &back)->success);
  EXPECT_EQ(rows_of(back.get()), expected_rows(45, 3));
}

// ---- hostile files ----------------------------------------------------------------------

TEST(BackupFuzz, TruncationsAndFlipsNeverCrash) {
  TempDir dir("backup_fuzz");
  BackupDb db = db_with_rows(20, 4);
  const std::string path = dir.file("f.qzbak"), bad = dir.file("bad.qzbak");
  ASSERT_TRUE(full_backup(db.get(), path)->success);
  const Bytes good = read_bytes(path);
  // Puts one damaged file through verification, header reading, and a restore without and with
  // verification. Its assertions leave only this lambda, so the loops below go on with the next
  // file.
  auto probe = [&](const Bytes& b) {
    write_bytes(bad, b);
    Result v(backup_verify(bad.c_str(), nullptr));
    ASSERT_NE(v, nullptr);
    // Holds for each input because none is resealed: it is either shorter than the good file or
    // differs from it in one byte.
    EXPECT_EQ(v->success, 0);
    QZ_BackupHeader h;
    const int hr = backup_read_header(bad.c_str(), &h);
    // Below 117 bytes the header is incomplete and must be refused. From there on a changed header
    // may still be readable, so the result is left open.
    if (b.size() < 117) {
      EXPECT_EQ(hr, -1);
    }
    BackupDb out;
    Result r = no_verify_restore_to_db(bad, &out);
    ASSERT_NE(r, nullptr);
    if (r->success) {
      ASSERT_NE(out, nullptr);
      // A row takes at least one float, so the bytes after the header limit the count: the
      // 437-byte file has room for 80 rows at most, whatever its header claims.
      EXPECT_LE(database_count(out.get()), (b.size() - 117) / 4);
    } else {
      EXPECT_EQ(out, nullptr);
    }
    QZ_Database* checked = nullptr;
    Result rv(backup_restore_to_db(bad.c_str(), nullptr, &checked));
    EXPECT_EQ(rv->success, 0);
    // The expectation above does not stop the lambda, so a restore that succeeded after all would
    // still have its database closed here.
    db_close(checked);
  };
  for (size_t n = 0; n < good.size(); ++n)
    probe(Bytes(good.begin(), good.begin() + static_cast<long>(n)));
  // A fixed seed gives the same 400 files on each run, so a failing one can be reproduced.
  uint32_t x = 12345;
  for (int i = 0; i < 400; ++i) {
    x = x * 1664525u + 1013904223u;
    Bytes b = good;
    // Taken from the higher bits, because the low bits of a generator that wraps at a power of two
    // repeat after short cycles.
    const size_t at = (x >> 8) % b.size();
    // The lowest bit is forced on, so the flip is not zero and the byte does change.
    const uint8_t flip = static_cast<uint8_t>((x >> 24) | 1);
    b[at] ^= flip;
    probe(b);
  }
  // Header counts far beyond the file: refused before anything is allocated for them.
  const std::pair<size_t, uint64_t> huge[] = {
      {21, UINT64_MAX}, {21, 1ull << 40}, {29, 0xFFFFFFFFu}};
  for (const auto& [at, v] : huge) {
    Bytes b = good;
    // The dimension takes only four bytes; an eight-byte write here would also overwrite the index
    // type at 33.
    if (at == 29) {
      for (int i = 0; i < 4; ++i)
        b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    } else {
      put64(b, at, v);
    }
    // Makes the checksum right again, so the claimed size is what has to be refused. At 16 bytes a
    // row, UINT64_MAX rows do not fit in 64 bits, so a simple product would wrap and could look
    // small.
    reseal(b);
    write_bytes(bad, b);
    EXPECT_EQ(message(Result(backup_verify(bad.c_str(), nullptr))), kTruncated);
    BackupDb out;
    EXPECT_EQ(message(no_verify_restore_to_db(bad, &out)), kTruncated);
  }
}

// The restored row store is sized from the rows the file holds, whatever the header's
// dimension, and a dimension no backup is written with is refused before anything is reserved.
TEST(BackupRestore, RowStoreSizedFromTheRowsHeld) {
  TempDir dir("backup_sized");
  BackupDb empty = db_with_rows(0, 8);
  const std::string path = dir.file("s.qzbak");
  ASSERT_TRUE(full_backup(empty.get(), path)->success);
  // Serves as the template for each case; the count, dimension and type are written over it below.
  const Bytes head = read_bytes(path);  // 117 bytes, no rows
  struct Case {
    uint32_t dimension;
    uint64_t rows;
    uint32_t type;
    bool restores;
    size_t capacity;  // rows the restored store has room for
  } cases[] = {
      {0xFFFFFFFFu, 0, QZ_INDEX_TYPE_KDTREE, false, 0},  // 16 TiB at the default 1,024 rows
      {(1u << 30), 0, QZ_INDEX_TYPE_FLAT, false, 0},     // one above the largest written
      {(1u << 20), 1, QZ_INDEX_TYPE_FLAT, true, 1},      // 4 MiB, not 4 GiB
      {(1u << 16), 0, QZ_INDEX_TYPE_KDTREE, true, 1},   {3, 2000, QZ_INDEX_TYPE_HNSW, true, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dimension);
    Bytes b = head;
    put64(b, 21, c.rows);
    // Stores both four-byte fields lowest byte first: 1 << 16 becomes 0, 0, 1, 0 at bytes 29 to
    // 32.
    for (int i = 0; i < 4; ++i) {
      b[29 + static_cast<size_t>(i)] = static_cast<uint8_t>(c.dimension >> (8 * i));
      b[33 + static_cast<size_t>(i)] = static_cast<uint8_t>(c.type >> (8 * i));
    }
    // Adds zero bytes for the rows the header now claims, so the length agrees with it: one row of
    // 1 << 20 floats is 4 MiB. The row count is 64 bits wide, so the product is computed in 64
    // bits.
    b.resize(b.size() + c.rows * c.dimension * sizeof(float));
    // Written without resealing; the restore below skips verification, so the outdated checksum
    // does not matter.
    write_bytes(path, b);
    BackupDb out;
    Result r = no_verify_restore_to_db(path, &out);
    if (!c.restores) {
      EXPECT_EQ(message(r), "Failed to create database");
      continue;
    }
    ASSERT_TRUE(r && r->success) << message(r);
    EXPECT_EQ(database_count(out.get()), c.rows);
    ASSERT_NE(out->soa_storage, nullptr);
    // The capacity equals the number of rows held, 2000 for 2000, except that an empty store still
    // gets room for one.
    EXPECT_EQ(out->soa_storage->capacity, c.capacity);
  }
}

}  // namespace

}  // namespace backup_test
