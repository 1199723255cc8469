// The shared BM25 term score against the exact expressions its three callers have always
// evaluated: stored and compared scores must keep every bit.
#include "math/bm25_score.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>

namespace bm25_score_test {

namespace {

uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }
uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }

TEST(Bm25Score, EveryCallerKeepsItsBits) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> len(0.5, 900.0), freq(0.1, 60.0);
  size_t length_orders_differ = 0;
  for (int i = 0; i < 20000; ++i) {
    const double n = 1 + static_cast<double>(rng() % 100000);
    const double df = 1 + static_cast<double>(rng() % static_cast<uint64_t>(n));
    const double tf = i % 2 ? static_cast<double>(1 + rng() % 40) : freq(rng);
    const double dl = len(rng), avg = len(rng);
    const double k1 = 0.5 + static_cast<double>(rng() % 20) / 10;
    const double b = static_cast<double>(rng() % 11) / 10;

    const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
    ASSERT_EQ(bits(qz::bm25::idf(n, df)), bits(idf));

    // The BM25 index, with its configured k1 and b.
    const double index = ((1.0 + k1) * tf) / ((dl / avg * b + (1.0 - b)) * k1 + tf) * idf;
    ASSERT_EQ(bits(qz::bm25::term_score(tf, dl, avg, idf, k1, b)), bits(index)) << i;

    // The full-text index: a float idf, a float score.
    const float fidf = static_cast<float>(idf);
    const double norm = (dl / avg * 0.75 + (1.0 - 0.75)) * 1.2 + tf;
    const float full = static_cast<float>(static_cast<double>(fidf) * ((1.2 + 1.0) * tf / norm));
    ASSERT_EQ(bits(static_cast<float>(qz::bm25::term_score(tf, dl, avg, fidf))), bits(full)) << i;
    ASSERT_EQ(bits(qz::bm25::score_bound(fidf)), bits(static_cast<double>(fidf) * (1.2 + 1.0)));

    // Ranked sparse search: k1 1.5, the length scaled by b before the ratio.
    const double den = (dl * 0.75 / avg + 0.25) * 1.5 + tf;
    const double sden =
        qz::bm25::denominator(tf, dl, avg, 1.5, qz::bm25::kB, qz::bm25::LengthScale::kBThenRatio);
    ASSERT_EQ(bits(sden), bits(den)) << i;
    ASSERT_EQ(bits(qz::bm25::score_over(tf, sden, idf, 1.5)), bits(tf * 2.5 / den * idf)) << i;
    const double ratio_first = qz::bm25::denominator(tf, dl, avg, 1.5, qz::bm25::kB);
    length_orders_differ += bits(ratio_first) != bits(den);
  }
  // The two length orders are not interchangeable, which is why the order is a parameter.
  EXPECT_GT(length_orders_differ, 0u);
}

}  // namespace

}  // namespace bm25_score_test
