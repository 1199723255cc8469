/*
 * Stores float vectors as small integer codes together with the bounds needed to decode them.
 * Bounds come either from the vector itself or from a record trained over many rows, which carries
 * no codes and serves as the range for quantize_against. Encoding maps a value linearly onto 0 to
 * the largest code and decoding reverses it. Distances decode the whole vector into a scratch
 * buffer and then run an ordinary float kernel. Records own their arrays, which come from the C
 * allocator and are released by scalar_quant_vector_destroy.
 */
#include "storage/scalar_quant.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/enum_arg.hpp"
#include "core/per_thread.hpp"
#include "math/kernels.hpp"
#include "quant/scalar_quant.hpp"

namespace qz::sq {
namespace {

constexpr float kFloatMax = 3.4028235e38f;

// 8 bits give 255 and 16 give 65535. The width must be below 32, or the shift would be undefined.
inline uint32_t max_code(uint8_t bits) { return (uint32_t{1} << bits) - 1u; }

// Record with zeroed fields and `nbounds` floats per bound array; codes only when asked.
QZ_ScalarQuantVector* alloc_record(size_t dim, uint8_t bits, int per_dimension, size_t nbounds,
                                   bool with_codes) noexcept {
  size_t bound_bytes;
  if (!checked_mul(nbounds, sizeof(float), &bound_bytes)) return nullptr;
  size_t code_bytes = scalar_quant_bytes_needed(dim, bits);
  if (code_bytes == 0) return nullptr;
  // Zeroed memory makes every pointer null from the start, so the failure path below can hand a
  // half-built record to scalar_quant_vector_destroy.
  auto* v = static_cast<QZ_ScalarQuantVector*>(std::calloc(1, sizeof(QZ_ScalarQuantVector)));
  if (!v) return nullptr;
  v->dimension = dim;
  v->bits = bits;
  v->per_dimension = per_dimension;
  v->bytes_per_vector = code_bytes;
  v->min_vals = static_cast<float*>(std::malloc(bound_bytes));
  v->max_vals = static_cast<float*>(std::malloc(bound_bytes));
  // The codes must start at 0, because scalar_quantize leaves them untouched when the range is
  // empty. Without codes the pointer stays null, which decode and the distances refuse.
  if (with_codes) v->quantized = static_cast<uint8_t*>(std::calloc(code_bytes, 1));
  if (!v->min_vals || !v->max_vals || (with_codes && !v->quantized)) {
    scalar_quant_vector_destroy(v);
    return nullptr;
  }
  return v;
}

// 16-bit codes are stored low byte first whatever the host's order. In the packed form an even
// index takes the high half of the byte: 0x3A holds 3 for i = 0 and 10 for i = 1.
inline uint32_t read_code(const uint8_t* q, size_t i, uint8_t bits) {
  switch (bits) {
    case 8:
      return q[i];
    case 16:
      return uint32_t{q[2 * i]} | (uint32_t{q[2 * i + 1]} << 8);
    default:
      return (i & 1) ? (q[i / 2] & 0x0Fu) : (q[i / 2] >> 4);
  }
}

}  // namespace

uint32_t encode_value(float x, float lo, float hi, uint32_t maxq) noexcept {
  float r = hi - lo;
  // An empty or reversed range has no scale to divide by. Code 0 decodes to lo, which is exact for
  // a constant component.
  if (r <= 0.0f) return 0;
  float t = (x - lo) / r;
  if (!(t > 0.0f)) t = 0.0f;  // also a NaN: its conversion to an integer would be undefined
  if (t > 1.0f) t = 1.0f;
  // Adding 0.5 before truncation rounds to the nearest code. For x = 0.5 in [0, 1] with maxq 255,
  // 127.5 + 0.5 gives 128. Values outside the range were clamped to its ends above.
  float scaled = t * static_cast<float>(maxq) + 0.5f;
  auto code = static_cast<uint32_t>(scaled);
  return code > maxq ? maxq : code;
}

float decode_value(uint32_t code, float lo, float hi, uint32_t maxq) noexcept {
  // Code 0 gives lo and maxq gives the top of the range; 128 of 255 over [0, 1] comes back as
  // about 0.502.
  float ratio = static_cast<float>(code) / static_cast<float>(maxq);
  return ratio * (hi - lo) + lo;
}

void encode_into(const float* x, size_t dim, uint8_t bits, bool per_dimension, const float* lo,
                 const float* hi, uint8_t* out) noexcept {
  const uint32_t maxq = max_code(bits);
  // Packed codes are ORed in two to a byte, so old contents must be cleared. With an odd dimension
  // the low half of the last byte stays 0.
  std::memset(out, 0, scalar_quant_bytes_needed(dim, bits));
  for (size_t i = 0; i < dim; ++i) {
    size_t b = per_dimension ? i : 0;
    uint32_t c = encode_value(x[i], lo[b], hi[b], maxq);
    switch (bits) {
      case 8:
        out[i] = static_cast<uint8_t>(c);
        break;
      case 16:
        out[2 * i] = static_cast<uint8_t>(c & 0xFFu);
        out[2 * i + 1] = static_cast<uint8_t>(c >> 8);
        break;
      default:
        out[i / 2] |= static_cast<uint8_t>((i & 1) ? c : (c << 4));
        break;
    }
  }
}

// Encodes x with bounds taken from another record, typically a trained one. Components beyond
// those bounds are clamped, so they decode to the nearest end.
QZ_ScalarQuantVector* quantize_against(const QZ_ScalarQuantVector& range, const float* x,
                                       uint8_t bits, int per_dimension) noexcept {
  if (!x || !range.min_vals || !range.max_vals || !valid_bits(bits) || range.dimension == 0)
    return nullptr;
  if (per_dimension && !range.per_dimension) return nullptr;  // one pair cannot feed dim pairs
  const size_t dim = range.dimension;
  const size_t nb = per_dimension ? dim : 1;
  QZ_ScalarQuantVector* v = alloc_record(dim, bits, per_dimension, nb, true);
  if (!v) return nullptr;
  // The bounds are copied, so the new record can outlive the range it was made from.
  std::memcpy(v->min_vals, range.min_vals, nb * sizeof(float));
  std::memcpy(v->max_vals, range.max_vals, nb * sizeof(float));
  encode_into(x, dim, bits, per_dimension != 0, v->min_vals, v->max_vals, v->quantized);
  return v;
}

int decode(const QZ_ScalarQuantVector& v, float* out) noexcept {
  if (!out || !v.quantized || !v.min_vals || !v.max_vals) return -1;
  const size_t dim = v.dimension;
  if (dim == 0) return 0;
  const bool per = v.per_dimension != 0;
  // Codes of an unsupported width cannot be unpacked, so each component takes its lower bound and
  // the call still succeeds.
  if (!valid_bits(v.bits)) {
    for (size_t i = 0; i < dim; ++i) out[i] = v.min_vals[per ? i : 0];
    return 0;
  }
  // The record's fields are public; never read past the codes it claims to hold.
  if (v.bytes_per_vector < scalar_quant_bytes_needed(dim, v.bits)) return -1;
  const uint32_t maxq = max_code(v.bits);
  if (per) {
    for (size_t i = 0; i < dim; ++i)
      out[i] = decode_value(read_code(v.quantized, i, v.bits), v.min_vals[i], v.max_vals[i], maxq);
  } else {
    const float lo = v.min_vals[0], hi = v.max_vals[0];
    for (size_t i = 0; i < dim; ++i)
      out[i] = decode_value(read_code(v.quantized, i, v.bits), lo, hi, maxq);
  }
  return 0;
}

float distance(const float* query, const QZ_ScalarQuantVector& v, QZ_DistanceType type,
               float* scratch) noexcept {
  // scratch must have room for v.dimension floats and is overwritten. A trained record fails here,
  // as it has no codes.
  if (!query || !v.quantized) return kernels::kScoreFailed;
  if (decode(v, scratch) != 0) return kernels::kScoreFailed;
  // The same checks distance() applies to a zero-length pair or an unknown type.
  if (!valid_distance(type)) return kernels::kScoreFailed;
  if (v.dimension == 0)
    return type == QZ_DISTANCE_COSINE ? kernels::kCosinePairFailed : kernels::kScoreFailed;
  return kernels::ordered(type, query, scratch, v.dimension);
}

}  // namespace qz::sq

extern "C" {

QZ_API size_t scalar_quant_bytes_needed(size_t dimension, uint8_t bits) {
  // 0 stands for both empty input and overflow, so callers that allocate treat it as a failure.
  if (dimension == 0 || bits == 0) return 0;
  size_t total;
  if (!qz::checked_mul(dimension, size_t{bits}, &total) ||
      !qz::checked_add(total, size_t{7}, &total))
    return 0;
  // Adding 7 first rounds up to whole bytes: 5 components at 4 bits are 20 bits, and 27 / 8 gives
  // 3.
  return total / 8;
}

// Finds bounds only and encodes nothing; the result is meant to be passed on as a range. The
// caller must destroy it.
QZ_API QZ_ScalarQuantVector* scalar_quantize_train(const float* data, size_t count,
                                                   size_t dimension,
                                                   const QZ_ScalarQuantConfig* config) {
  using namespace qz::sq;
  if (!data || !config || count == 0 || dimension == 0 || !valid_bits(config->bits)) return nullptr;
  size_t total;
  if (!qz::checked_mul(count, dimension, &total)) return nullptr;
  const bool per = config->per_dimension != 0;
  QZ_ScalarQuantVector* v =
      alloc_record(dimension, config->bits, config->per_dimension, per ? dimension : 1, false);
  if (!v) return nullptr;
  const size_t nb = per ? dimension : 1;
  for (size_t i = 0; i < nb; ++i) {
    // The reversed start lets the first ordinary value set both bounds. NaN fails both comparisons
    // below and leaves them alone.
    v->min_vals[i] = kFloatMax;
    v->max_vals[i] = -kFloatMax;
  }
  for (size_t r = 0; r < count; ++r) {
    const float* row = data + r * dimension;
    for (size_t i = 0; i < dimension; ++i) {
      // With one shared pair, every component of every row widens the same bounds.
      const size_t b = per ? i : 0;
      const float x = row[i];
      if (x < v->min_vals[b]) v->min_vals[b] = x;
      if (x > v->max_vals[b]) v->max_vals[b] = x;
    }
  }
  return v;
}

QZ_API QZ_ScalarQuantVector* scalar_quantize(const float* data, size_t dimension,
                                             const QZ_ScalarQuantConfig* config) {
  using namespace qz::sq;
  if (!data || !config || dimension == 0 || !valid_bits(config->bits)) return nullptr;
  const bool per = config->per_dimension != 0;
  QZ_ScalarQuantVector* v =
      alloc_record(dimension, config->bits, config->per_dimension, per ? dimension : 1, true);
  if (!v) return nullptr;
  if (per) {
    // Every range is 0, so every code stays 0 and decoding returns the vector exactly.
    std::memcpy(v->min_vals, data, dimension * sizeof(float));
    std::memcpy(v->max_vals, data, dimension * sizeof(float));
    return v;
  }
  float lo = data[0], hi = data[0];
  for (size_t i = 1; i < dimension; ++i) {
    if (data[i] < lo) lo = data[i];
    if (data[i] > hi) hi = data[i];
  }
  v->min_vals[0] = lo;
  v->max_vals[0] = hi;
  // A constant vector skips encoding, and its zeroed codes decode to lo. Otherwise the vector's
  // own extremes take the end codes: 0, 0.5 and 1 at 4 bits become 0, 8 and 15.
  if (hi - lo > 0.0f) encode_into(data, dimension, config->bits, false, &lo, &hi, v->quantized);
  return v;
}

QZ_API int scalar_dequantize(const QZ_ScalarQuantVector* sqv, float* output) {
  if (!sqv) return -1;
  return qz::sq::decode(*sqv, output);
}

QZ_API float scalar_quant_distance(const float* query, const QZ_ScalarQuantVector* sqv,
                                   int distance_type) {
  if (!query || !sqv || !sqv->quantized) return -1.0f;
  if (!qz::valid_distance_raw(distance_type)) return -1.0f;  // distance() refuses it too
  return qz::guarded(-1.0f, [&] {
    // Per-thread decode buffer: grows to the largest dimension seen, then never allocates.
    std::vector<float>& scratch = qz::PerThread<std::vector<float>>::ref();
    // The resize may throw, so it happens inside the guarded call. The buffer's contents last only
    // until the next call on this thread.
    if (scratch.size() < sqv->dimension) scratch.resize(sqv->dimension);
    return qz::sq::distance(query, *sqv, static_cast<QZ_DistanceType>(distance_type),
                            scratch.data());
  });
}

// Every array is passed to free, so a record filled in by hand must also use malloc-family memory
// for its fields. Null fields are fine.
QZ_API void scalar_quant_vector_destroy(QZ_ScalarQuantVector* sqv) {
  if (!sqv) return;
  std::free(sqv->quantized);
  std::free(sqv->min_vals);
  std::free(sqv->max_vals);
  std::free(sqv);
}

}  // extern "C"
