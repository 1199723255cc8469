// Full-text index: scores against the formula, WAND against exhaustive scoring on seeded Zipf
// corpora, phrase search, stemming and stop words through search, save/load round trips and
// loads of truncated and damaged files.
#include "multimodal/fulltext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "multimodal/fulltext/fulltext_stats.hpp"
#include "storage/database_file_util.hpp"

namespace fulltext_test {

namespace {

using qz_test::read_bytes;
using qz_test::TempDir;
using qz_test::write_bytes;

struct Del {
  void operator()(QZ_FTIndex* i) const { ft_destroy(i); }
};
using Index = std::unique_ptr<QZ_FTIndex, Del>;

Index make(int wand, size_t block_size = 128, int stem = 0, int phrase = 1) {
  QZ_FTConfig c;
  ft_config_init(&c);
  c.enable_stemming = stem;
  c.use_blockmax_wand = wand;
  c.block_size = block_size;
  c.enable_phrase_match = phrase;
  return Index(ft_create(&c));
}

std::vector<QZ_FTResult> search(QZ_FTIndex* idx, const std::string& q, size_t limit) {
  std::vector<QZ_FTResult> r(limit);
  const int n = ft_search(idx, q.c_str(), limit, r.data());
  EXPECT_GE(n, 0) << q;
  r.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return r;
}

struct Phrase {
  std::vector<QZ_FTResult> r;
  ~Phrase() { ft_free_results(r.data(), r.size()); }
};

uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// The formula written out over token lists.
float reference(const std::map<size_t, std::vector<std::string>>& docs, size_t id,
                const std::vector<std::string>& query) {
  double total = 0;
  for (auto& [d, t] : docs) total += static_cast<double>(t.size());
  const double n = static_cast<double>(docs.size()), avg = total / n;
  float sum = 0;
  for (const std::string& w : query) {
    size_t df = 0;
    for (auto& [d, t] : docs) df += std::count(t.begin(), t.end(), w) > 0;
    const auto& toks = docs.at(id);
    const size_t tf = static_cast<size_t>(std::count(toks.begin(), toks.end(), w));
    if (tf == 0) continue;
    const float idf = static_cast<float>(std::log((n - df + 0.5) / (df + 0.5) + 1.0));
    const double dl = static_cast<double>(toks.size());
    sum += static_cast<float>(idf * (2.2 * tf / ((dl / avg * 0.75 + 0.25) * 1.2 + tf)));
  }
  return sum;
}

TEST(FullText, ScoresFollowTheFormulaOnBothPaths) {
  const std::map<size_t, std::vector<std::string>> docs = {
      {3, {"apple", "banana", "apple"}},
      {1, {"banana", "cherry"}},
      {7, {"cherry", "cherry", "cherry", "apple", "date"}},
      {2, {"date"}}};
  for (int wand : {0, 1}) {
    Index idx = make(wand);
    for (auto& [id, toks] : docs) {
      std::string text;
      for (auto& t : toks) text += t + " ";
      ASSERT_EQ(ft_add_document(idx.get(), id, text.c_str()), 0);
    }
    EXPECT_EQ(ft_doc_count(idx.get()), 4u);
    const std::vector<std::string> q = {"cherry", "apple", "zzz"};
    auto r = search(idx.get(), "cherry apple zzz cherry", 10);
    ASSERT_EQ(r.size(), 3u) << wand;
    for (size_t i = 0; i < r.size(); ++i) {
      EXPECT_EQ(bits(r[i].score), bits(reference(docs, r[i].doc_id, q))) << r[i].doc_id;
      EXPECT_EQ(r[i].match_positions, nullptr);
      if (i) {
        EXPECT_GE(r[i - 1].score, r[i].score);
      }
    }
    EXPECT_EQ(r[0].doc_id, 7u);
    EXPECT_EQ(search(idx.get(), "zzz", 10).size(), 0u);
  }
}

TEST(FullText, StemmingStopWordsAndArguments) {
  Index idx(ft_create(nullptr));
  ASSERT_EQ(ft_add_document(idx.get(), 1, "running fast"), 0);
  ASSERT_EQ(ft_add_document(idx.get(), 2, "run"), 0);
  ASSERT_EQ(ft_add_document(idx.get(), 3, "slow walk"), 0);
  EXPECT_EQ(search(idx.get(), "runs", 10).size(), 2u);
  EXPECT_EQ(search(idx.get(), "the and", 10).size(), 0u);
  QZ_FTResult r[2];
  EXPECT_EQ(ft_search(nullptr, "run", 2, r), -1);
  EXPECT_EQ(ft_search(idx.get(), nullptr, 2, r), -1);
  EXPECT_EQ(ft_search(idx.get(), "run", 0, r), -1);
  EXPECT_EQ(ft_search(idx.get(), "run", 2, nullptr), -1);
  EXPECT_EQ(ft_add_document(idx.get(), SIZE_MAX, "run"), -1);
  EXPECT_EQ(ft_add_document(idx.get(), 4, nullptr), -1);
  EXPECT_EQ(ft_remove_document(idx.get(), 99), -1);
  EXPECT_EQ(ft_remove_document(idx.get(), 2), 0);
  EXPECT_EQ(ft_remove_document(idx.get(), 2), -1);
  EXPECT_EQ(ft_doc_count(idx.get()), 2u);
  EXPECT_EQ(ft_doc_count(nullptr), 0u);
  EXPECT_EQ(search(idx.get(), "runs", 10).size(), 1u);
  Index empty(ft_create(nullptr));
  EXPECT_EQ(search(empty.get(), "run", 10).size(), 0u);
}

// Zipf-distributed words over documents added in random id order.
struct Corpus {
  std::vector<std::pair<size_t, std::string>> docs;
  std::vector<std::string> vocab;
};

Corpus zipf_corpus(uint32_t seed, size_t n_docs, size_t vocab) {
  std::mt19937 rng(seed);
  std::vector<double> w(vocab);
  for (size_t i = 0; i < vocab; ++i) w[i] = 1.0 / static_cast<double>(i + 1);
  std::discrete_distribution<size_t> word(w.begin(), w.end());
  std::uniform_int_distribution<size_t> len(1, 30);
  Corpus c;
  for (size_t i = 0; i < vocab; ++i) c.vocab.push_back("w" + std::to_string(i));
  std::vector<size_t> ids(n_docs);
  for (size_t i = 0; i < n_docs; ++i) ids[i] = i * 3 + 1;
  std::shuffle(ids.begin(), ids.end(), rng);
  for (size_t id : ids) {
    std::string text;
    const size_t l = len(rng);
    for (size_t k = 0; k < l; ++k) text += c.vocab[word(rng)] + " ";
    c.docs.push_back({id, text});
  }
  // A term whose best document (short, repeated) has the largest id: in the last block.
  for (size_t i = 0; i < 300; ++i)
    c.docs.push_back({100000 + i, "late filler filler filler filler"});
  c.docs.push_back({200000, "late late late"});
  return c;
}

// Same scores rank by rank, bit for bit, each the document's exhaustive score; the documents
// strictly above the last kept score are the same set (order among equal scores is open).
void expect_same(QZ_FTIndex* wand, QZ_FTIndex* naive, const std::string& q, size_t limit,
                 const std::map<size_t, float>& full) {
  auto a = search(wand, q, limit);
  auto b = search(naive, q, limit);
  ASSERT_EQ(a.size(), b.size()) << q << " limit " << limit;
  std::vector<std::pair<uint32_t, size_t>> above_a, above_b;
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(bits(a[i].score), bits(b[i].score)) << q << " rank " << i;
    auto it = full.find(a[i].doc_id);
    ASSERT_NE(it, full.end()) << q;
    EXPECT_EQ(bits(a[i].score), bits(it->second)) << q;
    if (a[i].score > a.back().score) above_a.push_back({bits(a[i].score), a[i].doc_id});
    if (b[i].score > b.back().score) above_b.push_back({bits(b[i].score), b[i].doc_id});
  }
  std::sort(above_a.begin(), above_a.end());
  std::sort(above_b.begin(), above_b.end());
  EXPECT_EQ(above_a, above_b) << q << " limit " << limit;
}

TEST(FullText, WandEqualsExhaustiveOnZipfCorpora) {
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    const Corpus c = zipf_corpus(seed, 400, 150);
    for (size_t bs : {1u, 2u, 7u, 128u}) {
      Index wand = make(1, bs), naive = make(0, bs);
      for (auto& [id, text] : c.docs) {
        ASSERT_EQ(ft_add_document(wand.get(), id, text.c_str()), 0);
        ASSERT_EQ(ft_add_document(naive.get(), id, text.c_str()), 0);
      }
      std::mt19937 rng(seed * 100 + static_cast<uint32_t>(bs));
      std::uniform_int_distribution<size_t> pick(0, c.vocab.size() - 1);
      for (int round = 0; round < 3; ++round) {
        for (int qn = 0; qn < 12; ++qn) {
          std::string q;
          const int terms = 1 + qn % 4;
          for (int t = 0; t < terms; ++t) q += c.vocab[pick(rng) / (1 + qn % 3)] + " ";
          if (qn == 0) q = "late filler";
          std::map<size_t, float> full;
          for (auto& r : search(naive.get(), q, c.docs.size())) full[r.doc_id] = r.score;
          for (size_t limit : {1u, 10u, 100u}) expect_same(wand.get(), naive.get(), q, limit, full);
        }
        // Removals between searches.
        for (int k = 0; k < 40; ++k) {
          const size_t id = c.docs[rng() % c.docs.size()].first;
          EXPECT_EQ(ft_remove_document(wand.get(), id), ft_remove_document(naive.get(), id));
        }
      }
    }
  }
}

// Equal scores: documents of three lengths (so three scores), added in a scrambled id order,
// leave the bounded top-k in one fixed order on both paths and at every limit, including
// limits that cut through a run of equals.
std::string tied_ranking(int wand, size_t limit) {
  Index idx = make(wand, 4);
  const char* texts[] = {"alpha", "alpha beta", "alpha beta gamma"};
  for (size_t i = 0; i < 30; ++i) {
    const size_t id = (i * 17 + 5) % 31;
    EXPECT_EQ(ft_add_document(idx.get(), id, texts[(i * 7) % 3]), 0);
  }
  std::string out;
  for (const QZ_FTResult& r : search(idx.get(), "alpha", limit))
    out += (out.empty() ? "" : " ") + std::to_string(r.doc_id);
  return out;
}

TEST(FullText, EqualScoresLeaveInAFixedOrder) {
  // The ids by score, highest first; within a score, the order the heap and the final sort
  // leave them in, the same on both paths.
  const struct {
    size_t limit;
    const char* ids;
  } cases[] = {
      {1, "1"},
      {3, "1 3 5"},
      {5, "5 1 10 3 12"},
      {10, "1 14 12 10 23 5 25 3 21 30"},
      {11, "12 10 21 1 5 14 3 23 25 30 11"},
      {16, "10 12 14 1 21 5 25 3 23 30 22 9 11 7 18 20"},
      {17, "21 30 3 25 23 12 5 10 1 14 16 20 11 22 7 18 9"},
      {25, "12 30 5 23 10 21 1 3 14 25 22 27 20 16 7 18 29 11 9 0 24 17 15 8 4"},
      {40,
       "3 30 12 25 5 23 10 21 1 14 11 22 29 20 0 16 7 18 27 9 4 6 8 24 13 15 17 2 28 "
       "26"},
  };
  for (int wand : {1, 0}) {
    for (const auto& c : cases) {
      EXPECT_EQ(tied_ranking(wand, c.limit), c.ids) << "wand " << wand << ", limit " << c.limit;
    }
  }
}

// The work counter the bench reports: the exhaustive path scores every posting of the query's
// terms; WAND stops once the rest of a long list cannot beat the best document.
TEST(FullText, PostingsScoredCounter) {
  uint64_t scored[2] = {0, 0};
  for (int wand : {0, 1}) {
    Index idx = make(wand);
    for (size_t id = 0; id < 1000; ++id) {
      ASSERT_EQ(ft_add_document(idx.get(), id, id == 500 ? "rare rare common" : "common filler"),
                0);
    }
    const uint64_t before = qz::fulltext::postings_scored().load();
    auto r = search(idx.get(), "common rare", 1);
    scored[wand] = qz::fulltext::postings_scored().load() - before;
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].doc_id, 500u);
  }
  EXPECT_EQ(scored[0], 1001u);
  EXPECT_GT(scored[1], 0u);
  EXPECT_LT(scored[1], 700u);
}

TEST(FullText, PhraseSearch) {
  Index idx = make(1, 128, 1);
  ASSERT_EQ(ft_add_document(idx.get(), 1, "the quick brown fox"), 0);
  ASSERT_EQ(ft_add_document(idx.get(), 2, "brown quick"), 0);
  ASSERT_EQ(ft_add_document(idx.get(), 3, "cat hat"), 0);
  ASSERT_EQ(ft_add_document(idx.get(), 4, "cat the hat"), 0);
  ASSERT_EQ(ft_add_document(idx.get(), 5, "very very very good"), 0);
  struct Case {
    const char* phrase;
    std::vector<size_t> docs;
    std::vector<std::vector<size_t>> starts;
  };
  const std::vector<Case> cases = {
      {"quick brown", {1}, {{1}}}, {"cat the hat", {3}, {{0}}},   {"very very", {5}, {{0, 1}}},
      {"very", {5}, {{0, 1, 2}}},  {"brown", {1, 2}, {{2}, {0}}}, {"quick zebra", {}, {}},
      {"the a", {}, {}},
  };
  for (const Case& c : cases) {
    Phrase p;
    p.r.resize(10);
    const int n = ft_search_phrase(idx.get(), c.phrase, 10, p.r.data());
    ASSERT_EQ(n, static_cast<int>(c.docs.size())) << c.phrase;
    p.r.resize(static_cast<size_t>(n));
    std::map<size_t, std::vector<size_t>> got;
    for (auto& r : p.r) got[r.doc_id].assign(r.match_positions, r.match_positions + r.match_count);
    for (size_t i = 0; i < c.docs.size(); ++i) EXPECT_EQ(got[c.docs[i]], c.starts[i]) << c.phrase;
  }
  QZ_FTResult r[1];
  EXPECT_EQ(ft_search_phrase(idx.get(), "cat", 0, r), -1);
  EXPECT_EQ(ft_search_phrase(idx.get(), nullptr, 1, r), -1);
  Index off = make(1, 128, 1, 0);
  ASSERT_EQ(ft_add_document(off.get(), 1, "cat hat"), 0);
  EXPECT_EQ(ft_search_phrase(off.get(), "cat hat", 1, r), -1);
}

TEST(FullText, PhraseKeepsTheFirstLimitOfTheRarestListSortedByScore) {
  Index idx = make(1);
  // "rare" is the rarest term; ids arrive out of order, the list is in id order.
  for (size_t id : {9u, 4u, 6u, 2u}) {
    std::string text = "common rare common";
    if (id == 6) text = "common rare filler filler filler filler filler";
    ASSERT_EQ(ft_add_document(idx.get(), id, text.c_str()), 0);
  }
  for (size_t id = 20; id < 30; ++id) ASSERT_EQ(ft_add_document(idx.get(), id, "common"), 0);
  Phrase p;
  p.r.resize(3);
  ASSERT_EQ(ft_search_phrase(idx.get(), "common rare", 3, p.r.data()), 3);
  // Documents 2, 4 and 6 are the first three of the list; 6 is longest and scores lowest.
  EXPECT_EQ(p.r[2].doc_id, 6u);
  EXPECT_GT(p.r[1].score, p.r[2].score);
  EXPECT_EQ(p.r[0].doc_id + p.r[1].doc_id, 6u);
}

TEST(FullText, ReAddKeepsPositionsAscending) {
  Index idx = make(1);
  ASSERT_EQ(ft_add_document(idx.get(), 1, "zeta alpha beta"), 0);
  ASSERT_EQ(ft_add_document(idx.get(), 1, "alpha beta"), 0);
  EXPECT_EQ(ft_doc_count(idx.get()), 1u);
  Phrase p;
  p.r.resize(2);
  ASSERT_EQ(ft_search_phrase(idx.get(), "alpha beta", 2, p.r.data()), 1);
  ASSERT_EQ(p.r[0].match_count, 2u);
  EXPECT_EQ(p.r[0].match_positions[0], 0u);
  EXPECT_EQ(p.r[0].match_positions[1], 1u);
}

std::string saved_fixture(const TempDir& dir, QZ_FTIndex** out) {
  QZ_FTConfig c;
  ft_config_init(&c);
  c.language = QZ_LANG_GERMAN;
  c.enable_stemming = 0;
  c.use_blockmax_wand = 0;
  c.block_size = 7;
  QZ_FTIndex* idx = ft_create(&c);
  const Corpus corpus = zipf_corpus(9, 12, 10);
  for (size_t i = 0; i < 12; ++i)
    EXPECT_EQ(ft_add_document(idx, corpus.docs[i].first, corpus.docs[i].second.c_str()), 0);
  const std::string path = dir.file("ft.bin");
  EXPECT_EQ(ft_save(idx, path.c_str()), 0);
  *out = idx;
  return path;
}

TEST(FullText, SaveAndLoadRoundTrip) {
  TempDir dir;
  QZ_FTIndex* raw = nullptr;
  const std::string path = saved_fixture(dir, &raw);
  Index orig(raw);
  const auto bytes = read_bytes(path);
  ASSERT_GT(bytes.size(), 51u);
  EXPECT_EQ(std::memcmp(bytes.data(), "QZ_FT01", 7), 0);
  EXPECT_EQ(bytes[7], QZ_LANG_GERMAN);
  EXPECT_EQ(bytes[11], 2u);  // phrase matching only
  EXPECT_EQ(bytes[15], 7u);
  EXPECT_EQ(bytes[23], 12u);
  Index loaded(ft_load(path.c_str()));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(ft_doc_count(loaded.get()), 12u);
  // Saving the loaded index gives the same bytes: language, switches and block size kept.
  const std::string again = dir.file("again.bin");
  ASSERT_EQ(ft_save(loaded.get(), again.c_str()), 0);
  EXPECT_EQ(read_bytes(again), bytes);
  for (const char* q : {"w0 w3", "w1", "w5 w7 w2"}) {
    auto a = search(orig.get(), q, 20), b = search(loaded.get(), q, 20);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].doc_id, b[i].doc_id);
      EXPECT_EQ(bits(a[i].score), bits(b[i].score));
    }
  }
  EXPECT_EQ(ft_save(orig.get(), dir.file("no/such/dir").c_str()), -1);
  EXPECT_EQ(ft_save(nullptr, path.c_str()), -1);
  EXPECT_EQ(ft_load(dir.file("missing").c_str()), nullptr);
}

// FNV-1a, continued over each piece.
struct Print {
  uint64_t h = 0xCBF29CE484222325ull;
  void bytes(const void* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<const uint8_t*>(p)[i]) * 0x100000001B3ull;
  }
  void u64(uint64_t v) { bytes(&v, sizeof v); }
};

// English-looking text: stems with suffixes the stemmer strips, stop words between them, a
// skew towards common words, and now and then a word said twice. Only raw generator output
// is used, so the text is the same under every standard library.
std::vector<std::string> english_docs(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  const char* suffixes[] = {"", "", "s", "ing", "ed", "ly", "ation", "ness", "er"};
  const char* stops[] = {"the", "and", "of", "a", "to", "in", "is", "it"};
  std::vector<std::string> stems(1500);
  for (auto& w : stems) {
    const size_t syllables = 1 + rng() % 3;
    for (size_t i = 0; i < syllables; ++i) {
      w += "bcdfghklmnprstvz"[rng() % 16];
      w += "aeiou"[rng() % 5];
    }
    w += "nrtk"[rng() % 4];
  }
  std::vector<std::string> docs(count);
  for (std::string& d : docs) {
    const size_t words = 3 + rng() % 40;
    std::string last;
    for (size_t i = 0; i < words; ++i) {
      const uint32_t r = rng();
      std::string w = r % 5 == 0
                          ? stops[r / 5 % 8]
                          : stems[(r % 1500) * (r / 1500 % 1500) / 1500] + suffixes[r / 7 % 9];
      if (rng() % 23 == 0) w = last;
      d += (i ? (rng() % 9 == 0 ? ", " : " ") : "") + w;
      last = w;
    }
  }
  return docs;
}

// What a host sees of an index built from a seeded corpus: the saved bytes (table order,
// postings, positions), ranked results of both search paths at several limits (ids, order,
// score bits) and phrase results (ids, order, scores, match starts). The corpus arrives partly
// out of id order, re-adds some ids and removes others, so every way a posting is placed is
// covered. Recorded once; a change to how the index is built or searched must not move it.
TEST(FullText, SeededCorpusKeepsItsBytesAndResults) {
  TempDir dir;
  const std::vector<std::string> docs = english_docs(3000, 17);
  auto build = [&](int wand) {
    Index idx = make(wand, 16, 1);
    for (size_t i = 0; i < docs.size(); ++i) {
      const size_t id = i < 2500 ? i * 3 : (i - 2500) * 3 + 1;  // the last 500 go back
      EXPECT_EQ(ft_add_document(idx.get(), id, docs[i].c_str()), 0);
    }
    for (size_t id = 30; id < 600; id += 29)
      EXPECT_EQ(ft_add_document(idx.get(), id, docs[id].c_str()), 0);
    for (size_t id = 0; id < 7500; id += 41) ft_remove_document(idx.get(), id);
    return idx;
  };
  std::vector<std::string> queries, phrases;
  std::mt19937 rng(5);
  for (int i = 0; i < 60; ++i) {
    const std::string& d = docs[rng() % docs.size()];
    const size_t a = d.find(' ', rng() % (d.size() / 2 + 1));
    const size_t b = a == std::string::npos ? a : d.find(' ', a + 1);
    const size_t c = b == std::string::npos ? b : d.find(' ', b + 1);
    const std::string tail = a == std::string::npos ? d : d.substr(a + 1);
    phrases.push_back(tail.substr(0, c == std::string::npos ? std::string::npos : c - a - 1));
    queries.push_back(docs[rng() % docs.size()].substr(0, 12 + i % 30));
  }
  std::vector<uint64_t> prints;
  for (int wand : {1, 0}) {
    Index idx = build(wand);
    const std::string path = dir.file("seeded.bin");
    ASSERT_EQ(ft_save(idx.get(), path.c_str()), 0);
    const std::vector<uint8_t> file = read_bytes(path);
    Print saved, ranked, phrase;
    saved.bytes(file.data(), file.size());
    for (const std::string& q : queries) {
      for (size_t limit : {1u, 10u, 40u}) {
        for (const QZ_FTResult& r : search(idx.get(), q, limit)) {
          ranked.u64(r.doc_id);
          ranked.u64(bits(r.score));
        }
      }
    }
    for (const std::string& q : phrases) {
      for (size_t limit : {3u, 50u}) {
        Phrase p;
        p.r.resize(limit);
        const int n = ft_search_phrase(idx.get(), q.c_str(), limit, p.r.data());
        ASSERT_GE(n, 0) << q;
        p.r.resize(static_cast<size_t>(n));
        phrase.u64(static_cast<uint64_t>(n));
        for (const QZ_FTResult& r : p.r) {
          phrase.u64(r.doc_id);
          phrase.u64(bits(r.score));
          for (size_t k = 0; k < r.match_count; ++k) phrase.u64(r.match_positions[k]);
        }
      }
    }
    prints.insert(prints.end(), {saved.h, file.size(), ranked.h, phrase.h});
  }
  // Per path (WAND, then exhaustive): saved bytes, file size, ranked results, phrase results.
  EXPECT_EQ(prints, (std::vector<uint64_t>{0x6d6acd8a37666d26ull, 1726188, 0x2d153f5c5e252d9full,
                                           0xb40a3fd6b92eeed5ull, 0x6234fb2c831b91d2ull, 1726188,
                                           0xe9805081b4c0a292ull, 0xb40a3fd6b92eeed5ull}));
}

// The postings of a saved file: term -> document -> (frequency, positions).
using SavedPosting = std::pair<uint64_t, std::vector<uint64_t>>;
using SavedPostings = std::map<std::string, std::map<uint64_t, SavedPosting>>;

SavedPostings parse_saved(const std::vector<uint8_t>& b) {
  size_t at = 47;  // past the header
  auto u64 = [&] {
    uint64_t v = 0;
    std::memcpy(&v, b.data() + at, 8);
    at += 8;
    return v;
  };
  while (u64() != UINT64_MAX) u64();  // document records up to the end marker
  SavedPostings out;
  for (;;) {
    uint32_t len = 0;
    std::memcpy(&len, b.data() + at, 4);
    at += 4;
    if (len == 0) break;
    auto& term = out[std::string(reinterpret_cast<const char*>(b.data() + at), len)];
    at += len;
    for (uint64_t n = u64(); n > 0; --n) {
      const uint64_t doc = u64(), tf = u64();
      std::vector<uint64_t> pos(u64());
      for (uint64_t& p : pos) p = u64();
      term[doc] = {tf, pos};
    }
  }
  EXPECT_EQ(at, b.size());
  return out;
}

// Positions as runs that move when a re-add makes them grow, holes squeezed out later: many
// re-adds of few words (so that lists are long and runs move over and over), removals between
// them, ids out of order. Checked against a model of what each operation means: the saved
// postings, a save of the loaded file, and every phrase of two words against a scan.
TEST(FullText, PositionsSurviveReAddsAndRemovals) {
  TempDir dir;
  Index idx = make(1);
  std::map<uint64_t, std::map<std::string, SavedPosting>> model;
  std::map<uint64_t, std::vector<std::string>> last_text;  // the words of each id's last add
  std::mt19937 rng(12);
  const char* words[] = {"ka", "lo", "mi", "nu", "po", "qi", "ru", "su"};
  for (int op = 0; op < 2500; ++op) {
    const uint64_t id = rng() % 40 * 7 % 1000;
    if (rng() % 25 == 0) {
      EXPECT_EQ(ft_remove_document(idx.get(), id), model.erase(id) ? 0 : -1);
      last_text.erase(id);
      continue;
    }
    std::vector<std::string> text(1 + rng() % 12);
    for (auto& w : text) w = words[rng() % (rng() % 2 ? 3 : 8)];
    std::string joined;
    for (const auto& w : text) joined += w + " ";
    ASSERT_EQ(ft_add_document(idx.get(), id, joined.c_str()), 0);
    auto& doc = model[id];
    for (size_t k = 0; k < text.size(); ++k) {
      auto& [tf, pos] = doc[text[k]];
      ++tf;
      pos.insert(std::upper_bound(pos.begin(), pos.end(), k), k);
    }
    last_text[id] = text;
  }
  SavedPostings want;
  for (const auto& [id, terms] : model)
    for (const auto& [term, posting] : terms) want[term][id] = posting;
  const std::string path = dir.file("runs.bin"), again = dir.file("again.bin");
  ASSERT_EQ(ft_save(idx.get(), path.c_str()), 0);
  const std::vector<uint8_t> bytes = read_bytes(path);
  EXPECT_EQ(parse_saved(bytes), want);
  Index loaded(ft_load(path.c_str()));
  ASSERT_TRUE(loaded);
  ASSERT_EQ(ft_save(loaded.get(), again.c_str()), 0);
  EXPECT_EQ(read_bytes(again), bytes);
  for (const char* a : words) {
    for (const char* b : words) {
      std::map<uint64_t, std::vector<size_t>> scan;
      for (const auto& [id, terms] : model) {
        auto ia = terms.find(a), ib = terms.find(b);
        if (ia == terms.end() || ib == terms.end()) continue;
        for (uint64_t p : ia->second.second)
          if (std::binary_search(ib->second.second.begin(), ib->second.second.end(), p + 1))
            scan[id].push_back(p);
      }
      Phrase ph;
      ph.r.resize(1000);
      const std::string q = std::string(a) + " " + b;
      const int n = ft_search_phrase(idx.get(), q.c_str(), ph.r.size(), ph.r.data());
      ASSERT_EQ(n, static_cast<int>(scan.size())) << q;
      ph.r.resize(static_cast<size_t>(n));
      std::map<uint64_t, std::vector<size_t>> got;
      for (const auto& r : ph.r)
        got[r.doc_id].assign(r.match_positions, r.match_positions + r.match_count);
      EXPECT_EQ(got, scan) << q;
    }
  }
}

// A file written field by field, as a save lays it out.
struct FileBytes {
  std::vector<uint8_t> b;
  void u32(uint32_t v) { put(&v, 4); }
  void u64(uint64_t v) { put(&v, 8); }
  void put(const void* p, size_t n) {
    b.insert(b.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  }
};

struct FilePosting {
  uint64_t doc, tf;
  std::vector<uint64_t> positions;
};

// An English index without stemming, the given switches, block size 2, documents `docs`
// (id, length) and lists `terms`, both in the order a save writes them.
using FileTerms = std::vector<std::pair<std::string, std::vector<FilePosting>>>;

std::vector<uint8_t> index_file(uint32_t flags,
                                const std::vector<std::pair<uint64_t, uint64_t>>& docs,
                                const FileTerms& terms) {
  FileBytes f;
  f.put("QZ_FT01", 7);
  f.u32(QZ_LANG_ENGLISH);
  f.u32(flags);
  f.u64(2);
  f.u64(docs.size());
  f.u64(terms.size());
  uint64_t total = 0;
  for (const auto& d : docs) total += d.second;
  f.u64(total);
  for (const auto& [id, length] : docs) {
    f.u64(id);
    f.u64(length);
  }
  f.u64(UINT64_MAX);
  for (const auto& [term, postings] : terms) {
    f.u32(static_cast<uint32_t>(term.size()));
    f.put(term.data(), term.size());
    f.u64(postings.size());
    for (const FilePosting& p : postings) {
      f.u64(p.doc);
      f.u64(p.tf);
      f.u64(p.positions.size());
      for (uint64_t v : p.positions) f.u64(v);
    }
  }
  f.u32(0);
  return f.b;
}

float term_score(double n, double df, double tf, double dl, double avg) {
  const float idf = static_cast<float>(std::log((n - df + 0.5) / (df + 0.5) + 1.0));
  return static_cast<float>(idf * (2.2 * tf / ((dl / avg * 0.75 + 0.25) * 1.2 + tf)));
}

// Postings no add could make: frequencies and positions at and beyond 32 bits (only a file or a
// text of billions of words holds them), a frequency other than the number of positions, and
// positions in an index that keeps none; beside them ids beyond 32 bits. All are kept whole: in
// scores, in phrase matches, in saves, and through re-adds, removals and the merge of a posting
// a damaged file repeats.
TEST(FullText, ValuesBeyond32BitsAreKeptWhole) {
  TempDir dir;
  constexpr uint64_t k32 = uint64_t{1} << 32;
  constexpr uint64_t kHigh = k32 + 9, kLast = UINT64_MAX - 1;
  const std::vector<std::pair<uint64_t, uint64_t>> docs = {{1, 10}, {2, 20},    {3, 5},
                                                           {5, 7},  {kHigh, 4}, {kLast, 3}};
  const FileTerms terms = {
      {"omega", {{kHigh, 1, {0}}, {kLast, 2, {0, 1}}}},
      {"beta", {{1, 2, {4, k32 + 8}}, {2, 1, {k32}}, {3, 3, {6}}}},
      {"gamma", {{3, k32 - 2, {k32 - 1}}, {5, uint64_t{1} << 40, {}}}},
      {"alpha", {{1, k32 + 5, {3, k32 + 7}}, {2, k32 - 1, {k32 - 1}}, {3, 1, {9}}}},
  };
  const double n = 6, avg = 49.0 / 6;
  // Positions kept or not, with block-max WAND or without.
  for (uint32_t flags : {6u, 2u, 4u, 0u}) {
    const std::vector<uint8_t> file = index_file(flags, docs, terms);
    const std::string path = dir.file("wide.bin"), again = dir.file("again.bin");
    write_bytes(path, file);
    Index idx(ft_load(path.c_str()));
    ASSERT_TRUE(idx);
    ASSERT_EQ(ft_save(idx.get(), again.c_str()), 0);
    EXPECT_EQ(read_bytes(again), file) << flags;

    // Score bits by id; the order is checked apart since near-equal scores decide it.
    auto ranked = [&](const char* q) {
      std::map<size_t, uint32_t> out;
      const auto r = search(idx.get(), q, 10);
      for (size_t i = 0; i < r.size(); ++i) {
        out[r[i].doc_id] = bits(r[i].score);
        if (i) {
          EXPECT_GE(r[i - 1].score, r[i].score);
        }
      }
      return out;
    };
    EXPECT_EQ(ranked("alpha"),
              (std::map<size_t, uint32_t>{{1, bits(term_score(n, 3, double(k32 + 5), 10, avg))},
                                          {2, bits(term_score(n, 3, double(k32 - 1), 20, avg))},
                                          {3, bits(term_score(n, 3, 1, 5, avg))}}))
        << flags;
    EXPECT_EQ(ranked("gamma"), (std::map<size_t, uint32_t>{
                                   {3, bits(term_score(n, 2, double(k32 - 2), 5, avg))},
                                   {5, bits(term_score(n, 2, double(uint64_t{1} << 40), 7, avg))}}))
        << flags;
    EXPECT_EQ(ranked("omega"),
              (std::map<size_t, uint32_t>{{kHigh, bits(term_score(n, 2, 1, 4, avg))},
                                          {kLast, bits(term_score(n, 2, 2, 3, avg))}}))
        << flags;
    EXPECT_EQ(ranked("beta"), (std::map<size_t, uint32_t>{{1, bits(term_score(n, 3, 2, 10, avg))},
                                                          {2, bits(term_score(n, 3, 1, 20, avg))},
                                                          {3, bits(term_score(n, 3, 3, 5, avg))}}))
        << flags;

    Phrase p;
    p.r.resize(10);
    if (!(flags & 2u)) {
      EXPECT_EQ(ft_search_phrase(idx.get(), "alpha beta", 10, p.r.data()), -1);
      p.r.clear();
      continue;
    }
    ASSERT_EQ(ft_search_phrase(idx.get(), "alpha beta", 10, p.r.data()), 2);
    p.r.resize(2);
    const float s1 = term_score(n, 3, double(k32 + 5), 10, avg) + term_score(n, 3, 2, 10, avg);
    const float s2 = term_score(n, 3, double(k32 - 1), 20, avg) + term_score(n, 3, 1, 20, avg);
    const std::map<size_t, std::pair<float, std::vector<size_t>>> got_want = {
        {1, {s1, {3, k32 + 7}}}, {2, {s2, {k32 - 1}}}};
    std::map<size_t, std::pair<float, std::vector<size_t>>> got;
    for (const QZ_FTResult& m : p.r)
      got[m.doc_id] = {m.score, {m.match_positions, m.match_positions + m.match_count}};
    EXPECT_EQ(got, got_want) << flags;
  }

  // Changes to these postings and new ones beside them: a re-add counts on and adds its
  // positions where positions are kept, a removal drops the document's postings.
  const std::string path = dir.file("wide.bin"), again = dir.file("again.bin");
  for (uint32_t flags : {6u, 4u}) {
    write_bytes(path, index_file(flags, docs, terms));
    Index idx(ft_load(path.c_str()));
    ASSERT_TRUE(idx);
    ASSERT_EQ(ft_add_document(idx.get(), 1, "alpha beta gamma"), 0);
    ASSERT_EQ(ft_add_document(idx.get(), 3, "gamma"), 0);
    ASSERT_EQ(ft_add_document(idx.get(), 7, "delta delta"), 0);
    ASSERT_EQ(ft_remove_document(idx.get(), 2), 0);
    ASSERT_EQ(ft_add_document(idx.get(), kHigh, "omega"), 0);
    ASSERT_EQ(ft_remove_document(idx.get(), kLast), 0);
    ASSERT_EQ(ft_save(idx.get(), again.c_str()), 0);
    const SavedPostings want =
        flags & 2u ? SavedPostings{{"alpha", {{1, {k32 + 6, {0, 3, k32 + 7}}}, {3, {1, {9}}}}},
                                   {"beta", {{1, {3, {1, 4, k32 + 8}}}, {3, {3, {6}}}}},
                                   {"gamma",
                                    {{1, {1, {2}}},
                                     {3, {k32 - 1, {0, k32 - 1}}},
                                     {5, {uint64_t{1} << 40, {}}}}},
                                   {"delta", {{7, {2, {0, 1}}}}},
                                   {"omega", {{kHigh, {2, {0, 0}}}}}}
                   : SavedPostings{
                         {"alpha", {{1, {k32 + 6, {3, k32 + 7}}}, {3, {1, {9}}}}},
                         {"beta", {{1, {3, {4, k32 + 8}}}, {3, {3, {6}}}}},
                         {"gamma",
                          {{1, {1, {}}}, {3, {k32 - 1, {k32 - 1}}}, {5, {uint64_t{1} << 40, {}}}}},
                         {"delta", {{7, {2, {}}}}},
                         {"omega", {{kHigh, {2, {0}}}}}};
    EXPECT_EQ(parse_saved(read_bytes(again)), want) << flags;
  }

  // The same document twice in one list: one posting whose sum passes 32 bits.
  write_bytes(path,
              index_file(6, {{5, 7}}, {{"gamma", {{5, k32 - 16, {1, k32 + 2}}, {5, 32, {2}}}}}));
  Index merged(ft_load(path.c_str()));
  ASSERT_TRUE(merged);
  ASSERT_EQ(ft_save(merged.get(), again.c_str()), 0);
  EXPECT_EQ(parse_saved(read_bytes(again)),
            (SavedPostings{{"gamma", {{5, {k32 + 16, {1, 2, k32 + 2}}}}}}));
}

TEST(FullText, TruncatedAndDamagedFilesLoadSafely) {
  TempDir dir;
  QZ_FTIndex* raw = nullptr;
  const std::string path = saved_fixture(dir, &raw);
  Index orig(raw);
  const auto bytes = read_bytes(path);
  const std::string cut = dir.file("cut.bin");
  for (size_t n = 0; n < bytes.size(); ++n) {
    write_bytes(cut, std::vector<unsigned char>(bytes.begin(),
                                                bytes.begin() + static_cast<std::ptrdiff_t>(n)));
    Index idx(ft_load(cut.c_str()));
    if (n < 47) {
      EXPECT_FALSE(idx) << n;
      continue;
    }
    ASSERT_TRUE(idx) << n;
    EXPECT_LE(ft_doc_count(idx.get()), 12u);
    search(idx.get(), "w0 w1 w2", 10);
    Phrase p;
    p.r.resize(5);
    const int k = ft_search_phrase(idx.get(), "w0 w1", 5, p.r.data());
    EXPECT_GE(k, 0);
    p.r.resize(k < 0 ? 0 : static_cast<size_t>(k));
  }
  std::mt19937 rng(5);
  for (int trial = 0; trial < 200; ++trial) {
    auto b = bytes;
    for (int f = 0; f < 4; ++f)
      b[7 + rng() % (b.size() - 7)] ^= static_cast<unsigned char>(1u << (rng() % 8));
    write_bytes(cut, b);
    Index idx(ft_load(cut.c_str()));
    if (!idx) continue;
    search(idx.get(), "w0 w1 w2 w3", 10);
    Phrase p;
    p.r.resize(5);
    const int k = ft_search_phrase(idx.get(), "w0 w1", 5, p.r.data());
    p.r.resize(k < 0 ? 0 : static_cast<size_t>(k));
  }
}

}  // namespace

}  // namespace fulltext_test
