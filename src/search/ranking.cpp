// Ranking expressions: a recursive-descent parser into a flat node array, an evaluator whose
// recursion is bounded by the nesting limit, and rank_search.
#include "search/ranking.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/enum_arg.hpp"
#include "core/number.hpp"
#include "math/oversample.hpp"
#include "math/score_order.hpp"
#include "schema/search_hits.hpp"
#include "schema/vector.h"
#include "search/fetch_hits.hpp"

using qz::rank::RankNode;

namespace {

enum TokenType {
  RTOK_NUM = 0,
  RTOK_IDENT = 1,
  RTOK_PLUS = 2,
  RTOK_MINUS = 3,
  RTOK_STAR = 4,
  RTOK_SLASH = 5,
  RTOK_LPAREN = 6,
  RTOK_RPAREN = 7,
  RTOK_COMMA = 8,
  RTOK_EOF = 9,
  RTOK_ERROR = 10
};

// num_val and ident hold meaning only while type is RTOK_NUM or RTOK_IDENT; other tokens leave the
// previous values in place.
struct Token {
  TokenType type = RTOK_EOF;
  double num_val = 0.0;
  char ident[qz::rank::kMaxIdent + 1] = {};
};

// ASCII classes, as the C locale has them, so the host's locale changes nothing.
using qz::is_digit;
using qz::is_space;
bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The parser rejects a call whose argument count differs from arity, so arity must match the
// operands eval_node reads for op.
struct Function {
  const char* name;
  int op;
  uint32_t arity;
};

constexpr Function kFunctions[] = {
    {"log", QZ_RANK_LOG, 1},
    {"pow", QZ_RANK_POW, 2},
    {"max", QZ_RANK_MAX, 2},
    {"min", QZ_RANK_MIN, 2},
    {"clamp", QZ_RANK_CLAMP, 3},
    {"linear", QZ_RANK_LINEAR, 3},
    {"decay_exp", QZ_RANK_DECAY_EXP, 3},
    {"decay_gauss", QZ_RANK_DECAY_GAUSS, 3},
    {"decay_linear", QZ_RANK_DECAY_LINEAR, 3},
};

// Parses with one token of lookahead: each parse method starts with cur_ on its first token and,
// on success, leaves cur_ on the token after its construct. Nodes are appended operands first. For
// "a + b * c" the nodes are a=0, b=1, c=2, MUL=3 and ADD=4; args becomes 1, 2, 0, 3, and ADD owns
// the last two.
class ExprParser {
 public:
  ExprParser(const char* src, QZ_RankExpr& out) : src_(src), out_(out) {}

  // The whole text must be one expression, so "a b" fails because b is left over. The root is set
  // only on success; after a failure out_ may hold a partial tree that the caller must discard.
  bool parse() {
    next_token();
    uint32_t root;
    if (!parse_expr(&root) || has_error_ || cur_.type != RTOK_EOF) return false;
    out_.root = root;
    return true;
  }

 private:
  void next_token() {
    while (is_space(src_[pos_])) ++pos_;
    const char c = src_[pos_];
    // Assumes an error until a character is recognised, so a failed scan can never leave the
    // previous token type behind.
    cur_.type = RTOK_ERROR;
    switch (c) {
      case '\0':
        // The position stays on the terminator, so reading again at the end yields RTOK_EOF again
        // and never runs past the text.
        cur_.type = RTOK_EOF;
        return;
      case '(':
        cur_.type = RTOK_LPAREN;
        ++pos_;
        return;
      case ')':
        cur_.type = RTOK_RPAREN;
        ++pos_;
        return;
      case '*':
        cur_.type = RTOK_STAR;
        ++pos_;
        return;
      case '+':
        cur_.type = RTOK_PLUS;
        ++pos_;
        return;
      case ',':
        cur_.type = RTOK_COMMA;
        ++pos_;
        return;
      case '-':
        cur_.type = RTOK_MINUS;
        ++pos_;
        return;
      case '/':
        cur_.type = RTOK_SLASH;
        ++pos_;
        return;
      default:
        break;
    }
    // A leading minus is never part of the number: "-2" becomes NEG over the constant 2.
    if (is_digit(c) || c == '.') {
      char* end = nullptr;
      const double v = qz::c_strtod(src_ + pos_, &end);
      // Nothing was converted, as with a lone ".", so fail here instead of producing a number
      // token that consumed no text.
      if (end == src_ + pos_) {
        has_error_ = true;
        return;
      }
      pos_ = static_cast<size_t>(end - src_);
      cur_.type = RTOK_NUM;
      cur_.num_val = v;
      return;
    }
    if (is_alpha(c) || c == '_') {
      size_t n = 0;
      while (is_alpha(src_[pos_]) || is_digit(src_[pos_]) || src_[pos_] == '_') {
        // Characters past kMaxIdent are consumed but not stored, so two names that share their
        // first 127 characters become the same name.
        if (n < qz::rank::kMaxIdent) cur_.ident[n++] = src_[pos_];
        ++pos_;
      }
      cur_.ident[n] = '\0';
      cur_.type = RTOK_IDENT;
      return;
    }
    has_error_ = true;
  }

  // Tree links are indices, not pointers, because push_back may move the nodes.
  uint32_t add_node(RankNode node) {
    out_.nodes.push_back(std::move(node));
    return static_cast<uint32_t>(out_.nodes.size() - 1);
  }
  // Copies the operand indices in one run at the end of args. The callers gather them in a local
  // vector or array first, since parsing an operand may append runs of its own, which would
  // otherwise split this one.
  uint32_t add_op(int op, const uint32_t* kids, size_t count) {
    RankNode n;
    n.op = op;
    n.first = static_cast<uint32_t>(out_.args.size());
    n.count = static_cast<uint32_t>(count);
    out_.args.insert(out_.args.end(), kids, kids + count);
    return add_node(std::move(n));
  }
  uint32_t add_constant(double v) {
    RankNode n;
    n.op = qz::rank::kConstant;
    n.constant = v;
    return add_node(std::move(n));
  }
  uint32_t add_unary(int op, uint32_t kid) { return add_op(op, &kid, 1); }

  // Entering a parenthesis, a unary minus or a call: false past the nesting limit.
  bool enter() {
    // The 128th open level is accepted and the 129th fails. The same count bounds the parser's own
    // recursion. Failure paths do not lower depth_ again, because has_error_ or a false return
    // abandons the whole parse.
    if (++depth_ > qz::rank::kMaxDepth) has_error_ = true;
    return !has_error_;
  }

  // term (("+" | "-") term)*; a - b is a + NEG(b), all operands in one left-to-right sum.
  bool parse_expr(uint32_t* out) {
    std::vector<uint32_t> terms;
    uint32_t t;
    if (!parse_term(&t)) return false;
    terms.push_back(t);
    while (cur_.type == RTOK_PLUS || cur_.type == RTOK_MINUS) {
      const bool minus = cur_.type == RTOK_MINUS;
      next_token();
      if (has_error_ || !parse_term(&t)) return false;
      // The NEG covers the whole term, so a - b * c is a + NEG(b * c), and a - b - c is one ADD
      // over a, NEG(b) and NEG(c).
      terms.push_back(minus ? add_unary(QZ_RANK_NEG, t) : t);
    }
    *out = terms.size() == 1 ? terms[0] : add_op(QZ_RANK_ADD, terms.data(), terms.size());
    return true;
  }

  // factor (("*" | "/") factor)*; a / b is a * POW(b, -1).
  bool parse_term(uint32_t* out) {
    std::vector<uint32_t> factors;
    uint32_t f;
    if (!parse_factor(&f)) return false;
    factors.push_back(f);
    while (cur_.type == RTOK_STAR || cur_.type == RTOK_SLASH) {
      const bool divide = cur_.type == RTOK_SLASH;
      next_token();
      if (has_error_ || !parse_factor(&f)) return false;
      // a / b / c becomes one MUL over a, POW(b, -1) and POW(c, -1). A zero divisor is not
      // rejected: pow gives infinity under IEEE arithmetic, and 0 / 0 then evaluates to NaN.
      if (divide) {
        const uint32_t kids[2] = {f, add_constant(-1.0)};
        f = add_op(QZ_RANK_POW, kids, 2);
      }
      factors.push_back(f);
    }
    *out = factors.size() == 1 ? factors[0] : add_op(QZ_RANK_MUL, factors.data(), factors.size());
    return true;
  }

  bool parse_factor(uint32_t* out) {
    if (has_error_) return false;
    switch (cur_.type) {
      case RTOK_MINUS: {
        // Each minus sign recurses, so a run such as "---x" uses three nesting levels. The sign
        // binds tighter than "*": -a * b is NEG(a) times b.
        if (!enter()) return false;
        next_token();
        uint32_t f;
        if (!parse_factor(&f)) return false;
        --depth_;
        *out = add_unary(QZ_RANK_NEG, f);
        return true;
      }
      case RTOK_LPAREN: {
        if (!enter()) return false;
        next_token();
        // Parentheses add no node; the inner expression's index is passed straight up through out.
        if (!parse_expr(out) || has_error_ || cur_.type != RTOK_RPAREN) return false;
        --depth_;
        next_token();
        return !has_error_;
      }
      case RTOK_NUM:
        *out = add_constant(cur_.num_val);
        next_token();
        return !has_error_;
      case RTOK_IDENT: {
        // Copied before next_token, which may overwrite cur_.ident.
        const std::string name = cur_.ident;
        next_token();
        if (has_error_) return false;
        // Only a following "(" makes a name a function, so "log" alone is a signal called log.
        if (cur_.type == RTOK_LPAREN) return parse_func(name, out);
        RankNode n;
        // Unknown signal names are accepted here; at evaluation a name without a matching signal
        // counts as 0.
        n.op = name == "_score" ? qz::rank::kScore : qz::rank::kSignal;
        n.signal_name = name;
        *out = add_node(std::move(n));
        return true;
      }
      default:
        return false;
    }
  }

  // name "(" expression ("," expression)* ")", at the current "(".
  bool parse_func(const std::string& name, uint32_t* out) {
    const Function* fn = nullptr;
    for (const Function& f : kFunctions)
      if (name == f.name) fn = &f;
    // An unknown function fails before enter, so it takes no nesting level.
    if (!fn || !enter()) return false;
    next_token();
    std::vector<uint32_t> args;
    for (;;) {
      uint32_t a;
      // At least one expression is required after "(" and after each comma, so "max()" and
      // "max(a,)" both fail.
      if (has_error_ || !parse_expr(&a)) return false;
      args.push_back(a);
      if (cur_.type != RTOK_COMMA) break;
      next_token();
    }
    if (has_error_ || cur_.type != RTOK_RPAREN || args.size() != fn->arity) return false;
    --depth_;
    next_token();
    if (has_error_) return false;
    *out = add_op(fn->op, args.data(), args.size());
    return true;
  }

  // Borrowed and NUL-terminated; it must stay valid until parse returns.
  const char* src_;
  QZ_RankExpr& out_;
  size_t pos_ = 0;
  Token cur_;
  // Once set it is never cleared, so one bad token or excess level fails the whole parse.
  bool has_error_ = false;
  size_t depth_ = 0;
};

// Borrows the expression and signals for the length of one evaluation.
struct EvalContext {
  const QZ_RankExpr& e;
  double score;
  const QZ_RankSignal* signals;
  size_t signal_count;
};

// A linear search in which the first signal with the name wins and null names are skipped. A
// missing signal is 0, not an error.
double signal_value(const EvalContext& c, const std::string& name) noexcept {
  if (!c.signals) return 0.0;
  for (size_t i = 0; i < c.signal_count; ++i)
    if (c.signals[i].name && name == c.signals[i].name) return c.signals[i].value;
  return 0.0;
}

// Recursion follows nesting only (at most kMaxDepth levels of it); chains loop.
double eval_node(const EvalContext& c, uint32_t id) noexcept {
  // One nesting level can cost several calls: in a - b / (c), the path to c runs through ADD, NEG,
  // MUL and POW. Raising kMaxDepth therefore raises stack use by more than one frame per level.
  const RankNode& n = c.e.nodes[id];
  const uint32_t* a = c.e.args.data() + n.first;
  // An operand beyond count reads as 0 instead of running past the node's range in args.
  auto arg = [&](uint32_t i) { return i < n.count ? eval_node(c, a[i]) : 0.0; };
  switch (n.op) {
    case qz::rank::kConstant:
      return n.constant;
    case qz::rank::kScore:
      return c.score;
    case qz::rank::kSignal:
      return signal_value(c, n.signal_name);
    case QZ_RANK_ADD: {
      double v = arg(0);
      for (uint32_t i = 1; i < n.count; ++i) v = v + eval_node(c, a[i]);
      return v;
    }
    case QZ_RANK_MUL: {
      double v = arg(0);
      for (uint32_t i = 1; i < n.count; ++i) v = v * eval_node(c, a[i]);
      return v;
    }
    case QZ_RANK_MAX: {
      const double l = arg(0), r = arg(1);
      // A comparison with NaN is false, so the second operand is returned: max(NaN, 1) is 1 but
      // max(1, NaN) is NaN. MIN behaves the same way.
      return l > r ? l : r;
    }
    case QZ_RANK_MIN: {
      const double l = arg(0), r = arg(1);
      return l < r ? l : r;
    }
    case QZ_RANK_POW: {
      const double l = arg(0);
      return std::pow(l, arg(1));
    }
    case QZ_RANK_LOG: {
      const double x = arg(0);
      // Zero, negative and NaN inputs give 0, which keeps minus infinity and NaN out of the score.
      return x > 0.0 ? std::log(x) : 0.0;
    }
    case QZ_RANK_NEG:
      return -arg(0);
    case QZ_RANK_CLAMP: {
      const double x = arg(0), lo = arg(1), hi = arg(2);
      // The lower bound is tested first, so with crossed bounds clamp(2, 3, 1) gives 3. A NaN x
      // fails both tests and is returned unchanged.
      return x < lo ? lo : (x > hi ? hi : x);
    }
    case QZ_RANK_LINEAR: {
      const double x = arg(0), scale = arg(1);
      return x * scale + arg(2);
    }
    case QZ_RANK_DECAY_EXP:
    case QZ_RANK_DECAY_GAUSS:
    case QZ_RANK_DECAY_LINEAR: {
      const double x = arg(0), origin = arg(1), scale = arg(2);
      // Rules out division by zero and a negative width. With x = 15, origin = 10 and scale = 10,
      // the decays give about 0.607 (exp), 0.882 (gauss) and 0.5 (linear).
      if (scale <= 0.0) return 0.0;
      if (n.op == QZ_RANK_DECAY_EXP) return std::exp(-std::fabs(x - origin) / scale);
      if (n.op == QZ_RANK_DECAY_GAUSS) {
        const double z = (x - origin) / scale;
        return std::exp(-0.5 * z * z);
      }
      const double ratio = std::fabs(x - origin) / scale;
      return ratio < 1.0 ? 1.0 - ratio : 0.0;
    }
    default:
      return 0.0;
  }
}

// The vector score of a hit: the logistic of the negated dot product under the dot product
// (1 / (1 + d) would divide by zero at a dot product of 1), else 1 / (1 + distance).
float vector_score(float d, int type) noexcept {
  // A dot product of 2 arrives as d = -2 and scores 1 / (1 + e^-2), about 0.88; for other
  // distances, d = 3 scores 0.25.
  if (type == QZ_DISTANCE_DOT_PRODUCT) return static_cast<float>(1.0 / (1.0 + std::exp(double{d})));
  return 1.0f / (1.0f + d);
}

// index is the hit's position in the fetched list. final_score stays a double for sorting and is
// narrowed only when written out.
struct RankCandidate {
  size_t index;
  float vector_score;
  double final_score;
};

}  // namespace

extern "C" {

// The caller owns the result and frees it with rank_expr_destroy. Null means a null, blank or
// malformed expression, or a failure caught by the guard; the unique_ptr frees a partial tree.
QZ_API QZ_RankExpr* rank_expr_parse(const char* expression) {
  if (!expression) return nullptr;
  return qz::guarded<QZ_RankExpr*>(nullptr, [&]() -> QZ_RankExpr* {
    auto e = std::make_unique<QZ_RankExpr>();
    ExprParser p(expression, *e);
    return p.parse() ? e.release() : nullptr;
  });
}

QZ_API QZ_RankExpr* rank_expr_create_weighted(size_t n, const char** signal_names,
                                              const double* weights) {
  // The tree needs up to 3n + 1 nodes, so this bound keeps every index within uint32_t.
  if (n == 0 || !signal_names || !weights || n > UINT32_MAX / 4) return nullptr;
  for (size_t i = 0; i < n; ++i)
    if (!signal_names[i]) return nullptr;
  return qz::guarded<QZ_RankExpr*>(nullptr, [&]() -> QZ_RankExpr* {
    auto e = std::make_unique<QZ_RankExpr>();
    // Each term takes a weight, a signal and a product, plus one final sum: n = 2 gives 7 nodes
    // and 6 args, with the sum at index 6 as root.
    e->nodes.reserve(3 * n + 1);
    e->args.reserve(3 * n);
    std::vector<uint32_t> products;
    products.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      RankNode w;
      // op keeps its default, kConstant.
      w.constant = weights[i];
      e->nodes.push_back(std::move(w));
      RankNode s;
      // Cut to the same length as the parser's identifiers, though no character set is enforced
      // here.
      s.signal_name.assign(signal_names[i], strnlen(signal_names[i], qz::rank::kMaxIdent));
      s.op = s.signal_name == "_score" ? qz::rank::kScore : qz::rank::kSignal;
      e->nodes.push_back(std::move(s));
      const auto ws = static_cast<uint32_t>(e->nodes.size() - 2);
      RankNode mul;
      mul.op = QZ_RANK_MUL;
      mul.first = static_cast<uint32_t>(e->args.size());
      mul.count = 2;
      e->args.push_back(ws);
      e->args.push_back(ws + 1);
      e->nodes.push_back(std::move(mul));
      products.push_back(static_cast<uint32_t>(e->nodes.size() - 1));
    }
    if (n == 1) {
      e->root = products[0];
    } else {
      RankNode sum;
      sum.op = QZ_RANK_ADD;
      sum.first = static_cast<uint32_t>(e->args.size());
      sum.count = static_cast<uint32_t>(n);
      e->args.insert(e->args.end(), products.begin(), products.end());
      e->nodes.push_back(std::move(sum));
      e->root = static_cast<uint32_t>(e->nodes.size() - 1);
    }
    return e.release();
  });
}

QZ_API double rank_expr_eval(const QZ_RankExpr* expr, float vector_score,
                             const QZ_RankSignal* signals, size_t signal_count) {
  if (!expr || expr->nodes.empty()) return 0.0;
  const EvalContext c{*expr, double{vector_score}, signals, signal_count};
  return eval_node(c, expr->root);
}

QZ_API void rank_expr_destroy(QZ_RankExpr* expr) { delete expr; }

// Fetches more hits than asked for by distance, rescores each with the expression and writes the
// best k, best first. Returns the number written, at most k, or -1 on failure; results must have
// room for k entries.
QZ_API int rank_search(const QZ_Database* db, const float* query, size_t dimension, size_t k,
                       size_t oversample, int distance_type, const QZ_RankExpr* expr,
                       const QZ_RankSignal* per_vector_signals, size_t signal_stride,
                       QZ_RankedResult* results) {
  if (!db || !query || !results || !expr || k == 0) return -1;
  if (dimension != database_dimension(db) || !qz::valid_distance_raw(distance_type)) return -1;
  return qz::guarded(-1, [&]() -> int {
    size_t wanted = oversample;
    if (wanted == 0) wanted = qz::math::oversampled(k);
    // Fewer candidates than k could not fill the results, so k = 10 with oversample = 4 still
    // fetches 10.
    if (wanted < k) wanted = k;
    if (database_count(db) == 0) return 0;
    qz::SearchHits hits;
    const int n = qz::fetch::search(hits, db, query, wanted, distance_type);
    if (n < 0) return -1;
    if (n == 0) return 0;
    std::vector<RankCandidate> cands(static_cast<size_t>(n));
    const bool with_signals = per_vector_signals && signal_stride > 0;
    for (size_t i = 0; i < cands.size(); ++i) {
      const float s = vector_score(hits[i].distance, distance_type);
      // Signals lie in rows of signal_stride entries, one row per fetched hit: with a stride of 3,
      // hit 2 reads entries 6 to 8.
      const QZ_RankSignal* sig = with_signals ? per_vector_signals + i * signal_stride : nullptr;
      cands[i] = {i, s, rank_expr_eval(expr, s, sig, with_signals ? signal_stride : 0)};
    }
    const size_t out = std::min(k, cands.size());
    // Equal scores keep the database's order, so results are repeatable.
    std::partial_sort(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(out), cands.end(),
                      [](const RankCandidate& a, const RankCandidate& b) {
                        // partial_sort is not stable, so the index must decide when neither score
                        // comes before the other.
                        if (qz::math::score_before(a.final_score, b.final_score)) return true;
                        if (qz::math::score_before(b.final_score, a.final_score)) return false;
                        return a.index < b.index;
                      });
    for (size_t i = 0; i < out; ++i)
      results[i] = {cands[i].index, static_cast<float>(cands[i].final_score),
                    cands[i].vector_score};
    return static_cast<int>(out);
  });
}

}  // extern "C"
