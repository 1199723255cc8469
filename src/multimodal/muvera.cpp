/*
 * Turns a variable number of token vectors into one fixed-length vector. Creation draws random
 * sign vectors and a projection matrix from a seeded generator. Encoding uses the signs to sort
 * tokens into two buckets per sign vector, averages the projected tokens of each bucket, and lays
 * the averages side by side, with optional scaling to unit length. An encoder is not changed after
 * it is created or loaded, and encoding only reads it. Save stores the drawn arrays themselves, so
 * load restores them without running the generator.
 */
#include "multimodal/muvera.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/file_header.hpp"
#include "core/io.hpp"
#include "math/kernels.hpp"

namespace {

// Save writes this header first and load checks it first, so both must share the one constant.
constexpr qz::FileHeader kMuveraHeader{qz::Magic("QZ_MUVR"), 1};

// Advances the caller's state and returns a mixed copy of it, so successive calls on one state
// give different words.
uint64_t splitmix64(uint64_t& state) {
  state += 0x9E3779B97F4A7C15ULL;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

struct Xoshiro256 {
  uint64_t s[4];
};

// k must lie between 1 and 63, since a shift by 64 is undefined; the callers pass 7 and 45.
inline uint64_t xoshiro_rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// Expands one 64-bit seed into four words. The generator must not start with all four at zero,
// because it would then return zero forever.
void xoshiro_seed(Xoshiro256& g, uint64_t seed) {
  uint64_t state = seed;
  for (uint64_t& w : g.s) w = splitmix64(state);
}

uint64_t xoshiro_next(Xoshiro256& g) {
  uint64_t* s = g.s;
  // The output and t both need s[1] as it was before the XOR steps below, so they are taken first.
  // Reordering any step changes every encoder built from a given seed.
  const uint64_t out = xoshiro_rotl(s[1] * 5, 7) * 9;
  const uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = xoshiro_rotl(s[3], 45);
  return out;
}

float xoshiro_random_sign(Xoshiro256& g) { return (xoshiro_next(g) & 1) ? 1.0f : -1.0f; }

float xoshiro_uniform(Xoshiro256& g) {
  // The shift leaves 24 bits, which a float holds exactly, and multiplying by 2^-24 maps them to
  // [0, 1).
  return static_cast<float>(xoshiro_next(g) >> 40) * (1.0f / 16777216.0f);
}

// The plain dot product in component order (the kernel returns it negated, exactly).
inline float muvera_dot(const float* a, const float* b, size_t dim) {
  return -qz::kernels::dot_product(a, b, dim);
}

}  // namespace

// config holds the values in force after defaults and rounding, not the caller's request. Its
// output_dimension always equals 2 * num_projections * reduced_dim, the length encode writes.
struct QZ_MuveraEncoder {
  QZ_MuveraConfig config{};
  size_t reduced_dim = 0;
  std::vector<float> sign_vectors;  // np × token_dimension
  std::vector<float> proj_matrix;   // rd × token_dimension
};

namespace {

// The array sizes of an encoder, all-or-nothing; false when one overflows.
bool array_sizes(size_t td, size_t np, size_t rd, size_t* signs, size_t* proj, size_t* out) {
  // Byte sizes are checked as well as element counts, because a count may fit in size_t while the
  // count times four does not.
  size_t bytes;
  return qz::checked_mul(np, td, signs) && qz::checked_mul(*signs, sizeof(float), &bytes) &&
         qz::checked_mul(rd, td, proj) && qz::checked_mul(*proj, sizeof(float), &bytes) &&
         qz::checked_mul3(size_t{2}, np, rd, out) && qz::checked_mul(*out, sizeof(float), &bytes);
}

}  // namespace

namespace qz::muvera {

namespace {

// Zero in token_dimension, num_projections, output_dimension or seed selects a default, so seed 0
// and seed 42 build the same encoder. normalize is taken as given, and 0 switches it off.
QZ_MuveraEncoder* create(const QZ_MuveraConfig* config) {
  QZ_MuveraConfig c;
  muvera_config_init(&c);
  if (config) c = *config;
  if (c.token_dimension == 0) c.token_dimension = 128;
  if (c.num_projections == 0) c.num_projections = 64;
  if (c.seed == 0) c.seed = 42;
  const size_t td = c.token_dimension, np = c.num_projections;
  size_t d = c.output_dimension, twice_np;
  if (!qz::checked_mul(size_t{2}, np, &twice_np)) return nullptr;
  if (d == 0 && !qz::checked_mul(td, np, &d)) return nullptr;
  if (c.output_dimension == 0) d /= 4;
  // Each of the 2 * np buckets gets an equal share of the requested length, rounded down but at
  // least 1. The defaults give 128 * 64 / 4 = 2048, and 2048 / 128 = 16 per bucket. A request for
  // 1000 gives 7 per bucket and a real length of 896, so callers must size buffers from
  // muvera_output_dimension.
  const size_t rd = d < twice_np ? 1 : d / twice_np;
  size_t signs, proj, out;
  if (!array_sizes(td, np, rd, &signs, &proj, &out)) return nullptr;
  c.output_dimension = out;
  auto enc = std::make_unique<QZ_MuveraEncoder>();
  enc->config = c;
  enc->reduced_dim = rd;
  enc->sign_vectors.resize(signs);
  enc->proj_matrix.resize(proj);
  Xoshiro256 g;
  xoshiro_seed(g, c.seed);
  // The signs are drawn before the projection from the same generator. Swapping the loops would
  // change both arrays for a given seed.
  for (float& s : enc->sign_vectors) s = xoshiro_random_sign(g);
  const float scale = 1.0f / std::sqrt(static_cast<float>(rd));
  for (float& p : enc->proj_matrix) p = (xoshiro_uniform(g) - 1.0f) * scale;
  return enc.release();
}

int encode(const QZ_MuveraEncoder& e, const float* tokens, size_t n, float* output) {
  const size_t td = e.config.token_dimension, np = e.config.num_projections, rd = e.reduced_dim;
  const size_t od = e.config.output_dimension;
  // The buckets accumulate with +=, so the output must start at zero. With no tokens this zero
  // vector is the result, and the call succeeds.
  std::fill(output, output + od, 0.0f);
  if (n == 0) return 0;
  size_t reduced_size;
  if (!qz::checked_mul(n, rd, &reduced_size)) return -1;
  // Each token is projected once here and reused for all np sign vectors, at the cost of n * rd
  // floats of scratch.
  std::vector<float> reduced(reduced_size);
  for (size_t t = 0; t < n; ++t)
    for (size_t r = 0; r < rd; ++r)
      reduced[t * rd + r] = muvera_dot(e.proj_matrix.data() + r * td, tokens + t * td, td);
  std::vector<size_t> counts(2 * np, 0);
  for (size_t i = 0; i < np; ++i) {
    const float* sign = e.sign_vectors.data() + i * td;
    for (size_t t = 0; t < n; ++t) {
      // Sign vector i owns buckets 2i and 2i + 1, and a dot product of exactly 0 goes to the
      // first. With rd 16, a positive result for i = 3 picks bucket 7, which covers output[112] to
      // output[127].
      const size_t b = 2 * i + (muvera_dot(sign, tokens + t * td, td) > 0.0f ? 1 : 0);
      float* block = output + b * rd;
      const float* red = reduced.data() + t * rd;
      for (size_t r = 0; r < rd; ++r) block[r] += red[r];
      ++counts[b];
    }
  }
  for (size_t b = 0; b < 2 * np; ++b) {
    // An empty bucket stays zero; dividing by its count would fill it with NaN.
    if (counts[b] == 0) continue;
    const float inv = 1.0f / static_cast<float>(counts[b]);
    for (size_t r = 0; r < rd; ++r) output[b * rd + r] *= inv;
  }
  if (e.config.normalize) {
    float sum = 0.0f;
    for (size_t i = 0; i < od; ++i) sum += output[i] * output[i];
    // An all-zero vector has no direction, so it is left as it is rather than divided by zero.
    if (sum > 0.0f) {
      const float inv = 1.0f / std::sqrt(sum);
      for (size_t i = 0; i < od; ++i) output[i] *= inv;
    }
  }
  return 0;
}

}  // namespace

}  // namespace qz::muvera

extern "C" {

QZ_API void muvera_config_init(QZ_MuveraConfig* config) {
  if (!config) return;
  config->token_dimension = 128;
  config->num_projections = 64;
  config->output_dimension = 0;
  config->seed = 42;
  config->normalize = 1;
}

QZ_API QZ_MuveraEncoder* muvera_create(const QZ_MuveraConfig* config) {
  return qz::guarded<QZ_MuveraEncoder*>(nullptr, [&] { return qz::muvera::create(config); });
}

QZ_API void muvera_destroy(QZ_MuveraEncoder* encoder) { delete encoder; }

QZ_API size_t muvera_output_dimension(const QZ_MuveraEncoder* encoder) {
  return encoder ? encoder->config.output_dimension : 0;
}

QZ_API int muvera_encode_single(const QZ_MuveraEncoder* encoder, const float* tokens,
                                size_t num_tokens, float* output) {
  if (!encoder || !output || (!tokens && num_tokens != 0)) return -1;
  return qz::guarded(-1, [&] { return qz::muvera::encode(*encoder, tokens, num_tokens, output); });
}

QZ_API int muvera_encode(const QZ_MuveraEncoder* encoder, const float* tokens, size_t num_tokens,
                         float* output) {
  return muvera_encode_single(encoder, tokens, num_tokens, output);
}

// Result i starts at outputs + i * od. The first failing set ends the batch with -1, and rows
// already written stay. An empty batch succeeds before any pointer is checked.
QZ_API int muvera_encode_batch(const QZ_MuveraEncoder* encoder, const float* const* token_sets,
                               const size_t* token_counts, size_t batch_size, float* outputs) {
  if (batch_size == 0) return 0;
  if (!encoder || !token_sets || !token_counts || !outputs) return -1;
  const size_t od = encoder->config.output_dimension;
  for (size_t i = 0; i < batch_size; ++i)
    if (muvera_encode_single(encoder, token_sets[i], token_counts[i], outputs + i * od) != 0)
      return -1;
  return 0;
}

QZ_API int muvera_save(const QZ_MuveraEncoder* encoder, const char* path) {
  if (!encoder || !path) return -1;
  return qz::guarded(-1, [&] {
    qz::AtomicFile out(path);
    if (!out.file()) return -1;
    qz::Writer w(out.file());
    const QZ_MuveraConfig& c = encoder->config;
    // The order and widths of these fields must match muvera_load, where reduced_dim also comes
    // last before the arrays.
    kMuveraHeader.write(w);
    w.u64(c.token_dimension);
    w.u64(c.num_projections);
    w.u64(c.output_dimension);
    w.u64(c.seed);
    w.i32(c.normalize);
    w.u64(encoder->reduced_dim);
    w.floats(encoder->sign_vectors.data(), encoder->sign_vectors.size());
    w.floats(encoder->proj_matrix.data(), encoder->proj_matrix.size());
    // Commit is reached only when every write succeeded.
    return w.ok() && out.commit() ? 0 : -1;
  });
}

QZ_API QZ_MuveraEncoder* muvera_load(const char* path) {
  if (!path) return nullptr;
  return qz::guarded<QZ_MuveraEncoder*>(nullptr, [&]() -> QZ_MuveraEncoder* {
    qz::FilePtr f(qz::open_stream(path, "rb"));
    if (!f) return nullptr;
    qz::Reader r(f.get());
    uint64_t td, np, od, seed, rd;
    int32_t normalize;
    if (!kMuveraHeader.read(r) || !r.u64(td) || !r.u64(np) || !r.u64(od) || !r.u64(seed) ||
        !r.i32(normalize) || !r.u64(rd))
      return nullptr;
    if (td == 0 || np == 0 || od == 0 || rd == 0) return nullptr;
    size_t signs, proj, out;
    // The stored output length must equal the one derived from np and rd. Otherwise encode, which
    // clears by one and indexes by the other, could run past the caller's buffer.
    if (!array_sizes(td, np, rd, &signs, &proj, &out) || out != od) return nullptr;
    if (!r.count(signs, sizeof(float)) || !r.count(proj, sizeof(float))) return nullptr;
    size_t both;
    // The arrays are checked separately and then together, since each might fit in the file while
    // both do not. This happens before either is allocated.
    if (!qz::checked_add(signs, proj, &both) || !r.count(both, sizeof(float))) return nullptr;
    auto enc = std::make_unique<QZ_MuveraEncoder>();
    enc->config = QZ_MuveraConfig{td, np, od, seed, normalize};
    enc->reduced_dim = rd;
    enc->sign_vectors.resize(signs);
    enc->proj_matrix.resize(proj);
    if (!r.floats(enc->sign_vectors.data(), signs) || !r.floats(enc->proj_matrix.data(), proj))
      return nullptr;
    return enc.release();
  });
}

}  // extern "C"
