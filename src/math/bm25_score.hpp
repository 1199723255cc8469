// The BM25 score of one term in one document, shared by every ranked text search of the library
// (the BM25 index, the full-text index, ranked sparse search). Self-contained: it needs only
// <cmath>.
//
//   idf   = ln((N - df + 0.5) / (df + 0.5) + 1)            (never negative)
//   score = (k1 + 1) * tf / ((dl / avgdl * b + (1 - b)) * k1 + tf) * idf
//
// Scores are stored and compared bit-exactly, so every operation below is written in the one
// order its callers have always used; where two callers round differently the difference is a
// parameter here, not a second copy of the formula.
#pragma once

#include <cmath>

namespace qz::bm25 {

// Term-frequency saturation and length normalisation of the BM25 and full-text indexes.
inline constexpr double kK1 = 1.2;
inline constexpr double kB = 0.75;

inline double idf(double n, double df) noexcept {
  return std::log((n - df + 0.5) / (df + 0.5) + 1.0);
}

// How the document length is scaled: dl / avgdl * b, or dl * b / avgdl (ranked sparse search,
// whose scores were fixed in that order). The two differ in the last bit.
enum class LengthScale { kRatioThenB, kBThenRatio };

// (dl / avgdl * b + (1 - b)) * k1 + tf.
inline double denominator(double tf, double dl, double avgdl, double k1, double b,
                          LengthScale scale = LengthScale::kRatioThenB) noexcept {
  const double scaled = scale == LengthScale::kRatioThenB ? dl / avgdl * b : dl * b / avgdl;
  return (scaled + (1.0 - b)) * k1 + tf;
}

// (k1 + 1) * tf / denominator * idf.
inline double score_over(double tf, double denominator, double idf, double k1) noexcept {
  return (k1 + 1.0) * tf / denominator * idf;
}

inline double term_score(double tf, double dl, double avgdl, double idf, double k1 = kK1,
                         double b = kB, LengthScale scale = LengthScale::kRatioThenB) noexcept {
  return score_over(tf, denominator(tf, dl, avgdl, k1, b, scale), idf, k1);
}

// The most a term can add for any tf and dl: the score tends to (k1 + 1) * idf.
inline double score_bound(double idf, double k1 = kK1) noexcept { return idf * (k1 + 1.0); }

}  // namespace qz::bm25
