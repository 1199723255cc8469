// Learned-sparse index: numbering and tombstones, skipped entries, statistics, WAND against the
// accumulator on seeded corpora, the file round trip and a fuzzed loader.
#include "multimodal/learned_sparse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "storage/database_file_util.hpp"

namespace learned_sparse_test {

namespace {

using qz_test::read_file;
using qz_test::TempDir;
using qz_test::write_file;

// The deleter lets the smart pointer below own an index, so one is still released when a failing
// ASSERT returns from a test early.
struct Closer {
  void operator()(QZ_LearnedSparseIndex* i) const { ls_destroy(i); }
};
using Index = std::unique_ptr<QZ_LearnedSparseIndex, Closer>;

// Starts from the library's defaults and overrides three fields, so max_nonzeros keeps its
// default. The zero arguments are passed on as they are, and the tests count on a zero vocabulary
// meaning the default size: token 40000 has to fall outside it.
Index make(int use_wand = 1, size_t block = 0, size_t vocab = 0) {
  QZ_LearnedSparseConfig c;
  ls_config_init(&c);
  c.use_wand = use_wand;
  c.wand_block_size = block;
  c.vocab_size = vocab;
  return Index(ls_create(&c));
}

using Hits = std::vector<std::pair<size_t, float>>;
// Returns number and score pairs in the order the index gave them, so comparing two lists checks
// ranking and exact float scores together. k must not be 0, which the index refuses. A failed
// search is recorded by the EXPECT and then looks like an empty list, since the loop does not run
// for a negative n.
Hits search(QZ_LearnedSparseIndex* idx, const std::vector<QZ_LSSparseEntry>& q, size_t k,
            float min_score = 0.0f) {
  std::vector<QZ_LearnedSparseResult> r(k);
  const int n = ls_search_with_threshold(idx, q.data(), q.size(), min_score, k, r.data());
  EXPECT_GE(n, 0);
  Hits out;
  for (int i = 0; i < n; ++i)
    out.emplace_back(r[static_cast<size_t>(i)].doc_index, r[static_cast<size_t>(i)].score);
  return out;
}

TEST(LearnedSparse, ConfigDefaultsAndArgumentChecks) {
  QZ_LearnedSparseConfig c{0, 0, 0, 0};
  // A configuration of nothing but zeros has to be accepted; the entry limit checked at the end of
  // this test shows that its zero max_nonzeros became 256.
  Index idx(ls_create(&c));
  ASSERT_TRUE(idx);
  ls_config_init(nullptr);
  QZ_LearnedSparseConfig d;
  ls_config_init(&d);
  EXPECT_EQ(d.vocab_size, 30522u);
  EXPECT_EQ(d.max_nonzeros, 256u);
  EXPECT_EQ(d.use_wand, 1);
  EXPECT_EQ(d.wand_block_size, 128u);
  const QZ_LSSparseEntry e{1, 1.0f};
  QZ_LearnedSparseResult r[1];
  EXPECT_EQ(ls_insert(nullptr, &e, 1), -1);
  EXPECT_EQ(ls_insert(idx.get(), nullptr, 1), -1);
  EXPECT_EQ(ls_insert(idx.get(), &e, 0), -1);
  // Having nothing to search is a valid outcome and gives 0 hits, while the malformed calls that
  // follow give -1.
  EXPECT_EQ(ls_search(idx.get(), &e, 1, 1, r), 0);  // empty index
  EXPECT_EQ(ls_search(idx.get(), &e, 0, 1, r), -1);
  EXPECT_EQ(ls_search(idx.get(), &e, 1, 0, r), -1);
  EXPECT_EQ(ls_search(idx.get(), nullptr, 1, 1, r), -1);
  EXPECT_EQ(ls_search(idx.get(), &e, 1, 1, nullptr), -1);
  EXPECT_EQ(ls_get_stats(idx.get(), nullptr), -1);
  EXPECT_EQ(ls_count(nullptr), 0u);
  EXPECT_EQ(ls_delete(nullptr, 0), -1);
  ls_destroy(nullptr);
  // 257 entries with the default max_nonzeros fail and change nothing.
  std::vector<QZ_LSSparseEntry> many(257, QZ_LSSparseEntry{3, 1.0f});
  EXPECT_EQ(ls_insert(idx.get(), many.data(), many.size()), -1);
  // Number 0 shows that the refused inserts used up no document number. The 256 entries all name
  // token 3, so the limit applies to entries passed, not to distinct tokens.
  EXPECT_EQ(ls_insert(idx.get(), many.data(), 256), 0);
}

TEST(LearnedSparse, NumberingTombstonesSkippedEntriesAndStats) {
  for (int wand : {0, 1}) {
    Index idx = make(wand);
    // Only the entry for token 5 can become a posting. The others have a zero, NaN, infinite or
    // negative weight, or a token past the vocabulary, and are skipped without failing the insert.
    const std::vector<QZ_LSSparseEntry> doc = {{5, 0.8f}, {7, 0.0f},      {40000, 1.0f},
                                               {9, NAN},  {11, INFINITY}, {12, -1.0f}};
    EXPECT_EQ(ls_insert(idx.get(), doc.data(), doc.size()), 0);
    const QZ_LSSparseEntry other[] = {{5, 0.5f}, {6, 1.0f}};
    EXPECT_EQ(ls_insert(idx.get(), other, 2), 1);
    QZ_LearnedSparseStats st{};
    ASSERT_EQ(ls_get_stats(idx.get(), &st), 0);
    EXPECT_EQ(st.doc_count, 2u);
    EXPECT_EQ(st.total_postings, 3u);  // one posting for doc 0
    // Length counts the entries passed in, skipped ones included: 6 for document 0 and 2 for
    // document 1, a mean of 4, although only 3 postings are stored.
    EXPECT_EQ(st.avg_doc_length, (6.0 + 2.0) / 2);
    EXPECT_EQ(st.vocab_used, 2u);

    // The expected scores repeat the float multiplication instead of using decimal literals, so
    // exact equality holds despite rounding.
    EXPECT_EQ(search(idx.get(), {{5, 2.0f}}, 5), (Hits{{0, 0.8f * 2.0f}, {1, 0.5f * 2.0f}}));
    EXPECT_TRUE(search(idx.get(), {{5, 2.0f}}, 5, 2.0f).empty());
    // A score equal to min_score qualifies.
    EXPECT_EQ(search(idx.get(), {{5, 2.0f}}, 5, 0.8f * 2.0f), (Hits{{0, 0.8f * 2.0f}}));
    // Document 0 scores -0.8 and document 1 scores -0.5 - 2 = -2.5, both under the helper's
    // default min_score of 0.
    EXPECT_TRUE(search(idx.get(), {{5, -1.0f}, {6, -2.0f}}, 5).empty());
    // Outside the vocabulary, an empty list or a non-finite weight take no part.
    EXPECT_EQ(search(idx.get(), {{40000, 9.0f}, {8, 1.0f}, {6, NAN}, {5, 1.0f}}, 5),
              (Hits{{0, 0.8f}, {1, 0.5f}}));

    EXPECT_EQ(ls_delete(idx.get(), 0), 0);
    EXPECT_EQ(ls_delete(idx.get(), 0), -1);
    EXPECT_EQ(ls_delete(idx.get(), 7), -1);
    EXPECT_EQ(ls_count(idx.get()), 1u);
    // Passes only the first entry of other. The new document gets number 2, as a deleted number is
    // not handed out again.
    EXPECT_EQ(ls_insert(idx.get(), other, 1), 2);
    ASSERT_EQ(ls_get_stats(idx.get(), &st), 0);
    EXPECT_EQ(st.doc_count, 2u);
    // Deletion leaves postings in place: the 3 from before plus 1 new one, with document 0's still
    // counted. The document count and mean length cover live documents only, hence (2 + 1) / 2
    // below.
    EXPECT_EQ(st.total_postings, 4u);
    EXPECT_EQ(st.avg_doc_length, 3.0 / 2);
    EXPECT_EQ(search(idx.get(), {{5, 1.0f}}, 5), (Hits{{1, 0.5f}, {2, 0.5f}}));
    ASSERT_EQ(ls_delete(idx.get(), 1), 0);
    ASSERT_EQ(ls_delete(idx.get(), 2), 0);
    EXPECT_TRUE(search(idx.get(), {{5, 1.0f}}, 5).empty());
    ASSERT_EQ(ls_get_stats(idx.get(), &st), 0);
    // With no live document the mean must come out as 0, not as the NaN that 0 / 0 would give.
    EXPECT_EQ(st.avg_doc_length, 0.0);
  }
}

// Equal scores go to the lower document, at the k-th place too, although the accumulator meets
// the documents in query-entry order (here 3, 1, 2, 0) and WAND in document order. A score that
// overflows to NaN (inf - inf) never qualifies.
TEST(LearnedSparse, EqualScoresKeepTheLowerDocumentOnBothPaths) {
  for (int wand : {0, 1}) {
    SCOPED_TRACE(wand);
    Index idx = make(wand);
    // With the query below, documents 0, 1 and 3 all score 2 and document 2 scores 1. At k 1, a
    // path that meets document 3 first must still give up the only place to document 0.
    const QZ_LSSparseEntry docs[][1] = {{{4, 1.0f}}, {{3, 2.0f}}, {{3, 1.0f}}, {{2, 1.0f}}};
    for (int d = 0; d < 4; ++d) ASSERT_EQ(ls_insert(idx.get(), docs[d], 1), d);
    const std::vector<QZ_LSSparseEntry> q = {{2, 2.0f}, {3, 1.0f}, {4, 2.0f}};
    EXPECT_EQ(search(idx.get(), q, 1), (Hits{{0, 2.0f}}));
    EXPECT_EQ(search(idx.get(), q, 3), (Hits{{0, 2.0f}, {1, 2.0f}, {3, 2.0f}}));
    EXPECT_EQ(search(idx.get(), q, 9), (Hits{{0, 2.0f}, {1, 2.0f}, {3, 2.0f}, {2, 1.0f}}));
    const QZ_LSSparseEntry both[] = {{5, 3.0f}, {6, 3.0f}};
    ASSERT_EQ(ls_insert(idx.get(), both, 2), 4);
    // In float, 3 × 3e38 overflows to infinity, so the two terms sum to NaN. A min_score of
    // -INFINITY would admit any ordered score, so an empty result can only come from rejecting
    // NaN.
    EXPECT_TRUE(search(idx.get(), {{5, 3e38f}, {6, -3e38f}}, 5, -INFINITY).empty());
  }
}

// Zipf-distributed token ids over a small vocabulary, so lists are long and share documents.
struct Corpus {
  std::mt19937 rng;
  std::vector<double> cdf;
  // Builds running sums of 1/i and divides them by the total, which makes the last entry exactly
  // 1. For a vocabulary of 3 the sums 1, 1.5 and 1.833 become about 0.545, 0.818 and 1.
  explicit Corpus(uint32_t seed, size_t vocab) : rng(seed) {
    double s = 0;
    for (size_t i = 1; i <= vocab; ++i) cdf.push_back(s += 1.0 / static_cast<double>(i));
    for (double& c : cdf) c /= s;
  }
  // Draws by inverting the cumulative table: the first entry not below u gives the token. With the
  // three-token table, u = 0.6 gives token 1. As the last entry is 1, the search cannot run off
  // the end, so the result stays below the vocabulary size.
  uint32_t token() {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return static_cast<uint32_t>(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
  }
  // Callers pass a positive lo, so no generated document entry is skipped for its weight. Tokens
  // and weights share one generator, so adding or reordering a draw changes everything generated
  // after it.
  float weight(float lo) { return std::uniform_real_distribution<float>(lo, 3.0f)(rng); }
};

TEST(LearnedSparse, WandEqualsTheAccumulator) {
  for (size_t block : {1u, 3u, 128u}) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      Corpus c(seed * 7 + static_cast<uint32_t>(block), 300);
      // Both indexes get the same documents and deletions and differ only in use_wand, so any
      // difference in results comes from the search path.
      Index w = make(1, block), a = make(0, block);
      for (int d = 0; d < 1500; ++d) {
        std::vector<QZ_LSSparseEntry> doc(1 + c.rng() % 30);
        for (QZ_LSSparseEntry& e : doc) e = {c.token(), c.weight(0.01f)};
        // Some weights that share exact values, so ties happen.
        if (d % 5 == 0) doc[0].weight = 1.0f;
        ASSERT_EQ(ls_insert(w.get(), doc.data(), doc.size()), d);
        ASSERT_EQ(ls_insert(a.get(), doc.data(), doc.size()), d);
        // d / 2 is at most d, so the document already exists, and it differs for each such d, so
        // none is deleted twice. Deletions fall between inserts, which leaves marks scattered
        // through the first half of the numbering.
        if (d % 7 == 3) {
          ASSERT_EQ(ls_delete(w.get(), static_cast<size_t>(d / 2)),
                    ls_delete(a.get(), static_cast<size_t>(d / 2)));
        }
      }
      for (int qi = 0; qi < 40; ++qi) {
        std::vector<QZ_LSSparseEntry> q(1 + c.rng() % 12);
        for (QZ_LSSparseEntry& e : q) {
          e = {c.token(), c.weight(0.1f)};
          // About a quarter of the query weights turn negative, so WAND must also prune correctly
          // when a matching token lowers a document's score.
          if (c.rng() % 4 == 0) e.weight = -e.weight;
        }
        q.push_back(q[0]);  // a repeated entry counts again
        for (size_t k : {1u, 10u, 100u}) {
          const Hits ref = search(a.get(), q, k);
          // Scores are compared exactly, so both paths must round alike too; float sums can change
          // with the order of addition.
          ASSERT_EQ(search(w.get(), q, k), ref) << block << " " << seed << " " << qi << " " << k;
          if (ref.empty()) continue;
          // min_score at exact document scores: the boundary document qualifies on both paths.
          for (size_t at : {size_t{0}, ref.size() / 2, ref.size() - 1}) {
            const float ms = ref[at].second;
            const Hits r2 = search(a.get(), q, k, ms);
            // The hits at ranks 0 to at score no less than ms, so they must all survive. With 10
            // hits at k 10, the three thresholds must keep at least 1, 6 and 10.
            ASSERT_GE(r2.size(), std::min(k, at + 1));
            ASSERT_EQ(search(w.get(), q, k, ms), r2);
          }
        }
      }
    }
  }
}

TEST(LearnedSparse, SaveAndLoadKeepNumberingMarksAndConfiguration) {
  TempDir dir;
  const std::string path = dir.file("ls.bin");
  // Block size and vocabulary differ from the defaults, so a loader that fell back to them could
  // be noticed; the insert of token 500 further down checks the vocabulary.
  Index idx = make(1, 3, 500);
  Corpus c(11, 500);
  for (int d = 0; d < 40; ++d) {
    std::vector<QZ_LSSparseEntry> doc(1 + c.rng() % 8);
    for (QZ_LSSparseEntry& e : doc) e = {c.token(), c.weight(0.01f)};
    ASSERT_EQ(ls_insert(idx.get(), doc.data(), doc.size()), d);
  }
  ASSERT_EQ(ls_delete(idx.get(), 4), 0);
  // Deletes the highest number on purpose: after loading, the next insert must still get 40, which
  // the live documents alone would not reveal.
  ASSERT_EQ(ls_delete(idx.get(), 39), 0);
  EXPECT_EQ(ls_save(nullptr, path.c_str()), -1);
  EXPECT_EQ(ls_save(idx.get(), nullptr), -1);
  EXPECT_EQ(ls_save(idx.get(), dir.file("missing/x").c_str()), -1);
  ASSERT_EQ(ls_save(idx.get(), path.c_str()), 0);
  EXPECT_EQ(read_file(path).substr(0, 7), "QZ_LSPA");
  EXPECT_FALSE(std::ifstream(path + ".tmp").good());

  Index back(ls_load(path.c_str()));
  ASSERT_TRUE(back);
  QZ_LearnedSparseStats s1{}, s2{};
  ls_get_stats(idx.get(), &s1);
  ls_get_stats(back.get(), &s2);
  EXPECT_EQ(s1.doc_count, s2.doc_count);
  EXPECT_EQ(s1.total_postings, s2.total_postings);
  EXPECT_EQ(s1.avg_doc_length, s2.avg_doc_length);
  EXPECT_EQ(s1.vocab_used, s2.vocab_used);
  // Low tokens are the most frequent in this corpus, and k 50 exceeds the 40 documents, so whole
  // result lists are compared, not just their tops.
  for (uint32_t t = 0; t < 20; ++t)
    EXPECT_EQ(search(back.get(), {{t, 1.0f}}, 50), search(idx.get(), {{t, 1.0f}}, 50));
  EXPECT_EQ(ls_delete(back.get(), 4), -1);  // the mark survived
  // 499 is the last token inside the vocabulary of 500 and 500 the first outside it.
  const QZ_LSSparseEntry e{499, 1.0f}, out{500, 1.0f};
  EXPECT_EQ(ls_insert(back.get(), &e, 1), 40);    // numbering continues
  EXPECT_EQ(ls_insert(back.get(), &out, 1), 41);  // vocabulary 500 kept: skipped, still a doc
  EXPECT_EQ(search(back.get(), {{500, 1.0f}}, 5), Hits{});
  // Saving again re-creates the same bytes.
  ASSERT_EQ(ls_save(idx.get(), dir.file("again").c_str()), 0);
  EXPECT_EQ(read_file(dir.file("again")), read_file(path));
}

TEST(LearnedSparse, LoaderRefusesDamagedFiles) {
  TempDir dir;
  const std::string path = dir.file("ls.bin"), bad = dir.file("bad.bin");
  // Small enough to try each truncation length, yet it holds shared lists and a deletion mark.
  Index idx = make(1, 2, 64);
  for (int d = 0; d < 6; ++d) {
    const QZ_LSSparseEntry doc[] = {{static_cast<uint32_t>(d % 3), 0.5f + static_cast<float>(d)},
                                    {9, 1.0f}};
    ASSERT_EQ(ls_insert(idx.get(), doc, 2), d);
  }
  ASSERT_EQ(ls_delete(idx.get(), 2), 0);
  ASSERT_EQ(ls_save(idx.get(), path.c_str()), 0);
  const std::string good = read_file(path);
  EXPECT_EQ(ls_load(nullptr), nullptr);
  EXPECT_EQ(ls_load(dir.file("none").c_str()), nullptr);
  // Every truncation fails (no field is optional).
  for (size_t n = 0; n < good.size(); ++n) {
    write_file(bad, good.substr(0, n));
    QZ_LearnedSparseIndex* x = ls_load(bad.c_str());
    EXPECT_EQ(x, nullptr) << n;
    // Frees an index that loaded against expectation, as the EXPECT does not stop the loop.
    ls_destroy(x);
  }
  // Hand-made faults: a huge vocabulary, a huge document count, a token outside the vocabulary.
  auto patch_u64 = [&](size_t off, uint64_t v) {
    std::string b = good;
    // Writes the low byte first whatever the host's byte order, so the patch matches a
    // little-endian field.
    for (int i = 0; i < 8; ++i) b[off + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
    return b;
  };
  for (const std::string& b : {patch_u64(11, (uint64_t{1} << 32) + 1),
                               patch_u64(39, uint64_t{1} << 60), patch_u64(39, 7)}) {
    write_file(bad, b);
    EXPECT_EQ(ls_load(bad.c_str()), nullptr);
  }
  // Random flips: any outcome but a crash; a loaded index answers searches.
  std::mt19937 rng(5);
  for (int i = 0; i < 400; ++i) {
    std::string b = good;
    // The XOR value lies between 1 and 255, so each flip changes its byte, though flips landing on
    // the same byte can cancel out.
    for (int f = 0; f < 3; ++f) b[rng() % b.size()] ^= static_cast<char>(1 + rng() % 255);
    write_file(bad, b);
    if (QZ_LearnedSparseIndex* x = ls_load(bad.c_str())) {
      QZ_LearnedSparseResult r[4];
      const QZ_LSSparseEntry q[] = {{0, 1.0f}, {9, 1.0f}};
      // Damage may alter what is found, so only the absence of an error is required, not
      // particular hits.
      EXPECT_GE(ls_search(x, q, 2, 4, r), 0);
      ls_destroy(x);
    }
  }
}

}  // namespace

}  // namespace learned_sparse_test
