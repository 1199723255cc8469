// The database file: exact bytes, damage detection, old versions, reopening with the log
// replayed, own-file and other-path saves, in-memory images and mapped files, the log's
// attachment and dump, and the states an interrupted save leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/crc32.hpp"
#include "multimodal/metadata_index.h"
#include "storage/database.hpp"
#include "storage/database_file_util.hpp"

namespace database_file_test {

using namespace qz_test;

namespace {

void put_u32(std::vector<unsigned char>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void put_u64(std::vector<unsigned char>& b, uint64_t v) {
  put_u32(b, static_cast<uint32_t>(v));
  put_u32(b, static_cast<uint32_t>(v >> 32));
}
void put_f32(std::vector<unsigned char>& b, float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  put_u32(b, u);
}
uint32_t get_u32(const std::vector<unsigned char>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}
void append_crc(std::vector<unsigned char>& b) { put_u32(b, qz::crc32(b.data(), b.size())); }

Db open_mem(const std::vector<unsigned char>& b, size_t dim, QZ_IndexType t) {
  return Db(db_open_from_memory(b.data(), b.size(), dim, t));
}

std::vector<size_t> pair_rows(const QZ_Database* db, const char* k, const char* v) {
  std::vector<size_t> out(64);
  int n = metadata_index_query(db->metadata_index, k, v, out.data(), out.size());
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  std::sort(out.begin(), out.end());
  return out;
}

// A database with a few rows, some with pairs, one deleted and one updated.
void fill(QZ_Database* db, size_t n) {
  const size_t dim = database_dimension(db);
  std::vector<float> rows = random_rows(n, dim, 11);
  for (size_t i = 0; i < n; ++i) {
    std::string v = std::to_string(i % 3);
    const char* keys[] = {"group", "name"};
    std::string name = "row" + std::to_string(i);
    const char* values[] = {v.c_str(), name.c_str()};
    ASSERT_EQ(db_add_vector_with_rich_metadata(db, rows.data() + i * dim, dim, keys, values,
                                               i % 2 ? 2 : 0),
              0);
  }
}

}  // namespace

TEST(DatabaseFile, ExactBytes) {
  TempDir dir;
  {
    Db db = open_db(2, QZ_INDEX_TYPE_KDTREE);
    ASSERT_EQ(db_save(db.get(), dir.file("empty").c_str()), 0);
  }
  std::vector<unsigned char> want;
  put_u32(want, 0x515A4442);
  put_u32(want, 4);
  put_u32(want, 2);
  put_u64(want, 0);
  put_u32(want, QZ_INDEX_TYPE_KDTREE);
  want.push_back(0);  // empty tree
  append_crc(want);
  EXPECT_EQ(want.size(), 29u);
  EXPECT_EQ(read_bytes(dir.file("empty")), want);
  EXPECT_FALSE(exists(dir.file("empty.tmp")));

  const float v[2] = {1, 2};
  for (QZ_IndexType t : {QZ_INDEX_TYPE_KDTREE, QZ_INDEX_TYPE_FLAT}) {
    Db db = open_db(2, t);
    ASSERT_EQ(db_add_vector(db.get(), v, 2), 0);
    std::string p = dir.file("one" + std::to_string(t));
    ASSERT_EQ(db_save(db.get(), p.c_str()), 0);
    std::vector<unsigned char> b;
    put_u32(b, 0x515A4442);
    put_u32(b, 4);
    put_u32(b, 2);
    put_u64(b, 1);
    put_u32(b, t);
    if (t == QZ_INDEX_TYPE_KDTREE) {
      b.push_back(1);
      put_u32(b, 0);  // axis
      put_f32(b, 1);
      put_f32(b, 2);
      put_u32(b, 0);  // no pairs
      b.push_back(0);
      b.push_back(0);
    } else {
      std::vector<unsigned char> got = read_bytes(p);
      ASSERT_GE(got.size(), 32u);
      put_u32(b, 2);
      put_u32(b, get_u32(got, 28));  // the flat configuration word as written
      put_u32(b, 1);
      put_u32(b, 0);  // live
      put_f32(b, 1);
      put_f32(b, 2);
      put_u32(b, 0);
    }
    append_crc(b);
    EXPECT_EQ(b.size(), t == QZ_INDEX_TYPE_KDTREE ? 47u : 56u);
    EXPECT_EQ(read_bytes(p), b) << t;
  }
}

TEST(DatabaseFile, EveryByteFlipOutsideTheVersionFailsTheOpen) {
  TempDir dir;
  for (QZ_IndexType t : {QZ_INDEX_TYPE_KDTREE, QZ_INDEX_TYPE_FLAT}) {
    std::string p = dir.file("f" + std::to_string(t));
    {
      Db db = open_db(3, t);
      fill(db.get(), 3);
      ASSERT_EQ(db_save(db.get(), p.c_str()), 0);
    }
    const std::vector<unsigned char> good = read_bytes(p);
    ASSERT_TRUE(open_mem(good, 3, t));
    for (size_t at = 0; at < good.size(); ++at) {
      if (at >= 4 && at < 8) continue;
      std::vector<unsigned char> bad = good;
      bad[at] ^= 0x20;
      EXPECT_FALSE(open_mem(bad, 3, t)) << "type " << t << " byte " << at;
    }
    // Through the file as well, for a flip in the header, the section and the trailer.
    for (size_t at : {size_t{0}, size_t{13}, size_t{30}, good.size() - 1}) {
      std::vector<unsigned char> bad = good;
      bad[at] ^= 0x01;
      write_bytes(p, bad);
      EXPECT_EQ(db_open(p.c_str(), 3, t), nullptr) << at;
      std::remove((p + ".wal").c_str());
    }
    // Version 2 carries no trailer: the open then skips the check.
    std::vector<unsigned char> v2 = good;
    v2[4] = 2;
    EXPECT_TRUE(open_mem(v2, 3, t));
    v2[good.size() - 1] ^= 0xFF;  // now "bytes after the section", not a checksum
    EXPECT_TRUE(open_mem(v2, 3, t));
    std::vector<unsigned char> v3 = good;
    v3[4] = 3;  // version 3 checks the trailer, which covered the 4
    EXPECT_FALSE(open_mem(v3, 3, t));
    for (uint32_t version : {0u, 5u}) {
      std::vector<unsigned char> b = good;
      b[4] = static_cast<unsigned char>(version);
      EXPECT_FALSE(open_mem(b, 3, t)) << version;
    }
  }
}

TEST(DatabaseFile, TruncatedAndDamagedFilesFailCleanly) {
  // Every prefix of a saved file, with and without a trailer to vouch for it, and random damage
  // to files without a trailer: the loaders must check every count against what remains.
  TempDir dir;
  std::mt19937 gen(5);
  for (QZ_IndexType t : {QZ_INDEX_TYPE_KDTREE, QZ_INDEX_TYPE_FLAT}) {
    std::string p = dir.file("t");
    {
      Db db = open_db(4, t);
      fill(db.get(), 6);
      ASSERT_EQ(db_save(db.get(), p.c_str()), 0);
    }
    const std::vector<unsigned char> good = read_bytes(p);
    for (size_t n = 0; n < good.size(); ++n) {
      std::vector<unsigned char> cut(good.begin(), good.begin() + static_cast<long>(n));
      if (!cut.empty()) {
        EXPECT_FALSE(open_mem(cut, 4, t)) << n;
      }
      if (n > 8) {
        cut[4] = 2;
        Db db = open_mem(cut, 4, t);  // may open (bytes after a section are not checked)
        if (db) {
          EXPECT_LE(database_count(db.get()), 6u);
        }
      }
    }
    for (int trial = 0; trial < 400; ++trial) {
      std::vector<unsigned char> bad = good;
      bad[4] = 2;
      for (int k = 0; k < 3; ++k) {
        size_t at = 24 + gen() % (bad.size() - 24);
        bad[at] = static_cast<unsigned char>(gen());
      }
      Db db = open_mem(bad, 4, t);  // must not crash or allocate beyond the input
      (void)db;
    }
    // A flat section claiming 2^32-1 rows of a huge dimension in a small file.
    std::vector<unsigned char> b;
    put_u32(b, 0x515A4442);
    put_u32(b, 2);
    put_u32(b, 4);
    put_u64(b, 0xFFFFFFFFull);
    put_u32(b, QZ_INDEX_TYPE_FLAT);
    put_u32(b, 4);
    put_u32(b, 0);
    put_u32(b, 0xFFFFFFFFu);
    EXPECT_FALSE(open_mem(b, 4, QZ_INDEX_TYPE_FLAT));
  }
}

TEST(DatabaseFile, OldVersionsAndHeaderChecks) {
  // Version 1: a KD-tree without index type, trailer or pairs.
  std::vector<unsigned char> v1;
  put_u32(v1, 0x515A4442);
  put_u32(v1, 1);
  put_u32(v1, 2);
  put_u64(v1, 2);
  v1.push_back(1);
  put_u32(v1, 0);
  put_f32(v1, 3);
  put_f32(v1, 4);
  v1.push_back(1);  // left child
  put_u32(v1, 1);
  put_f32(v1, 1);
  put_f32(v1, 5);
  v1.push_back(0);
  v1.push_back(0);
  v1.push_back(0);  // no right child
  {
    Db db = open_mem(v1, 2, QZ_INDEX_TYPE_KDTREE);
    ASSERT_TRUE(db);
    EXPECT_EQ(database_count(db.get()), 2u);
    const float* r0 = database_get_vector(db.get(), 0);
    const float* r1 = database_get_vector(db.get(), 1);
    ASSERT_TRUE(r0 && r1);
    EXPECT_EQ(r0[0], 3.0f);
    EXPECT_EQ(r1[1], 5.0f);  // rows in pre-order
    EXPECT_FALSE(open_mem(v1, 2, QZ_INDEX_TYPE_FLAT));
  }
  // Version 2: the type field and pairs, no trailer.
  std::vector<unsigned char> v2;
  put_u32(v2, 0x515A4442);
  put_u32(v2, 2);
  put_u32(v2, 2);
  put_u64(v2, 1);
  put_u32(v2, QZ_INDEX_TYPE_KDTREE);
  v2.push_back(1);
  put_u32(v2, 0);
  put_f32(v2, 7);
  put_f32(v2, 8);
  put_u32(v2, 1);
  put_u32(v2, 1);
  v2.push_back('k');
  put_u32(v2, 1);
  v2.push_back('v');
  v2.push_back(0);
  v2.push_back(0);
  {
    Db db = open_mem(v2, 2, QZ_INDEX_TYPE_KDTREE);
    ASSERT_TRUE(db);
    EXPECT_EQ(pair_rows(db.get(), "k", "v"), std::vector<size_t>{0});
    EXPECT_FALSE(open_mem(v2, 2, QZ_INDEX_TYPE_FLAT));
    EXPECT_FALSE(open_mem(v2, 3, QZ_INDEX_TYPE_KDTREE));
  }
  // Dimension from the file; another dimension or type fails; the image needs its exact one.
  TempDir dir;
  std::string p = dir.file("d16");
  {
    Db db = open_db(16, QZ_INDEX_TYPE_KDTREE);
    fill(db.get(), 4);
    ASSERT_EQ(db_save(db.get(), p.c_str()), 0);
  }
  {
    Db db(db_open(p.c_str(), 0, QZ_INDEX_TYPE_KDTREE));
    ASSERT_TRUE(db);
    EXPECT_EQ(database_dimension(db.get()), 16u);
  }
  EXPECT_EQ(db_open(p.c_str(), 8, QZ_INDEX_TYPE_KDTREE), nullptr);
  EXPECT_EQ(db_open(p.c_str(), 16, QZ_INDEX_TYPE_FLAT), nullptr);
  std::vector<unsigned char> img = read_bytes(p);
  EXPECT_FALSE(open_mem(img, 0, QZ_INDEX_TYPE_KDTREE));
  EXPECT_FALSE(open_mem(img, 8, QZ_INDEX_TYPE_KDTREE));
  EXPECT_EQ(db_open_from_memory(nullptr, 10, 16, QZ_INDEX_TYPE_KDTREE), nullptr);
  EXPECT_EQ(db_open_from_memory(img.data(), 0, 16, QZ_INDEX_TYPE_KDTREE), nullptr);
  // A missing file: dimension 0 cannot be known.
  EXPECT_EQ(db_open(dir.file("missing").c_str(), 0, QZ_INDEX_TYPE_KDTREE), nullptr);
  EXPECT_FALSE(exists(dir.file("missing.wal")));
  // Handles without a file or index cannot save.
  Db mem = open_db(2, QZ_INDEX_TYPE_KDTREE);
  EXPECT_EQ(db_save(mem.get(), nullptr), -1);
  EXPECT_EQ(db_save(nullptr, p.c_str()), -1);
  Db none = open_db(2, static_cast<QZ_IndexType>(12));
  EXPECT_EQ(db_save(none.get(), dir.file("x").c_str()), -1);
}

TEST(DatabaseFile, ReopenReplaysTheLog) {
  for (QZ_IndexType t : {QZ_INDEX_TYPE_KDTREE, QZ_INDEX_TYPE_FLAT}) {
    TempDir dir;
    std::string p = dir.file("db");
    std::vector<Row> want;
    {
      Db db(db_open(p.c_str(), 4, t));
      ASSERT_TRUE(db);
      EXPECT_EQ(db->wal_path, p + ".wal");
      fill(db.get(), 8);
      // Never saved: the acknowledged inserts live in the log only.
      want = contents(db.get());
    }
    EXPECT_FALSE(exists(p));
    {
      Db db(db_open(p.c_str(), 4, t));
      ASSERT_TRUE(db) << t;
      EXPECT_EQ(contents(db.get()), want);
      EXPECT_EQ(pair_rows(db.get(), "group", "1"), (std::vector<size_t>{1, 7}));
      ASSERT_EQ(db_save(db.get(), nullptr), 0);
      EXPECT_EQ(file_size(p + ".wal"), 16);  // only the header is left
      float u[4] = {9, 9, 9, 9};
      ASSERT_EQ(db_delete_vector_by_index(db.get(), 2), 0);
      ASSERT_EQ(db_update_vector(db.get(), 3, u, 4), 0);
      const char* k[] = {"group"};
      const char* v[] = {"new"};
      ASSERT_EQ(db_update_vector_metadata(db.get(), 5, k, v, 1), 0);
      float w[4] = {5, 6, 7, 8};
      ASSERT_EQ(db_add_vector_with_metadata(db.get(), w, 4, "group", "new"), 0);
      want = contents(db.get());
    }
    for (int round = 0; round < 2; ++round) {
      Db db(db_open(p.c_str(), 4, t));
      ASSERT_TRUE(db);
      EXPECT_EQ(contents(db.get()), want) << t << " round " << round;
      EXPECT_EQ(pair_rows(db.get(), "group", "new").size(), 2u);
    }
  }
}

TEST(DatabaseFile, KdTreeRecordsAfterASaveNameTheReloadedRows) {
  // A KD-tree file reloads its rows in pre-order; deletes and updates logged after a save must
  // reach the same vectors after a reopen.
  TempDir dir;
  std::string p = dir.file("kd");
  std::vector<Row> want;
  {
    Db db(db_open(p.c_str(), 2, QZ_INDEX_TYPE_KDTREE));
    ASSERT_TRUE(db);
    std::vector<float> rows = random_rows(40, 2, 3);
    for (size_t i = 0; i < 40; ++i) {
      std::string id = std::to_string(i);
      ASSERT_EQ(db_add_vector_with_metadata(db.get(), &rows[2 * i], 2, "id", id.c_str()), 0);
    }
    ASSERT_EQ(db_delete_vector_by_index(db.get(), 7), 0);
    ASSERT_EQ(db_save(db.get(), nullptr), 0);
    // In memory the rows keep their numbers; the file holds them in another order.
    float u[2] = {100, 100};
    for (size_t r : {0, 5, 13, 39}) ASSERT_EQ(db_delete_vector_by_index(db.get(), r), 0);
    ASSERT_EQ(db_update_vector(db.get(), 20, u, 2), 0);
    float n[2] = {50, 50};
    ASSERT_EQ(db_add_vector_with_metadata(db.get(), n, 2, "id", "40"), 0);
    ASSERT_EQ(db_delete_vector_by_index(db.get(), 40), 0);  // the row inserted after the save
    ASSERT_EQ(db_add_vector_with_metadata(db.get(), n, 2, "id", "41"), 0);
    ASSERT_EQ(db_update_vector(db.get(), 41, u, 2), 0);
    want = contents(db.get());
    ASSERT_EQ(want.size(), 36u);
  }
  {
    Db db(db_open(p.c_str(), 2, QZ_INDEX_TYPE_KDTREE));
    ASSERT_TRUE(db);
    EXPECT_EQ(contents(db.get()), want);
    // And again across a second save from the reopened (renumbered) state.
    ASSERT_EQ(db_save(db.get(), nullptr), 0);
    ASSERT_EQ(db_delete_vector_by_index(db.get(), 3), 0);
    want = contents(db.get());
  }
  Db db(db_open(p.c_str(), 2, QZ_INDEX_TYPE_KDTREE));
  ASSERT_TRUE(db);
  EXPECT_EQ(contents(db.get()), want);
}

TEST(DatabaseFile, OwnFileIsTheSameInodeWhateverThePath) {
  TempDir dir;
  mkdir(dir.file("sub").c_str(), 0755);
  std::string p = dir.file("sub/db");
  Db db(db_open(p.c_str(), 2, QZ_INDEX_TYPE_FLAT));
  ASSERT_TRUE(db);
  float v[2] = {1, 2};
  ASSERT_EQ(db_add_vector(db.get(), v, 2), 0);
  const long with_record = file_size(p + ".wal");
  EXPECT_GT(with_record, 16);
  // Another file: the log is kept.
  ASSERT_EQ(db_save(db.get(), dir.file("copy").c_str()), 0);
  EXPECT_EQ(file_size(p + ".wal"), with_record);
  QZ_DBStats st;
  db_get_stats(db.get(), &st);
  EXPECT_EQ(st.total_wal_records, 1u);
  // Its own file under another spelling (once it exists): the log is emptied.
  ASSERT_EQ(db_save(db.get(), nullptr), 0);
  ASSERT_EQ(db_add_vector(db.get(), v, 2), 0);
  ASSERT_GT(file_size(p + ".wal"), 16);
  std::string other = dir.path + "/sub/../sub/./db";
  ASSERT_EQ(db_save(db.get(), other.c_str()), 0);
  EXPECT_EQ(file_size(p + ".wal"), 16);
  db_get_stats(db.get(), &st);
  EXPECT_EQ(st.total_wal_records, 0u);
  // A hard link and a symlink are the same file too. The new file goes under the database's
  // own name, the one its log belongs to: under the other name it would replace the link and
  // leave the own file without the rows its emptied log held.
  ASSERT_EQ(link(p.c_str(), dir.file("hard").c_str()), 0);
  ASSERT_EQ(db_add_vector(db.get(), v, 2), 0);
  ASSERT_EQ(db_save(db.get(), dir.file("hard").c_str()), 0);
  EXPECT_EQ(file_size(p + ".wal"), 16);
  ASSERT_EQ(symlink("sub/db", dir.file("soft").c_str()), 0);
  ASSERT_EQ(db_add_vector(db.get(), v, 2), 0);
  ASSERT_EQ(db_save(db.get(), dir.file("soft").c_str()), 0);
  EXPECT_EQ(file_size(p + ".wal"), 16);
  struct stat st_link;
  ASSERT_EQ(lstat(dir.file("soft").c_str(), &st_link), 0);
  EXPECT_TRUE(S_ISLNK(st_link.st_mode)) << "the link is left a link";
  db.reset();
  Db back(db_open(p.c_str(), 0, QZ_INDEX_TYPE_FLAT));
  ASSERT_TRUE(back);
  EXPECT_EQ(database_count(back.get()), 4u) << "every acknowledged row";
}

TEST(DatabaseFile, FailedSaveLeavesTheOldFile) {
  TempDir dir;
  std::string p = dir.file("db");
  Db db(db_open(p.c_str(), 2, QZ_INDEX_TYPE_KDTREE));
  ASSERT_TRUE(db);
  float v[2] = {1, 2};
  ASSERT_EQ(db_add_vector(db.get(), v, 2), 0);
  ASSERT_EQ(db_save(db.get(), nullptr), 0);
  const std::vector<unsigned char> before = read_bytes(p);
  ASSERT_EQ(db_add_vector(db.get(), v, 2), 0);
  const long log_before = file_size(p + ".wal");
  // The temporary name is taken by a directory: the save cannot start.
  ASSERT_EQ(mkdir((p + ".tmp").c_str(), 0755), 0);
  EXPECT_EQ(db_save(db.get(), nullptr), -1);
  EXPECT_EQ(read_bytes(p), before);
  EXPECT_EQ(file_size(p + ".wal"), log_before);
  rmdir((p + ".tmp").c_str());
  EXPECT_EQ(db_save(db.get(), dir.file("nodir/x").c_str()), -1);
  ASSERT_EQ(db_save(db.get(), nullptr), 0);
  db.reset();
  Db again(db_open(p.c_str(), 2, QZ_INDEX_TYPE_KDTREE));
  ASSERT_TRUE(again);
  EXPECT_EQ(database_count(again.get()), 2u);
}

// A link planted under the temporary name carries neither a save nor an open's roll-forward to
// the file it names: the save fails (the next one goes through) and the open drops the link,
// the database file never becomes a link, and "precious" keeps its bytes.
TEST(DatabaseFile, LinkUnderTheTemporaryNameIsNeverFollowed) {
  TempDir dir;
  const std::string p = dir.file("victim.qzdb"), precious = dir.file("precious");
  const float a[2] = {1, 1};
  {
    // A finished database elsewhere, what the link names for the open.
    Db other(db_open(precious.c_str(), 2, QZ_INDEX_TYPE_FLAT));
    ASSERT_TRUE(other);
    ASSERT_EQ(db_add_vector(other.get(), a, 2), 0);
    ASSERT_EQ(db_add_vector(other.get(), a, 2), 0);
    ASSERT_EQ(db_save(other.get(), nullptr), 0);
  }
  const std::vector<unsigned char> precious_bytes = read_bytes(precious);
  {
    Db db(db_open(p.c_str(), 2, QZ_INDEX_TYPE_FLAT));
    ASSERT_TRUE(db);
    ASSERT_EQ(db_add_vector(db.get(), a, 2), 0);
    ASSERT_EQ(symlink(precious.c_str(), (p + ".tmp").c_str()), 0);
    EXPECT_EQ(db_save(db.get(), nullptr), -1);
    EXPECT_EQ(read_bytes(precious), precious_bytes);
    EXPECT_FALSE(exists(p));
    ASSERT_EQ(db_save(db.get(), nullptr), 0);
  }
  struct stat st;
  ASSERT_EQ(lstat(p.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The log is empty and the link names a finished file: an open that took the link for a
  // save's temporary file would rename it over the database.
  ASSERT_EQ(symlink(precious.c_str(), (p + ".tmp").c_str()), 0);
  {
    Db db(db_open(p.c_str(), 2, QZ_INDEX_TYPE_FLAT));
    ASSERT_TRUE(db);
    EXPECT_EQ(database_count(db.get()), 1u);
  }
  ASSERT_EQ(lstat(p.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_bytes(precious), precious_bytes);
}

TEST(DatabaseFile, InterruptedSaveIsFinishedOrUndone) {
  // The three states a crash inside db_save can leave: the open picks the right one.
  TempDir dir;
  std::string p = dir.file("db");
  const float a[2] = {1, 1}, b[2] = {2, 2};
  std::vector<unsigned char> old_file, new_file;
  {
    Db db(db_open(p.c_str(), 2, QZ_INDEX_TYPE_FLAT));
    ASSERT_EQ(db_add_vector(db.get(), a, 2), 0);
    ASSERT_EQ(db_save(db.get(), nullptr), 0);
    old_file = read_bytes(p);
    ASSERT_EQ(db_add_vector(db.get(), b, 2), 0);
    ASSERT_EQ(db_save(db.get(), dir.file("next").c_str()), 0);
    new_file = read_bytes(dir.file("next"));  // old file + the log, as one file
  }
  const std::vector<unsigned char> full_log = read_bytes(p + ".wal");
  ASSERT_GT(full_log.size(), 16u);
  const std::vector<unsigned char> empty_log(full_log.begin(), full_log.begin() + 16);
  struct Case {
    const char* what;
    bool tmp_complete;
    bool log_emptied;
    size_t want_count;
  } cases[] = {
      {"written, log not yet emptied", true, false, 2},
      {"log emptied, not yet renamed", true, true, 2},
      {"still writing", false, false, 2},
  };
  for (const Case& c : cases) {
    write_bytes(p, old_file);
    write_bytes(p + ".wal", c.log_emptied ? empty_log : full_log);
    std::vector<unsigned char> tmp = new_file;
    if (!c.tmp_complete) tmp.resize(tmp.size() - 3);
    write_bytes(p + ".tmp", tmp);
    Db db(db_open(p.c_str(), 2, QZ_INDEX_TYPE_FLAT));
    ASSERT_TRUE(db) << c.what;
    EXPECT_EQ(database_count(db.get()), c.want_count) << c.what;
    EXPECT_FALSE(exists(p + ".tmp")) << c.what;
  }
  // Never saved before: the first save's temporary file and an emptied log.
  std::remove(p.c_str());
  write_bytes(p + ".wal", empty_log);
  write_bytes(p + ".tmp", new_file);
  Db db(db_open(p.c_str(), 0, QZ_INDEX_TYPE_FLAT));
  ASSERT_TRUE(db);
  EXPECT_EQ(database_count(db.get()), 2u);
}

TEST(DatabaseFile, TornTailIsCutAndDamageFails) {
  TempDir dir;
  std::string p = dir.file("db");
  {
    Db db(db_open(p.c_str(), 3, QZ_INDEX_TYPE_KDTREE));
    fill(db.get(), 5);
  }
  const std::vector<unsigned char> log = read_bytes(p + ".wal");
  // Cut inside the last record: the four records before it survive, the log is cut back.
  std::vector<unsigned char> torn(log.begin(), log.end() - 5);
  write_bytes(p + ".wal", torn);
  {
    Db db(db_open(p.c_str(), 3, QZ_INDEX_TYPE_KDTREE));
    ASSERT_TRUE(db);
    EXPECT_EQ(database_count(db.get()), 4u);
    float v[3] = {1, 1, 1};
    ASSERT_EQ(db_add_vector(db.get(), v, 3), 0);  // lands after the last whole record
  }
  {
    Db db(db_open(p.c_str(), 3, QZ_INDEX_TYPE_KDTREE));
    ASSERT_TRUE(db);
    EXPECT_EQ(database_count(db.get()), 5u);
  }
  // A whole record with a wrong CRC is damage, not a crash: the open fails and keeps the log.
  std::vector<unsigned char> bad = read_bytes(p + ".wal");
  bad[20] ^= 0x40;
  write_bytes(p + ".wal", bad);
  EXPECT_EQ(db_open(p.c_str(), 3, QZ_INDEX_TYPE_KDTREE), nullptr);
  EXPECT_EQ(read_bytes(p + ".wal"), bad);
  // A record the database refuses (another dimension's log) fails too.
  write_bytes(p + ".wal", {});
  {
    Db db(db_open(p.c_str(), 3, QZ_INDEX_TYPE_KDTREE));
    ASSERT_TRUE(db);
    EXPECT_EQ(database_count(db.get()), 0u);  // an empty log file gets a fresh header
  }
  ASSERT_EQ(wal_reset((p + ".wal").c_str()), 0);
  QZ_WAL* w = wal_open((p + ".wal").c_str(), 3, QZ_INDEX_TYPE_KDTREE);
  ASSERT_TRUE(w);
  ASSERT_EQ(wal_append_delete(w, 99), 0);  // no row 99
  wal_close(w);
  EXPECT_EQ(db_open(p.c_str(), 3, QZ_INDEX_TYPE_KDTREE), nullptr);
}

TEST(DatabaseFile, SecondOpenOfTheSameDatabaseIsRefused) {
  TempDir dir;
  std::string p = dir.file("db");
  Db first(db_open(p.c_str(), 2, QZ_INDEX_TYPE_FLAT));
  ASSERT_TRUE(first);
  EXPECT_EQ(db_open(p.c_str(), 2, QZ_INDEX_TYPE_FLAT), nullptr);
  first.reset();
  Db again(db_open(p.c_str(), 2, QZ_INDEX_TYPE_FLAT));
  EXPECT_TRUE(again);
}

TEST(DatabaseFile, MemoryImageAndMappedFile) {
  TempDir dir;
  std::string p = dir.file("db");
  for (QZ_IndexType t : {QZ_INDEX_TYPE_KDTREE, QZ_INDEX_TYPE_FLAT}) {
    std::vector<Row> want;
    {
      Db db = open_db(4, t);
      fill(db.get(), 12);
      ASSERT_EQ(db_delete_vector_by_index(db.get(), 4), 0);
      ASSERT_EQ(db_save(db.get(), p.c_str()), 0);
      want = contents(db.get());
    }
    std::vector<unsigned char> img = read_bytes(p);
    Db mem = open_mem(img, 4, t);
    ASSERT_TRUE(mem);
    EXPECT_EQ(contents(mem.get()), want);
    EXPECT_EQ(soa_storage_count(mem->soa_storage), t == QZ_INDEX_TYPE_FLAT ? 12u : 11u);
    EXPECT_EQ(mem->wal, nullptr);
    EXPECT_EQ(db_wal_dump(mem.get(), stdout), -1);
    EXPECT_EQ(db_save(mem.get(), nullptr), -1);  // no file of its own
    Db mapped(db_open_mmap(p.c_str(), 4, t));
    ASSERT_TRUE(mapped);
    EXPECT_TRUE(mapped->mmap);
    EXPECT_EQ(contents(mapped.get()), want);
    Hits hits(3);
    EXPECT_EQ(db_search(mapped.get(), want[0].data.data(), 3, hits.data(), QZ_DISTANCE_EUCLIDEAN),
              3);
    EXPECT_EQ(hits[0].distance, 0.0f);
    EXPECT_EQ(pair_rows(mapped.get(), "group", "1").size(),
              pair_rows(mem.get(), "group", "1").size());
    // Writes go to memory only; the image and the file stay as they were.
    float v[4] = {1, 2, 3, 4};
    EXPECT_EQ(db_add_vector(mapped.get(), v, 4), 0);
    EXPECT_EQ(read_bytes(p), img);
    db_disable_wal(mapped.get());  // releases the mapping
    EXPECT_EQ(mapped->mmap, nullptr);
  }
  EXPECT_EQ(db_open_mmap(dir.file("none").c_str(), 4, QZ_INDEX_TYPE_FLAT), nullptr);
  write_bytes(dir.file("junk"), {1, 2, 3});
  EXPECT_EQ(db_open_mmap(dir.file("junk").c_str(), 4, QZ_INDEX_TYPE_FLAT), nullptr);
}

TEST(DatabaseFile, AttachDetachAndDumpTheLog) {
  TempDir dir;
  std::string p = dir.file("db");
  Db db(db_open(p.c_str(), 2, QZ_INDEX_TYPE_FLAT));
  ASSERT_TRUE(db);
  float v[2] = {1.5f, 2.5f};
  ASSERT_EQ(db_add_vector_with_metadata(db.get(), v, 2, "k", "v"), 0);
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  ASSERT_EQ(db_wal_dump(db.get(), out), 0);
  std::fclose(out);
  std::string text(buf, len);
  std::free(buf);
  EXPECT_EQ(text, "WAL " + p + ".wal: version=3 dimension=2 index_type=4\n" +
                      "#0 INSERT dim=2 first=1.500000 second=2.500000 meta[k]=v\n");
  EXPECT_EQ(db_wal_dump(nullptr, stdout), -1);
  EXPECT_EQ(db_wal_dump(db.get(), nullptr), -1);
  // Detached: writes are no longer logged; a save to the own file resets the log path's file.
  db_disable_wal(db.get());
  ASSERT_EQ(db_add_vector(db.get(), v, 2), 0);
  EXPECT_EQ(db_wal_dump(db.get(), stdout), -1);
  ASSERT_EQ(db_set_wal(db.get(), dir.file("other.wal").c_str()), 0);
  ASSERT_EQ(db_add_vector(db.get(), v, 2), 0);
  EXPECT_GT(file_size(dir.file("other.wal")), 16);
  ASSERT_EQ(db_save(db.get(), nullptr), 0);
  EXPECT_EQ(file_size(dir.file("other.wal")), 16);
}

TEST(DatabaseFile, ReopenedCountCoversEveryRow) {
  // A flat file keeps its deleted rows in place: after a reopen every row number stays below the
  // count, so the last rows can still be changed and the next insert gets the next number.
  TempDir dir;
  std::string p = dir.file("db");
  {
    Db db(db_open(p.c_str(), 2, QZ_INDEX_TYPE_FLAT));
    for (int i = 0; i < 4; ++i) {
      float v[2] = {float(i), 0};
      ASSERT_EQ(db_add_vector(db.get(), v, 2), 0);
    }
    ASSERT_EQ(db_delete_vector_by_index(db.get(), 0), 0);
    ASSERT_EQ(db_delete_vector_by_index(db.get(), 1), 0);
    ASSERT_EQ(db_save(db.get(), nullptr), 0);
  }
  Db db(db_open(p.c_str(), 2, QZ_INDEX_TYPE_FLAT));
  ASSERT_TRUE(db);
  EXPECT_EQ(database_count(db.get()), 4u);
  const char* k[] = {"k"};
  const char* v[] = {"v"};
  EXPECT_EQ(db_update_vector_metadata(db.get(), 3, k, v, 1), 0);
  float w[2] = {9, 9};
  EXPECT_EQ(db_upsert(db.get(), 4, w, 2), 0);  // inserts at the next number
  EXPECT_EQ(database_get_vector(db.get(), 4)[0], 9.0f);
}

}  // namespace database_file_test
