// Automatic text embedding: texts to vectors through a cache and a provider, and database adds
// and searches by text.
#include "agent/auto_embed.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/auto_embed.hpp"
#include "agent/vector_cache.hpp"
#include "core/capi.hpp"
#include "core/clock.hpp"
#include "core/enum_arg.hpp"
#include "schema/vector.h"
#include "search/fetch_hits.hpp"

namespace {
constexpr size_t kAutoEmbedCacheBuckets = 4096;
constexpr size_t kDefaultDimension = 1536;
constexpr size_t kDefaultCacheEntries = 10000;
constexpr size_t kDefaultMaxTextLength = 8192;
constexpr int kDefaultBatchSize = 32;
}  // namespace

// The settings are written once by create_with_transport and then read without a lock; the
// counters change with every call and are guarded by stats_mutex.
struct QZ_AutoEmbedder {
  uint32_t provider = QZ_EMBED_PROVIDER_OPENAI;
  std::string api_key, model_name, base_url;
  size_t dimension = kDefaultDimension;
  size_t max_text_length = kDefaultMaxTextLength;
  size_t batch_size = kDefaultBatchSize;
  std::unique_ptr<qz::model::VectorCache> cache;
  std::shared_ptr<qz::model::HttpTransport> transport;

  // Held only while counters are changed or copied, never across a cache lookup or a service
  // request, so a slow request does not hold up other callers' counting.
  std::mutex stats_mutex;
  uint64_t total_embeddings = 0, cache_hits = 0, cache_misses = 0, api_calls = 0, api_errors = 0;
  double total_latency_ms = 0;

  // The destructor's body runs before the members are destroyed, so the key's characters are wiped
  // while the string still owns them.
  ~QZ_AutoEmbedder() { qz::model::wipe(api_key); }
};

namespace {

// The limit counts bytes: with the default 8192, a 9000-byte text yields its first 8192 bytes. The
// view points into the caller's text, which must outlive it. As the cut text is also the cache
// key, two texts that differ only after the limit share one cached vector.
std::string_view cut(const QZ_AutoEmbedder& e, const char* text) {
  std::string_view t(text);
  return t.size() > e.max_text_length ? t.substr(0, e.max_text_length) : t;
}

// One service attempt for `texts` (a single text or a chunk's misses), counted as one call with
// its latency; false, counted as an error, when it fails.
bool ask_service(QZ_AutoEmbedder& e, const std::vector<std::string_view>& texts,
                 std::vector<std::vector<float>>* out) {
  const uint64_t start = qz::monotonic_ns();
  bool ok = false;
  // With no transport `ok` stays false, and the attempt is still counted below as a call and an
  // error.
  if (e.transport != nullptr) {
    qz::model::EmbedEndpoint ep;
    // Every provider other than Google and Hugging Face is spoken to in the OpenAI wire format.
    ep.wire = e.provider == QZ_EMBED_PROVIDER_GOOGLE        ? qz::model::EmbedWire::kGoogle
              : e.provider == QZ_EMBED_PROVIDER_HUGGINGFACE ? qz::model::EmbedWire::kHuggingFace
                                                            : qz::model::EmbedWire::kOpenAI;
    ep.url = e.base_url;
    ep.api_key = e.api_key;
    ep.model = e.model_name;
    // The provider is the raw number from the config, so one above QZ_EMBED_PROVIDER_CUSTOM fails
    // here before a request is made.
    ok = e.provider <= QZ_EMBED_PROVIDER_CUSTOM &&
         qz::model::embed_over_http(*e.transport, ep, texts, out);
    // A single vector of the wrong size fails the whole answer, so none of its vectors reaches the
    // cache or the database. In a batch this sends each missed text back for its own attempt.
    if (ok)
      for (const auto& v : *out) ok = ok && v.size() == e.dimension;
  }
  const double elapsed = qz::ms_since(start);
  std::lock_guard lock(e.stats_mutex);
  ++e.api_calls;
  if (!ok) ++e.api_errors;
  e.total_latency_ms += elapsed;
  return ok;
}

// The cache's answer for an already cut text, counted as a hit; nullopt otherwise, counted as a
// miss when `count_miss` is set and there is a cache. (A batch's first look counts only its hits:
// each text it misses is counted once, by its own single attempt.)
std::optional<std::vector<float>> from_cache(QZ_AutoEmbedder& e, std::string_view text,
                                             bool count_miss) {
  if (e.cache == nullptr) return std::nullopt;
  std::vector<float> v;
  const bool hit = e.cache->get_copy(text, &v);
  std::lock_guard lock(e.stats_mutex);
  if (!hit) {
    if (count_miss) ++e.cache_misses;
    return std::nullopt;
  }
  // A hit counts as an embedding too, so total_embeddings covers both cached and freshly made
  // vectors.
  ++e.total_embeddings;
  ++e.cache_hits;
  return v;
}

void count_embedded(QZ_AutoEmbedder& e) {
  std::lock_guard lock(e.stats_mutex);
  ++e.total_embeddings;
}

// The vector of one text, nullopt when it cannot be had. Throws std::bad_alloc.
std::optional<std::vector<float>> embed_one(QZ_AutoEmbedder& e, const char* text) {
  const std::string_view t = cut(e, text);
  if (auto hit = from_cache(e, t, true)) return hit;
  if (e.transport == nullptr) {
    // No HTTP client: the attempt fails before it starts.
    std::lock_guard lock(e.stats_mutex);
    // The miss was already counted by from_cache. No latency is added here, but the call still
    // enters the divisor of the average in auto_embed_get_stats.
    ++e.api_calls;
    ++e.api_errors;
    return std::nullopt;
  }
  std::vector<std::vector<float>> out;
  // A failure leaves nothing in the cache, so the next call for the same text asks the service
  // again.
  if (!ask_service(e, {t}, &out)) return std::nullopt;
  // The put must come before the return below, which moves the vector out of `out[0]`.
  if (e.cache != nullptr) e.cache->put(t, out[0].data(), out[0].size());
  count_embedded(e);
  return std::move(out[0]);
}

// The pair is stored only when both halves are present; a key without a value, or the reverse, is
// dropped and the row is added without metadata.
int add_vector(QZ_Database* db, const std::vector<float>& v, const char* key, const char* value) {
  if (key != nullptr && value != nullptr)
    return db_add_vector_with_metadata(db, v.data(), v.size(), key, value);
  return db_add_vector(db, v.data(), v.size());
}

}  // namespace

namespace qz::auto_embed {

QZ_AutoEmbedder* create_with_transport(const QZ_AutoEmbedConfig* config,
                                       std::shared_ptr<model::HttpTransport> transport) {
  if (config == nullptr) return nullptr;
  return guarded<QZ_AutoEmbedder*>(nullptr, [&] {
    // Held by a unique_ptr until the end, so a string copy that throws does not leak the
    // half-built embedder.
    auto e = std::make_unique<QZ_AutoEmbedder>();
    e->provider = raw_enum(config->provider);
    if (config->api_key != nullptr) e->api_key = config->api_key;
    if (config->model_name != nullptr) e->model_name = config->model_name;
    if (config->base_url != nullptr) e->base_url = config->base_url;
    e->dimension = config->dimension == 0 ? kDefaultDimension : config->dimension;
    e->max_text_length =
        config->max_text_length == 0 ? kDefaultMaxTextLength : config->max_text_length;
    // Zero and negative sizes become 32. The result is at least 1, which the loop in
    // auto_embed_add_texts needs, since it advances by this amount.
    e->batch_size =
        static_cast<size_t>(config->batch_size <= 0 ? kDefaultBatchSize : config->batch_size);
    if (config->cache_embeddings != 0) {
      const size_t cap =
          config->max_cache_entries == 0 ? kDefaultCacheEntries : config->max_cache_entries;
      try {
        e->cache = std::make_unique<model::VectorCache>(kAutoEmbedCacheBuckets, cap);
      } catch (const std::bad_alloc&) {
        e->cache.reset();  // an embedder without a cache still works
      }
    }
    e->transport = std::move(transport);
    return e.release();
  });
}

}  // namespace qz::auto_embed

QZ_API void auto_embed_config_init(QZ_AutoEmbedConfig* config) {
  if (config == nullptr) return;
  *config = QZ_AutoEmbedConfig{};
  config->provider = QZ_EMBED_PROVIDER_OPENAI;
  config->dimension = kDefaultDimension;
  // Create replaces a zero in the size fields by its default but takes a zero here as "no cache",
  // so a config that is only zeroed gets an embedder without one.
  config->cache_embeddings = 1;
  config->max_cache_entries = kDefaultCacheEntries;
  config->max_text_length = kDefaultMaxTextLength;
  config->batch_size = kDefaultBatchSize;
}

QZ_API QZ_AutoEmbedder* auto_embed_create(const QZ_AutoEmbedConfig* config) {
  return qz::auto_embed::create_with_transport(config, nullptr);
}

QZ_API void auto_embed_destroy(QZ_AutoEmbedder* embedder) { delete embedder; }

QZ_API float* auto_embed_text(QZ_AutoEmbedder* embedder, const char* text, size_t* out_dimension) {
  if (embedder == nullptr || text == nullptr || out_dimension == nullptr) return nullptr;
  return qz::guarded<float*>(nullptr, [&]() -> float* {
    auto v = embed_one(*embedder, text);
    if (!v) return nullptr;
    float* p = qz::model::malloc_floats(*v);
    // Written only on success; on failure the caller's value is left as it was.
    if (p != nullptr) *out_dimension = v->size();
    return p;
  });
}

QZ_API int auto_embed_add_text(QZ_AutoEmbedder* embedder, QZ_Database* db, const char* text,
                               const char* metadata_key, const char* metadata_value) {
  if (embedder == nullptr || db == nullptr || text == nullptr) return -1;
  return qz::guarded(-1, [&] {
    auto v = embed_one(*embedder, text);
    if (!v) return -1;
    return add_vector(db, *v, metadata_key, metadata_value);
  });
}

// Returns how many rows were added, so 0 means that every text was passed over or failed, while -1
// means bad arguments or an exception before the first add.
QZ_API int auto_embed_add_texts(QZ_AutoEmbedder* embedder, QZ_Database* db, const char** texts,
                                size_t count, const char** metadata_keys,
                                const char** metadata_values) {
  if (embedder == nullptr || db == nullptr || texts == nullptr || count == 0) return -1;
  QZ_AutoEmbedder& e = *embedder;
  size_t added = 0;
  try {
    std::vector<std::optional<std::vector<float>>> vecs;
    std::vector<std::string_view> missed;
    std::vector<size_t> missed_at;
    for (size_t start = 0; start < count; start += e.batch_size) {
      // The last chunk takes what is left: 70 texts with a batch size of 32 go as 32, 32 and 6.
      const size_t n = count - start < e.batch_size ? count - start : e.batch_size;
      vecs.assign(n, std::nullopt);
      missed.clear();
      missed_at.clear();
      for (size_t j = 0; j < n; ++j) {
        const char* t = texts[start + j];
        // A null text keeps its empty slot, so the later positions still match `texts` and the
        // metadata arrays.
        if (t == nullptr) continue;
        // Misses are not counted yet: they are added below if the batch succeeds, or by embed_one
        // if it fails.
        vecs[j] = from_cache(e, cut(e, t), false);
        if (!vecs[j]) {
          missed.push_back(cut(e, t));
          // Maps a place in the request back to its slot in the chunk: with slot 0 cached and slot
          // 2 null out of four, missed_at is {1, 3}.
          missed_at.push_back(j);
        }
      }
      if (!missed.empty()) {
        std::vector<std::vector<float>> out;
        if (ask_service(e, missed, &out)) {
          if (e.cache != nullptr) {
            // This lock must end before the loop below, because count_embedded takes the same
            // non-recursive mutex.
            std::lock_guard lock(e.stats_mutex);
            e.cache_misses += missed.size();
          }
          for (size_t m = 0; m < missed.size(); ++m) {
            if (e.cache != nullptr) e.cache->put(missed[m], out[m].data(), out[m].size());
            count_embedded(e);
            vecs[missed_at[m]] = std::move(out[m]);
          }
        } else {
          // The batch failed: each missed text gets its own attempt.
          for (size_t j : missed_at) vecs[j] = embed_one(e, texts[start + j]);
        }
      }
      // Rows are added only after the whole chunk is resolved, so they go in input order however
      // hits and misses were mixed.
      for (size_t j = 0; j < n; ++j) {
        if (!vecs[j]) continue;
        const size_t i = start + j;
        const bool pair = metadata_keys != nullptr && metadata_values != nullptr &&
                          metadata_keys[i] != nullptr && metadata_values[i] != nullptr;
        // A refused add is left out of the count and does not stop the remaining texts.
        if (add_vector(db, *vecs[j], pair ? metadata_keys[i] : nullptr,
                       pair ? metadata_values[i] : nullptr) == 0)
          ++added;
      }
    }
  } catch (...) {
    // Rows already added stay in the database, so their number is reported rather than -1.
    return added > 0 ? static_cast<int>(added) : -1;
  }
  return static_cast<int>(added);
}

QZ_API int auto_embed_search_text(QZ_AutoEmbedder* embedder, const QZ_Database* db,
                                  const char* text, size_t k, int distance_type,
                                  size_t* out_indices, float* out_distances, size_t* out_count) {
  if (embedder == nullptr || db == nullptr || text == nullptr || k == 0 || out_count == nullptr)
    return -1;
  // Checked before embedding, so a bad distance type costs no service call.
  if (!qz::valid_distance_raw(distance_type)) return -1;
  return qz::guarded(-1, [&] {
    auto v = embed_one(*embedder, text);
    if (!v) return -1;
    // No more hits than rows can come back, so a huge k costs no huge array. An empty database
    // is still asked (one slot), so it counts the query and answers as it does.
    qz::SearchHits hits;
    if (qz::fetch::search(hits, db, v->data(), k, distance_type) < 0) return -1;
    for (size_t i = 0; i < hits.size(); ++i) {
      // Either output array may be null independently of the other; only the slots of actual hits
      // are written.
      if (out_indices != nullptr) out_indices[i] = hits[i].id;
      if (out_distances != nullptr) out_distances[i] = hits[i].distance;
    }
    *out_count = hits.size();
    return 0;
  });
}

QZ_API int auto_embed_get_stats(QZ_AutoEmbedder* embedder, QZ_AutoEmbedStats* stats) {
  if (embedder == nullptr || stats == nullptr) return -1;
  // One lock over the whole copy keeps the figures consistent with each other.
  std::lock_guard lock(embedder->stats_mutex);
  stats->total_embeddings = embedder->total_embeddings;
  stats->cache_hits = embedder->cache_hits;
  stats->cache_misses = embedder->cache_misses;
  stats->api_calls = embedder->api_calls;
  stats->api_errors = embedder->api_errors;
  // Averaged over all attempts, failed ones included: 600 ms over 3 calls gives 200, and no calls
  // gives 0 instead of a division by zero.
  stats->avg_latency_ms =
      embedder->api_calls == 0 ? 0.0 : embedder->total_latency_ms / embedder->api_calls;
  return 0;
}

// Only the cached vectors are affected; the statistics keep their values.
QZ_API void auto_embed_clear_cache(QZ_AutoEmbedder* embedder) {
  if (embedder != nullptr && embedder->cache != nullptr) embedder->cache->clear(false);
}
