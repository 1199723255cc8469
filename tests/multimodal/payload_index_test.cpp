// The payload index: the operator table of every kind with caps, refused queries, field
// declaration and removal, entry removal, and conjunctions against brute force with caps below
// what each sub-query matches.
#include "multimodal/payload_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace payload_index_test {

namespace {

// Drives the payload index, which files numbered entries under typed fields, through its C
// interface. Small builders make a query of each kind, run() turns its outcome into a list that
// can be compared whole, and check() walks tables of such cases. The tables fix the order of the
// hits as well as the hits, since that order decides which ones a cap keeps. Conjunctions are
// checked on small sets first, then against a plain scan of 2000 random rows.
struct Payload {
  QZ_PayloadIndex* p = payload_index_create();
  Payload() = default;
  ~Payload() { payload_index_destroy(p); }
  // A copy would hold the same pointer and destroy the index twice.
  Payload(const Payload&) = delete;
  Payload& operator=(const Payload&) = delete;
};

using Ids = std::vector<size_t>;

QZ_PayloadQuery q_of(const char* f, int op, QZ_FieldType type) {
  // Zeroed first, so the parts a builder does not set have a known value. The operator comes as an
  // int so that tests can pass numbers outside the enumeration.
  QZ_PayloadQuery q{};
  // The query keeps the pointer and not the text, so the name must outlive the query. The same
  // goes for a string value.
  q.field_name = f;
  q.op = static_cast<QZ_PayloadOp>(op);
  q.field_type = type;
  return q;
}
QZ_PayloadQuery q_int(const char* f, int op, int64_t v) {
  QZ_PayloadQuery q = q_of(f, op, QZ_FIELD_INT);
  q.value.int_val = v;
  return q;
}
QZ_PayloadQuery q_float(const char* f, int op, double v) {
  QZ_PayloadQuery q = q_of(f, op, QZ_FIELD_FLOAT);
  q.value.float_val = v;
  return q;
}
QZ_PayloadQuery q_str(const char* f, int op, const char* v) {
  QZ_PayloadQuery q = q_of(f, op, QZ_FIELD_STRING);
  q.value.string_val = v;
  return q;
}
QZ_PayloadQuery q_bool(const char* f, int op, int v) {
  QZ_PayloadQuery q = q_of(f, op, QZ_FIELD_BOOL);
  q.value.bool_val = v;
  return q;
}

// The hits of a query, or {-1} as a marker when it is refused.
Ids run(QZ_PayloadIndex* ix, const QZ_PayloadQuery& q, size_t max = 64) {
  std::vector<size_t> out(max);
  const int n = payload_index_query(ix, &q, out.data(), max);
  // A refusal (negative count) must stay distinct from no hits (an empty list). No test uses
  // SIZE_MAX as an entry number.
  if (n < 0) return Ids{SIZE_MAX};
  out.resize(size_t(n));
  return out;
}
const Ids kRefused{SIZE_MAX};

// These are cast to the library's operators, so their order must match its numbering. They run
// from 0 to 7, which makes 8, 9 and -1 unknown operators.
enum { EQ, NE, GT, GE, LT, LE, CONTAINS, PREFIX };

struct Case {
  const char* what;
  QZ_PayloadQuery q;
  // Both the size of the output buffer and the cap given to the query.
  size_t max;
  Ids expect;
};

void check(QZ_PayloadIndex* ix, const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(run(ix, c.q, c.max), c.expect) << c.what;
}

TEST(PayloadQuery, IntegerOperators) {
  Payload ix;
  ASSERT_EQ(payload_index_add_field(ix.p, "year", QZ_FIELD_INT), 0);
  ASSERT_EQ(payload_index_insert_int(ix.p, 5, "year", 2001), 0);
  ASSERT_EQ(payload_index_insert_int(ix.p, 7, "year", 1999), 0);
  // A second 2001, to fix the order among equal values.
  ASSERT_EQ(payload_index_insert_int(ix.p, 9, "year", 2001), 0);
  // The lowest value there is: GE INT64_MIN must still find it. At the other end, GT INT64_MAX
  // must find nothing, where a bound made by adding one would overflow.
  ASSERT_EQ(payload_index_insert_int(ix.p, 3, "year", INT64_MIN), 0);
  // Hits come by ascending value, and equal values newest first, so LE 2001 gives 3, 7, then 9
  // before 5. A cap keeps the front of that order. An unknown operator matches nothing, while
  // CONTAINS and PREFIX are refused for numbers.
  check(ix.p, {
                  {"EQ", q_int("year", EQ, 2001), 64, {9, 5}},
                  {"EQ none", q_int("year", EQ, 2000), 64, {}},
                  {"LT", q_int("year", LT, 2001), 64, {3, 7}},
                  {"GE", q_int("year", GE, 2000), 64, {9, 5}},
                  {"NE", q_int("year", NE, 2001), 64, {3, 7}},
                  {"GT", q_int("year", GT, 1999), 64, {9, 5}},
                  {"LE", q_int("year", LE, 2001), 64, {3, 7, 9, 5}},
                  {"LE capped keeps the smallest", q_int("year", LE, 2001), 2, {3, 7}},
                  {"GT capped keeps those nearest the bound", q_int("year", GT, 0), 1, {7}},
                  {"GT max", q_int("year", GT, INT64_MAX), 64, {}},
                  {"GE min", q_int("year", GE, INT64_MIN), 64, {3, 7, 9, 5}},
                  {"EQ capped", q_int("year", EQ, 2001), 1, {9}},
                  {"operator 8", q_int("year", 8, 2001), 64, {}},
                  {"operator -1", q_int("year", -1, 2001), 64, {}},
                  {"CONTAINS", q_int("year", CONTAINS, 2001), 64, kRefused},
                  {"PREFIX", q_int("year", PREFIX, 2001), 64, kRefused},
              });
}

TEST(PayloadQuery, FloatOperatorsAndNaN) {
  Payload ix;
  ASSERT_EQ(payload_index_add_field(ix.p, "f", QZ_FIELD_FLOAT), 0);
  ASSERT_EQ(payload_index_insert_float(ix.p, 1, "f", 1.5), 0);
  // Negative zero equals zero, so a query for 0.0 must find this entry.
  ASSERT_EQ(payload_index_insert_float(ix.p, 2, "f", -0.0), 0);
  ASSERT_EQ(payload_index_insert_float(ix.p, 3, "f", INFINITY), 0);
  ASSERT_EQ(payload_index_insert_float(ix.p, 4, "f", 1.5), 0);
  // NaN has no place in a sorted order, so it is refused at insertion.
  EXPECT_EQ(payload_index_insert_float(ix.p, 5, "f", NAN), -1);
  // In value order the entries are 2 (zero), 4 and 1 (both 1.5, newest first) and 3 (infinity). A
  // NaN bound is a valid query: comparisons with it are false, so nothing matches, except that NE
  // is true for all four.
  check(ix.p, {
                  {"EQ", q_float("f", EQ, 1.5), 64, {4, 1}},
                  {"EQ zero of either sign", q_float("f", EQ, 0.0), 64, {2}},
                  {"LT", q_float("f", LT, 2), 64, {2, 4, 1}},
                  {"LT capped", q_float("f", LT, 2), 2, {2, 4}},
                  {"GE inf", q_float("f", GE, INFINITY), 64, {3}},
                  {"GT -inf", q_float("f", GT, -INFINITY), 64, {2, 4, 1, 3}},
                  {"NE", q_float("f", NE, 1.5), 64, {2, 3}},
                  {"NaN EQ", q_float("f", EQ, NAN), 64, {}},
                  {"NaN GT", q_float("f", GT, NAN), 64, {}},
                  {"NaN GE", q_float("f", GE, NAN), 64, {}},
                  {"NaN LT", q_float("f", LT, NAN), 64, {}},
                  {"NaN LE", q_float("f", LE, NAN), 64, {}},
                  {"NaN NE", q_float("f", NE, NAN), 64, {2, 4, 1, 3}},
                  {"PREFIX", q_float("f", PREFIX, 1), 64, kRefused},
              });
  // The refused NaN is not counted.
  EXPECT_EQ(payload_index_total_entries(ix.p), 4u);
}

TEST(PayloadQuery, StringOperators) {
  Payload ix;
  ASSERT_EQ(payload_index_add_field(ix.p, "fruit", QZ_FIELD_STRING), 0);
  ASSERT_EQ(payload_index_insert_string(ix.p, 1, "fruit", "apple"), 0);
  ASSERT_EQ(payload_index_insert_string(ix.p, 3, "fruit", "banana"), 0);
  // Inserted after banana but sorted before it, so hits that follow insertion order would show.
  ASSERT_EQ(payload_index_insert_string(ix.p, 2, "fruit", "apricot"), 0);
  // The first byte, 0xc3, is above 'z' only when bytes compare as unsigned; as signed chars it
  // would be negative and sort first.
  ASSERT_EQ(payload_index_insert_string(ix.p, 4, "fruit", "\xc3\xa9t\xc3\xa9"), 0);  // sorts last
  EXPECT_EQ(payload_index_insert_string(ix.p, 5, "fruit", nullptr), -1);
  // The order is apple, apricot, banana, then entry 4. The bound "apq" falls between the first
  // two, as p < q < r in the third letter, so GE gives 2, 3, 4. An empty prefix or substring
  // matches every string, but a null value is refused.
  check(ix.p, {
                  {"PREFIX", q_str("fruit", PREFIX, "ap"), 64, {1, 2}},
                  {"PREFIX capped", q_str("fruit", PREFIX, "ap"), 1, {1}},
                  {"PREFIX none", q_str("fruit", PREFIX, "apz"), 64, {}},
                  {"PREFIX empty", q_str("fruit", PREFIX, ""), 64, {1, 2, 3, 4}},
                  {"CONTAINS", q_str("fruit", CONTAINS, "an"), 64, {3}},
                  {"CONTAINS empty", q_str("fruit", CONTAINS, ""), 64, {1, 2, 3, 4}},
                  {"LT", q_str("fruit", LT, "b"), 64, {1, 2}},
                  {"GE bytes above 0x7f", q_str("fruit", GE, "z"), 64, {4}},
                  {"GE", q_str("fruit", GE, "apq"), 64, {2, 3, 4}},
                  {"EQ", q_str("fruit", EQ, "apple"), 64, {1}},
                  {"NE", q_str("fruit", NE, "apple"), 64, {2, 3, 4}},
                  {"LE", q_str("fruit", LE, "apricot"), 64, {1, 2}},
                  {"GT", q_str("fruit", GT, "apricot"), 64, {3, 4}},
                  {"operator 8", q_str("fruit", 8, "a"), 64, {}},
                  {"null value", q_str("fruit", EQ, nullptr), 64, kRefused},
              });
}

TEST(PayloadQuery, BooleansTakeOnlyEqAndNe) {
  Payload ix;
  ASSERT_EQ(payload_index_add_field(ix.p, "b", QZ_FIELD_BOOL), 0);
  ASSERT_EQ(payload_index_insert_bool(ix.p, 1, "b", 1), 0);
  ASSERT_EQ(payload_index_insert_bool(ix.p, 2, "b", 0), 0);
  ASSERT_EQ(payload_index_insert_bool(ix.p, 3, "b", -4), 0);  // nonzero: true
  ASSERT_EQ(payload_index_insert_bool(ix.p, 4, "b", 0), 0);
  // Any nonzero query value means true, so 5 finds the same entries as 1. Hits come in the order
  // 1, 3, not newest first as for equal numbers. An unknown operator is refused here, where the
  // other kinds answer with no hits.
  check(ix.p, {
                  {"EQ true", q_bool("b", EQ, 1), 64, {1, 3}},
                  {"EQ 5", q_bool("b", EQ, 5), 64, {1, 3}},
                  {"EQ false", q_bool("b", EQ, 0), 64, {2, 4}},
                  {"NE true", q_bool("b", NE, 1), 64, {2, 4}},
                  {"NE false capped", q_bool("b", NE, 0), 1, {1}},
                  {"GT", q_bool("b", GT, 0), 64, kRefused},
                  {"LE", q_bool("b", LE, 0), 64, kRefused},
                  {"CONTAINS", q_bool("b", CONTAINS, 0), 64, kRefused},
                  {"operator 9", q_bool("b", 9, 0), 64, kRefused},
              });
}

TEST(PayloadQuery, RefusedQueries) {
  Payload ix;
  ASSERT_EQ(payload_index_add_field(ix.p, "n", QZ_FIELD_INT), 0);
  ASSERT_EQ(payload_index_insert_int(ix.p, 1, "n", 1), 0);
  // The field exists, but the query's type is not the declared one.
  QZ_PayloadQuery wrong_type = q_float("n", EQ, 1.0);
  EXPECT_EQ(run(ix.p, wrong_type), kRefused);
  QZ_PayloadQuery bad_type = q_int("n", EQ, 1);
  bad_type.field_type = static_cast<QZ_FieldType>(7);
  EXPECT_EQ(run(ix.p, bad_type), kRefused);
  EXPECT_EQ(run(ix.p, q_int("missing", EQ, 1)), kRefused);
  EXPECT_EQ(run(ix.p, q_int(nullptr, EQ, 1)), kRefused);
  // A valid query, so the refusals below come from the other arguments; the last call shows that
  // it works.
  const QZ_PayloadQuery ok = q_int("n", EQ, 1);
  size_t out[2];
  EXPECT_EQ(payload_index_query(ix.p, &ok, out, 0), -1);
  EXPECT_EQ(payload_index_query(ix.p, &ok, nullptr, 2), -1);
  EXPECT_EQ(payload_index_query(ix.p, nullptr, out, 2), -1);
  EXPECT_EQ(payload_index_query(nullptr, &ok, out, 2), -1);
  EXPECT_EQ(payload_index_query(ix.p, &ok, out, 2), 1);
}

TEST(PayloadFields, DeclareGrowRemoveAndKinds) {
  Payload ix;
  char name[16];
  for (int i = 0; i < 17; ++i) {
    // The buffer is reused for each name, so the index must keep its own copy of the text.
    std::snprintf(name, sizeof name, "f%d", i);
    ASSERT_EQ(payload_index_add_field(ix.p, name, QZ_FIELD_INT), 0);
  }
  EXPECT_EQ(payload_index_field_count(ix.p), 17);
  // A name can be declared once, whatever the kind.
  EXPECT_EQ(payload_index_add_field(ix.p, "f16", QZ_FIELD_STRING), -1);
  ASSERT_EQ(payload_index_insert_int(ix.p, 1, "f16", 4), 0);
  ASSERT_EQ(payload_index_insert_int(ix.p, 1, "f3", 4), 0);
  EXPECT_EQ(payload_index_remove_field(ix.p, "f3"), 0);
  EXPECT_EQ(payload_index_remove_field(ix.p, "f3"), -1);
  EXPECT_EQ(payload_index_field_count(ix.p), 16);
  // Both fields had an entry; the one under f3 went with its field.
  EXPECT_EQ(payload_index_total_entries(ix.p), 1u);
  // The field declared last must still be found after one before it is removed.
  EXPECT_EQ(run(ix.p, q_int("f16", EQ, 4)), Ids{1});
  // An insert does not declare its field, so a removed name stays unknown.
  EXPECT_EQ(payload_index_insert_int(ix.p, 1, "f3", 4), -1);
  EXPECT_EQ(payload_index_insert_string(ix.p, 1, "f16", "x"), -1);  // another kind
  EXPECT_EQ(payload_index_insert_float(ix.p, 1, "f16", 1.0), -1);
  EXPECT_EQ(payload_index_insert_bool(ix.p, 1, "f16", 1), -1);

  // Kept, but of no kind: every insert and query fails.
  ASSERT_EQ(payload_index_add_field(ix.p, "odd", static_cast<QZ_FieldType>(4)), 0);
  EXPECT_EQ(payload_index_insert_int(ix.p, 1, "odd", 1), -1);
  QZ_PayloadQuery odd = q_int("odd", EQ, 1);
  // The types are made to agree, so the refusal comes from the kind itself and not from a
  // mismatch.
  odd.field_type = static_cast<QZ_FieldType>(4);
  EXPECT_EQ(run(ix.p, odd), kRefused);

  // Names are cut to 63 characters: the cut name finds the field, and a name that agrees in
  // those 63 is taken.
  const std::string long_name(70, 'n'), cut(63, 'n');
  ASSERT_EQ(payload_index_add_field(ix.p, long_name.c_str(), QZ_FIELD_INT), 0);
  // 64 characters, cut to the same 63 as the name already declared.
  EXPECT_EQ(payload_index_add_field(ix.p, (cut + "x").c_str(), QZ_FIELD_INT), -1);
  EXPECT_EQ(payload_index_insert_int(ix.p, 2, cut.c_str(), 9), 0);

  EXPECT_EQ(payload_index_add_field(nullptr, "x", QZ_FIELD_INT), -1);
  EXPECT_EQ(payload_index_add_field(ix.p, nullptr, QZ_FIELD_INT), -1);
  EXPECT_EQ(payload_index_field_count(nullptr), 0);
  EXPECT_EQ(payload_index_total_entries(nullptr), 0u);
  EXPECT_EQ(payload_index_insert_int(nullptr, 1, "f16", 4), -1);
  EXPECT_EQ(payload_index_insert_int(ix.p, 1, nullptr, 4), -1);
  payload_index_destroy(nullptr);
}

TEST(PayloadRemove, EveryEntryOfTheNumberGoes) {
  Payload ix;
  ASSERT_EQ(payload_index_add_field(ix.p, "n", QZ_FIELD_INT), 0);
  ASSERT_EQ(payload_index_add_field(ix.p, "s", QZ_FIELD_STRING), 0);
  ASSERT_EQ(payload_index_add_field(ix.p, "b", QZ_FIELD_BOOL), 0);
  for (size_t v = 0; v < 6; ++v) {
    ASSERT_EQ(payload_index_insert_int(ix.p, v, "n", static_cast<int64_t>(v % 2)), 0);
    ASSERT_EQ(payload_index_insert_string(ix.p, v, "s", "x"), 0);
    ASSERT_EQ(payload_index_insert_bool(ix.p, v, "b", int(v % 2)), 0);
  }
  ASSERT_EQ(payload_index_insert_int(ix.p, 3, "n", 1), 0);  // a second entry for 3
  // Six entries in each of three fields make 18, and the extra one 19.
  EXPECT_EQ(payload_index_total_entries(ix.p), 19u);
  EXPECT_EQ(payload_index_remove(ix.p, 3), 0);
  // Number 3 had two entries under n and one each under s and b: 19 - 4 = 15.
  EXPECT_EQ(payload_index_total_entries(ix.p), 15u);
  EXPECT_EQ(run(ix.p, q_int("n", EQ, 1)), (Ids{5, 1}));
  // Equal strings come newest first, as equal integers do, and removing 3 keeps the others in
  // order.
  EXPECT_EQ(run(ix.p, q_str("s", EQ, "x")), (Ids{5, 4, 2, 1, 0}));
  EXPECT_EQ(run(ix.p, q_bool("b", EQ, 1)), (Ids{1, 5}));
  // Removing a number that has no entries still succeeds.
  EXPECT_EQ(payload_index_remove(ix.p, 3), 0);
  EXPECT_EQ(payload_index_remove(nullptr, 3), -1);
}

TEST(PayloadConjunction, SmallCasesAndRefusals) {
  Payload ix;
  ASSERT_EQ(payload_index_add_field(ix.p, "a", QZ_FIELD_INT), 0);
  ASSERT_EQ(payload_index_add_field(ix.p, "b", QZ_FIELD_INT), 0);
  // The numbers go in out of order, so that the ascending order of a conjunction's result cannot
  // come from insertion order.
  for (size_t v : {3, 1, 2}) ASSERT_EQ(payload_index_insert_int(ix.p, v, "a", 1), 0);
  for (size_t v : {2, 4, 3}) ASSERT_EQ(payload_index_insert_int(ix.p, v, "b", 1), 0);
  // 6 matches a twice and b twice: kept twice.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(payload_index_insert_int(ix.p, 6, "a", 1), 0);
    ASSERT_EQ(payload_index_insert_int(ix.p, 6, "b", 1), 0);
  }
  // The third query matches every entry of a, so adding it must not change the result.
  const QZ_PayloadQuery qs[] = {q_int("a", EQ, 1), q_int("b", EQ, 1), q_int("a", NE, 7)};
  size_t out[8];
  ASSERT_EQ(payload_index_query_multi(ix.p, qs, 2, out, 8), 4);
  // 1 is only in a and 4 only in b. Unlike a single query's hits, these come by ascending number.
  EXPECT_EQ(Ids(out, out + 4), (Ids{2, 3, 6, 6}));
  ASSERT_EQ(payload_index_query_multi(ix.p, qs, 3, out, 3), 3);
  // The cap cuts the finished intersection, so the three smallest numbers remain and the second 6
  // is lost.
  EXPECT_EQ(Ids(out, out + 3), (Ids{2, 3, 6}));
  ASSERT_EQ(payload_index_query_multi(ix.p, qs, 1, out, 8), 5);
  // Even one sub-query gives its hits by ascending number here, not newest first.
  EXPECT_EQ(Ids(out, out + 5), (Ids{1, 2, 3, 6, 6}));

  const QZ_PayloadQuery bad[] = {q_int("a", EQ, 1), q_int("missing", EQ, 1)};
  // The first sub-query has hits, so the second is reached and its unknown field refuses the whole
  // call.
  EXPECT_EQ(payload_index_query_multi(ix.p, bad, 2, out, 8), -1);
  const QZ_PayloadQuery empty_first[] = {q_int("a", EQ, 9), q_int("b", EQ, 1),
                                         q_int("missing", EQ, 1)};
  // Nothing in a equals 9, so the unknown field in third place is not reached and the answer is 0,
  // not -1.
  EXPECT_EQ(payload_index_query_multi(ix.p, empty_first, 3, out, 8), 0);  // empty: stops there
  EXPECT_EQ(payload_index_query_multi(ix.p, qs, 0, out, 8), -1);
  EXPECT_EQ(payload_index_query_multi(ix.p, qs, 2, out, 0), -1);
  EXPECT_EQ(payload_index_query_multi(ix.p, nullptr, 2, out, 8), -1);
  EXPECT_EQ(payload_index_query_multi(ix.p, qs, 2, nullptr, 8), -1);
  EXPECT_EQ(payload_index_query_multi(nullptr, qs, 2, out, 8), -1);
}

TEST(PayloadConjunction, MatchesBruteForceWithCapsBelowEachSubQuery) {
  Payload ix;
  ASSERT_EQ(payload_index_add_field(ix.p, "n", QZ_FIELD_INT), 0);
  ASSERT_EQ(payload_index_add_field(ix.p, "f", QZ_FIELD_FLOAT), 0);
  ASSERT_EQ(payload_index_add_field(ix.p, "s", QZ_FIELD_STRING), 0);
  ASSERT_EQ(payload_index_add_field(ix.p, "b", QZ_FIELD_BOOL), 0);
  struct Row {
    size_t id;
    int64_t n;
    double f;
    std::string s;
    bool b;
  };
  std::vector<Row> rows;
  // A fixed seed, used through raw remainders, gives the same rows on each run and with each
  // standard library.
  std::mt19937 gen(17);
  const char* words[] = {"alpha", "alpine", "beta", "gamma", "delta", "alps"};
  for (size_t id = 0; id < 2000; ++id) {
    // Braces evaluate from left to right, so the draws go to n, f, s and b in that order.
    // Parentheses would not promise that.
    Row r{id, static_cast<int64_t>(gen() % 100), (gen() % 1000) / 10.0, words[gen() % 6],
          gen() % 3 == 0};
    ASSERT_EQ(payload_index_insert_int(ix.p, id, "n", r.n), 0);
    ASSERT_EQ(payload_index_insert_float(ix.p, id, "f", r.f), 0);
    ASSERT_EQ(payload_index_insert_string(ix.p, id, "s", r.s.c_str()), 0);
    ASSERT_EQ(payload_index_insert_bool(ix.p, id, "b", r.b), 0);
    rows.push_back(r);
    // True after 500, 1000, 1500 and 2000 rows.
    if (id % 500 == 499) {  // queries between inserts: pending batches merge in between
      const QZ_PayloadQuery one = q_int("n", LT, 10);
      size_t cnt = 0;
      for (const Row& x : rows) cnt += x.n < 10;
      // Larger than the 2000 rows, so the cap cannot hide a wrong count.
      std::vector<size_t> out(4096);
      EXPECT_EQ(payload_index_query(ix.p, &one, out.data(), out.size()), int(cnt));
    }
  }
  for (int round = 0; round < 40; ++round) {
    const int64_t lo = gen() % 60;
    // Made by the same division as the stored values, so a row can equal the bound exactly and LT
    // must leave it out.
    const double fcut = (gen() % 1000) / 10.0;
    const char* prefix = round % 2 ? "al" : "alp";
    // One sub-query of each kind. The last looks for false when round is a multiple of 3, and for
    // true otherwise.
    const QZ_PayloadQuery qs[] = {q_int("n", GE, lo), q_float("f", LT, fcut),
                                  q_str("s", PREFIX, prefix), q_bool("b", NE, round % 3 == 0)};
    // The rows are in ascending id order, so the list is too and can be compared without sorting.
    Ids expect;
    for (const Row& r : rows)
      if (r.n >= lo && r.f < fcut && r.s.compare(0, std::strlen(prefix), prefix) == 0 &&
          r.b != (round % 3 == 0))
        expect.push_back(r.id);
    // A cap far below every sub-query's matches, and one above the result.
    for (size_t cap : {size_t{5}, expect.size() + 1}) {
      std::vector<size_t> out(cap);
      // Were the cap applied to the sub-queries, matches would be lost: with cap 5 and lo 0, n GE
      // 0 matches all 2000 rows, and five of them would rarely hold the wanted ids.
      const int n = payload_index_query_multi(ix.p, qs, 4, out.data(), cap);
      ASSERT_GE(n, 0);
      out.resize(size_t(n));
      // The result must be the first ids of the full list, cut at the cap. The larger cap is one
      // above its size, so it is never 0, which would be refused, and any extra hit would show.
      const Ids want(expect.begin(), expect.begin() + std::min(cap, expect.size()));
      ASSERT_EQ(out, want) << round << " cap " << cap;
    }
  }
}

}  // namespace

}  // namespace payload_index_test
