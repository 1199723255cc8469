/* A budgeted embedded store: open with a 4 MiB budget and a neighbour graph, add vectors, search,
 * save and reload. Usage: embedded_store [file] (default embedded.qzem in the current directory).
 */
#include <stdio.h>
#include <stdlib.h>

#include "quazimbrel.h"

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "embedded.qzem";
  QZ_EmbeddedConfig config;
  embedded_config_init(&config);
  config.dimension = 8;
  config.index_type = 1;
  config.memory_limit_mb = 4;
  config.quantize = 8;
  QZ_EmbeddedDB* db = embedded_open(&config);
  if (!db) return 1;

  float v[8];
  srand(7);
  for (int i = 0; i < 500; ++i) {
    for (int d = 0; d < 8; ++d) v[d] = (float)rand() / (float)RAND_MAX;
    if (embedded_add(db, v) < 0) {
      fprintf(stderr, "add %d refused\n", i);
      break;
    }
  }
  printf("vectors %zu, bytes charged %zu\n", embedded_count(db), embedded_memory_usage(db));

  QZ_EmbeddedResult hits[5];
  int n = embedded_search(db, v, 5, 0, hits);
  for (int i = 0; i < n; ++i) printf("  #%zu at %.4f\n", hits[i].index, hits[i].distance);

  if (embedded_save(db, path) != 0) {
    embedded_close(db);
    return 1;
  }
  embedded_close(db);

  QZ_EmbeddedDB* back = embedded_load(path);
  if (!back) return 1;
  n = embedded_search(back, v, 1, 0, hits);
  printf("reloaded %zu vectors; nearest #%zu\n", embedded_count(back),
         n > 0 ? hits[0].index : (size_t)0);
  embedded_close(back);
  return 0;
}
