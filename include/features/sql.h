/* SQL over one database: a small dialect run against a database's rows and index.
 *
 *   SELECT * | COUNT(*) | col {, col} FROM t [ANN(query=[...], k=10, metric=cosine)]
 *       [WHERE pred] [ORDER BY key [ASC|DESC]] [LIMIT n]
 *   DELETE FROM t WHERE pred
 *   UPDATE t SET key = value {, key = value} WHERE pred
 *
 * Keywords are case-insensitive; the table name is any identifier and is ignored. Named columns
 * are accepted and dropped: results always have the columns listed below. A predicate compares
 * metadata keys (identifiers, "." allowed) with literals (numbers, quoted strings, bare
 * identifiers) by = != <> < <= > >= LIKE, combined with NOT, AND, OR and parentheses (nested at
 * most 128 deep). A comparison is numeric only when its literal is a number; a missing key is
 * false whatever the operator. LIKE treats only a leading or trailing % as a wildcard. Numbers are
 * read in the C locale whatever the host's locale.
 *
 * The dialect has no parameters: a host must never splice user-supplied values into a statement.
 *
 * ANN searches the database (metric cosine, euclidean or dot); with WHERE it keeps the nearest k
 * hits the predicate accepts, asking for 4k candidates and doubling the request until k are
 * accepted or it spans the whole database, so it returns fewer than k rows only when fewer live
 * rows match (or an approximate index does not reach them). ORDER BY sorts the rows (or the kept
 * hits) stably by one key: values spelled as a whole number of the dialect compare numerically
 * and come first, other values compare byte-wise, rows without the key come last; DESC reverses
 * the order of the rows that have the key. LIMIT applies after the sort. k and LIMIT take whole
 * numbers from 0 to 2^53 - 1 (a fraction is dropped); k 0, like LIMIT 0, gives no rows.
 *
 * DELETE and UPDATE match and change under one write lock of the database, through its logged
 * per-row operations. UPDATE merges: a row keeps its pairs in their order, named keys take their
 * new values, and keys the row lacks follow in the order of the SET list.
 *
 * Statements on one engine run one at a time; several engines may share a database. Nothing
 * prints. */
#ifndef QZ_FEATURES_SQL_H
#define QZ_FEATURES_SQL_H

#include <stddef.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

typedef struct QZ_SQLEngine QZ_SQLEngine;

/* A column-oriented result set, filled by sql_execute and released by sql_free_result.
 *   SELECT COUNT(*): "count", 1 row, indices[0] = the count
 *   DELETE:          "deleted_count", 1 row, indices[0] = rows deleted
 *   UPDATE:          "updated_count", 1 row, indices[0] = rows updated
 *   SELECT ... ANN:  "index", "distance", "metadata": one row per hit
 *   other SELECT:    "index", "metadata": one row per matching live row
 * A row's metadata text is a compact JSON object of its pairs in list order ("{}" when none);
 * an ANN hit's is its row's, whatever the index type. */
typedef struct QZ_SQLResult {
  size_t* indices;       /* one per row: a row number, or the count */
  float* distances;      /* one per row for ANN results, else null */
  char** metadata_jsons; /* one per row, null for counts */
  size_t row_count;
  size_t column_count;
  char** column_names; /* column_count names */
} QZ_SQLResult;

/* A new engine over `db` (a QZ_Database*), which it borrows: destroy the engine before the
 * database. Null for a null database or out of memory. */
QZ_API QZ_SQLEngine* sql_create(void* db);
/* Releases the engine; the database is untouched. Null is ignored. */
QZ_API void sql_destroy(QZ_SQLEngine* engine);
/* Runs one statement (any number of trailing ";" allowed). 0 with *result filled (the caller
 * owns it: release with sql_free_result); -1 with a message in sql_last_error and *result not
 * written (no message for a null argument). A DELETE or UPDATE that fails at a row answers -1
 * ("DELETE failed at row N" / "UPDATE failed at row N"); the rows changed before it stay
 * changed. */
QZ_API int sql_execute(QZ_SQLEngine* engine, const char* query, QZ_SQLResult* result);
/* Writes the plan of a statement, without running it, into `plan` (at most plan_size bytes,
 * always NUL-terminated; a longer plan is cut and still answers 0). -1 with a message in
 * sql_last_error for a statement that does not parse; -1 without one for a null argument or
 * plan_size 0. */
QZ_API int sql_explain(QZ_SQLEngine* engine, const char* query, char* plan, size_t plan_size);
/* The message of the engine's last failed statement, empty after a success (owned by the engine,
 * valid until its next statement); "" for a null engine. */
QZ_API const char* sql_last_error(const QZ_SQLEngine* engine);
/* Frees every array and string of the record and zeroes it, so a second call does nothing.
 * Null is ignored. */
QZ_API void sql_free_result(QZ_SQLResult* result);

QZ_EXTERN_C_END

#endif
