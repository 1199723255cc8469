// The TurboQuant estimate over lane-blocked codes. Each lane of a block carries one entry and
// runs the estimator's own arithmetic in its own order (pairs in order, projections in order,
// separate multiplies and adds), so every lane equals turboquant_distance_prepared bit for bit;
// vectorisation only ever works across lanes.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "index/ivfturboquant.hpp"
#include "search/kernels.hpp"

namespace qz::ivf {
namespace {

#define QZ_ALWAYS_INLINE __attribute__((always_inline)) inline

// Above this many table floats per query the per-pair terms are computed per entry instead.
constexpr size_t kMaxPairTerms = size_t{1} << 16;

QZ_ALWAYS_INLINE float lane_f32(const uint8_t* col, size_t lane) noexcept {
  const uint32_t bits = uint32_t{col[lane]} | (uint32_t{col[kLanes + lane]} << 8) |
                        (uint32_t{col[2 * kLanes + lane]} << 16) |
                        (uint32_t{col[3 * kLanes + lane]} << 24);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

QZ_ALWAYS_INLINE uint32_t lane_u16(const uint8_t* col, size_t lane) noexcept {
  return uint32_t{col[lane]} | (uint32_t{col[kLanes + lane]} << 8);
}

// The estimator's tail for one lane, as in qz::tq::estimate.
QZ_ALWAYS_INLINE float finish(QZ_DistanceType type, float ip, float cn, float qn) noexcept {
  if (type == QZ_DISTANCE_DOT_PRODUCT) return -ip;
  if (type == QZ_DISTANCE_EUCLIDEAN) {
    const float l2 = (qn + cn) - 2.0f * ip;
    return l2 < 0.0f ? 0.0f : l2;
  }
  const float den = std::sqrt(cn * qn);
  if (den <= 0.0f) return 1.0f;
  const float c = ip / den;
  if (c > 1.0f) return 0.0f;
  return 1.0f - (c < -1.0f ? -1.0f : c);
}

template <bool Table>
QZ_ALWAYS_INLINE void tq_block(const QZ_TurboQuantizer& q, const TqLayout& lay,
                               const TqQueryTables& t, QZ_DistanceType type, const uint8_t* blk,
                               float* out) noexcept {
  const size_t pairs = lay.pairs, m = lay.m;
  const size_t bins = q.cos_table.size();
  float polar[kLanes] = {}, cn[kLanes] = {}, sum[kLanes] = {};
  for (size_t i = 0; i < pairs; ++i) {
    const uint8_t* rcol = blk + (4 * i) * kLanes;
    const uint8_t* acol = blk + (lay.angles_at() + 2 * i) * kLanes;
    const float* terms = Table ? t.pair_terms.data() + i * bins : nullptr;
    const float rq0 = t.rq[2 * i], rq1 = t.rq[2 * i + 1];
    for (size_t l = 0; l < kLanes; ++l) {
      const float r = lane_f32(rcol, l);
      const uint32_t a = lane_u16(acol, l);
      float term;
      if constexpr (Table) {
        term = terms[a];
      } else {
        term = q.cos_table[a] * rq0 + q.sin_table[a] * rq1;
      }
      polar[l] += r * term;
      cn[l] += r * r;
    }
  }
  const bool qjl = m != 0 && t.proj;
  if (qjl) {
    for (size_t p = 0; p < m; ++p) {
      const auto* scol = reinterpret_cast<const int8_t*>(blk + (lay.signs_at() + p) * kLanes);
      const float pp = t.proj[p];
      for (size_t l = 0; l < kLanes; ++l) sum[l] += static_cast<float>(scol[l]) * pp;
    }
  }
  const uint8_t* ncol = blk + lay.norm_at() * kLanes;
  const float mf = static_cast<float>(m);
  for (size_t l = 0; l < kLanes; ++l) {
    float qjl_part = 0.0f;
    if (qjl) qjl_part = ((tq::kSqrtHalfPi * lane_f32(ncol, l)) / mf) * sum[l];
    out[l] = finish(type, qjl_part + polar[l], cn[l], t.query_norm_sq);
  }
}

template <bool Table>
void tq_generic(const QZ_TurboQuantizer& q, const TqLayout& lay, const TqQueryTables& t,
                QZ_DistanceType type, const Blocked<uint8_t>& codes, float* out) noexcept {
  for (size_t b = 0; b < codes.blocks(); ++b)
    tq_block<Table>(q, lay, t, type, codes.block(b), out + b * kLanes);
}

#if defined(__x86_64__)
// The same source compiled for AVX2, so the lane loops widen (gathers for the table lookups).
template <bool Table>
__attribute__((target("avx2"))) void tq_avx2(const QZ_TurboQuantizer& q, const TqLayout& lay,
                                             const TqQueryTables& t, QZ_DistanceType type,
                                             const Blocked<uint8_t>& codes, float* out) noexcept {
  for (size_t b = 0; b < codes.blocks(); ++b)
    tq_block<Table>(q, lay, t, type, codes.block(b), out + b * kLanes);
}
#endif

}  // namespace

void tq_query_tables(const QZ_TurboQuantizer& q, const tq::PreparedQuery& pq, TqQueryTables& out) {
  const QZ_TurboQuantQuery& rec = pq.record();
  out.rq = rec.rotated_query;
  out.proj = rec.qjl_projected;
  out.query_norm_sq = tq::norm_sq(rec.rotated_query, q.dim);
  out.pair_terms.clear();
  const size_t pairs = q.dim / 2, bins = q.cos_table.size();
  if (bins == 0 || pairs > kMaxPairTerms / bins) return;
  out.pair_terms.resize(pairs * bins);
  for (size_t i = 0; i < pairs; ++i) {
    const float rq0 = out.rq[2 * i], rq1 = out.rq[2 * i + 1];
    float* row = out.pair_terms.data() + i * bins;
    for (size_t a = 0; a < bins; ++a) row[a] = q.cos_table[a] * rq0 + q.sin_table[a] * rq1;
  }
}

void tq_score_blocked(const QZ_TurboQuantizer& q, const TqLayout& lay, const TqQueryTables& t,
                      QZ_DistanceType type, const Blocked<uint8_t>& codes, float* out) noexcept {
  const bool table = !t.pair_terms.empty();
#if defined(__x86_64__)
  if (kernels::active_path() != kernels::Path::Scalar) {
    if (table) return tq_avx2<true>(q, lay, t, type, codes, out);
    return tq_avx2<false>(q, lay, t, type, codes, out);
  }
#endif
  if (table) return tq_generic<true>(q, lay, t, type, codes, out);
  tq_generic<false>(q, lay, t, type, codes, out);
}

void tq_encode_packed(const QZ_TurboQuantizer& q, const TqLayout& lay, const float* x, uint8_t* out) {
  std::unique_ptr<QZ_TurboQuantCode, void (*)(QZ_TurboQuantCode*)> code(turboquant_encode(&q, x),
                                                                          turboquant_code_destroy);
  if (!code) throw std::bad_alloc();
  std::memcpy(out, code->radii, lay.pairs * sizeof(float));
  std::memcpy(out + lay.angles_at(), code->angle_indices, lay.pairs * sizeof(uint16_t));
  if (lay.m) {
    if (code->qjl_signs)
      std::memcpy(out + lay.signs_at(), code->qjl_signs, lay.m);
    else
      std::memset(out + lay.signs_at(), 0, lay.m);
  }
  std::memcpy(out + lay.norm_at(), &code->residual_norm, sizeof(float));
}

}  // namespace qz::ivf
