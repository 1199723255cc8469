// Encrypted backups: no plaintext on disk, the sizes of the chunked data, verify and restore with
// the key across chunk boundaries, a wrong or missing key, damaged chunks, merges refusing
// encrypted inputs, and hostile encrypted files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/temp_dir_util.hpp"
#include "storage/backup.h"
#include "storage/backup_test_util.hpp"

namespace backup_encryption_test {

namespace {

using namespace qz_test;

const char* const kKey = "correct horse battery staple";
const char* const kWrongKey = "Decryption failed \u2014 wrong key or corrupted backup";
const char* const kNoKey = "Backup is encrypted but no decryption key provided";

constexpr size_t kDim = 100;   // 400-byte rows: 163 rows per 65536-byte chunk
constexpr size_t kRows = 400;  // two full chunks and one of 74 rows
constexpr size_t kPerChunk = 65536 / (kDim * 4);
constexpr size_t kFullCipher = (kPerChunk * kDim * 4 / 16 + 1) * 16;

QZ_BackupOptions keyed(const char* key = kKey) {
  QZ_BackupOptions o = plain_options();
  o.encryption_key = key;
  return o;
}

QZ_RestoreOptions restore_with(const char* key, int verify = 1) {
  QZ_RestoreOptions o;
  restore_options_init(&o);
  o.decryption_key = key;
  o.verify_checksum = verify;
  return o;
}

Result restore_db(const std::string& path, const QZ_RestoreOptions& o, BackupDb* out) {
  QZ_Database* db = nullptr;
  Result r(backup_restore_to_db(path.c_str(), &o, &db));
  out->reset(db);
  return r;
}

bool contains(const Bytes& hay, const void* needle, size_t n) {
  const auto* p = static_cast<const uint8_t*>(needle);
  return std::search(hay.begin(), hay.end(), p, p + n) != hay.end();
}

class BackupEncryption : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = db_with_rows(kRows, kDim);
    QZ_BackupOptions o = keyed();
    Result r(backup_create(db_.get(), path_.c_str(), &o, nullptr, nullptr));
    // verify_after is on: the new file was verified with its own key.
    ASSERT_TRUE(r && r->success) << message(r);
    EXPECT_EQ(r->bytes_processed, kRows * kDim * 4);
  }

  TempDir dir_{"backup_crypt"};
  std::string path_ = dir_.file("e.qzbak");
  BackupDb db_;
};

TEST_F(BackupEncryption, FileHoldsNoPlaintextAndHasTheChunkedSize) {
  const Bytes b = read_bytes(path_);
  EXPECT_EQ(le32(b, 9), 2u);
  EXPECT_EQ(le64(b, 37), kRows * kDim * 4);  // original_size counts plaintext
  EXPECT_EQ(le64(b, 45), 0u);
  const size_t last = kRows - 2 * kPerChunk;
  const size_t want = 117 + 64 + 2 * kFullCipher + (last * kDim * 4 / 16 + 1) * 16;
  EXPECT_EQ(b.size(), want);
  EXPECT_EQ(std::string(b.begin() + 53, b.begin() + 117), expected_checksum(b));
  EXPECT_FALSE(contains(b, kKey, std::strlen(kKey)));
  for (size_t i = 0; i < kRows; i += 7) {
    const float* row = database_get_vector(db_.get(), i);
    ASSERT_NE(row, nullptr);
    EXPECT_FALSE(contains(b, row, 16)) << "row " << i;
  }
}

TEST_F(BackupEncryption, VerifyAndRestoreWithTheKey) {
  EXPECT_TRUE(Result(backup_verify(path_.c_str(), kKey))->success);
  BackupDb mem;
  Result r = restore_db(path_, restore_with(kKey), &mem);
  ASSERT_TRUE(r && r->success) << message(r);
  EXPECT_EQ(r->vectors_processed, kRows);
  EXPECT_EQ(rows_of(mem.get()), expected_rows(kRows, kDim));

  const std::string dest = dir_.file("e.qzdb");
  QZ_RestoreOptions o = restore_with(kKey);
  Result f(backup_restore(path_.c_str(), dest.c_str(), &o, nullptr, nullptr));
  ASSERT_TRUE(f && f->success) << message(f);
  BackupDb back(db_open(dest.c_str(), 0, QZ_INDEX_TYPE_FLAT));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(rows_of(back.get()), expected_rows(kRows, kDim));
}

TEST_F(BackupEncryption, WrongOrMissingKeyFails) {
  struct Case {
    const char* key;
    int verify;
    const char* text;
  };
  const Case cases[] = {
      {"correct horse battery stapl", 1, kWrongKey},
      {"correct horse battery stapl", 0, kWrongKey},
      {nullptr, 1, kNoKey},
      {nullptr, 0, kNoKey},
      {"", 0, kNoKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key ? c.key : "(null)");
    SCOPED_TRACE(c.verify);
    if (c.verify) {
      EXPECT_EQ(message(Result(backup_verify(path_.c_str(), c.key))), c.text);
    }
    BackupDb mem;
    EXPECT_EQ(message(restore_db(path_, restore_with(c.key, c.verify), &mem)), c.text);
    EXPECT_EQ(mem, nullptr);
  }
}

TEST_F(BackupEncryption, DamagedChunksAreCaught) {
  const Bytes good = read_bytes(path_);
  const std::string bad = dir_.file("bad.qzbak");
  // A byte of the second chunk's next-to-last block: the resealed checksum passes, but the
  // chunk's padding no longer decrypts, on verification and on a restore that skips it.
  Bytes b = good;
  b[117 + 64 + 2 * kFullCipher - 20] ^= 0x01;
  reseal(b);
  write_bytes(bad, b);
  EXPECT_EQ(message(Result(backup_verify(bad.c_str(), kKey))), kWrongKey);
  BackupDb mem;
  EXPECT_EQ(message(restore_db(bad, restore_with(kKey, 0), &mem)), kWrongKey);

  // Without resealing, the checksum speaks first.
  b = good;
  b[117 + 64 + 5] ^= 0x40;
  write_bytes(bad, b);
  EXPECT_EQ(message(Result(backup_verify(bad.c_str(), kKey))),
            "Checksum mismatch \u2014 backup may be corrupted");

  // Cut inside the last chunk, and inside the preamble.
  b = good;
  b.resize(b.size() - 16);
  reseal(b);
  write_bytes(bad, b);
  EXPECT_EQ(message(Result(backup_verify(bad.c_str(), kKey))), "Backup file appears truncated");
  EXPECT_EQ(message(restore_db(bad, restore_with(kKey, 0), &mem)), "Backup file appears truncated");
  b.resize(117 + 10);
  write_bytes(bad, b);
  EXPECT_EQ(message(Result(backup_verify(bad.c_str(), kKey))),
            "Backup file truncated \u2014 cannot read probe block");

  // A key check copied from another backup does not match this salt.
  const std::string other = dir_.file("other.qzbak");
  QZ_BackupOptions o = keyed();
  ASSERT_TRUE(Result(backup_create(db_.get(), other.c_str(), &o, nullptr, nullptr))->success);
  const Bytes ob = read_bytes(other);
  b = good;
  std::copy(ob.begin() + 117 + 32, ob.begin() + 117 + 64, b.begin() + 117 + 32);
  reseal(b);
  write_bytes(bad, b);
  EXPECT_EQ(message(Result(backup_verify(bad.c_str(), kKey))), kWrongKey);
  // Two backups of the same rows under one key share no ciphertext: fresh salt and IV.
  EXPECT_FALSE(std::equal(good.begin() + 117, good.begin() + 117 + 64, ob.begin() + 117));
  EXPECT_FALSE(contains(ob, good.data() + 117 + 64, 32));
}

TEST_F(BackupEncryption, IncrementalAndMerge) {
  add_rows(db_.get(), kRows, kRows + 10);
  const std::string inc = dir_.file("inc.qzbak");
  QZ_BackupOptions o = keyed();
  Result r(backup_create_incremental(db_.get(), inc.c_str(), path_.c_str(), &o));
  ASSERT_TRUE(r && r->success) << message(r);
  const Bytes b = read_bytes(inc);
  EXPECT_EQ(le32(b, 9), 6u);
  EXPECT_EQ(b.size(), 53u + 64 + (10 * kDim * 4 / 16 + 1) * 16);
  const float* row = database_get_vector(db_.get(), kRows + 3);
  EXPECT_FALSE(contains(b, row, 16));

  // Merging refuses encrypted inputs, the base or an incremental.
  const std::string out = dir_.file("m.qzbak");
  EXPECT_EQ(message(Result(backup_merge(path_.c_str(), nullptr, 0, out.c_str()))),
            "Cannot merge encrypted backups");
  BackupDb plain_db = db_with_rows(kRows, kDim);
  const std::string plain = dir_.file("plain.qzbak");
  ASSERT_TRUE(
      Result(backup_create(plain_db.get(), plain.c_str(), nullptr, nullptr, nullptr))->success);
  Bytes pb = read_bytes(plain);
  Bytes ib = b;
  put64(ib, 45, le64(pb, 13));  // pretend it was made against the plain base
  write_bytes(inc, ib);
  const char* list[] = {inc.c_str()};
  EXPECT_EQ(message(Result(backup_merge(plain.c_str(), list, 1, out.c_str()))),
            "Cannot merge encrypted backups");
  EXPECT_FALSE(exists(out));
}

TEST_F(BackupEncryption, HostileEncryptedFilesNeverCrash) {
  const Bytes good = read_bytes(path_);
  const std::string bad = dir_.file("bad.qzbak");
  // Cuts around the header, the preamble and each chunk boundary, resealed so the decryption
  // path is reached; and flipped bytes with the checksum patched to match.
  std::vector<size_t> cuts;
  for (size_t n = 110; n < 190; n += 3) cuts.push_back(n);
  for (size_t k = 1; k <= 2; ++k)
    for (long d : {-17L, -1L, 0L, 1L, 16L})
      cuts.push_back(static_cast<size_t>(117 + 64 + static_cast<long>(k * kFullCipher) + d));
  uint32_t x = 99;
  std::vector<Bytes> files;
  for (size_t n : cuts) {
    Bytes b(good.begin(), good.begin() + static_cast<long>(std::min(n, good.size())));
    if (b.size() >= 117) reseal(b);
    files.push_back(b);
  }
  for (int i = 0; i < 12; ++i) {
    x = x * 1664525u + 1013904223u;
    Bytes b = good;
    b[(x >> 8) % b.size()] ^= static_cast<uint8_t>((x >> 24) | 1);
    reseal(b);
    files.push_back(b);
  }
  for (const Bytes& b : files) {
    write_bytes(bad, b);
    Result v(backup_verify(bad.c_str(), kKey));
    ASSERT_NE(v, nullptr);
    BackupDb mem;
    Result r = restore_db(bad, restore_with(kKey, 0), &mem);
    ASSERT_NE(r, nullptr);
    if (b.size() < good.size()) {
      EXPECT_EQ(v->success, 0) << b.size();
      EXPECT_EQ(r->success, 0) << b.size();
    }
    if (r->success) {
      EXPECT_LE(database_count(mem.get()), kRows);
    } else {
      EXPECT_EQ(mem, nullptr);
    }
  }
}

}  // namespace

}  // namespace backup_encryption_test
