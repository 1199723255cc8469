/* The imaginary HTTP server that the README's REST example is written for, as that example sees
 * it: a connection, a parsed request, the reply call and the server's loop. http_host.c plays
 * the server; the example defines serve_rest, which its main calls. */
#ifndef QZ_DOCS_HTTP_HOST_H
#define QZ_DOCS_HTTP_HOST_H

#include <stddef.h>

typedef struct conn conn_t;

typedef struct http_req {
  int is_post, is_put, is_delete; /* the method; none set: GET */
  const char* target;             /* the path and query */
  const char* body;
  size_t body_len;
  const char* authorization; /* the Authorization header's value, or NULL */
} http_req_t;

/* Sends the reply on the connection. */
void send_reply(conn_t* c, int status, const char* content_type, const char* body, size_t len);
/* Serves on `port`, calling on_request for each request; 0 when the server ends well. */
int http_serve(int port, void (*on_request)(conn_t* c, const http_req_t* in));

/* The example's entry: serves `db` through the REST router. */
struct QZ_Database;
int serve_rest(struct QZ_Database* db);

#endif
