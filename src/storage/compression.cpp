// The LZ77 compressor. The match finder is a hash of the next four bytes into a 16,384-entry table
// of last positions, chained through a 65,536-entry table of older positions; both live in the
// handle so a compress allocates nothing. Which candidates are looked at, and in which order,
// decides the bytes written, so the walk below is kept exactly as the format's writers have
// always done it.
#include "storage/compression.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/enum_arg.hpp"

namespace {

constexpr size_t kHashEntries = 16384;
constexpr size_t kChainEntries = 65536;
constexpr unsigned kHashShift = 18;  // 32 - log2(kHashEntries)
constexpr size_t kMinMatch = 4;
constexpr size_t kMaxMatch = 271;  // code 267: 255 + 12, then 4 added
constexpr size_t kMaxOffset = 65535;
// No match starts in the last five bytes, and inputs under six bytes are never searched.
constexpr size_t kTailUnsearched = 5;
constexpr uint8_t kStored = 0;
constexpr uint8_t kCompressed = 1;

uint32_t load_le32(const uint8_t* p) noexcept {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint32_t hash4(const uint8_t* p) noexcept { return (load_le32(p) * 0x9E3779B1u) >> kHashShift; }

// Equal bytes at a and b, at most `max`; eight at a time where the host order allows.
size_t match_length(const uint8_t* a, const uint8_t* b, size_t max) noexcept {
  size_t len = 0;
  if constexpr (std::endian::native == std::endian::little) {
    while (len + 8 <= max) {
      uint64_t x, y;
      std::memcpy(&x, a + len, 8);
      std::memcpy(&y, b + len, 8);
      if (x != y) return len + static_cast<size_t>(std::countr_zero(x ^ y)) / 8;
      len += 8;
    }
  }
  while (len < max && a[len] == b[len]) ++len;
  return len;
}

// Bytes that a length written as a 255-run takes.
size_t run_bytes(size_t value) noexcept { return value / 255 + 1; }

uint8_t* put_run(uint8_t* o, size_t value) noexcept {
  for (; value >= 255; value -= 255) *o++ = 255;
  *o++ = static_cast<uint8_t>(value);
  return o;
}

uint8_t* put_u16(uint8_t* o, size_t v) noexcept {
  *o++ = static_cast<uint8_t>(v & 0xFF);
  *o++ = static_cast<uint8_t>(v >> 8);
  return o;
}

}  // namespace

struct QZ_Compressor {
  uint32_t type = QZ_COMPRESS_LZ4;  // raw: any value but NONE compresses
  int level = 1;
  uint64_t min_size = 64;
  std::atomic<uint64_t> total_compressed{0};
  std::atomic<uint64_t> total_decompressed{0};
  std::atomic<uint64_t> bytes_in{0};
  std::atomic<uint64_t> bytes_out{0};
  uint32_t hash_table[kHashEntries];
  uint32_t chain[kChainEntries];

  int depth() const noexcept { return level <= 3 ? 4 : 16; }

  void record(const uint8_t* in, size_t p) noexcept {
    const uint32_t h = hash4(in + p);
    chain[p % kChainEntries] = hash_table[h];
    hash_table[h] = static_cast<uint32_t>(p);
  }

  // The compressed form in at most `limit` bytes, or 0 when it does not fit.
  size_t lz_encode(const uint8_t* in, size_t n, uint8_t* out, size_t limit) noexcept;
  void count(std::atomic<uint64_t>& calls, size_t in, size_t out) noexcept {
    calls.fetch_add(1, std::memory_order_relaxed);
    bytes_in.fetch_add(in, std::memory_order_relaxed);
    bytes_out.fetch_add(out, std::memory_order_relaxed);
  }
};

size_t QZ_Compressor::lz_encode(const uint8_t* in, size_t n, uint8_t* out, size_t limit) noexcept {
  if (limit == 0) return 0;
  uint8_t* o = out;
  uint8_t* const end = out + limit;
  *o++ = kCompressed;
  std::memset(hash_table, 0, sizeof hash_table);  // the chain is reached only through it

  // Writes literal run [a, p) and the offset; false when it would pass `end`.
  auto literals = [&](size_t a, size_t p, size_t offset, size_t extra) {
    const size_t lit = p - a;
    if (static_cast<size_t>(end - o) < run_bytes(lit) + lit + 2 + extra) return false;
    o = put_run(o, lit);
    std::memcpy(o, in + a, lit);
    o += lit;
    o = put_u16(o, offset);
    return true;
  };

  const size_t search_end = n > kTailUnsearched ? n - kTailUnsearched : 0;
  const int depth_limit = depth();
  size_t p = 0, a = 0;
  while (p < n) {
    if (p < search_end) {
      const uint32_t h = hash4(in + p);
      const size_t max_len = std::min(n - p, kMaxMatch);
      size_t best = 0, best_pos = 0;
      uint32_t c = hash_table[h];
      for (int looked = 0; looked < depth_limit; ++looked) {
        if (c < p && p - c <= kMaxOffset) {
          const size_t len = match_length(in + c, in + p, max_len);
          if (len >= kMinMatch && len > best) {
            best = len;
            best_pos = c;
            if (len == kMaxMatch) break;
          }
        }
        // Only positions of the first 64 KiB index the chain directly.
        if (c == 0 || c >= kChainEntries) break;
        c = chain[c];
      }
      record(in, p);
      if (best >= kMinMatch) {
        const size_t code = best - kMinMatch;
        if (!literals(a, p, p - best_pos, run_bytes(code))) return 0;
        o = put_run(o, code);
        for (size_t q = p + 1; q < p + best && q + 4 <= n; ++q) record(in, q);
        p += best;
        a = p;
        continue;
      }
    }
    ++p;
  }
  if (a < n && !literals(a, n, 0, 0)) return 0;
  if (end - o < 3) return 0;
  *o++ = 0;
  o = put_u16(o, 0);
  return static_cast<size_t>(o - out);
}

namespace {

size_t store(const uint8_t* in, size_t n, uint8_t* out, size_t capacity) noexcept {
  if (capacity == 0 || n > capacity - 1) return 0;
  out[0] = kStored;
  std::memcpy(out + 1, in, n);
  return n + 1;
}

// Reads a 255-run at in[*ip]; false at the end of the input or once the sum passes `limit`, so
// the sum never overflows.
bool read_run(const uint8_t* in, size_t len, size_t* ip, size_t limit, size_t* value) noexcept {
  size_t total = 0;
  for (;;) {
    if (*ip >= len) return false;
    const uint8_t b = in[(*ip)++];
    total += b;
    if (total > limit) return false;
    if (b != 255) break;
  }
  *value = total;
  return true;
}

// Bytes produced from the sequences in[0, len), or SIZE_MAX for malformed input.
size_t lz_decode(const uint8_t* in, size_t len, uint8_t* out, size_t capacity) noexcept {
  constexpr size_t kBad = SIZE_MAX;
  size_t ip = 0, op = 0;
  while (ip < len) {
    size_t lit;
    if (!read_run(in, len, &ip, std::min(capacity - op, len), &lit)) return kBad;
    if (lit > len - ip || lit > capacity - op) return kBad;
    std::memcpy(out + op, in + ip, lit);
    ip += lit;
    op += lit;
    if (len - ip < 2) return kBad;
    const size_t offset = static_cast<size_t>(in[ip]) | static_cast<size_t>(in[ip + 1]) << 8;
    ip += 2;
    if (offset == 0) {
      if (lit == 0) break;  // the end marker
      continue;
    }
    size_t code;
    if (capacity - op < kMinMatch) return kBad;
    if (!read_run(in, len, &ip, capacity - op - kMinMatch, &code)) return kBad;
    if (offset > op) return kBad;
    const size_t n = code + kMinMatch;
    uint8_t* d = out + op;
    const uint8_t* s = d - offset;
    if (offset >= n) {
      std::memcpy(d, s, n);
    } else {
      for (size_t i = 0; i < n; ++i) d[i] = s[i];  // overlapping: repeats the last `offset` bytes
    }
    op += n;
  }
  return op;
}

}  // namespace

QZ_API void compression_config_init(QZ_CompressionConfig* config) {
  if (!config) return;
  config->type = QZ_COMPRESS_LZ4;
  config->level = 1;
  config->min_size = 64;
}

QZ_API QZ_Compressor* compression_create(const QZ_CompressionConfig* config) {
  return qz::guarded<QZ_Compressor*>(nullptr, [&] {
    auto comp = std::make_unique<QZ_Compressor>();
    if (config) {
      comp->type = qz::raw_enum(config->type);
      comp->level = std::clamp(config->level, 1, 9);
      comp->min_size = config->min_size;
    }
    return comp.release();
  });
}

QZ_API void compression_destroy(QZ_Compressor* comp) { delete comp; }

QZ_API uint64_t compress(QZ_Compressor* comp, const uint8_t* input, size_t input_len,
                         uint8_t* output, size_t output_capacity) {
  if (!comp || !input || !output || input_len == 0) return 0;
  size_t written = 0;
  if (comp->type != QZ_COMPRESS_NONE && input_len >= comp->min_size) {
    // The compressed form is kept only when smaller than the stored one, so it may use no more
    // than input_len bytes.
    written = comp->lz_encode(input, input_len, output, std::min(output_capacity, input_len));
  }
  if (written == 0) written = store(input, input_len, output, output_capacity);
  if (written != 0) comp->count(comp->total_compressed, input_len, written);
  return written;
}

QZ_API uint64_t decompress(QZ_Compressor* comp, const uint8_t* input, size_t input_len,
                           uint8_t* output, size_t output_capacity) {
  if (!comp || !input || !output || input_len == 0) return 0;
  size_t produced = 0;
  if (input[0] == kStored) {
    produced = input_len - 1;
    if (produced > output_capacity) return 0;
    std::memcpy(output, input + 1, produced);
  } else if (input[0] == kCompressed) {
    produced = lz_decode(input + 1, input_len - 1, output, output_capacity);
    if (produced == SIZE_MAX) return 0;
  } else {
    return 0;
  }
  if (produced != 0) comp->count(comp->total_decompressed, input_len, produced);
  return produced;
}

QZ_API uint64_t compress_bound(const QZ_Compressor*, uint64_t input_len) {
  return qz::saturating_add<uint64_t>(qz::saturating_add<uint64_t>(input_len, input_len / 255),
                                      16);
}

QZ_API int compression_get_stats(const QZ_Compressor* comp, QZ_CompressionStats* stats) {
  if (!comp || !stats) return -1;
  stats->total_compressed = comp->total_compressed.load(std::memory_order_relaxed);
  stats->total_decompressed = comp->total_decompressed.load(std::memory_order_relaxed);
  stats->bytes_in = comp->bytes_in.load(std::memory_order_relaxed);
  stats->bytes_out = comp->bytes_out.load(std::memory_order_relaxed);
  stats->avg_ratio = stats->bytes_in != 0 && stats->total_compressed != 0
                         ? static_cast<double>(stats->bytes_out) /
                               static_cast<double>(stats->bytes_in)
                         : 1.0;
  return 0;
}
