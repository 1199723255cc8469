// Typed metadata values: construction, access, comparison, copy and release, and text forms. The
// binary encoding lives in typed_metadata_codec.cpp.
#include "api/typed_metadata.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "api/typed_metadata.hpp"
#include "core/capi.hpp"
#include "core/number.hpp"

namespace qz::typed {

// Builds, reads, compares, copies and frees tagged values that may nest as arrays and objects.
// Each value owns its text, items, keys and members through malloc, so the setters store deep
// copies and typed_value_free releases the whole tree. The tag decides which part of the data
// union is valid, which is why the operations check it before they touch the data. Small helpers
// in qz::typed handle raw tags, growth and key lookup for the functions below; deep_copy and equal
// recurse through nested values. Getters return pointers into the value, which end with its
// storage.
int32_t type_of(const QZ_TypedValue& v) {
  int32_t t;
  static_assert(sizeof v.type == sizeof t);
  std::memcpy(&t, &v.type, sizeof t);
  return t;
}

void set_type(QZ_TypedValue& v, int32_t t) { std::memcpy(&v.type, &t, sizeof t); }

int32_t element_type_of(const QZ_TypedValue& v) {
  int32_t t;
  std::memcpy(&t, &v.data.array_val.element_type, sizeof t);
  return t;
}

void set_element_type(QZ_TypedValue& v, int32_t t) {
  std::memcpy(&v.data.array_val.element_type, &t, sizeof t);
}

// The byte is copied out instead of read as a bool, because loading a bool that holds something
// other than 0 or 1 is undefined. A stored 2 therefore counts as true.
bool flag_of(const QZ_TypedValue& v) {
  unsigned char b;
  static_assert(sizeof v.data.bool_val == sizeof b);
  std::memcpy(&b, &v.data.bool_val, sizeof b);
  return b != 0;
}

QZ_TypedValue null_value() {
  QZ_TypedValue v;
  // Clearing the whole record zeroes the pointers, counts and capacities of the union too. The
  // constructors and deep_copy rely on this: they set a tag and already have a valid empty
  // container.
  std::memset(&v, 0, sizeof v);
  return v;
}

char* copy_text(const char* s, size_t n) {
  auto* t = static_cast<char*>(std::malloc(n + 1));
  if (!t) return nullptr;
  // The test lets s be null when n is 0, since memcpy may not be given a null pointer.
  if (n) std::memcpy(t, s, n);
  t[n] = '\0';
  return t;
}

bool grow_object(QZ_TypedValue& o) {
  auto& ov = o.data.object_val;
  // Capacities run 4, 8, 16 and so on for an object that starts empty; a deep copy starts at its
  // exact count, so one with 3 members goes to 6.
  size_t cap = ov.capacity ? ov.capacity * 2 : 4;
  // The first test catches a doubling that wrapped around, the second a byte size that would. The
  // limit for values also covers the keys, since a char pointer is smaller than a QZ_TypedValue.
  if (cap < ov.capacity || cap > SIZE_MAX / sizeof(QZ_TypedValue)) return false;
  // Keys first: when the values cannot follow, the larger key array is still a valid home for
  // the same keys and the capacity stays what it was.
  auto* keys = static_cast<char**>(std::realloc(ov.keys, cap * sizeof(char*)));
  if (!keys) return false;
  ov.keys = keys;
  auto* values = static_cast<QZ_TypedValue*>(std::realloc(ov.values, cap * sizeof(QZ_TypedValue)));
  if (!values) return false;
  ov.values = values;
  ov.capacity = cap;
  return true;
}

// Works like grow_object with a single block. Success may move the items, so pointers obtained
// earlier from typed_array_get are no longer valid; on failure the old block and capacity stay in
// use.
bool grow_array(QZ_TypedValue& a) {
  auto& av = a.data.array_val;
  size_t cap = av.capacity ? av.capacity * 2 : 4;
  if (cap < av.capacity || cap > SIZE_MAX / sizeof(QZ_TypedValue)) return false;
  auto* items = static_cast<QZ_TypedValue*>(std::realloc(av.items, cap * sizeof(QZ_TypedValue)));
  if (!items) return false;
  av.items = items;
  av.capacity = cap;
  return true;
}

// A linear scan that returns the first match and skips null keys. The caller must have checked
// that o is an object and key is not null.
size_t object_find(const QZ_TypedValue& o, const char* key) {
  const auto& ov = o.data.object_val;
  for (size_t i = 0; i < ov.count; ++i) {
    if (ov.keys[i] && std::strcmp(ov.keys[i], key) == 0) return i;
  }
  return SIZE_MAX;
}

}  // namespace qz::typed

namespace {

bool is_number(int32_t t) { return t == QZ_META_TYPE_INT64 || t == QZ_META_TYPE_FLOAT64; }

// Reads every tag other than INT64 as a double, so callers check is_number first.
double number_of(const QZ_TypedValue& v) {
  return qz::typed::type_of(v) == QZ_META_TYPE_INT64 ? static_cast<double>(v.data.int_val)
                                                     : v.data.float_val;
}

// Recursively duplicates everything src owns, so the two values can be freed independently. When
// an allocation fails the result is still well formed, with a null text or an empty container, and
// typed_value_free can release it.
QZ_TypedValue deep_copy(const QZ_TypedValue& src) {
  QZ_TypedValue c = qz::typed::null_value();
  const int32_t t = qz::typed::type_of(src);
  qz::typed::set_type(c, t);
  switch (t) {
    case QZ_META_TYPE_STRING:
      if (src.data.string_val) {
        c.data.string_val =
            qz::typed::copy_text(src.data.string_val, std::strlen(src.data.string_val));
      }
      break;
    case QZ_META_TYPE_INT64:
      c.data.int_val = src.data.int_val;
      break;
    case QZ_META_TYPE_FLOAT64:
      c.data.float_val = src.data.float_val;
      break;
    case QZ_META_TYPE_BOOL:
      c.data.bool_val = qz::typed::flag_of(src);
      break;
    case QZ_META_TYPE_ARRAY: {
      const auto& sa = src.data.array_val;
      auto& ca = c.data.array_val;
      qz::typed::set_element_type(c, qz::typed::element_type_of(src));
      if (sa.count == 0 || sa.count > SIZE_MAX / sizeof(QZ_TypedValue)) break;
      ca.items = static_cast<QZ_TypedValue*>(std::malloc(sa.count * sizeof(QZ_TypedValue)));
      if (!ca.items) break;
      ca.capacity = sa.count;
      // count rises along with the items, starting from the zero that null_value left, and ends
      // equal to the capacity. The next push onto the copy therefore has to grow it.
      for (size_t i = 0; i < sa.count; ++i) ca.items[ca.count++] = deep_copy(sa.items[i]);
      break;
    }
    case QZ_META_TYPE_OBJECT: {
      const auto& so = src.data.object_val;
      auto& co = c.data.object_val;
      if (so.count == 0 || so.count > SIZE_MAX / sizeof(QZ_TypedValue)) break;
      co.keys = static_cast<char**>(std::malloc(so.count * sizeof(char*)));
      co.values = static_cast<QZ_TypedValue*>(std::malloc(so.count * sizeof(QZ_TypedValue)));
      // Keys and values must exist together. If either block is missing both are released, and
      // free accepts the null one; the pointers are cleared so that a later free of the copy does
      // not release them again.
      if (!co.keys || !co.values) {
        std::free(co.keys);
        std::free(co.values);
        co.keys = nullptr;
        co.values = nullptr;
        break;
      }
      co.capacity = so.count;
      for (size_t i = 0; i < so.count; ++i) {
        const char* k = so.keys[i] ? so.keys[i] : "";
        char* key = qz::typed::copy_text(k, std::strlen(k));
        if (!key) continue;  // a member without its key cannot be looked up: left out
        // Members are packed by co.count rather than i, so a skipped key leaves no gap in the two
        // parallel arrays.
        co.keys[co.count] = key;
        co.values[co.count++] = deep_copy(so.values[i]);
      }
      break;
    }
    default:
      break;
  }
  return c;
}

bool equal(const QZ_TypedValue& a, const QZ_TypedValue& b);

// Member order does not matter: {a:1, b:2} equals {b:2, a:1}. With equal counts and unique keys,
// which typed_object_set maintains, finding every key of a in b with an equal value is enough, and
// no second pass from b to a is needed.
bool objects_equal(const QZ_TypedValue& a, const QZ_TypedValue& b) {
  const auto& ao = a.data.object_val;
  const auto& bo = b.data.object_val;
  if (ao.count != bo.count) return false;
  // Large objects look keys up through a hash of b's keys instead of a scan per key.
  constexpr size_t kLinearLimit = 16;
  std::unordered_map<std::string_view, size_t> index;
  // Up to 16 members are scanned directly; from 17 on the index is built. Its string views borrow
  // b's key texts, which stay in place during the comparison.
  if (bo.count > kLinearLimit) {
    index.reserve(bo.count);
    for (size_t i = 0; i < bo.count; ++i) {
      if (bo.keys[i]) index.emplace(bo.keys[i], i);  // first occurrence wins, as in a scan
    }
  }
  for (size_t i = 0; i < ao.count; ++i) {
    if (!ao.keys[i]) return false;
    size_t j;
    if (bo.count > kLinearLimit) {
      auto it = index.find(ao.keys[i]);
      // SIZE_MAX stands for a missing key here, as in object_find, so both lookups share the test
      // below.
      j = it == index.end() ? SIZE_MAX : it->second;
    } else {
      j = qz::typed::object_find(b, ao.keys[i]);
    }
    if (j == SIZE_MAX || !equal(ao.values[i], bo.values[j])) return false;
  }
  return true;
}

bool equal(const QZ_TypedValue& a, const QZ_TypedValue& b) {
  const int32_t ta = qz::typed::type_of(a), tb = qz::typed::type_of(b);
  if (is_number(ta) && is_number(tb)) {
    // An integer and a float can be equal: 3 and 3.0 differ by 0, and a gap of 1e-11 is still
    // within the tolerance. A NaN makes both tests false and so equals nothing.
    const double d = number_of(a) - number_of(b);
    return d < 1e-10 && d > -1e-10;
  }
  if (ta != tb) return false;
  switch (ta) {
    case QZ_META_TYPE_NULL:
      return true;
    case QZ_META_TYPE_STRING: {
      const char* x = a.data.string_val;
      const char* y = b.data.string_val;
      // Two null texts are equal, but a null text differs from an empty one.
      if (!x || !y) return !x && !y;
      return std::strcmp(x, y) == 0;
    }
    case QZ_META_TYPE_BOOL:
      return qz::typed::flag_of(a) == qz::typed::flag_of(b);
    case QZ_META_TYPE_ARRAY: {
      const auto& x = a.data.array_val;
      const auto& y = b.data.array_val;
      if (x.count != y.count) return false;
      // Arrays are compared position by position, so order matters. The declared element types are
      // not compared.
      for (size_t i = 0; i < x.count; ++i) {
        if (!equal(x.items[i], y.items[i])) return false;
      }
      return true;
    }
    case QZ_META_TYPE_OBJECT:
      return objects_equal(a, b);
    default:
      // Values with an unknown tag are never equal, not even to themselves, as their data cannot
      // be interpreted.
      return false;
  }
}

const char* string_text(const QZ_TypedValue* v) {
  return v && qz::typed::type_of(*v) == QZ_META_TYPE_STRING ? v->data.string_val : nullptr;
}

// s must not be null, because strlen reads it; callers with an optional text test it first.
char* dup(const char* s) { return qz::typed::copy_text(s, std::strlen(s)); }

}  // namespace

extern "C" {

QZ_API QZ_TypedValue typed_null(void) { return qz::typed::null_value(); }

// The text is copied, so the caller keeps its own. A null str gives a value still tagged as a
// string but holding a null text, for which typed_get_string returns null.
QZ_API QZ_TypedValue typed_string(const char* str) {
  QZ_TypedValue v = qz::typed::null_value();
  qz::typed::set_type(v, QZ_META_TYPE_STRING);
  if (str) v.data.string_val = dup(str);
  return v;
}

QZ_API QZ_TypedValue typed_int(int64_t value) {
  QZ_TypedValue v = qz::typed::null_value();
  qz::typed::set_type(v, QZ_META_TYPE_INT64);
  v.data.int_val = value;
  return v;
}

QZ_API QZ_TypedValue typed_float(double value) {
  QZ_TypedValue v = qz::typed::null_value();
  qz::typed::set_type(v, QZ_META_TYPE_FLOAT64);
  v.data.float_val = value;
  return v;
}

QZ_API QZ_TypedValue typed_bool(bool value) {
  QZ_TypedValue v = qz::typed::null_value();
  qz::typed::set_type(v, QZ_META_TYPE_BOOL);
  v.data.bool_val = value;
  return v;
}

// The element type is only recorded: typed_array_push does not check items against it. No items
// are allocated until the first push.
QZ_API QZ_TypedValue typed_array(QZ_MetaType element_type) {
  QZ_TypedValue v = qz::typed::null_value();
  qz::typed::set_type(v, QZ_META_TYPE_ARRAY);
  int32_t raw;
  static_assert(sizeof element_type == sizeof raw);
  std::memcpy(&raw, &element_type, sizeof raw);
  qz::typed::set_element_type(v, raw);
  return v;
}

QZ_API QZ_TypedValue typed_object(void) {
  QZ_TypedValue v = qz::typed::null_value();
  qz::typed::set_type(v, QZ_META_TYPE_OBJECT);
  return v;
}

// Returns a pointer into the array, not a copy. It must not be freed by the caller, and a later
// push may invalidate it by moving the items.
QZ_API const QZ_TypedValue* typed_array_get(const QZ_TypedValue* array, size_t index) {
  if (!array || qz::typed::type_of(*array) != QZ_META_TYPE_ARRAY) return nullptr;
  if (index >= array->data.array_val.count) return nullptr;
  return &array->data.array_val.items[index];
}

QZ_API size_t typed_array_length(const QZ_TypedValue* array) {
  return array && qz::typed::type_of(*array) == QZ_META_TYPE_ARRAY ? array->data.array_val.count
                                                                   : 0;
}

QZ_API int typed_array_push(QZ_TypedValue* array, const QZ_TypedValue* item) {
  if (!array || !item || qz::typed::type_of(*array) != QZ_META_TYPE_ARRAY) return -1;
  // Copy before growing: the item may be one of the array's own elements.
  QZ_TypedValue copy = deep_copy(*item);
  auto& av = array->data.array_val;
  if (av.count == av.capacity && !qz::typed::grow_array(*array)) {
    // The copy was never stored, so it is released here; the array keeps its items and count.
    typed_value_free(&copy);
    return -1;
  }
  av.items[av.count++] = copy;
  return 0;
}

// The result points into the object and must not be freed by the caller. Adding a member may move
// the values and invalidate it, while setting the same key replaces what it points to.
QZ_API const QZ_TypedValue* typed_object_get(const QZ_TypedValue* object, const char* key) {
  if (!object || !key || qz::typed::type_of(*object) != QZ_META_TYPE_OBJECT) return nullptr;
  size_t i = qz::typed::object_find(*object, key);
  return i == SIZE_MAX ? nullptr : &object->data.object_val.values[i];
}

QZ_API bool typed_object_has(const QZ_TypedValue* object, const char* key) {
  return typed_object_get(object, key) != nullptr;
}

QZ_API size_t typed_object_length(const QZ_TypedValue* object) {
  return object && qz::typed::type_of(*object) == QZ_META_TYPE_OBJECT
             ? object->data.object_val.count
             : 0;
}

QZ_API int typed_object_set(QZ_TypedValue* object, const char* key, const QZ_TypedValue* value) {
  if (!object || !key || !value || qz::typed::type_of(*object) != QZ_META_TYPE_OBJECT) return -1;
  // Copy before touching the object: the value may live inside it.
  QZ_TypedValue copy = deep_copy(*value);
  auto& ov = object->data.object_val;
  size_t i = qz::typed::object_find(*object, key);
  if (i != SIZE_MAX) {
    // Only the old value is released; the existing key and the member's position are kept. This
    // must follow the copy above, since freeing the old value could destroy the source.
    typed_value_free(&ov.values[i]);
    ov.values[i] = copy;
    return 0;
  }
  char* k = dup(key);
  if (!k || (ov.count == ov.capacity && !qz::typed::grow_object(*object))) {
    // Either the key copy or the growth failed. free accepts a null k, and count has not changed,
    // so the object still holds the same members.
    std::free(k);
    typed_value_free(&copy);
    return -1;
  }
  ov.keys[ov.count] = k;
  ov.values[ov.count++] = copy;
  return 0;
}

QZ_API const char* typed_get_string(const QZ_TypedValue* value) { return string_text(value); }

QZ_API int typed_get_int(const QZ_TypedValue* value, int64_t* out) {
  if (!value || !out) return -1;
  switch (qz::typed::type_of(*value)) {
    case QZ_META_TYPE_INT64:
      *out = value->data.int_val;
      return 0;
    case QZ_META_TYPE_FLOAT64: {
      const double d = value->data.float_val;
      // The cut toward zero is defined only inside the int64 range; NaN fails both tests.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return -1;
      *out = static_cast<int64_t>(d);
      return 0;
    }
    default:
      return -1;
  }
}

QZ_API int typed_get_float(const QZ_TypedValue* value, double* out) {
  if (!value || !out || !is_number(qz::typed::type_of(*value))) return -1;
  *out = number_of(*value);
  return 0;
}

QZ_API int typed_get_bool(const QZ_TypedValue* value, bool* out) {
  if (!value || !out || qz::typed::type_of(*value) != QZ_META_TYPE_BOOL) return -1;
  *out = qz::typed::flag_of(*value);
  return 0;
}

// Orders numbers across both numeric types, strings by bytes and false before true. A result of 0
// also covers null arguments, different types and types without an order, so it does not prove
// equality; typed_equals does that.
QZ_API int typed_compare(const QZ_TypedValue* a, const QZ_TypedValue* b) {
  if (!a || !b) return 0;
  const int32_t ta = qz::typed::type_of(*a), tb = qz::typed::type_of(*b);
  if (is_number(ta) && is_number(tb)) {
    const double x = number_of(*a), y = number_of(*b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (ta != tb) return 0;
  if (ta == QZ_META_TYPE_STRING) {
    const char* x = a->data.string_val;
    const char* y = b->data.string_val;
    // A null text sorts before any real text, and two null texts tie.
    if (!x || !y) return x ? 1 : (y ? -1 : 0);
    // Only the sign of the result has a meaning; strcmp need not return exactly -1 or 1.
    return std::strcmp(x, y);
  }
  if (ta == QZ_META_TYPE_BOOL) return int(qz::typed::flag_of(*a)) - int(qz::typed::flag_of(*b));
  return 0;
}

QZ_API bool typed_equals(const QZ_TypedValue* a, const QZ_TypedValue* b) {
  return a && b && equal(*a, *b);
}

QZ_API bool typed_in_range(const QZ_TypedValue* value, double min, double max) {
  if (!value || !is_number(qz::typed::type_of(*value))) return false;
  const double v = number_of(*value);
  // Both ends are included, so 5 lies in the range 5 to 10. A NaN fails the comparisons and is
  // never in range.
  return min <= v && v <= max;
}

QZ_API bool typed_string_contains(const QZ_TypedValue* value, const char* substr) {
  const char* t = string_text(value);
  return t && substr && std::strstr(t, substr) != nullptr;
}

QZ_API bool typed_string_starts_with(const QZ_TypedValue* value, const char* prefix) {
  const char* t = string_text(value);
  // Compares only as many bytes as the prefix has, so "metadata" starts with "meta" after 4 bytes.
  // A text shorter than the prefix fails at its terminating zero.
  return t && prefix && std::strncmp(t, prefix, std::strlen(prefix)) == 0;
}

QZ_API bool typed_array_contains(const QZ_TypedValue* array, const QZ_TypedValue* item) {
  if (!array || !item || qz::typed::type_of(*array) != QZ_META_TYPE_ARRAY) return false;
  const auto& av = array->data.array_val;
  for (size_t i = 0; i < av.count; ++i) {
    // Uses the same equality as typed_equals, so an integer 3 is found in an array that holds 3.0.
    if (equal(av.items[i], *item)) return true;
  }
  return false;
}

QZ_API QZ_TypedValue typed_value_copy(const QZ_TypedValue* src) {
  return src ? deep_copy(*src) : qz::typed::null_value();
}

// Releases what the value owns, children before the blocks that hold them, but not the record
// itself, which may sit on the stack or inside an array. The record is then reset to null, so
// freeing the same record again does nothing.
QZ_API void typed_value_free(QZ_TypedValue* value) {
  if (!value) return;
  switch (qz::typed::type_of(*value)) {
    case QZ_META_TYPE_STRING:
      std::free(value->data.string_val);
      break;
    case QZ_META_TYPE_ARRAY: {
      auto& av = value->data.array_val;
      for (size_t i = 0; i < av.count; ++i) typed_value_free(&av.items[i]);
      std::free(av.items);
      break;
    }
    case QZ_META_TYPE_OBJECT: {
      auto& ov = value->data.object_val;
      for (size_t i = 0; i < ov.count; ++i) {
        std::free(ov.keys[i]);
        typed_value_free(&ov.values[i]);
      }
      std::free(ov.keys);
      std::free(ov.values);
      break;
    }
    default:
      break;
  }
  *value = qz::typed::null_value();
}

// Frees a single entry, which must come from malloc or calloc, and does not follow next. An entry
// in a list has to be unlinked first, or its neighbour keeps a dangling pointer.
QZ_API void typed_metadata_free(QZ_TypedMetadata* entry) {
  if (!entry) return;
  std::free(entry->key);
  typed_value_free(&entry->value);
  std::free(entry);
}

QZ_API void typed_metadata_free_all(QZ_TypedMetadata* head) {
  while (head) {
    // The link is read before the entry that holds it is freed.
    QZ_TypedMetadata* next = head->next;
    typed_metadata_free(head);
    head = next;
  }
}

// Returns a new text that the caller releases with free, or null when it cannot be made.
// Containers show only their size, such as [array:3], and floats keep six significant digits, so
// 3.14159265 becomes 3.14159.
QZ_API char* typed_to_string(const QZ_TypedValue* value) {
  if (!value) return dup("null");
  char tmp[64];
  switch (qz::typed::type_of(*value)) {
    case QZ_META_TYPE_NULL:
      return dup("null");
    case QZ_META_TYPE_STRING:
      return dup(value->data.string_val ? value->data.string_val : "");
    case QZ_META_TYPE_INT64: {
      // to_chars writes no terminating zero, so one byte of the buffer is held back for it.
      auto r = std::to_chars(tmp, tmp + sizeof tmp - 1, value->data.int_val);
      *r.ptr = '\0';
      return dup(tmp);
    }
    case QZ_META_TYPE_FLOAT64:
      // "%g" as the C locale prints it, whatever decimal point the host's locale uses.
      if (qz::c_format_g(tmp, sizeof tmp, value->data.float_val, 6) == 0) return nullptr;
      return dup(tmp);
    case QZ_META_TYPE_BOOL:
      return dup(qz::typed::flag_of(*value) ? "true" : "false");
    case QZ_META_TYPE_ARRAY:
      std::snprintf(tmp, sizeof tmp, "[array:%zu]", value->data.array_val.count);
      return dup(tmp);
    case QZ_META_TYPE_OBJECT:
      std::snprintf(tmp, sizeof tmp, "{object:%zu}", value->data.object_val.count);
      return dup(tmp);
    default:
      return dup("unknown");
  }
}

QZ_API const char* typed_type_name(QZ_MetaType type) {
  int32_t raw;
  static_assert(sizeof type == sizeof raw);
  // Copied out as a raw number, so a value outside the enumeration reaches the default case.
  std::memcpy(&raw, &type, sizeof raw);
  switch (raw) {
    case QZ_META_TYPE_NULL:
      return "null";
    case QZ_META_TYPE_STRING:
      return "string";
    case QZ_META_TYPE_INT64:
      return "int64";
    case QZ_META_TYPE_FLOAT64:
      return "float64";
    case QZ_META_TYPE_BOOL:
      return "bool";
    case QZ_META_TYPE_ARRAY:
      return "array";
    case QZ_META_TYPE_OBJECT:
      return "object";
    default:
      return "unknown";
  }
}

QZ_API QZ_TypedMetadata* typed_from_string_metadata(const char* key, const char* value) {
  if (!key) return nullptr;
  // calloc leaves next null, so the new entry is already a valid list of one for
  // typed_metadata_free_all.
  auto* e = static_cast<QZ_TypedMetadata*>(std::calloc(1, sizeof(QZ_TypedMetadata)));
  if (!e) return nullptr;
  e->key = dup(key);
  if (!e->key) {
    std::free(e);
    return nullptr;
  }
  e->value = typed_string(value);
  return e;
}

}  // extern "C"
