/* A host keeping two tenants' databases as namespaces of one directory, written against the public
 * C interface only. It creates the namespaces "books" (KD-tree, with a vector quota) and
 * "music" (HNSW), fills them, searches each, saves one and not the other, then lets a second
 * manager reopen the whole directory with namespace_manager_load_all: both come back complete,
 * the unsaved one from its write-ahead log.
 *
 * Usage: namespaces [data-folder]   (default: ./ns-data; its namespaces are replaced each run) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quazimbrel.h"

#define DIM 8
#define ROWS 300

static unsigned next_rand(unsigned* s) {
  *s = *s * 1103515245u + 12345u;
  return (*s >> 16) & 0x7fff;
}

static void make_row(unsigned* seed, float* row) {
  for (int j = 0; j < DIM; ++j) row[j] = (float)next_rand(seed) / 32767.0f;
}

static int fill(QZ_Namespace* ns, unsigned seed, const char* label) {
  float row[DIM];
  for (int i = 0; i < ROWS; ++i) {
    make_row(&seed, row);
    const char* keys[] = {"shelf"};
    const char* values[] = {i % 2 ? "odd" : "even"};
    if (namespace_add_vector_with_metadata(ns, row, DIM, keys, values, 1) != 0) {
      fprintf(stderr, "%s: insert %d refused\n", label, i);
      return -1;
    }
  }
  return 0;
}

/* The nearest shelf="odd" row's distance, or -1. */
static float nearest_odd(QZ_Namespace* ns, const float* query) {
  QZ_SearchResult hits[3];
  memset(hits, 0, sizeof hits);
  int n = namespace_search_filtered(ns, query, 3, hits, QZ_DISTANCE_EUCLIDEAN, "shelf", "odd");
  float d = n > 0 ? hits[0].distance : -1.0f;
  qz_search_results_free(hits, (size_t)(n > 0 ? n : 0));
  return d;
}

static void show(QZ_NamespaceManager* m, const float* query) {
  char** names = NULL;
  size_t count = 0;
  if (namespace_list(m, &names, &count) != 0) return;
  for (size_t i = 0; i < count; ++i) {
    QZ_Namespace* ns = namespace_get(m, names[i]);
    QZ_NamespaceInfo info;
    if (ns && namespace_get_info(ns, &info) == 0) {
      printf("  %-6s dimension %zu, %s, %zu vectors, ~%zu bytes, nearest odd row at %.4f\n",
             info.name, info.dimension, info.index_type == QZ_NS_INDEX_KDTREE ? "KD-tree" : "HNSW",
             info.vector_count, info.memory_bytes, nearest_odd(ns, query));
      namespace_free_info(&info);
    }
    free(names[i]);
  }
  free(names);
}

int main(int argc, char** argv) {
  const char* folder = argc > 1 ? argv[1] : "ns-data";
  float query[DIM];
  unsigned qseed = 5;
  make_row(&qseed, query);

  QZ_NamespaceManager* m = namespace_manager_create(folder);
  if (!m) return 1;
  /* A fresh start: load what an earlier run left and delete it (files and logs; manifests are
   * rewritten below). */
  namespace_manager_load_all(m);
  namespace_delete(m, "books");
  namespace_delete(m, "music");

  QZ_NamespaceConfig cfg;
  namespace_config_init(&cfg);
  cfg.name = "books";
  cfg.dimension = DIM;
  cfg.index_type = QZ_NS_INDEX_KDTREE;
  cfg.max_vectors = ROWS;
  QZ_Namespace* books = namespace_create(m, &cfg);
  namespace_config_init(&cfg);
  cfg.name = "music";
  cfg.dimension = DIM;
  QZ_Namespace* music = namespace_create(m, &cfg);
  if (!books || !music) {
    fprintf(stderr, "could not create the namespaces in %s\n", folder);
    namespace_manager_destroy(m);
    return 1;
  }
  if (fill(books, 1, "books") != 0 || fill(music, 2, "music") != 0) {
    namespace_manager_destroy(m);
    return 1;
  }
  float extra[DIM] = {0};
  int refused = namespace_add_vector(books, extra, DIM) != 0;
  printf("namespaces in %s after filling (the %d-vector quota of books %s the next insert):\n",
         folder, ROWS, refused ? "refused" : "did NOT refuse");
  show(m, query);
  float before_books = nearest_odd(books, query), before_music = nearest_odd(music, query);

  /* books is saved; music is left to its log. */
  int saved = namespace_save(books);
  namespace_manager_destroy(m);
  printf("saved books (%s), closed without saving music\n", saved == 0 ? "ok" : "FAILED");

  QZ_NamespaceManager* again = namespace_manager_create(folder);
  int loaded = again ? namespace_manager_load_all(again) : -1;
  printf("a new manager loaded %d namespaces:\n", loaded);
  if (loaded < 0) return 1;
  show(again, query);
  QZ_Namespace* b = namespace_get(again, "books");
  QZ_Namespace* mu = namespace_get(again, "music");
  int same = b && mu && namespace_count(b) == ROWS && namespace_count(mu) == ROWS &&
             nearest_odd(b, query) == before_books && nearest_odd(mu, query) == before_music;
  namespace_manager_destroy(again);
  printf("%s\n", same ? "both namespaces came back complete" : "MISMATCH after reopening");
  return same && refused ? 0 : 1;
}
