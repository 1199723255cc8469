#include "security/crypto_files.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/capi.hpp"
#include "core/io.hpp"
#include "security/crypto_internal.hpp"

namespace {

constexpr size_t kBlock = 16;
constexpr size_t kChunk = 65536;                  // plaintext bytes per chunk
constexpr size_t kCipherChunk = kChunk + kBlock;  // a full chunk with its padding block

// A heap buffer wiped before it is freed: it holds plaintext or key material.
class WipedBuffer {
 public:
  explicit WipedBuffer(size_t n) : bytes_(n) {}
  ~WipedBuffer() { qz::secure_wipe(bytes_.data(), bytes_.size()); }
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  uint8_t* data() noexcept { return bytes_.data(); }

 private:
  std::vector<uint8_t> bytes_;
};

// A key record whose iv is the running chain value; wiped when the call ends.
struct ChainKey {
  QZ_CryptoKey k;
  explicit ChainKey(const QZ_CryptoKey& key) noexcept : k(key) {}
  ~ChainKey() { crypto_wipe_key(&k); }
  ChainKey(const ChainKey&) = delete;
  ChainKey& operator=(const ChainKey&) = delete;
};

// Reads up to n bytes; a short count is the end of the file only when the stream reports no
// error (a directory, say, or an I/O failure), which sets `failed` instead.
size_t read_up_to(FILE* f, uint8_t* out, size_t n, bool& failed) noexcept {
  const size_t got = std::fread(out, 1, n, f);
  if (got < n && std::ferror(f)) failed = true;
  return got;
}

bool write_all(FILE* f, const uint8_t* p, size_t n) noexcept {
  return n == 0 || std::fwrite(p, 1, n, f) == n;
}

enum class Direction { Encrypt, Decrypt };

// Both directions share the shape: open the input, write "<out>.tmp", one chunk at a time with
// the chain carried over, and replace the output only once everything is written and durable.
int transform_file(const QZ_CryptoContext* ctx, const QZ_CryptoKey* key, const char* input_path,
                   const char* output_path, Direction dir) {
  if (!ctx || !key || !input_path || !output_path) return -1;
  qz::FilePtr in(qz::open_stream(input_path, "rb"));
  if (!in) return -1;
  ChainKey chain(*key);
  WipedBuffer plain(kCipherChunk);  // decryption needs room for the whole ciphertext chunk
  WipedBuffer cipher(kCipherChunk);
  bool read_failed = false;

  if (dir == Direction::Encrypt) {
    // A fresh IV per file: the format stores it, so reusing the record's would repeat it.
    if (crypto_generate_iv(chain.k.iv) != 0) return -1;
  } else {
    if (read_up_to(in.get(), chain.k.iv, kBlock, read_failed) != kBlock) return -1;
  }

  qz::AtomicFile out(output_path);
  if (!out.file()) return -1;
  if (dir == Direction::Encrypt && !write_all(out.file(), chain.k.iv, kBlock)) return -1;

  for (;;) {
    if (dir == Direction::Encrypt) {
      const size_t n = read_up_to(in.get(), plain.data(), kChunk, read_failed);
      if (read_failed) return -1;
      if (n == 0) break;
      size_t clen = 0;
      if (crypto_encrypt(ctx, &chain.k, plain.data(), n, cipher.data(), &clen) != 0) return -1;
      if (!write_all(out.file(), cipher.data(), clen)) return -1;
      std::memcpy(chain.k.iv, cipher.data() + clen - kBlock, kBlock);
      if (n < kChunk) break;
    } else {
      const size_t n = read_up_to(in.get(), cipher.data(), kCipherChunk, read_failed);
      if (read_failed) return -1;
      if (n == 0) break;
      size_t plen = 0;
      if (crypto_decrypt(ctx, &chain.k, cipher.data(), n, plain.data(), &plen) != 0) return -1;
      if (!write_all(out.file(), plain.data(), plen)) return -1;
      std::memcpy(chain.k.iv, cipher.data() + n - kBlock, kBlock);
      if (n < kCipherChunk) break;
    }
  }
  // A short read ended the loop: make sure it was the end and not an error.
  if (std::ferror(in.get())) return -1;
  return out.commit() ? 0 : -1;
}

}  // namespace

struct QZ_CryptoStream {
  QZ_CryptoStream(const QZ_CryptoContext* c, const QZ_CryptoKey& k, bool enc) noexcept
      : ctx(c), key(k), encrypting(enc), aes(k.key) {}
  ~QZ_CryptoStream() {
    crypto_wipe_key(&key);
    qz::secure_wipe(buffer, sizeof buffer);
  }

  const QZ_CryptoContext* ctx;  // borrowed
  QZ_CryptoKey key;             // key.iv is the running chain value
  bool encrypting;
  uint8_t buffer[kBlock] = {};
  size_t buffer_len = 0;
  qz::Aes256 aes;  // expanded once; wipes its round keys on destruction

  void blocks(const uint8_t* in, uint8_t* out, size_t n) noexcept {
    if (encrypting) {
      aes.cbc_encrypt(key.iv, in, out, n);
    } else {
      aes.cbc_decrypt(key.iv, in, out, n);
    }
  }
};

extern "C" {

QZ_API int crypto_encrypt_file(const QZ_CryptoContext* ctx, const QZ_CryptoKey* key,
                               const char* input_path, const char* output_path) {
  return qz::guarded(
      -1, [&] { return transform_file(ctx, key, input_path, output_path, Direction::Encrypt); });
}

QZ_API int crypto_decrypt_file(const QZ_CryptoContext* ctx, const QZ_CryptoKey* key,
                               const char* input_path, const char* output_path) {
  return qz::guarded(
      -1, [&] { return transform_file(ctx, key, input_path, output_path, Direction::Decrypt); });
}

QZ_API QZ_CryptoStream* crypto_stream_create(const QZ_CryptoContext* ctx, const QZ_CryptoKey* key,
                                             int encrypting) {
  if (!ctx || !key) return nullptr;
  return new (std::nothrow) QZ_CryptoStream(ctx, *key, encrypting != 0);
}

QZ_API int crypto_stream_update(QZ_CryptoStream* stream, const uint8_t* input, size_t input_len,
                                uint8_t* output, size_t* output_len) {
  if (!stream || !input || !output || !output_len) return -1;
  size_t written = 0;
  if (stream->buffer_len > 0) {
    const size_t take = std::min(kBlock - stream->buffer_len, input_len);
    std::memcpy(stream->buffer + stream->buffer_len, input, take);
    stream->buffer_len += take;
    input += take;
    input_len -= take;
    if (stream->buffer_len < kBlock) {
      *output_len = 0;
      return 0;
    }
    stream->blocks(stream->buffer, output, 1);
    stream->buffer_len = 0;
    written = kBlock;
  }
  const size_t whole = input_len / kBlock;
  stream->blocks(input, output + written, whole);
  written += whole * kBlock;
  const size_t rest = input_len - whole * kBlock;
  std::memcpy(stream->buffer, input + whole * kBlock, rest);
  stream->buffer_len = rest;
  *output_len = written;
  return 0;
}

QZ_API int crypto_stream_final(QZ_CryptoStream* stream, uint8_t* output, size_t* output_len) {
  if (!stream || !output || !output_len) return -1;
  if (!stream->encrypting) {
    *output_len = 0;
    return stream->buffer_len == 0 ? 0 : -1;
  }
  const auto pad = static_cast<uint8_t>(kBlock - stream->buffer_len);
  std::memset(stream->buffer + stream->buffer_len, pad, pad);
  stream->blocks(stream->buffer, output, 1);
  qz::secure_wipe(stream->buffer, sizeof stream->buffer);
  stream->buffer_len = 0;
  *output_len = kBlock;
  return 0;
}

QZ_API void crypto_stream_destroy(QZ_CryptoStream* stream) { delete stream; }

}  // extern "C"
