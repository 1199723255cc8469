// The seeded Zipf text corpus the text-index benches share: 100,000 documents of 45 to 55 words
// over a 50,000-word vocabulary (exponent 1.0), and query word lists from the same distribution.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace qz_bench {

constexpr size_t kDocs = 100000;
constexpr size_t kVocabulary = 50000;
constexpr size_t kWordsPerDoc = 50;

// Words "w<rank>" in base 26 letters, so the tokenizer keeps each whole.
inline std::string word(size_t rank) {
  std::string w;
  do {
    w.push_back(static_cast<char>('a' + rank % 26));
    rank /= 26;
  } while (rank != 0);
  return w + "x";
}

struct Zipf {
  std::vector<double> cdf;
  explicit Zipf(size_t n) : cdf(n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) cdf[i] = (sum += 1.0 / static_cast<double>(i + 1));
    for (double& c : cdf) c /= sum;
  }
  size_t operator()(std::mt19937_64& rng) const {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return static_cast<size_t>(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
  }
};

inline const std::vector<std::string>& corpus() {
  static const std::vector<std::string> docs = [] {
    std::mt19937_64 rng(42);
    Zipf zipf(kVocabulary);
    std::vector<std::string> out(kDocs);
    for (std::string& d : out) {
      const size_t n = kWordsPerDoc - 5 + rng() % 11;  // 45 to 55 words
      for (size_t i = 0; i < n; ++i) {
        if (i) d += (rng() % 8 == 0) ? ", " : " ";
        d += word(zipf(rng));
      }
    }
    return out;
  }();
  return docs;
}

inline std::vector<std::string> queries(size_t terms, size_t n) {
  std::mt19937_64 rng(7 + terms);
  Zipf zipf(kVocabulary);
  std::vector<std::string> out(n);
  for (std::string& q : out) {
    for (size_t i = 0; i < terms; ++i) q += (i ? " " : "") + word(zipf(rng));
  }
  return out;
}

}  // namespace qz_bench
