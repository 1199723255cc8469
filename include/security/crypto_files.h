/* Encrypted files and incremental encryption streams: AES-256-CBC under a QZ_CryptoKey.
 *
 * File format (no magic, no length field, no tag): the 16-byte IV at offset 0, then one chunk per
 * 65536 plaintext bytes (the last one holds 1 to 65536 bytes; an empty plaintext has no chunk).
 * Every chunk is padded on its own with PKCS#7 (a full chunk is 65552 bytes), while the CBC chain
 * runs on across chunks: each starts from the last ciphertext block of the one before it.
 *
 * Files are confidential but NOT authenticated: a file cut at a chunk boundary decrypts to a
 * prefix of its plaintext, and a changed bit garbles its chunk unnoticed unless the padding breaks.
 * Whether crypto_decrypt_file gives 0 or -1 on a changed file tells whether its padding came out
 * right: a party who can submit files and learn that answer (or any error or refusal it causes)
 * has a padding oracle, which recovers the plaintext without the key (the first block of a file
 * in about 1,900 tries). Never let the result of a decryption reach an untrusted party; where
 * tampering matters, keep an HMAC over the whole file under a separate key and check it before
 * decrypting.
 *
 * The context must be non-null and is not otherwise consulted. No operation takes a lock: a
 * stream belongs to one thread at a time; file operations on different files may run in parallel.
 */
#ifndef QZ_SECURITY_CRYPTO_FILES_H
#define QZ_SECURITY_CRYPTO_FILES_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"
#include "../security/crypto.h"

QZ_EXTERN_C_BEGIN

/* Opaque incremental AES-256-CBC stream over 16-byte blocks. */
typedef struct QZ_CryptoStream QZ_CryptoStream;

/* Encrypts the file at input_path into output_path with key->key under a freshly drawn random IV
 * (stored at offset 0; key->iv is neither used nor changed). 0 on success, -1 on failure: a null
 * argument, an input that cannot be opened or read (a directory included), a failed random draw,
 * or any failed write. The output is written to "<output_path>.tmp", flushed, fsynced and renamed
 * over output_path only on success; on failure it is removed and an existing output_path is left
 * as it was. input_path may equal output_path (the file is then replaced by its encryption). */
QZ_API int crypto_encrypt_file(const QZ_CryptoContext* ctx, const QZ_CryptoKey* key,
                               const char* input_path, const char* output_path);

/* Decrypts a file made by crypto_encrypt_file with key->key (the IV is the file's own; key->iv is
 * not used). 0 on success, -1 on any failure, all alike: a null argument, an unreadable input,
 * a file shorter than its IV, a chunk whose length is not a multiple of 16 or whose padding is
 * wrong (another key, a damaged or truncated file), a failed write. Written atomically as
 * crypto_encrypt_file is: after a failure no output is left and an existing output_path is
 * untouched. input_path may equal output_path. */
QZ_API int crypto_decrypt_file(const QZ_CryptoContext* ctx, const QZ_CryptoKey* key,
                               const char* input_path, const char* output_path);

/* A stream encrypting (encrypting non-zero) or decrypting with a copy of *key, whose iv starts the
 * chain. Unlike the files, a stream uses key->iv as given: draw a fresh IV (crypto_generate_iv)
 * for every message. Null when ctx or key is null or memory is short. The context is borrowed and
 * must outlive the stream. Release with crypto_stream_destroy. */
QZ_API QZ_CryptoStream* crypto_stream_create(const QZ_CryptoContext* ctx, const QZ_CryptoKey* key,
                                             int encrypting);

/* Appends input to the stream and writes every whole 16-byte block the buffered and new bytes make
 * up to `output`, which must hold 16 * floor((buffered + input_len) / 16) bytes and must not
 * overlap `input`; *output_len receives the bytes written (a multiple of 16). 0 on success; -1
 * for a null stream, input, output or output_len. An input_len of 0 gives 0 with *output_len 0. */
QZ_API int crypto_stream_update(QZ_CryptoStream* stream, const uint8_t* input, size_t input_len,
                                uint8_t* output, size_t* output_len);

/* Ends the stream; `output` must hold 16 bytes. Encrypting: pads the 0 to 15 buffered bytes with
 * PKCS#7 and writes the last block (*output_len 16), so the whole output equals crypto_encrypt of
 * the concatenated input under the same key record. Decrypting: writes nothing (*output_len 0)
 * and returns 0 when no bytes are buffered, -1 when 1 to 15 are (a partial ciphertext block). The
 * decrypting stream does not remove the padding: its output is the plaintext followed by its 1 to
 * 16 padding bytes, each equal to the padding length, which the caller strips. -1 also for a null
 * argument. The stream is not reset; destroy it afterwards. */
QZ_API int crypto_stream_final(QZ_CryptoStream* stream, uint8_t* output, size_t* output_len);

/* Wipes the key copy, the expanded key schedule and the buffer, and releases the stream; null
 * ignored. */
QZ_API void crypto_stream_destroy(QZ_CryptoStream* stream);

QZ_EXTERN_C_END

#endif
