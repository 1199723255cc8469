// SHA-256 (FIPS 180-4): the portable block function, the SHA-NI one, and the incremental context.
#include <cstring>

#include "core/cpu.hpp"
#include "security/crypto_internal.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
// Computes SHA-256 digests, in one call through sha256 or piecewise through init, update and
// final. update buffers a partial block in the context and sends whole blocks to
// detail::sha256_blocks, which forwards to a hardware or portable routine chosen at first use.
// Both routines take and leave the state as eight words a to h, so they are interchangeable. final
// pads, writes the digest and wipes the context, so init must run again before reuse. This macro
// marks builds in which the hardware routine is compiled.
#define QZ_HAVE_SHANI 1
#endif

namespace qz {
namespace {

// One constant per round, in round order. The portable code adds kK[i] in round i; the SHA-NI code
// loads four at once from kK + 4 * g.
constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must lie between 1 and 31, because shifting a 32-bit value by 32 is undefined.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t load_be32(const uint8_t* p) {
  uint32_t v;
  // memcpy permits an unaligned p. On a little-endian host the swap then turns bytes 01 02 03 04
  // into 0x01020304.
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

using BlocksFn = void (*)(uint32_t*, const uint8_t*, size_t) noexcept;

BlocksFn pick_blocks() {
  return detail::sha_ni_available() ? detail::sha256_blocks_shani : detail::sha256_blocks_soft;
}

}  // namespace

namespace detail {

// Compression for the context functions goes through here. With nblocks 0 the state is left as it
// was.
void sha256_blocks(uint32_t state[8], const uint8_t* data, size_t nblocks) noexcept {
  static const BlocksFn fn = pick_blocks();  // chosen once, at first use
  fn(state, data, nblocks);
}

bool sha_ni_available() noexcept {
#ifdef QZ_HAVE_SHANI
  return (cpu_extra_features() & kCpuShaNi) != 0;
#else
  return false;
#endif
}

void sha256_blocks_soft(uint32_t state[8], const uint8_t* data, size_t nblocks) noexcept {
  uint32_t w[16];
  while (nblocks--) {
    for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    // The message schedule lives in a 16-word ring, extended in place as the rounds go.
    for (int i = 0; i < 64; ++i) {
      uint32_t wi;
      if (i < 16) {
        wi = w[i];
      } else {
        // Indexes wrap in the ring. For i = 16 the inputs are w[1], w[14] and w[9], and slot 0
        // still holds word 0 until the sum replaces it.
        uint32_t w15 = w[(i - 15) & 15], w2 = w[(i - 2) & 15];
        uint32_t s0 = rotr(w15, 7) ^ rotr(w15, 18) ^ (w15 >> 3);
        uint32_t s1 = rotr(w2, 17) ^ rotr(w2, 19) ^ (w2 >> 10);
        wi = w[i & 15] = w[i & 15] + s0 + w[(i - 7) & 15] + s1;
      }
      uint32_t t1 =
          h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kK[i] + wi;
      uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The order matters: each variable takes its neighbour's old value before that neighbour is
      // overwritten, and e must use d before d becomes c.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // Adds the block's result to the state it started from, modulo 2^32, which chains one block to
    // the next.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
    data += 64;
  }
  // The schedule of a keyed block (HMAC's pads) must not stay behind on the stack.
  secure_wipe(w, sizeof w);
}

#ifdef QZ_HAVE_SHANI
// The target attribute lets this function use SHA instructions without enabling them for the whole
// build. Calling it on a processor without them faults, so pick_blocks asks sha_ni_available
// first.
__attribute__((target("sha,sse4.1,ssse3"))) void sha256_blocks_shani(uint32_t state[8],
                                                                     const uint8_t* data,
                                                                     size_t nblocks) noexcept {
  // Reverses the bytes within each 32-bit lane, the vector form of load_be32.
  const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The instructions keep the state as ABEF and CDGH.
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  __m128i s1 =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  __m128i s0 = _mm_alignr_epi8(tmp, s1, 8);
  s1 = _mm_blend_epi16(s1, tmp, 0xF0);
  while (nblocks--) {
    // Kept for the final addition, the same chaining step the portable code performs.
    const __m128i save0 = s0, save1 = s1;
    __m128i w[4];
    // Sixteen groups of four rounds; w[g % 4] is the group's message, the next ones are extended
    // two groups ahead with msg1/msg2.
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      if (g < 4) {
        w[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)),
                                bswap);
      }
      __m128i msg =
          _mm_add_epi32(w[g % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kK + 4 * g)));
      // Runs two rounds on the low two lanes of msg. The result is the new ABEF, while the old
      // ABEF becomes CDGH, so s0 and s1 trade roles until the second call restores them.
      s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
      if (g >= 3 && g < 15) {
        __m128i& next = w[(g + 1) % 4];
        // Adds the words seven places back. At g = 3, building words 16 to 19, the shift picks
        // words 9 to 12 out of w[2] and w[3].
        next = _mm_add_epi32(next, _mm_alignr_epi8(w[g % 4], w[(g + 3) % 4], 4));
        next = _mm_sha256msg2_epu32(next, w[g % 4]);
      }
      // Moves the upper two message words down for the next two rounds.
      msg = _mm_shuffle_epi32(msg, 0x0E);
      s0 = _mm_sha256rnds2_epu32(s0, s1, msg);
      // Starts the group three ahead by overwriting the oldest slot. It must follow the step
      // above, which still reads that slot's original words.
      if (g >= 1 && g < 13) w[(g + 3) % 4] = _mm_sha256msg1_epu32(w[(g + 3) % 4], w[g % 4]);
    }
    s0 = _mm_add_epi32(s0, save0);
    s1 = _mm_add_epi32(s1, save1);
    data += 64;
  }
  // Undoes the opening shuffles, turning ABEF and CDGH back into a to d and e to h.
  tmp = _mm_shuffle_epi32(s0, 0x1B);
  s1 = _mm_shuffle_epi32(s1, 0xB1);
  s0 = _mm_blend_epi16(tmp, s1, 0xF0);
  s1 = _mm_alignr_epi8(s1, tmp, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), s0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), s1);
}
#else
// Keeps the name defined on other targets, where pick_blocks refers to it but does not choose it.
void sha256_blocks_shani(uint32_t state[8], const uint8_t* data, size_t nblocks) noexcept {
  sha256_blocks_soft(state, data, nblocks);
}
#endif

}  // namespace detail

void sha256_init(SHA256_CTX* ctx) noexcept {
  ctx->datalen = 0;
  ctx->bitlen = 0;
  std::memcpy(ctx->state, kInitial, sizeof kInitial);
}

// Compresses one block straight into the state without touching datalen or bitlen, so final would
// not count it in the message length.
void sha256_transform(SHA256_CTX* ctx, const uint8_t block[64]) noexcept {
  detail::sha256_blocks(ctx->state, block, 1);
}

// Between calls datalen stays within 0 to 63, and bitlen counts compressed blocks only. With 60
// bytes buffered and 10 arriving, 4 complete the block and 6 remain in the buffer.
void sha256_update(SHA256_CTX* ctx, const void* data, size_t len) noexcept {
  if (len == 0) return;  // data may then be null
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (ctx->datalen > 0) {
    size_t take = 64 - ctx->datalen;
    if (take > len) take = len;
    std::memcpy(ctx->data + ctx->datalen, p, take);
    ctx->datalen += static_cast<uint32_t>(take);
    p += take;
    len -= take;
    if (ctx->datalen < 64) return;
    detail::sha256_blocks(ctx->state, ctx->data, 1);
    ctx->bitlen += 512;
    ctx->datalen = 0;
  }
  // Whole blocks straight from the caller's buffer, without copying.
  size_t n = len / 64;
  if (n > 0) {
    detail::sha256_blocks(ctx->state, p, n);
    ctx->bitlen += static_cast<uint64_t>(n) * 512;
    p += n * 64;
    len -= n * 64;
  }
  std::memcpy(ctx->data, p, len);
  ctx->datalen = static_cast<uint32_t>(len);
}

void sha256_final(SHA256_CTX* ctx, uint8_t hash[32]) noexcept {
  // Taken before padding, because the length field covers message bytes alone.
  const uint64_t bits = ctx->bitlen + static_cast<uint64_t>(ctx->datalen) * 8;
  uint32_t i = ctx->datalen;
  ctx->data[i++] = 0x80;
  // The length needs the last 8 bytes of a block. A 55-byte tail gives i = 56 and fits; a 56-byte
  // tail gives i = 57, so this block is zero-filled and compressed, and the length goes into a
  // second one.
  if (i > 56) {
    std::memset(ctx->data + i, 0, 64 - i);
    detail::sha256_blocks(ctx->state, ctx->data, 1);
    i = 0;
  }
  std::memset(ctx->data + i, 0, 56 - i);
  // Writes the bit count most significant byte first, as the standard requires.
  for (int k = 0; k < 8; ++k) ctx->data[56 + k] = static_cast<uint8_t>(bits >> (56 - 8 * k));
  detail::sha256_blocks(ctx->state, ctx->data, 1);
  for (int k = 0; k < 8; ++k) {
    const uint32_t s = ctx->state[k];
    hash[4 * k] = static_cast<uint8_t>(s >> 24);
    hash[4 * k + 1] = static_cast<uint8_t>(s >> 16);
    hash[4 * k + 2] = static_cast<uint8_t>(s >> 8);
    hash[4 * k + 3] = static_cast<uint8_t>(s);
  }
  // The context still holds the message tail and the state, which may derive from a key.
  secure_wipe(ctx, sizeof *ctx);
}

void sha256(const void* data, size_t len, uint8_t hash[32]) noexcept {
  SHA256_CTX ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data, len);
  sha256_final(&ctx, hash);
}

}  // namespace qz
