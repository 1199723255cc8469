// The Bloom filter. Positions come from one FNV-1a 64 hash split into two 32-bit halves
// (double hashing), so an add or a check hashes its bytes once.
#include "specialized/bloom.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/hash.hpp"
#include "core/io.hpp"

// Keeps a probabilistic set in a packed bit array, each item setting up to num_hashes bits that a
// later lookup tests. Creation turns an expected item count and error rate into array size and
// hash count, and both stay fixed for the life of the filter, because every position depends on
// them. Adding and checking share one position walk, so they agree on the bits for the same bytes.
// Saving writes the sizes, count and target rate before the raw bits. Loading validates the sizes
// before taking memory, and merging accepts only filters whose sizes match.
struct QZ_BloomFilter {
  std::vector<uint8_t> bits;
  uint64_t num_bits = 0;
  uint64_t num_hashes = 0;
  uint64_t count = 0;
  double target_fp_rate = 0;
};

namespace {

// Bit arrays of an unseekable stream are read in pieces, so a hostile length costs no more
// memory than the bytes that actually arrive.
constexpr size_t kReadPiece = size_t{1} << 20;

// (num_bits + 7) / 8 without wrapping; false when it does not fit a size_t.
bool byte_count(uint64_t num_bits, size_t* out) {
  // Near the top of the range the sum would wrap: UINT64_MAX + 7 becomes 6, giving zero bytes for
  // a huge filter.
  if (num_bits > std::numeric_limits<uint64_t>::max() - 7) return false;
  const uint64_t bytes = (num_bits + 7) / 8;
  if (bytes > std::numeric_limits<size_t>::max()) return false;
  *out = static_cast<size_t>(bytes);
  return true;
}

// Returns null when the byte count does not fit; a failed allocation throws instead, so callers
// run this inside guarded.
std::unique_ptr<QZ_BloomFilter> make_filter(uint64_t m, uint64_t k, double rate) {
  size_t bytes = 0;
  if (!byte_count(m, &bytes)) return nullptr;
  auto bf = std::make_unique<QZ_BloomFilter>();
  bf->bits.assign(bytes, 0);
  bf->num_bits = m;
  bf->num_hashes = k;
  bf->target_fp_rate = rate;
  return bf;
}

// Calls f(position) for each of the item's k positions until f returns false.
template <class F>
void for_each_position(const QZ_BloomFilter& bf, const void* data, size_t len, F&& f) {
  const uint64_t h = qz::fnv1a_64(std::string_view(static_cast<const char*>(data), len));
  const uint64_t h1 = h & 0xFFFFFFFFu, h2 = h >> 32;
  for (uint64_t i = 0; i < bf.num_hashes; ++i) {
    // With h1 = 10, h2 = 7 and 16 bits, the first three positions are 10, 1 and 8. The modulo
    // needs num_bits above zero, which create and load both ensure.
    if (!f((h1 + i * h2) % bf.num_bits)) return;
  }
}

}  // namespace

QZ_API QZ_BloomFilter* bloom_create(uint64_t expected_items, double fp_rate) {
  return qz::guarded<QZ_BloomFilter*>(nullptr, [&]() -> QZ_BloomFilter* {
    double rate = fp_rate;
    if (!(rate > 0)) rate = 1e-15;  // also NaN
    // A rate of 1 or more has a logarithm of zero or above, which would leave no positive size.
    if (rate >= 1) rate = 0.999;
    const double n = static_cast<double>(expected_items == 0 ? 1 : expected_items);
    const double ln2 = std::log(2.0);
    // The standard sizing formula, -n ln(p) / (ln 2)^2. For 1000 items at 0.01 it gives 9586 bits,
    // and the hash count below is round(9.586 * 0.693) = 7.
    double m = std::ceil(-n * std::log(rate) / (ln2 * ln2));
    if (m < 8) m = 8;
    // 2^64 is the first double a u64 cannot hold; the byte count is checked after.
    if (!(m < 18446744073709551616.0)) return nullptr;
    const uint64_t bits = static_cast<uint64_t>(m);
    double k = std::round(static_cast<double>(bits) / n * ln2);
    if (k < 1) k = 1;
    // The filter records the rate as the caller gave it, while the sizes come from the adjusted
    // one.
    auto bf = make_filter(bits, static_cast<uint64_t>(k), fp_rate);
    return bf ? bf.release() : nullptr;
  });
}

QZ_API void bloom_destroy(QZ_BloomFilter* bf) { delete bf; }

// Empty input with a non-null pointer is a valid item. The count rises on every successful call,
// repeats included, so it counts adds rather than distinct items.
QZ_API int bloom_add(QZ_BloomFilter* bf, const void* data, size_t len) {
  if (!bf || !data) return -1;
  for_each_position(*bf, data, len, [&](uint64_t p) {
    // Position 13 is bit 5 of byte 1, counting from the least significant bit.
    bf->bits[p / 8] |= static_cast<uint8_t>(1u << (p % 8));
    return true;
  });
  ++bf->count;
  return 0;
}

QZ_API int bloom_add_string(QZ_BloomFilter* bf, const char* str) {
  if (!str) return -1;
  return bloom_add(bf, str, std::strlen(str));
}

// Returns 0 at the first clear bit, which proves the item was not added; 1 means only that it may
// have been, since other items can have set the same bits.
QZ_API int bloom_check(const QZ_BloomFilter* bf, const void* data, size_t len) {
  if (!bf || !data) return -1;
  int present = 1;
  for_each_position(*bf, data, len, [&](uint64_t p) {
    if (bf->bits[p / 8] & (1u << (p % 8))) return true;
    present = 0;
    return false;
  });
  return present;
}

QZ_API int bloom_check_string(const QZ_BloomFilter* bf, const char* str) {
  if (!str) return -1;
  return bloom_check(bf, str, std::strlen(str));
}

QZ_API uint64_t bloom_count(const QZ_BloomFilter* bf) { return bf ? bf->count : 0; }

// Estimates the current error rate from the add count, not from the bits set: (1 - e^(-kn/m))^k.
// With 9586 bits, 7 hashes and 1000 adds the fill is about 0.518 and the result about 0.01.
QZ_API double bloom_fp_rate(const QZ_BloomFilter* bf) {
  if (!bf || bf->count == 0) return 0;
  const double k = static_cast<double>(bf->num_hashes);
  const double fill =
      1.0 - std::exp(-k * static_cast<double>(bf->count) / static_cast<double>(bf->num_bits));
  return std::pow(fill, k);
}

QZ_API void bloom_clear(QZ_BloomFilter* bf) {
  if (!bf) return;
  std::fill(bf->bits.begin(), bf->bits.end(), 0);
  bf->count = 0;
}

QZ_API int bloom_save(const QZ_BloomFilter* bf, FILE* out) {
  if (!bf || !out) return -1;
  qz::Writer w(out);
  w.u64(bf->num_bits);
  w.u64(bf->num_hashes);
  w.u64(bf->count);
  w.f64(bf->target_fp_rate);
  w.bytes(bf->bits.data(), bf->bits.size());
  return w.ok() ? 0 : -1;
}

QZ_API int bloom_load(QZ_BloomFilter** bf_ptr, FILE* in) {
  if (!bf_ptr) return -1;
  *bf_ptr = nullptr;
  if (!in) return -1;
  return qz::guarded(-1, [&] {
    qz::Reader r(in);
    uint64_t m = 0, k = 0, count = 0;
    double rate = 0;
    if (!r.u64(m) || !r.u64(k) || !r.u64(count) || !r.f64(rate)) return -1;
    size_t bytes = 0;
    // Zero bits would divide by zero in the position walk, and zero hashes would make every check
    // report present. Filters from bloom_create pass k <= m, as k is about 0.69 m at most.
    if (m == 0 || k == 0 || k > m || !byte_count(m, &bytes)) return -1;
    std::vector<uint8_t> bits;
    if (r.remaining() != SIZE_MAX) {
      // Compared before the resize, so a length larger than the rest of the file allocates
      // nothing.
      if (bytes > r.remaining()) return -1;
      bits.resize(bytes);
      if (!r.bytes(bits.data(), bytes)) return -1;
    } else {
      while (bits.size() < bytes) {
        const size_t at = bits.size();
        const size_t piece = std::min(kReadPiece, bytes - at);
        bits.resize(at + piece);
        if (!r.bytes(bits.data() + at, piece)) return -1;
      }
    }
    auto bf = std::make_unique<QZ_BloomFilter>();
    bf->bits = std::move(bits);
    bf->num_bits = m;
    bf->num_hashes = k;
    bf->count = count;
    bf->target_fp_rate = rate;
    *bf_ptr = bf.release();
    return 0;
  });
}

QZ_API QZ_BloomFilter* bloom_merge(const QZ_BloomFilter* a, const QZ_BloomFilter* b) {
  // The same item lands on the same positions only when both sizes match; equal num_bits also
  // makes the byte arrays equally long for the loop below.
  if (!a || !b || a->num_bits != b->num_bits || a->num_hashes != b->num_hashes) return nullptr;
  return qz::guarded<QZ_BloomFilter*>(nullptr, [&]() -> QZ_BloomFilter* {
    auto bf = std::make_unique<QZ_BloomFilter>(*a);
    for (size_t i = 0; i < bf->bits.size(); ++i) bf->bits[i] |= b->bits[i];
    // An item added to both filters counts twice. The target rate stays that of a, through the
    // copy.
    bf->count = qz::saturating_add(a->count, b->count);
    return bf.release();
  });
}
