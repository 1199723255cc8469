/* Filter expressions: a small boolean language over the metadata of one vector.
 *
 *   category == 'books' AND NOT (price > 20 OR tag CONTAINS sale)
 *
 * A comparison is a key (an identifier: a letter or "_", then letters, digits, "." and "_"), one
 * of == != < <= > >= CONTAINS PREFIX, and a literal: a number (digits and "." with an optional
 * leading "-"), a quoted string ('...' or "...", a backslash keeps the next character, quotes
 * included, and stays in the literal itself), or a bare identifier taken as a string. CONTAINS and
 * PREFIX take only strings or identifiers. Comparisons combine with NOT (tightest), AND, then OR,
 * and parentheses. Keywords are case-insensitive.
 *
 * Evaluation looks up the key's first value in the vector's metadata list; a missing key makes the
 * comparison false whatever the operator, != included. A number literal compares numerically with
 * the longest numeric prefix of the value (leading white space skipped; no number: false); a
 * string literal compares bytes, and <, <=, >, >= against a string literal are always false.
 * Numbers are read the same way whatever the process's locale. */
#ifndef QZ_SEARCH_FILTER_H
#define QZ_SEARCH_FILTER_H

#include "../core/export.h"
#include "../core/types.h"

QZ_EXTERN_C_BEGIN

typedef struct QZ_Filter QZ_Filter;

/* Parses `expr` into a new filter owned by the caller (release with filter_destroy); null for a
 * null or empty expression, any syntax error, input left over after the expression, nesting of
 * parentheses and NOT deeper than 256, more than 10000 terms and operators, or out of memory.
 * Nothing is printed. */
QZ_API QZ_Filter* filter_parse(const char* expr);
/* 1 when the metadata of `vector` satisfies the filter, 0 when not, -1 for a null filter or
 * vector. Reads only the metadata list; allocates nothing; a parsed filter may be evaluated from
 * several threads at once. */
QZ_API int filter_eval(const QZ_Filter* filter, const QZ_Vector* vector);
/* Releases the filter; null is ignored. */
QZ_API void filter_destroy(QZ_Filter* filter);

QZ_EXTERN_C_END

#endif
