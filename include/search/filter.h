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
 * the longest prefix of the value that strtod reads as a number in the C locale: optional
 * leading white space (space, \t, \n, \v, \f, \r), an optional "+" or "-", then a decimal
 * number (digits with an optional "." and an optional exponent "e" or "E": "1e3" is 1000), a
 * hexadecimal one ("0x" or "0X", hexadecimal digits with an optional "." and an optional binary
 * exponent "p" or "P": "0x1p4" is 16, "0x10" is 16), "inf" or "infinity" (an infinity: "info"
 * reads as "inf"), or "nan" with an optional "(" letters, digits and "_" ")" (a NaN, unequal to
 * every number, so that only != holds: "nano" reads as "nan"), letters in any case ("INFINITY",
 * "NaN"). A value with no such prefix makes the comparison false, != included. The C locale is
 * used whatever locale the process has set (a "," decimal point never counts); only when the
 * library cannot make its C locale object, for lack of memory, does strtod read in the process's
 * locale. A string literal compares bytes, and <, <=, >, >= against a string literal are always
 * false. */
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
