// Internals of ranking expressions: the parsed tree, kept flat in one array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "search/ranking.h"

// Stored as an int in the nodes; the two leaf kinds follow the twelve operations.
enum QZ_RankOp {
  QZ_RANK_ADD = 0,
  QZ_RANK_MUL = 1,
  QZ_RANK_MAX = 2,
  QZ_RANK_MIN = 3,
  QZ_RANK_POW = 4,
  QZ_RANK_LOG = 5,
  QZ_RANK_NEG = 6,
  QZ_RANK_CLAMP = 7,
  QZ_RANK_LINEAR = 8,
  QZ_RANK_DECAY_EXP = 9,
  QZ_RANK_DECAY_GAUSS = 10,
  QZ_RANK_DECAY_LINEAR = 11
};

namespace qz::rank {

inline constexpr int kSignal = 12;    // a named signal leaf
inline constexpr int kScore = 13;     // the "_score" leaf
inline constexpr int kConstant = 14;  // a number leaf

// Parentheses, unary minus and function calls nest at most this deep, which bounds the
// evaluator's recursion. Chains of + and * are one node with many operands (summed left to
// right, as the left-nested binary tree would be), so their length never adds depth.
inline constexpr size_t kMaxDepth = 128;
inline constexpr size_t kMaxIdent = 127;

struct RankNode {
  int op = kConstant;
  double constant = 0.0;
  std::string signal_name;
  uint32_t first = 0;  // operands: args[first .. first + count)
  uint32_t count = 0;
};

}  // namespace qz::rank

struct QZ_RankExpr {
  std::vector<qz::rank::RankNode> nodes;  // children before parents; freed together
  std::vector<uint32_t> args;
  uint32_t root = 0;
};
