#include "core/crc32.hpp"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qz {
namespace {

// Slicing-by-8 tables: table[0] is the classic byte table, table[k] advances k more zero bytes.
struct Tables {
  std::array<std::array<uint32_t, 256>, 8> t{};
  constexpr Tables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1u) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
      for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
  }
};

constexpr Tables kTables{};

// The table path, for any length; `crc` and the result as crc32_update takes and gives them.
uint32_t crc32_table(uint32_t crc, const void* data, size_t size) noexcept {
  const auto& t = kTables.t;
  const auto* p = static_cast<const unsigned char*>(data);
  uint32_t c = ~crc;
  while (size >= 8) {
    // Bytes are combined little-endian by hand, so the result does not depend on host order.
    uint32_t lo =
        c ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    uint32_t hi =
        uint32_t(p[4]) | uint32_t(p[5]) << 8 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 24;
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
        t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    size -= 8;
  }
  while (size--) c = t[0][(c ^ *p++) & 0xFFu] ^ (c >> 8);
  return ~c;
}

#if defined(__x86_64__)
#define QZ_CRC_FOLD_TARGET __attribute__((target("pclmul,sse4.1")))

QZ_CRC_FOLD_TARGET inline __m128i crc_load(const unsigned char* q) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}

// x folded forward over 128 bits (by the constants in k) onto the next block.
QZ_CRC_FOLD_TARGET inline __m128i crc_fold_onto(__m128i x, __m128i k, __m128i next) noexcept {
  const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
}

// Carry-less multiplication folding (the reflected CRC-32's constants for folding 512, 128 and
// 64 bits and its Barrett reduction): 64 bytes a step, several times the table's speed. Takes
// and gives the register value (the CRC inverted); `size` is a multiple of 16, at least 64.
QZ_CRC_FOLD_TARGET uint32_t crc32_fold(uint32_t reg, const unsigned char* p, size_t size) noexcept {
  alignas(16) static const uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static const uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static const uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
  alignas(16) static const uint64_t poly[] = {0x01db710641, 0x01f7011641};
  __m128i x1 = crc_load(p), x2 = crc_load(p + 16), x3 = crc_load(p + 32), x4 = crc_load(p + 48);
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(reg)));
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  p += 64;
  size -= 64;
  while (size >= 64) {
    x1 = crc_fold_onto(x1, k, crc_load(p));
    x2 = crc_fold_onto(x2, k, crc_load(p + 16));
    x3 = crc_fold_onto(x3, k, crc_load(p + 32));
    x4 = crc_fold_onto(x4, k, crc_load(p + 48));
    p += 64;
    size -= 64;
  }
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  x1 = crc_fold_onto(x1, k, x2);
  x1 = crc_fold_onto(x1, k, x3);
  x1 = crc_fold_onto(x1, k, x4);
  while (size >= 16) {
    x1 = crc_fold_onto(x1, k, crc_load(p));
    p += 16;
    size -= 16;
  }
  // 128 bits to 64, then Barrett's reduction to 32.
  __m128i x2b = _mm_clmulepi64_si128(x1, k, 0x10);
  const __m128i mask = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2b);
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x2b = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, mask);
  x1 = _mm_clmulepi64_si128(x1, k, 0x00);
  x1 = _mm_xor_si128(x1, x2b);
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x2b = _mm_and_si128(x1, mask);
  x2b = _mm_clmulepi64_si128(x2b, k, 0x10);
  x2b = _mm_and_si128(x2b, mask);
  x2b = _mm_clmulepi64_si128(x2b, k, 0x00);
  x1 = _mm_xor_si128(x1, x2b);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

bool has_fold() noexcept {
  static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return yes;
}
#endif

}  // namespace

uint32_t crc32_update(uint32_t crc, const void* data, size_t size) noexcept {
#if defined(__x86_64__)
  if (size >= 64 && has_fold()) {
    const auto* p = static_cast<const unsigned char*>(data);
    const size_t bulk = size & ~size_t{15};
    crc = ~crc32_fold(~crc, p, bulk);
    return crc32_table(crc, p + bulk, size - bulk);
  }
#endif
  return crc32_table(crc, data, size);
}

}  // namespace qz
