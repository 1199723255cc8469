// TLS stand-in: no TLS library is linked, so every operation gives its fixed "unavailable" result.
#include "security/tls.h"

#include <cstdio>
#include <cstring>

extern "C" {

int tls_is_available(void) { return 0; }

void tls_config_init(QZ_TLSConfig* config) {
  if (config == nullptr) return;
  std::memset(config, 0, sizeof *config);
  config->min_version = QZ_TLS_1_2;
}

QZ_TLSContext* tls_create(const QZ_TLSConfig* /*config*/) {
  std::fputs(
      "tls: TLS support not available (compile with -DQZ_HAVE_OPENSSL and link against "
      "libssl)\n",
      stderr);
  return nullptr;
}

void tls_destroy(QZ_TLSContext* /*ctx*/) {}

const char* tls_version_string(const QZ_TLSContext* /*ctx*/) { return "none (no TLS support)"; }

int tls_accept(QZ_TLSContext* /*ctx*/, int /*client_fd*/, void** /*tls_conn*/) { return -1; }

int tls_read(void* /*tls_conn*/, void* /*buf*/, size_t /*len*/) { return -1; }

int tls_write(void* /*tls_conn*/, const void* /*buf*/, size_t /*len*/) { return -1; }

void tls_close_conn(void* /*tls_conn*/) {}

int tls_get_peer_cn(void* /*tls_conn*/, char* /*buf*/, size_t /*buf_size*/) { return -1; }

int tls_cert_days_remaining(const QZ_TLSContext* /*ctx*/) { return -1; }

}  // extern "C"
