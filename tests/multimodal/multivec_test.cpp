// The multi-vector index: each aggregation on hand-set distances, ties, the chunk limit, ids
// deleted and added again, and the stream (live documents only, damaged input refused).
#include "multimodal/multivec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace multivec_test {

namespace {

// Drives the multi-vector index through its C interface, with each index held by an owner that
// destroys it when the test leaves scope, even after a failed ASSERT. The ranking cases use
// one-dimensional chunks and the query 0, so expected scores can be read straight from the
// inserted numbers; a lower score ranks first. A search helper trims the result buffer to the
// returned count. Two stream helpers save to and load from temporary files, so later cases can
// compare and cut raw bytes.
struct Index {
  void* p;
  explicit Index(size_t dim, const QZ_MultiVecConfig* c = nullptr) : p(multivec_create(dim, c)) {}
  ~Index() { multivec_destroy(p); }
};

// Under Manhattan in one dimension a chunk's distance to query 0 is its absolute value.
std::vector<QZ_DocSearchResult> search(void* ix, float q, size_t k,
                                       QZ_DistanceType t = QZ_DISTANCE_MANHATTAN) {
  std::vector<QZ_DocSearchResult> out(k);
  int n = multivec_search(ix, &q, k, out.data(), t);
  EXPECT_GE(n, 0);
  // A refused search gives a negative count; cast straight to size_t it would ask for a huge
  // vector, so it becomes an empty result.
  out.resize(n < 0 ? 0 : size_t(n));
  return out;
}

TEST(MultiVec, AggregationsOnHandSetDistances) {
  struct Case {
    uint32_t agg;  // raw, as a C caller may store any value
    float score;
  } cases[] = {{QZ_DOC_AGG_MAX_SIM, 0.2f},
               {QZ_DOC_AGG_AVG_SIM, (0.5f + 0.2f + 0.8f) / 3.0f},
               {QZ_DOC_AGG_SUM_SIM, 0.5f + 0.2f + 0.8f},
               {77, 0.2f}};
  // The chunks 0.5, 0.2 and 0.8 give 0.2 for the nearest, 1.5 / 3 = 0.5 for the average and 1.5
  // for the sum. The unknown value 77 must score as MAX_SIM does.
  for (const Case& c : cases) {
    QZ_MultiVecConfig cfg{};
    // Copying the bytes puts 77 into the enumeration field without a cast. It writes four bytes,
    // so the field must be at least that wide.
    std::memcpy(&cfg.aggregation, &c.agg, sizeof c.agg);
    Index ix(1, &cfg);
    const float chunks[] = {0.5f, 0.2f, 0.8f};
    ASSERT_EQ(multivec_add_document(ix.p, 9, chunks, 3, 1), 0);
    auto r = search(ix.p, 0.0f, 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].doc_id, 9u);
    // The comparison is exact, so the expected sums above add the chunks in insertion order;
    // another order could round differently.
    EXPECT_EQ(r[0].score, c.score) << c.agg;
    EXPECT_EQ(r[0].num_chunks, 3u);
    // The best chunk is the nearest one under every aggregation, also where the score is a sum or
    // an average.
    EXPECT_EQ(r[0].best_chunk_index, 1u);
  }
}

TEST(MultiVec, OrderTiesAndK) {
  Index ix(1);
  // With the default aggregation the nearest chunk counts: 3, 1, 1 and 0.5 for documents 1 to 4,
  // which ranks them 4, 2, 3, 1.
  const float a[] = {3.0f}, b[] = {1.0f, 2.0f}, c[] = {2.0f, 1.0f}, d[] = {0.5f, 0.5f};
  ASSERT_EQ(multivec_add_document(ix.p, 1, a, 1, 1), 0);
  ASSERT_EQ(multivec_add_document(ix.p, 2, b, 2, 1), 0);
  ASSERT_EQ(multivec_add_document(ix.p, 3, c, 2, 1), 0);
  ASSERT_EQ(multivec_add_document(ix.p, 4, d, 2, 1), 0);
  auto r = search(ix.p, 0.0f, 10);
  ASSERT_EQ(r.size(), 4u);  // k above the live count
  EXPECT_EQ(r[0].doc_id, 4u);
  EXPECT_EQ(r[0].best_chunk_index, 0u);  // first of equal chunks
  EXPECT_EQ(r[1].doc_id, 2u);            // 2 and 3 tie: the earlier first
  EXPECT_EQ(r[1].best_chunk_index, 0u);
  EXPECT_EQ(r[2].doc_id, 3u);
  EXPECT_EQ(r[2].best_chunk_index, 1u);
  EXPECT_EQ(r[3].doc_id, 1u);
  r = search(ix.p, 0.0f, 2);  // the tie at the k-th place keeps the earlier document
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].doc_id, 2u);
  // An unknown distance type scores every chunk -1, as distance() does.
  // (made as a prvalue: a named enumeration variable would itself be an invalid load)
  r.resize(4);
  const float q0 = 0.0f;
  ASSERT_EQ(multivec_search(ix.p, &q0, 4, r.data(), static_cast<QZ_DistanceType>(99)), 4);
  EXPECT_EQ(r[0].score, -1.0f);
  // All four scores tie at -1, so insertion order puts document 1 first, although it came last
  // above.
  EXPECT_EQ(r[0].doc_id, 1u);
}

// A score that is not a number (a NaN first chunk under MAX_SIM stays the best) ranks after
// every number; NaNs and equal numbers keep insertion order. Every k cuts the same order.
TEST(MultiVec, NaNScoresRankLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Index ix(1);
  const std::vector<std::vector<float>> docs = {{3}, {nan}, {1}, {nan, 0.5f}, {1}};
  for (size_t i = 0; i < docs.size(); ++i)
    ASSERT_EQ(multivec_add_document(ix.p, 1 + i, docs[i].data(), docs[i].size(), 1), 0);
  // Documents 1 to 5 score 3, NaN, 1, NaN, 1. The ones come first (3, 5), then the 3 (document 1),
  // then the NaNs (2, 4).
  const std::vector<uint64_t> order = {3, 5, 1, 2, 4};
  // NaN compares false with every number, so a plain less-than is no valid sort order. Each k is
  // tried because a partial selection could go wrong at one cut and not at another.
  for (size_t k = 1; k <= order.size(); ++k) {
    auto r = search(ix.p, 0.0f, k);
    ASSERT_EQ(r.size(), k);
    for (size_t i = 0; i < k; ++i) EXPECT_EQ(r[i].doc_id, order[i]) << "k " << k << " at " << i;
  }
  auto r = search(ix.p, 0.0f, 5);
  EXPECT_TRUE(std::isnan(r[4].score));
  EXPECT_EQ(r[4].best_chunk_index, 0u);
}

TEST(MultiVec, RefusalsAndChunkLimit) {
  QZ_MultiVecConfig two{2, QZ_DOC_AGG_MAX_SIM};
  Index small(1, &two);
  // Long enough for the largest count tried below, so no call names more floats than exist.
  const std::vector<float> many(257, 1.0f);
  EXPECT_EQ(multivec_add_document(small.p, 1, many.data(), 3, 1), -1);
  // The same id is accepted after the refusal, so a refused add must not leave the id taken.
  EXPECT_EQ(multivec_add_document(small.p, 1, many.data(), 2, 1), 0);
  Index def(1);
  EXPECT_EQ(multivec_add_document(def.p, 1, many.data(), 257, 1), -1);
  EXPECT_EQ(multivec_add_document(def.p, 1, many.data(), 256, 1), 0);
  EXPECT_EQ(multivec_add_document(def.p, 2, many.data(), 0, 1), -1);
  EXPECT_EQ(multivec_add_document(def.p, 2, nullptr, 1, 1), -1);
  // The last argument is the chunk dimension, and 2 does not match the index's 1.
  EXPECT_EQ(multivec_add_document(def.p, 2, many.data(), 1, 2), -1);
  EXPECT_EQ(multivec_add_document(nullptr, 2, many.data(), 1, 1), -1);
  EXPECT_EQ(multivec_create(0, nullptr), nullptr);
  QZ_DocSearchResult r[1];
  float q = 0;
  EXPECT_EQ(multivec_search(def.p, &q, 0, r, QZ_DISTANCE_EUCLIDEAN), -1);
  EXPECT_EQ(multivec_search(def.p, nullptr, 1, r, QZ_DISTANCE_EUCLIDEAN), -1);
  EXPECT_EQ(multivec_search(def.p, &q, 1, nullptr, QZ_DISTANCE_EUCLIDEAN), -1);
  EXPECT_EQ(multivec_count_documents(nullptr), 0u);
  EXPECT_EQ(multivec_count_chunks(nullptr), 0u);
}

TEST(MultiVec, DeletedIdsAddedAgain) {
  Index ix(1);
  const float a[] = {1.0f, 2.0f}, b[] = {5.0f};
  ASSERT_EQ(multivec_add_document(ix.p, 7, a, 2, 1), 0);
  EXPECT_EQ(multivec_add_document(ix.p, 7, b, 1, 1), -1);  // live id
  // Still the two chunks of the first add: the refused one must not leave its chunk behind.
  EXPECT_EQ(multivec_count_chunks(ix.p), 2u);
  EXPECT_EQ(multivec_delete_document(ix.p, 7), 0);
  EXPECT_EQ(multivec_delete_document(ix.p, 7), -1);
  EXPECT_EQ(multivec_count_documents(ix.p), 0u);
  EXPECT_EQ(multivec_count_chunks(ix.p), 0u);
  EXPECT_TRUE(search(ix.p, 0.0f, 3).empty());
  ASSERT_EQ(multivec_add_document(ix.p, 7, b, 1, 1), 0);
  EXPECT_EQ(multivec_count_documents(ix.p), 1u);
  EXPECT_EQ(multivec_count_chunks(ix.p), 1u);
  auto r = search(ix.p, 0.0f, 3);
  ASSERT_EQ(r.size(), 1u);
  // The old chunks at 1 and 2 would score better than 5, so a 5 shows that they no longer take
  // part.
  EXPECT_EQ(r[0].score, 5.0f);
}

std::string save_bytes(void* ix) {
  FILE* f = std::tmpfile();
  // ASSERT cannot be used in a function that returns a value, so failures here are only recorded.
  EXPECT_NE(f, nullptr);
  EXPECT_EQ(multivec_save(ix, f), 0);
  // The file starts empty, so the position after saving is the number of bytes written.
  std::string out(static_cast<size_t>(std::ftell(f)), '\0');
  std::rewind(f);
  EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
  std::fclose(f);
  return out;
}

// Loads `bytes` after a 3-byte prefix, so the stream position is honoured.
int load_bytes(const std::string& bytes, size_t expected, void** out) {
  FILE* f = std::tmpfile();
  std::fwrite("abc", 1, 3, f);
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  // A stream open for both needs a seek between writing and reading; this one also skips the
  // prefix.
  std::fseek(f, 3, SEEK_SET);
  int rc = multivec_load(out, f, expected);
  std::fclose(f);
  return rc;
}

TEST(MultiVec, StreamHoldsLiveDocumentsOnly) {
  QZ_MultiVecConfig cfg{4, QZ_DOC_AGG_SUM_SIM};
  Index ix(2, &cfg);
  const float a[] = {1, 1}, b[] = {2, 2, 3, 3}, c[] = {4, 4};
  ASSERT_EQ(multivec_add_document(ix.p, 10, a, 1, 2), 0);
  ASSERT_EQ(multivec_add_document(ix.p, 20, b, 2, 2), 0);
  ASSERT_EQ(multivec_add_document(ix.p, 30, c, 1, 2), 0);
  ASSERT_EQ(multivec_delete_document(ix.p, 20), 0);
  const std::string bytes = save_bytes(ix.p);
  // 16 bytes, then 20 for each live document, 8 of them its two floats: 56 in all. Document 20
  // adds nothing.
  EXPECT_EQ(bytes.size(), 16u + 2 * (12 + 8));
  void* back = nullptr;
  // An expected dimension of 3 does not match the stored 2, and the output pointer must stay null.
  // Below, 0 accepts whatever dimension the stream holds.
  EXPECT_EQ(load_bytes(bytes, 3, &back), -1);
  EXPECT_EQ(back, nullptr);
  ASSERT_EQ(load_bytes(bytes, 0, &back), 0);
  Index loaded(1);
  // The owner cannot adopt a pointer, so its own index is destroyed first and the loaded one takes
  // its place, to be freed at scope end.
  multivec_destroy(loaded.p);
  loaded.p = back;
  EXPECT_EQ(multivec_count_documents(back), 2u);
  EXPECT_EQ(multivec_count_chunks(back), 2u);
  // Saving the loaded index must give the same bytes, which checks everything the format holds
  // without naming its fields.
  EXPECT_EQ(save_bytes(back), bytes);
  const float q[] = {0, 0};
  std::vector<QZ_DocSearchResult> r(3);
  ASSERT_EQ(multivec_search(back, q, 3, r.data(), QZ_DISTANCE_MANHATTAN), 2);
  EXPECT_EQ(r[0].doc_id, 10u);
  EXPECT_EQ(r[1].doc_id, 30u);
  // Manhattan distance from (0, 0) to (4, 4) is 4 + 4 = 8.
  EXPECT_EQ(r[1].score, 8.0f);
  EXPECT_EQ(multivec_save(nullptr, stdout), -1);
  EXPECT_EQ(multivec_save(ix.p, nullptr), -1);
}

TEST(MultiVec, SaveReportsAFailedWrite) {
  Index ix(1);
  const float a[] = {1};
  ASSERT_EQ(multivec_add_document(ix.p, 1, a, 1, 1), 0);
  FILE* ro = std::fopen("/dev/null", "rb");  // writes to a read-only stream fail
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(multivec_save(ix.p, ro), -1);
  std::fclose(ro);
  // This device fails writes for lack of space; where it does not exist, the step is skipped.
  FILE* full = std::fopen("/dev/full", "wb");
  if (full) {
    // With buffering, so small a write could appear to succeed and fail only at the flush.
    // Unbuffered, the error reaches the write itself.
    std::setvbuf(full, nullptr, _IONBF, 0);
    EXPECT_EQ(multivec_save(ix.p, full), -1);
    std::fclose(full);
  }
}

TEST(MultiVec, ShortStreamsFail) {
  Index ix(2);
  const float a[] = {1, 2, 3, 4};
  ASSERT_EQ(multivec_add_document(ix.p, 5, a, 2, 2), 0);
  const std::string valid = save_bytes(ix.p);
  // Each proper prefix is tried, from the empty stream to one byte short, so a cut inside the
  // header, a document's head or its floats must all fail and hand back no index.
  for (size_t cut = 0; cut < valid.size(); ++cut) {
    void* p = nullptr;
    EXPECT_EQ(load_bytes(valid.substr(0, cut), 0, &p), -1) << cut;
    EXPECT_EQ(p, nullptr);
  }
  void* p = nullptr;
  EXPECT_EQ(multivec_load(nullptr, stdin, 0), -1);
  EXPECT_EQ(multivec_load(&p, nullptr, 0), -1);
}

}  // namespace

}  // namespace multivec_test
