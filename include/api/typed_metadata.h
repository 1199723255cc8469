/* Typed metadata values: null, string, 64-bit integer, 64-bit float, boolean, array and object
 * values nested to any depth, with constructors, accessors, comparisons and predicates for
 * filtering, deep copy and release, a compact binary encoding and a short text form. A
 * QZ_TypedMetadata entry pairs a key with a value and links to the next entry.
 *
 * A plain value library: no locks, no global state. A QZ_TypedValue record is passed and returned
 * by value and owns its contents (texts, elements, keys and members, all malloc-allocated);
 * typed_value_free releases them. Texts are zero-terminated. Numbers are printed in the C locale
 * whatever locale the host has set. Nothing prints.
 *
 * Binary encoding of a value, little-endian, a one-byte tag (the QZ_MetaType number) then:
 *   0 null    nothing
 *   1 string  u32 byte length n, n bytes (no terminator; a string without text has n = 0)
 *   2 int64   8 bytes, two's complement
 *   3 float64 8 bytes, IEEE-754 binary64
 *   4 bool    1 byte, 0 or 1 (any non-zero byte reads as true)
 *   5 array   u32 count, u8 element type, then count encoded values
 *   6 object  u32 count, then count times: u32 key length, the key bytes, the encoded value
 * A metadata entry is a u32 key length, the key bytes, then the encoded value (the next link is
 * not encoded). At most 128 arrays and objects nest inside one another in an encoding. */
#ifndef QZ_API_TYPED_METADATA_H
#define QZ_API_TYPED_METADATA_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

typedef enum QZ_MetaType {
  QZ_META_TYPE_NULL = 0,
  QZ_META_TYPE_STRING = 1,
  QZ_META_TYPE_INT64 = 2,
  QZ_META_TYPE_FLOAT64 = 3,
  QZ_META_TYPE_BOOL = 4,
  QZ_META_TYPE_ARRAY = 5,
  QZ_META_TYPE_OBJECT = 6
} QZ_MetaType;

/* One value. `string_val` may be null (a string without text). An array's `items` hold `count` of
 * `capacity` values; `element_type` is declared by its creator and not enforced. An object's
 * `keys` and `values` are parallel, `count` of `capacity`; keys are unique and keep their
 * insertion order. */
typedef struct QZ_TypedValue {
  QZ_MetaType type;
  union {
    char* string_val;
    int64_t int_val;
    double float_val;
    bool bool_val;
    struct {
      struct QZ_TypedValue* items;
      size_t count;
      size_t capacity;
      QZ_MetaType element_type;
    } array_val;
    struct {
      char** keys;
      struct QZ_TypedValue* values;
      size_t count;
      size_t capacity;
    } object_val;
  } data;
} QZ_TypedValue;

/* One list entry: an owned key, an owned value, the next entry. */
typedef struct QZ_TypedMetadata {
  char* key;
  QZ_TypedValue value;
  struct QZ_TypedMetadata* next;
} QZ_TypedMetadata;

/* Constructors. typed_string copies the text (a null text, or a failed copy, gives a string
 * without text); typed_array and typed_object give empty containers. */
QZ_API QZ_TypedValue typed_null(void);
QZ_API QZ_TypedValue typed_string(const char* str);
QZ_API QZ_TypedValue typed_int(int64_t value);
QZ_API QZ_TypedValue typed_float(double value);
QZ_API QZ_TypedValue typed_bool(bool value);
QZ_API QZ_TypedValue typed_array(QZ_MetaType element_type);
QZ_API QZ_TypedValue typed_object(void);

/* The element at `index` (borrowed, valid until the array changes), or null when not an array or
 * the index is at or past the count. */
QZ_API const QZ_TypedValue* typed_array_get(const QZ_TypedValue* array, size_t index);
/* The element count; 0 when not an array. */
QZ_API size_t typed_array_length(const QZ_TypedValue* array);
/* Appends a deep copy of `item` (capacity 4 at first, then doubled). 0; -1 when not an array,
 * item is null or growth fails (the array then as it was). */
QZ_API int typed_array_push(QZ_TypedValue* array, const QZ_TypedValue* item);

/* The value stored under `key` (exact match; borrowed), or null. */
QZ_API const QZ_TypedValue* typed_object_get(const QZ_TypedValue* object, const char* key);
/* Whether `key` is present (false for null arguments or a non-object). */
QZ_API bool typed_object_has(const QZ_TypedValue* object, const char* key);
/* The member count; 0 when not an object. */
QZ_API size_t typed_object_length(const QZ_TypedValue* object);
/* Stores a deep copy of `value` under a copy of `key`: an existing key has its old value
 * released and replaced in place; a new key is appended (capacity 4 at first, then doubled).
 * 0; -1 when not an object, a null argument, or growth fails (the object then as it was). */
QZ_API int typed_object_set(QZ_TypedValue* object, const char* key, const QZ_TypedValue* value);

/* The text of a string value (borrowed; null for a string without text), else null. */
QZ_API const char* typed_get_string(const QZ_TypedValue* value);
/* 0 and the integer for an INT64; for a FLOAT64, 0 and the float cut toward zero when it lies
 * within the int64 range, -1 for NaN or outside it; -1 for anything else. */
QZ_API int typed_get_int(const QZ_TypedValue* value, int64_t* out);
/* 0 and the number for a FLOAT64 or INT64 (converted); -1 otherwise. */
QZ_API int typed_get_float(const QZ_TypedValue* value, double* out);
/* 0 and the flag for a BOOL; -1 otherwise. */
QZ_API int typed_get_bool(const QZ_TypedValue* value, bool* out);

/* Order of two values: two numbers (INT64 or FLOAT64, any mix) as doubles, -1, 0 or 1; two
 * strings as strcmp of their texts (any negative or positive value; a string without text is
 * below one with text and equal to another without); two booleans a minus b; 0 for every other
 * pairing and for a null argument. */
QZ_API int typed_compare(const QZ_TypedValue* a, const QZ_TypedValue* b);
/* Equality: two numbers when their doubles differ by less than 1e-10; otherwise the types must
 * match: null equals null, strings by bytes (a string without text equals only another without),
 * booleans by value, arrays when counts match and elements are equal pairwise in order (element
 * types not compared), objects when counts match and every key of a has an equal value in b.
 * False for a null argument. */
QZ_API bool typed_equals(const QZ_TypedValue* a, const QZ_TypedValue* b);
/* True for a number v with min <= v <= max; false for anything else. */
QZ_API bool typed_in_range(const QZ_TypedValue* value, double min, double max);
/* True when a string value's text contains `substr`. */
QZ_API bool typed_string_contains(const QZ_TypedValue* value, const char* substr);
/* True when a string value's text begins with `prefix`. */
QZ_API bool typed_string_starts_with(const QZ_TypedValue* value, const char* prefix);
/* True when some element of the array typed_equals `item`. */
QZ_API bool typed_array_contains(const QZ_TypedValue* array, const QZ_TypedValue* item);

/* A deep copy owned by the caller; an array or object copy has capacity equal to its count; a
 * null src gives a null value; a part that cannot be allocated is left empty. */
QZ_API QZ_TypedValue typed_value_copy(const QZ_TypedValue* src);
/* Releases everything the value owns, recursively, and leaves it a null value (the record itself
 * is the caller's). Nothing for null. */
QZ_API void typed_value_free(QZ_TypedValue* value);
/* Releases the entry's key, value and the entry itself; nothing for null. */
QZ_API void typed_metadata_free(QZ_TypedMetadata* entry);
/* typed_metadata_free for every entry of the list from `head`. */
QZ_API void typed_metadata_free_all(QZ_TypedMetadata* head);

/* Encodes the value into a new malloc-allocated buffer (release with free) and its length. 0;
 * -1 (and, when given, *buf null and *len 0) for a null argument, a value nested deeper than 128
 * arrays and objects, a text, key or count too long for its u32 field, or no memory. */
QZ_API int typed_value_serialize(const QZ_TypedValue* value, uint8_t** buf, size_t* len);
/* Decodes one value from the start of buf into *out (the caller's, release with
 * typed_value_free) and returns the bytes read (at least 1), so values can be read one after
 * another from one buffer. -1, *out then a null value and nothing left allocated, for a null
 * argument, len 0, a bad tag or array element type, nesting deeper than 128 arrays and objects,
 * a count or length beyond the bytes that remain, or no memory. A key repeated inside an object
 * keeps its first position and its last value. */
QZ_API int typed_value_deserialize(const uint8_t* buf, size_t len, QZ_TypedValue* out);
/* Encodes one entry (not its next link); 0 or -1 as typed_value_serialize. */
QZ_API int typed_metadata_serialize(const QZ_TypedMetadata* entry, uint8_t** buf, size_t* len);
/* Decodes one entry: a new entry (next null; release with typed_metadata_free), or null when len
 * is below 4, the key runs past len, no value byte follows the key, or the value cannot be
 * read. */
QZ_API QZ_TypedMetadata* typed_metadata_deserialize(const uint8_t* buf, size_t len);

/* A new malloc-allocated text (release with free), or null when memory runs out: "null" for a
 * null value or argument, a string's text ("" without text), an integer in decimal, a float as
 * "%g", "true" or "false", "[array:N]" and "{object:N}" with the count, "unknown" for any other
 * type. */
QZ_API char* typed_to_string(const QZ_TypedValue* value);
/* The static name of a type: "null", "string", "int64", "float64", "bool", "array", "object",
 * "unknown" for any other number. */
QZ_API const char* typed_type_name(QZ_MetaType type);
/* A new entry with a copy of key and a string value of `value` (release with
 * typed_metadata_free), or null for a null key or no memory. */
QZ_API QZ_TypedMetadata* typed_from_string_metadata(const char* key, const char* value);

QZ_EXTERN_C_END

#endif
