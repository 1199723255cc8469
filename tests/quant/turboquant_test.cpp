/*
 * Checks a vector quantizer through its C interface and, for finer detail, through its C++
 * internals. A config and a dimension make a quantizer, which encodes vectors into codes and
 * prepares queries; an estimate then needs a quantizer, a code and a prepared query that agree in
 * dimension and projection count. The early tests pin creation limits, random streams and the
 * rotation, and the later ones build on these to check encoding edges, error returns and average
 * accuracy. Random input comes from fixed seeds, so exact results are compared bit for bit and
 * statistical ones against loose bounds.
 */
#include "storage/turboquant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "core/random_rows.hpp"
#include "quant/turboquant.hpp"

namespace turboquant_test {

namespace {

using qz_test::gaussian_row;

// A failed ASSERT returns from the test at once, so handles sit in smart pointers to be released
// on that path too.
struct QDel {
  void operator()(QZ_TurboQuantizer* q) const { turboquant_destroy(q); }
};
// The tests declare codes after the quantizer that made them, so reverse destruction order frees
// the codes first.
struct CDel {
  void operator()(QZ_TurboQuantCode* c) const { turboquant_code_destroy(c); }
};
using Quant = std::unique_ptr<QZ_TurboQuantizer, QDel>;
using Code = std::unique_ptr<QZ_TurboQuantCode, CDel>;

// The braces fill the struct by position, so the arguments must follow its field order. With `qjl`
// 0 the projection count is ignored.
QZ_TurboQuantConfig cfg(uint8_t bits, size_t proj, uint64_t seed, int qjl,
                        QZ_TurboQuantRotation rot = QZ_TURBOQUANT_ROTATION_AUTO) {
  return QZ_TurboQuantConfig{bits, proj, seed, qjl, rot};
}

// Sums in double so that the reference adds little rounding of its own to float results. The
// length comes from `a`; `b` must be at least as long.
double dot(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += double(a[i]) * b[i];
  return s;
}

// Unlike ==, this tells +0 from -0 and accepts two NaNs with the same bits.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(TurboQuant, CreationRules) {
  EXPECT_EQ(turboquant_create(0, nullptr), nullptr);
  EXPECT_EQ(turboquant_create(3, nullptr), nullptr);
  EXPECT_EQ(turboquant_create(7, nullptr), nullptr);
  EXPECT_EQ(turboquant_create(2, nullptr), nullptr);  // default projections 2 / 4 = 0

  // A null config selects the defaults: 8 / 4 = 2 projections, one of the 8 bits given up for QJL
  // so that 7 are left for the angle, and a sketch matrix of 2 x 8 = 16 floats.
  Quant d8(turboquant_create(8, nullptr));
  ASSERT_TRUE(d8);
  EXPECT_EQ(turboquant_dimension(d8.get()), 8u);
  EXPECT_EQ(d8->bits, 8);
  EXPECT_EQ(d8->polar_bits, 7);
  EXPECT_EQ(d8->projections, 2u);
  EXPECT_EQ(d8->seed, 42u);
  EXPECT_EQ(d8->use_qjl, 1);
  EXPECT_EQ(d8->use_fhwt, 1);
  EXPECT_TRUE(d8->rotation.empty());
  EXPECT_EQ(d8->qjl_matrix.size(), 16u);
  EXPECT_EQ(turboquant_dimension(nullptr), 0u);

  // For rows with `ok` false the last three fields are placeholders, because the loop skips them.
  struct Case {
    size_t dim;
    QZ_TurboQuantConfig c;
    bool ok;
    int fhwt;
    // Angle bits left after QJL takes one: 8 bits give 7 with it and 8 without.
    int polar;
    size_t proj;
  };
  // Neighbouring rows hold a limit from both sides, such as 64 projections accepted and 65 refused
  // for dimension 8. One bit with QJL fails because no angle bit is left. Dimension 6 is refused
  // under explicit FHWT but falls back to the dense matrix under AUTO, as does the unlisted
  // rotation value 3.
  const Case cases[] = {
      {6, cfg(8, 1, 1, 1, QZ_TURBOQUANT_ROTATION_FHWT), false, 0, 0, 0},
      {12, cfg(8, 3, 1, 1, QZ_TURBOQUANT_ROTATION_FHWT), false, 0, 0, 0},
      {6, cfg(8, 1, 1, 1, QZ_TURBOQUANT_ROTATION_AUTO), true, 0, 7, 1},
      {8, cfg(8, 2, 1, 1, QZ_TURBOQUANT_ROTATION_QR), true, 0, 7, 2},
      {8, cfg(8, 2, 1, 1, static_cast<QZ_TurboQuantRotation>(3)), true, 0, 7, 2},
      {8, cfg(8, 2, 1, 1, QZ_TURBOQUANT_ROTATION_FHWT), true, 1, 7, 2},
      {8, cfg(0, 2, 1, 1), false, 0, 0, 0},
      {8, cfg(17, 2, 1, 1), false, 0, 0, 0},
      {8, cfg(0, 2, 1, 0), false, 0, 0, 0},
      {8, cfg(1, 2, 1, 1), false, 0, 0, 0},
      {8, cfg(1, 0, 1, 0), true, 1, 1, 0},
      {8, cfg(16, 0, 1, 0), true, 1, 16, 0},
      {8, cfg(16, 4, 1, 1), true, 1, 15, 4},
      {8, cfg(8, 0, 1, 1), false, 0, 0, 0},
      {8, cfg(8, SIZE_MAX, 1, 0), true, 1, 8, 0},   // ignored without QJL
      {8, cfg(8, SIZE_MAX, 1, 1), false, 0, 0, 0},  // projections x dimension overflows
      {2, cfg(8, 2, 1, 1), true, 1, 7, 2},
      {8, cfg(8, 64, 1, 1), true, 1, 7, 64},  // at most eight projections per dimension
      {8, cfg(8, 65, 1, 1), false, 0, 0, 0},
      {2, cfg(8, 17, 1, 1), false, 0, 0, 0},
      {SIZE_MAX - 1, cfg(8, 1, 1, 0, QZ_TURBOQUANT_ROTATION_QR), false, 0, 0,
       0},  // dim^2 overflows
  };
  for (const Case& c : cases) {
    Quant q(turboquant_create(c.dim, &c.c));
    // The casts matter for the message: a uint8_t would print as a character.
    ASSERT_EQ(bool(q), c.ok) << c.dim << " bits " << int(c.c.bits) << " rot " << c.c.rotation;
    if (!q) continue;
    EXPECT_EQ(q->use_fhwt, c.fhwt);
    EXPECT_EQ(q->polar_bits, c.polar);
    EXPECT_EQ(q->projections, c.proj);
    // A dense rotation stores the full square, 36 floats for dimension 6; the fast transform
    // stores one sign per dimension instead.
    EXPECT_EQ(q->rotation.size(), c.fhwt ? 0 : c.dim * c.dim);
    EXPECT_EQ(q->fhwt_signs.size(), c.fhwt ? c.dim : 0);
    // One cosine per angle bin, so 7 angle bits need 128 entries.
    EXPECT_EQ(q->cos_table.size(), size_t{1} << c.polar);
  }
}

TEST(TurboQuant, GeneratorStreams) {
  // xorshift64* outputs for seed 42, and their uniforms, computed independently.
  qz::tq::Rng rng(42);
  EXPECT_EQ(rng.step(), 0x56ce4ab7719ba3a0ull);
  // Hexadecimal float literals are exact, so no tolerance is needed. The calls share one state,
  // which makes their order part of the expected values.
  EXPECT_EQ(rng.uniform01(), 0x1.9083d6p-1f);
  EXPECT_EQ(rng.uniform01(), 0x1.948cd8p-1f);

  // A zero state never leaves zero; the replacement makes seed 0 an ordinary stream.
  qz::tq::Rng zero(0), repl(qz::tq::kZeroStateReplacement);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(zero.step(), repl.step());
  qz::tq::Rng z2(0);
  // The declarators run left to right, so these are two successive draws; a stuck state would make
  // them equal.
  float g0 = z2.gaussian(), g1 = z2.gaussian();
  EXPECT_NE(g0, g1);

  // Seeds that zero one of the derived streams still give usable data.
  QZ_TurboQuantConfig c0 = cfg(8, 4, 0, 1, QZ_TURBOQUANT_ROTATION_QR);
  Quant q0(turboquant_create(6, &c0));
  ASSERT_TRUE(q0);  // Gram-Schmidt on equal columns would collapse
  // Using the constant itself as the seed makes the XOR cancel to zero for the sign stream.
  QZ_TurboQuantConfig cs = cfg(8, 4, qz::tq::kSignStreamXor, 1);
  Quant qs(turboquant_create(16, &cs));
  ASSERT_TRUE(qs);
  size_t plus = 0;
  for (float s : qs->fhwt_signs) plus += s > 0;
  // A frozen stream would give sixteen equal signs, so both kinds must occur.
  EXPECT_GT(plus, 0u);
  EXPECT_LT(plus, 16u);
  QZ_TurboQuantConfig cp = cfg(8, 4, qz::tq::kProjectionStreamXor, 1);
  Quant qp(turboquant_create(16, &cp));
  ASSERT_TRUE(qp);
  // Compares the first two projection rows of 16 floats; a frozen stream would repeat the row.
  EXPECT_NE(std::memcmp(&qp->qjl_matrix[0], &qp->qjl_matrix[16], 16 * sizeof(float)), 0);
}

TEST(TurboQuant, SameSeedIsBitIdentical) {
  std::mt19937_64 rng(5);
  // Dimension 16 is a power of two and takes the fast transform, while 24 takes the dense matrix,
  // so both routes are covered.
  for (size_t dim : {16u, 24u}) {
    for (int qjl : {0, 1}) {
      QZ_TurboQuantConfig c = cfg(6, 5, 0x123456789ABCDEFull, qjl);
      Quant a(turboquant_create(dim, &c)), b(turboquant_create(dim, &c));
      ASSERT_TRUE(a && b);
      EXPECT_EQ(a->rotation, b->rotation);
      EXPECT_EQ(a->fhwt_signs, b->fhwt_signs);
      EXPECT_EQ(a->qjl_matrix, b->qjl_matrix);
      for (int t = 0; t < 5; ++t) {
        std::vector<float> x = gaussian_row(rng, dim), q = gaussian_row(rng, dim);
        Code ca(turboquant_encode(a.get(), x.data())), cb(turboquant_encode(b.get(), x.data()));
        ASSERT_TRUE(ca && cb);
        EXPECT_EQ(std::memcmp(ca->radii, cb->radii, dim / 2 * sizeof(float)), 0);
        // Each of the dim / 2 pairs has a two-byte angle index, hence the factor 2 in the byte
        // count.
        EXPECT_EQ(std::memcmp(ca->angle_indices, cb->angle_indices, dim / 2 * 2), 0);
        EXPECT_TRUE(same_bits(ca->residual_norm, cb->residual_norm));
        if (qjl) {
          ASSERT_NE(ca->qjl_signs, nullptr);
          EXPECT_EQ(std::memcmp(ca->qjl_signs, cb->qjl_signs, 5), 0);
        } else {
          EXPECT_EQ(ca->qjl_signs, nullptr);
          EXPECT_EQ(ca->residual_norm, 0.0f);
          EXPECT_EQ(ca->projections, 0u);
        }
        for (int type = 0; type <= 2; ++type) {
          auto dt = static_cast<QZ_DistanceType>(type);
          EXPECT_TRUE(same_bits(turboquant_distance(a.get(), ca.get(), q.data(), dt),
                                turboquant_distance(b.get(), cb.get(), q.data(), dt)));
        }
      }
      // Changing only the seed changes the rotation or sign data and the projections.
      QZ_TurboQuantConfig c2 = c;
      c2.seed ^= 1;
      Quant d(turboquant_create(dim, &c2));
      ASSERT_TRUE(d);
      // A quantizer fills either the matrix or the signs, depending on its route, so a difference
      // in one of them is enough.
      EXPECT_TRUE(d->rotation != a->rotation || d->fhwt_signs != a->fhwt_signs);
      if (qjl) {
        EXPECT_NE(d->qjl_matrix, a->qjl_matrix);
      }
    }
  }
}

// Column j of the rotation is R applied to basis vector j.
std::vector<float> rotation_matrix(const QZ_TurboQuantizer& q) {
  const size_t n = q.dim;
  std::vector<float> m(n * n), e(n), y(n);
  for (size_t j = 0; j < n; ++j) {
    // Clearing the vector each time removes the 1 left by the previous column.
    std::fill(e.begin(), e.end(), 0.0f);
    e[j] = 1.0f;
    qz::tq::rotate(q, e.data(), y.data());
    for (size_t i = 0; i < n; ++i) m[i * n + j] = y[i];
  }
  return m;
}

TEST(TurboQuant, RotationsAreOrthogonal) {
  std::mt19937_64 rng(9);
  struct Case {
    size_t dim;
    QZ_TurboQuantRotation rot;
    int fhwt;
  };
  // Dimension 32 would qualify for the fast transform; asking for QR forces the dense route there.
  for (Case c : {Case{8, QZ_TURBOQUANT_ROTATION_AUTO, 1}, Case{64, QZ_TURBOQUANT_ROTATION_AUTO, 1},
                 Case{6, QZ_TURBOQUANT_ROTATION_AUTO, 0}, Case{50, QZ_TURBOQUANT_ROTATION_AUTO, 0},
                 Case{32, QZ_TURBOQUANT_ROTATION_QR, 0}}) {
    QZ_TurboQuantConfig cf = cfg(8, 2, 77, 1, c.rot);
    Quant q(turboquant_create(c.dim, &cf));
    ASSERT_TRUE(q);
    ASSERT_EQ(q->use_fhwt, c.fhwt);
    const size_t n = c.dim;
    if (!c.fhwt) {
      // Multiplying by 0 and 1 adds no rounding, so the stored matrix must come back exactly. This
      // also fixes its row-major layout.
      EXPECT_EQ(rotation_matrix(*q), q->rotation);
    }
    std::vector<float> m = rotation_matrix(*q);
    double worst = 0;
    for (size_t a = 0; a < n; ++a) {
      for (size_t b = 0; b < n; ++b) {
        double s = 0;
        // Dot product of columns a and b, which for an orthogonal matrix is 1 when a equals b and
        // 0 otherwise.
        for (size_t i = 0; i < n; ++i) s += double(m[i * n + a]) * m[i * n + b];
        worst = std::max(worst, std::fabs(s - (a == b ? 1.0 : 0.0)));
      }
    }
    EXPECT_LT(worst, 1e-5) << n;
    for (int t = 0; t < 3; ++t) {
      std::vector<float> x = gaussian_row(rng, n), y(n), back(n);
      qz::tq::rotate(*q, x.data(), y.data());
      // The tolerance grows with the length of x, which makes it a relative error.
      EXPECT_NEAR(std::sqrt(dot(y, y)), std::sqrt(dot(x, x)), 1e-5 * std::sqrt(dot(x, x)));
      qz::tq::rotate_inverse(*q, y.data(), back.data());
      for (size_t i = 0; i < n; ++i) EXPECT_NEAR(back[i], x[i], 1e-5 * std::sqrt(dot(x, x)));
    }
  }
}

TEST(TurboQuant, PairEncoderEdges) {
  using qz::tq::angle_index;
  for (unsigned b : {1u, 7u, 16u}) {
    EXPECT_EQ(angle_index(-1.0f, +0.0f, b), (1u << b) - 1) << b;  // angle pi: the last bin
    // Angle 0 falls in the middle of the range from -pi to pi: bin 64 of 128 for 7 bits.
    EXPECT_EQ(angle_index(1.0f, 0.0f, b), 1u << (b - 1)) << b;
    EXPECT_EQ(angle_index(-1.0f, -1e-30f, b), 0u) << b;  // just above -pi
    // NaN has no angle, yet the index must stay inside the cosine table, so it maps to bin 0.
    EXPECT_EQ(angle_index(NAN, 1.0f, b), 0u) << b;
  }
  EXPECT_EQ(qz::tq::dequantize_angle(0, 7), -qz::tq::kPi);
}

TEST(TurboQuant, ZeroVectorAndEstimatorRules) {
  QZ_TurboQuantConfig c = cfg(8, 4, 3, 1);
  Quant q(turboquant_create(16, &c));
  ASSERT_TRUE(q);
  std::vector<float> zero(16, 0.0f);
  Code z(turboquant_encode(q.get(), zero.data()));
  ASSERT_TRUE(z);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(z->radii[i], 0.0f);
  // A zero vector projects to 0, and the sign of 0 is stored as +1.
  for (size_t p = 0; p < 4; ++p) EXPECT_EQ(z->qjl_signs[p], 1);
  EXPECT_EQ(z->residual_norm, 0.0f);

  std::mt19937_64 rng(11);
  std::vector<float> x = gaussian_row(rng, 16), qv = gaussian_row(rng, 16);
  Code cx(turboquant_encode(q.get(), x.data()));
  // This plain struct receives buffers that have no smart pointer here; turboquant_query_destroy
  // releases them near the end.
  QZ_TurboQuantQuery pq{};
  ASSERT_EQ(turboquant_prepare_query(q.get(), qv.data(), &pq), 0);
  EXPECT_EQ(pq.projections, 4u);
  EXPECT_EQ(turboquant_distance_prepared(q.get(), cx.get(), &pq, QZ_DISTANCE_MANHATTAN), -1.0f);
  EXPECT_EQ(turboquant_distance_prepared(q.get(), cx.get(), &pq, QZ_DISTANCE_HAMMING), -1.0f);
  const float ip = turboquant_inner_product(q.get(), cx.get(), &pq);
  // The inner product is negated so that a smaller distance means a closer match.
  EXPECT_TRUE(same_bits(
      turboquant_distance_prepared(q.get(), cx.get(), &pq, QZ_DISTANCE_DOT_PRODUCT), -ip));
  // The squared estimate is exactly |q|^2 + sum r^2 - 2 ip (or 0).
  float qn = 0, cn = 0;
  // Float sums in index order are deliberate: the bitwise comparison below leaves no room for
  // different rounding.
  for (float v : std::vector<float>(pq.rotated_query, pq.rotated_query + 16)) qn += v * v;
  for (size_t i = 0; i < 8; ++i) cn += cx->radii[i] * cx->radii[i];
  float want = (qn + cn) - 2.0f * ip;
  EXPECT_TRUE(same_bits(turboquant_l2_squared(q.get(), cx.get(), &pq), want < 0 ? 0.0f : want));
  // A code equal to the query: the squared estimate is never negative.
  Code cq(turboquant_encode(q.get(), qv.data()));
  // The true distance is 0, so estimation error could push the raw value below zero without the
  // clamp.
  EXPECT_GE(turboquant_l2_squared(q.get(), cq.get(), &pq), 0.0f);
  // Zero vector against a query: cosine 1.0; zero query likewise.
  EXPECT_EQ(turboquant_distance_prepared(q.get(), z.get(), &pq, QZ_DISTANCE_COSINE), 1.0f);
  EXPECT_EQ(turboquant_distance(q.get(), cx.get(), zero.data(), QZ_DISTANCE_COSINE), 1.0f);

  // The internal prepared query scores bit for bit like the exported one.
  qz::tq::PreparedQuery prepared;
  ASSERT_EQ(prepared.prepare(*q, qv.data()), 0);
  for (int type = 0; type <= 4; ++type) {
    auto dt = static_cast<QZ_DistanceType>(type);
    EXPECT_TRUE(same_bits(prepared.distance(*q, *cx, dt),
                          turboquant_distance_prepared(q.get(), cx.get(), &pq, dt)));
    EXPECT_TRUE(same_bits(turboquant_distance(q.get(), cx.get(), qv.data(), dt),
                          turboquant_distance_prepared(q.get(), cx.get(), &pq, dt)));
  }
  EXPECT_TRUE(same_bits(prepared.inner_product(*q, *cx), ip));

  // Bad arguments.
  EXPECT_EQ(turboquant_inner_product(nullptr, cx.get(), &pq), -1.0f);
  EXPECT_EQ(turboquant_l2_squared(q.get(), nullptr, &pq), -1.0f);
  EXPECT_EQ(turboquant_distance_prepared(q.get(), cx.get(), nullptr, QZ_DISTANCE_EUCLIDEAN), -1.0f);
  EXPECT_EQ(turboquant_distance(q.get(), cx.get(), nullptr, QZ_DISTANCE_EUCLIDEAN), -1.0f);
  EXPECT_EQ(turboquant_encode(nullptr, x.data()), nullptr);
  EXPECT_EQ(turboquant_encode(q.get(), nullptr), nullptr);
  // The made-up pointer is not dereferenced; it and the 9 are markers to show that a failed call
  // leaves its output alone.
  QZ_TurboQuantQuery untouched{reinterpret_cast<float*>(16), nullptr, 9};
  EXPECT_EQ(turboquant_prepare_query(q.get(), nullptr, &untouched), -1);
  EXPECT_EQ(untouched.projections, 9u);
  EXPECT_EQ(turboquant_prepare_query(nullptr, qv.data(), &pq), -1);
  EXPECT_EQ(turboquant_prepare_query(q.get(), qv.data(), nullptr), -1);
  // A code that does not fit the quantizer is refused rather than read out of bounds.
  QZ_TurboQuantConfig c32 = cfg(8, 4, 3, 1);
  // Codes from this quantizer hold 16 pairs where `q` expects 8.
  Quant q32(turboquant_create(32, &c32));
  std::vector<float> x32(32, 0.5f);
  Code cx32(turboquant_encode(q32.get(), x32.data()));
  EXPECT_EQ(turboquant_inner_product(q.get(), cx32.get(), &pq), -1.0f);
  // Same dimension but 6 projections against 4, so a check of the dimension alone would let this
  // code through.
  QZ_TurboQuantConfig c6p = cfg(8, 6, 3, 1);
  Quant q6p(turboquant_create(16, &c6p));
  Code c6(turboquant_encode(q6p.get(), x.data()));
  EXPECT_EQ(turboquant_inner_product(q.get(), c6.get(), &pq), -1.0f);

  turboquant_query_destroy(&pq);
  EXPECT_EQ(pq.rotated_query, nullptr);
  EXPECT_EQ(pq.qjl_projected, nullptr);
  EXPECT_EQ(pq.projections, 0u);
  turboquant_query_destroy(&pq);  // harmless twice
  turboquant_query_destroy(nullptr);
  EXPECT_EQ(turboquant_inner_product(q.get(), cx.get(), &pq), -1.0f);  // no rotated query
  turboquant_code_destroy(nullptr);
  turboquant_destroy(nullptr);
}

TEST(TurboQuant, Bits16IndicesSpanFullRange) {
  QZ_TurboQuantConfig c = cfg(16, 0, 8, 0);
  Quant q(turboquant_create(8, &c));
  ASSERT_TRUE(q);
  std::mt19937_64 rng(2);
  uint32_t hi = 0;
  for (int t = 0; t < 200; ++t) {
    std::vector<float> x = gaussian_row(rng, 8);
    Code cx(turboquant_encode(q.get(), x.data()));
    for (size_t i = 0; i < 4; ++i) hi = std::max<uint32_t>(hi, cx->angle_indices[i]);
  }
  // The top index is 65535. Indices cut to 15 bits would stop at 32767, and 800 sampled pairs make
  // a value above 60000 practically certain.
  EXPECT_GT(hi, 60000u);
}

// Mean signed error of the inner-product estimate over many correlated random pairs and several
// seeds, as a fraction of the mean true inner product.
double relative_bias(size_t dim, uint8_t bits, size_t proj, int qjl, QZ_TurboQuantRotation rot,
                     double* rel_l2_bias) {
  // Restarting from the same seed gives configurations of equal dimension the same vector pairs,
  // so their results compare directly.
  std::mt19937_64 rng(1234);
  std::normal_distribution<float> g;
  double err = 0, truth = 0, l2err = 0, l2truth = 0;
  for (uint64_t seed = 1; seed <= 16; ++seed) {
    QZ_TurboQuantConfig c = cfg(bits, proj, seed, qjl, rot);
    Quant q(turboquant_create(dim, &c));
    // ASSERT needs a void function, so this records the failure and then returns a value that
    // breaks the callers' upper bounds.
    EXPECT_TRUE(q);
    if (!q) return 1e9;
    for (int t = 0; t < 60; ++t) {
      std::vector<float> x = gaussian_row(rng, dim), qv(dim);
      // Adding noise to x keeps the expected inner product at the squared length of x, well away
      // from zero, so the final division is stable.
      for (size_t i = 0; i < dim; ++i) qv[i] = x[i] + g(rng);
      Code cx(turboquant_encode(q.get(), x.data()));
      QZ_TurboQuantQuery pq{};
      EXPECT_EQ(turboquant_prepare_query(q.get(), qv.data(), &pq), 0);
      const double ip = dot(x, qv);
      err += turboquant_inner_product(q.get(), cx.get(), &pq) - ip;
      truth += ip;
      double l2 = 0;
      for (size_t i = 0; i < dim; ++i) l2 += double(x[i] - qv[i]) * (x[i] - qv[i]);
      l2err += turboquant_l2_squared(q.get(), cx.get(), &pq) - l2;
      l2truth += l2;
      turboquant_query_destroy(&pq);
    }
  }
  *rel_l2_bias = l2err / l2truth;
  // Dividing the sums, rather than averaging ratios per pair, keeps pairs with a tiny true value
  // from dominating.
  return err / truth;
}

TEST(TurboQuant, EstimatesAreUnbiasedOnAverage) {
  double l2b;
  // Two angle bits alone leave a large bias (bins reconstruct at their lower edge); the QJL
  // sketch of the residual removes it on average.
  double coarse_polar = relative_bias(64, 2, 0, 0, QZ_TURBOQUANT_ROTATION_AUTO, &l2b);
  EXPECT_GT(std::fabs(coarse_polar), 0.1);
  // Three bits less the one for QJL leave the same two angle bits as above, so the improvement
  // comes from the sketch.
  double corrected = relative_bias(64, 3, 32, 1, QZ_TURBOQUANT_ROTATION_AUTO, &l2b);
  EXPECT_LT(std::fabs(corrected), 0.03);
  EXPECT_LT(std::fabs(l2b), 0.06);
  // Dimension 48 is not a power of two, which repeats the check on the dense rotation.
  double dense = relative_bias(48, 3, 24, 1, QZ_TURBOQUANT_ROTATION_AUTO, &l2b);
  EXPECT_LT(std::fabs(dense), 0.03);
  // Many angle bits without QJL: nearly exact.
  double fine = relative_bias(64, 10, 0, 0, QZ_TURBOQUANT_ROTATION_AUTO, &l2b);
  EXPECT_LT(std::fabs(fine), 0.005);
  EXPECT_LT(std::fabs(l2b), 0.01);
}

}  // namespace

}  // namespace turboquant_test
