// AES-256 (FIPS 197): AES-NI when the processor has it, else a constant-time software cipher:
// byte shuffles (SSSE3) where they exist, a portable form everywhere else.
//
// The shuffle path looks the S-box up sixteen entries at a time: every one of the sixteen rows is
// read for every byte and the wanted entry kept by a mask, so no address depends on the data.
//
// The portable path holds the 16 state bytes in two 64-bit words (column-major, as FIPS 197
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

// The S-box and its inverse, computed at compile time; read only whole, row by row.
struct SboxTables {
  alignas(16) uint8_t fwd[256];
  alignas(16) uint8_t inv[256];
  constexpr SboxTables() : fwd{}, inv{} {
    for (int x = 0; x < 256; ++x) {
      uint8_t b = 0;  // x^254
      if (x != 0) {
        uint8_t r = 1, base = static_cast<uint8_t>(x);
        for (int e = 254; e > 0; e >>= 1) {
          if (e & 1) r = gf_mul(r, base);
          base = gf_mul(base, base);
        }
        b = r;
      }
      uint8_t s = 0x63;
      for (int k = 0; k < 5; ++k) s ^= static_cast<uint8_t>((b << k) | (b >> ((8 - k) & 7)));
      fwd[x] = s;
      inv[s] = static_cast<uint8_t>(x);
    }
  }
};

#ifdef QZ_HAVE_AESNI
#define QZ_SSSE3_TARGET __attribute__((target("ssse3")))

constexpr SboxTables kSbox{};

// S-box lookups for n states at once: each row is loaded once and applied to all of them, and
// four partial results per state keep the OR chains short.
template <int n>
QZ_SSSE3_TARGET inline void lookup16(const uint8_t* table, __m128i* x) {
  const __m128i nib = _mm_set1_epi8(0x0F);
  __m128i lo[n], hi[n], acc[n][4];
  for (int j = 0; j < n; ++j) {
    lo[j] = _mm_and_si128(x[j], nib);
    hi[j] = _mm_and_si128(_mm_srli_epi16(x[j], 4), nib);
    for (int a = 0; a < 4; ++a) acc[j][a] = _mm_setzero_si128();
  }
  for (int h = 0; h < 16; ++h) {
    const __m128i row = _mm_load_si128(reinterpret_cast<const __m128i*>(table + 16 * h));
    const __m128i hv = _mm_set1_epi8(static_cast<char>(h));
    for (int j = 0; j < n; ++j) {
      const __m128i hit = _mm_cmpeq_epi8(hi[j], hv);
      acc[j][h & 3] = _mm_or_si128(acc[j][h & 3], _mm_and_si128(_mm_shuffle_epi8(row, lo[j]), hit));
    }
  }
  for (int j = 0; j < n; ++j) {
    x[j] = _mm_or_si128(_mm_or_si128(acc[j][0], acc[j][1]), _mm_or_si128(acc[j][2], acc[j][3]));
  }
}

QZ_SSSE3_TARGET inline __m128i xtime16(__m128i x) {
  const __m128i high = _mm_cmplt_epi8(x, _mm_setzero_si128());  // bytes whose top bit is set
  return _mm_xor_si128(_mm_add_epi8(x, x), _mm_and_si128(high, _mm_set1_epi8(0x1B)));
}

// Shuffle controls: byte k of the result is byte idx[k] of the source.
struct Shuffles {
  alignas(16) uint8_t rot1[16];  // byte i of a column takes byte i + 1 of that column
  alignas(16) uint8_t rot2[16];
  alignas(16) uint8_t shift[16];      // ShiftRows
  alignas(16) uint8_t inv_shift[16];  // InvShiftRows
  constexpr Shuffles() : rot1{}, rot2{}, shift{}, inv_shift{} {
    for (int k = 0; k < 16; ++k) {
      rot1[k] = static_cast<uint8_t>((k & ~3) | ((k + 1) & 3));
      rot2[k] = static_cast<uint8_t>((k & ~3) | ((k + 2) & 3));
    }
    for (int c = 0; c < 4; ++c) {
      for (int r = 0; r < 4; ++r) {
        shift[r + 4 * c] = static_cast<uint8_t>(r + 4 * ((c + r) % 4));
        inv_shift[r + 4 * c] = static_cast<uint8_t>(r + 4 * ((c + 4 - r) % 4));
      }
    }
  }
};
constexpr Shuffles kShuffles{};

QZ_SSSE3_TARGET inline __m128i shuffle(__m128i x, const uint8_t* idx) {
  return _mm_shuffle_epi8(x, _mm_load_si128(reinterpret_cast<const __m128i*>(idx)));
}

QZ_SSSE3_TARGET inline __m128i col_rot16(__m128i x, int n) {
  return shuffle(x, n == 1 ? kShuffles.rot1 : kShuffles.rot2);
}

QZ_SSSE3_TARGET inline __m128i mix16(__m128i x) {
  const __m128i r1 = col_rot16(x, 1);
  const __m128i t = _mm_xor_si128(x, r1);
  return _mm_xor_si128(_mm_xor_si128(xtime16(t), r1), col_rot16(t, 2));
}

QZ_SSSE3_TARGET inline __m128i inv_mix16(__m128i x) {
  x = _mm_xor_si128(x, xtime16(xtime16(_mm_xor_si128(x, col_rot16(x, 2)))));
  return mix16(x);
}

QZ_SSSE3_TARGET inline __m128i shift_rows16(__m128i x, bool inverse) {
  return shuffle(x, inverse ? kShuffles.inv_shift : kShuffles.shift);
}

QZ_SSSE3_TARGET inline __m128i ld16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

QZ_SSSE3_TARGET __m128i vec_encrypt(const uint8_t rk[15][16], __m128i s) {
  s = _mm_xor_si128(s, ld16(rk[0]));
  for (int round = 1; round <= 14; ++round) {
    lookup16<1>(kSbox.fwd, &s);
    s = shift_rows16(s, false);
    if (round != 14) s = mix16(s);
    s = _mm_xor_si128(s, ld16(rk[round]));
  }
  return s;
}

// n blocks side by side (CBC decryption has no chain between block decryptions).
template <int n>
QZ_SSSE3_TARGET void vec_decrypt(const uint8_t rk[15][16], __m128i* s) {
  for (int j = 0; j < n; ++j) s[j] = _mm_xor_si128(s[j], ld16(rk[14]));
  for (int round = 13; round >= 0; --round) {
    for (int j = 0; j < n; ++j) s[j] = shift_rows16(s[j], true);
    lookup16<n>(kSbox.inv, s);
    const __m128i k = ld16(rk[round]);
    for (int j = 0; j < n; ++j) {
      s[j] = _mm_xor_si128(s[j], k);
      if (round != 0) s[j] = inv_mix16(s[j]);
    }
  }
}

QZ_SSSE3_TARGET void vec_cbc_encrypt(const uint8_t rk[15][16], uint8_t iv[16], const uint8_t* in,
                                     uint8_t* out, size_t nblocks) {
  __m128i c = ld16(iv);
  for (size_t i = 0; i < nblocks; ++i) {
    c = vec_encrypt(rk, _mm_xor_si128(ld16(in + 16 * i), c));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), c);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(iv), c);
}

QZ_SSSE3_TARGET void vec_cbc_decrypt(const uint8_t rk[15][16], uint8_t iv[16], const uint8_t* in,
                                     uint8_t* out, size_t nblocks) {
  __m128i prev = ld16(iv);
  size_t i = 0;
  for (; i + 4 <= nblocks; i += 4) {
    __m128i c[4], x[4];
    for (int j = 0; j < 4; ++j) x[j] = c[j] = ld16(in + 16 * (i + j));
    vec_decrypt<4>(rk, x);
    for (int j = 0; j < 4; ++j) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * (i + j)), _mm_xor_si128(x[j], prev));
      prev = c[j];
    }
  }
  for (; i < nblocks; ++i) {
    const __m128i c = ld16(in + 16 * i);
    __m128i x = c;
    vec_decrypt<1>(rk, &x);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), _mm_xor_si128(x, prev));
    prev = c;
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(iv), prev);
}
#endif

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

#endif

}  // namespace

namespace {

bool ssse3_available() {
#ifdef QZ_HAVE_AESNI
  return (cpu_extra_features() & kCpuSsse3) != 0;
#else
  return false;
#endif
}

}  // namespace

bool aes_ni_available() noexcept {
#ifdef QZ_HAVE_AESNI
  return (cpu_extra_features() & kCpuAesNi) != 0;
#else
  return false;
#endif
}

Aes256::Aes256(const uint8_t key[32], AesPath path) noexcept {
  if (path == AesPath::Auto || path == AesPath::AesNi) {
    impl_ = aes_ni_available() ? kNi : (ssse3_available() ? kShuffle : kPortable);
  } else if (path == AesPath::Software) {
    impl_ = ssse3_available() ? kShuffle : kPortable;
  } else {
    impl_ = kPortable;
  }
  std::memset(dec_, 0, sizeof dec_);
#ifdef QZ_HAVE_AESNI
  if (impl_ == kNi) {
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
  uint8_t zero[16] = {};
  cbc_encrypt(zero, in, out, 1);
}

void Aes256::decrypt_block(const uint8_t in[16], uint8_t out[16]) const noexcept {
  uint8_t zero[16] = {};
  cbc_decrypt(zero, in, out, 1);
}

void Aes256::cbc_encrypt(uint8_t iv[16], const uint8_t* in, uint8_t* out,
                         size_t nblocks) const noexcept {
#ifdef QZ_HAVE_AESNI
  if (impl_ == kNi) return ni_cbc_encrypt(enc_, iv, in, out, nblocks);
  if (impl_ == kShuffle) return vec_cbc_encrypt(enc_, iv, in, out, nblocks);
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
  if (impl_ == kNi) return ni_cbc_decrypt(dec_, iv, in, out, nblocks);
  if (impl_ == kShuffle) return vec_cbc_decrypt(enc_, iv, in, out, nblocks);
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
