/* Plays the HTTP server of the README's REST example: its "loop" hands the example's callback a
 * fixed run of requests (insert, read, search, update, delete, and one without the API key) and
 * checks each reply's status and a piece of its body. */
#define _POSIX_C_SOURCE 200809L
#include "http_host.h"

#include <quazimbrel.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* One literal feeds both the environment variable and the bearer header, so the two cannot drift
   apart. */
#define QZ_DOCS_KEY "readme-example-key"

struct conn {
  int status; /* 0 until send_reply */
  char body[1024];
};

void send_reply(conn_t* c, int status, const char* content_type, const char* body, size_t len) {
  (void)content_type;
  c->status = status;
  /* A longer reply is cut to 1023 bytes, which leaves room for the terminator that strstr and
     printf need. */
  if (len >= sizeof c->body) len = sizeof c->body - 1;
  memcpy(c->body, body, len);
  c->body[len] = '\0';
}

/* The requests share one database and their order matters: the insert creates vector 0, which the
   read, search, update and delete then use. */
int http_serve(int port, void (*on_request)(conn_t* c, const http_req_t* in)) {
  static const char* const bearer = "Bearer " QZ_DOCS_KEY;
  static const struct {
    const char* method;
    http_req_t req;
    int status;
    const char* reply_holds;
  } cases[] = {
      {"POST",
       {1, 0, 0, "/vectors", "{\"data\":[0.1,0.2,0.3],\"metadata\":{\"genre\":\"poetry\"}}", 0,
        NULL},
       201,
       "\"inserted\":1"},
      {"GET", {0, 0, 0, "/vectors/0", NULL, 0, NULL}, 200, "\"genre\":\"poetry\""},
      {"POST",
       {1, 0, 0, "/search", "{\"query\":[0.1,0.2,0.3],\"k\":5}", 0, NULL},
       200,
       "\"count\":1"},
      {"PUT", {0, 1, 0, "/vectors/0", "{\"data\":[0.3,0.2,0.1]}", 0, NULL}, 200, "updated"},
      {"DELETE", {0, 0, 1, "/vectors/0", NULL, 0, NULL}, 200, "\"deleted_index\":0"},
      {"GET", {0, 0, 0, "/health", NULL, 0, NULL}, 401, "unauthorized"}, /* no key */
  };
  const size_t n = sizeof cases / sizeof cases[0];
  int failures = 0;
  (void)port;
  for (size_t i = 0; i < n; ++i) {
    http_req_t req = cases[i].req;
    conn_t c;
    /* Reset for each request, so a callback that never replies fails on status 0 instead of
       passing on an earlier reply. */
    c.status = 0;
    c.body[0] = '\0';
    /* The table leaves body_len at 0; it is filled in on this copy, and requests without a body
       keep 0. */
    if (req.body) req.body_len = strlen(req.body);
    /* Only the last entry goes without the key, so a new case belongs before it. */
    if (i + 1 < n) req.authorization = bearer;
    on_request(&c, &req);
    const int ok = c.status == cases[i].status && strstr(c.body, cases[i].reply_holds) != NULL;
    printf("%s %s -> %d %s\n", cases[i].method, req.target, c.status, c.body);
    if (!ok) {
      fprintf(stderr, "http_host: %s %s: expected %d with %s\n", cases[i].method, req.target,
              cases[i].status, cases[i].reply_holds);
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}

int main(void) {
  /* Set before serve_rest runs, so the example finds the key that the requests carry. */
  if (setenv("QZ_API_KEY", QZ_DOCS_KEY, 1) != 0) return 1;
  /* Three dimensions, to match the three numbers in each request's vector. */
  QZ_Database* db = db_open(NULL, 3, QZ_INDEX_TYPE_FLAT);
  if (!db) return 1;
  const int rc = serve_rest(db);
  db_close(db);
  return rc;
}
