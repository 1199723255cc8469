// Collection schemas: fields, validation of key/value strings, differences, the "QZSC" stream and
// the JSON description.
#include "api/schema.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/file_header.hpp"
#include "core/io.hpp"
#include "core/json_ptr.hpp"
#include "core/number.hpp"
#include "features/json.h"

namespace {

// One byte of each array is kept for the terminating zero, so these are the longest texts a field
// can hold.
constexpr size_t kNameMax = sizeof(QZ_SchemaField::name) - 1;
constexpr size_t kDefaultMax = sizeof(QZ_SchemaField::default_value) - 1;
constexpr size_t kSchemaInitialCapacity = 8;
// Size of one field in the stream: name, type, required flag and default, in the order schema_save
// writes them, 328 bytes in all. schema_save writes the arrays at their full size, so changing an
// array's length in QZ_SchemaField changes the format and has to be matched here.
constexpr size_t kStreamFieldBytes = 64 + 4 + 4 + 256;
// The version is the schema's own: any one is written and read.
constexpr qz::FileHeader kSchemaHeader{qz::Magic("QZSC"), 0, 0, UINT32_MAX};

// The type as the raw number stored: a C caller may put any value in the enum field.
int32_t raw_type(const QZ_SchemaField& f) {
  int32_t t;
  static_assert(sizeof f.type == sizeof t);
  std::memcpy(&t, &f.type, sizeof t);
  return t;
}

// Copies the bytes so that a number outside the enumerators is stored unchanged, as raw_type reads
// it back.
void set_raw_type(QZ_SchemaField& f, int32_t t) { std::memcpy(&f.type, &t, sizeof t); }

// Returns the first match in field order, or SIZE_MAX, which can never be a valid index. The
// comparison is exact and case-sensitive.
size_t find_linear(const QZ_Schema* s, const char* name) {
  for (size_t i = 0; i < s->field_count; ++i) {
    if (std::strcmp(s->fields[i].name, name) == 0) return i;
  }
  return SIZE_MAX;
}

// Name lookups for the operations that look up many names at once: a hash of the names once the
// schema has more than a few fields, so validation and diffs stay linear.
class FieldIndex {
 public:
  // The map's keys are views into the schema's own name arrays, so the schema must neither change
  // nor be freed while the index is in use. emplace keeps the first of two equal names, which
  // matches what find_linear would return.
  explicit FieldIndex(const QZ_Schema* s) : s_(s) {
    if (s->field_count <= kLinearLimit) return;
    map_.reserve(s->field_count);
    for (size_t i = 0; i < s->field_count; ++i) map_.emplace(s->fields[i].name, i);
  }
  // Index of the field named `name`, or SIZE_MAX.
  size_t find(const char* name) const {
    // Must use the same limit as the constructor: at 16 fields or fewer the map was never filled
    // and only the scan can find a name, while from 17 on the map answers.
    if (s_->field_count <= kLinearLimit) return find_linear(s_, name);
    auto it = map_.find(name);
    return it == map_.end() ? SIZE_MAX : it->second;
  }

 private:
  static constexpr size_t kLinearLimit = 16;
  const QZ_Schema* s_;
  std::unordered_map<std::string_view, size_t> map_;
};

// A schema with `capacity` fields allocated, or null.
QZ_Schema* new_schema(uint32_t version, size_t capacity) {
  auto* s = static_cast<QZ_Schema*>(std::calloc(1, sizeof(QZ_Schema)));
  if (!s) return nullptr;
  // Callers pass a capacity of at least 1, because calloc may return null for zero elements and
  // that would look like a lack of memory here.
  s->fields = static_cast<QZ_SchemaField*>(std::calloc(capacity, sizeof(QZ_SchemaField)));
  if (!s->fields) {
    std::free(s);
    return nullptr;
  }
  s->version = version;
  s->field_capacity = capacity;
  return s;
}

// Appends a field whose name is known to be new; false (schema unchanged) when growth fails.
bool append_field(QZ_Schema* s, const char* name, int32_t type, int required,
                  const char* default_value) {
  if (s->field_count == s->field_capacity) {
    // An array without capacity starts at 8 fields; otherwise the capacity doubles, for instance
    // from 8 to 16. Both the doubling and the size in bytes are checked for overflow before
    // anything is allocated.
    size_t cap = s->field_capacity ? 0 : kSchemaInitialCapacity, bytes;
    if ((cap == 0 && !qz::checked_mul(s->field_capacity, size_t{2}, &cap)) ||
        !qz::checked_mul(cap, sizeof(QZ_SchemaField), &bytes)) {
      return false;
    }
    // realloc leaves the old block intact when it fails, so the pointer and the capacity are
    // replaced only after success. When it succeeds the array may have moved, and pointers to
    // fields taken earlier are no longer valid.
    void* grown = std::realloc(s->fields, bytes);
    if (!grown) return false;
    s->fields = static_cast<QZ_SchemaField*>(grown);
    s->field_capacity = cap;
  }
  QZ_SchemaField& f = s->fields[s->field_count];
  // Memory gained through realloc is uninitialised, and a slot freed by schema_remove_field still
  // holds old data. Zeroing it also supplies the terminators, since the copies below stop one byte
  // short of the arrays' ends.
  std::memset(&f, 0, sizeof f);
  std::memcpy(f.name, name, strnlen(name, kNameMax));
  set_raw_type(f, type);
  f.required = required;
  if (default_value)
    std::memcpy(f.default_value, default_value, strnlen(default_value, kDefaultMax));
  ++s->field_count;
  return true;
}

// The whole text must be a decimal number: "42" passes, "42x" stops at the x and fails, and an
// empty text is refused up front. The range is that of long on the platform.
bool fits_int(const char* v) {
  if (*v == '\0') return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // otherwise refuse a good value.
  errno = 0;
  (void)std::strtol(v, &end, 10);
  return errno != ERANGE && *end == '\0';
}

// Follows the same scheme as fits_int: the text must be consumed to its end, and a value reported
// as out of range is refused.
bool fits_float(const char* v) {
  if (*v == '\0') return false;
  char* end = nullptr;
  errno = 0;
  (void)qz::c_strtod(v, &end);
  return errno != ERANGE && *end == '\0';
}

// Booleans are matched exactly, so "TRUE" or "yes" fails. A type number outside the four known
// ones accepts no value at all.
bool fits_type(int32_t type, const char* v) {
  switch (type) {
    case QZ_SCHEMA_STRING:
      return true;
    case QZ_SCHEMA_INT:
      return fits_int(v);
    case QZ_SCHEMA_FLOAT:
      return fits_float(v);
    case QZ_SCHEMA_BOOL:
      return std::strcmp(v, "true") == 0 || std::strcmp(v, "false") == 0 ||
             std::strcmp(v, "1") == 0 || std::strcmp(v, "0") == 0;
    default:
      return false;
  }
}

// A raw number outside the enum still gets a text, so schema_to_json can describe any schema held
// in memory.
const char* type_text(int32_t type) {
  switch (type) {
    case QZ_SCHEMA_STRING:
      return "string";
    case QZ_SCHEMA_INT:
      return "int";
    case QZ_SCHEMA_FLOAT:
      return "float";
    case QZ_SCHEMA_BOOL:
      return "bool";
    default:
      return "unknown";
  }
}

// `kind` is 0 for added, 1 for removed and 2 for a changed type. Callers pass 0 for the side on
// which the field does not exist; that is only a filler, so a reader of the entry should look at
// the flags before the types.
void fill_diff(QZ_SchemaDiff& d, const char* name, int kind, int32_t old_type, int32_t new_type) {
  std::memset(&d, 0, sizeof d);
  std::memcpy(d.name, name, strnlen(name, sizeof d.name - 1));
  if (kind == 0) d.added = 1;
  if (kind == 1) d.removed = 1;
  if (kind == 2) d.type_changed = 1;
  std::memcpy(&d.old_type, &old_type, sizeof old_type);
  std::memcpy(&d.new_type, &new_type, sizeof new_type);
}

using Json = qz::JsonPtr;

// Takes `v` into `object` under `key`; throws on no memory so the caller's tree is released.
void put(QZ_JsonValue* object, const char* key, QZ_JsonValue* v) {
  // Owned from the start, so the value is freed if the set fails. Ownership is given up only once
  // the object has taken it.
  Json owned(v);
  if (!owned || json_object_set(object, key, owned.get()) != QZ_JSON_OK) throw std::bad_alloc();
  owned.release();
}

}  // namespace

extern "C" {

QZ_API QZ_Schema* schema_create(uint32_t version) {
  return new_schema(version, kSchemaInitialCapacity);
}

QZ_API void schema_destroy(QZ_Schema* schema) {
  if (!schema) return;
  // The array goes first, because its pointer lives in the struct freed next.
  std::free(schema->fields);
  std::free(schema);
}

QZ_API QZ_Schema* schema_copy(const QZ_Schema* schema) {
  // A count above the capacity would make the copy below write past the new array, so such a
  // schema is refused.
  if (!schema || schema->field_count > schema->field_capacity) return nullptr;
  // The copy keeps the spare capacity of the source, with a minimum of 1 for a source that has
  // none.
  QZ_Schema* c = new_schema(schema->version, schema->field_capacity ? schema->field_capacity : 1);
  if (!c) return nullptr;
  if (schema->field_count) {
    std::memcpy(c->fields, schema->fields, schema->field_count * sizeof(QZ_SchemaField));
  }
  c->field_count = schema->field_count;
  return c;
}

// The type is stored without a range check and the default without being tested against the type.
// Returns -1 for a null argument, a name already present or failed growth, and the schema is
// unchanged in each case.
QZ_API int schema_add_field(QZ_Schema* schema, const char* name, QZ_SchemaFieldType type,
                            int required, const char* default_value) {
  if (!schema || !name) return -1;
  int32_t raw;
  static_assert(sizeof type == sizeof raw);
  std::memcpy(&raw, &type, sizeof raw);
  // Uniqueness is of the stored (cut) name, so two long names sharing 63 characters collide.
  char cut[kNameMax + 1] = {};
  std::memcpy(cut, name, strnlen(name, kNameMax));
  if (find_linear(schema, cut) != SIZE_MAX) return -1;
  return append_field(schema, cut, raw, required, default_value) ? 0 : -1;
}

QZ_API int schema_remove_field(QZ_Schema* schema, const char* name) {
  if (!schema || !name) return -1;
  size_t i = find_linear(schema, name);
  if (i == SIZE_MAX) return -1;
  // Closes the gap and keeps the order of the remaining fields. Removing index 1 of 3 moves one
  // field down; removing the last moves zero bytes. The capacity stays as it was for later
  // additions.
  std::memmove(schema->fields + i, schema->fields + i + 1,
               (schema->field_count - i - 1) * sizeof(QZ_SchemaField));
  --schema->field_count;
  return 0;
}

QZ_API int schema_has_field(const QZ_Schema* schema, const char* name) {
  return schema && name && find_linear(schema, name) != SIZE_MAX ? 1 : 0;
}

// The pointer leads into the schema's own array. Adding a field may move that array, removing one
// may put a different field at the same address, and destroying the schema frees it, so don't keep
// it across such calls.
QZ_API const QZ_SchemaField* schema_get_field(const QZ_Schema* schema, const char* name) {
  if (!schema || !name) return nullptr;
  size_t i = find_linear(schema, name);
  return i == SIZE_MAX ? nullptr : &schema->fields[i];
}

QZ_API size_t schema_field_count(const QZ_Schema* schema) {
  return schema ? schema->field_count : 0;
}

// Returns 0 when the pairs satisfy the schema and -1 otherwise. Null keys and keys the schema
// doesn't know are ignored. With a count of 0 the keys may be null, and only the required fields
// decide.
QZ_API int schema_validate(const QZ_Schema* schema, const char** keys, const char** values,
                           size_t count) {
  if (!schema || (!keys && count > 0)) return -1;
  return qz::guarded(-1, [&] {
    FieldIndex index(schema);
    // One pass over the pairs marks the fields named and checks the values; the required fields
    // are then those left unmarked.
    std::vector<bool> named(schema->field_count, false);
    for (size_t p = 0; p < count; ++p) {
      if (!keys[p]) continue;
      size_t f = index.find(keys[p]);
      if (f == SIZE_MAX) continue;
      // Marked before the value is looked at, so a key with a null value satisfies a required
      // field and skips the type check. If a key is repeated, each of its values is checked.
      named[f] = true;
      if (!values || !values[p]) continue;
      if (!fits_type(raw_type(schema->fields[f]), values[p])) return -1;
    }
    for (size_t f = 0; f < schema->field_count; ++f) {
      if (schema->fields[f].required && !named[f]) return -1;
    }
    return 0;
  });
}

// Returns the number of entries written: additions and type changes in the order of the new
// schema, then removals in the order of the old one. From a:int, b:string to a:float, c:bool the
// entries are a changed, c added, b removed, and the result is 3. Changes to the required flag or
// the default are not reported. A result equal to max_diffs may mean the list was cut short.
QZ_API int schema_diff(const QZ_Schema* old_schema, const QZ_Schema* new_schema,
                       QZ_SchemaDiff* diffs, size_t max_diffs) {
  if (!old_schema || !new_schema || !diffs || max_diffs == 0) return -1;
  return qz::guarded(-1, [&] {
    size_t n = 0;
    FieldIndex in_old(old_schema);
    for (size_t i = 0; i < new_schema->field_count && n < max_diffs; ++i) {
      const QZ_SchemaField& f = new_schema->fields[i];
      size_t o = in_old.find(f.name);
      if (o == SIZE_MAX) {
        fill_diff(diffs[n++], f.name, 0, 0, raw_type(f));
      } else if (raw_type(old_schema->fields[o]) != raw_type(f)) {
        fill_diff(diffs[n++], f.name, 2, raw_type(old_schema->fields[o]), raw_type(f));
      }
    }
    if (n < max_diffs) {
      // The second index is built only if there is still room for removals.
      FieldIndex in_new(new_schema);
      for (size_t i = 0; i < old_schema->field_count && n < max_diffs; ++i) {
        const QZ_SchemaField& f = old_schema->fields[i];
        if (in_new.find(f.name) == SIZE_MAX) fill_diff(diffs[n++], f.name, 1, raw_type(f), 0);
      }
    }
    return n > static_cast<size_t>(INT32_MAX) ? -1 : static_cast<int>(n);
  });
}

// Returns 0 if each old field is kept with its type or was optional and is gone; otherwise -1,
// which is also the answer to a null argument. Fields that exist only in the new schema are not
// considered, even required ones.
QZ_API int schema_is_compatible(const QZ_Schema* old_schema, const QZ_Schema* new_schema) {
  if (!old_schema || !new_schema) return -1;
  return qz::guarded(-1, [&] {
    FieldIndex in_new(new_schema);
    for (size_t i = 0; i < old_schema->field_count; ++i) {
      const QZ_SchemaField& f = old_schema->fields[i];
      size_t n = in_new.find(f.name);
      if (n == SIZE_MAX) {
        if (f.required) return -1;
      } else if (raw_type(new_schema->fields[n]) != raw_type(f)) {
        return -1;
      }
    }
    return 0;
  });
}

QZ_API int schema_save(const QZ_Schema* schema, FILE* out) {
  // The count is stored in 32 bits, so a larger one is refused before anything is written.
  if (!schema || !out || schema->field_count > UINT32_MAX) return -1;
  qz::Writer w(out);
  kSchemaHeader.write(w, schema->version);
  w.u32(static_cast<uint32_t>(schema->field_count));
  // The loop stops at the first failed write; the final result comes from the writer's state. The
  // stream stays open and belongs to the caller.
  for (size_t i = 0; i < schema->field_count && w.ok(); ++i) {
    const QZ_SchemaField& f = schema->fields[i];
    // The whole fields, zero-padded after the text whatever the bytes behind it hold.
    char name[sizeof f.name] = {};
    char def[sizeof f.default_value] = {};
    std::memcpy(name, f.name, strnlen(f.name, kNameMax));
    std::memcpy(def, f.default_value, strnlen(f.default_value, kDefaultMax));
    w.bytes(name, sizeof name);
    w.i32(raw_type(f));
    w.i32(f.required);
    w.bytes(def, sizeof def);
  }
  // A write that the stream only buffered can still fail when it reaches the file.
  if (w.ok() && std::fflush(out) != 0) w.fail();
  return w.ok() ? 0 : -1;
}

QZ_API QZ_Schema* schema_load(FILE* in) {
  if (!in) return nullptr;
  return qz::guarded<QZ_Schema*>(nullptr, [&]() -> QZ_Schema* {
    qz::Reader r(in);
    uint32_t version, n;
    // The count comes from the stream, so it is checked against the record size before the loop
    // relies on it.
    if (!kSchemaHeader.read(r, &version) || !r.u32(n) || !r.count(n, kStreamFieldBytes)) {
      return nullptr;
    }
    // Owned from here on, so each early return below releases the partly filled schema.
    std::unique_ptr<QZ_Schema, void (*)(QZ_Schema*)> s(schema_create(version), schema_destroy);
    if (!s) return nullptr;
    std::unordered_set<std::string> names;
    for (uint32_t i = 0; i < n; ++i) {
      QZ_SchemaField f;
      int32_t type, required;
      if (!r.bytes(f.name, sizeof f.name) || !r.i32(type) || !r.i32(required) ||
          !r.bytes(f.default_value, sizeof f.default_value)) {
        return nullptr;
      }
      // Bytes from a stream need not contain a zero, and the name is used as a C string just
      // below, so both texts are terminated before use.
      f.name[kNameMax] = '\0';
      f.default_value[kDefaultMax] = '\0';
      // The cast to unsigned covers both ends in one test: -1 becomes 4294967295 and is refused
      // like any number above the last enumerator.
      if (static_cast<uint32_t>(type) > QZ_SCHEMA_BOOL) return nullptr;
      // append_field relies on the name being new, so a repeated one rejects the whole stream. The
      // set keeps this check from scanning all earlier fields for each new one.
      if (!names.emplace(f.name).second) return nullptr;
      if (!append_field(s.get(), f.name, type, required, f.default_value)) return nullptr;
    }
    return s.release();
  });
}

QZ_API char* schema_to_json(const QZ_Schema* schema) {
  if (!schema) return nullptr;
  return qz::guarded<char*>(nullptr, [&]() -> char* {
    // The JSON library's compact writer escapes strings exactly as this text needs and prints a
    // u32 version as its plain decimal digits.
    Json root(json_object());
    if (!root) return nullptr;
    put(root.get(), "version", json_number(static_cast<double>(schema->version)));
    QZ_JsonValue* fields = json_array();
    // The root owns the array from here on; `fields` remains as a borrowed pointer for the pushes
    // below. If json_array returned null, put throws before it is used.
    put(root.get(), "fields", fields);
    for (size_t i = 0; i < schema->field_count; ++i) {
      const QZ_SchemaField& f = schema->fields[i];
      char name[sizeof f.name] = {};
      char def[sizeof f.default_value] = {};
      std::memcpy(name, f.name, strnlen(f.name, kNameMax));
      std::memcpy(def, f.default_value, strnlen(f.default_value, kDefaultMax));
      Json field(json_object());
      if (!field) return nullptr;
      put(field.get(), "name", json_string(name));
      put(field.get(), "type", json_string(type_text(raw_type(f))));
      put(field.get(), "required", json_bool(f.required != 0));
      put(field.get(), "default", json_string(def));
      if (json_array_push(fields, field.get()) != QZ_JSON_OK) return nullptr;
      // The array has taken the object, so the local owner must let go or it would be freed twice.
      field.release();
    }
    return json_stringify(root.get(), false);
  });
}

}  // extern "C"
