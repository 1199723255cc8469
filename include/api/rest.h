/* REST router and handlers over one database, for a host that runs its own HTTP server.
 *
 * The library has no HTTP listener (api/server.h). The host parses each request into a
 * QZ_HttpRequest, calls rest_route with a QZ_HandlerContext naming the database and the server
 * settings, sends the returned status, body and content type, and releases the response with
 * rest_response_free. Routes:
 *
 *   GET    /health           {"status": "healthy"|"degraded"|"unhealthy", "vector_count": n}
 *   GET    /stats            {"total_vectors", "total_inserts", "total_queries",
 *                             "total_range_queries", "memory_bytes", "dimension"}
 *   POST   /vectors          {"data": [...], "metadata": {...}} or {"vectors": [{...}, ...]}
 *                            -> 201 {"success": true, "inserted": n, "indices": [...]}
 *   GET    /vectors/{n}      {"index": n, "data": [...], "metadata": {...}}
 *   PUT    /vectors/{n}      {"data": [...]} -> {"success": true, "message": "Vector updated"}
 *   DELETE /vectors/{n}      {"success": true, "deleted_index": n}
 *   POST   /search           {"query": [...], "k": 10, "distance": "euclidean", "filter": {...}}
 *   POST   /search/range     {"query": [...], "radius": 1.0, "max_results": 100, "distance"}
 *   POST   /search/batch     {"queries": [[...], ...], "k": 10, "distance"}
 *   POST   /compact          {"success": true, "message": "Compaction completed"}
 *   POST   /save             optional {"filepath": "name"} -> {"success": true, "filepath": p}
 *
 * Searches answer {"results": [hits], "count": n, "latency_ms": t} (the batch: "results" holds
 * one array per query and "query_count" replaces "count"); a hit is {"distance": d, "data": [...],
 * "metadata": {...}} ({"distance": d} alone in a batch). "distance" is "euclidean", "cosine",
 * "dot_product" or "manhattan" (anything else: euclidean). "latency_ms" is the wall time of the
 * database call in milliseconds, from the monotonic clock.
 * Every failure is an error object {"error": code, "message": text}. Bodies are compact JSON.
 *
 * Rules a host can rely on:
 * - With a non-empty api_key in the settings, a request must carry it as its whole authorization
 *   value, either "<key>" or "Bearer <key>" (scheme word in any case); anything else, a missing
 *   authorization included, is answered 401 {"error": "unauthorized", ...} before routing. The
 *   comparison takes the same time wherever the values differ.
 * - A filter object with one member searches for that exact key/value pair; with several, every
 *   member must hold (AND). A value that is not a string is matched as its compact JSON text, the
 *   text POST /vectors stores for such a value. With several members every key must be a filter
 *   identifier (a letter or "_", then letters, digits, "." and "_"; not AND, OR, NOT, CONTAINS or
 *   PREFIX) and the expression must fit in 2047 bytes; otherwise 400 "invalid_request".
 * - POST /save never writes where the client points, nor over a file that something else holds:
 *   without "filepath" it saves the database's own file; a "filepath" string must be a bare file
 *   name (1 to 255 bytes of printable ASCII, not ending in a space, no '/', no "..", not starting
 *   with '.', not ending in ".wal" or ".tmp" in any letter case), saved beside the database's
 *   own file; any other name, or a name for a database without a file of its own, is answered
 *   403 "forbidden" "File path must be a bare file name beside the database file". The own
 *   file's name saves the own file, whatever it ends in. Another name ending, in any letter case,
 *   in ".qzdb", ".manifest.json" or ".blob" (files that namespaces and the media store open by a
 *   name of their own making, so a copy there would be adopted: a later namespace_create would
 *   start with this database's rows) is answered 403 "forbidden" "File name ends in a suffix
 *   reserved for files the library adopts by name". A name that a file holds (or the log or
 *   temporary file of a database of that name) is answered 403 "forbidden" "File name is held by
 *   another file beside the database file", unless the file there is the copy that this
 *   database's last network save under that name wrote (through either server, in this
 *   process), so a copy can be saved again. One database file creates at most 16 copy names over
 *   the network in a process (the environment variable QZ_NETWORK_COPY_LIMIT, a decimal number
 *   read at each save of a new name, sets another bound; 0 allows none), counting both servers;
 *   a new name beyond it is answered 403 "forbidden" "Too many copies of this database saved
 *   over the network", while its copies so far can still be saved again. A "filepath" that is
 *   not a string counts as none; the reply's "filepath" is the path written.
 * - k, max_results and the batch size never make the handler allocate room for more hits than
 *   the database holds; a batch holds at most 10000 queries. The hits a reply may hold (k or
 *   max_results cut to the rows the database holds, times the query count for a batch), each
 *   counted as its result record and a copy of its D floats (sizeof(QZ_SearchResult) + 4 x D
 *   bytes), must fit in the settings' max_request_body_bytes (10485760 for null settings or 0);
 *   a larger reply is answered 400 "invalid_request" before anything is allocated for it.
 * - GET /vectors/{n} reads the row under the database's read lock.
 * - A body is read as rest_parse_body reads it: all body_length bytes, so bytes after the JSON
 *   document other than white space (a zero byte included) make it unparsable, and a string or
 *   key holding U+0000, a lone surrogate escape or bytes that are not UTF-8 are refused; the
 *   handlers answer either with 400 "invalid_json" and the JSON error text. POST /save takes an
 *   unparsable body as naming no file, but answers a refused string 400 too: a name cut at
 *   U+0000 would name another file. Stored text, and so every reply, stays UTF-8.
 * - Vector and query elements must be numbers that give finite floats: a string, true, null,
 *   an object or array, or a number beyond the float range (1e999, 3.5e38) is answered 400
 *   "invalid_request" ("Vector elements must be finite numbers within the float range", or
 *   "Query ..." for /search and /search/range); such an element of {"vectors": [...]} skips its
 *   vector as a wrong length does; in a batch search it sets no float of its row (0), as the
 *   missing elements of a short row.
 *
 * The router keeps no state: rest_route may be called from several threads at once; the
 * database's own locks order the work. Every function here catches everything; none aborts. */
#ifndef QZ_API_REST_H
#define QZ_API_REST_H

#include <stddef.h>

#include "../api/server.h"
#include "../core/export.h"
#include "../features/json.h"
#include "../storage/database.h"

QZ_EXTERN_C_BEGIN

typedef enum QZ_HttpMethod {
  QZ_HTTP_GET = 0,
  QZ_HTTP_POST = 1,
  QZ_HTTP_PUT = 2,
  QZ_HTTP_DELETE = 3,
  QZ_HTTP_OPTIONS = 4,
  QZ_HTTP_HEAD = 5
} QZ_HttpMethod;

/* The handlers answer 200, 201, 400, 401, 403, 404, 405 and 500; the others are for the host. */
typedef enum QZ_HttpStatus {
  QZ_HTTP_200_OK = 200,
  QZ_HTTP_201_CREATED = 201,
  QZ_HTTP_204_NO_CONTENT = 204,
  QZ_HTTP_400_BAD_REQUEST = 400,
  QZ_HTTP_401_UNAUTHORIZED = 401,
  QZ_HTTP_403_FORBIDDEN = 403,
  QZ_HTTP_404_NOT_FOUND = 404,
  QZ_HTTP_405_METHOD_NOT_ALLOWED = 405,
  QZ_HTTP_413_PAYLOAD_TOO_LARGE = 413,
  QZ_HTTP_429_TOO_MANY_REQUESTS = 429,
  QZ_HTTP_500_INTERNAL_ERROR = 500,
  QZ_HTTP_503_SERVICE_UNAVAILABLE = 503
} QZ_HttpStatus;

/* One parsed request, filled by the host; every field is borrowed for the call. */
typedef struct QZ_HttpRequest {
  QZ_HttpMethod method;
  const char* url;           /* the path, possibly followed by "?" and a query */
  const char* query_string;  /* the query without "?", or null (no handler reads it) */
  const char* body;          /* JSON text of body_length bytes, every one of them read */
  size_t body_length;        /* 0: no body */
  const char* content_type;  /* not examined */
  const char* authorization; /* the Authorization header's value, or null */
} QZ_HttpRequest;

/* A response made by this module; release with rest_response_free. */
typedef struct QZ_HttpResponse {
  QZ_HttpStatus status;
  char* body;               /* owned compact JSON text, zero-terminated */
  size_t body_length;       /* bytes of body without the zero byte */
  const char* content_type; /* always the static text "application/json" */
} QZ_HttpResponse;

/* What the router works on; both borrowed (config may be null: no API key). */
typedef struct QZ_HandlerContext {
  QZ_Database* db;
  const QZ_ServerConfig* config;
} QZ_HandlerContext;

/* Dispatches by path and method. A null context, request or url: 500 "internal_error" "Invalid
 * request". Unknown paths, or a known path with another method: 404 "not_found" "Endpoint not
 * found"; "/vectors/{n}" with a method other than GET, PUT, DELETE: 405 "method_not_allowed".
 * {n} is a decimal row number ended by "/", "?" or the end of the path (so /vectors/7/x is row
 * 7). Returns a new response, or null only when memory runs out. */
QZ_API QZ_HttpResponse* rest_route(const QZ_HandlerContext* ctx, const QZ_HttpRequest* request);

/* The handlers rest_route calls, also callable directly (no API-key check there). Each answers
 * 500 "internal_error" "Database not available" for a context without a database. */
QZ_API QZ_HttpResponse* rest_handle_health(const QZ_HandlerContext* ctx,
                                           const QZ_HttpRequest* request);
QZ_API QZ_HttpResponse* rest_handle_stats(const QZ_HandlerContext* ctx,
                                          const QZ_HttpRequest* request);
QZ_API QZ_HttpResponse* rest_handle_vectors_post(const QZ_HandlerContext* ctx,
                                                 const QZ_HttpRequest* request);
QZ_API QZ_HttpResponse* rest_handle_vectors_get(const QZ_HandlerContext* ctx,
                                                const QZ_HttpRequest* request, size_t vector_index);
QZ_API QZ_HttpResponse* rest_handle_vectors_put(const QZ_HandlerContext* ctx,
                                                const QZ_HttpRequest* request, size_t vector_index);
QZ_API QZ_HttpResponse* rest_handle_vectors_delete(const QZ_HandlerContext* ctx,
                                                   const QZ_HttpRequest* request,
                                                   size_t vector_index);
QZ_API QZ_HttpResponse* rest_handle_search(const QZ_HandlerContext* ctx,
                                           const QZ_HttpRequest* request);
QZ_API QZ_HttpResponse* rest_handle_search_range(const QZ_HandlerContext* ctx,
                                                 const QZ_HttpRequest* request);
QZ_API QZ_HttpResponse* rest_handle_search_batch(const QZ_HandlerContext* ctx,
                                                 const QZ_HttpRequest* request);
QZ_API QZ_HttpResponse* rest_handle_compact(const QZ_HandlerContext* ctx,
                                            const QZ_HttpRequest* request);
QZ_API QZ_HttpResponse* rest_handle_save(const QZ_HandlerContext* ctx,
                                         const QZ_HttpRequest* request);

/* Status 200 with the compact text of `data` as body. Takes `data` over and frees it in every
 * case; null for null data or out of memory. */
QZ_API QZ_HttpResponse* rest_response_json(QZ_JsonValue* data);
/* `status` with body {"error": error_code, "message": message}; a null code is "error", a null
 * message "An error occurred". Null only out of memory. */
QZ_API QZ_HttpResponse* rest_response_error(QZ_HttpStatus status, const char* error_code,
                                            const char* message);
/* 200 {"success": true, "message": message}, without "message" when it is null. */
QZ_API QZ_HttpResponse* rest_response_success(const char* message);
/* Frees the body and the record; null ignored. */
QZ_API void rest_response_free(QZ_HttpResponse* response);

/* The request's body as a new tree (release with json_free), or null: a null request, a null
 * body or body_length 0 give null with *error = QZ_JSON_ERROR_NULL_INPUT; otherwise the
 * body_length bytes are parsed as one document and *error is the parser's code (json_parse's
 * codes): only white space may follow the document within the length, so a zero byte there gives
 * QZ_JSON_ERROR_UNEXPECTED_TOKEN (QZ_JSON_ERROR_INVALID_STRING inside a string), and a string or
 * key holding U+0000 (\u0000) or bytes that are not UTF-8 gives QZ_JSON_ERROR_INVALID_STRING.
 * `error` may be null. */
QZ_API QZ_JsonValue* rest_parse_body(const QZ_HttpRequest* request, QZ_JsonError* error);
/* Copies the text after `prefix` in `url`, up to the first "/" or "?" (whichever comes first) or
 * the end, into param_out with a zero byte. 0, or -1 for a null argument, param_size 0, a url not
 * starting with prefix, an empty parameter or one of param_size characters or more. */
QZ_API int rest_parse_path_param(const char* url, const char* prefix, char* param_out,
                                 size_t param_size);
/* The value of the first "name=value" pair (pairs separated by "&") whose name equals `key`,
 * copied unchanged (no percent-decoding) with a zero byte. 0, or -1 for a null argument,
 * value_size 0, no such pair, or a value of value_size characters or more. */
QZ_API int rest_parse_query_param(const char* query_string, const char* key, char* value_out,
                                  size_t value_size);

QZ_EXTERN_C_END

#endif
