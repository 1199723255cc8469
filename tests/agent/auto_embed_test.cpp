// Automatic embedder: the counters of single texts and batches without a service, the cut to
// max_text_length before the lookup, chunking; and, with a fake service, cache hits, adds with
// and without metadata, a failed chunk falling back to single texts, and search hits mapped to
// row numbers.
#include "agent/auto_embed.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "agent/auto_embed.hpp"
#include "agent/model_fakes.hpp"
#include "features/json.h"
#include "storage/database_test_util.hpp"

namespace auto_embed_test {

namespace {

struct EmbedderDel {
  void operator()(QZ_AutoEmbedder* e) const { auto_embed_destroy(e); }
};
using Embedder = std::unique_ptr<QZ_AutoEmbedder, EmbedderDel>;

QZ_AutoEmbedStats stats_of(QZ_AutoEmbedder* e) {
  QZ_AutoEmbedStats s{};
  EXPECT_EQ(auto_embed_get_stats(e, &s), 0);
  return s;
}

void expect_counts(QZ_AutoEmbedder* e, uint64_t total, uint64_t hits, uint64_t misses,
                   uint64_t calls, uint64_t errors) {
  QZ_AutoEmbedStats s = stats_of(e);
  EXPECT_EQ(s.total_embeddings, total);
  EXPECT_EQ(s.cache_hits, hits);
  EXPECT_EQ(s.cache_misses, misses);
  EXPECT_EQ(s.api_calls, calls);
  EXPECT_EQ(s.api_errors, errors);
}

QZ_AutoEmbedConfig small_config(size_t dim) {
  QZ_AutoEmbedConfig c;
  auto_embed_config_init(&c);
  c.dimension = dim;
  c.api_key = "sk-auto";
  return c;
}

// The texts the service was sent, request by request.
std::vector<std::vector<std::string>> sent(const qz_test::FakeHttp& http) {
  std::vector<std::vector<std::string>> out;
  for (const auto& r : http.requests()) {
    QZ_JsonValue* body = json_parse(r.body.c_str(), nullptr);
    std::vector<std::string> texts;
    const QZ_JsonValue* in = json_object_get(body, "input");
    for (size_t i = 0; i < json_array_length(in); ++i)
      texts.emplace_back(json_get_string(json_array_get(in, i)));
    json_free(body);
    out.push_back(texts);
  }
  return out;
}

TEST(AutoEmbed, ConfigDefaultsAndNewEmbedder) {
  QZ_AutoEmbedConfig c;
  auto_embed_config_init(&c);
  EXPECT_EQ(c.provider, QZ_EMBED_PROVIDER_OPENAI);
  EXPECT_EQ(c.api_key, nullptr);
  EXPECT_EQ(c.model_name, nullptr);
  EXPECT_EQ(c.base_url, nullptr);
  EXPECT_EQ(c.dimension, 1536u);
  EXPECT_EQ(c.cache_embeddings, 1);
  EXPECT_EQ(c.max_cache_entries, 10000u);
  EXPECT_EQ(c.max_text_length, 8192u);
  EXPECT_EQ(c.batch_size, 32);
  auto_embed_config_init(nullptr);
  EXPECT_EQ(auto_embed_create(nullptr), nullptr);

  Embedder e(auto_embed_create(&c));
  ASSERT_NE(e, nullptr);
  QZ_AutoEmbedStats s = stats_of(e.get());
  expect_counts(e.get(), 0, 0, 0, 0, 0);
  EXPECT_EQ(s.avg_latency_ms, 0.0);
  EXPECT_EQ(auto_embed_get_stats(nullptr, &s), -1);
  EXPECT_EQ(auto_embed_get_stats(e.get(), nullptr), -1);
}

TEST(AutoEmbed, EveryMissCountsAServiceCallAndError) {
  QZ_AutoEmbedConfig c;
  auto_embed_config_init(&c);
  Embedder e(auto_embed_create(&c));
  size_t dim = 99;
  EXPECT_EQ(auto_embed_text(e.get(), "hello", &dim), nullptr);
  EXPECT_EQ(dim, 99u);
  expect_counts(e.get(), 0, 0, 1, 1, 1);
  EXPECT_EQ(auto_embed_text(e.get(), nullptr, &dim), nullptr);
  EXPECT_EQ(auto_embed_text(e.get(), "x", nullptr), nullptr);
  expect_counts(e.get(), 0, 0, 1, 1, 1);  // null arguments count nothing

  qz_test::Db db = qz_test::open_db(1536, QZ_INDEX_TYPE_FLAT);
  EXPECT_EQ(auto_embed_add_text(e.get(), db.get(), "t", "k", "v"), -1);
  size_t idx[2], count = 7;
  EXPECT_EQ(auto_embed_search_text(e.get(), db.get(), "t", 2, 1, idx, nullptr, &count), -1);
  EXPECT_EQ(count, 7u);
  expect_counts(e.get(), 0, 0, 3, 3, 3);

  // Without a cache no miss is counted, only the call and its error.
  c.cache_embeddings = 0;
  Embedder bare(auto_embed_create(&c));
  EXPECT_EQ(auto_embed_text(bare.get(), "hello", &dim), nullptr);
  expect_counts(bare.get(), 0, 0, 0, 1, 1);
  auto_embed_clear_cache(bare.get());
  auto_embed_clear_cache(nullptr);
}

TEST(AutoEmbed, BatchWithoutServiceAttemptsEachChunkThenEachText) {
  QZ_AutoEmbedConfig c;
  auto_embed_config_init(&c);
  c.batch_size = 0;  // the default, 32
  Embedder e(auto_embed_create(&c));
  qz_test::Db db = qz_test::open_db(1536, QZ_INDEX_TYPE_FLAT);
  std::vector<std::string> store(40);
  std::vector<const char*> texts;
  for (size_t i = 0; i < store.size(); ++i) {
    store[i] = "doc " + std::to_string(i);
    texts.push_back(store[i].c_str());
  }
  EXPECT_EQ(auto_embed_add_texts(e.get(), db.get(), texts.data(), 40, nullptr, nullptr), 0);
  // Chunks of 32 and 8: two batch attempts, then 40 single ones.
  expect_counts(e.get(), 0, 0, 40, 42, 42);
  EXPECT_EQ(database_count(db.get()), 0u);
  EXPECT_EQ(auto_embed_add_texts(e.get(), db.get(), texts.data(), 0, nullptr, nullptr), -1);
  EXPECT_EQ(auto_embed_add_texts(e.get(), nullptr, texts.data(), 4, nullptr, nullptr), -1);
  EXPECT_EQ(auto_embed_add_texts(e.get(), db.get(), nullptr, 4, nullptr, nullptr), -1);
  expect_counts(e.get(), 0, 0, 40, 42, 42);
}

TEST(AutoEmbed, SearchRefusesBadArguments) {
  auto http = std::make_shared<qz_test::FakeHttp>(2);
  QZ_AutoEmbedConfig c = small_config(2);
  Embedder e(qz::auto_embed::create_with_transport(&c, http));
  qz_test::Db db = qz_test::open_db(2, QZ_INDEX_TYPE_FLAT);
  size_t idx[4], count = 0;
  EXPECT_EQ(auto_embed_search_text(e.get(), db.get(), "q", 0, 0, idx, nullptr, &count), -1);
  EXPECT_EQ(auto_embed_search_text(e.get(), db.get(), "q", 2, 0, idx, nullptr, nullptr), -1);
  EXPECT_EQ(auto_embed_search_text(e.get(), db.get(), "q", 2, 5, idx, nullptr, &count), -1);
  EXPECT_EQ(auto_embed_search_text(e.get(), db.get(), "q", 2, -1, idx, nullptr, &count), -1);
  EXPECT_EQ(auto_embed_search_text(nullptr, db.get(), "q", 2, 0, idx, nullptr, &count), -1);
  EXPECT_EQ(http->request_count(), 0u) << "refused before any embedding";
  // An empty database answers no hits.
  count = 9;
  EXPECT_EQ(auto_embed_search_text(e.get(), db.get(), "q", 2, 0, idx, nullptr, &count), 0);
  EXPECT_EQ(count, 0u);
}

TEST(AutoEmbedService, LongTextIsCutBeforeTheLookup) {
  auto http = std::make_shared<qz_test::FakeHttp>(4);
  QZ_AutoEmbedConfig c = small_config(4);
  c.max_text_length = 0;  // the default, 8192
  Embedder e(qz::auto_embed::create_with_transport(&c, http));
  const std::string first = std::string(8192, 'a') + std::string(1808, 'b');
  const std::string second = std::string(8192, 'a') + std::string(1808, 'c');
  ASSERT_EQ(first.size(), 10000u);
  size_t dim = 0;
  float* v1 = auto_embed_text(e.get(), first.c_str(), &dim);
  ASSERT_NE(v1, nullptr);
  EXPECT_EQ(dim, 4u);
  ASSERT_EQ(sent(*http).size(), 1u);
  EXPECT_EQ(sent(*http)[0][0], std::string(8192, 'a'));
  // Another text with the same first 8192 bytes is the same key: a hit, no request.
  float* v2 = auto_embed_text(e.get(), second.c_str(), &dim);
  ASSERT_NE(v2, nullptr);
  EXPECT_EQ(std::vector<float>(v1, v1 + 4), std::vector<float>(v2, v2 + 4));
  EXPECT_EQ(http->request_count(), 1u);
  expect_counts(e.get(), 2, 1, 1, 1, 0);
  std::free(v1);
  std::free(v2);
  EXPECT_EQ(http->requests()[0].body.find("sk-auto"), std::string::npos);

  // Clearing the cache keeps the counters and makes the text miss again.
  auto_embed_clear_cache(e.get());
  expect_counts(e.get(), 2, 1, 1, 1, 0);
  float* v3 = auto_embed_text(e.get(), first.c_str(), &dim);
  std::free(v3);
  EXPECT_EQ(http->request_count(), 2u);
}

TEST(AutoEmbedService, ProviderAnswerOfAnotherDimensionIsAnError) {
  auto http = std::make_shared<qz_test::FakeHttp>(3);
  QZ_AutoEmbedConfig c = small_config(4);
  Embedder e(qz::auto_embed::create_with_transport(&c, http));
  size_t dim = 0;
  EXPECT_EQ(auto_embed_text(e.get(), "x", &dim), nullptr);
  expect_counts(e.get(), 0, 0, 1, 1, 1);
}

TEST(AutoEmbedService, BatchesAcrossChunksUseTheCacheAndFallBackPerText) {
  auto http = std::make_shared<qz_test::FakeHttp>(2);
  http->fail_on("bad");
  QZ_AutoEmbedConfig c = small_config(2);
  c.batch_size = 3;
  Embedder e(qz::auto_embed::create_with_transport(&c, http));
  qz_test::Db db = qz_test::open_db(2, QZ_INDEX_TYPE_FLAT);
  size_t dim = 0;
  std::free(auto_embed_text(e.get(), "t1", &dim));  // cached before the batch
  const char* texts[] = {"t0", "t1", "t2", "t3", "bad", "t5", "t6"};
  const char* keys[] = {"k", "k", nullptr, "k", "k", "k", "k"};
  const char* values[] = {"v0", "v1", "v2", nullptr, "v4", "v5", "v6"};
  EXPECT_EQ(auto_embed_add_texts(e.get(), db.get(), texts, 7, keys, values), 6);
  // Requests: t1 alone; chunk {t0,t2}; chunk {t3,bad,t5} fails, then t3, bad, t5 singly;
  // chunk {t6}.
  const auto s = sent(*http);
  ASSERT_EQ(s.size(), 7u);
  EXPECT_EQ(s[1], (std::vector<std::string>{"t0", "t2"}));
  EXPECT_EQ(s[2], (std::vector<std::string>{"t3", "bad", "t5"}));
  EXPECT_EQ(s[3], std::vector<std::string>{"t3"});
  EXPECT_EQ(s[6], std::vector<std::string>{"t6"});
  // Calls: 1 + 1 + (1 + 3) + 1; errors: the failed chunk and "bad" alone. Misses: t1 at first,
  // t0 and t2, the three singles of the failed chunk, t6.
  expect_counts(e.get(), 7, 1, 7, 7, 2);
  EXPECT_EQ(database_count(db.get()), 6u);
  // Rows follow input order without "bad"; pairs only where both key and value were given.
  size_t rows[8];
  ASSERT_EQ(db_find_by_filter(db.get(), "k == 'v1'", rows, 8), 1);
  EXPECT_EQ(rows[0], 1u);
  ASSERT_EQ(db_find_by_filter(db.get(), "k == 'v5'", rows, 8), 1);
  EXPECT_EQ(rows[0], 4u);
  EXPECT_EQ(db_count_by_filter(db.get(), "k == 'v2'"), 0);
  EXPECT_EQ(db_count_by_filter(db.get(), "k == 'v4'"), 0);
  EXPECT_EQ(db_count_by_filter(db.get(), "k != ''"), 4);
}

TEST(AutoEmbedService, AddAndSearchMapHitsToRowNumbers) {
  auto http = std::make_shared<qz_test::FakeHttp>(2);
  http->set_vector("north", {0, 1});
  http->set_vector("east", {1, 0});
  http->set_vector("south", {0, -1});
  http->set_vector("query", {0.1f, 0.9f});
  QZ_AutoEmbedConfig c = small_config(2);
  Embedder e(qz::auto_embed::create_with_transport(&c, http));
  qz_test::Db db = qz_test::open_db(2, QZ_INDEX_TYPE_FLAT);
  ASSERT_EQ(auto_embed_add_text(e.get(), db.get(), "east", nullptr, nullptr), 0);
  ASSERT_EQ(auto_embed_add_text(e.get(), db.get(), "north", "dir", "n"), 0);
  ASSERT_EQ(auto_embed_add_text(e.get(), db.get(), "south", "dir", nullptr), 0);
  EXPECT_EQ(db_count_by_filter(db.get(), "dir == 'n'"), 1);
  EXPECT_EQ(db_count_by_filter(db.get(), "dir != ''"), 1);

  size_t idx[10];
  float dist[10];
  size_t count = 0;
  // k above the row count: the hits are what the database holds.
  ASSERT_EQ(auto_embed_search_text(e.get(), db.get(), "query", 10, QZ_DISTANCE_EUCLIDEAN, idx, dist,
                                   &count),
            0);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(idx[0], 1u);  // north
  EXPECT_EQ(idx[1], 0u);  // east
  EXPECT_EQ(idx[2], 2u);  // south
  EXPECT_LT(dist[0], dist[1]);
  ASSERT_EQ(auto_embed_search_text(e.get(), db.get(), "query", 1, QZ_DISTANCE_EUCLIDEAN, nullptr,
                                   nullptr, &count),
            0);
  EXPECT_EQ(count, 1u);
  // Without output arrays any k is legal; the hit array is sized by the rows, not by k.
  ASSERT_EQ(auto_embed_search_text(e.get(), db.get(), "query", SIZE_MAX, QZ_DISTANCE_EUCLIDEAN,
                                   nullptr, nullptr, &count),
            0);
  EXPECT_EQ(count, 3u);
  // A vector the database refuses (another dimension) fails the add.
  qz_test::Db wide = qz_test::open_db(3, QZ_INDEX_TYPE_FLAT);
  EXPECT_EQ(auto_embed_add_text(e.get(), wide.get(), "east", nullptr, nullptr), -1);
}

}  // namespace

}  // namespace auto_embed_test
