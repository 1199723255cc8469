// Internals of the TurboQuant quantizer: the quantizer record, its random streams, rotations,
// and the prepared-query object the IVF-TurboQuant search scores many codes against.
//
// Every sum runs in index order in single precision and every formula is evaluated as written,
// so one seed gives bit-identical matrices, codes and estimates in every process.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/types.h"
#include "storage/turboquant.h"

struct QZ_TurboQuantizer {
  size_t dim = 0;
  uint8_t bits = 0;        // the configured budget
  uint8_t polar_bits = 0;  // angle bits b
  size_t projections = 0;  // m; 0 without QJL
  uint64_t seed = 0;
  int use_qjl = 0;
  int use_fhwt = 0;
  std::vector<float> rotation;    // dim x dim row-major; dense kind only
  std::vector<float> fhwt_signs;  // dim values of +-1; Walsh-Hadamard kind only
  std::vector<float> qjl_matrix;  // m x dim row-major; QJL only
  // cosf / sinf of the reconstructed angle of every index 0 .. 2^b - 1: the same values the
  // estimator would compute per pair, looked up instead.
  std::vector<float> cos_table, sin_table;
};

namespace qz::tq {

constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;
constexpr float kSqrtHalfPi = 1.2533141f;
// An all-zero xorshift state never leaves zero (every draw would be equal); such a starting
// state is replaced by this constant.
constexpr uint64_t kZeroStateReplacement = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kSignStreamXor = 0xA11CE55ED5A5EED5ull;
constexpr uint64_t kProjectionStreamXor = 0x1453045112345679ull;
// Most QJL projections per dimension. The count sizes a projections x dimension matrix and is
// read from files, so it needs a bound the format implies; the default is a quarter per
// dimension.
constexpr size_t kMaxProjectionsPerDimension = 8;

// xorshift64* with uniforms in [0, 1] and Box-Muller Gaussians (cosine branch, two steps each).
class Rng {
 public:
  explicit Rng(uint64_t seed) noexcept : s_(seed ? seed : kZeroStateReplacement) {}
  uint64_t step() noexcept {
    s_ ^= s_ >> 12;
    s_ ^= s_ << 25;
    s_ ^= s_ >> 27;
    return s_ * 0x2545F4914F6CDD1Dull;
  }
  uint64_t state() const noexcept { return s_; }
  float uniform01() noexcept;
  float gaussian() noexcept;

 private:
  uint64_t s_;
};

// 2^b as a float (exact for every b the quantizer takes; infinity past 127).
float pow2f(unsigned b) noexcept;
// Quantized angle of the rotated pair (a, c) with b angle bits: floor of the bin position,
// 2^b or more capped at 2^b - 1; a NaN pair gives index 0.
uint32_t angle_index(float a, float c, unsigned b) noexcept;
// Lower edge of the index's bin: (index / 2^b) x 2 pi - pi.
float dequantize_angle(uint32_t index, unsigned b) noexcept;

// In-place scaled Walsh-Hadamard transform of n values (n a power of two).
void fwht(float* x, size_t n) noexcept;
// y = R x and x = R^T y (dim floats each; x and y must not overlap). The inverse of the
// Walsh-Hadamard kind transforms y in place first, so it takes y writable.
void rotate(const QZ_TurboQuantizer& q, const float* x, float* y) noexcept;
void rotate_inverse(const QZ_TurboQuantizer& q, float* y, float* x) noexcept;

// The quantizer's dimension x 2^b parameters checked and its data built; null on refusal.
// Throws std::bad_alloc when memory runs out.
QZ_TurboQuantizer* create(size_t dimension, const QZ_TurboQuantConfig* config);

// Sum of rq_i squared over dim values, in index order.
float norm_sq(const float* v, size_t n) noexcept;

// The estimate for `type` from a prepared query whose squared norm is `query_norm_sq`; -1.0
// for a code that does not fit (see turboquant_inner_product) or an unsupported type.
// `which` selects the estimator: 0 inner product, 1 squared Euclidean, 2 distance by `type`.
float estimate(const QZ_TurboQuantizer& q, const QZ_TurboQuantCode& code,
               const QZ_TurboQuantQuery& query, float query_norm_sq, int which,
               QZ_DistanceType type) noexcept;

// A query prepared once and scored against many codes without allocation. Owns its buffers.
class PreparedQuery {
 public:
  PreparedQuery() = default;
  PreparedQuery(const PreparedQuery&) = delete;
  PreparedQuery& operator=(const PreparedQuery&) = delete;
  ~PreparedQuery() { turboquant_query_destroy(&rec_); }

  // 0, or -1 (null arguments, out of memory); releases an earlier preparation first.
  int prepare(const QZ_TurboQuantizer& q, const float* query) noexcept;
  // turboquant_distance_prepared, bit for bit.
  float distance(const QZ_TurboQuantizer& q, const QZ_TurboQuantCode& code,
                 QZ_DistanceType type) const noexcept {
    return estimate(q, code, rec_, norm_sq_, 2, type);
  }
  float inner_product(const QZ_TurboQuantizer& q, const QZ_TurboQuantCode& code) const noexcept {
    return estimate(q, code, rec_, norm_sq_, 0, QZ_DISTANCE_DOT_PRODUCT);
  }
  const QZ_TurboQuantQuery& record() const noexcept { return rec_; }

 private:
  QZ_TurboQuantQuery rec_{};
  float norm_sq_ = 0.0f;
};

// The squared Euclidean and cosine distances from an inner product and the two squared norms,
// as every TurboQuant score finishes them (the order of the operations fixes the bits).
inline float l2_from_ip(float ip, float code_norm_sq, float query_norm_sq) noexcept {
  const float l2 = (query_norm_sq + code_norm_sq) - 2.0f * ip;
  return l2 < 0.0f ? 0.0f : l2;
}
inline float cosine_from_ip(float ip, float code_norm_sq, float query_norm_sq) noexcept {
  const float den = std::sqrt(code_norm_sq * query_norm_sq);
  if (den <= 0.0f) return 1.0f;
  const float c = ip / den;
  if (c > 1.0f) return 0.0f;
  return 1.0f - (c < -1.0f ? -1.0f : c);
}

}  // namespace qz::tq
