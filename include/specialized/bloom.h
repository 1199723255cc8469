/* Bloom filter: answers whether a byte string is possibly present (1) or certainly absent (0),
 * sized from an expected number of items and a target false-positive rate, with merge, save
 * and load.
 *
 * Sizing: the rate is the given one, 1e-15 when it is 0 or less or NaN, 0.999 when it is 1 or
 * more; n is expected_items, 1 when 0. m = ceil(-n ln(rate) / (ln 2)^2) bits, at least 8, and
 * k = round(m / n * ln 2) hashes, at least 1. An item's k bit positions are (h1 + i * h2) mod m
 * for i = 0 .. k-1 in 64-bit arithmetic, h1 and h2 the low and high 32 bits of the item's
 * FNV-1a 64 hash. Bit i lives at bit i % 8 (least significant first) of byte i / 8.
 *
 * File, at a caller's stream position, little-endian, no magic: u64 num_bits, u64 num_hashes,
 * u64 count, f64 target_fp_rate, then the (num_bits + 7) / 8 bytes of the bit array.
 *
 * Threads: no lock. The caller serialises writers (add, clear); checks may run together while
 * nothing writes. Nothing prints. */
#ifndef QZ_SPECIALIZED_BLOOM_H
#define QZ_SPECIALIZED_BLOOM_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

typedef struct QZ_BloomFilter QZ_BloomFilter;

/* A new empty filter sized as above, its target rate stored as given. Null when m cannot be held
 * or memory runs out. Release with bloom_destroy. */
QZ_API QZ_BloomFilter* bloom_create(uint64_t expected_items, double fp_rate);
/* Frees the filter; null is accepted. */
QZ_API void bloom_destroy(QZ_BloomFilter* bf);

/* Sets the item's k bits and counts one add (duplicates count again). `len` bytes at `data`;
 * len 0 is the empty item. 0, or -1 for a null filter or data. */
QZ_API int bloom_add(QZ_BloomFilter* bf, const void* data, size_t len);
/* bloom_add of the NUL-terminated text without its terminator. */
QZ_API int bloom_add_string(QZ_BloomFilter* bf, const char* str);
/* 1 when all the item's bits are set (possibly present), 0 when one is clear (absent), -1 for
 * a null filter or data. */
QZ_API int bloom_check(const QZ_BloomFilter* bf, const void* data, size_t len);
/* bloom_check of the NUL-terminated text without its terminator. */
QZ_API int bloom_check_string(const QZ_BloomFilter* bf, const char* str);

/* Adds made since creation or the last clear; 0 for null. */
QZ_API uint64_t bloom_count(const QZ_BloomFilter* bf);
/* The expected false-positive rate at the current count, (1 - e^(-k count / m))^k; 0 when
 * nothing was added or for null. */
QZ_API double bloom_fp_rate(const QZ_BloomFilter* bf);
/* Clears every bit and the count; null is ignored. */
QZ_API void bloom_clear(QZ_BloomFilter* bf);

/* Writes the filter to `out` at its position. 0, or -1 for null arguments or a short write. */
QZ_API int bloom_save(const QZ_BloomFilter* bf, FILE* out);
/* Reads a filter from `in` at its position and stores a new one through `bf_ptr` (release with
 * bloom_destroy): 0. -1, with null stored, for a null stream, a short read, a num_bits or
 * num_hashes of 0, a num_hashes above num_bits, a num_bits whose byte count overflows, a bit
 * array longer than what remains of a seekable stream, or out of memory. -1 for a null bf_ptr. */
QZ_API int bloom_load(QZ_BloomFilter** bf_ptr, FILE* in);

/* A new filter holding the bits of both, count their sum (saturating) and a's target rate.
 * Null when either is null, they differ in m or k, or memory runs out. Neither is changed. */
QZ_API QZ_BloomFilter* bloom_merge(const QZ_BloomFilter* a, const QZ_BloomFilter* b);

QZ_EXTERN_C_END

#endif
