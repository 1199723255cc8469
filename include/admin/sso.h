/* Single sign-on: accepts identities from an outside identity provider and turns them into a
 * QZ_SSOToken record.
 *
 * - OpenID Connect ID tokens are accepted only as HS256 JWTs signed with the client secret, which
 *   must be at least 32 bytes long. The signature is checked in constant time over its one
 *   canonical 43-character spelling; "exp" is required, and "exp", "nbf" and "iat" (the last two
 *   when present) must be non-negative whole numbers with exp not before now and nbf and iat not
 *   after it (no skew); "iss" must equal issuer_url and "aud" must name client_id (as a string or
 *   in an array) when those are set; claims are read from the top level of the parsed claims
 *   object. Claims holding a NUL (a NUL byte, or a \u0000 escape in any string, member names
 *   included) are refused: they would read as other claims than the ones signed; so are claims
 *   with a lone surrogate escape, which json_parse refuses.
 * - SAML assertions are refused: without XML signatures and RSA no assertion can be verified, so
 *   sso_validate_token on a SAML manager writes "[sso] SAML assertion refused: signature
 *   verification unavailable\n" to the standard error stream and returns null.
 * - No HTTP client is linked: discovery builds its URL, writes "[sso] HTTP GET unavailable:
 *   compiled without libcurl\n" and fails, so the endpoints are never known and the authorization
 *   URL, code exchange and refresh fail at once, silently.
 *
 * Validation takes no lock and may run on many threads at once on one manager. */
#ifndef QZ_ADMIN_SSO_H
#define QZ_ADMIN_SSO_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

/* Provider kinds, for QZ_SSOConfig.provider. Any other value makes every operation fail. */
#define QZ_SSO_OIDC 0
#define QZ_SSO_SAML 1

/* Caller-owned; every string is borrowed and must stay valid for the manager's lifetime. */
typedef struct QZ_SSOConfig {
  int provider;
  const char* issuer_url;    /* OIDC provider base URL; when set, tokens' "iss" must equal it */
  const char* client_id;     /* when set, tokens' "aud" must name it */
  const char* client_secret; /* the HMAC key of OIDC tokens; null, empty or shorter than 32
                                bytes refuses every token (as the authentication manager does);
                                sent as given with the code exchange and refresh forms */
  const char* redirect_uri;
  const char* saml_metadata_url; /* kept only */
  const char* saml_entity_id;    /* kept only */
  int verify_ssl;                /* kept; nonzero stored as 1 */
  size_t token_ttl;              /* kept; 0 becomes 3600 */
  const char* allowed_groups;    /* null, or comma-separated groups of which a token needs one */
  const char* admin_groups;      /* null, or comma-separated groups whose members are admins */
} QZ_SSOConfig;

typedef struct QZ_SSOManager QZ_SSOManager;

/* Owned by the caller, released with sso_free_token; every string is owned by the record. */
typedef struct QZ_SSOToken {
  char* subject; /* null when absent */
  char* email;   /* null when absent */
  char* name;    /* null when absent */
  char** groups; /* null when absent */
  size_t group_count;
  uint64_t issued_at;  /* seconds since the Unix epoch, 0 when absent */
  uint64_t expires_at; /* seconds since the Unix epoch, 0 when absent */
  int is_admin;
} QZ_SSOToken;

/* A manager with a copy of `config`; null when config is null or memory is short. */
QZ_API QZ_SSOManager* sso_create(const QZ_SSOConfig* config);
/* Releases the manager; null ignored. */
QZ_API void sso_destroy(QZ_SSOManager* mgr);

/* -1 always. An OIDC manager with an issuer_url builds the discovery URL and writes the HTTP GET
 * line above; otherwise nothing is printed. */
QZ_API int sso_discover(QZ_SSOManager* mgr);
/* -1 for a null manager, state or buffer, url_size 0, a SAML manager, or an undiscovered manager
 * (always, in this library). */
QZ_API int sso_get_auth_url(QZ_SSOManager* mgr, const char* state, char* url, size_t url_size);
/* Null always in this library (null arguments, SAML or an undiscovered manager, at once). */
QZ_API QZ_SSOToken* sso_exchange_code(QZ_SSOManager* mgr, const char* auth_code);
/* Null always in this library (null arguments, SAML or an undiscovered manager, at once). */
QZ_API QZ_SSOToken* sso_refresh_token(QZ_SSOManager* mgr, const char* refresh_token);

/* A new token for an accepted identity, or null when refused (see above). A token past its expiry,
 * or without one of allowed_groups when that list has entries, is refused; is_admin is 1 when one
 * of its groups is in admin_groups. */
QZ_API QZ_SSOToken* sso_validate_token(QZ_SSOManager* mgr, const char* token_string);
/* Releases the token and all its strings; null ignored. */
QZ_API void sso_free_token(QZ_SSOToken* token);
/* 1 when one of the token's groups equals `group`, else 0 (also for null arguments). */
QZ_API int sso_has_group(const QZ_SSOToken* token, const char* group);

QZ_EXTERN_C_END

#endif
