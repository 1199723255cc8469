/* A byte-buffer compressor with the library's own LZ77 format: literal runs and back-references
 * of 4 to 271 bytes reaching up to 65,535 bytes back, and a stored form for inputs that do not
 * shrink. Every codec kind other than QZ_COMPRESS_NONE writes this one format.
 *
 * Format. Byte 0 is 0 for the stored form (the input follows unchanged) or 1 for the compressed
 * form, a series of sequences: a literal length L written as one 255 byte per full 255 and then
 * the remainder (0 to 254), L literal bytes, a u16 little-endian offset, and, when the offset is
 * not 0, a match length code M written like L (the match copies M + 4 bytes starting offset bytes
 * back in the output, and may overlap what it writes). The buffer ends with the three bytes
 * 00 00 00.
 *
 * Threads: a compressor owns match-finder tables that compress uses without a lock, so one
 * compressor compresses on one thread at a time. Decompression does not touch the tables, and the
 * statistics are atomic counters, so both may run beside a compress. Buffers stay the caller's.
 * Nothing prints. */
#ifndef QZ_STORAGE_COMPRESSION_H
#define QZ_STORAGE_COMPRESSION_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

/* Codec kinds: NONE always stores; the others all use the format above. */
typedef enum QZ_CompressionType {
  QZ_COMPRESS_NONE = 0,
  QZ_COMPRESS_LZ4 = 1,
  QZ_COMPRESS_ZSTD = 2,
  QZ_COMPRESS_SNAPPY = 3
} QZ_CompressionType;

typedef struct QZ_CompressionConfig {
  QZ_CompressionType type; /* default QZ_COMPRESS_LZ4 */
  int level;               /* 1 to 9, default 1: levels 1-3 look at 4 candidates, 4-9 at 16 */
  uint64_t min_size;       /* default 64: shorter inputs are stored */
} QZ_CompressionConfig;

/* Opaque compressor handle. */
typedef struct QZ_Compressor QZ_Compressor;

/* Running totals. Both directions add to bytes_in and bytes_out. avg_ratio is bytes_out /
 * bytes_in when bytes_in and total_compressed are both non-zero, else 1.0. */
typedef struct QZ_CompressionStats {
  uint64_t total_compressed;   /* successful compress calls */
  uint64_t total_decompressed; /* successful decompress calls that produced bytes */
  uint64_t bytes_in;
  uint64_t bytes_out;
  double avg_ratio;
} QZ_CompressionStats;

/* Fills the defaults: QZ_COMPRESS_LZ4, level 1, min_size 64. Nothing for null. */
QZ_API void compression_config_init(QZ_CompressionConfig* config);

/* A new compressor with a copy of the configuration (null means the defaults). The level is
 * clamped to 1..9 (0 or less becomes 1). Any type value other than QZ_COMPRESS_NONE compresses.
 * Null when out of memory. Release with compression_destroy. */
QZ_API QZ_Compressor* compression_create(const QZ_CompressionConfig* config);

/* Releases the compressor; null is ignored. */
QZ_API void compression_destroy(QZ_Compressor* comp);

/* Compresses input_len bytes into output. Inputs shorter than min_size, every input under
 * QZ_COMPRESS_NONE, and inputs whose compressed form would not be smaller than input_len + 1
 * bytes or would not fit the capacity are stored (input_len + 1 bytes). Returns the bytes
 * written; 0 for a null compressor, input or output, an empty input, or an output too small even
 * for the stored form. Allocates nothing; bytes past the returned size may have been written. */
QZ_API uint64_t compress(QZ_Compressor* comp, const uint8_t* input, size_t input_len,
                         uint8_t* output, size_t output_capacity);

/* Restores what compress wrote. Returns the bytes produced; 0 for a null compressor, input or
 * output, an empty input, an unknown first byte, malformed or truncated data (a run, offset or
 * match reaching past the input or before the start of the output), or an output too small. No
 * byte is ever read past the input or written past output_capacity, whatever the input holds. */
QZ_API uint64_t decompress(QZ_Compressor* comp, const uint8_t* input, size_t input_len,
                           uint8_t* output, size_t output_capacity);

/* input_len + input_len / 255 + 16, an output capacity that always suffices; it stops at
 * UINT64_MAX instead of wrapping. The compressor may be null. */
QZ_API uint64_t compress_bound(const QZ_Compressor* comp, uint64_t input_len);

/* Copies the running totals into *stats. 0, or -1 for null arguments. */
QZ_API int compression_get_stats(const QZ_Compressor* comp, QZ_CompressionStats* stats);

QZ_EXTERN_C_END

#endif
