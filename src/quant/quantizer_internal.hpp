// The quantizer codebook behind the opaque handle; tests read its fields directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "specialized/quantizer.h"

struct QZ_QuantCodebook {
  uint32_t type = 0;  // always 0..4: training and loading refuse anything else
  uint32_t mode = 0;  // stored as given; only 1 means asymmetric
  size_t dimension = 0;
  std::vector<float> min_vals, max_vals, mean_vals, std_vals;
  float ternary_threshold = 0.5f;
  std::vector<float> rotation;  // dimension x dimension row-major; empty when not rotating
  int use_rabitq = 0;
  uint64_t rabitq_seed = 0;
};

namespace qz::quantizer_detail {

inline constexpr uint64_t kDefaultRotationSeed = 0x123456789ABCull;

// The orthogonal rotation for `n` components from `seed` (0 selects kDefaultRotationSeed):
// up to n - 1 seeded Householder reflections applied to the identity. Throws std::bad_alloc
// when n x n floats cannot be held.
std::vector<float> generate_rotation(size_t n, uint64_t seed);

}  // namespace qz::quantizer_detail
