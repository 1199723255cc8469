/*
 * Thin C entry points over SHA-256 and hex encoding; the caller supplies and sizes each output
 * buffer.
 */
#include "security/auth.h"

#include "security/crypto_internal.hpp"

extern "C" {

QZ_API int auth_sha256(const void* data, size_t len, uint8_t* hash_out) {
  if (!data || !hash_out) return -1;
  qz::sha256(data, len, hash_out);
  return 0;
}

QZ_API void auth_to_hex(const uint8_t* hash, size_t hash_len, char* hex_out) {
  qz::hex_encode(hash, hash_len, hex_out);
}

}  // extern "C"
