// Ranking expressions: values of a table of texts, parse failures, the nesting limit, long chains,
// the C-locale number reading, the weighted sum, and rank_search's positions, fetch sizes and
// signals.
#include "search/ranking.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "api/locale_test_util.hpp"
#include "storage/database.h"
#include "storage/database_test_util.hpp"

namespace ranking_test {

namespace {

// Each test turns a text or a list of weights into an expression tree, evaluates it against a
// score and named signals, and compares the number with one worked out by hand. The owning pointer
// frees the tree on leaving scope, and the helpers turn a failed parse into a test failure. The
// search tests then apply such expressions to hits from a small flat database. In most of them a
// row's position equals its distance from the query, so the fetched set and the final order follow
// by arithmetic.
struct ExprDel {
  void operator()(QZ_RankExpr* e) const { rank_expr_destroy(e); }
};
using Expr = std::unique_ptr<QZ_RankExpr, ExprDel>;

// A failed parse yields an empty pointer, so tests compare the result with nullptr; unique_ptr
// does not call its deleter on null.
Expr parse(const std::string& s) { return Expr(rank_expr_parse(s.c_str())); }

// A text that fails to parse is reported here and gives NaN, which equals no expected value, so
// the caller's comparison fails too instead of crashing. An empty signal list is passed as a null
// pointer with count 0.
double eval(const std::string& text, float score = 0.5f, std::vector<QZ_RankSignal> sig = {}) {
  Expr e = parse(text);
  EXPECT_NE(e, nullptr) << text;
  if (!e) return std::nan("");
  return rank_expr_eval(e.get(), score, sig.empty() ? nullptr : sig.data(), sig.size());
}

TEST(RankExpr, ValuesOfATableOfTexts) {
  // With freshness at 1 the last row of the table is 0.5 * 0.7 + 1.0 * 0.3 = 0.65. The same text
  // without signals gives 0.35 further down, since an unmatched name reads as 0.
  const std::vector<QZ_RankSignal> fresh{{"freshness", 1.0}};
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double want;
  };
  // The rows fix grouping as well as values: 10 - 2 - 3 is 5 only when grouped from the left, as
  // the other grouping gives 11. Decays take value, origin and scale, so decay_linear(6, 5, 2) is
  // 1 - 1/2 = 0.5. A scale of 0 or below gives 0 even at the origin, as decay_linear(5, 5, -1)
  // shows.
  const Case cases[] = {
      {"10 - 2 - 3", 5},
      {"2 * -3", -6},
      {"8 / 2", 4},
      {"1 / 0", inf},
      {"2 + 3 * 4", 14},
      {"(2 + 3) * 4", 20},
      {"2 * 3 / 4 * 2", 3},
      {"- - 2", 2},
      {"1e3 + .5", 1000.5},
      {"log(0)", 0},
      {"log(-1)", 0},
      {"log(1)", 0},
      {"pow(2, 10)", 1024},
      {"max(1, 2)", 2},
      {"min(1, 2)", 1},
      {"clamp(5, 0, 1)", 1},
      {"clamp(-5, 0, 1)", 0},
      {"clamp(0.25, 0, 1)", 0.25},
      {"linear(2, 3, 1)", 7},
      {"decay_exp(5, 5, 2)", 1},
      {"decay_exp(1, 5, 0)", 0},
      {"decay_linear(7, 5, 2)", 0},
      {"decay_linear(6, 5, 2)", 0.5},
      {"decay_linear(5, 5, -1)", 0},
      {"decay_gauss(x, 0, 0)", 0},
      {"decay_gauss(0, 0, 1)", 1},
      {"unknown_signal", 0},
      {"_score", 0.5},
      {"_score * 0.7 + freshness * 0.3", 0.65},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(eval(c.text, 0.5f, fresh), c.want) << c.text;
  // One scale away from the origin: |7 - 5| / 2 = 1, hence e^-1. The gaussian below halves the
  // squared ratio, (2 / 2)^2 / 2 = 0.5.
  EXPECT_NEAR(eval("decay_exp(7, 5, 2)"), std::exp(-1.0), 1e-15);
  EXPECT_NEAR(eval("decay_gauss(2, 0, 2)"), std::exp(-0.5), 1e-15);
  EXPECT_NEAR(eval("log(2)"), std::log(2.0), 1e-15);
  EXPECT_DOUBLE_EQ(eval("_score * 0.7 + freshness * 0.3"), 0.35);
  // A signal with a null name is skipped; the first named match counts.
  EXPECT_DOUBLE_EQ(eval("a", 0, {{nullptr, 9}, {"a", 2}, {"a", 3}}), 2);
  // A null expression evaluates to 0 rather than failing.
  EXPECT_DOUBLE_EQ(rank_expr_eval(nullptr, 1.0f, nullptr, 0), 0.0);
}

// Only the name in the text is cut. 200 letters shrink to 127 and match a signal of exactly 127,
// while a signal carrying the full 200 no longer matches and the expression reads 0.
TEST(RankExpr, IdentifiersCountTheirFirst127Characters) {
  const std::string long_name(200, 'q');
  const std::string cut(127, 'q');
  EXPECT_DOUBLE_EQ(eval(long_name, 0, {{cut.c_str(), 4}}), 4);
  EXPECT_DOUBLE_EQ(eval(long_name, 0, {{long_name.c_str(), 4}}), 0);
}

TEST(RankExpr, ParseFailures) {
  // An unknown name followed by parentheses is an error, although an unknown bare name evaluates
  // to 0. Function names are case-sensitive, argument counts are exact, and text left over after a
  // full expression, as in "1 2" or "1)", fails the parse.
  for (const char* bad :
       {"max(1)", "foo(1)", "1 2", "2 +", "", "   ", "LOG(2)", "(1", "1)", "pow(1, 2, 3)",
        "clamp(1, 2)", "log()", ".", "a $ b", "1 +* 2", "max(1,)", "*2"})
    EXPECT_EQ(parse(bad), nullptr) << '"' << bad << '"';
  // Called directly because the helper takes a std::string, which cannot be built from a null
  // pointer.
  EXPECT_EQ(rank_expr_parse(nullptr), nullptr);
}

TEST(RankExpr, NestingOf128ParsesAnd129Fails) {
  // Wraps the number 1 in n layers: nest("log(", ")", 2) is "log(log(1))". Unary minus has no
  // closing part, so its close is empty.
  auto nest = [](const std::string& open, const std::string& close, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += open;
    s += "1";
    for (size_t i = 0; i < n; ++i) s += close;
    return s;
  };
  for (const auto& [open, close] : std::vector<std::pair<std::string, std::string>>{
           {"(", ")"}, {"-", ""}, {"log(", ")"}, {"max(0, ", ")"}}) {
    // Parentheses, signs and call arguments share the one limit; a form that escaped the count
    // would let 129 layers through.
    EXPECT_NE(parse(nest(open, close, 128)), nullptr) << open;
    EXPECT_EQ(parse(nest(open, close, 129)), nullptr) << open;
  }
  // Depth is nesting, not length: a sequence of siblings each at depth 128 parses.
  std::string s = nest("(", ")", 128) + " + " + nest("(", ")", 128);
  EXPECT_DOUBLE_EQ(eval(s), 2);
}

TEST(RankExpr, LongChainsEvaluateAndFreeWithoutDeepRecursion) {
  std::string sum = "1";
  // Left grouping puts each new operator above the previous ones, so code that recursed once per
  // operator would go about 100000 calls deep here, both when evaluating and when freeing.
  for (int i = 1; i < 100000; ++i) sum += " + 1";
  EXPECT_DOUBLE_EQ(eval(sum), 100000.0);
  std::string diff = "0";
  // Each term is 1 * 2 / 4 = 0.5, exact in binary, so 100000 subtractions give -50000 with no
  // rounding drift.
  for (int i = 0; i < 100000; ++i) diff += " - x * 2 / 4";
  EXPECT_DOUBLE_EQ(eval(diff, 0, {{"x", 1}}), -50000.0);

  const size_t n = 200000;
  std::vector<std::string> names(n);
  std::vector<const char*> ptrs(n);
  std::vector<double> w(n, 0.5);
  // The strings are assigned in place in a vector already at full size, so they do not move and
  // the c_str() pointers stay valid until the call below.
  for (size_t i = 0; i < n; ++i) ptrs[i] = (names[i] = "s" + std::to_string(i % 3)).c_str();
  Expr e(rank_expr_create_weighted(n, ptrs.data(), w.data()));
  ASSERT_NE(e, nullptr);
  const QZ_RankSignal sig[] = {{"s0", 1}, {"s1", 2}, {"s2", 4}};
  // Thirds of 200000 are 66667, 66667, 66666: 0.5 * (66667 + 2 * 66667 + 4 * 66666).
  EXPECT_DOUBLE_EQ(rank_expr_eval(e.get(), 0, sig, 3), 0.5 * (66667 + 2 * 66667 + 4 * 66666));
}

TEST(RankExpr, WeightedSum) {
  const char* names[] = {"a", "b"};
  const double w[] = {2, 3};
  Expr e(rank_expr_create_weighted(2, names, w));
  ASSERT_NE(e, nullptr);
  // The signals stand in the opposite order to the weights, so matching must go by name: 2 * 1 + 3
  // * 10 = 32. Matching by position would give 2 * 10 + 3 * 1 = 23.
  const QZ_RankSignal sig[] = {{"b", 10}, {"a", 1}};
  EXPECT_DOUBLE_EQ(rank_expr_eval(e.get(), 0, sig, 2), 32);
  const char* with_score[] = {"_score"};
  Expr s(rank_expr_create_weighted(1, with_score, w));
  EXPECT_DOUBLE_EQ(rank_expr_eval(s.get(), 0.25f, nullptr, 0), 0.5);

  const char* holes[] = {"a", nullptr};
  EXPECT_EQ(rank_expr_create_weighted(2, holes, w), nullptr);
  // The one call in this group that succeeds is wrapped so that its tree is freed; the refused
  // ones return null and leave nothing to release.
  EXPECT_NE(Expr(rank_expr_create_weighted(1, holes, w)), nullptr);  // only the first n count
  EXPECT_EQ(rank_expr_create_weighted(0, names, w), nullptr);
  EXPECT_EQ(rank_expr_create_weighted(2, nullptr, w), nullptr);
  EXPECT_EQ(rank_expr_create_weighted(2, names, nullptr), nullptr);
}

TEST(RankExpr, NumbersReadTheSameUnderACommaDecimalLocale) {
  qz_test::CommaLocale comma;
  // Whether such a locale is installed depends on the machine, so its absence skips the test
  // instead of failing it.
  if (!comma.found()) GTEST_SKIP() << "no comma-decimal locale installed";
  // strtod follows the locale's decimal separator, so under a comma locale it would stop after the
  // 0 of 0.7. The expected sum is 0.7 + 12.5.
  EXPECT_DOUBLE_EQ(eval("0.7 + 1.25e1"), 13.2);
  EXPECT_EQ(parse("0,7"), nullptr);
}

// Rows 0..29 of one float each, row i holding i: row i lies at distance i from the query 0.
qz_test::Db line_db(size_t n = 30) {
  qz_test::Db db = qz_test::open_db(1, QZ_INDEX_TYPE_FLAT);
  for (size_t i = 0; i < n; ++i) {
    const float v = static_cast<float>(i);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
    // function that returns one.
    EXPECT_EQ(db_add_vector(db.get(), &v, 1), 0);
  }
  return db;
}

TEST(RankSearch, PositionsFetchSizesAndSignalsByStride) {
  qz_test::Db db = line_db();
  const float q = 0.0f;
  // Block i holds {other, boost = i}: ranking by boost picks the last fetched positions.
  std::vector<QZ_RankSignal> sig;
  for (size_t i = 0; i < 30; ++i) {
    sig.push_back({"other", -1.0});
    sig.push_back({"boost", static_cast<double>(i)});
  }
  Expr boost = parse("boost");
  // Thirty entries because the overflowing k further down writes one result for each row.
  QZ_RankedResult r[30];
  // The signals form blocks of stride 2 indexed by row position, so position i reads sig[2 * i]
  // and sig[2 * i + 1]. With oversample 0 and k = 5 the nearest 20 rows are fetched, and boost
  // then puts 19 first. Position 29 has the highest boost but is not among them.
  ASSERT_EQ(
      rank_search(db.get(), &q, 1, 5, 0, QZ_DISTANCE_EUCLIDEAN, boost.get(), sig.data(), 2, r), 5);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(r[i].index, 19 - i);  // 4 * k = 20 hits fetched
    EXPECT_FLOAT_EQ(r[i].final_score, static_cast<float>(19 - i));
    EXPECT_FLOAT_EQ(r[i].vector_score, 1.0f / (1.0f + static_cast<float>(19 - i)));
  }
  // oversample wins over 4k, is raised to k, and is bounded by the rows held.
  EXPECT_EQ(rank_search(db.get(), &q, 1, 2, 7, 0, boost.get(), sig.data(), 2, r), 2);
  EXPECT_EQ(r[0].index, 6u);
  // An oversample of 1 is below k = 3 and is raised to it; positions 0 to 2 are fetched and 2
  // leads.
  EXPECT_EQ(rank_search(db.get(), &q, 1, 3, 1, 0, boost.get(), sig.data(), 2, r), 3);
  EXPECT_EQ(r[0].index, 2u);
  EXPECT_EQ(rank_search(db.get(), &q, 1, 2, SIZE_MAX, 0, boost.get(), sig.data(), 2, r), 2);
  EXPECT_EQ(r[0].index, 29u);
  // 4 * k overflows: still bounded by the 30 rows, every row written once.
  EXPECT_EQ(rank_search(db.get(), &q, 1, SIZE_MAX / 2, 0, 0, boost.get(), sig.data(), 2, r), 30);
  // Without signals, by vector score: nearest first.
  Expr score = parse("_score");
  ASSERT_EQ(rank_search(db.get(), &q, 1, 3, 0, 0, score.get(), nullptr, 0, r), 3);
  EXPECT_EQ(r[0].index, 0u);
  EXPECT_FLOAT_EQ(r[0].vector_score, 1.0f);
  EXPECT_EQ(r[2].index, 2u);
  // Signals without a stride are none.
  ASSERT_EQ(rank_search(db.get(), &q, 1, 3, 0, 0, boost.get(), sig.data(), 0, r), 3);
  EXPECT_FLOAT_EQ(r[0].final_score, 0.0f);
}

TEST(RankSearch, NaNScoresComeLast) {
  qz_test::Db db = line_db(10);
  const float q = 0.0f;
  // log of a negative is 0, but 0 * inf is NaN: rows with an infinite signal score NaN.
  std::vector<QZ_RankSignal> sig;
  for (size_t i = 0; i < 10; ++i)
    sig.push_back({"v", i % 2 ? std::numeric_limits<double>::infinity() : double(i)});
  // For a finite v other than 0 this gives back v: 8 * (1 - 8 / 8) + 8 = 8. For infinity, inf /
  // inf is NaN and carries through the rest.
  Expr e = parse("v * (1 - v / v) + v");
  QZ_RankedResult r[10];
  ASSERT_EQ(rank_search(db.get(), &q, 1, 10, 10, 0, e.get(), sig.data(), 1, r), 10);
  // The odd positions hold infinity and fill the last five places. NaN compares false with
  // everything, so a plain comparison of scores would give a sort no consistent order.
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(r[i].index, 8 - 2 * i);
    EXPECT_TRUE(std::isnan(r[5 + i].final_score));
  }
}

TEST(RankSearch, DotProductScoreAndArgumentChecks) {
  qz_test::Db db = qz_test::open_db(2, QZ_INDEX_TYPE_FLAT);
  const float rows[] = {1, 0, 0.5f, 0, -3, 0};
  ASSERT_EQ(db_add_vectors(db.get(), rows, 3, 2), 0);
  const float q[] = {1, 0};
  Expr e = parse("_score");
  QZ_RankedResult r[3];
  ASSERT_EQ(rank_search(db.get(), q, 2, 3, 0, QZ_DISTANCE_DOT_PRODUCT, e.get(), nullptr, 0, r), 3);
  // A dot product of 1 is a distance of -1: 1 / (1 + e^-1), not a division by zero.
  EXPECT_EQ(r[0].index, 0u);
  EXPECT_FLOAT_EQ(r[0].vector_score, static_cast<float>(1.0 / (1.0 + std::exp(-1.0))));
  // The row at -3 has distance 3, so its score is 1 / (1 + e^3). The exponential keeps scores
  // between 0 and 1 for distances of either sign.
  EXPECT_FLOAT_EQ(r[2].vector_score, static_cast<float>(1.0 / (1.0 + std::exp(3.0))));

  EXPECT_EQ(rank_search(db.get(), q, 1, 3, 0, 0, e.get(), nullptr, 0, r), -1);  // dimension
  EXPECT_EQ(rank_search(db.get(), q, 3, 3, 0, 0, e.get(), nullptr, 0, r), -1);
  // From here on one argument at a time is bad: k of 0, a distance type outside the known ones,
  // then each required pointer null.
  EXPECT_EQ(rank_search(db.get(), q, 2, 0, 0, 0, e.get(), nullptr, 0, r), -1);
  EXPECT_EQ(rank_search(db.get(), q, 2, 3, 0, 7, e.get(), nullptr, 0, r), -1);
  EXPECT_EQ(rank_search(db.get(), q, 2, 3, 0, -1, e.get(), nullptr, 0, r), -1);
  EXPECT_EQ(rank_search(nullptr, q, 2, 3, 0, 0, e.get(), nullptr, 0, r), -1);
  EXPECT_EQ(rank_search(db.get(), nullptr, 2, 3, 0, 0, e.get(), nullptr, 0, r), -1);
  EXPECT_EQ(rank_search(db.get(), q, 2, 3, 0, 0, nullptr, nullptr, 0, r), -1);
  EXPECT_EQ(rank_search(db.get(), q, 2, 3, 0, 0, e.get(), nullptr, 0, nullptr), -1);

  qz_test::Db empty = qz_test::open_db(2, QZ_INDEX_TYPE_FLAT);
  // An empty database is a search with 0 hits, not an error.
  EXPECT_EQ(rank_search(empty.get(), q, 2, 3, 0, 0, e.get(), nullptr, 0, r), 0);
}

}  // namespace

}  // namespace ranking_test
