// Parser and evaluator of filter expressions. The parser reads one token ahead; AND and OR runs
// are built as flat chains, and parentheses and NOT (the only nesting) are capped at kMaxDepth, so
// neither parsing, evaluation nor release recurses deeper than the cap whatever the input.
#include "schema/filter.hpp"

#include <cstring>
#include <memory>

#include "core/capi.hpp"
#include "core/number.hpp"
#include "schema/vector.h"

namespace qz::filter {

namespace {

// State passed through the whole descent. Nodes are appended to out and linked by index, which
// stays valid as the container grows. depth counts the open parentheses and NOTs around the
// current token.
struct FilterParser {
  FilterLexer lexer;
  FilterToken current;
  QZ_Filter& out;
  size_t depth = 0;
  size_t node_budget = kMaxNodes;
  bool failed = false;
};

void filter_parser_advance(FilterParser& p) { p.current = filter_lexer_next(p.lexer); }

// Consumes the token only on a match.
bool filter_expect(FilterParser& p, QZ_FilterTokenType type) {
  if (p.current.type != type) return false;
  filter_parser_advance(p);
  return true;
}

// Counts one comparison or operator against the budget; kNoNode once it is spent.
uint32_t filter_node_new(FilterParser& p, QZ_FilterNodeType type) {
  // Refuses before appending anything. kNoNode is the parser's single failure value: callers hand
  // it straight up, and filter_parse then drops the whole filter.
  if (p.node_budget == 0) return kNoNode;
  --p.node_budget;
  p.out.nodes.emplace_back();
  p.out.nodes.back().type = type;
  return static_cast<uint32_t>(p.out.nodes.size() - 1);
}

// Pays for an operator that creates no node. a AND b AND c costs 5: three comparisons, the chain
// node and one charge for the second AND.
bool filter_charge_operator(FilterParser& p) {
  if (p.node_budget == 0) return false;
  --p.node_budget;
  return true;
}

// Declared early because a parenthesis in filter_parse_primary leads back to the top of the
// grammar.
uint32_t filter_parse_expr(FilterParser& p);

uint32_t filter_parse_comparison(FilterParser& p) {
  if (p.current.type != TOK_IDENT) return kNoNode;
  // The text is moved out before advancing, which replaces the current token.
  std::string key = std::move(p.current.text);
  filter_parser_advance(p);

  QZ_FilterOp op;
  switch (p.current.type) {
    case TOK_CONTAINS:
      op = QZ_FILTER_OP_CONTAINS;
      break;
    case TOK_PREFIX:
      op = QZ_FILTER_OP_PREFIX;
      break;
    case TOK_EQ:
      op = QZ_FILTER_OP_EQ;
      break;
    case TOK_NE:
      op = QZ_FILTER_OP_NE;
      break;
    case TOK_LT:
      op = QZ_FILTER_OP_LT;
      break;
    case TOK_LE:
      op = QZ_FILTER_OP_LE;
      break;
    case TOK_GT:
      op = QZ_FILTER_OP_GT;
      break;
    case TOK_GE:
      op = QZ_FILTER_OP_GE;
      break;
    default:
      return kNoNode;
  }
  filter_parser_advance(p);

  const QZ_FilterTokenType vt = p.current.type;
  const bool textual = op == QZ_FILTER_OP_CONTAINS || op == QZ_FILTER_OP_PREFIX;
  // CONTAINS and PREFIX refuse a number. For the other operators the token kind picks the
  // comparison: age > 30 is numeric, while a quoted 30 is text.
  if (!(vt == TOK_IDENT || vt == TOK_STRING || (!textual && vt == TOK_NUMBER))) return kNoNode;

  uint32_t n = filter_node_new(p, QZ_FILTER_NODE_COMPARISON);
  if (n == kNoNode) return kNoNode;
  // This reference stays good because no further node is added before its last use.
  FilterNode& node = p.out.nodes[n];
  node.op = op;
  node.key = std::move(key);
  node.value = std::move(p.current.text);
  if (vt == TOK_NUMBER) {
    node.is_numeric = 1;
    // The original text stays in value, so describe prints the number as it was written.
    node.numeric_value = qz::c_strtod(node.value.c_str(), nullptr);
  }
  filter_parser_advance(p);
  return n;
}

uint32_t filter_parse_primary(FilterParser& p) {
  if (p.current.type != TOK_LPAREN) return filter_parse_comparison(p);
  // Failure paths leave depth raised, which does no harm because any kNoNode ends the whole parse.
  if (++p.depth > kMaxDepth) return kNoNode;
  filter_parser_advance(p);
  uint32_t inner = filter_parse_expr(p);
  if (inner == kNoNode || !filter_expect(p, TOK_RPAREN)) return kNoNode;
  --p.depth;
  return inner;
}

// NOT chains are walked iteratively; only the parentheses below them recurse.
uint32_t filter_parse_not(FilterParser& p) {
  // For NOT NOT a, top is the outer NOT and last the inner one, which receives the operand. top is
  // what the caller links to.
  uint32_t top = kNoNode, last = kNoNode;
  size_t nots = 0;
  while (p.current.type == TOK_NOT) {
    if (p.depth + ++nots > kMaxDepth) return kNoNode;
    uint32_t n = filter_node_new(p, QZ_FILTER_NODE_NOT);
    if (n == kNoNode) return kNoNode;
    if (last == kNoNode)
      top = n;
    else
      p.out.nodes[last].first = n;
    last = n;
    filter_parser_advance(p);
  }
  // The NOTs count as nesting while the operand is parsed, since evaluation recurses through them
  // just as through parentheses. Both share the one cap.
  p.depth += nots;
  uint32_t operand = filter_parse_primary(p);
  p.depth -= nots;
  if (operand == kNoNode) return kNoNode;
  if (last == kNoNode) return operand;
  p.out.nodes[last].first = operand;
  return top;
}

// term (OP term)* as one chain node; a single term is returned as it is.
template <class Term>
uint32_t filter_parse_chain(FilterParser& p, QZ_FilterTokenType op_token,
                            QZ_FilterNodeType node_type, Term term) {
  // a OR b OR c becomes one OR node whose first is a, with a.next = b and b.next = c. Evaluation
  // can then loop over a long run instead of recursing along it.
  uint32_t first = term(p);
  if (first == kNoNode || p.current.type != op_token) return first;
  uint32_t chain = filter_node_new(p, node_type);
  if (chain == kNoNode) return kNoNode;
  p.out.nodes[chain].first = first;
  uint32_t last = first;
  bool first_op = true;  // the chain node itself paid for the first operator
  while (p.current.type == op_token) {
    filter_parser_advance(p);
    if (!first_op && !filter_charge_operator(p)) return kNoNode;
    first_op = false;
    uint32_t next = term(p);
    if (next == kNoNode) return kNoNode;
    // Linking through the operand's own next field works because a node has a single parent: a
    // nested chain or NOT reaches its operands through first and leaves next free.
    p.out.nodes[last].next = next;
    last = next;
  }
  return chain;
}

// AND sits below OR in the descent, so it binds tighter: a OR b AND c groups as a OR (b AND c).
// NOT binds tighter than both.
uint32_t filter_parse_and(FilterParser& p) {
  return filter_parse_chain(p, TOK_AND, QZ_FILTER_NODE_AND, filter_parse_not);
}

uint32_t filter_parse_expr(FilterParser& p) {
  return filter_parse_chain(p, TOK_OR, QZ_FILTER_NODE_OR, filter_parse_and);
}

int filter_eval_comparison(const FilterNode& n, const QZ_Vector* vector) {
  const char* mv = vector_get_metadata(vector, n.key.c_str());
  // A missing key fails every comparison, != included. So key != x is false for a vector without
  // the key, while NOT key == x is true.
  if (!mv) return 0;
  switch (n.op) {
    case QZ_FILTER_OP_CONTAINS:
      return std::strstr(mv, n.value.c_str()) != nullptr;
    case QZ_FILTER_OP_PREFIX:
      return std::strncmp(mv, n.value.c_str(), n.value.size()) == 0;
    default:
      break;
  }
  // Text supports equality and inequality; an ordering operator against a text value matches
  // nothing.
  if (!n.is_numeric) {
    if (n.op == QZ_FILTER_OP_EQ) return std::strcmp(mv, n.value.c_str()) == 0;
    if (n.op == QZ_FILTER_OP_NE) return std::strcmp(mv, n.value.c_str()) != 0;
    return 0;
  }
  char* end = nullptr;
  const double v = qz::c_strtod(mv, &end);
  // Metadata that does not begin with a number matches no numeric comparison, not even !=.
  if (end == mv) return 0;
  const double x = n.numeric_value;
  switch (n.op) {
    case QZ_FILTER_OP_EQ:
      return v == x;
    case QZ_FILTER_OP_NE:
      return v != x;
    case QZ_FILTER_OP_LT:
      return v < x;
    case QZ_FILTER_OP_LE:
      return v <= x;
    case QZ_FILTER_OP_GT:
      return v > x;
    case QZ_FILTER_OP_GE:
      return v >= x;
    default:
      return 0;
  }
}

// Recurses only into NOT operands and the operands of a chain, i.e. once per nesting level.
int filter_eval_node(const QZ_Filter& f, uint32_t id, const QZ_Vector* vector) {
  // -1 reports a malformed tree, as distinct from 0 for no match.
  if (id >= f.nodes.size()) return -1;
  const FilterNode& n = f.nodes[id];
  switch (n.type) {
    case QZ_FILTER_NODE_COMPARISON:
      return filter_eval_comparison(n, vector);
    case QZ_FILTER_NODE_NOT: {
      int r = filter_eval_node(f, n.first, vector);
      // An error is passed on as it is; negating -1 would turn it into an ordinary 0.
      return r < 0 ? r : !r;
    }
    case QZ_FILTER_NODE_AND:
    case QZ_FILTER_NODE_OR: {
      // AND stops at the first operand that is not 1, OR at the first that is not 0.
      const int go_on = n.type == QZ_FILTER_NODE_AND ? 1 : 0;
      if (n.first == kNoNode) return -1;
      for (uint32_t c = n.first; c != kNoNode; c = f.nodes[c].next) {
        int r = filter_eval_node(f, c, vector);
        // This also carries -1 upward. An operand after the deciding one is not evaluated: AND
        // over 1, 0, -1 gives 0.
        if (r != go_on) return r;
      }
      return go_on;
    }
  }
  return -1;
}

// Indexed by the enum value, so the strings must stay in the order of QZ_FilterOp.
const char* op_text(QZ_FilterOp op) {
  static const char* const names[] = {"==", "!=", "<", "<=", ">", ">=", "CONTAINS", "PREFIX"};
  return names[op];
}

// Each chain is printed in parentheses, which keeps the grouping explicit: a OR b AND c comes out
// as (a OR (b AND c)). A NOT before a chain thus covers all of it.
void describe_node(const QZ_Filter& f, uint32_t id, std::string& out) {
  const FilterNode& n = f.nodes[id];
  switch (n.type) {
    case QZ_FILTER_NODE_COMPARISON:
      out += n.key;
      out += ' ';
      out += op_text(n.op);
      out += ' ';
      if (n.is_numeric) {
        out += n.value;
      } else {
        // A literal keeps its escapes, so it reads back inside the quote kind it was written
        // in; an unescaped single quote shows that was the double quote.
        char q = '\'';
        for (size_t i = 0; i < n.value.size(); ++i) {
          if (n.value[i] == '\\')
            ++i;
          else if (n.value[i] == '\'')
            q = '"';
        }
        out += q;
        out += n.value;
        out += q;
      }
      return;
    case QZ_FILTER_NODE_NOT:
      out += "NOT ";
      describe_node(f, n.first, out);
      return;
    case QZ_FILTER_NODE_AND:
    case QZ_FILTER_NODE_OR:
      out += '(';
      for (uint32_t c = n.first; c != kNoNode; c = f.nodes[c].next) {
        if (c != n.first) out += n.type == QZ_FILTER_NODE_AND ? " AND " : " OR ";
        describe_node(f, c, out);
      }
      out += ')';
      return;
  }
}

}  // namespace

std::string describe(const QZ_Filter* filter) {
  std::string out;
  if (filter && filter->root != kNoNode) describe_node(*filter, filter->root, out);
  return out;
}

}  // namespace qz::filter

extern "C" {

QZ_API QZ_Filter* filter_parse(const char* expr) {
  if (!expr) return nullptr;
  return qz::guarded<QZ_Filter*>(nullptr, [&]() -> QZ_Filter* {
    using namespace qz::filter;
    auto f = std::make_unique<QZ_Filter>();
    FilterParser p{FilterLexer{expr}, {}, *f};
    // Loads the first token; the parse functions expect current to be filled already.
    filter_parser_advance(p);
    uint32_t root = filter_parse_expr(p);
    // Leftover input, such as a stray closing parenthesis after a full expression, rejects the
    // filter instead of being ignored.
    if (root == kNoNode || p.current.type != TOK_EOF) return nullptr;
    f->root = root;
    return f.release();
  });
}

// Gives 1 for a match, 0 for none and -1 for a null argument, a filter without a root or a
// malformed tree, so callers must not treat the result as a plain boolean.
QZ_API int filter_eval(const QZ_Filter* filter, const QZ_Vector* vector) {
  if (!filter || !vector || filter->root == qz::filter::kNoNode) return -1;
  return qz::guarded(-1,
                     [&] { return qz::filter::filter_eval_node(*filter, filter->root, vector); });
}

QZ_API void filter_destroy(QZ_Filter* filter) { delete filter; }

}  // extern "C"
