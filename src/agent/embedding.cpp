// The embedding service and the public face of its cache.
#include "agent/embedding.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "agent/embedding.hpp"
#include "agent/vector_cache.hpp"
#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/enum_arg.hpp"

namespace {
// Turns texts into float vectors, asking a cache first and a backend second. make_service builds a
// service that owns copies of its configuration strings and, if enabled, a cache;
// embedding_generate and embedding_generate_batch then look in that cache, send the misses through
// ask_backend and store what comes back. The configured provider decides the backend: an HTTP
// transport for the hosted ones, a model runtime for Hugging Face. The embedding_cache functions
// expose the same kind of cache to C callers on its own, without a service.
constexpr size_t kEmbeddingCacheBuckets = 1024;
}

// Gives C callers a handle around the C++ cache. The bucket count is fixed, so max_size is the one
// setting a caller controls.
struct QZ_EmbeddingCache {
  explicit QZ_EmbeddingCache(size_t max_size) : cache(kEmbeddingCacheBuckets, max_size) {}
  qz::model::VectorCache cache;
};

// Owns its strings and its cache, while the two backends are shared pointers that several services
// may hold together.
struct QZ_EmbeddingService {
  QZ_EmbeddingConfig config{};  // the strings are the service's own copies
  QZ_EmbeddingCache* cache = nullptr;
  char* last_error = nullptr;  // no operation sets it
  std::shared_ptr<qz::model::HttpTransport> transport;
  std::shared_ptr<qz::model::ModelRuntime> runtime;

  ~QZ_EmbeddingService() {
    embedding_cache_destroy(cache);
    embedding_config_free(&config);
    std::free(last_error);
  }
};

namespace {

// Works on the raw integer because a C caller can store a number outside the enumeration, and
// embedding_generate_batch has a branch for that case.
uint32_t provider_of(const QZ_EmbeddingConfig& c) { return qz::raw_enum(c.provider); }

bool is_hosted(uint32_t p) {
  return p == QZ_EMBEDDING_PROVIDER_OPENAI || p == QZ_EMBEDDING_PROVIDER_CUSTOM ||
         p == QZ_EMBEDDING_PROVIDER_GOOGLE;
}

// ask_backend dereferences the transport or the runtime without testing it, so callers must see
// true here first. NONE and numbers outside the enumeration give false.
bool has_backend(const QZ_EmbeddingService& s) {
  const uint32_t p = provider_of(s.config);
  if (is_hosted(p)) return s.transport != nullptr;
  return p == QZ_EMBEDDING_PROVIDER_HUGGINGFACE && s.runtime != nullptr;
}

// Vectors of `texts` from the service's backend; false on any failure, or a vector whose length
// differs from a configured embedding_dimension.
bool ask_backend(QZ_EmbeddingService& s, const std::vector<std::string_view>& texts,
                 std::vector<std::vector<float>>* out) {
  const uint32_t p = provider_of(s.config);
  bool ok = false;
  if (is_hosted(p)) {
    qz::model::EmbedEndpoint ep;
    // OpenAI and custom providers share one wire format; Google alone has its own.
    ep.wire = p == QZ_EMBEDDING_PROVIDER_GOOGLE ? qz::model::EmbedWire::kGoogle
                                                : qz::model::EmbedWire::kOpenAI;
    // A null string leaves the endpoint's own default in place.
    if (s.config.base_url != nullptr) ep.url = s.config.base_url;
    if (s.config.api_key != nullptr) ep.api_key = s.config.api_key;
    if (s.config.model != nullptr) ep.model = s.config.model;
    ep.timeout_seconds = s.config.timeout_seconds;
    ok = qz::model::embed_over_http(*s.transport, ep, texts, out);
  } else {
    // The callers pair answers with texts by position, so a runtime answer of another length is
    // refused.
    ok = s.runtime->embed(texts, out) && out->size() == texts.size();
  }
  if (!ok) return false;
  // One bad vector rejects the whole request. With embedding_dimension 768, a vector of 384 floats
  // gives false; with 0, any length but zero passes.
  for (const auto& v : *out) {
    if (v.empty()) return false;
    if (s.config.embedding_dimension != 0 && v.size() != s.config.embedding_dimension) return false;
  }
  return true;
}

QZ_EmbeddingService* make_service(const QZ_EmbeddingConfig* config,
                                  std::shared_ptr<qz::model::HttpTransport> transport,
                                  std::shared_ptr<qz::model::ModelRuntime> runtime) {
  if (config == nullptr) return nullptr;
  const uint32_t p = provider_of(*config);
  if (p == QZ_EMBEDDING_PROVIDER_NONE) return nullptr;
  if (is_hosted(p) && transport == nullptr) return nullptr;  // they need the HTTP client
  return qz::guarded<QZ_EmbeddingService*>(nullptr, [&]() -> QZ_EmbeddingService* {
    // Held by unique_ptr until release, so an exception on the way destroys the half-built service
    // and what it owns.
    auto s = std::make_unique<QZ_EmbeddingService>();
    // This copies the caller's string pointers too. The next four lines replace them with own
    // copies, without which the destructor would free the caller's strings. A new string field
    // needs a copy here and a free in embedding_config_free.
    s->config = *config;
    s->config.api_key = qz::model::dup_c(config->api_key);
    s->config.model = qz::model::dup_c(config->model);
    s->config.base_url = qz::model::dup_c(config->base_url);
    s->config.huggingface_model_path = qz::model::dup_c(config->huggingface_model_path);
    // A null cache is a valid state: both generate functions test for it and go straight to the
    // backend.
    if (config->enable_cache != 0) s->cache = embedding_cache_create(config->cache_size);
    s->transport = std::move(transport);
    s->runtime = std::move(runtime);
    return s.release();
  });
}

}  // namespace

namespace qz::embedding {

QZ_EmbeddingService* create_with_backends(const QZ_EmbeddingConfig* config,
                                          std::shared_ptr<model::HttpTransport> transport,
                                          std::shared_ptr<model::ModelRuntime> runtime) {
  return make_service(config, std::move(transport), std::move(runtime));
}

}  // namespace qz::embedding

QZ_API QZ_EmbeddingConfig embedding_config_default(void) {
  // The zeroed fields mean null strings and no check of the vector length. Provider NONE makes
  // make_service refuse the record until the caller picks one.
  QZ_EmbeddingConfig c{};
  c.provider = QZ_EMBEDDING_PROVIDER_NONE;
  // With 250 texts, embedding_generate_batch works in chunks of 100, 100 and 50.
  c.batch_size = 100;
  c.enable_cache = 1;
  c.cache_size = 1000;
  c.timeout_seconds = 30;
  return c;
}

// Releases the strings but not the record, and serves both callers and the service destructor. The
// pointers are nulled at the end so that a second call does not free them twice.
QZ_API void embedding_config_free(QZ_EmbeddingConfig* config) {
  if (config == nullptr) return;
  qz::model::wipe_free(config->api_key);  // the credential does not outlive its record
  std::free(config->model);
  std::free(config->base_url);
  std::free(config->huggingface_model_path);
  config->api_key = config->model = config->base_url = config->huggingface_model_path = nullptr;
}

// Without backends the hosted providers are refused, and embedding_generate on the resulting
// service can answer from the cache alone.
QZ_API QZ_EmbeddingService* embedding_service_create(const QZ_EmbeddingConfig* config) {
  return make_service(config, nullptr, nullptr);
}

QZ_API void embedding_service_destroy(QZ_EmbeddingService* service) { delete service; }

// Returns 0 with a copy that the caller must free, or -1. The outputs are written last, so a
// failure leaves them as they were.
QZ_API int embedding_generate(QZ_EmbeddingService* service, const char* text, size_t* embedding_dim,
                              float** embedding) {
  if (service == nullptr || text == nullptr || embedding_dim == nullptr || embedding == nullptr)
    return -1;
  return qz::guarded(-1, [&] {
    std::vector<float> v;
    bool found = service->cache != nullptr && service->cache->cache.get_copy(text, &v);
    if (!found && has_backend(*service)) {
      std::vector<std::vector<float>> out;
      if (!ask_backend(*service, {std::string_view(text)}, &out)) return -1;
      v = std::move(out[0]);
      if (service->cache != nullptr) service->cache->cache.put(text, v.data(), v.size());
      found = true;
    }
    if (!found) return -1;
    float* copy = qz::model::malloc_floats(v);
    if (copy == nullptr) return -1;
    *embedding_dim = v.size();
    *embedding = copy;
    return 0;
  });
}

// Returns the number of vectors made, with both arrays handed to the caller, or -1 with both
// outputs null. Invalid arguments and an overflowing or failed array allocation return -1 before
// the outputs are touched.
QZ_API int embedding_generate_batch(QZ_EmbeddingService* service, const char** texts,
                                    size_t text_count, size_t** embedding_dims,
                                    float*** embeddings) {
  if (service == nullptr || texts == nullptr || embedding_dims == nullptr ||
      embeddings == nullptr || text_count == 0)
    return -1;
  size_t dims_bytes = 0, vecs_bytes = 0;
  if (!qz::checked_mul(text_count, sizeof(size_t), &dims_bytes) ||
      !qz::checked_mul(text_count, sizeof(float*), &vecs_bytes))
    return -1;
  // Zeroed slots matter twice: fail can free each slot whether or not it was filled, and a skipped
  // text reads as a null vector of length 0.
  auto* dims = static_cast<size_t*>(std::calloc(text_count, sizeof(size_t)));
  auto* vecs = static_cast<float**>(std::calloc(text_count, sizeof(float*)));
  if (dims == nullptr || vecs == nullptr) {
    std::free(dims);
    std::free(vecs);
    return -1;
  }
  *embedding_dims = dims;
  *embeddings = vecs;
  // Usable only once the outputs point at the arrays, because it clears them after freeing.
  auto fail = [&] {
    for (size_t i = 0; i < text_count; ++i) std::free(vecs[i]);
    std::free(dims);
    std::free(vecs);
    *embedding_dims = nullptr;
    *embeddings = nullptr;
    return -1;
  };
  const uint32_t p = provider_of(service->config);
  // Unlike embedding_generate, the batch fails here even when the cache holds the texts.
  if (p == QZ_EMBEDDING_PROVIDER_HUGGINGFACE && service->runtime == nullptr) return fail();
  if (!has_backend(*service)) return 0;  // a provider outside the enumeration: all empty
  const int rc = qz::guarded(-1, [&] {
    const size_t chunk = service->config.batch_size == 0 ? text_count : service->config.batch_size;
    int produced = 0;
    for (size_t start = 0; start < text_count; start += chunk) {
      // Subtracting avoids an overflow of start + chunk. For 250 texts and chunk 100, at start 200
      // the remaining 50 are fewer than 100, so end is 250.
      const size_t end = text_count - start < chunk ? text_count : start + chunk;
      std::vector<std::string_view> missed;
      std::vector<size_t> missed_at;
      for (size_t i = start; i < end; ++i) {
        // A null text is no error; its slot stays null and it is not counted.
        if (texts[i] == nullptr) continue;
        std::vector<float> v;
        if (service->cache != nullptr && service->cache->cache.get_copy(texts[i], &v)) {
          if ((vecs[i] = qz::model::malloc_floats(v)) == nullptr) return -1;
          dims[i] = v.size();
          ++produced;
        } else {
          // missed_at remembers the slot each miss came from, since hits make positions in the
          // request differ from positions in texts. A text repeated within a chunk is sent twice
          // when it misses.
          missed.emplace_back(texts[i]);
          missed_at.push_back(i);
        }
      }
      if (missed.empty()) continue;
      std::vector<std::vector<float>> out;
      // A failed chunk discards the vectors of earlier chunks as well, though those already put
      // into the cache are not withdrawn.
      if (!ask_backend(*service, missed, &out)) return -1;
      for (size_t j = 0; j < missed.size(); ++j) {
        const size_t i = missed_at[j];
        if (service->cache != nullptr)
          service->cache->cache.put(missed[j], out[j].data(), out[j].size());
        if ((vecs[i] = qz::model::malloc_floats(out[j])) == nullptr) return -1;
        dims[i] = out[j].size();
        ++produced;
      }
    }
    // Nothing produced, as when each text is null, counts as failure and makes the caller's arrays
    // go away through fail.
    return produced > 0 ? produced : -1;
  });
  return rc > 0 ? rc : fail();
}

QZ_API QZ_EmbeddingCache* embedding_cache_create(size_t max_size) {
  return qz::guarded<QZ_EmbeddingCache*>(nullptr, [&] { return new QZ_EmbeddingCache(max_size); });
}

// Returns 1 on a hit, 0 on a miss and -1 for a null argument. The pointer comes from the cache
// itself, not from a fresh copy as in embedding_generate, so the caller must not free it.
QZ_API int embedding_cache_get(QZ_EmbeddingCache* cache, const char* text, size_t* embedding_dim,
                               const float** embedding) {
  if (cache == nullptr || text == nullptr || embedding_dim == nullptr || embedding == nullptr)
    return -1;
  size_t dim = 0;
  const float* p = cache->cache.get(text, &dim);
  if (p == nullptr) return 0;
  *embedding_dim = dim;
  *embedding = p;
  return 1;
}

QZ_API int embedding_cache_put(QZ_EmbeddingCache* cache, const char* text, size_t embedding_dim,
                               const float* embedding) {
  if (cache == nullptr || text == nullptr || embedding == nullptr || embedding_dim == 0) return -1;
  return qz::guarded(-1, [&] {
    cache->cache.put(text, embedding, embedding_dim);
    return 0;
  });
}

QZ_API void embedding_cache_clear(QZ_EmbeddingCache* cache) {
  if (cache != nullptr) cache->cache.clear(true);
}

// With a null cache the three outputs are left untouched.
QZ_API void embedding_cache_stats(QZ_EmbeddingCache* cache, size_t* size, uint64_t* hits,
                                  uint64_t* misses) {
  if (cache != nullptr) cache->cache.stats(size, hits, misses);
}

QZ_API void embedding_cache_destroy(QZ_EmbeddingCache* cache) { delete cache; }
