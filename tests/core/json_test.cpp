/*
 * Checks the JSON C API from text to tree and back, along with the internal qz::json::parse that
 * takes a length and rules. Most tests parse or build a value, hand it to a Tree that frees it at
 * the end of the scope, and compare error codes, looked-up members or the text that text_of gets
 * from the writer. Tables pair an input with its exact result, so a change in an error code, a
 * number's digits or the member order shows up as a failing row. Random input comes from
 * generators with fixed seeds, so a failure repeats on the next run. The locale test changes
 * process-wide state and puts it back before it asserts.
 */
#include "features/json.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/json_internal.hpp"

namespace json_test {

namespace {

// Owns a tree for the length of a test.
struct Tree {
  // May be null, as after a failed parse; json_free accepts that. Functions that take a value
  // over, such as json_array_push, must not be given this pointer, or it would be freed twice.
  QZ_JsonValue* v;
  explicit Tree(QZ_JsonValue* value) : v(value) {}
  ~Tree() { json_free(v); }
  // A copied Tree would free the same value a second time.
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
};

// Copies the written text into a std::string and frees the C buffer, so callers have nothing to
// release. A failed write gives "<null>", which differs from the "null" written for a JSON null or
// a null pointer.
std::string text_of(const QZ_JsonValue* v, bool pretty = false) {
  char* s = json_stringify(v, pretty);
  if (!s) return "<null>";
  std::string out(s);
  std::free(s);
  return out;
}

QZ_JsonError parse_code(const char* text) {
  // A value that is no error code: if the parser left it unset, the comparison in the caller would
  // fail instead of passing by luck.
  QZ_JsonError e = 12345;
  QZ_JsonValue* v = json_parse(text, &e);
  if (e != QZ_JSON_OK) {
    // A failed parse must not hand back a partial tree.
    EXPECT_EQ(v, nullptr) << text;
  }
  json_free(v);
  return e;
}

// Returns a copy because the tree, and the characters inside it, are gone once the function
// returns. The copy is made from a C string, so it ends at the first NUL.
std::string parsed_string(const char* text) {
  QZ_JsonError e;
  Tree t(json_parse(text, &e));
  EXPECT_EQ(e, QZ_JSON_OK) << text;
  const char* s = json_get_string(t.v);
  return s ? std::string(s) : std::string("<not a string>");
}

// Puts all openers before all closers: nested(2, "[", "]") is "[[]]". With an opener that ends in
// a key, such as {"k":, the innermost object has no value, so the caller must insert one to get
// valid text.
std::string nested(size_t depth, const char* open, const char* close) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

}  // namespace

// The codes are written as plain numbers so that the numeric values are pinned too, not just the
// names. The last two rows lie on either side of the known range, and both fall back to the
// unknown text.
TEST(JsonErrors, TextsOfEveryCode) {
  const std::pair<QZ_JsonError, const char*> table[] = {
      {0, "Success"},
      {-1, "Null input"},
      {-2, "Memory allocation failed"},
      {-3, "Unexpected token"},
      {-4, "Unexpected end of input"},
      {-5, "Invalid string"},
      {-6, "Invalid number"},
      {-7, "Invalid value"},
      {-8, "Nesting too deep"},
      {-9, "Key not found"},
      {-10, "Type mismatch"},
      {-11, "Index out of bounds"},
      {-12, "Unknown error"},
      {1, "Unknown error"},
  };
  for (const auto& [code, text] : table) EXPECT_STREQ(json_error_string(code), text) << code;
}

// What matters is which code wins. Text that ends where a value is due gives -4, as in "[" and
// "[1,", but text that ends where a comma, bracket or key is due gives -3, as in "[1" and "{". A
// string cut in plain characters gives -4, while one cut right after a backslash gives -5.
TEST(JsonParse, ErrorCodesForMalformedText) {
  const std::pair<const char*, QZ_JsonError> table[] = {
      {"", -4},
      {"   ", -4},
      {"[", -4},
      {"[1,", -4},
      {"\"abc", -4},
      {"[1", -3},
      {"[1,]", -3},
      {"[1 2]", -3},
      {"{", -3},
      {"{\"a\"", -3},
      {"{\"a\" 1}", -3},
      {"{\"a\":1,}", -3},
      {"{\"a\":1 \"b\":2}", -3},
      {"{1:2}", -3},
      {"]", -3},
      {"+1", -3},
      {".5", -3},
      {"[1, 2.5, -0, 1e3] x", -3},
      {"truex", -3},
      {"0x", -3},
      {"01", -6},
      {"-01", -6},
      {"0x1A", -6},
      {"-", -6},
      {"-a", -6},
      {"1.", -6},
      {"1.e5", -6},
      {"1e", -6},
      {"1e+", -6},
      {"nul", -7},
      {"tru", -7},
      {"fals", -7},
      {"\"a\tb\"", -5},
      {"\"\\q\"", -5},
      {"\"\\u12\"", -5},
      {"\"\\u12G4\"", -5},
      {"\"\\uD83D\\u0041\"", -5},
      {"\"\\uD83D\\uZZZZ\"", -5},
      {"\"a\\", -5},
  };
  for (const auto& [text, code] : table) EXPECT_EQ(parse_code(text), code) << "text: " << text;

  // Starts as success, so the null-input path has to write the code itself.
  QZ_JsonError e = 0;
  EXPECT_EQ(json_parse(nullptr, &e), nullptr);
  EXPECT_EQ(e, QZ_JSON_ERROR_NULL_INPUT);
  EXPECT_EQ(json_parse("[1", nullptr), nullptr);  // the error pointer may be null
}

TEST(JsonParse, ValuesAndWhitespace) {
  QZ_JsonError e;
  // Vertical tab and form feed are skipped as whitespace too, although the JSON grammar names only
  // space, tab, line feed and carriage return.
  Tree t(json_parse(" \t\n\v\f\r[1, 2.5, -0, 1e3] \r\n", &e));
  ASSERT_EQ(e, QZ_JSON_OK);
  ASSERT_EQ(json_array_length(t.v), 4u);
  double d;
  ASSERT_EQ(json_get_number(json_array_get(t.v, 2), &d), 0);
  EXPECT_EQ(d, 0.0);
  // -0.0 == 0.0 holds, so the comparison above cannot see a lost minus sign; the sign bit can.
  EXPECT_TRUE(std::signbit(d));
  EXPECT_EQ(text_of(t.v), "[1,2.5,-0,1000]");

  Tree u(json_parse("{\"s\":\"x\",\"t\":true,\"f\":false,\"n\":null,\"o\":{},\"a\":[]}", &e));
  ASSERT_EQ(e, QZ_JSON_OK);
  // Members are written in the order they were read, so the output equals the compact input.
  EXPECT_EQ(text_of(u.v), "{\"s\":\"x\",\"t\":true,\"f\":false,\"n\":null,\"o\":{},\"a\":[]}");
  bool b = false;
  EXPECT_EQ(json_get_bool(json_object_get(u.v, "t"), &b), 0);
  EXPECT_TRUE(b);
  EXPECT_TRUE(json_is_null(json_object_get(u.v, "n")));
}

// A number too large or too small for a double is still valid JSON: it becomes an infinity or
// zero, and the parse succeeds. For example, 0.0000001e-330 is 1e-337, below the smallest
// subnormal of about 4.94e-324, and reads as 0, while 5e-324 rounds to that subnormal.
TEST(JsonParse, NumbersOutsideTheDoubleRangeSaturate) {
  const std::pair<const char*, double> table[] = {
      {"1e400", std::numeric_limits<double>::infinity()},
      {"-1e400", -std::numeric_limits<double>::infinity()},
      {"123456789e99999999999999999999", std::numeric_limits<double>::infinity()},
      {"1e-400", 0.0},
      {"0.0000001e-330", 0.0},
      {"5e-324", 4.9406564584124654e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const auto& [text, want] : table) {
    QZ_JsonError e;
    Tree t(json_parse(text, &e));
    ASSERT_EQ(e, QZ_JSON_OK) << text;
    // No row expects -1, so a getter that returned 0 without storing anything would be caught.
    double d = -1;
    ASSERT_EQ(json_get_number(t.v, &d), 0);
    EXPECT_EQ(d, want) << text;
  }
  // Underflow keeps the sign. This stands outside the table because comparing with == treats both
  // zeros as equal.
  Tree neg(json_parse("-1e-400", nullptr));
  EXPECT_TRUE(std::signbit(neg.v->data.number));
  EXPECT_EQ(neg.v->data.number, 0.0);
}

// A surrogate pair joins into one code point: D83D and DE00 give 0x10000 + 0x3D * 0x400 + 0x200 =
// 0x1F600, which is F0 9F 98 80 in UTF-8.
TEST(JsonParse, EscapesAndSurrogatePairs) {
  const std::pair<const char*, const char*> table[] = {
      {"\"\\uD83D\\uDE00\"", "\xF0\x9F\x98\x80"},  // valid pair
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},  // lower-case hex
      {"\"\\u0041\\u00e9\\u20AC\"", "A\xC3\xA9\xE2\x82\xAC"},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
      {"\"caf\xC3\xA9 \xFF\"", "caf\xC3\xA9 \xFF"},  // bytes from 0x80 up pass unchecked
      {"\"ab\\u0000cd\"", "ab"},                     // a NUL ends the text
  };
  for (const auto& [text, want] : table) EXPECT_EQ(parsed_string(text), want) << text;
}

// Strings under the three rule sets: json_parse, the internal parse refusing U+0000, and the one
// refusing U+0000 and bytes that are not UTF-8. A row's value is the document's string, or the
// first key of its object; null: refused as an invalid string for its text.
TEST(JsonParse, StringTextUnderEachRuleSet) {
  struct Row {
    const char* text;
    const char* plain;
    const char* no_nul;
    const char* strict;
  };
  const Row rows[] = {
      // U+0000: valid JSON, cut by C strings, refused where strings become C strings.
      {R"("ab\u0000cd")", "ab", nullptr, nullptr},
      {R"("\u0000")", "", nullptr, nullptr},
      {R"({"a\u0000b":1})", "a", nullptr, nullptr},
      {R"("\u0001\u0020")", "\x01 ", "\x01 ", "\x01 "},
      // Surrogates: pairs decode to one character; a lone or reversed half is refused by all.
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {R"("\uD800\uDC00")", "\xF0\x90\x80\x80", "\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
      {R"("\ud800")", nullptr, nullptr, nullptr},
      {R"("\uDBFF")", nullptr, nullptr, nullptr},
      {R"("\uDC00")", nullptr, nullptr, nullptr},
      {R"("\uDFFF")", nullptr, nullptr, nullptr},
      {R"("\uD83Dx")", nullptr, nullptr, nullptr},
      {R"("\uD800\n")", nullptr, nullptr, nullptr},
      {R"("\uD800\u0041")", nullptr, nullptr, nullptr},
      {R"("\uD800\uD800")", nullptr, nullptr, nullptr},
      {R"("\uDE00\uD83D")", nullptr, nullptr, nullptr},
      {R"({"\uDFAA":0})", nullptr, nullptr, nullptr},
      {R"("\uD7FF\uE000")", "\xED\x9F\xBF\xEE\x80\x80", "\xED\x9F\xBF\xEE\x80\x80",
       "\xED\x9F\xBF\xEE\x80\x80"},
      // Raw bytes: kept as they stand unless UTF-8 is asked for.
      {"\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\"\xEF\xBF\xBF\xF4\x8F\xBF\xBF\"", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
       "\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
      {"\"\xFF\"", "\xFF", "\xFF", nullptr},
      {"\"a\x80\"", "a\x80", "a\x80", nullptr},
      {"\"\xC0\xAF\"", "\xC0\xAF", "\xC0\xAF", nullptr},                          // overlong
      {"\"\xE0\x80\xAF\"", "\xE0\x80\xAF", "\xE0\x80\xAF", nullptr},              // overlong
      {"\"\xED\xA0\x80\"", "\xED\xA0\x80", "\xED\xA0\x80", nullptr},              // a surrogate
      {"\"\xF4\x90\x80\x80\"", "\xF4\x90\x80\x80", "\xF4\x90\x80\x80", nullptr},  // > U+10FFFF
      {"\"\xE2\x82\"", "\xE2\x82", "\xE2\x82", nullptr},  // cut at the quote
      {"\"\xF0\x9F\x98\"", "\xF0\x9F\x98", "\xF0\x9F\x98", nullptr},
      {"{\"k\xFE\":1}", "k\xFE", "k\xFE", nullptr},
  };
  // Reads the key when the document is a non-empty object, so that one column of expected text can
  // cover both strings and keys.
  const auto value_of = [](const QZ_JsonValue* v) -> std::string {
    if (json_is_object(v) && json_object_length(v) > 0) return v->data.object.entries[0].key;
    const char* s = json_get_string(v);
    return s ? s : "<not a string>";
  };
  // In the order of the columns plain, no_nul and strict, since the loop pairs them by index. The
  // first flag refuses U+0000, the second refuses bytes that are not UTF-8.
  const qz::json::ParseRules sets[] = {{false, false}, {true, false}, {true, true}};
  for (const Row& r : rows) {
    const char* want[] = {r.plain, r.no_nul, r.strict};
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(std::string(r.text) + " rules " + std::to_string(i));
      QZ_JsonError e = 12345;
      // Seeding the flag with the wrong answer proves that the parse writes it on success as well
      // as on refusal.
      bool refused = want[i] != nullptr;  // the opposite of what is expected
      Tree t(qz::json::parse(r.text, std::strlen(r.text), sets[i], &e, &refused));
      if (want[i]) {
        ASSERT_EQ(e, QZ_JSON_OK);
        EXPECT_EQ(value_of(t.v), want[i]);
      } else {
        EXPECT_EQ(e, QZ_JSON_ERROR_INVALID_STRING);
        EXPECT_EQ(t.v, nullptr);
      }
      // Lone surrogates raise the flag even with both rules off, because they are refused under
      // each set.
      EXPECT_EQ(refused, want[i] == nullptr);
    }
    // json_parse is the parse without rules.
    QZ_JsonError e = 12345;
    Tree t(json_parse(r.text, &e));
    // Only the plain column applies here, so an escaped U+0000 is accepted and the value compared
    // is the part before it.
    EXPECT_EQ(e, r.plain ? QZ_JSON_OK : QZ_JSON_ERROR_INVALID_STRING) << r.text;
    if (r.plain) {
      EXPECT_EQ(value_of(t.v), r.plain) << r.text;
    }
  }
}

// The internal parse reads exactly n bytes: a zero byte among them ends nothing, so it is refused
// wherever it stands, and a syntax failure is not taken for a refused string.
TEST(JsonParse, LengthCountsEveryByte) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after an embedded zero. A plain literal converted to std::string
  // would stop at the first one, and the rows would not test what they show.
  const struct {
    std::string text;
    QZ_JsonError code;
  } rows[] = {
      {"{\"a\":1}"s, QZ_JSON_OK},
      {"{\"a\":1} \t\r\n"s, QZ_JSON_OK},
      {"{\"a\":1}\0"s, QZ_JSON_ERROR_UNEXPECTED_TOKEN},
      {"{\"data\":[1,2,3,4]}\0garbage"s, QZ_JSON_ERROR_UNEXPECTED_TOKEN},
      {"{\"a\":1} \0 "s, QZ_JSON_ERROR_UNEXPECTED_TOKEN},
      {"\0{\"a\":1}"s, QZ_JSON_ERROR_UNEXPECTED_TOKEN},
      {"[1,\0 2]"s, QZ_JSON_ERROR_UNEXPECTED_TOKEN},
      {"[1\0]"s, QZ_JSON_ERROR_UNEXPECTED_TOKEN},
      {"{\"a\"\0:1}"s, QZ_JSON_ERROR_UNEXPECTED_TOKEN},
      {"[tr\0ue]"s, QZ_JSON_ERROR_INVALID_VALUE},
      {"\"a\0b\""s, QZ_JSON_ERROR_INVALID_STRING},
      {"\"\\u00\0\""s, QZ_JSON_ERROR_INVALID_STRING},
      {"{\"a\":1"s, QZ_JSON_ERROR_UNEXPECTED_TOKEN},
      {"[1,"s, QZ_JSON_ERROR_UNEXPECTED_END},
      {"\"ab"s, QZ_JSON_ERROR_UNEXPECTED_END},
      {""s, QZ_JSON_ERROR_UNEXPECTED_END},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.text));
    QZ_JsonError e = 12345;
    // Starts true and must be cleared by each row, the failing ones included.
    bool refused = true;
    Tree t(qz::json::parse(r.text.c_str(), r.text.size(), qz::json::ParseRules{true, true}, &e,
                           &refused));
    EXPECT_EQ(e, r.code);
    EXPECT_EQ(t.v != nullptr, r.code == QZ_JSON_OK);
    EXPECT_FALSE(refused);
  }
  QZ_JsonError e = 0;
  // A null pointer is reported as null input even with length 0, whereas an empty but non-null
  // text is an unexpected end.
  EXPECT_EQ(qz::json::parse(nullptr, 0, qz::json::ParseRules{}, &e), nullptr);
  EXPECT_EQ(e, QZ_JSON_ERROR_NULL_INPUT);
}

TEST(JsonParse, RepeatedKeysReplaceInPlace) {
  // The last value wins but the first position stays: "a" becomes 2 and is still written ahead of
  // "b".
  Tree t(json_parse("{\"a\":1,\"b\":[2],\"a\":2}", nullptr));
  ASSERT_NE(t.v, nullptr);
  EXPECT_EQ(json_object_length(t.v), 2u);
  EXPECT_EQ(text_of(t.v), "{\"a\":2,\"b\":[2]}");

  // Large enough for the hashed member lookup: replacements still land in the first position.
  std::string text = "{";
  // Writes k0 to k39, each with a trailing comma, so the text appended next can go on with more
  // members.
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k5\":\"five\",\"k39\":[],\"k40\":40,\"k0\":null}";
  Tree big(json_parse(text.c_str(), nullptr));
  ASSERT_NE(big.v, nullptr);
  // Of the four members appended, k5, k39 and k0 replace older ones and only k40 is new: 40 + 1 =
  // 41.
  ASSERT_EQ(json_object_length(big.v), 41u);
  EXPECT_STREQ(big.v->data.object.entries[5].key, "k5");
  EXPECT_STREQ(json_get_string(json_object_get(big.v, "k5")), "five");
  EXPECT_TRUE(json_is_null(big.v->data.object.entries[0].value));
  EXPECT_TRUE(json_is_array(big.v->data.object.entries[39].value));
  EXPECT_STREQ(big.v->data.object.entries[40].key, "k40");
}

TEST(JsonDepth, LimitOf128) {
  for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"k\":", "}"}}) {
    std::string at = nested(128, open, close);
    // The innermost object needs a body. The opener is 5 characters long, so offset 127 * 5 is
    // just past the last one, and the inserted {} is level 128.
    if (std::string(open) == "{\"k\":") at = nested(127, open, close).insert(127 * 5, "{}");
    EXPECT_EQ(parse_code(at.c_str()), QZ_JSON_OK) << open;
    // Needs no inserted body even for objects: the opener at level 129 fails before the missing
    // value is reached.
    std::string beyond = nested(129, open, close);
    EXPECT_EQ(parse_code(beyond.c_str()), QZ_JSON_ERROR_NESTING_TOO_DEEP) << open;
  }
  // Depth is checked as brackets open, before the rest of the text is seen.
  EXPECT_EQ(parse_code(std::string(129, '[').c_str()), QZ_JSON_ERROR_NESTING_TOO_DEEP);
  // All 128 brackets are within the limit, so the parser goes on to look for a value and meets the
  // end of the text.
  EXPECT_EQ(parse_code(std::string(128, '[').c_str()), QZ_JSON_ERROR_UNEXPECTED_END);
  EXPECT_EQ(parse_code(std::string(1000000, '[').c_str()), QZ_JSON_ERROR_NESTING_TOO_DEEP);
  // Siblings do not add up: depth counts open containers only.
  std::string wide = "[" + nested(100, "[", "]") + "," + nested(100, "[", "]") + "]";
  // The deepest point is 1 + 100 = 101 levels, although 201 brackets are opened in total, more
  // than the limit of 128.
  EXPECT_EQ(parse_code(wide.c_str()), QZ_JSON_OK);
}

TEST(JsonDepth, HandBuiltDeepTreesAreWrittenCopiedAndFreed) {
  // Builders allow any depth; writing, copying and releasing must not recurse per level.
  const size_t depth = 200000;
  // Only the root needs an owner, since each nested value is taken over by its parent.
  QZ_JsonValue* root = json_array();
  QZ_JsonValue* cur = root;
  for (size_t i = 0; i < depth; ++i) {
    // Alternate arrays and objects so both kinds are chained.
    QZ_JsonValue* next = i % 2 ? json_array() : json_object();
    // Each container is attached while still empty and filled on the next pass, which works
    // because the parent keeps the very pointer it was given. The first pass puts an object into
    // the root array, the next an array into that object.
    ASSERT_EQ(json_is_array(cur) ? json_array_push(cur, next) : json_object_set(cur, "k", next), 0);
    cur = next;
  }
  Tree t(root);
  char* s = json_stringify(root, false);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s[0], '[');
  std::free(s);
  Tree copy(json_copy(root));
  ASSERT_NE(copy.v, nullptr);
  // Compared as written text, because 200000 levels are far beyond the 128 that json_parse would
  // read back.
  EXPECT_EQ(text_of(copy.v), text_of(root));
}

// Whole numbers print without a fraction or exponent at least up to 2^53 + 2; the other finite
// values carry up to 17 significant digits with trailing zeros dropped, hence 0.10000000000000001
// for 0.1. JSON has no spelling for NaN or the infinities, so they become null.
TEST(JsonWrite, NumberFormatting) {
  // 2^53, beyond which not all integers fit a double. 2^53 + 1 has no double of its own, so the
  // table steps to + 2.
  const double two53 = 9007199254740992.0;
  const std::pair<double, const char*> table[] = {
      {3, "3"},
      {-0.0, "-0"},
      {0.0, "0"},
      {-42, "-42"},
      {two53 - 1, "9007199254740991"},
      {two53, "9007199254740992"},
      {-two53, "-9007199254740992"},
      {two53 + 2, "9007199254740994"},
      {1e17, "1e+17"},
      {0.1, "0.10000000000000001"},
      {1.5, "1.5"},
      {-2.5e-3, "-0.0025000000000000001"},
      {1.0 / 3, "0.33333333333333331"},
      {123456.789, "123456.789"},
      {1e300, "1.0000000000000001e+300"},
      {1e-7, "9.9999999999999995e-08"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, want] : table) {
    Tree t(json_number(value));
    EXPECT_EQ(text_of(t.v), want) << want;
  }
}

TEST(JsonWrite, NumbersRoundTripBitExact) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // Random bit patterns spread over all exponents and both signs, which a uniform range of
    // values would not do.
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Infinities and NaNs are written as null and cannot come back as numbers.
    if (!std::isfinite(d)) continue;
    Tree t(json_number(d));
    std::string s = text_of(t.v);
    Tree back(json_parse(s.c_str(), nullptr));
    ASSERT_NE(back.v, nullptr) << s;
    // Compares bytes rather than values, so a change of the sign of zero would count as a
    // difference.
    EXPECT_EQ(std::memcmp(&back.v->data.number, &d, sizeof d), 0) << s;
  }
}

TEST(JsonWrite, StringEscapes) {
  const std::pair<const char*, const char*> table[] = {
      {"\x01", "\"\\u0001\""},
      {"\x1f\x0b", "\"\\u001f\\u000b\""},
      {"a/b", "\"a/b\""},
      {"\x7f", "\"\x7f\""},
      {"q\"b\\s", "\"q\\\"b\\\\s\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"", "\"\""},
  };
  for (const auto& [raw, want] : table) {
    Tree t(json_string(raw));
    EXPECT_EQ(text_of(t.v), want);
    Tree back(json_parse(want, nullptr));
    EXPECT_STREQ(json_get_string(back.v), raw);
  }
  // Keys go through the same rules.
  Tree o(json_object());
  ASSERT_EQ(json_object_set(o.v, "k\"\x02", json_null()), 0);
  EXPECT_EQ(text_of(o.v), "{\"k\\\"\\u0002\":null}");
}

// The layout uses two spaces per level, one space after the colon and no newline at the end. Empty
// containers stay on one line at any level.
TEST(JsonWrite, IndentedLayout) {
  Tree a(json_parse("[1,[true,null]]", nullptr));
  EXPECT_EQ(text_of(a.v, true), "[\n  1,\n  [\n    true,\n    null\n  ]\n]");
  EXPECT_EQ(text_of(a.v, false), "[1,[true,null]]");

  Tree o(json_parse("{\"a\":[],\"b\":{\"c\":1,\"d\":[\"x\"]},\"e\":{}}", nullptr));
  EXPECT_EQ(text_of(o.v, true),
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": {\n"
            "    \"c\": 1,\n"
            "    \"d\": [\n"
            "      \"x\"\n"
            "    ]\n"
            "  },\n"
            "  \"e\": {}\n"
            "}");
  Tree empty(json_array());
  EXPECT_EQ(text_of(empty.v, true), "[]");
  Tree scalar(json_string("s"));
  EXPECT_EQ(text_of(scalar.v, true), "\"s\"");
  EXPECT_EQ(text_of(nullptr, true), "null");
}

TEST(JsonWrite, InvalidTypeFails) {
  Tree arr(json_array());
  QZ_JsonValue* bad = json_null();
  // A type the writer and the copier do not know. Both must fail as a whole, whether the value is
  // the root or sits inside a valid array, rather than return part of a result.
  bad->type = 6;
  ASSERT_EQ(json_array_push(arr.v, bad), 0);
  EXPECT_EQ(json_stringify(arr.v, false), nullptr);
  EXPECT_EQ(json_stringify(bad, true), nullptr);
  EXPECT_EQ(json_copy(arr.v), nullptr);
  bad->type = QZ_JSON_NULL;  // so the tree can be released normally
}

TEST(JsonLocale, CommaDecimalLocaleChangesNothing) {
  const char* names[] = {"de_DE.UTF-8", "de_DE.utf8",  "de_DE",       "fr_FR.UTF-8", "fr_FR.utf8",
                         "it_IT.UTF-8", "es_ES.UTF-8", "nl_NL.UTF-8", "ru_RU.UTF-8", "pt_BR.UTF-8"};
  // Copied at once, because a later setlocale call may overwrite the string this one returns.
  std::string saved = std::setlocale(LC_ALL, nullptr);
  const char* found = nullptr;
  for (const char* n : names) {
    // A name that is not installed yields null and leaves the locale as it was. One that is
    // installed but uses a point stays set while the search goes on, so the skip path below has to
    // restore the locale as well.
    if (std::setlocale(LC_ALL, n) && std::strcmp(std::localeconv()->decimal_point, ",") == 0) {
      found = n;
      break;
    }
  }
  if (!found) {
    std::setlocale(LC_ALL, saved.c_str());
    GTEST_SKIP() << "no comma-decimal locale installed";
  }
  QZ_JsonError e;
  Tree t(json_parse("[1.5, 0.1, -2.5e-3, 1E2]", &e));
  std::string out = text_of(t.v);
  double d = 0;
  json_get_number(json_array_get(t.v, 0), &d);
  // Restored before the assertions: ASSERT_EQ returns from the test on failure and would leave the
  // comma locale to the tests that follow.
  std::setlocale(LC_ALL, saved.c_str());
  ASSERT_EQ(e, QZ_JSON_OK) << found;
  EXPECT_EQ(d, 1.5);
  EXPECT_EQ(out, "[1.5,0.10000000000000001,-0.0025000000000000001,100]") << found;
}

TEST(JsonPath, Lookups) {
  Tree t(json_parse("{\"a\":[{\"b\":\"x\"},7],\"c\":{\"d\":{\"e\":true}},\"n\":null}", nullptr));
  ASSERT_NE(t.v, nullptr);
  // The same value is reached step by step, so the path result can be checked by pointer: a path
  // lookup returns the node inside the tree, not a copy.
  QZ_JsonValue* x = json_object_get(json_array_get(json_object_get(t.v, "a"), 0), "b");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(json_get_path(t.v, "a.0.b"), x);
  EXPECT_STREQ(json_get_string_path(t.v, "a.0.b"), "x");
  // Empty segments are skipped, so "..a..0..b.." equals "a.0.b". Under an array, a segment must be
  // a number in full: leading blanks and a sign pass (" 1", "+1", "-0"), while "1x", -1, an index
  // past the end and one too large for an integer find nothing.
  const std::pair<const char*, bool> found[] = {
      {"a.-1.b", false},     {"a.1.b", false}, {"a.x.b", false},
      {"a.2", false},        {"a.1x", false},  {"a.0.b.c", false},
      {"zz", false},         {"n.q", false},   {"a.1", true},
      {"a. 1", true},        {"a.+1", true},   {"a.-0.b", true},
      {"..a..0..b..", true}, {"c.d.e", true},  {"a.99999999999999999999999", false},
  };
  for (const auto& [path, present] : found) {
    EXPECT_EQ(json_get_path(t.v, path) != nullptr, present) << path;
  }
  // With no segments left after the dots are skipped, the path names the starting value itself.
  EXPECT_EQ(json_get_path(t.v, ""), t.v);
  EXPECT_EQ(json_get_path(t.v, "."), t.v);
  EXPECT_EQ(json_get_path(t.v, nullptr), nullptr);
  EXPECT_EQ(json_get_path(nullptr, "a"), nullptr);
  EXPECT_EQ(json_get_string_path(t.v, "a.1"), nullptr);  // a number, not a string
}

TEST(JsonCopy, DeepAndIndependent) {
  std::string text = "{\"list\":[1,\"two\",[3,{\"four\":4}],null,false],\"o\":{}";
  // Adds 50 members to the two above, so the copy is also tested on an object with many keys.
  for (int i = 0; i < 50; ++i) text += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
  text += "}";
  Tree src(json_parse(text.c_str(), nullptr));
  ASSERT_NE(src.v, nullptr);
  Tree copy(json_copy(src.v));
  ASSERT_NE(copy.v, nullptr);
  EXPECT_NE(copy.v, src.v);
  EXPECT_EQ(text_of(copy.v), text_of(src.v));
  // Changing the copy leaves the source alone.
  ASSERT_EQ(json_object_set(json_get_path(copy.v, "list.2.1"), "four", json_string("IV")), 0);
  // In list.2.1, index 2 is the array [3,{"four":4}] and index 1 is the object in it, so the
  // change was made three containers below the root.
  EXPECT_STREQ(json_get_string_path(copy.v, "list.2.1.four"), "IV");
  EXPECT_TRUE(json_is_number(json_get_path(src.v, "list.2.1.four")));
  // Compares addresses, not text: the copy must hold its own characters, or freeing both trees
  // would release them twice.
  EXPECT_NE(json_get_string_path(copy.v, "list.1"), json_get_string_path(src.v, "list.1"));

  EXPECT_EQ(json_copy(nullptr), nullptr);
  Tree scalar(json_copy(json_get_path(src.v, "list.1")));
  EXPECT_STREQ(json_get_string(scalar.v), "two");
}

TEST(JsonBuild, ConstructorsAccessorsAndCodes) {
  EXPECT_EQ(json_string(nullptr), nullptr);
  Tree arr(json_array());
  Tree obj(json_object());
  Tree num(json_number(2.5));
  QZ_JsonValue* item = json_bool(true);

  // A refused call leaves the value with the caller. The same item goes through six failing calls
  // and is then pushed for good, which would use freed memory if one of them had released it.
  EXPECT_EQ(json_array_push(nullptr, item), QZ_JSON_ERROR_NULL_INPUT);
  EXPECT_EQ(json_array_push(arr.v, nullptr), QZ_JSON_ERROR_NULL_INPUT);
  EXPECT_EQ(json_array_push(obj.v, item), QZ_JSON_ERROR_TYPE_MISMATCH);
  EXPECT_EQ(json_object_set(arr.v, "k", item), QZ_JSON_ERROR_TYPE_MISMATCH);
  EXPECT_EQ(json_object_set(obj.v, nullptr, item), QZ_JSON_ERROR_NULL_INPUT);
  EXPECT_EQ(json_object_set(obj.v, "k", nullptr), QZ_JSON_ERROR_NULL_INPUT);
  EXPECT_EQ(json_array_push(arr.v, item), 0);  // taken over

  // Enough pushes to make the array grow. With the bool already in it the length is 101, so index
  // 101 is the first one out of range.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(json_array_push(arr.v, json_number(i)), 0);
  EXPECT_EQ(json_array_length(arr.v), 101u);
  EXPECT_EQ(json_array_get(arr.v, 101), nullptr);
  EXPECT_EQ(json_array_get(obj.v, 0), nullptr);
  EXPECT_EQ(json_array_length(obj.v), 0u);

  ASSERT_EQ(json_object_set(obj.v, "a", json_number(1)), 0);
  ASSERT_EQ(json_object_set(obj.v, "b", json_number(2)), 0);
  ASSERT_EQ(json_object_set(obj.v, "a", json_string("again")), 0);  // old value released
  EXPECT_EQ(text_of(obj.v), "{\"a\":\"again\",\"b\":2}");
  EXPECT_TRUE(json_object_has(obj.v, "b"));
  EXPECT_FALSE(json_object_has(obj.v, "c"));
  EXPECT_FALSE(json_object_has(arr.v, "a"));
  EXPECT_EQ(json_object_length(obj.v), 2u);
  EXPECT_EQ(json_object_length(arr.v), 0u);

  bool b;
  double d;
  EXPECT_EQ(json_get_number(num.v, &d), 0);
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(json_get_number(num.v, nullptr), QZ_JSON_ERROR_NULL_INPUT);
  EXPECT_EQ(json_get_number(nullptr, &d), QZ_JSON_ERROR_NULL_INPUT);
  EXPECT_EQ(json_get_bool(num.v, &b), QZ_JSON_ERROR_TYPE_MISMATCH);
  EXPECT_EQ(json_get_number(arr.v, &d), QZ_JSON_ERROR_TYPE_MISMATCH);
  EXPECT_EQ(json_get_string(num.v), nullptr);
  // A null pointer is not a JSON null to this predicate, although the writer prints both as null.
  EXPECT_FALSE(json_is_null(nullptr));
  EXPECT_FALSE(json_is_object(arr.v));
  EXPECT_TRUE(json_is_array(arr.v));
  json_free(nullptr);
}

TEST(JsonFuzz, TruncationsAndByteFlipsFailCleanly) {
  const char* docs[] = {
      "{\"name\":\"caf\\u00e9 \\uD83D\\uDE00\",\"tags\":[\"a\",\"b\\n\"],\"n\":-12.5e-3,"
      "\"deep\":{\"x\":[[[1,2,{\"y\":null}]]],\"t\":true,\"f\":false},\"e\":{},\"z\":[]}",
      "[0,-0,1e308,-1E-308,123456789012345678901234567890,0.5,\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]",
      "  {\"a\" : [ 1 , { \"b\" : [ \"c\" , 2.0e+2 ] } ] , \"d\" : \"\\u0001\" }  ",
  };
  std::mt19937 rng(12345);
  // Accepts either outcome but holds each to its rules: success gives a tree that survives
  // writing, reading and copying, failure gives no tree and a code about the text.
  auto check = [](const std::string& text) {
    QZ_JsonError e = 999;
    QZ_JsonValue* v = json_parse(text.c_str(), &e);
    if (e == QZ_JSON_OK) {
      ASSERT_NE(v, nullptr);
      // What parses writes out and reads back to the same text.
      std::string once = text_of(v);
      Tree again(json_parse(once.c_str(), nullptr));
      ASSERT_NE(again.v, nullptr) << once;
      // Compares the second writing with the first, not with the input, whose spacing and number
      // spelling may differ. Values that change once still settle: 1e999 reads as infinity, is
      // written as null and stays null.
      EXPECT_EQ(text_of(again.v), once);
      Tree copy(json_copy(v));
      EXPECT_EQ(text_of(copy.v, true), text_of(v, true));
    } else {
      EXPECT_EQ(v, nullptr);
      // The range -8 to -3 leaves out null input and failed allocation, which bad text must not
      // cause.
      EXPECT_TRUE(e <= -3 && e >= -8) << e << " for " << text;
    }
    json_free(v);
  };
  for (const char* doc : docs) {
    std::string full(doc);
    // Runs from the empty prefix to the whole document, hence the <= in the condition.
    for (size_t cut = 0; cut <= full.size(); ++cut) check(full.substr(0, cut));
    for (int round = 0; round < 3000; ++round) {
      std::string s = full;
      // Replaces one to three bytes, fewer if the same position is drawn again.
      int flips = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < flips; ++k) {
        size_t at = rng() % s.size();
        char c = static_cast<char>(rng() % 255 + 1);  // never NUL: the text is a C string
        if (rng() % 2) c = "[]{}\",:\\u0123456789eE.-+ tfn"[rng() % 29];
        s[at] = c;
      }
      check(s);
    }
  }
  // Random bytes.
  for (int round = 0; round < 2000; ++round) {
    // The length is 0 to 63, so empty text occurs here as well.
    std::string s(rng() % 64, ' ');
    for (char& c : s) c = static_cast<char>(rng() % 255 + 1);
    check(s);
  }
}

}  // namespace json_test
