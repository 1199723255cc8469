// Filter expressions: tokens, grammar and precedence, comparison rules, syntax errors, the caps on
// nesting and size, locale independence, and garbage input.
#include "search/filter.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "schema/filter.hpp"
#include "schema/vector.h"

namespace filter_test {

namespace {

using qz::filter::filter_lexer_next;
using qz::filter::FilterLexer;

// Owns the result of one parse, which is null after a syntax error; the destructor passes that on,
// as filter_destroy accepts null. Do not copy an instance, since both copies would destroy the
// same filter.
struct FilterPtr {
  explicit FilterPtr(const std::string& s) : p(filter_parse(s.c_str())) {}
  ~FilterPtr() { filter_destroy(p); }
  QZ_Filter* p;
};

using Pairs = std::vector<std::pair<const char*, const char*>>;

// A vector whose metadata list holds `pairs` in the given order (first pair first).
struct Meta {
  // The pairs are split into parallel key and value arrays because that is the form
  // metadata_from_keys_values takes. An empty list becomes null metadata without calling it.
  explicit Meta(std::vector<std::pair<const char*, const char*>> pairs) {
    std::vector<const char*> k, v;
    for (auto& [a, b] : pairs) {
      k.push_back(a);
      v.push_back(b);
    }
    vec.metadata =
        pairs.empty() ? nullptr : metadata_from_keys_values(k.data(), v.data(), k.size());
  }
  ~Meta() { metadata_free(vec.metadata); }
  // The vector points at this object's own `x`, so a copied or moved Meta would refer to the old
  // object and free the list twice. Taking the address before `x` is initialised is fine, as
  // nothing reads it yet.
  QZ_Vector vec{1, &x, nullptr};
  float x = 0;
};

// Collects tokens up to and including the final TOK_EOF or TOK_ERROR, so an expected list has to
// name how the input ends as well as what came before.
std::vector<std::pair<QZ_FilterTokenType, std::string>> lex_all(const char* s) {
  std::vector<std::pair<QZ_FilterTokenType, std::string>> out;
  FilterLexer lx{s};
  // The limit of 64 tokens turns a lexer that stops advancing into a failed comparison instead of
  // an endless loop.
  for (int guard = 0; guard < 64; ++guard) {
    auto t = filter_lexer_next(lx);
    out.emplace_back(t.type, t.text);
    if (t.type == TOK_EOF || t.type == TOK_ERROR) break;
  }
  return out;
}

TEST(Filter, LexerTable) {
  using T = std::vector<std::pair<QZ_FilterTokenType, std::string>>;
  // Keywords match in any letter case but only as whole words, so "andy" stays an identifier. A
  // number is an optional minus followed by digits and dots: "1.2.3" is one token, a lone "-"
  // counts too, and "1e5" splits into "1" and "e5". A backslash keeps the next quote from closing
  // a string but stays in the token text. Tokens other than identifiers, numbers and strings carry
  // empty text.
  const std::vector<std::pair<const char*, T>> cases = {
      {" \t\r\n", {{TOK_EOF, ""}}},
      {"a.b_c9 _x", {{TOK_IDENT, "a.b_c9"}, {TOK_IDENT, "_x"}, {TOK_EOF, ""}}},
      {"and AND Or nOt CONTAINS prefix",
       {{TOK_AND, ""},
        {TOK_AND, ""},
        {TOK_OR, ""},
        {TOK_NOT, ""},
        {TOK_CONTAINS, ""},
        {TOK_PREFIX, ""},
        {TOK_EOF, ""}}},
      {"andy or2 name_and",
       {{TOK_IDENT, "andy"}, {TOK_IDENT, "or2"}, {TOK_IDENT, "name_and"}, {TOK_EOF, ""}}},
      {"1.2.3 -", {{TOK_NUMBER, "1.2.3"}, {TOK_NUMBER, "-"}, {TOK_EOF, ""}}},
      {"-5x 5-3",
       {{TOK_NUMBER, "-5"},
        {TOK_IDENT, "x"},
        {TOK_NUMBER, "5"},
        {TOK_NUMBER, "-3"},
        {TOK_EOF, ""}}},
      {"-.5 1e5", {{TOK_NUMBER, "-.5"}, {TOK_NUMBER, "1"}, {TOK_IDENT, "e5"}, {TOK_EOF, ""}}},
      {"+1", {{TOK_ERROR, ""}}},
      {"'O\\'Brien' \"a'b\"", {{TOK_STRING, "O\\'Brien"}, {TOK_STRING, "a'b"}, {TOK_EOF, ""}}},
      {"'' \"\\\\\"", {{TOK_STRING, ""}, {TOK_STRING, "\\\\"}, {TOK_EOF, ""}}},
      {"'abc", {{TOK_ERROR, ""}}},
      {"'ab\\", {{TOK_ERROR, ""}}},
      {"== != <= >= < > ( )",
       {{TOK_EQ, ""},
        {TOK_NE, ""},
        {TOK_LE, ""},
        {TOK_GE, ""},
        {TOK_LT, ""},
        {TOK_GT, ""},
        {TOK_LPAREN, ""},
        {TOK_RPAREN, ""},
        {TOK_EOF, ""}}},
      {"a<=b", {{TOK_IDENT, "a"}, {TOK_LE, ""}, {TOK_IDENT, "b"}, {TOK_EOF, ""}}},
      {"=", {{TOK_ERROR, ""}}},
      {"!", {{TOK_ERROR, ""}}},
      {"@", {{TOK_ERROR, ""}}},
      {"\v", {{TOK_ERROR, ""}}},
      {"\x01", {{TOK_ERROR, ""}}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lex_all(in), want) << "input [" << in << "]";
}

// Each expression's canonical reading, or null for a syntax error.
TEST(Filter, GrammarTable) {
  // The canonical text puts parentheses around each AND or OR group, which makes the tree visible:
  // AND binds tighter than OR, and NOT applies to the single term after it. Redundant parentheses
  // vanish, a chain of one operator prints as one flat group, and a bare word on the right is
  // shown as a quoted string. The quote style follows the content, so text holding an unescaped
  // single quote prints in double quotes.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"a == 1 OR b == 2 AND c == 3", "(a == 1 OR (b == 2 AND c == 3))"},
      {"NOT a == 1 AND b == 2", "(NOT a == 1 AND b == 2)"},
      {"a == 1 and b == 2 Or c == 3", "((a == 1 AND b == 2) OR c == 3)"},
      {"a == 1 OR b == 2 OR c == 3", "(a == 1 OR b == 2 OR c == 3)"},
      {"(a == 1 OR b == 2) AND c == 3", "((a == 1 OR b == 2) AND c == 3)"},
      {"((a==1 OR b==2)) AND NOT NOT c<3", "((a == 1 OR b == 2) AND NOT NOT c < 3)"},
      {"NOT (a == 1 AND b == 2)", "NOT (a == 1 AND b == 2)"},
      {"(a == 1)", "a == 1"},
      {"andy == 1", "andy == 1"},
      {"user.age >= 18", "user.age >= 18"},
      {"_k != -2.5", "_k != -2.5"},
      {"status == active", "status == 'active'"},
      {"name == 'O\\'Brien'", "name == 'O\\'Brien'"},
      {"name == \"it's\"", "name == \"it's\""},
      {"tag CONTAINS sale", "tag CONTAINS 'sale'"},
      {"tag prefix \"ab\"", "tag PREFIX 'ab'"},
      {"price > '10'", "price > '10'"},
      {"x<=1.2.3", "x <= 1.2.3"},
      {"x==-", "x == -"},
      {"category == 'books' AND NOT (price > 20 OR tag CONTAINS sale)",
       "(category == 'books' AND NOT (price > 20 OR tag CONTAINS 'sale'))"},
      // Syntax errors.
      {"", nullptr},
      {"   ", nullptr},
      {"a = 1", nullptr},
      {"a ==", nullptr},
      {"(a == 1", nullptr},
      {"a == 1)", nullptr},
      {"a == 1 b == 2", nullptr},
      {"a == 1 AND", nullptr},
      {"OR a == 1", nullptr},
      {"tag CONTAINS 5", nullptr},
      {"tag PREFIX -", nullptr},
      {"1a == 1", nullptr},
      {"'a' == 1", nullptr},
      {"and == 1", nullptr},
      {"a == and", nullptr},
      {"a == b == c", nullptr},
      {"a == +1", nullptr},
      {"a == 'x", nullptr},
      {"a ! 1", nullptr},
      {"a @ 1", nullptr},
      {"a 1", nullptr},
      {"a", nullptr},
      {"()", nullptr},
      {"NOT", nullptr},
      {"a == 1 AND AND b == 2", nullptr},
      {"a == (1)", nullptr},
      {"a == 1\v", nullptr},
  };
  for (const auto& [in, want] : cases) {
    FilterPtr f(in);
    if (!want) {
      EXPECT_EQ(f.p, nullptr) << "should not parse: [" << in << "]";
    } else {
      // ASSERT rather than EXPECT, so that describe is not handed a null filter on the next line.
      ASSERT_NE(f.p, nullptr) << "should parse: [" << in << "]";
      EXPECT_EQ(qz::filter::describe(f.p), want) << "input [" << in << "]";
    }
  }
  EXPECT_EQ(filter_parse(nullptr), nullptr);
  filter_destroy(nullptr);
}

// One evaluation: `meta` keeps its order, which matters for duplicate keys, and `want` is 1 for a
// match and 0 otherwise.
struct EvalCase {
  const char* expr;
  std::vector<std::pair<const char*, const char*>> meta;
  int want;
};

TEST(Filter, ComparisonTable) {
  // The kind of literal picks the comparison. Against the number 10 the value "10.0" is equal, but
  // against the string '10' its bytes differ. A value with no numeric prefix, such as "in" or "+",
  // fails even !=, whereas "nan" does parse and so satisfies != and nothing else. The literal "-"
  // reads as 0. NOT simply inverts the result, so it turns a missing key into a match.
  const std::vector<EvalCase> cases = {
      // Numeric literal against the value's longest numeric prefix.
      {"price > 10", {{"price", "12"}}, 1},
      {"price > 10", {{"price", "12abc"}}, 1},
      {"price > 10", {{"price", " 12"}}, 1},
      {"price > 10", {{"price", "abc"}}, 0},
      {"price > 10", {{"price", ""}}, 0},
      {"price > 10", {}, 0},
      {"NOT price > 10", {}, 1},
      {"price > 10", {{"price", "10"}}, 0},
      {"price >= 10", {{"price", "10"}}, 1},
      {"price < 10", {{"price", "10"}}, 0},
      {"price <= 10", {{"price", "10"}}, 1},
      {"price < 10", {{"price", "9.99"}}, 1},
      {"x > -5", {{"x", "-3"}}, 1},
      {"x == -.5", {{"x", "-0.5"}}, 1},
      {"x == 1.2.3", {{"x", "1.2"}}, 1},
      {"x == 1000", {{"x", "1e3"}}, 1},
      {"x == 16", {{"x", "0x10"}}, 1},
      {"x > 100", {{"x", "inf"}}, 1},
      {"x == 1", {{"x", "nan"}}, 0},
      {"x < 1", {{"x", "nan"}}, 0},
      {"x != 1", {{"x", "nan"}}, 1},
      {"x == -", {{"x", "0"}}, 1},
      // The spellings strtod reads in the C locale, kept for stored filters that rely on them.
      {"x > 1000000", {{"x", "info"}}, 1},
      {"x > 1000000", {{"x", "INFINITY"}}, 1},
      {"x > 1000000", {{"x", "Infinit"}}, 1},
      {"x < -1000000", {{"x", "-inf"}}, 1},
      {"x == 1", {{"x", "nano"}}, 0},
      {"x != 1", {{"x", "nano"}}, 1},
      {"x != 1", {{"x", "NaN(7)"}}, 1},
      {"x >= 0", {{"x", "nan"}}, 0},
      {"x == 16", {{"x", "0x1p4"}}, 1},
      {"x == 3", {{"x", "0X1.8P1"}}, 1},
      {"x == 0", {{"x", "0x"}}, 1},
      {"x == 5", {{"x", "+5"}}, 1},
      {"x == 7", {{"x", "\t\n 7"}}, 1},
      {"x == 1", {{"x", "1e"}}, 1},
      {"x == 1", {{"x", "1,5"}}, 1},
      {"x != 1", {{"x", "in"}}, 0},
      {"x != 1", {{"x", "+"}}, 0},
      // String literals compare bytes; ordering against a string is never true.
      {"price > '10'", {{"price", "12"}}, 0},
      {"price <= '10'", {{"price", "10"}}, 0},
      {"price == '10'", {{"price", "10.0"}}, 0},
      {"price == 10", {{"price", "10.0"}}, 1},
      {"price == '10'", {{"price", " 10"}}, 0},
      {"status == active", {{"status", "active"}}, 1},
      {"status == Active", {{"status", "active"}}, 0},
      {"status != 'x'", {{"status", "y"}}, 1},
      {"status != 'y'", {{"status", "y"}}, 0},
      {"name == 'O\\'Brien'", {{"name", "O'Brien"}}, 0},
      {"name == 'O\\'Brien'", {{"name", "O\\'Brien"}}, 1},
      // A missing key is false whatever the operator.
      {"x != 1", {}, 0},
      {"x != 'a'", {{"y", "b"}}, 0},
      {"tag CONTAINS ''", {{"tag", ""}}, 1},
      {"tag CONTAINS ''", {{"tag", "abc"}}, 1},
      {"tag CONTAINS ''", {}, 0},
      {"tag PREFIX ''", {{"tag", "abc"}}, 1},
      {"tag PREFIX ''", {}, 0},
      {"tag CONTAINS sale", {{"tag", "on-sale-now"}}, 1},
      {"tag CONTAINS Sale", {{"tag", "on-sale-now"}}, 0},
      {"tag PREFIX 'on-'", {{"tag", "on-sale"}}, 1},
      {"tag PREFIX 'sale'", {{"tag", "on-sale"}}, 0},
      {"tag PREFIX 'on-sale-now'", {{"tag", "on-sale"}}, 0},
      // The first pair with the key decides.
      {"k == 1", {{"k", "1"}, {"k", "2"}}, 1},
      {"k == 2", {{"k", "1"}, {"k", "2"}}, 0},
      // Precedence, seen in results: each case differs under the wrong grouping.
      {"a == 1 OR b == 2 AND c == 3", {{"a", "1"}, {"b", "0"}, {"c", "0"}}, 1},
      {"NOT a == 1 AND b == 2", {{"a", "1"}, {"b", "3"}}, 0},
      {"NOT a == 1 AND b == 2", {{"a", "2"}, {"b", "2"}}, 1},
      {"category == 'books' AND NOT (price > 20 OR tag CONTAINS sale)",
       {{"category", "books"}, {"price", "15"}, {"tag", "new"}},
       1},
      {"category == 'books' AND NOT (price > 20 OR tag CONTAINS sale)",
       {{"category", "books"}, {"price", "15"}, {"tag", "sale"}},
       0},
  };
  for (const EvalCase& c : cases) {
    FilterPtr f(c.expr);
    ASSERT_NE(f.p, nullptr) << c.expr;
    Meta m(c.meta);
    // The message shows just the first pair's value, and guards against an empty list before
    // reading it.
    EXPECT_EQ(filter_eval(f.p, &m.vec), c.want)
        << c.expr << " against " << (c.meta.empty() ? "(none)" : c.meta[0].second);
  }
}

TEST(Filter, EvalNullsAndNullValues) {
  // The two halves look equivalent but part ways on a missing key: != gives 0, while NOT over a
  // false == gives 1.
  FilterPtr f("x != 1 OR NOT x == 1");
  ASSERT_NE(f.p, nullptr);
  Meta m(Pairs{});
  // A null filter or vector yields -1, which keeps a misuse apart from an ordinary 0 or 1.
  EXPECT_EQ(filter_eval(nullptr, &m.vec), -1);
  EXPECT_EQ(filter_eval(f.p, nullptr), -1);
  // A pair whose value is null counts as missing: != is false and NOT == is true.
  QZ_Metadata hole{const_cast<char*>("x"), nullptr, nullptr};
  // Built by hand on the stack, because this test needs a null value inside a pair. No Meta owns
  // the list, so nothing tries to free it.
  QZ_Vector v{1, &m.x, &hole};
  FilterPtr ne("x != 1");
  EXPECT_EQ(filter_eval(ne.p, &v), 0);
  // The first half is 0 and the second is NOT 0, so the whole expression is 1.
  EXPECT_EQ(filter_eval(f.p, &v), 1);
  // The data are not read: a vector without floats evaluates the same.
  QZ_Metadata pair{const_cast<char*>("x"), const_cast<char*>("2"), nullptr};
  QZ_Vector bare{0, nullptr, &pair};
  EXPECT_EQ(filter_eval(ne.p, &bare), 1);
}

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Builds one flat chain whose result hangs on its final term, which forces evaluation to run the
// whole length. For three terms with OR and "k == 0" the text is "k == 1 OR k == 1 OR k == 0".
std::string chain(size_t terms, const char* op, const char* last) {
  // Every term but the last is false for k = 0 under OR and true under AND.
  std::string s;
  const std::string term = std::strcmp(op, "OR") == 0 ? "k == 1 " : "k == 0 ";
  // Writing i + 1 < terms instead of i < terms - 1 avoids unsigned wraparound when `terms` is 0.
  for (size_t i = 0; i + 1 < terms; ++i) s += term + op + " ";
  return s + last;
}

TEST(Filter, DepthAndSizeCaps) {
  using qz::filter::kMaxDepth;
  using qz::filter::kMaxNodes;
  struct Cap {
    std::string name;
    std::string expr;
    int want;  // result against k = 0; -1: must not parse
  };
  // Integer division gives the largest n with 2n - 1 within the cap: a cap of 7 or 8 nodes would
  // both allow 4 terms, which use 7.
  const size_t max_terms = (kMaxNodes + 1) / 2;  // n terms of one chain are 2n - 1 nodes
  // Cases sit just inside and just outside each cap. The NOT results also count the negations:
  // with an even cap, that many NOTs leave the true comparison at 1 and one fewer gives 0. In the
  // shared case each "NOT (" uses two levels, so half the cap in repeats fills it and the
  // innermost NOT goes over. The inputs of a hundred thousand items must be refused before
  // recursion can exhaust the stack.
  const std::vector<Cap> cases = {
      {"parentheses at the cap", repeat("(", kMaxDepth) + "k == 0" + repeat(")", kMaxDepth), 1},
      {"parentheses past the cap",
       repeat("(", kMaxDepth + 1) + "k == 0" + repeat(")", kMaxDepth + 1), -1},
      {"NOTs just below the cap", repeat("NOT ", kMaxDepth - 1) + "k == 0", 0},
      {"NOTs at the cap", repeat("NOT ", kMaxDepth) + "k == 0", 1},
      {"NOTs past the cap", repeat("NOT ", kMaxDepth + 1) + "k == 0", -1},
      {"NOTs and parentheses share the cap",
       repeat("NOT (", kMaxDepth / 2) + "NOT k == 0" + repeat(")", kMaxDepth / 2), -1},
      {"OR chain at the node cap", chain(max_terms, "OR", "k == 0"), 1},
      {"OR chain past the node cap", chain(max_terms + 1, "OR", "k == 0"), -1},
      {"AND chain past the node cap", chain(max_terms + 1, "AND", "k == 0"), -1},
      {"a hundred thousand parentheses", repeat("(", 100000), -1},
      {"a hundred thousand NOTs", repeat("NOT ", 100000) + "k == 1", -1},
      {"a megabyte of OR", repeat("k == 1 OR ", 100000) + "k == 1", -1},
  };
  Meta zero(Pairs{{"k", "0"}});
  for (const Cap& c : cases) {
    FilterPtr f(c.expr);
    // The sign of `want` doubles as the parse expectation, and a result is compared only when
    // there is a filter to run.
    EXPECT_EQ(f.p != nullptr, c.want >= 0) << c.name;
    if (f.p) {
      EXPECT_EQ(filter_eval(f.p, &zero.vec), c.want) << c.name;
    }
  }
  // A long AND chain that holds all the way through, and one that fails only at its last term.
  FilterPtr all(chain(max_terms, "AND", "k == 0"));
  FilterPtr none(chain(max_terms, "OR", "k == 1"));
  FilterPtr last_fails(chain(max_terms, "AND", "k == 1"));
  ASSERT_NE(all.p, nullptr);
  ASSERT_NE(last_fails.p, nullptr);
  EXPECT_EQ(filter_eval(all.p, &zero.vec), 1);
  EXPECT_EQ(filter_eval(last_fails.p, &zero.vec), 0);
  // No separate null check is needed for `none`: a failed parse would make filter_eval return -1
  // and fail this line.
  EXPECT_EQ(filter_eval(none.p, &zero.vec), 0);
}

TEST(Filter, NumbersIgnoreTheProcessLocale) {
  // Locale names are spelled differently between systems, so several are tried and the first one
  // installed is used.
  const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8"};
  // Calling with a null name only queries the setting. The result is copied because a later
  // setlocale call may overwrite the returned text.
  std::string saved = std::setlocale(LC_ALL, nullptr);
  const char* got = nullptr;
  for (const char* n : names)
    if ((got = std::setlocale(LC_ALL, n))) break;
  if (!got) GTEST_SKIP() << "no comma-decimal locale installed";
  // Confirms that the locale really uses a comma; with a decimal point the checks below would
  // prove nothing.
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  // Parsed after the locale switch, so that both the literal and the metadata value are read under
  // it. A locale-dependent reader would stop at the point and turn "1.6" and "1.5" both into 1,
  // making the first comparison false.
  FilterPtr gt("x > 1.5");
  FilterPtr eq("x == 2.25");
  Meta above(Pairs{{"x", "1.6"}}), below(Pairs{{"x", "1.4"}}), exact(Pairs{{"x", "2.25"}});
  EXPECT_EQ(filter_eval(gt.p, &above.vec), 1);
  EXPECT_EQ(filter_eval(gt.p, &below.vec), 0);
  EXPECT_EQ(filter_eval(eq.p, &exact.vec), 1);
  // The locale belongs to the whole process, so leaving it changed would affect later tests.
  std::setlocale(LC_ALL, saved.c_str());
}

// Builds a random expression that fits the grammar by recursing on AND, OR, NOT and parentheses.
std::string valid_expr(std::mt19937& rng, int depth) {
  static const char* keys[] = {"a", "k", "b.c", "_x"};
  static const char* ops[] = {"==", "!=", "<", "<=", ">", ">=", "CONTAINS", "prefix"};
  static const char* lits[] = {"1", "-2.5", "s", "'s'", "\"d\"", "'O\\'B'", "''", "-", "1.2.3"};
  // Beyond depth 3 the choice is forced to a plain comparison, which ends the recursion. The
  // two-way branches at depths 0 to 3 therefore give at most 16 comparisons.
  switch (depth > 3 ? 0 : rng() % 5) {
    case 1:
      // C++ does not fix which operand of + is evaluated first, so the same seed can produce
      // different, equally valid text under another compiler.
      return valid_expr(rng, depth + 1) + " AND " + valid_expr(rng, depth + 1);
    case 2:
      return valid_expr(rng, depth + 1) + " or " + valid_expr(rng, depth + 1);
    case 3:
      return "NOT " + valid_expr(rng, depth + 1);
    case 4:
      return "(" + valid_expr(rng, depth + 1) + ")";
    default: {
      size_t op = rng() % 8;
      const char* lit = lits[rng() % 9];
      // Entries 6 and 7 are CONTAINS and prefix, which take a string only. Number-like literals,
      // the lone "-" included, are swapped for a bare word to keep the expression valid.
      if (op >= 6 && (lit[0] == '-' || (lit[0] >= '0' && lit[0] <= '9'))) lit = "s";
      return std::string(keys[rng() % 4]) + " " + ops[op] + " " + lit;
    }
  }
}

// Garbage and near-valid input: nothing crashes or leaks (the sanitizers watch), every accepted
// expression evaluates to 0 or 1, and its canonical text reads back to the same tree.
TEST(Filter, GarbageInputFuzz) {
  std::mt19937 rng(7);
  // Parentheses are listed twice to be drawn more often. The lone quotes, the backslash and "\v"
  // aim at the lexer's error paths, and the empty entry adds nothing.
  const char* vocab[] = {"a",     "b.c", "_x",    "k",        "==",       "!=", "<",    "<=",
                         ">",     ">=",  "=",     "!",        "(",        ")",  "(",    ")",
                         "AND",   "or",  "NOT",   "contains", "PREFIX",   "1",  "-2.5", "-",
                         "1.2.3", "'s'", "\"d\"", "'O\\'B'",  "\"it's\"", "'",  "\"",   "\\",
                         " ",     "\t",  "\n",    "\v",       "@",        "+1", ""};
  const size_t nv = sizeof(vocab) / sizeof(vocab[0]);
  // The lists cover numeric, string and "nan" values as well as no metadata, so an accepted
  // expression meets present, missing and unordered operands.
  Meta m1(Pairs{{"a", "1"}, {"k", "s"}, {"b.c", "-2.5"}}), m2(Pairs{{"_x", "d"}, {"a", "nan"}}),
      m3(Pairs{});
  const QZ_Vector* vs[] = {&m1.vec, &m2.vec, &m3.vec};
  size_t accepted = 0;
  for (int it = 0; it < 30000; ++it) {
    std::string s;
    if (it % 3 == 0) {
      size_t len = rng() % 48;
      // Bytes run from 1 to 255; a zero would end the C string early and shorten the input.
      for (size_t i = 0; i < len; ++i) s += static_cast<char>(1 + rng() % 255);
    } else if (it % 3 == 1) {
      size_t len = rng() % 24;
      for (size_t i = 0; i < len; ++i) {
        s += vocab[rng() % nv];
        // A space follows only about half of the tokens, so neighbours can fuse into new ones,
        // such as "<" and "=" into "<=".
        if (rng() % 2) s += ' ';
      }
    } else {
      // A well-formed expression, then sometimes one token dropped in or one character cut.
      s = valid_expr(rng, 0);
      if (rng() % 2) {
        // The position may equal the length, which is valid for inserting but not for erasing,
        // hence the extra test on the next line.
        size_t at = rng() % (s.size() + 1);
        if (rng() % 2 && at < s.size())
          s.erase(at, 1);
        else
          s.insert(at, vocab[rng() % nv]);
      }
    }
    FilterPtr f(s);
    if (!f.p) continue;
    ++accepted;
    std::string text = qz::filter::describe(f.p);
    FilterPtr again(text);
    ASSERT_NE(again.p, nullptr) << "[" << s << "] -> [" << text << "]";
    // The canonical text must reproduce itself when parsed again, so describing a filter a second
    // time changes nothing.
    ASSERT_EQ(qz::filter::describe(again.p), text);
    for (const QZ_Vector* v : vs) {
      int r = filter_eval(f.p, v);
      ASSERT_TRUE(r == 0 || r == 1) << s;
      // Comparing results on each vector catches a difference in meaning that the text alone might
      // hide.
      ASSERT_EQ(filter_eval(again.p, v), r) << s;
    }
  }
  // A third of the 30000 inputs start out valid and about half of those stay unedited, roughly
  // 5000, so 3000 leaves ample margin. Falling below it would mean that the generator or the
  // parser rejects far too much.
  EXPECT_GT(accepted, 3000u);  // the soup does reach the evaluator
  // Every prefix of valid expressions: no read past the end, no crash.
  for (const char* valid : {"category == 'books' AND NOT (price > 20 OR tag CONTAINS \"sa\\\"le\")",
                            "((a <= -1.5) or NOT b PREFIX x)"}) {
    std::string v = valid;
    // The bounds include both the empty prefix and the complete expression.
    for (size_t n = 0; n <= v.size(); ++n) {
      // The substring is a temporary that is gone once `f` is built, so the evaluation below also
      // depends on the filter keeping no pointer into its source text.
      FilterPtr f(v.substr(0, n));
      if (f.p) {
        // A cut expression may still be valid, and then it has to evaluate without the -1 error.
        EXPECT_GE(filter_eval(f.p, &m1.vec), 0);
      }
    }
  }
}

}  // namespace

}  // namespace filter_test
