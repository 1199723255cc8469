// Collection schemas: field bookkeeping, validation per type, differences and compatibility, the
// JSON text, and the "QZSC" stream (round trip, short writes, hostile input).
#include "api/schema.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api/locale_test_util.hpp"
#include "core/temp_dir_util.hpp"

namespace schema_test {

namespace {

// Lets a unique_ptr release its schema through schema_destroy, so a test that an ASSERT_ ends
// early still frees it. A unique_ptr skips its deleter when it holds null, so the null case of
// schema_destroy needs a direct call in a test.
struct SchemaDel {
  void operator()(QZ_Schema* s) const { schema_destroy(s); }
};
using Schema = std::unique_ptr<QZ_Schema, SchemaDel>;

// One row of the brace lists that make() passes on to schema_add_field. A null def means no
// default, which the schema keeps as empty text.
struct Field {
  const char* name;
  QZ_SchemaFieldType type;
  int required;
  const char* def;
};

// Adds the fields in list order. It returns a value, so it can only use EXPECT_: a refused field
// is reported, but the rest are still added and the caller gets the shorter schema. If creation
// itself failed, the first add would report it, because adding to a null schema returns -1.
Schema make(uint32_t version, const std::vector<Field>& fields) {
  Schema s(schema_create(version));
  for (const Field& f : fields)
    EXPECT_EQ(schema_add_field(s.get(), f.name, f.type, f.required, f.def), 0);
  return s;
}

// Stores a type number outside the enumeration, as a C caller may; written as raw bytes because
// C++ may not hold such a number in the enum type.
void set_raw_type(QZ_Schema* s, const char* name, int32_t type) {
  for (size_t i = 0; i < s->field_count; ++i) {
    // The copy writes exactly four bytes, which presumes the enum is stored as a 32-bit number. A
    // name that matches no field changes nothing and reports nothing.
    if (std::strcmp(s->fields[i].name, name) == 0) std::memcpy(&s->fields[i].type, &type, 4);
  }
}

// Keeps array order, so comparing the result with a list checks the order of the fields as well as
// which ones are there.
std::vector<std::string> names(const QZ_Schema* s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s->field_count; ++i) out.push_back(s->fields[i].name);
  return out;
}

// Copies the text and frees the buffer, which belongs to the caller. A null result becomes
// "<null>", so a failed conversion shows up as an ordinary mismatch instead of building a
// std::string from a null pointer.
std::string json(const QZ_Schema* s) {
  char* t = schema_to_json(s);
  std::string out = t ? t : "<null>";
  std::free(t);
  return out;
}

// The stream schema_save writes, through a memory stream.
std::string saved_bytes(const QZ_Schema* s) {
  char* data = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&data, &size);
  EXPECT_EQ(schema_save(s, f), 0);
  // open_memstream sets data and size reliably only after a flush or close, so the stream has to
  // be closed before they are read. The buffer outlives the stream and is freed here.
  std::fclose(f);
  std::string out(data, size);
  std::free(data);
  return out;
}

// Runs schema_load on an in-memory stream and returns its result, null when the bytes are refused.
// The stream reads straight from the string's own storage, which is only read ("rb"), hence the
// const_cast. The loader leaves closing the stream to its caller.
Schema load_bytes(const std::string& bytes) {
  // fmemopen refuses a zero-sized buffer; an empty stream is a file with nothing in it.
  FILE* f = bytes.empty() ? std::tmpfile()
                          : fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
  EXPECT_NE(f, nullptr);
  Schema s(schema_load(f));
  std::fclose(f);
  return s;
}

using qz_test::TempDir;

using qz_test::CommaLocale;

TEST(Schema, FieldsKeepOrderStayUniqueAndGrowPastEight) {
  Schema s(schema_create(7));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->version, 7u);
  EXPECT_EQ(s->field_capacity, 8u);
  std::vector<std::string> expect;
  for (int i = 0; i < 9; ++i) {
    std::string n = "f" + std::to_string(i);
    ASSERT_EQ(schema_add_field(s.get(), n.c_str(), QZ_SCHEMA_INT, i % 2, nullptr), 0);
    expect.push_back(n);
  }
  // The ninth field does not fit in the initial 8 slots, so the capacity doubles to 16.
  EXPECT_EQ(s->field_capacity, 16u);
  EXPECT_EQ(names(s.get()), expect);
  EXPECT_EQ(schema_field_count(s.get()), 9u);

  // A name already present is refused and the schema stays as it was.
  EXPECT_EQ(schema_add_field(s.get(), "f3", QZ_SCHEMA_STRING, 0, "x"), -1);
  EXPECT_EQ(schema_field_count(s.get()), 9u);
  // The refused call asked for a string type; finding int here shows that it did not overwrite the
  // existing field.
  EXPECT_EQ(schema_get_field(s.get(), "f3")->type, QZ_SCHEMA_INT);

  // Removing moves the later fields up, in order.
  EXPECT_EQ(schema_remove_field(s.get(), "f1"), 0);
  EXPECT_EQ(schema_remove_field(s.get(), "f1"), -1);
  expect.erase(expect.begin() + 1);
  EXPECT_EQ(names(s.get()), expect);
  EXPECT_EQ(schema_has_field(s.get(), "f2"), 1);
  EXPECT_EQ(schema_has_field(s.get(), "F2"), 0);  // case-sensitive
  EXPECT_EQ(schema_has_field(s.get(), "f"), 0);   // whole name

  // Names are cut to 63 characters and defaults to 255; uniqueness holds for the cut names.
  std::string long_name(70, 'n'), long_def(300, 'd');
  ASSERT_EQ(schema_add_field(s.get(), long_name.c_str(), QZ_SCHEMA_STRING, 0, long_def.c_str()), 0);
  const QZ_SchemaField* f = schema_get_field(s.get(), std::string(63, 'n').c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::string(f->default_value), std::string(255, 'd'));
  // The 65 characters are cut to 63, which drops the "zz" and leaves the name stored just above,
  // so this counts as a duplicate.
  EXPECT_EQ(schema_add_field(s.get(), (std::string(63, 'n') + "zz").c_str(), QZ_SCHEMA_INT, 0, ""),
            -1);

  ASSERT_EQ(schema_add_field(s.get(), "nodef", QZ_SCHEMA_BOOL, 0, nullptr), 0);
  EXPECT_EQ(std::string(schema_get_field(s.get(), "nodef")->default_value), "");

  EXPECT_EQ(schema_add_field(nullptr, "a", QZ_SCHEMA_INT, 0, nullptr), -1);
  EXPECT_EQ(schema_add_field(s.get(), nullptr, QZ_SCHEMA_INT, 0, nullptr), -1);
  EXPECT_EQ(schema_remove_field(nullptr, "a"), -1);
  EXPECT_EQ(schema_has_field(nullptr, "a"), 0);
  EXPECT_EQ(schema_get_field(s.get(), nullptr), nullptr);
  EXPECT_EQ(schema_field_count(nullptr), 0u);
  EXPECT_EQ(schema_copy(nullptr), nullptr);
  schema_destroy(nullptr);
}

// Compares the copy with its source, then removes a field from one and adds a field to the other.
// If the two shared a field array, one of the final name lists would show the other's change.
TEST(Schema, CopyIsIndependent) {
  Schema s = make(3, {{"a", QZ_SCHEMA_INT, 1, "1"}, {"b", QZ_SCHEMA_BOOL, 0, "true"}});
  Schema c(schema_copy(s.get()));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->version, 3u);
  EXPECT_EQ(c->field_capacity, s->field_capacity);
  EXPECT_EQ(json(c.get()), json(s.get()));
  ASSERT_EQ(schema_remove_field(s.get(), "a"), 0);
  ASSERT_EQ(schema_add_field(c.get(), "c", QZ_SCHEMA_FLOAT, 0, nullptr), 0);
  EXPECT_EQ(names(s.get()), (std::vector<std::string>{"b"}));
  EXPECT_EQ(names(c.get()), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Schema, ValidateChecksEachTypeAndRequiredKeys) {
  Schema s = make(1, {{"age", QZ_SCHEMA_INT, 1, nullptr},
                      {"score", QZ_SCHEMA_FLOAT, 0, nullptr},
                      {"ok", QZ_SCHEMA_BOOL, 0, nullptr},
                      {"name", QZ_SCHEMA_STRING, 0, nullptr}});
  struct Case {
    const char* key;
    const char* value;
    int expect;
  };
  const Case cases[] = {
      {"age", "42", 0},
      {"age", "-9223372036854775808", 0},  // the 64-bit range, at both ends
      {"age", "9223372036854775807", 0},
      {"age", "9223372036854775808", -1},  // just past it
      {"age", "-9223372036854775809", -1},
      {"age", "12345678901234567890", -1},
      {"age", "42x", -1},
      {"age", "", -1},
      {"age", "4.2", -1},
      {"score", "0.5", 0},
      {"score", "-1e3", 0},
      {"score", "1e400", -1},  // range error
      {"score", "0.5kg", -1},
      {"score", "", -1},
      {"ok", "true", 0},
      {"ok", "false", 0},
      {"ok", "1", 0},
      {"ok", "0", 0},
      {"ok", "yes", -1},
      {"ok", "TRUE", -1},
      {"ok", "", -1},
      {"name", "", 0},
      {"name", "anything at all", 0},
      {"unknown", "whatever", 0},  // keys the schema does not know are allowed
  };
  for (const Case& c : cases) {
    // The required age comes along unless the case is about age itself.
    std::vector<const char*> keys{c.key}, values{c.value};
    // Without a valid age, each case about another key would fail for the missing required field,
    // and the expected -1 results would prove nothing about their own values.
    if (std::strcmp(c.key, "age") != 0) {
      keys.push_back("age");
      values.push_back("1");
    }
    EXPECT_EQ(schema_validate(s.get(), keys.data(), values.data(), keys.size()), c.expect)
        << c.key << "=" << c.value;
  }

  // Missing required keys, count 0 included.
  const char* k1[] = {"score"};
  const char* v1[] = {"1.0"};
  // The score itself is valid, so the failure comes only from the missing age.
  EXPECT_EQ(schema_validate(s.get(), k1, v1, 1), -1);
  EXPECT_EQ(schema_validate(s.get(), nullptr, nullptr, 0), -1);
  Schema optional = make(1, {{"x", QZ_SCHEMA_INT, 0, nullptr}});
  EXPECT_EQ(schema_validate(optional.get(), nullptr, nullptr, 0), 0);

  // Null keys are skipped; a required key with no value still counts as present; a later bad
  // pair fails the call.
  const char* k2[] = {nullptr, "age", "ok"};
  const char* v2[] = {"zzz", nullptr, "1"};
  // The pair with the null key is ignored along with its value "zzz", age counts as present
  // although its value is null, and "1" is a valid bool.
  EXPECT_EQ(schema_validate(s.get(), k2, v2, 3), 0);
  const char* k3[] = {"age", "ok"};
  // A null values array is treated as if each key came without a value, so even the bool is not
  // checked.
  EXPECT_EQ(schema_validate(s.get(), k3, nullptr, 2), 0);
  const char* v3[] = {"1", "maybe"};
  EXPECT_EQ(schema_validate(s.get(), k3, v3, 2), -1);

  // A field whose type is outside the four accepts nothing.
  Schema odd = make(1, {{"z", QZ_SCHEMA_STRING, 0, nullptr}});
  set_raw_type(odd.get(), "z", 7);
  const char* kz[] = {"z"};
  const char* vz[] = {""};
  // Empty text would pass for a string field, so the refusal comes from the type number 7 alone.
  EXPECT_EQ(schema_validate(odd.get(), kz, vz, 1), -1);

  EXPECT_EQ(schema_validate(nullptr, k1, v1, 1), -1);
  // A null key array is accepted with count 0, as checked earlier, but refused as soon as the
  // count claims an entry.
  EXPECT_EQ(schema_validate(optional.get(), nullptr, v1, 1), -1);
}

TEST(Schema, ValidateWithManyFieldsFindsEveryName) {
  // Past the size where lookups go through a hash of the names.
  Schema s(schema_create(1));
  std::vector<std::string> n;
  for (int i = 0; i < 40; ++i) n.push_back("k" + std::to_string(i));
  for (int i = 0; i < 40; ++i) {
    // Only the last field, k39, is required, so a call passes only if the lookup gets as far as
    // that name.
    ASSERT_EQ(schema_add_field(s.get(), n[i].c_str(), QZ_SCHEMA_INT, i == 39, nullptr), 0);
  }
  std::vector<const char*> keys, values;
  for (int i = 0; i < 40; ++i) {
    // These pointers stay valid because n is completely filled before the first one is taken and
    // does not change afterwards.
    keys.push_back(n[i].c_str());
    values.push_back("5");
  }
  EXPECT_EQ(schema_validate(s.get(), keys.data(), values.data(), 40), 0);
  values[20] = "five";
  EXPECT_EQ(schema_validate(s.get(), keys.data(), values.data(), 40), -1);
  // The count of 20 covers k0 to k19, so the bad value at index 20 is not seen and the missing k39
  // is the only reason to fail.
  EXPECT_EQ(schema_validate(s.get(), keys.data(), values.data(), 20), -1);  // k39 missing
}

TEST(Schema, FloatValidationIgnoresTheProcessLocale) {
  Schema s = make(1, {{"x", QZ_SCHEMA_FLOAT, 1, nullptr}});
  // While this locale is active, a plain strtod would stop at the dot in "0.5" and accept "0,5"
  // whole, which would turn both expectations below around.
  CommaLocale loc;
  if (!loc.found()) GTEST_SKIP() << "no comma-decimal locale installed";
  const char* k[] = {"x"};
  const char* dot[] = {"0.5"};
  const char* comma[] = {"0,5"};
  EXPECT_EQ(schema_validate(s.get(), k, dot, 1), 0);
  EXPECT_EQ(schema_validate(s.get(), k, comma, 1), -1);
}

// Of the four names, "a" changes type, "b" is new and "gone" is removed. "same" differs only in
// its required flag, which the diff does not report, so three entries are expected. Those for
// fields of the new schema come first, in its order.
TEST(Schema, DiffListsNewFieldsThenRemovedOnesAndStopsAtTheLimit) {
  Schema a = make(1, {{"a", QZ_SCHEMA_INT, 0, nullptr},
                      {"gone", QZ_SCHEMA_BOOL, 1, nullptr},
                      {"same", QZ_SCHEMA_STRING, 0, nullptr}});
  Schema b = make(2, {{"a", QZ_SCHEMA_FLOAT, 0, nullptr},
                      {"same", QZ_SCHEMA_STRING, 1, nullptr},
                      {"b", QZ_SCHEMA_STRING, 0, nullptr}});
  QZ_SchemaDiff d[8];
  std::memset(d, 0x5A, sizeof d);  // entries are zeroed before they are filled
  ASSERT_EQ(schema_diff(a.get(), b.get(), d, 8), 3);
  EXPECT_STREQ(d[0].name, "a");
  EXPECT_EQ(d[0].type_changed, 1);
  EXPECT_EQ(d[0].added + d[0].removed, 0);
  EXPECT_EQ(d[0].old_type, QZ_SCHEMA_INT);
  EXPECT_EQ(d[0].new_type, QZ_SCHEMA_FLOAT);
  EXPECT_STREQ(d[1].name, "b");
  EXPECT_EQ(d[1].added, 1);
  EXPECT_EQ(d[1].removed + d[1].type_changed, 0);
  EXPECT_EQ(d[1].old_type, 0);
  EXPECT_EQ(d[1].new_type, QZ_SCHEMA_STRING);
  EXPECT_STREQ(d[2].name, "gone");
  EXPECT_EQ(d[2].removed, 1);
  EXPECT_EQ(d[2].added + d[2].type_changed, 0);
  EXPECT_EQ(d[2].old_type, QZ_SCHEMA_BOOL);
  EXPECT_EQ(d[2].new_type, 0);
  // "gone" and its terminator take indexes 0 to 4. From index 5 on, the array must hold zeros
  // rather than the 0x5A fill, which a plain string copy would have left in place.
  for (char c : std::string(d[2].name, sizeof d[2].name).substr(5)) EXPECT_EQ(c, '\0');

  QZ_SchemaDiff one[2];
  std::memset(one, 0x5A, sizeof one);
  // With room for one entry the result is 1, the number written, not the 3 differences that exist.
  // The second element is a guard that shows a write past the limit.
  ASSERT_EQ(schema_diff(a.get(), b.get(), one, 1), 1);
  EXPECT_STREQ(one[0].name, "a");
  EXPECT_EQ(static_cast<unsigned char>(reinterpret_cast<char*>(&one[1])[0]), 0x5A);  // untouched

  EXPECT_EQ(schema_diff(a.get(), a.get(), d, 8), 0);
  // A limit of 0 is an error, so it cannot be mistaken for the 0 that means no differences.
  EXPECT_EQ(schema_diff(a.get(), b.get(), d, 0), -1);
  EXPECT_EQ(schema_diff(nullptr, b.get(), d, 8), -1);
  EXPECT_EQ(schema_diff(a.get(), nullptr, d, 8), -1);
  EXPECT_EQ(schema_diff(a.get(), b.get(), nullptr, 8), -1);
}

// Two changes break compatibility: a field in both schemas has another type, even if it is
// optional, or a required field of the old schema is gone. Adding a required field or dropping a
// required flag is accepted. The old schema is the first argument, and swapping the two would turn
// the "required removed" and "required added" verdicts around.
TEST(Schema, CompatibilityVerdicts) {
  struct Case {
    const char* what;
    std::vector<Field> old_fields, new_fields;
    int expect;
  };
  const Case cases[] = {
      {"identical", {{"a", QZ_SCHEMA_INT, 1, nullptr}}, {{"a", QZ_SCHEMA_INT, 1, nullptr}}, 0},
      {"optional removed",
       {{"a", QZ_SCHEMA_INT, 1, nullptr}, {"b", QZ_SCHEMA_INT, 0, nullptr}},
       {{"a", QZ_SCHEMA_INT, 1, nullptr}},
       0},
      {"required removed", {{"a", QZ_SCHEMA_INT, 1, nullptr}}, {}, -1},
      {"required added", {}, {{"a", QZ_SCHEMA_INT, 1, nullptr}}, 0},
      {"optional type changed",
       {{"a", QZ_SCHEMA_INT, 0, nullptr}},
       {{"a", QZ_SCHEMA_FLOAT, 0, nullptr}},
       -1},
      {"required flag dropped",
       {{"a", QZ_SCHEMA_INT, 1, nullptr}},
       {{"a", QZ_SCHEMA_INT, 0, nullptr}},
       0},
  };
  for (const Case& c : cases) {
    Schema o = make(1, c.old_fields), n = make(2, c.new_fields);
    EXPECT_EQ(schema_is_compatible(o.get(), n.get()), c.expect) << c.what;
  }
  Schema s = make(1, {});
  EXPECT_EQ(schema_is_compatible(nullptr, s.get()), -1);
  EXPECT_EQ(schema_is_compatible(s.get(), nullptr), -1);
}

TEST(Schema, JsonTextEscapesEveryCharacterClass) {
  // The largest 32-bit version would print as -1 if it were formatted as a signed number.
  Schema empty = make(4294967295u, {});
  EXPECT_EQ(json(empty.get()), "{\"version\":4294967295,\"fields\":[]}");

  std::string def = "q\"b\\c\b\t\n\f\r\x01\x1f\x7f\xc3\xa9/";
  Schema s = make(2, {{"id", QZ_SCHEMA_STRING, 1, def.c_str()},
                      {"n", QZ_SCHEMA_INT, 0, nullptr},
                      {"f", QZ_SCHEMA_FLOAT, 0, "0.5"},
                      {"b", QZ_SCHEMA_BOOL, 1, "true"},
                      {"u", QZ_SCHEMA_STRING, 0, ""}});
  // A type number outside the enumeration is written as "unknown" and does not make the conversion
  // fail.
  set_raw_type(s.get(), "u", 5);
  EXPECT_EQ(json(s.get()),
            "{\"version\":2,\"fields\":["
            "{\"name\":\"id\",\"type\":\"string\",\"required\":true,"
            "\"default\":\"q\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9/\"},"
            "{\"name\":\"n\",\"type\":\"int\",\"required\":false,\"default\":\"\"},"
            "{\"name\":\"f\",\"type\":\"float\",\"required\":false,\"default\":\"0.5\"},"
            "{\"name\":\"b\",\"type\":\"bool\",\"required\":true,\"default\":\"true\"},"
            "{\"name\":\"u\",\"type\":\"unknown\",\"required\":false,\"default\":\"\"}]}");
  EXPECT_EQ(schema_to_json(nullptr), nullptr);
}

TEST(SchemaStream, SaveThenLoadRoundTripsThroughAFile) {
  TempDir dir("schema");
  Schema s = make(9, {{"age", QZ_SCHEMA_INT, 1, "18"},
                      {"score", QZ_SCHEMA_FLOAT, 0, "0.5"},
                      {"ok", QZ_SCHEMA_BOOL, 1, nullptr},
                      {"tag", QZ_SCHEMA_STRING, 0, "x\"y"}});
  for (int i = 0; i < 8; ++i) {  // past the first growth
    // With the four fields above this makes 12, more than the initial 8 slots. Each default is 255
    // characters, the longest that is kept uncut, so the round trip covers a completely filled
    // text.
    ASSERT_EQ(schema_add_field(s.get(), ("extra" + std::to_string(i)).c_str(), QZ_SCHEMA_STRING,
                               i % 2, std::string(255, char('a' + i)).c_str()),
              0);
  }
  const std::string path = dir.file("s.qzsc");
  FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(schema_save(s.get(), out), 0);
  std::fclose(out);

  FILE* in = std::fopen(path.c_str(), "rb");
  Schema back(schema_load(in));
  std::fclose(in);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->version, 9u);
  EXPECT_EQ(json(back.get()), json(s.get()));
  // The header takes 12 bytes and each of the 12 fields 328, whatever the length of its texts: 12
  // + 3936 = 3948.
  EXPECT_EQ(std::filesystem::file_size(path), 12u + 328u * 12u);
}

// The header is magic, version and field count, 4 bytes each. A field record is name 64, type 4,
// required flag 4 and default 256, together 328 bytes. The version has four different bytes, so
// its stored form 04 03 02 01 proves little-endian order.
TEST(SchemaStream, BytesAreSpelledOutFieldByField) {
  Schema s = make(0x01020304u, {{"ab", QZ_SCHEMA_BOOL, 1, "1"}});
  std::string b = saved_bytes(s.get());
  ASSERT_EQ(b.size(), 12u + 328u);
  EXPECT_EQ(b.substr(0, 4), "QZSC");
  // The explicit length is needed because the literal contains zero bytes, at which the
  // one-argument string constructor would stop.
  EXPECT_EQ(b.substr(4, 8), std::string("\x04\x03\x02\x01\x01\x00\x00\x00", 8));   // version, n
  EXPECT_EQ(b.substr(12, 64), std::string("ab") + std::string(62, '\0'));          // whole name
  EXPECT_EQ(b.substr(76, 8), std::string("\x03\x00\x00\x00\x01\x00\x00\x00", 8));  // type, req
  EXPECT_EQ(b.substr(84, 256), std::string("1") + std::string(255, '\0'));         // default
}

TEST(SchemaStream, LoadRefusesBadStreams) {
  Schema s = make(1, {{"a", QZ_SCHEMA_INT, 1, nullptr}, {"b", QZ_SCHEMA_STRING, 0, nullptr}});
  const std::string good = saved_bytes(s.get());
  // The unedited bytes load, so each refusal below is caused by the edit made just before it.
  ASSERT_NE(load_bytes(good), nullptr);

  std::string magic = good;
  magic[3] = 'X';
  EXPECT_EQ(load_bytes(magic), nullptr);

  std::string type = good;
  type[12 + 64] = 4;  // first field's type above 3
  EXPECT_EQ(load_bytes(type), nullptr);
  // Setting the top byte to 0x80 and the low byte to 1 gives 0x80000001. Read as signed, this is
  // negative and would slip past a check that only looks for values above 3.
  type[12 + 64 + 3] = char(0x80);  // negative as i32
  type[12 + 64] = 1;
  EXPECT_EQ(load_bytes(type), nullptr);

  std::string dup = good;
  // Offset 340 is where the second record starts, so this turns its one-letter name "b" into "a".
  dup[12 + 328] = 'a';  // second field named "a" too
  EXPECT_EQ(load_bytes(dup), nullptr);

  // A count that the remaining bytes cannot hold is refused before any field is read.
  std::string huge = good;
  huge[8] = huge[9] = huge[10] = huge[11] = char(0xFF);
  EXPECT_EQ(load_bytes(huge), nullptr);
  std::string three = good;
  // The stream holds two records but now claims three, so a count only one too high must be
  // refused as well.
  three[8] = 3;
  EXPECT_EQ(load_bytes(three), nullptr);

  // Unterminated texts have their last byte forced to zero.
  std::string full = good;
  std::memset(&full[12], 'n', 64);
  // Offset 72 in a record is where the default starts, after the 64-byte name and two 4-byte
  // numbers.
  std::memset(&full[12 + 72], 'd', 256);
  Schema t = load_bytes(full);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::string(t->fields[0].name), std::string(63, 'n'));
  EXPECT_EQ(std::string(t->fields[0].default_value), std::string(255, 'd'));

  EXPECT_EQ(schema_load(nullptr), nullptr);
}

TEST(SchemaStream, EveryShortWriteIsReported) {
  Schema s = make(1, {{"a", QZ_SCHEMA_INT, 1, "7"}, {"b", QZ_SCHEMA_STRING, 0, nullptr}});
  const size_t full = saved_bytes(s.get()).size();
  std::vector<char> buf(full);
  // Tries each size from 1 byte up to one less than the full 668. Stdio may hold written bytes in
  // its buffer, so a shortage can stay hidden until a flush. The -1 is expected before fclose, so
  // schema_save has to bring such an error to light itself.
  for (size_t room = 1; room < full; ++room) {
    FILE* f = fmemopen(buf.data(), room, "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(schema_save(s.get(), f), -1) << room;
    std::fclose(f);
  }
  FILE* f = fmemopen(buf.data(), full, "wb");
  EXPECT_EQ(schema_save(s.get(), f), 0);
  EXPECT_EQ(schema_save(nullptr, f), -1);
  std::fclose(f);
  // On Linux this device opens normally but fails each write with "no space left". Where it does
  // not exist, the check is skipped.
  if (FILE* dev_full = std::fopen("/dev/full", "wb")) {
    EXPECT_EQ(schema_save(s.get(), dev_full), -1);
    std::fclose(dev_full);
  }
  EXPECT_EQ(schema_save(s.get(), nullptr), -1);
}

TEST(SchemaStream, TruncatedAndFlippedStreamsNeverCrash) {
  Schema s = make(5, {{"a", QZ_SCHEMA_INT, 1, "1"},
                      {"b", QZ_SCHEMA_FLOAT, 0, "2.5"},
                      {"c", QZ_SCHEMA_BOOL, 0, "true"}});
  const std::string good = saved_bytes(s.get());
  // Every proper prefix of the 12 + 3 * 328 = 996 bytes must be refused, including the empty one,
  // for which load_bytes uses a temporary file.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_EQ(load_bytes(good.substr(0, cut)), nullptr) << cut;
  }
  // The fixed seed gives the same edits in each run, so a failure can be repeated.
  std::mt19937 rng(23);
  for (int round = 0; round < 2000; ++round) {
    std::string b = good;
    int flips = 1 + static_cast<int>(rng() % 4);
    // The mask is between 1 and 255, so each step really changes a byte, though two steps that hit
    // the same byte can cancel out.
    for (int i = 0; i < flips; ++i) b[rng() % b.size()] ^= static_cast<char>(1 + rng() % 255);
    Schema t = load_bytes(b);
    if (t) {  // flips inside texts or flags may still load: then the schema holds together
      // The bytes have room for three records only, so a larger count would mean the loader
      // believed a damaged header.
      EXPECT_LE(t->field_count, 3u);
      for (size_t i = 0; i < t->field_count; ++i) {
        // The cast turns a negative type into a huge number, so one comparison checks both ends of
        // the range.
        EXPECT_LE(static_cast<uint32_t>(t->fields[i].type), 3u);
      }
      // The text itself is not compared. The call makes the writer walk through every name and
      // default, which would expose one without a terminator, above all under a memory checker.
      std::free(schema_to_json(t.get()));
    }
  }
}

}  // namespace

}  // namespace schema_test
