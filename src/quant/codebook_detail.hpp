// Internals of the codebook shared with its tests and with the quantizer's loader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/io.hpp"

namespace qz::codebook_detail {

// Stands in for a training seed that came out as 0: xorshift32 would stay at 0 forever, so
// every draw would pick the first row. Any non-zero constant works; this is Marsaglia's.
inline constexpr uint32_t kZeroSeedReplacement = 2463534242u;

// The training seed: m * 40503 + count * 2654435761 + 1 in 32-bit arithmetic, never 0.
inline uint32_t training_seed(size_t m, size_t count) noexcept {
  uint32_t s = static_cast<uint32_t>(m) * 40503u + static_cast<uint32_t>(count) * 2654435761u + 1u;
  return s ? s : kZeroSeedReplacement;
}

// xorshift32 (13, 17, 5): one step, yielding the new state.
inline uint32_t xorshift32(uint32_t& state) noexcept {
  uint32_t x = state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  state = x;
  return x;
}

// Reads n little-endian floats into out, refusing a count the input cannot hold before
// allocating. A stream of unknown size (a pipe) is read in bounded chunks, so memory grows
// only with the bytes that actually arrive.
inline bool read_float_array(Reader& r, size_t n, std::vector<float>& out) {
  out.clear();
  if (!r.count(n, sizeof(float))) return false;
  if (r.remaining() != SIZE_MAX) {
    out.resize(n);
    return r.floats(out.data(), n);
  }
  constexpr size_t kChunk = size_t(1) << 18;
  while (out.size() < n) {
    size_t take = n - out.size() < kChunk ? n - out.size() : kChunk;
    size_t at = out.size();
    out.resize(at + take);
    if (!r.floats(out.data() + at, take)) return false;
  }
  return true;
}

}  // namespace qz::codebook_detail
