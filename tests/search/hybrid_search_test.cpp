// Hybrid search over a real in-memory database and BM25 index: fetch sizes, the shared key
// space, fused values computed independently, dot-product similarities, statistics, the
// configuration and weight operations, and the argument checks.
#include "search/hybrid_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "multimodal/bm25.h"
#include "storage/database.h"
#include "storage/database_test_util.hpp"

namespace hybrid_search_test {

namespace {

using qz_test::Db;

struct Bm25Closer {
  void operator()(QZ_BM25Index* i) const { bm25_destroy(i); }
};
using Bm25 = std::unique_ptr<QZ_BM25Index, Bm25Closer>;
struct SearcherCloser {
  void operator()(QZ_HybridSearcher* s) const { hybrid_destroy(s); }
};
using Searcher = std::unique_ptr<QZ_HybridSearcher, SearcherCloser>;

// One-dimensional rows x = 0, 1, ..., n-1 (row i at distance i from the query 0 under
// Euclidean), and one short text per row.
struct Fixture {
  // Members are destroyed in reverse order, so the searcher goes first, then the BM25 index and
  // the database it was created over. Keep this declaration order.
  Db db;
  Bm25 bm25;
  Searcher s;
  // With texts false the BM25 index stays empty, and a test can add its own documents.
  explicit Fixture(size_t rows, const QZ_HybridConfig* cfg = nullptr, bool texts = true) {
    db.reset(db_open(nullptr, 1, QZ_INDEX_TYPE_FLAT));
    for (size_t i = 0; i < rows; ++i) {
      const float x = static_cast<float>(i);
      EXPECT_EQ(db_add_vector(db.get(), &x, 1), 0);
    }
    bm25.reset(bm25_create(nullptr));
    if (texts) {
      // Every document holds "common" at one length; odd ids hold "odd", even ids "even".
      for (size_t i = 0; i < rows; ++i)
        EXPECT_EQ(bm25_add_document(bm25.get(), i, i % 2 ? "common odd" : "common even"), 0);
    }
    // A null cfg is passed on as it is and leaves the searcher on its default configuration.
    s.reset(hybrid_create(db.get(), bm25.get(), cfg));
  }
};

QZ_HybridConfig config(QZ_FusionType f, size_t prefetch = 0,
                       QZ_DistanceType d = QZ_DISTANCE_EUCLIDEAN) {
  // Fields not set here keep their defaults, so the expected values below can count on weights of
  // 0.5 and an rrf_k of 60.
  QZ_HybridConfig c;
  hybrid_config_init(&c);
  c.fusion_type = f;
  c.prefetch_k = prefetch;
  c.distance_type = d;
  return c;
}

const float q0 = 0.0f;

TEST(HybridSearch, DefaultsAndPureFunctions) {
  QZ_HybridConfig c;
  hybrid_config_init(&c);
  EXPECT_EQ(c.fusion_type, QZ_FUSION_LINEAR);
  EXPECT_EQ(c.vector_weight, 0.5);
  EXPECT_EQ(c.text_weight, 0.5);
  EXPECT_EQ(c.rrf_k, 60.0);
  EXPECT_EQ(c.distance_type, QZ_DISTANCE_COSINE);
  EXPECT_EQ(c.prefetch_k, 0u);
  hybrid_config_init(nullptr);

  EXPECT_EQ(hybrid_linear_fusion(0.4, 0.8, 0.25, 0.75), 0.25 * 0.4 + 0.75 * 0.8);
  EXPECT_EQ(hybrid_rrf_fusion(1, 1, 60.0), 1.0 / 61 + 1.0 / 61);
  // Rank 0 means absent from that side and adds nothing, so only 1/(60+3) remains. Real ranks
  // start at 1.
  EXPECT_EQ(hybrid_rrf_fusion(0, 3, 60.0), 1.0 / 63);
  EXPECT_EQ(hybrid_rrf_fusion(0, 0, 60.0), 0.0);
  // (3-1)/(5-1) = 0.5. An empty or inverted range also gives 0.5, which avoids dividing by zero or
  // by a negative width.
  EXPECT_EQ(hybrid_normalize_score(3, 1, 5), 0.5);
  EXPECT_EQ(hybrid_normalize_score(7, 2, 2), 0.5);
  EXPECT_EQ(hybrid_normalize_score(7, 3, 2), 0.5);
}

TEST(HybridSearch, ArgumentChecks) {
  Fixture f(4);
  ASSERT_TRUE(f.s);
  QZ_HybridResult r[4];
  EXPECT_EQ(hybrid_create(nullptr, f.bm25.get(), nullptr), nullptr);
  EXPECT_EQ(hybrid_create(f.db.get(), nullptr, nullptr), nullptr);
  EXPECT_EQ(hybrid_search(nullptr, &q0, "common", 4, r), -1);
  EXPECT_EQ(hybrid_search(f.s.get(), &q0, "common", 4, nullptr), -1);
  EXPECT_EQ(hybrid_search(f.s.get(), &q0, "common", 0, r), -1);
  // Only the lack of both queries is an error; a null text beside a vector query is accepted, as
  // the fetch size test shows.
  EXPECT_EQ(hybrid_search(f.s.get(), nullptr, nullptr, 4, r), -1);
  hybrid_destroy(nullptr);
}

TEST(HybridSearch, FetchSizesFollowPrefetchAndAreBoundedByTheSides) {
  struct Case {
    // F is the number fetched from each side. Prefetch 0 means three times k, so k = 5 gives 15; a
    // prefetch of 2 is below k and is raised to 5; 7 is used as given.
    size_t prefetch, k, want;
  } cases[] = {{0, 5, 15}, {2, 5, 5}, {7, 5, 7}};
  for (const Case& c : cases) {
    const QZ_HybridConfig cfg = config(QZ_FUSION_RRF, c.prefetch);
    Fixture f(40, &cfg);
    std::vector<QZ_HybridResult> r(c.k);
    QZ_HybridStats st{};
    ASSERT_EQ(hybrid_search_with_stats(f.s.get(), &q0, "common", c.k, r.data(), &st),
              static_cast<int>(c.k));
    EXPECT_EQ(st.vector_candidates, c.want);
    EXPECT_EQ(st.text_candidates, c.want);
    // BM25 ties by ascending doc id and vector hits come in row order, so both sides fetched
    // rows 0..F-1: one key space, F unique candidates.
    EXPECT_EQ(st.unique_candidates, c.want) << c.prefetch;
    EXPECT_GE(st.total_time_ms, 0.0);
  }
  // A huge k or prefetch_k allocates only what the sides hold; statistics still report F.
  const QZ_HybridConfig cfg = config(QZ_FUSION_RRF, SIZE_MAX);
  Fixture f(6, &cfg);
  QZ_HybridResult r[3];
  QZ_HybridStats st{};
  // "odd" matches rows 1, 3 and 5, which the vector side has already returned, so the union stays
  // at 6.
  EXPECT_EQ(hybrid_search_with_stats(f.s.get(), &q0, "odd", 3, r, &st), 3);
  EXPECT_EQ(st.vector_candidates, SIZE_MAX);
  EXPECT_EQ(st.unique_candidates, 6u);
  hybrid_set_config(f.s.get(), &cfg);
  QZ_HybridConfig c2 = config(QZ_FUSION_RRF, 0);
  hybrid_set_config(f.s.get(), &c2);
  // Eight slots are enough despite the huge k, because at most 6 unique candidates exist to be
  // written.
  std::vector<QZ_HybridResult> big(8);
  EXPECT_EQ(hybrid_search_with_stats(f.s.get(), &q0, nullptr, SIZE_MAX / 2, big.data(), &st), 6);
  // Three times SIZE_MAX / 2 does not fit in size_t, so the default fetch size must saturate at
  // SIZE_MAX instead of wrapping to a small number. With no text query the text side reports 0.
  EXPECT_EQ(st.vector_candidates, SIZE_MAX);
  EXPECT_EQ(st.text_candidates, 0u);
}

TEST(HybridSearch, RrfScoresAndBothRanksOnOneResult) {
  const QZ_HybridConfig cfg = config(QZ_FUSION_RRF);
  Fixture f(6, &cfg);
  QZ_HybridResult r[6];
  // Vector order 0,1,2,3,4,5; text "odd" ranks 1,3,5 (equal scores, ascending id).
  ASSERT_EQ(hybrid_search(f.s.get(), &q0, "odd", 6, r), 6);
  std::vector<double> expect(6);
  for (size_t id = 0; id < 6; ++id) {
    // Text ranks for ids 1, 3 and 5 come out as 1, 2 and 3; even ids get 0, meaning no text hit.
    const size_t vr = id + 1, tr = id % 2 ? (id + 1) / 2 : 0;
    expect[id] = hybrid_rrf_fusion(vr, tr, 60.0);
  }
  for (int i = 0; i < 6; ++i) {
    // Exact equality holds because the expected values come from the same fusion function, with
    // ranks derived here by hand.
    EXPECT_EQ(r[i].combined_score, expect[r[i].vector_index]);
    EXPECT_EQ(r[i].vector_rank, r[i].vector_index + 1);
    if (i > 0) {
      EXPECT_GE(r[i - 1].combined_score, r[i].combined_score);
    }
    if (r[i].vector_index % 2 == 0) {
      EXPECT_EQ(r[i].text_rank, 0u);
      EXPECT_EQ(r[i].text_score, 0.0);
    } else {
      EXPECT_GT(r[i].text_score, 0.0);
    }
  }
  // Document 1: vector rank 2, text rank 1; 0: vector rank 1 only.
  EXPECT_EQ(r[0].vector_index, 1u);
  EXPECT_EQ(r[0].combined_score, 1.0 / 62 + 1.0 / 61);

  // First on both sides scores 2/61; first on one side only 1/61.
  Fixture g(3, &cfg, false);
  // Only row 0 has a text, so it ranks first on both sides and the other rows have a vector rank
  // alone.
  ASSERT_EQ(bm25_add_document(g.bm25.get(), 0, "zebra"), 0);
  ASSERT_EQ(hybrid_search(g.s.get(), &q0, "zebra", 3, r), 3);
  EXPECT_EQ(r[0].vector_index, 0u);
  EXPECT_DOUBLE_EQ(r[0].combined_score, 2.0 / 61);
  // A text-only search returns just the matching document, with vector rank 0 for the side that
  // was not asked.
  EXPECT_EQ(hybrid_search_text_only(g.s.get(), "zebra", 3, r), 1);
  EXPECT_DOUBLE_EQ(r[0].combined_score, 1.0 / 61);
  EXPECT_EQ(r[0].vector_rank, 0u);
  EXPECT_EQ(r[0].text_rank, 1u);
}

TEST(HybridSearch, LinearAndWeightedRrfValues) {
  QZ_HybridConfig cfg = config(QZ_FUSION_LINEAR);
  Fixture f(4, &cfg);
  QZ_HybridResult r[4];
  // Vector only: combined = 0.5 * normalised similarity; similarities 1/(1+i).
  ASSERT_EQ(hybrid_search_vector_only(f.s.get(), &q0, 4, r), 4);
  for (int i = 0; i < 4; ++i) {
    // The four similarities are 1, 1/2, 1/3 and 1/4, so normalising uses minimum 0.25 and maximum
    // 1. Row 1 scores 0.5 * (0.25 / 0.75), about 0.167, and row 3, the farthest, scores 0.
    const double s = 1.0 / (1.0 + static_cast<double>(r[i].vector_index));
    EXPECT_EQ(r[i].vector_score, s);
    EXPECT_EQ(r[i].combined_score, 0.5 * ((s - 0.25) / (1.0 - 0.25)));
    EXPECT_EQ(r[i].vector_index, static_cast<size_t>(i));
  }
  // A single vector hit normalises to 0.5, so 0.25.
  Fixture one(1, &cfg);
  ASSERT_EQ(hybrid_search_vector_only(one.s.get(), &q0, 3, r), 1);
  EXPECT_EQ(r[0].combined_score, 0.25);

  cfg.fusion_type = QZ_FUSION_WEIGHTED_RRF;
  cfg.vector_weight = 0.75;
  cfg.text_weight = 0.25;
  // The new configuration applies to the existing searcher from its next search, with no need to
  // create it again.
  ASSERT_EQ(hybrid_set_config(f.s.get(), &cfg), 0);
  ASSERT_EQ(hybrid_search(f.s.get(), &q0, "odd", 4, r), 4);
  for (int i = 0; i < 4; ++i) {
    const size_t id = r[i].vector_index;
    // Row 1 gets 0.75/62 for vector rank 2 plus 0.25/61 for text rank 1; row 0 gets 0.75/61 alone.
    const double want = 0.75 / (static_cast<double>(id + 1) + 60.0) +
                        (id % 2 ? 0.25 / (static_cast<double>((id + 1) / 2) + 60.0) : 0.0);
    EXPECT_EQ(r[i].combined_score, want) << id;
  }
  // An unknown fusion type leaves every score 0.
  const int bad = 9;
  // Copying the bytes puts a number into the field that no enumerator has. hybrid_set_config
  // accepts it, and the search still returns its candidates.
  std::memcpy(&cfg.fusion_type, &bad, sizeof bad);
  ASSERT_EQ(hybrid_set_config(f.s.get(), &cfg), 0);
  ASSERT_EQ(hybrid_search(f.s.get(), &q0, "odd", 4, r), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r[i].combined_score, 0.0);
}

TEST(HybridSearch, TokenlessTextAddsNothing) {
  Fixture f(3);
  QZ_HybridResult r[3];
  EXPECT_EQ(hybrid_search(f.s.get(), &q0, "   ", 3, r), 3);
  for (const QZ_HybridResult& x : r) EXPECT_EQ(x.text_rank, 0u);
  // No matching text is an empty answer, 0, and not the -1 kept for bad arguments.
  EXPECT_EQ(hybrid_search_text_only(f.s.get(), "   ", 3, r), 0);
  EXPECT_EQ(hybrid_search_text_only(f.s.get(), "absent", 3, r), 0);
}

TEST(HybridSearch, DotProductSimilaritiesStayFiniteAndOrdered) {
  // Dot products with the query 1: 3, 1, 0.5, -2 (distances -3, -1, -0.5, 2).
  const QZ_HybridConfig cfg = config(QZ_FUSION_LINEAR, 0, QZ_DISTANCE_DOT_PRODUCT);
  // Insertion order differs from score order, so the positions prove the sorting: row 1 holds 3,
  // row 3 holds 1, row 0 holds 0.5 and row 2 holds -2.
  Db db(db_open(nullptr, 1, QZ_INDEX_TYPE_FLAT));
  for (float x : {0.5f, 3.0f, -2.0f, 1.0f}) ASSERT_EQ(db_add_vector(db.get(), &x, 1), 0);
  Bm25 bm(bm25_create(nullptr));
  Searcher s(hybrid_create(db.get(), bm.get(), &cfg));
  const float q = 1.0f;
  QZ_HybridResult r[4];
  ASSERT_EQ(hybrid_search_vector_only(s.get(), &q, 4, r), 4);
  const size_t order[] = {1, 3, 0, 2};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(r[i].vector_index, order[i]);
    EXPECT_TRUE(std::isfinite(r[i].vector_score));
    EXPECT_TRUE(std::isfinite(r[i].combined_score));
    if (i > 0) {
      EXPECT_GT(r[i - 1].vector_score, r[i].vector_score);
      EXPECT_GT(r[i - 1].combined_score, r[i].combined_score);
    }
  }
  // At a dot product of 1, where 1 / (1 + distance) would divide by zero.
  EXPECT_EQ(r[1].vector_score, 1.0 / (1.0 + std::exp(-1.0)));
}

TEST(HybridSearch, ConfigurationAndWeights) {
  Fixture f(2);
  QZ_HybridConfig c;
  EXPECT_EQ(hybrid_get_config(nullptr, &c), -1);
  EXPECT_EQ(hybrid_get_config(f.s.get(), nullptr), -1);
  EXPECT_EQ(hybrid_set_config(f.s.get(), nullptr), -1);
  ASSERT_EQ(hybrid_set_weights(f.s.get(), 3, 1), 0);
  ASSERT_EQ(hybrid_get_config(f.s.get(), &c), 0);
  EXPECT_EQ(c.vector_weight, 0.75);
  EXPECT_EQ(c.text_weight, 0.25);
  // A zero sum, a negative weight and a NaN are each refused, and a refused call must leave the
  // earlier 0.75 in place.
  for (auto w : {std::pair{0.0, 0.0}, std::pair{-1.0, 2.0}, std::pair{1.0, std::nan("")}}) {
    EXPECT_EQ(hybrid_set_weights(f.s.get(), w.first, w.second), -1);
    ASSERT_EQ(hybrid_get_config(f.s.get(), &c), 0);
    EXPECT_EQ(c.vector_weight, 0.75);
  }
  EXPECT_EQ(hybrid_set_weights(nullptr, 1, 1), -1);
}

}  // namespace

}  // namespace hybrid_search_test
