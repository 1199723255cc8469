// The seeded Zipf text corpus the text-index benches share: 100,000 documents of 45 to 55 words
// over a 50,000-word vocabulary (exponent 1.0), and query word lists from the same distribution.
// Below it, real English: the machine's own documentation, read at run time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#ifdef QZ_HAVE_ZLIB
#include "zlib_peer.hpp"
#endif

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

// ---- The machine's documentation ------------------------------------------------------------
// Every regular file under /usr/share/doc, /usr/share/man and /usr/share/info (QZ_BENCH_DOCS
// may name other roots, separated by ':'), gzip files unpacked when the bench has zlib, markup
// and binary files left out. Files are taken in the order of a hash of their path, so that any
// prefix of the corpus mixes packages, manual sections and file kinds. Nothing is stored: the
// corpus is what this machine has installed.

inline uint64_t path_hash(const std::string& s) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001B3ull;
  return h;
}

inline bool read_doc_file(const std::filesystem::path& path, std::string& out) {
  out.clear();
  const std::string name = path.filename().string();
  auto ends = [&](const char* suffix) {
    const std::string s(suffix);
    return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
  };
  for (const char* skip : {".png", ".gif", ".jpg", ".jpeg", ".svg", ".pdf", ".ico", ".html", ".htm",
                           ".css", ".js", ".xz", ".bz2", ".zst", ".woff", ".ttf", ".mo"})
    if (ends(skip)) return false;
  if (ends(".gz")) {
#ifdef QZ_HAVE_ZLIB
    if (!gunzip_file(path.c_str(), out)) return false;
#else
    return false;
#endif
  } else {
    std::ifstream in(path, std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Text only: no NUL, and few control bytes other than tabs and line breaks.
  size_t control = 0;
  for (unsigned char c : out) {
    if (c == 0) return false;
    control += c < 9 || (c > 13 && c < 32);
  }
  return !out.empty() && control * 100 <= out.size();
}

// The documentation files in path-hash order, each read when `take(text)` asks for it: the
// walk stops as soon as take returns false.
template <class Take>
void for_each_doc_file(Take&& take) {
  namespace fs = std::filesystem;
  std::string roots = "/usr/share/doc:/usr/share/man:/usr/share/info";
  if (const char* env = std::getenv("QZ_BENCH_DOCS")) roots = env;
  std::vector<std::pair<uint64_t, fs::path>> paths;
  size_t from = 0;
  while (from <= roots.size()) {
    const size_t to = std::min(roots.find(':', from), roots.size());
    const fs::path root = roots.substr(from, to - from);
    from = to + 1;
    std::error_code ec;
    if (root.empty() || !fs::is_directory(root, ec)) continue;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      // Symbolic links would count a file twice.
      if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
      paths.emplace_back(path_hash(it->path().string()), it->path());
    }
  }
  std::sort(paths.begin(), paths.end());
  std::string text;
  for (const auto& [h, p] : paths)
    if (read_doc_file(p, text) && !take(text)) return;
}

// The first `max` bytes of the documentation files laid end to end.
inline std::string doc_bytes(size_t max) {
  std::string out;
  for_each_doc_file([&](const std::string& f) {
    out.append(f, 0, max - out.size());
    return out.size() < max;
  });
  return out;
}

// The first `max` paragraphs of the documentation: runs of lines between blank lines; in manual
// page sources a request line (one starting with '.' or '\'') also ends a paragraph and is
// itself left out. Paragraphs of fewer than 16 bytes (headings, stray markup) are dropped.
inline std::vector<std::string> doc_paragraphs(size_t max) {
  std::vector<std::string> out;
  std::string para;
  auto flush = [&] {
    if (para.size() >= 16 && out.size() < max) out.push_back(para);
    para.clear();
  };
  for_each_doc_file([&](const std::string& f) {
    size_t at = 0;
    while (at < f.size()) {
      size_t end = f.find('\n', at);
      if (end == std::string::npos) end = f.size();
      const std::string_view line(f.data() + at, end - at);
      at = end + 1;
      const bool blank = line.find_first_not_of(" \t\r") == std::string_view::npos;
      if (blank || line[0] == '.' || line[0] == '\'') {
        flush();
        continue;
      }
      if (!para.empty()) para += ' ';
      para.append(line);
    }
    flush();
    return out.size() < max;
  });
  return out;
}

}  // namespace qz_bench
