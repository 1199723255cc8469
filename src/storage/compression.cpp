// The LZ77 compressor. The match finder is a hash of the next four bytes into a 16,384-entry table
// of last positions, chained through a 65,536-entry table of older positions; both live in the
// handle so a compress allocates nothing. Which candidates are looked at, and in which order,
// decides the bytes written, so the walk below is kept exactly as the format's writers have
// always done it; what it skips is only work whose outcome is known in advance.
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
// Bits of the filter of four-byte values seen below kChainEntries (see lz_encode).
constexpr unsigned kSeenBitsLog = 20;

uint32_t load_le32(const uint8_t* p) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  } else {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  }
}

uint32_t hash_value(uint32_t v) noexcept { return (v * 0x9E3779B1u) >> kHashShift; }

// Equal bytes at a and b, at most `max`; eight at a time where the host order allows.
inline size_t match_length(const uint8_t* a, const uint8_t* b, size_t max) noexcept {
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
  if (value < 255) {
    *o++ = static_cast<uint8_t>(value);
    return o;
  }
  for (; value >= 255; value -= 255) *o++ = 255;
  *o++ = static_cast<uint8_t>(value);
  return o;
}

uint8_t* put_u16(uint8_t* o, size_t v) noexcept {
  *o++ = static_cast<uint8_t>(v & 0xFF);
  *o++ = static_cast<uint8_t>(v >> 8);
  return o;
}

// Writes the literals [a, p), the offset and, when it is not 0, the match code of `match`
// bytes; false when that would pass `end`.
[[gnu::always_inline]] inline bool put_sequence(const uint8_t* in, size_t a, size_t p,
                                                size_t offset, size_t match, uint8_t*& o,
                                                uint8_t* end) noexcept {
  const size_t lit = p - a;
  const size_t code = match - kMinMatch;
  const size_t code_bytes = offset != 0 ? run_bytes(code) : 0;
  if (static_cast<size_t>(end - o) < run_bytes(lit) + lit + 2 + code_bytes) return false;
  o = put_run(o, lit);
  std::memcpy(o, in + a, lit);
  o += lit;
  o = put_u16(o, offset);
  if (offset != 0) o = put_run(o, code);
  return true;
}

// The pending literals from a, then the end marker: the compressed size, or 0 when it does not
// fit before `end`.
size_t put_end(const uint8_t* in, size_t n, size_t a, uint8_t* o, uint8_t* end,
               const uint8_t* out) noexcept {
  if (a < n && !put_sequence(in, a, n, 0, kMinMatch, o, end)) return 0;
  if (end - o < 3) return 0;
  *o++ = 0;
  o = put_u16(o, 0);
  return static_cast<size_t>(o - out);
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
  // One bit per hash of a four-byte value, set for every position passed below kChainEntries;
  // see lz_encode. Only the part a call uses is cleared.
  uint64_t seen[(size_t{1} << kSeenBitsLog) / 64];

  int depth() const noexcept { return level <= 3 ? 4 : 16; }

  void record(size_t p, uint32_t h) noexcept {
    chain[p % kChainEntries] = hash_table[h];
    hash_table[h] = static_cast<uint32_t>(p);
  }

  // As record, for p past the first 64 KiB: counts the entries of the table that still name a
  // position of the first 64 KiB other than 0 (see lz_encode), in `low`.
  void record_counting(size_t p, uint32_t h, size_t& low) noexcept {
    const uint32_t old = hash_table[h];
    chain[p % kChainEntries] = old;
    hash_table[h] = static_cast<uint32_t>(p);
    low -= old - 1 < kChainEntries - 1;
  }

  // The compressed form in at most `limit` bytes, or 0 when it does not fit.
  size_t lz_encode(const uint8_t* in, size_t n, uint8_t* out, size_t limit) noexcept;
  size_t lz_encode_tail(const uint8_t* in, size_t n, size_t p, size_t a, uint8_t* o, uint8_t* end,
                        uint8_t* out) noexcept;
  void count(std::atomic<uint64_t>& calls, size_t in, size_t out) noexcept {
    calls.fetch_add(1, std::memory_order_relaxed);
    bytes_in.fetch_add(in, std::memory_order_relaxed);
    bytes_out.fetch_add(out, std::memory_order_relaxed);
  }
};

// The walk of the format, with three shortcuts that change no byte:
//  - a candidate is only measured when it can beat the best so far: its first four bytes equal
//    those at p and, once there is a best of length L, its byte L too;
//  - below 64 KiB, where the chain is walked, a filter of the four-byte values already passed
//    (one bit per hash of the value, set for every position) tells when no earlier position
//    holds the value at p, so that no candidate can match and the walk is skipped;
//  - a position's hash is computed once, for its search and its record;
//  - the chain is read only from a candidate in the first 64 KiB other than 0, and candidates
//    come from the table first, which past 64 KiB only takes later positions. Once no entry of
//    the table names such a position, the chain is never read again in the call (nor in a
//    later one: a call reads only entries it wrote), so from there on each position is only
//    entered in the table and looked up there, one candidate each (see lz_encode_tail).
size_t QZ_Compressor::lz_encode(const uint8_t* in, size_t n, uint8_t* out, size_t limit) noexcept {
  if (limit == 0) return 0;
  uint8_t* o = out;
  uint8_t* const end = out + limit;
  *o++ = kCompressed;
  std::memset(hash_table, 0, sizeof hash_table);  // the chain is reached only through it

  const size_t search_end = n > kTailUnsearched ? n - kTailUnsearched : 0;
  const size_t filtered_end = std::min(search_end, kChainEntries);
  // Enough bits for about 16 per filtered position, so that a value not yet passed finds its
  // bit clear about 15 times in 16.
  unsigned seen_log = 10;
  while (seen_log < kSeenBitsLog && (size_t{1} << seen_log) < filtered_end * 16) ++seen_log;
  const unsigned seen_shift = 32 - seen_log;
  std::memset(seen, 0, (size_t{1} << seen_log) / 8);
  auto seen_bit = [&](uint32_t v) { return (v * 0x85EBCA77u) >> seen_shift; };
  auto mark_seen = [&](uint32_t v) {
    const uint32_t b = seen_bit(v);
    seen[b / 64] |= uint64_t{1} << (b % 64);
  };

  const int depth_limit = depth();
  // Entries naming a position in [1, 64 Ki): counted when the walk first passes 64 KiB (records
  // of a match reaching past it before then count nothing that matters), then kept.
  size_t low = 0;
  bool low_counted = false;
  size_t p = 0, a = 0;
  while (p < search_end) {
    // Runs of positions that the walk below would find no match for are only recorded, in two
    // tight loops; any other position gets the full walk. Below 64 KiB: a value the filter has
    // not seen. Past it, where a walk stops at its first candidate (the table's) unless that
    // one lies in the first 64 KiB: a candidate whose four bytes differ. In data that does not
    // compress nearly every position is of this kind.
    if (p < filtered_end) {
      for (; p < filtered_end; ++p) {
        const uint32_t w = load_le32(in + p);
        const uint32_t b = seen_bit(w);
        uint64_t& word = seen[b / 64];
        const uint64_t bit = uint64_t{1} << (b % 64);
        if (word & bit) break;  // marked before: the walk must look
        word |= bit;
        record(p, hash_value(w));
      }
      if (p >= search_end) break;
    } else if (p >= kChainEntries) {
      if (!low_counted) {
        low = 0;
        for (const uint32_t e : hash_table) low += e - 1 < kChainEntries - 1;
        low_counted = true;
      }
      if (low == 0) return lz_encode_tail(in, n, p, a, o, end, out);
      // (A candidate too far back whose bytes happen to match goes to the walk too, which
      // skips it.)
      for (; p < search_end; ++p) {
        const uint32_t w = load_le32(in + p);
        const uint32_t h = hash_value(w);
        const uint32_t c = hash_table[h];
        if (c - 1 < kChainEntries - 1) break;  // the walk would go on into the chain
        if (load_le32(in + c) == w) break;
        record_counting(p, h, low);
      }
      if (p >= search_end) break;
    }
    const uint32_t v = load_le32(in + p);
    const uint32_t h = hash_value(v);
    uint32_t c = hash_table[h];
    size_t best = 0, best_pos = 0;
    const size_t max_len = std::min(n - p, kMaxMatch);
    for (int looked = 0; looked < depth_limit; ++looked) {
      if (c < p && p - c <= kMaxOffset && load_le32(in + c) == v &&
          (best == 0 || (best < max_len && in[c + best] == in[p + best]))) {
        const size_t len =
            kMinMatch + match_length(in + c + kMinMatch, in + p + kMinMatch, max_len - kMinMatch);
        if (len > best) {
          best = len;
          best_pos = c;
          if (len == kMaxMatch) break;
        }
      }
      // Only positions of the first 64 KiB index the chain directly.
      if (c == 0 || c >= kChainEntries) break;
      c = chain[c];
    }
    if (p < kChainEntries) {
      record(p, h);
    } else {
      record_counting(p, h, low);
    }
    if (best == 0) {
      ++p;
      continue;
    }
    if (!put_sequence(in, a, p, p - best_pos, best, o, end)) return 0;
    const size_t stop = std::min(p + best, n - 3);  // positions with four bytes left
    size_t q = p + 1;
    for (; q < std::min(stop, kChainEntries); ++q) {
      const uint32_t w = load_le32(in + q);
      if (q < filtered_end) mark_seen(w);
      record(q, hash_value(w));
    }
    for (; q < stop; ++q) record_counting(q, hash_value(load_le32(in + q)), low);
    p += best;
    a = p;
  }
  return put_end(in, n, a, o, end, out);
}

// The walk from p on, once the chain is no longer read: the table's entry is the only candidate
// (the walk stops after it, as it lies past the first 64 KiB or is 0), and a position is only
// entered in the table.
size_t QZ_Compressor::lz_encode_tail(const uint8_t* in, size_t n, size_t p, size_t a, uint8_t* o,
                                     uint8_t* end, uint8_t* out) noexcept {
  const size_t search_end = n - kTailUnsearched;  // p < search_end, so n > kTailUnsearched
  while (p < search_end) {
    uint32_t h, c;
    for (;; ++p) {
      if (p >= search_end) return put_end(in, n, a, o, end, out);
      const uint32_t w = load_le32(in + p);
      h = hash_value(w);
      c = hash_table[h];
      if (p - c <= kMaxOffset && load_le32(in + c) == w) break;
      hash_table[h] = static_cast<uint32_t>(p);
    }
    const size_t max_len = std::min(n - p, kMaxMatch);
    const size_t best =
        kMinMatch + match_length(in + c + kMinMatch, in + p + kMinMatch, max_len - kMinMatch);
    hash_table[h] = static_cast<uint32_t>(p);
    if (!put_sequence(in, a, p, p - c, best, o, end)) return 0;
    const size_t stop = std::min(p + best, n - 3);  // positions with four bytes left
    for (size_t q = p + 1; q < stop; ++q)
      hash_table[hash_value(load_le32(in + q))] = static_cast<uint32_t>(q);
    p += best;
    a = p;
  }
  return put_end(in, n, a, o, end, out);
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

// Copies of a few bytes without a call: pairs of overlapping loads and stores cover every
// length exactly, so nothing is written past d + n.
inline void copy8(uint8_t* d, const uint8_t* s) noexcept {
  uint64_t v;
  std::memcpy(&v, s, 8);
  std::memcpy(d, &v, 8);
}

inline void copy16(uint8_t* d, const uint8_t* s) noexcept {
  unsigned char v[16];  // one 16-byte load and store
  std::memcpy(v, s, 16);
  std::memcpy(d, v, 16);
}

inline void copy32(uint8_t* d, const uint8_t* s) noexcept {
  unsigned char v[32];
  std::memcpy(v, s, 32);
  std::memcpy(d, v, 32);
}

// The wide copies of the decoder: the output room they need past a sequence's start (15
// literals and a 258-byte match, 32 bytes of spill and two more blocks kept ahead), and the
// blocks of the output kept while they run.
constexpr size_t kWideRoom = 448;
constexpr size_t kKeptBlocks = 4;

// n bytes from s to d where the two do not overlap.
inline void copy_short(uint8_t* d, const uint8_t* s, size_t n) noexcept {
  if (n >= 8) {
    if (n <= 16) {
      copy8(d, s);
      copy8(d + n - 8, s + n - 8);
    } else if (n <= 32) {
      copy16(d, s);
      copy16(d + n - 16, s + n - 16);
    } else {
      std::memcpy(d, s, n);
    }
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
  } else if (n > 0) {
    d[0] = s[0];
    d[n / 2] = s[n / 2];
    d[n - 1] = s[n - 1];
  }
}

// A match: n bytes from `offset` back, which may overlap what it writes (then it repeats the
// last `offset` bytes). Each load reads only bytes already final: chunks ascend and are no
// longer than the offset, and the last one ends exactly at d + n.
inline void copy_match(uint8_t* d, size_t offset, size_t n) noexcept {
  const uint8_t* s = d - offset;
  if (offset >= 8) {
    if (n <= 16) {  // most matches
      if (n >= 8) {
        copy8(d, s);
        copy8(d + n - 8, s + n - 8);
      } else {  // 4 to 7 bytes, and the offset is at least 8
        uint32_t a, b;
        std::memcpy(&a, s, 4);
        std::memcpy(&b, s + n - 4, 4);
        std::memcpy(d, &a, 4);
        std::memcpy(d + n - 4, &b, 4);
      }
      return;
    }
    if (offset >= 16) {
      size_t i = 0;
      for (; i + 16 < n; i += 16) copy16(d + i, s + i);
      copy16(d + n - 16, s + n - 16);
    } else {
      size_t i = 0;
      for (; i + 8 < n; i += 8) copy8(d + i, s + i);
      copy8(d + n - 8, s + n - 8);
    }
    return;
  }
  for (size_t i = 0; i < n; ++i) d[i] = s[i];
}

// Bytes produced from the sequences in[0, len), or SIZE_MAX for malformed input.
size_t lz_decode(const uint8_t* in, size_t len, uint8_t* out, size_t capacity) noexcept {
  constexpr size_t kBad = SIZE_MAX;
  size_t ip = 0, op = 0;
  while (ip < len) {
    // Most sequences, away from both ends: a literal run under 16 bytes, an offset of at least
    // 8 and a one-byte match code. Their bytes move in wide copies that may write up to 32
    // bytes past the sequence's end. So that nothing past the result ever changes, the bytes of
    // each 32-byte block of the output are kept before a copy first reaches into it, and the 32
    // bytes past the output are put back when the run of such sequences ends.
    if (len - ip >= 64 && capacity - op >= kWideRoom) {
      uint8_t kept[kKeptBlocks][32];
      size_t keep_from = op / 32;  // blocks from here on are as the caller left them
      bool wrote = false;
      while (len - ip >= 64 && capacity - op >= kWideRoom) {
        const size_t lit = in[ip];
        if (lit >= 16) break;
        const size_t at = ip + 1 + lit;
        const size_t offset = static_cast<size_t>(in[at]) | static_cast<size_t>(in[at + 1]) << 8;
        const size_t code = in[at + 2];
        if (offset < 8 || code == 255) break;
        if (offset > op + lit) return kBad;
        const size_t n = code + kMinMatch;
        // Keep the blocks the copies may newly reach: the last one the spill reaches and the
        // one before (blocks further back lie wholly in the output). One more, not yet reached,
        // may be kept early; it takes the place of a block no longer needed.
        const size_t last = (op + lit + n + 31) / 32;
        const size_t first = std::max(keep_from, last - 1);
        copy32(kept[first % kKeptBlocks], out + first * 32);
        copy32(kept[(first + 1) % kKeptBlocks], out + (first + 1) * 32);
        keep_from = last + 1;
        wrote = true;
        uint8_t* d = out + op;
        copy16(d, in + ip + 1);
        d += lit;
        const uint8_t* m = d - offset;
        if (offset >= 16) {
          // Ascending 16-byte chunks read only bytes already final.
          copy16(d, m);
          copy16(d + 16, m + 16);
          for (size_t j = 32; j < n; j += 16) copy16(d + j, m + j);
        } else {
          for (size_t j = 0; j < n; j += 8) copy8(d + j, m + j);
        }
        op += lit + n;
        ip = at + 3;
      }
      if (wrote) {  // the 32 bytes past the output, as kept
        const size_t b = op / 32, in_block = op % 32;
        std::memcpy(out + op, kept[b % kKeptBlocks] + in_block, 32 - in_block);
        std::memcpy(out + (b + 1) * 32, kept[(b + 1) % kKeptBlocks], in_block);
      }
    }
    if (ip >= len) break;
    size_t lit;
    if (in[ip] < 255) {  // the usual one-byte length
      lit = in[ip++];
    } else if (!read_run(in, len, &ip, std::min(capacity - op, len), &lit)) {
      return kBad;
    }
    if (lit > len - ip || lit > capacity - op) return kBad;
    copy_short(out + op, in + ip, lit);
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
    const size_t room = capacity - op - kMinMatch;
    if (ip < len && in[ip] < 255) {
      code = in[ip++];
      if (code > room) return kBad;
    } else if (!read_run(in, len, &ip, room, &code)) {
      return kBad;
    }
    if (offset > op) return kBad;
    const size_t n = code + kMinMatch;
    copy_match(out + op, offset, n);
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
  return qz::saturating_add<uint64_t>(qz::saturating_add<uint64_t>(input_len, input_len / 255), 16);
}

QZ_API int compression_get_stats(const QZ_Compressor* comp, QZ_CompressionStats* stats) {
  if (!comp || !stats) return -1;
  stats->total_compressed = comp->total_compressed.load(std::memory_order_relaxed);
  stats->total_decompressed = comp->total_decompressed.load(std::memory_order_relaxed);
  stats->bytes_in = comp->bytes_in.load(std::memory_order_relaxed);
  stats->bytes_out = comp->bytes_out.load(std::memory_order_relaxed);
  stats->avg_ratio =
      stats->bytes_in != 0 && stats->total_compressed != 0
          ? static_cast<double>(stats->bytes_out) / static_cast<double>(stats->bytes_in)
          : 1.0;
  return 0;
}
