/* A minimal host built against an installed tree (see consume_installed.sh): it is compiled as
 * C through the CMake package and as C and C++ through pkg-config, including the umbrella as
 * <quazimbrel.h> or, with QZ_CONSUMER_FOLDER_INCLUDE, as <quazimbrel/quazimbrel.h>, and one module
 * header by its installed path. Exit status 0 on success. */
#ifdef QZ_CONSUMER_FOLDER_INCLUDE
#include <quazimbrel/quazimbrel.h>
#else
#include <quazimbrel.h>
#endif
#include <quazimbrel/api/python_compat.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  const float rows[2][3] = {{1, 2, 3}, {3, 2, 1}};
  const float query[3] = {1, 2, 2.5f};
  QZ_SearchResult hits[2];
  int n;
  int ok;
  QZ_Database* db = qz_db_open(NULL, 3, QZ_INDEX_TYPE_KDTREE);
  if (db == NULL) return 1;
  ok = db_add_vector(db, rows[0], 3) == 0 && qz_db_add_vector(db, rows[1], 3) == 0;
  memset(hits, 0, sizeof hits);
  n = db_search(db, query, 2, hits, QZ_DISTANCE_EUCLIDEAN);
  ok = ok && n == 2 && hits[0].id == 0 && hits[1].id == 1;
  qz_search_results_free(hits, 2);
  db_close(db);
  printf("consumer: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
