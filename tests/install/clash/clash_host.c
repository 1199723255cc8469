/* A host linked with another library that exports some of libquazimbrel's names (other_json.c)
 * ahead of libquazimbrel. Its own calls of those names reach the other library, as link order
 * says; the library's calls of its own functions must stay inside it: JSON-lines export and
 * import and a REST batch search all work, and the other library is never called by them.
 * Prints one line per failed check and exits non-zero when any failed. */
#define _POSIX_C_SOURCE 200809L
#include <quazimbrel.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int other_json_calls(void);

static int failures = 0;

#define CHECK(cond)                                            \
  do {                                                         \
    if (!(cond)) {                                             \
      fprintf(stderr, "clash_host:%d: %s\n", __LINE__, #cond); \
      ++failures;                                              \
    }                                                          \
  } while (0)

int main(void) {
  const float row[3] = {1.5f, -2.0f, 0.25f};
  const char* tmp = getenv("TMPDIR");
  char dir[512];
  char path[600];
  char line[256] = {0};
  FILE* f;
  QZ_Database* db;
  QZ_Database* copy;
  const float* back;
  const char* tag;
  QZ_SearchResult hits[1];
  QZ_ServerConfig config;
  QZ_HandlerContext ctx;
  QZ_HttpRequest req;
  QZ_HttpResponse* res;
  const char* body = "{\"queries\": [[1.5, -2, 0.25]], \"k\": 1}";

  /* The host's own call binds to the library linked first. */
  CHECK(json_object() == NULL);
  CHECK(other_json_calls() == 1);

  snprintf(dir, sizeof dir, "%s/qz_clash.XXXXXX", tmp != NULL && *tmp != '\0' ? tmp : "/tmp");
  if (mkdtemp(dir) == NULL) {
    perror("clash_host: mkdtemp");
    return 1;
  }
  snprintf(path, sizeof path, "%s/rows.jsonl", dir);

  db = db_open(NULL, 3, QZ_INDEX_TYPE_FLAT);
  CHECK(db != NULL);
  if (db == NULL) return 1;
  CHECK(db_add_vector_with_metadata(db, row, 3, "tag", "one") == 0);

  CHECK(db_export_json(db, path) == 1);
  f = fopen(path, "r");
  CHECK(f != NULL);
  if (f != NULL) {
    CHECK(fgets(line, sizeof line, f) != NULL);
    fclose(f);
  }
  CHECK(strstr(line, "\"vector\":[1.5,-2,0.25]") != NULL);
  CHECK(strstr(line, "\"metadata\":{\"tag\":\"one\"}") != NULL);

  /* A line of the host's own, so the import does not rest on the export. */
  f = fopen(path, "w");
  CHECK(f != NULL);
  if (f != NULL) {
    fputs("{\"vector\": [1.5, -2, 0.25], \"metadata\": {\"tag\": \"one\"}}\n", f);
    fclose(f);
  }
  copy = db_open(NULL, 3, QZ_INDEX_TYPE_FLAT);
  CHECK(copy != NULL);
  if (copy != NULL) {
    CHECK(db_import_json(copy, path) == 1);
    back = database_get_vector(copy, 0);
    CHECK(back != NULL && memcmp(back, row, sizeof row) == 0);
    memset(hits, 0, sizeof hits);
    CHECK(db_search(copy, row, 1, hits, QZ_DISTANCE_EUCLIDEAN) == 1);
    tag = hits[0].vector != NULL ? vector_get_metadata(hits[0].vector, "tag") : NULL;
    CHECK(tag != NULL && strcmp(tag, "one") == 0);
    qz_search_results_free(hits, 1);
    db_close(copy);
  }

  server_config_init(&config);
  memset(&ctx, 0, sizeof ctx);
  ctx.db = db;
  ctx.config = &config;
  memset(&req, 0, sizeof req);
  req.method = QZ_HTTP_POST;
  req.url = "/search/batch";
  req.body = body;
  req.body_length = strlen(body);
  res = rest_route(&ctx, &req);
  CHECK(res != NULL && res->status == 200);
  if (res != NULL) {
    CHECK(res->body != NULL && strstr(res->body, "\"results\"") != NULL);
    rest_response_free(res);
  }

  /* Nothing but the host's own call reached the other library. */
  CHECK(other_json_calls() == 1);

  db_close(db);
  remove(path);
  rmdir(dir);
  printf("clash_host: %s\n", failures == 0 ? "ok" : "FAILED");
  return failures == 0 ? 0 : 1;
}
