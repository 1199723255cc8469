// The SQL front end: statements to trees or to their exact messages, the token and nesting
// bounds, predicate evaluation on one vector, numbers under a comma-decimal locale, and a fuzz
// loop of random tokens and bytes through the engine.
#include "features/sql/sql_parser.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api/locale_test_util.hpp"
#include "features/sql.h"
#include "schema/vector.h"
#include "storage/database.h"

namespace sql_parser_test {

using namespace qz::sql;

namespace {

// The statement is released by delete alone. A parse that returns null gives an empty Stmt, which
// tests as false and never reaches this deleter, while a good one is freed on any way out of a
// test, a failed ASSERT included.
struct StmtFree {
  void operator()(QZ_SQLStmt* s) const { delete s; }
};
using Stmt = std::unique_ptr<QZ_SQLStmt, StmtFree>;

// %g keeps six significant digits, so the float nearest to 0.001 prints as 0.001 and not with its
// binary tail. The longest such text is well under the 32 bytes of the buffer. The decimal mark
// follows the process locale, so fractional vectors compare with the table only where that mark is
// a point.
std::string join_floats(const std::vector<float>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    char b[32];
    std::snprintf(b, sizeof b, "%g", static_cast<double>(v[i]));
    out += b;
  }
  return out;
}

// One line per statement: its kind and every clause the parser kept.
std::string describe_stmt(const QZ_SQLStmt& s) {
  // The clauses are written in one fixed order, whatever order the ANN arguments had in the query.
  // The table name and the selected columns are left out, so "SELECT a, b.c, _d FROM t" and
  // "SELECT * FROM t" both give "SELECT".
  std::string out;
  if (s.type == QZ_SQL_STMT_SELECT) out = s.is_count ? "COUNT" : "SELECT";
  if (s.type == QZ_SQL_STMT_DELETE) out = "DELETE";
  if (s.type == QZ_SQL_STMT_UPDATE) {
    out = "UPDATE SET";
    // Values are printed raw: 1.50 shows that the number's spelling is kept, and 'x y' shows up
    // without its quotes.
    for (const QZ_SQLSetClause& c : s.set_clauses) out += " " + c.field + "=" + c.value;
  }
  if (s.has_ann) {
    // Indexed by the metric's enum value, so the names must stay in the enum's order and a new
    // metric needs an entry here, or the lookup reads past the array.
    static const char* const metric[] = {"euclidean", "cosine", "dot"};
    out += " ANN[" + join_floats(s.ann.query_vector) + "] k=" + std::to_string(s.ann.k) + " " +
           metric[s.ann.metric];
  }
  if (s.where) out += " WHERE " + describe(s.where);
  // ASC is written even when the query names no direction, so a default and an explicit ASC look
  // the same.
  if (s.has_order) out += " ORDER " + s.order_field + (s.order_desc ? " DESC" : " ASC");
  // The flag is tested rather than the number, because LIMIT 0 is a real limit and must not look
  // like a query without one.
  if (s.has_limit) out += " LIMIT " + std::to_string(s.limit);
  return out;
}

// The statement's description, or the engine's message for it ("!" first).
class Front {
 public:
  Front() : db_(db_open(nullptr, 3, QZ_INDEX_TYPE_FLAT)), eng_(sql_create(db_)) {}
  // The engine works on the database handle, so it goes first.
  ~Front() {
    sql_destroy(eng_);
    db_close(db_);
  }
  // Both handles are released in the destructor; a copy would release them a second time.
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  // EXPLAIN comes first because it takes the query through the engine and yields the message a
  // caller would see. Its plan text is not compared. Only a query it accepts is tokenized and
  // parsed again here, to get at the tree itself. EXPLAIN does not hold the query vector to the
  // database's 3 dimensions: the table has accepted rows with a single number.
  std::string run(const std::string& q) {
    char plan[2048];
    if (sql_explain(eng_, q.c_str(), plan, sizeof plan) != 0)
      return std::string("!") + sql_last_error(eng_);
    QZ_SQLTokenBuf buf;
    EXPECT_EQ(sql_tokenize(buf, q.c_str()), 0);
    Stmt st(sql_parse(buf));
    EXPECT_TRUE(st);
    // The engine took the query but the direct parse did not. The failure is already recorded; the
    // "?" matches no table entry and avoids reading a null statement.
    if (!st) return "?";
    // The parser leaves closing semicolons in the buffer, and this call must succeed for a query
    // that has none as well.
    EXPECT_TRUE(sql_consume_trailing_semicolons(buf));
    return describe_stmt(*st);
  }
  QZ_SQLEngine* engine() { return eng_; }
  QZ_Database* db() { return db_; }

 private:
  // Members are initialized in the order they are declared, so db_ has to stand before eng_:
  // sql_create in the constructor takes the handle that db_open has just returned.
  QZ_Database* db_;
  QZ_SQLEngine* eng_;
};

// An expected text that starts with "!" is an error message, anything else a description from
// describe_stmt. The query is read up to its first zero byte.
struct Case {
  const char* query;
  const char* expect;
};

// Some rules the rows pin down: k and LIMIT drop their fraction, so 2.9 gives 2 and 0.5 gives 0;
// the largest value is 9007199254740991, and one more is a syntax error. A repeated ANN argument
// replaces the earlier one. Without arguments k is 10 and the metric cosine. <> is described as
// !=, and double quotes as single ones. Positions count bytes from 0: "SELECT * FROM t WHERE " is
// 22 bytes and "a = " four more, which puts the point of .5 at 26.
const Case kStatements[] = {
    // keywords in any case, dotted fields, the table never checked
    {"select count(*) from Anything where A.b >= 2.5", "COUNT WHERE A.b >= 2.5"},
    {"SeLeCt * FrOm t", "SELECT"},
    {"SELECT a, b.c, _d FROM t", "SELECT"},
    {"SELECT * FROM t;;;", "SELECT"},
    {"SELECT * FROM t ; ; ", "SELECT"},
    // literals: backslashes kept, the other quote ordinary, bare identifiers are text
    {"SELECT * FROM t WHERE name = 'it\\'s'", "SELECT WHERE name = 'it\\'s'"},
    {"SELECT * FROM t WHERE name = \"say 'hi'\"", "SELECT WHERE name = 'say 'hi''"},
    {"SELECT * FROM t WHERE s = ''", "SELECT WHERE s = ''"},
    {"SELECT * FROM t WHERE status = active", "SELECT WHERE status = 'active'"},
    {"SELECT * FROM t WHERE a = -5", "SELECT WHERE a = -5"},
    {"SELECT * FROM t WHERE a = 1.25e+2", "SELECT WHERE a = 1.25e+2"},
    // every operator
    {"SELECT * FROM t WHERE a != 1 AND b <> 2 AND c < 3 AND d <= 4 AND e > 5 AND f >= 6",
     "SELECT WHERE AND(AND(AND(AND(AND(a != 1, b != 2), c < 3), d <= 4), e > 5), f >= 6)"},
    {"SELECT * FROM t WHERE a LIKE 'x%' AND b LIKE 5", "SELECT WHERE AND(a LIKE 'x%', b LIKE 5)"},
    // precedence: NOT, then AND, then OR, all folded to the left
    {"SELECT * FROM t WHERE a = 1 OR b = 2 AND NOT c = 3",
     "SELECT WHERE OR(a = 1, AND(b = 2, NOT(c = 3)))"},
    {"SELECT * FROM t WHERE NOT a = 1 AND b = 2", "SELECT WHERE AND(NOT(a = 1), b = 2)"},
    {"SELECT * FROM t WHERE a = 1 OR b = 2 OR c = 3", "SELECT WHERE OR(OR(a = 1, b = 2), c = 3)"},
    {"SELECT * FROM t WHERE (a = 1 OR b = 2) AND c = 3",
     "SELECT WHERE AND(OR(a = 1, b = 2), c = 3)"},
    {"SELECT * FROM t WHERE NOT NOT (a = 1)", "SELECT WHERE NOT(NOT(a = 1))"},
    // ANN forms
    {"SELECT * FROM t ANN(query=[1 2 3] k=5)", "SELECT ANN[1,2,3] k=5 cosine"},
    {"SELECT * FROM t ANN(query=[-0.5, 1e-3, 2], metric=EUCLIDEAN)",
     "SELECT ANN[-0.5,0.001,2] k=10 euclidean"},
    {"SELECT * FROM t ANN(QUERY=[1,2,3], K=2.9 Metric=dot,)", "SELECT ANN[1,2,3] k=2 dot"},
    {"SELECT * FROM t ANN(query=[9], query=[1,2,3])", "SELECT ANN[1,2,3] k=10 cosine"},
    {"SELECT * FROM t ANN(query=[1,2,3], k=9007199254740991) WHERE g = 'a' LIMIT 4",
     "SELECT ANN[1,2,3] k=9007199254740991 cosine WHERE g = 'a' LIMIT 4"},
    {"SELECT COUNT(*) FROM t ANN(query=[1,2,3])", "COUNT ANN[1,2,3] k=10 cosine"},
    // ORDER BY and LIMIT
    {"SELECT * FROM t ORDER BY score", "SELECT ORDER score ASC"},
    {"SELECT * FROM t ORDER BY score(x, (y)) DESC LIMIT 3", "SELECT ORDER score DESC LIMIT 3"},
    {"SELECT * FROM t WHERE a = 1 ORDER BY s ASC LIMIT 2.9",
     "SELECT WHERE a = 1 ORDER s ASC LIMIT 2"},
    {"SELECT * FROM t LIMIT 0", "SELECT LIMIT 0"},
    {"SELECT * FROM t LIMIT 9007199254740991", "SELECT LIMIT 9007199254740991"},
    // DELETE and UPDATE
    {"delete from t where x = 1", "DELETE WHERE x = 1"},
    {"UPDATE t SET a = 1.50, b = 'x y', c = ident WHERE k = 1",
     "UPDATE SET a=1.50 b=x y c=ident WHERE k = 1"},

    // messages
    {"SELECT * FROM t x", "!Parse error: unexpected tokens after statement"},
    {"SELECT * FROM t LIMIT 1 WHERE a = 1", "!Parse error: unexpected tokens after statement"},
    {"SELECT * FROM t WHERE a = 1 ANN(query=[1])",
     "!Parse error: unexpected tokens after statement"},
    {"SELECT * FROM t; x", "!Parse error: unexpected tokens after statement"},
    {"DELETE FROM t", "!Parse error: invalid SQL syntax"},
    {"UPDATE t SET a = 1", "!Parse error: invalid SQL syntax"},
    {"UPDATE t SET a = 1, WHERE b = 1", "!Parse error: invalid SQL syntax"},
    {"SELECT a, FROM t", "!Parse error: invalid SQL syntax"},
    {"SELECT FROM t", "!Parse error: invalid SQL syntax"},
    {"SELECT * FROM", "!Parse error: invalid SQL syntax"},
    {"SELECT * FROM t WHERE", "!Parse error: invalid SQL syntax"},
    {"SELECT * FROM t WHERE a == 1", "!Parse error: invalid SQL syntax"},
    {"SELECT * FROM t WHERE (a = 1", "!Parse error: invalid SQL syntax"},
    {"SELECT * FROM t WHERE a = (1)", "!Parse error: invalid SQL syntax"},
    {"SELECT * FROM t ORDER BY s (x", "!Parse error: invalid SQL syntax"},
    {"SELECT * FROM t ORDER s", "!Parse error: invalid SQL syntax"},
    {"SELECT * FROM t LIMIT x", "!Parse error: invalid SQL syntax"},
    {"SELECT * FROM t LIMIT -1", "!Parse error: invalid SQL syntax"},
    {"SELECT * FROM t LIMIT 9007199254740992", "!Parse error: invalid SQL syntax"},
    {"SELECT * FROM t LIMIT 1e300", "!Parse error: invalid SQL syntax"},
    {"SELECT * FROM t ANN(query=[], k=5)", "!Parse error: invalid SQL syntax"},
    // k takes 0 as LIMIT does, in any spelling of a number below 1
    {"SELECT * FROM t ANN(query=[1], k=0)", "SELECT ANN[1] k=0 cosine"},
    {"SELECT * FROM t ANN(K = 0, query=[1])", "SELECT ANN[1] k=0 cosine"},
    {"SELECT * FROM t ANN(query=[1], k=0.5)", "SELECT ANN[1] k=0 cosine"},
    {"SELECT * FROM t ANN(query=[1], k=0.0 metric=dot)", "SELECT ANN[1] k=0 dot"},
    {"SELECT * FROM t ANN(query=[1], k=000)", "SELECT ANN[1] k=0 cosine"},
    {"SELECT * FROM t ANN(query=[1], k=0e5)", "SELECT ANN[1] k=0 cosine"},
    {"SELECT * FROM t ANN(query=[1], k=9e-1)", "SELECT ANN[1] k=0 cosine"},
    {"SELECT * FROM t ANN(query=[1], k=5, k=0) WHERE a = 1 LIMIT 0",
     "SELECT ANN[1] k=0 cosine WHERE a = 1 LIMIT 0"},
    {"SELECT * FROM t ANN(k=0)", "!Parse error: invalid SQL syntax"},
    {"SELECT * FROM t ANN(query=[1], k=-1)", "!Parse error: invalid SQL syntax"},
    {"SELECT * FROM t ANN(query=[1], k=9007199254740992)", "!Parse error: invalid SQL syntax"},
    {"SELECT * FROM t ANN(metric=manhattan, query=[1])", "!Parse error: invalid SQL syntax"},
    {"SELECT * FROM t ANN(query=[1], depth=2)", "!Parse error: invalid SQL syntax"},
    {"SELECT * FROM t ANN(query [1])", "!Parse error: invalid SQL syntax"},
    {"SELECT * FROM t ANN(query=[1, 'a'])", "!Parse error: invalid SQL syntax"},
    {"SELECT * FROM t ANN(query=[1,,2])", "!Parse error: invalid SQL syntax"},
    {"SELECT * FROM t ANN(query=[1],, k=2)", "!Parse error: invalid SQL syntax"},
    {"SELECT * FROM t ANN(query=[1e39])", "!Parse error: invalid SQL syntax"},
    {"SELECT * FROM t ANN(query=[-1e39])", "!Parse error: invalid SQL syntax"},
    {"SELECT * FROM t ANN(query=[1], k='3')", "!Parse error: invalid SQL syntax"},
    {"SELECT * FROM t ANN(query=[1]", "!Parse error: invalid SQL syntax"},
    {"SELECT * FROM t ANN query=[1]", "!Parse error: invalid SQL syntax"},
    {"FROM t", "!Parse error: Expected SELECT, DELETE, or UPDATE; got '(unknown)'"},
    {"", "!Parse error: Expected SELECT, DELETE, or UPDATE; got '(unknown)'"},
    {"INSERT INTO t", "!Parse error: Expected SELECT, DELETE, or UPDATE; got 'INSERT'"},
    {"'%s%n' x", "!Parse error: Expected SELECT, DELETE, or UPDATE; got '%s%n'"},
    {"SELECT * FROM t WHERE a = .5",
     "!Tokenization error: Unexpected character '.' at position 26"},
    {"SELECT * FROM t WHERE a = - 5",
     "!Tokenization error: Unexpected character '-' at position 26"},
    {"SELECT * FROM t WHERE a ! b", "!Tokenization error: Unexpected character '!' at position 24"},
    {"SELECT\v* FROM t", "!Tokenization error: Unexpected character '\v' at position 6"},
    {"SELECT * FROM t WHERE n\xc3\xa9 = 1",
     "!Tokenization error: Unexpected character '\xc3' at position 23"},
    {"SELECT * FROM t WHERE a = 'x", "!Tokenization error: Unterminated string literal"},
    {"SELECT * FROM t WHERE a = 'x\\'", "!Tokenization error: Unterminated string literal"},
};

}  // namespace

TEST(SqlParser, StatementsGiveTheirTreeOrTheirMessage) {
  Front f;
  // One engine serves the whole table, so good and bad statements follow each other on it and a
  // message left over from one row would show up in another.
  for (const Case& c : kStatements) EXPECT_EQ(f.run(c.query), c.expect) << c.query;
}

TEST(SqlParser, TokenCountBound) {
  Front f;
  // "SELECT * FROM t WHERE a = 1" is 8 tokens, each " OR a = 1" four more, each ";" one.
  std::string base = "SELECT * FROM t WHERE a = 1";
  // 8 + 4 * 1021 = 4092 tokens, so three semicolons reach 4095, the largest count accepted, and
  // the fourth goes over. Semicolons are used for the last steps because they add one token each.
  for (int i = 0; i < 1021; ++i) base += " OR a = 1";
  EXPECT_EQ(f.run(base + ";;;").substr(0, 6), "SELECT") << "4095 tokens";
  EXPECT_EQ(f.run(base + ";;;;"), "!Query exceeds maximum token count") << "4096 tokens";
  // 4101 tokens: well past the bound the message is the same as just past it.
  EXPECT_EQ(f.run(base + ";;;;;;;;;"), "!Query exceeds maximum token count");
}

TEST(SqlParser, NestingBound) {
  Front f;
  // Builds n NOTs in front of one comparison. The text before the first NOT is 22 characters long,
  // which the mixed cases below rely on.
  auto nots = [](int n) {
    std::string q = "SELECT * FROM t WHERE ";
    for (int i = 0; i < n; ++i) q += "NOT ";
    return q + "a = 1";
  };
  auto parens = [](int n) {
    return "SELECT * FROM t WHERE " + std::string(n, '(') + "a = 1" + std::string(n, ')');
  };
  // Only the first 16 characters are compared, enough to see that the tree starts with a NOT; the
  // full text would repeat it 128 times.
  EXPECT_EQ(f.run(nots(128)).substr(0, 16), "SELECT WHERE NOT");
  EXPECT_EQ(f.run(nots(129)), "!Parse error: invalid SQL syntax");
  // Parentheses count towards the depth but leave no node in the tree, so 128 pairs describe as
  // the bare comparison.
  EXPECT_EQ(f.run(parens(128)), "SELECT WHERE a = 1");
  EXPECT_EQ(f.run(parens(129)), "!Parse error: invalid SQL syntax");
  // NOT and parentheses count together.
  const std::string mixed = "SELECT * FROM t WHERE " + std::string(64, '(') + nots(64).substr(22);
  // substr(22) cut the statement's head off the NOT text, so that it could go inside the
  // parentheses: 64 + 64 = 128 levels, just allowed. With 65 NOTs it is 129, although neither kind
  // alone is near the bound.
  EXPECT_EQ(f.run(mixed + std::string(64, ')')).substr(0, 16), "SELECT WHERE NOT");
  const std::string over = "SELECT * FROM t WHERE " + std::string(64, '(') + nots(65).substr(22);
  EXPECT_EQ(f.run(over + std::string(64, ')')), "!Parse error: invalid SQL syntax");
  // Deep nesting that ends badly is released without leaks (ASan checks).
  EXPECT_EQ(f.run(parens(100).substr(0, 140)), "!Parse error: invalid SQL syntax");
}

TEST(SqlParser, QueryVectorLengthBound) {
  Front f;
  // The numbers are separated by spaces only, as the dialect needs no commas between them.
  auto ann = [](size_t n) {
    std::string q = "SELECT * FROM t ANN(query=[";
    for (size_t i = 0; i < n; ++i) q += "1 ";
    return q + "])";
  };
  // The token cap stops a literal query long before its own bound: build the tokens directly.
  auto parse_tokens = [&](size_t n) {
    QZ_SQLTokenBuf buf;
    EXPECT_EQ(sql_tokenize(buf, ann(1).c_str()), 0);
    // SELECT * FROM t ANN ( query = [ 1 ] ) EOF: repeat the number (token 9).
    std::vector<QZ_SQLToken> toks(buf.tokens.begin(), buf.tokens.begin() + 10);
    // Tokens 0 to 9 already hold the first number, so n - 1 copies follow before the closing
    // bracket, parenthesis and end token are put back. For n = 3 that is two copies.
    for (size_t i = 1; i < n; ++i) toks.push_back(buf.tokens[9]);
    toks.insert(toks.end(), buf.tokens.begin() + 10, buf.tokens.end());
    buf.tokens = toks;
    // The parser reads from pos, so it is set to the start of the replaced tokens.
    buf.pos = 0;
    Stmt st(sql_parse(buf));
    // 0 stands for a refused statement. It cannot be mistaken for a parsed length, since an empty
    // query vector is a syntax error.
    return st ? st->ann.query_dim : 0;
  };
  EXPECT_EQ(parse_tokens(16384), 16384u);
  // One number too many refuses the statement as a whole; the vector is not cut to the bound.
  EXPECT_EQ(parse_tokens(16385), 0u);
  // The same text through the ordinary path, which shows that the pattern the tokens were taken
  // from is valid.
  EXPECT_EQ(f.run(ann(3)), "SELECT ANN[1,1,1] k=10 cosine");
}

TEST(SqlParser, MessagesAreBounded) {
  Front f;
  const std::string name(5000, 'x');
  const std::string got = f.run(name + " y");
  EXPECT_EQ(got.substr(0, 60), "!Parse error: Expected SELECT, DELETE, or UPDATE; got 'xxxxx");
  // The leading "!" is added by run, so the message itself may have at most 1023 characters
  // although the name has 5000.
  EXPECT_LE(got.size(), 1u + 1023u);
}

// A 2,000-term OR is a left spine 1,999 deep (more terms than a query may spell, so its tokens
// are built directly): it parses, evaluates and is released without deep recursion.
TEST(SqlParser, LongOrChain) {
  QZ_SQLTokenBuf buf;
  ASSERT_EQ(sql_tokenize(buf, "SELECT * FROM t WHERE a = 0"), 0);
  // The end token is dropped here and put back after the loop, since the added terms must come
  // before it.
  std::vector<QZ_SQLToken> toks(buf.tokens.begin(), buf.tokens.end() - 1);
  for (int i = 1; i < 2000; ++i) {
    // Each round adds OR, a, = and a number. The token is filled in by hand, both text and
    // num_value, because no tokenizer runs over it. Reading from buf while appending to toks keeps
    // the iterators valid.
    QZ_SQLToken t;
    t.type = QZ_SQL_TOK_OR;
    toks.push_back(t);
    toks.insert(toks.end(), buf.tokens.end() - 4, buf.tokens.end() - 2);  // a =
    t.type = QZ_SQL_TOK_NUMBER;
    t.text = std::to_string(i);
    t.num_value = i;
    toks.push_back(t);
  }
  toks.push_back(buf.tokens.back());
  buf.tokens = toks;
  buf.pos = 0;
  Stmt st(sql_parse(buf));
  ASSERT_TRUE(st);
  ASSERT_TRUE(sql_consume_trailing_semicolons(buf));
  size_t depth = 0;
  // Terms fold to the left, so each OR holds the next one as its left child and the walk ends at a
  // = 0. 2,000 terms need 1,999 ORs.
  for (const QZ_SQLWhere* w = st->where; w->type == QZ_SQL_WHERE_OR; w = w->left) ++depth;
  EXPECT_EQ(depth, 1999u);
  QZ_Vector* v = vector_create(1);
  // 0 matches the deepest term, 1999 the right child of the root, and 1000 one about halfway down,
  // so a match is found at either end and inside.
  for (const char* val : {"0", "1999", "1000"}) {
    ASSERT_EQ(vector_set_metadata(v, "a", val), 0);
    EXPECT_EQ(sql_eval_where(st->where, v), 1) << val;
  }
  // No term has 2000, so the whole chain has to be evaluated to false. The new value replaces the
  // earlier one for the same key; otherwise 1000 would still match.
  ASSERT_EQ(vector_set_metadata(v, "a", "2000"), 0);
  EXPECT_EQ(sql_eval_where(st->where, v), 0);
  vector_destroy(v);
}

// Predicates on one vector: three-valued logic, missing keys, LIKE, numeric and text order.
TEST(SqlParser, EvaluationTable) {
  struct EvalCase {
    const char* where;
    const char* key;  // the vector's one pair (null: no metadata)
    const char* value;
    int expect;
  };
  // % is a wildcard only at the ends of a pattern: inside, it and _ are ordinary characters. A
  // bare number compares by the value's leading number, so 12abc counts as 12, and a value without
  // one fails n > 5. A quoted literal compares as text, so 10 is not above '5', as '1' sorts
  // before '5'. A comparison on a missing key gives 0, even with !=, and NOT makes that 1: without
  // x, "x != 1" rejects the row but "NOT x = 1" accepts it.
  const EvalCase cases[] = {
      {"x LIKE 'ab%c'", "x", "ab%c", 1},
      {"x LIKE 'ab%c'", "x", "abxc", 0},
      {"x LIKE '%'", "x", "", 1},
      {"x LIKE '%'", "x", "anything", 1},
      {"x LIKE '%'", "y", "anything", 0},
      {"x LIKE ''", "x", "", 1},
      {"x LIKE ''", "x", "a", 0},
      {"x LIKE 'ab%'", "x", "abc", 1},
      {"x LIKE 'ab%'", "x", "a", 0},
      {"x LIKE 'AB%'", "x", "abc", 0},
      {"x LIKE '%bc'", "x", "abc", 1},
      {"x LIKE '%bc'", "x", "c", 0},
      {"x LIKE '%b%'", "x", "abc", 1},
      {"x LIKE '%b%'", "x", "ac", 0},
      {"x LIKE '%%'", "x", "", 1},
      {"x LIKE 'a_c'", "x", "abc", 0},
      {"x LIKE 5", "x", "5", 1},
      {"n > 5", "n", "12abc", 1},
      {"n > 5", "n", "abc", 0},
      {"NOT n > 5", "n", "abc", 1},
      {"n > '5'", "n", "10", 0},
      {"n < 'b'", "n", "a", 1},
      {"n >= 'abc'", "n", "abc", 1},
      {"n = 10", "n", "1e1", 1},
      {"n = 10", "n", " 10", 1},
      {"n = '10'", "n", "1e1", 0},
      {"n = -0.5", "n", "-.5", 1},
      {"n = 5", "n", "nan", 0},
      {"n != 5", "n", "nan", 1},
      {"x = 1", nullptr, nullptr, 0},
      {"x != 1", nullptr, nullptr, 0},
      {"NOT x = 1", nullptr, nullptr, 1},
      {"NOT x = 1 AND NOT x != 1", nullptr, nullptr, 1},
      {"X = 1", "x", "1", 0},
      {"x = 1 OR y = 2", "y", "2", 1},
      {"x = 1 AND y = 2", "y", "2", 0},
      {"NOT (x = 1 OR y = 3)", "y", "2", 1},
      {"s = 'it\\'s'", "s", "it\\'s", 1},
      {"s = 'it\\'s'", "s", "it's", 0},
  };
  for (const EvalCase& c : cases) {
    SCOPED_TRACE(c.where);
    QZ_SQLTokenBuf buf;
    ASSERT_EQ(sql_tokenize(buf, (std::string("SELECT * FROM t WHERE ") + c.where).c_str()), 0);
    Stmt st(sql_parse(buf));
    ASSERT_TRUE(st);
    QZ_Vector* v = vector_create(1);
    // With a null key the vector stays without metadata, which is not the same case as having a
    // pair under another key.
    if (c.key) {
      ASSERT_EQ(vector_set_metadata(v, c.key, c.value), 0);
    }
    EXPECT_EQ(sql_eval_where(st->where, v), c.expect);
    vector_destroy(v);
  }
  EXPECT_EQ(sql_eval_where(nullptr, nullptr), 1) << "no predicate accepts every row";
}

// Values spelled as numbers of the dialect read to the very double the C locale's strtod gives:
// rounding at the halfway points, subnormals, the largest finite value, overflow to infinity,
// underflow to zero (with its sign), long mantissas, and a seeded sweep of random spellings.
TEST(SqlParser, NumberValueIsStrtodBitForBit) {
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, and goes to the even one,
  // 9007199254740992. 1.7976931348623158e308 still rounds down to the largest finite value, while
  // the spelling ending in 9 overflows. 2.4703282292062327e-324 lies just below half the smallest
  // subnormal and gives 0; the one ending in 8 lies just above and gives that subnormal.
  std::vector<std::string> texts = {"0",
                                    "-0",
                                    "00",
                                    "0.0",
                                    "-0e5",
                                    "1",
                                    "-1",
                                    "10",
                                    "1e1",
                                    "9.5",
                                    "0.1",
                                    "0.3",
                                    "123456789012345678901234567890",
                                    "0.000000000000000000000000000001",
                                    "9007199254740993",
                                    "9007199254740992.5",
                                    "1.7976931348623157e308",
                                    "1.7976931348623158e308",
                                    "1.7976931348623159e308",
                                    "1e308",
                                    "1e309",
                                    "1e999",
                                    "-1e999",
                                    "2.2250738585072011e-308",
                                    "2.2250738585072014e-308",
                                    "4.9406564584124654e-324",
                                    "2.4703282292062327e-324",
                                    "2.4703282292062328e-324",
                                    "1e-400",
                                    "-1e-400",
                                    "0e999999",
                                    "1E+10",
                                    "1e-05",
                                    "3.14159265358979323846264338327950288"};
  // The seed is fixed and the raw output is reduced with %, so the same spellings come up with
  // every standard library.
  std::mt19937 gen(7);
  for (int i = 0; i < 20000; ++i) {
    std::string t = gen() % 4 ? "" : "-";
    // Up to 25 digits on each side of the point is more than a double can hold, which forces real
    // rounding. Leading zeros are allowed.
    const size_t whole = 1 + gen() % 25;
    for (size_t d = 0; d < whole; ++d) t += char('0' + gen() % 10);
    if (gen() % 2) {
      t += '.';
      for (size_t d = 0, n = 1 + gen() % 25; d < n; ++d) t += char('0' + gen() % 10);
    }
    if (gen() % 2) {
      t += gen() % 2 ? 'e' : 'E';
      if (gen() % 3) t += gen() % 2 ? '-' : '+';
      // Exponents go up to 359 with either sign, far enough to reach both infinity and zero.
      t += std::to_string(gen() % 360);
    }
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    // The whole spelling has to be recognized as one number first, since its full length is what
    // number_value is given below.
    ASSERT_EQ(number_length(t.c_str()), t.size()) << t;
    const double want = std::strtod(t.c_str(), nullptr);
    const double got = number_value(t.c_str(), t.size());
    // Bytes are compared because == takes -0 and 0 as equal and would miss a lost sign in "-0e5"
    // or "-1e-400".
    EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0) << t << ": " << want << " vs " << got;
  }
}

// Number literals and metadata values read the same under a comma-decimal locale.
TEST(SqlParser, NumbersIgnoreTheHostLocale) {
  // Set up before the first token is read, so that tokenizing, parsing and evaluation all run with
  // the comma as the C library's decimal mark.
  qz_test::CommaLocale locale;
  if (!locale.found()) {
    GTEST_SKIP() << "no comma-decimal locale installed";
  }
  QZ_SQLTokenBuf buf;
  ASSERT_EQ(sql_tokenize(buf, "SELECT * FROM t ANN(query=[2.5, -1e-3]) WHERE n > 2.25"), 0);
  Stmt st(sql_parse(buf));
  ASSERT_TRUE(st);
  ASSERT_EQ(st->ann.query_dim, 2u);
  // A reader that followed the locale would stop at the point and give 2. 2.5 is exact in a float,
  // so plain equality is enough.
  EXPECT_EQ(st->ann.query_vector[0], 2.5f);
  EXPECT_EQ(st->ann.query_vector[1], -0.001f);
  QZ_Vector* v = vector_create(1);
  ASSERT_EQ(vector_set_metadata(v, "n", "2.5"), 0);
  EXPECT_EQ(sql_eval_where(st->where, v), 1);
  ASSERT_EQ(vector_set_metadata(v, "n", "2,5"), 0);  // reads as 2 in the C locale
  // 2 > 2.25 is false. If the comma were taken as the decimal mark, the value would be 2.5 and the
  // row would match.
  EXPECT_EQ(sql_eval_where(st->where, v), 0);
  vector_destroy(v);
  // Identifiers stay ASCII whatever the locale's letters are.
  Front f;
  EXPECT_EQ(f.run("SELECT * FROM t WHERE \xe9 = 1"),
            "!Tokenization error: Unexpected character '\xe9' at position 22");
}

// Random token soups and random bytes through EXPLAIN and execution: no crash, no leak (ASan),
// and every failure carries a message.
TEST(SqlParser, FuzzRandomTokensAndBytes) {
  Front f;
  // Six rows with a from 0 to 5 and s alternating between y and x, so that random predicates,
  // searches and changes have data to work on.
  for (int i = 0; i < 6; ++i) {
    const float v[3] = {float(i), 1.0f, -1.0f};
    const char* k[] = {"a", "s"};
    const std::string n = std::to_string(i);
    const char* val[] = {n.c_str(), i % 2 ? "x" : "y"};
    ASSERT_EQ(db_add_vector_with_rich_metadata(f.db(), v, 3, k, val, 2), 0);
  }
  // Besides real keywords there are pieces that break tokens: a lone quote, a backslash, a control
  // byte, a number that overflows, and %s, which would do harm if a message were built with query
  // text as its format.
  static const char* const vocab[] = {
      "SELECT", "*",      "COUNT",  "(",   ")",  "FROM",  "t",   "WHERE", "a",    "s",
      "=",      "!=",     "<>",     "<",   "<=", ">",     ">=",  "LIKE",  "'x%'", "\"y\"",
      "1",      "-2.5",   "1e400",  "AND", "OR", "NOT",   "ANN", "query", "[",    "]",
      "k",      "metric", "cosine", "dot", ",",  "ORDER", "BY",  "DESC",  "ASC",  "LIMIT",
      ";",      "DELETE", "UPDATE", "SET", "'",  "\\",    "%s",  "\x01",  ".",    "-"};
  // A fixed seed repeats the run, though only with the same standard library, as the distributions
  // may map the generator's output differently in another.
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<size_t> pick(0, std::size(vocab) - 1);
  std::uniform_int_distribution<int> len(0, 40);
  // Zero is left out because the query is passed as a C string and would end there.
  std::uniform_int_distribution<int> byte(1, 255);
  char plan[256];
  for (int iter = 0; iter < 4000; ++iter) {
    std::string q;
    // In every eight rounds two are random bytes, two are words from the start, one begins with a
    // WHERE and three with an open ANN list. A length of 0 is possible, so empty and headless
    // statements occur too.
    if (iter % 4 == 3) {
      for (int i = len(rng); i > 0; --i) q += static_cast<char>(byte(rng));
    } else {
      // Mostly well-formed starts, so the parser goes deep before it fails.
      if (iter % 2 == 0) q = iter % 8 == 0 ? "SELECT * FROM t WHERE " : "SELECT * FROM t ANN(";
      for (int i = len(rng); i > 0; --i) q += std::string(vocab[pick(rng)]) + " ";
    }
    // EXPLAIN and execution are judged separately, as one may fail where the other succeeds.
    if (sql_explain(f.engine(), q.c_str(), plan, sizeof plan) != 0) {
      EXPECT_STRNE(sql_last_error(f.engine()), "") << q;
    }
    // A fresh zeroed result for each round. It is freed only after success; a failed call is asked
    // for its message instead.
    QZ_SQLResult r{};
    if (sql_execute(f.engine(), q.c_str(), &r) == 0) {
      sql_free_result(&r);
    } else {
      EXPECT_STRNE(sql_last_error(f.engine()), "") << q;
    }
  }
}

}  // namespace sql_parser_test
