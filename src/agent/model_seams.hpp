// The two outside components the model clients would need and the library does without: an HTTP
// transport (behind the LLM client and the embedding providers) and a local model runtime
// (behind the ONNX front and the Hugging Face provider). The public creates never install one,
// so every public road stops where the library documents that it does; the internal creates
// take an injected implementation (a test fake, or a host-side integration later), so the roads
// after a successful model call can be exercised.
//
// Neither interface is exported. Implementations must be safe to call from several threads when
// the object that holds them is shared (the embedding service and the auto-embedder are).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/onnx.h"

namespace qz::model {

// Zeroes a std::string's buffer in place (its whole capacity) and empties it.
void wipe(std::string& s) noexcept;

struct HttpRequest {
  std::string url;
  // Header lines as (name, value). The credential travels here only; the clients wipe these
  // strings once the request has been answered, and nothing logs them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // JSON
  int timeout_seconds = 0;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

enum class HttpFailure { kNone, kNetwork, kTimeout, kTooLarge };

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // POSTs the request. True when an answer arrived (whatever its status); false with *failure set
  // when none did.
  virtual bool post(const HttpRequest& request, HttpResponse* response, HttpFailure* failure) = 0;
};

class ModelRuntime {
 public:
  virtual ~ModelRuntime() = default;
  // One vector per text. False on failure.
  virtual bool embed(const std::vector<std::string_view>& texts,
                     std::vector<std::vector<float>>* out) = 0;
  // One score per document. False on failure (also when the model cannot re-rank).
  virtual bool rerank(std::string_view query, const std::vector<std::string_view>& docs,
                      std::vector<float>* scores) {
    (void)query, (void)docs, (void)scores;
    return false;
  }
  // Fills `output_count` records with owned tensors (onnx_tensor_create). False on failure, the
  // outputs then released and cleared by the runtime.
  virtual bool infer(const QZ_ONNXTensor* inputs, size_t input_count, QZ_ONNXTensor* outputs,
                     size_t output_count) {
    (void)inputs, (void)input_count, (void)outputs, (void)output_count;
    return false;
  }
  virtual std::vector<std::string> input_names() const { return {}; }
  virtual std::vector<std::string> output_names() const { return {}; }
};

// ---- Embedding requests over HTTP, shared by the embedding service and the auto-embedder ----

enum class EmbedWire { kOpenAI, kGoogle, kHuggingFace };

struct EmbedEndpoint {
  EmbedWire wire = EmbedWire::kOpenAI;
  std::string url;  // empty: the wire's public endpoint
  std::string api_key;
  std::string model;
  int timeout_seconds = 0;
  EmbedEndpoint() = default;
  EmbedEndpoint(const EmbedEndpoint&) = default;
  EmbedEndpoint& operator=(const EmbedEndpoint&) = default;
  ~EmbedEndpoint() { wipe(api_key); }
};

// One vector per text through `transport`; false when the request fails, the status is not 2xx,
// the answer cannot be read, or it does not hold exactly one non-empty vector per text.
bool embed_over_http(HttpTransport& transport, const EmbedEndpoint& endpoint,
                     const std::vector<std::string_view>& texts,
                     std::vector<std::vector<float>>* out);

// ---- Small helpers for the C records ----

// A malloc-allocated copy of s (null for null, or when memory is short).
char* dup_c(const char* s) noexcept;
// The same copy, throwing std::bad_alloc when memory is short (null stays null).
char* dup_or_throw(const char* s);
// A malloc-allocated copy of the floats (null when memory is short), released by the caller.
float* malloc_floats(const std::vector<float>& v) noexcept;
// Releases *slot and stores a new malloc-allocated buffer of `capacity` bytes holding the
// formatted text, cut to fit; *slot is null when the buffer cannot be had.
[[gnu::format(printf, 3, 0)]] void replace_message(char** slot, size_t capacity, const char* fmt,
                                                   va_list ap) noexcept;
// Zeroes the string's bytes (secure_wipe) and releases it; null is ignored.
void wipe_free(char* s) noexcept;

}  // namespace qz::model
