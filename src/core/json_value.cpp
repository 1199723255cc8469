// JSON values: construction, access, building, deep copy, release and path lookup.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/json_internal.hpp"
#include "features/json.h"

namespace qz::json {

// Heap-allocated trees in which each container owns its elements, behind a C interface that
// reports failure by null or an error code. Constructors return detached values; json_array_push
// and json_object_set attach them, and from then on the container's json_free releases them.
// Arrays and objects share one growth routine, and objects are entry lists in insertion order,
// searched linearly by the public calls and through a MemberIndex while copying. Copying and
// freeing both walk the tree without recursion. Getters and path lookup return pointers into the
// tree, which stay valid only while the tree keeps that element.
QZ_JsonValue* new_value(QZ_JsonType type) {
  auto* v = static_cast<QZ_JsonValue*>(std::calloc(1, sizeof(QZ_JsonValue)));
  if (v) v->type = type;
  return v;
}

// Copies n bytes and adds the terminator, so s itself need not be zero-terminated. Null means that
// n + 1 overflowed or malloc failed; otherwise the caller owns the block and releases it with
// free.
char* copy_text(const char* s, size_t n) {
  size_t bytes;
  if (!checked_add(n, size_t{1}, &bytes)) return nullptr;
  auto* p = static_cast<char*>(std::malloc(bytes));
  if (!p) return nullptr;
  if (n) std::memcpy(p, s, n);
  p[n] = '\0';
  return p;
}

// Makes room for more elements by doubling: capacity 0 becomes 8, then 16, then 32. Both outputs
// are written only after realloc succeeds, so on false the old buffer, its contents and its
// capacity all still hold.
bool grow(void** buffer, size_t* capacity, size_t element_size) {
  size_t cap = 8;
  if (*capacity != 0 && !checked_mul(*capacity, size_t{2}, &cap)) return false;
  size_t bytes;
  if (!checked_mul(cap, element_size, &bytes)) return false;
  void* p = std::realloc(*buffer, bytes);
  if (!p) return false;
  *buffer = p;
  *capacity = cap;
  return true;
}

// Linear search that returns the entry's position, or count when the key is absent, so callers
// must compare the result with count before indexing. With duplicate keys the first entry wins,
// and entries with a null key are skipped.
size_t object_find(const QZ_JsonValue* object, std::string_view key) {
  const auto& o = object->data.object;
  for (size_t i = 0; i < o.count; ++i) {
    const char* k = o.entries[i].key;
    if (k && std::string_view(k) == key) return i;
  }
  return o.count;
}

// Adds an entry without looking for an existing one, so callers search first to keep keys unique.
// The key is copied, while the value is taken over only on QZ_JSON_OK; on failure the object's
// entries are unchanged and the caller still owns the value.
QZ_JsonError object_append(QZ_JsonValue* object, const char* key, QZ_JsonValue* value) {
  auto& o = object->data.object;
  char* k = copy_text(key, std::strlen(key));
  if (!k) return QZ_JSON_ERROR_MEMORY;
  // The key copy is made before the array grows, so a failure here has only that copy to undo.
  if (o.count == o.capacity) {
    void* buf = o.entries;
    if (!grow(&buf, &o.capacity, sizeof(QZ_JsonEntry))) {
      std::free(k);
      return QZ_JSON_ERROR_MEMORY;
    }
    o.entries = static_cast<QZ_JsonEntry*>(buf);
  }
  o.entries[o.count].key = k;
  o.entries[o.count].value = value;
  ++o.count;
  return QZ_JSON_OK;
}

namespace {

// Stores the new value before freeing the old one, and frees nothing when both are the same
// pointer, since that would leave the entry dangling.
void replace_value(QZ_JsonEntry& e, QZ_JsonValue* value) {
  QZ_JsonValue* old = e.value;
  e.value = value;
  if (old != value) json_free(old);
}

}  // namespace

// Does the work of json_object_set for a run of insertions into one object. Below kLinearLimit
// entries it scans; from then on it looks keys up in a hash map from key to entry position, which
// avoids a full scan for each insertion. One index must serve one object, and once the map is
// built entries may be added only through it, or the stored positions miss them.
QZ_JsonError MemberIndex::set(QZ_JsonValue* object, const char* key, QZ_JsonValue* value) {
  auto& o = object->data.object;
  std::string_view k(key);
  if (!built_ && o.count >= kLinearLimit) {
    map_.reserve(o.count * 2);
    // The map's keys are views of the entries' own key copies. Those stay in place when the
    // entries array is reallocated, so growth does not invalidate the map.
    for (size_t i = 0; i < o.count; ++i) {
      if (o.entries[i].key) map_.emplace(std::string_view(o.entries[i].key), i);  // first wins
    }
    built_ = true;
  }
  size_t at = o.count;
  if (built_) {
    auto it = map_.find(k);
    if (it != map_.end()) at = it->second;
  } else {
    at = object_find(object, k);
  }
  if (at < o.count) {
    // Replacing keeps the entry's position and its key copy, so the map needs no update.
    replace_value(o.entries[at], value);
    return QZ_JSON_OK;
  }
  if (built_) map_.reserve(map_.size() + 1);  // may throw before the object changes
  QZ_JsonError rc = object_append(object, key, value);
  // The view must be of the copy the object now holds, not of the caller's key, which may not live
  // as long as the index.
  if (rc == QZ_JSON_OK && built_)
    map_.emplace(std::string_view(o.entries[o.count - 1].key), o.count - 1);
  return rc;
}

}  // namespace qz::json

namespace {

using qz::json::new_value;

bool is_container(const QZ_JsonValue* v) {
  return v->type == QZ_JSON_ARRAY || v->type == QZ_JSON_OBJECT;
}

bool valid_type(QZ_JsonType t) { return t >= QZ_JSON_NULL && t <= QZ_JSON_OBJECT; }

// A copy of one value without its elements (containers come back empty); null on failure.
QZ_JsonValue* copy_shallow(const QZ_JsonValue* src) {
  // A type outside the enum range makes the copy fail, as there is no telling which union member
  // would be live.
  if (!valid_type(src->type)) return nullptr;
  QZ_JsonValue* v = new_value(src->type);
  if (!v) return nullptr;
  switch (src->type) {
    case QZ_JSON_BOOL:
      v->data.boolean = src->data.boolean;
      break;
    case QZ_JSON_NUMBER:
      v->data.number = src->data.number;
      break;
    case QZ_JSON_STRING: {
      if (src->data.string) {
        v->data.string = qz::json::copy_text(src->data.string, std::strlen(src->data.string));
      }
      // Catches both a source string that is null and a failed copy, because new_value zeroed the
      // field. No text is held at this point, so a plain free is enough.
      if (!v->data.string) {
        std::free(v);
        return nullptr;
      }
      break;
    }
    default:
      break;
  }
  return v;
}

// Reads the object member for anything that is not an array, so callers must check is_container
// first.
size_t child_count(const QZ_JsonValue* v) {
  return v->type == QZ_JSON_ARRAY ? v->data.array.count : v->data.object.count;
}

// Element `i` of a container, and its key for objects.
const QZ_JsonValue* child_at(const QZ_JsonValue* v, size_t i, const char** key) {
  if (v->type == QZ_JSON_ARRAY) {
    *key = nullptr;
    return v->data.array.items[i];
  }
  *key = v->data.object.entries[i].key;
  return v->data.object.entries[i].value;
}

// Returns a complete copy or null, never a partial one. Each frame holds a source container, its
// copy, the next element to take and an index for the copy's keys. For {"a":[1]} the object's
// frame attaches an empty array under "a", then pushes a frame that fills it with 1.
QZ_JsonValue* copy_tree(const QZ_JsonValue* root) {
  QZ_JsonValue* out = copy_shallow(root);
  if (!out || !is_container(root)) return out;
  struct Frame {
    const QZ_JsonValue* src;
    QZ_JsonValue* dst;
    size_t next;
    qz::json::MemberIndex members;
  };
  // Growing the stack or a member map can throw, and the C callers above expect null instead. The
  // root copy is declared outside the block so the handler can release it.
  try {
    // Depth-first with an explicit stack: trees built by hand may nest arbitrarily deep. Each
    // new container joins its parent before it is filled, so releasing `out` frees everything.
    std::vector<Frame> stack;
    stack.push_back(Frame{root, out, 0, {}});
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next == child_count(f.src)) {
        stack.pop_back();
        continue;
      }
      const char* key = nullptr;
      // The position advances before any push, because push_back may move the frames and leave f
      // dangling; f is not used after the push below.
      const QZ_JsonValue* src = child_at(f.src, f.next++, &key);
      QZ_JsonValue* dst = src ? copy_shallow(src) : nullptr;
      // A null element, or an object entry without a key, makes the whole copy fail. At this point
      // dst is not attached to anything, so it is freed separately from out.
      if (!dst || (f.src->type == QZ_JSON_OBJECT && !key)) {
        json_free(dst);
        json_free(out);
        return nullptr;
      }
      // If a source object repeats a key, the later value replaces the earlier copy. That is sound
      // because the earlier subtree was finished and its frame popped before this element was
      // reached.
      QZ_JsonError rc = f.src->type == QZ_JSON_ARRAY ? json_array_push(f.dst, dst)
                                                     : f.members.set(f.dst, key, dst);
      if (rc != QZ_JSON_OK) {
        json_free(dst);
        json_free(out);
        return nullptr;
      }
      // Empty containers are already complete after the shallow copy, so they need no frame.
      if (is_container(src) && child_count(src) > 0) stack.push_back(Frame{src, dst, 0, {}});
    }
  } catch (...) {
    json_free(out);
    return nullptr;
  }
  return out;
}

// Reads a path segment as a non-negative decimal index the way strtol would accept the whole
// segment: optional leading whitespace, an optional sign, at least one digit, nothing after.
bool segment_index(std::string_view seg, size_t* out) {
  size_t i = 0;
  while (i < seg.size() && (seg[i] == ' ' || (seg[i] >= '\t' && seg[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < seg.size() && (seg[i] == '+' || seg[i] == '-')) negative = seg[i++] == '-';
  // Rejects an empty segment, one of whitespace alone and a lone sign, since none of them has a
  // digit.
  if (i == seg.size()) return false;
  size_t value = 0;
  bool saturated = false;
  // On overflow the scan goes on rather than stopping, so that a later non-digit still rejects the
  // segment.
  for (; i < seg.size(); ++i) {
    if (seg[i] < '0' || seg[i] > '9') return false;
    size_t next;
    if (!qz::checked_mul(value, size_t{10}, &next) ||
        !qz::checked_add(next, static_cast<size_t>(seg[i] - '0'), &next)) {
      saturated = true;
    } else {
      value = next;
    }
  }
  // "-0" passes as index 0 while "-3" is refused. An overflowing positive number becomes SIZE_MAX,
  // which can never be below an element count, so the lookup finds nothing.
  if (negative && (value != 0 || saturated)) return false;
  *out = saturated ? SIZE_MAX : value;
  return true;
}

}  // namespace

extern "C" {

QZ_API const char* json_error_string(QZ_JsonError error) {
  switch (error) {
    case QZ_JSON_OK:
      return "Success";
    case QZ_JSON_ERROR_NULL_INPUT:
      return "Null input";
    case QZ_JSON_ERROR_MEMORY:
      return "Memory allocation failed";
    case QZ_JSON_ERROR_UNEXPECTED_TOKEN:
      return "Unexpected token";
    case QZ_JSON_ERROR_UNEXPECTED_END:
      return "Unexpected end of input";
    case QZ_JSON_ERROR_INVALID_STRING:
      return "Invalid string";
    case QZ_JSON_ERROR_INVALID_NUMBER:
      return "Invalid number";
    case QZ_JSON_ERROR_INVALID_VALUE:
      return "Invalid value";
    case QZ_JSON_ERROR_NESTING_TOO_DEEP:
      return "Nesting too deep";
    case QZ_JSON_ERROR_KEY_NOT_FOUND:
      return "Key not found";
    case QZ_JSON_ERROR_TYPE_MISMATCH:
      return "Type mismatch";
    case QZ_JSON_ERROR_INDEX_OUT_OF_BOUNDS:
      return "Index out of bounds";
    default:
      return "Unknown error";
  }
}

QZ_API QZ_JsonValue* json_null(void) { return new_value(QZ_JSON_NULL); }
QZ_API QZ_JsonValue* json_array(void) { return new_value(QZ_JSON_ARRAY); }
QZ_API QZ_JsonValue* json_object(void) { return new_value(QZ_JSON_OBJECT); }

QZ_API QZ_JsonValue* json_bool(bool value) {
  QZ_JsonValue* v = new_value(QZ_JSON_BOOL);
  if (v) v->data.boolean = value;
  return v;
}

QZ_API QZ_JsonValue* json_number(double value) {
  QZ_JsonValue* v = new_value(QZ_JSON_NUMBER);
  if (v) v->data.number = value;
  return v;
}

// Copies the text, so the caller keeps its own buffer. Null input gives null, not a JSON null
// value.
QZ_API QZ_JsonValue* json_string(const char* value) {
  if (!value) return nullptr;
  QZ_JsonValue* v = new_value(QZ_JSON_STRING);
  if (!v) return nullptr;
  v->data.string = qz::json::copy_text(value, std::strlen(value));
  if (!v->data.string) {
    std::free(v);
    return nullptr;
  }
  return v;
}

static_assert(sizeof(size_t) >= sizeof(uintptr_t), "json_free chains values through a size_t");

// Takes the last element off the container at the head of the chain until that container is empty,
// then unlinks and frees it. For [[1],2] the 2 is freed first, the inner array goes to the head,
// its 1 and then the array itself are freed, and the outer array is finished last. Null is
// accepted. A value must have only one owner, or it would be freed twice.
QZ_API void json_free(QZ_JsonValue* value) {
  // Iterative and allocation-free, so any depth is released: containers still holding elements
  // are chained through their capacity field, which is no longer needed once release begins.
  QZ_JsonValue* pending = nullptr;
  auto release = [&pending](QZ_JsonValue* v) {
    if (!v) return;
    if (v->type == QZ_JSON_STRING) {
      std::free(v->data.string);
      std::free(v);
    } else if (v->type == QZ_JSON_ARRAY) {
      v->data.array.capacity = reinterpret_cast<uintptr_t>(pending);
      pending = v;
    } else if (v->type == QZ_JSON_OBJECT) {
      v->data.object.capacity = reinterpret_cast<uintptr_t>(pending);
      pending = v;
    } else {
      std::free(v);
    }
  };
  release(value);
  while (pending) {
    QZ_JsonValue* v = pending;
    if (v->type == QZ_JSON_ARRAY) {
      auto& a = v->data.array;
      if (a.count > 0) {
        // The count drops before the element is released, because release may put another
        // container at the head, and this one must not meet the same element again when its turn
        // returns.
        release(a.items[--a.count]);
        continue;
      }
      // The link to the next container lives inside v, so it has to be read before v is freed.
      pending = reinterpret_cast<QZ_JsonValue*>(a.capacity);
      std::free(a.items);
    } else {
      auto& o = v->data.object;
      if (o.count > 0) {
        QZ_JsonEntry& e = o.entries[--o.count];
        std::free(e.key);
        release(e.value);
        continue;
      }
      pending = reinterpret_cast<QZ_JsonValue*>(o.capacity);
      std::free(o.entries);
    }
    std::free(v);
  }
}

QZ_API QZ_JsonValue* json_copy(const QZ_JsonValue* value) {
  if (!value) return nullptr;
  return copy_tree(value);
}

QZ_API bool json_is_null(const QZ_JsonValue* v) { return v && v->type == QZ_JSON_NULL; }
QZ_API bool json_is_bool(const QZ_JsonValue* v) { return v && v->type == QZ_JSON_BOOL; }
QZ_API bool json_is_number(const QZ_JsonValue* v) { return v && v->type == QZ_JSON_NUMBER; }
QZ_API bool json_is_string(const QZ_JsonValue* v) { return v && v->type == QZ_JSON_STRING; }
QZ_API bool json_is_array(const QZ_JsonValue* v) { return v && v->type == QZ_JSON_ARRAY; }
QZ_API bool json_is_object(const QZ_JsonValue* v) { return v && v->type == QZ_JSON_OBJECT; }

// On any error *out is left as it was. The same holds for json_get_number.
QZ_API QZ_JsonError json_get_bool(const QZ_JsonValue* value, bool* out) {
  if (!value || !out) return QZ_JSON_ERROR_NULL_INPUT;
  if (value->type != QZ_JSON_BOOL) return QZ_JSON_ERROR_TYPE_MISMATCH;
  *out = value->data.boolean;
  return QZ_JSON_OK;
}

QZ_API QZ_JsonError json_get_number(const QZ_JsonValue* value, double* out) {
  if (!value || !out) return QZ_JSON_ERROR_NULL_INPUT;
  if (value->type != QZ_JSON_NUMBER) return QZ_JSON_ERROR_TYPE_MISMATCH;
  *out = value->data.number;
  return QZ_JSON_OK;
}

QZ_API const char* json_get_string(const QZ_JsonValue* value) {
  return json_is_string(value) ? value->data.string : nullptr;
}

// On QZ_JSON_OK the array owns the value; on any error the caller still does.
QZ_API QZ_JsonError json_array_push(QZ_JsonValue* array, QZ_JsonValue* value) {
  if (!array || !value) return QZ_JSON_ERROR_NULL_INPUT;
  if (array->type != QZ_JSON_ARRAY) return QZ_JSON_ERROR_TYPE_MISMATCH;
  auto& a = array->data.array;
  if (a.count == a.capacity) {
    void* buf = a.items;
    if (!qz::json::grow(&buf, &a.capacity, sizeof(QZ_JsonValue*))) return QZ_JSON_ERROR_MEMORY;
    a.items = static_cast<QZ_JsonValue**>(buf);
  }
  a.items[a.count++] = value;
  return QZ_JSON_OK;
}

QZ_API QZ_JsonValue* json_array_get(const QZ_JsonValue* array, size_t index) {
  if (!json_is_array(array) || index >= array->data.array.count) return nullptr;
  return array->data.array.items[index];
}

QZ_API size_t json_array_length(const QZ_JsonValue* array) {
  return json_is_array(array) ? array->data.array.count : 0;
}

// The object owns the value only on QZ_JSON_OK. An existing key keeps its place and has its old
// value freed, so pointers obtained earlier from json_object_get for that key become invalid.
QZ_API QZ_JsonError json_object_set(QZ_JsonValue* object, const char* key, QZ_JsonValue* value) {
  if (!object || !key || !value) return QZ_JSON_ERROR_NULL_INPUT;
  if (object->type != QZ_JSON_OBJECT) return QZ_JSON_ERROR_TYPE_MISMATCH;
  size_t at = qz::json::object_find(object, key);
  if (at < object->data.object.count) {
    QZ_JsonEntry& e = object->data.object.entries[at];
    QZ_JsonValue* old = e.value;
    e.value = value;
    if (old != value) json_free(old);
    return QZ_JSON_OK;
  }
  return qz::json::object_append(object, key, value);
}

QZ_API QZ_JsonValue* json_object_get(const QZ_JsonValue* object, const char* key) {
  if (!json_is_object(object) || !key) return nullptr;
  size_t at = qz::json::object_find(object, key);
  return at < object->data.object.count ? object->data.object.entries[at].value : nullptr;
}

QZ_API bool json_object_has(const QZ_JsonValue* object, const char* key) {
  return json_object_get(object, key) != nullptr;
}

QZ_API size_t json_object_length(const QZ_JsonValue* object) {
  return json_is_object(object) ? object->data.object.count : 0;
}

// Walks dot-separated segments, taking each as a key in an object or an index in an array:
// "items.1.name" reads items, its second element, then name. Empty segments are skipped, so "a..b"
// equals "a.b" and "" returns the root. A key that itself contains a dot cannot be reached. The
// result still belongs to the tree and must not be freed by the caller.
QZ_API QZ_JsonValue* json_get_path(const QZ_JsonValue* root, const char* path) {
  if (!root || !path) return nullptr;
  const QZ_JsonValue* cur = root;
  std::string_view rest(path);
  while (cur) {
    size_t dot = rest.find('.');
    std::string_view seg = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    if (!seg.empty()) {
      if (cur->type == QZ_JSON_OBJECT) {
        size_t at = qz::json::object_find(cur, seg);
        cur = at < cur->data.object.count ? cur->data.object.entries[at].value : nullptr;
      } else if (cur->type == QZ_JSON_ARRAY) {
        size_t index;
        cur = segment_index(seg, &index) && index < cur->data.array.count
                  ? cur->data.array.items[index]
                  : nullptr;
      } else {
        cur = nullptr;
      }
    }
    // Tests dot rather than rest, since rest is empty both after the last segment and after a
    // trailing dot.
    if (dot == std::string_view::npos) break;
  }
  return const_cast<QZ_JsonValue*>(cur);
}

QZ_API const char* json_get_string_path(const QZ_JsonValue* root, const char* path) {
  return json_get_string(json_get_path(root, path));
}

}  // extern "C"
