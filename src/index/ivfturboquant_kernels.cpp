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

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "index/ivfturboquant.hpp"
#include "math/kernels.hpp"
#include "quant/turboquant.hpp"

namespace qz::ivf {
namespace {

// Forced inlining makes tq_block take on the instruction set of its caller: the same source
// becomes AVX2 code inside tq_avx2 and baseline code inside tq_generic.
#define QZ_ALWAYS_INLINE __attribute__((always_inline)) inline

// Above this many table floats per query the per-pair terms are computed per entry instead.
constexpr size_t kMaxPairTerms = size_t{1} << 16;

// Byte j of a lane's value lies at col[j * kLanes + lane], lowest byte first. With 16 lanes, lane
// 3 reads offsets 3, 19, 35 and 51; the bytes 00 00 80 3F join to 0x3F800000, which is 1.0.
QZ_ALWAYS_INLINE float lane_f32(const uint8_t* col, size_t lane) noexcept {
  const uint32_t bits = uint32_t{col[lane]} | (uint32_t{col[kLanes + lane]} << 8) |
                        (uint32_t{col[2 * kLanes + lane]} << 16) |
                        (uint32_t{col[3 * kLanes + lane]} << 24);
  float f;
  // Copies the bit pattern; a cast of the integer would convert its value instead.
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Same column scheme with two bytes: 2C and 01 give 0x012C, angle index 300.
QZ_ALWAYS_INLINE uint32_t lane_u16(const uint8_t* col, size_t lane) noexcept {
  return uint32_t{col[lane]} | (uint32_t{col[kLanes + lane]} << 8);
}

// The estimator's tail for one lane, as in qz::tq::estimate.
QZ_ALWAYS_INLINE float finish_tq(QZ_DistanceType type, float ip, float cn, float qn) noexcept {
  // Negated so that smaller means nearer, as with the distances: inner products 0.8 and 0.5 become
  // -0.8 and -0.5, and the larger one ranks first.
  if (type == QZ_DISTANCE_DOT_PRODUCT) return -ip;
  if (type == QZ_DISTANCE_EUCLIDEAN) return tq::l2_from_ip(ip, cn, qn);
  // Whatever is neither dot product nor Euclidean ends here, so callers must refuse other types
  // first, as knn_tq does.
  return tq::cosine_from_ip(ip, cn, qn);
}

// Scores one block of kLanes entries into kLanes floats, unused lanes of a last block included.
// Per lane, polar gathers the inner product of the pairs, cn the squared norm of the code and sum
// the projected signs. Table is a template argument, so the inner loop carries no branch for it.
template <bool Table>
QZ_ALWAYS_INLINE void tq_block(const QZ_TurboQuantizer& q, const TqLayout& lay,
                               const TqQueryTables& t, QZ_DistanceType type, const uint8_t* blk,
                               float* out) noexcept {
  const size_t pairs = lay.pairs, m = lay.m;
  const size_t bins = q.cos_table.size();
  float polar[kLanes] = {}, cn[kLanes] = {}, sum[kLanes] = {};
  for (size_t i = 0; i < pairs; ++i) {
    // Each byte of the code takes kLanes bytes in the block. The radius of pair 2 starts at code
    // byte 8, hence at block offset 128 with 16 lanes.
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
        // Must stay the same expression as in tq_query_tables, or scores would depend on whether
        // the table fitted.
        term = q.cos_table[a] * rq0 + q.sin_table[a] * rq1;
      }
      // The pair stands for the point (r cos, r sin), so r * term is its dot product with the
      // query's pair. For r = 2 at angle 0 and query pair (3, 5), term is 3, polar grows by 6 and
      // cn by 4.
      polar[l] += r * term;
      cn[l] += r * r;
    }
  }
  // Also keeps the division by mf below from running with m = 0.
  const bool qjl = m != 0 && t.proj;
  if (qjl) {
    for (size_t p = 0; p < m; ++p) {
      // Signs are read as signed bytes: the byte FF counts as -1, not 255.
      const auto* scol = reinterpret_cast<const int8_t*>(blk + (lay.signs_at() + p) * kLanes);
      const float pp = t.proj[p];
      for (size_t l = 0; l < kLanes; ++l) sum[l] += static_cast<float>(scol[l]) * pp;
    }
  }
  const uint8_t* ncol = blk + lay.norm_at() * kLanes;
  const float mf = static_cast<float>(m);
  for (size_t l = 0; l < kLanes; ++l) {
    float qjl_part = 0.0f;
    // Adds the part of the inner product the pairs miss, scaled by the residual norm and averaged
    // over m projections. The parentheses fix the rounding order that bit-for-bit equality depends
    // on.
    if (qjl) qjl_part = ((tq::kSqrtHalfPi * lane_f32(ncol, l)) / mf) * sum[l];
    out[l] = finish_tq(type, qjl_part + polar[l], cn[l], t.query_norm_sq);
  }
}

// Writes whole blocks: 20 codes at 16 lanes fill two blocks and 32 floats, so out needs the padded
// size.
template <bool Table>
void tq_generic(const QZ_TurboQuantizer& q, const TqLayout& lay, const TqQueryTables& t,
                QZ_DistanceType type, const Blocked<uint8_t>& codes, float* out) noexcept {
  for (size_t b = 0; b < codes.blocks(); ++b)
    tq_block<Table>(q, lay, t, type, codes.block(b), out + b * kLanes);
}

#if defined(__x86_64__)
// The intrinsics' own headers trip these on their masked forms.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Explicit lane loops for the table path: per pair, the radius bytes of 16 (or 8) lanes widen
// and join into floats, the angle indices into gather offsets into the pair's table row.
#define QZ_AVX512 __attribute__((target("avx512f")))
// Names avx2 without fma. A fused multiply-add rounds once where the scalar estimator rounds
// twice, and the lanes would no longer match it.
#define QZ_AVX2 __attribute__((target("avx2")))

// Widens 16 unsigned bytes to 32-bit integers, leaving room for the shifts that follow. The load
// needs no alignment.
QZ_AVX512 inline __m512i bytes512(const uint8_t* col) noexcept {
  return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(col)));
}
// lane_f32 for 16 lanes at once. The final cast reinterprets the joined bits and converts nothing.
QZ_AVX512 inline __m512 f32_512(const uint8_t* col) noexcept {
  __m512i v = bytes512(col);
  v = _mm512_or_si512(v, _mm512_slli_epi32(bytes512(col + kLanes), 8));
  v = _mm512_or_si512(v, _mm512_slli_epi32(bytes512(col + 2 * kLanes), 16));
  v = _mm512_or_si512(v, _mm512_slli_epi32(bytes512(col + 3 * kLanes), 24));
  return _mm512_castsi512_ps(v);
}

// Needs a filled pair_terms, which tq_score_blocked checks, and relies on kLanes being 16, so that
// one register holds a block.
QZ_AVX512 void tq_table_avx512(const QZ_TurboQuantizer& q, const TqLayout& lay,
                               const TqQueryTables& t, QZ_DistanceType type,
                               const Blocked<uint8_t>& codes, float* out) noexcept {
  const size_t pairs = lay.pairs, m = lay.m, bins = q.cos_table.size();
  const bool qjl = m != 0 && t.proj;
  const float mf = static_cast<float>(m);
  for (size_t b = 0; b < codes.blocks(); ++b) {
    const uint8_t* blk = codes.block(b);
    __m512 polar = _mm512_setzero_ps(), cn = _mm512_setzero_ps(), sum = _mm512_setzero_ps();
    for (size_t i = 0; i < pairs; ++i) {
      const __m512 r = f32_512(blk + 4 * i * kLanes);
      const uint8_t* acol = blk + (lay.angles_at() + 2 * i) * kLanes;
      const __m512i a =
          _mm512_or_si512(bytes512(acol), _mm512_slli_epi32(bytes512(acol + kLanes), 8));
      // Indices count floats, hence the scale of 4. With 256 bins, pair 3 and angle index 10 read
      // element 778. The gather checks no bounds, so each index must be below bins.
      const __m512 term = _mm512_i32gather_ps(a, t.pair_terms.data() + i * bins, 4);
      polar = _mm512_add_ps(polar, _mm512_mul_ps(r, term));
      cn = _mm512_add_ps(cn, _mm512_mul_ps(r, r));
    }
    if (qjl) {
      for (size_t p = 0; p < m; ++p) {
        const __m128i s8 =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + (lay.signs_at() + p) * kLanes));
        // Sign-extended, unlike the radius and angle bytes, because these values can be negative.
        const __m512 sg = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(s8));
        sum = _mm512_add_ps(sum, _mm512_mul_ps(sg, _mm512_set1_ps(t.proj[p])));
      }
    }
    // The aligned stores below fault on an address that is not a multiple of 64.
    alignas(64) float pl[kLanes], c2[kLanes], sm[kLanes], rn[kLanes];
    _mm512_store_ps(pl, polar);
    _mm512_store_ps(c2, cn);
    _mm512_store_ps(sm, sum);
    _mm512_store_ps(rn, f32_512(blk + lay.norm_at() * kLanes));
    for (size_t l = 0; l < kLanes; ++l) {
      float qjl_part = 0.0f;
      if (qjl) qjl_part = ((tq::kSqrtHalfPi * rn[l]) / mf) * sm[l];
      // The tail runs lane by lane through the same scalar function as the generic path, so the
      // last roundings agree too.
      out[b * kLanes + l] = finish_tq(type, qjl_part + pl[l], c2[l], t.query_norm_sq);
    }
  }
}

// Loads just 8 bytes, the half of a column that fits the 8 lanes of one register.
QZ_AVX2 inline __m256i bytes256(const uint8_t* col) noexcept {
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(col)));
}
// The four byte columns are still kLanes apart, although only 8 lanes of each are read.
QZ_AVX2 inline __m256 f32_256(const uint8_t* col) noexcept {
  __m256i v = bytes256(col);
  v = _mm256_or_si256(v, _mm256_slli_epi32(bytes256(col + kLanes), 8));
  v = _mm256_or_si256(v, _mm256_slli_epi32(bytes256(col + 2 * kLanes), 16));
  v = _mm256_or_si256(v, _mm256_slli_epi32(bytes256(col + 3 * kLanes), 24));
  return _mm256_castsi256_ps(v);
}

QZ_AVX2 void tq_table_avx2(const QZ_TurboQuantizer& q, const TqLayout& lay, const TqQueryTables& t,
                           QZ_DistanceType type, const Blocked<uint8_t>& codes,
                           float* out) noexcept {
  const size_t pairs = lay.pairs, m = lay.m, bins = q.cos_table.size();
  const bool qjl = m != 0 && t.proj;
  const float mf = static_cast<float>(m);
  for (size_t b = 0; b < codes.blocks(); ++b) {
    const uint8_t* blk = codes.block(b);
    alignas(32) float pl[kLanes], c2[kLanes], sm[kLanes], rn[kLanes];
    for (size_t h = 0; h < 2; ++h) {
      // The second half starts 8 bytes further on, at lane 8 of the first column. As all columns
      // are equally wide, the same column offsets then reach lanes 8 to 15 throughout.
      const uint8_t* hb = blk + 8 * h;
      __m256 polar = _mm256_setzero_ps(), cn = _mm256_setzero_ps(), sum = _mm256_setzero_ps();
      for (size_t i = 0; i < pairs; ++i) {
        const __m256 r = f32_256(hb + 4 * i * kLanes);
        const uint8_t* acol = hb + (lay.angles_at() + 2 * i) * kLanes;
        const __m256i a =
            _mm256_or_si256(bytes256(acol), _mm256_slli_epi32(bytes256(acol + kLanes), 8));
        // The AVX2 gather takes the base before the indices, the reverse of the AVX-512 one.
        const __m256 term = _mm256_i32gather_ps(t.pair_terms.data() + i * bins, a, 4);
        polar = _mm256_add_ps(polar, _mm256_mul_ps(r, term));
        cn = _mm256_add_ps(cn, _mm256_mul_ps(r, r));
      }
      if (qjl) {
        for (size_t p = 0; p < m; ++p) {
          const __m128i s8 =
              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(hb + (lay.signs_at() + p) * kLanes));
          const __m256 sg = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(s8));
          sum = _mm256_add_ps(sum, _mm256_mul_ps(sg, _mm256_set1_ps(t.proj[p])));
        }
      }
      // Each half fills its own 8 floats, so the loop after both halves sees all 16 lanes in
      // order.
      _mm256_store_ps(pl + 8 * h, polar);
      _mm256_store_ps(c2 + 8 * h, cn);
      _mm256_store_ps(sm + 8 * h, sum);
      _mm256_store_ps(rn + 8 * h, f32_256(hb + lay.norm_at() * kLanes));
    }
    for (size_t l = 0; l < kLanes; ++l) {
      float qjl_part = 0.0f;
      if (qjl) qjl_part = ((tq::kSqrtHalfPi * rn[l]) / mf) * sm[l];
      out[b * kLanes + l] = finish_tq(type, qjl_part + pl[l], c2[l], t.query_norm_sq);
    }
  }
}

// The per-entry path (tables too large) compiled for AVX2 from the generic source.
template <bool Table>
QZ_AVX2 void tq_avx2(const QZ_TurboQuantizer& q, const TqLayout& lay, const TqQueryTables& t,
                     QZ_DistanceType type, const Blocked<uint8_t>& codes, float* out) noexcept {
  for (size_t b = 0; b < codes.blocks(); ++b)
    tq_block<Table>(q, lay, t, type, codes.block(b), out + b * kLanes);
}

#pragma GCC diagnostic pop
#endif

}  // namespace

void tq_query_tables(const QZ_TurboQuantizer& q, const tq::PreparedQuery& pq, TqQueryTables& out) {
  const QZ_TurboQuantQuery& rec = pq.record();
  // Borrowed pointers: the prepared query must stay alive while the tables are used.
  out.rq = rec.rotated_query;
  out.proj = rec.qjl_projected;
  out.query_norm_sq = tq::norm_sq(rec.rotated_query, q.dim);
  // An empty table is the signal to compute terms per entry, so leftovers of an earlier query must
  // go before the early return.
  out.pair_terms.clear();
  const size_t pairs = q.dim / 2, bins = q.cos_table.size();
  // Dividing avoids an overflow in pairs * bins, and bins is tested first so the division is
  // defined. With 256 bins the limit is 256 pairs: dimension 512 gets a table, 514 does not.
  if (bins == 0 || pairs > kMaxPairTerms / bins) return;
  out.pair_terms.resize(pairs * bins);
  for (size_t i = 0; i < pairs; ++i) {
    const float rq0 = out.rq[2 * i], rq1 = out.rq[2 * i + 1];
    float* row = out.pair_terms.data() + i * bins;
    for (size_t a = 0; a < bins; ++a) row[a] = q.cos_table[a] * rq0 + q.sin_table[a] * rq1;
  }
}

// Chooses by the instruction set found at run time and by whether the table was built. Every route
// gives the same floats, so the choice affects speed alone.
void tq_score_blocked(const QZ_TurboQuantizer& q, const TqLayout& lay, const TqQueryTables& t,
                      QZ_DistanceType type, const Blocked<uint8_t>& codes, float* out) noexcept {
  const bool table = !t.pair_terms.empty();
#if defined(__x86_64__)
  // The AVX routines are compiled for their own targets and would fault on a processor without
  // them, so they are reached just through this switch.
  switch (kernels::active_path()) {
    case kernels::Path::Avx512:
      if (table) return tq_table_avx512(q, lay, t, type, codes, out);
      // There is no AVX-512 version of the per-entry path; a processor with AVX-512F also runs
      // AVX2.
      return tq_avx2<false>(q, lay, t, type, codes, out);
    case kernels::Path::Avx2:
      if (table) return tq_table_avx2(q, lay, t, type, codes, out);
      return tq_avx2<false>(q, lay, t, type, codes, out);
    default:
      break;
  }
#endif
  if (table) return tq_generic<true>(q, lay, t, type, codes, out);
  tq_generic<false>(q, lay, t, type, codes, out);
}

void tq_encode_packed(const QZ_TurboQuantizer& q, const TqLayout& lay, const float* x,
                      uint8_t* out) {
  std::unique_ptr<QZ_TurboQuantCode, void (*)(QZ_TurboQuantCode*)> code(turboquant_encode(&q, x),
                                                                        turboquant_code_destroy);
  // A null code is reported as lack of memory, which callers inside qz::guarded turn into their
  // failure value.
  if (!code) throw std::bad_alloc();
  // For dimension 8 with 4 projections the radii fill bytes 0 to 15, the angles 16 to 23, the
  // signs 24 to 27 and the norm 28 to 31.
  std::memcpy(out, code->radii, lay.pairs * sizeof(float));
  std::memcpy(out + lay.angles_at(), code->angle_indices, lay.pairs * sizeof(uint16_t));
  // Without signs the bytes are zeroed, not skipped: out may be a reused buffer, and zero signs
  // add nothing to the estimate.
  if (lay.m) {
    if (code->qjl_signs)
      std::memcpy(out + lay.signs_at(), code->qjl_signs, lay.m);
    else
      std::memset(out + lay.signs_at(), 0, lay.m);
  }
  // Written with or without projections. The offset need not be a multiple of 4 (one pair and one
  // projection give 7), so the float is copied bytewise.
  std::memcpy(out + lay.norm_at(), &code->residual_norm, sizeof(float));
}

}  // namespace qz::ivf
