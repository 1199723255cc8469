/* SHA-256 digests (FIPS 180-4) and their lowercase hexadecimal form, as API keys, backups and the
 * media store keep them; and the authentication manager, which turns a presented credential (an
 * API key or an HS256 JSON Web Token) into an identity.
 *
 * The digest functions are pure functions over caller memory: no lock, any number of threads at
 * once. A manager is safe for any number of threads: key generation, addition and revocation take
 * its lock for writing, listing and API-key verification for reading; token issue and
 * verification read only the configuration. The only line printed is
 * "Quazimbrel auth: FATAL: could not obtain cryptographic randomness\n" on the standard error
 * stream when a key generation cannot draw random bytes. No secret is printed or kept in clear:
 * the manager keeps only the SHA-256 of each API key. */
#ifndef QZ_SECURITY_AUTH_H
#define QZ_SECURITY_AUTH_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

/* SHA-256 of the `len` bytes at `data` into the 32 bytes at `hash_out`. Any length, 4 GiB and
 * more included. Returns 0; -1 (nothing written) when `data` or `hash_out` is null, also for
 * `len` 0: the empty message still needs a non-null pointer. */
QZ_API int auth_sha256(const void* data, size_t len, uint8_t* hash_out);

/* Writes 2 * `hash_len` lowercase hexadecimal characters ("0123456789abcdef", high nibble first)
 * and a terminating NUL to `hex_out`, which must hold 2 * `hash_len` + 1 bytes. No null checks:
 * both pointers must be valid. A 32-byte digest gives 64 characters. */
QZ_API void auth_to_hex(const uint8_t* hash, size_t hash_len, char* hex_out);

/* ---- Authentication manager ---- */

/* Types are plain ints so that out-of-range values can be checked before use. */
typedef int QZ_AuthType;
enum {
  QZ_AUTH_NONE = 0,    /* the default: every non-empty credential is accepted as "anonymous" */
  QZ_AUTH_API_KEY = 1, /* every credential is checked as an API key */
  QZ_AUTH_JWT = 2      /* every credential is checked as a token */
};

typedef int QZ_AuthResult;
enum {
  QZ_AUTH_SUCCESS = 0,
  QZ_AUTH_INVALID_KEY = 1,
  QZ_AUTH_EXPIRED = 2,
  QZ_AUTH_INVALID_SIGNATURE = 3,
  QZ_AUTH_INVALID_FORMAT = 4,
  QZ_AUTH_MISSING = 5
};

typedef struct QZ_JWTConfig {
  const char* secret;          /* borrowed HMAC key; null: tokens can be neither issued nor
                                  verified. Keys shorter than 32 bytes are refused likewise. */
  size_t secret_len;           /* key length in bytes; 0: strlen(secret) */
  const char* issuer;          /* borrowed; when set, "iss" is written, required and compared */
  const char* audience;        /* borrowed; when set, "aud" is written, required and compared */
  uint64_t clock_skew_seconds; /* tolerance on each side of now for a token's expiry, not-before
                                  and issue times; 0 means 60 */
} QZ_JWTConfig;

typedef struct QZ_AuthConfig {
  QZ_AuthType type;
  QZ_JWTConfig jwt;
} QZ_AuthConfig;

typedef struct QZ_AuthManager QZ_AuthManager;

/* A listed key; every string is an owned copy (released by auth_free_api_keys). */
typedef struct QZ_APIKey {
  char* key_id;
  char* key_hash; /* lowercase hexadecimal SHA-256 of the key's 32 raw bytes */
  char* description;
  uint64_t created_at; /* seconds since the Unix epoch */
  uint64_t expires_at; /* seconds since the epoch; 0 means never */
  int enabled;         /* 1, or 0 after revocation */
} QZ_APIKey;

/* Filled by a successful verification; released with auth_free_identity. */
typedef struct QZ_Identity {
  char* subject;       /* owned */
  char* key_id;        /* owned; null for tokens and anonymous callers */
  uint64_t auth_time;  /* seconds since the epoch */
  uint64_t expires_at; /* seconds since the epoch; 0 for none */
  void* claims;        /* always null */
} QZ_Identity;

/* Defaults: QZ_AUTH_NONE, no secret, secret_len 0, no issuer or audience, skew 60. Null is
 * ignored. */
QZ_API void auth_config_init(QZ_AuthConfig* config);

/* A new manager with a copy of `config` (null: the defaults). The three strings are kept by
 * reference: keep them alive and unchanged until auth_destroy. Null when memory runs out. */
QZ_API QZ_AuthManager* auth_create(const QZ_AuthConfig* config);
/* Releases the manager; null is ignored. */
QZ_API void auth_destroy(QZ_AuthManager* auth);

/* Creates a key from 32 random bytes: `key_out` (65 bytes) receives its 64 lowercase hexadecimal
 * characters, `key_id_out` (33 bytes) the 32 of its 16-byte random id. The key text is returned
 * only here. 0; -1 on a null argument, a full table (256 keys ever added, revoked ones included)
 * or a failed random draw (the table is then unchanged). `expires_at` 0 means never. */
QZ_API int auth_generate_api_key(QZ_AuthManager* auth, const char* description, uint64_t expires_at,
                                 char* key_out, char* key_id_out);
/* Registers a key whose hash the caller holds (the lowercase hexadecimal SHA-256 of its 32 raw
 * bytes); `key_hash` is kept to 64 characters. 0, or -1 on a null argument (description
 * excepted), a full table, a `key_id` longer than 32 characters, or a `key_id` already in the
 * table (revoked keys included), so that revoking by that id always reaches this key. */
QZ_API int auth_add_api_key(QZ_AuthManager* auth, const char* key_id, const char* key_hash,
                            const char* description, uint64_t expires_at);
/* Disables the first key with that id (its slot stays used). 0, or -1 when none has it. */
QZ_API int auth_revoke_api_key(QZ_AuthManager* auth, const char* key_id);
/* A new array of copies in table order, revoked keys included; null and 0 when there are none.
 * -1 on a null argument or when the array cannot be allocated. */
QZ_API int auth_list_api_keys(QZ_AuthManager* auth, QZ_APIKey** keys, size_t* count);
/* Releases a listing; null is ignored. */
QZ_API void auth_free_api_keys(QZ_APIKey* keys, size_t count);

/* Checks a 64-character hexadecimal key (either case). QZ_AUTH_MISSING for a null manager or key,
 * QZ_AUTH_INVALID_FORMAT for another length or a non-hexadecimal character, QZ_AUTH_INVALID_KEY
 * when the first entry with its hash is missing or revoked, QZ_AUTH_EXPIRED when that entry's
 * expiry is before now. On success a non-null identity is filled (subject and key_id: the id). */
QZ_API QZ_AuthResult auth_verify_api_key(QZ_AuthManager* auth, const char* api_key,
                                         QZ_Identity* identity);

/* Issues an HS256 token whose claims are {"sub","iat","exp"} (then "iss" and "aud" when
 * configured); exp is now + expires_in, saturating. 0; -1 when the manager, subject or
 * `token_out` is null, `token_size` is below 256 or too small for the token (nothing is cut), no
 * usable secret is configured, or the subject (or issuer, audience) is over 255 bytes or holds
 * bytes 0x01-0x1F. */
QZ_API int auth_generate_jwt(QZ_AuthManager* auth, const char* subject, uint64_t expires_in,
                             char* token_out, size_t token_size);
/* Verifies an HS256 token (the header is not read: the algorithm is always HS256, so "none" and
 * every other algorithm fail the signature check). QZ_AUTH_MISSING for a null manager or token;
 * QZ_AUTH_INVALID_FORMAT for fewer than two dots, a signature segment with characters outside
 * base64url or too long, claims that are not a JSON object (a lone surrogate escape makes them
 * none, as json_parse refuses it) or hold a NUL (a NUL byte, or a \u0000 escape in any string,
 * member names included), an "exp" that is missing or not a non-negative whole number, a "nbf"
 * that is present and not one, or a "sub" over 255 bytes;
 * QZ_AUTH_INVALID_SIGNATURE with no usable secret, for a signature that is not the one canonical
 * spelling of the expected MAC, or when a configured issuer or audience is missing or differs;
 * QZ_AUTH_EXPIRED when exp + skew is before now, or when "nbf" or a whole-number "iat" is after
 * now + skew (not yet valid, or issued in the future). On success a non-null identity is filled:
 * subject "sub" (or "unknown"), auth_time "iat" (or now), expires_at exp. */
QZ_API QZ_AuthResult auth_verify_jwt(QZ_AuthManager* auth, const char* token,
                                     QZ_Identity* identity);

/* Null manager, null or empty credential: QZ_AUTH_MISSING. QZ_AUTH_NONE accepts anything else
 * as "anonymous"; QZ_AUTH_API_KEY checks as an API key, QZ_AUTH_JWT as a token; any other type
 * checks a credential holding a '.' as a token and any other as an API key. */
QZ_API QZ_AuthResult auth_authenticate(QZ_AuthManager* auth, const char* credential,
                                       QZ_Identity* identity);

/* Releases subject and key_id and zeroes the record; null is ignored. */
QZ_API void auth_free_identity(QZ_Identity* identity);

/* A fixed text per result ("Unknown error" for any other value). */
QZ_API const char* auth_result_string(QZ_AuthResult result);

QZ_EXTERN_C_END

#endif
