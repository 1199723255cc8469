// Embedding service and cache: the provider table of create, generate and batch answers per
// provider, the cache's recency order, eviction, replacement, chains and counters; and, through
// the internal seams, services whose misses a provider or a local model answers.
#include "agent/embedding.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/embedding.hpp"
#include "agent/model_fakes.hpp"
#include "core/hash.hpp"

namespace embedding_test {

namespace {

// Lets unique_ptr call embedding_service_destroy, so a service is released even when a failed
// ASSERT leaves the test early. unique_ptr skips its deleter for a null pointer, so a create that
// gave null needs no special handling.
struct ServiceDel {
  void operator()(QZ_EmbeddingService* s) const { embedding_service_destroy(s); }
};
using Service = std::unique_ptr<QZ_EmbeddingService, ServiceDel>;
// Does the same for caches, so each test can build one inline and leave without an explicit
// destroy.
struct CacheDel {
  void operator()(QZ_EmbeddingCache* c) const { embedding_cache_destroy(c); }
};
using Cache = std::unique_ptr<QZ_EmbeddingCache, CacheDel>;

// Starts from the default config and overwrites only the provider. The int's bytes are copied in,
// which lets a test store plain numbers such as 5, 9 or -1 without a cast. The copy writes
// sizeof(int) bytes, so the provider field must be at least that wide.
QZ_EmbeddingConfig config_with(int provider) {
  QZ_EmbeddingConfig c = embedding_config_default();
  std::memcpy(&c.provider, &provider, sizeof provider);
  return c;
}

TEST(EmbeddingConfig, DefaultsAndFree) {
  QZ_EmbeddingConfig c = embedding_config_default();
  EXPECT_EQ(c.provider, QZ_EMBEDDING_PROVIDER_NONE);
  EXPECT_EQ(c.api_key, nullptr);
  EXPECT_EQ(c.model, nullptr);
  EXPECT_EQ(c.base_url, nullptr);
  EXPECT_EQ(c.huggingface_model_path, nullptr);
  EXPECT_EQ(c.embedding_dimension, 0u);
  EXPECT_EQ(c.batch_size, 100u);
  EXPECT_EQ(c.enable_cache, 1);
  EXPECT_EQ(c.cache_size, 1000u);
  EXPECT_EQ(c.timeout_seconds, 30);
  // The strings are heap copies because embedding_config_free releases them and nulls the
  // pointers. A string literal here could not be freed.
  c.api_key = strdup("k");
  c.huggingface_model_path = strdup("/models/x");
  embedding_config_free(&c);
  EXPECT_EQ(c.api_key, nullptr);
  EXPECT_EQ(c.huggingface_model_path, nullptr);
  EXPECT_EQ(c.batch_size, 100u);  // the record itself stays
  embedding_config_free(nullptr);
}

TEST(EmbeddingService, CreateKeepsOnlyProvidersThatNeedNoClient) {
  // The kept flag says whether create should return a service. The last two rows are bare numbers
  // and are expected to yield one, unlike the hosted providers and NONE.
  struct Case {
    int provider;
    bool kept;
  } cases[] = {{QZ_EMBEDDING_PROVIDER_OPENAI, false},
               {QZ_EMBEDDING_PROVIDER_HUGGINGFACE, true},
               {QZ_EMBEDDING_PROVIDER_CUSTOM, false},
               {QZ_EMBEDDING_PROVIDER_NONE, false},
               {QZ_EMBEDDING_PROVIDER_GOOGLE, false},
               {5, true},
               {-1, true}};
  for (const Case& k : cases) {
    QZ_EmbeddingConfig c = config_with(k.provider);
    c.api_key = strdup("secret");
    c.model = strdup("m");
    Service s(embedding_service_create(&c));
    EXPECT_EQ(s != nullptr, k.kept) << k.provider;
    embedding_config_free(&c);  // the service keeps its own copies
    if (s) {
      float* v = nullptr;
      size_t dim = 0;
      // The cache is still empty and nothing stands behind it to answer a miss, so even a service
      // that was created reports -1.
      EXPECT_EQ(embedding_generate(s.get(), "hello", &dim, &v), -1);
    }
  }
  // A null config gives a null service, and destroying null must simply return.
  EXPECT_EQ(embedding_service_create(nullptr), nullptr);
  embedding_service_destroy(nullptr);
}

TEST(EmbeddingService, GenerateFailsWithoutCacheAndOnNullArguments) {
  QZ_EmbeddingConfig c = config_with(QZ_EMBEDDING_PROVIDER_HUGGINGFACE);
  c.enable_cache = 0;
  Service s(embedding_service_create(&c));
  ASSERT_NE(s, nullptr);
  float* v = reinterpret_cast<float*>(&c);
  // The odd starting value shows that a failed call leaves the dimension alone; starting from 0
  // could not tell an untouched output from a cleared one.
  size_t dim = 77;
  EXPECT_EQ(embedding_generate(s.get(), "t", &dim, &v), -1);
  EXPECT_EQ(dim, 77u);
  EXPECT_EQ(embedding_generate(nullptr, "t", &dim, &v), -1);
  EXPECT_EQ(embedding_generate(s.get(), nullptr, &dim, &v), -1);
  EXPECT_EQ(embedding_generate(s.get(), "t", nullptr, &v), -1);
  EXPECT_EQ(embedding_generate(s.get(), "t", &dim, nullptr), -1);
}

TEST(EmbeddingService, BatchAnswerPerProvider) {
  const char* texts[] = {"a", "b", "c"};
  // Address 1 is a marker that is never dereferenced. Because the outputs start non-null, the null
  // checks after the first call prove that a failed batch clears both of them.
  size_t* dims = reinterpret_cast<size_t*>(1);
  float** vecs = reinterpret_cast<float**>(1);

  QZ_EmbeddingConfig hf = config_with(QZ_EMBEDDING_PROVIDER_HUGGINGFACE);
  Service s(embedding_service_create(&hf));
  EXPECT_EQ(embedding_generate_batch(s.get(), texts, 3, &dims, &vecs), -1);
  EXPECT_EQ(dims, nullptr);
  EXPECT_EQ(vecs, nullptr);
  EXPECT_EQ(embedding_generate_batch(s.get(), texts, 0, &dims, &vecs), -1);
  EXPECT_EQ(embedding_generate_batch(s.get(), nullptr, 3, &dims, &vecs), -1);
  EXPECT_EQ(embedding_generate_batch(s.get(), texts, 3, nullptr, &vecs), -1);
  EXPECT_EQ(embedding_generate_batch(nullptr, texts, 3, &dims, &vecs), -1);
  // Arrays whose size overflows are refused before any allocation.
  EXPECT_EQ(embedding_generate_batch(s.get(), texts, SIZE_MAX / 4, &dims, &vecs), -1);

  // Provider 9 gets a different batch answer from the HuggingFace service above: the result is 0
  // instead of -1, and both arrays are allocated with every slot empty.
  QZ_EmbeddingConfig other = config_with(9);
  Service o(embedding_service_create(&other));
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(embedding_generate_batch(o.get(), texts, 3, &dims, &vecs), 0);
  ASSERT_NE(dims, nullptr);
  ASSERT_NE(vecs, nullptr);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(dims[i], 0u);
    EXPECT_EQ(vecs[i], nullptr);
  }
  // The slots hold no vectors, so only the two arrays are left for the caller to free.
  std::free(dims);
  std::free(vecs);
}

// ---- Cache ----

std::vector<float> got(QZ_EmbeddingCache* c, const char* text) {
  // Goes through a real get, so each call moves the hit or miss counter and a hit refreshes the
  // key's recency. Several tests call it only for that effect.
  size_t dim = 0;
  const float* p = nullptr;
  // Only 1 means a hit; a miss and an error both become an empty vector. That is unambiguous
  // because put refuses length 0, so no stored entry can be empty.
  if (embedding_cache_get(c, text, &dim, &p) != 1) return {};
  return std::vector<float>(p, p + dim);
}

// The vector dies when this helper returns, so later gets succeed only if the cache holds its own
// copy. A failed ASSERT leaves just this helper, not the calling test, which is why the message
// names the text.
void put(QZ_EmbeddingCache* c, const char* text, std::vector<float> v) {
  ASSERT_EQ(embedding_cache_put(c, text, v.size(), v.data()), 0) << text;
}

size_t size_of(QZ_EmbeddingCache* c) {
  size_t n = 0;
  // The counters are not wanted here, and stats accepts null for them.
  embedding_cache_stats(c, &n, nullptr, nullptr);
  return n;
}

TEST(EmbeddingCache, EvictsTheLeastRecentlyUsedUnderMixedGetsAndPuts) {
  Cache c(embedding_cache_create(3));
  // After these three puts the order, most recent first, is C B A. The order notes below are
  // written the same way.
  put(c.get(), "A", {1});
  put(c.get(), "B", {2});
  put(c.get(), "C", {3});
  EXPECT_EQ(got(c.get(), "A"), std::vector<float>{1});  // order now A C B (B least recent)
  put(c.get(), "C", {33});                              // a replacing put refreshes: C A B
  put(c.get(), "D", {4});                               // evicts B
  EXPECT_EQ(size_of(c.get()), 3u);
  // A miss does not change the order, so it is still D C A when C is read next.
  EXPECT_TRUE(got(c.get(), "B").empty());
  EXPECT_EQ(got(c.get(), "C"), std::vector<float>{33});  // C D A
  put(c.get(), "E", {5});                                // evicts A
  EXPECT_TRUE(got(c.get(), "A").empty());
  EXPECT_EQ(got(c.get(), "D"), std::vector<float>{4});
  EXPECT_EQ(got(c.get(), "E"), std::vector<float>{5});
  EXPECT_EQ(size_of(c.get()), 3u);

  // The two-entry scenario: get A between the puts saves A, so C evicts B.
  Cache two(embedding_cache_create(2));
  put(two.get(), "A", {1});
  put(two.get(), "B", {2});
  // The result is dropped on purpose; the call matters only because it makes A more recent than B.
  got(two.get(), "A");
  put(two.get(), "C", {3});
  EXPECT_EQ(size_of(two.get()), 2u);
  EXPECT_FALSE(got(two.get(), "A").empty());
  EXPECT_TRUE(got(two.get(), "B").empty());
}

TEST(EmbeddingCache, CapacityZeroNeverEvicts) {
  Cache c(embedding_cache_create(0));
  // With 1024 chains, the modulus used in the chain test below, 3000 entries average almost three
  // per chain, so this also exercises lookups in shared chains.
  for (int i = 0; i < 3000; ++i) put(c.get(), std::to_string(i).c_str(), {float(i)});
  EXPECT_EQ(size_of(c.get()), 3000u);
  EXPECT_EQ(got(c.get(), "0"), std::vector<float>{0});
  EXPECT_EQ(got(c.get(), "2999"), std::vector<float>{2999});
}

TEST(EmbeddingCache, PutWithNewLengthReplacesAndKeepsTheSize) {
  // Capacity 10 is far above the two keys used, so an eviction cannot hide a duplicate entry left
  // behind by a replacing put. The vector first grows from 3 to 5 floats, then shrinks to 1.
  Cache c(embedding_cache_create(10));
  put(c.get(), "t", {1, 2, 3});
  put(c.get(), "u", {9});
  put(c.get(), "t", {4, 5, 6, 7, 8});
  EXPECT_EQ(size_of(c.get()), 2u);
  EXPECT_EQ(got(c.get(), "t"), (std::vector<float>{4, 5, 6, 7, 8}));
  put(c.get(), "t", {1});
  EXPECT_EQ(got(c.get(), "t"), std::vector<float>{1});
  EXPECT_EQ(size_of(c.get()), 2u);
}

TEST(EmbeddingCache, TextsOfOneChainStayReachableThroughEvictions) {
  // Find texts that share a chain, including a byte >= 0x80 (counted as a signed char).
  std::vector<std::string> same;
  // Recomputes the chain number instead of asking the cache. If the cache's hash or its chain
  // count changes, this line must change with it; otherwise the test may still pass while its
  // texts no longer share a chain.
  const uint32_t target = qz::djb2("\xC3\xA9t\xC3\xA9", qz::Djb2Bytes::kSigned) % 1024;
  same.push_back("\xC3\xA9t\xC3\xA9");
  // About one candidate in 1024 lands in the target chain if the hash spreads evenly, so finding
  // three more takes roughly 3000 tries. The loop has no other bound.
  for (int i = 0; same.size() < 4; ++i) {
    std::string s = "k" + std::to_string(i);
    if (qz::djb2(s, qz::Djb2Bytes::kSigned) % 1024 == target) same.push_back(s);
  }
  Cache c(embedding_cache_create(3));
  // Four texts go into three places, so the last put pushes out same[0].
  for (size_t i = 0; i < same.size(); ++i) put(c.get(), same[i].c_str(), {float(i)});
  // The first was evicted from the middle of the chain; the others are all found.
  EXPECT_TRUE(got(c.get(), same[0].c_str()).empty());
  // Reading in index order also sets up the next step: afterwards same[3] is the most recent and
  // same[1] the least.
  for (size_t i = 1; i < same.size(); ++i)
    EXPECT_EQ(got(c.get(), same[i].c_str()), std::vector<float>{float(i)}) << same[i];
  put(c.get(), same[0].c_str(), {100});  // evicts same[1], the least recent
  EXPECT_TRUE(got(c.get(), same[1].c_str()).empty());
  EXPECT_EQ(got(c.get(), same[0].c_str()), std::vector<float>{100});
}

TEST(EmbeddingCache, CountersBadArgumentsAndClear) {
  Cache c(embedding_cache_create(4));
  put(c.get(), "a", {1});
  got(c.get(), "a");
  got(c.get(), "a");
  got(c.get(), "zz");
  size_t dim;
  const float* p;
  float one = 1;
  // Calls with bad arguments must count neither as hits nor as misses. The totals below stay at
  // the two hits on "a" and the single miss on "zz".
  EXPECT_EQ(embedding_cache_get(c.get(), nullptr, &dim, &p), -1);
  EXPECT_EQ(embedding_cache_get(c.get(), "a", nullptr, &p), -1);
  EXPECT_EQ(embedding_cache_get(nullptr, "a", &dim, &p), -1);
  EXPECT_EQ(embedding_cache_put(c.get(), "b", 0, &one), -1);
  EXPECT_EQ(embedding_cache_put(c.get(), "b", 1, nullptr), -1);
  EXPECT_EQ(embedding_cache_put(c.get(), nullptr, 1, &one), -1);
  EXPECT_EQ(embedding_cache_put(nullptr, "b", 1, &one), -1);
  size_t n = 9;
  uint64_t hits = 9, misses = 9;
  embedding_cache_stats(c.get(), &n, &hits, &misses);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(hits, 2u);
  EXPECT_EQ(misses, 1u);

  embedding_cache_clear(c.get());
  embedding_cache_stats(c.get(), &n, &hits, &misses);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(hits, 0u);
  EXPECT_EQ(misses, 0u);
  EXPECT_TRUE(got(c.get(), "a").empty());
  put(c.get(), "a", {2});  // usable after clear
  EXPECT_EQ(got(c.get(), "a"), std::vector<float>{2});

  // With a null cache, stats must leave the outputs alone, so n keeps its 5.
  n = 5;
  embedding_cache_stats(nullptr, &n, &hits, &misses);
  EXPECT_EQ(n, 5u);
  embedding_cache_clear(nullptr);
  embedding_cache_destroy(nullptr);
}

// ---- Services with a backend ----

TEST(EmbeddingServiceBackends, HostedProviderAnswersMissesAndFillsTheCache) {
  auto http = std::make_shared<qz_test::FakeHttp>(3);
  http->set_vector("hello", {1, 2, 3});
  QZ_EmbeddingConfig c = config_with(QZ_EMBEDDING_PROVIDER_OPENAI);
  c.api_key = strdup("sk-embed");
  Service s(qz::embedding::create_with_backends(&c, http, nullptr));
  embedding_config_free(&c);
  ASSERT_NE(s, nullptr);
  // Round one goes to the fake and fills the cache; round two is answered from it. Both rounds
  // hand out a separate buffer that the caller frees, so freeing the first must not harm the
  // cached copy.
  for (int round = 0; round < 2; ++round) {
    float* v = nullptr;
    size_t dim = 0;
    ASSERT_EQ(embedding_generate(s.get(), "hello", &dim, &v), 0);
    EXPECT_EQ(std::vector<float>(v, v + dim), (std::vector<float>{1, 2, 3}));
    std::free(v);
  }
  EXPECT_EQ(http->request_count(), 1u) << "the second call is a cache hit";
  const auto req = http->requests()[0];
  EXPECT_EQ(req.url, "https://api.openai.com/v1/embeddings");
  // The API key must not leak into the request body.
  EXPECT_EQ(req.body.find("sk-embed"), std::string::npos);
}

TEST(EmbeddingServiceBackends, BatchUsesCacheThenOneRequestPerChunk) {
  auto http = std::make_shared<qz_test::FakeHttp>(2);
  QZ_EmbeddingConfig c = config_with(QZ_EMBEDDING_PROVIDER_GOOGLE);
  c.batch_size = 2;
  c.model = strdup("emb-1");
  Service s(qz::embedding::create_with_backends(&c, http, nullptr));
  embedding_config_free(&c);
  float* v = nullptr;
  size_t dim = 0;
  ASSERT_EQ(embedding_generate(s.get(), "b", &dim, &v), 0);  // b is cached now
  std::free(v);
  const char* texts[] = {"a", "b", "c", "d", "e"};
  size_t* dims = nullptr;
  float** vecs = nullptr;
  // The result counts filled slots, cached ones included. Chunks are cut by position in the input,
  // not from the misses alone: grouping the misses a, c, d, e in twos would need only two requests
  // here instead of three.
  ASSERT_EQ(embedding_generate_batch(s.get(), texts, 5, &dims, &vecs), 5);
  // Chunks {a,b} {c,d} {e}: b came from the cache, so three requests after the first.
  EXPECT_EQ(http->request_count(), 4u);
  EXPECT_EQ(http->requests()[1].url,
            "https://generativelanguage.googleapis.com/v1beta/models/emb-1:batchEmbedContents");
  for (size_t i = 0; i < 5; ++i) {
    ASSERT_EQ(dims[i], 2u);
    EXPECT_EQ(std::vector<float>(vecs[i], vecs[i] + 2), qz_test::derived_vector(texts[i], 2));
    std::free(vecs[i]);
  }
  std::free(dims);
  std::free(vecs);
}

TEST(EmbeddingServiceBackends, FailuresAndWrongDimensionsGiveMinusOne) {
  auto http = std::make_shared<qz_test::FakeHttp>(4);
  QZ_EmbeddingConfig c = config_with(QZ_EMBEDDING_PROVIDER_CUSTOM);
  // A nonzero dimension is enforced against the answer. The default 0 accepts whatever length
  // arrives, as the other tests here rely on.
  c.embedding_dimension = 3;  // the fake answers 4 floats
  Service s(qz::embedding::create_with_backends(&c, http, nullptr));
  float* v = nullptr;
  size_t dim = 0;
  EXPECT_EQ(embedding_generate(s.get(), "x", &dim, &v), -1);
  const char* texts[] = {"x", "y"};
  size_t* dims = reinterpret_cast<size_t*>(1);
  float** vecs = reinterpret_cast<float**>(1);
  EXPECT_EQ(embedding_generate_batch(s.get(), texts, 2, &dims, &vecs), -1);
  EXPECT_EQ(dims, nullptr);
  EXPECT_EQ(vecs, nullptr);

  QZ_EmbeddingConfig ok = config_with(QZ_EMBEDDING_PROVIDER_OPENAI);
  Service s2(qz::embedding::create_with_backends(&ok, http, nullptr));
  // This service has no fixed dimension, so the failure below comes from the request itself and
  // not from a length mismatch.
  http->fail_on("boom");
  EXPECT_EQ(embedding_generate(s2.get(), "boom", &dim, &v), -1);
  // NONE is refused even when an HTTP backend is supplied.
  QZ_EmbeddingConfig none = config_with(QZ_EMBEDDING_PROVIDER_NONE);
  EXPECT_EQ(qz::embedding::create_with_backends(&none, http, nullptr), nullptr);
}

TEST(EmbeddingServiceBackends, HuggingFaceEmbedsThroughTheLocalRuntime) {
  auto rt = std::make_shared<qz_test::FakeRuntime>(3);
  QZ_EmbeddingConfig c = config_with(QZ_EMBEDDING_PROVIDER_HUGGINGFACE);
  c.enable_cache = 0;
  Service s(qz::embedding::create_with_backends(&c, nullptr, rt));
  // The null text in the middle must not fail the batch: its slot stays empty, its neighbours are
  // embedded, and the result is 2.
  const char* texts[] = {"p", nullptr, "q"};
  size_t* dims = nullptr;
  float** vecs = nullptr;
  ASSERT_EQ(embedding_generate_batch(s.get(), texts, 3, &dims, &vecs), 2);
  EXPECT_EQ(dims[1], 0u);
  EXPECT_EQ(vecs[1], nullptr);
  EXPECT_EQ(std::vector<float>(vecs[2], vecs[2] + 3), qz_test::derived_vector("q", 3));
  // Slot 1 is null, and free accepts null, so the loop needs no check.
  for (size_t i = 0; i < 3; ++i) std::free(vecs[i]);
  std::free(dims);
  std::free(vecs);
  // "p" was embedded a moment ago, but with the cache off the call has to reach the runtime and
  // meet the failure.
  rt->fail = true;
  float* v = nullptr;
  size_t dim = 0;
  EXPECT_EQ(embedding_generate(s.get(), "p", &dim, &v), -1);
}

TEST(EmbeddingServiceBackends, DamagedProviderAnswersAreRefused) {
  auto http = std::make_shared<qz_test::FakeHttp>();
  QZ_EmbeddingConfig c = config_with(QZ_EMBEDDING_PROVIDER_OPENAI);
  // With the cache on, the vectors from the first good row would answer "a" and "b" in all later
  // rows, and the damaged bodies would never be read.
  c.enable_cache = 0;
  Service s(qz::embedding::create_with_backends(&c, http, nullptr));
  const char* texts[] = {"a", "b"};
  const std::string whole =
      R"({"data":[{"index":1,"embedding":[3,4]},{"index":0,"embedding":[1,2]}]})";
  // The batch field is the expected result for two texts, so valid indexes are 0 and 1. The first
  // row lists its items in reverse, which shows that vectors are placed by index: "a" gets {1, 2}
  // although it comes second in the body. In the other rows one bad item refuses the whole answer,
  // even when the other item is good.
  struct Case {
    const char* name;
    std::string body;
    int batch;
  } cases[] = {
      {"whole", whole, 2},
      {"repeated index", R"({"data":[{"index":0,"embedding":[1]},{"index":0,"embedding":[2]}]})",
       -1},
      {"index past the end",
       R"({"data":[{"index":2,"embedding":[1]},{"index":0,"embedding":[2]}]})", -1},
      {"negative index", R"({"data":[{"index":-1,"embedding":[1]},{"index":0,"embedding":[2]}]})",
       -1},
      {"one vector short", R"({"data":[{"index":0,"embedding":[1]}]})", -1},
      {"empty vector", R"({"data":[{"embedding":[]},{"embedding":[1]}]})", -1},
      {"string in vector", R"({"data":[{"embedding":["1"]},{"embedding":[1]}]})", -1},
      {"no data", R"({"error":"x"})", -1},
  };
  for (const Case& k : cases) {
    http->answer_with(200, k.body);
    size_t* dims = nullptr;
    float** vecs = nullptr;
    EXPECT_EQ(embedding_generate_batch(s.get(), texts, 2, &dims, &vecs), k.batch) << k.name;
    if (k.batch > 0) {
      EXPECT_EQ(std::vector<float>(vecs[0], vecs[0] + dims[0]), (std::vector<float>{1, 2}));
      EXPECT_EQ(std::vector<float>(vecs[1], vecs[1] + dims[1]), (std::vector<float>{3, 4}));
      for (size_t i = 0; i < 2; ++i) std::free(vecs[i]);
      std::free(dims);
      std::free(vecs);
    } else {
      // A refused batch leaves nothing for the caller to free.
      EXPECT_EQ(dims, nullptr) << k.name;
    }
  }
  // Runs from the empty body up to the answer without its final brace, so no partly received JSON
  // may produce vectors.
  for (size_t n = 0; n < whole.size(); ++n) {  // every cut of a good answer
    http->answer_with(200, whole.substr(0, n));
    size_t* dims = nullptr;
    float** vecs = nullptr;
    EXPECT_EQ(embedding_generate_batch(s.get(), texts, 2, &dims, &vecs), -1) << n;
  }
  // The body is the good answer again, so the status 500 alone must cause the refusal.
  http->answer_with(500, whole);
  float* v = nullptr;
  size_t dim = 0;
  EXPECT_EQ(embedding_generate(s.get(), "a", &dim, &v), -1);
}

}  // namespace

}  // namespace embedding_test
