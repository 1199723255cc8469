/* TLS front for a host's server: a settings record and the operations that would wrap accepted
 * connections in TLS. This library links no TLS implementation, so every operation reports that
 * TLS is unavailable with a fixed result. A host that needs TLS terminates it itself (a proxy in
 * front) and must refuse to serve, not fall back to plain text, when tls_create gives null.
 *
 * No operation inspects its arguments or keeps state; any thread may call any of them. */
#ifndef QZ_SECURITY_TLS_H
#define QZ_SECURITY_TLS_H

#include <stddef.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

/* The lowest protocol version to accept. */
typedef enum QZ_TLSVersion { QZ_TLS_1_2 = 0, QZ_TLS_1_3 = 1 } QZ_TLSVersion;

/* Caller-owned settings; the strings are paths or an OpenSSL-style cipher list. */
typedef struct QZ_TLSConfig {
  const char* cert_file;
  const char* key_file;
  const char* ca_file;
  QZ_TLSVersion min_version;
  const char* cipher_list;
  int verify_client;
} QZ_TLSConfig;

/* Opaque; never created by this library. */
typedef struct QZ_TLSContext QZ_TLSContext;

/* 0: no TLS support in this build. */
QZ_API int tls_is_available(void);
/* Sets every field to zero (no paths, TLS 1.2, no cipher list, no client verification); null
 * ignored. */
QZ_API void tls_config_init(QZ_TLSConfig* config);
/* Writes "tls: TLS support not available (compile with -DQZ_HAVE_OPENSSL and link against
 * libssl)\n" to the standard error stream on every call and returns null. */
QZ_API QZ_TLSContext* tls_create(const QZ_TLSConfig* config);
/* Does nothing. */
QZ_API void tls_destroy(QZ_TLSContext* ctx);
/* "none (no TLS support)", a static text, for any context (null included). */
QZ_API const char* tls_version_string(const QZ_TLSContext* ctx);
/* -1. */
QZ_API int tls_accept(QZ_TLSContext* ctx, int client_fd, void** tls_conn);
/* -1. */
QZ_API int tls_read(void* tls_conn, void* buf, size_t len);
/* -1. */
QZ_API int tls_write(void* tls_conn, const void* buf, size_t len);
/* Does nothing. */
QZ_API void tls_close_conn(void* tls_conn);
/* -1. */
QZ_API int tls_get_peer_cn(void* tls_conn, char* buf, size_t buf_size);
/* -1. */
QZ_API int tls_cert_days_remaining(const QZ_TLSContext* ctx);

QZ_EXTERN_C_END

#endif
