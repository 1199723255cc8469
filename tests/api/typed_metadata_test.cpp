// Typed metadata values: accessors, equality and order across type pairs, predicates, object and
// array ownership, deep copies, the binary encoding (exact bytes, random round trips, nesting
// limits, hostile input) and the text forms, also under a comma-decimal locale.
#include "api/typed_metadata.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "api/locale_test_util.hpp"

namespace typed_metadata_test {

namespace {

// Owns a value for the length of a test.
struct Val {
  QZ_TypedValue v;
  // Takes over whatever heap storage x holds. Copying a Val is disabled because two of them would
  // free the same storage.
  explicit Val(QZ_TypedValue x) : v(x) {}
  ~Val() { typed_value_free(&v); }
  Val(const Val&) = delete;
  Val& operator=(const Val&) = delete;
  // Lets a test write &val where the C calls expect a QZ_TypedValue pointer. It also means that &
  // no longer gives the address of the Val itself.
  QZ_TypedValue* operator&() { return &v; }
};

// Copies the text into a std::string and frees the C buffer. A null result becomes "<null>", which
// stays distinct from the "null" printed for a null value.
std::string text(const QZ_TypedValue* v) {
  char* t = typed_to_string(v);
  std::string out = t ? t : "<null>";
  std::free(t);
  return out;
}

// Uses EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a value.
// If serializing fails with a null buffer and length 0, the result is an empty vector.
std::vector<uint8_t> encode(const QZ_TypedValue* v) {
  uint8_t* buf = nullptr;
  size_t len = 0;
  EXPECT_EQ(typed_value_serialize(v, &buf, &len), 0);
  std::vector<uint8_t> out(buf, buf + len);
  std::free(buf);
  return out;
}

// A type number outside the enumeration, as a C caller may store it (raw bytes: C++ may not
// hold such a number in the enum type).
void set_raw_type(QZ_TypedValue* v, int32_t type) { std::memcpy(&v->type, &type, 4); }

// Array nesting `depth` deep around an integer.
QZ_TypedValue nested(size_t depth) {
  QZ_TypedValue v = typed_int(1);
  for (size_t i = 0; i < depth; ++i) {
    QZ_TypedValue a = typed_array(QZ_META_TYPE_ARRAY);
    EXPECT_EQ(typed_array_push(&a, &v), 0);
    // The push stored a deep copy, so the inner value is released here. The plain assignment that
    // follows hands the new array's storage to v, and a must not be freed as well. For example,
    // nested(2) gives an array holding an array holding 1.
    typed_value_free(&v);
    v = a;
  }
  return v;
}

using qz_test::CommaLocale;

TEST(TypedValue, AccessorsReadOnlyTheirOwnTypes) {
  Val s(typed_string("hello")), none(typed_string(nullptr)), i(typed_int(-7)), f(typed_float(2.9)),
      b(typed_bool(true)), n(typed_null());
  EXPECT_STREQ(typed_get_string(&s), "hello");
  EXPECT_EQ(typed_get_string(&none), nullptr);
  // A string without text keeps its string type, so a null from typed_get_string alone does not
  // tell it apart from a value of another type.
  EXPECT_EQ(none.v.type, QZ_META_TYPE_STRING);
  EXPECT_EQ(typed_get_string(&i), nullptr);

  int64_t iv = 0;
  double dv = 0;
  bool bv = false;
  EXPECT_EQ(typed_get_int(&i, &iv), 0);
  EXPECT_EQ(iv, -7);
  // Integers and floats read as each other, but a bool does not read as a number, as the -1
  // further down shows.
  EXPECT_EQ(typed_get_float(&i, &dv), 0);
  EXPECT_EQ(dv, -7.0);
  EXPECT_EQ(typed_get_bool(&b, &bv), 0);
  EXPECT_TRUE(bv);
  EXPECT_EQ(typed_get_int(&s, &iv), -1);
  EXPECT_EQ(typed_get_float(&b, &dv), -1);
  EXPECT_EQ(typed_get_bool(&n, &bv), -1);
  EXPECT_EQ(typed_get_int(nullptr, &iv), -1);
  EXPECT_EQ(typed_get_int(&i, nullptr), -1);

  // A float is cut toward zero, and only where the cut is defined.
  struct Cut {
    double in;
    int expect;
    int64_t out;
  };
  // The range is lopsided: -2^63 is the smallest int64_t and a double holds it exactly, while 2^63
  // is one more than the largest and must be refused. In C++, converting an out-of-range double or
  // a NaN to an integer is undefined, so the check has to come before the cast.
  const Cut cuts[] = {
      {2.9, 0, 2},
      {-2.9, 0, -2},
      {-9223372036854775808.0, 0, std::numeric_limits<int64_t>::min()},
      {9223372036854775808.0, -1, 0},
      {-9223372036854777856.0, -1, 0},  // the next double below the range
      {1e300, -1, 0},
      {std::numeric_limits<double>::infinity(), -1, 0},
      {-std::numeric_limits<double>::infinity(), -1, 0},
      {std::nan(""), -1, 0},
  };
  for (const Cut& c : cuts) {
    Val v(typed_float(c.in));
    int64_t out = 0;
    EXPECT_EQ(typed_get_int(&v, &out), c.expect) << c.in;
    // The output is compared just for the accepted cases; the zeros in the refused rows are
    // placeholders.
    if (c.expect == 0) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

TEST(TypedValue, EqualityAndOrderAcrossTypePairs) {
  struct Case {
    const char* what;
    // These are raw values rather than Vals because filling the vector from a list copies its
    // rows. The copies are plain struct copies that share storage, so the loop below frees each
    // value once, through the vector.
    QZ_TypedValue a, b;
    bool equal;
    int order;  // sign of typed_compare
  };
  // Equality and order are separate answers. Int 1 and string "1" have order 0 without being
  // equal, and 1.0 and 1.0 + 1e-11 are equal within the tolerance yet still order as -1. A result
  // of 0 from typed_compare therefore must not be read as equality.
  std::vector<Case> cases = {
      {"int 3, float 3.0", typed_int(3), typed_float(3.0), true, 0},
      {"int 3, float 3.0000001", typed_int(3), typed_float(3.0000001), false, -1},
      {"floats within 1e-10", typed_float(1.0), typed_float(1.0 + 1e-11), true, -1},
      {"int 1, string \"1\"", typed_int(1), typed_string("1"), false, 0},
      {"int 2, int 1", typed_int(2), typed_int(1), false, 1},
      {"false, true", typed_bool(false), typed_bool(true), false, -1},
      {"true, true", typed_bool(true), typed_bool(true), true, 0},
      {"string, number", typed_string("a"), typed_float(1.0), false, 0},
      {"abc, abd", typed_string("abc"), typed_string("abd"), false, -1},
      {"same strings", typed_string("x"), typed_string("x"), true, 0},
      {"no text, text", typed_string(nullptr), typed_string(""), false, -1},
      {"text, no text", typed_string("a"), typed_string(nullptr), false, 1},
      {"no text, no text", typed_string(nullptr), typed_string(nullptr), true, 0},
      {"null, null", typed_null(), typed_null(), true, 0},
      {"null, false", typed_null(), typed_bool(false), false, 0},
      {"NaN, NaN", typed_float(std::nan("")), typed_float(std::nan("")), false, 0},
      {"empty arrays of other element types", typed_array(QZ_META_TYPE_INT64),
       typed_array(QZ_META_TYPE_STRING), true, 0},
      {"array, object", typed_array(QZ_META_TYPE_NULL), typed_object(), false, 0},
  };
  for (Case& c : cases) {
    EXPECT_EQ(typed_equals(&c.a, &c.b), c.equal) << c.what;
    // Equality is checked in both directions, order just from a to b.
    EXPECT_EQ(typed_equals(&c.b, &c.a), c.equal) << c.what;
    int o = typed_compare(&c.a, &c.b);
    // Reduces the result to -1, 0 or 1, so the test depends on the sign and not on the size of the
    // number.
    EXPECT_EQ((o > 0) - (o < 0), c.order) << c.what;
    typed_value_free(&c.a);
    typed_value_free(&c.b);
  }
  Val one(typed_int(1));
  EXPECT_FALSE(typed_equals(&one, nullptr));
  EXPECT_EQ(typed_compare(nullptr, &one), 0);

  // Containers: arrays in order, objects by key whatever the order.
  Val a1(typed_array(QZ_META_TYPE_INT64)), a2(typed_array(QZ_META_TYPE_FLOAT64));
  Val x(typed_int(1)), y(typed_float(2.0)), z(typed_float(1.0)), w(typed_int(2));
  typed_array_push(&a1, &x);
  typed_array_push(&a1, &y);
  typed_array_push(&a2, &z);
  typed_array_push(&a2, &w);
  EXPECT_TRUE(typed_equals(&a1, &a2));  // 1 == 1.0, 2.0 == 2
  Val a3(typed_array(QZ_META_TYPE_INT64));
  typed_array_push(&a3, &w);
  typed_array_push(&a3, &x);
  // a3 holds 2, 1 and a1 holds 1, 2.0: the same numbers, so position alone makes them differ.
  EXPECT_FALSE(typed_equals(&a1, &a3));

  Val o1(typed_object()), o2(typed_object());
  typed_object_set(&o1, "a", &x);
  typed_object_set(&o1, "b", &a1);
  typed_object_set(&o2, "b", &a2);
  typed_object_set(&o2, "a", &z);
  // Both the insertion order and the number types differ at each level: a is 1 against 1.0, and b
  // is [1, 2.0] against [1.0, 2].
  EXPECT_TRUE(typed_equals(&o1, &o2));
  typed_object_set(&o2, "c", &x);
  EXPECT_FALSE(typed_equals(&o1, &o2));
}

TEST(TypedValue, LargeObjectsCompareByKey) {
  // Past the size where keys are looked up through a hash.
  Val a(typed_object()), b(typed_object());
  for (int i = 0; i < 40; ++i) {
    Val v(typed_int(i));
    typed_object_set(&a, ("k" + std::to_string(i)).c_str(), &v);
    typed_object_set(&b, ("k" + std::to_string(39 - i)).c_str(), nullptr);  // refused: null value
  }
  EXPECT_EQ(typed_object_length(&b), 0u);
  // b gets the same keys in reverse and as floats, so the objects can be equal just by looking up
  // each key and comparing numbers across types.
  for (int i = 39; i >= 0; --i) {
    Val v(typed_float(i));
    typed_object_set(&b, ("k" + std::to_string(i)).c_str(), &v);
  }
  EXPECT_TRUE(typed_equals(&a, &b));
  // k17 held 17 on both sides; one wrong member among 40 must be enough to break equality.
  Val other(typed_int(-1));
  typed_object_set(&b, "k17", &other);
  EXPECT_FALSE(typed_equals(&a, &b));
}

TEST(TypedValue, Predicates) {
  Val five(typed_int(5)), half(typed_float(0.5)), s(typed_string("hello world")),
      none(typed_string(nullptr)), arr(typed_array(QZ_META_TYPE_NULL));
  // Both ends belong to the range: 5 passes as the lower bound here and as the upper bound on the
  // next line.
  EXPECT_TRUE(typed_in_range(&five, 5, 10));
  EXPECT_TRUE(typed_in_range(&five, 0, 5));
  EXPECT_FALSE(typed_in_range(&five, 5.5, 10));
  EXPECT_TRUE(typed_in_range(&half, 0, 1));
  EXPECT_FALSE(typed_in_range(&s, -1e300, 1e300));
  EXPECT_FALSE(typed_in_range(nullptr, 0, 1));

  EXPECT_TRUE(typed_string_contains(&s, "o w"));
  EXPECT_TRUE(typed_string_contains(&s, ""));
  EXPECT_FALSE(typed_string_contains(&s, "xyz"));
  // An empty needle is found in any real text, but a string without text matches nothing, not even
  // the empty needle. The prefix check below follows the same rule.
  EXPECT_FALSE(typed_string_contains(&none, ""));
  EXPECT_FALSE(typed_string_contains(&five, "5"));
  EXPECT_FALSE(typed_string_contains(&s, nullptr));
  EXPECT_TRUE(typed_string_starts_with(&s, "hello"));
  EXPECT_FALSE(typed_string_starts_with(&s, "world"));
  // The prefix is one character longer than the text, so the comparison must not run past the end
  // of the value.
  EXPECT_FALSE(typed_string_starts_with(&s, "hello world!"));
  EXPECT_FALSE(typed_string_starts_with(&none, ""));

  // The array was declared with the null element type and still takes a string and an integer:
  // push does not enforce the declared type.
  typed_array_push(&arr, &s);
  typed_array_push(&arr, &five);
  Val five_f(typed_float(5.0)), four(typed_int(4));
  // Membership uses the same loose number equality as typed_equals, so 5.0 finds the stored
  // integer 5.
  EXPECT_TRUE(typed_array_contains(&arr, &five_f));
  EXPECT_FALSE(typed_array_contains(&arr, &four));
  EXPECT_FALSE(typed_array_contains(&s, &s));
  EXPECT_FALSE(typed_array_contains(&arr, nullptr));
}

TEST(TypedValue, ObjectsReplaceInPlaceAndKeepFirstInsertionOrder) {
  Val o(typed_object()), one(typed_int(1)), two(typed_int(2)), three(typed_string("3"));
  ASSERT_EQ(typed_object_set(&o, "a", &one), 0);
  ASSERT_EQ(typed_object_set(&o, "b", &two), 0);
  // Replacing may change the type, here from integer to string, while the key keeps its position
  // 0.
  ASSERT_EQ(typed_object_set(&o, "a", &three), 0);
  ASSERT_EQ(typed_object_length(&o), 2u);
  EXPECT_STREQ(o.v.data.object_val.keys[0], "a");
  EXPECT_STREQ(o.v.data.object_val.keys[1], "b");
  EXPECT_STREQ(typed_get_string(typed_object_get(&o, "a")), "3");
  EXPECT_TRUE(typed_object_has(&o, "b"));
  EXPECT_FALSE(typed_object_has(&o, "B"));
  EXPECT_EQ(typed_object_get(&o, "c"), nullptr);

  // Capacity 4 at first, then doubled, keys and values together.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(typed_object_set(&o, ("k" + std::to_string(i)).c_str(), &one), 0);
  }
  // With a and b already there, k0 to k2 make five members, one more than the first capacity
  // holds.
  EXPECT_EQ(o.v.data.object_val.capacity, 8u);

  // A value taken from the object itself, replacing its own key.
  ASSERT_EQ(typed_object_set(&o, "b", typed_object_get(&o, "b")), 0);
  // The object is copied as it stood before the call. The stored copy therefore has five members
  // and no "self" of its own, and no cycle arises that would trap the free.
  ASSERT_EQ(typed_object_set(&o, "self", &o), 0);
  EXPECT_EQ(typed_object_length(typed_object_get(&o, "self")), 5u);

  EXPECT_EQ(typed_object_set(&one, "x", &two), -1);
  EXPECT_EQ(typed_object_set(&o, nullptr, &two), -1);
  EXPECT_EQ(typed_object_set(nullptr, "x", &two), -1);
  EXPECT_EQ(typed_object_length(&one), 0u);
  EXPECT_EQ(typed_object_get(&one, "a"), nullptr);
}

TEST(TypedValue, ArraysPushCopiesAndGrow) {
  Val a(typed_array(QZ_META_TYPE_INT64)), s(typed_string("x"));
  EXPECT_EQ(a.v.data.array_val.element_type, QZ_META_TYPE_INT64);
  // Strings go into an array declared for int64 without an error, and the fifth push takes the
  // capacity from 4 to 8.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(typed_array_push(&a, &s), 0);
  EXPECT_EQ(a.v.data.array_val.capacity, 8u);
  EXPECT_EQ(typed_array_length(&a), 5u);
  // The stored copy is the array's own.
  ASSERT_NE(typed_array_get(&a, 0)->data.string_val, s.v.data.string_val);
  // Pushing one of its own elements, and the array into itself.
  ASSERT_EQ(typed_array_push(&a, typed_array_get(&a, 4)), 0);
  ASSERT_EQ(typed_array_push(&a, &a), 0);
  // The array had six elements when it was pushed into itself, so the copy at index 6 has six and
  // not seven.
  EXPECT_EQ(typed_array_length(typed_array_get(&a, 6)), 6u);
  EXPECT_EQ(typed_array_get(&a, 7), nullptr);
  EXPECT_EQ(typed_array_get(&s, 0), nullptr);
  EXPECT_EQ(typed_array_length(&s), 0u);
  EXPECT_EQ(typed_array_push(&s, &s), -1);
  EXPECT_EQ(typed_array_push(&a, nullptr), -1);
}

TEST(TypedValue, DeepCopiesAreIndependent) {
  Val inner(typed_object()), s(typed_string("text")), arr(typed_array(QZ_META_TYPE_OBJECT));
  typed_object_set(&inner, "s", &s);
  typed_array_push(&arr, &inner);
  // Pushing the same object twice gives two separate copies. Below, the first one in the source is
  // changed, and the second one in the copy is read.
  typed_array_push(&arr, &inner);
  Val root(typed_object());
  typed_object_set(&root, "list", &arr);

  Val copy(typed_value_copy(&root));
  ASSERT_TRUE(typed_equals(&root, &copy));
  const QZ_TypedValue* list = typed_object_get(&copy, "list");
  // A copy is allocated to fit, without the spare room that growth by doubling leaves in the
  // source.
  EXPECT_EQ(list->data.array_val.capacity, list->data.array_val.count);  // capacity = count
  EXPECT_EQ(copy.v.data.object_val.capacity, 1u);

  // Changing and releasing the source leaves the copy as it was.
  QZ_TypedValue* src_list = const_cast<QZ_TypedValue*>(typed_object_get(&root, "list"));
  // The getters return const pointers into the container. The casts let the test change the source
  // in place, where a copy that shared storage would change with it.
  QZ_TypedValue* src_inner = const_cast<QZ_TypedValue*>(typed_array_get(src_list, 0));
  Val changed(typed_string("changed"));
  typed_object_set(src_inner, "s", &changed);
  EXPECT_FALSE(typed_equals(&root, &copy));
  typed_value_free(&root.v);
  // Freeing resets the type to null, so the second free, when root leaves scope, finds nothing to
  // release.
  EXPECT_EQ(root.v.type, QZ_META_TYPE_NULL);
  // Reads through list, which points into the copy, after all of the source's storage has been
  // freed.
  EXPECT_STREQ(typed_get_string(typed_object_get(typed_array_get(list, 1), "s")), "text");

  Val from_null(typed_value_copy(nullptr));
  EXPECT_EQ(from_null.v.type, QZ_META_TYPE_NULL);
  typed_value_free(nullptr);
}

TEST(TypedEncoding, BytesAreSpelledOut) {
  struct Case {
    const char* what;
    QZ_TypedValue v;
    // The layout is a tag byte and then the payload, low byte first. Lengths and counts take 4
    // bytes, integers and floats 8, so -2 is FE followed by seven FF, and 1.0 (0x3FF0000000000000)
    // ends in F0 3F.
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"null", typed_null(), {0x00}},
      {"string ab", typed_string("ab"), {0x01, 0x02, 0x00, 0x00, 0x00, 0x61, 0x62}},
      {"string without text", typed_string(nullptr), {0x01, 0, 0, 0, 0}},
      {"int -2", typed_int(-2), {0x02, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"float 1.0", typed_float(1.0), {0x03, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"true", typed_bool(true), {0x04, 0x01}},
      {"empty array of int64", typed_array(QZ_META_TYPE_INT64), {0x05, 0, 0, 0, 0, 0x02}},
      {"empty object", typed_object(), {0x06, 0, 0, 0, 0}},
  };
  Case obj{"object {k: [false]}",
           typed_object(),
           {0x06, 0x01, 0, 0, 0,        // one member
            0x01, 0, 0, 0, 'k',         // key "k"
            0x05, 0x01, 0, 0, 0, 0x04,  // array of one, element type bool
            0x04, 0x00}};               // false
  Val arr(typed_array(QZ_META_TYPE_BOOL)), f(typed_bool(false));
  typed_array_push(&arr, &f);
  typed_object_set(&obj.v, "k", &arr);
  // The vector receives a plain struct copy, so the object's storage now belongs to the table and
  // the loop frees it there; obj.v must not be freed as well.
  cases.push_back(obj);

  for (Case& c : cases) {
    EXPECT_EQ(encode(&c.v), c.bytes) << c.what;
    QZ_TypedValue back;
    // Success returns the number of bytes read, which lets a caller find the next value in a
    // stream.
    EXPECT_EQ(typed_value_deserialize(c.bytes.data(), c.bytes.size(), &back),
              static_cast<int>(c.bytes.size()))
        << c.what;
    // The encoding cannot tell a string without text from an empty one: it reads back empty.
    Val empty(typed_string(""));
    const bool textless = c.v.type == QZ_META_TYPE_STRING && !c.v.data.string_val;
    EXPECT_TRUE(typed_equals(&back, textless ? &empty.v : &c.v)) << c.what;
    typed_value_free(&back);
    typed_value_free(&c.v);
  }

  QZ_TypedValue back;
  const uint8_t empty_array[] = {0x05, 0, 0, 0, 0, 0x02};
  ASSERT_EQ(typed_value_deserialize(empty_array, sizeof empty_array, &back), 6);
  EXPECT_EQ(back.type, QZ_META_TYPE_ARRAY);
  // The count comes before the element type, so even an empty array takes six bytes and keeps its
  // declared type.
  EXPECT_EQ(back.data.array_val.element_type, QZ_META_TYPE_INT64);
  EXPECT_EQ(back.data.array_val.count, 0u);
  typed_value_free(&back);

  // Any non-zero byte reads as true.
  const uint8_t bool_byte[] = {0x04, 0x7F};
  ASSERT_EQ(typed_value_deserialize(bool_byte, 2, &back), 2);
  EXPECT_TRUE(back.data.bool_val);

  // A type outside 0 to 6 is written as its tag alone and does not read back; one that no byte
  // holds must not read back as the type of its low byte.
  Val odd(typed_null());
  set_raw_type(&odd, 9);
  EXPECT_EQ(encode(&odd), (std::vector<uint8_t>{9}));
  set_raw_type(&odd, 0x101);
  std::vector<uint8_t> wide = encode(&odd);
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_EQ(typed_value_deserialize(wide.data(), 1, &back), -1);
  // The type is put back to null before the destructor frees the value, so the free does not meet
  // a number outside the enumeration.
  set_raw_type(&odd, 0);
}

// A random value: scalars of every kind, and containers while depth allows.
QZ_TypedValue random_value(std::mt19937& rng, int depth) {
  // Kinds 0 to 4 are scalars, 5 is an array and 6 an object. At depth 0 the draw is limited to the
  // scalars, which ends the recursion.
  int kind = static_cast<int>(rng() % (depth > 0 ? 7 : 5));
  switch (kind) {
    case 0:
      return typed_null();
    case 1: {
      std::string s;
      size_t n = rng() % 12;
      // Draws bytes from 1 to 255. A zero byte would end the C string early.
      for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(1 + rng() % 255));
      return typed_string(s.c_str());
    }
    case 2:
      return typed_int(static_cast<int64_t>(uint64_t(rng()) << 32 | rng()));
    case 3:
      // The result is a number within 2^31 in size scaled by 2^-20 to 2^19, so it is finite. A NaN
      // would fail the round trip, because it does not equal itself.
      return typed_float(std::ldexp(double(rng()) - 2147483648.0, int(rng() % 40) - 20));
    case 4:
      return typed_bool(rng() % 2);
    case 5: {
      // The declared element type is drawn independently of the elements, so the round trip must
      // carry it as data and cannot derive it from what the array holds.
      QZ_TypedValue a = typed_array(static_cast<QZ_MetaType>(rng() % 7));
      size_t n = rng() % 5;
      for (size_t i = 0; i < n; ++i) {
        QZ_TypedValue e = random_value(rng, depth - 1);
        typed_array_push(&a, &e);
        typed_value_free(&e);
      }
      return a;
    }
    default: {
      QZ_TypedValue o = typed_object();
      size_t n = rng() % 5;
      for (size_t i = 0; i < n; ++i) {
        QZ_TypedValue e = random_value(rng, depth - 1);
        // With six possible keys and up to four members, repeats occur, so setting a key again is
        // exercised too.
        std::string key = "k" + std::to_string(rng() % 6);
        typed_object_set(&o, key.c_str(), &e);
        typed_value_free(&e);
      }
      return o;
    }
  }
}

TEST(TypedEncoding, RandomValuesRoundTripOneAfterAnother) {
  // The fixed seed makes a failing round repeat on the next run.
  std::mt19937 rng(108);
  for (int round = 0; round < 300; ++round) {
    std::vector<QZ_TypedValue> values;
    std::vector<uint8_t> stream;
    std::vector<size_t> sizes;
    size_t n = 1 + rng() % 4;
    for (size_t i = 0; i < n; ++i) {
      values.push_back(random_value(rng, 4));
      std::vector<uint8_t> b = encode(&values.back());
      sizes.push_back(b.size());
      // The encodings are joined without separators. Each read below gets the whole rest of the
      // stream and has to stop at its own value's end.
      stream.insert(stream.end(), b.begin(), b.end());
    }
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
      QZ_TypedValue back;
      int used = typed_value_deserialize(stream.data() + at, stream.size() - at, &back);
      ASSERT_EQ(used, static_cast<int>(sizes[i])) << round << "/" << i;
      EXPECT_TRUE(typed_equals(&back, &values[i])) << text(&values[i]);
      // Equal and also the same bytes again: element types and member order survive.
      std::vector<uint8_t> again = encode(&back);
      EXPECT_TRUE(std::equal(again.begin(), again.end(), stream.begin() + long(at)));
      typed_value_free(&back);
      at += static_cast<size_t>(used);
    }
    for (QZ_TypedValue& v : values) typed_value_free(&v);
  }
}

TEST(TypedEncoding, NestingIsBoundedAt128Containers) {
  Val ok(nested(128)), deep(nested(129));
  // The limit counts containers and not the integer inside them. 128 array headers of 6 bytes and
  // a 9-byte integer make 777 bytes.
  std::vector<uint8_t> b = encode(&ok);
  QZ_TypedValue back;
  EXPECT_EQ(typed_value_deserialize(b.data(), b.size(), &back), static_cast<int>(b.size()));
  EXPECT_TRUE(typed_equals(&back, &ok));
  typed_value_free(&back);

  // A non-null pointer and a length of 99 show that a failed call clears both outputs. The pointer
  // is a marker and is not read through.
  uint8_t* buf = reinterpret_cast<uint8_t*>(1);
  size_t len = 99;
  EXPECT_EQ(typed_value_serialize(&deep, &buf, &len), -1);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(len, 0u);

  // 129 arrays written by hand, and a long run of them, give -1 without recursing through them.
  for (size_t depth : {size_t{129}, size_t{100000}}) {
    std::vector<uint8_t> d;
    // Each level is an array of one element whose type is array, and a single null closes the
    // innermost. The longer run is 600001 bytes, deep enough to threaten the stack if each level
    // recursed.
    for (size_t i = 0; i < depth; ++i) d.insert(d.end(), {0x05, 0x01, 0, 0, 0, 0x05});
    d.insert(d.end(), {0x00});
    EXPECT_EQ(typed_value_deserialize(d.data(), d.size(), &back), -1) << depth;
    EXPECT_EQ(back.type, QZ_META_TYPE_NULL);
  }
  // The same limit counts objects.
  std::vector<uint8_t> objs;
  // Each level takes nine bytes: the tag, a count of 1 and an empty key's length. The next level
  // follows as the value.
  for (int i = 0; i < 129; ++i) objs.insert(objs.end(), {0x06, 0x01, 0, 0, 0, 0x00, 0, 0, 0});
  objs.push_back(0x00);
  EXPECT_EQ(typed_value_deserialize(objs.data(), objs.size(), &back), -1);
  // Dropping the first nine bytes removes the outermost object and leaves 128 levels, 1153 bytes,
  // which is within the limit.
  std::vector<uint8_t> objs128(objs.begin() + 9, objs.end());
  EXPECT_EQ(typed_value_deserialize(objs128.data(), objs128.size(), &back),
            static_cast<int>(objs128.size()));
  typed_value_free(&back);
}

TEST(TypedEncoding, HostileInputIsRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // Counts and lengths come from the input, so they have to be held against the bytes left. The
  // object row claims 0x0FFFFFFF members with five bytes remaining, though a member takes at least
  // five. In the last row the first member is already built when the second one's tag 0x09 fails,
  // so it must be released.
  const Case cases[] = {
      {"empty", {}},
      {"bad tag", {0x07}},
      {"string one byte short", {0x01, 0x02, 0, 0, 0, 'a'}},
      {"string length past the end", {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}},
      {"int short", {0x02, 1, 2, 3}},
      {"float short", {0x03, 1, 2, 3, 4, 5, 6, 7}},
      {"bool without byte", {0x04}},
      {"array without element type", {0x05, 0, 0, 0, 0}},
      {"array element type 7", {0x05, 0, 0, 0, 0, 0x07}},
      {"array element type 255", {0x05, 0x01, 0, 0, 0, 0xFF, 0x00}},
      {"array count beyond the bytes", {0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},
      {"array count one more than present", {0x05, 0x03, 0, 0, 0, 0x00, 0x00, 0x00, 0x04}},
      {"object count beyond the bytes", {0x06, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0, 0, 0, 0}},
      {"object key past the end", {0x06, 0x01, 0, 0, 0, 0x09, 0, 0, 0, 'k', 0x00}},
      {"object member without value", {0x06, 0x01, 0, 0, 0, 0x01, 0, 0, 0, 'k'}},
      {"failure after built members", {0x06, 0x02, 0, 0, 0,   0x01, 0, 0, 0, 'a', 0x01,
                                       0x01, 0,    0, 0, 'x', 0x01, 0, 0, 0, 'b', 0x09}},
  };
  for (const Case& c : cases) {
    QZ_TypedValue back;
    EXPECT_EQ(typed_value_deserialize(c.bytes.data(), c.bytes.size(), &back), -1) << c.what;
    // back starts uninitialised, so the null type proves that a failed read still sets it, and a
    // caller may free it without looking at the result.
    EXPECT_EQ(back.type, QZ_META_TYPE_NULL) << c.what;
  }
  const uint8_t one[] = {0};
  EXPECT_EQ(typed_value_deserialize(nullptr, 1, nullptr), -1);
  EXPECT_EQ(typed_value_deserialize(one, 1, nullptr), -1);
  QZ_TypedValue back;
  EXPECT_EQ(typed_value_deserialize(one, 0, &back), -1);
  uint8_t* buf = nullptr;
  size_t len = 0;
  EXPECT_EQ(typed_value_serialize(nullptr, &buf, &len), -1);

  // A key repeated inside an object keeps its first place and its last value, as set does.
  const uint8_t dup[] = {0x06, 0x03, 0, 0, 0,                                    // three members
                         0x01, 0,    0, 0, 'a', 0x02, 1,   0, 0, 0, 0, 0, 0, 0,  // a: 1
                         0x01, 0,    0, 0, 'b', 0x00,                            // b: null
                         0x01, 0,    0, 0, 'a', 0x04, 0x01};                     // a: true
  // All three members are consumed and counted in the return value, although just two remain in
  // the object.
  ASSERT_EQ(typed_value_deserialize(dup, sizeof dup, &back), static_cast<int>(sizeof dup));
  ASSERT_EQ(typed_object_length(&back), 2u);
  EXPECT_STREQ(back.data.object_val.keys[0], "a");
  EXPECT_EQ(typed_object_get(&back, "a")->type, QZ_META_TYPE_BOOL);
  typed_value_free(&back);
}

TEST(TypedEncoding, TruncatedAndFlippedEncodingsNeverCrash) {
  std::mt19937 rng(3108);
  for (int round = 0; round < 40; ++round) {
    Val v(random_value(rng, 4));
    std::vector<uint8_t> b = encode(&v);
    // Tries each shorter prefix. Lengths and counts are stated ahead of their data, so a cut
    // encoding is always missing something and must be refused.
    for (size_t cut = 0; cut < b.size(); ++cut) {
      QZ_TypedValue back;
      ASSERT_EQ(typed_value_deserialize(b.data(), cut, &back), -1) << cut;
    }
    for (int flip = 0; flip < 50; ++flip) {
      std::vector<uint8_t> x = b;
      // The mask is from 1 to 255, so the chosen byte really changes.
      x[rng() % x.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
      QZ_TypedValue back;
      int used = typed_value_deserialize(x.data(), x.size(), &back);
      // A changed byte may still form a valid value, so the test asks just that the read stays
      // inside the input and that the result can be printed and freed.
      EXPECT_LE(used, static_cast<int>(x.size()));
      if (used > 0) std::free(typed_to_string(&back));
      typed_value_free(&back);
    }

    // The same for whole entries.
    QZ_TypedMetadata entry{const_cast<char*>("key"), v.v, nullptr};
    uint8_t* buf = nullptr;
    size_t len = 0;
    // The entry sits on the stack, borrows a literal as its key and shares v's storage. It is
    // therefore not passed to typed_metadata_free; v releases the value.
    ASSERT_EQ(typed_metadata_serialize(&entry, &buf, &len), 0);
    std::vector<uint8_t> e(buf, buf + len);
    std::free(buf);
    for (size_t cut = 0; cut < e.size(); ++cut) {
      ASSERT_EQ(typed_metadata_deserialize(e.data(), cut), nullptr) << cut;
    }
    for (int flip = 0; flip < 50; ++flip) {
      std::vector<uint8_t> x = e;
      x[rng() % x.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
      // The changed bytes give either an entry or null, and the free takes both.
      typed_metadata_free(typed_metadata_deserialize(x.data(), x.size()));
    }
  }
}

TEST(TypedEncoding, MetadataEntries) {
  QZ_TypedMetadata* m = typed_from_string_metadata("color", "red");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->next, nullptr);
  uint8_t* buf = nullptr;
  size_t len = 0;
  ASSERT_EQ(typed_metadata_serialize(m, &buf, &len), 0);
  std::vector<uint8_t> bytes(buf, buf + len);
  std::free(buf);
  // An entry starts directly with the key's 4-byte length, with no tag before it; the value then
  // follows in its usual encoding.
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x05, 0, 0, 0, 'c', 'o', 'l', 'o', 'r',  // key
                                         0x01, 0x03, 0, 0, 0, 'r', 'e', 'd'}));   // "red"
  QZ_TypedMetadata* back = typed_metadata_deserialize(bytes.data(), bytes.size());
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back->key, "color");
  EXPECT_TRUE(typed_equals(&back->value, &m->value));
  EXPECT_EQ(back->next, nullptr);

  // A list of entries is released in one call.
  back->next = m;
  // Linking m behind back gives the list ownership of it, so it is not freed on its own.
  typed_metadata_free_all(back);

  const uint8_t no_value[] = {0x01, 0, 0, 0, 'k'};
  const uint8_t key_past[] = {0x09, 0, 0, 0, 'k', 0x00};
  EXPECT_EQ(typed_metadata_deserialize(no_value, sizeof no_value), nullptr);
  EXPECT_EQ(typed_metadata_deserialize(key_past, sizeof key_past), nullptr);
  // Three bytes are not enough even for the key's length field.
  EXPECT_EQ(typed_metadata_deserialize(no_value, 3), nullptr);
  EXPECT_EQ(typed_metadata_serialize(nullptr, &buf, &len), -1);
  EXPECT_EQ(typed_from_string_metadata(nullptr, "x"), nullptr);
  // A null key is refused, but a null value is accepted and becomes a string without text.
  QZ_TypedMetadata* no_text = typed_from_string_metadata("k", nullptr);
  ASSERT_NE(no_text, nullptr);
  EXPECT_EQ(no_text->value.type, QZ_META_TYPE_STRING);
  EXPECT_EQ(typed_get_string(&no_text->value), nullptr);
  typed_metadata_free(no_text);
  typed_metadata_free(nullptr);
}

TEST(TypedText, ShortForms) {
  Val arr(typed_array(QZ_META_TYPE_INT64)), obj(typed_object()), one(typed_int(1));
  for (int i = 0; i < 3; ++i) typed_array_push(&arr, &one);
  typed_object_set(&obj, "a", &one);
  Val odd(typed_null());
  set_raw_type(&odd, 42);
  struct Case {
    QZ_TypedValue v;
    const char* text;
  };
  // Floats print with six significant digits and switch to an exponent when large: 123456789
  // becomes 1.23457e+08. The text form therefore does not carry the full value, unlike the
  // encoding.
  std::vector<Case> cases = {
      {typed_null(), "null"},
      {typed_string("hi"), "hi"},
      {typed_string(nullptr), ""},
      {typed_int(-7), "-7"},
      {typed_int(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {typed_float(0.5), "0.5"},
      {typed_float(1e20), "1e+20"},
      {typed_float(123456789.0), "1.23457e+08"},
      {typed_float(0.0001), "0.0001"},
      {typed_float(-std::numeric_limits<double>::infinity()), "-inf"},
      {typed_bool(true), "true"},
      {typed_bool(false), "false"},
  };
  for (Case& c : cases) {
    EXPECT_EQ(text(&c.v), c.text);
    typed_value_free(&c.v);
  }
  // Containers show their number of elements or members, not their contents.
  EXPECT_EQ(text(&arr), "[array:3]");
  EXPECT_EQ(text(&obj), "{object:1}");
  EXPECT_EQ(text(&odd), "unknown");
  set_raw_type(&odd, 0);
  EXPECT_EQ(text(nullptr), "null");

  EXPECT_STREQ(typed_type_name(QZ_META_TYPE_FLOAT64), "float64");
  EXPECT_STREQ(typed_type_name(QZ_META_TYPE_OBJECT), "object");
  // A number outside the enumeration, passed as a C caller passes it (C++ may not hold it in the
  // enum type, so the call goes through the same function taking the plain integer).
  auto by_number = reinterpret_cast<const char* (*)(int32_t)>(&typed_type_name);
  EXPECT_STREQ(by_number(9), "unknown");
  EXPECT_STREQ(by_number(-1), "unknown");
  EXPECT_STREQ(by_number(4), "bool");
}

TEST(TypedText, FloatsPrintWithADotUnderACommaLocale) {
  CommaLocale loc;
  // Without a comma-decimal locale on the machine the check would pass without proving anything,
  // so the test reports itself as skipped.
  if (!loc.found()) GTEST_SKIP() << "no comma-decimal locale installed";
  // The second value covers the exponent form as well, where the dot follows the first digit.
  Val half(typed_float(0.5)), big(typed_float(-1234567.0));
  EXPECT_EQ(text(&half), "0.5");
  EXPECT_EQ(text(&big), "-1.23457e+06");
}

}  // namespace

}  // namespace typed_metadata_test
