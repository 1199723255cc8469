// Embedding requests of the three wire formats, and the record helpers of the model clients.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "agent/model_json.hpp"
#include "agent/model_seams.hpp"
#include "security/crypto_internal.hpp"

namespace qz::model {

namespace {

// Turns a batch of texts into one JSON request in the chosen wire format, posts it through the
// supplied transport and reads back one vector per text. embed_over_http drives this: build makes
// the address, headers and body, the transport answers, and parse checks the count and shape
// before success is reported. The remaining functions copy, format and wipe the malloc-allocated
// strings and float arrays used in the C records.
constexpr const char* kOpenAIEmbeddings = "https://api.openai.com/v1/embeddings";
constexpr const char* kGoogleBase = "https://generativelanguage.googleapis.com/v1beta/models/";
constexpr const char* kHuggingFaceBase =
    "https://api-inference.huggingface.co/pipeline/feature-extraction/";
constexpr const char* kDefaultEmbeddingModel = "text-embedding-3-small";

HttpRequest build(const EmbedEndpoint& ep, const std::vector<std::string_view>& texts) {
  HttpRequest req;
  req.timeout_seconds = ep.timeout_seconds;
  req.headers.emplace_back("Content-Type", "application/json");
  // The fallback name applies to all three wires, not just OpenAI.
  const std::string model = ep.model.empty() ? kDefaultEmbeddingModel : ep.model;
  Json body(need(json_object()));
  switch (ep.wire) {
    case EmbedWire::kOpenAI: {
      req.url = ep.url.empty() ? kOpenAIEmbeddings : ep.url;
      set(body.get(), "model", jstr(model));
      // The array is attached before it is filled, so if a later step throws, `body` releases
      // everything built so far.
      QZ_JsonValue* input = need(json_array());
      set(body.get(), "input", input);
      for (std::string_view t : texts) push(input, jstr(t));
      if (!ep.api_key.empty()) req.headers.emplace_back("Authorization", "Bearer " + ep.api_key);
      break;
    }
    case EmbedWire::kGoogle: {
      // A configured URL is used as it stands, without the model name added; the model still
      // travels in each entry of the body.
      req.url = ep.url.empty() ? kGoogleBase + model + ":batchEmbedContents" : ep.url;
      QZ_JsonValue* requests = need(json_array());
      set(body.get(), "requests", requests);
      for (std::string_view t : texts) {
        QZ_JsonValue* r = need(json_object());
        push(requests, r);
        set(r, "model", jstr("models/" + model));
        QZ_JsonValue* content = need(json_object());
        set(r, "content", content);
        set_text_parts(content, t);
      }
      if (!ep.api_key.empty()) req.headers.emplace_back("x-goog-api-key", ep.api_key);
      break;
    }
    case EmbedWire::kHuggingFace: {
      // The model appears only in the default URL, as this body has no field for it; a configured
      // URL must itself select the model.
      req.url = ep.url.empty() ? kHuggingFaceBase + model : ep.url;
      QZ_JsonValue* inputs = need(json_array());
      set(body.get(), "inputs", inputs);
      for (std::string_view t : texts) push(inputs, jstr(t));
      if (!ep.api_key.empty()) req.headers.emplace_back("Authorization", "Bearer " + ep.api_key);
      break;
    }
  }
  req.body = to_text(body.get());
  return req;
}

bool parse(EmbedWire wire, const QZ_JsonValue* root, size_t n,
           std::vector<std::vector<float>>* out) {
  // Every slot starts empty, and read_floats refuses an empty array, so an empty slot reliably
  // means not yet filled.
  out->assign(n, {});
  if (wire == EmbedWire::kOpenAI) {
    const QZ_JsonValue* data = json_object_get(root, "data");
    if (!json_is_array(data) || json_array_length(data) != n) return false;
    for (size_t i = 0; i < n; ++i) {
      const QZ_JsonValue* item = json_array_get(data, i);
      // Answers carry their input position; without one the list order stands.
      size_t at = i;
      double idx = 0;
      if (json_get_number(json_object_get(item, "index"), &idx) == QZ_JSON_OK) {
        // Checked before the cast, since converting an out-of-range double to size_t is undefined;
        // the negated form also refuses NaN.
        if (!(idx >= 0 && idx < static_cast<double>(n))) return false;
        at = static_cast<size_t>(idx);
      }
      // Refuses a repeated position. With exactly n items and no repeats, all n slots are filled:
      // indexes 1, 0 are reordered, while 0, 0 fails.
      if (!(*out)[at].empty()) return false;
      if (!read_floats(json_object_get(item, "embedding"), &(*out)[at])) return false;
    }
    return true;
  }
  const QZ_JsonValue* list =
      wire == EmbedWire::kGoogle ? json_object_get(root, "embeddings") : root;
  if (!json_is_array(list) || json_array_length(list) != n) return false;
  for (size_t i = 0; i < n; ++i) {
    const QZ_JsonValue* item = json_array_get(list, i);
    if (wire == EmbedWire::kGoogle) item = json_object_get(item, "values");
    if (!read_floats(item, &(*out)[i])) return false;
  }
  return true;
}

}  // namespace

bool embed_over_http(HttpTransport& transport, const EmbedEndpoint& endpoint,
                     const std::vector<std::string_view>& texts,
                     std::vector<std::vector<float>>* out) {
  if (texts.empty()) return false;
  HttpRequest req = build(endpoint, texts);
  HttpResponse resp;
  HttpFailure failure = HttpFailure::kNone;
  const bool answered = transport.post(req, &resp, &failure);
  // Done before the outcome is examined, so the failure returns below also leave no credential in
  // the headers.
  for (auto& h : req.headers) wipe(h.second);
  if (!answered || resp.status < 200 || resp.status > 299) return false;
  Json root(json_parse(resp.body.c_str(), nullptr));
  return root && parse(endpoint.wire, root.get(), texts.size(), out);
}

char* dup_c(const char* s) noexcept {
  if (s == nullptr) return nullptr;
  const size_t n = std::strlen(s) + 1;
  char* p = static_cast<char*>(std::malloc(n));
  if (p != nullptr) std::memcpy(p, s, n);
  return p;
}

char* dup_or_throw(const char* s) {
  char* c = dup_c(s);
  // A null copy is an error only when the input was not null.
  if (c == nullptr && s != nullptr) throw std::bad_alloc();
  return c;
}

float* malloc_floats(const std::vector<float>& v) noexcept {
  // An empty vector still asks for one byte, because malloc(0) may return null and callers read
  // null as out of memory.
  auto* p = static_cast<float*>(std::malloc(v.empty() ? 1 : v.size() * sizeof(float)));
  if (p != nullptr && !v.empty()) std::memcpy(p, v.data(), v.size() * sizeof(float));
  return p;
}

void replace_message(char** slot, size_t capacity, const char* fmt, va_list ap) noexcept {
  // The old text goes first, so the arguments in `ap` must not point into it.
  std::free(*slot);
  *slot = static_cast<char*>(std::malloc(capacity));
  if (*slot != nullptr) std::vsnprintf(*slot, capacity, fmt, ap);
}

void wipe_free(char* s) noexcept {
  if (s == nullptr) return;
  // Runs before the release and covers the bytes up to the terminator, the only length known here.
  secure_wipe(s, std::strlen(s));
  std::free(s);
}

void wipe(std::string& s) noexcept {
  // Covers the capacity rather than the size, because a longer earlier value can leave bytes
  // beyond the current end.
  if (s.capacity() > 0) secure_wipe(s.data(), s.capacity());
  s.clear();
}

}  // namespace qz::model
