// Internals of filter expressions: tokens, the parsed tree, and the caps that bound both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "search/filter.h"

enum QZ_FilterTokenType {
  TOK_EOF = 0,
  TOK_IDENT = 1,
  TOK_NUMBER = 2,
  TOK_STRING = 3,
  TOK_AND = 4,
  TOK_OR = 5,
  TOK_NOT = 6,
  TOK_CONTAINS = 7,
  TOK_PREFIX = 8,
  TOK_EQ = 9,
  TOK_NE = 10,
  TOK_LT = 11,
  TOK_LE = 12,
  TOK_GT = 13,
  TOK_GE = 14,
  TOK_LPAREN = 15,
  TOK_RPAREN = 16,
  TOK_ERROR = 17
};

enum QZ_FilterNodeType {
  QZ_FILTER_NODE_COMPARISON = 0,
  QZ_FILTER_NODE_AND = 1,
  QZ_FILTER_NODE_OR = 2,
  QZ_FILTER_NODE_NOT = 3
};

enum QZ_FilterOp {
  QZ_FILTER_OP_EQ = 0,
  QZ_FILTER_OP_NE = 1,
  QZ_FILTER_OP_LT = 2,
  QZ_FILTER_OP_LE = 3,
  QZ_FILTER_OP_GT = 4,
  QZ_FILTER_OP_GE = 5,
  QZ_FILTER_OP_CONTAINS = 6,
  QZ_FILTER_OP_PREFIX = 7
};

namespace qz::filter {

// Parentheses and NOT nest at most this deep; deeper input is a syntax error, so no walk of a
// parsed tree recurses further than this.
inline constexpr size_t kMaxDepth = 256;
// Comparisons plus AND, OR and NOT operators in one expression.
inline constexpr size_t kMaxNodes = 10000;

inline constexpr uint32_t kNoNode = UINT32_MAX;

struct FilterToken {
  QZ_FilterTokenType type = TOK_EOF;
  std::string text;  // identifiers, numbers and strings only
};

struct FilterLexer {
  const char* input;
  size_t pos = 0;
};

// Reads the next token at lexer.pos and moves past it.
FilterToken filter_lexer_next(FilterLexer& lexer);

// A node of the tree. A run of ANDs (or of ORs) is one node whose operands are linked through
// `next`, in source order; evaluating them left to right with short-circuit gives exactly the
// left-nested binary reading, and keeps long chains flat.
struct FilterNode {
  QZ_FilterNodeType type = QZ_FILTER_NODE_COMPARISON;
  QZ_FilterOp op = QZ_FILTER_OP_EQ;
  int is_numeric = 0;
  double numeric_value = 0.0;
  std::string key;
  std::string value;         // the literal as written (a number's text)
  uint32_t first = kNoNode;  // AND/OR: first operand; NOT: the operand
  uint32_t next = kNoNode;   // next operand of the enclosing AND/OR
};

// Canonical text of a parsed tree, for tests: comparisons as key op literal (strings quoted with
// '...', numbers bare), NOT x, and (a AND b ...) / (a OR b ...) with every chain parenthesised.
std::string describe(const QZ_Filter* filter);

}  // namespace qz::filter

struct QZ_Filter {
  std::vector<qz::filter::FilterNode> nodes;  // all nodes of the tree; freed together
  uint32_t root = qz::filter::kNoNode;
};

namespace qz {

// Owns a parsed filter.
struct FilterFree {
  void operator()(QZ_Filter* f) const noexcept { filter_destroy(f); }
};
using FilterPtr = std::unique_ptr<QZ_Filter, FilterFree>;

}  // namespace qz
