// Front half of the SQL engine: tokens, the statement record with its predicate tree, and the
// evaluation of a predicate against one vector's metadata. Private to src/features/sql.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/types.h"

enum QZ_SQLTokenType : int {
  QZ_SQL_TOK_EOF = 0,
  QZ_SQL_TOK_IDENT = 1,
  QZ_SQL_TOK_STRING = 2,
  QZ_SQL_TOK_NUMBER = 3,
  QZ_SQL_TOK_STAR = 4,
  QZ_SQL_TOK_COMMA = 5,
  QZ_SQL_TOK_LPAREN = 6,
  QZ_SQL_TOK_RPAREN = 7,
  QZ_SQL_TOK_LBRACKET = 8,
  QZ_SQL_TOK_RBRACKET = 9,
  QZ_SQL_TOK_SEMICOLON = 10,
  QZ_SQL_TOK_EQ = 11,
  QZ_SQL_TOK_NE = 12,
  QZ_SQL_TOK_LT = 13,
  QZ_SQL_TOK_LE = 14,
  QZ_SQL_TOK_GT = 15,
  QZ_SQL_TOK_GE = 16,
  QZ_SQL_TOK_SELECT = 17,
  QZ_SQL_TOK_FROM = 18,
  QZ_SQL_TOK_WHERE = 19,
  QZ_SQL_TOK_AND = 20,
  QZ_SQL_TOK_OR = 21,
  QZ_SQL_TOK_NOT = 22,
  QZ_SQL_TOK_LIKE = 23,
  QZ_SQL_TOK_LIMIT = 24,
  QZ_SQL_TOK_ORDER = 25,
  QZ_SQL_TOK_BY = 26,
  QZ_SQL_TOK_ASC = 27,
  QZ_SQL_TOK_DESC = 28,
  QZ_SQL_TOK_ANN = 29,
  QZ_SQL_TOK_DELETE = 30,
  QZ_SQL_TOK_UPDATE = 31,
  QZ_SQL_TOK_SET = 32,
  QZ_SQL_TOK_COUNT = 33,
  QZ_SQL_TOK_ERROR = 34,  // a failed token; never stored
};

enum QZ_SQLStmtType : int {
  QZ_SQL_STMT_SELECT = 0,
  QZ_SQL_STMT_DELETE = 1,
  QZ_SQL_STMT_UPDATE = 2
};

enum QZ_SQLWhereType : int {
  QZ_SQL_WHERE_CMP = 0,
  QZ_SQL_WHERE_AND = 1,
  QZ_SQL_WHERE_OR = 2,
  QZ_SQL_WHERE_NOT = 3,
};

enum QZ_SQLCmpOp : int {
  QZ_SQL_CMP_EQ = 0,
  QZ_SQL_CMP_NE = 1,
  QZ_SQL_CMP_LT = 2,
  QZ_SQL_CMP_LE = 3,
  QZ_SQL_CMP_GT = 4,
  QZ_SQL_CMP_GE = 5,
  QZ_SQL_CMP_LIKE = 6,
};

namespace qz::sql {

// Slots of a token buffer: a query holds at most kMaxTokens - 1 tokens, the EOF token included
// in the last slot.
inline constexpr size_t kMaxTokens = 4096;
// Deepest nesting of NOT and parentheses; the parser recurses once per level, so hostile input
// cannot exhaust the stack.
inline constexpr size_t kMaxDepth = 128;
// Values of one ANN query vector.
inline constexpr size_t kMaxQueryDim = 16384;
// Messages are cut to this many bytes (the engine's message buffer less its NUL).
inline constexpr size_t kMaxMessage = 1023;

}  // namespace qz::sql

struct QZ_SQLToken {
  QZ_SQLTokenType type = QZ_SQL_TOK_EOF;
  std::string text;  // identifiers, strings (contents as written) and numbers (spelling) only
  double num_value = 0.0;
  bool has_text() const noexcept {
    return type == QZ_SQL_TOK_IDENT || type == QZ_SQL_TOK_STRING || type == QZ_SQL_TOK_NUMBER;
  }
};

struct QZ_SQLLexer {
  const char* input = nullptr;  // borrowed
  size_t pos = 0;
  std::string error;
};

struct QZ_SQLTokenBuf {
  std::vector<QZ_SQLToken> tokens;  // ends with the EOF token after a successful tokenize
  size_t pos = 0;                   // the parser's cursor
  std::string error;                // empty unless a message was written
};

struct QZ_SQLAnn {
  std::vector<float> query_vector;
  size_t query_dim = 0;
  size_t k = 10;
  QZ_DistanceType metric = QZ_DISTANCE_COSINE;
};

struct QZ_SQLSetClause {
  std::string field;
  std::string value;
};

// One node of a predicate tree. Children are owned through raw pointers so that no destructor
// recurses: sql_where_free releases a whole tree with an explicit stack.
struct QZ_SQLWhere {
  QZ_SQLWhereType type = QZ_SQL_WHERE_CMP;
  std::string field;
  QZ_SQLCmpOp op = QZ_SQL_CMP_EQ;
  std::string value;
  double num_value = 0.0;
  int is_numeric = 0;
  QZ_SQLWhere* left = nullptr;
  QZ_SQLWhere* right = nullptr;
  QZ_SQLWhere* child = nullptr;
};

namespace qz::sql {
// Releases a node and its whole subtree without recursion; null is ignored.
void sql_where_free(QZ_SQLWhere* node) noexcept;
}  // namespace qz::sql

struct QZ_SQLStmt {
  QZ_SQLStmtType type = QZ_SQL_STMT_SELECT;
  std::string table;
  int is_count = 0;
  int has_ann = 0;
  QZ_SQLAnn ann;
  QZ_SQLWhere* where = nullptr;  // owned
  std::string order_field;
  bool has_order = false;
  int order_desc = 0;
  size_t limit = 0;
  int has_limit = 0;
  std::vector<QZ_SQLSetClause> set_clauses;

  QZ_SQLStmt() = default;
  QZ_SQLStmt(const QZ_SQLStmt&) = delete;
  QZ_SQLStmt& operator=(const QZ_SQLStmt&) = delete;
  ~QZ_SQLStmt() { qz::sql::sql_where_free(where); }
};

namespace qz::sql {

// Length of the number spelled at `s` (-?digits[.digits][(e|E)[+|-]digits]), 0 when none starts
// there. Shared by the lexer and ORDER BY, which sorts values of this form as numbers.
size_t number_length(const char* s) noexcept;
// The value of the n characters at s, which number_length measured as one number: what the C
// locale's strtod reads there, without its cost on the common path.
double number_value(const char* s, size_t n) noexcept;

// The value of the first pair whose key is `key`, exactly (null when none, or when that pair's
// value is null). Scans call it per row: it allocates nothing.
const char* find_value(const QZ_Metadata* list, const std::string& key) noexcept;

// ---- lexer ----------------------------------------------------------------------------------
QZ_SQLToken sql_lexer_next(QZ_SQLLexer& lexer);
// Fills `buf` (empty) with every token and a closing EOF; 0, or -1 with buf.error set.
int sql_tokenize(QZ_SQLTokenBuf& buf, const char* query);
// 1 when the n characters at s equal the keyword ignoring ASCII case, else 0.
int sql_kw_match(const char* s, size_t n, const char* keyword) noexcept;

// ---- parser ---------------------------------------------------------------------------------
const QZ_SQLToken& sql_peek(const QZ_SQLTokenBuf& buf) noexcept;
void sql_advance(QZ_SQLTokenBuf& buf) noexcept;
bool sql_expect(QZ_SQLTokenBuf& buf, QZ_SQLTokenType type) noexcept;
// A new statement owned by the caller, or null on a syntax error (buf.error set only for an
// unknown first keyword). Throws std::bad_alloc.
QZ_SQLStmt* sql_parse(QZ_SQLTokenBuf& buf);
// Skips semicolons; true when the EOF token follows.
bool sql_consume_trailing_semicolons(QZ_SQLTokenBuf& buf) noexcept;

// ---- evaluation -----------------------------------------------------------------------------
struct WhereFrame {
  const QZ_SQLWhere* node;
  int stage;  // 0: not started; 1: first operand done; 2: second operand done
};
using EvalStack = std::vector<WhereFrame>;

// 1 true, 0 false, -1 failure; a null tree is true. Walks the tree with `stack` (scratch that a
// scan reuses for every row, so it allocates only while growing to the tree's depth).
int sql_eval_where(const QZ_SQLWhere* tree, const QZ_Vector* vector, EvalStack& stack);
// As above with a scratch stack of the calling thread.
int sql_eval_where(const QZ_SQLWhere* tree, const QZ_Vector* vector);

// Canonical text of a tree for tests: CMP as field op literal (numbers bare, others '...'),
// NOT(x), AND(a, b), OR(a, b).
std::string describe(const QZ_SQLWhere* tree);

}  // namespace qz::sql
