// Helpers shared by the backup tests: databases with known rows, files as bytes, a reference
// SHA-256 written independently of the library's, and backup results that free themselves.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/temp_dir_util.hpp"
#include "storage/backup.h"
#include "storage/database.h"

namespace qz_test {

using Bytes = std::vector<uint8_t>;

// Gives backup tests data they can predict and file bytes they can alter and check. Rows come from
// one formula, cell, which fills databases through db_with_rows and add_rows and also builds the
// plain vectors of expected_rows, so rows_of on a restored database can be compared with a list
// that never passed through storage. For files, a test reads or patches fields at byte offsets,
// then calls reseal last, so that the checksum covers the final bytes.
struct ResultFree {
  void operator()(QZ_BackupResult* r) const { backup_result_free(r); }
};
using Result = std::unique_ptr<QZ_BackupResult, ResultFree>;

// Turns any outcome into printable text, checking for a null result before reading its fields, so
// it can be streamed into a failed assertion.
inline std::string message(const Result& r) {
  if (!r) return "<null result>";
  if (r->success) return "<success>";
  return r->error_message ? r->error_message : "<no message>";
}

struct BackupDbCloser {
  void operator()(QZ_Database* db) const { db_close(db); }
};
using BackupDb = std::unique_ptr<QZ_Database, BackupDbCloser>;

// Row i, element j: a value that names its row and column, so a misplaced row shows.
inline float cell(size_t i, size_t j) {
  // Distinct while j stays below 1024, and exact in a float while i stays below 16384 (14 + 10
  // bits), so rows can be compared with ==. Cell (3, 512) is 3.5, but (0, 1024) would equal (1,
  // 0).
  return static_cast<float>(i) + static_cast<float>(j) / 1024.0f;
}

inline BackupDb db_with_rows(size_t n, size_t dim, QZ_IndexType type = QZ_INDEX_TYPE_FLAT) {
  BackupDb db(db_open(nullptr, dim, type));
  EXPECT_NE(db, nullptr);
  std::vector<float> row(dim);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < dim; ++j) row[j] = cell(i, j);
    // EXPECT, not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value.
    EXPECT_EQ(db_add_vector(db.get(), row.data(), dim), 0);
  }
  return db;
}

// Appends rows from up to but excluding to. Numbering continues the formula, so db_with_rows(5, d)
// followed by add_rows(db, 5, 8) should match expected_rows(8, d). A failed ASSERT leaves this
// helper but not the calling test.
inline void add_rows(QZ_Database* db, size_t from, size_t to) {
  const size_t dim = database_dimension(db);
  std::vector<float> row(dim);
  for (size_t i = from; i < to; ++i) {
    for (size_t j = 0; j < dim; ++j) row[j] = cell(i, j);
    ASSERT_EQ(db_add_vector(db, row.data(), dim), 0);
  }
}

// Every row of a database with a row store, in order.
inline std::vector<float> rows_of(const QZ_Database* db) {
  std::vector<float> out;
  const size_t dim = database_dimension(db);
  for (size_t i = 0; i < database_count(db); ++i) {
    const float* p = database_get_vector(db, i);
    // One unreadable row discards everything gathered, so a comparison with non-empty expected
    // rows fails instead of seeing a partial list.
    if (!p) return {};
    out.insert(out.end(), p, p + dim);
  }
  return out;
}

inline std::vector<float> expected_rows(size_t n, size_t dim) {
  std::vector<float> out;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < dim; ++j) out.push_back(cell(i, j));
  return out;
}

inline uint32_t le32(const Bytes& b, size_t at) {
  uint32_t v = 0;
  // Starts at the highest address, so the bytes 78 56 34 12 read as 0x12345678 on any host. The
  // caller ensures that at + 4 bytes exist.
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + static_cast<size_t>(i)];
  return v;
}
inline uint64_t le64(const Bytes& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + static_cast<size_t>(i)];
  return v;
}
inline void put64(Bytes& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// FIPS 180-4 SHA-256, kept apart from the library's implementation so the checksum field is
// checked against an outside reference.
inline std::string reference_sha256_hex(const Bytes& msg) {
  static const uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
      0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
      0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
      0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
      0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
      0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
      0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
      0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
      0xc67178f2};
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  Bytes m = msg;
  const uint64_t bits = static_cast<uint64_t>(msg.size()) * 8;
  // Padding is 0x80, zeros up to 56 mod 64, then the bit length in 8 big-endian bytes. An empty
  // message fills one block; 56 bytes become 57, pad to 120 and end at 128, two blocks.
  m.push_back(0x80);
  while (m.size() % 64 != 56) m.push_back(0);
  for (int i = 7; i >= 0; --i) m.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  for (size_t off = 0; off < m.size(); off += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
      w[i] = uint32_t{m[off + 4 * i]} << 24 | uint32_t{m[off + 4 * i + 1]} << 16 |
             uint32_t{m[off + 4 * i + 2]} << 8 | m[off + 4 * i + 3];
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t t1 =
          hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // Runs from the last variable to the first so that each takes its neighbour's old value; e
      // needs d before d is overwritten.
      hh = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
  }
  char out[65];
  // Size 9 leaves room for the terminator, which the next word overwrites; the last one lands in
  // out[64].
  for (int i = 0; i < 8; ++i) std::snprintf(out + 8 * i, 9, "%08x", h[i]);
  return std::string(out, 64);
}

// The checksum a full backup file should carry: bytes 53 to 116 taken as zeros.
inline std::string expected_checksum(Bytes file) {
  // The copy is by value, so the caller's bytes stay unchanged. A file shorter than 117 bytes (53
  // + 64) has no complete field and is hashed as it is.
  if (file.size() >= 117) std::memset(file.data() + 53, 0, 64);
  return reference_sha256_hex(file);
}

// Rewrites the checksum field of a full backup so that it matches the (changed) bytes.
inline void reseal(Bytes& file) {
  // The old field contents don't affect the sum, so resealing twice gives the same bytes. The file
  // must hold at least 117 bytes.
  const std::string sum = expected_checksum(file);
  std::memcpy(file.data() + 53, sum.data(), 64);
}

inline QZ_BackupOptions plain_options() {
  QZ_BackupOptions o;
  backup_options_init(&o);
  return o;
}

}  // namespace qz_test
