// BM25 index: scores against the formula on a small fixture, merging re-adds against updates,
// removal and statistics, the term-array entry points, the file's bytes, round trips, and loads
// of truncated and damaged files.
#include "multimodal/bm25.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "storage/database_file_util.hpp"

namespace bm25_test {

namespace {

using qz_test::read_bytes;
using qz_test::TempDir;
using qz_test::write_bytes;

// Lets a unique_ptr release the index through bm25_destroy, so a test that returns early from a
// failed ASSERT still frees it.
struct Del {
  void operator()(QZ_BM25Index* i) const { bm25_destroy(i); }
};
using Index = std::unique_ptr<QZ_BM25Index, Del>;

// Adds the documents in the order listed, so tests can control insertion order, and an id listed
// twice goes through the re-add path. It uses EXPECT because gtest's ASSERT macros cannot be used
// in a function that returns a value.
Index make(const std::vector<std::pair<size_t, const char*>>& docs, double k1 = 1.2,
           double b = 0.75) {
  QZ_BM25Config c;
  bm25_config_init(&c);
  c.k1 = k1;
  c.b = b;
  Index index(bm25_create(&c));
  for (auto& [id, text] : docs) EXPECT_EQ(bm25_add_document(index.get(), id, text), 0);
  return index;
}

// The buffer holds k results, as the call may fill that many, and is then cut to the number
// returned. A negative return is recorded as a failure and becomes an empty list, so the caller's
// size check does not read leftover entries.
std::vector<QZ_BM25Result> search(QZ_BM25Index* index, const char* query, size_t k = 10) {
  std::vector<QZ_BM25Result> r(k);
  const int n = bm25_search(index, query, k, r.data());
  EXPECT_GE(n, 0) << query;
  r.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return r;
}

// The scoring formula written out, over documents given as token lists.
struct Reference {
  // Tokens keep their repeats, because both the document length and the term frequency are counted
  // from these lists.
  std::map<size_t, std::vector<std::string>> docs;
  double k1, b;

  // Computes everything afresh from the token lists, sharing no state with the index under test.
  // The id must be in docs, or at() throws. Each entry of query adds its share, so a caller that
  // wants a repeated word to count once must remove the repeats first.
  double score(size_t id, const std::vector<std::string>& query) const {
    double total_len = 0;
    for (auto& [d, toks] : docs) total_len += static_cast<double>(toks.size());
    const double n = static_cast<double>(docs.size());
    const double avgdl = total_len / n;
    const auto& toks = docs.at(id);
    double sum = 0;
    for (const std::string& q : query) {
      double df = 0, tf = 0;
      // A document counts once towards df however often it holds the word; only tf counts the
      // repeats.
      for (auto& [d, t] : docs) df += std::count(t.begin(), t.end(), q) > 0 ? 1 : 0;
      tf = static_cast<double>(std::count(toks.begin(), toks.end(), q));
      // A word the document lacks adds nothing. Skipping it also avoids 0/0 for an empty document
      // when b is 1.
      if (tf == 0) continue;
      // The 1.0 inside the logarithm keeps idf positive even for a word found in every document:
      // with n = df = 3 it is log(0.5 / 3.5 + 1), about 0.134.
      const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
      const double dl = static_cast<double>(toks.size());
      // b blends between ignoring length and scaling fully by dl / avgdl. A longer than average
      // document gets a larger divisor and so a lower score for the same tf.
      sum += ((1.0 + k1) * tf) / ((dl / avgdl * b + (1.0 - b)) * k1 + tf) * idf;
    }
    return sum;
  }
};

TEST(BM25Score, ThreeDocumentExample) {
  Index index = make({{0, "the cat sat"}, {1, "the dog"}, {2, "cat cat"}});
  auto r = search(index.get(), "cat");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].doc_id, 2u);
  EXPECT_EQ(r[1].doc_id, 0u);
  // With n = 3 and df = 2, the argument is (3 - 2 + 0.5) / (2 + 0.5) + 1 = 1.6.
  const double idf = std::log(1.6);
  // The lengths are 3, 2 and 2 tokens. Document 2 wins with tf 2 and a below-average length,
  // scoring about 0.673 against 0.421 for document 0.
  const double avgdl = 7.0 / 3.0;
  EXPECT_NEAR(r[0].score, (2.2 * 2) / ((2 / avgdl * 0.75 + 0.25) * 1.2 + 2) * idf, 1e-12);
  EXPECT_NEAR(r[1].score, (2.2 * 1) / ((3 / avgdl * 0.75 + 0.25) * 1.2 + 1) * idf, 1e-12);
}

TEST(BM25Score, MatchesTheFormulaForEveryQueryAndSetting) {
  const std::vector<std::pair<size_t, const char*>> texts = {
      {3, "red apple green apple"},  {10, "green tea"},
      {1027, "apple pie with red"},  {7, "tea for two and tea for me"},
      {99, "a b c d e f g h apple"}, {5, "Red RED red"}};
  const std::vector<std::string> queries = {"apple",           "red apple",   "tea green",
                                            "red tea apple x", "apple apple", "zzz apple"};
  // b = 0 takes document length out of the score and b = 1 applies it in full, so the two extremes
  // are checked beside the middle setting.
  for (auto [k1, b] : {std::pair{1.2, 0.75}, {2.0, 0.0}, {0.5, 1.0}}) {
    Index index = make(texts, k1, b);
    Reference ref{{}, k1, b};
    // The reference texts go through a tokenizer with default settings, so that their words and
    // lengths agree with what the index made by make() stores.
    QZ_Tokenizer* t = tokenizer_create(nullptr);
    for (auto& [id, text] : texts) {
      QZ_TokenList l{};
      ASSERT_EQ(tokenizer_tokenize(t, text, 0, &l), 0);
      for (size_t i = 0; i < l.count; ++i) ref.docs[id].push_back(l.tokens[i].text);
      token_list_free(&l);
    }
    for (const std::string& q : queries) {
      // Distinct query words in first-seen order, as the index takes them.
      std::vector<std::string> words;
      QZ_TokenList l{};
      ASSERT_EQ(tokenizer_tokenize(t, q.c_str(), 0, &l), 0);
      for (size_t i = 0; i < l.count; ++i) {
        // Reference::score adds a share per list entry, while the index counts a repeated query
        // word once. Without this check "apple apple" would give twice the expected score.
        if (std::find(words.begin(), words.end(), l.tokens[i].text) == words.end()) {
          words.push_back(l.tokens[i].text);
        }
      }
      token_list_free(&l);
      std::vector<std::pair<double, size_t>> want;
      for (auto& [id, toks] : ref.docs) {
        const double s = ref.score(id, words);
        // Scores are not negative, so a call that left the output untouched would fail the
        // comparison.
        double got = -1;
        ASSERT_EQ(bm25_score_document(index.get(), id, q.c_str(), &got), 0);
        EXPECT_NEAR(got, s, 1e-12) << q << " doc " << id;
        // Negating the score lets the plain ascending sort of pairs put the highest score first
        // and break ties by ascending id. Documents scoring 0 are left out because a search does
        // not return them.
        if (s > 0) want.emplace_back(-s, id);
      }
      std::sort(want.begin(), want.end());
      auto r = search(index.get(), q.c_str());
      ASSERT_EQ(r.size(), want.size()) << q;
      for (size_t i = 0; i < r.size(); ++i) {
        EXPECT_EQ(r[i].doc_id, want[i].second) << q << " rank " << i;
        EXPECT_NEAR(r[i].score, -want[i].first, 1e-12) << q;
      }
      // k cuts the same ranking.
      auto top1 = search(index.get(), q.c_str(), 1);
      ASSERT_EQ(top1.size(), want.empty() ? 0u : 1u);
      if (!want.empty()) {
        EXPECT_EQ(top1[0].doc_id, want[0].second);
      }
    }
    tokenizer_destroy(t);
  }
}

TEST(BM25Score, EqualScoresComeInAscendingIdsAndTermArraysCountRepeats) {
  // The three tied documents go in as 9, 4, 6, so neither insertion order nor its reverse gives
  // the expected 4, 6, 9.
  Index index = make({{9, "x y"}, {4, "x y"}, {6, "x y"}, {1, "z"}});
  auto r = search(index.get(), "x", 10);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].doc_id, 4u);
  EXPECT_EQ(r[1].doc_id, 6u);
  EXPECT_EQ(r[2].doc_id, 9u);
  EXPECT_EQ(r[0].score, r[2].score);

  const char* once[] = {"x"};
  const char* twice[] = {"x", "x", "nothing"};
  QZ_BM25Result a[4], b[4];
  ASSERT_EQ(bm25_search_terms(index.get(), once, 1, 4, a), 3);
  ASSERT_EQ(bm25_search_terms(index.get(), twice, 3, 4, b), 3);
  // In a term array each occurrence adds its share, so two of "x" score double, and the unknown
  // term adds nothing.
  EXPECT_DOUBLE_EQ(b[0].score, 2 * a[0].score);
  // Terms are taken as stored: no lower-casing.
  const char* upper[] = {"X"};
  EXPECT_EQ(bm25_search_terms(index.get(), upper, 1, 4, a), 0);
  // The query text repeats a word: it counts once.
  double s1 = 0, s2 = 0;
  ASSERT_EQ(bm25_score_document(index.get(), 4, "x", &s1), 0);
  ASSERT_EQ(bm25_score_document(index.get(), 4, "x X x", &s2), 0);
  EXPECT_EQ(s1, s2);
}

TEST(BM25Search, QueriesWithoutTokensEmptyIndexAndBadArguments) {
  Index empty = make({});
  QZ_BM25Result r[2];
  EXPECT_EQ(bm25_search(empty.get(), "cat", 2, r), 0);
  Index index = make({{1, "cat"}});
  // A search whose query yields no tokens is an error, unlike a search of an empty index, which
  // succeeds with 0 results.
  for (const char* q : {"", "  ,; ", "!!!"}) EXPECT_EQ(bm25_search(index.get(), q, 2, r), -1) << q;
  // Starting from 7 shows that the call itself writes the 0. Scoring is more lenient than
  // searching: a query without tokens and an absent document both succeed with score 0.
  double score = 7;
  EXPECT_EQ(bm25_score_document(index.get(), 1, ", ,", &score), 0);
  EXPECT_EQ(score, 0.0);
  score = 7;
  EXPECT_EQ(bm25_score_document(index.get(), 2, "cat", &score), 0);
  EXPECT_EQ(score, 0.0);
  const char* t[] = {"cat"};
  EXPECT_EQ(bm25_search(nullptr, "cat", 2, r), -1);
  EXPECT_EQ(bm25_search(index.get(), nullptr, 2, r), -1);
  EXPECT_EQ(bm25_search(index.get(), "cat", 0, r), -1);
  EXPECT_EQ(bm25_search(index.get(), "cat", 2, nullptr), -1);
  EXPECT_EQ(bm25_search_terms(index.get(), t, 0, 2, r), -1);
  EXPECT_EQ(bm25_search_terms(index.get(), nullptr, 1, 2, r), -1);
  EXPECT_EQ(bm25_search_terms(index.get(), t, 1, 0, r), -1);
  EXPECT_EQ(bm25_score_document(index.get(), 1, "cat", nullptr), -1);
  EXPECT_EQ(bm25_score_document(nullptr, 1, "cat", &score), -1);
  EXPECT_EQ(bm25_get_doc_freq(nullptr, "cat"), 0u);
  EXPECT_EQ(bm25_get_doc_freq(index.get(), nullptr), 0u);
  EXPECT_EQ(bm25_has_document(nullptr, 1), 0);
  QZ_BM25Stats st;
  EXPECT_EQ(bm25_get_stats(nullptr, &st), -1);
  EXPECT_EQ(bm25_get_stats(index.get(), nullptr), -1);
  // These two return nothing to check; the test passes if they accept null and return.
  bm25_destroy(nullptr);
  bm25_config_init(nullptr);
}

TEST(BM25Documents, ReAddMergesWhileUpdateReplaces) {
  Index merged = make({{5, "a b"}, {5, "c"}});
  EXPECT_EQ(bm25_get_doc_freq(merged.get(), "a"), 1u);
  EXPECT_EQ(bm25_get_doc_freq(merged.get(), "b"), 1u);
  EXPECT_EQ(bm25_get_doc_freq(merged.get(), "c"), 1u);
  QZ_BM25Stats st;
  ASSERT_EQ(bm25_get_stats(merged.get(), &st), 0);
  EXPECT_EQ(st.total_documents, 1u);
  // The length comes from the latest add alone: "c" gives 1, not 3 for the merged a, b and c. The
  // postings of all three stay, which is why total_postings is 3.
  EXPECT_EQ(st.avg_document_length, 1.0);
  EXPECT_EQ(st.total_postings, 3u);
  // A re-add of a held term adds its frequency to the posting.
  ASSERT_EQ(bm25_add_document(merged.get(), 5, "a a"), 0);
  const char* a[] = {"a"};
  QZ_BM25Result once[1], r[1];
  Index fresh = make({{5, "a a a"}});
  ASSERT_EQ(bm25_search_terms(merged.get(), a, 1, 1, r), 1);
  ASSERT_EQ(bm25_search_terms(fresh.get(), a, 1, 1, once), 1);
  EXPECT_EQ(r[0].score, once[0].score);  // tf 3, dl 2 against tf 3, dl 3: avgdl = dl either way

  Index updated = make({{5, "a b"}});
  ASSERT_EQ(bm25_update_document(updated.get(), 5, "c"), 0);
  EXPECT_EQ(bm25_get_doc_freq(updated.get(), "a"), 0u);
  EXPECT_EQ(bm25_get_doc_freq(updated.get(), "c"), 1u);
  ASSERT_EQ(bm25_get_stats(updated.get(), &st), 0);
  EXPECT_EQ(st.total_documents, 1u);
  // Replacing the text drops the postings of "a" and "b" but keeps the terms themselves, so the
  // count is a, b and c while only one posting is left.
  EXPECT_EQ(st.total_terms, 3u);
  EXPECT_EQ(st.total_postings, 1u);
  // Updating a missing id just adds it; a null text changes nothing.
  EXPECT_EQ(bm25_update_document(updated.get(), 8, "d"), 0);
  EXPECT_EQ(bm25_has_document(updated.get(), 8), 1);
  EXPECT_EQ(bm25_update_document(updated.get(), 8, nullptr), -1);
  EXPECT_EQ(bm25_has_document(updated.get(), 8), 1);
  // An empty text is a document of length 0.
  EXPECT_EQ(bm25_add_document(updated.get(), 9, "..."), 0);
  EXPECT_EQ(bm25_has_document(updated.get(), 9), 1);
}

TEST(BM25Documents, RemovalKeepsTermsCountedAndOtherPostingsInOrder) {
  Index index = make({{1, "solo shared"}, {2, "shared"}, {3, "shared other"}});
  EXPECT_EQ(bm25_remove_document(index.get(), 1), 0);
  // A second removal of the same id fails just as for an id that was not added, so the return
  // value tells whether a document went away.
  EXPECT_EQ(bm25_remove_document(index.get(), 1), -1);
  EXPECT_EQ(bm25_remove_document(index.get(), 77), -1);
  EXPECT_EQ(bm25_remove_document(nullptr, 2), -1);
  EXPECT_EQ(bm25_has_document(index.get(), 1), 0);
  EXPECT_EQ(bm25_get_doc_freq(index.get(), "solo"), 0u);
  EXPECT_EQ(bm25_get_doc_freq(index.get(), "shared"), 2u);
  QZ_BM25Stats st;
  ASSERT_EQ(bm25_get_stats(index.get(), &st), 0);
  EXPECT_EQ(st.total_documents, 2u);
  // "solo" still counts though its list is now empty. The three postings are two for "shared" and
  // one for "other", and the remaining lengths 1 and 2 average 1.5.
  EXPECT_EQ(st.total_terms, 3u);
  EXPECT_EQ(st.total_postings, 3u);
  EXPECT_EQ(st.avg_document_length, 1.5);
  // Re-adding a removed id starts afresh rather than merging into its removed postings.
  ASSERT_EQ(bm25_add_document(index.get(), 1, "solo"), 0);
  EXPECT_EQ(bm25_get_doc_freq(index.get(), "solo"), 1u);
  // The twin reaches the same documents without any removal. Equal scores, compared exactly, show
  // that the removed document leaves nothing behind in the counts or lengths.
  Index twin = make({{2, "shared"}, {3, "shared other"}, {1, "solo"}});
  auto a = search(index.get(), "solo shared");
  auto b = search(twin.get(), "solo shared");
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].doc_id, b[i].doc_id);
    EXPECT_EQ(a[i].score, b[i].score);
  }
}

TEST(BM25Documents, TermArraysSkipEmptyTermsAndTheReservedIdIsRefused) {
  Index index = make({});
  // The empty and null entries get no posting, yet they count towards the length. Document 4
  // therefore has x twice, y once and length 5.
  const char* terms[] = {"x", "", "y", "x", nullptr};
  ASSERT_EQ(bm25_add_document_terms(index.get(), 4, terms, 5), 0);
  EXPECT_EQ(bm25_get_doc_freq(index.get(), ""), 0u);
  EXPECT_EQ(bm25_get_doc_freq(index.get(), "x"), 1u);
  QZ_BM25Stats st;
  ASSERT_EQ(bm25_get_stats(index.get(), &st), 0);
  EXPECT_EQ(st.total_terms, 2u);
  EXPECT_EQ(st.avg_document_length, 5.0);  // the length is term_count
  // x has tf 2: the score against a one-off fixture with the same numbers.
  Index ref = make({});
  // Real words take the places of the skipped entries, which keeps tf 2 for x, length 5 and a
  // single document, so the scores must match exactly.
  const char* same[] = {"x", "y", "x", "p", "q"};
  ASSERT_EQ(bm25_add_document_terms(ref.get(), 4, same, 5), 0);
  double s1 = 0, s2 = 0;
  ASSERT_EQ(bm25_score_document(index.get(), 4, "x", &s1), 0);
  ASSERT_EQ(bm25_score_document(ref.get(), 4, "x", &s2), 0);
  EXPECT_EQ(s1, s2);
  EXPECT_GT(s1, 0);

  // The largest id cannot name a document: in a saved file that value in the place of an id marks
  // the end of the document records.
  EXPECT_EQ(bm25_add_document_terms(index.get(), SIZE_MAX, terms, 1), -1);
  EXPECT_EQ(bm25_add_document(index.get(), SIZE_MAX, "x"), -1);
  EXPECT_EQ(bm25_update_document(index.get(), SIZE_MAX, "x"), -1);
  EXPECT_EQ(bm25_add_document_terms(index.get(), 1, terms, 0), -1);
  EXPECT_EQ(bm25_add_document_terms(index.get(), 1, nullptr, 1), -1);
  EXPECT_EQ(bm25_add_document_terms(nullptr, 1, terms, 1), -1);
  EXPECT_EQ(bm25_add_document(nullptr, 1, "x"), -1);
  EXPECT_EQ(bm25_add_document(index.get(), 1, nullptr), -1);
  EXPECT_EQ(bm25_has_document(index.get(), SIZE_MAX), 0);
}

TEST(BM25Stats, MemoryEstimateGrowsByTheRecordsItCounts) {
  Index index = make({});
  QZ_BM25Stats s0, s1, s2, s3;
  ASSERT_EQ(bm25_get_stats(index.get(), &s0), 0);
  EXPECT_EQ(s0.avg_document_length, 0.0);
  EXPECT_EQ(s0.total_documents, 0u);
  // Sizes the estimate is expected to charge for each term list, posting and document. Every check
  // below subtracts the empty index's figure, so its fixed part cancels out. A change to these
  // records in the index must be matched here.
  const size_t list = 5 * sizeof(void*), posting = 16, doc = 3 * sizeof(size_t);
  ASSERT_EQ(bm25_add_document(index.get(), 0, "word"), 0);
  ASSERT_EQ(bm25_get_stats(index.get(), &s1), 0);
  // The 5 is "word" with its terminating NUL, and a new list has room for 16 postings at once.
  // With 8-byte pointers and sizes the growth is 40 + 5 + 256 + 24 = 325 bytes.
  EXPECT_EQ(s1.memory_bytes - s0.memory_bytes, list + 5 + 16 * posting + doc);
  for (size_t id = 1; id < 17; ++id) ASSERT_EQ(bm25_add_document(index.get(), id, "word"), 0);
  ASSERT_EQ(bm25_get_stats(index.get(), &s2), 0);  // 17 postings: capacity 32
  // The seventeenth posting doubles the room, giving 40 + 5 + 512 + 408 = 965 bytes with 8-byte
  // sizes.
  EXPECT_EQ(s2.memory_bytes - s0.memory_bytes, list + 5 + 32 * posting + 17 * doc);
  for (size_t id = 1; id < 17; ++id) ASSERT_EQ(bm25_remove_document(index.get(), id), 0);
  ASSERT_EQ(bm25_get_stats(index.get(), &s3), 0);  // capacity stays
  // Only the 16 document records are given back, so the figure falls to 40 + 5 + 512 + 24 = 581.
  EXPECT_EQ(s3.memory_bytes - s0.memory_bytes, list + 5 + 32 * posting + doc);
}

// ---- files ----

void put64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// Stores the bit pattern of the double, so k1 and b are compared exactly and not through a decimal
// form.
void putf64(std::string& s, double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  put64(s, u);
}
std::string as_string(const std::vector<unsigned char>& b) {
  return std::string(b.begin(), b.end());
}
void write_string(const std::string& path, const std::string& s) {
  write_bytes(path, std::vector<unsigned char>(s.begin(), s.end()));
}

// Builds the fixed start of a file: 7 bytes of magic, 4 of version, two doubles and three counts,
// 51 bytes in all. The counts are the caller's and need not match the records that follow, which
// lets tests write headers that disagree with them.
std::string header(double k1, double b, uint64_t docs, uint64_t terms, uint64_t len) {
  std::string s = "QZ_BM25";
  // The explicit length is needed because the version holds zero bytes, at which a plain C string
  // would end.
  s += std::string("\x01\x00\x00\x00", 4);
  putf64(s, k1);
  putf64(s, b);
  put64(s, docs);
  put64(s, terms);
  put64(s, len);
  return s;
}

TEST(BM25File, BytesFollowTheBucketOrder) {
  TempDir dir;
  // Ids 1 and 1025 share a document bucket; the later one is written first.
  Index index = make({{1, "ab ab"}, {1025, "ba"}, {2, "ab"}}, 1.5, 0.5);
  const std::string path = dir.file("i.bm25");
  ASSERT_EQ(bm25_save(index.get(), path.c_str()), 0);
  std::string want = header(1.5, 0.5, 3, 2, 4);
  // Pairs of id and length: 1025 with 1, 1 with 2, 2 with 1. They add up to the total length 4 in
  // the header.
  for (uint64_t v : {1025, 1, 1, 2, 2, 1}) put64(want, v);
  put64(want, UINT64_MAX);
  // Terms are written in the order of their hash buckets, so the test works out which of the two
  // comes first from the same hash instead of fixing an order.
  const bool ab_first =
      qz::djb2("ab", qz::Djb2Bytes::kSigned) % 4096 < qz::djb2("ba", qz::Djb2Bytes::kSigned) % 4096;
  std::string ab, ba;
  put64(ab, 2);
  ab += "ab";
  // A term record is its length, its bytes, the number of postings, then pairs of id and
  // frequency. "ab" has two postings: document 1 with frequency 2 and document 2 with frequency 1.
  for (uint64_t v : {2, 1, 2, 2, 1}) put64(ab, v);
  put64(ba, 2);
  ba += "ba";
  for (uint64_t v : {1, 1025, 1}) put64(ba, v);
  want += ab_first ? ab + ba : ba + ab;
  // A term length of 0 ends the term records, which works because empty terms are not stored.
  put64(want, 0);
  EXPECT_EQ(as_string(read_bytes(path)), want);
  // The save goes through a temporary file beside the target, which must be gone after success.
  EXPECT_FALSE(qz_test::exists(path + ".tmp"));
}

TEST(BM25File, RoundTripKeepsResultsAndTokenizesWithTheDefaults) {
  TempDir dir;
  QZ_BM25Config c;
  bm25_config_init(&c);
  c.k1 = 1.7;
  c.b = 0.3;
  // Differs from the defaults on purpose: the file carries k1 and b but not the tokenizer
  // settings, as the checks after the load show.
  c.tokenizer.remove_stopwords = 1;
  Index index(bm25_create(&c));
  // The fixed seed makes every run build the same texts.
  std::mt19937 rng(11);
  const char* words[] = {"alpha", "beta", "gamma", "delta", "the", "eps", "zeta", "eta"};
  for (size_t id = 0; id < 300; ++id) {
    std::string text;
    // The bound is drawn again on each check, but it is at least 1 and at most 9, so a text has
    // one to nine words.
    for (int w = 0; w < 1 + static_cast<int>(rng() % 9); ++w)
      text += std::string(words[rng() % 8]) + " ";
    ASSERT_EQ(bm25_add_document(index.get(), id * 37, text.c_str()), 0);
  }
  ASSERT_EQ(bm25_remove_document(index.get(), 37), 0);
  const std::string path = dir.file("r.bm25");
  ASSERT_EQ(bm25_save(index.get(), path.c_str()), 0);
  Index loaded(bm25_load(path.c_str()));
  ASSERT_NE(loaded, nullptr);
  QZ_BM25Stats a, b;
  ASSERT_EQ(bm25_get_stats(index.get(), &a), 0);
  ASSERT_EQ(bm25_get_stats(loaded.get(), &b), 0);
  EXPECT_EQ(a.total_documents, b.total_documents);
  EXPECT_EQ(a.total_terms, b.total_terms);
  EXPECT_EQ(a.total_postings, b.total_postings);
  EXPECT_EQ(a.avg_document_length, b.avg_document_length);
  for (const char* q : {"alpha", "beta gamma", "zeta eta eps delta", "nothing alpha"}) {
    // 400 is more than the 299 documents left, so every match is compared and not just the top
    // ones.
    auto x = search(index.get(), q, 400), y = search(loaded.get(), q, 400);
    ASSERT_EQ(x.size(), y.size()) << q;
    for (size_t i = 0; i < x.size(); ++i) {
      EXPECT_EQ(x[i].doc_id, y[i].doc_id);
      EXPECT_EQ(x[i].score, y[i].score);  // same counts, same k1 and b: bit for bit
    }
  }
  EXPECT_EQ(bm25_get_doc_freq(loaded.get(), "the"), 0u);
  ASSERT_EQ(bm25_add_document(loaded.get(), 5000, "the end"), 0);
  EXPECT_EQ(bm25_get_doc_freq(loaded.get(), "the"), 1u);  // stop words kept after a load
  EXPECT_EQ(bm25_load(dir.file("missing").c_str()), nullptr);
  EXPECT_EQ(bm25_load(nullptr), nullptr);
  EXPECT_EQ(bm25_save(nullptr, path.c_str()), -1);
  EXPECT_EQ(bm25_save(index.get(), nullptr), -1);
}

TEST(BM25File, RecordBoundariesMagicAndVersion) {
  TempDir dir;
  const std::string path = dir.file("h.bm25");
  // Each call overwrites the same file and loads it; the Index returned is null when the load is
  // refused.
  auto load = [&](const std::string& bytes) {
    write_string(path, bytes);
    return Index(bm25_load(path.c_str()));
  };
  // Two document records follow, id 4 with length 2 and id 9 with length 3, which add up to the 5
  // in the header.
  std::string docs_only = header(1.2, 0.75, 2, 0, 5);
  for (uint64_t v : {4, 2, 9, 3}) put64(docs_only, v);
  {
    Index i = load(docs_only);  // ends after a document record
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(bm25_has_document(i.get(), 9), 1);
  }
  put64(docs_only, UINT64_MAX);
  {
    Index i = load(docs_only);  // ends right after the end marker
    ASSERT_NE(i, nullptr);
    QZ_BM25Stats st;
    ASSERT_EQ(bm25_get_stats(i.get(), &st), 0);
    EXPECT_EQ(st.total_documents, 2u);
    EXPECT_EQ(st.total_terms, 0u);
    EXPECT_EQ(st.avg_document_length, 2.5);  // the stored total length is kept
  }
  // A repeated id takes the later length and counts once; a repeated term takes the later list.
  std::string repeats = header(1.2, 0.75, 9, 9, 4);
  for (uint64_t v : {4, 2, 4, 7}) put64(repeats, v);
  put64(repeats, UINT64_MAX);
  // The first pass writes "q" with one posting and the second writes it again with two, both for
  // document 4. Since the later list replaces the first, the document frequency is 2 rather than 1
  // or 3.
  for (int rep = 0; rep < 2; ++rep) {
    put64(repeats, 1);
    repeats += "q";
    put64(repeats, rep + 1);
    for (int p = 0; p <= rep; ++p) {
      put64(repeats, 4);
      put64(repeats, 1);
    }
  }
  put64(repeats, 0);
  repeats += "trailing bytes after the end are not read";
  {
    Index i = load(repeats);
    ASSERT_NE(i, nullptr);
    QZ_BM25Stats st;
    ASSERT_EQ(bm25_get_stats(i.get(), &st), 0);
    EXPECT_EQ(st.total_documents, 1u);
    EXPECT_EQ(st.total_terms, 1u);
    EXPECT_EQ(bm25_get_doc_freq(i.get(), "q"), 2u);
    ASSERT_EQ(bm25_remove_document(i.get(), 4), 0);
    EXPECT_EQ(bm25_get_doc_freq(i.get(), "q"), 1u);  // one posting per list goes
  }
  std::string bad_magic = docs_only;
  // Byte 2 lies inside the magic, while byte 7 is the first byte of the version.
  bad_magic[2] = '-';
  EXPECT_EQ(load(bad_magic), nullptr);
  std::string bad_version = docs_only;
  bad_version[7] = 2;
  EXPECT_EQ(load(bad_version), nullptr);
  EXPECT_EQ(load(""), nullptr);
  // A NUL inside a term.
  std::string nul = header(1.2, 0.75, 0, 0, 0);
  put64(nul, UINT64_MAX);
  put64(nul, 2);
  nul += std::string("a\0", 2);
  put64(nul, 0);
  EXPECT_EQ(load(nul), nullptr);
}

TEST(BM25File, HugeCountsAndLengthsAreRefusedBeforeAllocating) {
  TempDir dir;
  const std::string path = dir.file("x.bm25");
  std::string base = header(1.2, 0.75, 0, 0, 0);
  put64(base, UINT64_MAX);
  // The largest value would wrap to 0 if 1 were added for a terminator, so a check made after the
  // addition could pass. The length 100 is harmless to allocate but exceeds the 3 bytes that
  // follow.
  for (uint64_t len : {UINT64_MAX, UINT64_MAX - 1, uint64_t{1} << 62, uint64_t{100}}) {
    std::string s = base;
    put64(s, len);
    s += "abc";
    write_string(path, s);
    EXPECT_EQ(bm25_load(path.c_str()), nullptr) << len;
  }
  // Postings take 16 bytes each, so 2^60 of them wrap to 0 in 64-bit arithmetic, and a size check
  // on the product would let them through. A count of 2 needs 32 bytes where 16 are left.
  for (uint64_t n : {UINT64_MAX, uint64_t{1} << 60, uint64_t{2}}) {
    std::string s = base;
    put64(s, 1);
    s += "t";
    put64(s, n);
    put64(s, 1);
    put64(s, 1);  // one posting's worth of bytes
    write_string(path, s);
    EXPECT_EQ(bm25_load(path.c_str()), nullptr) << n;
  }
}

TEST(BM25File, TruncatedAndFlippedFilesNeverCrash) {
  TempDir dir;
  Index index =
      make({{1, "one two three"}, {2, "two three"}, {1025, "three four four"}, {3, "five"}});
  const std::string path = dir.file("f.bm25"), cut = dir.file("cut.bm25");
  ASSERT_EQ(bm25_save(index.get(), path.c_str()), 0);
  const std::vector<unsigned char> bytes = read_bytes(path);
  // Every record boundary: after the header, after each of 4 document records, after the
  // marker, and after each term record. Anything else is cut inside a field or record.
  std::vector<size_t> boundaries = {51, 67, 83, 99, 115, 123};
  {
    size_t at = 123;
    while (true) {
      uint64_t len = 0;
      std::memcpy(&len, bytes.data() + at, 8);
      if (len == 0) break;
      uint64_t n = 0;
      std::memcpy(&n, bytes.data() + at + 8 + len, 8);
      // Steps over the length, the term, the posting count and the postings. For "three", found in
      // three documents, that is 8 + 5 + 8 + 48 = 69 bytes.
      at += 8 + len + 8 + 16 * n;
      boundaries.push_back(at);
    }
    // The walk must stop on the closing zero, with just those 8 bytes left. The offset before it
    // is already in the list, so a file that lacks only the closing zero is expected to load.
    ASSERT_EQ(at + 8, bytes.size());
  }
  for (size_t n = 0; n < bytes.size(); ++n) {
    write_bytes(cut, std::vector<unsigned char>(bytes.begin(), bytes.begin() + n));
    Index got(bm25_load(cut.c_str()));
    const bool boundary = std::find(boundaries.begin(), boundaries.end(), n) != boundaries.end();
    // Checked both ways: a cut at a boundary must load, and any other cut must be refused.
    EXPECT_EQ(got != nullptr, boundary) << "cut at " << n;
    if (got) {
      // An index loaded from a prefix must still answer searches, even if the cut left it without
      // terms.
      QZ_BM25Result r[4];
      EXPECT_GE(bm25_search(got.get(), "three", 4, r), 0);
    }
  }
  std::mt19937 rng(5);
  for (int trial = 0; trial < 800; ++trial) {
    std::vector<unsigned char> b = bytes;
    // Flips one to four bits per trial, starting each time from the undamaged bytes so that damage
    // does not build up.
    for (int f = 0; f < 1 + trial % 4; ++f)
      b[rng() % b.size()] ^= static_cast<unsigned char>(1u << (rng() % 8));
    write_bytes(cut, b);
    Index got(bm25_load(cut.c_str()));
    // Refusing a damaged file is a correct outcome. A flip can also leave a well-formed file, for
    // example by changing a frequency, and such an index must then work for every call below.
    if (!got) continue;
    QZ_BM25Result r[8];
    QZ_BM25Stats st;
    EXPECT_GE(bm25_search(got.get(), "two three four", 8, r), 0);
    EXPECT_EQ(bm25_get_stats(got.get(), &st), 0);
    // The results are not checked, since a flip may have changed or lost document 2; the point is
    // that removal and re-adding run on whatever was loaded.
    bm25_remove_document(got.get(), 2);
    bm25_add_document(got.get(), 2, "two again");
    // Saving is synced to disk: a sample of the survivors suffices.
    if (trial % 50 == 0) {
      EXPECT_EQ(bm25_save(got.get(), dir.file("resaved.bm25").c_str()), 0);
    }
  }
}

TEST(BM25File, AFailedSaveLeavesTheOldFile) {
  TempDir dir;
  Index index = make({{1, "kept"}});
  const std::string path = dir.file("s.bm25");
  ASSERT_EQ(bm25_save(index.get(), path.c_str()), 0);
  const auto before = read_bytes(path);
  // Makes the index differ from the file, so a save that did reach the target would change its
  // bytes.
  ASSERT_EQ(bm25_add_document(index.get(), 2, "lost"), 0);
  // A directory now holds the temporary file's name, so the save fails before it can replace the
  // target.
  ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0700), 0);  // the temporary file cannot be made
  EXPECT_EQ(bm25_save(index.get(), path.c_str()), -1);
  EXPECT_EQ(read_bytes(path), before);
  // Here the parent directory does not exist, which must be reported as a failed save too.
  EXPECT_EQ(bm25_save(index.get(), dir.file("no/such/dir").c_str()), -1);
}

}  // namespace

}  // namespace bm25_test
