/* A host program written against the public C interface only: an in-memory database with
 * metadata, k-nearest-neighbour search, and searches filtered by a pair and by an expression. */
#include <stdio.h>
#include <stdlib.h>

#include "quazimbrel.h"
#include "storage/database.h" /* until the umbrella header lists it */

#define DIM 16
#define ROWS 300

static const char* kCategories[] = {"books", "music", "films"};

/* A small deterministic generator, so every run prints the same thing. */
static unsigned next_rand(unsigned* s) {
  *s = *s * 1103515245u + 12345u;
  return (*s >> 16) & 0x7fff;
}

static void print_hits(const char* title, QZ_SearchResult* hits, int n) {
  printf("%s: %d hit%s\n", title, n, n == 1 ? "" : "s");
  for (int i = 0; i < n; ++i) {
    const QZ_Vector* v = hits[i].vector;
    printf("  #%-4zu distance %8.4f  category=%-6s price=%s\n", hits[i].id, hits[i].distance,
           v ? vector_get_metadata(v, "category") : "?", v ? vector_get_metadata(v, "price") : "?");
  }
  qz_search_results_free(hits, (size_t)(n > 0 ? n : 0));
}

int main(void) {
  QZ_Database* db = db_open(NULL, DIM, QZ_INDEX_TYPE_FLAT);
  if (!db) {
    fprintf(stderr, "could not open the database\n");
    return 1;
  }
  unsigned seed = 7;
  float rows[ROWS][DIM];
  for (int i = 0; i < ROWS; ++i) {
    char price[16];
    for (int j = 0; j < DIM; ++j) rows[i][j] = (float)next_rand(&seed) / 32767.0f;
    snprintf(price, sizeof price, "%d", 5 + (int)(next_rand(&seed) % 60));
    const char* keys[] = {"category", "price"};
    const char* values[] = {kCategories[i % 3], price};
    if (db_add_vector_with_rich_metadata(db, rows[i], DIM, keys, values, 2) != 0) {
      fprintf(stderr, "insert %d failed\n", i);
      db_close(db);
      return 1;
    }
  }
  printf("Quazimbrel quickstart: %zu vectors of dimension %zu in memory (flat index)\n\n",
         database_count(db), database_dimension(db));

  const float* query = rows[42];
  QZ_SearchResult hits[5] = {0};
  print_hits("5 nearest to vector #42 (euclidean)",
             hits, db_search(db, query, 5, hits, QZ_DISTANCE_EUCLIDEAN));
  print_hits("\n5 nearest with category=music",
             hits, db_search_filtered(db, query, 5, hits, QZ_DISTANCE_EUCLIDEAN, "category", "music"));
  const char* expr = "category == 'books' AND price < 30";
  printf("\n");
  print_hits("nearest matching \"category == 'books' AND price < 30\" (among 20 candidates)", hits,
             db_search_with_filter_expr(db, query, 5, hits, QZ_DISTANCE_EUCLIDEAN, expr));

  printf("\ncosine distance from #42 to its nearest neighbour: ");
  QZ_SearchResult one[2] = {0};
  int n = db_search(db, query, 2, one, QZ_DISTANCE_COSINE);
  if (n == 2) printf("#%zu at %.6f\n", one[1].id, one[1].distance);
  qz_search_results_free(one, (size_t)(n > 0 ? n : 0));

  db_delete_vector_by_index(db, 42);
  QZ_DBStats st;
  db_get_stats(db, &st);
  printf("after deleting #42: health %d, %llu inserts, %llu queries, ~%zu bytes\n",
         db_health_check(db), (unsigned long long)st.total_inserts,
         (unsigned long long)st.total_queries, db_get_memory_usage(db));
  db_close(db);
  return 0;
}
