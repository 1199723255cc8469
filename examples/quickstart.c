/* A host program written against the public C interface only: an embedded database kept in a
 * file under a local data folder. It loads a few thousand vectors with metadata, searches them
 * (k-nearest, filtered by a pair and by an expression), makes logged changes, closes without
 * saving, reopens (the write-ahead log is replayed) and shows that nothing was lost; then backs
 * the database up, verifies the backup and restores it into a second database file.
 *
 * Usage: quickstart [data-folder]   (default: ./data) */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "quazimbrel.h"

#define DIM 32
#define BULK_ROWS 4000
#define LIVE_ROWS 200

static const char* kCategories[] = {"books", "music", "films", "games"};

/* A small deterministic generator, so every run prints the same results. */
static unsigned next_rand(unsigned* s) {
  *s = *s * 1103515245u + 12345u;
  return (*s >> 16) & 0x7fff;
}

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

static void make_row(unsigned* seed, float* row, char* price, size_t price_size) {
  for (int j = 0; j < DIM; ++j) row[j] = (float)next_rand(seed) / 32767.0f;
  snprintf(price, price_size, "%d", 5 + (int)(next_rand(seed) % 60));
}

static int insert_row(QZ_Database* db, unsigned* seed, int i) {
  float row[DIM];
  char price[16];
  make_row(seed, row, price, sizeof price);
  const char* keys[] = {"category", "price"};
  const char* values[] = {kCategories[i % 4], price};
  return db_add_vector_with_rich_metadata(db, row, DIM, keys, values, 2);
}

/* Prints the hits and returns the sum of their distances, to compare across reopens (row numbers
 * may change: a KD-tree file reloads its rows in tree order). */
static double print_hits(const char* title, QZ_SearchResult* hits, int n) {
  double sum = 0;
  printf("%s: %d hit%s\n", title, n, n == 1 ? "" : "s");
  for (int i = 0; i < n; ++i) {
    const QZ_Vector* v = hits[i].vector;
    printf("  #%-5zu distance %8.4f  category=%-6s price=%s\n", hits[i].id, hits[i].distance,
           v ? vector_get_metadata(v, "category") : "?", v ? vector_get_metadata(v, "price") : "?");
    sum += hits[i].distance;
  }
  qz_search_results_free(hits, (size_t)(n > 0 ? n : 0));
  return sum;
}

static double run_searches(QZ_Database* db, const float* query, int verbose) {
  QZ_SearchResult hits[5];
  double sum = 0;
  double t0 = now_ms();
  memset(hits, 0, sizeof hits);
  int n = db_search(db, query, 5, hits, QZ_DISTANCE_EUCLIDEAN);
  double t1 = now_ms();
  if (verbose) {
    sum += print_hits("5 nearest (euclidean)", hits, n);
  } else {
    for (int i = 0; i < n; ++i) sum += hits[i].distance;
    qz_search_results_free(hits, (size_t)(n > 0 ? n : 0));
  }
  memset(hits, 0, sizeof hits);
  n = db_search_filtered(db, query, 5, hits, QZ_DISTANCE_EUCLIDEAN, "category", "music");
  if (verbose) {
    sum += print_hits("5 nearest with category=music", hits, n);
  } else {
    for (int i = 0; i < n; ++i) sum += hits[i].distance;
    qz_search_results_free(hits, (size_t)(n > 0 ? n : 0));
  }
  memset(hits, 0, sizeof hits);
  n = db_search_with_filter_expr(db, query, 5, hits, QZ_DISTANCE_EUCLIDEAN,
                                 "category == 'books' AND price < 30");
  double t2 = now_ms();
  if (verbose) {
    sum += print_hits("nearest with \"category == 'books' AND price < 30\"", hits, n);
    printf("search timings: k-NN %.3f ms, both filtered searches %.3f ms\n", t1 - t0, t2 - t1);
  } else {
    for (int i = 0; i < n; ++i) sum += hits[i].distance;
    qz_search_results_free(hits, (size_t)(n > 0 ? n : 0));
  }
  return sum;
}

int main(int argc, char** argv) {
  const char* folder = argc > 1 ? argv[1] : "data";
  if (mkdir(folder, 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "cannot create %s\n", folder);
    return 1;
  }
  char path[512], tmp[600];
  snprintf(path, sizeof path, "%s/quickstart.qzdb", folder);
  char* wal_path = db_build_wal_path(path);
  if (!wal_path) return 1;
  /* A fresh database each run. */
  remove(path);
  remove(wal_path);
  snprintf(tmp, sizeof tmp, "%s.tmp", path);
  remove(tmp);

  printf("Quazimbrel quickstart: database file %s, log %s\n\n", path, wal_path);
  double t0 = now_ms();
  QZ_Database* db = db_open(path, DIM, QZ_INDEX_TYPE_KDTREE);
  if (!db) {
    fprintf(stderr, "could not open the database\n");
    return 1;
  }
  printf("opened a new KD-tree database of dimension %d in %.2f ms\n", DIM, now_ms() - t0);

  /* Bulk load: without the log (no fsync per row), then one atomic save makes it durable. */
  unsigned seed = 7;
  db_disable_wal(db);
  t0 = now_ms();
  for (int i = 0; i < BULK_ROWS; ++i) {
    if (insert_row(db, &seed, i) != 0) {
      fprintf(stderr, "insert %d failed\n", i);
      return 1;
    }
  }
  double t1 = now_ms();
  if (db_save(db, NULL) != 0 || db_set_wal(db, wal_path) != 0) {
    fprintf(stderr, "save failed\n");
    return 1;
  }
  printf("bulk load: %d vectors with metadata in %.1f ms, saved in %.1f ms\n", BULK_ROWS, t1 - t0,
         now_ms() - t1);

  /* Live writes: each one is in the log, on disk, before the call returns. */
  t0 = now_ms();
  for (int i = BULK_ROWS; i < BULK_ROWS + LIVE_ROWS; ++i) {
    if (insert_row(db, &seed, i) != 0) {
      fprintf(stderr, "insert %d failed\n", i);
      return 1;
    }
  }
  int deleted = db_delete_by_filter(db, "category == 'games' AND price > 60");
  const char* keys[] = {"category", "price", "note"};
  const char* values[] = {"books", "12", "reissued"};
  int updated =
      db_update_metadata_by_filter(db, "category == 'films' AND price == 7", keys, values, 3);
  db_delete_vector_by_index(db, 42);
  t1 = now_ms();
  printf(
      "live writes: %d logged inserts, %d deletes and %d metadata updates by filter, 1 delete "
      "by number, in %.1f ms (%.2f ms per durable write)\n",
      LIVE_ROWS, deleted, updated, t1 - t0, (t1 - t0) / (LIVE_ROWS + deleted + updated + 1));

  size_t count = database_count(db);
  int live = db_count_by_filter(db, "price >= 0");
  int books = db_count_by_filter(db, "category == 'books'");
  float query[DIM];
  char price[16];
  unsigned qseed = 99;
  make_row(&qseed, query, price, sizeof price);
  printf("\n%zu vectors inserted, %d live, %d books\n", count, live, books);
  double before = run_searches(db, query, 1);

  /* Close without saving: the live writes exist only in the log now. */
  db_close(db);
  t0 = now_ms();
  db = db_open(path, 0, QZ_INDEX_TYPE_KDTREE);
  if (!db) {
    fprintf(stderr, "could not reopen the database\n");
    return 1;
  }
  t1 = now_ms();
  double after = run_searches(db, query, 0);
  int live_after = db_count_by_filter(db, "price >= 0");
  int books_after = db_count_by_filter(db, "category == 'books'");
  int same = live_after == live && books_after == books && after == before;
  printf("\nreopened in %.1f ms (file loaded, log replayed): %d live, %d books, searches %s\n",
         t1 - t0, live_after, books_after, same ? "identical" : "DIFFERENT");

  /* A save empties the log; the next open only loads the file. */
  t0 = now_ms();
  db_save(db, NULL);
  printf("saved in %.1f ms", now_ms() - t0);
  db_close(db);
  t0 = now_ms();
  db = db_open(path, 0, QZ_INDEX_TYPE_KDTREE);
  t1 = now_ms();
  live_after = db ? db_count_by_filter(db, "price >= 0") : -1;
  printf("; reopened from the file alone in %.1f ms: %d live\n", t1 - t0, live_after);
  same = same && live_after == live;

  char jsonl[600];
  snprintf(jsonl, sizeof jsonl, "%s/quickstart.jsonl", folder);
  t0 = now_ms();
  int lines = db ? db_export_json(db, jsonl) : -1;
  printf("exported %d rows as JSON lines to %s in %.1f ms\n", lines, jsonl, now_ms() - t0);

  /* A checksummed backup of the vectors (metadata stays out of it), verified, then restored
   * into a second database file, replacing whatever a previous run left there. */
  char bak[600], restored[600];
  snprintf(bak, sizeof bak, "%s/quickstart.qzbak", folder);
  snprintf(restored, sizeof restored, "%s/restored.qzdb", folder);
  t0 = now_ms();
  QZ_BackupResult* br = backup_create(db, bak, NULL, NULL, NULL);
  int backed_up = br && br->success;
  printf("backup of %llu vectors to %s in %.1f ms%s%s\n",
         br ? (unsigned long long)br->vectors_processed : 0ULL, bak, now_ms() - t0,
         backed_up ? "" : ": ",
         backed_up ? "" : (br && br->error_message ? br->error_message : "failed"));
  backup_result_free(br);
  QZ_BackupResult* vr = backup_verify(bak, NULL);
  int verified = vr && vr->success;
  printf("verified: %s\n",
         verified ? "checksum matches" : (vr && vr->error_message ? vr->error_message : "failed"));
  backup_result_free(vr);
  QZ_RestoreOptions ro;
  restore_options_init(&ro);
  ro.overwrite = 1;
  t0 = now_ms();
  QZ_BackupResult* rr = backup_restore(bak, restored, &ro, NULL, NULL);
  int restored_ok = rr && rr->success;
  printf("restored into %s in %.1f ms%s%s\n", restored, now_ms() - t0, restored_ok ? "" : ": ",
         restored_ok ? "" : (rr && rr->error_message ? rr->error_message : "failed"));
  backup_result_free(rr);
  QZ_Database* copy = restored_ok ? db_open(restored, 0, QZ_INDEX_TYPE_KDTREE) : NULL;
  size_t copied = copy ? database_count(copy) : 0;
  printf("restored database holds %zu vectors (the original %zu)\n", copied, database_count(db));
  db_close(copy);
  same = same && backed_up && verified && restored_ok && copied == database_count(db);

  printf("health %d, ~%zu bytes in memory\n", db_health_check(db), db_get_memory_usage(db));
  db_close(db);
  free(wal_path);
  printf("\n%s\n", same ? "nothing was lost" : "MISMATCH after reopening");
  return same ? 0 : 1;
}
