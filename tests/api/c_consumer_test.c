/* A host written in C11 against the public headers and the shared library only: opens a
 * database, inserts, searches (under both name families) and closes, then reaches a few modules
 * through their qz_ names. Prints one line per failed
 * check and exits non-zero when any failed. */
#include <api/python_compat.h>
#include <quazimbrel.h>
#include <stdio.h>
#include <string.h>

/* Each check adds to one file-wide counter instead of stopping, so a single run reports every
   mismatch, and main turns the counter into the exit status. The database, Bloom filter and BM25
   sections each create a handle, use it through both name families and release it. Only a database
   that fails to open ends the run early. */
static int failures = 0;

/* The do/while wrapper makes the macro a single statement, and cond is evaluated once. A failed
   check does not leave the function, so code relying on the result needs its own guard. */
#define CHECK(cond)                                                 \
  do {                                                              \
    if (!(cond)) {                                                  \
      fprintf(stderr, "c_consumer_test:%d: %s\n", __LINE__, #cond); \
      ++failures;                                                   \
    }                                                               \
  } while (0)

int main(void) {
  const float rows[3][4] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {5, 5, 5, 5}};
  const float query[4] = {0.9f, 0, 0, 0};
  QZ_SearchResult hits[2];
  QZ_SearchResult qz_hits[2];
  int n, qz_n, i;
  QZ_BloomFilter* bloom;
  QZ_BM25Index* bm25;
  QZ_BM25Result bm25_hits[2];
  QZ_EmbeddingConfig embedding;

  QZ_Database* db = db_open(NULL, 4, QZ_INDEX_TYPE_FLAT);
  CHECK(db != NULL);
  if (db == NULL) return 1;
  CHECK(db_add_vector_with_metadata(db, rows[0], 4, "tag", "origin") == 0);
  CHECK(qz_db_add_vector_with_metadata(db, rows[1], 4, "tag", "near") == 0);
  CHECK(db_add_vector(db, rows[2], 4) == 0);
  /* Three values against dimension 4 are refused with -1, so the count checked next stays at 3. */
  CHECK(db_add_vector(db, rows[2], 3) == -1);
  CHECK(database_count(db) == 3 && qz_database_count(db) == 3);

  /* Zeroed entries hold null vector pointers for the free calls below, even if a search fills
     nothing. */
  memset(hits, 0, sizeof hits);
  memset(qz_hits, 0, sizeof qz_hits);
  n = db_search(db, query, 2, hits, QZ_DISTANCE_EUCLIDEAN);
  qz_n = qz_db_search(db, query, 2, qz_hits, QZ_DISTANCE_EUCLIDEAN);
  CHECK(n == 2 && qz_n == 2);
  if (n == 2 && qz_n == 2) {
    /* Ids follow insertion order from 0. The query lies 0.1 from row 1 and 0.9 from row 0; the
       window around 0.1 absorbs float rounding. */
    CHECK(hits[0].id == 1 && hits[1].id == 0);
    CHECK(hits[0].distance > 0.0999f && hits[0].distance < 0.1001f);
    CHECK(hits[0].vector != NULL &&
          strcmp(vector_get_metadata(hits[0].vector, "tag"), "near") == 0);
    for (i = 0; i < 2; ++i) {
      CHECK(hits[i].id == qz_hits[i].id && hits[i].distance == qz_hits[i].distance);
    }
  }
  qz_search_results_free(hits, 2);
  qz_search_results_free(qz_hits, 2);
  /* The free call clears entries in place; the array itself is on the stack. */
  CHECK(hits[0].vector == NULL);

  /* Asking for zero results is an error, not an empty success. */
  CHECK(qz_db_search(db, query, 0, hits, QZ_DISTANCE_EUCLIDEAN) == -1);
  qz_db_close(db); /* opened with db_open: the families share handles */

  bloom = qz_bloom_create(100, 0.01);
  CHECK(bloom != NULL);
  if (bloom != NULL) {
    CHECK(qz_bloom_add_string(bloom, "alpha") == 0);
    CHECK(bloom_check_string(bloom, "alpha") == 1);
    CHECK(qz_bloom_count(bloom) == 1);
    bloom_destroy(bloom);
  }

  bm25 = qz_bm25_create(NULL);
  CHECK(bm25 != NULL);
  if (bm25 != NULL) {
    CHECK(qz_bm25_add_document(bm25, 7, "vectors in a database") == 0);
    CHECK(bm25_add_document(bm25, 8, "a lazy dog") == 0);
    /* Only document 7 contains the term, so one hit returns despite room for two. */
    CHECK(qz_bm25_search(bm25, "database", 2, bm25_hits) == 1);
    CHECK(bm25_hits[0].doc_id == 7 && bm25_hits[0].score > 0.0);
    qz_bm25_destroy(bm25);
  }

  embedding = qz_embedding_config_default(); /* a record returned by value */
  CHECK(embedding.provider == embedding_config_default().provider);
  CHECK(embedding.batch_size == 100 && embedding.api_key == NULL);
  CHECK(qz_gpu_available() == gpu_available() && qz_gpu_device_count() == 0);
  CHECK(qz_context_graph_config_default().max_results ==
        context_graph_config_default().max_results);

  if (failures != 0) {
    printf("c_consumer_test: %d check(s) failed\n", failures);
    return 1;
  }
  printf("c_consumer_test: all checks passed\n");
  return 0;
}
