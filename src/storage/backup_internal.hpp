// Shared by the backup writers (backup.cpp) and readers (backup_read.cpp): the file layout, the
// chunked encryption of the vector data, and the result records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/file_header.hpp"
#include "core/io.hpp"
#include "security/crypto.h"
#include "security/crypto_internal.hpp"
#include "storage/backup.h"

namespace qz::backup {

// Every version is read: a verification refuses any but the one written, a restore without one
// reads it.
inline constexpr FileHeader kFileHeader{Magic("QZBAK"), 1, 0, UINT32_MAX};
inline constexpr uint32_t kFlagCompressed = 1;
inline constexpr uint32_t kFlagEncrypted = 2;
inline constexpr uint32_t kFlagIncremental = 4;
inline constexpr size_t kCountOffset = 21;
inline constexpr size_t kChecksumOffset = 53;  // also where an incremental's vectors start
inline constexpr size_t kChecksumLen = 64;
inline constexpr size_t kHeaderSize = 117;
inline constexpr size_t kSaltLen = 16;
inline constexpr size_t kIvLen = 16;
inline constexpr size_t kCheckLen = 32;
inline constexpr size_t kPreambleLen = kSaltLen + kIvLen + kCheckLen;  // ahead of encrypted data
inline constexpr size_t kChunkTarget = 65536;  // plaintext bytes per chunk (whole rows)
inline constexpr size_t kCopyChunk = 65536;
// The largest dimension a backup is written with, and so the largest a restore accepts.
inline constexpr uint32_t kMaxDimension = UINT32_MAX / sizeof(float);

// The fixed fields after the magic, as read from a file. The two at offsets 37 and 45 mean one
// thing in a full backup and another in an incremental (QZ_BackupHeader reports them as
// original_size and compressed_size either way).
struct Header {
  uint32_t version = 0;
  uint32_t flags = 0;
  uint64_t created_at = 0;
  uint64_t vector_count = 0;
  uint32_t dimension = 0;
  uint32_t index_type = 0;
  // Full: original_size, the bytes of its rows. Incremental: start_index, its first row number.
  uint64_t size_or_start = 0;
  // Full: compressed_size (0). Incremental: the created_at of the full backup its chain began at.
  uint64_t compressed_or_base = 0;
};

// Serialises the 48 bytes from the magic through offset 52.
void encode_fixed(const Header& h, uint8_t out[kChecksumOffset]);

// Rows per encrypted chunk, and the ciphertext size of a chunk holding `plain` bytes.
size_t rows_per_chunk(size_t row_bytes) noexcept;
inline size_t cipher_len(size_t plain) noexcept { return (plain / 16 + 1) * 16; }
// Bytes the vector data of `count` rows takes on disk (the preamble included when encrypted);
// false when that does not fit in 64 bits.
bool data_size(uint64_t count, uint64_t row_bytes, bool encrypted, uint64_t* out) noexcept;

// The chunk cipher of one backup: the derived key, its AES schedule and the running CBC chain.
class Cipher {
 public:
  enum class Status { ok, no_context, derive_failed, random_failed, wrong_key };
  ~Cipher();
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

  // A new cipher for writing: a random salt, a fresh IV, the key derived from `key_text`;
  // preamble() then holds the bytes to store ahead of the data.
  static Status for_writing(const char* key_text, std::unique_ptr<Cipher>* out);
  // A cipher for reading data whose stored preamble is `preamble`; wrong_key when the key check
  // does not match.
  static Status for_reading(const char* key_text, const uint8_t preamble[kPreambleLen],
                            std::unique_ptr<Cipher>* out);

  const uint8_t* preamble() const noexcept { return preamble_; }
  // Encrypts `n` plaintext bytes held in `buf` (which has room for cipher_len(n)) in place,
  // padding them; returns the ciphertext length.
  size_t encrypt_chunk(uint8_t* buf, size_t n) noexcept;
  // Decrypts the `n` ciphertext bytes in `buf` in place; true when the padding shows exactly
  // `plain` plaintext bytes. A failed chunk is wiped.
  bool decrypt_chunk(uint8_t* buf, size_t n, size_t plain) noexcept;

 private:
  Cipher() = default;
  static void key_check(const QZ_CryptoKey& key, const uint8_t* salt_iv, uint8_t out[kCheckLen]);
  static Status derive(const char* key_text, const uint8_t salt[kSaltLen], QZ_CryptoKey* key);

  QZ_CryptoKey key_{};
  uint8_t chain_[kIvLen] = {};
  uint8_t preamble_[kPreambleLen] = {};
  std::unique_ptr<qz::Aes256> aes_;
};

// A heap buffer wiped before it is released (it may hold decrypted rows).
class WipedBuffer {
 public:
  WipedBuffer() = default;
  explicit WipedBuffer(size_t n) : bytes_(n) {}
  ~WipedBuffer() { qz::secure_wipe(bytes_.data(), bytes_.size()); }
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  uint8_t* data() noexcept { return bytes_.data(); }
  size_t size() const noexcept { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

using InFile = FilePtr;

// Result records. The message copy may fail; the record still reports the failure.
QZ_BackupResult* new_result() noexcept;
QZ_BackupResult* fail(QZ_BackupResult* r, const char* message) noexcept;
// Moves a failure of `from` (or `fallback` when it has no message) into `to`; frees `from`.
QZ_BackupResult* fail_from(QZ_BackupResult* to, QZ_BackupResult* from,
                           const char* fallback) noexcept;
// Seconds since `start_ns`, a monotonic_ns() reading.
double seconds_since(uint64_t start_ns) noexcept;

// The length of a file, or -1.
int64_t file_length(const char* path) noexcept;
// True when both paths name one existing file (device and inode).
bool same_existing_file(const char* a, const char* b) noexcept;

// Reads the magic and the fixed fields (through offset 52); false when any is missing or the
// magic differs.
bool read_fixed(FILE* f, Header* h) noexcept;

}  // namespace qz::backup
