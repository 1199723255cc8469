// AES-256 (FIPS 197): AES-NI when the processor has it, else a constant-time software cipher.
//
// The software path holds the 16 state bytes in two 64-bit words (column-major, as FIPS 197
// numbers them) and works on all eight bytes of a word at once. The S-box is computed, not looked
// up: inversion in GF(2^8) as x^254 by multiplications and squarings, then the affine map. No
// memory access depends on key or data, so its time does not either.
#include <cstring>

#include "core/cpu.hpp"
#include "security/crypto_internal.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#define QZ_HAVE_AESNI 1
#endif

namespace qz {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;

// ---- GF(2^8) on eight bytes at once ----

inline uint64_t xtime8(uint64_t x) {
  return ((x & 0x7F7F7F7F7F7F7F7FULL) << 1) ^ (((x >> 7) & kOnes) * 0x1B);
}

// Lane mask: 0xFF in each byte whose bit `i` is set.
inline uint64_t bit_mask(uint64_t x, int i) { return ((x >> i) & kOnes) * 0xFF; }

inline uint64_t mul8(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  for (int i = 0; i < 8; ++i) {
    r ^= a & bit_mask(b, i);
    a = xtime8(a);
  }
  return r;
}

constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) {
    if (b & 1) r ^= a;
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
    b >>= 1;
  }
  return r;
}

// x -> x^(2^k) is linear over GF(2): the images of the eight basis bits, applied by masks.
struct Frobenius {
  uint64_t image[8];
  constexpr explicit Frobenius(int k) : image{} {
    for (int i = 0; i < 8; ++i) {
      uint8_t v = static_cast<uint8_t>(1u << i);
      for (int s = 0; s < k; ++s) v = gf_mul(v, v);
      image[i] = v * kOnes;
    }
  }
  uint64_t operator()(uint64_t x) const {
    uint64_t r = 0;
    for (int i = 0; i < 8; ++i) r ^= image[i] & bit_mask(x, i);
    return r;
  }
};
constexpr Frobenius kSquare{1}, kPow4{2}, kPow16{4};

// x^254: the inverse of x, and 0 for 0.
inline uint64_t inv8(uint64_t x) {
  const uint64_t x2 = kSquare(x);
  const uint64_t x3 = mul8(x2, x);
  const uint64_t x12 = kPow4(x3);
  const uint64_t x15 = mul8(x12, x3);
  const uint64_t x240 = kPow16(x15);
  const uint64_t x252 = mul8(x240, x12);
  return mul8(x252, x2);
}

template <int k>
inline uint64_t rotl_bytes(uint64_t x) {
  constexpr uint64_t hi = static_cast<uint8_t>(0xFFu << k) * kOnes;
  return ((x << k) & hi) | ((x >> (8 - k)) & ~hi);
}

inline uint64_t sub8(uint64_t x) {
  const uint64_t b = inv8(x);
  return b ^ rotl_bytes<1>(b) ^ rotl_bytes<2>(b) ^ rotl_bytes<3>(b) ^ rotl_bytes<4>(b) ^
         (0x63 * kOnes);
}

inline uint64_t inv_sub8(uint64_t s) {
  return inv8(rotl_bytes<1>(s) ^ rotl_bytes<3>(s) ^ rotl_bytes<6>(s) ^ (0x05 * kOnes));
}

// Rotation of each 4-byte column so that byte i receives byte i + n (n bytes, 1 to 3).
template <int n>
inline uint64_t col_rot(uint64_t x) {
  constexpr uint64_t keep = (0xFFFFFFFFULL >> (8 * n)) * 0x0000000100000001ULL;
  return ((x >> (8 * n)) & keep) | ((x << (32 - 8 * n)) & ~keep);
}

inline uint64_t mix8(uint64_t x) {
  const uint64_t r1 = col_rot<1>(x);
  const uint64_t t = x ^ r1;
  return xtime8(t) ^ r1 ^ col_rot<2>(t);
}

inline uint64_t inv_mix8(uint64_t x) {
  // InvMixColumns is MixColumns after adding 4 * (s[i] ^ s[i + 2]) to each byte.
  x ^= xtime8(xtime8(x ^ col_rot<2>(x)));
  return mix8(x);
}

struct State {
  uint64_t w[2];
};

inline State load_state(const uint8_t* p) {
  State s;
  std::memcpy(s.w, p, 16);
  return s;
}

inline void store_state(const State& s, uint8_t* p) { std::memcpy(p, s.w, 16); }

inline void add_key(State& s, const uint8_t* rk) {
  uint64_t k[2];
  std::memcpy(k, rk, 16);
  s.w[0] ^= k[0];
  s.w[1] ^= k[1];
}

// Byte r + 4c of the result is byte r + 4((c + r) mod 4) (or (c - r) for the inverse).
template <bool inverse>
inline void shift_rows(State& s) {
  uint8_t in[16], out[16];
  std::memcpy(in, s.w, 16);
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) {
      const int from = inverse ? (c + 4 - r) % 4 : (c + r) % 4;
      out[r + 4 * c] = in[r + 4 * from];
    }
  }
  std::memcpy(s.w, out, 16);
}

void soft_encrypt(const uint8_t rk[15][16], const uint8_t in[16], uint8_t out[16]) {
  State s = load_state(in);
  add_key(s, rk[0]);
  for (int round = 1; round <= 14; ++round) {
    s.w[0] = sub8(s.w[0]);
    s.w[1] = sub8(s.w[1]);
    shift_rows<false>(s);
    if (round != 14) {
      s.w[0] = mix8(s.w[0]);
      s.w[1] = mix8(s.w[1]);
    }
    add_key(s, rk[round]);
  }
  store_state(s, out);
}

void soft_decrypt(const uint8_t rk[15][16], const uint8_t in[16], uint8_t out[16]) {
  State s = load_state(in);
  add_key(s, rk[14]);
  for (int round = 13; round >= 0; --round) {
    shift_rows<true>(s);
    s.w[0] = inv_sub8(s.w[0]);
    s.w[1] = inv_sub8(s.w[1]);
    add_key(s, rk[round]);
    if (round != 0) {
      s.w[0] = inv_mix8(s.w[0]);
      s.w[1] = inv_mix8(s.w[1]);
    }
  }
  store_state(s, out);
}

// FIPS 197 key expansion for Nk = 8: 60 words, here as 15 round keys of 16 bytes.
void expand_key(const uint8_t key[32], uint8_t rk[15][16]) {
  uint8_t* w = &rk[0][0];
  std::memcpy(w, key, 32);
  uint8_t rcon = 1;
  for (int i = 8; i < 60; ++i) {
    uint8_t t[4];
    std::memcpy(t, w + 4 * (i - 1), 4);
    if (i % 8 == 0 || i % 8 == 4) {
      if (i % 8 == 0) {  // RotWord
        const uint8_t first = t[0];
        t[0] = t[1];
        t[1] = t[2];
        t[2] = t[3];
        t[3] = first;
      }
      uint32_t word;
      std::memcpy(&word, t, 4);
      const uint64_t sub = sub8(word);
      word = static_cast<uint32_t>(sub);
      std::memcpy(t, &word, 4);
      if (i % 8 == 0) {
        t[0] ^= rcon;
        rcon = gf_mul(rcon, 2);
      }
    }
    for (int b = 0; b < 4; ++b) w[4 * i + b] = static_cast<uint8_t>(w[4 * (i - 8) + b] ^ t[b]);
    secure_wipe(t, sizeof t);
  }
}

#ifdef QZ_HAVE_AESNI
#define QZ_AES_TARGET __attribute__((target("aes,sse2")))

QZ_AES_TARGET inline __m128i ld(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
QZ_AES_TARGET inline void st(uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// The FIPS 197 expansion with the key-generation assist: the same round keys as expand_key, in a
// fraction of its time (the software S-box dominates small buffers otherwise).
QZ_AES_TARGET inline __m128i spread(__m128i x) {
  x = _mm_xor_si128(x, _mm_slli_si128(x, 4));
  x = _mm_xor_si128(x, _mm_slli_si128(x, 4));
  return _mm_xor_si128(x, _mm_slli_si128(x, 4));
}

template <int rcon>
QZ_AES_TARGET inline void ni_expand_pair(__m128i& a, __m128i& b, uint8_t* even, uint8_t* odd) {
  a = _mm_xor_si128(spread(a), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(b, rcon), 0xFF));
  st(even, a);
  if (odd) {
    b = _mm_xor_si128(spread(b), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(a, 0), 0xAA));
    st(odd, b);
  }
}

QZ_AES_TARGET void ni_expand_key(const uint8_t key[32], uint8_t rk[15][16]) {
  __m128i a = ld(key), b = ld(key + 16);
  st(rk[0], a);
  st(rk[1], b);
  ni_expand_pair<0x01>(a, b, rk[2], rk[3]);
  ni_expand_pair<0x02>(a, b, rk[4], rk[5]);
  ni_expand_pair<0x04>(a, b, rk[6], rk[7]);
  ni_expand_pair<0x08>(a, b, rk[8], rk[9]);
  ni_expand_pair<0x10>(a, b, rk[10], rk[11]);
  ni_expand_pair<0x20>(a, b, rk[12], rk[13]);
  ni_expand_pair<0x40>(a, b, rk[14], nullptr);
  a = b = _mm_setzero_si128();
}

QZ_AES_TARGET void ni_inverse_keys(const uint8_t enc[15][16], uint8_t dec[15][16]) {
  st(dec[0], ld(enc[14]));
  for (int r = 1; r < 14; ++r) st(dec[r], _mm_aesimc_si128(ld(enc[14 - r])));
  st(dec[14], ld(enc[0]));
}

QZ_AES_TARGET inline __m128i ni_enc(const __m128i* k, __m128i x) {
  x = _mm_xor_si128(x, k[0]);
  for (int r = 1; r < 14; ++r) x = _mm_aesenc_si128(x, k[r]);
  return _mm_aesenclast_si128(x, k[14]);
}

QZ_AES_TARGET void ni_load_keys(const uint8_t rk[15][16], __m128i* k) {
  for (int r = 0; r < 15; ++r) k[r] = ld(rk[r]);
}

QZ_AES_TARGET void ni_cbc_encrypt(const uint8_t rk[15][16], uint8_t iv[16], const uint8_t* in,
                                  uint8_t* out, size_t nblocks) {
  __m128i k[15];
  ni_load_keys(rk, k);
  __m128i c = ld(iv);
  for (size_t i = 0; i < nblocks; ++i) {
    c = ni_enc(k, _mm_xor_si128(ld(in + 16 * i), c));
    st(out + 16 * i, c);
  }
  st(iv, c);
  secure_wipe(k, sizeof k);
}

// CBC decryption has no chain between block decryptions, so eight run side by side.
QZ_AES_TARGET void ni_cbc_decrypt(const uint8_t rk[15][16], uint8_t iv[16], const uint8_t* in,
                                  uint8_t* out, size_t nblocks) {
  __m128i k[15];
  ni_load_keys(rk, k);
  __m128i prev = ld(iv);
  size_t i = 0;
  for (; i + 8 <= nblocks; i += 8) {
    __m128i c[8], x[8];
    for (int j = 0; j < 8; ++j) {
      c[j] = ld(in + 16 * (i + j));
      x[j] = _mm_xor_si128(c[j], k[0]);
    }
    for (int r = 1; r < 14; ++r) {
      for (int j = 0; j < 8; ++j) x[j] = _mm_aesdec_si128(x[j], k[r]);
    }
    for (int j = 0; j < 8; ++j) {
      x[j] = _mm_aesdeclast_si128(x[j], k[14]);
      st(out + 16 * (i + j), _mm_xor_si128(x[j], prev));
      prev = c[j];
    }
  }
  for (; i < nblocks; ++i) {
    const __m128i c = ld(in + 16 * i);
    __m128i x = _mm_xor_si128(c, k[0]);
    for (int r = 1; r < 14; ++r) x = _mm_aesdec_si128(x, k[r]);
    st(out + 16 * i, _mm_xor_si128(_mm_aesdeclast_si128(x, k[14]), prev));
    prev = c;
  }
  st(iv, prev);
  secure_wipe(k, sizeof k);
}

QZ_AES_TARGET void ni_encrypt_block(const uint8_t rk[15][16], const uint8_t in[16],
                                    uint8_t out[16]) {
  __m128i k[15];
  ni_load_keys(rk, k);
  st(out, ni_enc(k, ld(in)));
  secure_wipe(k, sizeof k);
}
#endif

}  // namespace

bool aes_ni_available() noexcept {
#ifdef QZ_HAVE_AESNI
  return (cpu_extra_features() & kCpuAesNi) != 0;
#else
  return false;
#endif
}

Aes256::Aes256(const uint8_t key[32], AesPath path) noexcept {
  ni_ = path != AesPath::Software && aes_ni_available();
  std::memset(dec_, 0, sizeof dec_);
#ifdef QZ_HAVE_AESNI
  if (ni_) {
    ni_expand_key(key, enc_);
    ni_inverse_keys(enc_, dec_);
    return;
  }
#endif
  expand_key(key, enc_);
}

Aes256::~Aes256() {
  secure_wipe(enc_, sizeof enc_);
  secure_wipe(dec_, sizeof dec_);
}

void Aes256::encrypt_block(const uint8_t in[16], uint8_t out[16]) const noexcept {
#ifdef QZ_HAVE_AESNI
  if (ni_) return ni_encrypt_block(enc_, in, out);
#endif
  soft_encrypt(enc_, in, out);
}

void Aes256::decrypt_block(const uint8_t in[16], uint8_t out[16]) const noexcept {
  uint8_t zero[16] = {};
  cbc_decrypt(zero, in, out, 1);
}

void Aes256::cbc_encrypt(uint8_t iv[16], const uint8_t* in, uint8_t* out,
                         size_t nblocks) const noexcept {
#ifdef QZ_HAVE_AESNI
  if (ni_) return ni_cbc_encrypt(enc_, iv, in, out, nblocks);
#endif
  uint8_t x[16];
  for (size_t i = 0; i < nblocks; ++i) {
    for (int b = 0; b < 16; ++b) x[b] = in[16 * i + b] ^ iv[b];
    soft_encrypt(enc_, x, iv);
    std::memcpy(out + 16 * i, iv, 16);
  }
  secure_wipe(x, sizeof x);
}

void Aes256::cbc_decrypt(uint8_t iv[16], const uint8_t* in, uint8_t* out,
                         size_t nblocks) const noexcept {
#ifdef QZ_HAVE_AESNI
  if (ni_) return ni_cbc_decrypt(dec_, iv, in, out, nblocks);
#endif
  uint8_t c[16], x[16];
  for (size_t i = 0; i < nblocks; ++i) {
    std::memcpy(c, in + 16 * i, 16);  // kept before out, which may be the same buffer, changes
    soft_decrypt(enc_, c, x);
    for (int b = 0; b < 16; ++b) out[16 * i + b] = x[b] ^ iv[b];
    std::memcpy(iv, c, 16);
  }
  secure_wipe(x, sizeof x);
}

unsigned pkcs7_padding_length(const uint8_t last_block[16]) noexcept {
  const unsigned p = last_block[15];
  // bad stays 0 only when 1 <= p <= 16 and each of the last p bytes equals p; every byte is read.
  unsigned bad = ((p - 1u) >> 8) | ((16u - p) >> 8);  // p == 0 or p > 16 sets high bits
  for (unsigned i = 0; i < 16; ++i) {
    const unsigned in_pad = ((i - p) >> 8) & 1u;  // i < p, without a branch
    bad |= in_pad * (last_block[15 - i] ^ p);
  }
  const unsigned ok = ((bad | (0u - bad)) >> 31) ^ 1u;  // 1 when bad == 0
  return p * ok;
}

}  // namespace qz
