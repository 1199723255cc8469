// Small owning wrappers over the JSON library for building request bodies and reading answers
// of the model services.
#pragma once

#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_internal.hpp"
#include "core/json_ptr.hpp"
#include "features/json.h"

namespace qz::model {

using Json = qz::JsonPtr;

// Each throws std::bad_alloc when the library answers null, so a body is built all or nothing.
inline QZ_JsonValue* need(QZ_JsonValue* v) {
  if (v == nullptr) throw std::bad_alloc();
  return v;
}
inline QZ_JsonValue* jstr(std::string_view s) { return need(json_string(std::string(s).c_str())); }
inline void set(QZ_JsonValue* obj, const char* key, QZ_JsonValue* v) {
  Json owned(v);
  if (json_object_set(obj, key, v) != QZ_JSON_OK) throw std::bad_alloc();
  (void)owned.release();
}
inline void push(QZ_JsonValue* arr, QZ_JsonValue* v) {
  Json owned(v);
  if (json_array_push(arr, v) != QZ_JSON_OK) throw std::bad_alloc();
  (void)owned.release();
}
// Sets obj["parts"] to [{"text": text}], the one-part content of the Google services.
inline void set_text_parts(QZ_JsonValue* obj, std::string_view text) {
  QZ_JsonValue* parts = need(json_array());
  set(obj, "parts", parts);
  QZ_JsonValue* part = need(json_object());
  push(parts, part);
  set(part, "text", jstr(text));
}
inline std::string to_text(const QZ_JsonValue* v) {
  char* s = json_stringify(v, false);
  if (s == nullptr) throw std::bad_alloc();
  std::string out(s);
  std::free(s);
  return out;
}

// A model's answer text parsed whole: its strings become memory contents, metadata and filters
// (C strings), so a zero byte within the text or a string holding U+0000 makes it unreadable.
inline Json parse_answer(const std::string& text, QZ_JsonError* error = nullptr) {
  const qz::json::ParseRules rules{true, false};
  return Json(qz::json::parse(text.c_str(), text.size(), rules, error));
}

// A JSON array of numbers as floats; false for anything else or an empty array.
inline bool read_floats(const QZ_JsonValue* arr, std::vector<float>* out) {
  if (!json_is_array(arr) || json_array_length(arr) == 0) return false;
  const size_t n = json_array_length(arr);
  out->resize(n);
  for (size_t i = 0; i < n; ++i) {
    double d = 0;
    if (json_get_number(json_array_get(arr, i), &d) != QZ_JSON_OK) return false;
    (*out)[i] = static_cast<float>(d);
  }
  return true;
}

}  // namespace qz::model
