/* Collection schemas: the metadata fields the vectors of a collection are expected to carry, each
 * with a name, a type, a required flag and a default text. A host validates a vector's key/value
 * metadata strings against a schema before inserting it, compares two versions of a schema,
 * stores a schema in a stream of its own ("QZSC") and describes it as JSON.
 *
 * A schema is a plain value: no lock and no link to a database; the host owns it and serialises
 * access. Field names are unique within a schema, compared exactly (case-sensitive, whole name),
 * and the fields keep the order in which they were added. Numbers are read in the C locale
 * whatever locale the host has set. Nothing prints.
 *
 * The stream, all numbers little-endian: the bytes "QZSC", u32 version, u32 field count n, then n
 * fields of 328 bytes each: the name (64 bytes, the whole zero-padded field), i32 type, i32
 * required, the default value (256 bytes, the whole zero-padded field). */
#ifndef QZ_API_SCHEMA_H
#define QZ_API_SCHEMA_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

typedef enum QZ_SchemaFieldType {
  QZ_SCHEMA_STRING = 0,
  QZ_SCHEMA_INT = 1,
  QZ_SCHEMA_FLOAT = 2,
  QZ_SCHEMA_BOOL = 3
} QZ_SchemaFieldType;

/* One field. `name` holds at most 63 characters and `default_value` at most 255 (empty when
 * none), both zero-terminated; `required` non-zero means required. */
typedef struct QZ_SchemaField {
  char name[64];
  QZ_SchemaFieldType type;
  int required;
  char default_value[256];
} QZ_SchemaField;

/* A schema. `fields` (field_count used of field_capacity, 8 at creation and doubled when full)
 * is owned by the schema; change it only through the functions below. */
typedef struct QZ_Schema {
  uint32_t version;
  QZ_SchemaField* fields;
  size_t field_count;
  size_t field_capacity;
} QZ_Schema;

/* One difference written by schema_diff. Every entry is zeroed before it is filled: only the flag
 * of its kind is 1, and a type that does not apply is 0. */
typedef struct QZ_SchemaDiff {
  char name[64];
  int added;
  int removed;
  int type_changed;
  QZ_SchemaFieldType old_type;
  QZ_SchemaFieldType new_type;
} QZ_SchemaDiff;

/* A new schema of the caller's `version` with no fields, or null when memory runs out. Release
 * with schema_destroy. */
QZ_API QZ_Schema* schema_create(uint32_t version);

/* Frees the fields and the schema; nothing for null. */
QZ_API void schema_destroy(QZ_Schema* schema);

/* An independent copy (same version, fields, count and capacity) owned by the caller, or null for
 * a null schema or when memory runs out. */
QZ_API QZ_Schema* schema_copy(const QZ_Schema* schema);

/* Appends a field: the name cut to 63 characters, the default to 255 (a null default leaves it
 * empty), the type stored as given. 0; -1 for a null schema or name, a (cut) name already
 * present, or a failed growth, the schema then as it was. */
QZ_API int schema_add_field(QZ_Schema* schema, const char* name, QZ_SchemaFieldType type,
                            int required, const char* default_value);

/* Removes the named field; the later fields move up one place, keeping their order. 0; -1 when
 * absent or on a null argument. */
QZ_API int schema_remove_field(QZ_Schema* schema, const char* name);

/* 1 when the schema has the named field, else 0 (also for null arguments). */
QZ_API int schema_has_field(const QZ_Schema* schema, const char* name);

/* The named field inside the schema, valid until the schema next changes, or null. */
QZ_API const QZ_SchemaField* schema_get_field(const QZ_Schema* schema, const char* name);

/* field_count; 0 for null. */
QZ_API size_t schema_field_count(const QZ_Schema* schema);

/* 0 when the `count` key/value pairs satisfy the schema, -1 otherwise. Invalid: a null schema, a
 * null keys array with count above 0, a required field that no non-null key names (with count 0
 * any required field), or the first pair whose value does not fit its field's type. Pairs whose
 * key is null or unknown to the schema, or whose value is missing (null values array or null
 * value), are skipped. A string field accepts any text; an integer field a non-empty base-10
 * integer read to its end within the range of long; a float field a non-empty C-locale number
 * read to its end without a range error; a boolean field exactly "true", "false", "1" or "0"; a
 * field of any other type nothing. */
QZ_API int schema_validate(const QZ_Schema* schema, const char** keys, const char** values,
                           size_t count);

/* Writes into `diffs` the differences from old_schema to new_schema, stopping after max_diffs
 * entries: first, for each field of the new schema in its order, one that the old schema lacks
 * (added, new_type) or has with another type (type_changed, old_type, new_type); then, for each
 * field of the old schema in its order, one that the new schema lacks (removed, old_type). The
 * number of entries written; -1 for a null argument or max_diffs 0. */
QZ_API int schema_diff(const QZ_Schema* old_schema, const QZ_Schema* new_schema,
                       QZ_SchemaDiff* diffs, size_t max_diffs);

/* 0 when new_schema keeps every required field of old_schema and every field present in both has
 * the same type (added fields and removed optional fields do not matter); -1 when not, or for a
 * null argument. */
QZ_API int schema_is_compatible(const QZ_Schema* old_schema, const QZ_Schema* new_schema);

/* Writes the schema as a "QZSC" stream at the stream position. 0; -1 for a null argument or any
 * short write. */
QZ_API int schema_save(const QZ_Schema* schema, FILE* out);

/* Reads a "QZSC" stream from the stream position: a new schema owned by the caller, or null for
 * another magic, a field count that the bytes remaining cannot hold, a short read, a field type
 * above 3, a duplicate name or no memory. Names and defaults have their last byte forced to
 * zero. */
QZ_API QZ_Schema* schema_load(FILE* in);

/* The schema as compact JSON, in field order:
 * {"version":V,"fields":[{"name":N,"type":T,"required":B,"default":D},...]}, T being "string",
 * "int", "float", "bool" or "unknown" (any other stored type) and B true or false. A new
 * malloc-allocated text (release with free), or null for a null schema or when memory runs
 * out. */
QZ_API char* schema_to_json(const QZ_Schema* schema);

QZ_EXTERN_C_END

#endif
