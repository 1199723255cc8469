#include "specialized/binary_quant.h"

#include <cstdlib>
#include <cstring>

#include "quant/binary_quant.hpp"

namespace qz::binary {
namespace {

using WordsFn = size_t (*)(const uint8_t*, const uint8_t*, size_t) noexcept;

// Sum of popcount(a_w XOR b_w) over `words` 8-byte words. Written once, compiled twice: the
// baseline build, and one with the POPCNT instruction chosen at run time when the CPU has it.
#define QZ_HAMMING_WORDS_BODY                                  \
  size_t total = 0;                                            \
  for (size_t w = 0; w < words; ++w) {                         \
    uint64_t x, y;                                             \
    std::memcpy(&x, a + 8 * w, 8);                             \
    std::memcpy(&y, b + 8 * w, 8);                             \
    total += static_cast<size_t>(__builtin_popcountll(x ^ y)); \
  }                                                            \
  return total;

size_t words_plain(const uint8_t* a, const uint8_t* b, size_t words) noexcept {
  QZ_HAMMING_WORDS_BODY
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The formatter folds a macro body onto the signature's line.
// clang-format off
__attribute__((target("popcnt"))) size_t words_popcnt(const uint8_t* a, const uint8_t* b,
                                                      size_t words) noexcept {
  QZ_HAMMING_WORDS_BODY
}

// clang-format on

WordsFn pick_words() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("popcnt") ? words_popcnt : words_plain;
}
#else
WordsFn pick_words() noexcept { return words_plain; }
#endif

#undef QZ_HAMMING_WORDS_BODY

WordsFn words_fn() noexcept {
  static const WordsFn fn = pick_words();
  return fn;
}

inline size_t pop8(unsigned v) { return static_cast<size_t>(__builtin_popcount(v & 0xFFu)); }

}  // namespace

void quantize_into(const float* x, size_t dim, uint8_t* out) noexcept {
  std::memset(out, 0, binary_bytes_needed(dim));
  for (size_t i = 0; i < dim; ++i) {
    if (x[i] >= 0.0f) out[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
  }
}

size_t hamming(const uint8_t* a, const uint8_t* b, size_t nbytes, size_t dimension) noexcept {
  if (nbytes == 0) return 0;
  const size_t words = nbytes / 8;
  size_t total = words ? words_fn()(a, b, words) : 0;
  for (size_t i = words * 8; i < nbytes; ++i) total += pop8(unsigned(a[i] ^ b[i]));
  const size_t tail = dimension % 8;
  if (tail != 0) {
    // Only the top `tail` bits of the last byte are components; drop what the padding added.
    const unsigned x = unsigned(a[nbytes - 1] ^ b[nbytes - 1]);
    const unsigned mask = (0xFFu << (8 - tail)) & 0xFFu;
    total = total - pop8(x) + pop8(x & mask);
  }
  return total;
}

}  // namespace qz::binary

extern "C" {

QZ_API size_t binary_bytes_needed(size_t dimension) { return dimension / 8 + (dimension % 8 != 0); }

QZ_API QZ_BinaryVector* binary_quantize(const float* data, size_t dimension) {
  if (!data || dimension == 0) return nullptr;
  const size_t n = binary_bytes_needed(dimension);
  auto* v = static_cast<QZ_BinaryVector*>(std::malloc(sizeof(QZ_BinaryVector)));
  if (!v) return nullptr;
  v->bits = static_cast<uint8_t*>(std::malloc(n));
  if (!v->bits) {
    std::free(v);
    return nullptr;
  }
  v->dimension = dimension;
  v->bytes_per_vector = n;
  qz::binary::quantize_into(data, dimension, v->bits);
  return v;
}

QZ_API QZ_BinaryVector* binary_vector_wrap(uint8_t* bits, size_t dimension) {
  if (!bits || dimension == 0) return nullptr;
  auto* v = static_cast<QZ_BinaryVector*>(std::malloc(sizeof(QZ_BinaryVector)));
  if (!v) return nullptr;
  v->bits = bits;
  v->dimension = dimension;
  v->bytes_per_vector = binary_bytes_needed(dimension);
  return v;
}

QZ_API void binary_vector_destroy(QZ_BinaryVector* vector) {
  if (!vector) return;
  std::free(vector->bits);
  std::free(vector);
}

QZ_API size_t binary_hamming_distance_fast(const QZ_BinaryVector* a, const QZ_BinaryVector* b) {
  if (!a || !b || !a->bits || !b->bits || a->dimension != b->dimension) return SIZE_MAX;
  // The byte count comes from the first record; a second record claiming another length
  // could be read past its end.
  if (a->bytes_per_vector != b->bytes_per_vector) return SIZE_MAX;
  return qz::binary::hamming(a->bits, b->bits, a->bytes_per_vector, a->dimension);
}

QZ_API size_t binary_hamming_distance(const QZ_BinaryVector* a, const QZ_BinaryVector* b) {
  return binary_hamming_distance_fast(a, b);
}

}  // extern "C"
