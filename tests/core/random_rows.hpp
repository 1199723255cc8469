// Seeded random rows for tests: n rows of dim floats in one flat vector, row after row. A test
// names its data by a seed and a distribution, and the same pair gives the same rows on every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace qz_test {

// n * dim values of `dist` drawn in order from `rng`, which the caller may go on drawing from.
// One distribution serves the whole call: a normal distribution keeps the second value of each
// pair it makes for its next draw, so one call of two rows is not two calls of one row.
template <class Engine, class Dist>
std::vector<float> draw_rows(Engine& rng, Dist dist, size_t n, size_t dim) {
  std::vector<float> v(n * dim);
  for (float& x : v) x = static_cast<float>(dist(rng));
  return v;
}

// Coordinates uniform in [-1, 1) from std::mt19937(seed).
inline std::vector<float> random_rows(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  return draw_rows(rng, std::uniform_real_distribution<float>(-1.0f, 1.0f), n, dim);
}

// Standard normal coordinates from std::mt19937(seed).
inline std::vector<float> gaussian_rows(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  return draw_rows(rng, std::normal_distribution<float>(0.0f, 1.0f), n, dim);
}

// One row of standard normal coordinates from `rng`, with a distribution of its own.
template <class Engine>
std::vector<float> gaussian_row(Engine& rng, size_t dim) {
  return draw_rows(rng, std::normal_distribution<float>(0.0f, 1.0f), 1, dim);
}

// Coordinates in [lo, hi) from the top 24 bits of the 32-bit linear congruential generator
// x = x * 1664525 + 1013904223 started at `seed`: no standard distribution is involved, so the
// rows are the same under every standard library.
inline std::vector<float> lcg_rows(size_t n, size_t dim, uint32_t seed, float lo, float hi) {
  std::linear_congruential_engine<uint32_t, 1664525u, 1013904223u, 0u> rng(seed);
  const auto top24 = [lo, hi](auto& e) {
    return static_cast<float>(e() >> 8) / 16777216.0f * (hi - lo) + lo;
  };
  return draw_rows(rng, top24, n, dim);
}

}  // namespace qz_test
