/* JSON values: a tree of values, a strict parser with a nesting limit, builders and accessors,
 * deep copy and release, a compact and an indented writer, and lookup by dotted path.
 *
 * Every operation is a plain function over trees the caller owns; there is no shared state, so
 * different trees may be used on different threads at once, and one tree may be read by several
 * threads at once while nobody changes it. Every operation accepts null arguments as documented
 * and never aborts. Numbers are read and written the same way whatever the host's locale. */
#ifndef QZ_FEATURES_JSON_H
#define QZ_FEATURES_JSON_H

#include <stdbool.h>
#include <stddef.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

/* The kind of a value, stored as an int. */
typedef int QZ_JsonType;
enum {
  QZ_JSON_NULL = 0,
  QZ_JSON_BOOL = 1,
  QZ_JSON_NUMBER = 2,
  QZ_JSON_STRING = 3,
  QZ_JSON_ARRAY = 4,
  QZ_JSON_OBJECT = 5
};

/* Result codes. No operation here returns KEY_NOT_FOUND or INDEX_OUT_OF_BOUNDS (missing keys and
 * indices give null); they exist for callers' own use. */
typedef int QZ_JsonError;
enum {
  QZ_JSON_OK = 0,
  QZ_JSON_ERROR_NULL_INPUT = -1,
  QZ_JSON_ERROR_MEMORY = -2,
  QZ_JSON_ERROR_UNEXPECTED_TOKEN = -3,
  QZ_JSON_ERROR_UNEXPECTED_END = -4,
  QZ_JSON_ERROR_INVALID_STRING = -5,
  QZ_JSON_ERROR_INVALID_NUMBER = -6,
  QZ_JSON_ERROR_INVALID_VALUE = -7,
  QZ_JSON_ERROR_NESTING_TOO_DEEP = -8,
  QZ_JSON_ERROR_KEY_NOT_FOUND = -9,
  QZ_JSON_ERROR_TYPE_MISMATCH = -10,
  QZ_JSON_ERROR_INDEX_OUT_OF_BOUNDS = -11
};

struct QZ_JsonEntry;

/* One value. A value owns everything below it; a NULL value carries no data. */
typedef struct QZ_JsonValue {
  QZ_JsonType type;
  union {
    bool boolean;  /* BOOL */
    double number; /* NUMBER: every JSON number is held as a double */
    char* string;  /* STRING: owned, NUL-terminated */
    struct {
      struct QZ_JsonValue** items; /* owned elements */
      size_t count;
      size_t capacity;
    } array; /* ARRAY */
    struct {
      struct QZ_JsonEntry* entries;
      size_t count;
      size_t capacity;
    } object; /* OBJECT */
  } data;
} QZ_JsonValue;

/* One object member: an owned copy of the key and the owned value. Members stay in the order in
 * which their keys were first set; keys are unique within an object. */
typedef struct QZ_JsonEntry {
  char* key;
  QZ_JsonValue* value;
} QZ_JsonEntry;

/* Parses one JSON value from a NUL-terminated text; only whitespace may follow it. Returns a new
 * tree (release with json_free), or null; the code (0 on success, the first failure met
 * otherwise) is stored through `error` when it is not null. A null text gives -1; nesting of more
 * than 128 arrays or objects gives QZ_JSON_ERROR_NESTING_TOO_DEEP.
 * Strings: escapes are decoded to UTF-8. A \uD800-\uDBFF escape must be followed by a
 * \uDC00-\uDFFF one (the pair is one character); a lone or reversed surrogate escape has no
 * UTF-8 form and is refused with QZ_JSON_ERROR_INVALID_STRING. Bytes from 0x80 up are kept as
 * they stand, unchecked. \u0000 is valid JSON and accepted, but the NUL-terminated text of the
 * value (json_get_string, json_stringify) ends there, and a key is cut at it; the library's own
 * readers whose strings become keys, values, names or paths refuse such strings instead. */
QZ_API QZ_JsonValue* json_parse(const char* json_str, QZ_JsonError* error);

/* Writes a tree as JSON text: compact, or indented by two spaces per level when `pretty`.
 * NaN and infinities are written as null; integral values below 2^53 in magnitude without a
 * fraction, others with 17 significant digits. A null value writes "null". Returns a new
 * malloc-allocated string (release with free), or null on memory exhaustion or a value whose type
 * is outside 0 to 5. */
QZ_API char* json_stringify(const QZ_JsonValue* value, bool pretty);

/* The constant text of a code; "Unknown error" for codes outside the table. */
QZ_API const char* json_error_string(QZ_JsonError error);

/* New values owned by the caller, or null on memory exhaustion. json_string copies the text and
 * gives null for a null text. */
QZ_API QZ_JsonValue* json_null(void);
QZ_API QZ_JsonValue* json_bool(bool value);
QZ_API QZ_JsonValue* json_number(double value);
QZ_API QZ_JsonValue* json_string(const char* value);
QZ_API QZ_JsonValue* json_array(void);
QZ_API QZ_JsonValue* json_object(void);

/* Releases a value and everything below it; null is ignored. Works for any depth. */
QZ_API void json_free(QZ_JsonValue* value);

/* A new deep copy owned by the caller; null for a null value, a type outside 0 to 5 anywhere in
 * the tree, or memory exhaustion (nothing is left allocated). */
QZ_API QZ_JsonValue* json_copy(const QZ_JsonValue* value);

/* Whether the value is non-null and of that type. */
QZ_API bool json_is_null(const QZ_JsonValue* value);
QZ_API bool json_is_bool(const QZ_JsonValue* value);
QZ_API bool json_is_number(const QZ_JsonValue* value);
QZ_API bool json_is_string(const QZ_JsonValue* value);
QZ_API bool json_is_array(const QZ_JsonValue* value);
QZ_API bool json_is_object(const QZ_JsonValue* value);

/* 0 and the value in *out; -1 for a null argument; -10 for another type. */
QZ_API QZ_JsonError json_get_bool(const QZ_JsonValue* value, bool* out);
QZ_API QZ_JsonError json_get_number(const QZ_JsonValue* value, double* out);
/* The text (borrowed, valid while the tree is unchanged), or null when not a string. */
QZ_API const char* json_get_string(const QZ_JsonValue* value);

/* Appends `value` to an array and takes it over on 0; on any other result the caller still owns
 * it. -1 null argument; -10 not an array; -2 no memory. */
QZ_API QZ_JsonError json_array_push(QZ_JsonValue* array, QZ_JsonValue* value);
/* The element at `index` (borrowed), or null when not an array or the index is at or past the
 * count. */
QZ_API QZ_JsonValue* json_array_get(const QZ_JsonValue* array, size_t index);
/* The element count, or 0 when not an array. */
QZ_API size_t json_array_length(const QZ_JsonValue* array);

/* Sets member `key` (copied) to `value`, taking the value over on 0; on any other result the
 * caller still owns it. An existing key has its old value released and keeps its position; a new
 * key is appended. -1 null argument; -10 not an object; -2 no memory (object unchanged). */
QZ_API QZ_JsonError json_object_set(QZ_JsonValue* object, const char* key, QZ_JsonValue* value);
/* The member's value (borrowed), or null when absent or not an object. */
QZ_API QZ_JsonValue* json_object_get(const QZ_JsonValue* object, const char* key);
/* Whether json_object_get would give a value. */
QZ_API bool json_object_has(const QZ_JsonValue* object, const char* key);
/* The member count, or 0 when not an object. */
QZ_API size_t json_object_length(const QZ_JsonValue* object);

/* Looks a value up by a path of segments separated by '.', empty segments skipped: an object
 * segment names a member, an array segment is a non-negative decimal index. Returns the value
 * (borrowed), the root itself for a path without segments, or null for a null root or path, a
 * missing member or index, or a segment that does not fit the value it meets. */
QZ_API QZ_JsonValue* json_get_path(const QZ_JsonValue* root, const char* path);
/* json_get_string of json_get_path. */
QZ_API const char* json_get_string_path(const QZ_JsonValue* root, const char* path);

QZ_EXTERN_C_END

#endif
