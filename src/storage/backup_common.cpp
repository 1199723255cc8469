// Pieces shared by the backup writers and readers: header encoding, chunk sizes, the chunk
// cipher, result records and small file helpers.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/checked.hpp"
#include "core/io.hpp"
#include "storage/backup_internal.hpp"

namespace qz::backup {

namespace {

// Holds the byte layout, chunk sizing, chunk encryption and result records that backup writers and
// readers must agree on. A writer gets a cipher from for_writing, stores its preamble, then passes
// each chunk to encrypt_chunk; a reader hands the stored preamble to for_reading and then calls
// decrypt_chunk. The chunks form one CBC stream through chain_, so they must be decrypted in the
// order they were written, with the same row grouping. rows_per_chunk and cipher_len fix that
// grouping, and data_size predicts the stored length from them.
void put32(uint8_t* p, uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Binds the key check to the salt and IV it is stored with, so a preamble cannot be mixed from
// two backups.
constexpr char kCheckLabel[] = "QZBAK key check";

struct ContextCloser {
  void operator()(QZ_CryptoContext* c) const noexcept { crypto_destroy(c); }
};

}  // namespace

// Magic and version fill bytes 0 to 8; the other fields follow without gaps, low byte first, and
// end at 53. read_fixed takes them in this same order, so both must change together.
void encode_fixed(const Header& h, uint8_t out[kChecksumOffset]) {
  kFileHeader.encode(h.version, out);
  put32(out + 9, h.flags);
  put64(out + 13, h.created_at);
  put64(out + 21, h.vector_count);
  put32(out + 29, h.dimension);
  put32(out + 33, h.index_type);
  put64(out + 37, h.size_or_start);
  put64(out + 45, h.compressed_or_base);
}

// Never returns 0, so a row of 65536 bytes or more gets a chunk of its own. Rows of 3072 bytes go
// 21 to a chunk, 64512 bytes.
size_t rows_per_chunk(size_t row_bytes) noexcept {
  if (row_bytes == 0 || row_bytes >= kChunkTarget) return 1;
  return kChunkTarget / row_bytes;
}

bool data_size(uint64_t count, uint64_t row_bytes, bool encrypted, uint64_t* out) noexcept {
  uint64_t plain;
  if (!checked_mul(count, row_bytes, &plain)) return false;
  if (!encrypted) {
    *out = plain;
    return true;
  }
  if (row_bytes == 0) return false;
  // For 50 encrypted rows of 3072 bytes: two full chunks of 64528 bytes, a last one of 8 rows
  // taking 24592, and the 64-byte preamble give 153712.
  const uint64_t per = rows_per_chunk(static_cast<size_t>(row_bytes));
  const uint64_t full = count / per, rest = count % per;
  uint64_t total = kPreambleLen, part;
  if (!checked_mul(full, static_cast<uint64_t>(cipher_len(per * row_bytes)), &part) ||
      !checked_add(total, part, &total))
    return false;
  if (rest && !checked_add(total, static_cast<uint64_t>(cipher_len(rest * row_bytes)), &total))
    return false;
  *out = total;
  return true;
}

// Also runs when for_writing or for_reading returns early, since a unique_ptr holds the half-built
// cipher; a key derived from a wrong password is wiped too.
Cipher::~Cipher() {
  crypto_wipe_key(&key_);
  secure_wipe(chain_, sizeof chain_);
}

void Cipher::key_check(const QZ_CryptoKey& key, const uint8_t* salt_iv, uint8_t out[kCheckLen]) {
  HMAC_SHA256_CTX h;
  hmac_sha256_init(&h, key.key, sizeof key.key);
  // The label goes in without its terminating zero. Changing it, or the order of the updates,
  // would make existing encrypted backups report wrong_key.
  hmac_sha256_update(&h, kCheckLabel, sizeof kCheckLabel - 1);
  hmac_sha256_update(&h, salt_iv, kSaltLen + kIvLen);
  hmac_sha256_final(&h, out);
}

Cipher::Status Cipher::derive(const char* key_text, const uint8_t salt[kSaltLen],
                              QZ_CryptoKey* key) {
  std::unique_ptr<QZ_CryptoContext, ContextCloser> ctx(crypto_create(nullptr));
  if (!ctx) return Status::no_context;
  const auto* pw = reinterpret_cast<const uint8_t*>(key_text);
  if (crypto_derive_key(ctx.get(), pw, std::strlen(key_text), salt, kSaltLen, key) != 0)
    return Status::derive_failed;
  return Status::ok;
}

Cipher::Status Cipher::for_writing(const char* key_text, std::unique_ptr<Cipher>* out) {
  std::unique_ptr<Cipher> c(new Cipher);
  uint8_t* salt = c->preamble_;
  if (crypto_generate_salt(salt, kSaltLen) != 0) return Status::random_failed;
  // The derivation draws a fresh random IV into the record: the chain starts there.
  Status s = derive(key_text, salt, &c->key_);
  if (s != Status::ok) return s;
  std::memcpy(c->preamble_ + kSaltLen, c->key_.iv, kIvLen);
  std::memcpy(c->chain_, c->key_.iv, kIvLen);
  // Must come after the IV is copied into the preamble, because the check covers the salt and IV
  // stored there.
  key_check(c->key_, c->preamble_, c->preamble_ + kSaltLen + kIvLen);
  c->aes_ = std::make_unique<Aes256>(c->key_.key);
  *out = std::move(c);
  return Status::ok;
}

Cipher::Status Cipher::for_reading(const char* key_text, const uint8_t preamble[kPreambleLen],
                                   std::unique_ptr<Cipher>* out) {
  std::unique_ptr<Cipher> c(new Cipher);
  std::memcpy(c->preamble_, preamble, kPreambleLen);
  Status s = derive(key_text, c->preamble_, &c->key_);
  if (s != Status::ok) return s;
  uint8_t check[kCheckLen];
  key_check(c->key_, c->preamble_, check);
  const bool match = constant_time_equal(check, c->preamble_ + kSaltLen + kIvLen, kCheckLen);
  secure_wipe(check, sizeof check);
  if (!match) return Status::wrong_key;
  // The derivation left a new random IV in the key record. Without the stored one, the first 16
  // bytes of data would decrypt to garbage, which the padding test of a longer chunk would not
  // notice.
  std::memcpy(c->key_.iv, c->preamble_ + kSaltLen, kIvLen);
  std::memcpy(c->chain_, c->key_.iv, kIvLen);
  c->aes_ = std::make_unique<Aes256>(c->key_.key);
  *out = std::move(c);
  return Status::ok;
}

size_t Cipher::encrypt_chunk(uint8_t* buf, size_t n) noexcept {
  const size_t total = cipher_len(n);
  // Padding is 1 to 16 bytes: 20 bytes grow to 32 with 12 of padding, and 64512 gain a whole block
  // of 16.
  const auto pad = static_cast<uint8_t>(total - n);
  std::memset(buf + n, pad, pad);
  aes_->cbc_encrypt(chain_, buf, buf, total / 16);
  return total;
}

bool Cipher::decrypt_chunk(uint8_t* buf, size_t n, size_t plain) noexcept {
  // Rejecting a zero length here also keeps the read of the last block below from starting before
  // the buffer.
  if (n == 0 || n % 16 != 0 || n != cipher_len(plain)) return false;
  aes_->cbc_decrypt(chain_, buf, buf, n / 16);
  const unsigned p = pkcs7_padding_length(buf + n - 16);
  if (p != n - plain) {
    secure_wipe(buf, n);
    return false;
  }
  return true;
}

QZ_BackupResult* new_result() noexcept {
  return static_cast<QZ_BackupResult*>(std::calloc(1, sizeof(QZ_BackupResult)));
}

// A null record passes through, so callers can wrap new_result() directly. The message must not be
// the record's own error_message, which is freed before the copy.
QZ_BackupResult* fail(QZ_BackupResult* r, const char* message) noexcept {
  if (!r) return nullptr;
  std::free(r->error_message);
  r->success = 0;
  r->error_message = nullptr;
  r->bytes_processed = r->vectors_processed = 0;
  r->elapsed_seconds = 0;
  const size_t n = std::strlen(message) + 1;
  if (auto* copy = static_cast<char*>(std::malloc(n))) {
    std::memcpy(copy, message, n);
    r->error_message = copy;
  }
  return r;
}

QZ_BackupResult* fail_from(QZ_BackupResult* to, QZ_BackupResult* from,
                           const char* fallback) noexcept {
  // Copies the message before its owner is freed; that record is released even when the target is
  // null.
  fail(to, from && from->error_message ? from->error_message : fallback);
  backup_result_free(from);
  return to;
}

double seconds_since(uint64_t start_ns) noexcept {
  return static_cast<double>(monotonic_ns() - start_ns) / 1e9;
}

int64_t file_length(const char* path) noexcept {
  struct stat st;
  // Directories and devices also give -1, as their size says nothing about backup data.
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool same_existing_file(const char* a, const char* b) noexcept {
  struct stat x, y;
  // A path that does not exist yet cannot clash, so a new output file passes. Comparing inodes
  // also catches hard links, symbolic links and different spellings of one path.
  if (::stat(a, &x) != 0 || ::stat(b, &y) != 0) return false;
  return x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

bool read_fixed(FILE* f, Header* h) noexcept {
  Reader r(f);
  // Stops at the first field that cannot be read, so after false the header may be partly filled.
  return kFileHeader.read(r, &h->version) && r.u32(h->flags) && r.u64(h->created_at) &&
         r.u64(h->vector_count) && r.u32(h->dimension) && r.u32(h->index_type) &&
         r.u64(h->size_or_start) && r.u64(h->compressed_or_base);
}

}  // namespace qz::backup
