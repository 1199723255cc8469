/*
 * Stores a vector as one radius and one quantized angle per pair of rotated coordinates, and
 * estimates inner products and distances straight from those codes. create checks the parameters
 * and builds the rotation, trig tables and projection matrix from the seed; encode and prepare
 * then apply the same rotation to vectors and queries, and since a rotation preserves inner
 * products, the sum over pairs in estimate stands for the unrotated one. With QJL on, encode also
 * keeps the signs of the projected residual, and estimate turns them into a correction. A code
 * therefore fits only queries prepared with the same dimension, seed, rotation and projections.
 */
#include "storage/turboquant.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/enum_arg.hpp"
#include "math/kernels.hpp"
#include "quant/turboquant.hpp"

namespace qz::tq {
namespace {

// n & (n - 1) clears the lowest set bit: 8 & 7 is 0, while 6 & 5 leaves 4. Zero has to be excluded
// by hand, because it would pass the mask test.
bool is_power_of_two(size_t n) { return n != 0 && (n & (n - 1)) == 0; }

// out[r] = sum over c of rows[r * dim + c] x x[c], each row summed in index order. The ordered
// batch kernel gives the negated sum per row, and negation is exact.
void matvec(const float* rows, size_t nrows, size_t dim, const float* x, float* out) noexcept {
  kernels::score_rows(QZ_DISTANCE_DOT_PRODUCT, x, rows, dim, nrows, dim, out);
  for (size_t r = 0; r < nrows; ++r) out[r] = -out[r];
}

// Modified Gram-Schmidt, column by column, on a column-major scratch copy so every column is
// contiguous; the arithmetic is exactly that on the row-major matrix. False for a column whose
// squared norm is not positive.
bool build_rotation_qr(QZ_TurboQuantizer& q) {
  const size_t n = q.dim;
  std::vector<float> cols(n * n);
  Rng rng(q.seed);
  for (size_t j = 0; j < n; ++j) {
    float* v = cols.data() + j * n;
    for (size_t i = 0; i < n; ++i) v[i] = rng.gaussian();
    // Earlier columns already have unit length, so d needs no division. It is taken from the
    // partly reduced v rather than from the original draw, which keeps rounding from spoiling
    // orthogonality as fast.
    for (size_t k = 0; k < j; ++k) {
      const float* mk = cols.data() + k * n;
      float d = 0.0f;
      for (size_t i = 0; i < n; ++i) d += mk[i] * v[i];
      for (size_t i = 0; i < n; ++i) v[i] = v[i] - mk[i] * d;
    }
    float sq = 0.0f;
    for (size_t i = 0; i < n; ++i) sq += v[i] * v[i];
    // Tested before the reciprocal, which would be infinite for a zero column; create turns the
    // false into a null quantizer.
    if (sq <= 0.0f) return false;
    const float inv = 1.0f / std::sqrt(sq);
    for (size_t i = 0; i < n; ++i) v[i] = v[i] * inv;
  }
  // Transposed to row-major, the layout matvec and rotate_inverse read.
  q.rotation.resize(n * n);
  for (size_t j = 0; j < n; ++j)
    for (size_t i = 0; i < n; ++i) q.rotation[i * n + j] = cols[j * n + i];
  return true;
}

// Uses the low bit of the state after a step. The multiplier in step() is odd, so its return value
// has the same low bit. The XOR starts this stream apart from the projection stream, though both
// derive from one seed.
void build_fhwt_signs(QZ_TurboQuantizer& q) {
  q.fhwt_signs.resize(q.dim);
  Rng rng(q.seed ^ kSignStreamXor);
  for (size_t i = 0; i < q.dim; ++i) {
    rng.step();
    q.fhwt_signs[i] = (rng.state() & 1u) ? 1.0f : -1.0f;
  }
}

// count is projections x dim, whose product and byte size create has already checked for overflow.
// Values are drawn row by row, two steps each, so another fill order would give another matrix for
// the same seed.
void build_qjl_matrix(QZ_TurboQuantizer& q, size_t count) {
  q.qjl_matrix.resize(count);
  Rng rng(q.seed ^ kProjectionStreamXor);
  for (size_t i = 0; i < count; ++i) q.qjl_matrix[i] = rng.gaussian();
}

void build_trig_tables(QZ_TurboQuantizer& q) {
  // 2^b entries: 128 for the default 8 bits, where QJL leaves 7 for the angle, and up to 65536 for
  // 16 bits without QJL.
  const size_t bins = size_t{1} << q.polar_bits;
  q.cos_table.resize(bins);
  q.sin_table.resize(bins);
  for (size_t i = 0; i < bins; ++i) {
    const float t = dequantize_angle(static_cast<uint32_t>(i), q.polar_bits);
    q.cos_table[i] = std::cos(t);
    q.sin_table[i] = std::sin(t);
  }
}

// cos and sin of the reconstructed angle: from the tables when the code's width is the
// quantizer's, else computed (same function, same values).
inline void angle_trig(const QZ_TurboQuantizer& q, uint32_t index, unsigned b, float* c,
                       float* s) noexcept {
  // The size test matters even when the widths agree: indices are stored in 16 bits, so a 7-bit
  // code could hold 200 while the table ends at 127. Such an index takes the computed branch.
  if (b == q.polar_bits && index < q.cos_table.size()) {
    *c = q.cos_table[index];
    *s = q.sin_table[index];
  } else {
    const float t = dequantize_angle(index, b);
    *c = std::cos(t);
    *s = std::sin(t);
  }
}

// Works on a half-built record too, since encode zeroes it with calloc and free accepts null.
void release_code(QZ_TurboQuantCode* code) noexcept {
  if (!code) return;
  std::free(code->radii);
  std::free(code->angle_indices);
  std::free(code->qjl_signs);
  std::free(code);
}

QZ_TurboQuantCode* encode(const QZ_TurboQuantizer& q, const float* x) {
  const size_t dim = q.dim, pairs = dim / 2, m = q.projections;
  const unsigned b = q.polar_bits;
  std::vector<float> y(dim);
  rotate(q, x, y.data());

  // The guard releases the record on each early return and also when a later vector allocation
  // throws.
  std::unique_ptr<QZ_TurboQuantCode, void (*)(QZ_TurboQuantCode*)> code(
      static_cast<QZ_TurboQuantCode*>(std::calloc(1, sizeof(QZ_TurboQuantCode))), release_code);
  if (!code) return nullptr;
  code->dim = dim;
  // Holds the angle width, not the configured budget: 7 for a budget of 8 with QJL. estimate
  // decodes the indices with this value.
  code->bits = q.polar_bits;
  code->projections = m;
  code->radii = static_cast<float*>(std::malloc(pairs * sizeof(float)));
  code->angle_indices = static_cast<uint16_t*>(std::malloc(pairs * sizeof(uint16_t)));
  if (!code->radii || !code->angle_indices) return nullptr;
  for (size_t i = 0; i < pairs; ++i) {
    const float a = y[2 * i], c = y[2 * i + 1];
    code->radii[i] = std::sqrt(c * c + a * a);
    code->angle_indices[i] = static_cast<uint16_t>(angle_index(a, c, b));
  }
  // Without QJL, qjl_signs stays null and residual_norm 0 from calloc, and projections is 0, so
  // estimate uses the polar part alone.
  if (!q.use_qjl || m == 0) return code.release();

  code->qjl_signs = static_cast<int8_t*>(std::malloc(m));
  if (!code->qjl_signs) return nullptr;
  // Reconstruct each pair at the lower edge of its bin, rotate back, and sketch what is left.
  for (size_t i = 0; i < pairs; ++i) {
    float cs, sn;
    angle_trig(q, code->angle_indices[i], b, &cs, &sn);
    // y is reused as the buffer for the reconstruction; the rotated input is no longer needed, and
    // rotate_inverse may overwrite y as well.
    y[2 * i] = code->radii[i] * cs;
    y[2 * i + 1] = code->radii[i] * sn;
  }
  std::vector<float> e(dim);
  rotate_inverse(q, y.data(), e.data());
  // The residual is taken in the original coordinates, because prepare projects the unrotated
  // query. Both sides of the sketch must live in the same space.
  for (size_t i = 0; i < dim; ++i) e[i] = x[i] - e[i];
  code->residual_norm = std::sqrt(norm_sq(e.data(), dim));
  std::vector<float> proj(m);
  matvec(q.qjl_matrix.data(), m, dim, e.data(), proj.data());
  // A projection of exactly 0 counts as +1, so each stored sign is +1 or -1.
  for (size_t p = 0; p < m; ++p) code->qjl_signs[p] = proj[p] < 0.0f ? int8_t{-1} : int8_t{1};
  return code.release();
}

// Overwrites out without freeing what it held, so a record in use must go through
// turboquant_query_destroy first. On failure no buffer is left allocated.
int prepare(const QZ_TurboQuantizer& q, const float* query, QZ_TurboQuantQuery* out) noexcept {
  *out = QZ_TurboQuantQuery{};
  out->projections = q.projections;
  out->rotated_query = static_cast<float*>(std::malloc(q.dim * sizeof(float)));
  if (!out->rotated_query) return -1;
  rotate(q, query, out->rotated_query);
  if (q.use_qjl && q.projections > 0) {
    out->qjl_projected = static_cast<float*>(std::malloc(q.projections * sizeof(float)));
    if (!out->qjl_projected) {
      turboquant_query_destroy(out);
      return -1;
    }
    matvec(q.qjl_matrix.data(), q.projections, q.dim, query, out->qjl_projected);
  }
  return 0;
}

}  // namespace

// The shift keeps the top 53 bits and the factor scales them by 2^-53. A float holds only 24
// significant bits, so the largest draws round up to exactly 1.0.
float Rng::uniform01() noexcept { return static_cast<float>(step() >> 11) * 0x1p-53f; }

// The floor of 1e-10 keeps log away from 0 and limits the magnitude to about 6.79. u1 and u2 are
// separate statements so that their order, and with it the stream, is fixed.
float Rng::gaussian() noexcept {
  const float u1 = uniform01();
  const float u2 = uniform01();
  const float r = std::sqrt(-2.0f * std::log(u1 > 1e-10f ? u1 : 1e-10f));
  return std::cos(u2 * kTwoPi) * r;
}

float pow2f(unsigned b) noexcept { return std::ldexp(1.0f, static_cast<int>(b)); }

// Shifts the angle from [-pi, pi] to [0, 2 pi] and scales it to bins. For the pair (3, 4) with b =
// 7, theta is 0.927, t is 0.6476 x 128 = 82.9, and the index is 82.
uint32_t angle_index(float a, float c, unsigned b) noexcept {
  const float theta = std::atan2(c, a);
  const float bins = pow2f(b);
  const float t = ((theta + kPi) / kTwoPi) * bins;
  if (!(t >= 0.0f)) return 0;  // a NaN pair; its conversion to an integer would be undefined
  const float f = std::floor(t);
  // An angle of +pi lands on the upper end: the pair (-1, 0) with b = 7 gives t = 128, which is
  // capped at 127.
  if (f >= bins) return static_cast<uint32_t>(bins) - 1u;
  return static_cast<uint32_t>(f);
}

// Index 82 of 128 gives 0.6406 x 2 pi - pi = 0.884, slightly below the 0.927 that produced it.
float dequantize_angle(uint32_t index, unsigned b) noexcept {
  return (static_cast<float>(index) / pow2f(b)) * kTwoPi - kPi;
}

// Butterflies over spans 1, 2, 4 and so on: for n = 4 the pairs are (0,1), (2,3), then (0,2),
// (1,3). With another n, j + h would run past the end. The 1 / sqrt(n) scale preserves length and
// makes the transform its own inverse: (1, 0, 0, 0) becomes four times 0.5, and a second pass
// restores it.
void fwht(float* x, size_t n) noexcept {
  for (size_t h = 1; h < n; h *= 2) {
    for (size_t i = 0; i < n; i += 2 * h) {
      for (size_t j = i; j < i + h; ++j) {
        const float a = x[j], b = x[j + h];
        x[j] = a + b;
        x[j + h] = a - b;
      }
    }
  }
  const float scale = 1.0f / std::sqrt(static_cast<float>(n));
  for (size_t i = 0; i < n; ++i) x[i] = x[i] * scale;
}

void rotate(const QZ_TurboQuantizer& q, const float* x, float* y) noexcept {
  if (q.use_fhwt) {
    // Signs first, then the transform; rotate_inverse undoes them in the opposite order, and a
    // sign of +-1 is its own reciprocal.
    for (size_t i = 0; i < q.dim; ++i) y[i] = q.fhwt_signs[i] * x[i];
    fwht(y, q.dim);
  } else {
    matvec(q.rotation.data(), q.dim, q.dim, x, y);
  }
}

void rotate_inverse(const QZ_TurboQuantizer& q, float* y, float* x) noexcept {
  const size_t n = q.dim;
  if (q.use_fhwt) {
    fwht(y, n);
    for (size_t i = 0; i < n; ++i) x[i] = y[i] * q.fhwt_signs[i];
    return;
  }
  // x_c = sum over r of M(r, c) y_r: rows in order, so each x_c still adds in index order.
  for (size_t c = 0; c < n; ++c) x[c] = 0.0f;
  for (size_t r = 0; r < n; ++r) {
    const float* row = q.rotation.data() + r * n;
    const float yr = y[r];
    for (size_t c = 0; c < n; ++c) x[c] += row[c] * yr;
  }
}

float norm_sq(const float* v, size_t n) noexcept {
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) s += v[i] * v[i];
  return s;
}

QZ_TurboQuantizer* create(size_t dimension, const QZ_TurboQuantConfig* config) {
  // Coordinates are coded in pairs, so an odd dimension has no valid layout.
  if (dimension == 0 || dimension % 2 != 0) return nullptr;
  unsigned bits = 8;
  // The defaults pass through the same checks as a given config: dimension 2 yields 2 / 4 = 0
  // projections and is refused below, as QJL is on.
  size_t projections = dimension / 4;
  uint64_t seed = 42;
  bool qjl = true;
  uint32_t rotation = QZ_TURBOQUANT_ROTATION_AUTO;
  if (config) {
    bits = config->bits;
    projections = config->projections;
    seed = config->seed;
    qjl = config->use_qjl != 0;
    // The caller may hold any 32-bit value here; read it as an integer, not as the enum.
    rotation = qz::raw_enum(config->rotation);
    if (bits < 1 || bits > 16) return nullptr;
  }
  if (qjl) {
    // QJL takes one bit of the budget, so a budget of 1 would leave no angle bits. Refusing 0
    // projections here also keeps the subtraction below from wrapping.
    if (bits == 1 || projections == 0) return nullptr;
    // projections > kMaxProjectionsPerDimension * dimension, without the product.
    if ((projections - 1) / dimension >= kMaxProjectionsPerDimension) return nullptr;
  } else {
    projections = 0;
  }
  size_t dense_floats, dense_bytes, proj_floats, proj_bytes;
  // The dense size is checked whichever rotation is chosen later; build_rotation_qr and
  // build_qjl_matrix multiply and allocate relying on these checks.
  if (!checked_mul(dimension, dimension, &dense_floats) ||
      !checked_mul(dense_floats, sizeof(float), &dense_bytes) ||
      !checked_mul(projections, dimension, &proj_floats) ||
      !checked_mul(proj_floats, sizeof(float), &proj_bytes))
    return nullptr;

  auto q = std::make_unique<QZ_TurboQuantizer>();
  q->dim = dimension;
  q->bits = static_cast<uint8_t>(bits);
  q->polar_bits = static_cast<uint8_t>(qjl ? bits - 1 : bits);
  q->projections = projections;
  q->seed = seed;
  q->use_qjl = qjl ? 1 : 0;
  const bool pow2 = is_power_of_two(dimension);
  if (rotation == QZ_TURBOQUANT_ROTATION_FHWT && !pow2) return nullptr;
  // AUTO takes the Walsh-Hadamard kind for dimension 128 and the dense one for 96. A value other
  // than FHWT or AUTO also selects dense.
  q->use_fhwt =
      (rotation == QZ_TURBOQUANT_ROTATION_FHWT || (rotation == QZ_TURBOQUANT_ROTATION_AUTO && pow2))
          ? 1
          : 0;
  if (q->use_fhwt) {
    build_fhwt_signs(*q);
  } else if (!build_rotation_qr(*q)) {
    return nullptr;
  }
  if (qjl) build_qjl_matrix(*q, proj_floats);
  build_trig_tables(*q);
  return q.release();
}

float estimate(const QZ_TurboQuantizer& q, const QZ_TurboQuantCode& code,
               const QZ_TurboQuantQuery& query, float query_norm_sq, int which,
               QZ_DistanceType type) noexcept {
  if (!query.rotated_query) return -1.0f;
  if (which == 2 && type != QZ_DISTANCE_EUCLIDEAN && type != QZ_DISTANCE_COSINE &&
      type != QZ_DISTANCE_DOT_PRODUCT)
    return -1.0f;
  // A code of another dimension would be read against a query of the wrong length.
  const size_t pairs = code.dim / 2;
  if (code.dim != q.dim || (pairs > 0 && (!code.radii || !code.angle_indices))) return -1.0f;
  const float* rq = query.rotated_query;

  float polar = 0.0f;
  for (size_t i = 0; i < pairs; ++i) {
    float cs, sn;
    // Decodes with the code's own width, so a code made with other angle bits is still
    // reconstructed correctly, just without the table.
    angle_trig(q, code.angle_indices[i], code.bits, &cs, &sn);
    polar += code.radii[i] * (cs * rq[2 * i] + sn * rq[2 * i + 1]);
  }
  float qjl = 0.0f;
  // The correction needs both signs and a projected query; if either side has none, the polar
  // estimate stands alone.
  if (code.projections != 0 && code.qjl_signs && query.qjl_projected && query.projections != 0) {
    // The signs and projections must pair one to one; a mismatch would read past one of them.
    if (query.projections != code.projections) return -1.0f;
    float sum = 0.0f;
    for (size_t p = 0; p < code.projections; ++p)
      sum += static_cast<float>(code.qjl_signs[p]) * query.qjl_projected[p];
    // The mean of |g| for a standard Gaussian is sqrt(2 / pi), so the factor sqrt(pi / 2) makes up
    // for keeping signs only. With residual norm 2, 4 projections and sum 3 the correction is
    // 1.2533 x 2 / 4 x 3 = 1.88.
    qjl = ((kSqrtHalfPi * code.residual_norm) / static_cast<float>(code.projections)) * sum;
  }
  const float ip = qjl + polar;
  // As a distance, the inner product is negated so that smaller means closer.
  if (which == 0 || (which == 2 && type == QZ_DISTANCE_DOT_PRODUCT)) return which == 0 ? ip : -ip;

  // Radii are stored as unquantized floats and the rotation preserves length, so their squares sum
  // to the vector's own squared norm up to rounding.
  float code_norm_sq = 0.0f;
  for (size_t i = 0; i < pairs; ++i) code_norm_sq += code.radii[i] * code.radii[i];
  if (which == 1 || type == QZ_DISTANCE_EUCLIDEAN)
    return l2_from_ip(ip, code_norm_sq, query_norm_sq);
  return cosine_from_ip(ip, code_norm_sq, query_norm_sq);
}

int PreparedQuery::prepare(const QZ_TurboQuantizer& q, const float* query) noexcept {
  // tq::prepare resets the record without freeing it, so the old buffers must go first. After any
  // failure rotated_query is null, and estimate answers -1.0.
  turboquant_query_destroy(&rec_);
  if (!query) return -1;
  if (tq::prepare(q, query, &rec_) != 0) return -1;
  // Taken from the rotated query, as in estimate_c, so both routes give the same bits.
  norm_sq_ = norm_sq(rec_.rotated_query, q.dim);
  return 0;
}

}  // namespace qz::tq

extern "C" {

QZ_API QZ_TurboQuantizer* turboquant_create(size_t dimension, const QZ_TurboQuantConfig* config) {
  return qz::guarded<QZ_TurboQuantizer*>(nullptr,
                                         [&] { return qz::tq::create(dimension, config); });
}

QZ_API void turboquant_destroy(QZ_TurboQuantizer* quantizer) { delete quantizer; }

QZ_API size_t turboquant_dimension(const QZ_TurboQuantizer* quantizer) {
  return quantizer ? quantizer->dim : 0;
}

QZ_API QZ_TurboQuantCode* turboquant_encode(const QZ_TurboQuantizer* quantizer,
                                            const float* vector) {
  if (!quantizer || !vector) return nullptr;
  return qz::guarded<QZ_TurboQuantCode*>(nullptr,
                                         [&] { return qz::tq::encode(*quantizer, vector); });
}

QZ_API void turboquant_code_destroy(QZ_TurboQuantCode* code) { qz::tq::release_code(code); }

QZ_API int turboquant_prepare_query(const QZ_TurboQuantizer* quantizer, const float* query,
                                    QZ_TurboQuantQuery* out) {
  if (!quantizer || !query || !out) return -1;
  return qz::tq::prepare(*quantizer, query, out);
}

// Frees the buffers but not the record itself, which belongs to the caller. Clearing the pointers
// makes a second call harmless.
QZ_API void turboquant_query_destroy(QZ_TurboQuantQuery* query) {
  if (!query) return;
  std::free(query->rotated_query);
  std::free(query->qjl_projected);
  query->rotated_query = nullptr;
  query->qjl_projected = nullptr;
  query->projections = 0;
}

namespace {

float estimate_c(const QZ_TurboQuantizer* q, const QZ_TurboQuantCode* code,
                 const QZ_TurboQuantQuery* query, int which, QZ_DistanceType type) {
  if (!q || !code || !query || !query->rotated_query) return -1.0f;
  // Recomputed on every call, at a cost of dim steps; PreparedQuery stores it once for scoring
  // many codes.
  const float qn = qz::tq::norm_sq(query->rotated_query, q->dim);
  return qz::tq::estimate(*q, *code, *query, qn, which, type);
}

}  // namespace

QZ_API float turboquant_inner_product(const QZ_TurboQuantizer* quantizer,
                                      const QZ_TurboQuantCode* code,
                                      const QZ_TurboQuantQuery* query) {
  return estimate_c(quantizer, code, query, 0, QZ_DISTANCE_DOT_PRODUCT);
}

QZ_API float turboquant_l2_squared(const QZ_TurboQuantizer* quantizer,
                                   const QZ_TurboQuantCode* code, const QZ_TurboQuantQuery* query) {
  return estimate_c(quantizer, code, query, 1, QZ_DISTANCE_EUCLIDEAN);
}

QZ_API float turboquant_distance_prepared(const QZ_TurboQuantizer* quantizer,
                                          const QZ_TurboQuantCode* code,
                                          const QZ_TurboQuantQuery* query,
                                          QZ_DistanceType distance_type) {
  if (!qz::valid_distance(distance_type)) return -1.0f;
  return estimate_c(quantizer, code, query, 2, distance_type);
}

QZ_API float turboquant_distance(const QZ_TurboQuantizer* quantizer, const QZ_TurboQuantCode* code,
                                 const float* query, QZ_DistanceType distance_type) {
  if (!qz::valid_distance(distance_type)) return -1.0f;
  if (!quantizer || !code || !query) return -1.0f;
  // Allocates and rotates for this one code; to score several, prepare the query once and call
  // turboquant_distance_prepared.
  QZ_TurboQuantQuery rec{};
  if (turboquant_prepare_query(quantizer, query, &rec) != 0) return -1.0f;
  const float d = estimate_c(quantizer, code, &rec, 2, distance_type);
  turboquant_query_destroy(&rec);
  return d;
}

}  // extern "C"
