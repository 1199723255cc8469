// The recursive-descent SQL parser and the three-valued predicate evaluator. The parser recurses
// only through NOT and parentheses, whose nesting is capped; AND and OR runs are folded to the
// left in loops, so their left spines can be long, and evaluation and release walk them with an
// explicit stack.
#include "features/sql/sql_parser.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "core/number.hpp"
#include "core/per_thread.hpp"

namespace qz::sql {

namespace {

// k and LIMIT: whole numbers that a double holds exactly; larger (or negative) ones are refused.
constexpr double kMaxCount = 9007199254740992.0;  // 2^53

// Deleting a node alone would leak its children, so the deleter releases the whole subtree. This
// is what lets the parse functions return null at any point.
struct WhereFree {
  void operator()(QZ_SQLWhere* w) const noexcept { sql_where_free(w); }
};
using WherePtr = std::unique_ptr<QZ_SQLWhere, WhereFree>;

struct Parser {
  QZ_SQLTokenBuf& buf;
  // Counts the NOTs and parentheses open around the cursor, not their total: (a = 1) AND (b = 2)
  // never goes above 1.
  size_t depth = 0;

  QZ_SQLTokenType type() const noexcept { return sql_peek(buf).type; }
  bool at(QZ_SQLTokenType t) const noexcept { return type() == t; }
};

bool count_value(const QZ_SQLToken& tok, size_t* out) {
  if (tok.type != QZ_SQL_TOK_NUMBER) return false;
  const double v = tok.num_value;
  // Written as a negated comparison so that NaN is refused too. The bound also keeps the cast to
  // size_t in range; *out is untouched on refusal.
  if (!(v >= 0.0) || v >= kMaxCount) return false;
  *out = static_cast<size_t>(v);
  return true;
}

// These are the tokens that carry text. An identifier counts as a value, so color = red means the
// same as color = 'red'.
bool is_value_token(QZ_SQLTokenType t) {
  return t == QZ_SQL_TOK_IDENT || t == QZ_SQL_TOK_STRING || t == QZ_SQL_TOK_NUMBER;
}

// Declared early because a parenthesis in parse_primary starts again at the lowest precedence.
QZ_SQLWhere* parse_or(Parser& p);

// Parses field, operator, value. A null return means a syntax error, and the cursor is not put
// back, so callers must give up rather than try another rule.
QZ_SQLWhere* parse_comparison(Parser& p) {
  if (!p.at(QZ_SQL_TOK_IDENT)) return nullptr;
  WherePtr node(new QZ_SQLWhere);
  node->type = QZ_SQL_WHERE_CMP;
  node->field = sql_peek(p.buf).text;
  sql_advance(p.buf);
  switch (p.type()) {
    case QZ_SQL_TOK_EQ:
      node->op = QZ_SQL_CMP_EQ;
      break;
    case QZ_SQL_TOK_NE:
      node->op = QZ_SQL_CMP_NE;
      break;
    case QZ_SQL_TOK_LT:
      node->op = QZ_SQL_CMP_LT;
      break;
    case QZ_SQL_TOK_LE:
      node->op = QZ_SQL_CMP_LE;
      break;
    case QZ_SQL_TOK_GT:
      node->op = QZ_SQL_CMP_GT;
      break;
    case QZ_SQL_TOK_GE:
      node->op = QZ_SQL_CMP_GE;
      break;
    case QZ_SQL_TOK_LIKE:
      node->op = QZ_SQL_CMP_LIKE;
      break;
    default:
      return nullptr;
  }
  sql_advance(p.buf);
  // The reference stays valid across sql_advance, which moves only the cursor and never the
  // tokens.
  const QZ_SQLToken& v = sql_peek(p.buf);
  if (!is_value_token(v.type)) return nullptr;
  node->value = v.text;
  // Quoting decides how the comparison is done: size = 5 compares numbers, size = '5' compares
  // text.
  if (v.type == QZ_SQL_TOK_NUMBER) {
    node->is_numeric = 1;
    node->num_value = v.num_value;
  }
  sql_advance(p.buf);
  return node.release();
}

// NOT takes just the next primary, so it binds tighter than AND: NOT a = 1 AND b = 2 becomes
// AND(NOT(a = 1), b = 2).
QZ_SQLWhere* parse_primary(Parser& p) {
  if (p.at(QZ_SQL_TOK_NOT)) {
    if (p.depth >= kMaxDepth) return nullptr;
    sql_advance(p.buf);
    ++p.depth;
    WherePtr child(parse_primary(p));
    --p.depth;
    if (!child) return nullptr;
    // child is released only after this allocation succeeds; if it throws, the unique_ptr still
    // frees the subtree.
    auto* node = new QZ_SQLWhere;
    node->type = QZ_SQL_WHERE_NOT;
    node->child = child.release();
    return node;
  }
  if (p.at(QZ_SQL_TOK_LPAREN)) {
    if (p.depth >= kMaxDepth) return nullptr;
    sql_advance(p.buf);
    ++p.depth;
    WherePtr inner(parse_or(p));
    --p.depth;
    // Parentheses leave no node of their own; they only shape the tree.
    if (!inner || !sql_expect(p.buf, QZ_SQL_TOK_RPAREN)) return nullptr;
    return inner.release();
  }
  return parse_comparison(p);
}

// term {OP term}, folded to the left.
template <class Term>
QZ_SQLWhere* parse_chain(Parser& p, QZ_SQLTokenType op, QZ_SQLWhereType node_type, Term term) {
  WherePtr left(term(p));
  if (!left) return nullptr;
  // Each round makes the tree so far the left operand: a AND b AND c becomes AND(AND(a, b), c). A
  // single term comes back unwrapped.
  while (p.at(op)) {
    sql_advance(p.buf);
    WherePtr right(term(p));
    if (!right) return nullptr;
    // Allocated before either side is released, so a throw here leaks nothing.
    auto* node = new QZ_SQLWhere;
    node->type = node_type;
    node->left = left.release();
    node->right = right.release();
    left.reset(node);
  }
  return left.release();
}

QZ_SQLWhere* parse_and(Parser& p) {
  return parse_chain(p, QZ_SQL_TOK_AND, QZ_SQL_WHERE_AND, parse_primary);
}

// OR's terms are whole AND chains, which gives AND the higher precedence: a OR b AND c becomes
// OR(a, AND(b, c)).
QZ_SQLWhere* parse_or(Parser& p) {
  return parse_chain(p, QZ_SQL_TOK_OR, QZ_SQL_WHERE_OR, parse_and);
}

// Entered at the "(" after ANN.
int parse_ann(Parser& p, QZ_SQLAnn& ann) {
  // Restores the defaults, so k stays 10 and the metric cosine unless the list names them.
  ann = QZ_SQLAnn{};
  std::vector<float> query;
  if (!sql_expect(p.buf, QZ_SQL_TOK_LPAREN)) return -1;
  // Options may come in any order, and a repeated one replaces the earlier value. Running out of
  // tokens ends the loop through the IDENT test.
  while (!p.at(QZ_SQL_TOK_RPAREN)) {
    if (!p.at(QZ_SQL_TOK_IDENT)) return -1;
    const std::string key = sql_peek(p.buf).text;
    sql_advance(p.buf);
    if (!sql_expect(p.buf, QZ_SQL_TOK_EQ)) return -1;
    if (sql_kw_match(key.data(), key.size(), "query")) {
      if (!sql_expect(p.buf, QZ_SQL_TOK_LBRACKET)) return -1;
      query.clear();
      while (!sql_expect(p.buf, QZ_SQL_TOK_RBRACKET)) {
        const QZ_SQLToken& n = sql_peek(p.buf);
        if (n.type != QZ_SQL_TOK_NUMBER || query.size() >= kMaxQueryDim) return -1;
        // A value a float cannot hold would turn into an infinity that every distance inherits.
        if (!(std::fabs(n.num_value) <= std::numeric_limits<float>::max())) return -1;
        query.push_back(static_cast<float>(n.num_value));
        sql_advance(p.buf);
        // The result is ignored because the comma is optional: [1, 2], [1 2] and [1, 2,] read
        // alike.
        sql_expect(p.buf, QZ_SQL_TOK_COMMA);
      }
    } else if (sql_kw_match(key.data(), key.size(), "k")) {
      if (!count_value(sql_peek(p.buf), &ann.k)) return -1;
      sql_advance(p.buf);
    } else if (sql_kw_match(key.data(), key.size(), "metric")) {
      const QZ_SQLToken& m = sql_peek(p.buf);
      if (m.type != QZ_SQL_TOK_IDENT) return -1;
      const char* s = m.text.data();
      const size_t n = m.text.size();
      if (sql_kw_match(s, n, "cosine")) {
        ann.metric = QZ_DISTANCE_COSINE;
      } else if (sql_kw_match(s, n, "euclidean")) {
        ann.metric = QZ_DISTANCE_EUCLIDEAN;
      } else if (sql_kw_match(s, n, "dot")) {
        ann.metric = QZ_DISTANCE_DOT_PRODUCT;
      } else {
        return -1;
      }
      sql_advance(p.buf);
    } else {
      return -1;
    }
    sql_expect(p.buf, QZ_SQL_TOK_COMMA);
  }
  sql_advance(p.buf);  // the ")"
  // Catches both a missing query option and an empty [].
  if (query.empty()) return -1;
  // The size must be taken before the vector is moved from.
  ann.query_dim = query.size();
  ann.query_vector = std::move(query);
  return 0;
}

// The tree belongs to the statement from here on, so its destructor frees it if a later clause
// fails. DELETE and UPDATE call this unconditionally, which makes WHERE mandatory for them.
bool parse_where_clause(Parser& p, QZ_SQLStmt& s) {
  if (!sql_expect(p.buf, QZ_SQL_TOK_WHERE)) return false;
  s.where = parse_or(p);
  return s.where != nullptr;
}

bool parse_table(Parser& p, QZ_SQLStmt& s) {
  if (!p.at(QZ_SQL_TOK_IDENT)) return false;
  s.table = sql_peek(p.buf).text;
  sql_advance(p.buf);
  return true;
}

// Clauses are accepted in one fixed order: FROM, ANN, WHERE, ORDER BY, LIMIT. Parsing stops after
// the last one found, without looking at what follows.
bool parse_select(Parser& p, QZ_SQLStmt& s) {
  s.type = QZ_SQL_STMT_SELECT;
  if (sql_expect(p.buf, QZ_SQL_TOK_STAR)) {
  } else if (sql_expect(p.buf, QZ_SQL_TOK_COUNT)) {
    if (!sql_expect(p.buf, QZ_SQL_TOK_LPAREN) || !sql_expect(p.buf, QZ_SQL_TOK_STAR) ||
        !sql_expect(p.buf, QZ_SQL_TOK_RPAREN))
      return false;
    s.is_count = 1;
  } else {
    // Column names are checked for syntax only; the statement has no place for them.
    do {
      if (!sql_expect(p.buf, QZ_SQL_TOK_IDENT)) return false;
    } while (sql_expect(p.buf, QZ_SQL_TOK_COMMA));
  }
  if (!sql_expect(p.buf, QZ_SQL_TOK_FROM) || !parse_table(p, s)) return false;
  if (sql_expect(p.buf, QZ_SQL_TOK_ANN)) {
    if (parse_ann(p, s.ann) != 0) return false;
    s.has_ann = 1;
  }
  if (p.at(QZ_SQL_TOK_WHERE) && !parse_where_clause(p, s)) return false;
  if (sql_expect(p.buf, QZ_SQL_TOK_ORDER)) {
    if (!sql_expect(p.buf, QZ_SQL_TOK_BY) || !p.at(QZ_SQL_TOK_IDENT)) return false;
    s.order_field = sql_peek(p.buf).text;
    s.has_order = true;
    sql_advance(p.buf);
    if (sql_expect(p.buf, QZ_SQL_TOK_LPAREN)) {
      // A group after the key is skipped whole; only the key and the direction are kept.
      for (size_t open = 1; open > 0;) {
        const QZ_SQLTokenType t = p.type();
        // Needed to end the loop: past the last token sql_advance stands still and sql_peek keeps
        // returning EOF.
        if (t == QZ_SQL_TOK_EOF) return false;
        if (t == QZ_SQL_TOK_LPAREN) ++open;
        if (t == QZ_SQL_TOK_RPAREN) --open;
        sql_advance(p.buf);
      }
    }
    if (sql_expect(p.buf, QZ_SQL_TOK_DESC)) {
      s.order_desc = 1;
    } else {
      // ASC is the default, so it is just consumed.
      sql_expect(p.buf, QZ_SQL_TOK_ASC);
    }
  }
  if (sql_expect(p.buf, QZ_SQL_TOK_LIMIT)) {
    if (!count_value(sql_peek(p.buf), &s.limit)) return false;
    sql_advance(p.buf);
    // Tells LIMIT 0 apart from no limit, since limit is 0 in both cases.
    s.has_limit = 1;
  }
  return true;
}

bool parse_delete(Parser& p, QZ_SQLStmt& s) {
  s.type = QZ_SQL_STMT_DELETE;
  return sql_expect(p.buf, QZ_SQL_TOK_FROM) && parse_table(p, s) && parse_where_clause(p, s);
}

bool parse_update(Parser& p, QZ_SQLStmt& s) {
  s.type = QZ_SQL_STMT_UPDATE;
  if (!parse_table(p, s) || !sql_expect(p.buf, QZ_SQL_TOK_SET)) return false;
  s.set_clauses.reserve(8);
  do {
    if (!p.at(QZ_SQL_TOK_IDENT)) return false;
    QZ_SQLSetClause c;
    c.field = sql_peek(p.buf).text;
    sql_advance(p.buf);
    if (!sql_expect(p.buf, QZ_SQL_TOK_EQ) || !is_value_token(p.type())) return false;
    // Only the text is kept, so SET a = 5 and SET a = '5' store the same value.
    c.value = sql_peek(p.buf).text;
    sql_advance(p.buf);
    s.set_clauses.push_back(std::move(c));
  } while (sql_expect(p.buf, QZ_SQL_TOK_COMMA));
  return parse_where_clause(p, s);
}

// ---- evaluation -----------------------------------------------------------------------------

int like(std::string_view value, std::string_view pat) {
  // A percent sign is a wildcard only as the first or last character; elsewhere it, like an
  // underscore, matches itself. Matching is case-sensitive.
  const size_t n = pat.size();
  if (n == 0) return value.empty();
  // Must come before the lead and trail tests: in a one-character pattern both would be the same
  // '%', and n - 2 would wrap around.
  if (n == 1 && pat[0] == '%') return 1;
  const bool lead = pat.front() == '%', trail = pat.back() == '%';
  // For "%%" the middle is empty and is found in every value.
  if (lead && trail) return value.find(pat.substr(1, n - 2)) != std::string_view::npos;
  if (trail) return value.substr(0, n - 1) == pat.substr(0, n - 1);
  // The size test guards the subtraction: for value "c" and pattern "%abc" it would wrap and
  // substr would throw.
  if (lead) return value.size() >= n - 1 && value.substr(value.size() - (n - 1)) == pat.substr(1);
  return value == pat;
}

// LIKE has no ordering and gives -1; compare handles it beforehand. With a NaN operand only NE
// holds.
template <class T>
int ordered(QZ_SQLCmpOp op, const T& a, const T& b) {
  switch (op) {
    case QZ_SQL_CMP_EQ:
      return a == b;
    case QZ_SQL_CMP_NE:
      return a != b;
    case QZ_SQL_CMP_LT:
      return a < b;
    case QZ_SQL_CMP_LE:
      return a <= b;
    case QZ_SQL_CMP_GT:
      return a > b;
    case QZ_SQL_CMP_GE:
      return a >= b;
    default:
      return -1;
  }
}

// A row without the field gives 0 for every operator, != included. NOT turns that into 1, so
// NOT(color = 'red') matches a row with no color while color != 'red' does not.
int compare(const QZ_SQLWhere& n, const QZ_Vector* v) {
  const char* mv = find_value(v->metadata, n.field);
  if (!mv) return 0;
  // Tested before is_numeric, so LIKE 5 matches against the spelling "5".
  if (n.op == QZ_SQL_CMP_LIKE) return like(mv, n.value);
  if (n.is_numeric) {
    double x;
    // A value spelled as a whole number reads without strtod; any other goes through it, which
    // also takes leading blanks, hexadecimal, inf and nan and a number followed by other text.
    if (const size_t len = number_length(mv); len > 0 && mv[len] == '\0') {
      x = number_value(mv, len);
    } else {
      char* end = nullptr;
      x = qz::c_strtod(mv, &end);
      // Text that does not start with a number fails every numeric comparison.
      if (end == mv) return 0;
    }
    return ordered(n.op, x, n.num_value);
  }
  // The sign of strcmp is compared with 0, which orders by bytes: as text "10" is less than "9".
  return ordered(n.op, std::strcmp(mv, n.value.c_str()), 0);
}

void describe_into(const QZ_SQLWhere* w, std::string& out) {
  // Indexed by QZ_SQLCmpOp, so the order here must follow that enum's values.
  static const char* const ops[] = {"=", "!=", "<", "<=", ">", ">=", "LIKE"};
  switch (w->type) {
    case QZ_SQL_WHERE_CMP:
      out += w->field;
      out += ' ';
      out += ops[w->op];
      out += ' ';
      if (w->is_numeric) {
        // Prints the spelling from the query, so 1e3 stays 1e3.
        out += w->value;
      } else {
        out += '\'';
        out += w->value;
        out += '\'';
      }
      return;
    case QZ_SQL_WHERE_NOT:
      out += "NOT(";
      describe_into(w->child, out);
      out += ')';
      return;
    case QZ_SQL_WHERE_AND:
    case QZ_SQL_WHERE_OR:
      out += w->type == QZ_SQL_WHERE_AND ? "AND(" : "OR(";
      describe_into(w->left, out);
      out += ", ";
      describe_into(w->right, out);
      out += ')';
      return;
  }
}

}  // namespace

const char* find_value(const QZ_Metadata* list, const std::string& key) noexcept {
  // Keys of one row mostly differ in their first byte: comparing it inline spares a call per
  // pair passed over.
  const char* want = key.c_str();
  const char first = want[0];
  for (const QZ_Metadata* m = list; m; m = m->next) {
    const char* k = m->key;
    // For an empty key the first-byte match is already the whole match, and k + 1 would lie past
    // the NUL. The first matching pair wins, even when its value is null.
    if (k && k[0] == first && (first == '\0' || std::strcmp(k + 1, want + 1) == 0)) return m->value;
  }
  return nullptr;
}

void sql_where_free(QZ_SQLWhere* node) noexcept {
  if (!node) return;
  // Children are re-linked through `left` of the nodes still to free, so no extra memory is
  // needed (a release must not fail for want of memory).
  QZ_SQLWhere* pending = node;
  while (pending) {
    QZ_SQLWhere* n = pending;
    // The left link leads to n's left operand or to nodes queued earlier, so following it loses
    // nothing.
    pending = n->left;
    for (QZ_SQLWhere* c : {n->right, n->child}) {
      if (!c) continue;
      // Hang c's own left chain ahead of what is pending, then c itself.
      QZ_SQLWhere* tail = c;
      while (tail->left) tail = tail->left;
      // tail->left is null here, so no link is overwritten. Freeing AND(L, R) hangs L under the
      // end of R's left chain, and R goes next.
      tail->left = pending;
      pending = c;
    }
    delete n;
  }
}

const QZ_SQLToken& sql_peek(const QZ_SQLTokenBuf& buf) noexcept {
  // Stands in when the cursor is past the end or the buffer is empty; being static, it can be
  // returned by reference.
  static const QZ_SQLToken eof;
  if (buf.pos < buf.tokens.size()) return buf.tokens[buf.pos];
  return eof;
}

void sql_advance(QZ_SQLTokenBuf& buf) noexcept {
  if (buf.pos < buf.tokens.size()) ++buf.pos;
}

// Consumes the token only on a match, so it serves both for required tokens and, with the result
// ignored, for optional ones.
bool sql_expect(QZ_SQLTokenBuf& buf, QZ_SQLTokenType type) noexcept {
  if (sql_peek(buf).type != type) return false;
  sql_advance(buf);
  return true;
}

QZ_SQLStmt* sql_parse(QZ_SQLTokenBuf& buf) {
  Parser p{buf};
  // On a syntax error or a throw, this frees the statement along with any predicate already
  // attached.
  auto s = std::make_unique<QZ_SQLStmt>();
  const QZ_SQLToken& first = sql_peek(buf);
  bool ok;
  switch (first.type) {
    case QZ_SQL_TOK_SELECT:
      sql_advance(buf), ok = parse_select(p, *s);
      break;
    case QZ_SQL_TOK_DELETE:
      sql_advance(buf), ok = parse_delete(p, *s);
      break;
    case QZ_SQL_TOK_UPDATE:
      sql_advance(buf), ok = parse_update(p, *s);
      break;
    default: {
      char msg[kMaxMessage + 1];
      std::snprintf(msg, sizeof msg, "Expected SELECT, DELETE, or UPDATE; got '%s'",
                    first.has_text() ? first.text.c_str() : "(unknown)");
      buf.error = msg;
      return nullptr;
    }
  }
  return ok ? s.release() : nullptr;
}

// Run after sql_parse, this tells whether the whole query was used up: "; ;" passes, "; x" does
// not.
bool sql_consume_trailing_semicolons(QZ_SQLTokenBuf& buf) noexcept {
  while (sql_expect(buf, QZ_SQL_TOK_SEMICOLON)) {
  }
  return sql_peek(buf).type == QZ_SQL_TOK_EOF;
}

int sql_eval_where(const QZ_SQLWhere* tree, const QZ_Vector* vector, EvalStack& stack) {
  // Tested before the vector, so a null tree is true even without one.
  if (!tree) return 1;
  if (!vector) return -1;
  if (tree->type == QZ_SQL_WHERE_CMP) return compare(*tree, vector);
  // Only NOT, AND and OR nodes go on the stack; a comparison is evaluated where it is met.
  stack.clear();
  stack.push_back({tree, 0});
  // Holds the result of the operand finished last; a parent frame reads it once it is back on top
  // of the stack.
  int r = -1;
  while (!stack.empty()) {
    // push_back below may move the frames, so f must not be used after it; the stage is set and
    // the node pointers are copied out first.
    WhereFrame& f = stack.back();
    const QZ_SQLWhere* n = f.node;
    const QZ_SQLWhere* next;
    if (n->type == QZ_SQL_WHERE_NOT) {
      if (f.stage == 0) {
        f.stage = 1;
        next = n->child;
      } else {
        // A failure (-1) passes through NOT unchanged.
        if (r >= 0) r = !r;
        stack.pop_back();
        continue;
      }
    } else {
      // AND goes on only after a 1, OR only after a 0; anything else is the node's answer.
      const int go_on = n->type == QZ_SQL_WHERE_AND ? 1 : 0;
      if (f.stage == 0) {
        f.stage = 1;
        next = n->left;
      } else if (f.stage == 1 && r == go_on) {
        f.stage = 2;
        next = n->right;
      } else {
        stack.pop_back();
        continue;
      }
    }
    if (next->type == QZ_SQL_WHERE_CMP) {
      // No frame is pushed, so the next round returns to the same parent with r set.
      r = compare(*next, vector);
    } else {
      stack.push_back({next, 0});
    }
  }
  return r;
}

int sql_eval_where(const QZ_SQLWhere* tree, const QZ_Vector* vector) {
  EvalStack* own = qz::PerThread<EvalStack>::get();
  // The thread's stack keeps its capacity between calls; without one, a local vector gives the
  // same result at the cost of allocating.
  if (own) return sql_eval_where(tree, vector, *own);
  EvalStack local;  // the thread's own cannot be made
  return sql_eval_where(tree, vector, local);
}

// A null tree gives an empty string.
std::string describe(const QZ_SQLWhere* tree) {
  std::string out;
  if (tree) describe_into(tree, out);
  return out;
}

}  // namespace qz::sql
