// Internal entry points of the binary quantizer, for indexes that keep codes in their own
// storage (HNSW with binary quantization): no records, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qz::binary {

// Writes the sign-bit code of dim floats into out (binary_bytes_needed(dim) bytes, overwritten;
// padding bits 0).
void quantize_into(const float* x, size_t dim, uint8_t* out) noexcept;

// Hamming distance over the first `dimension` bits of two codes of `nbytes` bytes each:
// popcount of the XOR by 8-byte words, then bytes, with the padding bits of the last byte
// masked out. nbytes 0 gives 0.
size_t hamming(const uint8_t* a, const uint8_t* b, size_t nbytes, size_t dimension) noexcept;

}  // namespace qz::binary
