/* REST server settings and handle, and the status codes and texts shared with the binary
 * protocol server (api/grpc.h).
 *
 * This build has no HTTP listener: server_start arms the rate limiter, writes
 * "[QZ_Server] Error: libmicrohttpd not available\n" to stderr and returns
 * QZ_SERVER_ERROR_START_FAILED every time, so the server never runs. A host with its own HTTP
 * server hands requests to the REST router directly, with the same settings record. */
#ifndef QZ_API_SERVER_H
#define QZ_API_SERVER_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"
#include "../storage/database.h"

QZ_EXTERN_C_BEGIN

/* Status codes of the REST and binary protocol servers (server_error_string, grpc_error_string). */
typedef enum QZ_ServerError {
  QZ_SERVER_OK = 0,
  QZ_SERVER_ERROR_NULL_POINTER = -1,
  QZ_SERVER_ERROR_INVALID_CONFIG = -2,
  QZ_SERVER_ERROR_ALREADY_RUNNING = -3,
  QZ_SERVER_ERROR_NOT_RUNNING = -4,
  QZ_SERVER_ERROR_START_FAILED = -5,
  QZ_SERVER_ERROR_MEMORY = -6,
  QZ_SERVER_ERROR_BIND_FAILED = -7
} QZ_ServerError;

/* REST server settings (server_config_init gives the defaults noted). The strings are kept by
 * reference, never copied: they must outlive the server and any handler context built on it. */
typedef struct QZ_ServerConfig {
  uint16_t port;                  /* 6969 */
  const char* bind_address;       /* "0.0.0.0" */
  size_t thread_pool_size;        /* 4 */
  size_t max_connections;         /* 100 */
  size_t request_timeout_ms;      /* 30000 */
  size_t max_request_body_bytes;  /* 10485760 */
  int enable_cors;                /* 0 */
  const char* cors_origins;       /* "*" */
  int enable_logging;             /* 1: server_stop writes its line to stderr */
  const char* api_key;            /* null: requests need no key */
  double max_requests_per_second; /* 0.0: no rate limit (0 or less) */
  size_t rate_limit_burst;        /* 10; 0 is taken as 10 */
} QZ_ServerConfig;

/* Counters of a REST server (server_get_stats). */
typedef struct QZ_ServerStats {
  uint64_t total_requests;
  uint64_t active_connections;
  uint64_t requests_per_second;
  uint64_t total_bytes_sent;
  uint64_t total_bytes_received;
  uint64_t error_count;
} QZ_ServerStats;

/* Opaque REST server handle over one borrowed database. */
typedef struct QZ_Server QZ_Server;

/* Fills the defaults above; nothing for null. */
QZ_API void server_config_init(QZ_ServerConfig* config);
/* The static text of a status code ("Unknown error" for codes outside the table); never freed. */
QZ_API const char* server_error_string(int code);

/* A new server, not running, over `db` (borrowed: close it only after server_destroy). The record
 * is copied as it stands (no field replaced by a default); null gives the defaults. Null for a
 * null db or out of memory. */
QZ_API QZ_Server* server_create(QZ_Database* db, const QZ_ServerConfig* config);
/* -1 for null; -3 when running; otherwise arms the rate limiter, writes the missing-library line
 * to stderr and returns -5 (the server stays not running). */
QZ_API int server_start(QZ_Server* server);
/* -1 for null; -4 when not running; else clears the running flag, disarms the rate limiter,
 * writes "[QZ_Server] Stopped\n" to stderr when enable_logging is set and returns 0. */
QZ_API int server_stop(QZ_Server* server);
/* Stops the server when running and frees it; the database stays open; null ignored. */
QZ_API void server_destroy(QZ_Server* server);
/* 1 running, 0 not; -1 for null. */
QZ_API int server_is_running(const QZ_Server* server);
/* Copies the counters; requests_per_second is total_requests over the whole seconds since the
 * start (0 when not running, never started, or under a second). 0, or -1 for null arguments. */
QZ_API int server_get_stats(const QZ_Server* server, QZ_ServerStats* stats);
/* The configured port while running, else 0 (also for null). */
QZ_API uint16_t server_get_port(const QZ_Server* server);

QZ_EXTERN_C_END

#endif
