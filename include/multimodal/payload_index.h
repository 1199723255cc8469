/* The payload index: an in-memory secondary index over typed fields of vector payloads. The
 * caller declares named fields of kind integer, float, string or boolean, enters values for
 * vector numbers (its own; the index never reaches a database), and asks for the vector numbers
 * whose value satisfies a comparison, alone or as the intersection of several.
 *
 * Order: per field, values ascending (strings byte-wise), and among equal values the latest
 * insert first; a boolean field holds every false entry before every true one, each in insertion
 * order. Single-field queries report in that order, so a capped LT or LE keeps the smallest
 * values and a capped GT or GE the ones nearest the bound. A vector number may have several
 * entries in one field (one per insert).
 *
 * A plain structure: it has no lock, and callers that share it between threads serialise every
 * call, queries included (a query may reorganise pending inserts). No file; nothing prints. */
#ifndef QZ_MULTIMODAL_PAYLOAD_INDEX_H
#define QZ_MULTIMODAL_PAYLOAD_INDEX_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

typedef enum QZ_FieldType {
  QZ_FIELD_INT = 0,
  QZ_FIELD_FLOAT = 1,
  QZ_FIELD_STRING = 2,
  QZ_FIELD_BOOL = 3
} QZ_FieldType;

typedef enum QZ_PayloadOp {
  QZ_PAYLOAD_OP_EQ = 0,
  QZ_PAYLOAD_OP_NE = 1,
  QZ_PAYLOAD_OP_GT = 2,
  QZ_PAYLOAD_OP_GE = 3,
  QZ_PAYLOAD_OP_LT = 4,
  QZ_PAYLOAD_OP_LE = 5,
  QZ_PAYLOAD_OP_CONTAINS = 6, /* strings only: the value contains the text */
  QZ_PAYLOAD_OP_PREFIX = 7    /* strings only: the value begins with the text */
} QZ_PayloadOp;

/* One comparison. `field_type` says which member of `value` is meant and must equal the field's
 * kind. Strings are borrowed for the call. */
typedef struct QZ_PayloadQuery {
  const char* field_name;
  QZ_PayloadOp op;
  union {
    int64_t int_val;
    double float_val;
    const char* string_val;
    int bool_val; /* nonzero is true */
  } value;
  QZ_FieldType field_type;
} QZ_PayloadQuery;

typedef struct QZ_PayloadIndex QZ_PayloadIndex;

/* A new empty index, or null out of memory. Release with payload_index_destroy. */
QZ_API QZ_PayloadIndex* payload_index_create(void);

/* Releases the index and every entry; null is ignored. */
QZ_API void payload_index_destroy(QZ_PayloadIndex* index);

/* Declares a field, empty; the name is copied and cut to 63 characters. A type outside the four
 * kinds is accepted, but every insert into or query on such a field fails. 0; -1 for a null
 * argument, a (cut) name already declared, or out of memory. */
QZ_API int payload_index_add_field(QZ_PayloadIndex* index, const char* name, QZ_FieldType type);

/* Removes the field and its entries; later fields move down one place. 0; -1 for a null argument
 * or when there is no such field. */
QZ_API int payload_index_remove_field(QZ_PayloadIndex* index, const char* name);

/* The number of declared fields; 0 for null. */
QZ_API int payload_index_field_count(const QZ_PayloadIndex* index);

/* Enter one value for a vector number. 0; -1 for a null argument, an unknown field, a field of
 * another kind or out of memory (the field then unchanged). A NaN float is refused. A string is
 * copied. A boolean is true when nonzero. */
QZ_API int payload_index_insert_int(QZ_PayloadIndex* index, size_t vector_id,
                                    const char* field_name, int64_t value);
QZ_API int payload_index_insert_float(QZ_PayloadIndex* index, size_t vector_id,
                                      const char* field_name, double value);
QZ_API int payload_index_insert_string(QZ_PayloadIndex* index, size_t vector_id,
                                       const char* field_name, const char* value);
QZ_API int payload_index_insert_bool(QZ_PayloadIndex* index, size_t vector_id,
                                     const char* field_name, int value);

/* Removes every entry of the vector number from every field, the order of the rest kept. 0 (also
 * when there was none); -1 for a null index. */
QZ_API int payload_index_remove(QZ_PayloadIndex* index, size_t vector_id);

/* Writes into `results` (room for `max_results`) the vector numbers of the entries that satisfy
 * the comparison, in the field's order, at most max_results. Integer, float and string fields
 * offer EQ, NE, GT, GE, LT and LE; string fields also CONTAINS and PREFIX; an operator value
 * outside the eight matches nothing on those fields. Boolean fields offer only EQ and NE. A NaN
 * float value matches nothing, except under NE, which matches every entry.
 * The number written; -1 for a null argument, max_results 0, a null field name, an unknown
 * field, a field_type other than the field's kind, a null string value, or an operator the
 * field's kind does not offer. */
QZ_API int payload_index_query(QZ_PayloadIndex* index, const QZ_PayloadQuery* query,
                               size_t* results, size_t max_results);

/* The vector numbers that satisfy every one of `num_queries` queries, ascending, at most
 * max_results (the smallest). Each query is run in full before the intersection, so no match is
 * lost to the cap; a number entered twice in every field it matches is reported twice. The
 * number written; 0 as soon as the intersection is empty; -1 for a null argument, num_queries or
 * max_results 0, a query that fails as payload_index_query would, or out of memory. */
QZ_API int payload_index_query_multi(QZ_PayloadIndex* index, const QZ_PayloadQuery* queries,
                                     size_t num_queries, size_t* results, size_t max_results);

/* The number of entries over all fields of the four kinds; 0 for null. */
QZ_API size_t payload_index_total_entries(const QZ_PayloadIndex* index);

QZ_EXTERN_C_END

#endif
