// Scalar quantization of the quantized HNSW: running ranges, codes and query-to-code distances.
#include <cstring>

#include "core/cpu.h"
#include "core/per_thread.hpp"
#include "index/hnsw_inline.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qz::hnsw_inline {

namespace {

// Maps each vector component to a 4-bit or 8-bit code within its running range and estimates
// squared distances from a float query to those codes. Inserts widen the range first, which also
// refreshes the codes already counted, and then encode from the float copies; searches prepare a
// query once and score many codes with it. A prepared query holds values taken from the range, so
// it goes stale when the range widens. Nothing here takes rwlock, so callers must keep range
// changes apart from readers.
uint32_t max_code(int bits) { return (1u << bits) - 1u; }

// With 4 bits, even components take the high half of a byte and odd ones the low half, the layout
// the lookup tables in prepare_query index by. The other half is kept: writing 5 into 0x3A gives
// 0x5A for i = 0 and 0x35 for i = 1. The value must not exceed max_code, or it would spill into
// the neighbour.
void set_component(uint8_t* code, int bits, size_t i, uint32_t value) {
  if (bits == 8) {
    code[i] = static_cast<uint8_t>(value);
  } else if (i % 2 == 0) {
    code[i / 2] = static_cast<uint8_t>((code[i / 2] & 0x0Fu) | (value << 4));
  } else {
    code[i / 2] = static_cast<uint8_t>((code[i / 2] & 0xF0u) | value);
  }
}

// A range of -1 to 2 at 4 bits gives 3 / 15 = 0.2. An empty or NaN range gives 0, so each code
// then decodes to the minimum.
float step_of(float lo, float hi, int bits) {
  float range = hi - lo;
  return range > 0.0f ? range / static_cast<float>(max_code(bits)) : 0.0f;
}

// Sum over i of (a_i - c_i * s_i)^2: the query shifted by the range minimum against the
// decoded code. The order of this sum is free: it only steers the graph walk.
float dist8_scalar(const float* a, const float* s, const uint8_t* c, size_t dim) {
  float acc[4] = {0, 0, 0, 0};
  size_t i = 0;
  for (; i + 4 <= dim; i += 4) {
    for (size_t j = 0; j < 4; ++j) {
      float d = a[i + j] - static_cast<float>(c[i + j]) * s[i + j];
      acc[j] += d * d;
    }
  }
  for (; i < dim; ++i) {
    float d = a[i] - static_cast<float>(c[i]) * s[i];
    acc[0] += d * d;
  }
  return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

#if defined(__x86_64__)
// The target attribute compiles this one function for AVX2, so it may be called only after the CPU
// check in pick_dist8. For dim = 30 it takes 16 components, then 8, then 6 one at a time. Its
// summing order differs from dist8_scalar, so the last bits of the result may too.
__attribute__((target("avx2"))) float dist8_avx2(const float* a, const float* s, const uint8_t* c,
                                                 size_t dim) {
  __m256 acc0 = _mm256_setzero_ps();
  __m256 acc1 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= dim; i += 16) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i));
    __m256 v0 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b));
    // The widening conversion reads only the low eight bytes, so the upper eight codes are shifted
    // down first.
    __m256 v1 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(b, 8)));
    __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_mul_ps(v0, _mm256_loadu_ps(s + i)));
    __m256 d1 =
        _mm256_sub_ps(_mm256_loadu_ps(a + i + 8), _mm256_mul_ps(v1, _mm256_loadu_ps(s + i + 8)));
    acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(d0, d0));
    acc1 = _mm256_add_ps(acc1, _mm256_mul_ps(d1, d1));
  }
  if (i + 8 <= dim) {
    // Loads exactly eight bytes; a 16-byte load could run past the end of the last code.
    __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + i));
    __m256 v0 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b));
    __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_mul_ps(v0, _mm256_loadu_ps(s + i)));
    acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(d0, d0));
    i += 8;
  }
  __m256 acc = _mm256_add_ps(acc0, acc1);
  // Folds eight lanes to four, then two, then one.
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
  float sum = _mm_cvtss_f32(h);
  for (; i < dim; ++i) {
    float d = a[i] - static_cast<float>(c[i]) * s[i];
    sum += d * d;
  }
  return sum;
}
#endif

using Dist8 = float (*)(const float*, const float*, const uint8_t*, size_t);

Dist8 pick_dist8() {
#if defined(__x86_64__)
  if (cpu_has_feature(QZ_CPU_FEATURE_AVX2)) return dist8_avx2;
#endif
  return dist8_scalar;
}

}  // namespace

// Rounds to the nearest code: in a range of 0 to 10 with 8 bits, 5 gives 127.5 + 0.5 = 128. Values
// outside the range clamp to its ends, and an empty range gives 0, in line with its zero step.
uint32_t quantize_component(const QZ_HNSWInlineIndex& ix, size_t i, float v) {
  const uint32_t max_q = max_code(ix.quant_bits);
  const float range = ix.max_vals[i] - ix.min_vals[i];
  if (!(range > 0.0f)) return 0;
  float t = (v - ix.min_vals[i]) / range;
  if (!(t > 0.0f)) t = 0.0f;  // also NaN
  if (t > 1.0f) t = 1.0f;
  uint32_t value = static_cast<uint32_t>(static_cast<float>(max_q) * t + 0.5f);
  return value > max_q ? max_q : value;
}

// Node n's float copy must already be in place, and the range should cover it, since a value
// outside is clamped.
void encode_component(QZ_HNSWInlineIndex& ix, size_t n, size_t i) {
  set_component(ix.code(n), ix.quant_bits, i, quantize_component(ix, i, ix.vec(n)[i]));
}

// If a range of 0 to 10 grows to 20, a stored 5 moves from code 128 to 64. Only nodes below count
// are redone, so a vector not yet counted needs its own encoding. A NaN component fails both
// comparisons and leaves the range alone.
void widen_range(QZ_HNSWInlineIndex& ix, const float* v) {
  // Components whose range changed; most inserts change none, so this stays empty.
  std::vector<uint32_t>& changed = qz::PerThread<std::vector<uint32_t>>::ref();
  changed.clear();
  for (size_t i = 0; i < ix.dimension; ++i) {
    bool widened = false;
    if (v[i] < ix.min_vals[i]) {
      ix.min_vals[i] = v[i];
      widened = true;
    }
    if (v[i] > ix.max_vals[i]) {
      ix.max_vals[i] = v[i];
      widened = true;
    }
    if (widened) {
      ix.steps[i] = step_of(ix.min_vals[i], ix.max_vals[i], ix.quant_bits);
      changed.push_back(static_cast<uint32_t>(i));
    }
  }
  if (changed.empty()) return;
  // Codes decode against the current range, so codes made under the old one are redone.
  for (size_t n = 0; n < ix.count; ++n)
    for (uint32_t i : changed) encode_component(ix, n, i);
}

// Does the per-query work once, filling only the member that quantized_distance reads for this
// code width.
void prepare_query(const QZ_HNSWInlineIndex& ix, const float* q, QueryCode& out) {
  const size_t dim = ix.dimension;
  if (ix.quant_bits == 8) {
    out.shifted.resize(dim);
    for (size_t i = 0; i < dim; ++i) out.shifted[i] = q[i] - ix.min_vals[i];
    return;
  }
  // 4-bit codes: one table of 256 partial sums per code byte (two components each).
  out.lut.resize(ix.bytes_per_vec * 256);
  float hi[16], lo[16];
  for (size_t j = 0; j < ix.bytes_per_vec; ++j) {
    const size_t i0 = 2 * j, i1 = 2 * j + 1;
    const float a0 = q[i0] - ix.min_vals[i0];
    for (uint32_t c = 0; c < 16; ++c) {
      float d = a0 - static_cast<float>(c) * ix.steps[i0];
      hi[c] = d * d;
    }
    // With an odd dimension the last byte holds one component; zeros here make its low half add
    // nothing.
    if (i1 < dim) {
      const float a1 = q[i1] - ix.min_vals[i1];
      for (uint32_t c = 0; c < 16; ++c) {
        float d = a1 - static_cast<float>(c) * ix.steps[i1];
        lo[c] = d * d;
      }
    } else {
      std::memset(lo, 0, sizeof lo);
    }
    // The code byte itself is the index: 0x3A reads entry 3 * 16 + 10 = 58, which is hi[3] +
    // lo[10].
    float* t = out.lut.data() + j * 256;
    for (uint32_t h = 0; h < 16; ++h)
      for (uint32_t l = 0; l < 16; ++l) t[h * 16 + l] = hi[h] + lo[l];
  }
}

// The query must have been prepared against this index's current range. With 4-bit codes each byte
// costs one table lookup, which covers two components.
float quantized_distance(const QZ_HNSWInlineIndex& ix, const QueryCode& q, const uint8_t* code) {
  if (ix.quant_bits == 8) {
    // Chosen on the first call and kept, so the CPU check is not repeated for each distance.
    static const Dist8 dist8 = pick_dist8();
    return dist8(q.shifted.data(), ix.steps.data(), code, ix.dimension);
  }
  const float* t = q.lut.data();
  const size_t n = ix.bytes_per_vec;
  float acc[4] = {0, 0, 0, 0};
  size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    acc[0] += t[(j + 0) * 256 + code[j + 0]];
    acc[1] += t[(j + 1) * 256 + code[j + 1]];
    acc[2] += t[(j + 2) * 256 + code[j + 2]];
    acc[3] += t[(j + 3) * 256 + code[j + 3]];
  }
  for (; j < n; ++j) acc[0] += t[j * 256 + code[j]];
  return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

}  // namespace qz::hnsw_inline
