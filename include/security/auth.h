/* SHA-256 digests (FIPS 180-4) and their lowercase hexadecimal form, as API keys, backups and the
 * media store keep them. Pure functions over caller memory: no lock, any number of threads at
 * once. Nothing prints. */
#ifndef QZ_SECURITY_AUTH_H
#define QZ_SECURITY_AUTH_H

#include <stddef.h>
#include <stdint.h>

#include "core/export.h"

QZ_EXTERN_C_BEGIN

/* SHA-256 of the `len` bytes at `data` into the 32 bytes at `hash_out`. Any length, 4 GiB and
 * more included. Returns 0; -1 (nothing written) when `data` or `hash_out` is null, also for
 * `len` 0: the empty message still needs a non-null pointer. */
QZ_API int auth_sha256(const void* data, size_t len, uint8_t* hash_out);

/* Writes 2 * `hash_len` lowercase hexadecimal characters ("0123456789abcdef", high nibble first)
 * and a terminating NUL to `hex_out`, which must hold 2 * `hash_len` + 1 bytes. No null checks:
 * both pointers must be valid. A 32-byte digest gives 64 characters. */
QZ_API void auth_to_hex(const uint8_t* hash, size_t hash_len, char* hex_out);

QZ_EXTERN_C_END

#endif
