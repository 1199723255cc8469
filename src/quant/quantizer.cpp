/*
 * Trains a codebook of per-component statistics from sample rows, packs float vectors into codes
 * of 1, 2, 4 or 8 bits per component, and measures distances against those codes. Training fills
 * the codebook once; encoding, decoding and the distances only read it, and a code has meaning
 * only with the codebook that wrote it. Binary codes hold signs, taken after a rotation when the
 * codebook has one, and are compared by differing bits. The other types map each code back to a
 * value and sum squared differences. Saving and loading go through the same fields in the same
 * order, so a change to one must be matched in the other.
 */
#include "specialized/quantizer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/enum_arg.hpp"
#include "core/file_header.hpp"
#include "core/io.hpp"
#include "math/kernels.hpp"
#include "quant/codebook_detail.hpp"
#include "quant/quantizer_internal.hpp"

namespace {

constexpr qz::FileHeader kQuantizerHeader{qz::Magic("QZQT"), 1};
constexpr uint32_t kTypeCount = 5;

// Both tables are indexed by the codebook type, so the type must be checked against kTypeCount
// first. The type with 3 levels still takes 2-bit fields, which leaves the field value 3 unused.
constexpr unsigned kBits[kTypeCount] = {1, 2, 2, 4, 8};
constexpr unsigned kLevels[kTypeCount] = {2, 3, 4, 16, 256};

// (d * bits + 7) / 8 without overflowing for any d.
size_t code_bytes(uint32_t type, size_t d) noexcept {
  // Eight components fill exactly b bytes, so only the remainder needs rounding up. For d = 10 at
  // 4 bits this gives 1 * 4 + (2 * 4 + 7) / 8 = 5 bytes.
  size_t b = kBits[type];
  return d / 8 * b + ((d % 8) * b + 7) / 8;
}

// Fields are packed from the high end of each byte, so component 0 sits in the top bits. With 2
// bits, j = 5 lies in byte 1 and is shifted down by 6 - 2 * 1 = 4.
inline unsigned get_field(const uint8_t* codes, unsigned bits, size_t j) noexcept {
  switch (bits) {
    case 1:
      return (codes[j / 8] >> (7 - j % 8)) & 1u;
    case 2:
      return (codes[j / 4] >> (6 - 2 * (j % 4))) & 3u;
    case 4:
      return (j % 2 == 0) ? (codes[j / 2] >> 4) : (codes[j / 2] & 0x0Fu);
    default:
      return codes[j];
  }
}

// Mirrors get_field. Fields narrower than a byte are ORed in, so the buffer must be zeroed
// beforehand and each field written once; v is not masked and must fit its width, or it would
// spill into a neighbour.
inline void set_field(uint8_t* codes, unsigned bits, size_t j, unsigned v) noexcept {
  switch (bits) {
    case 1:
      codes[j / 8] |= static_cast<uint8_t>(v << (7 - j % 8));
      break;
    case 2:
      codes[j / 4] |= static_cast<uint8_t>(v << (6 - 2 * (j % 4)));
      break;
    case 4:
      codes[j / 2] |= static_cast<uint8_t>((j % 2 == 0) ? v << 4 : v);
      break;
    default:
      codes[j] = static_cast<uint8_t>(v);
      break;
  }
}

// Every mode other than asymmetric takes the mean plus or minus three deviations: a mean of 1 and
// a deviation of 0.5 give [-0.5, 2.5]. Encoding and decoding both come here, which keeps their
// levels aligned.
inline void range_of(const QZ_QuantCodebook& cb, size_t j, float& lo, float& hi) noexcept {
  if (cb.mode == QZ_QUANT_ASYMMETRIC) {
    lo = cb.min_vals[j];
    hi = cb.max_vals[j];
  } else {
    float a = cb.std_vals[j] * 3.0f;
    lo = cb.mean_vals[j] - a;
    hi = a + cb.mean_vals[j];
  }
}

// Level of v among L evenly spaced reconstructions of [lo, hi], rounding half up.
inline unsigned level_of(float v, float lo, float hi, unsigned levels) noexcept {
  // Written as a negation so that a NaN bound is refused along with an empty or reversed range.
  // Level 0 then decodes to lo.
  if (!(lo < hi)) return 0;
  float u = (v - lo) / (hi - lo);
  // Catches values below the range and NaN, whose conversion to unsigned further down would be
  // undefined.
  if (!(u >= 0.0f)) return 0;
  // Values above the range are clamped to the top level. For v = 0.5 in [0, 1] with 16 levels, 0.5
  // * 15 + 0.5 = 8 gives level 8.
  float t = std::min(u, 1.0f) * static_cast<float>(levels - 1) + 0.5f;
  unsigned q = static_cast<unsigned>(t);
  return q > levels - 1 ? levels - 1 : q;
}

// The value decoding gives component j for field value q (never for binary).
inline float reconstruct(const QZ_QuantCodebook& cb, size_t j, unsigned q) noexcept {
  // Ternary fields stand for minus one deviation, zero and plus one deviation of the component;
  // the mean plays no part, just as in encoding.
  if (cb.type == QZ_QUANT_TERNARY) {
    if (q == 2) return cb.std_vals[j];
    if (q == 0) return -cb.std_vals[j];
    return 0.0f;  // 1, and 3 which encoding never writes
  }
  // Field 0 gives lo and the top field gives the other end of the range. Level 8 of 16 over [0, 1]
  // comes back as 8 / 15, about 0.533, so a value inside the range is off by at most about half a
  // step.
  float lo, hi;
  range_of(cb, j, lo, hi);
  const unsigned levels = kLevels[cb.type];
  return lo + (static_cast<float>(q) / static_cast<float>(levels - 1)) * (hi - lo);
}

// Encoding, decoding and the query distance all ask this one question, so they agree on whether
// codes live in the rotated space. A loaded codebook of another type may carry a rotation, and it
// is then ignored.
bool rotates(const QZ_QuantCodebook& cb) noexcept {
  return cb.type == QZ_QUANT_BINARY && cb.use_rabitq != 0 && !cb.rotation.empty();
}

// r = R v, each component an ordered sum over columns. The batch kernel scores v against every
// row of R at once; the negated inner product negates back exactly.
void rotate(const QZ_QuantCodebook& cb, const float* v, float* out) noexcept {
  const size_t n = cb.dimension;
  qz::kernels::score_rows(QZ_DISTANCE_DOT_PRODUCT, v, cb.rotation.data(), n, n, n, out);
  for (size_t i = 0; i < n; ++i) out[i] = -out[i];
}

// The query's sign-bit byte `bi` (components bi*8 .. bi*8+count-1).
inline uint8_t sign_byte(const float* x, size_t bi, size_t count) noexcept {
  // Uses the same >= 0 test as quant_encode, so -0.0 sets its bit and NaN does not. With count 3,
  // the values 1, -2, 0 give 0xA0; bits past count stay 0.
  unsigned b = 0;
  for (size_t k = 0; k < count; ++k)
    if (x[bi * 8 + k] >= 0.0f) b |= 0x80u >> k;
  return static_cast<uint8_t>(b);
}

// Differing bits among the first `dim` of two binary codes; trailing padding is ignored.
float hamming_bits(const uint8_t* a, const uint8_t* b, size_t dim) noexcept {
  // With dim = 11 there is one full byte and rem = 3, so the mask is 0xE0 and keeps the three
  // leading bits of the second byte.
  const size_t full = dim / 8, rem = dim % 8;
  uint64_t count = 0;
  size_t i = 0;
  for (; i + 8 <= full; i += 8) {
    uint64_t x, y;
    // Copying through memcpy allows codes at any alignment. Byte order does not matter, since only
    // the number of differing bits is counted.
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    count += static_cast<uint64_t>(__builtin_popcountll(x ^ y));
  }
  for (; i < full; ++i) count += static_cast<uint64_t>(__builtin_popcount(a[i] ^ b[i]));
  if (rem) {
    unsigned mask = (0xFFu << (8 - rem)) & 0xFFu;
    count += static_cast<uint64_t>(__builtin_popcount((a[full] ^ b[full]) & mask));
  }
  return static_cast<float>(count);
}

// Hamming distance between the sign bits of x (dim floats) and a binary code.
float hamming_query(const float* x, const uint8_t* codes, size_t dim) noexcept {
  // The query's signs are built one byte at a time and compared at once, so no packed copy of the
  // query is needed.
  const size_t full = dim / 8, rem = dim % 8;
  uint64_t count = 0;
  for (size_t bi = 0; bi < full; ++bi)
    count += static_cast<uint64_t>(__builtin_popcount(sign_byte(x, bi, 8) ^ codes[bi]));
  if (rem) {
    unsigned mask = (0xFFu << (8 - rem)) & 0xFFu;
    count +=
        static_cast<uint64_t>(__builtin_popcount((sign_byte(x, full, rem) ^ codes[full]) & mask));
  }
  return static_cast<float>(count);
}

// The gate for encoding, decoding and both distances: the dimension must equal the trained one,
// because the statistics are indexed by component, and the type must be a valid index into kBits
// and kLevels.
bool usable(const QZ_QuantCodebook* cb, size_t dimension) noexcept {
  return cb && dimension == cb->dimension && cb->type < kTypeCount;
}

}  // namespace

namespace qz::quantizer_detail {

std::vector<float> generate_rotation(size_t n, uint64_t seed) {
  size_t cells;
  // Both the cell count and its size in bytes must fit in size_t, otherwise the matrix would be
  // allocated too small for the loops below.
  if (!checked_mul(n, n, &cells) || cells > SIZE_MAX / sizeof(float)) throw std::bad_alloc();
  std::vector<float> r(cells, 0.0f);
  for (size_t i = 0; i < n; ++i) r[i * n + i] = 1.0f;
  if (n < 2) return r;

  uint64_t x = seed ? seed : kDefaultRotationSeed;  // xorshift64 never leaves a non-zero state
  // Keeps the low 31 bits of the state and centres them, giving values in [-1, 1]. The shifts and
  // the order of draws fix the matrix for a given seed; changing either would make codes written
  // under an earlier matrix incomparable with new ones.
  auto draw = [&x]() noexcept {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    int32_t v = static_cast<int32_t>(x & 0x7FFFFFFFu) - 0x3FFFFFFF;
    return static_cast<float>(v) * 0x1p-30f;
  };
  std::vector<float> w(n, 0.0f), acc(n);
  // Reflection v acts on components v and up, so it changes only rows v to n - 1. Entries of w
  // below v are left over from earlier rounds and are not read. The last index is left out, as a
  // reflection of a single component would only flip its sign.
  for (size_t v = 0; v + 1 < n; ++v) {
    float s = 0.0f;
    for (size_t j = v; j < n; ++j) {
      w[j] = draw();
      s += w[j] * w[j];
    }
    // A vector this short cannot be normalised reliably, so its reflection is skipped. The matrix
    // stays orthogonal, and the draws are already consumed, so later rounds are unaffected.
    if (s < 1e-12f) continue;
    const float scale = 1.0f / std::sqrt(s);
    for (size_t j = v; j < n; ++j) w[j] *= scale;
    // R <- (I - 2 w w^T) R. Column sums run row by row so the walk stays contiguous; each
    // column still adds its rows in ascending order.
    std::fill(acc.begin(), acc.end(), 0.0f);
    // These sums must be complete before any row is changed, because they are taken over the rows
    // as they stood before this reflection.
    for (size_t j = v; j < n; ++j) {
      const float* row = &r[j * n];
      const float wj = w[j];
      for (size_t c = 0; c < n; ++c) acc[c] += row[c] * wj;
    }
    for (size_t c = 0; c < n; ++c) acc[c] = 2.0f * acc[c];
    for (size_t j = v; j < n; ++j) {
      float* row = &r[j * n];
      const float wj = w[j];
      for (size_t c = 0; c < n; ++c) row[c] = row[c] - acc[c] * wj;
    }
  }
  return r;
}

}  // namespace qz::quantizer_detail

extern "C" {

QZ_API void quant_config_init(QZ_QuantConfig* config) {
  if (!config) return;
  config->type = QZ_QUANT_8BIT;
  config->mode = QZ_QUANT_SYMMETRIC;
  config->use_rabitq = 0;
  config->rabitq_seed = 0;
}

// Makes two passes over the rows: the first finds the extremes and sums, the second the
// deviations, which need finished means. The caller owns the result and releases it with
// quant_codebook_destroy.
QZ_API QZ_QuantCodebook* quant_train(const float* vectors, size_t count, size_t dimension,
                                     const QZ_QuantConfig* config) {
  return qz::guarded<QZ_QuantCodebook*>(nullptr, [&]() -> QZ_QuantCodebook* {
    if (!vectors || count == 0 || dimension == 0 || !config) return nullptr;
    // Read as raw 32-bit values: a C caller may store any number in these enum fields.
    uint32_t type, mode;
    type = qz::raw_enum(config->type);
    mode = qz::raw_enum(config->mode);
    // A type without a code layout would give empty codes that "succeed"; refuse it here.
    if (type >= kTypeCount) return nullptr;
    // The product itself is not used; the check ensures that the row offsets i * dimension below
    // cannot wrap.
    size_t total;
    if (!qz::checked_mul(count, dimension, &total)) return nullptr;

    auto cb = std::make_unique<QZ_QuantCodebook>();
    cb->type = type;
    cb->mode = mode;
    cb->dimension = dimension;
    cb->ternary_threshold = 0.5f;
    // The starting extremes are reversed so that the first ordinary value replaces both. NaN fails
    // both comparisons, so a column of nothing but NaN keeps min above max, a range that level_of
    // answers with 0.
    cb->min_vals.assign(dimension, FLT_MAX);
    cb->max_vals.assign(dimension, -FLT_MAX);
    cb->mean_vals.assign(dimension, 0.0f);
    cb->std_vals.assign(dimension, 0.0f);

    float* mn = cb->min_vals.data();
    float* mx = cb->max_vals.data();
    float* mean = cb->mean_vals.data();
    float* sd = cb->std_vals.data();
    for (size_t i = 0; i < count; ++i) {
      const float* row = vectors + i * dimension;
      for (size_t j = 0; j < dimension; ++j) {
        float v = row[j];
        if (v < mn[j]) mn[j] = v;
        if (v > mx[j]) mx[j] = v;
        mean[j] += v;
      }
    }
    const float inv = 1.0f / static_cast<float>(count);
    for (size_t j = 0; j < dimension; ++j) mean[j] = mean[j] * inv;
    for (size_t i = 0; i < count; ++i) {
      const float* row = vectors + i * dimension;
      for (size_t j = 0; j < dimension; ++j) {
        float d = row[j] - mean[j];
        sd[j] += d * d;
      }
    }
    for (size_t j = 0; j < dimension; ++j) {
      // The sum is divided by count, not count - 1: a column holding 1 and 3 has mean 2 and
      // deviation 1.
      float s = std::sqrt(sd[j] * inv);
      // The floor keeps every measured deviation positive. A constant column of 1 still gets an
      // empty symmetric range, as 3e-9 vanishes when added to 1 in float; level 0 then decodes to
      // exactly 1.
      sd[j] = s < 1e-9f ? 1e-9f : s;
    }

    // Other types ignore the flag. The seed is stored as given, so 0 stays 0 even though the
    // matrix came from the default seed.
    if (type == QZ_QUANT_BINARY && config->use_rabitq != 0) {
      cb->use_rabitq = 1;
      cb->rabitq_seed = config->rabitq_seed;
      cb->rotation = qz::quantizer_detail::generate_rotation(dimension, config->rabitq_seed);
    }
    return cb.release();
  });
}

// Depends on the type and the dimension passed in, which is not compared with the trained one. A
// result of 0 means the arguments were refused.
QZ_API size_t quant_code_size(const QZ_QuantCodebook* cb, size_t dimension) {
  if (!cb || dimension == 0 || cb->type >= kTypeCount) return 0;
  return code_bytes(cb->type, dimension);
}

QZ_API float quant_memory_ratio(const QZ_QuantCodebook* cb, size_t dimension) {
  size_t size = quant_code_size(cb, dimension);
  if (size == 0) return 0.0f;
  // Compares with 4-byte floats: 128 components at 4 bits take 64 bytes instead of 512, a ratio of
  // 8. The codebook's own size is not counted.
  return static_cast<float>(dimension) * 4.0f / static_cast<float>(size);
}

// The codes buffer must hold quant_code_size bytes; all of them are overwritten.
QZ_API int quant_encode(const QZ_QuantCodebook* cb, const float* vector, size_t dimension,
                        uint8_t* codes) {
  if (!usable(cb, dimension) || !vector || !codes) return -1;
  // set_field ORs into the buffer and zero fields are skipped below, so stale bits would corrupt
  // the result. It also leaves padding bits at 0.
  std::memset(codes, 0, code_bytes(cb->type, dimension));
  return qz::guarded(-1, [&]() -> int {
    const float* src = vector;
    std::vector<float> rotated;
    if (rotates(*cb)) {
      rotated.resize(dimension);
      rotate(*cb, vector, rotated.data());
      src = rotated.data();
    }
    const unsigned bits = kBits[cb->type], levels = kLevels[cb->type];
    for (size_t j = 0; j < dimension; ++j) {
      const float v = src[j];
      unsigned q;
      switch (cb->type) {
        case QZ_QUANT_BINARY:
          q = v >= 0.0f ? 1u : 0u;
          break;
        case QZ_QUANT_TERNARY: {
          // The band is centred on 0, not on the mean.
          const float t = cb->std_vals[j] * cb->ternary_threshold;
          // Both edges belong to the middle field. With deviation 2 and threshold 0.5, t is 1: 1.0
          // gives 1, 1.5 gives 2 and -1.5 gives 0. NaN fails both tests and gives 0.
          q = v > t ? 2u : (v >= -t ? 1u : 0u);
          break;
        }
        default: {
          float lo, hi;
          range_of(*cb, j, lo, hi);
          q = level_of(v, lo, hi, levels);
          break;
        }
      }
      if (q) set_field(codes, bits, j, q);
    }
    return 0;
  });
}

QZ_API int quant_decode(const QZ_QuantCodebook* cb, const uint8_t* codes, size_t dimension,
                        float* output) {
  if (!usable(cb, dimension) || !codes || !output) return -1;
  return qz::guarded(-1, [&]() -> int {
    const unsigned bits = kBits[cb->type];
    if (cb->type == QZ_QUANT_BINARY) {
      // Without a rotation each component comes back as 1 or -1; the magnitude was not stored.
      if (!rotates(*cb)) {
        for (size_t j = 0; j < dimension; ++j) output[j] = get_field(codes, 1, j) ? 1.0f : -1.0f;
        return 0;
      }
      // output = R^T b; each output component adds its rows in ascending order.
      std::vector<float> b(dimension);
      for (size_t a = 0; a < dimension; ++a) b[a] = get_field(codes, 1, a) ? 1.0f : -1.0f;
      std::vector<float> acc(dimension, 0.0f);
      // The rotation is orthogonal, so its transpose undoes it. Scaling whole rows by their sign
      // applies the transpose while reading the matrix contiguously.
      for (size_t a = 0; a < dimension; ++a) {
        const float* row = &cb->rotation[a * dimension];
        const float ba = b[a];
        for (size_t i = 0; i < dimension; ++i) acc[i] += row[i] * ba;
      }
      std::memcpy(output, acc.data(), dimension * sizeof(float));
      return 0;
    }
    for (size_t j = 0; j < dimension; ++j)
      output[j] = reconstruct(*cb, j, get_field(codes, bits, j));
    return 0;
  });
}

// Returns a count of differing bits for binary codes and a squared distance, with no root taken,
// for the rest. Neither can be negative, so -1 marks a failure.
QZ_API float quant_distance(const QZ_QuantCodebook* cb, const float* query, size_t dimension,
                            const uint8_t* codes) {
  if (!usable(cb, dimension) || !query || !codes) return -1.0f;
  return qz::guarded(-1.0f, [&]() -> float {
    if (cb->type == QZ_QUANT_BINARY) {
      if (!rotates(*cb)) return hamming_query(query, codes, dimension);
      std::vector<float> rotated(dimension);
      // The codes hold signs of rotated components, so the query must go through the same matrix
      // before its signs are compared.
      rotate(*cb, query, rotated.data());
      return hamming_query(rotated.data(), codes, dimension);
    }
    // Each component's squared difference to the level its code selects, summed in component
    // order: the value a per-call table of every level would give, without building the table.
    const unsigned bits = kBits[cb->type];
    float sum = 0.0f;
    for (size_t j = 0; j < dimension; ++j) {
      float d = query[j] - reconstruct(*cb, j, get_field(codes, bits, j));
      sum += d * d;
    }
    return sum;
  });
}

// Both codes must come from this codebook. Binary codes were rotated, if at all, when they were
// written, so the matrix is not needed here and nothing is allocated.
QZ_API float quant_distance_qq(const QZ_QuantCodebook* cb, const uint8_t* codes_a,
                               const uint8_t* codes_b, size_t dimension) {
  if (!usable(cb, dimension) || !codes_a || !codes_b) return -1.0f;
  if (cb->type == QZ_QUANT_BINARY) return hamming_bits(codes_a, codes_b, dimension);
  const unsigned bits = kBits[cb->type];
  float sum = 0.0f;
  for (size_t j = 0; j < dimension; ++j) {
    float d = reconstruct(*cb, j, get_field(codes_a, bits, j)) -
              reconstruct(*cb, j, get_field(codes_b, bits, j));
    sum += d * d;
  }
  return sum;
}

QZ_API int quant_codebook_save(const QZ_QuantCodebook* cb, const char* path) {
  return qz::guarded(-1, [&]() -> int {
    if (!cb || !path) return -1;
    // The dimension is stored in 32 bits, and a larger one would be cut short.
    if (cb->dimension > UINT32_MAX) return -1;
    qz::AtomicFile file(path);
    if (!file.file()) return -1;
    qz::Writer w(file.file());
    kQuantizerHeader.write(w);
    w.u32(cb->type);
    w.u32(cb->mode);
    w.u32(static_cast<uint32_t>(cb->dimension));
    w.u32(static_cast<uint32_t>(cb->use_rabitq));
    w.u64(cb->rabitq_seed);
    w.f32(cb->ternary_threshold);
    w.floats(cb->min_vals.data(), cb->dimension);
    w.floats(cb->max_vals.data(), cb->dimension);
    w.floats(cb->mean_vals.data(), cb->dimension);
    w.floats(cb->std_vals.data(), cb->dimension);
    if (cb->use_rabitq != 0) {
      // The loader works out the rotation's size from the dimension alone, so a matrix of another
      // size would make the file unreadable.
      if (cb->rotation.size() != cb->dimension * cb->dimension) return -1;
      w.floats(cb->rotation.data(), cb->rotation.size());
    }
    // The commit is reached only when every write before it succeeded.
    if (!w.ok()) return -1;
    return file.commit() ? 0 : -1;
  });
}

QZ_API QZ_QuantCodebook* quant_codebook_load(const char* path) {
  if (!path) return nullptr;
  FILE* f = qz::open_stream(path, "rb");
  if (!f) return nullptr;
  // The reading runs inside a lambda so that each early return still reaches the one fclose below.
  QZ_QuantCodebook* out = qz::guarded<QZ_QuantCodebook*>(nullptr, [&]() -> QZ_QuantCodebook* {
    qz::Reader r(f);
    uint32_t type, mode, dimension, use_rabitq;
    uint64_t seed;
    float threshold;
    if (!kQuantizerHeader.read(r)) return nullptr;
    if (!r.u32(type) || !r.u32(mode) || !r.u32(dimension) || !r.u32(use_rabitq) || !r.u64(seed) ||
        !r.f32(threshold))
      return nullptr;
    if (dimension == 0 || type >= kTypeCount) return nullptr;

    // Every array the header promises must fit in what the file still holds, and a rotation
    // whose size overflows is refused outright, before anything is allocated.
    const size_t d = dimension;
    // Counts the four statistics arrays, plus the matrix if there is one: d = 128 with a rotation
    // needs 512 + 16384 = 16896 floats.
    size_t floats = 4 * d;
    size_t cells = 0;
    if (use_rabitq != 0) {
      size_t bytes;
      if (!qz::checked_mul3(d, d, sizeof(float), &bytes)) return nullptr;
      cells = d * d;
      if (!qz::checked_add(floats, cells, &floats)) return nullptr;
    }
    if (!r.count(floats, sizeof(float))) return nullptr;

    auto cb = std::make_unique<QZ_QuantCodebook>();
    cb->type = type;
    cb->mode = mode;
    cb->dimension = d;
    cb->use_rabitq = static_cast<int>(use_rabitq);
    cb->rabitq_seed = seed;
    cb->ternary_threshold = threshold;
    using qz::codebook_detail::read_float_array;
    if (!read_float_array(r, d, cb->min_vals) || !read_float_array(r, d, cb->max_vals) ||
        !read_float_array(r, d, cb->mean_vals) || !read_float_array(r, d, cb->std_vals))
      return nullptr;
    if (use_rabitq != 0 && !read_float_array(r, cells, cb->rotation)) return nullptr;
    return cb.release();
  });
  std::fclose(f);
  return out;
}

QZ_API void quant_codebook_destroy(QZ_QuantCodebook* cb) { delete cb; }

}  // extern "C"
