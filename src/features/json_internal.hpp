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

}  // namespace qz::json
