/* A few SQL statements over an in-memory database: counts, a filtered and sorted scan, a
 * filtered nearest-neighbour search, an update, a delete and an EXPLAIN plan.
 *
 * The statements here are fixed text. The dialect has no parameters: a host must never splice
 * user-supplied values into a statement. */
#include <stdio.h>

#include "quazimbrel.h"

static void print_result(const char* sql, const QZ_SQLResult* r) {
  size_t i, c;
  printf("%s\n ", sql);
  for (c = 0; c < r->column_count; ++c) printf(" %s", r->column_names[c]);
  printf("\n");
  for (i = 0; i < r->row_count; ++i) {
    printf("  %zu", r->indices[i]);
    if (r->distances) printf("  %.4f", (double)r->distances[i]);
    if (r->metadata_jsons) printf("  %s", r->metadata_jsons[i]);
    printf("\n");
  }
}

static int run(QZ_SQLEngine* sql, const char* statement) {
  QZ_SQLResult r = {0};
  if (sql_execute(sql, statement, &r) != 0) {
    fprintf(stderr, "%s\n  failed: %s\n", statement, sql_last_error(sql));
    return -1;
  }
  print_result(statement, &r);
  sql_free_result(&r);
  return 0;
}

int main(void) {
  static const char* const names[] = {"apple", "banana", "cherry", "date", "elderberry"};
  static const char* const colours[] = {"red", "yellow", "red", "brown", "purple"};
  static const char* const prices[] = {"1.20", "0.5", "3", "12", "7.25"};
  QZ_Database* db = db_open(NULL, 3, QZ_INDEX_TYPE_FLAT);
  QZ_SQLEngine* sql;
  char plan[512];
  size_t i;
  int rc = 0;
  if (!db) return 1;
  for (i = 0; i < 5; ++i) {
    const float v[3] = {(float)i, 1.0f, (float)(5 - i)};
    const char* keys[3] = {"price", "colour", "name"};
    const char* values[3];
    values[0] = prices[i];
    values[1] = colours[i];
    values[2] = names[i];
    if (db_add_vector_with_rich_metadata(db, v, 3, keys, values, 3) != 0) rc = 1;
  }
  sql = sql_create(db);
  if (!sql || rc != 0) {
    db_close(db);
    return 1;
  }

  rc |= run(sql, "SELECT COUNT(*) FROM fruit WHERE colour = 'red'");
  rc |= run(sql, "SELECT * FROM fruit WHERE price >= 1 ORDER BY price DESC LIMIT 3");
  rc |= run(sql,
            "SELECT * FROM fruit ANN(query=[1, 1, 4], k=2, metric=euclidean) "
            "WHERE NOT colour = 'yellow'");
  rc |= run(sql, "UPDATE fruit SET ripe = 'yes', price = 2 WHERE name LIKE '%rry'");
  rc |= run(sql, "DELETE FROM fruit WHERE colour = 'brown'");
  rc |= run(sql, "SELECT * FROM fruit");

  if (sql_explain(sql, "SELECT * FROM fruit ANN(query=[0, 0, 1], k=3) WHERE price < 5", plan,
                  sizeof plan) == 0)
    printf("%s", plan);
  else
    rc = -1;

  /* A statement that does not parse answers -1 with a message. */
  if (sql_execute(sql, "SELECT * FROM fruit WHERE", &(QZ_SQLResult){0}) == -1)
    printf("expected failure: %s\n", sql_last_error(sql));

  sql_destroy(sql);
  db_close(db);
  return rc == 0 ? 0 : 1;
}
