// Internal entry points of the scalar quantizer for the indexes that keep codes (IVF-SQ8,
// IVF-PQ): encoding against a trained range, and decoding distances without allocation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/types.h"
#include "storage/scalar_quant.h"

namespace qz::sq {

// True for the bit widths the quantizer accepts.
inline bool valid_bits(uint8_t bits) { return bits == 4 || bits == 8 || bits == 16; }

// One value against (lo, hi) with `bits` bits: clamp((x - lo) / (hi - lo), 0, 1) x maxq + 0.5,
// truncated and capped at maxq, all in single precision; 0 when hi - lo <= 0. A NaN gives 0.
uint32_t encode_value(float x, float lo, float hi, uint32_t maxq) noexcept;
// (code / maxq) x (hi - lo) + lo, in that order, in single precision.
float decode_value(uint32_t code, float lo, float hi, uint32_t maxq) noexcept;

// Encodes dim floats into `out` (scalar_quant_bytes_needed(dim, bits) bytes, overwritten).
// Bounds of dimension i: lo[i], hi[i] when per_dimension, else lo[0], hi[0]. bits must be valid.
void encode_into(const float* x, size_t dim, uint8_t bits, bool per_dimension, const float* lo,
                 const float* hi, uint8_t* out) noexcept;

// A new malloc'd record: its own copies of the range's bounds (dim values each when
// `per_dimension`, else one; a per-dimension record needs a per-dimension range), `bits`,
// `per_dimension` and x's codes encoded against those bounds. Null for a range without bounds,
// invalid bits, mismatched bound counts, or out of memory.
QZ_ScalarQuantVector* quantize_against(const QZ_ScalarQuantVector& range, const float* x,
                                       uint8_t bits, int per_dimension) noexcept;

// Decodes without allocating; same checks and results as scalar_dequantize.
int decode(const QZ_ScalarQuantVector& v, float* out) noexcept;

// scalar_quant_distance bit for bit, decoding into `scratch` (v.dimension floats, owned by the
// caller's search) instead of allocating per candidate. -1.0 for a null query or no codes.
float distance(const float* query, const QZ_ScalarQuantVector& v, QZ_DistanceType type,
               float* scratch) noexcept;

}  // namespace qz::sq
