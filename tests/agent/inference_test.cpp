// Inference engine: defaults, creation, and every road ending at the embedding step without a
// service; and, with a fake service, stored "_text" and "_meta" coming back with hits, row
// numbers of adds, upserts, filtered searches and a batch whose failed text leaves the rest.
#include "agent/inference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "agent/inference.hpp"
#include "agent/model_fakes.hpp"
#include "storage/database_test_util.hpp"

namespace inference_test {

namespace {

// Drives the C inference API in two settings: plain tests use an engine from inference_create, and
// fixture tests use one built on a fake HTTP object that maps known texts to fixed vectors. A text
// goes through the engine to the fake, its vector and strings become a database row, and the tests
// read the outcome back through search results or straight from the database with counts and
// filters. Where a test holds an engine, its database is declared first, so the engine is
// destroyed before the database it was given.
struct EngineDel {
  void operator()(QZ_InferenceEngine* e) const { inference_destroy(e); }
};
using Engine = std::unique_ptr<QZ_InferenceEngine, EngineDel>;

// Owns the strings that a search puts into its records. The vector value-initialises all n
// records, so slots that no hit filled hold null strings and the destructor can pass the whole
// array to the free call.
struct Results {
  explicit Results(size_t n) : r(n) {}
  ~Results() { inference_free_results(r.data(), r.size()); }
  QZ_InferenceResult* data() { return r.data(); }
  std::vector<QZ_InferenceResult> r;
};

TEST(Inference, DefaultsAndCreate) {
  QZ_InferenceConfig c;
  inference_config_init(&c);
  EXPECT_STREQ(c.embed_provider, "openai");
  EXPECT_EQ(c.api_key, nullptr);
  EXPECT_STREQ(c.model, "text-embedding-3-small");
  EXPECT_EQ(c.dimension, 1536u);
  EXPECT_EQ(c.distance_type, 1);
  EXPECT_EQ(c.cache_size, 10000u);
  // A null config must be tolerated; the call has nothing to report, so returning at all is the
  // check.
  inference_config_init(nullptr);

  qz_test::Db db = qz_test::open_db(1536, QZ_INDEX_TYPE_FLAT);
  // The database has the default dimension of 1536, so a missing argument is the one reason for
  // each null engine here.
  EXPECT_EQ(inference_create(db.get(), nullptr), nullptr);
  EXPECT_EQ(inference_create(nullptr, &c), nullptr);
  inference_destroy(nullptr);
}

TEST(Inference, WithoutServiceEveryTextEndsAtTheEmbeddingStep) {
  qz_test::Db db = qz_test::open_db(1536, QZ_INDEX_TYPE_FLAT);
  QZ_InferenceConfig c;
  inference_config_init(&c);
  c.api_key = "sk-inf";
  Engine eng(inference_create(db.get(), &c));
  ASSERT_NE(eng, nullptr);
  Results res(3);
  const char* texts[] = {"a", "b"};
  EXPECT_EQ(inference_add(eng.get(), "a", "{}"), -1);
  EXPECT_EQ(inference_add_batch(eng.get(), texts, nullptr, 2), -1);
  // An empty batch counts as an error and does not return 0 as a trivial success.
  EXPECT_EQ(inference_add_batch(eng.get(), texts, nullptr, 0), -1);
  // Row 0 equals the count of the empty database, which with a working service means an append;
  // here it still fails because no vector can be made.
  EXPECT_EQ(inference_upsert(eng.get(), 0, "a", nullptr), -1);
  EXPECT_EQ(inference_search(eng.get(), "a", 3, res.data()), -1);
  EXPECT_EQ(inference_search_filtered(eng.get(), "a", 3, "x == 1", res.data()), -1);
  // From here on each call has one bad argument: k of zero, then a null text, null results, a null
  // filter or a null engine.
  EXPECT_EQ(inference_search(eng.get(), "a", 0, res.data()), -1);
  EXPECT_EQ(inference_search(eng.get(), nullptr, 3, res.data()), -1);
  EXPECT_EQ(inference_search(eng.get(), "a", 3, nullptr), -1);
  EXPECT_EQ(inference_search_filtered(eng.get(), "a", 3, nullptr, res.data()), -1);
  EXPECT_EQ(inference_add(nullptr, "a", nullptr), -1);
  EXPECT_EQ(inference_add(eng.get(), nullptr, nullptr), -1);
  // No failed add, batch or upsert above may leave a row behind.
  EXPECT_EQ(database_count(db.get()), 0u);

  // Freeing results with null strings changes nothing.
  QZ_InferenceResult r[2] = {{4, 0.5f, nullptr, nullptr}, {5, 1.5f, nullptr, nullptr}};
  inference_free_results(r, 2);
  EXPECT_EQ(r[1].index, 5u);
  EXPECT_EQ(r[1].distance, 1.5f);
  // A null array must be accepted even though the count says two.
  inference_free_results(nullptr, 2);
}

class InferenceService : public ::testing::Test {
 protected:
  void SetUp() override {
    http = std::make_shared<qz_test::FakeHttp>(2);
    // Hand-picked so that the distances from "pets" are easy to check: cats 0.1, birds sqrt(0.36 +
    // 0.09) = 0.67, dogs sqrt(0.81 + 1) = 1.35. A change here alters the hit order the tests
    // expect.
    http->set_vector("cats purr", {0, 1});
    http->set_vector("dogs bark", {1, 0});
    http->set_vector("birds sing", {0.7f, 0.7f});
    http->set_vector("pets", {0.1f, 1});
    db = qz_test::open_db(2, QZ_INDEX_TYPE_FLAT);
    QZ_InferenceConfig c;
    inference_config_init(&c);
    // Replaces the default of 1536 and must agree with both the fake's vectors and the database
    // opened above.
    c.dimension = 2;
    c.distance_type = QZ_DISTANCE_EUCLIDEAN;
    eng.reset(qz::inference::create_with_transport(db.get(), &c, http));
    ASSERT_NE(eng, nullptr);
  }
  // Shared with the engine, so a test can still register vectors, provoke failures and read the
  // recorded requests after the engine exists.
  std::shared_ptr<qz_test::FakeHttp> http;
  qz_test::Db db;
  Engine eng;
};

TEST_F(InferenceService, AddsAnswerRowNumbersAndHitsComeBackAsTexts) {
  ASSERT_EQ(inference_add(eng.get(), "dogs bark", "{\"src\":\"a\"}"), 0);
  ASSERT_EQ(inference_add(eng.get(), "cats purr", ""), 1);  // empty JSON: no "_meta"
  ASSERT_EQ(inference_add(eng.get(), "birds sing", nullptr), 2);
  // Just the first add stored metadata: the empty string and the null pointer both leave the key
  // out.
  EXPECT_EQ(db_count_by_filter(db.get(), "_meta != ''"), 1);

  Results res(10);
  // Asks for ten hits with three rows stored, so the answer is the row count and the other slots
  // stay unused.
  ASSERT_EQ(inference_search(eng.get(), "pets", 10, res.data()), 3);
  // Nearest first: row 1 at 0.1, row 2 at about 0.67 and row 0 at about 1.35.
  EXPECT_EQ(res.r[0].index, 1u);
  EXPECT_STREQ(res.r[0].text, "cats purr");
  EXPECT_EQ(res.r[0].metadata_json, nullptr);
  EXPECT_EQ(res.r[2].index, 0u);
  EXPECT_STREQ(res.r[2].text, "dogs bark");
  EXPECT_STREQ(res.r[2].metadata_json, "{\"src\":\"a\"}");
  EXPECT_LE(res.r[0].distance, res.r[1].distance);
  // The request named the configured model.
  EXPECT_NE(http->requests()[0].body.find("text-embedding-3-small"), std::string::npos);
}

TEST_F(InferenceService, FilteredSearchAndUpsert) {
  ASSERT_EQ(inference_add(eng.get(), "dogs bark", "{\"kind\":\"dog\"}"), 0);
  ASSERT_EQ(inference_add(eng.get(), "cats purr", "{\"kind\":\"cat\"}"), 1);
  Results res(4);
  // Row 1 is nearer to "pets", but its text has no 'dog' in it, so row 0 is the single hit
  // although four were allowed.
  ASSERT_EQ(inference_search_filtered(eng.get(), "pets", 4, "_text CONTAINS 'dog'", res.data()), 1);
  EXPECT_EQ(res.r[0].index, 0u);
  // A filter that cannot be parsed gives -1, which keeps it apart from a valid filter with no
  // match.
  EXPECT_EQ(inference_search_filtered(eng.get(), "pets", 4, "(((", res.data()), -1);

  // Below the count the row is replaced, text and pairs included; at the count a row is added.
  ASSERT_EQ(inference_upsert(eng.get(), 0, "birds sing", nullptr), 0);
  EXPECT_EQ(db_count_by_filter(db.get(), "_text == 'dogs bark'"), 0);
  EXPECT_EQ(db_count_by_filter(db.get(), "_text == 'birds sing'"), 1);
  // The upsert passed null metadata, so the old "_meta" must vanish and not survive beside the new
  // text.
  EXPECT_EQ(db_count_by_filter(db.get(), "_meta == '{\"kind\":\"dog\"}'"), 0);
  // Two rows exist, so index 2 is exactly the count and the call appends, giving three rows.
  ASSERT_EQ(inference_upsert(eng.get(), 2, "dogs bark", "{}"), 0);
  EXPECT_EQ(database_count(db.get()), 3u);
  // Index 9 lies past the count of 3; the call fails and does not open a gap in the row numbers.
  EXPECT_EQ(inference_upsert(eng.get(), 9, "dogs bark", nullptr), -1);
}

// Five of 500 rows pass the filter, each behind nearer rows that do not: the filtered search
// returns min(k, 5) texts, nearest first.
TEST_F(InferenceService, FilteredSearchOfRareRowsReturnsMinOfKAndMatches) {
  // Rows go straight into the database, so the fake needs no vector for 500 texts. They must use
  // the "_text" key themselves, because that is where the engine finds the text of a hit.
  for (int i = 0; i < 500; ++i) {
    const std::string text = "row " + std::to_string(i);
    const char* keys[] = {"_text", "tag"};
    // Marks rows 50, 150, 250, 350 and 450.
    const char* vals[] = {text.c_str(), i % 100 == 50 ? "hit" : "miss"};
    // Row i lies at distance i from the origin, so row 50 has fifty nearer rows that fail the
    // filter. A search that took the k nearest first and filtered afterwards would find nothing.
    const float v[2] = {static_cast<float>(i), 0.0f};
    ASSERT_EQ(db_add_vector_with_rich_metadata(db.get(), v, 2, keys, vals, 2), 0);
  }
  http->set_vector("origin", {0, 0});
  // With k = 10 all five matches come back; with k = 3 the result stops at rows 50, 150 and 250.
  for (const size_t k : {size_t{10}, size_t{3}}) {
    Results res(k);
    const int n = inference_search_filtered(eng.get(), "origin", k, "tag == 'hit'", res.data());
    ASSERT_EQ(n, static_cast<int>(std::min<size_t>(k, 5))) << k;
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(res.r[i].index, static_cast<size_t>(50 + 100 * i)) << k;
      EXPECT_EQ(res.r[i].text, "row " + std::to_string(50 + 100 * i)) << k;
    }
  }
}

TEST_F(InferenceService, BatchFailureLeavesTheOtherTextsAdded) {
  http->fail_on("broken");
  // Two entries fail for different reasons: the service refuses the second and the third is null.
  // The last entry shows that work goes on after both.
  const char* texts[] = {"dogs bark", "broken", nullptr, "cats purr"};
  const char* metas[] = {"{\"n\":0}", "{\"n\":1}", "{\"n\":2}", ""};
  EXPECT_EQ(inference_add_batch(eng.get(), texts, metas, 4), -1);
  EXPECT_EQ(database_count(db.get()), 2u);
  // Texts and metadata stay paired by position: "dogs bark" keeps entry 0, and the entries of the
  // failed texts are not stored.
  EXPECT_EQ(db_count_by_filter(db.get(), "_meta == '{\"n\":0}'"), 1);
  EXPECT_EQ(db_count_by_filter(db.get(), "_meta != ''"), 1);
  const char* good[] = {"birds sing", "pets"};
  // A batch that succeeds returns 0 and not a row number, and the metadata array as a whole may be
  // null.
  EXPECT_EQ(inference_add_batch(eng.get(), good, nullptr, 2), 0);
  EXPECT_EQ(database_count(db.get()), 4u);
}

TEST_F(InferenceService, SearchOfAnEmptyDatabaseAndRefusedInserts) {
  Results res(2);
  // Having no rows is not an error: the result is zero hits.
  EXPECT_EQ(inference_search(eng.get(), "pets", 2, res.data()), 0);
  // The bad filter is still reported, even with no row to test it on.
  EXPECT_EQ(inference_search_filtered(eng.get(), "pets", 2, "(((", res.data()), -1);
  QZ_DBStats st{};
  db_get_stats(db.get(), &st);
  // Of the two searches above, just one was counted as a query.
  EXPECT_EQ(st.total_queries, 1u) << "the empty database was asked";
  // A database of another dimension refuses the vector: the add fails.
  qz_test::Db wide = qz_test::open_db(3, QZ_INDEX_TYPE_FLAT);
  QZ_InferenceConfig c;
  inference_config_init(&c);
  // Matches the fake's two-number vectors, so the embedding succeeds and the mismatch shows up at
  // the insert into the database of dimension 3.
  c.dimension = 2;
  Engine other(qz::inference::create_with_transport(wide.get(), &c, http));
  EXPECT_EQ(inference_add(other.get(), "pets", nullptr), -1);
}

}  // namespace

}  // namespace inference_test
