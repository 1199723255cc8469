// The inference module: texts in, texts out, over one database and the engine's own embedder.
#include "agent/inference.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/auto_embed.hpp"
#include "agent/inference.hpp"
#include "core/capi.hpp"
#include "core/enum_arg.hpp"
#include "schema/search_hits.hpp"
#include "schema/vector.h"
#include "storage/database.h"
#include "storage/database_face.hpp"

namespace {
// Turns texts into vectors with the engine's own embedder and stores or searches them in a
// borrowed database, so callers deal only in text. Add, upsert and search check their arguments,
// then lock the engine's mutex inside qz::guarded, embed the text and call the database. The text
// is stored as metadata beside its vector, which is how a search can hand back readable results.
// Those results hold copies that the caller releases with inference_free_results.
constexpr const char* kTextKey = "_text";
constexpr const char* kMetaKey = "_meta";
constexpr const char* kDefaultModel = "text-embedding-3-small";
}  // namespace

struct QZ_InferenceEngine {
  QZ_Database* db = nullptr;  // borrowed
  QZ_AutoEmbedder* embedder = nullptr;
  int distance_type = QZ_DISTANCE_COSINE;
  size_t dimension = 0;
  // Held across both the embedding and the database call, so a slow embedding holds up other calls
  // on the same engine.
  std::mutex mutex;

  // Leaves db alone because it is borrowed. Also runs with a null embedder when creation fails.
  ~QZ_InferenceEngine() { auto_embed_destroy(embedder); }
};

namespace {

// The embedder's array is released with std::free, so the default delete of unique_ptr must not be
// used.
struct FloatsFree {
  void operator()(float* p) const { std::free(p); }
};
using FloatArray = std::unique_ptr<float, FloatsFree>;

// Owns the array at once, so each early return frees it. Callers test for null before they use
// dim.
FloatArray embed(QZ_InferenceEngine& eng, const char* text, size_t* dim) {
  return FloatArray(auto_embed_text(eng.embedder, text, dim));
}

// The stored pairs of a text: "_text", then "_meta" when the JSON text is given and not empty.
size_t pairs_of(const char* text, const char* meta, const char* keys[2], const char* values[2]) {
  // Only pointers are stored, so text and meta must outlive the database call. With one pair,
  // keys[1] and values[1] stay unset, and the returned count must go along with the arrays.
  keys[0] = kTextKey;
  values[0] = text;
  if (meta == nullptr || *meta == '\0') return 1;
  keys[1] = kMetaKey;
  values[1] = meta;
  return 2;
}

// Engine mutex held. The row number, or -1.
int add_locked(QZ_InferenceEngine& eng, const char* text, const char* meta) {
  size_t dim = 0;
  FloatArray v = embed(eng, text, &dim);
  if (!v) return -1;
  const char* keys[2];
  const char* values[2];
  const size_t n = pairs_of(text, meta, keys, values);
  size_t id = 0;
  if (qz::db::insert_with_id(eng.db, v.get(), dim, keys, values, n, &id) != 0) return -1;
  // A larger id does not fit the int result; after a cast it could pass for an error or another
  // row.
  if (id > static_cast<size_t>(std::numeric_limits<int>::max())) return -1;
  return static_cast<int>(id);
}

// The copy belongs to the result, so it outlives the hits it was read from.
char* copy_value(const QZ_Vector* v, const char* key) {
  const char* s = v != nullptr ? vector_get_metadata(v, key) : nullptr;
  return qz::model::dup_c(s);
}

// Engine mutex held. Returns how many results were written, at most the smaller of k and the row
// count, or at most 1 when there are no rows.
int search_locked(QZ_InferenceEngine& eng, const char* query, size_t k, const char* filter,
                  bool filtered, QZ_InferenceResult* results) {
  // Creation stores the configured value unchecked, so it is tested here, before the enum cast and
  // before an embedding is spent on it.
  if (!qz::valid_distance_raw(eng.distance_type)) return -1;
  size_t dim = 0;
  FloatArray v = embed(eng, query, &dim);
  if (!v) return -1;
  // Sized by the rows, not by k; an empty database is still asked, so it answers as it does.
  const size_t room = std::max<size_t>(1, std::min(k, database_count(eng.db)));
  // With k = 1000000 and 3 rows, room is 3, so a huge k does not cause a huge allocation.
  qz::SearchHits hits(room);
  const auto dist = static_cast<QZ_DistanceType>(eng.distance_type);
  const int n = filtered
                    ? db_search_with_filter_expr(eng.db, v.get(), room, hits.data(), dist, filter)
                    : db_search(eng.db, v.get(), room, hits.data(), dist);
  if (n < 0) return -1;
  // Capped so that the loop stays inside hits whatever count the database reports.
  const size_t got = std::min(room, static_cast<size_t>(n));
  for (size_t i = 0; i < got; ++i) {
    QZ_InferenceResult& r = results[i];
    // Overwrites the slot without freeing it, so a reused results array must go through
    // inference_free_results first.
    r = QZ_InferenceResult{};
    r.index = hits[i].id;
    r.distance = hits[i].distance;
    r.text = copy_value(hits[i].vector, kTextKey);
    r.metadata_json = copy_value(hits[i].vector, kMetaKey);
  }
  return static_cast<int>(got);
}

}  // namespace

namespace qz::inference {

namespace {

// The separate flag lets a filtered search refuse a null filter instead of quietly running
// unfiltered.
int search(QZ_InferenceEngine* eng, const char* query, size_t k, const char* filter, bool filtered,
           QZ_InferenceResult* results) {
  if (eng == nullptr || query == nullptr || k == 0 || results == nullptr) return -1;
  if (filtered && filter == nullptr) return -1;
  return qz::guarded(-1, [&] {
    std::lock_guard lock(eng->mutex);
    return search_locked(*eng, query, k, filter, filtered, results);
  });
}

}  // namespace

// db must point to a QZ_Database, since the cast cannot check it. The unique_ptr holds the engine
// until release, so a failed embedder or an exception destroys it.
QZ_InferenceEngine* create_with_transport(void* db, const QZ_InferenceConfig* config,
                                          std::shared_ptr<model::HttpTransport> transport) {
  if (db == nullptr || config == nullptr) return nullptr;
  return guarded<QZ_InferenceEngine*>(nullptr, [&]() -> QZ_InferenceEngine* {
    auto eng = std::make_unique<QZ_InferenceEngine>();
    eng->db = static_cast<QZ_Database*>(db);
    eng->distance_type = config->distance_type;
    // Zero stands for the default here and for cache_size below, matching what
    // inference_config_init sets.
    eng->dimension = config->dimension == 0 ? 1536 : config->dimension;
    QZ_AutoEmbedConfig ac;
    auto_embed_config_init(&ac);
    const char* p = config->embed_provider;
    // The match is exact: null, "Google" or an unknown name all select OpenAI.
    ac.provider = p != nullptr && std::strcmp(p, "google") == 0 ? QZ_EMBED_PROVIDER_GOOGLE
                  : p != nullptr && std::strcmp(p, "huggingface") == 0
                      ? QZ_EMBED_PROVIDER_HUGGINGFACE
                      : QZ_EMBED_PROVIDER_OPENAI;
    ac.api_key = config->api_key;
    ac.model_name = config->model != nullptr ? config->model : kDefaultModel;
    ac.dimension = eng->dimension;
    ac.cache_embeddings = 1;
    ac.max_cache_entries = config->cache_size == 0 ? 10000 : config->cache_size;
    eng->embedder = auto_embed::create_with_transport(&ac, std::move(transport));
    if (eng->embedder == nullptr) return nullptr;
    return eng.release();
  });
}

}  // namespace qz::inference

// The strings set here are literals, so the caller must not free them.
QZ_API void inference_config_init(QZ_InferenceConfig* config) {
  if (config == nullptr) return;
  config->embed_provider = "openai";
  config->api_key = nullptr;
  config->model = kDefaultModel;
  config->dimension = 1536;
  config->distance_type = QZ_DISTANCE_COSINE;
  config->cache_size = 10000;
}

QZ_API QZ_InferenceEngine* inference_create(void* db, const QZ_InferenceConfig* config) {
  return qz::inference::create_with_transport(db, config, nullptr);
}

// No other call may still be using the engine, because its mutex goes with it.
QZ_API void inference_destroy(QZ_InferenceEngine* eng) { delete eng; }

QZ_API int inference_add(QZ_InferenceEngine* eng, const char* text, const char* metadata_json) {
  if (eng == nullptr || text == nullptr) return -1;
  return qz::guarded(-1, [&] {
    std::lock_guard lock(eng->mutex);
    return add_locked(*eng, text, metadata_json);
  });
}

// One bad entry does not stop the rest: {"a", null, "b"} stores both texts and still returns -1.
// So -1 does not mean that nothing was added.
QZ_API int inference_add_batch(QZ_InferenceEngine* eng, const char** texts,
                               const char** metadata_jsons, size_t count) {
  if (eng == nullptr || texts == nullptr || count == 0) return -1;
  return qz::guarded(-1, [&] {
    // A single lock covers the whole batch, so other calls on this engine cannot slip rows in
    // between.
    std::lock_guard lock(eng->mutex);
    bool all = true;
    for (size_t i = 0; i < count; ++i) {
      if (texts[i] == nullptr) {
        all = false;
        continue;
      }
      const char* meta = metadata_jsons != nullptr ? metadata_jsons[i] : nullptr;
      if (add_locked(*eng, texts[i], meta) < 0) all = false;
    }
    return all ? 0 : -1;
  });
}

QZ_API int inference_search(QZ_InferenceEngine* eng, const char* query_text, size_t k,
                            QZ_InferenceResult* results) {
  return qz::inference::search(eng, query_text, k, nullptr, false, results);
}

QZ_API int inference_search_filtered(QZ_InferenceEngine* eng, const char* query_text, size_t k,
                                     const char* filter_expr, QZ_InferenceResult* results) {
  return qz::inference::search(eng, query_text, k, filter_expr, true, results);
}

// The caller picks the row, and the result is the database's own code, not a row number as in
// inference_add.
QZ_API int inference_upsert(QZ_InferenceEngine* eng, size_t index, const char* text,
                            const char* metadata_json) {
  if (eng == nullptr || text == nullptr) return -1;
  return qz::guarded(-1, [&] {
    std::lock_guard lock(eng->mutex);
    size_t dim = 0;
    FloatArray v = embed(*eng, text, &dim);
    if (!v) return -1;
    const char* keys[2];
    const char* values[2];
    const size_t n = pairs_of(text, metadata_json, keys, values);
    return db_upsert_with_metadata(eng->db, index, v.get(), dim, keys, values, n);
  });
}

// Frees the strings but not the array. Pass the count the search returned, since later slots were
// not written; the nulls make a repeated call free nothing.
QZ_API void inference_free_results(QZ_InferenceResult* results, size_t count) {
  if (results == nullptr) return;
  for (size_t i = 0; i < count; ++i) {
    std::free(results[i].text);
    std::free(results[i].metadata_json);
    results[i].text = nullptr;
    results[i].metadata_json = nullptr;
  }
}
