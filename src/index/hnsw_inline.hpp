// Internal layout of the quantized HNSW index, shared by its graph, quantizer and file code.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "index/hnsw_inline.h"

namespace qz::hnsw_inline {

inline constexpr size_t kNoEntry = SIZE_MAX;
inline constexpr size_t kMaxLevel = 32;
// Lists are sized from M; larger values cannot describe a usable graph and would overflow.
inline constexpr size_t kMaxM = size_t{1} << 24;
// Node numbers are stored as 32 bits in the lists.
inline constexpr size_t kMaxNodes = UINT32_MAX;
inline constexpr unsigned kLevelSeed = 42;

struct Node {
  size_t label = 0;
  uint32_t level = 0;
  std::vector<uint32_t> links0;              // layer 0, at most M0 entries
  std::vector<std::vector<uint32_t>> upper;  // layers 1..level, at most M entries each
  std::vector<uint32_t>& links(size_t layer) { return layer == 0 ? links0 : upper[layer - 1]; }
  const std::vector<uint32_t>& links(size_t layer) const {
    return layer == 0 ? links0 : upper[layer - 1];
  }
};

struct Candidate {
  float distance;
  uint32_t node;
  uint32_t expanded;
};

}  // namespace qz::hnsw_inline

struct QZ_HNSWInlineIndex {
  size_t dimension = 0;
  size_t max_elements = 0;
  size_t M = 0;
  size_t M0 = 0;
  size_t ef_construction = 0;
  double level_mult = 0.0;
  int quant_bits = 8;
  int enable_prefetch = 0;
  size_t prefetch_distance = 2;

  // Quantization: per-dimension running range; step = range / max_q (0 for an empty range).
  // Every code is kept consistent with the current range: when a bound widens, that
  // component of every code is re-encoded from the float copies.
  std::vector<float> min_vals, max_vals, steps;
  size_t bytes_per_vec = 0;

  std::vector<qz::hnsw_inline::Node> nodes;
  size_t count = 0;
  size_t capacity = 0;
  std::vector<uint8_t> codes;  // count x bytes_per_vec
  std::vector<float> vectors;  // count x dimension, node order
  size_t vectors_cap = 0;
  size_t entry_point = qz::hnsw_inline::kNoEntry;
  size_t max_level_cur = 0;
  // State of the level draws, advanced under the write lock. Every index, new or loaded, starts
  // from the same seed, so the same inserts draw the same levels.
  unsigned level_seed = qz::hnsw_inline::kLevelSeed;

  QZ_HNSWRebuildStats rebuild_stats{};
  // Written under the write lock; read without it too, so a refused rebuild needn't wait.
  std::atomic<bool> rebuild_running{false};
  std::thread rebuild_thread;
  mutable std::shared_mutex rwlock;

  const float* vec(size_t i) const { return vectors.data() + i * dimension; }
  const uint8_t* code(size_t i) const { return codes.data() + i * bytes_per_vec; }
  uint8_t* code(size_t i) { return codes.data() + i * bytes_per_vec; }
};

namespace qz::hnsw_inline {

// A new index with the given settings and room reserved for `reserve_nodes` nodes; null on a
// refused setting. Throws std::bad_alloc.
QZ_HNSWInlineIndex* make_index(size_t dimension, size_t max_elements, size_t M,
                               size_t ef_construction, int quant_bits, size_t reserve_nodes);

// Grows node, code and float storage to hold `want` nodes. Throws std::bad_alloc / length_error.
void reserve_nodes(QZ_HNSWInlineIndex& ix, size_t want);

// The code value of component i of a vector under the current range.
uint32_t quantize_component(const QZ_HNSWInlineIndex& ix, size_t i, float v);
// Encodes component i of node n's code from its float copy.
void encode_component(QZ_HNSWInlineIndex& ix, size_t n, size_t i);
// Widens the range with v and re-encodes the components whose range changed.
void widen_range(QZ_HNSWInlineIndex& ix, const float* v);

// A query prepared for quantized distances against the current range.
struct QueryCode {
  std::vector<float> shifted;  // q_i - min_i (8-bit codes)
  std::vector<float> lut;      // per code byte, 256 partial sums (4-bit codes)
};
void prepare_query(const QZ_HNSWInlineIndex& ix, const float* q, QueryCode& out);
float quantized_distance(const QZ_HNSWInlineIndex& ix, const QueryCode& q, const uint8_t* code);

}  // namespace qz::hnsw_inline
