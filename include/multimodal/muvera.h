/* The MUVERA encoder: turns a set of token embeddings into one vector of 2 × np × rd floats.
 * Each token is projected to rd components and, per random hyperplane i, falls on its
 * non-positive side (block 2i) or positive side (block 2i + 1); each block holds the mean of its
 * tokens' projections, and the whole encoding is optionally scaled to unit length.
 *
 * Everything random is drawn once at creation from xoshiro256** seeded through splitmix64, so one
 * configuration always gives one encoder. The projection entries are drawn as (u - 1)/sqrt(rd)
 * with u uniform in [0, 1): all of them are negative, a bias kept because stored encoders and the
 * encodings made with them depend on it. An encoder is immutable: any number of threads may
 * encode with it at once. Nothing prints. */
#ifndef QZ_MULTIMODAL_MUVERA_H
#define QZ_MULTIMODAL_MUVERA_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

/* token_dimension 0 means 128, num_projections 0 means 64, seed 0 means 42; output_dimension 0
 * means token_dimension × num_projections / 4. The effective output is 2 × np × rd with
 * rd = output / (2 × np), at least 1. */
typedef struct QZ_MuveraConfig {
  size_t token_dimension;  /* 128 */
  size_t num_projections;  /* 64 */
  size_t output_dimension; /* 0 */
  uint64_t seed;           /* 42 */
  int normalize;           /* 1 */
} QZ_MuveraConfig;

typedef struct QZ_MuveraEncoder QZ_MuveraEncoder;

/* Fills the defaults (null is ignored). */
QZ_API void muvera_config_init(QZ_MuveraConfig* config);

/* A new encoder (null configuration: the defaults); null when a size overflows or out of
 * memory. Release with muvera_destroy. */
QZ_API QZ_MuveraEncoder* muvera_create(const QZ_MuveraConfig* config);

QZ_API void muvera_destroy(QZ_MuveraEncoder* encoder);

/* The effective output dimension; 0 for null. */
QZ_API size_t muvera_output_dimension(const QZ_MuveraEncoder* encoder);

/* Writes the encoding of `num_tokens` × token_dimension floats into `output`
 * (output_dimension floats). No tokens give the all-zero encoding. 0; -1 for a null encoder or
 * output, null tokens with a nonzero count, or out of memory. */
QZ_API int muvera_encode(const QZ_MuveraEncoder* encoder, const float* tokens, size_t num_tokens,
                         float* output);

/* The encoding step; it checks its arguments as muvera_encode does. */
QZ_API int muvera_encode_single(const QZ_MuveraEncoder* encoder, const float* tokens,
                                size_t num_tokens, float* output);

/* Encodes set i (token_sets[i], token_counts[i] tokens) into outputs + i × output_dimension, in
 * order. 0; 0 at once for batch_size 0; -1 for a null argument, a null set with a nonzero count
 * or a failed encoding, stopping there (earlier outputs stay written). */
QZ_API int muvera_encode_batch(const QZ_MuveraEncoder* encoder, const float* const* token_sets,
                               const size_t* token_counts, size_t batch_size, float* outputs);

/* Replaces the file atomically ("<path>.tmp", fsync, rename): "QZ_MUVR", u32 version 1, u64
 * token_dimension, num_projections, output_dimension, seed, i32 normalize, u64 reduced dimension,
 * then the np × token_dimension signs and rd × token_dimension projection weights as f32,
 * little-endian. 0; -1 for a null argument or a failed write (the old file stays). */
QZ_API int muvera_save(const QZ_MuveraEncoder* encoder, const char* path);

/* The stored encoder, its arrays taken as stored; null for a missing, short or damaged file or
 * out of memory. */
QZ_API QZ_MuveraEncoder* muvera_load(const char* path);

QZ_EXTERN_C_END

#endif /* QZ_MULTIMODAL_MUVERA_H */
