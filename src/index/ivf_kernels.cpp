// Batch scoring of lane-blocked rows. Each of the kLanes lanes of a block carries one row and
// adds its terms in dimension order with the same single-precision operations as the ordered
// kernels, so every lane's result equals distance() bit for bit; the compiler vectorises across
// lanes only. -ffp-contract=off (global) keeps multiplies and adds apart.
#include <cmath>
#include <cstdint>

#include "index/ivf_common.hpp"
#include "search/kernels.hpp"

namespace qz::ivf {
namespace {

#define QZ_ALWAYS_INLINE __attribute__((always_inline)) inline

// Score kinds: the five distance types, plus the unrooted squared sum that places vectors.
enum Kind : int { kEuc = 0, kCos = 1, kDot = 2, kMan = 3, kHam = 4, kL2sq = 5 };

template <int K>
QZ_ALWAYS_INLINE float finish(float acc, float acc2, uint32_t cnt, float qn) noexcept {
  if constexpr (K == kEuc) {
    return std::sqrt(acc);
  } else if constexpr (K == kCos) {
    float na = std::sqrt(qn), nb = std::sqrt(acc2);
    if (na == 0.0f || nb == 0.0f) return 1.0f;
    return 1.0f - acc / (nb * na);
  } else if constexpr (K == kDot) {
    return -acc;
  } else if constexpr (K == kHam) {
    return static_cast<float>(cnt);
  } else {
    return acc;  // Manhattan, squared sum
  }
}

template <int K>
QZ_ALWAYS_INLINE void term(float qd, float x, float& acc, float& acc2, uint32_t& cnt) noexcept {
  if constexpr (K == kEuc || K == kL2sq) {
    float df = qd - x;
    acc += df * df;
  } else if constexpr (K == kCos) {
    acc += qd * x;
    acc2 += x * x;
  } else if constexpr (K == kDot) {
    acc += qd * x;
  } else if constexpr (K == kMan) {
    acc += std::fabs(qd - x);
  } else {
    cnt += static_cast<uint32_t>((qd > 0.0f) != (x > 0.0f));
  }
}

template <int K>
QZ_ALWAYS_INLINE void float_block(const float* q, const float* blk, size_t dim, float qn,
                                  float* out) noexcept {
  float acc[kLanes] = {}, acc2[kLanes] = {};
  uint32_t cnt[kLanes] = {};
  for (size_t d = 0; d < dim; ++d) {
    const float qd = q[d];
    const float* col = blk + d * kLanes;
    for (size_t l = 0; l < kLanes; ++l) term<K>(qd, col[l], acc[l], acc2[l], cnt[l]);
  }
  for (size_t l = 0; l < kLanes; ++l) out[l] = finish<K>(acc[l], acc2[l], cnt[l], qn);
}

// Decoding of one 8-bit code: code / 255 rounded to float. Through double this equals the
// single-precision division for every one of the 256 codes (checked by the tests), and it
// vectorises without a divide.
QZ_ALWAYS_INLINE float code_ratio(uint8_t c) noexcept {
  return static_cast<float>(static_cast<double>(c) * (1.0 / 255.0));
}

template <int K, bool PerDim>
QZ_ALWAYS_INLINE void sq8_block(const float* q, const uint8_t* blk, size_t dim, const float* lo,
                                const float* range, float qn, float* out) noexcept {
  float acc[kLanes] = {}, acc2[kLanes] = {};
  uint32_t cnt[kLanes] = {};
  for (size_t d = 0; d < dim; ++d) {
    const float qd = q[d];
    const float l0 = PerDim ? lo[d] : lo[0];
    const float r0 = PerDim ? range[d] : range[0];
    const uint8_t* col = blk + d * kLanes;
    for (size_t l = 0; l < kLanes; ++l) {
      float x = code_ratio(col[l]) * r0 + l0;
      term<K>(qd, x, acc[l], acc2[l], cnt[l]);
    }
  }
  for (size_t l = 0; l < kLanes; ++l) out[l] = finish<K>(acc[l], acc2[l], cnt[l], qn);
}

float query_norm_sq(const float* q, size_t dim) noexcept {
  float s = 0.0f;
  for (size_t i = 0; i < dim; ++i) s += q[i] * q[i];
  return s;
}

// One set of loops per instruction set; the always-inline bodies take on the caller's target.
#define QZ_IVF_VARIANT(SUFFIX, ATTR)                                                          \
  template <int K>                                                                            \
  ATTR void floats_##SUFFIX(const float* q, const Blocked<float>& rows, float qn,            \
                            float* out) noexcept {                                            \
    const size_t nb = rows.blocks(), dim = rows.width();                                      \
    for (size_t b = 0; b < nb; ++b) float_block<K>(q, rows.block(b), dim, qn, out + b * kLanes); \
  }                                                                                           \
  template <int K, bool PerDim>                                                               \
  ATTR void codes_##SUFFIX(const float* q, const Blocked<uint8_t>& codes, const float* lo,   \
                           const float* range, float qn, float* out) noexcept {               \
    const size_t nb = codes.blocks(), dim = codes.width();                                    \
    for (size_t b = 0; b < nb; ++b)                                                           \
      sq8_block<K, PerDim>(q, codes.block(b), dim, lo, range, qn, out + b * kLanes);          \
  }

QZ_IVF_VARIANT(generic, )
#if defined(__x86_64__)
QZ_IVF_VARIANT(avx2, __attribute__((target("avx2"))))
QZ_IVF_VARIANT(avx512, __attribute__((target("avx512f"))))
#endif

template <int K>
void floats_dispatch(const float* q, const Blocked<float>& rows, float qn, float* out) noexcept {
#if defined(__x86_64__)
  switch (kernels::active_path()) {
    case kernels::Path::Avx512: return floats_avx512<K>(q, rows, qn, out);
    case kernels::Path::Avx2: return floats_avx2<K>(q, rows, qn, out);
    default: break;
  }
#endif
  floats_generic<K>(q, rows, qn, out);
}

template <int K, bool PerDim>
void codes_dispatch(const float* q, const Blocked<uint8_t>& codes, const Sq8Bounds& b, float qn,
                    float* out) noexcept {
  const float* lo = b.lo.data();
  const float* range = b.range.data();
#if defined(__x86_64__)
  switch (kernels::active_path()) {
    case kernels::Path::Avx512: return codes_avx512<K, PerDim>(q, codes, lo, range, qn, out);
    case kernels::Path::Avx2: return codes_avx2<K, PerDim>(q, codes, lo, range, qn, out);
    default: break;
  }
#endif
  codes_generic<K, PerDim>(q, codes, lo, range, qn, out);
}

template <bool PerDim>
void codes_by_type(QZ_DistanceType type, const float* q, const Blocked<uint8_t>& codes,
                   const Sq8Bounds& b, float qn, float* out) noexcept {
  switch (type) {
    case QZ_DISTANCE_EUCLIDEAN: return codes_dispatch<kEuc, PerDim>(q, codes, b, qn, out);
    case QZ_DISTANCE_COSINE: return codes_dispatch<kCos, PerDim>(q, codes, b, qn, out);
    case QZ_DISTANCE_DOT_PRODUCT: return codes_dispatch<kDot, PerDim>(q, codes, b, qn, out);
    case QZ_DISTANCE_MANHATTAN: return codes_dispatch<kMan, PerDim>(q, codes, b, qn, out);
    case QZ_DISTANCE_HAMMING: return codes_dispatch<kHam, PerDim>(q, codes, b, qn, out);
  }
}

void fill_failed(float* out, size_t n) noexcept {
  for (size_t i = 0; i < n; ++i) out[i] = -1.0f;  // what distance() gives for an unknown type
}

}  // namespace

void score_blocked(QZ_DistanceType type, const float* q, const Blocked<float>& rows,
                   float* out) noexcept {
  if (rows.size() == 0) return;
  const size_t dim = rows.width();
  switch (type) {
    case QZ_DISTANCE_EUCLIDEAN: return floats_dispatch<kEuc>(q, rows, 0.0f, out);
    case QZ_DISTANCE_COSINE: return floats_dispatch<kCos>(q, rows, query_norm_sq(q, dim), out);
    case QZ_DISTANCE_DOT_PRODUCT: return floats_dispatch<kDot>(q, rows, 0.0f, out);
    case QZ_DISTANCE_MANHATTAN: return floats_dispatch<kMan>(q, rows, 0.0f, out);
    case QZ_DISTANCE_HAMMING: return floats_dispatch<kHam>(q, rows, 0.0f, out);
  }
  fill_failed(out, rows.padded());
}

void l2sq_blocked(const float* q, const Blocked<float>& rows, float* out) noexcept {
  if (rows.size() == 0) return;
  floats_dispatch<kL2sq>(q, rows, 0.0f, out);
}

void score_sq8_blocked(QZ_DistanceType type, const float* q, const Blocked<uint8_t>& codes,
                       const Sq8Bounds& bounds, float* out) noexcept {
  if (codes.size() == 0) return;
  if (static_cast<unsigned>(type) > 4u || bounds.lo.empty() || bounds.range.empty()) {
    fill_failed(out, codes.padded());
    return;
  }
  const float qn = type == QZ_DISTANCE_COSINE ? query_norm_sq(q, codes.width()) : 0.0f;
  if (bounds.per_dim)
    codes_by_type<true>(type, q, codes, bounds, qn, out);
  else
    codes_by_type<false>(type, q, codes, bounds, qn, out);
}

}  // namespace qz::ivf
