// Shared pieces of the JSON library: value allocation, geometric growth and the member index
// that lets the parser and json_copy fill large objects without quadratic key lookups.
#pragma once

#include <cstddef>
#include <string_view>
#include <unordered_map>

#include "features/json.h"

namespace qz::json {

// Deepest nesting of arrays and objects the parser accepts.
constexpr size_t kMaxDepth = 128;

// What parse() refuses beyond json_parse, for readers whose strings become C strings (keys,
// values, names, paths) or are written back into replies.
struct ParseRules {
  // A string or key holding U+0000: as a C string it would read as a shorter text than the
  // document says.
  bool no_nul = false;
  // A string holding bytes that are not well-formed UTF-8 (escapes always give UTF-8).
  bool utf8 = false;
};

// Parses the n bytes at `text` as one JSON document; text[n] must be a zero byte. Only white
// space may follow the document within the n bytes, so a zero byte among them is refused
// (QZ_JSON_ERROR_UNEXPECTED_TOKEN, or QZ_JSON_ERROR_INVALID_STRING inside a string). A string
// the rules refuse, or a lone surrogate escape, gives QZ_JSON_ERROR_INVALID_STRING with
// *string_refused true (false for every other outcome); both out pointers may be null. A null
// text gives QZ_JSON_ERROR_NULL_INPUT. json_parse is this over strlen(text) bytes without rules.
QZ_JsonValue* parse(const char* text, size_t n, ParseRules rules, QZ_JsonError* error,
                    bool* string_refused = nullptr);

// A zeroed value of type `type` (malloc-allocated, released by json_free), or null.
QZ_JsonValue* new_value(QZ_JsonType type);

// A malloc-allocated copy of the n bytes at s plus a terminating NUL, or null.
char* copy_text(const char* s, size_t n);

// Makes room for one more element: capacity 0 becomes 8, otherwise doubles. False (buffer and
// capacity untouched) when the size overflows or the allocation fails.
bool grow(void** buffer, size_t* capacity, size_t element_size);

// Sets members of one object that is being filled in a single pass. Semantics are exactly those
// of json_object_set (replace in place, else append); small objects are searched linearly and a
// hash of the keys is built once an object grows past a few members.
class MemberIndex {
 public:
  // As json_object_set on `object`, which only this index may change while it is in use.
  QZ_JsonError set(QZ_JsonValue* object, const char* key, QZ_JsonValue* value);

 private:
  static constexpr size_t kLinearLimit = 16;
  std::unordered_map<std::string_view, size_t> map_;
  bool built_ = false;
};

// Appends a new member (key copied) without looking for an existing one: -2 on no memory, the
// object then unchanged.
QZ_JsonError object_append(QZ_JsonValue* object, const char* key, QZ_JsonValue* value);

// Index of the first member whose key equals `key`, or count when there is none.
size_t object_find(const QZ_JsonValue* object, std::string_view key);

// Writes `s` as a JSON string, quotes included, through out.put(const char*, size_t): quotation
// mark and backslash escaped, \b \t \n \f \r, other bytes below 0x20 as \u00xx (lowercase), every
// other byte as it is. Shared by the writer and modules that emit JSON text themselves.
template <class Sink>
void write_escaped(Sink& out, const char* s) {
  static const char kHex[] = "0123456789abcdef";
  out.put("\"", 1);
  const char* run = s;
  auto flush = [&](const char* at) {
    if (at > run) out.put(run, static_cast<size_t>(at - run));
  };
  for (; *s; ++s) {
    unsigned char c = static_cast<unsigned char>(*s);
    const char* esc = nullptr;
    switch (c) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case '\b':
        esc = "\\b";
        break;
      case '\t':
        esc = "\\t";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\f':
        esc = "\\f";
        break;
      case '\r':
        esc = "\\r";
        break;
      default:
        break;
    }
    if (!esc && c >= 0x20) continue;
    flush(s);
    run = s + 1;
    if (esc) {
      out.put(esc, 2);
    } else {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.put(u, sizeof u);
    }
  }
  flush(s);
  out.put("\"", 1);
}

}  // namespace qz::json
